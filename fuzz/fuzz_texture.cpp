// Texture chunk: read (names looked up as files in the scratch folder).
#include "fuzz/fuzz_engine.h"

#include "engine/core/texture.h"

TV_FUZZ_TARGET(texture) {
    TvStream* stream = tvfuzz::OpenMemory(data, size);
    if (!stream) return 0;
    TvUInt32 length = 0;
    TvTexture* texture = nullptr;
    if (TvStreamFindChunk(stream, tvCHUNKTEXTURE, &length, nullptr))
        TvTextureStreamReadChecked(stream, &texture);
    TvStreamClose(stream, nullptr);
    if (texture) TvTextureDestroy(texture);
    return 0;
}
