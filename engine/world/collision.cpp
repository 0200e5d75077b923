// Collision trees: the plugin's attachment, the extension 285 reader and
// writer, tree checks, and the intersection queries over a world's BSP and
// its sectors' trees.
#include <cmath>
#include <initializer_list>

#include "engine/world/collision_internal.h"

using namespace tvworld;

namespace tvcollision {

// Attaches the collision plugin to engines, atomics, world sectors and geometries, keeps one owned
// TvCollisionTree pointer in each sector's and geometry's plugin slot, and streams that tree as an
// extension. TvCollisionPluginAttach must run first: it fills these four offsets, which the slot
// helpers, constructors and stream callbacks all index with. A tree is one TvCalloc block holding
// the header, its splits and an optional triangle map, so a single free releases it. Reading
// checks every size against its enclosing chunk, builds the tree, validates it against the owner's
// triangle count and only then replaces the owner's old tree.
TvInt32 moduleOffset = -1, atomicOffset = -1, sectorOffset = -1, geometryOffset = -1;

void CollisionError(TvUInt32 code) {
    TvErrorRaise(tvID_COLLISION, code);
}

} // namespace tvcollision

using namespace tvcollision;

namespace {

constexpr TvUInt32 kVersionWord = 0x37002;
constexpr TvUInt32 kOldLayoutLast = 0x36000;
constexpr TvUInt32 kHeadBytes = 36;
constexpr TvUInt32 kChunkCollision = 44;

// Rounds the header size up to a multiple of 16 so the splits that follow it in the same block
// start aligned; a 40-byte header, for instance, gives (40 + 15) & ~15 = 48.
size_t SplitsOffset() {
    return (sizeof(TvCollisionTree) + 15) & ~size_t(15);
}

// Both slot helpers return the address of the owner's tree pointer inside its plugin data; const
// is cast away so the getters, which take const owners, can share them with the setters.
TvCollisionTree** SectorSlot(const TvWorldSector* s) {
    return TvPluginData<TvCollisionTree*>(const_cast<TvWorldSector*>(s), sectorOffset);
}
TvCollisionTree** GeometrySlot(const TvGeometry* g) {
    return TvPluginData<TvCollisionTree*>(const_cast<TvGeometry*>(g), geometryOffset);
}

// ---- Extension stream ------------------------------------------------------------------

TvUInt32 TreeDataBytes(const TvCollisionTree* tree) {
    // Byte count of the plain-data chunk body: the 36-byte head, 16 bytes per split and, only when
    // the map flag is set, 2 bytes per triangle. Three splits and ten mapped triangles give 36 +
    // 48 + 20 = 104.
    return kHeadBytes + 16u * tree->numSplits +
           ((tree->flags & tvCOLLTREETRIANGLEMAP) ? 2u * tree->numTriangles : 0u);
}

// A zero count returns at once without touching the stream; a failed skip records a read error.
bool SkipBytes(TvStream* stream, TvUInt32 n) {
    if (n == 0) return true;
    if (!TvStreamSkip(stream, n)) {
        CollisionError(tvERRREADFAILED);
        return false;
    }
    return true;
}

// Reads a chunk header into *length and *version and accepts it only if its type matches and its
// body fits in the `room` bytes of the container left after the header itself.
bool ReadChunk(TvStream* stream, TvUInt32 expected, TvUInt32 room, TvUInt32* length,
               TvUInt32* version) {
    TvUInt32 type = 0;
    if (room < tvCHUNKHEADERSIZE) {
        CollisionError(TvErrorCode(tvERRCOLLISIONDATA, "no room for a chunk header"));
        return false;
    }
    if (!TvStreamReadChunkHeader(stream, &type, length, version, nullptr)) {
        CollisionError(tvERRREADFAILED);
        return false;
    }
    if (type != expected || *length > room - tvCHUNKHEADERSIZE) {
        CollisionError(
            TvErrorCode(tvERRCOLLISIONDATA, "unexpected chunk or length past its container"));
        return false;
    }
    return true;
}

// Reads one tree from the extension body of `length` bytes; null (error
// recorded) for anything that does not fit the owner.
TvCollisionTree* ReadTree(TvStream* stream, TvUInt32 length, TvInt32 ownerTriangles) {
    TvUInt8 word[4];
    if (length < 4) {
        CollisionError(TvErrorCode(tvERRCOLLISIONDATA, "extension shorter than its version word"));
        return nullptr;
    }
    if (TvStreamRead(stream, word, 4) != 4) {
        CollisionError(tvERRREADFAILED);
        return nullptr;
    }
    if (GetU32(word) <= kOldLayoutLast) {
        // The older layout has no writer left anywhere in our tools; refusing
        // it is clearer than a level without ground.
        CollisionError(TvErrorCode(tvERRCOLLISIONDATA, "older collision layout"));
        return nullptr;
    }
    TvUInt32 outer = 0, inner = 0, version = 0;
    // The outer collision chunk must fit in what follows the version word, and the plain-data
    // chunk must fit in the outer chunk's body; only the inner chunk's version is checked.
    if (!ReadChunk(stream, kChunkCollision, length - 4, &outer, nullptr) ||
        !ReadChunk(stream, tvCHUNKPLAINDATA, outer, &inner, &version)) {
        return nullptr;
    }
    if (!TvStreamVersionSupported(version)) {
        CollisionError(tvERRBADVERSION);
        return nullptr;
    }
    TvUInt8 head[kHeadBytes];
    if (inner < kHeadBytes) {
        CollisionError(TvErrorCode(tvERRCOLLISIONDATA, "collision head shorter than 36 bytes"));
        return nullptr;
    }
    if (TvStreamRead(stream, head, kHeadBytes) != kHeadBytes) {
        CollisionError(tvERRREADFAILED);
        return nullptr;
    }
    const TvUInt32 flags = GetU32(head);
    const TvInt32 triangles = GetI32(head + 28), splits = GetI32(head + 32);
    const bool withMap = (flags & tvCOLLTREETRIANGLEMAP) != 0;
    // Counts are held to 0..0xffff because the tree stores them in 16-bit fields; checking before
    // computing `need` also keeps that sum far from overflowing 32 bits.
    if (triangles < 0 || triangles > 0xffff || splits < 0 || splits > 0xffff) {
        CollisionError(TvErrorCode(tvERRCOLLISIONDATA, "triangle or split count out of range"));
        return nullptr;
    }
    const TvUInt32 need =
        kHeadBytes + 16u * TvUInt32(splits) + (withMap ? 2u * TvUInt32(triangles) : 0u);
    // The splits and map must fit inside the inner chunk's body; bytes past `need` are allowed and
    // skipped after validation.
    if (need > inner) {
        CollisionError(TvErrorCode(tvERRCOLLISIONDATA, "splits and map past the chunk"));
        return nullptr;
    }
    TvCollisionTree* tree = TvCollisionTreeCreate(triangles, splits, withMap);
    if (!tree) return nullptr;
    tree->flags = flags;
    tree->box.inf = {GetF32(head + 4), GetF32(head + 8), GetF32(head + 12)};
    tree->box.sup = {GetF32(head + 16), GetF32(head + 20), GetF32(head + 24)};
    bool ok = true;
    // Each split is 16 raw bytes: two 8-byte halves, left then right, each holding axis, kind, a
    // little-endian 16-bit index and a float value at offset 4. The loop stops at the first short
    // read.
    for (TvInt32 i = 0; ok && i < splits; ++i) {
        TvUInt8 raw[16];
        ok = TvStreamRead(stream, raw, 16) == 16;
        TvCollisionSplitHalf* halves[2] = {&tree->splits[i].leftNode, &tree->splits[i].rightNode};
        for (int h = 0; ok && h < 2; ++h) {
            const TvUInt8* p = raw + 8 * h;
            halves[h]->axis = p[0];
            halves[h]->kind = p[1];
            halves[h]->index = TvUInt16(p[2] | (p[3] << 8));
            halves[h]->value = GetF32(p + 4);
        }
    }
    // The map is read only when the flag is set, matching the space TvCollisionTreeCreate reserved
    // for it.
    if (ok && withMap) {
        ok = TvStreamReadWords(stream, tree->triangleMap, 2u * TvUInt32(triangles)) != nullptr;
    }
    if (!ok) {
        CollisionError(tvERRREADFAILED);
        TvCollisionTreeDestroy(tree);
        return nullptr;
    }
    // A tree that fails the structural checks is freed here; TvCollisionTreeIsValid has already
    // recorded the reason.
    if (!TvCollisionTreeIsValid(tree, ownerTriangles)) {
        TvCollisionTreeDestroy(tree);
        return nullptr;
    }
    // Whatever follows the tree inside the extension is not ours to read.
    if (!SkipBytes(stream, length - 4 - tvCHUNKHEADERSIZE * 2 - need)) {
        TvCollisionTreeDestroy(tree);
        return nullptr;
    }
    return tree;
}

template <bool Sector>
TvStream* ExtensionRead(TvStream* stream, TvInt32 length, void* object, TvInt32, TvInt32) {
    // Sector is fixed at compile time, so one body serves both the sector and the geometry stream
    // callbacks; the owner's triangle count bounds the map entries and leaf ranges.
    const TvInt32 owner = Sector ? static_cast<TvWorldSector*>(object)->numTriangles
                                 : static_cast<TvGeometry*>(object)->numTriangles;
    TvCollisionTree* tree = ReadTree(stream, TvUInt32(length), owner);
    if (!tree) return nullptr;
    TvCollisionTree** slot = Sector ? SectorSlot(static_cast<TvWorldSector*>(object))
                                    : GeometrySlot(static_cast<TvGeometry*>(object));
    // Only a tree that was fully read and validated replaces the current one, which is freed here;
    // on any failure the owner keeps its old tree.
    TvCollisionTreeDestroy(*slot);
    *slot = tree;
    return stream;
}

template <bool Sector> const TvCollisionTree* TreeOf(const void* object) {
    return Sector ? *SectorSlot(static_cast<const TvWorldSector*>(object))
                  : *GeometrySlot(static_cast<const TvGeometry*>(object));
}

template <bool Sector> TvInt32 ExtensionSize(const void* object, TvInt32, TvInt32) {
    const TvCollisionTree* tree = TreeOf<Sector>(object);
    // Reports the 4-byte version word plus two chunk headers plus the body, matching what
    // ExtensionWrite emits for a tree whose map flag and pointer agree; owners without a tree
    // report 0.
    return tree ? TvInt32(4 + 2 * tvCHUNKHEADERSIZE + TreeDataBytes(tree)) : 0;
}

template <bool Sector>
TvStream* ExtensionWrite(TvStream* stream, TvInt32, const void* object, TvInt32, TvInt32) {
    const TvCollisionTree* tree = TreeOf<Sector>(object);
    const TvUInt32 data = TreeDataBytes(tree);
    // head holds the version word followed by the 36-byte head in the layout ReadTree parses:
    // flags, box inf, box sup, triangle count, split count.
    TvUInt8 head[4 + kHeadBytes];
    PutU32(head, kVersionWord);
    PutU32(head + 4, tree->flags);
    PutF32(head + 8, tree->box.inf.x);
    PutF32(head + 12, tree->box.inf.y);
    PutF32(head + 16, tree->box.inf.z);
    PutF32(head + 20, tree->box.sup.x);
    PutF32(head + 24, tree->box.sup.y);
    PutF32(head + 28, tree->box.sup.z);
    PutU32(head + 32, tree->numTriangles);
    PutU32(head + 36, tree->numSplits);
    // Order matters: version word, a collision chunk sized to cover the inner header and body, a
    // plain-data chunk of `data` bytes, then the head.
    if (!WriteBytes(stream, head, 4) ||
        !WriteHeader(stream, kChunkCollision, tvCHUNKHEADERSIZE + data) ||
        !WriteHeader(stream, tvCHUNKPLAINDATA, data) || !WriteBytes(stream, head + 4, kHeadBytes)) {
        return nullptr;
    }
    for (TvInt32 i = 0; i < tree->numSplits; ++i) {
        TvUInt8 raw[16];
        const TvCollisionSplitHalf* halves[2] = {&tree->splits[i].leftNode,
                                                 &tree->splits[i].rightNode};
        for (int h = 0; h < 2; ++h) {
            TvUInt8* p = raw + 8 * h;
            // Only the left half's axis is meaningful, since TvCollisionTreeIsValid and the walks
            // read the axis from leftNode, so the right half's axis is written as 0.
            p[0] = h == 0 ? halves[h]->axis : 0;
            p[1] = halves[h]->kind;
            p[2] = TvUInt8(halves[h]->index & 0xff);
            p[3] = TvUInt8(halves[h]->index >> 8);
            PutF32(p + 4, halves[h]->value);
        }
        if (!WriteBytes(stream, raw, 16)) return nullptr;
    }
    // The map goes out only when present, which is what TreeDataBytes counted through the flag for
    // a valid tree.
    if (tree->triangleMap &&
        !TvStreamWriteWords(stream, tree->triangleMap, 2u * tree->numTriangles)) {
        return nullptr;
    }
    return stream;
}

// Frees the owner's tree when the owner is destroyed and leaves the slot null.
void* TreeSlotDestruct(void* object, TvInt32 offset, TvInt32) {
    TvCollisionTree** slot = TvPluginData<TvCollisionTree*>(object, offset);
    TvCollisionTreeDestroy(*slot);
    *slot = nullptr;
    return object;
}
// New owners start with no tree, which ExtensionSize treats as nothing to write.
void* TreeSlotConstruct(void* object, TvInt32 offset, TvInt32) {
    *TvPluginData<TvCollisionTree*>(object, offset) = nullptr;
    return object;
}
void* AtomicWordConstruct(void* object, TvInt32 offset, TvInt32) {
    *TvPluginData<TvUInt32>(object, offset) = 0;
    return object;
}
// The engine's 4-byte word is zeroed on open, and ModuleClose has nothing to release.
void* ModuleOpen(void* engine, TvInt32 offset, TvInt32) {
    *TvPluginData<TvUInt32>(engine, offset) = 0;
    return engine;
}
void* ModuleClose(void* engine, TvInt32, TvInt32) {
    return engine;
}

} // namespace

