// Images: memory, depth conversion, masks, gamma, the format registry, the
// search path and reading by name.
#include "engine/core/image.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "engine/core/core_modules.h"
#include "engine/core/stream.h"
#include "engine/core/raster.h"

namespace {

// Allocation hints for image structs and pixel blocks, format entries, the path string and the
// scratch buffer.
constexpr TvUInt32 kImageHint = TvHint(tvHINTOBJECT, tvCHUNKIMAGE);
constexpr TvUInt32 kFormatHint = TvHint(tvHINTOBJECT, tvID_IMAGEMODULE);
constexpr TvUInt32 kPathHint = TvHint(tvHINTGROWABLE | tvHINTENGINE, tvID_IMAGEMODULE);
constexpr TvUInt32 kScratchHint = TvHint(tvHINTGROWABLE | tvHINTENGINE, tvCHUNKIMAGE);
// Starting size in bytes for both the path string and the scratch buffer; each grows only on
// demand and never shrinks.
constexpr TvInt32 kInitialCapacity = 256;
constexpr size_t kExtensionField = 20; // '.', 18 characters, terminator
// Fixed size for name buffers built on the stack, terminator included, so a name may hold at most
// 255 characters.
constexpr size_t kNameBuffer = 256;
// Pixel blocks stay addressable with 32-bit sizes.
constexpr TvInt64 kMaxBlock = 0x7fffffff;

// One registered image format; entries form a singly linked list with the most recently registered
// first. Both extension fields hold the dot-prefixed form, one lower-case and one upper-case, so
// lookups can compare exactly.
struct FormatEntry {
    char lower[kExtensionField];
    char upper[kExtensionField];
    TvImageReader reader;
    TvImageWriter writer;
    FormatEntry* next;
};

// Per-engine state, stored in the engine's module area at imageOffset and reached only through
// Data(). The path and scratch pointers are heap blocks whose sizes are tracked in the capacity
// fields next to them.
struct ImageModuleData {
    TvFreeList* imageFreeList;
    char* path;
    TvInt32 pathCapacity;
    TvUInt8 forwardGamma[256];
    TvUInt8 inverseGamma[256];
    TvReal gamma;
    char* scratch;
    TvInt32 scratchCapacity;
    TvFreeList* formatFreeList;
    FormatEntry* formats;
};
// The module area reserved for images must hold this struct; the build fails otherwise.
static_assert(sizeof(ImageModuleData) <= tvmodule::kImageSize);

// Set by ImageOpen before anything calls Data(), so no function here may run before the module is
// opened.
TvInt32 imageOffset = 0;
// Extra per-image space that plugins register; its size is the full block size of each TvImage
// taken from the free list.
TvPluginRegistry imageRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvImage));
// When set, TvImagePalettise uses this instead of the exact palettiser below.
TvImagePalettiseFn palettiser = nullptr;

ImageModuleData* Data() {
    return TvEngineModule<ImageModuleData>(imageOffset);
}

void Raise(TvUInt32 code) {
    TvErrorRaise(0, code);
}

// Only depths 4 and 8 carry a palette; 32 is the only unpalettised depth that the conversions here
// accept.
bool Palettised(TvInt32 depth) {
    return depth == 4 || depth == 8;
}

TvInt32 PaletteEntries(TvInt32 depth) {
    return Palettised(depth) ? 1 << depth : 0;
}

// The palette entry for an index; indices wrap at the palette's size.
const TvUInt8* Entry(const TvImage* image, TvUInt8 index) {
    // Entries are four bytes. At depth 4 the mask is 15, so an index byte of 0x13 reads entry 3 at
    // offset 12; at depth 8 the mask is 255 and every byte is in range.
    return image->palette + 4 * (index & (PaletteEntries(image->depth) - 1));
}

