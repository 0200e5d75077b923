// Square-root tables, vector transforms and matrix algebra.
#include "engine/core/matrix.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "engine/core/core_modules.h"
#include "engine/core/engine.h"

namespace {

// Vector state: the two root tables and the four transform functions that the public
// TvVec3Transform calls dispatch to.
struct VectorModuleData {
    uint32_t* sqrtTable;
    uint32_t* invSqrtTable;
    TvVec3TransformFn transformPoint;
    TvVec3TransformManyFn transformPoints;
    TvVec3TransformFn transformVector;
    TvVec3TransformManyFn transformVectors;
};
// Each module's data lives in space the engine reserves for it; these asserts keep the structs
// inside that space.
static_assert(sizeof(VectorModuleData) <= tvmodule::kVectorSize);

// Matrix state: the free list behind TvMatrixCreate, the flags the shortcuts may trust, the
// multiply function, and the tolerances TvMatrixOptimize falls back on.
struct MatrixModuleData {
    TvFreeList* freeList;
    uint32_t optimizeMask;
    TvMatrixMultiplyFn multiply;
    float tolerance[3];
};
static_assert(sizeof(MatrixModuleData) <= tvmodule::kMatrixSize);

// Set when each module opens; the accessors below are only meaningful between open and close.
TvInt32 vectorOffset = 0;
TvInt32 matrixOffset = 0;
TvFreeList matrixFreeList;

VectorModuleData* VectorData() {
    return TvEngineModule<VectorModuleData>(vectorOffset);
}

MatrixModuleData* MatrixData() {
    return TvEngineModule<MatrixModuleData>(matrixOffset);
}

constexpr float kDegreesToRadians = 0.017453292f;

// memcpy reinterprets the float's bits without breaking aliasing rules.
uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

float FromBits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// The identity shortcut is taken only when optimizeMask enables it and the matrix carries the
// flag; the flag is believed, not checked against the values.
bool TrustIdentity(const TvMatrix* m) {
    return (MatrixData()->optimizeMask & tvMATFLAG_IDENTITY) && (m->flags & tvMATFLAG_IDENTITY);
}

TvMatrix* InvalidCombine() {
    TvErrorRaise(tvMODULECORE, TvErrorCode(tvERRBADVALUE, "Invalid combination type"));
    return nullptr;
}

// m = R x m (before) or m x R (after); R keeps only the orthonormal flags.
void Combine(TvMatrix* m, const TvMatrix* transform, int32_t combine) {
    // A matrix flagged identity is simply replaced by R, R's flags included.
    if (TrustIdentity(m)) {
        *m = *transform;
        return;
    }
    // The product goes to a temporary because m is both an operand and the result.
    TvMatrix product;
    if (combine == tvMATRIXOP_BEFORE) {
        MatrixData()->multiply(&product, transform, m);
    } else {
        MatrixData()->multiply(&product, m, transform);
    }
    // Only m's orthonormal bits survive, so the identity flag is always dropped here.
    product.flags = m->flags & tvMATFLAG_ORTHONORMAL;
    *m = product;
}

float Length2(const TvVec3& v) {
    return TvVec3Dot(v, v);
}

// A zero row is returned unchanged instead of being scaled.
TvVec3 NormalizeRow(const TvVec3& v) {
    float s = Length2(v);
    return s == 0.0f ? v : TvVec3Scale(v, TvInvSqrt(s));
}

bool IsZero(const TvVec3& v) {
    return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f;
}

} // namespace

// ---- Module lifetime ---------------------------------------------------------

