// Textured materials: the texture chunk inside a material, shared textures'
// reference counts, and images that cannot be found.
#include <string>

#include "engine/core/texture.h"
#include "tests/support/image_fixture.h"
#include "tests/support/world_fixture.h"

namespace {

using tvtest::Bytes;
using tvtest::Cat;
using tvtest::Chunk;
using tvtest::ReadFrom;
using tvtest::WriteWith;

// Each test gets a scratch directory, an engine session with file access and a software raster
// device. SetUp registers a reader for the "tst" image format, points image lookup at "textures/"
// and writes a 2×2 "brick.tst", so that TvTextureRead("brick") and texture chunks naming "brick"
// can find an image.
class MaterialTextureTest : public ::testing::Test {
  protected:
    tvtest::ScratchDir dir;
    tvtest::EngineSession files{{TvWorldPluginAttach}, {.files = true}};
    tvtest::SoftRasterDevice device;

    void SetUp() override {
        ASSERT_TRUE(files.ok());
        device.Install();
        ASSERT_TRUE(TvImageRegisterFormat("tst", tvtest::TextImageRead, nullptr));
        ASSERT_TRUE(TvImageSetPath("textures/"));
        tvtest::WriteFile("textures/brick.tst", tvtest::TextImage(2, 2, 10, 20, 30));
    }

    // Returns nullptr both when no material chunk header is found and when the material read
    // fails, so callers can check either case against nullptr.
    static TvMaterial* ReadMaterial(TvStream* s) {
        return TvStreamFindChunk(s, tvCHUNKMATERIAL, nullptr, nullptr) ? TvMaterialStreamRead(s)
                                                                       : nullptr;
    }
    // A textured material whose texture chunk holds `texture` as its children.
    static Bytes MaterialWith(const Bytes& texture) {
        Bytes body;
        // Plain-data body of the material. The texture chunk named by `texture` follows it, and an
        // empty extension closes the material.
        body.u32(0).u32(0xffffffff).u32(0).u32(1).f32(1).f32(0).f32(1);
        return Chunk(tvCHUNKMATERIAL,
                     Cat({Chunk(tvCHUNKPLAINDATA, body), Chunk(tvCHUNKTEXTURE, texture),
                          tvtest::EmptyExtension()}));
    }
    static Bytes Text(const std::string& s) {
        Bytes b;
        // The size is one larger than the string so the terminating NUL is written; Text("") is
        // therefore one zero byte, not an empty chunk.
        b.raw(s.c_str(), s.size() + 1);
        return Chunk(tvCHUNKTEXT, b);
    }
};

// Reference count trace: TvTextureRead gives 1, setting it on `a` gives 2, the first set on `b`
// gives 3, and the repeated set on `b` adds nothing. The destroy then drops the count to 2, and
// destroying `b` leaves 1, held by `a`.
TEST_F(MaterialTextureTest, TexturedMaterialsRoundTripAndHoldOneReference) {
    TvTexture* brick = TvTextureRead("brick", nullptr);
    ASSERT_NE(brick, nullptr);
    TvMaterial* a = TvMaterialCreate();
    TvMaterial* b = TvMaterialCreate();
    TvMaterialSetTexture(a, brick);
    TvMaterialSetTexture(b, brick);
    TvMaterialSetTexture(b, brick); // the same texture again changes nothing
    EXPECT_EQ(brick->refCount, 3);
    TvTextureDestroy(brick);
    const auto first = WriteWith([&](TvStream* s) { return TvMaterialStreamWrite(a, s); });
    // GetSize reports the body alone; the written stream is 12 bytes longer.
    EXPECT_EQ(first.size(), 12 + TvMaterialStreamGetSize(a));
    TvMaterialDestroy(b);
    EXPECT_EQ(brick->refCount, 1);

    // Read back while `a` still holds the texture: the dictionary shares it.
    TvMaterial* back = ReadFrom(first, ReadMaterial);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->texture, brick);
    EXPECT_EQ(brick->refCount, 2);
    // Writing the material that was read back yields the same bytes as the first write.
    EXPECT_EQ(WriteWith([&](TvStream* s) { return TvMaterialStreamWrite(back, s); }), first);
    TvMaterialDestroy(back);
    TvMaterialDestroy(a);
    // No rasters remain on the device, so dropping the last reference released the texture.
    EXPECT_EQ(device.rasters.size(), 0u); // the last reference took the texture
}

TEST_F(MaterialTextureTest, AMissingImageLeavesTheMaterialBareButABrokenChunkFails) {
    const Bytes plain = Chunk(tvCHUNKPLAINDATA, Bytes{}.u32(0x1101));
    // The texture chunk names "nosuch", which is not in textures/. The read still succeeds and
    // returns a material without a texture.
    TvMaterial* bare = ReadFrom(
        MaterialWith(Cat({plain, Text("nosuch"), Text(""), tvtest::EmptyExtension()})).data,
        ReadMaterial);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->texture, nullptr);
    TvMaterialDestroy(bare);

    TvMaterial* textured =
        ReadFrom(MaterialWith(Cat({plain, Text("brick"), Text(""), tvtest::EmptyExtension()})).data,
                 ReadMaterial);
    ASSERT_NE(textured, nullptr);
    ASSERT_NE(textured->texture, nullptr);
    EXPECT_STREQ(textured->texture->name, "brick");
    TvMaterialDestroy(textured);

    // No names at all, and a texture chunk that is not there.
    EXPECT_EQ(ReadFrom(MaterialWith(Cat({plain, tvtest::EmptyExtension()})).data, ReadMaterial),
              nullptr);
    Bytes noTexture;
    noTexture =
        Chunk(tvCHUNKMATERIAL, Cat({Chunk(tvCHUNKPLAINDATA, Bytes{}.u32(0).u32(~0u).u32(0).u32(1)),
                                    tvtest::EmptyExtension()}));
    EXPECT_EQ(ReadFrom(noTexture.data, ReadMaterial), nullptr);
    // None of the reads above left a raster behind.
    EXPECT_EQ(device.rasters.size(), 0u);
}

} // namespace