// Maps only ASCII letters; every other byte, including bytes above 127, passes through unchanged.
TvUInt8 Ascii(char c, bool upper) {
    if (upper && c >= 'a' && c <= 'z') return TvUInt8(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') return TvUInt8(c - 'A' + 'a');
    return TvUInt8(c);
}

// Writes a dot and then the extension in one case into a kExtensionField buffer; "png" becomes
// ".png" or ".PNG". Characters past the eighteenth are dropped, and a dot already leading the
// argument is kept after the added one.
void ExtensionForm(char* field, const char* extension, bool upper) {
    field[0] = '.';
    size_t i = 0;
    for (; i < kExtensionField - 2 && extension[i]; ++i)
        field[i + 1] = char(Ascii(extension[i], upper));
    field[i + 1] = '\0';
}

// Grows the scratch buffer to hold `bytes`.
char* Scratch(size_t bytes) {
    ImageModuleData* data = Data();
    // The buffer only grows, to exactly the size asked for, and the returned pointer may change on
    // a grow, so a caller must not keep a pointer from an earlier call.
    if (bytes > size_t(data->scratchCapacity)) {
        if (bytes > size_t(kMaxBlock)) {
            Raise(TvErrorCode(tvERROUTOFMEMORY, bytes));
            return nullptr;
        }
        auto* grown = static_cast<char*>(TvRealloc(data->scratch, bytes, kScratchHint));
        if (!grown) {
            Raise(TvErrorCode(tvERROUTOFMEMORY, bytes));
            return nullptr;
        }
        data->scratch = grown;
        data->scratchCapacity = TvInt32(bytes);
    }
    return data->scratch;
}

// Only a drive letter with a colon or a leading backslash counts; a name starting with '/' is
// searched along the path.
bool IsAbsolute(const char* name) {
    const char c = name[0];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return (letter && name[1] == ':') || c == '\\';
}

// Tries `name` against each element of the search path (or alone when it is
// absolute or the path is empty). The candidate is built in the scratch
// buffer with `extra` spare bytes after it; `attempt` answers true to stop.
// Returns true when an attempt stopped the search.
template <typename Attempt> bool PathSearch(const char* name, size_t extra, Attempt attempt) {
    ImageModuleData* data = Data();
    const size_t nameLength = std::strlen(name);
    // A null path counts as empty; then, as for absolute names, the name is tried once, as given.
    const char* path = data->path ? data->path : "";
    if (IsAbsolute(name) || path[0] == '\0') {
        char* candidate = Scratch(nameLength + extra + 1);
        if (!candidate) return false;
        std::memcpy(candidate, name, nameLength + 1);
        return attempt(candidate, nameLength);
    }
    const char* element = path;
    for (;;) {
        const char* end = std::strchr(element, ';');
        // Elements are split on ';' and the name is appended with no separator, so with a path of
        // "a\\;b\\" the name "x.png" is tried as "a\\x.png" then "b\\x.png"; an empty element
        // tries the bare name.
        const size_t elementLength = end ? size_t(end - element) : std::strlen(element);
        // Reading the path again after a grow: Scratch never moves it.
        char* candidate = Scratch(elementLength + nameLength + extra + 1);
        if (!candidate) return false;
        std::memcpy(candidate, element, elementLength);
        // The name is copied with its terminator; the `extra` bytes beyond it stay free for the
        // attempt to write into.
        std::memcpy(candidate + elementLength, name, nameLength + 1);
        if (attempt(candidate, elementLength + nameLength)) return true;
        if (!end) return false;
        element = end + 1;
    }
}

// The extension of a file name ("." included), or null.
const char* FileExtension(const char* name) {
    // Only the part after the last ':', then '/', then '\\' is searched, so a dot in a directory
    // name is never taken: "C:\\a.b\\tex" gives null, "C:\\a\\tex.png" gives ".png".
    const char* start = name;
    if (const char* colon = std::strrchr(start, ':')) start = colon + 1;
    if (const char* slash = std::strrchr(start, '/')) start = slash + 1;
    if (const char* backslash = std::strrchr(start, '\\')) start = backslash + 1;
    return std::strrchr(start, '.');
}

// Copies a name into a 256-byte buffer, cutting it with 0x8000001e.
void CopyName(char* buffer, const char* name) {
    const size_t length = std::strlen(name);
    // An over-long name is cut to 255 characters after raising the error, and the caller still
    // goes on with the cut name.
    if (length >= kNameBuffer) {
        Raise(TvErrorCode(tvERRNAMETOOLONG, name));
        std::memcpy(buffer, name, kNameBuffer - 1);
        buffer[kNameBuffer - 1] = '\0';
    } else {
        std::memcpy(buffer, name, length + 1);
    }
}

// Appends within a 256-byte buffer; false (0x8000001e) when it would not fit.
bool AppendName(char* buffer, const char* tail) {
    const size_t length = std::strlen(buffer), tailLength = std::strlen(tail);
    // The buffer is left unchanged when the tail does not fit.
    if (length + tailLength >= kNameBuffer) {
        Raise(TvErrorCode(tvERRNAMETOOLONG, tail));
        return false;
    }
    std::memcpy(buffer + length, tail, tailLength + 1);
    return true;
}

// Names without a registered extension get the one under which they exist.
bool CompleteName(char* buffer, const char* name) {
    // The candidates tried are the copied name plus each registered extension in both cases, along
    // the search path; when none exists the name is kept as given and true is returned.
    CopyName(buffer, name);
    const char* extension = TvImageFindFileExtension(buffer);
    return !extension || AppendName(buffer, extension);
}

// Replaces the image's pixel block by a new one of `depth` (cleared).
TvUInt8* NewBlock(TvImage* image, TvInt32 depth, TvInt32* stride) {
    *stride = TvImageStrideOf(image->width, depth);
    // A negative stride means the width or depth is out of range or the row would pass kMaxBlock.
    if (*stride < 0) {
        Raise(TvErrorCode(tvERROUTOFMEMORY, image->width));
        return nullptr;
    }
    // Palettised blocks keep their palette right after the last row: depth 8 with stride 8 and
    // height 4 gives 32 pixel bytes plus 1024 palette bytes.
    const TvInt64 bytes = TvInt64(*stride) * image->height + 4 * PaletteEntries(depth);
    if (bytes > kMaxBlock) {
        Raise(TvErrorCode(tvERROUTOFMEMORY, bytes));
        return nullptr;
    }
    // Zero-filled, so pixels start at index 0 or transparent black and unused palette entries are
    // zero.
    auto* block = static_cast<TvUInt8*>(TvCalloc(1, size_t(bytes), kImageHint));
    if (!block) Raise(TvErrorCode(tvERROUTOFMEMORY, bytes));
    return block;
}

// The old block is freed only when this module allocated it; pixel memory set up elsewhere is left
// to its owner. The palette pointer is recomputed from the new block, so it must follow NewBlock's
// layout.
void AdoptBlock(TvImage* image, TvUInt8* block, TvInt32 depth, TvInt32 stride) {
    if (image->flags & tvIMAGEALLOCATED) TvFree(image->pixels);
    image->pixels = block;
    image->depth = depth;
    image->stride = stride;
    image->palette = Palettised(depth) ? block + TvInt64(stride) * image->height : nullptr;
    image->flags |= tvIMAGEALLOCATED;
}

bool HasPixels(const TvImage* image) {
    // A palettised image needs its palette as well as its pixels, since every read goes through
    // Entry.
    if (!image->pixels || (Palettised(image->depth) && !image->palette)) {
        Raise(TvErrorCode(tvERRNULLARGUMENT, "pixels"));
        return false;
    }
    return true;
}

// Exact palette: every distinct colour gets an entry, in order of first use.
// Fails without recording anything when there are too many colours.
TvBool ExactPalettise(TvImage** images, TvInt32 count, TvInt32 depth) {
    if (!Palettised(depth)) {
        Raise(TvErrorCode(tvERRIMAGECONVERT, depth));
        return 0;
    }
    // The whole first pass only collects colours, so when they exceed the limit the function
    // returns before any image is touched.
    const TvInt32 limit = 1 << depth;
    constexpr TvUInt32 kSlots = 1024; // a power of two, over twice the largest palette
    TvUInt32 keys[kSlots];
    TvUInt8 used[kSlots] = {};
    TvUInt8 index[kSlots];
    TvUInt8 palette[256 * 4];
    TvInt32 colours = 0;
    auto slotOf = [&](TvUInt32 colour) {
        TvUInt32 slot = (colour * 2654435761u) >> 22; // top 10 bits
        // Linear probing that wraps at the table's end; with at most 256 keys in 1024 slots a free
        // or matching slot is always found.
        while (used[slot] && keys[slot] != colour)
            slot = (slot + 1) & (kSlots - 1);
        return slot;
    };
    auto colourAt = [](const TvImage* image, TvInt32 x, TvInt32 y) {
        const TvUInt8* row = image->pixels + TvInt64(y) * image->stride;
        // The colour is all four bytes, alpha included, so pixels differing only in alpha get
        // separate entries; palettised sources are read through their own palettes.
        const TvUInt8* p = image->depth == 32 ? row + 4 * x : Entry(image, row[x]);
        TvUInt32 colour;
        std::memcpy(&colour, p, 4);
        return colour;
    };
    for (TvInt32 i = 0; i < count; ++i) {
        const TvImage* image = images[i];
        if (image->depth != 32 && !Palettised(image->depth)) {
            Raise(TvErrorCode(tvERRIMAGECONVERT, image->depth));
            return 0;
        }
        if (!HasPixels(image)) return 0;
        for (TvInt32 y = 0; y < image->height; ++y) {
            for (TvInt32 x = 0; x < image->width; ++x) {
                const TvUInt32 colour = colourAt(image, x, y);
                const TvUInt32 slot = slotOf(colour);
                if (used[slot]) continue;
                // A new colour when the palette is already full: 17 distinct colours at depth 4
                // fail here.
                if (colours == limit) return 0;
                used[slot] = 1;
                keys[slot] = colour;
                index[slot] = TvUInt8(colours);
                std::memcpy(palette + 4 * colours, &colour, 4);
                ++colours;
            }
        }
    }
    // Second pass: each pixel's colour is looked up again, and every one was entered in the first
    // pass, so index[] is always set for it.
    for (TvInt32 i = 0; i < count; ++i) {
        TvImage* image = images[i];
        TvInt32 stride;
        TvUInt8* block = NewBlock(image, depth, &stride);
        if (!block) return 0;
        for (TvInt32 y = 0; y < image->height; ++y) {
            TvUInt8* out = block + TvInt64(y) * stride;
            for (TvInt32 x = 0; x < image->width; ++x)
                out[x] = index[slotOf(colourAt(image, x, y))];
        }
        // Only the used entries are copied; the rest keep the zeros from NewBlock.
        std::memcpy(block + TvInt64(stride) * image->height, palette, size_t(4 * colours));
        AdoptBlock(image, block, depth, stride);
    }
    return 1;
}

} // namespace

