// The textures of materials: the world layer's only contact with the
// texture module.
#include "engine/core/raster.h"
#include "engine/core/texture.h"
#include "engine/world/world_internal.h"

namespace tvworld {

namespace {

// A texture chunk is read from a copy of its body, so that a texture whose
// image cannot be found (the chunk read whole, no texture) can be told from
// a chunk that is malformed.
constexpr TvUInt32 kMaxTextureChunk = 64u << 20;

// Pixel formats that carry alpha.
bool AlphaFormat(const TvRaster* raster) {
    const TvInt32 format = (TvInt32(raster->format) << 8) & tvRASTERFORMATPIXELFORMATMASK;
    return format == tvRASTERFORMAT1555 || format == tvRASTERFORMAT4444 ||
           format == tvRASTERFORMAT8888;
}

// Whether a texture chunk's body is laid out as one: plain data, two names,
// an extension, each inside the body.
bool WellFormed(const TvUInt8* body, TvUInt32 length) {
    const TvUInt32 expected[4] = {tvCHUNKPLAINDATA, tvCHUNKTEXT, tvCHUNKTEXT, tvCHUNKEXTENSION};
    TvUInt32 at = 0;
    for (TvUInt32 want : expected) {
        if (length - at < tvCHUNKHEADERSIZE) return false;
        TvUInt32 type, size;
        std::memcpy(&type, body + at, 4);
        std::memcpy(&size, body + at + 4, 4);
        if (type == tvCHUNKWIDETEXT) type = tvCHUNKTEXT;
        at += tvCHUNKHEADERSIZE;
        if (type != want || size > length - at) return false;
        at += size;
    }
    return at == length;
}

} // namespace

void TextureAddRef(TvTexture* texture) { TvTextureAddRef(texture); }
void TextureRelease(TvTexture* texture) { TvTextureDestroy(texture); }
const void* TextureRaster(const TvTexture* texture) { return texture->raster; }
bool TextureIsTranslucent(const TvTexture* texture) {
    return texture->raster && AlphaFormat(texture->raster);
}

bool TextureStreamRead(TvStream* stream, TvUInt32 length, TvTexture** texture) {
    *texture = nullptr;
    if (length > kMaxTextureChunk) {
        Raise(TvErrorCode(tvERRREADFAILED, "texture chunk too large"));
        return false;
    }
    TempArray<TvUInt8> body(length, tvCHUNKTEXTURE);
    if (!body.ok(length) || !ReadBytes(stream, body.data(), length)) {
        return false;
    }
    TvMemoryStream source{body.data(), length};
    TvStream* inner = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
    if (!inner) {
        return false;
    }
    *texture = TvTextureStreamRead(inner);
    TvStreamClose(inner, nullptr);
    if (*texture) {
        return true;
    }
    // A well-formed chunk whose image cannot be read leaves the material
    // untextured (the texture layer has recorded why); a malformed one fails.
    if (!WellFormed(body.data(), length)) {
        Raise(TvErrorCode(tvERRREADFAILED, "malformed texture chunk"));
        return false;
    }
    return true;
}

bool TextureStreamWrite(const TvTexture* texture, TvStream* stream) {
    return TvTextureStreamWrite(texture, stream) != nullptr;
}

TvUInt32 TextureStreamSize(const TvTexture* texture) { return TvTextureStreamGetSize(texture); }

} // namespace tvworld
