// Named file systems over Win32 files.
#include "shell/filesystem.h"

#include <cstring>

#include "platform/win32/win32.h"
#include "engine/core/engine.h"

namespace {

constexpr uint32_t kHint = TvHint(tvHINTENGINE, tvID_FILESYSTEM);
// Longest built name without the terminator; name buffers are one byte longer.
constexpr size_t kMaxFileName = 255;
// Position of slots never opened; for these, Tell answers −1 and end-of-file answers 1.
constexpr uint64_t kInvalidPosition = ~0ull;
constexpr int32_t kMountSlots = 20;

// Registered file systems form a list from first, newest first. A maximum of 0 or below means no
// limit. ready is set between TvFsManagerOpen and TvFsManagerClose. lock guards slot claiming and
// freeing.
struct Manager {
    TvFileSystem* first = nullptr;
    int32_t maximum = -1;
    int32_t count = 0;
    int32_t ready = 0;
    DWORD lastError = 0;
    TvFileSystem* defaultFs = nullptr;
    CRITICAL_SECTION lock{};
};

Manager manager;

// Every Win32 call that records goes into this one shared value, so each call overwrites the last.
void NoteError() {
    manager.lastError = GetLastError();
}

char FoldCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares the first aLength characters of a with all of b, folding only ASCII capitals. "c:"
// matches "C:", but "c:x" does not.
bool EqualNoCase(const char* a, size_t aLength, const char* b) {
    size_t bLength = std::strlen(b);
    if (aLength != bLength) {
        return false;
    }
    for (size_t i = 0; i < aLength; ++i) {
        if (FoldCase(a[i]) != FoldCase(b[i])) {
            return false;
        }
    }
    return true;
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// ---- Default synchronous operations -------------------------------------------

TvFsFile* SlotAt(TvFileSystem* fs, int32_t index) {
    return index >= 0 && index < fs->slotCount ? &fs->slots[index] : nullptr;
}

// The handle is taken and the slot freed under the lock, and the handle is closed only after
// leaving it, so another open may claim the slot before CloseHandle returns.
void CloseFile(TvFsFile* file) {
    EnterCriticalSection(&manager.lock);
    HANDLE handle = file->handle;
    file->state = tvFSFILE_FREE;
    file->handle = INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&manager.lock);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
}

void CloseDown(TvFileSystem* fs) {
    // Files still open at shut-down are closed rather than left behind.
    for (int32_t i = 0; i < fs->slotCount; ++i) {
        if (fs->slots[i].state != tvFSFILE_FREE) {
            CloseFile(&fs->slots[i]);
        }
    }
    // With no slots left, later opens on this file system find no free slot and fail.
    TvFree(fs->slots);
    fs->slots = nullptr;
    fs->slotCount = 0;
}

// Builds root + the path after its first ':' with every separator written
// as '\'. A path without a drive that starts at a separator is rooted
// already ("/home/someone/model.dff" as a Linux user types it) and keeps no
// root in front. The length is checked before anything is copied.
bool BuildName(const TvFileSystem* fs, const char* path, char* out) {
    // With root "C:", "c:/data/a.dff" gives "C:\data\a.dff". With root "D:\games\", "ship.dff"
    // gives "D:\games\ship.dff". Only the first colon is cut.
    const char* colon = std::strchr(path, ':');
    const char* rest = colon ? colon + 1 : path;
    const char* root = (!colon && IsSeparator(path[0])) ? "" : fs->root;
    size_t rootLength = std::strlen(root);
    size_t restLength = std::strlen(rest);
    if (rootLength + restLength > kMaxFileName) {
        return false;
    }
    char* cursor = out;
    for (const char* c = root; *c; ++c) {
        *cursor++ = IsSeparator(*c) ? '\\' : *c;
    }
    for (const char* c = rest; *c; ++c) {
        *cursor++ = IsSeparator(*c) ? '\\' : *c;
    }
    *cursor = '\0';
    return true;
}

// Claims the first free slot under the lock by marking it OPENING, so no other open takes it.
// Every later failure hands the slot back through giveBack. Having no free slot is reported as
// ERROR_NOT_ENOUGH_MEMORY.
TvFsFile* OpenFile(TvFileSystem* fs, const char* path, uint32_t flags) {
    TvFsFile* file = nullptr;
    EnterCriticalSection(&manager.lock);
    for (int32_t i = 0; i < fs->slotCount; ++i) {
        if (fs->slots[i].state == tvFSFILE_FREE) {
            file = &fs->slots[i];
            file->state = tvFSFILE_OPENING;
            break;
        }
    }
    LeaveCriticalSection(&manager.lock);
    if (!file) {
        manager.lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto giveBack = [file]() {
        EnterCriticalSection(&manager.lock);
        file->state = tvFSFILE_FREE;
        LeaveCriticalSection(&manager.lock);
    };
    char name[kMaxFileName + 1];
    if (!BuildName(fs, path, name)) {
        manager.lastError = ERROR_FILENAME_EXCED_RANGE;
        giveBack();
        return nullptr;
    }
    DWORD access = 0, share = 0, disposition, attributes;
    if (flags & tvFSACCESS_READ) {
        access |= GENERIC_READ;
        share |= FILE_SHARE_READ;
    }
    if (flags & tvFSACCESS_WRITE) {
        access |= GENERIC_WRITE;
        share |= FILE_SHARE_WRITE;
        // Writing without append creates or truncates the file; append opens or creates it and
        // keeps its contents. A read-only open needs the file to exist.
        disposition = (flags & tvFSACCESS_APPEND) ? OPEN_ALWAYS : CREATE_ALWAYS;
        attributes = FILE_ATTRIBUTE_NORMAL;
    } else {
        disposition = OPEN_EXISTING;
        attributes = FILE_ATTRIBUTE_READONLY;
    }
    HANDLE handle = CreateFileA(name, access, share, nullptr, disposition, attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        NoteError();
        giveBack();
        return nullptr;
    }
    file->handle = handle;
    file->position = 0;
    DWORD high = 0;
    DWORD low = GetFileSize(handle, &high);
    file->size = (static_cast<uint64_t>(high) << 32) | low;
    if (flags & tvFSACCESS_APPEND) {
        LONG endHigh = 0;
        // Appending starts the position at the end of the file; every other open starts at 0.
        DWORD endLow = SetFilePointer(handle, 0, &endHigh, FILE_END);
        file->position = (static_cast<uint64_t>(static_cast<uint32_t>(endHigh)) << 32) | endLow;
    }
    // This is recorded even on success; OPEN_ALWAYS or CREATE_ALWAYS on an existing file sets
    // ERROR_ALREADY_EXISTS.
    NoteError();
    file->state = tvFSFILE_READY;
    return file;
}

// Only READY slots read. A failed read leaves the slot FAILED, which ReadBytes then refuses but
// WriteBytes and SeekFile still accept. A read at the end returns 0 and stays READY.
uint32_t ReadBytes(TvFsFile* file, void* buffer, uint32_t bytes) {
    if (file->state != tvFSFILE_READY) {
        return 0;
    }
    file->state = tvFSFILE_BUSY;
    DWORD got = 0;
    if (ReadFile(file->handle, buffer, bytes, &got, nullptr)) {
        file->position += got;
        file->state = tvFSFILE_READY;
    } else {
        file->state = tvFSFILE_FAILED;
    }
    NoteError();
    return got;
}

uint32_t WriteBytes(TvFsFile* file, const void* buffer, uint32_t bytes) {
    // A slot that is not open has no handle to write through.
    if (file->state != tvFSFILE_READY && file->state != tvFSFILE_FAILED) {
        return 0;
    }
    file->state = tvFSFILE_BUSY;
    DWORD put = 0;
    if (WriteFile(file->handle, buffer, bytes, &put, nullptr)) {
        file->position += put;
        file->state = tvFSFILE_READY;
    } else {
        NoteError();
        file->state = tvFSFILE_FAILED;
    }
    // The size was read at open; keep it current so the end test stays true
    // to the file after writes that extend it.
    if (file->position != kInvalidPosition && file->position > file->size) {
        file->size = file->position;
    }
    return put;
}

// Origins 0, 1 and 2 are start, current and end. An offset of −3 splits into high 0xFFFFFFFF and
// low 0xFFFFFFFD, which SetFilePointer joins back into −3.
int32_t SeekFile(TvFsFile* file, int64_t offset, int32_t origin) {
    static const DWORD kMethods[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
    if (origin < 0 || origin > 2) {
        return -1;
    }
    if (file->state != tvFSFILE_READY && file->state != tvFSFILE_FAILED) {
        return -1;
    }
    LONG high = static_cast<LONG>(static_cast<uint64_t>(offset) >> 32);
    // Clearing the error first separates a real failure from a new position whose low half equals
    // INVALID_SET_FILE_POINTER.
    SetLastError(ERROR_SUCCESS);
    DWORD low = SetFilePointer(file->handle, static_cast<LONG>(static_cast<uint32_t>(offset)),
                               &high, kMethods[origin]);
    DWORD error = GetLastError();
    manager.lastError = error;
    if (low == INVALID_SET_FILE_POINTER && error != ERROR_SUCCESS) {
        // A failed move (before the start) leaves the position where it was.
        return -1;
    }
    file->position = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low;
    return 0;
}

// Synchronous calls finish before returning, so waiting only reports whether the slot is READY.
int32_t Wait(TvFsFile* file) {
    return file->state == tvFSFILE_READY ? 1 : 0;
}

void Release(TvFsFile*) {}

int32_t EndOfFile(TvFsFile* file) {
    return file->position == kInvalidPosition || file->position >= file->size ? 1 : 0;
}

int32_t Status(TvFsFile* file) {
    return file->state;
}

int32_t Exists(TvFileSystem* fs, const char* path) {
    char name[kMaxFileName + 1];
    if (!BuildName(fs, path, name)) {
        return 0;
    }
    DWORD attributes = GetFileAttributesA(name);
    NoteError();
    return attributes != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

// Aggregate initialisation fills TvFsOperations' members in declaration order, so this list must
// follow that order.
const TvFsOperations kSynchronous = {SlotAt,    CloseDown,  OpenFile, CloseFile,
                                     ReadBytes, WriteBytes, SeekFile, Wait,
                                     Release,   EndOfFile,  Status,   Exists};

// ---- Lookup -------------------------------------------------------------------

TvFileSystem* FindRegistered(const char* name) {
    // Names compare with case, unlike roots.
    for (TvFileSystem* fs = manager.first; fs; fs = fs->next) {
        if (std::strcmp(fs->name, name) == 0) {
            return fs;
        }
    }
    return nullptr;
}

// Tries each prefix of the path up to and including a colon against every root, ignoring case.
// "c:/a.dff" tries "c:" and finds root "C:". With no match, the default is used, which may be
// null.
TvFileSystem* Resolve(const char* path) {
    if (!manager.first || !path) {
        return nullptr;
    }
    for (const char* colon = std::strchr(path, ':'); colon; colon = std::strchr(colon + 1, ':')) {
        size_t prefix = static_cast<size_t>(colon - path) + 1;
        for (TvFileSystem* fs = manager.first; fs; fs = fs->next) {
            if (EqualNoCase(path, prefix, fs->root)) {
                return fs;
            }
        }
    }
    return manager.defaultFs;
}

// The first r, w or a decides; '+' and 'b' count wherever they appear. "r" gives read; "r+" gives
// read, write and append; "w" gives write and binary. Any other mode gives 0, and TvFsOpen refuses
// it.
uint32_t ParseMode(const char* mode) {
    uint32_t flags = 0;
    bool plus = std::strchr(mode, '+') != nullptr;
    bool binary = std::strchr(mode, 'b') != nullptr;
    for (const char* c = mode; *c; ++c) {
        if (*c == 'r') {
            flags =
                plus ? (tvFSACCESS_READ | tvFSACCESS_WRITE | tvFSACCESS_APPEND) : tvFSACCESS_READ;
            break;
        }
        if (*c == 'w') {
            flags = tvFSACCESS_WRITE | tvFSACCESS_BINARY | (plus ? tvFSACCESS_READ : 0);
            break;
        }
        if (*c == 'a') {
            flags = tvFSACCESS_WRITE | tvFSACCESS_APPEND | (plus ? tvFSACCESS_READ : 0) |
                    (binary ? tvFSACCESS_BINARY : 0);
            break;
        }
    }
    return flags;
}

// BUSY counts as open too, so a slot in mid-transfer can still be closed or told.
bool OpenForUse(const TvFsFile* file) {
    return file && (file->state == tvFSFILE_READY || file->state == tvFSFILE_FAILED ||
                    file->state == tvFSFILE_BUSY);
}

// Bytes for element size x count, or 0 when either is 0 or the product does
// not fit one 32-bit transfer.
uint32_t TransferBytes(size_t elementSize, size_t count) {
    // 4 × 0x40000000 is 2^32, one more than fits, so this answers 0 and nothing moves.
    if (elementSize == 0 || count == 0 || count > 0xFFFFFFFFu / elementSize) {
        return 0;
    }
    return static_cast<uint32_t>(elementSize * count);
}

} // namespace

// ---- Manager ------------------------------------------------------------------

int32_t TvFsManagerOpen(int32_t maximum) {
    // Reopening first frees every registered file system and closes their files.
    if (manager.ready) {
        TvFsManagerClose();
    }
    manager.count = 0;
    manager.maximum = maximum;
    manager.defaultFs = nullptr;
    manager.first = nullptr;
    manager.lastError = 0;
    InitializeCriticalSection(&manager.lock);
    manager.ready = 1;
    // From now on the engine's streams and image search go through this layer.
    static constexpr TvFileFuncs kFiles{TvFsOpen, TvFsClose, TvFsRead, TvFsWrite,
                                        TvFsSeek, TvFsEof,   TvFsTell, TvFsExists};
    TvEngineSetFileFuncs(&kFiles);
    return 1;
}

void TvFsManagerClose() {
    if (!manager.ready) {
        return;
    }
    TvFileSystem* fs = manager.first;
    while (fs) {
        TvFileSystem* next = fs->next;
        // closeDown closes open files and frees the slots; then the root and record are freed.
        // File systems that were created but never registered are not on this list.
        fs->operations.closeDown(fs);
        TvFree(fs->root);
        TvFree(fs);
        fs = next;
    }
    manager.first = nullptr;
    manager.defaultFs = nullptr;
    DeleteCriticalSection(&manager.lock);
    manager.ready = 0;
    manager.count = 0;
    TvEngineSetFileFuncs(nullptr);
}

uint32_t TvFsGetLastError() {
    return manager.lastError;
}

TvFileSystem* TvFsCreate(int32_t slotCount, const char* root, const char* name) {
    // The answer is null for names over 7 characters, slot counts of 0 or below, a taken name, a
    // full manager or a root equal, ignoring case, to a registered one. The maximum counts
    // registered file systems only.
    if (!manager.ready || !name || slotCount <= 0 || std::strlen(name) > 7) {
        return nullptr;
    }
    if (FindRegistered(name)) {
        return nullptr;
    }
    if (manager.maximum > 0 && manager.count + 1 > manager.maximum) {
        return nullptr;
    }
    if (!root) {
        root = "";
    }
    for (TvFileSystem* fs = manager.first; fs; fs = fs->next) {
        if (EqualNoCase(root, std::strlen(root), fs->root)) {
            return nullptr;
        }
    }
    // All three allocations come before any check and are freed together if any of them failed.
    auto* fs = static_cast<TvFileSystem*>(TvCalloc(1, sizeof(TvFileSystem), kHint));
    auto* slots =
        static_cast<TvFsFile*>(TvCalloc(static_cast<size_t>(slotCount), sizeof(TvFsFile), kHint));
    size_t rootLength = std::strlen(root);
    auto* rootCopy = static_cast<char*>(TvMalloc(rootLength + 1, kHint));
    if (!fs || !slots || !rootCopy) {
        TvFree(fs);
        TvFree(slots);
        TvFree(rootCopy);
        return nullptr;
    }
    std::memcpy(rootCopy, root, rootLength + 1);
    std::strcpy(fs->name, name);
    fs->slotCount = slotCount;
    fs->asynchronous = 0;
    fs->operations = kSynchronous;
    fs->slots = slots;
    // Each slot starts free, with no handle and the invalid position, and points back to its file
    // system.
    for (int32_t i = 0; i < slotCount; ++i) {
        slots[i].state = tvFSFILE_FREE;
        slots[i].handle = INVALID_HANDLE_VALUE;
        slots[i].position = kInvalidPosition;
        slots[i].fileSystem = fs;
    }
    fs->root = rootCopy;
    fs->kind = 2;
    // Sector size of the root's volume; only the overlapped path would need it.
    char volume[kMaxFileName + 2];
    DWORD perCluster, bytesPerSector, freeClusters, clusters;
    // Root "C:" is queried as "C:\". An unreadable volume sets 0; a root longer than 255 keeps the
    // zero from TvCalloc.
    if (rootLength <= kMaxFileName) {
        std::memcpy(volume, root, rootLength);
        std::strcpy(volume + rootLength, "\\");
        fs->sectorSize =
            GetDiskFreeSpaceA(volume, &perCluster, &bytesPerSector, &freeClusters, &clusters)
                ? bytesPerSector
                : 0;
    }
    // Until TvFsRegister succeeds, the caller must free the slots, root and record itself, as
    // TvFsMount does.
    return fs;
}

int32_t TvFsRegister(TvFileSystem* fs) {
    if (!manager.ready || !fs) {
        return 0;
    }
    if (manager.maximum > 0 && manager.count + 1 > manager.maximum) {
        return 0;
    }
    if (FindRegistered(fs->name)) {
        return 0;
    }
    // Prepended, so lookups meet the newest file system first.
    fs->next = manager.first;
    manager.first = fs;
    ++manager.count;
    return 1;
}

TvFileSystem* TvFsFind(const char* name) {
    return manager.ready && name ? FindRegistered(name) : nullptr;
}

void TvFsSetDefault(TvFileSystem* fs) {
    manager.defaultFs = fs;
}

TvFileSystem* TvFsGetDefault() {
    return manager.defaultFs;
}

int32_t TvFsMount() {
    // Room for a full-length directory, the separator added below and the
    // terminator.
    char directory[MAX_PATH + 2];
    DWORD length = GetCurrentDirectoryA(MAX_PATH, directory);
    // A result of MAX_PATH or more means the directory did not fit the buffer.
    if (length == 0 || length >= MAX_PATH) {
        return 0;
    }
    std::strcat(directory, "\\");
    // "unc" is rooted at the current directory plus a separator, so paths without a known drive
    // prefix resolve there once it is the default.
    TvFileSystem* unc = TvFsCreate(kMountSlots, directory, "unc");
    if (!unc) {
        return 0;
    }
    if (!TvFsRegister(unc)) {
        // Never registered, so the manager would not free it.
        unc->operations.closeDown(unc);
        TvFree(unc->root);
        TvFree(unc);
        return 0;
    }
    // Uppercased only after unc is made, so unc keeps its root's case while directory[0] can be
    // compared with the capital drive letters.
    CharUpperA(directory);
    bool onDrive = directory[0] != '\0' && directory[1] == ':';
    DWORD drives = GetLogicalDrives();
    // Bit 0 of the mask is A, which is never mounted. Each present drive gets a file system named
    // by its letter with root "X:", so "d:file" resolves to D.
    for (char letter = 'B'; letter <= 'Z'; ++letter) {
        if (!(drives & (1u << (letter - 'A')))) {
            continue;
        }
        char root[] = {letter, ':', '\\', '\0'};
        UINT type = GetDriveTypeA(root);
        if (type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR) {
            continue;
        }
        char name[] = {letter, '\0'};
        root[2] = '\0';
        TvFileSystem* fs = TvFsCreate(kMountSlots, root, name);
        if (!fs) {
            // A failure on any drive answers 0; drives already registered stay registered.
            return 0;
        }
        if (!TvFsRegister(fs)) {
            fs->operations.closeDown(fs);
            TvFree(fs->root);
            TvFree(fs);
            return 0;
        }
        // The default is the current directory's drive when it is on a drive letter, otherwise
        // unc.
        if (!onDrive) {
            TvFsSetDefault(unc);
        } else if (letter == directory[0]) {
            TvFsSetDefault(fs);
        }
    }
    // When the current directory is on a drive that was not mounted, no default is set.
    if (!manager.defaultFs && !onDrive) {
        TvFsSetDefault(unc);
    }
    return 1;
}

// ---- Files --------------------------------------------------------------------

TvFsFile* TvFsOpen(const char* path, const char* mode) {
    if (!manager.ready || !path || !mode) {
        return nullptr;
    }
    TvFileSystem* fs = Resolve(path);
    uint32_t flags = ParseMode(mode);
    if (!fs || !flags) {
        return nullptr;
    }
    return fs->operations.open(fs, path, flags);
}

int32_t TvFsClose(TvFsFile* file) {
    if (OpenForUse(file)) {
        file->fileSystem->operations.close(file);
    }
    return 0;
}

size_t TvFsRead(void* buffer, size_t elementSize, size_t count, TvFsFile* file) {
    uint32_t bytes = TransferBytes(elementSize, count);
    if (!file || !buffer || bytes == 0) {
        return 0;
    }
    // Only whole elements count: 10 bytes read with element size 4 answers 2.
    return file->fileSystem->operations.read(file, buffer, bytes) / elementSize;
}

size_t TvFsWrite(const void* buffer, size_t elementSize, size_t count, TvFsFile* file) {
    uint32_t bytes = TransferBytes(elementSize, count);
    if (!file || !buffer || bytes == 0) {
        return 0;
    }
    return file->fileSystem->operations.write(file, buffer, bytes) / elementSize;
}

int32_t TvFsSeek(TvFsFile* file, int64_t offset, int32_t origin) {
    if (!file) {
        return -1;
    }
    return file->fileSystem->operations.seek(file, offset, origin);
}

char* TvFsGets(char* buffer, int32_t size, TvFsFile* file) {
    if (!buffer || !file || size < 2) {
        return nullptr;
    }
    // Reads up to size − 1 bytes, ends the line after its first '\n', and seeks back over the
    // surplus. For "ab\r\ncd", the CR is removed (got 5), '\n' is at 2, the buffer holds "ab\n",
    // and the seek goes back 2 to just after "\r\n".
    uint32_t got = file->fileSystem->operations.read(file, buffer, static_cast<uint32_t>(size - 1));
    if (got == 0) {
        return nullptr;
    }
    for (uint32_t i = 0; i < got;) {
        if (buffer[i] == '\n') {
            buffer[i + 1] = '\0';
            int64_t beyond = static_cast<int64_t>(got) - static_cast<int64_t>(i + 1);
            if (beyond > 0) {
                file->fileSystem->operations.seek(file, -beyond, 1);
            }
            return buffer;
        }
        if (buffer[i] == '\r' && i + 1 < got && buffer[i + 1] == '\n') {
            std::memmove(buffer + i, buffer + i + 1, got - i - 1);
            --got;
            continue;
        }
        ++i;
    }
    // With no newline in the chunk, the whole chunk is returned, terminated at got, which is at
    // most size − 1.
    buffer[got] = '\0';
    return buffer;
}

int32_t TvFsEof(TvFsFile* file) {
    if (!file) {
        return 1;
    }
    return file->fileSystem->operations.endOfFile(file);
}

int32_t TvFsExists(const char* path) {
    TvFileSystem* fs = manager.ready ? Resolve(path) : nullptr;
    // A built name longer than 255 characters counts as not existing.
    return fs ? fs->operations.exists(fs, path) : 0;
}

int32_t TvFsTell(TvFsFile* file) {
    if (!OpenForUse(file) || file->position == kInvalidPosition) {
        return -1;
    }
    // Only the low 32 bits of the position are answered.
    return static_cast<int32_t>(static_cast<uint32_t>(file->position));
}