// ---- Module --------------------------------------------------------------------------

namespace tvmodule {

// Must run before any other function here, since it sets the offset that Data() reads. On any
// failed allocation it releases what was made through ImageClose and returns null.
void* ImageOpen(void* engine, TvInt32 offset, TvInt32) {
    imageOffset = offset;
    ImageModuleData* data = Data();
    *data = ImageModuleData{};
    // The image block size is read from the plugin registry once, here, so it reflects only
    // plugins registered by this point.
    data->imageFreeList =
        TvFreeListCreate(imageRegistry.size, 128, 0, TvHint(tvHINTENGINE, tvCHUNKIMAGE));
    data->formatFreeList =
        TvFreeListCreate(sizeof(FormatEntry), 128, 0, TvHint(tvHINTENGINE, tvID_IMAGEMODULE));
    data->path = static_cast<char*>(TvMalloc(kInitialCapacity, kPathHint));
    data->scratch = static_cast<char*>(TvMalloc(kInitialCapacity, kScratchHint));
    if (!data->imageFreeList || !data->formatFreeList || !data->path || !data->scratch) {
        ImageClose(engine, offset, 0);
        Raise(TvErrorCode(tvERROUTOFMEMORY, "image module"));
        return nullptr;
    }
    // The path starts empty, so names are tried as given until TvImageSetPath is called.
    data->path[0] = '\0';
    data->pathCapacity = kInitialCapacity;
    data->scratchCapacity = kInitialCapacity;
    // Fills both gamma tables for a gamma of 1.
    TvImageSetGamma(1.0f);
    return engine;
}

// Tolerates a partly opened module: each resource is checked before release, and format entries go
// back before their free list is destroyed.
void* ImageClose(void* engine, TvInt32, TvInt32) {
    ImageModuleData* data = Data();
    if (data->scratch) TvFree(data->scratch);
    if (data->path) TvFree(data->path);
    for (FormatEntry* entry = data->formats; entry;) {
        FormatEntry* next = entry->next;
        TvFreeListGiveBack(data->formatFreeList, entry);
        entry = next;
    }
    if (data->formatFreeList) TvFreeListDestroy(data->formatFreeList);
    if (data->imageFreeList) TvFreeListDestroy(data->imageFreeList);
    *data = ImageModuleData{};
    return engine;
}

void ImageSetGamma(TvReal gamma) {
    TvImageSetGamma(gamma);
}

} // namespace tvmodule

