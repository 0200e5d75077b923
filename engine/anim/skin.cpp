// The skin plugin: skins on geometries, their stream chunk (current, legacy
// atomic and native forms), weight normalisation, skinning matrices and
// CPU vertex blending.
#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/anim/anim.h"
#include "engine/core/stream.h"
#include "engine/world/world.h"

namespace {

// Allocations tagged kEngineHint (the skin pool and the matrix buffer) live from the first engine
// start to the last stop. Allocations tagged kObjectHint belong to a single skin.
constexpr TvUInt32 kEngineHint = TvHint(tvHINTENGINE, tvID_SKINPLUGIN);
constexpr TvUInt32 kObjectHint = TvHint(tvHINTOBJECT, tvID_SKINPLUGIN);
// ReadNative compares this value with the first word of a native body; only a skin with this
// platform value is kept.
constexpr TvInt32 kPlatformD3D9 = 9;
// Bone indices are single bytes, so 256 entries cover every index a vertex can name; it is also
// the matrix buffer's length.
constexpr TvInt32 kMaxBones = 256;

// Process-wide, as the matrix buffer is shared by every skinned atomic;
// made by the first engine start and released by the last stop.
struct SkinGlobals {
    // Counts nested engine starts. Only the start that raises it from 0 allocates, and only the
    // stop that brings it back to 0 frees.
    TvInt32 starts = 0;
    TvFreeList* pool = nullptr;
    void* bufferBlock = nullptr;
    TvMatrix* buffer = nullptr; // 256 matrices, 16-byte aligned
    // What the buffer holds.
    const TvHierarchy* keyHierarchy = nullptr;
    const TvFrame* keyFrame = nullptr;
    TvUInt16 keyRenderFrame = 0;
};
SkinGlobals globals;

// Both offsets stay -1 until TvSkinPluginAttach registers the plugin slots.
TvInt32 geometryOffset = -1;
TvInt32 atomicOffset = -1;

// Returns a reference to the geometry's slot so callers can assign through it; the const_cast lets
// const getters share the same accessor.
TvSkin*& SkinOf(const TvGeometry* geometry) {
    return *TvPluginData<TvSkin*>(const_cast<TvGeometry*>(geometry), geometryOffset);
}
TvHierarchy*& HierarchyOf(const TvAtomic* atomic) {
    return *TvPluginData<TvHierarchy*>(const_cast<TvAtomic*>(atomic), atomicOffset);
}

void* SkinOpen(void* engine, TvInt32, TvInt32) {
    // Example: the first start moves starts from 0 to 1 and allocates; a second start moves it to
    // 2 and returns here with nothing allocated.
    if (globals.starts++ > 0) return engine;
    globals.pool = TvFreeListCreate(TvInt32(sizeof(TvSkin)), 16, 0, kEngineHint);
    // The 15 spare bytes leave room to round the block's address up to a 16-byte boundary.
    globals.bufferBlock = TvCalloc(1, kMaxBones * sizeof(TvMatrix) + 15, kEngineHint);
    if (!globals.pool || !globals.bufferBlock) {
        if (globals.pool) TvFreeListDestroy(globals.pool);
        if (globals.bufferBlock) TvFree(globals.bufferBlock);
        // Resetting everything, including starts, lets a later engine start try the allocation
        // again from scratch.
        globals = SkinGlobals{};
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, "skin pool and matrix buffer"));
        return nullptr;
    }
    // Rounds up to 16: a block at 0x1004 becomes (0x1004 + 15) & ~15 = 0x1010, which still leaves
    // 256 whole matrices inside the block.
    globals.buffer = reinterpret_cast<TvMatrix*>(
        (reinterpret_cast<uintptr_t>(globals.bufferBlock) + 15) & ~uintptr_t(15));
    return engine;
}

void* SkinClose(void* engine, TvInt32, TvInt32) {
    // A stop with no matching start leaves everything as it is; only the stop that brings starts
    // to 0 frees the pool and the buffer.
    if (globals.starts == 0 || --globals.starts > 0) return engine;
    TvFreeListDestroy(globals.pool);
    TvFree(globals.bufferBlock);
    globals = SkinGlobals{};
    return engine;
}

// Accepts null. It frees both of the skin's blocks and returns the struct to the pool.
void SkinDestroy(TvSkin* skin) {
    if (!skin) return;
    if (skin->arrayBlock) TvFree(skin->arrayBlock);
    if (skin->splitBlock) TvFree(skin->splitBlock);
    TvFreeListGiveBack(globals.pool, skin);
}

