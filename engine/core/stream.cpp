// Streams over files, memory and callbacks; chunk headers and text chunks.
#include "engine/core/stream.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/core/core_modules.h"

// Chunk headers, words and stamps move between memory and the stream as raw bytes, so the stored
// little-endian order holds only because the host order matches it.
static_assert(std::endian::native == std::endian::little,
              "stream words are stored in this host's byte order");

namespace {

// Allocation hints: stream blocks and first memory-stream buffers use kHint, regrown memory
// buffers use kGrowHint, and text that TvStreamReadString allocates uses kStringHint.
constexpr TvUInt32 kHint = TvHint(tvHINTOBJECT, tvID_STREAMMODULE);
constexpr TvUInt32 kGrowHint = TvHint(tvHINTGROWABLE | tvHINTOBJECT, tvID_STREAMMODULE);
constexpr TvUInt32 kStringHint = TvHint(tvHINTOBJECT, tvCHUNKTEXT);
// Size of a memory write stream's first block and the smallest step its buffer grows by.
constexpr TvUInt32 kMemoryStep = 512;

struct StreamModuleData {
    TvFreeList* freeList;
};
// The module's data lives in a slot of engine memory reserved for this module, and it must fit in
// that slot.
static_assert(sizeof(StreamModuleData) <= tvmodule::kStreamSize);

// Set by StreamOpen and used by Data() to find this module's slot. streamFreeList is the static
// storage the free list is built in.
TvInt32 streamOffset = 0;
TvFreeList streamFreeList;

const TvFileFuncs& Files() {
    return *TvEngineGetFileFuncs();
}

StreamModuleData* Data() {
    return TvEngineModule<StreamModuleData>(streamOffset);
}

void CoreError(TvUInt32 code) {
    TvErrorRaise(tvMODULECORE, code);
}

// Makes room for `length` more bytes at the position of a memory stream
// that is being written.
bool GrowMemory(TvStreamMemorySource& memory, TvUInt32 length) {
    // A fresh write stream has no buffer. Its first write, even one of zero length, gets a
    // 512-byte block, and the room check below then decides whether more is needed.
    if (!memory.buffer) {
        memory.buffer = static_cast<TvUInt8*>(TvMalloc(kMemoryStep, kHint));
        if (!memory.buffer) {
            CoreError(TvErrorCode(tvERROUTOFMEMORY, kMemoryStep));
            return false;
        }
        memory.size = kMemoryStep;
    }
    // position never passes size, so this subtraction cannot wrap.
    if (memory.size - memory.position >= length) {
        return true;
    }
    // Growth is measured from size, not from position, and adds at least length, so the room after
    // growing is at least length. Example: a fresh 512-byte buffer asked for 2000 bytes grows to
    // 512 + 2000 = 2512.
    uint64_t grown = uint64_t(memory.size) + std::max(kMemoryStep, length);
    // size is 32-bit, so a total above 0xFFFFFFFF is refused before any allocation. The sum is
    // taken in 64 bits so it cannot wrap.
    if (grown > 0xFFFFFFFFull) {
        CoreError(TvErrorCode(tvERROUTOFMEMORY, grown));
        return false;
    }
    auto* buffer = static_cast<TvUInt8*>(TvRealloc(memory.buffer, size_t(grown), kGrowHint));
    if (!buffer) {
        CoreError(TvErrorCode(tvERROUTOFMEMORY, grown));
        return false;
    }
    // The old pointer is replaced only after a successful reallocation, so a failed growth leaves
    // the stream with its previous buffer and contents.
    memory.buffer = buffer;
    memory.size = TvUInt32(grown);
    return true;
}

} // namespace

namespace tvmodule {

// Records the module's slot offset and builds the free list that TvStreamOpen takes streams from.
// A null return reports that the module could not start.
void* StreamOpen(void* engine, TvInt32 offset, TvInt32) {
    streamOffset = offset;
    Data()->freeList = TvFreeListCreateStatic(sizeof(TvStream), 16, 0, 1, &streamFreeList, kHint);
    return Data()->freeList ? engine : nullptr;
}

void* StreamClose(void* engine, TvInt32, TvInt32) {
    // The pointer is checked and cleared, so a close after a failed open, or a second close, does
    // not destroy the list again.
    if (Data()->freeList) {
        TvFreeListDestroy(Data()->freeList);
        Data()->freeList = nullptr;
    }
    return engine;
}

} // namespace tvmodule