// ---- Images and their memory -------------------------------------------------------------

TvInt32 TvImageStrideOf(TvInt32 width, TvInt32 depth) {
    // Returns -1 for bad arguments or a row over kMaxBlock; NewBlock turns that into an
    // out-of-memory error.
    if (width <= 0 || depth <= 0 || depth > 32) return -1;
    // Bytes per pixel are the depth rounded up to whole bytes, so depth 4 also takes one byte per
    // pixel; rows are padded to four bytes. Width 5 at depth 8 gives 5, padded to 8; width 3 at
    // depth 32 gives 12.
    const TvInt64 stride = ((TvInt64(depth) + 7) / 8 * width + 3) & ~TvInt64(3);
    return stride > kMaxBlock ? -1 : TvInt32(stride);
}

// Only the struct is created; pixels stay null until TvImageAllocatePixels or a caller sets them.
TvImage* TvImageCreate(TvInt32 width, TvInt32 height, TvInt32 depth) {
    if (width <= 0 || height <= 0 || depth <= 0 || depth > 32) {
        Raise(TvErrorCode(tvERRBADVALUE, width, height, depth));
        return nullptr;
    }
    auto* image = static_cast<TvImage*>(TvFreeListTake(Data()->imageFreeList, kImageHint));
    if (!image) return nullptr;
    *image = TvImage{0, width, height, depth, 0, nullptr, nullptr};
    // If a plugin constructor fails, the block goes straight back to the free list and null is
    // returned.
    if (!TvPluginRegistryConstruct(&imageRegistry, image)) {
        TvFreeListGiveBack(Data()->imageFreeList, image);
        return nullptr;
    }
    return image;
}

// A null image is accepted and reports success. Plugin destructors run before the pixels are
// freed.
TvBool TvImageDestroy(TvImage* image) {
    if (!image) return 1;
    TvPluginRegistryDestruct(&imageRegistry, image);
    TvImageFreePixels(image);
    TvFreeListGiveBack(Data()->imageFreeList, image);
    return 1;
}

// Any block the image already owned is freed and replaced by a zero-filled one of the image's
// current size and depth.
TvImage* TvImageAllocatePixels(TvImage* image) {
    TvInt32 stride;
    TvUInt8* block = NewBlock(image, image->depth, &stride);
    if (!block) return nullptr;
    AdoptBlock(image, block, image->depth, stride);
    return image;
}

// Only memory owned by the image is freed; the pointers are cleared either way.
TvImage* TvImageFreePixels(TvImage* image) {
    if (image->flags & tvIMAGEALLOCATED) TvFree(image->pixels);
    image->pixels = nullptr;
    image->palette = nullptr;
    image->flags &= ~tvIMAGEALLOCATED;
    return image;
}

