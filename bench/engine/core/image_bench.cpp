// Image decoding and conversion on a 512 x 512 picture: PNG (RGBA, deflated)
// and BMP (24-bit) decode from a file, then the conversions a texture goes
// through on the way to a raster: palette expansion to 32 bits, gamma
// correction and a box-filter resize to half size. Bytes per second count
// the 32-bit pixels produced (or the palettised pixels read, for expansion).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/support/image_files.h"
#include "engine/core/engine.h"
#include "engine/core/image.h"
#include "shell/filesystem.h"
#include "shell/imagereaders.h"

namespace {

// Side of every square picture here, so each 32-bit image is 512 × 512 × 4 = 1,048,576 bytes.
constexpr int kSize = 512;

// The smallest device system that lets the engine start.
TvBool Answer(TvInt32 request, void* out, void*, TvInt32);
// The single device the bench offers; Answer copies it out whenever the engine asks for the
// device.
TvDevice benchDevice{1.0f,    Answer,  0.0f,    1.0f,    nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, {}};
// GETDEVICE fills out with benchDevice; open, close, start, stop and standards report success
// without doing anything, and every other request returns 0.
TvBool Answer(TvInt32 request, void* out, void*, TvInt32) {
    if (request == tvDEVREQ_GETDEVICE) {
        *static_cast<TvDevice*>(out) = benchDevice;
        return 1;
    }
    return request == tvDEVREQ_OPEN || request == tvDEVREQ_CLOSE || request == tvDEVREQ_START ||
           request == tvDEVREQ_STOP || request == tvDEVREQ_STANDARDS;
}

// Starts the engine and file system for one benchmark; && stops at the first failing step, so ok
// is true only when every step succeeded.
struct Engine {
    Engine() {
        TvDeviceSystem system{&benchDevice, nullptr};
        TvEngineSetDeviceSystem(&system);
        // Static, so the address handed to TvEngineOpen stays valid after the constructor returns.
        static int window = 1;
        ok = TvEngineInit(nullptr, 0, 0) && TvEngineOpen(&window) && TvEngineStart() &&
             TvFsManagerOpen(-1) && TvFsMount();
    }
    // Shuts down in the reverse order of start-up.
    ~Engine() {
        TvFsManagerClose();
        TvEngineStop();
        TvEngineClose();
        TvEngineTerm();
    }
    bool ok = false;
};

// A picture with smooth gradients and some noise, so deflate has work.
std::vector<TvUInt8> Picture() {
    std::vector<TvUInt8> rgba(size_t(kSize) * kSize * 4);
    unsigned x = 1;
    for (int y = 0; y < kSize; ++y)
        for (int i = 0; i < kSize; ++i) {
            // One linear congruential step per pixel; x >> 29 adds 0 to 7 to blue and x >> 30
            // lowers alpha by 0 to 3, the noise that gives deflate work.
            x = x * 1664525u + 1013904223u;
            TvUInt8* p = &rgba[(size_t(y) * kSize + i) * 4];
            p[0] = TvUInt8(i / 2);
            p[1] = TvUInt8(y / 2);
            p[2] = TvUInt8((i + y) / 4 + (x >> 29));
            p[3] = TvUInt8(255 - (x >> 30));
        }
    return rgba;
}

void WritePng(const char* path) {
    benchimage::WritePng(path, Picture(), kSize);
}

void WriteBmp(const char* path) {
    benchimage::WriteBmp(path, Picture(), kSize);
}

// The file is written once before the loop, so only reading and decoding are timed; a null image
// ends the run with an error.
void Decode(benchmark::State& state, TvImage* (*reader)(const char*), const char* path,
            void (*write)(const char*)) {
    Engine engine;
    if (!engine.ok) {
        state.SkipWithError("engine did not start");
        return;
    }
    write(path);
    for (auto _ : state) {
        TvImage* image = reader(path);
        if (!image) {
            state.SkipWithError("decode failed");
            break;
        }
        TvImageDestroy(image);
    }
    // Bytes are counted as 32-bit output pixels for both formats, 1,048,576 per decode, even
    // though the BMP holds 24-bit pixels.
    state.SetBytesProcessed(state.iterations() * kSize * kSize * 4);
    // The file is removed once the run has finished with it.
    std::remove(path);
}

void PngDecode(benchmark::State& state) {
    Decode(state, TvPngRead, "bench_image.png", WritePng);
}
void BmpDecode(benchmark::State& state) {
    Decode(state, TvBmpRead, "bench_image.bmp", WriteBmp);
}

// An 8-bit picture whose pixel at (x, y) is x XOR y; only the first byte of each 4-byte palette
// entry is set.
TvImage* PalettisedPicture() {
    TvImage* image = TvImageCreate(kSize, kSize, 8);
    TvImageAllocatePixels(image);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            image->pixels[y * image->stride + x] = TvUInt8(x ^ y);
    for (int i = 0; i < 256; ++i)
        image->palette[4 * i] = TvUInt8(i);
    return image;
}

void ExpandPalette(benchmark::State& state) {
    Engine engine;
    if (!engine.ok) {
        state.SkipWithError("engine did not start");
        return;
    }
    TvImage* source = PalettisedPicture();
    TvImage* wide = TvImageCreate(kSize, kSize, 32);
    TvImageAllocatePixels(wide);
    for (auto _ : state)
        benchmark::DoNotOptimize(TvImageCopy(wide, source));
    state.SetBytesProcessed(state.iterations() * kSize * kSize * 4);
    TvImageDestroy(source);
    TvImageDestroy(wide);
}

void GammaCorrect(benchmark::State& state) {
    Engine engine;
    if (!engine.ok) {
        state.SkipWithError("engine did not start");
        return;
    }
    // Gamma is set once before the loop, so every iteration corrects with 2.2.
    TvImageSetGamma(2.2f);
    TvImage* image = TvImageCreate(kSize, kSize, 32);
    TvImageAllocatePixels(image);
    for (auto _ : state)
        benchmark::DoNotOptimize(TvImageGammaCorrect(image));
    state.SetBytesProcessed(state.iterations() * kSize * kSize * 4);
    TvImageDestroy(image);
}

void ResizeHalf(benchmark::State& state) {
    Engine engine;
    if (!engine.ok) {
        state.SkipWithError("engine did not start");
        return;
    }
    TvImage* source = TvImageCreate(kSize, kSize, 32);
    TvImageAllocatePixels(source);
    for (auto _ : state) {
        // The half-size image is allocated and destroyed inside the loop, so allocation is part of
        // the measured cost.
        TvImage* half = TvImageResize(source, kSize / 2, kSize / 2);
        benchmark::DoNotOptimize(half);
        TvImageDestroy(half);
    }
    // Source bytes filtered.
    state.SetBytesProcessed(state.iterations() * kSize * kSize * 4);
    TvImageDestroy(source);
}

// All five report milliseconds per iteration.
BENCHMARK(PngDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BmpDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(ExpandPalette)->Unit(benchmark::kMillisecond);
BENCHMARK(GammaCorrect)->Unit(benchmark::kMillisecond);
BENCHMARK(ResizeHalf)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