// ---- Open and close -------------------------------------------------------------

TvStream* TvStreamOpen(TvInt32 type, TvInt32 access, const void* parameter) {
    auto* stream = static_cast<TvStream*>(TvFreeListTake(Data()->freeList, kHint));
    if (!stream) {
        return nullptr;
    }
    stream->type = type;
    stream->access = access;
    // Each stream made here goes back to the free list when it is closed.
    stream->releaseOnClose = 1;
    // Zeroing the union gives a memory write stream a null buffer with size and position 0, which
    // GrowMemory treats as having no buffer yet.
    std::memset(&stream->source, 0, sizeof stream->source);
    bool ok = false;
    switch (type) {
    case tvSTREAMTYPEHANDLE: {
        auto* file = static_cast<TvFsFile*>(const_cast<void*>(parameter));
        // The caller's file is accepted only if the file layer can report its position. A tell of
        // -1 rejects it, and no error is raised here.
        if (Files().tell(file) != -1) {
            stream->source.file = file;
            ok = true;
        }
        break;
    }
    case tvSTREAMTYPEPATH: {
        // Each access maps to a binary C mode. Any other access value is refused before the path
        // is touched.
        const char* mode = access == tvSTREAMACCESSREAD     ? "rb"
                           : access == tvSTREAMACCESSWRITE  ? "wb"
                           : access == tvSTREAMACCESSAPPEND ? "ab"
                                                            : nullptr;
        if (!mode) {
            CoreError(tvERRSTREAMACCESS);
            break;
        }
        const char* path = static_cast<const char*>(parameter);
        stream->source.file = path ? Files().open(path, mode) : nullptr;
        if (!stream->source.file) {
            CoreError(TvErrorCode(tvERRFILEOPEN, path));
            break;
        }
        ok = true;
        break;
    }
    case tvSTREAMTYPEMEMORY: {
        const auto* memory = static_cast<const TvMemoryStream*>(parameter);
        TvStreamMemorySource& source = stream->source.memory;
        if (access == tvSTREAMACCESSWRITE) {
            ok = true;
        } else if (access == tvSTREAMACCESSREAD || access == tvSTREAMACCESSAPPEND) {
            if (!memory) {
                CoreError(tvERRNULLARGUMENT);
                break;
            }
            // The caller's buffer is used in place, not copied. With a null buffer the size is 0,
            // so reads end at once and appending starts a fresh block through GrowMemory.
            source.buffer = static_cast<TvUInt8*>(memory->buffer);
            source.size = memory->buffer ? memory->length : 0;
            // Appending starts after the existing data. A 100-byte buffer gives position 100, so
            // the first write lands at byte 100.
            source.position = access == tvSTREAMACCESSAPPEND ? source.size : 0;
            ok = true;
        } else {
            CoreError(tvERRSTREAMACCESS);
        }
        break;
    }
    case tvSTREAMTYPECALLBACK:
        if (parameter) {
            // The callback set is copied, so the caller's struct need not outlive the open.
            stream->source.callbacks = *static_cast<const TvStreamCallbacks*>(parameter);
            ok = true;
        } else {
            CoreError(tvERRNULLARGUMENT);
        }
        break;
    default:
        CoreError(tvERRSTREAMTYPE);
        break;
    }
    // On failure the block goes back to the free list and no stream is returned.
    if (!ok) {
        TvFreeListGiveBack(Data()->freeList, stream);
        return nullptr;
    }
    return stream;
}