// Both images must already have pixels of their own depth; this converts into the destination's
// block and never allocates.
TvImage* TvImageCopy(TvImage* destination, const TvImage* source) {
    if (destination->width != source->width || destination->height != source->height) {
        Raise(TvErrorCode(tvERRIMAGESIZE, "copy"));
        return nullptr;
    }
    const TvInt32 from = source->depth, to = destination->depth;
    // The accepted pairs are equal palettised or 32-bit depths, 4 to 8, and either palettised
    // depth to 32.
    const bool same = from == to && (Palettised(from) || from == 32);
    if (!same && !(from == 4 && to == 8) && !(Palettised(from) && to == 32)) {
        Raise(TvErrorCode(tvERRIMAGECONVERT, from, to));
        return nullptr;
    }
    if (!HasPixels(source) || !HasPixels(destination)) return nullptr;
    const TvInt32 w = source->width;
    if (same && Palettised(from))
        std::memcpy(destination->palette, source->palette, size_t(4 * PaletteEntries(from)));
    for (TvInt32 y = 0; y < source->height; ++y) {
        const TvUInt8* in = source->pixels + TvInt64(y) * source->stride;
        TvUInt8* out = destination->pixels + TvInt64(y) * destination->stride;
        if (to == 32 && from != 32) {
            for (TvInt32 x = 0; x < w; ++x)
                std::memcpy(out + 4 * x, Entry(source, in[x]), 4);
        } else {
            // Both palettised depths store one byte per pixel, so indices copy byte for byte, and
            // 32-bit rows copy four bytes per pixel; row padding is skipped.
            std::memcpy(out, in, size_t(w) * (from == 32 ? 4 : 1));
        }
    }
    // Only the gamma-corrected flag follows the source; the destination's other flags stay.
    destination->flags =
        (destination->flags & ~tvIMAGEGAMMACORRECTED) | (source->flags & tvIMAGEGAMMACORRECTED);
    return destination;
}

// Returns the image unchanged when already 32-bit. Otherwise each index is expanded through the
// palette into a new block, which then replaces the old pixels and palette.
TvImage* TvImageConvertTo32(TvImage* image) {
    if (image->depth == 32) return image;
    if (!Palettised(image->depth)) {
        Raise(TvErrorCode(tvERRIMAGECONVERT, image->depth));
        return nullptr;
    }
    if (!HasPixels(image)) return nullptr;
    TvInt32 stride;
    TvUInt8* block = NewBlock(image, 32, &stride);
    if (!block) return nullptr;
    for (TvInt32 y = 0; y < image->height; ++y) {
        const TvUInt8* in = image->pixels + TvInt64(y) * image->stride;
        TvUInt8* out = block + TvInt64(y) * stride;
        for (TvInt32 x = 0; x < image->width; ++x)
            std::memcpy(out + 4 * x, Entry(image, in[x]), 4);
    }
    AdoptBlock(image, block, 32, stride);
    return image;
}

// Sets each alpha byte to the largest of the first three bytes, so a pixel (10, 200, 30) gets
// alpha 200. For palettised images only the palette entries change.
TvImage* TvImageMakeMask(TvImage* image) {
    auto mask = [](TvUInt8* p) {
        TvUInt8 m = p[0] > p[1] ? p[0] : p[1];
        p[3] = m > p[2] ? m : p[2];
    };
    if (Palettised(image->depth)) {
        if (!HasPixels(image)) return nullptr;
        for (TvInt32 i = 0; i < PaletteEntries(image->depth); ++i)
            mask(image->palette + 4 * i);
    } else if (image->depth == 32) {
        if (!HasPixels(image)) return nullptr;
        for (TvInt32 y = 0; y < image->height; ++y) {
            TvUInt8* row = image->pixels + TvInt64(y) * image->stride;
            for (TvInt32 x = 0; x < image->width; ++x)
                mask(row + 4 * x);
        }
    } else {
        Raise(TvErrorCode(tvERRIMAGECONVERT, image->depth));
        return nullptr;
    }
    return image;
}

// The image is converted to 32 bits in place before alpha is written, so on success it is 32-bit
// even if it started palettised; the mask keeps its depth and only its alpha bytes are read.
TvImage* TvImageApplyMask(TvImage* image, const TvImage* mask) {
    if (image->width != mask->width || image->height != mask->height) {
        Raise(TvErrorCode(tvERRIMAGESIZE, "mask"));
        return nullptr;
    }
    if ((mask->depth != 32 && !Palettised(mask->depth)) ||
        (image->depth != 32 && !Palettised(image->depth))) {
        Raise(TvErrorCode(tvERRIMAGECONVERT, image->depth, mask->depth));
        return nullptr;
    }
    if (!HasPixels(mask) || !TvImageConvertTo32(image)) return nullptr;
    for (TvInt32 y = 0; y < image->height; ++y) {
        TvUInt8* out = image->pixels + TvInt64(y) * image->stride;
        const TvUInt8* in = mask->pixels + TvInt64(y) * mask->stride;
        for (TvInt32 x = 0; x < image->width; ++x)
            out[4 * x + 3] = mask->depth == 32 ? in[4 * x + 3] : Entry(mask, in[x])[3];
    }
    return image;
}

// ---- Gamma ---------------------------------------------------------------------------------

