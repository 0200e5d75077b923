// Light constants for a shader-drawn atomic or world sector: the lights that
// reach the object, in the object's own space, in the register layout the
// generated programs read.
#include "engine/core/frame.h"
#include "engine/pipelines/pipelines.h"
#include "engine/world/world.h"

#include <cfloat>
#include <cmath>

namespace {

// The descriptor stores each kind's count in four bits, so at most 15 lights of a kind are kept.
// Further lights are dropped.
constexpr int kMaxPerKind = 15;

struct Collected {
    TvLight* directional[kMaxPerKind];
    TvLight* point[kMaxPerKind];
    TvLight* spot[kMaxPerKind];
    int d = 0, p = 0, s = 0;
};

// Only point and spot lights are taken from sector ties. Ambient and directional lights come from
// the world's global list instead.
void Consider(Collected& c, TvLight* light) {
    const TvInt32 type = TvLightGetType(light);
    if (type == tvLIGHTPOINT) {
        if (c.p < kMaxPerKind) c.point[c.p++] = light;
    } else if (type == tvLIGHTSPOT || type == tvLIGHTSOFTSPOT) {
        if (c.s < kMaxPerKind) c.spot[c.s++] = light;
    }
}

// Each local light counts once per build even when it is tied to several
// of the object's sectors.
bool FirstVisit(TvLight* light) {
    // The build increments the engine's lightFrame before walking ties. A light whose stamp
    // already matches has therefore been counted in this build.
    if (light->lightFrame == TvEngineInstance->lightFrame) return false;
    light->lightFrame = TvEngineInstance->lightFrame;
    return true;
}

// Gathers local lights tied to one sector, skipping lights that lack the selecting bit or have no
// frame. With reach, a light is kept only when its sphere overlaps the object's: radius sum
// greater than centre distance. The negated test also drops NaN distances. A null reach keeps
// every tied light.
void TiedLights(Collected& c, TvWorldSector* sector, TvUInt8 bit, const TvSphere* reach) {
    TvLink* end = TvLinkListTerminator(&sector->lightTies);
    for (TvLink* l = TvLinkListFirst(&sector->lightTies); l != end; l = l->next) {
        TvSectorTie* tie = TV_LINK_RECORD(l, TvSectorTie, inSector);
        TvLight* light = static_cast<TvLight*>(tie->object);
        if (!(light->object.header.flags & bit) || !TvLightGetFrame(light)) continue;
        if (!FirstVisit(light)) continue;
        if (reach) {
            const TvVec3& p = TvFrameGetWorldMatrix(TvLightGetFrame(light))->pos;
            const float dx = p.x - reach->center.x, dy = p.y - reach->center.y,
                        dz = p.z - reach->center.z;
            if (!(light->radius + reach->radius > std::sqrt(dx * dx + dy * dy + dz * dz))) continue;
        }
        Consider(c, light);
    }
}

void Put(float* reg, float x, float y, float z, float w) {
    reg[0] = x, reg[1] = y, reg[2] = z, reg[3] = w;
}

// The colour's w is left 0. The programs read the first light's w component of the next register
// as their zero clamp.
void PutColour(float* reg, const TvLight* light) {
    Put(reg, light->color.red, light->color.green, light->color.blue, 0);
}

// Positions are moved into object space, so the program can light untransformed vertex positions.
void PutPosition(float* reg, TvLight* light) {
    TvVec3 p;
    TvShaderPointToObject(&p, &TvFrameGetWorldMatrix(TvLightGetFrame(light))->pos);
    Put(reg, p.x, p.y, p.z, 0);
}

// The light's at axis is used as its direction, converted into object space.
void PutDirection(float* reg, TvLight* light) {
    TvVec3 d;
    TvShaderDirectionToObject(&d, &TvFrameGetWorldMatrix(TvLightGetFrame(light))->at);
    Put(reg, d.x, d.y, d.z, 0);
}

// A light of radius 0 reaches nothing: the largest reciprocal keeps the
// shader's fall-off at zero instead of an infinity.
float ReciprocalRadius(const TvLight* light) {
    // The radius is converted into object space too. Example: radius 10 on an object scaled by 2
    // gives 5, so the register holds 0.2.
    const float r = TvShaderDistanceToObject(light->radius);
    return r > 0 ? 1 / r : FLT_MAX;
}

} // namespace

