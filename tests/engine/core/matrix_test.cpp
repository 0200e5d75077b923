// Vectors and matrices against values worked out by hand or in double
// precision with the textbook 4x4 homogeneous product.
#include <cmath>
#include <cstring>

#include "engine/core/matrix.h"
#include "tests/support/data_fixture.h"

namespace {

using tvtest::StoredError;

class MatrixTest : public ::testing::Test {
  protected:
    tvtest::EngineSession engine;
};

// Value-initialisation zeroes every field of the matrix before the four rows and the flags are
// set.
TvMatrix Make(TvVec3 right, TvVec3 up, TvVec3 at, TvVec3 pos, uint32_t flags = 0) {
    TvMatrix m{};
    m.right = right;
    m.up = up;
    m.at = at;
    m.pos = pos;
    m.flags = flags;
    return m;
}

// Row-vector homogeneous product in double: [a] x [b].
void Reference(const TvMatrix& a, const TvMatrix& b, double out[4][4]) {
    // The three axis rows get w = 0 and pos gets w = 1, so the product's last column stays (0, 0,
    // 0, 1) and only the first three columns are compared.
    auto rows = [](const TvMatrix& m, double r[4][4]) {
        const TvVec3* v[4] = {&m.right, &m.up, &m.at, &m.pos};
        for (int i = 0; i < 4; ++i) {
            r[i][0] = v[i]->x;
            r[i][1] = v[i]->y;
            r[i][2] = v[i]->z;
            r[i][3] = i == 3 ? 1.0 : 0.0;
        }
    };
    double A[4][4], B[4][4];
    rows(a, A);
    rows(b, B);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            out[i][j] = 0;
            for (int k = 0; k < 4; ++k)
                out[i][j] += A[i][k] * B[k][j];
        }
}

void ExpectNear(const TvVec3& v, double x, double y, double z, double tolerance = 1e-5) {
    EXPECT_NEAR(v.x, x, tolerance);
    EXPECT_NEAR(v.y, y, tolerance);
    EXPECT_NEAR(v.z, z, tolerance);
}

TEST_F(MatrixTest, TableSquareRootsHoldElevenBits) {
    EXPECT_EQ(TvSqrt(0.0f), 0.0f);
    EXPECT_EQ(TvInvSqrt(0.0f), 0.0f);
    EXPECT_NEAR(TvSqrt(4.0f), 2.0f, 2.0f / 2048);
    EXPECT_NEAR(TvSqrt(2.0f), std::sqrt(2.0), std::sqrt(2.0) / 2048);
    for (float x = 1e-6f; x < 1e7f; x *= 1.37f) {
        EXPECT_NEAR(TvSqrt(x) / std::sqrt(double(x)), 1.0, 1.0 / 2048) << x;
        EXPECT_NEAR(TvInvSqrt(x) * std::sqrt(double(x)), 1.0, 1.0 / 2048) << x;
    }
    TvVec3 v{3, 4, 12}, unit;
    EXPECT_NEAR(TvVec3Length(&v), 13.0f, 13.0f / 2048);
    // TvVec3Normalize returns the length and writes the unit vector: (3, 4, 12) has length 13.
    EXPECT_NEAR(TvVec3Normalize(&unit, &v), 13.0f, 13.0f / 2048);
    ExpectNear(unit, 3.0 / 13, 4.0 / 13, 12.0 / 13, 1e-3);

    TvVec3 zero{0, 0, 0};
    // A zero vector returns 0, writes a zero vector and records the zero-vector error under the
    // core module.
    EXPECT_EQ(TvVec3Normalize(&unit, &zero), 0.0f);
    ExpectNear(unit, 0, 0, 0, 0);
    EXPECT_EQ(StoredError().moduleId, TvUInt32(tvMODULECORE));
    EXPECT_EQ(StoredError().code, TvUInt32(tvERRZEROVECTOR));
}

