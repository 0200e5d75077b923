// BMP reader, through a file as the game reads it.
#include "fuzz/fuzz_engine.h"

#include "engine/core/image.h"
#include "shell/imagereaders.h"

TV_FUZZ_TARGET(bmp) {
    const char* path = tvfuzz::WriteFile("input.bmp", data, size);
    if (!path) return 0;
    if (TvImage* image = TvBmpRead(path)) TvImageDestroy(image);
    return 0;
}
