// The file-system layer over real files in the test's scratch folder, and
// the Win32 file calls under it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/engine.h"
#include "platform/win32/win32.h"
#include "shell/filesystem.h"

namespace {

// Reads the file as raw bytes, so the checks see exactly what the layer wrote with no line-end
// translation.
std::string Slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is flushed and closed at the end of the statement, before the test opens
// the file.
void Spit(const char* path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class FileSystemTest : public ::testing::Test {
  protected:
    // The order matters: engine init first for the memory functions, then the manager, then the
    // mount. TearDown undoes the first two in reverse.
    void SetUp() override {
        ASSERT_TRUE(TvEngineInit(nullptr, 0, 0)); // memory functions
        ASSERT_TRUE(TvFsManagerOpen(-1));
        ASSERT_TRUE(TvFsMount());
    }
    void TearDown() override {
        TvFsManagerClose();
        TvEngineTerm();
    }
};

TEST_F(FileSystemTest, MountMakesTheWorkingDriveTheDefault) {
    // Mounting creates both a "unc" file system and a drive "C" rooted at "C:", and the drive
    // becomes the default.
    TvFileSystem* unc = TvFsFind("unc");
    TvFileSystem* drive = TvFsFind("C");
    ASSERT_NE(unc, nullptr);
    ASSERT_NE(drive, nullptr);
    EXPECT_STREQ(drive->root, "C:");
    EXPECT_EQ(TvFsGetDefault(), drive);
    // The twenty slots are the open-file limit exercised in SlotsRunOutAndComeBack.
    EXPECT_EQ(drive->slotCount, 20);
    // A second file system with an existing root or name is refused.
    EXPECT_EQ(TvFsCreate(4, "c:", "X"), nullptr);
    EXPECT_EQ(TvFsCreate(4, "elsewhere", "unc"), nullptr);
    EXPECT_EQ(TvFsCreate(4, "elsewhere", "toolongname"), nullptr);
}

TEST_F(FileSystemTest, WriteReadSeekAndEndOfFile) {
    TvFsFile* out = TvFsOpen("data.bin", "wb");
    ASSERT_NE(out, nullptr);
    // The return is the element count, not bytes: 5 elements of 2 bytes leave the position at 10.
    EXPECT_EQ(TvFsWrite("0123456789", 2, 5, out), 5u);
    EXPECT_EQ(TvFsTell(out), 10);
    EXPECT_EQ(TvFsClose(out), 0);
    EXPECT_EQ(Slurp("data.bin"), "0123456789");

    TvFsFile* in = TvFsOpen("data.bin", "rb");
    ASSERT_NE(in, nullptr);
    char buffer[16] = {};
    // Two 4-byte elements fill 8 bytes. Eof only turns true after a read falls short.
    EXPECT_EQ(TvFsRead(buffer, 4, 2, in), 2u);
    EXPECT_EQ(std::string(buffer, 8), "01234567");
    EXPECT_FALSE(TvFsEof(in));
    // Only 2 bytes remain, less than one 4-byte element, so nothing is returned and end of file is
    // set.
    EXPECT_EQ(TvFsRead(buffer, 4, 2, in), 0u); // two bytes left: no whole element
    EXPECT_TRUE(TvFsEof(in));
    // Origin 2 counts from the end (10 - 3 = 7), origin 1 from the current position and origin 0
    // from the start; origin 3 is rejected with -1.
    EXPECT_EQ(TvFsSeek(in, -3, 2), 0);
    EXPECT_EQ(TvFsTell(in), 7);
    EXPECT_EQ(TvFsSeek(in, 1, 1), 0);
    // 7 + 1 = 8, so a request for 5 bytes gets only the 2 that remain.
    EXPECT_EQ(TvFsRead(buffer, 1, 5, in), 2u);
    EXPECT_EQ(std::string(buffer, 2), "89");
    // A move before the start fails and keeps the position.
    EXPECT_EQ(TvFsSeek(in, -100, 1), -1);
    EXPECT_EQ(TvFsTell(in), 10);
    EXPECT_EQ(TvFsSeek(in, 0, 3), -1);
    EXPECT_EQ(TvFsSeek(in, 3, 0), 0);
    // Element size 0 reads nothing and leaves the position at 3, so the next byte read is '3'.
    EXPECT_EQ(TvFsRead(buffer, 0, 5, in), 0u); // element size 0
    EXPECT_EQ(TvFsRead(buffer, 1, 1, in), 1u);
    EXPECT_EQ(buffer[0], '3');
    TvFsClose(in);

    // Append starts at the end; "r+" keeps the contents and starts there too.
    TvFsFile* append = TvFsOpen("data.bin", "ab");
    // Append opens at the end, byte 10; after "AB" the "r+" open starts at 12.
    EXPECT_EQ(TvFsTell(append), 10);
    TvFsWrite("AB", 1, 2, append);
    TvFsClose(append);
    TvFsFile* update = TvFsOpen("data.bin", "r+");
    EXPECT_EQ(TvFsTell(update), 12);
    TvFsWrite("C", 1, 1, update);
    // Writing at the end also leaves Eof true.
    EXPECT_TRUE(TvFsEof(update));
    TvFsSeek(update, 0, 0);
    EXPECT_EQ(TvFsRead(buffer, 1, 13, update), 13u);
    TvFsClose(update);
    EXPECT_EQ(Slurp("data.bin"), "0123456789ABC");

    EXPECT_EQ(TvFsOpen("missing.bin", "rb"), nullptr);
    // The failure reason is kept as a Win32 error code.
    EXPECT_EQ(TvFsGetLastError(), TvUInt32(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(TvFsExists("data.bin"));
    EXPECT_FALSE(TvFsExists("missing.bin"));
}

// Opens all 20 slots. The 21st open fails with ERROR_NOT_ENOUGH_MEMORY, and closing one slot lets
// exactly one more open succeed.
TEST_F(FileSystemTest, SlotsRunOutAndComeBack) {
    Spit("slot.txt", "x");
    TvFsFile* files[20];
    for (TvFsFile*& f : files) {
        f = TvFsOpen("slot.txt", "rb");
        ASSERT_NE(f, nullptr);
    }
    EXPECT_EQ(TvFsOpen("slot.txt", "rb"), nullptr);
    EXPECT_EQ(TvFsGetLastError(), TvUInt32(ERROR_NOT_ENOUGH_MEMORY));
    TvFsClose(files[7]);
    files[7] = TvFsOpen("slot.txt", "rb");
    EXPECT_NE(files[7], nullptr);
    for (TvFsFile* f : files)
        TvFsClose(f);
    // A closed slot is no longer a usable file.
    EXPECT_EQ(TvFsTell(files[0]), -1);
}

TEST_F(FileSystemTest, OverlongNamesAreRefusedWithoutLosingSlots) {
    Spit("short.txt", "ok");
    // 25 failed opens exceed the 20 slots. The final open of short.txt succeeds only if a refused
    // name never held a slot.
    std::string name(300, 'n');
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(TvFsOpen(name.c_str(), "rb"), nullptr);
    EXPECT_FALSE(TvFsExists(name.c_str()));
    TvFsFile* f = TvFsOpen("short.txt", "rb");
    EXPECT_NE(f, nullptr);
    TvFsClose(f);
}

TEST_F(FileSystemTest, DrivePathsAndCaseFolding) {
    mkdir("a", 0755);
    // The drive root is the working directory, so "C:/a/b.txt" lands in a/b.txt. Backslashes, a
    // lowercase drive letter and other letter case are accepted on this case-sensitive host.
    TvFsFile* f = TvFsOpen("C:/a/b.txt", "wb");
    ASSERT_NE(f, nullptr);
    TvFsWrite("drive", 1, 5, f);
    TvFsClose(f);
    EXPECT_EQ(Slurp("a/b.txt"), "drive");
    EXPECT_TRUE(TvFsExists("c:\\a\\b.txt"));
    EXPECT_TRUE(TvFsExists("A/B.TXT")); // names from elsewhere may differ in case
}

TEST_F(FileSystemTest, RootedPathsAreTakenAsTheyAre) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    Spit("rooted.txt", "rooted");
    mkdir("sub", 0755);
    Spit("sub/inner.txt", "inner");
    // Covers an absolute POSIX path, one with a ".." segment, a plain relative path and a "./"
    // path.
    const std::string absolute = std::string(cwd) + "/rooted.txt";
    struct Case {
        std::string path;
        const char* content;
    };
    const Case cases[] = {
        {absolute, "rooted"}, // as a Linux user types it
        {std::string(cwd) + "/sub/../sub/inner.txt", "inner"},
        {"sub/inner.txt", "inner"}, // relative: the working directory
        {"./rooted.txt", "rooted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TvFsFile* f = TvFsOpen(c.path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buffer[16] = {};
        // Reads at most 15 bytes so the zeroed last byte keeps the buffer terminated for STREQ.
        EXPECT_EQ(TvFsRead(buffer, 1, sizeof buffer - 1, f), std::strlen(c.content));
        EXPECT_STREQ(buffer, c.content);
        TvFsClose(f);
    }
    EXPECT_TRUE(TvFsExists(absolute.c_str()));
    EXPECT_FALSE(TvFsExists((std::string(cwd) + "/missing.txt").c_str()));
}

TEST_F(FileSystemTest, GetsReadsLines) {
    std::string line(99, 'x');
    line += '\n';
    Spit("lines.txt", line + "one\r\ntwo\rthree");
    TvFsFile* f = TvFsOpen("lines.txt", "rb");
    char buffer[78];
    // A 78-byte buffer takes at most 77 characters. The 99 x's therefore come back as 77, then 22
    // plus the newline.
    ASSERT_NE(TvFsGets(buffer, sizeof buffer, f), nullptr);
    EXPECT_EQ(std::strlen(buffer), 77u);
    ASSERT_NE(TvFsGets(buffer, sizeof buffer, f), nullptr);
    EXPECT_EQ(std::string(buffer), std::string(22, 'x') + "\n");
    ASSERT_NE(TvFsGets(buffer, sizeof buffer, f), nullptr);
    // "\r\n" becomes "\n", but a lone '\r' stays inside the line. The last line has no line end
    // and is still returned; then end of file gives null, as does a buffer of size 1.
    EXPECT_STREQ(buffer, "one\n");
    ASSERT_NE(TvFsGets(buffer, sizeof buffer, f), nullptr);
    EXPECT_STREQ(buffer, "two\rthree");
    EXPECT_EQ(TvFsGets(buffer, sizeof buffer, f), nullptr);
    EXPECT_EQ(TvFsGets(buffer, 1, f), nullptr);
    TvFsClose(f);
    // A '\r' that ends what was read stays.
    Spit("cr.txt", "ab\r\ncd");
    f = TvFsOpen("cr.txt", "rb");
    char small[4];
    // With room for 3 characters the read stops after '\r' before seeing '\n', so the '\r' is not
    // translated.
    ASSERT_NE(TvFsGets(small, sizeof small, f), nullptr);
    EXPECT_STREQ(small, "ab\r");
    TvFsClose(f);
}

// The Win32 calls the layer stands on, where they differ from POSIX.
TEST(Win32FilesTest, EndOfFileSeeksAndOverlappedTransfers) {
    Spit("w32.bin", "abcdef");
    HANDLE file = CreateFileA("w32.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[8];
    DWORD got = 99;
    // The file is 6 bytes, so asking for 8 yields 6. A second read at the end still succeeds, with
    // 0 bytes.
    EXPECT_TRUE(ReadFile(file, buffer, 8, &got, nullptr));
    EXPECT_EQ(got, 6u);
    EXPECT_TRUE(ReadFile(file, buffer, 8, &got, nullptr)); // at the end: success, 0 bytes
    EXPECT_EQ(got, 0u);
    // From position 6, moving back 10 would go negative. The call fails with ERROR_NEGATIVE_SEEK
    // and does not move.
    EXPECT_EQ(SetFilePointer(file, -10, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
    // Seeking past the end succeeds but does not grow the file: the size stays 6 with a high word
    // of 0.
    EXPECT_EQ(SetFilePointer(file, 100, nullptr, FILE_BEGIN), 100u); // past the end is allowed
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(file, &high), 6u);
    EXPECT_EQ(high, 0u);
    EXPECT_TRUE(CloseHandle(file));
    // Closing an already closed handle fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    HANDLE async = CreateFileA("w32.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_FLAG_OVERLAPPED, nullptr);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    // The manual-reset event starts unsignalled. The read from offset 2 signals it and
    // GetOverlappedResult reports 3 bytes, "cde".
    overlapped.Offset = 2;
    overlapped.hEvent = event;
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReadFile(async, buffer, 3, nullptr, &overlapped));
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    DWORD transferred = 0;
    EXPECT_TRUE(GetOverlappedResult(async, &overlapped, &transferred, TRUE));
    EXPECT_EQ(transferred, 3u);
    EXPECT_EQ(std::string(buffer, 3), "cde");
    // Offset 6 is the end of the file. Unlike the synchronous read, this one fails with
    // ERROR_HANDLE_EOF.
    overlapped.Offset = 6;
    EXPECT_FALSE(ReadFile(async, buffer, 3, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_HANDLE_EOF));
    CloseHandle(event);
    CloseHandle(async);

    // The read-only attribute passed when opening an existing file does not change it.
    EXPECT_EQ(GetFileAttributesA("w32.bin"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesA("."), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesA("nothere"), INVALID_FILE_ATTRIBUTES);
    char directory[MAX_PATH];
    // "C:\" is 3 characters, not counting the terminator. With a 2-byte buffer the call returns 4,
    // the size needed including the terminator.
    EXPECT_EQ(GetCurrentDirectoryA(MAX_PATH, directory), 3u);
    EXPECT_STREQ(directory, "C:\\");
    EXPECT_EQ(GetCurrentDirectoryA(2, directory), 4u); // too small: the size needed
}

} // namespace