TEST_F(MatrixTest, MultiplyMatchesTheHomogeneousProduct) {
    const TvMatrix a = Make({1, 2, 3}, {0, 1, 4}, {5, 6, 0}, {7, 8, 9});
    const TvMatrix b = Make({0.5f, -1, 2}, {3, 0, 1}, {-2, 1, 1}, {10, -20, 30});
    TvMatrix r;
    // The product is row-vector style, a then b, which is the order Reference computes.
    TvMatrixMultiply(&r, &a, &b);
    double ref[4][4];
    Reference(a, b, ref);
    ExpectNear(r.right, ref[0][0], ref[0][1], ref[0][2]);
    ExpectNear(r.up, ref[1][0], ref[1][1], ref[1][2]);
    ExpectNear(r.at, ref[2][0], ref[2][1], ref[2][2]);
    ExpectNear(r.pos, ref[3][0], ref[3][1], ref[3][2]);
    // The result may alias the first operand and must then match the unaliased result exactly
    // (tolerance 0).
    TvMatrix aliased = a;
    TvMatrixMultiply(&aliased, &aliased, &b);
    ExpectNear(aliased.right, r.right.x, r.right.y, r.right.z, 0);
    ExpectNear(aliased.at, r.at.x, r.at.y, r.at.z, 0);
    ExpectNear(aliased.pos, r.pos.x, r.pos.y, r.pos.z, 0);

    TvVec3 p{1, -2, 0.5f}, out;
    // A point is p.x * right + p.y * up + p.z * at + pos: x = 1 * 1 + (-2) * 0 + 0.5 * 5 + 7 =
    // 10.5.
    TvVec3TransformPoint(&out, &p, &a);
    ExpectNear(out, 1 + 0 + 2.5 + 7, 2 - 2 + 3 + 8, 3 - 8 + 0 + 9);
    // A vector leaves out pos: x = 10.5 - 7 = 3.5.
    TvVec3TransformVector(&out, &p, &a);
    ExpectNear(out, 3.5, 3, -5);
    TvVec3 many[2] = {p, p};
    // The array form transforms in place when source and destination are the same.
    TvVec3TransformPoints(many, many, 2, &a);
    ExpectNear(many[1], 10.5, 11, 4);
}

