// Shared pieces of the image, raster and texture tests: a scratch folder
// per test, a plain-text image
// format that test readers decode, and a software raster device behind the
// standard functions that textures use.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/image.h"
#include "engine/core/raster.h"
#include "shell/filesystem.h"
#include "tests/support/data_fixture.h"

namespace tvtest {

// ctest runs the cases of one executable side by side in one folder: each
// case works in a folder of its own, named after it.
class ScratchDir {
  public:
    ScratchDir() {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(info->test_suite_name()) + "." + info->name();
        // Emptied first: files of an earlier run would change what is found.
        std::error_code ignored;
        std::filesystem::remove_all(name, ignored);
        mkdir(name.c_str(), 0755);
        if (chdir(name.c_str()) == 0) entered_ = true;
    }
    ~ScratchDir() {
        if (entered_ && chdir("..") != 0) ADD_FAILURE() << "cannot leave the scratch folder";
    }

  private:
    bool entered_ = false;
};

// Counts image constructions and destructions through a plugin, so tests
// can see that every image made on a path was destroyed again.
struct ImageCensus {
    static inline int constructed = 0, destroyed = 0;
    static TvBool Register() {
        constructed = destroyed = 0;
        return TvImageRegisterPlugin(
                   4, 0xfe01,
                   [](void* o, TvInt32, TvInt32) -> void* {
                       ++constructed;
                       return o;
                   },
                   [](void* o, TvInt32, TvInt32) -> void* {
                       ++destroyed;
                       return o;
                   },
                   nullptr) >= 0;
    }
    static int Live() { return constructed - destroyed; }
};

inline void WriteFile(const std::string& path, const std::string& text) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) mkdir(path.substr(0, slash).c_str(), 0755);
    std::ofstream(path, std::ios::binary) << text;
}

// Text image: "w h r g b a" gives a 32-bit image of one colour; a leading
// "p" gives an 8-bit image whose pixel (x, y) uses palette entry (x + y) % 2,
// entries 0 and 1 being the colour and its half.
inline TvImage* TextImageRead(const char* path) {
    // Through the file-system layer, which knows drive names.
    TvFsFile* handle = TvFsOpen(path, "rb");
    if (!handle) return nullptr;
    char text[256] = {};
    TvFsRead(text, 1, sizeof text - 1, handle);
    TvFsClose(handle);
    std::istringstream file(text);
    std::string kind;
    int w, h, r, g, b, a;
    if (!(file >> kind)) return nullptr;
    const bool palettised = kind == "p";
    if (!palettised)
        w = std::stoi(kind);
    else
        file >> w;
    if (!(file >> h >> r >> g >> b >> a)) return nullptr;
    TvImage* image = TvImageCreate(w, h, palettised ? 8 : 32);
    if (!image || !TvImageAllocatePixels(image)) {
        TvImageDestroy(image);
        return nullptr;
    }
    const TvUInt8 colour[4] = {TvUInt8(r), TvUInt8(g), TvUInt8(b), TvUInt8(a)};
    for (int y = 0; y < h; ++y) {
        TvUInt8* row = image->pixels + y * image->stride;
        for (int x = 0; x < w; ++x) {
            if (palettised)
                row[x] = TvUInt8((x + y) % 2);
            else
                std::memcpy(row + 4 * x, colour, 4);
        }
    }
    if (palettised) {
        std::memcpy(image->palette, colour, 4);
        for (int c = 0; c < 3; ++c)
            image->palette[4 + c] = TvUInt8(colour[c] / 2);
        image->palette[7] = colour[3];
    }
    return image;
}

inline std::string TextImage(int w, int h, int r, int g, int b, int a = 255,
                             bool palettised = false) {
    std::ostringstream s;
    if (palettised) s << "p ";
    s << w << ' ' << h << ' ' << r << ' ' << g << ' ' << b << ' ' << a;
    return s.str();
}

// A raster device in system memory: every raster holds 32-bit pixels for
// each of its levels. Format for an image: the image's size halved while
// larger than maxSize, format 8888 (or the forced format) with the mip flags
// of the request. Creation honours the mip flag with a full chain.
class SoftRasterDevice {
  public:
    struct Level {
        TvInt32 width, height;
        std::vector<TvUInt8> pixels; // 32-bit red, green, blue, alpha
        std::vector<TvUInt8> palette;
    };
    struct Store {
        std::vector<Level> levels;
        TvInt32 locked = -1;
        TvInt32 baseWidth = 0, baseHeight = 0;
    };

    TvInt32 maxSize = 1 << 20;
    TvInt32 forcedFormat = 0;   // 0: 8888
    TvInt32 levelCount = 0;     // mipmapped rasters: this many levels (1 x 1 past the chain)
    std::vector<TvInt32> locks; // every lock number, in order
    std::map<TvRaster*, Store> rasters;

    void Install() {
        current_ = this;
        TvStandardFn* table = TvEngineInstance->standardFuncs;
        table[tvDEV_RASTER_CREATE] = Create;
        table[tvDEV_RASTER_DESTROY] = Destroy;
        table[tvDEV_RASTER_FORMAT_FOR_IMAGE] = FormatForImage;
        table[tvDEV_RASTER_FROM_IMAGE] = FromImage;
        table[tvDEV_IMAGE_FROM_RASTER] = ToImage;
        table[tvDEV_RASTER_LOCK] = Lock;
        table[tvDEV_RASTER_UNLOCK] = Unlock;
        table[tvDEV_MIP_LEVELS] = MipLevels;
    }
    ~SoftRasterDevice() { current_ = nullptr; }