TvSkin* SkinTake() {
    auto* skin = static_cast<TvSkin*>(TvFreeListTake(globals.pool, kObjectHint));
    if (!skin) {
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, sizeof(TvSkin)));
        return nullptr;
    }
    *skin = TvSkin{};
    return skin;
}

// One block: used bones (room for `usedRoom` entries), then the matrices on a
// 16-byte boundary, the vertex indices and the weights.
bool AllocateArrays(TvSkin* skin, TvInt32 bones, TvInt32 usedRoom, TvInt32 vertices) {
    // Each bone needs one matrix. Each vertex needs 20 bytes: a 4-byte packed index word and four
    // 4-byte weights. The 15 bytes are alignment slack, and usedRoom adds one byte per used-bone
    // entry. Example: bones 2, room 2, vertices 3 gives 2*sizeof(TvMatrix) + 60 + 15 + 2 bytes.
    const size_t bytes =
        size_t(bones) * sizeof(TvMatrix) + size_t(vertices) * 20 + 15 + size_t(usedRoom);
    auto* block = static_cast<TvUInt8*>(TvCalloc(1, bytes, kObjectHint));
    if (!block) {
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, bytes));
        return false;
    }
    skin->arrayBlock = block;
    skin->boneCount = bones;
    skin->usedBones = block;
    // The matrices begin after the used-bone bytes, rounded up to 16. With room 2 and the block at
    // 0x1000, they start at 0x1010.
    const uintptr_t matrices =
        (reinterpret_cast<uintptr_t>(block) + size_t(usedRoom) + 15) & ~uintptr_t(15);
    skin->inverseMatrices = reinterpret_cast<TvMatrix*>(matrices);
    // Indices follow the matrices and weights follow the indices, so every vertex array stays
    // 4-byte aligned.
    skin->vertexIndices = reinterpret_cast<TvUInt32*>(skin->inverseMatrices + bones);
    skin->vertexWeights = reinterpret_cast<TvReal*>(skin->vertexIndices + vertices);
    return true;
}

TvUInt8 BoneOf(TvUInt32 packed, int k) {
    // Byte k of the packed word, with k 0 being the lowest byte. For example, 0x04030201 with k 2
    // gives 3.
    return TvUInt8(packed >> (8 * k));
}

// Bones with a weight must have an inverse bind matrix.
bool WeightedBonesInRange(const TvSkin* skin, TvInt32 vertices) {
    // Slots with a zero weight are not checked, so their byte may name any value.
    for (TvInt32 v = 0; v < vertices; ++v) {
        for (int k = 0; k < 4; ++k) {
            if (skin->vertexWeights[4 * v + k] != 0.0f &&
                BoneOf(skin->vertexIndices[v], k) >= skin->boneCount) {
                return false;
            }
        }
    }
    return true;
}

// 1 plus the most weights after the first that any vertex has in a row.
TvInt32 CountMaxWeights(const TvSkin* skin, TvInt32 vertices) {
    // Starts at 1, so even an empty mesh reports one weight. Example: weights 0.5, 0.3, 0, 0.2
    // stop at the zero in slot 2 and give 2.
    TvInt32 most = 1;
    for (TvInt32 v = 0; v < vertices; ++v) {
        TvInt32 n = 1;
        while (n < 4 && skin->vertexWeights[4 * v + n] != 0.0f)
            ++n;
        if (n > most) most = n;
    }
    return most;
}

// Every bone with a weight, in order of first use, each once.
void BuildUsedBones(TvSkin* skin, TvInt32 vertices) {
    // Indexed by a byte, so 256 flags cover every possible bone.
    bool seen[kMaxBones] = {};
    TvInt32 count = 0;
    for (TvInt32 v = 0; v < vertices; ++v) {
        for (int k = 0; k < 4; ++k) {
            const TvUInt8 bone = BoneOf(skin->vertexIndices[v], k);
            if (skin->vertexWeights[4 * v + k] != 0.0f && !seen[bone]) {
                seen[bone] = true;
                // Only bones that passed WeightedBonesInRange reach this point, so count stays at
                // or below boneCount, the room ReadSkin allocates when no list is stored.
                skin->usedBones[count++] = bone;
            }
        }
    }
    skin->usedBoneCount = count;
}

