// Private seam between the vertex-shader tools and the device: a validated
// Direct3D 9 vertex-shader token stream becomes one GLSL 3.30 core vertex
// program. Nothing outside platform/ includes this header.
//
// The program the translation emits keeps these conventions, which the
// device's fixed-function pixel stage and its binding code rely on:
//   - constants:  uniform vec4 tv_C[256];  (c0..c255; a read outside the
//                 device's constant count, relative or not, gives 0)
//   - inputs:     layout(location = N) in vec4 tv_v<N>;  for each declared
//                 input register vN (components the vertex data lacks
//                 default to 0, 0, 0, 1, which is GL's own default)
//   - outputs:    out vec4 tv_D0, tv_D1;  out vec4 tv_T0 .. tv_T7;
//                 out float tv_Fog;  and gl_PointSize when oPts is written.
//                 Every one of these is always declared and written
//                 (unwritten ones: colours (1, 1, 1, 1), texture sets
//                 (0, 0, 0, 1), fog 1), so one fragment program serves any
//                 vertex program. Colours are clamped to [0, 1], fog too.
//   - position:   the shader's oPos goes through the device's fix-up, the
//                 same one the fixed-function vertex programs use:
//                     uniform vec4 tv_PosFixup;
//                     gl_Position = vec4(p.x + tv_PosFixup.x * p.w,
//                                        p.y * tv_PosFixup.y + tv_PosFixup.z * p.w,
//                                        p.z * 2.0 - p.w, p.w);
//                 (x: half-pixel shift; y: flip and half-pixel shift;
//                 z: Direct3D's [0, 1] depth range to GL's [-1, 1]).
#pragma once

#include "platform/d3d9/d3d9.h"

#include <string>
#include <vector>

namespace tvd3d9 {

// One declared input register and the declaration usage that feeds it.
struct VsInput {
    BYTE usage; // D3DDECLUSAGE
    BYTE usageIndex;
    BYTE reg; // v register number = attribute location
};

struct VsTranslation {
    std::string glsl;            // complete "#version 330 core" vertex program
    std::vector<VsInput> inputs; // in register order
    DWORD version = 0;           // the version token, e.g. 0xFFFE0101
    UINT constantsUsed = 0;      // highest constant register read + 1 (absolute reads)
    bool usesRelativeAddressing = false;
};

// Validates tokens (ending with 0x0000FFFF, at most maxWords words) and
// translates them. maxConstants is the device's constant-file size; reads
// at or past it give (0, 0, 0, 0). Returns false and a reason in *error for
// any token stream that is not a valid vertex shader of its version.
bool TranslateVertexShader(const DWORD* tokens, size_t maxWords, UINT maxConstants,
                           VsTranslation* out, std::string* error);

} // namespace tvd3d9
