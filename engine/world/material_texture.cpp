// The textures of materials: the world layer's only contact with the
// texture module.
#include "engine/core/raster.h"
#include "engine/core/texture.h"
#include "engine/world/world_internal.h"

namespace tvworld {

namespace {

// Pixel formats that carry alpha.
bool AlphaFormat(const TvRaster* raster) {
    const TvInt32 format = (TvInt32(raster->format) << 8) & tvRASTERFORMATPIXELFORMATMASK;
    return format == tvRASTERFORMAT1555 || format == tvRASTERFORMAT4444 ||
           format == tvRASTERFORMAT8888;
}

} // namespace

void TextureAddRef(TvTexture* texture) {
    TvTextureAddRef(texture);
}
void TextureRelease(TvTexture* texture) {
    TvTextureDestroy(texture);
}
const void* TextureRaster(const TvTexture* texture) {
    return texture->raster;
}
bool TextureIsTranslucent(const TvTexture* texture) {
    return texture->raster && AlphaFormat(texture->raster);
}

bool TextureStreamRead(TvStream* stream, TvTexture** texture) {
    // A sound chunk whose image cannot be read leaves the material
    // untextured (the texture layer has recorded why); a malformed one fails.
    return TvTextureStreamReadChecked(stream, texture) != 0;
}

bool TextureStreamWrite(const TvTexture* texture, TvStream* stream) {
    return TvTextureStreamWrite(texture, stream) != nullptr;
}

TvUInt32 TextureStreamSize(const TvTexture* texture) {
    return TvTextureStreamGetSize(texture);
}

} // namespace tvworld