TvBool TvImageSetGamma(TvReal gamma) {
    ImageModuleData* data = Data();
    data->gamma = gamma;
    // Entry 0 is set by hand so both tables map 0 to 0 for any gamma, where pow would give 1 or
    // infinity for a gamma of 0 or below.
    data->forwardGamma[0] = data->inverseGamma[0] = 0;
    // Out-of-range results (a gamma of 0 or below) are clamped to the byte.
    auto toByte = [](double v) -> TvUInt8 {
        v = 255.0 * v + 0.5;
        if (!(v > 0.0)) return 0;
        return v >= 255.0 ? 255 : TvUInt8(v);
    };
    for (int i = 1; i < 256; ++i) {
        // i times this factor is close to i / 255, so index 255 maps near 1.0.
        const double x = TvReal(i * 0.003921569f);
        // The forward table raises to 1/gamma, the inverse to gamma. With gamma 2, index 128 gives
        // x ≈ 0.502: forward ≈ 0.709, so 181; inverse ≈ 0.252, so 64.
        data->forwardGamma[i] = toByte(std::pow(x, 1.0 / double(gamma)));
        data->inverseGamma[i] = toByte(std::pow(x, double(gamma)));
    }
    return 1;
}

const TvUInt8* TvImageGetGammaTable(void) {
    return Data()->forwardGamma;
}
const TvUInt8* TvImageGetInverseGammaTable(void) {
    return Data()->inverseGamma;
}

// Maps the first three bytes of each pixel, or of each palette entry, through the forward table;
// alpha is left alone. The flag is only set here, not checked beforehand, so each call corrects
// again.
TvImage* TvImageGammaCorrect(TvImage* image) {
    const TvUInt8* table = Data()->forwardGamma;
    auto correct = [table](TvUInt8* p) {
        p[0] = table[p[0]];
        p[1] = table[p[1]];
        p[2] = table[p[2]];
    };
    if (Palettised(image->depth)) {
        if (!image->palette) {
            Raise(TvErrorCode(tvERRNULLARGUMENT, "palette"));
            return nullptr;
        }
        for (TvInt32 i = 0; i < PaletteEntries(image->depth); ++i)
            correct(image->palette + 4 * i);
    } else if (image->depth == 32) {
        if (!image->pixels) {
            Raise(TvErrorCode(tvERRNULLARGUMENT, "pixels"));
            return nullptr;
        }
        for (TvInt32 y = 0; y < image->height; ++y) {
            TvUInt8* row = image->pixels + TvInt64(y) * image->stride;
            for (TvInt32 x = 0; x < image->width; ++x)
                correct(row + 4 * x);
        }
    } else {
        Raise(TvErrorCode(tvERRIMAGEDEPTH, image->depth));
        return nullptr;
    }
    image->flags |= tvIMAGEGAMMACORRECTED;
    return image;
}

// ---- Formats, the search path and reading
// ---------------------------------------------------------

const char* TvImageSetPath(const char* path) {
    // The string is copied into module storage, and the caller's pointer, not the stored copy, is
    // returned.
    if (!path) {
        Raise(TvErrorCode(tvERRNULLARGUMENT, "path"));
        return nullptr;
    }
    ImageModuleData* data = Data();
    const size_t length = std::strlen(path);
    // Storage only grows; a shorter path reuses the current block.
    if (length + 1 > size_t(data->pathCapacity)) {
        if (length + 1 > size_t(kMaxBlock)) {
            Raise(TvErrorCode(tvERROUTOFMEMORY, length));
            return nullptr;
        }
        auto* grown = static_cast<char*>(TvRealloc(data->path, length + 1, kPathHint));
        if (!grown) {
            Raise(TvErrorCode(tvERROUTOFMEMORY, length));
            return nullptr;
        }
        data->path = grown;
        data->pathCapacity = TvInt32(length + 1);
    }
    std::memcpy(data->path, path, length + 1);
    return path;
}

const char* TvImageGetPath(void) {
    return Data()->path;
}

// Lookup is by the lower-case form, so "PNG" and "png" name the same entry. For an existing entry
// only a non-null reader or writer replaces the old one; a new entry goes at the head of the list
// and is searched first.
TvBool TvImageRegisterFormat(const char* extension, TvImageReader reader, TvImageWriter writer) {
    if (!extension) {
        Raise(TvErrorCode(tvERRNULLARGUMENT, "extension"));
        return 0;
    }
    ImageModuleData* data = Data();
    char lower[kExtensionField];
    ExtensionForm(lower, extension, false);
    for (FormatEntry* entry = data->formats; entry; entry = entry->next) {
        if (std::strcmp(entry->lower, lower) == 0) {
            if (reader) entry->reader = reader;
            if (writer) entry->writer = writer;
            return 1;
        }
    }
    auto* entry = static_cast<FormatEntry*>(TvFreeListTake(data->formatFreeList, kFormatHint));
    if (!entry) return 0;
    std::memcpy(entry->lower, lower, sizeof lower);
    ExtensionForm(entry->upper, extension, true);
    entry->reader = reader;
    entry->writer = writer;
    entry->next = data->formats;
    data->formats = entry;
    return 1;
}

