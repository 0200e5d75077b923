// The help page: third overlay mode of the menu. Lines of "./readme.txt"
// (or "./win.txt") are loaded when the menu opens and shown a page at a
// time over a background quad.
#include "shell/charset_internal.h"
#include "shell/filesystem.h"
#include "shell/menu_internal.h"

#include "engine/core/camera.h"
#include "engine/core/raster.h"

#include <cstring>

namespace tvmenu {

namespace {

// Shown as the only help line when neither help file opens. LoadHelp puts it in place before
// trying the files, so a failed load still leaves one line to draw.
const char kNoFile[] = "Cannot open help file";

// Key codes from the shell's key table: Escape, Page Up, Page Down, and the up and down arrows.
enum : TvInt32 {
    kKeyEscape = 128,
    kKeyPageUp = 145,
    kKeyPageDown = 146,
    kKeyUp = 147,
    kKeyDown = 148,
};

// Returns a copy of the text, terminator included, from the engine's allocator, or null when
// allocation fails. Copies are released with TvFree in FreeHelp.
char* Copy(const char* text) {
    const size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(TvMalloc(length + 1, 0));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

// Converts the path to native form, opens it read-only through the file-system layer, and frees
// the converted string whether or not the open worked.
TvFsFile* OpenHelpFile(const char* path) {
    char* native = ShellMakeNativePath(path);
    if (!native) return nullptr;
    TvFsFile* file = TvFsOpen(native, "r");
    ShellFreeString(native);
    return file;
}

// Works in 64 bits so a large step cannot wrap, and clamps to 0..helpCount. For example, top 5,
// count 8 and +10 give 15, clamped to 8; DrawHelp later pulls the top back so that a full page
// shows.
void ScrollBy(TvInt32 lines) {
    State& s = Menu();
    TvInt64 top = TvInt64(s.helpTop) + lines;
    if (top < 0) top = 0;
    if (top > s.helpCount) top = s.helpCount;
    s.helpTop = TvInt32(top);
}

} // namespace

// Answers 1 only when a file opened and every line it read was copied. When no file opens, the
// placeholder line stays and the answer is 0.
TvBool LoadHelp(void) {
    State& s = Menu();
    FreeHelp();
    if ((s.helpLines[0] = Copy(kNoFile))) s.helpCount = 1;
    s.helpTop = 0;
    TvFsFile* file = OpenHelpFile("./readme.txt");
    if (!file) file = OpenHelpFile("./win.txt");
    if (!file) return 0;
    // Drops the placeholder so the file's first line lands at index 0.
    FreeHelp();
    char line[kHelpLineBytes];
    TvBool complete = 1;
    // Lines past the table's end are left unread.
    while (s.helpCount < kHelpLines && TvFsGets(line, kHelpLineBytes, file)) {
        // Every byte below 32, including any line ending the reader keeps, and every byte from 128
        // up becomes a space, so the charset is handed only printable ASCII.
        for (char* c = line; *c; ++c)
            if (TvUInt8(*c) >= 128 || TvUInt8(*c) < 32) *c = ' ';
        char* copy = Copy(line);
        // The lines copied so far stay loaded; only the answer records that the load was partial.
        if (!copy) {
            ShellDebugMessage("Out of memory - not all of help loaded");
            complete = 0;
            break;
        }
        s.helpLines[s.helpCount++] = copy;
    }
    TvFsClose(file);
    return complete && s.helpCount > 0;
}

// Frees from the last line down and nulls each pointer, so helpCount ends at 0 and a second call
// does nothing.
void FreeHelp(void) {
    State& s = Menu();
    while (s.helpCount > 0) {
        --s.helpCount;
        TvFree(s.helpLines[s.helpCount]);
        s.helpLines[s.helpCount] = nullptr;
    }
}

void HelpKey(ShellEvent event, const KeyRecord* record) {
    if (event != SHELL_KEY_PRESS) return;
    // MenuRender sets pageSize each frame; it starts at 0, which makes page negative until then.
    // With pageSize 30, a page key moves 28 lines.
    const TvInt32 page = Menu().pageSize - 2;
    switch (record->keyCode) {
    case kKeyDown:
        ScrollBy(1);
        break;
    case kKeyUp:
        ScrollBy(-1);
        break;
    case kKeyPageDown:
        // Before the first frame the page size is unknown: no move.
        if (page > 0) ScrollBy(page);
        break;
    case kKeyPageUp:
        if (page > 0) ScrollBy(-page);
        break;
    // Escape asks the shell to quit; it does not leave help mode.
    case kKeyEscape:
        ShellSendEvent(SHELL_QUIT, nullptr);
        break;
    default:
        break;
    }
}

// A forward wheel turn scrolls back two lines, and a backward turn scrolls on two.
void HelpWheel(TvBool forward) {
    ScrollBy(forward ? -2 : 2);
}

// Draws a full-screen quad in the background colour at the far depth, with depth test, texturing
// and vertex alpha off. It restores those states and then queues one page of lines.
void DrawHelp(TvCamera* camera, TvCharset* charset) {
    using namespace tvcharset;
    State& s = Menu();
    static const TvInt32 kHelpStates[] = {tvRS_DEPTH_TEST, tvRS_DEPTH_WRITE, tvRS_TEXTURE,
                                          tvRS_CULL, tvRS_VERTEX_ALPHA};
    SavedStates saved;
    SaveStates(&saved, kHelpStates, TvInt32(sizeof kHelpStates / sizeof kHelpStates[0]));
    SetState(tvRS_DEPTH_TEST, 0);
    SetState(tvRS_DEPTH_WRITE, 1);
    SetState(tvRS_TEXTURE, 0);
    SetState(tvRS_CULL, 1);
    SetState(tvRS_VERTEX_ALPHA, 0);
    const float w = float(camera->frameBuffer->width), h = float(camera->frameBuffer->height);
    const float z = TvEngineInstance->device.depthFar;
    const TvRGBA& b = s.background;
    const TvUInt32 colour =
        TvUInt32(b.alpha) << 24 | TvUInt32(b.red) << 16 | TvUInt32(b.green) << 8 | TvUInt32(b.blue);
    Vertex quad[4] = {{0, 0, z, 1, colour, 0, 0},
                      {0, h, z, 1, colour, 0, 0},
                      {w, 0, z, 1, colour, 0, 0},
                      {w, h, z, 1, colour, 0, 0}};
    // Nothing is drawn when the device has no immediate-mode render function.
    if (TvImRenderPrimitiveFn draw = TvEngineInstance->device.imRenderPrimitive) draw(4, quad, 4);
    RestoreStates(&saved);

    // Pulls the top back so the last page is full. With count 50, pageSize 30 and top 40, only 10
    // lines remain, so top becomes 20; when count is below pageSize the result is negative and
    // clamps to 0.
    if (s.helpCount - s.helpTop < s.pageSize) {
        s.helpTop = s.helpCount - s.pageSize;
        if (s.helpTop < 0) s.helpTop = 0;
    }
    TvCharsetMetrics m;
    TvCharsetDescribe(charset, &m);
    // Line i goes one glyph width in and (i + 1) glyph heights down; the loop stops at the page's
    // end or the last line.
    for (TvInt32 i = 0; i < s.pageSize && s.helpTop + i < s.helpCount; ++i)
        TvCharsetQueueText(charset, s.helpLines[s.helpTop + i], m.width, (i + 1) * m.height, 1);
    TvCharsetDrawQueued();
    // MenuRender turns the logo on each frame before this call; help turns it off again.
    LogoEnable(camera, 0);
}

} // namespace tvmenu