// Fills c4 onward with ambient and light constants for an atomic (kind 1) or a world sector. It
// replaces the low 12 bits of the descriptor with the light counts and returns the pointer past
// the last register written. Unlit geometry, or no current world, stops after c4 with counts of
// zero.
float* TvShaderLightsBuild(void* object, TvInt32 kind, float* constants, TvUInt32* descriptor) {
    if (!constants || !descriptor || !object) return constants;
    *descriptor &= ~0x0fffu;
    TvAtomic* atomic = kind == 1 ? static_cast<TvAtomic*>(object) : nullptr;
    TvWorld* world = TvEngineInstance ? TvEngineInstance->currentWorld : nullptr;
    TvUInt32 flags = 0;
    if (atomic)
        flags = atomic->geometry ? atomic->geometry->flags : 0;
    else if (world)
        flags = world->flags;
    float* c4 = constants + 4 * 4;
    // Prelit vertices add their own colour, alpha included, to c4, so its w is 0 then. Otherwise
    // alpha comes from c4.w as 1.
    Put(c4, 0, 0, 0, (flags & tvFORMATPRELIT) ? 0.0f : 1.0f);
    if (!(flags & tvFORMATLIGHTING) || !world) return constants + 5 * 4;

    const TvUInt8 bit = atomic ? tvLIGHTLIGHTATOMICS : tvLIGHTLIGHTWORLD;
    const bool normals = (flags & tvFORMATNORMALS) != 0;
    Collected c;
    TvLink* end = TvLinkListTerminator(&world->globalLights);
    for (TvLink* l = TvLinkListFirst(&world->globalLights); l != end; l = l->next) {
        TvLight* light = TV_LINK_RECORD(l, TvLight, inWorld);
        if (!(light->object.header.flags & bit)) continue;
        const TvInt32 type = TvLightGetType(light);
        // Every ambient light that has the bit adds its colour to c4.
        if (type == tvLIGHTAMBIENT) {
            c4[0] += light->color.red;
            c4[1] += light->color.green;
            c4[2] += light->color.blue;
        } else if (type == tvLIGHTDIRECTIONAL && (!atomic || normals) && TvLightGetFrame(light) &&
                   c.d < kMaxPerKind) {
            c.directional[c.d++] = light;
        }
    }

    ++TvEngineInstance->lightFrame;
    // An atomic with normals gathers local lights from every sector it is tied to, culled by its
    // bounding sphere. An atomic without normals gets no local lights. A sector takes its own ties
    // without culling.
    if (atomic && normals) {
        TvLink* tend = TvLinkListTerminator(&atomic->ties);
        for (TvLink* l = TvLinkListFirst(&atomic->ties); l != tend; l = l->next) {
            TvSectorTie* tie = TV_LINK_RECORD(l, TvSectorTie, inObject);
            TiedLights(c, tie->sector, bit, &atomic->worldBoundingSphere);
        }
    } else if (!atomic) {
        TiedLights(c, static_cast<TvWorldSector*>(object), bit, nullptr);
    }

    // This layout from c5 must match the register bases that Plan computes and the walk in
    // TvShaderLightsUpload.
    float* reg = constants + 5 * 4;
    for (int i = 0; i < c.d; ++i, reg += 8) {
        PutDirection(reg, c.directional[i]);
        PutColour(reg + 4, c.directional[i]);
    }
    for (int first = 0; first < c.p; first += 4) {
        const int n = c.p - first < 4 ? c.p - first : 4;
        float* header = reg;
        // The header holds each light's reciprocal radius in x to w. Components for missing lights
        // stay 0.
        Put(header, 0, 0, 0, 0);
        reg += 4;
        for (int j = 0; j < n; ++j, reg += 8) {
            TvLight* light = c.point[first + j];
            header[j] = ReciprocalRadius(light);
            PutPosition(reg, light);
            PutColour(reg + 4, light);
        }
    }
    for (int first = 0; first < c.s; first += 4) {
        const int n = c.s - first < 4 ? c.s - first : 4;
        float* header = reg;
        Put(header, 0, 0, 0, 0);
        reg += 4;
        for (int j = 0; j < n; ++j, reg += 16) {
            TvLight* light = c.spot[first + j];
            header[j] = ReciprocalRadius(light);
            PutPosition(reg, light);
            PutDirection(reg + 4, light);
            // f is the cosine of the cone angle. The cone factor (dot - f) / (1 - f) is 0 at the
            // edge and 1 on the axis; for example, f = 0.5 gives scale 2 and offset -1, so a dot
            // of 0.75 gives 0.5. Hard spots, and cones so narrow that 1 - f nearly vanishes, use a
            // slope of about 1000, so the factor rises from 0 to 1 within 0.001 of the edge.
            const float f = -light->minusCosAngle;
            float scale, offset;
            if (TvLightGetType(light) == tvLIGHTSPOT || f >= 0.999f) {
                scale = 999.99994f;
                offset = -f * 999.99994f;
            } else {
                scale = 1 / (1 - f);
                offset = -f / (1 - f);
            }
            Put(reg + 8, scale, offset, 0.5f, 0);
            PutColour(reg + 12, light);
        }
    }
    *descriptor |= TvUInt32(c.d) | TvUInt32(c.p) << 4 | TvUInt32(c.s) << 8;
    return reg;
}
