// PNG reader, through a file as the game reads it.
#include "fuzz/fuzz_engine.h"

#include "engine/core/image.h"
#include "shell/imagereaders.h"

TV_FUZZ_TARGET(png) {
    const char* path = tvfuzz::WriteFile("input.png", data, size);
    if (!path) return 0;
    if (TvImage* image = TvPngRead(path)) TvImageDestroy(image);
    return 0;
}
