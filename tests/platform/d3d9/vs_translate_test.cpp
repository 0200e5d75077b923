// Every opcode and special case, run on the GPU through the GLSL the
// translation writes, against a CPU reference of the instruction's
// documented result.
//
// Each shader writes its result to oT0. Texture-coordinate outputs are the
// one output the translation passes through unclamped, so the pixel read
// back from a float render target holds exactly what the instruction
// produced: infinities, NaN, negative values and values above 1 included.
// Colour clamping and the defaults of unwritten outputs have their own rows,
// read through oD0, oD1, oT1 and oFog.
#include "platform/d3d9/d3dx9.h"
#include "platform/d3d9/vs_translate.h"
#include "tests/platform/d3d9/shader_texts.h"

#include <SDL2/SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Four contiguous floats, so an array of V4 can be passed to glUniform4fv and glReadPixels as
// plain floats. operator[] maps 0 to 2 onto x, y, z and every other index onto w.
struct V4 {
    float x, y, z, w;
    float operator[](int i) const { return i == 0 ? x : i == 1 ? y : i == 2 ? z : w; }
};

// The references and inputs use these to check that the translated GLSL carries non-finite values
// through instead of clamping or replacing them.
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The constant file every run uploads: c0 puts the point on the pixel,
// c1-c3 are the row's operands A, B, C, and from c4 on c[k] = (k, k + 0.25,
// k + 0.5, k + 0.75), so a read of the wrong register shows.
V4 ConstantK(int k) {
    // For example, ConstantK(10) is (10, 10.25, 10.5, 10.75), so the value read shows which
    // component was taken as well as which register.
    return {float(k), k + 0.25f, k + 0.5f, k + 0.75f};
}

