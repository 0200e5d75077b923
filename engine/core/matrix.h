// Vectors, bounding volumes and the affine TvMatrix.
//
// Owns: the square-root tables and the four transform entry points (vector
// module, engine data 0x401) and the matrix free list, optimisation mask,
// multiply entry point and tolerances (matrix module, 0x402). Both are built
// when the engine starts and gone after it stops: call nothing here that
// needs them (TvSqrt, TvInvSqrt, transforms, multiply, rotate) outside a
// started engine.
//
// Conventions: row vectors. A point p maps to p.x*right + p.y*up + p.z*at +
// pos, and TvMatrixMultiply(r, a, b) means "apply a, then b". Matrix flags
// are hints: the identity flag turns products into copies, so a matrix whose
// contents are edited by hand must have its flags cleared (or recomputed with
// TvMatrixOptimize).
//
// Bad input: an invalid combine operation records 0x80000003 and leaves the
// matrix unchanged; normalising a zero vector yields zero and records core
// error 25; inverting a singular matrix never divides by zero.
#pragma once

#include <cstdint>

struct TvVec2 {
    float x, y;
};

struct TvVec3 {
    float x, y, z;
};

// Per-axis maximum first, then minimum.
struct TvBBox {
    TvVec3 sup;
    TvVec3 inf;
};

struct TvSphere {
    TvVec3 center;
    float radius;
};

enum : uint32_t {
    tvMATFLAG_UNITROWS = 0x00001,
    tvMATFLAG_PERPENDICULAR = 0x00002,
    tvMATFLAG_ORTHONORMAL = 0x00003,
    tvMATFLAG_IDENTITY = 0x20000,
};

enum TvMatrixCombine : int32_t {
    tvMATRIXOP_REPLACE = 0,
    tvMATRIXOP_BEFORE = 1,
    tvMATRIXOP_AFTER = 2,
};

struct TvMatrix {
    TvVec3 right;
    uint32_t flags;
    TvVec3 up;
    uint32_t pad1;
    TvVec3 at;
    uint32_t pad2;
    TvVec3 pos;
    uint32_t pad3;
};
static_assert(sizeof(TvMatrix) == 64, "TvMatrix is four rows of four words");

using TvVec3TransformFn = TvVec3* (*)(TvVec3* out, const TvVec3* in, const TvMatrix* m);
using TvVec3TransformManyFn = TvVec3* (*)(TvVec3* out, const TvVec3* in, int32_t count,
                                          const TvMatrix* m);
using TvMatrixMultiplyFn = void (*)(TvMatrix* result, const TvMatrix* a, const TvMatrix* b);

// ---- Small vector helpers (no module data needed) -----------------------------
inline TvVec3 TvVec3Make(float x, float y, float z) {
    return TvVec3{x, y, z};
}
inline TvVec3 TvVec3Add(const TvVec3& a, const TvVec3& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline TvVec3 TvVec3Sub(const TvVec3& a, const TvVec3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline TvVec3 TvVec3Scale(const TvVec3& a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
inline float TvVec3Dot(const TvVec3& a, const TvVec3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline TvVec3 TvVec3Cross(const TvVec3& a, const TvVec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline void TvMatrixSetIdentity(TvMatrix* m) {
    *m = TvMatrix{{1, 0, 0}, tvMATFLAG_IDENTITY | tvMATFLAG_ORTHONORMAL,
                  {0, 1, 0}, 0,
                  {0, 0, 1}, 0,
                  {0, 0, 0}, 0};
}

// ---- Square roots and vectors -----------------------------------------------
float TvSqrt(float x);
float TvInvSqrt(float x);
float TvVec3Length(const TvVec3* v);
float TvVec3Normalize(TvVec3* out, const TvVec3* v);

TvVec3* TvVec3TransformPoint(TvVec3* out, const TvVec3* p, const TvMatrix* m);
TvVec3* TvVec3TransformVector(TvVec3* out, const TvVec3* v, const TvMatrix* m);
TvVec3* TvVec3TransformPoints(TvVec3* out, const TvVec3* in, int32_t count, const TvMatrix* m);
TvVec3* TvVec3TransformVectors(TvVec3* out, const TvVec3* in, int32_t count, const TvMatrix* m);
// A null argument reinstalls that default.
void TvVec3SetTransformFns(TvVec3TransformFn point, TvVec3TransformManyFn points,
                           TvVec3TransformFn vector, TvVec3TransformManyFn vectors);

// count must be at least 1.
TvBBox* TvBBoxCalculate(TvBBox* box, const TvVec3* points, int32_t count);

// ---- Matrices ----------------------------------------------------------------
// Matrices from the module's free list (identity on creation).
TvMatrix* TvMatrixCreate();
int32_t TvMatrixDestroy(TvMatrix* m);

// result must differ from a and b.
TvMatrix* TvMatrixMultiply(TvMatrix* result, const TvMatrix* a, const TvMatrix* b);
void TvMatrixSetMultiplyFn(TvMatrixMultiplyFn fn);

TvMatrix* TvMatrixRotate(TvMatrix* m, const TvVec3* axis, float angleDegrees, int32_t combine);
TvMatrix* TvMatrixRotateUnit(TvMatrix* m, const TvVec3* unitAxis, float oneMinusCos, float sin,
                             int32_t combine);
TvMatrix* TvMatrixScale(TvMatrix* m, const TvVec3* scale, int32_t combine);
TvMatrix* TvMatrixTranslate(TvMatrix* m, const TvVec3* translation, int32_t combine);
TvMatrix* TvMatrixInvert(TvMatrix* result, const TvMatrix* m);
TvMatrix* TvMatrixOrthonormalize(TvMatrix* result, const TvMatrix* m);
// tolerance: unit rows, perpendicularity, identity; null uses the module's.
TvMatrix* TvMatrixOptimize(TvMatrix* m, const float* tolerance);

float TvMatrixDeterminant(const TvMatrix* m);
float TvMatrixNormalError(const TvMatrix* m);
float TvMatrixPerpendicularError(const TvMatrix* m);
float TvMatrixIdentityError(const TvMatrix* m);

// The default routines, for replacements that want to compare or fall back.
void TvMatrixMultiplyDefault(TvMatrix* result, const TvMatrix* a, const TvMatrix* b);
TvVec3* TvVec3TransformPointDefault(TvVec3* out, const TvVec3* p, const TvMatrix* m);
TvVec3* TvVec3TransformVectorDefault(TvVec3* out, const TvVec3* v, const TvMatrix* m);
TvVec3* TvVec3TransformPointsDefault(TvVec3* out, const TvVec3* in, int32_t count,
                                     const TvMatrix* m);
TvVec3* TvVec3TransformVectorsDefault(TvVec3* out, const TvVec3* in, int32_t count,
                                      const TvMatrix* m);