TvBool TvStreamClose(TvStream* stream, TvMemoryStream* result) {
    if (!stream) {
        return 0;
    }
    TvBool ok = 1;
    switch (stream->type) {
    case tvSTREAMTYPEPATH:
        // A path stream owns its file, and the file layer's close result becomes the return value.
        // A handle stream leaves the caller's file open.
        ok = Files().close(stream->source.file) == 0;
        break;
    case tvSTREAMTYPEHANDLE:
        break;
    case tvSTREAMTYPEMEMORY:
        if (stream->access == tvSTREAMACCESSWRITE || stream->access == tvSTREAMACCESSAPPEND) {
            TvStreamMemorySource& memory = stream->source.memory;
            if (result) {
                // The length is the position, so for an append it counts the old data too.
                // Appending 20 bytes to a 100-byte buffer gives 120. The buffer now belongs to the
                // caller.
                result->buffer = memory.buffer;
                result->length = memory.position;
            } else if (stream->access == tvSTREAMACCESSWRITE) {
                // Nobody else holds a written buffer: without a result it
                // would be lost.
                TvFree(memory.buffer);
            }
        }
        break;
    case tvSTREAMTYPECALLBACK:
        // close is optional, and a null close is skipped.
        if (stream->source.callbacks.close) {
            stream->source.callbacks.close(stream->source.callbacks.userData);
        }
        break;
    default:
        CoreError(tvERRSTREAMTYPE);
        return 0;
    }
    // After this the block is back in the free list, and the stream pointer must not be used
    // again.
    if (stream->releaseOnClose) {
        TvFreeListGiveBack(Data()->freeList, stream);
    }
    return ok;
}

// ---- Read, write, skip ------------------------------------------------------------

TvUInt32 TvStreamRead(TvStream* stream, void* destination, TvUInt32 length) {
    // A zero-length read returns before touching the source, so it raises nothing, even at the end
    // of the data.
    if (length == 0) {
        return 0;
    }
    switch (stream->type) {
    case tvSTREAMTYPEHANDLE:
    case tvSTREAMTYPEPATH: {
        auto got = TvUInt32(Files().read(destination, 1, length, stream->source.file));
        // A short file read returns the bytes it got. The file layer's end-of-file flag decides
        // between end-of-stream and read-failed.
        if (got < length) {
            CoreError(Files().endOfFile(stream->source.file) ? TvUInt32(tvERRSTREAMEND)
                                                             : TvUInt32(tvERRREADFAILED));
        }
        return got;
    }
    case tvSTREAMTYPEMEMORY: {
        TvStreamMemorySource& memory = stream->source.memory;
        TvUInt32 left = memory.size - memory.position;
        // A read past the end delivers what is left and raises end-of-stream. With size 100 and
        // position 90, a 20-byte read copies 10 bytes and returns 10.
        if (length > left) {
            CoreError(tvERRSTREAMEND);
            length = left;
        }
        if (length) {
            std::memcpy(destination, memory.buffer + memory.position, length);
            memory.position += length;
        }
        return length;
    }
    case tvSTREAMTYPECALLBACK: {
        const TvStreamCallbacks& cb = stream->source.callbacks;
        // With no read callback the result is 0, and no error is raised.
        if (!cb.read) {
            return 0;
        }
        // A callback that claims more than it was asked for is not believed.
        return std::min(cb.read(cb.userData, destination, length), length);
    }
    default:
        CoreError(tvERRSTREAMTYPE);
        return 0;
    }
}

TvStream* TvStreamWrite(TvStream* stream, const void* source, TvUInt32 length) {
    switch (stream->type) {
    case tvSTREAMTYPEHANDLE:
    case tvSTREAMTYPEPATH:
        // A zero-length write skips the file layer and succeeds.
        if (length && Files().write(source, 1, length, stream->source.file) < length) {
            CoreError(tvERRWRITEFAILED);
            return nullptr;
        }
        return stream;
    case tvSTREAMTYPEMEMORY: {
        TvStreamMemorySource& memory = stream->source.memory;
        // Read streams refuse writes. Write and append streams both grow their buffer as needed.
        if (stream->access == tvSTREAMACCESSREAD) {
            CoreError(tvERRWRITEFAILED);
            return nullptr;
        }
        if (!GrowMemory(memory, length)) {
            return nullptr;
        }
        if (length) {
            std::memcpy(memory.buffer + memory.position, source, length);
            memory.position += length;
        }
        return stream;
    }
    case tvSTREAMTYPECALLBACK: {
        const TvStreamCallbacks& cb = stream->source.callbacks;
        // Succeeds only when a write callback exists and it returns nonzero.
        return cb.write && cb.write(cb.userData, source, length) ? stream : nullptr;
    }
    default:
        CoreError(tvERRSTREAMTYPE);
        return nullptr;
    }
}