// Weights of every vertex not wholly on one bone in descending order, bone
// indices moving with them; the used bones ascending.
void Normalise(TvSkin* skin, TvInt32 vertices) {
    // A native skin has no vertex arrays to sort.
    if (!skin->vertexWeights) return;
    for (TvInt32 v = 0; v < vertices; ++v) {
        TvReal* w = skin->vertexWeights + 4 * v;
        // A first weight of 1 or more marks a vertex that is wholly on one bone.
        // TvSkinBlendVertices takes its first matrix unblended, so the order of its slots does not
        // matter.
        if (w[0] >= 1.0f) continue;
        TvUInt8 bones[4];
        for (int k = 0; k < 4; ++k)
            bones[k] = BoneOf(skin->vertexIndices[v], k);
        // A bubble sort over four slots, descending. Example: weights 0.2, 0.5, 0.3, 0 with bones
        // 1, 2, 3, 4 become 0.5, 0.3, 0.2, 0 with bones 2, 3, 1, 4.
        for (bool swapped = true; swapped;) {
            swapped = false;
            for (int k = 0; k < 3; ++k) {
                if (w[k] < w[k + 1]) {
                    std::swap(w[k], w[k + 1]);
                    std::swap(bones[k], bones[k + 1]);
                    swapped = true;
                }
            }
        }
        // Packs the reordered bytes back, with slot 0 in the low byte, matching BoneOf.
        skin->vertexIndices[v] = TvUInt32(bones[0]) | TvUInt32(bones[1]) << 8 |
                                 TvUInt32(bones[2]) << 16 | TvUInt32(bones[3]) << 24;
    }
    // Sorting replaces the first-use order that BuildUsedBones produced.
    std::sort(skin->usedBones, skin->usedBones + skin->usedBoneCount);
}

void ReadFailed(const char* why) {
    TvErrorRaise(tvMODULECORE, TvErrorCode(tvERRREADFAILED, why));
}

bool ReadExact(TvStream* stream, void* to, TvUInt32 bytes) {
    // A zero-byte read succeeds without calling into the stream.
    return bytes == 0 || TvStreamRead(stream, to, bytes) == bytes;
}

bool ReadWords(TvStream* stream, void* to, TvUInt32 bytes) {
    // Weights and matrices are read through TvStreamReadWords rather than as raw bytes. As in
    // ReadExact, a zero size succeeds without calling into the stream.
    return bytes == 0 || TvStreamReadWords(stream, to, bytes) != nullptr;
}

bool Skip(TvStream* stream, TvUInt64 bytes) {
    return bytes == 0 || TvStreamSkip(stream, TvUInt32(bytes)) != nullptr;
}

// Split runs inside the run table, run bones inside the bones (and the
// matrix buffer).
bool SplitTablesValid(const TvSkin* skin) {
    // Each mesh entry is a (first run, run count) pair of bytes and each run entry is a (first
    // bone, bone count) pair. Example: with 3 runs, a mesh pair (2, 2) reaches run 4 and is
    // rejected.
    for (TvInt32 m = 0; m < skin->splitMeshCount; ++m) {
        const TvInt32 first = skin->meshRunTable[2 * m], count = skin->meshRunTable[2 * m + 1];
        if (first + count > skin->splitRunCount) return false;
    }
    for (TvInt32 r = 0; r < skin->splitRunCount; ++r) {
        const TvInt32 first = skin->runTable[2 * r], count = skin->runTable[2 * r + 1];
        // Table entries are bytes, so first + count is at most 510 and cannot overflow.
        if (first + count > skin->boneCount || first + count > kMaxBones) return false;
    }
    return true;
}

TvStream* ReadNative(TvStream* stream, TvInt32 length, TvGeometry* geometry) {
    // The plain-data chunk must open the sub-chunk: searching further could
    // run past the end of it.
    TvUInt32 type = 0, bodyLength = 0, version = 0, build = 0;
    // The sub-chunk header takes 12 bytes, so a shorter chunk cannot hold it.
    if (length < 12 || !TvStreamReadChunkHeader(stream, &type, &bodyLength, &version, &build) ||
        type != tvCHUNKPLAINDATA) {
        ReadFailed("native skin");
        return nullptr;
    }
    if (version < 0x35000 || version > 0x37002) {
        TvErrorRaise(0, tvERRBADVERSION);
        return nullptr;
    }
    TvInt32 head[2];
    // The body must hold the platform and bone-count words, and the header plus the body must fit
    // within the chunk length.
    if (bodyLength < 8 || TvUInt64(bodyLength) + 12 > TvUInt64(length) ||
        !ReadExact(stream, head, 8)) {
        ReadFailed("native skin body");
        return nullptr;
    }
    // A native skin for any other platform ends the read with no error raised.
    if (head[0] != kPlatformD3D9) return nullptr;
    // Only the bone count is kept. The remainder of the chunk, which is its length minus the
    // 12-byte header and the 8 bytes just read, is skipped. The skin is left without arrays.
    if (head[1] < 0 || head[1] > kMaxBones || !Skip(stream, TvUInt64(length) - 12 - 8)) {
        ReadFailed("native skin bones");
        return nullptr;
    }
    TvSkin* skin = SkinTake();
    if (!skin) return nullptr;
    skin->boneCount = head[1];
    // Replaces any skin the geometry already had, and only after every check has passed.
    SkinDestroy(SkinOf(geometry));
    SkinOf(geometry) = skin;
    return stream;
}

