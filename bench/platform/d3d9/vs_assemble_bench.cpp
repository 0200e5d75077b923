// What a new vertex-shader descriptor costs: assembling and translating its
// text on the CPU, then building the GL program on the driver (compile and
// link, and with a first draw, which is where llvmpipe generates code).
#include "platform/d3d9/d3dx9.h"
#include "platform/d3d9/vs_translate.h"

#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstdlib>
#include <string>

namespace {

// A skinned, lit shader as the generator writes it: four weights with
// normals, three directional and three point lights, material colour, fog
// and two texture sets. 60 instructions.
std::string SixtyInstructionShader() {
    std::string s =
        "vs_2_0\n"
        "dcl_position0 v0\ndcl_blendweight0 v1\ndcl_blendindices0 v2\ndcl_normal0 v3\n"
        "dcl_color0 v4\ndcl_texcoord0 v5\ndcl_texcoord1 v6\n"
        "mova a0, v2\n"
        "mul r8, v1.x, c[a0.x + 20]\nmul r9, v1.x, c[a0.x + 21]\nmul r10, v1.x, c[a0.x + 22]\n";
    const char weights[] = "yzw";
    // The array also holds its terminating zero as a fourth element, so the range loop would see
    // four characters; the break stops at that zero. For w = 'y' and row 0 it emits "mad r8, v1.y,
    // c[a0.y + 20], r8", adding the second bone's first row onto the first bone's.
    for (char w : weights) {
        if (!w) break;
        for (int row = 0; row < 3; ++row)
            s += "mad r" + std::to_string(8 + row) + ", v1." + w + ", c[a0." + w + " + " +
                 std::to_string(20 + row) + "], r" + std::to_string(8 + row) + "\n";
    }
    // Position and normal are transformed by the blended rows in r8..r10; m4x4 into oPos reads
    // c[0] through c[3].
    s += "m4x3 r3.xyz, v0, r8\nm3x3 r5.xyz, v3, r8\nmov r3.w, v0.w\n"
         "m4x4 oPos.xyzw, r3, c[0]\n"
         "dp4 r0.w, r3, c[3]\nmad oFog, r0.w, c[19].x, c[19].y\n"
         "dp3 r5.w, r5, r5\nrsq r5.w, r5.w\nmul r5.xyz, r5, r5.w\n"
         "add r11, v4, c[4]\n"
         "dp3 r6.x, c[5], r5\ndp3 r6.y, c[7], r5\ndp3 r6.z, c[9], r5\n"
         "max r6.xyz, c[5].w, -r6.xyz\n"
         "mad r11.xyz, c[6].xyz, r6.xxx, r11.xyz\n"
         "mad r11.xyz, c[8].xyz, r6.yyy, r11.xyz\n"
         "mad r11.xyz, c[10].xyz, r6.zzz, r11.xyz\n";
    // Point light j takes its position from c[12 + 2j] and writes component j of r1 (inverse
    // distance, from rsq of the squared length) and of r6 (normal dot light vector); for j = 1
    // that is c[14], r1.y and r6.y.
    for (int j = 0; j < 3; ++j) {
        const std::string c(1, "xyz"[j]);
        const std::string pos = std::to_string(12 + 2 * j), col = std::to_string(13 + 2 * j);
        s += "add r7.xyz, -c[" + pos +
             "].xyz, r3.xyz\n"
             "dp3 r1." +
             c +
             ", r7, r7\n"
             "rsq r1." +
             c + ", r1." + c +
             "\n"
             "dp3 r6." +
             c + ", r5, r7\n";
    }
    s += "max r8.xyz, c[11].xyz, r1.xyz\n"
         "max r6.xyz, c[12].wwww, -r6.xyz\n"
         "add r8.xyz, -c[11].xyz, r8.xyz\n"
         "mul r6.xyz, r6.xyz, r8.xyz\n";
    // Each point light's colour, c[13], c[15] or c[17], is scaled by its r6 component broadcast to
    // three lanes (r6.yyy for j = 1) and added to r11.
    for (int j = 0; j < 3; ++j)
        s += "mad r11.xyz, c[" + std::to_string(13 + 2 * j) + "].xyz, r6." +
             std::string(3, "xyz"[j]) + ", r11.xyz\n";
    s += "mul oD0, r11, c[18]\nmov oT0.xy, v5\nmov oT1.xy, v6\nmov oT2, c[a0.x + 23]\n"
         "mov oT3, c[a0.y + 23]\n"
         "dp3 r9.x, r5, c[250]\ndp3 r9.y, r5, c[251]\nadd oT4.xy, r9.xy, v5.xy\n"
         "mul r0.xyz, r11.xyz, c[4].w\nmax r0.xyz, r0.xyz, c[5].w\nmov oD1, r0\n";
    return s;
}

// Assembles and translates once, aborting on any failure, because BuildProgram cannot measure
// anything without valid GLSL. The buffer size is in bytes, so dividing by 4 gives the count of
// DWORD tokens.
std::string TranslatedGlsl(const std::string& text) {
    LPD3DXBUFFER tokens = nullptr;
    if (FAILED(D3DXAssembleShader(text.data(), UINT(text.size()), nullptr, nullptr, 4, &tokens,
                                  nullptr)))
        std::abort();
    tvd3d9::VsTranslation translation;
    if (!tvd3d9::TranslateVertexShader(static_cast<const DWORD*>(tokens->GetBufferPointer()),
                                       tokens->GetBufferSize() / 4, 256, &translation, nullptr))
        std::abort();
    tokens->Release();
    return translation.glsl;
}

// Counts lines that are neither the version line nor a declaration, so the eight header lines of
// the generated text are excluded. Each generated line ends in a newline, so every find lands on
// one.
int CountInstructions(const std::string& text) {
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        // rfind with start position 0 can only match at the beginning, so comparing to 0 is a
        // starts-with test.
        if (line.rfind("vs_", 0) != 0 && line.rfind("dcl_", 0) != 0) ++n;
        at = end + 1;
    }
    return n;
}

