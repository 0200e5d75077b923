// Row-vector matrix and vector products. Each result is built in a local
// first, so an output that aliases an input still reads the whole input.
#include "platform/d3d9/d3dx9.h"

// Implements the D3DX row-vector products: matrix times matrix, transpose, and their combination.
// It also transforms a 3-vector taken with w = 0, with w = 1, or with w = 1 followed by division
// by the resulting w. Every function returns pOut and leaves all outputs untouched when any
// pointer is null. Matrix results are built in a local and copied out at the end, and the vector
// functions read x, y and z before writing, so an output may be the same object as an input.
D3DXMATRIX* WINAPI D3DXMatrixMultiply(D3DXMATRIX* pOut, const D3DXMATRIX* pM1,
                                      const D3DXMATRIX* pM2) {
    if (!pOut || !pM1 || !pM2) return pOut;
    D3DXMATRIX r;
    // Each entry is row i of M1 times column j of M2. For example, r.m[3][0] combines M1's
    // translation row with M2's first column.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r.m[i][j] = pM1->m[i][0] * pM2->m[0][j] + pM1->m[i][1] * pM2->m[1][j] +
                        pM1->m[i][2] * pM2->m[2][j] + pM1->m[i][3] * pM2->m[3][j];
    *pOut = r;
    return pOut;
}

D3DXMATRIX* WINAPI D3DXMatrixTranspose(D3DXMATRIX* pOut, const D3DXMATRIX* pM) {
    if (!pOut || !pM) return pOut;
    D3DXMATRIX r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r.m[i][j] = pM->m[j][i];
    *pOut = r;
    return pOut;
}

D3DXMATRIX* WINAPI D3DXMatrixMultiplyTranspose(D3DXMATRIX* pOut, const D3DXMATRIX* pM1,
                                               const D3DXMATRIX* pM2) {
    if (!pOut || !pM1 || !pM2) return pOut;
    D3DXMATRIX product;
    // Multiplying into a local before transposing keeps the result right even when pOut is pM1 or
    // pM2.
    D3DXMatrixMultiply(&product, pM1, pM2);
    return D3DXMatrixTranspose(pOut, &product);
}

D3DXVECTOR3* WINAPI D3DXVec3TransformNormal(D3DXVECTOR3* pOut, const D3DXVECTOR3* pV,
                                            const D3DXMATRIX* pM) {
    if (!pOut || !pV || !pM) return pOut;
    const float x = pV->x, y = pV->y, z = pV->z;
    pOut->x = x * pM->_11 + y * pM->_21 + z * pM->_31;
    pOut->y = x * pM->_12 + y * pM->_22 + z * pM->_32;
    pOut->z = x * pM->_13 + y * pM->_23 + z * pM->_33;
    return pOut;
}

D3DXVECTOR4* WINAPI D3DXVec3Transform(D3DXVECTOR4* pOut, const D3DXVECTOR3* pV,
                                      const D3DXMATRIX* pM) {
    if (!pOut || !pV || !pM) return pOut;
    const float x = pV->x, y = pV->y, z = pV->z;
    pOut->x = x * pM->_11 + y * pM->_21 + z * pM->_31 + pM->_41;
    pOut->y = x * pM->_12 + y * pM->_22 + z * pM->_32 + pM->_42;
    pOut->z = x * pM->_13 + y * pM->_23 + z * pM->_33 + pM->_43;
    pOut->w = x * pM->_14 + y * pM->_24 + z * pM->_34 + pM->_44;
    return pOut;
}

D3DXVECTOR3* WINAPI D3DXVec3TransformCoord(D3DXVECTOR3* pOut, const D3DXVECTOR3* pV,
                                           const D3DXMATRIX* pM) {
    if (!pOut || !pV || !pM) return pOut;
    D3DXVECTOR4 h;
    // For an affine matrix (_14 = _24 = _34 = 0, _44 = 1) w is 1 and the division changes nothing.
    // A projection matrix makes it the perspective divide.
    D3DXVec3Transform(&h, pV, pM);
    pOut->x = h.x / h.w;
    pOut->y = h.y / h.w;
    pOut->z = h.z / h.w;
    return pOut;
}
