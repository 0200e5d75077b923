// The file-system layer: every file the engine and the shell touch.
//
// Owns: one manager with a list of named file systems. Each file system maps
// names to Win32 files under its root and owns a fixed pool of open-file
// slots. A path whose prefix up to a ':' equals a file system's root (ASCII
// case ignored) goes to that file system; every other path goes to the
// default one.
//
// Call order: TvFsManagerOpen, then TvFsCreate + TvFsRegister (or TvFsMount
// for the working directory and the drives), then file operations, and
// TvFsManagerClose last; closing the manager closes files still open and
// frees every file system. While the manager is open its file functions are
// the engine's (TvEngineSetFileFuncs): path and handle streams and the image
// search reach files through this layer. Memory comes from the engine's memory functions,
// so the engine must be initialised first.
//
// Bad input: every failure answers null or 0 (-1 for seek and tell) and
// leaves the slot pool as it was; names of more than 255 characters, element
// sizes of 0 and byte counts that do not fit 32 bits are refused. The Win32
// error of the latest operation is kept for inspection (TvFsGetLastError).
// Slot allocation is guarded by one lock; a single file must not be used by
// two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

struct TvFileSystem;

enum TvFsFileState : int32_t {
    tvFSFILE_FREE = 1,
    tvFSFILE_READY = 2,
    tvFSFILE_BUSY = 3,
    tvFSFILE_FAILED = 4,
    tvFSFILE_OPENING = 5,
};

// Module number of the file system's records and errors.
constexpr uint32_t tvID_FILESYSTEM = 0x1be;

// Access flags of an open request.
constexpr uint32_t tvFSACCESS_READ = 0x01;
constexpr uint32_t tvFSACCESS_WRITE = 0x02;
constexpr uint32_t tvFSACCESS_BINARY = 0x04;
constexpr uint32_t tvFSACCESS_APPEND = 0x08;
constexpr uint32_t tvFSACCESS_ASYNC = 0x10; // accepted; transfers are synchronous

// One open-file slot.
struct TvFsFile {
    uint64_t size;
    uint64_t position; // all bits set: the position is not valid
    int32_t state;     // TvFsFileState
    void* handle;      // Win32 file handle
    TvFileSystem* fileSystem;
};

struct TvFsOperations {
    TvFsFile* (*slot)(TvFileSystem* fs, int32_t index);
    void (*closeDown)(TvFileSystem* fs);
    TvFsFile* (*open)(TvFileSystem* fs, const char* path, uint32_t flags);
    void (*close)(TvFsFile* file);
    uint32_t (*read)(TvFsFile* file, void* buffer, uint32_t bytes);
    uint32_t (*write)(TvFsFile* file, const void* buffer, uint32_t bytes);
    int32_t (*seek)(TvFsFile* file, int64_t offset, int32_t origin);
    int32_t (*wait)(TvFsFile* file);
    void (*release)(TvFsFile* file);
    int32_t (*endOfFile)(TvFsFile* file);
    int32_t (*status)(TvFsFile* file);
    int32_t (*exists)(TvFileSystem* fs, const char* path);
};

struct TvFileSystem {
    TvFileSystem* next;
    int32_t slotCount;
    int32_t kind; // 2 once initialised
    char* root;
    int32_t asynchronous;
    TvFsOperations operations;
    char name[8];
    uint32_t sectorSize;
    TvFsFile* slots;
};

int32_t TvFsManagerOpen(int32_t maximum); // maximum -1: no limit
void TvFsManagerClose();
uint32_t TvFsGetLastError();

TvFileSystem* TvFsCreate(int32_t slotCount, const char* root, const char* name);
int32_t TvFsRegister(TvFileSystem* fs);
TvFileSystem* TvFsFind(const char* name);
void TvFsSetDefault(TvFileSystem* fs);
TvFileSystem* TvFsGetDefault();
// The working directory as "unc" and every drive by its letter; 1 on success.
int32_t TvFsMount();

TvFsFile* TvFsOpen(const char* path, const char* mode);
int32_t TvFsClose(TvFsFile* file);
size_t TvFsRead(void* buffer, size_t elementSize, size_t count, TvFsFile* file);
size_t TvFsWrite(const void* buffer, size_t elementSize, size_t count, TvFsFile* file);
// origin 0 start, 1 current, 2 end; 0 on success, -1 on failure (position kept).
int32_t TvFsSeek(TvFsFile* file, int64_t offset, int32_t origin);
char* TvFsGets(char* buffer, int32_t size, TvFsFile* file);
int32_t TvFsEof(TvFsFile* file);
int32_t TvFsExists(const char* path);
// Low word of the position, or -1 for a file that cannot be used.
int32_t TvFsTell(TvFsFile* file);
