// Files, drives, events and critical sections over POSIX.
//
// Handles point at kernel-object records that the layer tracks in a table, so
// a stale or made-up handle is refused with ERROR_INVALID_HANDLE instead of
// being followed. Files are plain descriptors; the file pointer is the
// descriptor's offset, so reads and writes move it as Win32 does.
#include "platform/win32/win32.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_set>

namespace tvwin32 {
namespace {

// Every record carries a kind, so Lookup refuses a handle of the wrong type, such as an event
// handle passed to ReadFile.
enum class ObjectKind { File, Event };

// A handle is the address of one of these records.
struct KernelObject {
    ObjectKind kind;
};

struct FileObject : KernelObject {
    int fd = -1;
    // Set by FILE_FLAG_OVERLAPPED. Reads and writes on such a file must then pass an OVERLAPPED
    // record.
    bool overlapped = false;
};

struct EventObject : KernelObject {
    bool manualReset = false;
    bool signalled = false;
};

// Thread-local, so each thread has its own last error, as on Win32.
thread_local DWORD lastError = ERROR_SUCCESS;

// Function-local statics build the table and its lock on first use, whatever the order of static
// initialisation.
std::mutex& TableLock() {
    static std::mutex lock;
    return lock;
}

// The set of live records. A handle is valid only while its pointer is in the set; CloseHandle
// takes it out before freeing the record.
std::unordered_set<KernelObject*>& Table() {
    static std::unordered_set<KernelObject*> table;
    return table;
}

// Records the new object and returns its address as the handle.
HANDLE Track(KernelObject* object) {
    std::lock_guard<std::mutex> guard(TableLock());
    Table().insert(object);
    return object;
}

// Returns null for a handle that was never tracked, one already closed, or one of a different
// kind.
template <class T> T* Lookup(HANDLE handle, ObjectKind kind) {
    std::lock_guard<std::mutex> guard(TableLock());
    auto found = Table().find(static_cast<KernelObject*>(handle));
    if (found == Table().end() || (*found)->kind != kind) {
        return nullptr;
    }
    return static_cast<T*>(*found);
}

// Any errno not listed becomes ERROR_ACCESS_DENIED.
DWORD ErrorFromErrno(int error) {
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_ACCESS_DENIED;
    }
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// Turns a Win32 name into a POSIX path. The one drive, C:, is the working
// directory; its current directory is its root, so "C:a" and "C:\a" agree.
bool ToPosix(LPCSTR name, std::string& out) {
    // A null or empty name fails with ERROR_PATH_NOT_FOUND. For example, "C:\data\x.bin" becomes
    // "./data/x.bin", "C:" and "C:\" become ".", "dir\f" becomes "dir/f", and "D:\x" is refused.
    if (!name || !name[0]) {
        lastError = ERROR_PATH_NOT_FOUND;
        return false;
    }
    const char* rest = name;
    out.clear();
    if (name[0] != '\0' && name[1] == ':') {
        if (name[0] != 'C' && name[0] != 'c') {
            lastError = ERROR_PATH_NOT_FOUND;
            return false;
        }
        rest = name + 2;
        // Skipping the separators after the colon is what makes "C:a" and "C:\a" both become
        // "./a".
        while (IsSeparator(*rest)) {
            ++rest;
        }
        out.push_back('.');
        if (*rest) {
            out.push_back('/');
        }
    }
    for (const char* c = rest; *c; ++c) {
        out.push_back(IsSeparator(*c) ? '/' : *c);
    }
    if (out.empty()) {
        out.push_back('.');
    }
    return true;
}

// Finds an existing path that differs from `path` only in the ASCII case of
// its components. Components that match nothing are kept as written, so a
// file about to be created lands in the directory that does exist.
std::string MatchCase(const std::string& path) {
    std::string result = path[0] == '/' ? "/" : "";
    size_t start = path[0] == '/' ? 1 : 0;
    // Runs one step past the last separator, so the final component is handled; empty components
    // from doubled or trailing separators are skipped.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty()) {
            continue;
        }
        std::string directory = result.empty() ? "." : result;
        std::string candidate = result + component;
        struct stat info;
        // The directory is scanned only when the exact name does not exist; "." and ".." are never
        // looked up this way.
        if (stat(candidate.c_str(), &info) != 0 && component != "." && component != "..") {
            if (DIR* dir = opendir(directory.c_str())) {
                while (dirent* entry = readdir(dir)) {
                    if (strcasecmp(entry->d_name, component.c_str()) == 0) {
                        candidate = result + entry->d_name;
                        break;
                    }
                }
                closedir(dir);
            }
        }
        result = candidate;
        if (end < path.size()) {
            result += '/';
        }
    }
    return result;
}

