// The engine's logo: its raster, made from the built-in image when the
// texture module starts, and the overlay the default camera end-update
// draws in the lower left corner of every camera's picture.
#include "engine/core/camera.h"
#include "engine/core/image.h"
#include "engine/core/raster.h"
#include "engine/core/texture.h"

#include <cmath>
#include <cstring>

namespace {

// The raster that TvLogoModuleOpen makes and TvTextureGetLogoRaster hands out; it is separate from
// the raster the logo plugin below makes for its own drawing.
TvRaster* g_logo = nullptr;

// The screen-space vertex of the device's immediate mode.
struct ScreenVertex {
    TvReal x, y, z, recipW;
    TvUInt32 colour;
    TvReal u, v;
};
// Seven 4-byte fields: compilation stops if TvReal or TvUInt32 has any other size, because
// TvLogoDraw hands an array of these to the device as raw vertices.
static_assert(sizeof(ScreenVertex) == 28);

// std::lround rounds halves away from zero, so 6.5 gives 7 and -6.5 gives -7.
TvInt32 Round(TvReal v) {
    return TvInt32(std::lround(v));
}

} // namespace

TvRaster* TvLogoRasterCreate(void) {
    TvImage* image = TvImageCreate(tvLOGOWIDTH, tvLOGOHEIGHT, 32);
    if (!image) return nullptr;
    if (!TvImageAllocatePixels(image)) {
        TvImageDestroy(image);
        return nullptr;
    }
    // The built-in pixels are packed at tvLOGOWIDTH * 4 bytes per row; each row is copied
    // separately so the image's own stride spaces the destination rows.
    for (TvInt32 y = 0; y < tvLOGOHEIGHT; ++y)
        std::memcpy(image->pixels + y * image->stride, tvLogoPixels + y * tvLOGOWIDTH * 4,
                    tvLOGOWIDTH * 4);
    TvInt32 width = 0, height = 0, depth = 0, format = 0;
    TvRaster* raster = nullptr;
    // The device fills in the size, depth and format it would use for a texture made from this
    // image; when it refuses, raster stays null and only the image is destroyed.
    if (TvImageFindRasterFormat(image, tvRASTERTYPETEXTURE, &width, &height, &depth, &format)) {
        raster = TvRasterCreate(width, height, depth, format);
        if (raster && (width != tvLOGOWIDTH || height != tvLOGOHEIGHT)) {
            // The device adjusted the size: resample to it.
            TvImage* sized = TvImageCreate(width, height, 32);
            if (sized && TvImageAllocatePixels(sized)) {
                // Nearest-neighbour pick with integer division: destination pixel (x, y) copies
                // source pixel (x * tvLOGOWIDTH / width, y * tvLOGOHEIGHT / height), so if the
                // device doubled the width, destination column 5 reads source column 2.
                for (TvInt32 y = 0; y < height; ++y)
                    for (TvInt32 x = 0; x < width; ++x)
                        std::memcpy(sized->pixels + y * sized->stride + x * 4,
                                    image->pixels + (y * tvLOGOHEIGHT / height) * image->stride +
                                        (x * tvLOGOWIDTH / width) * 4,
                                    4);
                // The resized image takes the original's place, so the single destroy at the end
                // frees whichever image is current.
                TvImageDestroy(image);
                image = sized;
            } else {
                // Without the resized image the raster of the adjusted size cannot be filled, so
                // it is dropped and null is returned.
                if (sized) TvImageDestroy(sized);
                TvRasterDestroy(raster);
                raster = nullptr;
            }
        }
        if (raster && !TvRasterSetFromImage(raster, image)) {
            TvRasterDestroy(raster);
            raster = nullptr;
        }
    }
    TvImageDestroy(image);
    return raster;
}

void TvLogoModuleOpen(void) {
    // A second open keeps the existing raster instead of making another.
    if (!g_logo) g_logo = TvLogoRasterCreate();
}

void TvLogoModuleClose(void) {
    if (g_logo) TvRasterDestroy(g_logo);
    g_logo = nullptr;
}

TvRaster* TvTextureGetLogoRaster(void) {
    return g_logo;
}

