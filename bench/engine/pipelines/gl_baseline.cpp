/*
 * Draws the benchmark scene straight through OpenGL 3.3 core under SDL, as a baseline for the
 * engine's figures: the world's sectors with one draw per material, a character blended from two
 * bones, and camera-facing flame quads blended additively. Open creates a hidden window and
 * context, links three programs, uploads every mesh from the scene builders, and sets the uniforms
 * that never change; Draw relies on all of that being in place. Frame advances a clock by 0.05 and
 * draws, blitting from the offscreen target when there is one before swapping, and Snapshot draws
 * at a given time and reads the picture back top row first. All GL objects live in State behind
 * s_, and draws() reports the count of the latest Draw.
 */
#include "bench/engine/pipelines/gl_baseline.h"

#include "bench/engine/pipelines/scene_build.h"

#include <SDL.h>
#include <epoxy/gl.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace benchscene;

// Every GL object and per-frame value; names stay 0 until Open creates them.
struct GlBaseline::State {
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    GLuint world = 0, skinned = 0, flame = 0; // programs
    GLuint vao = 0;
    struct Draw {
        // The character's Draw also gets a skin buffer; for sectors skin stays 0.
        GLuint vbo, ibo, skin; // skin: bone weights and indices, the character only
        // Index count and byte offset of each material's list inside the mesh's one index buffer.
        std::vector<std::pair<GLsizei, GLintptr>> ranges; // count, byte offset per material
        float offset[3];
    };
    // Sectors first and the character last; Draw depends on that order.
    std::vector<Draw> draws;
    struct Uniforms {
        GLint matrix = -1, shift = -1, colour = -1, bones = -1;
    } worldAt, skinnedAt, flameAt;
    float viewProjection[16];
    GLuint flameVbo = 0, flameIbo = 0;
    // When fbo is 0, drawing goes to the window.
    GLuint fbo = 0, fboColour = 0, fboDepth = 0; // an offscreen target only
    // Four corners per flame: colours are set once in Open, positions rewritten by every Draw.
    std::vector<Vertex> flameVertices;
    float time = 0;
    int materials = 1;
    // Reset at the start of each Draw and counted up per draw call.
    std::uint64_t drawCount = 0;
};

namespace {

// Lit by an ambient light of 0.3 and a directional light of 0.7, the
// material's colour modulating the sum; the character's positions and
// normals are blended from the bone palette first.
const char* kVertex = R"(
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 weights;
layout(location = 3) in vec2 indices;
uniform mat4 viewProjection;
uniform vec3 shift;
uniform vec4 colour;
#ifdef SKINNED
uniform mat4 bones[2];
#endif
out vec4 shade;
void main() {
#ifdef SKINNED
    mat4 m = bones[int(indices.x)] * weights.x + bones[int(indices.y)] * weights.y;
    vec3 p = (m * vec4(position, 1.0)).xyz;
    vec3 n = mat3(m) * normal;
#else
    vec3 p = position;
    vec3 n = normal;
#endif
    gl_Position = viewProjection * vec4(p + shift, 1.0);
    vec3 l = normalize(vec3(0.3, -1.0, 0.4));
    float d = max(dot(normalize(n), -l), 0.0);
    shade = vec4(colour.rgb * min(0.3 + 0.7 * d, 1.0), colour.a);
}
)";
// Passes the interpolated shade straight through; it carries its own version line, so Link gives
// it an empty prefix.
const char* kFragment = R"(#version 330 core
in vec4 shade;
out vec4 result;
void main() { result = shade; }
)";
// Flames: each particle's own colour and alpha, no lighting.
const char* kFlameVertex = R"(#version 330 core
layout(location = 0) in vec3 position;
layout(location = 4) in vec4 colour;
uniform mat4 viewProjection;
out vec4 shade;
void main() {
    gl_Position = viewProjection * vec4(position, 1.0);
    shade = colour;
}
)";