TvStream* TvStreamSkip(TvStream* stream, TvUInt32 length) {
    if (length == 0) {
        return stream;
    }
    switch (stream->type) {
    case tvSTREAMTYPEHANDLE:
    case tvSTREAMTYPEPATH:
        // The length is unsigned: a skip only ever moves forwards.
        if (Files().seek(stream->source.file, int64_t(length), 1) != 0) {
            // A failed seek raises end-of-stream only when the file layer reports end of file.
            // Other failures return null with nothing raised here.
            if (Files().endOfFile(stream->source.file)) {
                CoreError(tvERRSTREAMEND);
            }
            return nullptr;
        }
        return stream;
    case tvSTREAMTYPEMEMORY: {
        TvStreamMemorySource& memory = stream->source.memory;
        // A skip past the end moves the position to the end and then fails. With size 100 and
        // position 90, a skip of 20 leaves the position at 100.
        if (length > memory.size - memory.position) {
            memory.position = memory.size;
            CoreError(tvERRSTREAMEND);
            return nullptr;
        }
        memory.position += length;
        return stream;
    }
    case tvSTREAMTYPECALLBACK: {
        const TvStreamCallbacks& cb = stream->source.callbacks;
        // A missing skip callback counts as a failed skip.
        return cb.skip && cb.skip(cb.userData, length) ? stream : nullptr;
    }
    default:
        CoreError(tvERRSTREAMTYPE);
        return nullptr;
    }
}

TvBool TvStreamCanRead(TvStream* stream, TvUInt64 length) {
    switch (stream->type) {
    case tvSTREAMTYPEHANDLE:
    case tvSTREAMTYPEPATH: {
        // The size is found by a visit to the end; a file that cannot say
        // where it is or how long it is is not judged.
        TvFsFile* file = stream->source.file;
        const TvInt32 at = Files().tell(file);
        // A negative position or a failed seek to the end answers yes rather than block the read.
        if (at < 0 || Files().seek(file, 0, 2) != 0) return 1;
        const TvInt32 end = Files().tell(file);
        // The position is put back before answering, so asking never moves the stream.
        Files().seek(file, at, 0);
        // Example: at position 100 with the end at 150, 50 bytes can be read and 60 cannot. An
        // unknown end, or one before the current position, answers yes.
        return end < 0 || TvUInt32(end) < TvUInt32(at) || length <= TvUInt32(end) - TvUInt32(at);
    }
    case tvSTREAMTYPEMEMORY:
        // The room is size minus position, compared against a 64-bit length, so a huge length
        // cannot wrap into a small one.
        return length <= stream->source.memory.size - stream->source.memory.position;
    default:
        // Callback streams, and any other type, always answer yes.
        return 1;
    }
}

// ---- Chunk headers -------------------------------------------------------------------

TvUInt32 TvStreamEncodeStamp(TvUInt32 version, TvUInt32 build) {
    // Puts bits 8 to 17 of (version + 0x10000) in the top 10 bits, the low 6 bits of version in
    // bits 16 to 21, and the low 16 bits of build at the bottom. Example: version 0x37002 with
    // build 0x2d gives 0x1C000000 | 0x20000 | 0x2d = 0x1C02002D.
    return (((version + 0x10000u) << 14) & 0xffc00000u) | ((version & 0x3fu) << 16) |
           (build & 0xffffu);
}

void TvStreamDecodeStamp(TvUInt32 stamp, TvUInt32* version, TvUInt32* build) {
    TvUInt32 v, b;
    // A stamp with nothing in its top 16 bits is read as a bare version shifted up 8 bits, with
    // build 0. For example, 0x350 decodes to version 0x35000.
    if ((stamp & 0xffff0000u) == 0) {
        v = stamp << 8;
        b = 0;
    } else {
        // This reverses TvStreamEncodeStamp. Example: 0x1C02002D gives (0x30000 + 0x7000) | 0x02 =
        // 0x37002, and build 0x2d.
        v = (0x30000u + ((stamp >> 14) & 0x3ff00u)) | ((stamp >> 16) & 0x3fu);
        b = stamp & 0xffffu;
    }
    // Either output pointer may be null.
    if (version) *version = v;
    if (build) *build = b;
}

