// Animations: creation, and the animation chunk with the standard scheme's
// on-disk keys.
#include <cstring>

#include "engine/anim/anim.h"
#include "engine/core/stream.h"

namespace {

constexpr TvUInt32 kHint = TvHint(tvHINTOBJECT, tvCHUNKANIMATION);
constexpr TvUInt32 kHeaderBytes = 20; // format version, scheme, key count, flags, duration
// Keys are read and written through a staging buffer of this many keys.
constexpr TvUInt32 kKeysPerBatch = 64;

// Rounds a record size up so the keys that follow it stay aligned for the
// pointers they hold.
constexpr size_t kRecordBytes = (sizeof(TvAnimation) + alignof(std::max_align_t) - 1) /
                                alignof(std::max_align_t) * alignof(std::max_align_t);

void ReadFailed() {
    TvErrorRaise(tvMODULECORE, tvERRREADFAILED);
}

} // namespace

TvAnimation* TvAnimationCreate(TvInt32 typeId, TvInt32 keyCount, TvInt32 flags, TvReal duration) {
    TvKeyScheme* scheme = TvKeySchemeFind(typeId);
    if (!scheme) {
        TvErrorRaise(tvID_ANIMPLUGIN, tvERRANIMSCHEMEUNKNOWN);
        return nullptr;
    }
    if (keyCount < 0 || scheme->keySize < 0 || scheme->customDataSize < 0) {
        TvErrorRaise(tvID_ANIMPLUGIN, TvErrorCode(tvERRBADVALUE, "negative key count"));
        return nullptr;
    }
    // Both factors fit in 31 bits, so the product fits in 64.
    const TvUInt64 keyBytes = TvUInt64(keyCount) * TvUInt64(scheme->keySize);
    const TvUInt64 custom = scheme->customDataSize > 0 ? TvUInt64(scheme->customDataSize) : 0;
    const TvUInt64 total = kRecordBytes + keyBytes + custom;
    if (total > TvUInt64(0x7fffffff)) {
        TvErrorRaise(tvID_ANIMPLUGIN, TvErrorCode(tvERRBADVALUE, "animation too large", total));
        return nullptr;
    }
    auto* block = static_cast<TvUInt8*>(TvMalloc(size_t(total), kHint));
    if (!block) {
        return nullptr;
    }
    auto* animation = reinterpret_cast<TvAnimation*>(block);
    animation->scheme = scheme;
    animation->keyCount = keyCount;
    animation->flags = flags;
    animation->duration = duration;
    animation->keys = block + kRecordBytes;
    animation->customData = custom ? block + kRecordBytes + keyBytes : nullptr;
    return animation;
}

TvBool TvAnimationDestroy(TvAnimation* animation) {
    TvFree(animation);
    return 1;
}

TvInt32 TvAnimationStreamSize(const TvAnimation* animation) {
    const TvInt32 keys = animation->scheme->streamSize(animation);
    if (keys < 0 || keys > 0x7fffffff - TvInt32(kHeaderBytes)) {
        return -1;
    }
    return TvInt32(kHeaderBytes) + keys;
}

TvAnimation* TvAnimationLoad(const char* path) {
    TvStream* stream = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSREAD, path);
    if (!stream) {
        return nullptr;
    }
    TvAnimation* animation = TvAnimationStreamRead(stream);
    TvStreamClose(stream, nullptr);
    return animation;
}

TvAnimation* TvAnimationStreamRead(TvStream* stream) {
    auto fail = [](TvAnimation* animation) -> TvAnimation* {
        if (animation) {
            TvAnimationDestroy(animation);
        }
        return nullptr;
    };
    TvUInt32 length = 0;
    if (!TvStreamFindChunk(stream, tvCHUNKANIMATION, &length, nullptr)) {
        return fail(nullptr);
    }
    TvInt32 header[4]; // format version, scheme, key count, flags
    TvReal duration;
    if (length < kHeaderBytes || TvStreamRead(stream, header, 4) != 4) {
        ReadFailed();
        return fail(nullptr);
    }
    if (header[0] != tvANIMFORMATVERSION) {
        return fail(nullptr);
    }
    if (TvStreamRead(stream, header + 1, 4) != 4) {
        ReadFailed();
        return fail(nullptr);
    }
    const TvKeyScheme* scheme = TvKeySchemeFind(header[1]);
    if (!scheme) {
        TvErrorRaise(tvID_ANIMPLUGIN, tvERRANIMSCHEMEUNKNOWN);
        return fail(nullptr);
    }
    if (TvStreamRead(stream, header + 2, 8) != 8 || TvStreamRead(stream, &duration, 4) != 4) {
        ReadFailed();
        return fail(nullptr);
    }
    // The keys live inside the chunk: a count whose keys cannot fit in it is
    // refused before anything is allocated.
    TvAnimation probe{};
    probe.scheme = const_cast<TvKeyScheme*>(scheme);
    probe.keyCount = header[2];
    const TvInt32 keyBytes = header[2] >= 0 ? scheme->streamSize(&probe) : -1;
    if (keyBytes < 0 || TvUInt64(keyBytes) > TvUInt64(length) - kHeaderBytes) {
        TvErrorRaise(tvMODULECORE,
                     TvErrorCode(tvERRREADFAILED, "key count does not fit the chunk"));
        return fail(nullptr);
    }
    TvAnimation* animation = TvAnimationCreate(header[1], header[2], header[3], duration);
    if (!animation) {
        return fail(nullptr);
    }
    if (!scheme->streamRead(stream, animation)) {
        return fail(animation);
    }
    return animation;
}