// Times assembly and translation together, one shader per iteration; DoNotOptimize keeps the GLSL
// output live so the compiler cannot drop the work.
void AssembleAndTranslate(benchmark::State& state) {
    const std::string text = SixtyInstructionShader();
    state.counters["instructions"] = CountInstructions(text);
    for (auto _ : state) {
        LPD3DXBUFFER tokens = nullptr;
        D3DXAssembleShader(text.data(), UINT(text.size()), nullptr, nullptr, 4, &tokens, nullptr);
        tvd3d9::VsTranslation translation;
        tvd3d9::TranslateVertexShader(static_cast<const DWORD*>(tokens->GetBufferPointer()),
                                      tokens->GetBufferSize() / 4, 256, &translation, nullptr);
        tokens->Release();
        benchmark::DoNotOptimize(translation.glsl.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AssembleAndTranslate);

// The static lambda runs once and its result is cached, so a failed setup is not retried by later
// benchmarks. setenv with overwrite 0 keeps any video driver already chosen in the environment.
bool OpenGl() {
    static bool ok = [] {
        setenv("SDL_VIDEODRIVER", "offscreen", 0);
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_Window* window =
            SDL_CreateWindow("bench", 0, 0, 16, 16, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (!window || !SDL_GL_CreateContext(window)) return false;
        // A core profile context draws nothing without a bound vertex array object, so one is
        // bound here for the draw in BuildProgram.
        GLuint vao = 0;
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        return true;
    }();
    return ok;
}

// The compile status is not read here; a shader that failed to compile makes the link fail, which
// BuildProgram checks.
GLuint Shader(GLenum type, const char* text) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    return shader;
}

// Translation runs once, outside the loop, so each iteration times only driver work. The fragment
// shader's inputs must be outputs of the translated vertex shader, or the link fails and the
// benchmark is skipped.
void BuildProgram(benchmark::State& state, bool draw) {
    if (!OpenGl()) {
        state.SkipWithError("no GL 3.3 core context");
        return;
    }
    const std::string glsl = TranslatedGlsl(SixtyInstructionShader());
    const char* fragment =
        "#version 330 core\nin vec4 tv_D0; in vec4 tv_T0; in float tv_Fog;\nout vec4 color;\n"
        "void main() { color = tv_D0 * tv_T0 * tv_Fog; }\n";
    int serial = 0;
    for (auto _ : state) {
        // A different text each time: the driver caches programs by source.
        const std::string source = glsl + "// " + std::to_string(++serial) + "\n";
        const GLuint vs = Shader(GL_VERTEX_SHADER, source.c_str());
        const GLuint fs = Shader(GL_FRAGMENT_SHADER, fragment);
        const GLuint program = glCreateProgram();
        glAttachShader(program, vs);
        glAttachShader(program, fs);
        glLinkProgram(program);
        GLint linked = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (!linked) {
            state.SkipWithError("link failed");
            break;
        }
        // glFinish blocks until the single point is drawn, so code generation the driver defers to
        // the first draw falls inside this iteration's time.
        if (draw) {
            glUseProgram(program);
            glDrawArrays(GL_POINTS, 0, 1);
            glFinish();
            glUseProgram(0);
        }
        // Deleting every object each iteration keeps driver state from growing over thousands of
        // iterations.
        glDeleteProgram(program);
        glDeleteShader(vs);
        glDeleteShader(fs);
    }
    state.SetItemsProcessed(state.iterations());
}
void GlCompileAndLink(benchmark::State& state) {
    BuildProgram(state, false);
}
void GlCompileLinkAndFirstDraw(benchmark::State& state) {
    BuildProgram(state, true);
}
BENCHMARK(GlCompileAndLink)->Unit(benchmark::kMillisecond);
BENCHMARK(GlCompileLinkAndFirstDraw)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