namespace tvmodule {

void* VectorOpen(void* engine, TvInt32 offset, TvInt32) {
    vectorOffset = offset;
    VectorModuleData* data = VectorData();
    // Two tables of 4096 32-bit entries, 16384 bytes each.
    const size_t kTableBytes = 4096 * 4;
    data->sqrtTable =
        static_cast<uint32_t*>(TvMalloc(kTableBytes, TvHint(tvHINTENGINE, tvID_VECTORMODULE)));
    data->invSqrtTable =
        static_cast<uint32_t*>(TvMalloc(kTableBytes, TvHint(tvHINTENGINE, tvID_VECTORMODULE)));
    // If either allocation fails, both are released, an out-of-memory error carrying the byte
    // count is raised and open returns null.
    if (!data->sqrtTable || !data->invSqrtTable) {
        TvFree(data->sqrtTable);
        TvFree(data->invSqrtTable);
        data->sqrtTable = data->invSqrtTable = nullptr;
        TvErrorRaise(tvMODULECORE, TvErrorCode(tvERROUTOFMEMORY, kTableBytes));
        return nullptr;
    }
    // x walks [1, 2) and then [2, 4) in steps of one table slot. The tables
    // hold the root's bits minus an exponent bias, which the lookup adds back
    // from the input's own exponent.
    uint32_t x = Bits(1.0f);
    // Adding 4096 moves bit 12 up by one, so 2048 steps cover one octave. Values in [1, 2) have
    // exponent bit 23 set and go to slots 2048 and up; values in [2, 4) have it clear and go to
    // slots 0 to 2047, matching the index TvSqrt builds.
    for (uint32_t i = 0; i < 4096; ++i, x += 4096) {
        float value = FromBits(x);
        uint32_t root = Bits(std::sqrt(value));
        uint32_t inverse = Bits(1.0f / std::sqrt(value));
        if (i < 2048) {
            data->sqrtTable[2048 + i] = root - 0x1fc00000u;
            data->invSqrtTable[2048 + i] = inverse - 0x20000000u;
        } else {
            data->sqrtTable[i - 2048] = root - 0x20000000u;
            data->invSqrtTable[i - 2048] = inverse - 0x1fc00000u;
        }
    }
    data->transformPoint = TvVec3TransformPointDefault;
    data->transformPoints = TvVec3TransformPointsDefault;
    data->transformVector = TvVec3TransformVectorDefault;
    data->transformVectors = TvVec3TransformVectorsDefault;
    return engine;
}

// After close the tables are gone, so TvSqrt and TvInvSqrt must not run.
void* VectorClose(void* engine, TvInt32, TvInt32) {
    VectorModuleData* data = VectorData();
    TvFree(data->sqrtTable);
    TvFree(data->invSqrtTable);
    data->sqrtTable = data->invSqrtTable = nullptr;
    return engine;
}

void* MatrixOpen(void* engine, TvInt32 offset, TvInt32) {
    matrixOffset = offset;
    MatrixModuleData* data = MatrixData();
    data->freeList = TvFreeListCreateStatic(sizeof(TvMatrix), 256, 16, 1, &matrixFreeList,
                                            TvHint(tvHINTENGINE, tvID_MATRIXMODULE));
    // Without a free list the module cannot open and TvMatrixCreate could never succeed.
    if (!data->freeList) {
        return nullptr;
    }
    // Only the identity flag is trusted by the multiply, combine and invert shortcuts.
    data->optimizeMask = tvMATFLAG_IDENTITY;
    data->multiply = TvMatrixMultiplyDefault;
    data->tolerance[0] = data->tolerance[1] = data->tolerance[2] = 0.01f;
    return engine;
}

void* MatrixClose(void* engine, TvInt32, TvInt32) {
    MatrixModuleData* data = MatrixData();
    if (data->freeList) {
        TvFreeListDestroy(data->freeList);
        data->freeList = nullptr;
    }
    return engine;
}

} // namespace tvmodule

// ---- Square roots --------------------------------------------------------------

float TvSqrt(float x) {
    // Only +0.0 takes this path; its table slot would give a nonzero result.
    uint32_t b = Bits(x);
    if (b == 0) {
        return 0.0f;
    }
    // Adding 2048, half a slot, rounds to the nearest slot. The index is bits 12 to 23: the top 11
    // mantissa bits plus the lowest exponent bit. The exponent field is then halved and added
    // back. For 4.0, bits 0x40800000, t = 0x40800800, index 2048, and 0x1fc00000 + 0x20400000 =
    // 0x40000000, which is 2.0.
    uint32_t t = b + 2048;
    uint32_t index = (t >> 12) & 0xfff;
    return FromBits(VectorData()->sqrtTable[index] + ((t >> 1) & 0x3fc00000u));
}

float TvInvSqrt(float x) {
    uint32_t b = Bits(x);
    if (b == 0) {
        return 0.0f;
    }
    uint32_t t = b + 2048;
    uint32_t index = (t >> 12) & 0xfff;
    // The complemented exponent is halved instead, giving the negated half exponent: for 1.0, slot
    // 2048 holds 0x1f800000 and the exponent term is 0x20000000, summing to 1.0.
    return FromBits(VectorData()->invSqrtTable[index] + ((~t >> 1) & 0x3fc00000u));
}