// ---- Trees ----------------------------------------------------------------------------------

TvCollisionTree* TvCollisionTreeCreate(TvInt32 numTriangles, TvInt32 numSplits, TvBool withMap) {
    // Rejects counts that the 16-bit fields cannot hold before sizing the block.
    if (numTriangles < 0 || numTriangles > 0xffff || numSplits < 0 || numSplits > 0xffff) {
        CollisionError(TvErrorCode(tvERRBADVALUE, "tree counts outside 0..0xffff"));
        return nullptr;
    }
    // One block holds the header padded to 16 bytes, then the splits, then 2-byte map entries; for
    // 3 splits and 10 mapped triangles it is SplitsOffset() + 3 * sizeof(TvCollisionSplit) + 20
    // bytes.
    const size_t bytes = SplitsOffset() + sizeof(TvCollisionSplit) * size_t(numSplits) +
                         (withMap ? 2 * size_t(numTriangles) : 0);
    auto* block = static_cast<TvUInt8*>(TvCalloc(1, bytes, TvHint(tvHINTOBJECT, kChunkCollision)));
    if (!block) {
        CollisionError(tvERROUTOFMEMORY);
        return nullptr;
    }
    auto* tree = reinterpret_cast<TvCollisionTree*>(block);
    tree->flags = withMap ? TvUInt32(tvCOLLTREETRIANGLEMAP) : 0u;
    tree->numTriangles = TvUInt16(numTriangles);
    tree->numSplits = TvUInt16(numSplits);
    tree->splits = reinterpret_cast<TvCollisionSplit*>(block + SplitsOffset());
    // The map starts right after the last split; without a map the pointer stays null, which
    // TvCollisionTreeIsValid requires to agree with the flag.
    tree->triangleMap = withMap ? reinterpret_cast<TvUInt16*>(tree->splits + numSplits) : nullptr;
    return tree;
}