TvBool TvAnimationSave(const TvAnimation* animation, TvStream* stream) {
    const TvInt32 length = TvAnimationStreamSize(animation);
    if (length < 0) {
        TvErrorRaise(tvID_ANIMPLUGIN, TvErrorCode(tvERRBADVALUE, "animation too large to save"));
        return 0;
    }
    if (!TvStreamWriteChunkHeader(stream, tvCHUNKANIMATION, TvUInt32(length), tvLIBRARYVERSION,
                                  tvLIBRARYBUILD)) {
        return 0;
    }
    TvUInt8 header[kHeaderBytes];
    const TvInt32 fields[4] = {tvANIMFORMATVERSION, animation->scheme->typeId, animation->keyCount,
                               animation->flags};
    std::memcpy(header, fields, 16);
    std::memcpy(header + 16, &animation->duration, 4);
    if (!TvStreamWrite(stream, header, kHeaderBytes)) {
        return 0;
    }
    return animation->scheme->streamWrite(animation, stream) ? 1 : 0;
}

// ---- The standard scheme on disk -----------------------------------------------------
// 36 bytes a key: time, rotation x y z w, translation x y z, and the
// predecessor as a byte offset from the first key (index * 36).

TvInt32 TvStdKeyStreamSize(const TvAnimation* animation) {
    const TvInt64 bytes = TvInt64(animation->keyCount) * tvSTDKEYSTREAMSIZE;
    return bytes < 0 || bytes > 0x7fffffff ? -1 : TvInt32(bytes);
}

TvStream* TvStdKeyStreamRead(TvStream* stream, TvAnimation* animation) {
    auto* keys = static_cast<TvStdKey*>(animation->keys);
    const TvInt32 count = animation->keyCount;
    TvUInt8 batch[kKeysPerBatch * tvSTDKEYSTREAMSIZE];
    for (TvInt32 first = 0; first < count; first += TvInt32(kKeysPerBatch)) {
        const TvUInt32 n =
            TvUInt32(count - first) < kKeysPerBatch ? TvUInt32(count - first) : kKeysPerBatch;
        const TvUInt32 bytes = n * tvSTDKEYSTREAMSIZE;
        if (TvStreamRead(stream, batch, bytes) != bytes) {
            ReadFailed();
            return nullptr;
        }
        for (TvUInt32 j = 0; j < n; ++j) {
            const TvUInt8* record = batch + j * tvSTDKEYSTREAMSIZE;
            const TvInt32 index = first + TvInt32(j);
            TvStdKey& key = keys[index];
            std::memcpy(&key.time, record, 4);
            std::memcpy(&key.rotation, record + 4, 16);
            std::memcpy(&key.translation, record + 20, 12);
            TvUInt32 offset;
            std::memcpy(&offset, record + 32, 4);
            const TvUInt32 predecessor = offset / tvSTDKEYSTREAMSIZE;
            // A predecessor outside the keys would be a wild pointer.
            if (predecessor >= TvUInt32(count)) {
                TvErrorRaise(tvMODULECORE,
                             TvErrorCode(tvERRREADFAILED, "predecessor past the last key", index));
                return nullptr;
            }
            // A predecessor always comes earlier. The field of a node's first
            // key means nothing (the writer stores 0, which names key 0
            // itself for the very first key); anything that does not point
            // back is taken as "no predecessor", so stepping back stops there.
            key.predecessor = TvInt32(predecessor) < index ? &keys[predecessor] : nullptr;
        }
    }
    return stream;
}

TvBool TvStdKeyStreamWrite(const TvAnimation* animation, TvStream* stream) {
    const auto* keys = static_cast<const TvStdKey*>(animation->keys);
    const TvInt32 count = animation->keyCount;
    TvUInt8 batch[kKeysPerBatch * tvSTDKEYSTREAMSIZE];
    for (TvInt32 first = 0; first < count; first += TvInt32(kKeysPerBatch)) {
        const TvUInt32 n =
            TvUInt32(count - first) < kKeysPerBatch ? TvUInt32(count - first) : kKeysPerBatch;
        for (TvUInt32 j = 0; j < n; ++j) {
            TvUInt8* record = batch + j * tvSTDKEYSTREAMSIZE;
            const TvStdKey& key = keys[first + TvInt32(j)];
            std::memcpy(record, &key.time, 4);
            std::memcpy(record + 4, &key.rotation, 16);
            std::memcpy(record + 20, &key.translation, 12);
            const TvUInt32 offset =
                key.predecessor ? TvUInt32(key.predecessor - keys) * tvSTDKEYSTREAMSIZE : 0;
            std::memcpy(record + 32, &offset, 4);
        }
        if (!TvStreamWrite(stream, batch, n * tvSTDKEYSTREAMSIZE)) {
            return 0;
        }
    }
    return 1;
}