TvStream* ReadSkin(TvStream* stream, TvInt32 length, void* object, TvInt32, TvInt32) {
    auto* geometry = static_cast<TvGeometry*>(object);
    // The chunk layout is: a count word, the used-bone bytes, the packed indices, the weights, the
    // inverse bind matrices, a 12-byte split header, optional split tables, and then a tail that
    // is skipped.
    if (geometry->flags & tvFORMATNATIVE) return ReadNative(stream, length, geometry);
    TvUInt32 packed = 0;
    if (length < 4 || !ReadExact(stream, &packed, 4)) {
        ReadFailed("skin counts");
        return nullptr;
    }
    // Example: a count word of 0x00020305 gives 5 bones, 3 used bones and 2 weights.
    const TvInt32 bones = packed & 0xff, used = (packed >> 8) & 0xff,
                  maxWeights = (packed >> 16) & 0xff;
    const TvInt32 vertices = geometry->numVertices;
    // The bytes needed before any split tables, computed in 64 bits. Example: 5 bones, 3 used, 10
    // vertices gives 4 + 3 + 200 + 320 + 12 = 539.
    const TvUInt64 fixed = 4 + TvUInt64(used) + 20 * TvUInt64(vertices) + 64 * TvUInt64(bones) + 12;
    // A maxWeights of 0 is accepted and counted from the weights after normalisation.
    if (fixed > TvUInt64(length) || maxWeights > 4) {
        ReadFailed("skin counts do not fit");
        return nullptr;
    }
    TvSkin* skin = SkinTake();
    if (!skin) return nullptr;
    // Raises an error only when given a reason, since failed allocations have already raised their
    // own, and always returns the unfinished skin to the pool.
    auto fail = [&](const char* why) -> TvStream* {
        if (why) ReadFailed(why);
        SkinDestroy(skin);
        return nullptr;
    };
    // An empty stored list is built from the vertices: at most one entry
    // per bone.
    if (!AllocateArrays(skin, bones, used > 0 ? used : bones, vertices)) return fail(nullptr);
    TvInt32 split[3];
    if (!ReadExact(stream, skin->usedBones, TvUInt32(used)) ||
        !ReadExact(stream, skin->vertexIndices, 4 * TvUInt32(vertices)) ||
        !ReadWords(stream, skin->vertexWeights, 16 * TvUInt32(vertices)) ||
        !ReadWords(stream, skin->inverseMatrices, 64 * TvUInt32(bones)) ||
        !ReadExact(stream, split, 12)) {
        return fail("skin arrays");
    }
    skin->usedBoneCount = used;
    skin->maxWeights = maxWeights;
    // The bone limit is stored as read and is not checked against anything.
    skin->splitBoneLimit = split[0];
    TvUInt64 rest = TvUInt64(length) - fixed;
    if (split[1] < 0 || split[2] < 0) return fail("split counts");
    if (split[1] > 0) {
        // One byte per bone plus two bytes for each mesh entry and each run entry. Example: 5
        // bones, 2 meshes and 3 runs gives 5 + 2 * 5 = 15 bytes.
        const TvUInt64 splitBytes = TvUInt64(bones) + 2 * (TvUInt64(split[1]) + TvUInt64(split[2]));
        if (splitBytes > rest) return fail("split data does not fit");
        skin->splitBlock = static_cast<TvUInt8*>(TvMalloc(size_t(splitBytes), kObjectHint));
        if (!skin->splitBlock) return fail(nullptr);
        if (!ReadExact(stream, skin->splitBlock, TvUInt32(splitBytes))) return fail("split data");
        skin->splitMeshCount = split[1];
        skin->splitRunCount = split[2];
        // The split block is laid out as the per-bone bytes, then the mesh table, then the run
        // table.
        skin->meshRunTable = skin->splitBlock + bones;
        skin->runTable = skin->meshRunTable + 2 * split[1];
        rest -= splitBytes;
        if (!SplitTablesValid(skin)) return fail("split data outside its tables");
    }
    // The stored used-bone bytes are range-checked only after every array has been read.
    for (TvInt32 i = 0; i < used; ++i) {
        if (skin->usedBones[i] >= bones) return fail("used bone outside the bones");
    }
    if (!WeightedBonesInRange(skin, vertices)) return fail("vertex bone outside the bones");
    // Skipping whatever remains past the known fields leaves the stream at the start of the next
    // chunk.
    if (!Skip(stream, rest)) return fail("skin tail");
    if (skin->usedBoneCount == 0) BuildUsedBones(skin, vertices);
    // The old skin is destroyed only once the new one has passed every check, so a failed read
    // leaves the geometry as it was.
    SkinDestroy(SkinOf(geometry));
    SkinOf(geometry) = skin;
    Normalise(skin, vertices);
    // Counted on sorted weights: unsorted, a zero in second place would hide
    // the weights after it and the blending would drop them.
    if (skin->maxWeights == 0) skin->maxWeights = CountMaxWeights(skin, vertices);
    return stream;
}