float TvVec3Length(const TvVec3* v) {
    return TvSqrt(Length2(*v));
}

// For a zero vector TvInvSqrt returns 0, so out becomes zero, the error is raised and 0 is
// returned.
float TvVec3Normalize(TvVec3* out, const TvVec3* v) {
    float s = Length2(*v);
    float length = TvSqrt(s);
    *out = TvVec3Scale(*v, TvInvSqrt(s));
    if (!(length > 0.0f)) {
        TvErrorRaise(tvMODULECORE, tvERRZEROVECTOR);
    }
    return length;
}

// ---- Transforms ---------------------------------------------------------------

TvVec3* TvVec3TransformPointDefault(TvVec3* out, const TvVec3* p, const TvMatrix* m) {
    TvVec3 in = *p; // out may alias p
    out->x = in.x * m->right.x + in.y * m->up.x + in.z * m->at.x + m->pos.x;
    out->y = in.x * m->right.y + in.y * m->up.y + in.z * m->at.y + m->pos.y;
    out->z = in.x * m->right.z + in.y * m->up.z + in.z * m->at.z + m->pos.z;
    return out;
}

TvVec3* TvVec3TransformVectorDefault(TvVec3* out, const TvVec3* v, const TvMatrix* m) {
    TvVec3 in = *v;
    out->x = in.x * m->right.x + in.y * m->up.x + in.z * m->at.x;
    out->y = in.x * m->right.y + in.y * m->up.y + in.z * m->at.y;
    out->z = in.x * m->right.z + in.y * m->up.z + in.z * m->at.z;
    return out;
}

TvVec3* TvVec3TransformPointsDefault(TvVec3* out, const TvVec3* in, int32_t count,
                                     const TvMatrix* m) {
    // Each element is copied before it is written, so out may equal in.
    for (int32_t i = 0; i < count; ++i) {
        TvVec3TransformPointDefault(out + i, in + i, m);
    }
    return out;
}

TvVec3* TvVec3TransformVectorsDefault(TvVec3* out, const TvVec3* in, int32_t count,
                                      const TvMatrix* m) {
    for (int32_t i = 0; i < count; ++i) {
        TvVec3TransformVectorDefault(out + i, in + i, m);
    }
    return out;
}

TvVec3* TvVec3TransformPoint(TvVec3* out, const TvVec3* p, const TvMatrix* m) {
    return VectorData()->transformPoint(out, p, m);
}

TvVec3* TvVec3TransformVector(TvVec3* out, const TvVec3* v, const TvMatrix* m) {
    return VectorData()->transformVector(out, v, m);
}

TvVec3* TvVec3TransformPoints(TvVec3* out, const TvVec3* in, int32_t count, const TvMatrix* m) {
    return VectorData()->transformPoints(out, in, count, m);
}

TvVec3* TvVec3TransformVectors(TvVec3* out, const TvVec3* in, int32_t count, const TvMatrix* m) {
    return VectorData()->transformVectors(out, in, count, m);
}

// A null argument restores the default for that slot only.
void TvVec3SetTransformFns(TvVec3TransformFn point, TvVec3TransformManyFn points,
                           TvVec3TransformFn vector, TvVec3TransformManyFn vectors) {
    VectorModuleData* data = VectorData();
    data->transformPoint = point ? point : TvVec3TransformPointDefault;
    data->transformPoints = points ? points : TvVec3TransformPointsDefault;
    data->transformVector = vector ? vector : TvVec3TransformVectorDefault;
    data->transformVectors = vectors ? vectors : TvVec3TransformVectorsDefault;
}

TvBBox* TvBBoxCalculate(TvBBox* box, const TvVec3* points, int32_t count) {
    // With no points the box is left untouched.
    if (count < 1) {
        return box;
    }
    // Minimum and maximum are taken per axis, so inf and sup can mix coordinates of different
    // points.
    box->sup = box->inf = points[0];
    for (int32_t i = 1; i < count; ++i) {
        const TvVec3& p = points[i];
        if (p.x < box->inf.x) box->inf.x = p.x;
        if (p.y < box->inf.y) box->inf.y = p.y;
        if (p.z < box->inf.z) box->inf.z = p.z;
        if (p.x > box->sup.x) box->sup.x = p.x;
        if (p.y > box->sup.y) box->sup.y = p.y;
        if (p.z > box->sup.z) box->sup.z = p.z;
    }
    return box;
}