void TvCollisionTreeDestroy(TvCollisionTree* tree) {
    // Freeing the block releases the splits and map along with the header, because all three share
    // it.
    if (tree) TvFree(tree);
}

TvBool TvCollisionTreeIsValid(const TvCollisionTree* tree, TvInt32 ownerTriangles) {
    auto fail = [](const char* why) {
        CollisionError(TvErrorCode(tvERRCOLLISIONDATA, why));
        return 0;
    };
    if (!tree) return fail("no tree");
    const bool withMap = (tree->flags & tvCOLLTREETRIANGLEMAP) != 0;
    // The flag and the pointer must agree because different readers consult different ones:
    // TreeDataBytes goes by the flag, Sector and ExtensionWrite by the pointer.
    if (withMap != (tree->triangleMap != nullptr)) return fail("map flag without a map");
    if (withMap) {
        // With a map, every entry must name one of the owner's triangles, and entries may repeat.
        // Without one, tree positions are owner indices directly, so the count alone must fit: a
        // 12-triangle tree on a 10-triangle owner fails.
        for (TvInt32 i = 0; i < tree->numTriangles; ++i) {
            if (tree->triangleMap[i] >= ownerTriangles) return fail("map names no triangle");
        }
    } else if (tree->numTriangles > ownerTriangles) {
        return fail("more triangles than the owner has");
    }
    const TvInt32 splits = tree->numSplits;
    // Each split but the root must be the child of exactly one earlier
    // split: then the splits form a tree and every walk visits each once.
    TempArray<TvUInt8> parents(size_t(splits), tvID_COLLISION);
    if (!parents.ok(size_t(splits))) return 0;
    for (TvInt32 i = 0; i < splits; ++i) {
        const TvCollisionSplit& s = tree->splits[i];
        const TvUInt32 axis = s.leftNode.axis;
        // Axis values are byte offsets of x, y or z within a TvVec3, which Axis turns back into an
        // index by shifting right by two.
        if (axis != 0 && axis != 4 && axis != 8) return fail("split axis not x, y or z");
        for (const TvCollisionSplitHalf* h : {&s.leftNode, &s.rightNode}) {
            if (h->kind == tvCOLLSPLITCHILD) {
                // A child must come later than its parent, which rules out cycles, and must lie
                // below the split count.
                if (h->index <= i || h->index >= splits) return fail("child split out of order");
                if (parents[h->index]++) return fail("split with two parents");
            } else if (TvInt32(h->index) + h->kind > tree->numTriangles) {
                return fail("leaf past the triangle list");
            }
        }
    }
    // Split 0 is the root and never has a parent; any other split left with a zero count is
    // unreachable from it.
    for (TvInt32 i = 1; i < splits; ++i) {
        if (!parents[i]) return fail("split that no walk reaches");
    }
    return 1;
}