TvStream* WriteSkin(TvStream* stream, TvInt32, const void* object, TvInt32, TvInt32) {
    const auto* geometry = static_cast<const TvGeometry*>(object);
    const TvSkin* skin = SkinOf(geometry);
    const TvUInt32 vertices = TvUInt32(geometry->numVertices);
    // Each count takes one byte of the word, mirroring the unpacking in ReadSkin. When the used
    // count is zero, no list is written and the reader rebuilds one.
    const TvUInt32 packed = TvUInt32(skin->boneCount & 0xff) |
                            TvUInt32(skin->usedBoneCount & 0xff) << 8 |
                            TvUInt32(skin->maxWeights & 0xff) << 16;
    const TvInt32 split[3] = {skin->splitBoneLimit, skin->splitMeshCount, skin->splitRunCount};
    const bool ok =
        TvStreamWrite(stream, &packed, 4) &&
        (skin->usedBoneCount == 0 ||
         TvStreamWrite(stream, skin->usedBones, TvUInt32(skin->usedBoneCount))) &&
        (vertices == 0 || TvStreamWrite(stream, skin->vertexIndices, 4 * vertices)) &&
        (vertices == 0 || TvStreamWriteWords(stream, skin->vertexWeights, 16 * vertices)) &&
        (skin->boneCount == 0 ||
         TvStreamWriteWords(stream, skin->inverseMatrices, 64 * TvUInt32(skin->boneCount))) &&
        TvStreamWrite(stream, split, 12) &&
        (skin->splitMeshCount <= 0 ||
         TvStreamWrite(
             stream, skin->splitBlock,
             TvUInt32(skin->boneCount + 2 * (skin->splitMeshCount + skin->splitRunCount))));
    return ok ? stream : nullptr;
}

TvInt32 SkinSize(const void* object, TvInt32, TvInt32) {
    const auto* geometry = static_cast<const TvGeometry*>(object);
    const TvSkin* skin = SkinOf(geometry);
    if (!skin || (geometry->flags & tvFORMATNATIVE)) return 0;
    // The same sum as the fixed size in ReadSkin, plus the split tables when meshes are present. A
    // geometry without a skin or in native form reports 0.
    TvInt32 size = 64 * skin->boneCount + 20 * geometry->numVertices + skin->usedBoneCount + 4 + 12;
    if (skin->splitMeshCount > 0)
        size += skin->boneCount + 2 * (skin->splitMeshCount + skin->splitRunCount);
    return size;
}

