// Textures onto the device: a 256 x 256 PNG (RGBA) and BMP (24-bit) read
// from a file, converted, made into a mipmapped texture raster whose levels
// are built on the CPU, then released; textures per second. The quantiser:
// a 256 x 256 photo-like picture made into 256 colours; pixels per second.
// Runs on the real device (SDL_VIDEODRIVER=offscreen when headless).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/support/image_files.h"
#include "engine/core/engine.h"
#include "engine/core/image.h"
#include "engine/core/raster.h"
#include "engine/core/texture.h"
#include "engine/d3d9/d3d9device.h"
#include "engine/d3d9/d3d9raster.h"
#include "shell/filesystem.h"
#include "shell/imagereaders.h"

namespace {

// Side of the square test picture and of the textures made from it.
constexpr int kSize = 256;

// Chooses the offscreen SDL driver when there is no display; with overwrite 0, a driver already
// set in the environment is kept.
struct Engine {
    Engine() {
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
            setenv("SDL_VIDEODRIVER", "offscreen", 0);
        TvEngineSetDeviceSystem(TvD3D9DeviceSystem());
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.lpszClassName = "RasterBench";
        RegisterClassA(&wc);
        window = CreateWindowExA(0, "RasterBench", "bench", WS_OVERLAPPEDWINDOW, 0, 0, 320, 240,
                                 nullptr, nullptr, nullptr, nullptr);
        // Start-up stops at the first failure; the BMP and PNG readers are registered last, under
        // their extensions.
        ok = window && TvEngineInit(nullptr, 0, 4194304) && TvEngineOpen(&window) &&
             TvEngineStart() && TvFsManagerOpen(-1) && TvFsMount() &&
             TvImageRegisterFormat("bmp", TvBmpRead, nullptr) &&
             TvImageRegisterFormat("png", TvPngRead, nullptr);
    }
    // Shuts down in the reverse order of start-up and destroys the window last.
    ~Engine() {
        TvFsManagerClose();
        TvEngineStop();
        TvEngineClose();
        TvEngineTerm();
        if (window) DestroyWindow(window);
    }
    HWND window = nullptr;
    bool ok = false;
};

// Smooth gradients with grain, like a photograph.
std::vector<TvUInt8> Picture() {
    // At 256 × 256, red = x and green = y use the full byte range, and blue gets 0 to 7 of grain
    // from x >> 29.
    std::vector<TvUInt8> rgba(size_t(kSize) * kSize * 4);
    unsigned x = 1;
    for (int y = 0; y < kSize; ++y)
        for (int i = 0; i < kSize; ++i) {
            x = x * 1664525u + 1013904223u;
            TvUInt8* p = &rgba[(size_t(y) * kSize + i) * 4];
            p[0] = TvUInt8(i);
            p[1] = TvUInt8(y);
            p[2] = TvUInt8((i + y) / 2 + (x >> 29));
            p[3] = 255;
        }
    return rgba;
}

void WritePng(const char* path) {
    benchimage::WritePng(path, Picture(), kSize);
}

void WriteBmp(const char* path) {
    benchimage::WriteBmp(path, Picture(), kSize);
}

// name is what the texture is read by and file is the file written for it; the file is written
// once before the loop, so only reading, conversion, mipmap building and release are timed.
void Load(benchmark::State& state, const char* name, const char* file, void (*write)(const char*)) {
    Engine engine;
    if (!engine.ok) {
        state.SkipWithError("engine did not start");
        return;
    }
    write(file);
    // Both switches are set before the loop, so every read builds its levels.
    TvTextureSetMipmapping(1);
    TvTextureSetAutoMipmapping(1); // levels built from level 0 (on the CPU here)
    for (auto _ : state) {
        TvTexture* texture = TvTextureRead(name, nullptr);
        if (!texture) {
            state.SkipWithError("texture did not load");
            break;
        }
        TvTextureDestroy(texture); // the last reference: the next read loads again
    }
    state.counters["textures/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    std::remove(file);
}

void TextureLoadPng(benchmark::State& state) {
    Load(state, "bench_texture_png", "bench_texture_png.png", WritePng);
}
void TextureLoadBmp(benchmark::State& state) {
    Load(state, "bench_texture_bmp", "bench_texture_bmp.bmp", WriteBmp);
}

// Each iteration rebuilds the 32-bit picture with timing paused, so every quantiser run starts
// from the same full-colour input and only palettising is measured.
void Quantise(benchmark::State& state) {
    Engine engine;
    if (!engine.ok) {
        state.SkipWithError("engine did not start");
        return;
    }
    const std::vector<TvUInt8> rgba = Picture();
    for (auto _ : state) {
        state.PauseTiming();
        TvImage* work = TvImageCreate(kSize, kSize, 32);
        TvImageAllocatePixels(work);
        // Copied row by row because the image's stride may be wider than 256 × 4 bytes.
        for (int y = 0; y < kSize; ++y)
            std::copy(&rgba[size_t(y) * kSize * 4], &rgba[size_t(y + 1) * kSize * 4],
                      work->pixels + y * work->stride);
        state.ResumeTiming();
        // 8 bits gives 256 colours; a failure marks the run as failed but the loop continues.
        if (!TvD3D9PalettiseImages(&work, 1, 8)) state.SkipWithError("quantiser failed");
        state.PauseTiming();
        TvImageDestroy(work);
        state.ResumeTiming();
    }
    // 65,536 pixels per iteration.
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
}

BENCHMARK(TextureLoadPng)->Unit(benchmark::kMillisecond);
BENCHMARK(TextureLoadBmp)->Unit(benchmark::kMillisecond);
BENCHMARK(Quantise)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