// Two sources, so the prefix (version line and optional define) comes before the shader text;
// compile status is not read here, and a failed compile shows up as a link failure.
GLuint Compile(GLenum type, const char* prefix, const char* text) {
    GLuint shader = glCreateShader(type);
    const char* parts[2] = {prefix, text};
    glShaderSource(shader, 2, parts, nullptr);
    glCompileShader(shader);
    return shader;
}

// The shaders are deleted once linked, as the program keeps them; 0 is returned on a link failure,
// which Open checks.
GLuint Link(const char* prefix, const char* vertex, const char* fragment) {
    GLuint program = glCreateProgram();
    GLuint vs = Compile(GL_VERTEX_SHADER, prefix, vertex);
    GLuint fs = Compile(GL_FRAGMENT_SHADER, "", fragment);
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

// The camera's axes, for quads facing it.
float cameraRight[3], cameraUp[3];

// Column-major view-projection looking from kEye at kTarget.
void ViewProjection(float* out) {
    // Unit forward vector from the eye to the target.
    float f[3] = {kTarget[0] - kEye[0], kTarget[1] - kEye[1], kTarget[2] - kEye[2]};
    float len = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    for (float& v : f)
        v /= len;
    // up × f with up = (0, 1, 0) is (f.z, 0, -f.x); its length is taken over x and z only, so the
    // eye and target must differ in x or z.
    float r[3] = {f[2], 0, -f[0]}; // up x f, with up = y
    len = std::sqrt(r[0] * r[0] + r[2] * r[2]);
    r[0] /= len;
    r[2] /= len;
    // u = f × r, already unit length because f and r are unit and perpendicular.
    const float u[3] = {f[1] * r[2] - f[2] * r[1], f[2] * r[0] - f[0] * r[2],
                        f[0] * r[1] - f[1] * r[0]};
    for (int k = 0; k < 3; ++k) {
        cameraRight[k] = r[k];
        cameraUp[k] = u[k];
    }
    // The camera's right axis runs to the screen's left, as the engine's
    // camera frames it: the screen's x axis is its opposite.
    const float x[3] = {-r[0], -r[1], -r[2]};
    // Column-major view matrix whose rows are x, u and -f; the last column holds the eye's
    // position in those axes, with +f·eye because the third row is -f.
    const float view[16] = {x[0],
                            u[0],
                            -f[0],
                            0,
                            x[1],
                            u[1],
                            -f[1],
                            0,
                            x[2],
                            u[2],
                            -f[2],
                            0,
                            -(x[0] * kEye[0] + x[1] * kEye[1] + x[2] * kEye[2]),
                            -(u[0] * kEye[0] + u[1] * kEye[1] + u[2] * kEye[2]),
                            (f[0] * kEye[0] + f[1] * kEye[1] + f[2] * kEye[2]),
                            1};
    // Perspective mapping the view window to the screen's edges; a and b send z = -near to depth
    // -1 and z = -far to +1: at z = -n, a·(-n) + b = -n while w = n.
    const float sx = 1 / kViewWindow[0], sy = 1 / kViewWindow[1];
    const float a = -(kFar + kNear) / (kFar - kNear), b = -2 * kFar * kNear / (kFar - kNear);
    const float projection[16] = {sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, a, -1, 0, 0, b, 0};
    // out = projection × view, indexed column-major as out[column × 4 + row].
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            float v = 0;
            for (int k = 0; k < 4; ++k)
                v += projection[k * 4 + row] * view[c * 4 + k];
            out[c * 4 + row] = v;
        }
    // Pixel centres on whole coordinates, as the engine's device places them:
    // the picture moves by half a pixel on each axis.
    for (int c = 0; c < 4; ++c) {
        // Adding w / width to clip x moves x by 1/width after the divide, half a pixel because the
        // screen spans 2 units; y moves the other way.
        out[c * 4 + 0] += out[c * 4 + 3] / kBenchWidth;
        out[c * 4 + 1] -= out[c * 4 + 3] / kBenchHeight;
    }
}

} // namespace

// Only allocates the state; no GL work happens until Open.
GlBaseline::GlBaseline() : s_(new State) {}