// The old form kept on atomics, read only for a geometry without a skin.
TvStream* ReadLegacy(TvStream* stream, TvInt32 length, void* object, TvInt32, TvInt32) {
    auto* atomic = static_cast<TvAtomic*>(object);
    TvGeometry* geometry = atomic->geometry;
    // A geometry that already has a skin, from the geometry's own chunk or an earlier one, or that
    // is in native form, has this chunk skipped whole.
    if (!geometry || SkinOf(geometry) || (geometry->flags & tvFORMATNATIVE)) {
        return Skip(stream, TvUInt32(length)) ? stream : nullptr;
    }
    TvInt32 bones = 0;
    // The legacy body opens with the bone count, followed by 4 bytes that are skipped.
    if (length < 8 || !ReadExact(stream, &bones, 4) || !Skip(stream, 4)) {
        ReadFailed("legacy skin counts");
        return nullptr;
    }
    const TvInt32 vertices = geometry->numVertices;
    if (bones < 0 || bones > kMaxBones ||
        8 + 20 * TvUInt64(vertices) + 76 * TvUInt64(bones) > TvUInt64(length)) {
        ReadFailed("legacy skin counts do not fit");
        return nullptr;
    }
    TvSkin* skin = SkinTake();
    if (!skin) return nullptr;
    auto fail = [&](const char* why) -> TvStream* {
        if (why) ReadFailed(why);
        SkinDestroy(skin);
        return nullptr;
    };
    if (!AllocateArrays(skin, bones, bones, vertices)) return fail(nullptr);
    if (!ReadExact(stream, skin->vertexIndices, 4 * TvUInt32(vertices)) ||
        !ReadWords(stream, skin->vertexWeights, 16 * TvUInt32(vertices))) {
        return fail("legacy skin arrays");
    }
    for (TvInt32 b = 0; b < bones; ++b) {
        if (!Skip(stream, 12) || !ReadWords(stream, &skin->inverseMatrices[b], 64)) {
            return fail("legacy skin matrices");
        }
    }
    if (!WeightedBonesInRange(skin, vertices)) return fail("vertex bone outside the bones");
    if (!Skip(stream, TvUInt64(length) - 8 - 20 * TvUInt64(vertices) - 76 * TvUInt64(bones))) {
        return fail("legacy skin tail");
    }
    // The legacy form stores no used-bone list or weight count, so both are always derived from
    // the vertices.
    BuildUsedBones(skin, vertices);
    // No old skin can be replaced here, because the check at the top returns early for a geometry
    // that already has one.
    SkinOf(geometry) = skin;
    Normalise(skin, vertices);
    skin->maxWeights = CountMaxWeights(skin, vertices);
    return stream;
}

// Atomics never write the legacy form back out, and they report a size of 0 for it.
TvStream* WriteNothing(TvStream* stream, TvInt32, const void*, TvInt32, TvInt32) {
    return stream;
}
TvInt32 SizeNothing(const void*, TvInt32, TvInt32) {
    return 0;
}

// Installed by the skinned pipeline when there is one (TvSkinSetPipeline).
TvPipeline* skinPipeline = nullptr;

void UseSkinPipeline(TvAtomic* atomic) {
    // The atomic's pipeline changes only when a skinned pipeline has been installed and the
    // atomic's geometry carries a skin.
    if (skinPipeline && atomic->geometry && SkinOf(atomic->geometry))
        atomic->pipeline = skinPipeline;
}
// Both atomic callbacks always return 1, so they never make an atomic read fail.
TvBool AtomicAlways(void* object, TvInt32, TvInt32) {
    UseSkinPipeline(static_cast<TvAtomic*>(object));
    return 1;
}
TvBool AtomicRights(void* object, TvInt32, TvInt32, TvUInt32) {
    UseSkinPipeline(static_cast<TvAtomic*>(object));
    return 1;
}

// Once the geometry's extensions are in: split data needs a mesh entry for
// every mesh the geometry draws. A file without a mesh extension has no
// mesh header yet; it is built now (the reader would build the same one
// right after) so that the check always runs.
TvBool GeometryAlways(void* object, TvInt32, TvInt32) {
    auto* geometry = static_cast<TvGeometry*>(object);
    const TvSkin* skin = SkinOf(geometry);
    if (!skin || skin->splitMeshCount <= 0) return 1;
    if (!geometry->mesh && !TvGeometryUnlock(geometry)) return 0;
    // Example: split data for 2 meshes on a geometry that draws 3 fails the read.
    if (skin->splitMeshCount < TvInt32(geometry->mesh->numMeshes)) {
        ReadFailed("split data for fewer meshes than the geometry has");
        return 0;
    }
    return 1;
}

void* GeometryConstruct(void* object, TvInt32 offset, TvInt32) {
    *TvPluginData<TvSkin*>(object, offset) = nullptr;
    return object;
}
void* GeometryDestruct(void* object, TvInt32 offset, TvInt32) {
    TvSkin*& skin = *TvPluginData<TvSkin*>(object, offset);
    SkinDestroy(skin);
    skin = nullptr;
    return object;
}
void* GeometryCopy(void* dst, const void*, TvInt32 offset, TvInt32) {
    *TvPluginData<TvSkin*>(dst, offset) = nullptr;
    return dst;
}
void* AtomicConstruct(void* object, TvInt32 offset, TvInt32) {
    *TvPluginData<TvHierarchy*>(object, offset) = nullptr;
    return object;
}
void* AtomicCopy(void* dst, const void* src, TvInt32 offset, TvInt32) {
    *TvPluginData<TvHierarchy*>(dst, offset) = *TvPluginData<TvHierarchy*>(src, offset);
    return dst;
}

