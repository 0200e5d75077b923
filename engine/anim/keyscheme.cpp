// The key scheme registry, the animation plugin and the standard scheme's
// interpolation callbacks.
#include <cmath>

#include "engine/anim/anim.h"

namespace {

struct Registry {
    TvKeyScheme entries[tvKEYSCHEMEMAX];
    TvInt32 count;
};
Registry registry;

// The registry is process-wide; the engine data is only the plugin's anchor
// for the shutdown callback.
void* AnimOpen(void* engine, TvInt32, TvInt32) {
    return engine;
}
void* AnimClose(void* engine, TvInt32, TvInt32) {
    registry.count = 0;
    return engine;
}

// sin x for 0 <= x <= pi/2: an odd polynomial good to float precision on
// that range, so no range reduction is needed.
float PolySin(float x) {
    const float x2 = x * x;
    return x + x * x2 *
                   (-0.16666667f +
                    x2 * (0.008333334f +
                          x2 * (-0.0001984127f +
                                x2 * (2.7557314e-6f + x2 * (-2.505076e-8f + x2 * 1.589691e-10f)))));
}

// Spherical blend of q1 towards q2 by u, flipping q2 in place onto q1's
// hemisphere so that the shorter arc is taken (the flip is kept: the keys
// then agree for every later call).
TvQuat Slerp(const TvQuat& q1, TvQuat* q2, float u) {
    float dot = q1.x * q2->x + q1.y * q2->y + q1.z * q2->z + q1.w * q2->w;
    if (dot < 0.0f) {
        *q2 = TvQuat{-q2->x, -q2->y, -q2->z, -q2->w};
        dot = -dot;
    }
    float w1 = 1.0f - u;
    float w2 = u;
    if (dot < 0.999f) {
        const float theta = std::acos(dot);
        const float s = 1.0f / std::sin(theta);
        w1 = PolySin((1.0f - u) * theta) * s;
        w2 = PolySin(u * theta) * s;
    }
    return TvQuat{w1 * q1.x + w2 * q2->x, w1 * q1.y + w2 * q2->y, w1 * q1.z + w2 * q2->z,
                  w1 * q1.w + w2 * q2->w};
}

TvVec3 Lerp(const TvVec3& a, const TvVec3& b, float u) {
    return {a.x + (b.x - a.x) * u, a.y + (b.y - a.y) * u, a.z + (b.z - a.z) * u};
}

TvQuat Hamilton(const TvQuat& a, const TvQuat& b) {
    return TvQuat{a.w * b.x + b.w * a.x + (a.y * b.z - a.z * b.y),
                  a.w * b.y + b.w * a.y + (a.z * b.x - a.x * b.z),
                  a.w * b.z + b.w * a.z + (a.x * b.y - a.y * b.x),
                  a.w * b.w - (a.x * b.x + a.y * b.y + a.z * b.z)};
}

const TvKeyScheme stdScheme = {
    tvSTDKEYSCHEME,
    TvInt32(sizeof(TvStdInterpFrame)),
    TvInt32(sizeof(TvStdKey)),
    TvStdKeyApply,
    TvStdKeyBlend,
    TvStdKeyInterpolate,
    TvStdKeyAdd,
    TvStdKeySubtractInverse,
    TvStdKeyStreamRead,
    TvStdKeyStreamWrite,
    TvStdKeyStreamSize,
    0,
};

} // namespace

TvBool TvAnimPluginAttach() {
    return TvEngineRegisterPlugin(0, tvID_ANIMPLUGIN, AnimOpen, AnimClose) >= 0;
}

TvBool TvKeySchemeRegister(const TvKeyScheme* scheme) {
    if (registry.count >= tvKEYSCHEMEMAX) {
        TvErrorRaise(tvID_ANIMPLUGIN, tvERRANIMREGISTRYFULL);
        return 0;
    }
    if (TvKeySchemeFind(scheme->typeId)) {
        TvErrorRaise(tvID_ANIMPLUGIN, tvERRANIMSCHEMEEXISTS);
        return 0;
    }
    registry.entries[registry.count++] = *scheme;
    return 1;
}

TvKeyScheme* TvKeySchemeFind(TvInt32 typeId) {
    for (TvInt32 i = 0; i < registry.count; ++i) {
        if (registry.entries[i].typeId == typeId) {
            return &registry.entries[i];
        }
    }
    return nullptr;
}

const TvKeyScheme* TvStdKeySchemeGet() {
    return &stdScheme;
}

void TvStdKeyApply(TvMatrix* m, void* frame) {
    const auto* f = static_cast<const TvStdInterpFrame*>(frame);
    const float x = f->rotation.x, y = f->rotation.y, z = f->rotation.z, w = f->rotation.w;
    m->right = {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + w * z), 2.0f * (x * z - w * y)};
    m->up = {2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x)};
    m->at = {2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y)};
    m->pos = f->translation;
    m->flags = tvMATFLAG_ORTHONORMAL;
    m->pad1 = m->pad2 = m->pad3 = 0;
}

void TvStdKeyInterpolate(void* out, void* key1, void* key2, TvReal time, void*) {
    auto* o = static_cast<TvStdInterpFrame*>(out);
    const auto* k1 = static_cast<const TvStdKey*>(key1);
    auto* k2 = static_cast<TvStdKey*>(key2);
    // Keys that share a time (or run backwards) would divide by zero; the
    // earlier key stands for the whole span then.
    const float span = k2->time - k1->time;
    const float u = span > 0.0f ? (time - k1->time) / span : 0.0f;
    o->translation = Lerp(k1->translation, k2->translation, u);
    o->rotation = Slerp(k1->rotation, &k2->rotation, u);
}

void TvStdKeyBlend(void* out, void* a, void* b, TvReal alpha) {
    auto* o = static_cast<TvStdInterpFrame*>(out);
    const auto* fa = static_cast<const TvStdInterpFrame*>(a);
    auto* fb = static_cast<TvStdInterpFrame*>(b);
    const TvVec3 translation = Lerp(fa->translation, fb->translation, alpha);
    o->rotation = Slerp(fa->rotation, &fb->rotation, alpha);
    o->translation = translation;
}

void TvStdKeyAdd(void* out, void* a, void* b) {
    auto* o = static_cast<TvStdInterpFrame*>(out);
    const auto* fa = static_cast<const TvStdInterpFrame*>(a);
    const auto* fb = static_cast<const TvStdInterpFrame*>(b);
    const TvQuat rotation = Hamilton(fa->rotation, fb->rotation);
    o->translation = TvVec3Add(fa->translation, fb->translation);
    o->rotation = rotation;
}

void TvStdKeySubtractInverse(void* frame, void* start) {
    auto* f = static_cast<TvStdInterpFrame*>(frame);
    const auto* s = static_cast<const TvStdInterpFrame*>(start);
    const TvQuat& q = s->rotation;
    const float lengthSquared = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // A zero start rotation has no inverse: the frame is left as it is.
    if (!(lengthSquared > 0.0f)) {
        return;
    }
    const float r = 1.0f / lengthSquared;
    const TvQuat inverse{-q.x * r, -q.y * r, -q.z * r, q.w * r};
    f->rotation = Hamilton(inverse, f->rotation);
    f->translation = TvVec3Sub(f->translation, s->translation);
}