// The case search runs only when the exact path reports ENOENT; any other stat error leaves the
// path as written.
bool ResolveName(LPCSTR name, std::string& out) {
    if (!ToPosix(name, out)) {
        return false;
    }
    struct stat info;
    if (stat(out.c_str(), &info) != 0 && errno == ENOENT) {
        out = MatchCase(out);
    }
    return true;
}

} // namespace
} // namespace tvwin32

using namespace tvwin32;

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD error) {
    lastError = error;
}

// share, security and templateFile are not used. For example, CREATE_ALWAYS on an existing file
// opens it with O_CREAT | O_TRUNC and succeeds with ERROR_ALREADY_EXISTS as the last error.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    std::string path;
    if (!ResolveName(name, path)) {
        return INVALID_HANDLE_VALUE;
    }
    // O_CLOEXEC stops the descriptor from passing into child processes.
    int flags = O_CLOEXEC;
    bool read = (access & GENERIC_READ) != 0;
    bool write = (access & GENERIC_WRITE) != 0;
    if (read && write) {
        flags |= O_RDWR;
    } else if (write) {
        flags |= O_WRONLY;
    } else if (read) {
        flags |= O_RDONLY;
    } else {
        // Query-only access is outside the subset the file layer uses.
        lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    struct stat before;
    // Sampled before open, and used for the directory refusal, the read-only mode and the
    // ERROR_ALREADY_EXISTS result.
    bool existed = stat(path.c_str(), &before) == 0;
    if (existed && S_ISDIR(before.st_mode)) {
        lastError = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    switch (disposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        flags |= O_TRUNC;
        break;
    default:
        lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    // Truncation needs write access, so TRUNCATE_EXISTING with only GENERIC_READ is refused.
    if ((flags & O_TRUNC) && !write) {
        lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    // The read-only attribute matters only when the file is created: mode 0444, before the umask
    // applies. A mode affects later opens, so this descriptor can still write if it was opened for
    // writing.
    mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) && !existed ? 0444 : 0666;
    int fd = open(path.c_str(), flags, mode);
    if (fd < 0) {
        lastError = ErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    auto* file = new FileObject;
    file->kind = ObjectKind::File;
    file->fd = fd;
    file->overlapped = (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    // Win32 succeeds with ERROR_ALREADY_EXISTS when an "always" disposition
    // met an existing file.
    lastError = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                    ? ERROR_ALREADY_EXISTS
                    : ERROR_SUCCESS;
    return Track(file);
}

namespace {

// Completes an overlapped transfer at once: status and count go into the
// record, and its event (if any) is signalled.
void Complete(LPOVERLAPPED overlapped, DWORD status, DWORD count) {
    // GetOverlappedResult reads the status and count back from these fields.
    overlapped->Internal = status;
    overlapped->InternalHigh = count;
    if (overlapped->hEvent) {
        SetEvent(overlapped->hEvent);
    }
}

// OffsetHigh 1 and Offset 0x10 give offset 0x100000010.
off_t OverlappedOffset(const OVERLAPPED* overlapped) {
    return static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) |
                              overlapped->Offset);
}

} // namespace

// The count is zeroed first, so it is defined on every return. Partial reads repeat until toRead
// bytes arrive or end of file; EINTR is retried. Without an OVERLAPPED, read moves the
// descriptor's offset; with one, pread reads at its offset and leaves the file pointer alone. A
// synchronous read at end of file succeeds with 0 bytes.
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    auto* file = Lookup<FileObject>(handle, ObjectKind::File);
    if (read) {
        *read = 0;
    }
    if (!file || (!buffer && toRead)) {
        lastError = file ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (file->overlapped && !overlapped) {
        lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    auto* bytes = static_cast<char*>(buffer);
    off_t at = overlapped ? OverlappedOffset(overlapped) : 0;
    DWORD total = 0;
    while (total < toRead) {
        ssize_t got = overlapped ? pread(file->fd, bytes + total, toRead - total, at + total)
                                 : ::read(file->fd, bytes + total, toRead - total);
        // On failure, the bytes already read are still reported through *read and the OVERLAPPED
        // record.
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            lastError = ErrorFromErrno(errno);
            if (overlapped) {
                Complete(overlapped, lastError, total);
            }
            if (read) {
                *read = total;
            }
            return FALSE;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<DWORD>(got);
    }
    if (read) {
        *read = total;
    }
    if (overlapped) {
        // An overlapped read that starts at or past the end reports end of file.
        if (total == 0 && toRead > 0) {
            lastError = ERROR_HANDLE_EOF;
            Complete(overlapped, ERROR_HANDLE_EOF, 0);
            return FALSE;
        }
        Complete(overlapped, ERROR_SUCCESS, total);
    }
    lastError = ERROR_SUCCESS;
    return TRUE;
}

// Follows the same pattern as ReadFile. A write that returns 0 becomes ERROR_WRITE_FAULT, so the
// loop cannot spin without making progress.
BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               LPOVERLAPPED overlapped) {
    auto* file = Lookup<FileObject>(handle, ObjectKind::File);
    if (written) {
        *written = 0;
    }
    if (!file || (!buffer && toWrite)) {
        lastError = file ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (file->overlapped && !overlapped) {
        lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    auto* bytes = static_cast<const char*>(buffer);
    off_t at = overlapped ? OverlappedOffset(overlapped) : 0;
    DWORD total = 0;
    while (total < toWrite) {
        ssize_t put = overlapped ? pwrite(file->fd, bytes + total, toWrite - total, at + total)
                                 : ::write(file->fd, bytes + total, toWrite - total);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            lastError = put < 0 ? ErrorFromErrno(errno) : ERROR_WRITE_FAULT;
            if (overlapped) {
                Complete(overlapped, lastError, total);
            }
            if (written) {
                *written = total;
            }
            return FALSE;
        }
        total += static_cast<DWORD>(put);
    }
    if (written) {
        *written = total;
    }
    if (overlapped) {
        Complete(overlapped, ERROR_SUCCESS, total);
    }
    lastError = ERROR_SUCCESS;
    return TRUE;
}

// The target is worked out here and then set with an absolute lseek, so a seek before the start is
// refused before the pointer moves. Without a high word, a distance of 0x80000000 means -2^31;
// with a high word of 0, the same low word means +2^31.
DWORD SetFilePointer(HANDLE handle, LONG distance, PLONG distanceHigh, DWORD method) {
    auto* file = Lookup<FileObject>(handle, ObjectKind::File);
    if (!file) {
        lastError = ERROR_INVALID_HANDLE;
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high word the distance is a signed 32-bit value; with one,
    // the two words form a signed 64-bit distance.
    int64_t move = distanceHigh
                       ? static_cast<int64_t>(
                             (static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                             static_cast<uint32_t>(distance))
                       : distance;
    int whence;
    switch (method) {
    case FILE_BEGIN:
        whence = SEEK_SET;
        break;
    case FILE_CURRENT:
        whence = SEEK_CUR;
        break;
    case FILE_END:
        whence = SEEK_END;
        break;
    default:
        lastError = ERROR_INVALID_PARAMETER;
        return INVALID_SET_FILE_POINTER;
    }
    off_t base = 0;
    if (whence == SEEK_CUR) {
        // A failing lseek returns -1 with errno set, which the check below catches.
        base = lseek(file->fd, 0, SEEK_CUR);
    } else if (whence == SEEK_END) {
        struct stat info;
        base = fstat(file->fd, &info) == 0 ? info.st_size : -1;
    }
    if (base < 0) {
        lastError = ErrorFromErrno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    // For example, FILE_CURRENT at offset 10 with a move of -20 fails with ERROR_NEGATIVE_SEEK,
    // and the pointer stays at 10.
    if ((move < 0 && base + move < 0)) {
        lastError = ERROR_NEGATIVE_SEEK;
        return INVALID_SET_FILE_POINTER;
    }
    off_t target = lseek(file->fd, base + move, SEEK_SET);
    if (target < 0) {
        lastError = ErrorFromErrno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh) {
        *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
    }
    // A low word that happens to be 0xFFFFFFFF is told apart from failure by
    // the last error, as on Win32.
    lastError = ERROR_SUCCESS;
    return static_cast<DWORD>(target);
}

// Returns the low 32 bits of the fstat size and puts the high bits in *sizeHigh. Success clears
// the last error, so a low word equal to INVALID_FILE_SIZE can be told apart from failure.
DWORD GetFileSize(HANDLE handle, LPDWORD sizeHigh) {
    auto* file = Lookup<FileObject>(handle, ObjectKind::File);
    struct stat info;
    if (!file || fstat(file->fd, &info) != 0) {
        lastError = file ? ErrorFromErrno(errno) : ERROR_INVALID_HANDLE;
        return INVALID_FILE_SIZE;
    }
    uint64_t size = static_cast<uint64_t>(info.st_size);
    if (sizeHigh) {
        *sizeHigh = static_cast<DWORD>(size >> 32);
    }
    lastError = ERROR_SUCCESS;
    return static_cast<DWORD>(size);
}

// wait is not used. The status stored at start is returned, so an overlapped read at end of file
// gives FALSE with ERROR_HANDLE_EOF. A null record is reported as ERROR_INVALID_PARAMETER even
// when the handle is bad too.
BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) {
    if (!Lookup<FileObject>(handle, ObjectKind::File) || !overlapped) {
        lastError = overlapped ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // Every transfer completed when it was started.
    if (transferred) {
        *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    }
    if (overlapped->Internal != ERROR_SUCCESS) {
        lastError = static_cast<DWORD>(overlapped->Internal);
        return FALSE;
    }
    return TRUE;
}

// Only DIRECTORY, NORMAL or READONLY is returned. Read-only means this process cannot write the
// file, as access() reports, not what the mode bits say.
DWORD GetFileAttributesA(LPCSTR name) {
    std::string path;
    struct stat info;
    if (!ResolveName(name, path)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    if (stat(path.c_str(), &info) != 0) {
        lastError = ErrorFromErrno(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(info.st_mode)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    return access(path.c_str(), W_OK) == 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// A null root means "C:\", which is the working directory. For example, a fragment size of 4096
// and 1000 available blocks report 1 sector per cluster, 4096 bytes per sector and 1000 free
// clusters. Counts above 0xFFFFFFFF are clamped.
BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD freeClusters, LPDWORD totalClusters) {
    std::string path;
    struct statvfs info;
    if (!ToPosix(root ? root : "C:\\", path)) {
        return FALSE;
    }
    if (statvfs(path.c_str(), &info) != 0) {
        lastError = ErrorFromErrno(errno);
        return FALSE;
    }
    // POSIX has no sectors; report the fragment size as one sector per cluster.
    DWORD fragment = static_cast<DWORD>(info.f_frsize ? info.f_frsize : info.f_bsize);
    auto clamp = [](uint64_t value) {
        return static_cast<DWORD>(value > 0xFFFFFFFFull ? 0xFFFFFFFFull : value);
    };
    if (sectorsPerCluster) *sectorsPerCluster = 1;
    if (bytesPerSector) *bytesPerSector = fragment;
    if (freeClusters) *freeClusters = clamp(info.f_bavail);
    if (totalClusters) *totalClusters = clamp(info.f_blocks);
    return TRUE;
}

// Only bit 2 is set, for drive C.
DWORD GetLogicalDrives() {
    return 1u << ('C' - 'A');
}

// Any name starting with "C:" or "c:" is a fixed drive; null and every other name report no root
// directory.
UINT GetDriveTypeA(LPCSTR root) {
    if (!root || (root[0] != 'C' && root[0] != 'c') || root[1] != ':') {
        return DRIVE_NO_ROOT_DIR;
    }
    return DRIVE_FIXED;
}

// The answer is always "C:\", 3 characters. A null buffer or one smaller than 4 bytes gets 4, the
// size needed including the terminator; success returns 3, which leaves the terminator out.
DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer) {
    // The working directory is the root of the one drive.
    static const char kRoot[] = "C:\\";
    const DWORD length = sizeof kRoot - 1;
    if (!buffer || bufferLength < length + 1) {
        return length + 1;
    }
    std::memcpy(buffer, kRoot, sizeof kRoot);
    return length;
}

// Converts in place, ASCII letters only; every other byte is left as it is.
LPSTR CharUpperA(LPSTR text) {
    if (!text) {
        return nullptr;
    }
    for (char* c = text; *c; ++c) {
        if (*c >= 'a' && *c <= 'z') {
            *c = static_cast<char>(*c - 'a' + 'A');
        }
    }
    return text;
}

// security is not used. Failure returns null, not INVALID_HANDLE_VALUE.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    LPCSTR name) {
    if (name) {
        // Named events are shared between processes: not part of the subset.
        lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    auto* event = new EventObject;
    event->kind = ObjectKind::Event;
    event->manualReset = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    lastError = ERROR_SUCCESS;
    return Track(event);
}

// Only sets the flag, since no thread can be blocked on it. Complete uses this for overlapped
// transfers.
BOOL SetEvent(HANDLE handle) {
    auto* event = Lookup<EventObject>(handle, ObjectKind::Event);
    if (!event) {
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    event->signalled = true;
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    auto* event = Lookup<EventObject>(handle, ObjectKind::Event);
    if (!event) {
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    event->signalled = false;
    return TRUE;
}

// milliseconds is not used. Only event handles are accepted; a file handle gives WAIT_FAILED.
// Waiting on a signalled auto-reset event clears it.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto* event = Lookup<EventObject>(handle, ObjectKind::Event);
    if (!event) {
        lastError = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
    }
    // One thread and transfers that complete at once: an unsignalled event
    // can never become signalled while we wait, so report the timeout
    // rather than block for ever.
    if (!event->signalled) {
        return WAIT_TIMEOUT;
    }
    if (!event->manualReset) {
        event->signalled = false;
    }
    return WAIT_OBJECT_0;
}

// The record leaves the table under the lock before it is freed, so closing the same handle again
// finds nothing and fails with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE handle) {
    KernelObject* object = nullptr;
    {
        std::lock_guard<std::mutex> guard(TableLock());
        auto found = Table().find(static_cast<KernelObject*>(handle));
        if (found != Table().end()) {
            object = *found;
            Table().erase(found);
        }
    }
    if (!object) {
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (object->kind == ObjectKind::File) {
        auto* file = static_cast<FileObject*>(object);
        close(file->fd);
        delete file;
    } else {
        delete static_cast<EventObject*>(object);
    }
    return TRUE;
}

// The section holds a heap-allocated recursive mutex, so the thread that owns it may enter again,
// as Win32 allows; each Enter needs a matching Leave. It must be initialised before it is entered.
void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    section->lock = new std::recursive_mutex;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    static_cast<std::recursive_mutex*>(section->lock)->lock();
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    static_cast<std::recursive_mutex*>(section->lock)->unlock();
}

// Frees the mutex and nulls the pointer; the section must not be held or entered afterwards.
void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    delete static_cast<std::recursive_mutex*>(section->lock);
    section->lock = nullptr;
}