TEST_F(MatrixTest, IdentityFlagTurnsProductsIntoCopies) {
    TvMatrix identity;
    TvMatrixSetIdentity(&identity);
    EXPECT_EQ(identity.flags, 0x20003u);
    const TvMatrix other = Make({1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {1, 1, 1}, 0x1);
    TvMatrix r;
    // With identity on either side, the result is byte for byte the other matrix, its 0x1 flag
    // included.
    TvMatrixMultiply(&r, &identity, &other);
    EXPECT_EQ(std::memcmp(&r, &other, sizeof r), 0);
    TvMatrixMultiply(&r, &other, &identity);
    EXPECT_EQ(std::memcmp(&r, &other, sizeof r), 0);
}

TEST_F(MatrixTest, CombineOperations) {
    TvMatrix m;
    TvMatrixSetIdentity(&m);
    const TvVec3 z{0, 0, 1};
    // A 90 degree turn about z takes right to (0, 1, 0) and up to (-1, 0, 0). The flags become
    // 0x3, without the 0x20000 bit that identity had.
    ASSERT_EQ(TvMatrixRotate(&m, &z, 90, tvMATRIXOP_REPLACE), &m);
    ExpectNear(m.right, 0, 1, 0);
    ExpectNear(m.up, -1, 0, 0);
    EXPECT_EQ(m.flags, 0x3u);

    // Before moves along the matrix's own axes, after along the world's.
    TvMatrix before = m, after = m;
    const TvVec3 t{1, 0, 0};
    // BEFORE adds t along the matrix's own rows, 1 * right = (0, 1, 0); AFTER adds it in world
    // axes, giving (1, 0, 0).
    TvMatrixTranslate(&before, &t, tvMATRIXOP_BEFORE);
    TvMatrixTranslate(&after, &t, tvMATRIXOP_AFTER);
    ExpectNear(before.pos, 0, 1, 0);
    ExpectNear(after.pos, 1, 0, 0);

    // Rotating after a translation swings the position round.
    TvMatrix moved;
    // REPLACE builds a pure translation, with rows of identity and pos (1, 0, 0); the flags are
    // 0x3 because pos is no longer zero.
    TvMatrixTranslate(&moved, &t, tvMATRIXOP_REPLACE);
    EXPECT_EQ(moved.flags, 0x3u);
    // AFTER rotates pos from (1, 0, 0) to (0, 1, 0). The BEFORE rotation that follows turns the
    // rows but leaves pos, taking right from (0, 1, 0) to (-1, 0, 0).
    TvMatrixRotate(&moved, &z, 90, tvMATRIXOP_AFTER);
    ExpectNear(moved.pos, 0, 1, 0);
    TvMatrixRotate(&moved, &z, 90, tvMATRIXOP_BEFORE);
    ExpectNear(moved.pos, 0, 1, 0);
    ExpectNear(moved.right, -1, 0, 0);

    // Scaling clears the orthonormal flags even for a scale of one.
    TvMatrix scaled;
    TvMatrixSetIdentity(&scaled);
    const TvVec3 one{1, 1, 1};
    TvMatrixScale(&scaled, &one, tvMATRIXOP_BEFORE);
    EXPECT_EQ(scaled.flags & 0x20003u, 0u);
    const TvVec3 s{2, 3, 4};
    TvMatrix withPos = Make({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1});
    // AFTER multiplies the components of every row by s, pos included: (1, 1, 1) becomes (2, 3, 4)
    // and at (0, 0, 1) becomes (0, 0, 4).
    TvMatrixScale(&withPos, &s, tvMATRIXOP_AFTER);
    ExpectNear(withPos.pos, 2, 3, 4);
    ExpectNear(withPos.at, 0, 0, 4);

    // An invalid combine records the error and leaves the matrix alone.
    TvMatrix keep = m;
    // The combine values 3, -1 and 7 are not operations. Each call returns null, and the byte
    // comparison shows the matrix untouched.
    EXPECT_EQ(TvMatrixRotate(&m, &z, 10, 3), nullptr);
    EXPECT_EQ(TvMatrixScale(&m, &s, -1), nullptr);
    EXPECT_EQ(TvMatrixTranslate(&m, &t, 7), nullptr);
    EXPECT_EQ(std::memcmp(&m, &keep, sizeof m), 0);
    EXPECT_EQ(StoredError().code, tvERRBADVALUE);
}

TEST_F(MatrixTest, InvertGeneralOrthonormalAndSingular) {
    const TvMatrix general = Make({2, 0, 1}, {0, 3, 0}, {1, 0, 1}, {4, 5, 6});
    TvMatrix inverse, product;
    TvMatrixInvert(&inverse, &general);
    // The inverse of a general matrix carries no flags. Pos is checked more loosely because the
    // translation values are larger.
    EXPECT_EQ(inverse.flags, 0u);
    TvMatrixMultiply(&product, &general, &inverse);
    ExpectNear(product.right, 1, 0, 0);
    ExpectNear(product.up, 0, 1, 0);
    ExpectNear(product.at, 0, 0, 1);
    ExpectNear(product.pos, 0, 0, 0, 1e-4);

    TvMatrix rigid;
    const TvVec3 axis{1, 1, 0}, t{3, -2, 5};
    // The axis (1, 1, 0) is not unit length. The inverse of this rotation plus translation keeps
    // the 0x3 flags.
    TvMatrixRotate(&rigid, &axis, 33, tvMATRIXOP_REPLACE);
    TvMatrixTranslate(&rigid, &t, tvMATRIXOP_AFTER);
    TvMatrixInvert(&inverse, &rigid);
    EXPECT_EQ(inverse.flags, 0x3u);
    TvMatrixMultiply(&product, &rigid, &inverse);
    ExpectNear(product.pos, 0, 0, 0, 1e-4);

    // The up row is twice right, so the determinant is 0. The checks only ask that inverting it
    // gives finite numbers.
    const TvMatrix singular = Make({1, 2, 3}, {2, 4, 6}, {0, 0, 1}, {1, 1, 1});
    EXPECT_EQ(TvMatrixDeterminant(&singular), 0.0f);
    TvMatrixInvert(&inverse, &singular);
    for (float f : {inverse.right.x, inverse.up.y, inverse.at.z, inverse.pos.x})
        EXPECT_TRUE(std::isfinite(f));
}

TEST_F(MatrixTest, OrthonormalizeAndOptimize) {
    // With the at row zero, right is kept and at rebuilt as right x up.
    TvMatrix m = Make({2, 0, 0}, {0.1f, 3, 0}, {0, 0, 0}, {1, 2, 3});
    TvMatrix r;
    // Right is normalised to (1, 0, 0), at is rebuilt as right x up, about (0, 0, 1), and up is
    // made orthogonal, about (0, 1, 0). Pos is copied exactly and the flags end as 0x3.
    TvMatrixOrthonormalize(&r, &m);
    ExpectNear(r.right, 1, 0, 0, 1e-3);
    ExpectNear(r.at, 0, 0, 1, 1e-3);
    ExpectNear(r.up, 0, 1, 0, 1e-3);
    ExpectNear(r.pos, 1, 2, 3, 0);
    EXPECT_EQ(r.flags & 0x20003u, 0x3u);

    struct Case {
        TvMatrix m;
        uint32_t flags;
    } cases[] = {
        {Make({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}), 0x20003},
        {Make({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.2f, 0, 0}), 0x3},
        {Make({2, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}), 0x2},
        {Make({1, 0, 0}, {0.6f, 0.8f, 0}, {0, 0, 1}, {0, 0, 0}), 0x1},
    };
    // Each case starts with all bits set, and TvMatrixOptimize must clear the ones that fail. The
    // cases show 0x1 surviving with unit rows, 0x2 with orthogonal rows, and 0x20000 only with
    // identity rows and zero pos.
    for (Case& c : cases) {
        c.m.flags = 0x20003;
        TvMatrixOptimize(&c.m, nullptr);
        EXPECT_EQ(c.m.flags, c.flags);
    }
}

TEST_F(MatrixTest, ReplacementFunctionsAreUsedAndReset) {
    // calls is static so that the captureless lambda can turn into a plain function pointer and
    // still count.
    static int calls = 0;
    TvMatrixSetMultiplyFn([](TvMatrix* r, const TvMatrix* a, const TvMatrix* b) {
        ++calls;
        TvMatrixMultiplyDefault(r, a, b);
    });
    const TvMatrix a = Make({1, 2, 3}, {0, 1, 4}, {5, 6, 0}, {7, 8, 9});
    TvMatrix r;
    TvMatrixMultiply(&r, &a, &a);
    EXPECT_EQ(calls, 1);
    // Passing null restores the default multiply, so the count stays at 1.
    TvMatrixSetMultiplyFn(nullptr);
    TvMatrixMultiply(&r, &a, &a);
    EXPECT_EQ(calls, 1);

    TvBBox box;
    const TvVec3 points[] = {{1, 5, -2}, {-3, 2, 4}, {0, 9, 0}};
    // sup takes the maximum of each axis over all points and inf the minimum, each axis on its
    // own.
    TvBBoxCalculate(&box, points, 3);
    ExpectNear(box.sup, 1, 9, 4, 0);
    ExpectNear(box.inf, -3, 2, -2, 0);
}

} // namespace