// ---- Matrices -------------------------------------------------------------------

TvMatrix* TvMatrixCreate() {
    MatrixModuleData* data = MatrixData();
    // A matrix from the free list starts as identity; null when the list cannot supply one.
    auto* m = static_cast<TvMatrix*>(
        TvFreeListTake(data->freeList, TvHint(tvHINTOBJECT, tvID_MATRIXMODULE)));
    if (m) {
        TvMatrixSetIdentity(m);
    }
    return m;
}

int32_t TvMatrixDestroy(TvMatrix* m) {
    if (m) {
        TvFreeListGiveBack(MatrixData()->freeList, m);
    }
    // Returns 1 for every input, null included.
    return 1;
}

void TvMatrixMultiplyDefault(TvMatrix* r, const TvMatrix* a, const TvMatrix* b) {
    // Row-vector product: each row of a goes through b's 3 x 3 part, and a's position also gets
    // b's translation, so applying r equals applying a and then b. r must not be b, because b's
    // rows are read again after r->right is written.
    auto row = [b](const TvVec3& v) {
        return TvVec3{v.x * b->right.x + v.y * b->up.x + v.z * b->at.x,
                      v.x * b->right.y + v.y * b->up.y + v.z * b->at.y,
                      v.x * b->right.z + v.y * b->up.z + v.z * b->at.z};
    };
    r->right = row(a->right);
    r->up = row(a->up);
    r->at = row(a->at);
    r->pos = TvVec3Add(row(a->pos), b->pos);
}

TvMatrix* TvMatrixMultiply(TvMatrix* result, const TvMatrix* a, const TvMatrix* b) {
    // Multiplying by a matrix flagged identity copies the other operand, flags included.
    if (TrustIdentity(a)) {
        *result = *b;
    } else if (TrustIdentity(b)) {
        *result = *a;
    } else if (result == a || result == b) {
        // Callers are asked for a distinct result; one that passes an operand
        // still gets the right product instead of a half-overwritten one.
        TvMatrix product;
        MatrixData()->multiply(&product, a, b);
        // Result flags are the bits both operands share, so identity survives only if both carry
        // it.
        product.flags = a->flags & b->flags;
        *result = product;
    } else {
        MatrixData()->multiply(result, a, b);
        result->flags = a->flags & b->flags;
    }
    return result;
}

void TvMatrixSetMultiplyFn(TvMatrixMultiplyFn fn) {
    // Null restores the built-in multiply.
    MatrixData()->multiply = fn ? fn : TvMatrixMultiplyDefault;
}

// Rotation about unit axis u with f = 1 - cos and s = sin of the angle; u is not normalised here.
// About (0, 0, 1) by 90 degrees, f = 1 and s = 1, so right becomes (0, 1, 0) and up (-1, 0, 0).
TvMatrix* TvMatrixRotateUnit(TvMatrix* m, const TvVec3* u, float f, float s, int32_t combine) {
    if (combine < tvMATRIXOP_REPLACE || combine > tvMATRIXOP_AFTER) {
        return InvalidCombine();
    }
    const float x = u->x, y = u->y, z = u->z;
    TvMatrix r;
    r.right = {1.0f - f * (1.0f - x * x), f * x * y + s * z, f * x * z - s * y};
    // Marked orthonormal but never identity, even for a zero angle.
    r.flags = tvMATFLAG_ORTHONORMAL;
    r.up = {f * x * y - s * z, 1.0f - f * (1.0f - y * y), f * y * z + s * x};
    r.pad1 = 0;
    r.at = {f * x * z + s * y, f * y * z - s * x, 1.0f - f * (1.0f - z * z)};
    r.pad2 = 0;
    r.pos = {0.0f, 0.0f, 0.0f};
    r.pad3 = 0;
    if (combine == tvMATRIXOP_REPLACE) {
        *m = r;
    } else {
        Combine(m, &r, combine);
    }
    return m;
}

TvMatrix* TvMatrixRotate(TvMatrix* m, const TvVec3* axis, float angleDegrees, int32_t combine) {
    if (combine < tvMATRIXOP_REPLACE || combine > tvMATRIXOP_AFTER) {
        return InvalidCombine();
    }
    // A zero axis gets scale 0 from TvInvSqrt and stays zero.
    TvVec3 unit = TvVec3Scale(*axis, TvInvSqrt(Length2(*axis)));
    float radians = angleDegrees * kDegreesToRadians;
    return TvMatrixRotateUnit(m, &unit, 1.0f - std::cos(radians), std::sin(radians), combine);
}

