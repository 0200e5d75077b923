// Generic rasters: free list, plugin registry, context stack and the thin
// layer over the device's standard functions.
#include "engine/core/raster.h"

#include "engine/core/core_modules.h"
#include "engine/core/image.h"

namespace {

// Allocation hint used for each raster taken from the free list.
constexpr TvUInt32 kRasterHint = TvHint(tvHINTOBJECT, tvID_RASTERMODULE);
// Capacity of the context stack. Opening the module sets only slot 0.
constexpr TvInt32 kContextDepth = 10;

// Lives in the engine's module area at rasterOffset. The assertion keeps it within the space
// reserved for this module.
struct RasterModuleData {
    TvRaster* contexts[kContextDepth];
    TvInt32 top;
    TvRaster bottom; // empty raster at the bottom of the context stack
    TvFreeList* freeList;
};
static_assert(sizeof(RasterModuleData) <= tvmodule::kRasterSize);

// Set by RasterOpen. Data() has no meaning before that call.
TvInt32 rasterOffset = 0;
// Static storage handed to TvFreeListCreateStatic.
TvFreeList rasterFreeList;
// Starts at sizeof(TvRaster). Plugin data is laid out after the raster's own fields.
TvPluginRegistry rasterRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvRaster));

RasterModuleData* Data() {
    return TvEngineModule<RasterModuleData>(rasterOffset);
}

// Dispatches through the engine's standard-function table by index and returns the device's
// result.
TvBool Standard(TvInt32 index, void* out, void* in, TvInt32 number) {
    return TvEngineInstance->standardFuncs[index](out, in, number);
}

} // namespace

namespace tvmodule {

// Free-list elements take the registry size at this moment, so plugins registered later would not
// fit. The stack starts with top 0 pointing at the self-parented bottom raster.
void* RasterOpen(void* engine, TvInt32 offset, TvInt32) {
    rasterOffset = offset;
    RasterModuleData* data = Data();
    data->freeList = TvFreeListCreateStatic(rasterRegistry.size, 128, 0, 1, &rasterFreeList,
                                            TvHint(tvHINTENGINE, tvID_RASTERMODULE));
    if (!data->freeList) return nullptr;
    data->bottom = TvRaster{};
    data->bottom.parent = &data->bottom;
    data->bottom.flags = 0x80;
    data->top = 0;
    data->contexts[0] = &data->bottom;
    return engine;
}

// The pointer is nulled, so a second close does not destroy the list again.
void* RasterClose(void* engine, TvInt32, TvInt32) {
    RasterModuleData* data = Data();
    if (data->freeList) TvFreeListDestroy(data->freeList);
    data->freeList = nullptr;
    return engine;
}

} // namespace tvmodule

// Steps run in the order take, zero, device create, plugin construct. Each failure undoes the
// earlier steps in reverse. The device receives the raw creation flags as its number.
TvRaster* TvRasterCreate(TvInt32 width, TvInt32 height, TvInt32 depth, TvInt32 flags) {
    auto* raster = static_cast<TvRaster*>(TvFreeListTake(Data()->freeList, kRasterHint));
    if (!raster) return nullptr;
    *raster = TvRaster{};
    raster->parent = raster;
    raster->width = width;
    raster->height = height;
    raster->depth = depth;
    if (!Standard(tvDEV_RASTER_CREATE, nullptr, raster, flags)) {
        TvFreeListGiveBack(Data()->freeList, raster);
        return nullptr;
    }
    if (!TvPluginRegistryConstruct(&rasterRegistry, raster)) {
        Standard(tvDEV_RASTER_DESTROY, nullptr, raster, 0);
        TvFreeListGiveBack(Data()->freeList, raster);
        return nullptr;
    }
    return raster;
}

// A null raster returns 1. Teardown reverses creation: plugins, then the device, then the free
// list.
TvBool TvRasterDestroy(TvRaster* raster) {
    if (!raster) return 1;
    TvPluginRegistryDestruct(&rasterRegistry, raster);
    Standard(tvDEV_RASTER_DESTROY, nullptr, raster, 0);
    TvFreeListGiveBack(Data()->freeList, raster);
    return 1;
}

