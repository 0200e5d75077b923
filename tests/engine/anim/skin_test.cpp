// Skins: the geometry chunk round trip, load-time sorting and derived
// fields, malformed chunks, skinning matrices and CPU vertex blending.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "engine/anim/anim.h"
#include "engine/world/world.h"
#include "tests/engine/anim/anim_fixture.h"
#include "tests/support/world_fixture.h"

namespace {

using animtest::ExpectMatrixNear;
using animtest::MakeMatrix;
using tvtest::Bytes;

// Checks the skin plugin end to end by building byte streams by hand and reading them back through
// the engine. SkinBody lays out a skin chunk body, SkinExtension wraps it as a sub-chunk,
// GeometryFile splices that into a written geometry's extension chunk, and ReadGeometry parses the
// result, so each test changes one field and watches the load pass or fail. ClumpWithLegacySkin
// and LegacyBody do the same for a skin carried in an atomic's extension instead. SkinnedAtomic
// puts a loaded skin on an atomic with a frame for the matrix tests, and the last test drives the
// vertex blender alone against hand-worked rows. The quiet NaN marks values that must never be
// read or must stay unwritten.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each test gets a fresh engine with the world, animation, hierarchy and skin plugins attached;
// SetUp stops the test if that session failed to start.
class SkinTest : public ::testing::Test {
  protected:
    tvtest::EngineSession engine{
        {TvWorldPluginAttach, TvAnimPluginAttach, TvHierarchyPluginAttach, TvSkinPluginAttach},
        tvtest::WorldOptions()};
    void SetUp() override { ASSERT_TRUE(engine.ok()); }
};

// The body of a skin chunk, field by field.
struct SkinBody {
    // Counts as the chunk's first word stores them; the defaults give two bones, both used, and at
    // most two weights on any vertex.
    int bones = 2, used = 2, maxWeights = 2;
    std::vector<TvUInt8> usedBones{0, 1};
    // One word per vertex, one byte per weight slot, slot 0 in the low byte: vertex 0 is all bone
    // 0, vertex 1 has bone 0 then bone 1, vertex 2 is bone 1.
    std::vector<TvUInt32> indices{0x00000000, 0x00000100, 0x00000001};
    // Four weights per vertex in slot order: 1 on bone 0, then 0.75 and 0.25, then 1 on bone 1.
    std::vector<float> weights{1, 0, 0, 0, 0.75f, 0.25f, 0, 0, 1, 0, 0, 0};
    // Inverse bind matrices, one per bone: bone 0 shifts by -1 in x, bone 1 turns and shifts.
    std::vector<TvMatrix> matrices{MakeMatrix({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}),
                                   MakeMatrix({0, -1, 0}, {1, 0, 0}, {0, 0, 1}, {0.1f, -2.5f, 3})};
    // Split bone limit, split mesh count and split run count; left at zero the default body
    // carries no split block and still loads.
    TvInt32 split[3] = {0, 0, 0};
    // Raw split bytes after the counts; in these tests its length is the bone count plus two bytes
    // per mesh plus two per run.
    std::vector<TvUInt8> splitBlock;