float Dot4(V4 a, V4 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}
// Dot3 ignores w, which is why the m3xN rows give r1.w a value of 100 that would show if it were
// read.
float Dot3(V4 a, V4 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
V4 Splat(float f) {
    return {f, f, f, f};
}

// Chooses which output the fragment shader returns, the constant count given to the translator,
// and fixed values for input registers.
struct RunOptions {
    int output = 0; // 0 oT0, 1 oD0, 2 oD1, 3 oT1, 4 oFog
    UINT maxConstants = 256;
    // Each pair is a register number and a value. Run sets it as the current value of the GL
    // attribute with that index, which every vertex reads only while no array is enabled there.
    std::vector<std::pair<int, V4>> attributes; // generic values of v registers
};

class GpuShaderTest : public ::testing::Test {
  protected:
    // Creates one hidden GL 3.3 core context for the whole suite, with a 1x1 float framebuffer
    // that stays bound. Every Run draws its single point into that one pixel.
    static void SetUpTestSuite() {
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        window_ = SDL_CreateWindow("d3dx", 0, 0, 8, 8, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        context_ = SDL_GL_CreateContext(window_);
        ASSERT_NE(context_, nullptr) << SDL_GetError();

        glGenTextures(1, &texture_);
        glBindTexture(GL_TEXTURE_2D, texture_);
        // A 32-bit float format stores results without clamping to [0, 1] or rounding, so
        // infinities, NaN and negative values read back as written.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 1, 1, 0, GL_RGBA, GL_FLOAT, nullptr);
        glGenFramebuffers(1, &framebuffer_);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
        glViewport(0, 0, 1, 1);
        glGenVertexArrays(1, &vao_);
        glBindVertexArray(vao_);

        // The fragment shader forwards the one input chosen by the uniform which, numbered as in
        // RunOptions::output. Its input names must match the outputs the translated vertex shader
        // declares for the program to link.
        const char* fragment =
            "#version 330 core\n"
            "in vec4 tv_D0; in vec4 tv_D1; in vec4 tv_T0; in vec4 tv_T1; in float tv_Fog;\n"
            "uniform int which;\n"
            "out vec4 color;\n"
            "void main() {\n"
            "    color = which == 0 ? tv_T0 : which == 1 ? tv_D0 : which == 2 ? tv_D1\n"
            "          : which == 3 ? tv_T1 : vec4(tv_Fog);\n"
            "}\n";
        fragment_ = Compile(GL_FRAGMENT_SHADER, fragment);
        ASSERT_NE(fragment_, 0u);
    }

    static void TearDownTestSuite() {
        glDeleteShader(fragment_);
        glDeleteVertexArrays(1, &vao_);
        glDeleteFramebuffers(1, &framebuffer_);
        glDeleteTextures(1, &texture_);
        SDL_GL_DeleteContext(context_);
        // The window stays until the process ends: destroying the last GL
        // window unloads the driver, after which the leak checker can no
        // longer tell the driver's own leftovers from ours.
    }

    // Compiles one stage. On failure it records a test failure with the info log and source,
    // deletes the object and returns 0, which every caller checks.
    static GLuint Compile(GLenum type, const std::string& source) {
        GLuint shader = glCreateShader(type);
        const char* text = source.c_str();
        glShaderSource(shader, 1, &text, nullptr);
        glCompileShader(shader);
        GLint ok = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            char log[2048] = {};
            glGetShaderInfoLog(shader, sizeof log, nullptr, log);
            ADD_FAILURE() << log << "\n" << source;
            glDeleteShader(shader);
            return 0;
        }
        return shader;
    }

    // Assembles, translates, draws one point and reads the pixel back.
    static bool Run(const std::string& text, V4 a, V4 b, V4 c, V4* out,
                    const RunOptions& options = {}) {
        LPD3DXBUFFER tokens = nullptr;
        LPD3DXBUFFER errors = nullptr;
        // An assembly failure is reported with the assembler's message, and the run ends before
        // any GL work.
        if (FAILED(D3DXAssembleShader(text.data(), UINT(text.size()), nullptr, nullptr, 0, &tokens,
                                      &errors))) {
            ADD_FAILURE() << text << static_cast<const char*>(errors->GetBufferPointer());
            errors->Release();
            return false;
        }
        tvd3d9::VsTranslation translation;
        std::string why;
        const bool translated = tvd3d9::TranslateVertexShader(
            static_cast<const DWORD*>(tokens->GetBufferPointer()),
            tokens->GetBufferSize() / sizeof(DWORD), options.maxConstants, &translation, &why);
        tokens->Release();
        if (!translated) {
            ADD_FAILURE() << why;
            return false;
        }
        const GLuint vertex = Compile(GL_VERTEX_SHADER, translation.glsl);
        if (!vertex) return false;
        GLuint program = glCreateProgram();
        glAttachShader(program, vertex);
        glAttachShader(program, fragment_);
        glLinkProgram(program);
        // GL keeps an attached shader alive until its program is deleted, so the vertex shader can
        // be released right after linking.
        glDeleteShader(vertex);
        GLint linked = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (!linked) {
            char log[2048] = {};
            glGetProgramInfoLog(program, sizeof log, nullptr, log);
            ADD_FAILURE() << log;
            glDeleteProgram(program);
            return false;
        }
        glUseProgram(program);
        std::vector<V4> constants(256);
        // Every test shader copies c0 to oPos. x and y of 0 with w of 1 put the point at the
        // centre of the single-pixel viewport.
        constants[0] = {0.0f, 0.0f, 0.5f, 1.0f};
        constants[1] = a;
        constants[2] = b;
        constants[3] = c;
        for (int k = 4; k < 256; ++k)
            constants[k] = ConstantK(k);
        // All 256 vectors are uploaded whatever maxConstants is, so a zero read past a smaller
        // count must come from the translated GLSL. A uniform the shader does not use has location
        // -1, and the upload to it is ignored.
        glUniform4fv(glGetUniformLocation(program, "tv_C"), 256, &constants[0].x);
        glUniform4f(glGetUniformLocation(program, "tv_PosFixup"), 0.0f, 1.0f, 0.0f, 0.0f);
        glUniform1i(glGetUniformLocation(program, "which"), options.output);
        // glVertexAttrib4f sets an index's current value. The suite's vertex array has no arrays
        // enabled, so the single vertex reads these values.
        for (const auto& [reg, value] : options.attributes)
            glVertexAttrib4f(GLuint(reg), value.x, value.y, value.z, value.w);

        // The clear colour is a value no row expects. A point that misses the pixel reads -1234 in
        // every component instead of passing by chance.
        glClearColor(-1234.0f, -1234.0f, -1234.0f, -1234.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_POINTS, 0, 1);
        // Reads four floats straight into out, relying on V4's layout.
        glReadPixels(0, 0, 1, 1, GL_RGBA, GL_FLOAT, &out->x);
        glUseProgram(0);
        glDeleteProgram(program);
        // GL error flags persist until they are queried, so an error raised by any earlier call
        // also fails this run.
        return glGetError() == GL_NO_ERROR;
    }

    static SDL_Window* window_;
    static SDL_GLContext context_;
    static GLuint texture_, framebuffer_, vao_, fragment_;
};

SDL_Window* GpuShaderTest::window_ = nullptr;
SDL_GLContext GpuShaderTest::context_ = nullptr;
GLuint GpuShaderTest::texture_ = 0;
GLuint GpuShaderTest::framebuffer_ = 0;
GLuint GpuShaderTest::vao_ = 0;
GLuint GpuShaderTest::fragment_ = 0;

// Exact for NaN and infinities; otherwise within a relative tolerance.
::testing::AssertionResult Near(V4 got, V4 want, float tolerance) {
    // NaN and infinities must match exactly. Otherwise the allowed difference is tolerance times
    // max(1, |want|), absolute below magnitude 1 and relative above it: wanting 1000 with kClose
    // allows 0.002. With kExact, +0 and -0 still compare equal.
    for (int i = 0; i < 4; ++i) {
        const float g = got[i], w = want[i];
        bool same;
        if (std::isnan(w))
            same = std::isnan(g);
        else if (std::isinf(w))
            same = g == w;
        else
            same = std::fabs(g - w) <= tolerance * std::max(1.0f, std::fabs(w));
        if (!same)
            return ::testing::AssertionFailure()
                   << "component "
                   << "xyzw"[i] << ": got (" << got.x << ", " << got.y << ", " << got.z << ", "
                   << got.w << ") want (" << want.x << ", " << want.y << ", " << want.z << ", "
                   << want.w << ")";
    }
    return ::testing::AssertionSuccess();
}

// One opcode check: the version line, the body run after the shared prelude, the three operands
// uploaded as c1 to c3, the CPU reference called with the same three vectors, and the tolerance
// passed to Near.
struct OpcodeRow {
    const char* name;
    const char* version;
    const char* body; // after "mov r1, c[1]" .. "mov r3, c[3]"; writes oT0
    V4 a, b, c;
    std::function<V4(V4, V4, V4)> reference;
    float tolerance;
};

// kExact is for results that must match bit for bit, kClose for reciprocals and matrix products,
// kApprox for exponentials, logarithms, powers and trigonometry.
const float kExact = 0.0f;
const float kClose = 2e-6f;
const float kApprox = 2e-5f;

// CPU references, written from the documented results.
float Rcp(float f) {
    // f == 0.0f also holds for -0, so both zeros give +inf; the "rcp of 0" row feeds -0 through .w
    // to check this.
    return f == 0.0f ? kInf : f == 1.0f ? 1.0f : 1.0f / f;
}
// Takes the magnitude first, so a negative input gives the reciprocal root of its size: -16 gives
// 0.25.
float Rsq(float f) {
    f = std::fabs(f);
    return f == 0.0f ? kInf : f == 1.0f ? 1.0f : 1.0f / std::sqrt(f);
}
// Takes the magnitude and maps zero to -FLT_MAX, not -inf: -10 gives log2(10), about 3.32.
float Log2(float f) {
    f = std::fabs(f);
    return f == 0.0f ? -FLT_MAX : std::log2(f);
}
// Max uses >= and Min uses <, so with a NaN on either side the comparison is false and both return
// b. Min(NaN, 2) is 2, while Min(1, NaN) is NaN.
float Max(float a, float b) {
    return a >= b ? a : b;
}
float Min(float a, float b) {
    return a < b ? a : b;
}
// Floor-based, so negative inputs give a positive fraction: Frc(-1.25) is 0.75.
float Frc(float f) {
    return f - std::floor(f);
}
// The result starts as (1, 0, 0, 1). y takes s.x only when s.x > 0, and z needs s.y > 0 as well;
// the power is clamped to ±127.9961. For (0.5, 0.25, 9, 3) this gives (1, 0.5, 0.015625, 1), and
// s.z is never read.
V4 Lit(V4 s) {
    V4 d{1, 0, 0, 1};
    const float power = std::clamp(s.w, -127.9961f, 127.9961f);
    if (s.x > 0) {
        d.y = s.x;
        if (s.y > 0) d.z = std::pow(s.y, power);
    }
    return d;
}
// The row of the constant file a relative read lands on, 0 outside it.
V4 ConstAt(int index, int maxConstants = 256) {
    // Indexes from 4 up to maxConstants give ConstantK, all others zero. The rows only call it
    // where a relative read lands, for example ConstAt(256) is zero.
    return index >= 4 && index < maxConstants ? ConstantK(index) : V4{0, 0, 0, 0};
}
V4 Each(V4 a, V4 b, float (*f)(float, float)) {
    return {f(a.x, b.x), f(a.y, b.y), f(a.z, b.z), f(a.w, b.w)};
}

// The table is a function-local static, built once on first use and shared by every pass over it.
const std::vector<OpcodeRow>& Rows() {
    static const std::vector<OpcodeRow> rows = {
        {"mov with swizzle, negation and mask",
         "vs_2_0",
         "mov oT0.yw, -r1.wzyx\n",
         {1, 2, 3, 4},
         {},
         {},
         [](V4 a, V4, V4) {
             // -r1.wzyx of (1, 2, 3, 4) is (-4, -3, -2, -1). The .yw mask keeps -3 and -1, and x
             // and z keep the unwritten texture-output default of 0.
             return V4{0, -3, 0, -1};
         },
         kExact},
        {"add",
         "vs_1_1",
         "add oT0, r1, r2\n",
         {1, -2, 3.5f, 1e30f},
         {0.5f, 2, -1, 1e30f},
         {},
         [](V4 a, V4 b, V4) {
             // w is 1e30 + 1e30 = 2e30, which stays finite in float, unlike the same operands in
             // the mul row.
             return V4{a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w};
         },
         kExact},
        {"sub",
         "vs_1_1",
         "sub oT0, r1, r2\n",
         {1, -2, 3.5f, 0},
         {0.5f, 2, -1, 0},
         {},
         [](V4 a, V4 b, V4) {
             return V4{a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w};
         },
         kExact},
        {"mul",
         "vs_1_1",
         "mul oT0, r1, r2\n",
         {1, -2, 3.5f, 1e30f},
         {0.5f, 2, -1, 1e30f},
         {},
         [](V4 a, V4 b, V4) {
             // 1e30 × 1e30 exceeds FLT_MAX, so w overflows to +inf, which must reach the pixel
             // unclamped.
             return V4{a.x * b.x, a.y * b.y, a.z * b.z, kInf};
         },
         kExact},
        {"mad",
         "vs_1_1",
         "mad oT0, r1, r2, r3\n",
         {1, -2, 3, 4},
         {5, 6, -7, 8},
         {1, 1, 1, -32},
         [](V4 a, V4 b, V4 c) {
             // The w operands are chosen so that 4 × 8 - 32 gives exactly 0.
             return V4{a.x * b.x + c.x, a.y * b.y + c.y, a.z * b.z + c.z, a.w * b.w + c.w};
         },
         kExact},
        {"dp3",
         "vs_1_1",
         "dp3 oT0, r1, r2\n",
         {1, 2, 3, 100},
         {4, -5, 6, 100},
         {},
         [](V4 a, V4 b, V4) { return Splat(Dot3(a, b)); },
         kExact},
        {"dp4",
         "vs_1_1",
         "dp4 oT0, r1, r2\n",
         {1, 2, 3, 4},
         {4, -5, 6, 0.5f},
         {},
         [](V4 a, V4 b, V4) { return Splat(Dot4(a, b)); },
         kExact},
        {"rcp",
         "vs_1_1",
         "rcp oT0, r1.y\n",
         {0, 4, 0, 0},
         {},
         {},
         [](V4 a, V4, V4) { return Splat(Rcp(a.y)); },
         kClose},
        {"rcp of 1 is exactly 1",
         "vs_1_1",
         "rcp oT0, r1.x\n",
         {1, 0, 0, 0},
         {},
         {},
         [](V4, V4, V4) { return Splat(1.0f); },
         kExact},
        {"rcp of 0 is +inf",
         "vs_1_1",
         "rcp oT0.xy, r1.z\nrcp oT0.zw, r1.w\n",
         {0, 0, 0, -0.0f},
         {},
         {},
         [](V4, V4, V4) { return Splat(kInf); },
         kExact},
        {"rsq of |x|",
         "vs_1_1",
         "rsq oT0.xy, r1.x\nrsq oT0.zw, r1.y\n",
         {4, -16, 0, 0},
         {},
         {},
         [](V4 a, V4, V4) {
             // x and y come from 4 and give 0.5; z and w come from -16 and give 0.25 through the
             // magnitude.
             return V4{Rsq(a.x), Rsq(a.x), Rsq(a.y), Rsq(a.y)};
         },
         kClose},
        {"rsq of 0 is +inf, of 1 exactly 1",
         "vs_2_0",
         "rsq oT0.xy, r1.x\nrsq oT0.zw, r1.y\n",
         {0, 1, 0, 0},
         {},
         {},
         [](V4, V4, V4) {
             return V4{kInf, kInf, 1, 1};
         },
         kExact},
        {"min",
         "vs_1_1",
         "min oT0, r1, r2\n",
         {1, -2, 3, -0.5f},
         {0, 5, 3, -0.25f},
         {},
         [](V4 a, V4 b, V4) { return Each(a, b, Min); },
         kExact},
        {"max",
         "vs_1_1",
         "max oT0, r1, r2\n",
         {1, -2, 3, -0.5f},
         {0, 5, 3, -0.25f},
         {},
         [](V4 a, V4 b, V4) { return Each(a, b, Max); },
         kExact},
        // A NaN operand: the comparison fails, so min and max give src1.
        {"min and max with NaN",
         "vs_2_0",
         "min oT0.xy, r1, r2\nmax oT0.zw, r1, r2\n",
         {kNaN, 1, kNaN, 1},
         {2, kNaN, 2, kNaN},
         {},
         [](V4 a, V4 b, V4) {
             // Traced through Min and Max, the expected result is (2, NaN, 2, NaN).
             return V4{Min(a.x, b.x), Min(a.y, b.y), Max(a.z, b.z), Max(a.w, b.w)};
         },
         kExact},
        {"slt",
         "vs_1_1",
         "slt oT0, r1, r2\n",
         {1, 2, 3, kNaN},
         {2, 2, 1, 0},
         {},
         [](V4, V4, V4) {
             // 1 < 2 is true, 2 < 2 and 3 < 1 are false, and NaN < 0 is false.
             return V4{1, 0, 0, 0};
         },
         kExact},
        {"sge",
         "vs_1_1",
         "sge oT0, r1, r2\n",
         {1, 2, 3, kNaN},
         {2, 2, 1, 0},
         {},
         [](V4, V4, V4) {
             // sge is the complement for ordered values, but NaN >= 0 is also false, so the NaN
             // component is 0 for both slt and sge.
             return V4{0, 1, 1, 0};
         },
         kExact},
        {"slt of a value with itself",
         "vs_1_1",
         "slt oT0, r1.w, r1.w\n",
         {0, 0, 0, 7},
         {},
         {},
         [](V4, V4, V4) { return Splat(0); },
         kExact},
        {"exp",
         "vs_1_1",
         "exp oT0, r1.z\n",
         {0, 0, 3.5f, 0},
         {},
         {},
         [](V4 a, V4, V4) { return Splat(std::exp2(a.z)); },
         kApprox},
        {"log",
         "vs_1_1",
         "log oT0, r1.x\n",
         {-10, 0, 0, 0},
         {},
         {},
         [](V4 a, V4, V4) { return Splat(Log2(a.x)); },
         kApprox},
        {"log and logp of 0 give -FLT_MAX",
         "vs_1_1",
         "log oT0.xy, r1.x\nlogp oT0.zw, r1.x\n",
         {0, 0, 0, 0},
         {},
         {},
         [](V4, V4, V4) { return Splat(-FLT_MAX); },
         kExact},
        {"logp",
         "vs_2_0",
         "logp oT0, r1.w\n",
         {0, 0, 0, 0.125f},
         {},
         {},
         [](V4, V4, V4) { return Splat(-3); },
         kApprox},
        // vs_1_1 expp: (2^floor, fraction, 2^x, 1).
        {"expp on vs_1_1",
         "vs_1_1",
         "expp oT0, r1.x\n",
         {-2.75f, 0, 0, 0},
         {},
         {},
         [](V4 a, V4, V4) {
             // For -2.75, floor is -3, so the result is (0.125, 0.25, 2^-2.75 ≈ 0.149, 1).
             return V4{std::exp2(std::floor(a.x)), a.x - std::floor(a.x), std::exp2(a.x), 1};
         },
         kApprox},
        {"expp on vs_2_0",
         "vs_2_0",
         "expp oT0, r1.x\n",
         {-2.75f, 0, 0, 0},
         {},
         {},
         [](V4 a, V4, V4) { return Splat(std::exp2(a.x)); },
         kApprox},
        {"lit",
         "vs_1_1",
         "lit oT0, r1\n",
         {0.5f, 0.25f, 9, 3},
         {},
         {},
         [](V4 a, V4, V4) { return Lit(a); },
         kApprox},
        {"lit with N.L <= 0",
         "vs_1_1",
         "lit oT0, r1\n",
         {-0.5f, 0.25f, 9, 3},
         {},
         {},
         [](V4 a, V4, V4) { return Lit(a); },
         kExact},
        {"lit with N.H <= 0",
         "vs_1_1",
         "lit oT0, r1\n",
         {0.5f, 0, 9, 3},
         {},
         {},
         [](V4 a, V4, V4) { return Lit(a); },
         kExact},
        {"lit clamps the power",
         "vs_1_1",
         "lit oT0, r1\n",
         {1, 0.999f, 0, 500},
         {},
         {},
         [](V4 a, V4, V4) { return Lit(a); },
         kApprox},
        {"dst",
         "vs_1_1",
         "dst oT0, r1, r2\n",
         {9, 2, 3, 9},
         {9, 5, 9, 7},
         {},
         [](V4 a, V4 b, V4) {
             // Gives (1, 2 × 5 = 10, 3, 7); the 9s sit in components dst never reads.
             return V4{1, a.y * b.y, a.z, b.w};
         },
         kExact},
        {"frc on vs_1_1 writes .xy",
         "vs_1_1",
         "frc oT0.xy, r1\n",
         {-1.25f, 2.75f, 9.5f, 9.5f},
         {},
         {},
         [](V4 a, V4, V4) {
             // Gives 0.75 and 0.75 for x and y. z and w are not written and read the texture
             // defaults 0 and 1, so the 9.5s must not leak through.
             return V4{Frc(a.x), Frc(a.y), 0, 1};
         },
         kExact},
        {"frc",
         "vs_2_0",
         "frc oT0, r1\n",
         {-1.25f, 2.75f, 0, -0.5f},
         {},
         {},
         [](V4 a, V4, V4) {
             // -1.25, 2.75, 0 and -0.5 give 0.75, 0.75, 0 and 0.5.
             return V4{Frc(a.x), Frc(a.y), Frc(a.z), Frc(a.w)};
         },
         kExact},
        {"m4x4",
         "vs_1_1",
         "m4x4 oT0, r1, c[4]\n",
         {1, 2, -1, 0.5f},
         {},
         {},
         [](V4 a, V4, V4) {
             // Rows c4 to c7: x is 1·4 + 2·4.25 - 4.5 + 0.5·4.75 = 10.375.
             return V4{Dot4(a, ConstantK(4)), Dot4(a, ConstantK(5)), Dot4(a, ConstantK(6)),
                       Dot4(a, ConstantK(7))};
         },
         kClose},
        {"m4x3",
         "vs_1_1",
         "m4x3 oT0.xyz, r1, c[10]\n",
         {1, 2, -1, 0.5f},
         {},
         {},
         [](V4 a, V4, V4) {
             // Only three rows, c10 to c12, are used. w is not written and keeps the default 1.
             return V4{Dot4(a, ConstantK(10)), Dot4(a, ConstantK(11)), Dot4(a, ConstantK(12)), 1};
         },
         kClose},
        {"m3x4",
         "vs_1_1",
         "m3x4 oT0, r1, c[4]\n",
         {1, 2, -1, 100},
         {},
         {},
         [](V4 a, V4, V4) {
             return V4{Dot3(a, ConstantK(4)), Dot3(a, ConstantK(5)), Dot3(a, ConstantK(6)),
                       Dot3(a, ConstantK(7))};
         },
         kClose},
        {"m3x3",
         "vs_1_1",
         "m3x3 oT0.xyz, r1, c[4]\n",
         {1, 2, -1, 100},
         {},
         {},
         [](V4 a, V4, V4) {
             return V4{Dot3(a, ConstantK(4)), Dot3(a, ConstantK(5)), Dot3(a, ConstantK(6)), 1};
         },
         kClose},
        {"m3x2",
         "vs_1_1",
         "m3x2 oT0.xy, r1, c[4]\n",
         {1, 2, -1, 100},
         {},
         {},
         [](V4 a, V4, V4) {
             return V4{Dot3(a, ConstantK(4)), Dot3(a, ConstantK(5)), 0, 1};
         },
         kClose},
        // The matrix may be a temporary: r4, r5, r6 are its rows.
        {"m4x3 with a temporary matrix",
         "vs_2_0",
         "mov r4, c[20]\nmov r5, c[30]\nmov r6, c[40]\nmov r7, c[50]\nm4x3 oT0.xyz, r1, r4\n",
         {1, 2, -1, 0.5f},
         {},
         {},
         [](V4 a, V4, V4) {
             // r4 to r6 are the three rows m4x3 reads. r7 is loaded but unused, so a fourth-row
             // read would not change the result.
             return V4{Dot4(a, ConstantK(20)), Dot4(a, ConstantK(30)), Dot4(a, ConstantK(40)), 1};
         },
         kClose},
        // A destination that is also a source reads the old value.
        {"mad into one of its sources",
         "vs_2_0",
         "mad r1, r1.yxwz, r2, r1\nmov oT0, r1\n",
         {1, 2, 3, 4},
         {10, 20, 30, 40},
         {},
         [](V4 a, V4 b, V4) {
             // Every component must use r1 as it was before the write: x is 2 × 10 + 1 = 21, not a
             // value mixed with the new one.
             return V4{a.y * b.x + a.x, a.x * b.y + a.y, a.w * b.z + a.z, a.z * b.w + a.w};
         },
         kExact},
        // Relative addressing: the address rounds to nearest (halves up).
        {"mova rounds to nearest",
         "vs_2_0",
         "mova a0, r1\nmov oT0.x, c[a0.x + 10].y\nmov oT0.y, c[a0.y + 10].y\n"
         "mov oT0.z, c[a0.z + 10].y\nmov oT0.w, c[a0.w + 10].y\n",
         {2.5f, 2.49f, -0.5f, -0.51f},
         {},
         {},
         [](V4, V4, V4) {
             // 2.5 rounds to 3, 2.49 to 2, -0.5 to 0 and -0.51 to -1. The reads land on c13, c12,
             // c10 and c9, each taking its .y of k + 0.25.
             return V4{ConstAt(13).y, ConstAt(12).y, ConstAt(10).y, ConstAt(9).y};
         },
         kExact},
        {"vs_1_1 mov a0.x rounds to nearest",
         "vs_1_1",
         "mov a0.x, r1.y\nm4x3 oT0.xyz, r2, c[a0.x + 20]\n",
         {0, 2.6f, 0, 0},
         {1, 0, 0, 1},
         {},
         [](V4, V4 b, V4) {
             // 2.6 rounds to 3, so the rows are c23 to c25. With b = (1, 0, 0, 1), x is 23 + 23.75
             // = 46.75.
             return V4{Dot4(b, ConstAt(23)), Dot4(b, ConstAt(24)), Dot4(b, ConstAt(25)), 1};
         },
         kClose},
        {"relative reads past either end give 0",
         "vs_2_0",
         "mova a0.xy, r1\nmov oT0.xy, c[a0.x + 250]\nmov oT0.zw, c[a0.y + 2]\n",
         {6, -3, 0, 0},
         {},
         {},
         [](V4, V4, V4) {
             // 6 + 250 lands on c256 and -3 + 2 on c-1, both outside the file.
             return V4{0, 0, 0, 0};
         },
         kExact},
        {"a matrix row past the end reads 0",
         "vs_2_0",
         "mova a0.x, r1.x\nm4x4 oT0, r2, c[a0.x + 250]\n",
         {3, 0, 0, 0},
         {1, 1, 1, 1},
         {},
         [](V4, V4 b, V4) {
             // 3 + 250 makes the rows c253 to c256. The first gives 253 + 253.25 + 253.5 + 253.75
             // = 1013.5, and the fourth row is zero.
             return V4{Dot4(b, ConstAt(253)), Dot4(b, ConstAt(254)), Dot4(b, ConstAt(255)), 0};
         },
         kClose},
        {"def overrides the constant file",
         "vs_2_0",
         "def c9, 1.5, -2, 0, 1e+20\nmova a0.x, r1.x\nmov oT0.xy, c[9]\nmov oT0.zw, c[a0.x + 8]\n",
         {1, 0, 0, 0},
         {},
         {},
         [](V4, V4, V4) {
             // a0.x is 1, so c[a0.x + 8] is c9 and the relative read also sees the def value, not
             // ConstantK(9).
             return V4{1.5f, -2, 0, 1e20f};
         },
         kExact},
        {"def with values that are not finite",
         "vs_2_0",
         "def c9, inf, -inf, nan, -0\nmov oT0, c[9]\n",
         {},
         {},
         {},
         [](V4, V4, V4) {
             // The -0 written by def is expected as 0, which passes because Near treats both zeros
             // as equal.
             return V4{kInf, -kInf, kNaN, 0};
         },
         kExact},
        {"pow of |x|",
         "vs_2_0",
         "pow oT0, r1.x, r2.y\n",
         {-2, 0, 0, 0},
         {0, 3.5f, 0, 0},
         {},
         [](V4 a, V4 b, V4) { return Splat(std::pow(std::fabs(a.x), b.y)); },
         kApprox},
        {"crs",
         "vs_2_0",
         "crs r4.xyz, r1, r2\nmov oT0, r4\n",
         {1, 2, 3, 0},
         {-4, 5, 0.5f, 0},
         {},
         [](V4 a, V4 b, V4) {
             // r4.w is never written, and the row expects an untouched temporary to read 0.
             return V4{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x, 0};
         },
         kClose},
        {"lrp",
         "vs_2_0",
         "lrp oT0, r1, r2, r3\n",
         {0.25f, 0.5f, 2, -1},
         {4, 8, 1, 3},
         {0, 2, 1, 1},
         [](V4 a, V4 b, V4 c) {
             return V4{a.x * (b.x - c.x) + c.x, a.y * (b.y - c.y) + c.y, a.z * (b.z - c.z) + c.z,
                       a.w * (b.w - c.w) + c.w};
         },
         kClose},
        {"nrm",
         "vs_2_0",
         "nrm oT0, r1\n",
         {3, 0, -4, 10},
         {},
         {},
         [](V4, V4, V4) {
             // The length of xyz is 5, and all four components are divided by it, so w is 10 / 5 =
             // 2.
             return V4{0.6f, 0, -0.8f, 2};
         },
         kClose},
        {"abs and sgn",
         "vs_2_0",
         "abs oT0.xy, r1.xwzy\nsgn r4, r1, r5, r6\nmov oT0.zw, r4.xxxy\n",
         {-3, 0, 5, -0.5f},
         {},
         {},
         [](V4, V4, V4) {
             // abs of r1.xwzy gives (3, 0.5) for the .xy mask. sgn gives (-1, 0, 1, -1), and
             // r4.xxxy puts -1 and 0 into z and w.
             return V4{3, 0.5f, -1, 0};
         },
         kExact},
        {"sincos",
         "vs_2_0",
         "sincos r4.xy, r1.z, c[100], c[101]\nmov oT0, r4\n",
         {0, 0, 1.25f, 0},
         {},
         {},
         [](V4 a, V4, V4) {
             // r4.xy gets (cos, sin) of 1.25. z and w are unwritten and expected as 0.
             return V4{std::cos(a.z), std::sin(a.z), 0, 0};
         },
         kApprox},
        {"sincos writes only its mask",
         "vs_2_0",
         "mov r4, r2\nsincos r4.y, r1.x, c[100], c[101]\nmov oT0, r4\n",
         {0.5f, 0, 0, 0},
         {7, 8, 9, 10},
         {},
         [](V4 a, V4 b, V4) {
             // r4 first holds (7, 8, 9, 10), and only y may change.
             return V4{b.x, std::sin(a.x), b.z, b.w};
         },
         kApprox},
    };
    return rows;
}

TEST_F(GpuShaderTest, EveryOpcodeMatchesItsReference) {
    for (const OpcodeRow& row : Rows()) {
        SCOPED_TRACE(row.name);
        // The prelude writes oPos from c0 and copies c1 to c3 into r1 to r3, so each body reads
        // temporaries and only decides what lands in oT0.
        const std::string text = std::string(row.version) +
                                 "\nmov oPos, c[0]\nmov r1, c[1]\nmov r2, c[2]\nmov r3, c[3]\n" +
                                 row.body;
        V4 got{};
        ASSERT_TRUE(Run(text, row.a, row.b, row.c, &got)) << text;
        EXPECT_TRUE(Near(got, row.reference(row.a, row.b, row.c), row.tolerance)) << text;
    }
}

TEST_F(GpuShaderTest, InputsAndOutputsFollowTheDeviceContract) {
    const V4 none{};
    V4 got{};
    // Inputs are bound by register number; components come from the vertex.
    RunOptions inputs;
    // The declared registers v5 and v13 must read GL attribute indices 5 and 13.
    inputs.attributes = {{5, {0.25f, -7, 3, 2}}, {13, {9, 8, 7, 6}}};
    ASSERT_TRUE(Run("vs_2_0\ndcl_texcoord0 v5\ndcl_tangent0 v13\nmov oPos, c[0]\n"
                    "mov r0, v13\nadd oT0, v5, r0.wzyx\n",
                    none, none, none, &got, inputs));
    // r0.wzyx of (9, 8, 7, 6) is (6, 7, 8, 9), and adding (0.25, -7, 3, 2) gives (6.25, 0, 11,
    // 11).
    EXPECT_TRUE(Near(got, {6.25f, 0, 11, 11}, kExact));

    // Colours are clamped to [0, 1]; unwritten colours read (1, 1, 1, 1),
    // unwritten texture sets (0, 0, 0, 1) and unwritten fog 1.
    const std::string colours = "vs_1_1\nmov oPos, c[0]\nmov oD0, c[1]\nmov oT0, c[1]\n";
    // The text writes only oD0 and oT0, so oD1, oT1 and fog must read their unwritten defaults.
    const V4 wide{2, -1, 0.5f, 7};
    RunOptions d0;
    d0.output = 1;
    ASSERT_TRUE(Run(colours, wide, none, none, &got, d0));
    // (2, -1, 0.5, 7) clamps to (1, 0, 0.5, 1).
    EXPECT_TRUE(Near(got, {1, 0, 0.5f, 1}, kExact));
    RunOptions d1;
    d1.output = 2;
    ASSERT_TRUE(Run(colours, wide, none, none, &got, d1));
    EXPECT_TRUE(Near(got, {1, 1, 1, 1}, kExact));
    RunOptions t1;
    t1.output = 3;
    ASSERT_TRUE(Run(colours, wide, none, none, &got, t1));
    EXPECT_TRUE(Near(got, {0, 0, 0, 1}, kExact));
    RunOptions fog;
    fog.output = 4;
    ASSERT_TRUE(Run(colours, wide, none, none, &got, fog));
    EXPECT_TRUE(Near(got, {1, 1, 1, 1}, kExact));
    // Fog is clamped as well: exponential shader fog on vs_2_0 (expp then
    // rcp) and a negative value.
    ASSERT_TRUE(Run("vs_2_0\nmov oPos, c[0]\nmov r0, c[1]\nexpp r0.w, r0.w\nrcp oFog, r0.w\n",
                    {0, 0, 0, 1}, none, none, &got, fog));
    // expp of 1 on vs_2_0 gives 2, and rcp gives 0.5. The fragment shader spreads fog over all
    // four components.
    EXPECT_TRUE(Near(got, {0.5f, 0.5f, 0.5f, 0.5f}, kApprox));
    ASSERT_TRUE(
        Run("vs_2_0\nmov oPos, c[0]\nmov oFog, -c[1].x\n", {3, 0, 0, 0}, none, none, &got, fog));
    // -3 is clamped to 0.
    EXPECT_TRUE(Near(got, {0, 0, 0, 0}, kExact));
}

// Every line form the generator writes becomes GLSL that compiles and links.
TEST_F(GpuShaderTest, GeneratorShapedShadersBuild) {
    RunOptions options;
    options.output = 1;
    // Only Run's result is checked here: the text must assemble, translate, compile and link
    // without a GL error. The pixel is not compared.
    for (const char* text : {kSkinned11, kSkinned20, kTangent2x}) {
        V4 got{};
        EXPECT_TRUE(Run(text, {}, {}, {}, &got, options)) << text;
    }
}

TEST_F(GpuShaderTest, ReadsPastTheDeviceConstantCountGiveZero) {
    RunOptions small;
    // With 96 constants, c95 is the last one inside: c95.x is 95 and c96 reads 0. a0.x is 10, so
    // +90 reaches c100 and reads 0, while +80 reaches c90 and reads 90.
    small.maxConstants = 96;
    V4 got{};
    // Absolute c[95] is inside, c[96] and a relative c[a0.x + 90] = c[100]
    // outside.
    ASSERT_TRUE(Run("vs_2_0\nmov oPos, c[0]\nmova a0.x, c[1].x\nmov oT0.x, c[95].x\n"
                    "mov oT0.y, c[96].x\nmov oT0.z, c[a0.x + 90].x\nmov oT0.w, c[a0.x + 80].x\n",
                    {10, 0, 0, 0}, {}, {}, &got, small));
    EXPECT_TRUE(Near(got, {95, 0, 0, 90}, kExact));
}

} // namespace