// Returns null with no error raised when the name has no extension, no format matches, or the
// format has no reader.
TvImage* TvImageRead(const char* fileName) {
    if (!fileName) {
        Raise(TvErrorCode(tvERRNULLARGUMENT, "file name"));
        return nullptr;
    }
    const char* extension = FileExtension(fileName);
    if (!extension) return nullptr;
    // The extension must match one of the stored forms exactly, so ".png" and ".PNG" match but
    // ".Png" matches neither.
    const FormatEntry* format = Data()->formats;
    while (format && std::strcmp(format->lower, extension) != 0 &&
           std::strcmp(format->upper, extension) != 0)
        format = format->next;
    if (!format || !format->reader) return nullptr;
    TvImage* image = nullptr;
    const TvImageReader reader = format->reader;
    // Each path candidate that exists is handed to the reader; a null result moves the search on
    // to the next element.
    PathSearch(fileName, 0, [&](const char* candidate, size_t) {
        if (TvEngineGetFileFuncs()->exists(candidate)) image = reader(candidate);
        return image != nullptr;
    });
    return image;
}

// The returned pointer is to a stored extension form inside a format entry, not to a copy.
const char* TvImageFindFileExtension(const char* name) {
    if (!name) return nullptr;
    const char* found = nullptr;
    // kExtensionField spare bytes make room for the longest stored form and its terminator after
    // the name.
    PathSearch(name, kExtensionField, [&](char* candidate, size_t length) {
        for (const FormatEntry* f = Data()->formats; f; f = f->next) {
            for (const char* form : {f->lower, f->upper}) {
                // Each form overwrites the last one at the same position, so the candidate holds
                // one extension at a time; formats are tried newest first, lower case before
                // upper.
                std::memcpy(candidate + length, form, std::strlen(form) + 1);
                if (TvEngineGetFileFuncs()->exists(candidate)) {
                    found = form;
                    return true;
                }
            }
        }
        return false;
    });
    return found;
}

// An absent or empty mask name returns the image read without a mask.
TvImage* TvImageReadMasked(const char* fileName, const char* maskFileName) {
    TvImage* image = TvImageRead(fileName);
    if (!image) return nullptr;
    if (!maskFileName || !maskFileName[0]) return image;
    TvImage* mask = TvImageRead(maskFileName);
    if (mask && TvImageMakeMask(mask) && TvImageApplyMask(image, mask)) {
        TvImageDestroy(mask);
        return image;
    }
    // Reached when the mask could not be read or applied; both images are destroyed,
    // TvImageDestroy accepting a null mask.
    TvImageDestroy(mask);
    TvImageDestroy(image);
    return nullptr;
}

// Both names are first completed with the extension under which the file exists, then read and
// masked. When the caller leaves a width or height of 0, TvImageFindRasterFormat chooses all four
// outputs from the image.
TvImage* TvImageReadForRaster(const char* name, const char* maskName, TvInt32 rasterFlags,
                              TvInt32* width, TvInt32* height, TvInt32* depth, TvInt32* format) {
    if (!name || !width || !height || !depth || !format) {
        Raise(TvErrorCode(tvERRNULLARGUMENT, "read for raster"));
        return nullptr;
    }
    char nameBuffer[kNameBuffer], maskBuffer[kNameBuffer];
    const bool masked = maskName && maskName[0];
    if (!CompleteName(nameBuffer, name) || (masked && !CompleteName(maskBuffer, maskName)))
        return nullptr;
    TvImage* image = TvImageReadMasked(nameBuffer, masked ? maskBuffer : nullptr);
    if (!image) return nullptr;
    if ((*width == 0 || *height == 0) &&
        !TvImageFindRasterFormat(image, rasterFlags, width, height, depth, format)) {
        TvImageDestroy(image);
        Raise(TvErrorCode(tvERRIMAGECONVERT, "no raster format"));
        return nullptr;
    }
    // An image that already has the wanted size is returned as read, at its own depth.
    if (image->width == *width && image->height == *height) return image;
    const TvInt32 originalDepth = image->depth;
    // The original is destroyed whatever happens, because the resize made a separate image.
    TvImage* resized = TvImageConvertTo32(image) ? TvImageResize(image, *width, *height) : nullptr;
    TvImageDestroy(image);
    if (!resized) return nullptr;
    // A palettised source goes back to a palette; when the colours do not
    // fit one, the 32-bit image serves, since every raster takes those.
    if (Palettised(originalDepth)) TvImagePalettise(&resized, 1, originalDepth);
    return resized;
}

// ---- Resampling and palettes ---------------------------------------------------------