    Bytes Make() const {
        Bytes b;
        // Bones in bits 0-7, used bones in 8-15, maximum weights in 16-23; the defaults give
        // 0x00020202.
        b.u32(TvUInt32(bones) | TvUInt32(used) << 8 | TvUInt32(maxWeights) << 16);
        b.raw(usedBones.data(), usedBones.size());
        for (TvUInt32 i : indices)
            b.u32(i);
        for (float w : weights)
            b.f32(w);
        // Matrices go in as their in-memory bytes, flags and padding words included, which is what
        // the round-trip test compares.
        b.raw(matrices.data(), matrices.size() * sizeof(TvMatrix));
        // Negative counts are written as their two's-complement bit pattern, so -1 lands as
        // 0xffffffff.
        for (TvInt32 v : split)
            b.u32(TvUInt32(v));
        b.raw(splitBlock.data(), splitBlock.size());
        return b;
    }
};

// A three-vertex, one-triangle geometry as the world layer writes it, with
// `extension` as its extension chunk's body.
std::vector<TvUInt8> GeometryFile(const Bytes& extension, int materials = 1) {
    // One triangle over vertices 0, 1 and 2 is set up per material, each with a material of its
    // own.
    TvGeometry* g = TvGeometryCreate(3, materials, tvFORMATPOSITIONS);
    for (int t = 0; t < materials; ++t) {
        g->triangles[t] = {{0, 1, 2}, 0};
        TvMaterial* m = TvMaterialCreate();
        TvGeometrySetTriangleMaterial(g, t, m);
        TvMaterialDestroy(m);
    }
    std::vector<TvUInt8> bytes =
        tvtest::WriteWith([&](TvStream* s) { return TvGeometryStreamWrite(g, s); });
    TvGeometryDestroy(g);
    // The file ends with the empty extension chunk; put ours in its place.
    TvUInt32 tail[3] = {};
    // 24 bytes is the least that holds the outer chunk header plus the trailing extension header
    // being replaced.
    if (bytes.size() < 24) {
        ADD_FAILURE() << "no geometry written";
        return {};
    }
    // The trailing header holds type, size and stamp; the stamp is kept so the new extension
    // header matches the rest of the file.
    std::memcpy(tail, bytes.data() + bytes.size() - 12, 12);
    EXPECT_EQ(tail[0], tvCHUNKEXTENSION);
    EXPECT_EQ(tail[1], 0u);
    bytes.erase(bytes.end() - 12, bytes.end());
    Bytes ext;
    ext.header(tvCHUNKEXTENSION, TvUInt32(extension.data.size()), tail[2]);
    bytes.insert(bytes.end(), ext.data.begin(), ext.data.end());
    bytes.insert(bytes.end(), extension.data.begin(), extension.data.end());
    // The outer chunk's size excludes its own 12-byte header, so it is patched at offset 4 once
    // the splice is done.
    const TvUInt32 outer = TvUInt32(bytes.size() - 12);
    std::memcpy(bytes.data() + 4, &outer, 4);
    return bytes;
}

// The default stamp is a fixed value; callers splicing into a written file pass that file's own
// stamp instead.
Bytes SkinExtension(const Bytes& body, TvUInt32 stamp = 0x1c02002d) {
    Bytes b;
    b.header(tvID_SKINPLUGIN, TvUInt32(body.data.size()), stamp);
    b.data.insert(b.data.end(), body.data.begin(), body.data.end());
    return b;
}

// Null when no geometry chunk is found or when reading it fails, which is how the malformed cases
// are detected.
TvGeometry* ReadGeometry(const std::vector<TvUInt8>& file) {
    return tvtest::ReadFrom(file, [](TvStream* s) {
        return TvStreamFindChunk(s, tvCHUNKGEOMETRY, nullptr, nullptr) ? TvGeometryStreamRead(s)
                                                                       : nullptr;
    });
}

TEST_F(SkinTest, ChunkRoundTripsBitForBit) {
    SkinBody body;
    // Nonzero values in the flags and padding words show they are stored and written back, not
    // rebuilt.
    body.matrices[1].flags = 0xdeadbeef; // the flags word is carried as stored
    body.matrices[1].pad3 = 0x01020304;
    body.split[0] = 40;
    body.split[1] = 1;
    body.split[2] = 2;
    // With two bones, one mesh and two runs the block is 2 + 2 + 4 = 8 bytes: one byte per bone,
    // the mesh pair (0, 2), and the run pairs (0, 1) and (1, 1).
    body.splitBlock = {0, 0xff, /*mesh runs*/ 0, 2, /*runs*/ 0, 1, 1, 1};
    const std::vector<TvUInt8> file = GeometryFile(SkinExtension(body.Make()));
    TvGeometry* g = ReadGeometry(file);
    ASSERT_NE(g, nullptr);
    TvSkin* skin = TvGeometryGetSkin(g);
    ASSERT_NE(skin, nullptr);
    EXPECT_EQ(skin->boneCount, 2);
    EXPECT_EQ(skin->usedBoneCount, 2);
    EXPECT_EQ(skin->maxWeights, 2);
    // The inverse matrices must come back 16-byte aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(TvSkinGetInverseMatrices(skin)) % 16, 0u);
    EXPECT_EQ(std::memcmp(TvSkinGetInverseMatrices(skin), body.matrices.data(), 128), 0);
    // 12 and 48 bytes are the three index words and the twelve weight floats of the body.
    EXPECT_EQ(std::memcmp(TvSkinGetIndices(skin), body.indices.data(), 12), 0);
    EXPECT_EQ(std::memcmp(TvSkinGetWeights(skin), body.weights.data(), 48), 0);
    EXPECT_EQ(skin->splitBoneLimit, 40);
    ASSERT_EQ(skin->splitMeshCount, 1);
    // These pick out the 2 of the mesh pair (0, 2) and the 1 that starts the second run pair (1,
    // 1).
    EXPECT_EQ(skin->meshRunTable[1], 2);
    EXPECT_EQ(skin->runTable[2], 1);

    // Written back, the skin sub-chunk is the one read, byte for byte (the
    // geometry around it gains the mesh it built on loading).
    const Bytes chunk = SkinExtension(body.Make());
    const std::vector<TvUInt8> again =
        tvtest::WriteWith([&](TvStream* s) { return TvGeometryStreamWrite(g, s); });
    EXPECT_NE(std::search(again.begin(), again.end(), chunk.data.begin(), chunk.data.end()),
              again.end());
    // The reported stream size excludes the outer 12-byte chunk header.
    EXPECT_EQ(TvGeometryStreamGetSize(g) + 12, again.size());
    TvGeometry* g2 = ReadGeometry(again);
    ASSERT_NE(g2, nullptr);
    // A second read and write must give the same bytes, so after one load writing no longer
    // changes the file.
    EXPECT_EQ(tvtest::WriteWith([&](TvStream* s) { return TvGeometryStreamWrite(g2, s); }), again);
    TvGeometryDestroy(g2);

    // A geometry without a skin writes no chunk.
    TvGeometrySetSkin(g, nullptr);
    const std::vector<TvUInt8> bare =
        tvtest::WriteWith([&](TvStream* s) { return TvGeometryStreamWrite(g, s); });
    // Dropping the skin shortens the file by exactly the sub-chunk, header included, and by
    // nothing else.
    EXPECT_EQ(bare.size(), again.size() - chunk.data.size());
    TvGeometrySetSkin(g, skin);
    TvGeometryDestroy(g); // and takes its skin with it (the sanitizer sees a leak otherwise)
}

TEST_F(SkinTest, WeightsAreSortedAndMissingCountsComputed) {
    SkinBody body;
    // Four bones, with used and maximum counts of zero, leave the loader to derive both.
    body.bones = 4;
    body.used = 0;
    body.maxWeights = 0;
    body.usedBones.clear();
    body.matrices.resize(4, MakeMatrix({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}));
    // (0.25, 0.5, 0, 0.25) on bones (3, 1, 9, 2): the zero weight's bone is
    // outside the skin, which is fine as it carries no weight.
    body.indices = {0x02090103, 0x07070703, 0x00000001};
    body.weights = {0.25f, 0.5f, 0, 0.25f, 1, 0, 0, 0, 0.5f, 0.5f, 0, 0};
    TvGeometry* g = ReadGeometry(GeometryFile(SkinExtension(body.Make())));
    ASSERT_NE(g, nullptr);
    const TvSkin* skin = TvGeometryGetSkin(g);
    // Weights sort in descending order and the two 0.25s keep their original order, bone 3 before
    // bone 2, so the index word becomes bones 1, 3, 2, 9 from the low byte up.
    const float sorted[4] = {0.5f, 0.25f, 0.25f, 0};
    EXPECT_EQ(std::memcmp(skin->vertexWeights, sorted, 16), 0);
    EXPECT_EQ(skin->vertexIndices[0], 0x09020301u);
    EXPECT_EQ(skin->vertexIndices[1], 0x07070703u); // whole weight on one bone: untouched
    // Three weights somewhere in the skin, although unsorted the second
    // vertex would only have shown one.
    EXPECT_EQ(skin->maxWeights, 3);
    // The derived list is every bone that a nonzero weight names: vertex 2 adds bone 0 to bones 1,
    // 2 and 3 from the others.
    ASSERT_EQ(skin->usedBoneCount, 4);
    EXPECT_EQ(std::vector<TvUInt8>(skin->usedBones, skin->usedBones + 4),
              (std::vector<TvUInt8>{0, 1, 2, 3}));
    // The built list did not run into the matrices that follow it.
    EXPECT_EQ(skin->inverseMatrices[0].right.x, 1.0f);
    TvGeometryDestroy(g);
}

TEST_F(SkinTest, MalformedChunksFailCleanly) {
    // Each case changes one field of the default body, which loads on its own.
    struct Case {
        const char* what;
        std::function<void(SkinBody&)> change;
    };
    // In "mesh runs past the run table" the mesh pair (0, 2) asks for two runs where one exists;
    // in "run bones past the bones" the run pair (1, 2) would reach bone 2 of only two.
    const Case cases[] = {
        {"maximum weights above 4", [](SkinBody& b) { b.maxWeights = 5; }},
        {"used bone outside the bones", [](SkinBody& b) { b.usedBones[1] = 2; }},
        {"weighted vertex bone outside the bones", [](SkinBody& b) { b.indices[1] = 0x00000500; }},
        {"more bones than the chunk holds", [](SkinBody& b) { b.bones = 200; }},
        {"more used bones than the chunk holds", [](SkinBody& b) { b.used = 255; }},
        {"negative split mesh count", [](SkinBody& b) { b.split[1] = -1; }},
        {"negative split run count", [](SkinBody& b) { b.split[1] = 1, b.split[2] = -4; }},
        {"split block missing", [](SkinBody& b) { b.split[1] = 1, b.split[2] = 1; }},
        {"mesh runs past the run table",
         [](SkinBody& b) { b.split[1] = 1, b.split[2] = 1, b.splitBlock = {0, 0, 0, 2, 0, 1}; }},
        {"run bones past the bones",
         [](SkinBody& b) { b.split[1] = 1, b.split[2] = 1, b.splitBlock = {0, 0, 0, 1, 1, 2}; }},
        {"split counts larger than the chunk", [](SkinBody& b) { b.split[1] = 0x7fffffff; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SkinBody body;
        c.change(body);
        // Each sub-chunk is complete and correctly sized around its body, so only the contents are
        // at fault.
        EXPECT_EQ(ReadGeometry(GeometryFile(SkinExtension(body.Make()))), nullptr);
    }
    // Every shorter sub-chunk, and the whole file cut at every byte.
    SkinBody good;
    good.split[1] = 1;
    good.split[2] = 1;
    good.splitBlock = {0, 1, 0, 1, 0, 2};
    const Bytes full = good.Make();
    TvGeometry* fine = ReadGeometry(GeometryFile(SkinExtension(full)));
    ASSERT_NE(fine, nullptr);
    TvGeometryDestroy(fine);
    // GeometryFile sets every outer size to match, so only the skin body is short; n = 0 checks an
    // empty body too.
    for (size_t n = 0; n < full.data.size(); ++n) {
        Bytes cut;
        cut.data.assign(full.data.begin(), full.data.begin() + long(n));
        EXPECT_EQ(ReadGeometry(GeometryFile(SkinExtension(cut))), nullptr) << n;
    }
    // Split data must cover every mesh, also when the file holds no mesh
    // extension and the meshes are only built after the extensions.
    TvGeometry* twoMeshes = ReadGeometry(GeometryFile(SkinExtension(full), 2));
    EXPECT_EQ(twoMeshes, nullptr);
    // Destroyed only if the read unexpectedly succeeded, so the failure does not also leak.
    if (twoMeshes) TvGeometryDestroy(twoMeshes);
    SkinBody both = good;
    both.split[1] = 2;
    // Two per-bone bytes, two mesh pairs each naming run 0, and one run covering both bones.
    both.splitBlock = {0, 1, 0, 1, 0, 1, 0, 2};
    TvGeometry* covered = ReadGeometry(GeometryFile(SkinExtension(both.Make()), 2));
    EXPECT_NE(covered, nullptr);
    if (covered) TvGeometryDestroy(covered);
    const std::vector<TvUInt8> file = GeometryFile(SkinExtension(full));
    // Here the file itself is cut, so chunk headers promise more bytes than the stream holds.
    for (size_t n = 0; n < file.size(); ++n) {
        EXPECT_EQ(ReadGeometry(std::vector<TvUInt8>(file.begin(), file.begin() + long(n))), nullptr)
            << n;
    }
}

// A clump of one atomic whose (skinless) geometry has three vertices, with
// `legacy` as a skin sub-chunk in the atomic's extension.
std::vector<TvUInt8> ClumpWithLegacySkin(const Bytes& legacy) {
    TvClump* clump = TvClumpCreate();
    TvFrame* frame = TvFrameCreate();
    TvClumpSetFrame(clump, frame);
    TvAtomic* atomic = TvAtomicCreate();
    TvAtomicSetFrame(atomic, frame);
    TvGeometry* g = TvGeometryCreate(3, 1, tvFORMATPOSITIONS);
    g->triangles[0] = {{0, 1, 2}, 0};
    TvMaterial* m = TvMaterialCreate();
    TvGeometrySetTriangleMaterial(g, 0, m);
    TvMaterialDestroy(m);
    TvAtomicSetGeometry(atomic, g, 0);
    TvGeometryDestroy(g);
    TvClumpAddAtomic(clump, atomic);
    std::vector<TvUInt8> bytes =
        tvtest::WriteWith([&](TvStream* s) { return TvClumpStreamWrite(clump, s); });
    TvClumpDestroy(clump);
    // The file ends with the atomic's and the clump's empty extensions.
    auto u32 = [&](size_t at) {
        TvUInt32 v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto put = [&](size_t at, TvUInt32 v) { std::memcpy(bytes.data() + at, &v, 4); };
    // The last 24 bytes must be the atomic's empty extension header (type, zero size, stamp)
    // followed by the clump's own extension header.
    if (bytes.size() < 48 || u32(bytes.size() - 24) != tvCHUNKEXTENSION ||
        u32(bytes.size() - 20) != 0) {
        ADD_FAILURE() << "unexpected clump layout";
        return {};
    }
    size_t atomicAt = 0;
    // Looks for the atomic chunk header whose body ends right where the clump's extension header
    // starts, stepping by words; the last match wins, and 0 can mean "not found" because the scan
    // starts at 12.
    for (size_t at = 12; at + 12 <= bytes.size(); at += 4) {
        if (u32(at) == tvCHUNKATOMIC && at + 12 + u32(at + 4) == bytes.size() - 12) atomicAt = at;
    }
    if (!atomicAt) {
        ADD_FAILURE() << "no atomic chunk";
        return {};
    }
    // The sub-chunk reuses the stamp of the atomic's extension header.
    const Bytes sub = SkinExtension(legacy, u32(bytes.size() - 16));
    const TvUInt32 grow = TvUInt32(sub.data.size());
    // The atomic's extension, the atomic chunk and the outer clump chunk each grow by the
    // sub-chunk's size; these offsets count from the end, so they are written before the insert
    // lengthens the vector.
    put(bytes.size() - 20, grow);
    put(atomicAt + 4, u32(atomicAt + 4) + grow);
    put(4, u32(4) + grow);
    // Inserting before the clump's extension header makes the sub-chunk the body of the atomic's
    // extension.
    bytes.insert(bytes.end() - 12, sub.data.begin(), sub.data.end());
    return bytes;
}

// Bone count, a 0xffffffff word, three index words, twelve weights, then per bone three zero words
// and a matrix whose pos.x is the bone number; vertex 0 puts 0.25 on bone 1 and 0.75 on bone 0, so
// it loads reordered.
Bytes LegacyBody(TvInt32 bones) {
    Bytes b;
    b.u32(TvUInt32(bones)).u32(0xffffffff);
    for (TvUInt32 i : {0x00000001u, 0x00000100u, 0x00000000u})
        b.u32(i);
    for (float w : {0.25f, 0.75f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f})
        b.f32(w);
    // A negative count writes no bone records.
    for (TvInt32 i = 0; i < bones; ++i) {
        b.u32(0).u32(0).u32(0);
        const TvMatrix m = MakeMatrix({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {float(i), 0, 0});
        b.raw(&m, sizeof m);
    }
    return b;
}

TEST_F(SkinTest, LegacyAtomicFormGivesTheGeometryItsSkin) {
    TvClump* clump = tvtest::ReadFrom(ClumpWithLegacySkin(LegacyBody(2)), [](TvStream* s) {
        return TvStreamFindChunk(s, tvCHUNKCLUMP, nullptr, nullptr) ? TvClumpStreamRead(s)
                                                                    : nullptr;
    });
    ASSERT_NE(clump, nullptr);
    TvAtomic* atomic = nullptr;
    // The callback stores each atomic it is given; the clump holds one.
    TvClumpForAllAtomics(
        clump,
        [](TvAtomic* a, void* out) {
            *static_cast<TvAtomic**>(out) = a;
            return a;
        },
        &atomic);
    ASSERT_NE(atomic, nullptr);
    const TvSkin* skin = TvGeometryGetSkin(atomic->geometry);
    ASSERT_NE(skin, nullptr);
    EXPECT_EQ(skin->boneCount, 2);
    EXPECT_EQ(skin->maxWeights, 2);
    ASSERT_EQ(skin->usedBoneCount, 2);
    EXPECT_EQ(skin->usedBones[0], 0);
    EXPECT_EQ(skin->usedBones[1], 1);
    EXPECT_EQ(skin->vertexWeights[0], 0.75f); // sorted, bones moved along
    EXPECT_EQ(skin->vertexIndices[0], 0x00000100u);
    // pos.x of 1 shows bone 1's record became the second inverse matrix.
    EXPECT_EQ(skin->inverseMatrices[1].pos.x, 1.0f);
    TvClumpDestroy(clump);

    // Bone counts the 8-bit indices cannot address, or below zero, fail.
    for (TvInt32 bones : {-1, 257}) {
        // Starts from a body with no bone records and overwrites only the count word.
        Bytes body = LegacyBody(0);
        std::memcpy(body.data.data(), &bones, 4);
        EXPECT_EQ(tvtest::ReadFrom(ClumpWithLegacySkin(body),
                                   [](TvStream* s) {
                                       return TvStreamFindChunk(s, tvCHUNKCLUMP, nullptr, nullptr)
                                                  ? TvClumpStreamRead(s)
                                                  : nullptr;
                                   }),
                  nullptr)
            << bones;
    }
}

// The skin body's geometry on an atomic with a frame of its own, all
// destroyed with it.
struct SkinnedAtomic {
    // Members initialize in declaration order, so geometry comes from this list and atomic and
    // frame from their own initializers, all before the body runs.
    explicit SkinnedAtomic(const SkinBody& body)
        : geometry(ReadGeometry(GeometryFile(SkinExtension(body.Make())))) {
        // A failed read leaves geometry and skin null; tests check geometry before using skin.
        skin = geometry ? TvGeometryGetSkin(geometry) : nullptr;
        TvAtomicSetFrame(atomic, frame);
        if (geometry) TvAtomicSetGeometry(atomic, geometry, 0);
    }
    // The atomic goes first, before the frame and geometry it was given.
    ~SkinnedAtomic() {
        TvAtomicDestroy(atomic);
        TvFrameDestroy(frame);
        if (geometry) TvGeometryDestroy(geometry);
    }
    // A copy would destroy the same handles a second time.
    SkinnedAtomic(const SkinnedAtomic&) = delete;
    SkinnedAtomic& operator=(const SkinnedAtomic&) = delete;

    TvGeometry* geometry;
    TvSkin* skin = nullptr;
    TvAtomic* atomic = TvAtomicCreate();
    TvFrame* frame = TvFrameCreate();
};

TEST_F(SkinTest, MatricesFromTheHierarchyAndTheirCache) {
    SkinBody body; // bone 0 bind: translate by -1 in x; bone 1: a turn and a shift
    SkinnedAtomic s(body);
    ASSERT_NE(s.geometry, nullptr);
    // Three nodes for a skin of two bones: the third never reaches the buffer.
    TvHierarchy* h =
        TvHierarchyCreate(3, nullptr, nullptr, tvHIERLOCALSPACE, sizeof(TvStdInterpFrame));
    ASSERT_NE(h, nullptr);
    TvSkinAtomicSetHierarchy(s.atomic, h);
    EXPECT_EQ(TvSkinAtomicGetHierarchy(s.atomic), h);
    // Each node set to the inverse of its bone's inverse bind matrix makes that bone's skin matrix
    // the identity.
    for (int i = 0; i < 2; ++i)
        TvMatrixInvert(&h->matrices[i], &s.skin->inverseMatrices[i]);
    h->matrices[2] = MakeMatrix({kNaN, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0});

    const TvMatrix identity = MakeMatrix({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0});
    const TvMatrix* m = TvSkinComputeMatrices(s.atomic, s.skin, h);
    ASSERT_NE(m, nullptr);
    // The returned buffer must be 16-byte aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 16, 0u);
    ExpectMatrixNear(m[0], identity);
    ExpectMatrixNear(m[1], identity);
    // Slot 2 lies past the skin's two bones and must not carry node 2's NaN.
    EXPECT_FALSE(std::isnan(m[2].right.x));
    // Computed matrices carry zero flags and padding words.
    EXPECT_EQ(m[1].flags, 0u);
    EXPECT_EQ(m[1].pad3, 0u);

    // Same hierarchy, atomic frame and render frame: not recomputed.
    TvMatrixSetIdentity(&h->matrices[0]);
    // The same pointer holding the old identity shows the cached buffer was returned unchanged.
    EXPECT_EQ(TvSkinComputeMatrices(s.atomic, s.skin, h), m);
    ExpectMatrixNear(m[0], identity);

    // The next render frame recomputes, now in the atomic's space: bone 0
    // at x = 3 under an atomic at x = 5 gives (B0 = -1) + 3 - 5 = -3.
    h->flags = 0;
    h->matrices[0] = MakeMatrix({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {3, 0, 0});
    const TvVec3 at5{5, 0, 0};
    // REPLACE sets the atomic's frame to a pure translation to x = 5.
    TvFrameTranslate(s.frame, &at5, tvMATRIXOP_REPLACE);
    // A new render frame is what makes the cached buffer stale; later tests bump it before each
    // compute.
    ++TvEngineInstance->renderFrame;
    m = TvSkinComputeMatrices(s.atomic, s.skin, h);
    ExpectMatrixNear(m[0], MakeMatrix({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-3, 0, 0}));

    TvHierarchyDestroy(h);
}

// A hierarchy with fewer nodes than the skin has bones: the bones without a
// node are at rest, not left as the previous skin's matrices.
TEST_F(SkinTest, BonesWithoutANodeStayAtRest) {
    SkinBody body;
    SkinnedAtomic s(body);
    ASSERT_NE(s.geometry, nullptr);
    const TvMatrix identity = MakeMatrix({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0});
    const TvMatrix shifted = MakeMatrix({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 7, 0});
    struct Case {
        TvInt32 nodes;
        bool secondPosed;
    } cases[] = {{2, true}, {1, false}, {0, false}, {2, true}};
    for (const Case& c : cases) {
        TvHierarchy* h = TvHierarchyCreate(c.nodes, nullptr, nullptr, tvHIERLOCALSPACE,
                                           sizeof(TvStdInterpFrame));
        ASSERT_NE(h, nullptr);
        for (TvInt32 i = 0; i < c.nodes; ++i) {
            // Node = inverse bind matrix inverted, times a +7 y shift, so each posed bone's skin
            // matrix comes out as exactly that shift.
            TvMatrixInvert(&h->matrices[i], &s.skin->inverseMatrices[i]);
            TvMatrix posed;
            TvMatrixMultiply(&posed, &h->matrices[i], &shifted);
            h->matrices[i] = posed;
        }
        // A new render frame each pass forces a recompute rather than a cache hit.
        ++TvEngineInstance->renderFrame;
        const TvMatrix* m = TvSkinComputeMatrices(s.atomic, s.skin, h);
        ASSERT_NE(m, nullptr);
        // With one or zero nodes bone 1 must be identity, although the pass before left it
        // shifted.
        ExpectMatrixNear(m[1], c.secondPosed ? shifted : identity);
        // With no nodes there is no posed bone 0 to check.
        if (c.nodes > 0) ExpectMatrixNear(m[0], shifted);
        TvHierarchyDestroy(h);
    }
}

// A subset of a hierarchy made without matrices has none either: its bones
// are posed through their frames (here none are bound, so the bind pose).
TEST_F(SkinTest, MatricesOfASubsetWithoutMatrices) {
    SkinBody body;
    SkinnedAtomic s(body);
    ASSERT_NE(s.geometry, nullptr);
    TvHierarchy* h =
        TvHierarchyCreate(3, nullptr, nullptr, tvHIERNOMATRICES, sizeof(TvStdInterpFrame));
    ASSERT_NE(h, nullptr);
    TvHierarchy* subset = TvHierarchyCreateSubset(h, 0, 0, -1);
    ASSERT_NE(subset, nullptr);
    EXPECT_EQ(subset->matrices, nullptr);
    // Bumped so the result is computed for this hierarchy, not taken from a cache.
    ++TvEngineInstance->renderFrame;
    const TvMatrix* m = TvSkinComputeMatrices(s.atomic, s.skin, subset);
    ASSERT_NE(m, nullptr);
    // Each result equals its inverse bind matrix, which is what an identity bone transform under
    // the atomic's frame at the origin gives.
    ExpectMatrixNear(m[0], body.matrices[0]);
    ExpectMatrixNear(m[1], body.matrices[1]);
    TvHierarchyDestroy(subset);
    TvHierarchyDestroy(h);
}

// Row-vector matrices: bone 0 moves by +1 in x, bone 1 turns 90 degrees
// about z, bone 2 scales by 2. Every other matrix is poison.
TEST_F(SkinTest, BlendingAgainstHandWorkedVertices) {
    // 256 matrices cover every 8-bit index, so a slot that reads a stray index such as 0xff lands
    // on a NaN matrix and shows in the result.
    std::vector<TvMatrix> matrices(256, MakeMatrix({kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN},
                                                   {kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}));
    matrices[0] = MakeMatrix({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0});
    // A point maps as x*right + y*up + z*at + pos, so here (1, 0, 0) goes to (0, 1, 0) and (0, 1,
    // 0) to (-1, 0, 0).
    matrices[1] = MakeMatrix({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, 0});
    matrices[2] = MakeMatrix({2, 0, 0}, {0, 2, 0}, {0, 0, 2}, {0, 0, 0});
    struct Row {
        const char* what;
        float weights[4];
        TvUInt32 indices;
        TvVec3 position, normal, expectPosition, expectNormal;
    };
    // Row one moves (1, 2, 3) by bone 0 to (2, 2, 3) and keeps the normal, which no translation
    // touches. Row two takes (1, 0, 0) to (2, 0, 0) and (0, 1, 0), halved to (1, 0.5, 0); its
    // normal blends (1, 0, 0) and (0, 1, 0) to length about 0.71. Row three maps (0, 1, 0) to (1,
    // 1, 0), (-1, 0, 0) and (0, 2, 0), weighted to (0.25, 1, 0), and the normal without the shift
    // to (-0.25, 1, 0).
    const Row rows[] = {
        {"whole weight: one matrix, whatever the other indices",
         {1, 0, 0, 0},
         0xffffff00,
         {1, 2, 3},
         {0, 0, 1},
         {2, 2, 3},
         {0, 0, 1}},
        {"two halves; normals not renormalised",
         {0.5f, 0.5f, 0, 0},
         0xffff0100,
         {1, 0, 0},
         {1, 0, 0},
         {1, 0.5f, 0},
         {0.5f, 0.5f, 0}},
        {"three weights",
         {0.5f, 0.25f, 0.25f, 0},
         0xff020100,
         {0, 1, 0},
         {0, 1, 0},
         {0.25f, 1, 0},
         {-0.25f, 1, 0}},
        {"a fourth weight counts only after a third",
         {0.6f, 0.4f, 0, 0.3f},
         0xff020100,
         {1, 0, 0},
         {1, 0, 0},
         {1.2f, 0.4f, 0},
         {0.6f, 0.4f, 0}},
        {"four weights",
         {0.25f, 0.25f, 0.25f, 0.25f},
         0x00020100,
         {0, 0, 4},
         {0, 0, 1},
         {0.5f, 0, 5},
         {0, 0, 1.25f}},
    };
    const int n = int(std::size(rows));
    std::vector<float> weights;
    std::vector<TvUInt32> indices;
    std::vector<TvVec3> positions, normals;
    // Inputs are packed, one entry per vertex and four weights each.
    for (const Row& r : rows) {
        weights.insert(weights.end(), r.weights, r.weights + 4);
        indices.push_back(r.indices);
        positions.push_back(r.position);
        normals.push_back(r.normal);
    }
    struct Vertex {
        TvVec3 position, normal;
        float uv[2];
    };
    for (bool withNormals : {true, false}) {
        // Outputs start as NaN and the uv as 7, so any slot the blender leaves alone or writes
        // wrongly is visible.
        std::vector<Vertex> out(n, Vertex{{kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}, {7, 7}});
        // Outputs are written at the given stride while inputs are read packed; a null output
        // normal pointer means no normals are written.
        TvSkinBlendVertices(n, weights.data(), indices.data(), matrices.data(), &out[0].position,
                            positions.data(), withNormals ? &out[0].normal : nullptr,
                            normals.data(), sizeof(Vertex));
        // Row four blends only bones 0 and 1, 0.6 * (2, 0, 0) + 0.4 * (0, 1, 0) = (1.2, 0.4, 0),
        // and its 0.3 on the poisoned bone 255 never shows. Row five names bone 0 twice: (0, 0, 4)
        // gives (1, 0, 4), (0, 0, 4), (0, 0, 8) and (1, 0, 4), a quarter each summing to (0.5, 0,
        // 5), and the normal's z to (1 + 1 + 2 + 1) / 4 = 1.25.
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(rows[i].what);
            EXPECT_NEAR(out[i].position.x, rows[i].expectPosition.x, 1e-6f);
            EXPECT_NEAR(out[i].position.y, rows[i].expectPosition.y, 1e-6f);
            EXPECT_NEAR(out[i].position.z, rows[i].expectPosition.z, 1e-6f);
            if (withNormals) {
                EXPECT_NEAR(out[i].normal.x, rows[i].expectNormal.x, 1e-6f);
                EXPECT_NEAR(out[i].normal.y, rows[i].expectNormal.y, 1e-6f);
                EXPECT_NEAR(out[i].normal.z, rows[i].expectNormal.z, 1e-6f);
            } else {
                // Without an output normal pointer the normals keep their NaN.
                EXPECT_TRUE(std::isnan(out[i].normal.x));
            }
            // The uv between records must survive, so writes stay within position and normal.
            EXPECT_EQ(out[i].uv[0], 7.0f);
            EXPECT_EQ(out[i].uv[1], 7.0f);
        }
    }
}

} // namespace
