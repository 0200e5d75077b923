// The D3DX products follow the row-vector convention (v' = v * M) and let
// the output alias an input. Checked against products written out by hand.
#include "platform/d3d9/d3dx9.h"

#include <gtest/gtest.h>

namespace {

// Rows 1-4 of a matrix with no symmetry, so a transposed or swapped product
// shows up.
const D3DXMATRIX kA(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
const D3DXMATRIX kB(2, 0, 1, 0, 0, 3, 0, 1, 1, 0, 4, 0, 5, 6, 7, 1);
// kA * kB by hand: entry (i, j) = sum_k A(i, k) * B(k, j).
const D3DXMATRIX kAB(25, 30, 41, 6, 57, 66, 89, 14, 89, 102, 137, 22, 121, 138, 185, 30);

void ExpectMatrix(const D3DXMATRIX& got, const D3DXMATRIX& want) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_FLOAT_EQ(got(i, j), want(i, j)) << i << "," << j;
}

TEST(D3DXMath, MatrixProductsAndTranspose) {
    D3DXMATRIX out;
    EXPECT_EQ(D3DXMatrixMultiply(&out, &kA, &kB), &out);
    ExpectMatrix(out, kAB);

    D3DXMATRIX t;
    EXPECT_EQ(D3DXMatrixTranspose(&t, &kA), &t);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(t(i, j), kA(j, i));

    D3DXMATRIX abt;
    EXPECT_EQ(D3DXMatrixMultiplyTranspose(&abt, &kA, &kB), &abt);
    D3DXMATRIX want;
    D3DXMatrixTranspose(&want, &kAB);
    ExpectMatrix(abt, want);
}

TEST(D3DXMath, OutputMayAliasAnInput) {
    D3DXMATRIX a = kA;
    D3DXMatrixMultiply(&a, &a, &kB);
    ExpectMatrix(a, kAB);
    D3DXMATRIX b = kB;
    D3DXMatrixMultiply(&b, &kA, &b);
    ExpectMatrix(b, kAB);
    D3DXMATRIX s = kA;
    D3DXMatrixMultiply(&s, &s, &s); // A * A
    D3DXMATRIX aa;
    D3DXMatrixMultiply(&aa, &kA, &kA);
    ExpectMatrix(s, aa);
    D3DXMATRIX t = kA;
    D3DXMatrixTranspose(&t, &t);
    EXPECT_EQ(t(0, 3), 13.0f);
    EXPECT_EQ(t(3, 0), 4.0f);
    D3DXMATRIX m = kA;
    D3DXMatrixMultiplyTranspose(&m, &m, &kB);
    D3DXMATRIX want;
    D3DXMatrixTranspose(&want, &kAB);
    ExpectMatrix(m, want);

    D3DXVECTOR3 v(1, 2, 3);
    D3DXVec3TransformNormal(&v, &v, &kB);
    EXPECT_FLOAT_EQ(v.x, 5);  // 1*2 + 2*0 + 3*1
    EXPECT_FLOAT_EQ(v.y, 6);  // 1*0 + 2*3 + 3*0
    EXPECT_FLOAT_EQ(v.z, 13); // 1*1 + 2*0 + 3*4
    D3DXVECTOR3 p(1, 2, 3);
    D3DXVec3TransformCoord(&p, &p, &kB);
    EXPECT_FLOAT_EQ(p.x, 10.0f / 3.0f);
    EXPECT_FLOAT_EQ(p.y, 4.0f);
    EXPECT_FLOAT_EQ(p.z, 20.0f / 3.0f);
}

TEST(D3DXMath, VectorTransformsUseRowVectors) {
    const D3DXVECTOR3 v(1, 2, 3);
    // (1, 2, 3, 1) * B by hand:
    //   x = 1*2 + 2*0 + 3*1 + 5 = 10, y = 0 + 6 + 0 + 6 = 12,
    //   z = 1 + 0 + 12 + 7 = 20,       w = 0 + 2 + 0 + 1 = 3.
    D3DXVECTOR4 h;
    EXPECT_EQ(D3DXVec3Transform(&h, &v, &kB), &h);
    EXPECT_FLOAT_EQ(h.x, 10);
    EXPECT_FLOAT_EQ(h.y, 12);
    EXPECT_FLOAT_EQ(h.z, 20);
    EXPECT_FLOAT_EQ(h.w, 3);

    D3DXVECTOR3 c;
    EXPECT_EQ(D3DXVec3TransformCoord(&c, &v, &kB), &c);
    EXPECT_FLOAT_EQ(c.x, 10.0f / 3.0f);
    EXPECT_FLOAT_EQ(c.y, 4.0f);
    EXPECT_FLOAT_EQ(c.z, 20.0f / 3.0f);

    // A direction ignores the translation row and the w column.
    D3DXVECTOR3 n;
    EXPECT_EQ(D3DXVec3TransformNormal(&n, &v, &kB), &n);
    EXPECT_FLOAT_EQ(n.x, 5);
    EXPECT_FLOAT_EQ(n.y, 6);
    EXPECT_FLOAT_EQ(n.z, 13);
}

} // namespace