// GL objects are deleted only when a context exists, made current first; names still 0 after a
// partial Open are ignored by GL.
GlBaseline::~GlBaseline() {
    if (s_->context) {
        SDL_GL_MakeCurrent(s_->window, s_->context);
        glDeleteBuffers(1, &s_->flameVbo);
        glDeleteBuffers(1, &s_->flameIbo);
        for (auto& d : s_->draws) {
            glDeleteBuffers(1, &d.vbo);
            glDeleteBuffers(1, &d.ibo);
            glDeleteBuffers(1, &d.skin);
        }
        glDeleteProgram(s_->world);
        glDeleteProgram(s_->skinned);
        glDeleteProgram(s_->flame);
        glDeleteVertexArrays(1, &s_->vao);
        glDeleteFramebuffers(1, &s_->fbo);
        glDeleteTextures(1, &s_->fboColour);
        glDeleteRenderbuffers(1, &s_->fboDepth);
        SDL_GL_DeleteContext(s_->context);
    }
    if (s_->window) SDL_DestroyWindow(s_->window);
}

bool GlBaseline::Open(int materials, bool offscreen) {
    // Offscreen driver unless the caller has already chosen one.
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    s_->window = SDL_CreateWindow("gl baseline", 0, 0, kBenchWidth, kBenchHeight,
                                  SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!s_->window) return false;
    s_->context = SDL_GL_CreateContext(s_->window);
    if (!s_->context || SDL_GL_MakeCurrent(s_->window, s_->context) != 0) return false;
    // No vertical sync, so the frame rate is not held to the display's.
    SDL_GL_SetSwapInterval(0);
    s_->materials = materials;
    // An upward normal gets d = 1 / |(0.3, -1, 0.4)| ≈ 0.894, so it is lit at 0.3 + 0.7 × 0.894 ≈
    // 0.93 of its material colour.
    s_->world = Link("#version 330 core\n", kVertex, kFragment);
    s_->skinned = Link("#version 330 core\n#define SKINNED\n", kVertex, kFragment);
    // Empty prefix, as the flame shader has its own version line.
    s_->flame = Link("", kFlameVertex, kFragment);
    if (!s_->world || !s_->skinned || !s_->flame) return false;
    auto locations = [](GLuint program) {
        State::Uniforms u;
        u.matrix = glGetUniformLocation(program, "viewProjection");
        u.shift = glGetUniformLocation(program, "shift");
        u.colour = glGetUniformLocation(program, "colour");
        u.bones = glGetUniformLocation(program, "bones");
        return u;
    };
    s_->worldAt = locations(s_->world);
    s_->skinnedAt = locations(s_->skinned);
    s_->flameAt = locations(s_->flame);
    glGenVertexArrays(1, &s_->vao);
    // One vertex array stays bound for the context's life; the core profile needs one bound for
    // attribute pointers.
    glBindVertexArray(s_->vao);
    // One vertex and one index buffer per mesh, all material lists concatenated; with lists of 30
    // and 12 indices, ranges become {30, 0} and {12, 60}, two bytes per index.
    auto upload = [&](const Mesh& mesh, const float* offset) {
        State::Draw d{};
        for (int k = 0; k < 3; ++k)
            d.offset[k] = offset[k];
        glGenBuffers(1, &d.vbo);
        glGenBuffers(1, &d.ibo);
        glBindBuffer(GL_ARRAY_BUFFER, d.vbo);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(mesh.vertices.size() * sizeof(Vertex)),
                     mesh.vertices.data(), GL_STATIC_DRAW);
        std::vector<std::uint16_t> all;
        for (const auto& list : mesh.byMaterial) {
            d.ranges.push_back({GLsizei(list.size()), GLintptr(all.size() * 2)});
            all.insert(all.end(), list.begin(), list.end());
        }
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, d.ibo);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(all.size() * 2), all.data(),
                     GL_STATIC_DRAW);
        s_->draws.push_back(d);
    };
    const float none[3] = {0, 0, 0};
    for (int i = 0; i < kSectorsPerSide; ++i)
        for (int j = 0; j < kSectorsPerSide; ++j) {
            // The world keeps its normals as bytes.
            Mesh sector = Sector(i, j, materials);
            // Round trip through a signed byte, as the world stores normals, so lighting matches:
            // 0.5 becomes int8(63.5) = 63, then 63/127 ≈ 0.496.
            for (Vertex& v : sector.vertices) {
                v.nx = float(std::int8_t(v.nx * 127)) / 127;
                v.ny = float(std::int8_t(v.ny * 127)) / 127;
                v.nz = float(std::int8_t(v.nz * 127)) / 127;
            }
            upload(sector, none);
        }
    // The character with the weights of its skin: the heavier bone first.
    std::vector<float> upper;
    // Uploaded last, so draws.back() is the character and everything before it a sector.
    upload(Character(&upper), kCharacterAt);
    std::vector<float> skin;
    // Four floats per vertex: heavier weight, lighter weight, then the heavier bone's index and
    // the other's; w = 0.7 gives (0.7, 0.3, 1, 0) and w = 0.2 gives (0.8, 0.2, 0, 1), both putting
    // w on bone 1.
    for (float w : upper) {
        const float big = w >= 0.5f ? w : 1 - w;
        const float weightsAndBones[4] = {big, 1 - big, w >= 0.5f ? 1.0f : 0.0f,
                                          w >= 0.5f ? 0.0f : 1.0f};
        skin.insert(skin.end(), weightsAndBones, weightsAndBones + 4);
    }
    glGenBuffers(1, &s_->draws.back().skin);
    glBindBuffer(GL_ARRAY_BUFFER, s_->draws.back().skin);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(skin.size() * sizeof(float)), skin.data(),
                 GL_STATIC_DRAW);
    // Also fills cameraRight and cameraUp, which Draw uses to face the flames.
    ViewProjection(s_->viewProjection);
    // Flames: a vertex buffer rewritten every frame and a fixed index list.
    s_->flameVertices.resize(size_t(kFlames) * 4);
    for (int k = 0; k < kFlames; ++k) {
        // Packed as alpha, red, green, blue from the top byte down; only green varies, from 80
        // upward with k.
        const std::uint32_t c = 160u << 24 | 255u << 16 | std::uint32_t(80 + k % 120) << 8 | 20u;
        for (int n = 0; n < 4; ++n)
            s_->flameVertices[size_t(4 * k + n)].colour = c;
    }
    glGenBuffers(1, &s_->flameVbo);
    glGenBuffers(1, &s_->flameIbo);
    std::vector<std::uint16_t> quads;
    // Stops while every corner index still fits in 16 bits, at most 16,384 quads.
    for (int i = 0; i < kFlames && 4 * i + 3 < 65536; ++i) {
        const auto v = std::uint16_t(4 * i);
        const std::uint16_t q[6] = {v, std::uint16_t(v + 1), std::uint16_t(v + 2),
                                    v, std::uint16_t(v + 2), std::uint16_t(v + 3)};
        quads.insert(quads.end(), q, q + 6);
    }
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, s_->flameIbo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(quads.size() * 2), quads.data(),
                 GL_STATIC_DRAW);
    // Set once: the same for every frame.
    glUseProgram(s_->world);
    glUniformMatrix4fv(s_->worldAt.matrix, 1, GL_FALSE, s_->viewProjection);
    glUniform3fv(s_->worldAt.shift, 1, none);
    glUseProgram(s_->skinned);
    glUniformMatrix4fv(s_->skinnedAt.matrix, 1, GL_FALSE, s_->viewProjection);
    glUniform3fv(s_->skinnedAt.shift, 1, kCharacterAt);
    glUseProgram(s_->flame);
    glUniformMatrix4fv(s_->flameAt.matrix, 1, GL_FALSE, s_->viewProjection);
    glEnable(GL_DEPTH_TEST);
    // Additive: source times its alpha added to what is already there; blending is switched on
    // only for the flames.
    glBlendFunc(GL_SRC_ALPHA, GL_ONE);
    glViewport(0, 0, kBenchWidth, kBenchHeight);
    // Position and normal stay enabled; Draw turns normal off for the flames and 2 and 3 on only
    // for the character.
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    // Colour texture plus depth-stencil renderbuffer; the framebuffer stays bound, so every Draw
    // renders into it and Frame copies it to the window.
    if (offscreen) {
        glGenFramebuffers(1, &s_->fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, s_->fbo);
        glGenTextures(1, &s_->fboColour);
        glBindTexture(GL_TEXTURE_2D, s_->fboColour);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kBenchWidth, kBenchHeight, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, nullptr);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_->fboColour,
                               0);
        glGenRenderbuffers(1, &s_->fboDepth);
        glBindRenderbuffer(GL_RENDERBUFFER, s_->fboDepth);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, kBenchWidth, kBenchHeight);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                                  s_->fboDepth);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;
    }
    // Any GL error still pending from Open's calls counts as failure.
    return glGetError() == GL_NO_ERROR;
}