namespace {

// A skinning-shaped shader as the generator writes it for one matrix per
// vertex: each vertex picks its bone through v2 and relative addressing, so
// a wrong address, row order or rounding moves a corner of the triangle.
TEST_F(GpuShaderTest, SkinnedTriangleLandsWhereItsBonesPutIt) {
    // Uses its own 32×32 float target, so the triangle covers many pixels; the suite's 1x1 target
    // is rebound at the end.
    const int size = 32;
    GLuint texture = 0, framebuffer = 0, buffer = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, size, size, 0, GL_RGBA, GL_FLOAT, nullptr);
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glViewport(0, 0, size, size);

    for (const char* version : {"vs_1_1", "vs_2_0"}) {
        SCOPED_TRACE(version);
        // vs_1_1 loads a0 with mov and vs_2_0 with mova, as the assembler's version rules require.
        const std::string text =
            std::string(version) + "\ndcl_position0 v0\ndcl_blendindices0 v2\n" +
            (std::string(version) == "vs_1_1" ? "mov a0.x, v2.x\n" : "mova a0.x, v2.x\n") +
            "m4x3 r3.xyz, v0, c[a0.x + 5]\nmov r3.w, v0.w\nm4x4 oPos.xyzw, r3, c[0]\n"
            "mov oD0, c[4]\n";
        LPD3DXBUFFER tokens = nullptr;
        ASSERT_EQ(D3DXAssembleShader(text.data(), UINT(text.size()), nullptr, nullptr, 4, &tokens,
                                     nullptr),
                  D3D_OK);
        tvd3d9::VsTranslation translation;
        ASSERT_TRUE(tvd3d9::TranslateVertexShader(
            static_cast<const DWORD*>(tokens->GetBufferPointer()),
            tokens->GetBufferSize() / sizeof(DWORD), 256, &translation, nullptr));
        tokens->Release();
        // Inputs are listed in declaration order, so index 1 is the blend-index declaration on v2.
        ASSERT_EQ(translation.inputs.size(), 2u);
        EXPECT_EQ(translation.inputs[1].usage, D3DDECLUSAGE_BLENDINDICES);
        EXPECT_EQ(translation.inputs[1].reg, 2);
        EXPECT_TRUE(translation.usesRelativeAddressing);

        const GLuint vertex = Compile(GL_VERTEX_SHADER, translation.glsl);
        ASSERT_NE(vertex, 0u);
        const GLuint program = glCreateProgram();
        glAttachShader(program, vertex);
        glAttachShader(program, fragment_);
        glLinkProgram(program);
        glDeleteShader(vertex);
        glUseProgram(program);

        // c0-c3 identity; c4 the colour; bones from c5, three rows each:
        // bone 0 moves left, bone 1 right and up, bone 2 stays; filler
        // bones between hold a far-away translation.
        std::vector<V4> c(256, V4{0, 0, 0, 0});
        // c0 to c3 form an identity, so m4x4 passes r3 through to oPos unchanged.
        c[0] = {1, 0, 0, 0};
        c[1] = {0, 1, 0, 0};
        c[2] = {0, 0, 1, 0};
        c[3] = {0, 0, 0, 1};
        c[4] = {0.25f, 0.5f, 0.75f, 1};
        // A bone is three rows whose w holds the translation, so m4x3 gives (x + tx, y + ty, z).
        auto bone = [&](int slot, float tx, float ty) {
            c[5 + 3 * slot] = {1, 0, 0, tx};
            c[6 + 3 * slot] = {0, 1, 0, ty};
            c[7 + 3 * slot] = {0, 0, 1, 0};
        };
        // The 80 slots fill c5 through c244 with a (50, 50) shift. An address that lands on any
        // other bone throws its corner far outside the viewport.
        for (int slot = 0; slot < 80; ++slot)
            bone(slot, 50, 50);
        bone(0, -0.25f, 0);
        bone(4, 0.25f, 0.25f);
        bone(7, 0, 0);
        glUniform4fv(glGetUniformLocation(program, "tv_C"), 256, &c[0].x);
        glUniform4f(glGetUniformLocation(program, "tv_PosFixup"), 0, 1, 0, 0);
        glUniform1i(glGetUniformLocation(program, "which"), 1);

        // Position (x, y, z) and the bone's register offset (slot * 3).
        const float vertices[] = {-0.5f, -0.5f, 0, 0, 0.5f, -0.5f, 0, 12, -0.5f, 0.5f, 0, 21};
        // Each vertex's fourth float is its bone's register offset: 0, 12 and 21 select slots 0, 4
        // and 7.
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_STATIC_DRAW);
        glEnableVertexAttribArray(0);
        // Only three components are supplied, so GL fills w with 1; mov r3.w, v0.w then gives a
        // point with w of 1.
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 16, nullptr);
        glEnableVertexAttribArray(2);
        // Offset 12 with stride 16 feeds the fourth float of each vertex into v2.x.
        glVertexAttribPointer(2, 1, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<void*>(12));
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        std::vector<V4> pixels(size * size);
        glReadPixels(0, 0, size, size, GL_RGBA, GL_FLOAT, pixels.data());
        glDisableVertexAttribArray(0);
        glDisableVertexAttribArray(2);
        glDeleteBuffers(1, &buffer);
        glUseProgram(0);
        glDeleteProgram(program);

        // Expected corners in normalised device coordinates.
        const float corners[3][2] = {{-0.75f, -0.5f}, {0.75f, -0.25f}, {-0.5f, 0.5f}};
        // The corners are (-0.5, -0.5) moved by (-0.25, 0), (0.5, -0.5) moved by (0.25, 0.25), and
        // (-0.5, 0.5) left in place. edge gives the signed distance from (x, y) to the line from
        // corner i to the next corner; the corners run counter-clockwise, so it is positive
        // inside.
        auto edge = [&](int i, float x, float y) {
            const float* a = corners[i];
            const float* b = corners[(i + 1) % 3];
            const float ex = b[0] - a[0], ey = b[1] - a[1];
            return (ex * (y - a[1]) - ey * (x - a[0])) / std::sqrt(ex * ex + ey * ey);
        };
        int inside = 0;
        for (int py = 0; py < size; ++py) {
            for (int px = 0; px < size; ++px) {
                // Converts the pixel centre to normalised coordinates: pixel 0 maps to -0.96875.
                const float x = (px + 0.5f) * 2 / size - 1, y = (py + 0.5f) * 2 / size - 1;
                const float d = std::min({edge(0, x, y), edge(1, x, y), edge(2, x, y)});
                const float pixel = 2.0f / size; // one pixel in these units
                const V4 got = pixels[py * size + px];
                // Pixels within one pixel width of any edge are checked neither way, since
                // rasterisation rules decide those.
                if (d > pixel) {
                    ++inside;
                    EXPECT_TRUE(Near(got, c[4], kExact)) << px << "," << py;
                } else if (d < -pixel) {
                    EXPECT_TRUE(Near(got, {0, 0, 0, 0}, kExact)) << px << "," << py;
                }
            }
        }
        // The triangle's area of 0.71875 out of 4 covers about 184 of the 1024 pixels, so 60 is a
        // floor that a collapsed or misplaced triangle falls below.
        EXPECT_GT(inside, 60);
    }
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &texture);
    // Run relies on the suite's 1x1 framebuffer and viewport, so both are restored for the tests
    // that follow.
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, 1, 1);
}

} // namespace