void Accumulate(TvReal* c, const TvMatrix& m, TvReal w) {
    // Treats the matrix as 16 consecutive reals starting at right.x, so the flags and pad slots
    // are summed as well.
    const TvReal* r = &m.right.x;
    for (int i = 0; i < 16; ++i)
        c[i] += w * r[i];
}

} // namespace

TvBool TvSkinPluginAttach() {
    // The engine plugin is registered first so that the pool and buffer exist before any skin is
    // read. Registration stops at the first call that fails.
    if (TvEngineRegisterPlugin(0, tvID_SKINPLUGIN, SkinOpen, SkinClose) < 0) return 0;
    atomicOffset = TvAtomicRegisterPlugin(TvInt32(sizeof(TvHierarchy*)), tvID_SKINPLUGIN,
                                          AtomicConstruct, AtomicConstruct, AtomicCopy);
    geometryOffset = TvGeometryRegisterPlugin(TvInt32(sizeof(TvSkin*)), tvID_SKINPLUGIN,
                                              GeometryConstruct, GeometryDestruct, GeometryCopy);
    return atomicOffset >= 0 && geometryOffset >= 0 &&
           TvAtomicSetPluginStream(tvID_SKINPLUGIN, ReadLegacy, WriteNothing, SizeNothing) >= 0 &&
           TvAtomicSetStreamAlwaysCallBack(tvID_SKINPLUGIN, AtomicAlways) >= 0 &&
           TvAtomicSetStreamRightsCallBack(tvID_SKINPLUGIN, AtomicRights) >= 0 &&
           TvGeometrySetPluginStream(tvID_SKINPLUGIN, ReadSkin, WriteSkin, SkinSize) >= 0 &&
           TvGeometrySetStreamAlwaysCallBack(tvID_SKINPLUGIN, GeometryAlways) >= 0;
}

TvSkin* TvGeometryGetSkin(const TvGeometry* geometry) {
    return SkinOf(geometry);
}

TvGeometry* TvGeometrySetSkin(TvGeometry* geometry, TvSkin* skin) {
    SkinOf(geometry) = skin;
    // The caller's skin takes the slot and is normalised in place. Its weights must match the
    // geometry's vertex count.
    if (skin) Normalise(skin, geometry->numVertices);
    return geometry;
}

TvAtomic* TvSkinAtomicSetHierarchy(TvAtomic* atomic, TvHierarchy* hierarchy) {
    HierarchyOf(atomic) = hierarchy;
    return atomic;
}

TvHierarchy* TvSkinAtomicGetHierarchy(const TvAtomic* atomic) {
    return HierarchyOf(atomic);
}

const TvMatrix* TvSkinComputeMatrices(TvAtomic* atomic, const TvSkin* skin,
                                      TvHierarchy* hierarchy) {
    TvFrame* frame = TvAtomicGetFrame(atomic);
    // The result is the shared buffer. It stays valid until a call with a different key overwrites
    // it.
    const TvUInt16 renderFrame = TvEngineInstance->renderFrame;
    if (hierarchy == globals.keyHierarchy && frame == globals.keyFrame &&
        renderFrame == globals.keyRenderFrame) {
        return globals.buffer;
    }
    globals.keyHierarchy = hierarchy;
    globals.keyFrame = frame;
    globals.keyRenderFrame = renderFrame;

    TvMatrix inverseAtomic;
    TvMatrixSetIdentity(&inverseAtomic);
    // With no frame, the identity stands in for the inverse of the atomic's world matrix.
    if (frame) TvMatrixInvert(&inverseAtomic, TvFrameGetWorldMatrix(frame));
    // Only bones that both the skin and the hierarchy have are posed, capped at the buffer size.
    // Example: 30 nodes and 20 bones gives 20.
    TvInt32 count = hierarchy->nodeCount < skin->boneCount ? hierarchy->nodeCount : skin->boneCount;
    if (count > kMaxBones) count = kMaxBones;
    // A native skin holds no matrices of its own.
    if (!skin->inverseMatrices) count = 0;
    for (TvInt32 i = 0; i < count; ++i) {
        const TvMatrix& bind = skin->inverseMatrices[i];
        TvMatrix bone, m;
        // A hierarchy without matrices of its own (made with none, or a
        // subset of such a one) poses the bones through their frames.
        if ((hierarchy->flags & tvHIERNOMATRICES) || !hierarchy->matrices) {
            TvFrame* nodeFrame = hierarchy->nodes[i].frame;
            if (nodeFrame) {
                TvMatrixMultiply(&bone, &bind, TvFrameGetWorldMatrix(nodeFrame));
            } else {
                bone = bind;
            }
            TvMatrixMultiply(&m, &bone, &inverseAtomic);
        } else if (hierarchy->flags & tvHIERLOCALSPACE) {
            TvMatrixMultiply(&m, &bind, &hierarchy->matrices[i]);
        } else {
            TvMatrixMultiply(&bone, &bind, &hierarchy->matrices[i]);
            TvMatrixMultiply(&m, &bone, &inverseAtomic);
        }
        // Zeroing flags and pads keeps those slots at zero when Accumulate sums all 16 reals of
        // the blended matrices.
        m.flags = 0;
        m.pad1 = m.pad2 = m.pad3 = 0;
        globals.buffer[i] = m;
    }
    // Bones the hierarchy has no node for stay at rest instead of keeping
    // whatever the last skin left in the buffer.
    const TvInt32 bones = skin->boneCount < kMaxBones ? skin->boneCount : kMaxBones;
    for (TvInt32 i = count; i < bones; ++i) {
        TvMatrix& rest = globals.buffer[i];
        TvMatrixSetIdentity(&rest);
        rest.flags = 0;
        rest.pad1 = rest.pad2 = rest.pad3 = 0;
    }
    return globals.buffer;
}