void GlBaseline::Draw(float t) {
    // Another context (the device's) may have been made current between frames.
    SDL_GL_MakeCurrent(s_->window, s_->context);
    glClearColor(30 / 255.0f, 30 / 255.0f, 40 / 255.0f, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    s_->drawCount = 0;
    // The world: one program, one draw per sector and material.
    glUseProgram(s_->world);
    // Every Draw but the last is a sector.
    const size_t sectors = s_->draws.size() - 1;
    for (size_t k = 0; k < sectors; ++k) {
        const State::Draw& d = s_->draws[k];
        glBindBuffer(GL_ARRAY_BUFFER, d.vbo);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, d.ibo);
        // Attribute pointers capture the bound array buffer, so they are set again for each mesh:
        // position at byte 0, normal at 12.
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
        glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                              reinterpret_cast<void*>(12));
        for (size_t m = 0; m < d.ranges.size(); ++m) {
            // The material colour's bits 16 to 23, 8 to 15 and 0 to 7 become red, green and blue.
            const std::uint32_t c = MaterialColour(int(m));
            glUniform4f(s_->worldAt.colour, float((c >> 16) & 0xff) / 255,
                        float((c >> 8) & 0xff) / 255, float(c & 0xff) / 255, 1);
            glDrawElements(GL_TRIANGLES, d.ranges[m].first, GL_UNSIGNED_SHORT,
                           reinterpret_cast<void*>(d.ranges[m].second));
            ++s_->drawCount;
        }
    }
    // The character, skinned by the same two bones the engine's frame poses:
    // the lower one at rest, the upper one bent by the clock.
    {
        const State::Draw& d = s_->draws.back();
        glUseProgram(s_->skinned);
        // Bone 0 is the identity; bone 1 bends with angle 0.3·t, its off-diagonal terms scaled by
        // 0.3, and is the identity too at t = 0.
        const float a = t * 0.3f, c = std::cos(a), s = std::sin(a);
        const float bones[32] = {1, 0,        0, 0, 0,         1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                 c, s * 0.3f, 0, 0, -s * 0.3f, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        glUniformMatrix4fv(s_->skinnedAt.bones, 2, GL_FALSE, bones);
        glUniform4f(s_->skinnedAt.colour, 208 / 255.0f, 128 / 255.0f, 64 / 255.0f, 1);
        glBindBuffer(GL_ARRAY_BUFFER, d.vbo);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, d.ibo);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
        glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                              reinterpret_cast<void*>(12));
        // Skin data: 16-byte stride, weights at byte 0 and bone indices at byte 8, enabled only
        // for this draw.
        glBindBuffer(GL_ARRAY_BUFFER, d.skin);
        glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
        glVertexAttribPointer(3, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<void*>(8));
        glEnableVertexAttribArray(2);
        glEnableVertexAttribArray(3);
        // Only the first material range is drawn for the character.
        glDrawElements(GL_TRIANGLES, d.ranges[0].first, GL_UNSIGNED_SHORT, nullptr);
        glDisableVertexAttribArray(2);
        glDisableVertexAttribArray(3);
        ++s_->drawCount;
    }
    // Flames: quads facing the camera, each in its particle's colour, blended
    // by their alpha onto the frame without depth writes.
    for (int k = 0; k < kFlames; ++k) {
        float p[3];
        FlamePosition(k, t, p);
        const float hx = 0.125f, hy = 0.175f;
        const float sign[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (int c = 0; c < 4; ++c) {
            Vertex& v = s_->flameVertices[size_t(4 * k + c)];
            v.x = p[0] - sign[c][0] * hx * cameraRight[0] + sign[c][1] * hy * cameraUp[0];
            v.y = p[1] - sign[c][0] * hx * cameraRight[1] + sign[c][1] * hy * cameraUp[1];
            v.z = p[2] - sign[c][0] * hx * cameraRight[2] + sign[c][1] * hy * cameraUp[2];
        }
    }
    glUseProgram(s_->flame);
    glBindBuffer(GL_ARRAY_BUFFER, s_->flameVbo);
    // The whole buffer is specified again every frame as stream data.
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(s_->flameVertices.size() * sizeof(Vertex)),
                 s_->flameVertices.data(), GL_STREAM_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, s_->flameIbo);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
    // Size GL_BGRA with normalised bytes reads the packed colour word as red, green, blue, alpha
    // in 0 to 1; colour sits at byte 24 of Vertex.
    glVertexAttribPointer(4, GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex),
                          reinterpret_cast<void*>(24));
    // The normal attribute is off for the flames and restored once they are drawn.
    glDisableVertexAttribArray(1);
    glEnableVertexAttribArray(4);
    glEnable(GL_BLEND);
    // Depth is still tested but not written, so flames behind each other all blend in.
    glDepthMask(GL_FALSE);
    glDrawElements(GL_TRIANGLES, GLsizei(kFlames * 6), GL_UNSIGNED_SHORT, nullptr);
    ++s_->drawCount;
    glDepthMask(GL_TRUE);
    glDisable(GL_BLEND);
    glDisableVertexAttribArray(4);
    glEnableVertexAttribArray(1);
}

