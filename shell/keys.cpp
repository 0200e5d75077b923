// Key translation: a key message's scan index (hardware scan code, plus 128
// for the extended keys) through one 256-entry table to the key codes the
// keyboard handlers read.
#include "shell/shell.h"

#include <array>

namespace {

constexpr int32_t kNoKey = 255;

constexpr std::array<int32_t, 256> BuildKeyTable() {
    std::array<int32_t, 256> t{};
    for (int32_t& code : t)
        code = kNoKey;
    auto run = [&](int first, const char* chars) {
        for (int i = 0; chars[i]; ++i)
            t[size_t(first + i)] = (unsigned char)chars[i];
    };
    run(2, "1234567890-=");
    run(16, "qwertyuiop[]");
    run(30, "asdfghjkl;'`");
    t[43] = '#';
    run(44, "zxcvbnm,./");
    t[57] = ' ';
    t[86] = '\\';
    t[1] = 128;  // Escape
    t[14] = 168; // Backspace
    t[15] = 169; // Tab
    t[28] = 171; // Enter
    t[29] = 174; // left Control
    t[42] = 172; // left Shift
    t[54] = 173; // right Shift
    t[55] = 163; // keypad *
    t[56] = 176; // left Alt
    t[58] = 170; // Caps Lock
    for (int i = 0; i < 10; ++i)
        t[size_t(59 + i)] = 129 + i; // F1-F10
    t[69] = 161;                     // Num Lock
    t[71] = 143;                     // keypad 7
    t[72] = 157;                     // keypad 8
    t[73] = 155;                     // keypad 9
    t[74] = 164;                     // keypad -
    t[75] = 159;                     // keypad 4
    t[76] = 167;                     // keypad 5
    t[77] = 160;                     // keypad 6
    t[78] = 165;                     // keypad +
    t[79] = 154;                     // keypad 1
    t[80] = 158;                     // keypad 2
    t[81] = 156;                     // keypad 3
    t[82] = 151;                     // keypad 0
    t[83] = 152;                     // keypad decimal point
    t[87] = 139;                     // F11
    t[88] = 140;                     // F12
    t[156] = 166;                    // keypad Enter
    t[157] = 175;                    // right Control
    t[181] = 162;                    // keypad /
    t[184] = 177;                    // right Alt
    t[197] = 161;                    // Num Lock (extended form)
    t[199] = 143;                    // Home, the same code as keypad 7
    t[200] = 147;                    // up
    t[201] = 145;                    // Page Up
    t[203] = 149;                    // left
    t[205] = 150;                    // right
    t[207] = 144;                    // End
    t[208] = 148;                    // down
    t[209] = 146;                    // Page Down
    t[210] = 141;                    // Insert
    t[211] = 142;                    // Delete
    return t;
}

constexpr std::array<int32_t, 256> kKeyTable = BuildKeyTable();

} // namespace

int32_t ShellKeyCode(int32_t scanIndex) {
    if (scanIndex < 0 || scanIndex > 255) return kNoKey;
    return kKeyTable[size_t(scanIndex)];
}

KeyRecord ShellKeyRecordFromLParam(LPARAM lParam) {
    DWORD bits = DWORD(lParam);
    // Scan code 0x80-0xFF plus the extended bit would reach 383; such an
    // index has no key rather than a place past the table.
    int32_t scanIndex = int32_t((bits >> 16) & 0xFF) + ((bits >> 24) & 1 ? 128 : 0);
    if (scanIndex > 255) return KeyRecord{255, kNoKey};
    return KeyRecord{scanIndex, ShellKeyCode(scanIndex)};
}