TvBool TvStreamReadChunkHeader(TvStream* stream, TvUInt32* type, TvUInt32* length,
                               TvUInt32* version, TvUInt32* build) {
    TvUInt32 words[3];
    // The three words are read raw in host order. A short read raises read-failed on top of any
    // end-of-stream error that TvStreamRead raised.
    if (TvStreamRead(stream, words, sizeof words) != sizeof words) {
        CoreError(tvERRREADFAILED);
        return 0;
    }
    if (type) *type = words[0];
    if (length) *length = words[1];
    TvStreamDecodeStamp(words[2], version, build);
    return 1;
}

TvBool TvStreamReadChunkHeaderInfo(TvStream* stream, TvChunkHeaderInfo* info) {
    return TvStreamReadChunkHeader(stream, &info->type, &info->length, &info->version,
                                   &info->build);
}

TvStream* TvStreamWriteChunkHeader(TvStream* stream, TvUInt32 type, TvUInt32 length,
                                   TvUInt32 version, TvUInt32 build) {
    const TvUInt32 words[3] = {type, length, TvStreamEncodeStamp(version, build)};
    // Writes 12 bytes: type, body length, then the stamp.
    return TvStreamWrite(stream, words, sizeof words);
}

TvBool TvStreamFindChunk(TvStream* stream, TvUInt32 type, TvUInt32* length, TvUInt32* version) {
    TvChunkHeaderInfo header;
    // Only the found chunk's version is checked. Chunks skipped on the way pass whatever their
    // stamp.
    if (!TvStreamReadChunkHeaderInfo(stream, &header)) {
        return 0;
    }
    // Every pass either consumes a header and a body or fails, so a
    // malformed length can end the search but never repeat it.
    while (header.type != type) {
        if (!TvStreamSkip(stream, header.length) || !TvStreamReadChunkHeaderInfo(stream, &header)) {
            return 0;
        }
    }
    if (!TvStreamVersionSupported(header.version)) {
        CoreError(tvERRBADVERSION);
        return 0;
    }
    // A body that runs past the data is refused here, before any reader
    // sizes something from the counts it claims to hold.
    if (!TvStreamCanRead(stream, header.length)) {
        CoreError(tvERRSTREAMEND);
        return 0;
    }
    // On success the stream sits at the first byte of the body.
    if (length) *length = header.length;
    if (version) *version = header.version;
    return 1;
}

// ---- Text chunks -----------------------------------------------------------------------

char* TvStreamReadString(char* buffer, TvStream* stream, size_t bufferSize) {
    TvChunkHeaderInfo header;
    for (;;) {
        if (!TvStreamReadChunkHeaderInfo(stream, &header)) {
            return nullptr;
        }
        // Unlike TvStreamFindChunk, every header met here must carry a supported version,
        // including chunks that are only skipped.
        if (!TvStreamVersionSupported(header.version)) {
            CoreError(tvERRBADVERSION);
            return nullptr;
        }
        if (header.type == tvCHUNKTEXT || header.type == tvCHUNKWIDETEXT) {
            break;
        }
        if (!TvStreamSkip(stream, header.length)) {
            return nullptr;
        }
    }
    const bool wide = header.type == tvCHUNKWIDETEXT;
    // A wide body gives one character per two bytes. A 9-byte body gives 4 characters and one odd
    // byte left over.
    const size_t characters = wide ? header.length / 2 : header.length;
    // The body normally carries its own terminator; room for one more is
    // needed only when it does not, which is known after reading, so ask for
    // it up front when allocating and check it at the end otherwise.
    char* text = buffer;
    if (!text) {
        // A length claimed by the data must be backed by bytes that are really there before it
        // sizes an allocation.
        if (!TvStreamCanRead(stream, header.length)) {
            CoreError(tvERRSTREAMEND);
            return nullptr;
        }
        text = static_cast<char*>(TvMalloc(characters + 1, kStringHint));
        if (!text) {
            CoreError(TvErrorCode(tvERROUTOFMEMORY, characters + 1));
            return nullptr;
        }
        // Room for a terminator is counted in, so on this path the check at the end never fails.
        bufferSize = characters + 1;
    } else if (characters > bufferSize) {
        CoreError(TvErrorCode(tvERRNAMETOOLONG, header.length));
        return nullptr;
    }
    // Frees only a block this call allocated. A caller's buffer stays with the caller, holding
    // whatever was read into it.
    auto fail = [&]() -> char* {
        if (!buffer) {
            TvFree(text);
        }
        return nullptr;
    };
    size_t done = 0;
    if (!wide) {
        while (done < characters) {
            // Reads in pieces of at most 64 characters.
            TvUInt32 piece = TvUInt32(std::min<size_t>(64, characters - done));
            if (TvStreamRead(stream, text + done, piece) != piece) {
                return fail();
            }
            done += piece;
        }
    } else {
        // 128 bytes hold 64 two-byte characters. Only the first byte of each pair, the low byte in
        // the stored order, is kept.
        TvUInt8 staging[128];
        while (done < characters) {
            TvUInt32 piece = TvUInt32(std::min<size_t>(64, characters - done));
            if (TvStreamRead(stream, staging, piece * 2) != piece * 2) {
                return fail();
            }
            for (TvUInt32 i = 0; i < piece; ++i) {
                text[done + i] = char(staging[2 * i]);
            }
            done += piece;
        }
        // An odd byte left in the body is not part of any character.
        if ((header.length & 1) && !TvStreamSkip(stream, 1)) {
            return fail();
        }
    }
    // A body whose last character is zero is returned as it is.
    if (characters > 0 && text[characters - 1] == '\0') {
        return text;
    }
    // Reached when the body has no terminator of its own. Example: an empty body with a bufferSize
    // of 0 has no room for one and fails.
    if (characters >= bufferSize) {
        CoreError(TvErrorCode(tvERRNAMETOOLONG, header.length));
        return fail();
    }
    // Example: a 5-byte body "hello" read into a 256-byte buffer gets its terminator at index 5.
    text[characters] = '\0';
    return text;
}