void GlBaseline::Frame() {
    // The clock moves 0.05 per frame, whatever time has actually passed.
    s_->time += 0.05f;
    Draw(s_->time);
    if (s_->fbo) {
        // The offscreen framebuffer is still the read target; after the blit it is bound for both
        // reading and drawing again.
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glBlitFramebuffer(0, 0, kBenchWidth, kBenchHeight, 0, 0, kBenchWidth, kBenchHeight,
                          GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_FRAMEBUFFER, s_->fbo);
    }
    SDL_GL_SwapWindow(s_->window);
}

bool GlBaseline::Snapshot(float t, std::vector<std::uint8_t>* rgba) {
    // Reads from whichever framebuffer Draw rendered into, the offscreen one when it exists.
    Draw(t);
    const size_t row = size_t(kBenchWidth) * 4;
    std::vector<std::uint8_t> up(row * kBenchHeight);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kBenchWidth, kBenchHeight, GL_RGBA, GL_UNSIGNED_BYTE, up.data());
    rgba->resize(up.size());
    // GL returns rows bottom first; output row y takes GL row height - 1 - y, so row 0 is the top
    // of the picture.
    for (size_t y = 0; y < size_t(kBenchHeight); ++y)
        std::memcpy(rgba->data() + y * row, up.data() + (size_t(kBenchHeight) - 1 - y) * row, row);
    return glGetError() == GL_NO_ERROR;
}

void GlBaseline::Finish() {
    // Blocks until the GPU has finished, so timings that call it include the GPU's work.
    glFinish();
}

std::uint64_t GlBaseline::draws() const {
    // Sectors times materials, plus one for the character and one for the flames, from the latest
    // Draw.
    return s_->drawCount;
}