void TvSkinBlendVertices(TvInt32 vertexCount, const TvReal* weights, const TvUInt32* indices,
                         const TvMatrix* matrices, TvVec3* positionsOut, const TvVec3* positionsIn,
                         TvVec3* normalsOut, const TvVec3* normalsIn, TvInt32 stride) {
    // The stride is in bytes and applies only to the outputs. The inputs are read as packed TvVec3
    // arrays.
    auto* posOut = reinterpret_cast<TvUInt8*>(positionsOut);
    auto* normOut = reinterpret_cast<TvUInt8*>(normalsOut);
    for (TvInt32 v = 0; v < vertexCount; ++v) {
        const TvReal* w = weights + 4 * v;
        const TvUInt32 packed = indices[v];
        TvMatrix blended;
        const TvMatrix* m;
        // A vertex wholly on one bone uses that bone's matrix directly, with no blending.
        if (w[0] >= 1.0f) {
            m = &matrices[BoneOf(packed, 0)];
        } else {
            TvReal c[16] = {};
            // The second weight is always added, even when it is zero. Slots 3 and 4 are reached
            // only while weights stay positive, which relies on Normalise having sorted them in
            // descending order. Example: weights 0.6 and 0.4 give 0.6 times the first matrix plus
            // 0.4 times the second.
            Accumulate(c, matrices[BoneOf(packed, 0)], w[0]);
            Accumulate(c, matrices[BoneOf(packed, 1)], w[1]);
            if (w[2] > 0.0f) {
                Accumulate(c, matrices[BoneOf(packed, 2)], w[2]);
                if (w[3] > 0.0f) Accumulate(c, matrices[BoneOf(packed, 3)], w[3]);
            }
            std::memcpy(&blended, c, sizeof(blended));
            m = &blended;
        }
        const TvVec3& p = positionsIn[v];
        auto* out = reinterpret_cast<TvVec3*>(posOut + size_t(v) * size_t(stride));
        *out = TvVec3{p.x * m->right.x + p.y * m->up.x + p.z * m->at.x + m->pos.x,
                      p.x * m->right.y + p.y * m->up.y + p.z * m->at.y + m->pos.y,
                      p.x * m->right.z + p.y * m->up.z + p.z * m->at.z + m->pos.z};
        // Normals use only the rotation part of the matrix, with no translation, and are not
        // renormalised.
        if (normOut) {
            const TvVec3& n = normalsIn[v];
            auto* nOut = reinterpret_cast<TvVec3*>(normOut + size_t(v) * size_t(stride));
            *nOut = TvVec3{n.x * m->right.x + n.y * m->up.x + n.z * m->at.x,
                           n.x * m->right.y + n.y * m->up.y + n.z * m->at.y,
                           n.x * m->right.z + n.y * m->up.z + n.z * m->at.z};
        }
    }
}

void TvSkinSetPipeline(TvPipeline* pipeline) {
    skinPipeline = pipeline;
}
