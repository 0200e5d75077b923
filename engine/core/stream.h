// Binary streams and the chunk format.
//
// Owns: the stream free list (engine data 0x404). A stream reads or writes
// one of four sources: an open file of the file-system layer (the caller's,
// left open at close), a file opened by path, a memory buffer, or four
// caller-supplied callbacks.
//
// Call order: streams exist only while the engine is started. Open, any mix
// of reads, writes and skips, then close; a stream that failed an operation
// is still open and must still be closed.
//
// Chunks: every stored object is a tree of chunks. A chunk is a 12-byte
// little-endian header (type, body length, library stamp) followed by its
// body, which holds the bodies of its child chunks. Readers accept library
// versions tvLIBRARYVERSIONMIN to tvLIBRARYVERSION; writers stamp
// tvLIBRARYVERSION with build tvLIBRARYBUILD.
//
// Bad input: every read is bounded by the data that is there. A length past
// the end fails with core error 5 (the readable bytes are delivered), a
// length is never allowed to wrap a position or move it backwards, a short
// chunk header fails with 0x8000001a, a version outside the window with
// 0x80000004, and a text chunk that does not fit the caller's buffer is
// refused. Nothing here loops without consuming data, so a malformed file
// ends in an error, never a hang.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/engine.h"

struct TvFsFile;

enum TvStreamType : TvInt32 {
    tvSTREAMTYPEHANDLE = 1,
    tvSTREAMTYPEPATH = 2,
    tvSTREAMTYPEMEMORY = 3,
    tvSTREAMTYPECALLBACK = 4,
};

enum TvStreamAccess : TvInt32 {
    tvSTREAMACCESSREAD = 1,
    tvSTREAMACCESSWRITE = 2,
    tvSTREAMACCESSAPPEND = 3,
};

// Chunk types of the core; other modules define their own.
enum : TvUInt32 {
    tvCHUNKPLAINDATA = 1,
    tvCHUNKTEXT = 2,
    tvCHUNKEXTENSION = 3,
    tvCHUNKCAMERA = 5,
    tvCHUNKTEXTURE = 6,
    tvCHUNKWORLD = 11,
    tvCHUNKFRAMELIST = 14,
    tvCHUNKWIDETEXT = 19,
    tvCHUNKTEXDICTIONARY = 22, // also the owner tag of dictionaries in memory
    tvCHUNKIMAGE = 24,         // owner tag of images in memory
};

constexpr TvUInt32 tvLIBRARYVERSION = 0x37002;
constexpr TvUInt32 tvLIBRARYBUILD = 0x2d;
constexpr TvUInt32 tvLIBRARYVERSIONMIN = 0x35000;
constexpr TvUInt32 tvCHUNKHEADERSIZE = 12;

// Parameter of a memory stream: the data to read or append to. A buffer that
// is appended to must come from the engine's allocator, since growing it
// reallocates it.
struct TvMemoryStream {
    void* buffer;
    TvUInt32 length;
};

typedef void (*TvStreamCloseFn)(void* userData);
typedef TvUInt32 (*TvStreamReadFn)(void* userData, void* destination, TvUInt32 length);
typedef TvBool (*TvStreamWriteFn)(void* userData, const void* source, TvUInt32 length);
typedef TvBool (*TvStreamSkipFn)(void* userData, TvUInt32 length);

struct TvStreamCallbacks {
    TvStreamCloseFn close;
    TvStreamReadFn read;
    TvStreamWriteFn write;
    TvStreamSkipFn skip;
    void* userData;
};

struct TvStreamMemorySource {
    TvUInt32 position; // bytes from the buffer start
    TvUInt32 size;     // reading: bytes of data; writing: buffer capacity
    TvUInt8* buffer;
};

union TvStreamSource {
    TvFsFile* file;
    TvStreamMemorySource memory;
    TvStreamCallbacks callbacks;
};

struct TvStream {
    TvInt32 type;   // TvStreamType
    TvInt32 access; // TvStreamAccess
    TvStreamSource source;
    TvBool releaseOnClose;
};

// Decoded chunk header.
struct TvChunkHeaderInfo {
    TvUInt32 type;
    TvUInt32 length;
    TvUInt32 version;
    TvUInt32 build;
};

// parameter: the TvFsFile (handle), the path (path), a TvMemoryStream
// (memory) or a TvStreamCallbacks, which is copied (callback).
TvStream* TvStreamOpen(TvInt32 type, TvInt32 access, const void* parameter);
// For memory streams opened for write or append, result receives the buffer
// (now the caller's, to free with the engine's allocator) and the bytes
// written; with a null result a written buffer is freed.
TvBool TvStreamClose(TvStream* stream, TvMemoryStream* result);

TvUInt32 TvStreamRead(TvStream* stream, void* destination, TvUInt32 length);
TvStream* TvStreamWrite(TvStream* stream, const void* source, TvUInt32 length);
TvStream* TvStreamSkip(TvStream* stream, TvUInt32 length);
// False when the stream is known to end before `length` more bytes: memory
// streams and files know their size, a callback stream is taken at its
// word. Readers ask before a count from the file sizes an allocation, so
// that a count no data backs fails cleanly instead of asking for gigabytes.
TvBool TvStreamCanRead(TvStream* stream, TvUInt64 length);

TvBool TvStreamReadChunkHeader(TvStream* stream, TvUInt32* type, TvUInt32* length,
                               TvUInt32* version, TvUInt32* build);
TvBool TvStreamReadChunkHeaderInfo(TvStream* stream, TvChunkHeaderInfo* info);
TvStream* TvStreamWriteChunkHeader(TvStream* stream, TvUInt32 type, TvUInt32 length,
                                   TvUInt32 version, TvUInt32 build);
// Skips chunks until one of `type`; leaves the stream at the start of its
// body. Fails at the end of the data (error 5), for a body that runs past
// the end of the data (error 5) or for a version outside the window
// (0x80000004).
TvBool TvStreamFindChunk(TvStream* stream, TvUInt32 type, TvUInt32* length, TvUInt32* version);

// Library stamp of a version and build, and the reverse.
TvUInt32 TvStreamEncodeStamp(TvUInt32 version, TvUInt32 build);
void TvStreamDecodeStamp(TvUInt32 stamp, TvUInt32* version, TvUInt32* build);
inline bool TvStreamVersionSupported(TvUInt32 version) {
    return version >= tvLIBRARYVERSIONMIN && version <= tvLIBRARYVERSION;
}

// Reads the next text chunk (8-bit, or 16-bit of which the low bytes are
// kept), skipping chunks of other types. With a buffer, the text and its
// terminator must fit in bufferSize bytes, else the read fails with
// 0x8000001e; without one, a block of the right size is allocated (hint
// 0x30002, the caller's to free). The result is always terminated.
char* TvStreamReadString(char* buffer, TvStream* stream, size_t bufferSize);
// Writes a text chunk holding `text` and its terminator.
TvStream* TvStreamWriteString(TvStream* stream, const char* text);
// Bytes TvStreamWriteString writes for `text`, header included.
TvUInt32 TvStreamStringSize(const char* text);

// Writes through a 256-byte staging buffer; the source is never touched.
TvStream* TvStreamWriteStaged(TvStream* stream, const void* source, TvUInt32 length);
// 16- and 32-bit values in little-endian order (this host's order). Both
// fail (null) unless every byte was transferred.
TvStream* TvStreamWriteWords(TvStream* stream, const void* source, TvUInt32 length);
TvStream* TvStreamReadWords(TvStream* stream, void* destination, TvUInt32 length);