TvMatrix* TvMatrixScale(TvMatrix* m, const TvVec3* s, int32_t combine) {
    switch (combine) {
    case tvMATRIXOP_REPLACE: {
        // The old flags are kept only to have identity and orthonormal cleared below.
        uint32_t keep = m->flags;
        TvMatrixSetIdentity(m);
        m->flags = keep;
        m->right.x = s->x;
        m->up.y = s->y;
        m->at.z = s->z;
        break;
    }
    // S x m: scaling before m scales m's rows, leaving the position alone.
    case tvMATRIXOP_BEFORE:
        m->right = TvVec3Scale(m->right, s->x);
        m->up = TvVec3Scale(m->up, s->y);
        m->at = TvVec3Scale(m->at, s->z);
        break;
    // m x S: scaling after m scales each column, position included.
    case tvMATRIXOP_AFTER:
        for (TvVec3* row : {&m->right, &m->up, &m->at, &m->pos}) {
            row->x *= s->x;
            row->y *= s->y;
            row->z *= s->z;
        }
        break;
    default:
        return InvalidCombine();
    }
    m->flags &= ~(tvMATFLAG_IDENTITY | tvMATFLAG_ORTHONORMAL);
    return m;
}

TvMatrix* TvMatrixTranslate(TvMatrix* m, const TvVec3* t, int32_t combine) {
    switch (combine) {
    case tvMATRIXOP_REPLACE:
        TvMatrixSetIdentity(m);
        m->pos = *t;
        break;
    case tvMATRIXOP_BEFORE:
        // T x m: the offset is expressed in m's axes, so (1, 0, 0) moves pos by m's right row.
        m->pos = TvVec3Add(
            m->pos, TvVec3Add(TvVec3Scale(m->right, t->x),
                              TvVec3Add(TvVec3Scale(m->up, t->y), TvVec3Scale(m->at, t->z))));
        break;
    case tvMATRIXOP_AFTER:
        // m x T: the offset is added in the outer frame unchanged.
        m->pos = TvVec3Add(m->pos, *t);
        break;
    default:
        return InvalidCombine();
    }
    // Translation keeps the orthonormal bits, since it does not change the rows.
    m->flags &= ~tvMATFLAG_IDENTITY;
    return m;
}

TvMatrix* TvMatrixInvert(TvMatrix* result, const TvMatrix* m) {
    if (TrustIdentity(m)) {
        *result = *m;
        return result;
    }
    const TvMatrix src = *m; // result may alias m
    TvMatrix inv{};
    // All orthonormal bits must be set. The inverse is the transpose, and its position is minus
    // the old position dotted with each row: a pure move to (1, 2, 3) inverts to (-1, -2, -3).
    if ((src.flags & tvMATFLAG_ORTHONORMAL) == tvMATFLAG_ORTHONORMAL) {
        inv.right = {src.right.x, src.up.x, src.at.x};
        inv.up = {src.right.y, src.up.y, src.at.y};
        inv.at = {src.right.z, src.up.z, src.at.z};
        inv.pos = {-TvVec3Dot(src.pos, src.right), -TvVec3Dot(src.pos, src.up),
                   -TvVec3Dot(src.pos, src.at)};
        inv.flags = tvMATFLAG_ORTHONORMAL;
    } else {
        // Columns of the inverse are the cross products of the rows; a
        // singular matrix divides by one instead of zero.
        TvVec3 c0 = TvVec3Cross(src.up, src.at);
        TvVec3 c1 = TvVec3Cross(src.at, src.right);
        TvVec3 c2 = TvVec3Cross(src.right, src.up);
        float det = TvVec3Dot(src.right, c0);
        float scale = det == 0.0f ? 1.0f : 1.0f / det;
        inv.right = {c0.x * scale, c1.x * scale, c2.x * scale};
        inv.up = {c0.y * scale, c1.y * scale, c2.y * scale};
        inv.at = {c0.z * scale, c1.z * scale, c2.z * scale};
        TvVec3 p;
        // The inverse's position is the old position sent through the inverse 3 x 3 and negated.
        TvVec3TransformVectorDefault(&p, &src.pos, &inv);
        inv.pos = TvVec3Scale(p, -1.0f);
        inv.flags = 0;
    }
    *result = inv;
    return result;
}

