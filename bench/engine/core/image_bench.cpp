// Image decoding and conversion on a 512 x 512 picture: PNG (RGBA, deflated)
// and BMP (24-bit) decode from a file, then the conversions a texture goes
// through on the way to a raster: palette expansion to 32 bits, gamma
// correction and a box-filter resize to half size. Bytes per second count
// the 32-bit pixels produced (or the palettised pixels read, for expansion).
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdio>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/image.h"
#include "shell/filesystem.h"
#include "shell/imagereaders.h"

namespace {

constexpr int kSize = 512;

// The smallest device system that lets the engine start.
TvBool Answer(TvInt32 request, void* out, void*, TvInt32);
TvDevice benchDevice{1.0f,    Answer,  0.0f,    1.0f,    nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, {}};
TvBool Answer(TvInt32 request, void* out, void*, TvInt32) {
    if (request == tvDEVREQ_GETDEVICE) {
        *static_cast<TvDevice*>(out) = benchDevice;
        return 1;
    }
    return request == tvDEVREQ_OPEN || request == tvDEVREQ_CLOSE || request == tvDEVREQ_START ||
           request == tvDEVREQ_STOP || request == tvDEVREQ_STANDARDS;
}

struct Engine {
    Engine() {
        TvDeviceSystem system{&benchDevice, nullptr};
        TvEngineSetDeviceSystem(&system);
        static int window = 1;
        ok = TvEngineInit(nullptr, 0, 0) && TvEngineOpen(&window) && TvEngineStart() &&
             TvFsManagerOpen(-1) && TvFsMount();
    }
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
    std::vector<TvUInt8> rgba = Picture();
    FILE* f = std::fopen(path, "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, kSize, kSize, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < kSize; ++y)
        png_write_row(png, &rgba[size_t(y) * kSize * 4]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

void WriteBmp(const char* path) {
    std::vector<TvUInt8> rgba = Picture();
    const TvUInt32 row = kSize * 3, pixels = row * kSize, offset = 54;
    std::vector<TvUInt8> file(offset + pixels, 0);
    auto put = [&file](size_t at, TvUInt32 v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            file[at + size_t(i)] = TvUInt8(v >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put(2, offset + pixels, 4);
    put(10, offset, 4);
    put(14, 40, 4);
    put(18, kSize, 4);
    put(22, kSize, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    for (size_t p = 0; p < size_t(kSize) * kSize; ++p) {
        file[offset + 3 * p] = rgba[4 * p + 2];
        file[offset + 3 * p + 1] = rgba[4 * p + 1];
        file[offset + 3 * p + 2] = rgba[4 * p];
    }
    FILE* f = std::fopen(path, "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
}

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
    state.SetBytesProcessed(state.iterations() * kSize * kSize * 4);
    std::remove(path);
}

void PngDecode(benchmark::State& state) {
    Decode(state, TvPngRead, "bench_image.png", WritePng);
}
void BmpDecode(benchmark::State& state) {
    Decode(state, TvBmpRead, "bench_image.bmp", WriteBmp);
}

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
        TvImage* half = TvImageResize(source, kSize / 2, kSize / 2);
        benchmark::DoNotOptimize(half);
        TvImageDestroy(half);
    }
    // Source bytes filtered.
    state.SetBytesProcessed(state.iterations() * kSize * kSize * 4);
    TvImageDestroy(source);
}

BENCHMARK(PngDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BmpDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(ExpandPalette)->Unit(benchmark::kMillisecond);
BENCHMARK(GammaCorrect)->Unit(benchmark::kMillisecond);
BENCHMARK(ResizeHalf)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