// The logo is a tenth of the frame buffer's width, and its height follows the view window's
// aspect: for 640 x 480 and a view window of 0.5 x 0.375, factor = 480 * 0.5 / (640 * 0.375 * 2) =
// 0.5, so 64 x 32. With no camera, no frame buffer, an empty frame buffer or a zero view-window
// height the rectangle is all zero.
TvLogoRect TvLogoPlace(const TvCamera* camera, TvInt32 placement) {
    TvLogoRect r = {0, 0, 0, 0};
    const TvRaster* raster = camera ? camera->frameBuffer : nullptr;
    if (!raster || raster->width <= 0 || raster->height <= 0 || camera->viewWindow.y == 0) return r;
    TvReal W = TvReal(raster->width), H = TvReal(raster->height);
    TvReal factor = (H * camera->viewWindow.x) / (W * camera->viewWindow.y * 2.0f);
    r.width = Round(W * 0.1f);
    r.height = Round(TvReal(r.width) * factor);
    // The height is capped 48 pixels below the frame buffer's and the width recomputed from the
    // same factor, so the aspect holds; a non-positive factor gives width 0.
    if (r.height > raster->height - 48) {
        r.height = raster->height - 48;
        r.width = factor > 0 ? Round(TvReal(r.height) / factor) : 0;
    }
    // Margins are 16 pixels at the sides and 24 at top and bottom, measured from the frame
    // buffer's offset.
    TvInt32 left = raster->offsetX + 16;
    TvInt32 centreX = raster->offsetX + (raster->width - r.width) / 2;
    TvInt32 right = raster->offsetX + raster->width - r.width - 16;
    TvInt32 top = raster->offsetY + 24;
    TvInt32 middle = raster->offsetY + (raster->height - r.height) / 2;
    TvInt32 bottom = raster->offsetY + raster->height - r.height - 24;
    // Indexed by placement: column 0 picks x from left, centre, right and column 1 picks y from
    // top, middle, bottom. Placement 8 gives left and bottom, the lower left corner; 1 gives
    // centre top; rows 0 and 6 both give top left.
    static const TvInt8 kRules[10][2] = {{0, 0}, {1, 0}, {1, 1}, {1, 2}, {0, 1},
                                         {2, 1}, {0, 0}, {2, 0}, {0, 2}, {2, 2}};
    // Any placement outside 1 to 9 falls back to 8.
    if (placement < 1 || placement > 9) placement = 8;
    const TvInt32 xs[3] = {left, centreX, right}, ys[3] = {top, middle, bottom};
    r.x = xs[kRules[placement][0]];
    r.y = ys[kRules[placement][1]];
    return r;
}

TvBool TvLogoDraw(TvCamera* camera, TvRaster* logo, const TvLogoRect* rect) {
    TvDevice& device = TvEngineInstance->device;
    if (!camera || !logo || !rect || !device.setRenderState || !device.getRenderState ||
        !device.imRenderPrimitive)
        return 0;
    // These states are read before they are changed so they can be put back after drawing. State 1
    // holds the texture raster and is read as a pointer; the others are read as integers and
    // carried in the pointer-sized slots.
    static const TvInt32 kSaved[] = {6, 8, 12, 10, 11, 1, 9, 20, 3, 4};
    void* saved[10] = {};
    bool have[10] = {};
    for (int i = 0; i < 10; ++i) {
        TvInt32 value = 0;
        if (kSaved[i] == 1)
            have[i] = device.getRenderState(1, &saved[i]) != 0;
        else if ((have[i] = device.getRenderState(kSaved[i], &value) != 0))
            saved[i] = reinterpret_cast<void*>(intptr_t(value));
    }
    auto set = [&](TvInt32 state, intptr_t value) {
        device.setRenderState(state, reinterpret_cast<void*>(value));
    };
    set(6, 0);
    set(8, 0);
    set(12, 0);
    set(10, 5);
    set(11, 6);
    device.setRenderState(1, logo);
    set(9, 2);
    set(20, 1);
    set(2, 1);
    TvReal l = TvReal(rect->x), t = TvReal(rect->y);
    TvReal r = TvReal(rect->x + rect->width), b = TvReal(rect->y + rect->height);
    // Every vertex sits at the device's near depth with reciprocal W taken from the camera's near
    // plane, or 1 when that is not positive; u and v run from 0 to 1 across the corners, so the
    // whole logo raster is mapped once.
    TvReal z = device.depthNear, w = camera->nearPlane > 0 ? 1.0f / camera->nearPlane : 1.0f;
    ScreenVertex v[4] = {{l, t, z, w, 0xffffffffu, 0, 0},
                         {l, b, z, w, 0xffffffffu, 0, 1},
                         {r, b, z, w, 0xffffffffu, 1, 1},
                         {r, t, z, w, 0xffffffffu, 1, 0}};
    TvBool drawn = device.imRenderPrimitive(5, v, 4);
    // Only states the device reported are restored; a state whose read failed keeps the value set
    // above.
    for (int i = 0; i < 10; ++i)
        if (have[i]) device.setRenderState(kSaved[i], saved[i]);
    return drawn;
}