TvUInt32 TvStreamStringSize(const char* text) {
    // Must equal what TvStreamWriteString writes: "wood" gives 12 + 4 + 1 = 17.
    return tvCHUNKHEADERSIZE + TvUInt32(std::strlen(text)) + 1;
}

TvStream* TvStreamWriteString(TvStream* stream, const char* text) {
    // The stored length counts the terminator, so readers get a body that ends in a zero.
    size_t length = std::strlen(text) + 1;
    // Keeps header plus body within a 32-bit total, the same sum TvStreamStringSize returns.
    if (length > 0xFFFFFFFFu - tvCHUNKHEADERSIZE) {
        CoreError(tvERRWRITEFAILED);
        return nullptr;
    }
    if (!TvStreamWriteChunkHeader(stream, tvCHUNKTEXT, TvUInt32(length), tvLIBRARYVERSION,
                                  tvLIBRARYBUILD)) {
        return nullptr;
    }
    return TvStreamWrite(stream, text, TvUInt32(length));
}

// ---- Staged and word writes ---------------------------------------------------------------

TvStream* TvStreamWriteStaged(TvStream* stream, const void* source, TvUInt32 length) {
    // Example: 600 bytes go out as 256, 256 and 88. A length of 0 writes nothing and returns the
    // stream. Each TvStreamWrite is handed the staging copy, not the caller's memory.
    TvUInt8 staging[256];
    const auto* bytes = static_cast<const TvUInt8*>(source);
    while (length > 0) {
        TvUInt32 piece = std::min<TvUInt32>(sizeof staging, length);
        std::memcpy(staging, bytes, piece);
        if (!TvStreamWrite(stream, staging, piece)) {
            return nullptr;
        }
        bytes += piece;
        length -= piece;
    }
    return stream;
}

TvStream* TvStreamWriteWords(TvStream* stream, const void* source, TvUInt32 length) {
    // The stored order is this host's order, so the words go out as they are.
    return TvStreamWriteStaged(stream, source, length);
}

TvStream* TvStreamReadWords(TvStream* stream, void* destination, TvUInt32 length) {
    // Only a read that moves nothing raises read-failed here. A partial read returns null with
    // whatever TvStreamRead raised, and a length of 0 returns the stream.
    TvUInt32 got = TvStreamRead(stream, destination, length);
    if (got == 0 && length > 0) {
        CoreError(tvERRREADFAILED);
    }
    return got == length ? stream : nullptr;
}