TvCollisionTree* TvWorldSectorGetCollisionTree(const TvWorldSector* sector) {
    return *SectorSlot(sector);
}
TvCollisionTree* TvGeometryGetCollisionTree(const TvGeometry* geometry) {
    return *GeometrySlot(geometry);
}

TvWorldSector* TvWorldSectorSetCollisionTree(TvWorldSector* sector, TvCollisionTree* tree) {
    // The sector takes the tree only after it validates against the sector's triangle count; on
    // failure null is returned and the caller still owns the tree. Setting the tree already held
    // does not free it, and a null tree frees and clears the old one.
    if (tree && !TvCollisionTreeIsValid(tree, sector->numTriangles)) return nullptr;
    TvCollisionTree** slot = SectorSlot(sector);
    if (*slot != tree) TvCollisionTreeDestroy(*slot);
    *slot = tree;
    return sector;
}

TvGeometry* TvGeometrySetCollisionTree(TvGeometry* geometry, TvCollisionTree* tree) {
    // Same ownership rules as the sector setter, checked against the geometry's triangle count.
    if (tree && !TvCollisionTreeIsValid(tree, geometry->numTriangles)) return nullptr;
    TvCollisionTree** slot = GeometrySlot(geometry);
    if (*slot != tree) TvCollisionTreeDestroy(*slot);
    *slot = tree;
    return geometry;
}