// The level is packed above the lock mode. Level 2 with mode 1 gives 1 + 512 = 513.
TvUInt8* TvRasterLock(TvRaster* raster, TvUInt8 level, TvInt32 lockMode) {
    TvUInt8* pixels = nullptr;
    if (!Standard(tvDEV_RASTER_LOCK, &pixels, raster, lockMode + 256 * TvInt32(level)))
        return nullptr;
    return pixels;
}

TvRaster* TvRasterUnlock(TvRaster* raster) {
    Standard(tvDEV_RASTER_UNLOCK, nullptr, raster, 0);
    return raster;
}

TvUInt8* TvRasterLockPalette(TvRaster* raster, TvInt32 lockMode) {
    TvUInt8* palette = nullptr;
    if (!Standard(tvDEV_PALETTE_LOCK, &palette, raster, lockMode)) return nullptr;
    return palette;
}

// Both lock flags are cleared after the device call, whatever the device returned.
TvRaster* TvRasterUnlockPalette(TvRaster* raster) {
    Standard(tvDEV_PALETTE_UNLOCK, nullptr, raster, 0);
    raster->privateFlags &= TvUInt8(~(tvRASTERPALETTELOCKED | tvRASTERLOCKEDWRITE));
    return raster;
}

// The format byte holds the creation flags shifted right by 8, so the mipmap flag 0x8000 is tested
// as 0x80.
TvInt32 TvRasterGetNumLevels(TvRaster* raster) {
    if (!(raster->format & (tvRASTERFORMATMIPMAP >> 8))) return 1;
    TvInt32 levels = 0;
    if (!Standard(tvDEV_MIP_LEVELS, &levels, raster, 0)) return -1;
    return levels;
}

// The frame ends before presenting, even when the show call fails.
TvRaster* TvRasterShowRaster(TvRaster* raster, void* deviceParameter, TvUInt32 flags) {
    TvResourceNextFrame();
    return Standard(tvDEV_SHOW_RASTER, raster, deviceParameter, TvInt32(flags)) ? raster : nullptr;
}

// Returns the bottom raster until something is pushed.
TvRaster* TvRasterGetCurrentContext(void) {
    RasterModuleData* data = Data();
    return data->contexts[data->top];
}

TvRaster* TvRasterGetOffset(TvRaster* raster, TvInt16* x, TvInt16* y) {
    if (x) *x = raster->offsetX;
    if (y) *y = raster->offsetY;
    return raster;
}

TvImage* TvImageSetFromRaster(TvImage* image, TvRaster* raster) {
    if (!Standard(tvDEV_IMAGE_FROM_RASTER, image, raster, 0)) return nullptr;
    // The mark is only added here, never cleared.
    if (raster->privateFlags & tvRASTERGAMMACORRECTED) image->flags |= tvIMAGEGAMMACORRECTED;
    return image;
}

TvRaster* TvRasterSetFromImage(TvRaster* raster, TvImage* image) {
    if (!Standard(tvDEV_RASTER_FROM_IMAGE, raster, image, 0)) return nullptr;
    if (image->flags & tvIMAGEGAMMACORRECTED) raster->privateFlags |= tvRASTERGAMMACORRECTED;
    return raster;
}

TvImage* TvImageFindRasterFormat(TvImage* image, TvInt32 rasterFlags, TvInt32* width,
                                 TvInt32* height, TvInt32* depth, TvInt32* format) {
    // A bare stack record with no plugin data, which is why the device must not touch plugin
    // fields.
    TvRaster description{};
    description.parent = &description;
    if (!Standard(tvDEV_RASTER_FORMAT_FOR_IMAGE, &description, image, rasterFlags)) return nullptr;
    if (width) *width = description.width;
    if (height) *height = description.height;
    if (depth) *depth = description.depth;
    // Format 0x85 with type 4 gives 0x8504.
    if (format) *format = (TvInt32(description.format) << 8) | description.type;
    return image;
}

// Must be called before RasterOpen, since the free list's element size is fixed there.
TvInt32 TvRasterRegisterPlugin(TvInt32 size, TvUInt32 pluginId, TvPluginConstructor constructor,
                               TvPluginDestructor destructor, TvPluginCopier copier) {
    return TvPluginRegistryAdd(&rasterRegistry, size, pluginId, constructor, destructor, copier);
}

TvInt32 TvRasterGetPluginOffset(TvUInt32 pluginId) {
    return TvPluginRegistryGetOffset(&rasterRegistry, pluginId);
}