    // Colour of pixel (x, y) of a raster level.
    std::vector<int> Pixel(TvRaster* raster, int level, int x, int y) {
        const Level& l = rasters.at(raster).levels.at(size_t(level));
        const TvUInt8* p = l.pixels.data() + 4 * (y * l.width + x);
        return {p[0], p[1], p[2], p[3]};
    }

  private:
    static inline SoftRasterDevice* current_ = nullptr;

    static TvBool Create(void*, void* in, TvInt32 flags) {
        auto* raster = static_cast<TvRaster*>(in);
        raster->type = TvUInt8(flags & 7);
        raster->flags = TvUInt8(flags & 0xf8);
        raster->format = TvUInt8(flags >> 8);
        raster->depth = (flags & tvRASTERFORMATPAL8) ? 8 : (flags & tvRASTERFORMATPAL4) ? 4 : 32;
        Store store;
        TvInt32 w = raster->width, h = raster->height;
        const bool mipmapped = flags & tvRASTERFORMATMIPMAP;
        for (;;) {
            store.levels.push_back({w, h, std::vector<TvUInt8>(size_t(4 * w * h)), {}});
            const bool more = current_->levelCount
                                  ? TvInt32(store.levels.size()) < current_->levelCount
                                  : !(w == 1 && h == 1);
            if (!mipmapped || !more) break;
            w = w > 1 ? w / 2 : 1;
            h = h > 1 ? h / 2 : 1;
        }
        store.baseWidth = raster->width;
        store.baseHeight = raster->height;
        current_->rasters[raster] = std::move(store);
        return 1;
    }
    static TvBool Destroy(void*, void* in, TvInt32) {
        current_->rasters.erase(static_cast<TvRaster*>(in));
        return 1;
    }
    static TvBool FormatForImage(void* out, void* in, TvInt32 flags) {
        auto* description = static_cast<TvRaster*>(out);
        auto* image = static_cast<TvImage*>(in);
        TvInt32 w = image->width, h = image->height;
        while (w > current_->maxSize || h > current_->maxSize) {
            w = w > 1 ? w / 2 : 1;
            h = h > 1 ? h / 2 : 1;
        }
        const TvInt32 format = current_->forcedFormat ? current_->forcedFormat : tvRASTERFORMAT8888;
        description->width = w;
        description->height = h;
        description->depth = (format & tvRASTERFORMATPAL8) ? 8 : 32;
        description->type = TvUInt8(flags & 7);
        description->format =
            TvUInt8((format | (flags & (tvRASTERFORMATMIPMAP | tvRASTERFORMATAUTOMIPMAP))) >> 8);
        return 1;
    }
    static TvBool FromImage(void* out, void* in, TvInt32) {
        auto* raster = static_cast<TvRaster*>(out);
        auto* image = static_cast<TvImage*>(in);
        Store& store = current_->rasters.at(raster);
        Level& level = store.levels[size_t(store.locked >= 0 ? store.locked : 0)];
        if (image->width != level.width || image->height != level.height) return 0;
        for (TvInt32 y = 0; y < level.height; ++y) {
            for (TvInt32 x = 0; x < level.width; ++x) {
                const TvUInt8* row = image->pixels + y * image->stride;
                const TvUInt8* p = image->depth == 32 ? row + 4 * x : image->palette + 4 * row[x];
                std::memcpy(level.pixels.data() + 4 * (y * level.width + x), p, 4);
            }
        }
        if (image->palette)
            level.palette.assign(image->palette, image->palette + (size_t(4) << image->depth));
        return 1;
    }
    static TvBool ToImage(void* out, void* in, TvInt32) {
        auto* image = static_cast<TvImage*>(out);
        Level& level = current_->rasters.at(static_cast<TvRaster*>(in)).levels[0];
        if (image->depth != 32 || image->width != level.width || image->height != level.height)
            return 0;
        for (TvInt32 y = 0; y < level.height; ++y)
            std::memcpy(image->pixels + y * image->stride,
                        level.pixels.data() + 4 * y * level.width, size_t(4 * level.width));
        return 1;
    }
    static TvBool Lock(void* out, void* in, TvInt32 number) {
        auto* raster = static_cast<TvRaster*>(in);
        current_->locks.push_back(number);
        Store& store = current_->rasters.at(raster);
        const TvInt32 level = number >> 8;
        if (level >= TvInt32(store.levels.size())) return 0;
        store.locked = level;
        raster->width = store.levels[size_t(level)].width;
        raster->height = store.levels[size_t(level)].height;
        raster->stride = 4 * raster->width;
        raster->lockedPixels = store.levels[size_t(level)].pixels.data();
        *static_cast<TvUInt8**>(out) = raster->lockedPixels;
        return 1;
    }
    static TvBool Unlock(void*, void* in, TvInt32) {
        auto* raster = static_cast<TvRaster*>(in);
        Store& store = current_->rasters.at(raster);
        store.locked = -1;
        raster->width = store.baseWidth;
        raster->height = store.baseHeight;
        raster->lockedPixels = nullptr;
        return 1;
    }
    static TvBool MipLevels(void* out, void* in, TvInt32) {
        *static_cast<TvInt32*>(out) =
            TvInt32(current_->rasters.at(static_cast<TvRaster*>(in)).levels.size());
        return 1;
    }
};

} // namespace tvtest