namespace {

// Source columns (or rows) under one destination pixel's footprint, and the
// fraction of each one that the footprint covers, in 16.16 units.
struct Footprint {
    TvInt32 first, last;
    TvInt64 start, end; // first and last covered unit
};

// Positions are in 16.16 fixed point: with `step` source units per destination pixel, pixel i
// covers units i*step through the end unit, and first and last are clamped to the source. With
// step 131072 (4 source pixels into 2), pixel 1 covers units 131072 to 262143, source pixels 2 and
// 3.
Footprint FootprintOf(TvInt32 i, TvInt64 step, TvInt32 sourceSize) {
    Footprint f;
    f.start = TvInt64(i) * step;
    // A step of 0 or 1 would give an empty span, so the span is at least one unit.
    f.end = f.start + (step > 1 ? step - 1 : 1);
    f.first = TvInt32(f.start >> 16);
    f.last = TvInt32(f.end >> 16);
    if (f.first > sourceSize - 1) f.first = sourceSize - 1;
    if (f.last > sourceSize - 1) f.last = sourceSize - 1;
    return f;
}

// The overlap of the footprint with one source pixel, in pixels. For the footprint above, pixel 2
// gets 1.0 and pixel 3 gets 65535/65536, since the end unit serves as the upper limit here.
double Coverage(const Footprint& f, TvInt32 pixel) {
    const TvInt64 lo = f.start > (TvInt64(pixel) << 16) ? f.start : TvInt64(pixel) << 16;
    const TvInt64 hi = f.end < (TvInt64(pixel + 1) << 16) ? f.end : TvInt64(pixel + 1) << 16;
    return hi > lo ? double(hi - lo) / 65536.0 : 0.0;
}

} // namespace

// Area-weighted box filter over 32-bit images of any sizes; each of the four bytes, alpha
// included, is averaged on its own. Upscaling works too: 2 source pixels into 4 gives step 32768,
// and pixel 1 covers about half of source pixel 0 only.
TvImage* TvImageResample(TvImage* destination, const TvImage* source) {
    if (destination->depth != 32 || source->depth != 32) {
        Raise(TvErrorCode(tvERRIMAGECONVERT, "resample"));
        return nullptr;
    }
    if (!HasPixels(destination) || !HasPixels(source)) return nullptr;
    destination->flags |= source->flags & tvIMAGEGAMMACORRECTED;
    // The source-to-destination ratio in 16.16 fixed point, truncated.
    const TvInt64 sx = TvInt64(double(source->width) / destination->width * 65536.0);
    const TvInt64 sy = TvInt64(double(source->height) / destination->height * 65536.0);
    for (TvInt32 y = 0; y < destination->height; ++y) {
        const Footprint fy = FootprintOf(y, sy, source->height);
        TvUInt8* out = destination->pixels + TvInt64(y) * destination->stride;
        for (TvInt32 x = 0; x < destination->width; ++x) {
            const Footprint fx = FootprintOf(x, sx, source->width);
            double sum[4] = {0, 0, 0, 0}, area = 0;
            for (TvInt32 j = fy.first; j <= fy.last; ++j) {
                const double wy = Coverage(fy, j);
                const TvUInt8* row = source->pixels + TvInt64(j) * source->stride;
                for (TvInt32 i = fx.first; i <= fx.last; ++i) {
                    const double w = wy * Coverage(fx, i);
                    for (int c = 0; c < 4; ++c)
                        sum[c] += w * (row[4 * i + c] / 255.0);
                    area += w;
                }
            }
            for (int c = 0; c < 4; ++c) {
                // Dividing by the covered area normalises the weights, so a partly covered pixel
                // at the edge still yields a full-strength average.
                const double v = area > 0 ? sum[c] / area : 0.0;
                const double byte = v * 255.0 + 0.5;
                out[4 * x + c] = byte >= 255.0 ? 255 : TvUInt8(byte);
            }
        }
    }
    return destination;
}

// The result is always a new 32-bit image of the asked size, and the input is left as it was; a
// non-32-bit input is first copied into a temporary 32-bit image, which is destroyed before
// returning.
TvImage* TvImageResize(const TvImage* image, TvInt32 width, TvInt32 height) {
    TvImage* source = const_cast<TvImage*>(image);
    TvImage* converted = nullptr;
    if (image->depth != 32) {
        converted = TvImageCreate(image->width, image->height, 32);
        if (!converted || !TvImageAllocatePixels(converted) || !TvImageCopy(converted, image)) {
            TvImageDestroy(converted);
            return nullptr;
        }
        source = converted;
    }
    TvImage* result = TvImageCreate(width, height, 32);
    if (!result || !TvImageAllocatePixels(result) || !TvImageResample(result, source)) {
        TvImageDestroy(result);
        result = nullptr;
    }
    TvImageDestroy(converted);
    return result;
}

void TvImageSetPalettiser(TvImagePalettiseFn fn) {
    palettiser = fn;
}

// The palettiser installed with TvImageSetPalettiser replaces the exact one whenever set.
TvBool TvImagePalettise(TvImage** images, TvInt32 count, TvInt32 depth) {
    return palettiser ? palettiser(images, count, depth) : ExactPalettise(images, count, depth);
}

// Adds per-image plugin space; the value returned is the registry's own.
TvInt32 TvImageRegisterPlugin(TvInt32 size, TvUInt32 pluginId, TvPluginConstructor constructor,
                              TvPluginDestructor destructor, TvPluginCopier copier) {
    return TvPluginRegistryAdd(&imageRegistry, size, pluginId, constructor, destructor, copier);
}

TvInt32 TvImageGetPluginOffset(TvUInt32 pluginId) {
    return TvPluginRegistryGetOffset(&imageRegistry, pluginId);
}