// ---- Attachment -----------------------------------------------------------------------------

TvBool TvCollisionPluginAttach(void) {
    // The engine and atomic each get a 4-byte word; sectors and geometries each get one tree
    // pointer.
    moduleOffset = TvEngineRegisterPlugin(4, tvID_COLLISION, ModuleOpen, ModuleClose);
    atomicOffset = TvAtomicRegisterPlugin(4, tvID_COLLISION, AtomicWordConstruct, nullptr, nullptr);
    sectorOffset = TvWorldSectorRegisterPlugin(sizeof(TvCollisionTree*), tvID_COLLISION,
                                               TreeSlotConstruct, TreeSlotDestruct, nullptr);
    geometryOffset = TvGeometryRegisterPlugin(sizeof(TvCollisionTree*), tvID_COLLISION,
                                              TreeSlotConstruct, TreeSlotDestruct, nullptr);
    // Each register call returns a negative offset on failure, and because && stops at the first
    // false term, the stream callbacks are registered only when all four slots were.
    const bool ok = moduleOffset >= 0 && atomicOffset >= 0 && sectorOffset >= 0 &&
                    geometryOffset >= 0 &&
                    TvWorldSectorSetPluginStream(tvID_COLLISION, ExtensionRead<true>,
                                                 ExtensionWrite<true>, ExtensionSize<true>) >= 0 &&
                    TvGeometrySetPluginStream(tvID_COLLISION, ExtensionRead<false>,
                                              ExtensionWrite<false>, ExtensionSize<false>) >= 0;
    return ok ? 1 : 0;
}
