// Lights and the light chunk (18).
#include "engine/world/world_internal.h"

#include <cmath>
#include <numbers>

using namespace tvworld;

namespace tvworld {
// Lights are taken from a free list that LightModuleOpen creates, sized by the registry so plugin
// data fits, and are given back on destroy, so the module must be open before any light is
// created. TvLightCreate fills in defaults, and TvLightSetColor keeps a grey marker in the private
// flags. The light chunk is a 24-byte body of radius, colour, cone, flags and type, followed by
// plugin extensions.
TvPluginRegistry lightRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvLight));
TvInt32 lightModuleOffset = -1;

// Stores the offset the engine passes for this module, then creates the free list, and returns
// null if that fails.
void* LightModuleOpen(void* engine, TvInt32 offset, TvInt32) {
    lightModuleOffset = offset;
    Lights()->lights =
        TvFreeListCreate(lightRegistry.size, 32, 0, TvHint(tvHINTENGINE, tvCHUNKLIGHT));
    return Lights()->lights ? engine : nullptr;
}

void* LightModuleClose(void* engine, TvInt32, TvInt32) {
    // Clearing the pointer makes a second close do nothing.
    if (Lights()->lights) {
        TvFreeListDestroy(Lights()->lights);
        Lights()->lights = nullptr;
    }
    return engine;
}
} // namespace tvworld

namespace {

constexpr TvUInt32 kBodyBytes = 24;
// Below this version the cone is stored as the tangent of the half angle.
constexpr TvUInt32 kConeAsCosineVersion = 0x30300;

TvFramedObject* LightSyncDefault(TvFramedObject* object) {
    return object;
}

// Private flag 1 marks a light whose red, green and blue are equal, so every colour change must
// pass through here to keep it current.
void UpdateGrey(TvLight* light) {
    light->object.header.privateFlags =
        light->color.red == light->color.green && light->color.red == light->color.blue ? 1 : 0;
}

} // namespace

TvReal TvArcCos(TvReal x) {
    // Inputs at or past ±1 are clamped, so rounding just outside the domain yields pi or 0 instead
    // of NaN.
    if (x <= -1.0f) return std::numbers::pi_v<float>;
    if (x >= 1.0f) return 0.0f;
    return std::acos(x);
}

TvLight* TvLightCreate(TvInt32 type) {
    auto* light =
        static_cast<TvLight*>(TvFreeListTake(Lights()->lights, TvHint(tvHINTOBJECT, tvCHUNKLIGHT)));
    if (!light) {
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    // Free-list memory is reused, so the whole light is zeroed before the defaults are set.
    std::memset(light, 0, sizeof(TvLight));
    light->object.header.type = tvOBJECTTYPELIGHT;
    light->object.header.subType = TvUInt8(type);
    light->object.header.flags = tvLIGHTLIGHTATOMICS | tvLIGHTLIGHTWORLD;
    light->object.frameLink.next = light->object.frameLink.prev = &light->object.frameLink;
    light->object.sync = LightSyncDefault;
    light->color = {1.0f, 1.0f, 1.0f, 1.0f};
    TvLinkListInit(&light->ties);
    light->inWorld.next = light->inWorld.prev = &light->inWorld;
    // Starts one behind the engine's light frame so that it differs from the current frame.
    light->lightFrame = TvUInt16(TvEngineInstance->lightFrame - 1);
    UpdateGrey(light);
    if (!TvPluginRegistryConstruct(&lightRegistry, light)) {
        TvFreeListGiveBack(Lights()->lights, light);
        return nullptr;
    }
    return light;
}

TvBool TvLightDestroy(TvLight* light) {
    if (!light) {
        return 1;
    }
    TvPluginRegistryDestruct(&lightRegistry, light);
    // The light is detached from its frame before its memory goes back to the free list.
    TvFramedObjectSetFrame(&light->object, nullptr);
    TvFreeListGiveBack(Lights()->lights, light);
    return 1;
}

TvLight* TvLightSetColor(TvLight* light, const TvRGBAReal* color) {
    light->color = *color;
    UpdateGrey(light);
    return light;
}

TvLight* TvLightStreamRead(TvStream* stream) {
    TvUInt8 body[kBodyBytes];
    TvUInt32 version = 0;
    if (!ReadStruct(stream, body, kBodyBytes, &version)) {
        return nullptr;
    }
    TvLight* light = TvLightCreate(body[22]);
    if (!light) {
        return nullptr;
    }
    light->radius = GetF32(body);
    const TvRGBAReal color{GetF32(body + 4), GetF32(body + 8), GetF32(body + 12), 1.0f};
    TvLightSetColor(light, &color);
    float cone = GetF32(body + 16);
    if (version < kConeAsCosineVersion) {
        // Older files store the tangent t of the half angle, and -1/sqrt(1+t²) turns it into minus
        // its cosine. For example, t = 1 gives about -0.7071 for 45 degrees.
        cone = -1.0f / std::sqrt(1.0f + cone * cone);
    }
    light->minusCosAngle = cone;
    // The stored flags replace the defaults that TvLightCreate set.
    light->object.header.flags = body[20];
    if (!TvPluginRegistryReadExtension(&lightRegistry, stream, light)) {
        TvLightDestroy(light);
        return nullptr;
    }
    return light;
}

TvUInt32 TvLightStreamGetSize(const TvLight* light) {
    return ChunkSize(kBodyBytes) +
           TvUInt32(TvPluginRegistryGetExtensionSize(&lightRegistry, light));
}

const TvLight* TvLightStreamWrite(const TvLight* light, TvStream* stream) {
    // Bytes 21 and 23 stay zero, and byte 22 holds the type that TvLightStreamRead passes to
    // TvLightCreate.
    TvUInt8 body[kBodyBytes] = {};
    PutF32(body, light->radius);
    PutF32(body + 4, light->color.red);
    PutF32(body + 8, light->color.green);
    PutF32(body + 12, light->color.blue);
    PutF32(body + 16, light->minusCosAngle);
    body[20] = light->object.header.flags;
    body[22] = light->object.header.subType;
    if (!WriteHeader(stream, tvCHUNKLIGHT, TvLightStreamGetSize(light)) ||
        !WriteHeader(stream, tvCHUNKPLAINDATA, kBodyBytes) ||
        !WriteBytes(stream, body, kBodyBytes) ||
        !TvPluginRegistryWriteExtension(&lightRegistry, stream, light)) {
        return nullptr;
    }
    return light;
}