TvMatrix* TvMatrixOrthonormalize(TvMatrix* result, const TvMatrix* m) {
    // The source is copied so result may alias m.
    const TvMatrix src = *m;
    TvVec3 right = NormalizeRow(src.right);
    TvVec3 up = NormalizeRow(src.up);
    TvVec3 at = NormalizeRow(src.at);
    // Keep the row that is already most nearly perpendicular to the others,
    // and rebuild the remaining two around it.
    enum { KeepRight, KeepUp, KeepAt } keep;
    // Each choice makes a zero row the rebuilt one, never the kept one.
    if (IsZero(right)) {
        keep = KeepUp;
    } else if (IsZero(up)) {
        keep = KeepAt;
    } else if (IsZero(at)) {
        keep = KeepRight;
    } else {
        // a, b and c measure how far each pair of rows is from perpendicular.
        float a = std::fabs(TvVec3Dot(at, up));
        float b = std::fabs(TvVec3Dot(at, right));
        float c = std::fabs(TvVec3Dot(up, right));
        if (a < b) {
            keep = a < c ? KeepUp : KeepRight;
        } else {
            keep = c > b ? KeepAt : KeepRight;
        }
    }
    TvVec3 *kept, *other, *rebuilt;
    switch (keep) {
    case KeepUp:
        kept = &up;
        other = &at;
        rebuilt = &right;
        break;
    case KeepRight:
        kept = &right;
        other = &up;
        rebuilt = &at;
        break;
    default:
        kept = &at;
        other = &right;
        rebuilt = &up;
        break;
    }
    *rebuilt = NormalizeRow(TvVec3Cross(*kept, *other));
    *other = NormalizeRow(TvVec3Cross(*rebuilt, *kept));
    result->right = right;
    result->up = up;
    result->at = at;
    result->pos = src.pos;
    // Identity is cleared even if the matrix is one; TvMatrixOptimize can set it again.
    result->flags = (src.flags & ~tvMATFLAG_IDENTITY) | tvMATFLAG_ORTHONORMAL;
    return result;
}

float TvMatrixNormalError(const TvMatrix* m) {
    // Compares squared lengths with 1: rows scaled by 1.05 give 0.1025 each, squared and summed
    // 0.0315.
    float e0 = Length2(m->right) - 1.0f;
    float e1 = Length2(m->up) - 1.0f;
    float e2 = Length2(m->at) - 1.0f;
    return e0 * e0 + e1 * e1 + e2 * e2;
}

float TvMatrixPerpendicularError(const TvMatrix* m) {
    // Sum of squared dot products of the row pairs, zero when all are perpendicular.
    float a = TvVec3Dot(m->at, m->right);
    float b = TvVec3Dot(m->at, m->up);
    float c = TvVec3Dot(m->right, m->up);
    return a * a + b * b + c * c;
}

float TvMatrixIdentityError(const TvMatrix* m) {
    // Squared distance from identity, position included.
    return Length2(TvVec3Sub(m->right, {1, 0, 0})) + Length2(TvVec3Sub(m->up, {0, 1, 0})) +
           Length2(TvVec3Sub(m->at, {0, 0, 1})) + Length2(m->pos);
}

float TvMatrixDeterminant(const TvMatrix* m) {
    // Triple product of the rows; the translation does not enter.
    return TvVec3Dot(m->right, TvVec3Cross(m->up, m->at));
}

TvMatrix* TvMatrixOptimize(TvMatrix* m, const float* tolerance) {
    // With the 0.01 defaults, rows scaled by 1.05 (error 0.0315) lose the unit-rows flag, and rows
    // scaled by 1.01 (error about 0.0012) keep it.
    const float* tol = tolerance ? tolerance : MatrixData()->tolerance;
    bool unit = TvMatrixNormalError(m) <= tol[0];
    bool perpendicular = TvMatrixPerpendicularError(m) <= tol[1];
    uint32_t flags = m->flags & ~(tvMATFLAG_ORTHONORMAL | tvMATFLAG_IDENTITY);
    if (unit) flags |= tvMATFLAG_UNITROWS;
    if (perpendicular) flags |= tvMATFLAG_PERPENDICULAR;
    // Identity is only tested for a matrix that passed both other tests.
    if (unit && perpendicular && TvMatrixIdentityError(m) <= tol[2]) flags |= tvMATFLAG_IDENTITY;
    m->flags = flags;
    return m;
}