// ---- The logo plugin --------------------------------------------------------------------------
// Draws the logo on the cameras that ask for it, at a placement of nine,
// and reports the rectangle it covers so that overlays can keep clear.
namespace {

// Identifies both the engine extension and the camera extension of this plugin.
constexpr TvUInt32 kLogoPluginId = 0x10A;

// Engine-wide: the plugin's own raster, the placement handed to TvLogoPlace, and one rectangle
// shared by every camera, rewritten at each camera's begin-update.
struct LogoEngineExt {
    TvRaster* raster;
    TvInt32 placement;
    TvLogoRect rect;
};
// Per camera: whether the logo is drawn, and the begin and end callbacks the wrappers replaced and
// still call afterwards.
struct LogoCameraExt {
    TvInt32 enabled;
    TvCameraCallBack previousEnd;
    TvCameraCallBack previousBegin;
};

// Null while the plugin is not attached to the running engine.
LogoEngineExt* EngineExt() {
    TvInt32 offset = TvEngineGetPluginOffset(kLogoPluginId);
    return offset >= 0 && TvEngineInstance ? TvPluginData<LogoEngineExt>(TvEngineInstance, offset)
                                           : nullptr;
}
// The camera offset is not checked, so this is only meaningful once the camera part of the plugin
// is registered.
LogoCameraExt* CameraExt(TvCamera* camera) {
    return TvPluginData<LogoCameraExt>(camera, TvCameraGetPluginOffset(kLogoPluginId));
}

// The shared rectangle is recomputed for this camera's frame buffer at each begin, so one camera's
// begin and end must not be interleaved with another camera's.
TvCamera* BeginWrapper(TvCamera* camera) {
    LogoEngineExt* e = EngineExt();
    if (e && e->raster) e->rect = TvLogoPlace(camera, e->placement);
    TvCameraCallBack previous = CameraExt(camera)->previousBegin;
    return previous ? previous(camera) : camera;
}

// A rectangle with zero x, y, width or height is never drawn, which covers the all-zero one
// TvLogoPlace returns when the camera has no usable frame buffer. The logo is drawn before the
// replaced end callback runs.
TvCamera* EndWrapper(TvCamera* camera) {
    LogoEngineExt* e = EngineExt();
    LogoCameraExt* c = CameraExt(camera);
    if (e && e->raster && c->enabled && e->rect.x > 0 && e->rect.y > 0 && e->rect.width > 0 &&
        e->rect.height > 0)
        TvLogoDraw(camera, e->raster, &e->rect);
    return c->previousEnd ? c->previousEnd(camera) : camera;
}

// Placement starts at 8, the lower left corner; returning null when the raster cannot be made
// reports the construction as failed.
void* EngineConstruct(void* engine, TvInt32 offset, TvInt32) {
    auto* e = TvPluginData<LogoEngineExt>(engine, offset);
    *e = LogoEngineExt{nullptr, 8, {0, 0, 0, 0}};
    e->raster = TvLogoRasterCreate();
    return e->raster ? engine : nullptr;
}
void* EngineDestruct(void* engine, TvInt32 offset, TvInt32) {
    auto* e = TvPluginData<LogoEngineExt>(engine, offset);
    if (e->raster) TvRasterDestroy(e->raster);
    e->raster = nullptr;
    return engine;
}
// The wrappers go over whatever callbacks the camera already had, and those are kept so the
// wrappers can chain to them. The logo stays off until TvLogoEnableCamera turns it on.
void* CameraConstruct(void* object, TvInt32 offset, TvInt32) {
    auto* camera = static_cast<TvCamera*>(object);
    auto* c = TvPluginData<LogoCameraExt>(object, offset);
    c->enabled = 0;
    c->previousEnd = camera->endUpdate;
    c->previousBegin = camera->beginUpdate;
    camera->beginUpdate = BeginWrapper;
    camera->endUpdate = EndWrapper;
    return object;
}
void* CameraDestruct(void* object, TvInt32, TvInt32) {
    return object;
}

} // namespace

// Both registrations must succeed; the camera extension has no copier.
TvBool TvLogoPluginAttach(void) {
    return TvEngineRegisterPlugin(TvInt32(sizeof(LogoEngineExt)), kLogoPluginId, EngineConstruct,
                                  EngineDestruct) >= 0 &&
           TvCameraRegisterPlugin(TvInt32(sizeof(LogoCameraExt)), kLogoPluginId, CameraConstruct,
                                  CameraDestruct, nullptr) >= 0;
}

// The rectangle computed at the most recent camera begin-update; null while the plugin is not
// attached.
const TvLogoRect* TvLogoGetRect(void) {
    LogoEngineExt* e = EngineExt();
    return e ? &e->rect : nullptr;
}

// Fails without a camera or while the plugin is not attached; otherwise *previous receives the old
// setting before the new one is stored.
TvBool TvLogoEnableCamera(TvCamera* camera, TvInt32 enabled, TvInt32* previous) {
    if (!camera || !EngineExt()) return 0;
    LogoCameraExt* c = CameraExt(camera);
    if (previous) *previous = c->enabled;
    c->enabled = enabled;
    return 1;
}
