// Reading the presented frame back as an image and saving it as PNG.
#include "engine/d3d9/d3d9device.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

TvBool TvD3D9ReadFrame(TvInt32* width, TvInt32* height, std::vector<TvUInt8>* rgba) {
    IDirect3DDevice9* device = TvD3D9GetDevice();
    if (!device || !width || !height || !rgba) return 0;
    UINT w = 0, h = 0;
    std::vector<BYTE> pixels;
    if (!tvd3d9::ReadBackBufferRGBA(device, &w, &h, &pixels)) return 0;
    *width = TvInt32(w);
    *height = TvInt32(h);
    rgba->assign(pixels.begin(), pixels.end());
    return 1;
}

TvBool TvD3D9SaveScreenshot(const char* path) {
    TvInt32 w = 0, h = 0;
    std::vector<TvUInt8> rgba;
    if (!path || !TvD3D9ReadFrame(&w, &h, &rgba)) return 0;
    // The back buffer's alpha is not part of the picture.
    for (size_t i = 3; i < rgba.size(); i += 4)
        rgba[i] = 255;
    return stbi_write_png(path, w, h, 4, rgba.data(), w * 4) ? 1 : 0;
}
