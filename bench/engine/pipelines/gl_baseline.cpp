#include "bench/engine/pipelines/gl_baseline.h"

#include "bench/engine/pipelines/scene_build.h"

#include <SDL.h>
#include <epoxy/gl.h>

#include <cmath>
#include <cstdlib>
#include <vector>

using namespace benchscene;

struct GlBaseline::State {
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    GLuint program = 0, vao = 0;
    struct Draw {
        GLuint vbo, ibo;
        std::vector<std::pair<GLsizei, GLintptr>> ranges; // count, byte offset per material
        float offset[3];
    };
    std::vector<Draw> draws;
    GLint colour = -1, matrix = -1, shift = -1;
    float viewProjection[16];
    GLuint flameVbo = 0, flameIbo = 0;
    GLuint fbo = 0, fboColour = 0, fboDepth = 0; // an offscreen target only
    std::vector<Vertex> flameVertices;
    float right[3], up[3];
    float time = 0;
    int materials = 1;
    std::uint64_t drawCount = 0;
};

namespace {

const char* kVertex = R"(#version 330 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
uniform mat4 viewProjection;
uniform vec3 shift;
uniform vec4 colour;
out vec4 shade;
void main() {
    gl_Position = viewProjection * vec4(position + shift, 1.0);
    vec3 l = normalize(vec3(0.3, -1.0, 0.4));
    float d = max(dot(normalize(normal), -l), 0.0);
    shade = vec4(colour.rgb * (0.3 + 0.7 * d), colour.a);
}
)";
const char* kFragment = R"(#version 330 core
in vec4 shade;
out vec4 result;
void main() { result = shade; }
)";

GLuint Compile(GLenum type, const char* text) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    return shader;
}

float cameraRight[3], cameraUp[3];

// Column-major view-projection looking from kEye at kTarget.
void ViewProjection(float* out) {
    float f[3] = {kTarget[0] - kEye[0], kTarget[1] - kEye[1], kTarget[2] - kEye[2]};
    float len = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    for (float& v : f)
        v /= len;
    float r[3] = {f[2], 0, -f[0]}; // up x f, with up = y
    len = std::sqrt(r[0] * r[0] + r[2] * r[2]);
    r[0] /= len;
    r[2] /= len;
    const float u[3] = {f[1] * r[2] - f[2] * r[1], f[2] * r[0] - f[0] * r[2],
                        f[0] * r[1] - f[1] * r[0]};
    const float view[16] = {r[0],
                            u[0],
                            -f[0],
                            0,
                            r[1],
                            u[1],
                            -f[1],
                            0,
                            r[2],
                            u[2],
                            -f[2],
                            0,
                            -(r[0] * kEye[0] + r[1] * kEye[1] + r[2] * kEye[2]),
                            -(u[0] * kEye[0] + u[1] * kEye[1] + u[2] * kEye[2]),
                            (f[0] * kEye[0] + f[1] * kEye[1] + f[2] * kEye[2]),
                            1};
    const float sx = 1 / kViewWindow[0], sy = 1 / kViewWindow[1];
    const float a = -(kFar + kNear) / (kFar - kNear), b = -2 * kFar * kNear / (kFar - kNear);
    const float projection[16] = {sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, a, -1, 0, 0, b, 0};
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            float v = 0;
            for (int k = 0; k < 4; ++k)
                v += projection[k * 4 + row] * view[c * 4 + k];
            out[c * 4 + row] = v;
        }
}

} // namespace

GlBaseline::GlBaseline() : s_(new State) {}

GlBaseline::~GlBaseline() {
    if (s_->context) {
        glDeleteBuffers(1, &s_->flameVbo);
        glDeleteBuffers(1, &s_->flameIbo);
        for (auto& d : s_->draws) {
            glDeleteBuffers(1, &d.vbo);
            glDeleteBuffers(1, &d.ibo);
        }
        glDeleteProgram(s_->program);
        glDeleteVertexArrays(1, &s_->vao);
        glDeleteFramebuffers(1, &s_->fbo);
        glDeleteTextures(1, &s_->fboColour);
        glDeleteRenderbuffers(1, &s_->fboDepth);
        SDL_GL_DeleteContext(s_->context);
    }
    if (s_->window) SDL_DestroyWindow(s_->window);
}

bool GlBaseline::Open(int materials, bool offscreen) {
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
    SDL_GL_SetSwapInterval(0);
    s_->materials = materials;
    s_->program = glCreateProgram();
    GLuint vs = Compile(GL_VERTEX_SHADER, kVertex), fs = Compile(GL_FRAGMENT_SHADER, kFragment);
    glAttachShader(s_->program, vs);
    glAttachShader(s_->program, fs);
    glLinkProgram(s_->program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    s_->colour = glGetUniformLocation(s_->program, "colour");
    s_->matrix = glGetUniformLocation(s_->program, "viewProjection");
    s_->shift = glGetUniformLocation(s_->program, "shift");
    glGenVertexArrays(1, &s_->vao);
    glBindVertexArray(s_->vao);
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
        for (int j = 0; j < kSectorsPerSide; ++j)
            upload(Sector(i, j, materials), none);
    std::vector<float> upper;
    upload(Character(&upper), kCharacterAt);
    ViewProjection(s_->viewProjection);
    // Flames: a vertex buffer rewritten every frame and a fixed index list.
    s_->flameVertices.resize(size_t(kFlames) * 4);
    glGenBuffers(1, &s_->flameVbo);
    glGenBuffers(1, &s_->flameIbo);
    std::vector<std::uint16_t> quads;
    for (int i = 0; i < kFlames && 4 * i + 3 < 65536; ++i) {
        const auto v = std::uint16_t(4 * i);
        const std::uint16_t q[6] = {v, std::uint16_t(v + 1), std::uint16_t(v + 2),
                                    v, std::uint16_t(v + 2), std::uint16_t(v + 3)};
        quads.insert(quads.end(), q, q + 6);
    }
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, s_->flameIbo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(quads.size() * 2), quads.data(),
                 GL_STATIC_DRAW);
    glEnable(GL_DEPTH_TEST);
    glViewport(0, 0, kBenchWidth, kBenchHeight);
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
    return glGetError() == GL_NO_ERROR;
}

void GlBaseline::Frame() {
    // Another context (the device's) may have been made current between frames.
    SDL_GL_MakeCurrent(s_->window, s_->context);
    glClearColor(30 / 255.0f, 30 / 255.0f, 40 / 255.0f, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glUseProgram(s_->program);
    glUniformMatrix4fv(s_->matrix, 1, GL_FALSE, s_->viewProjection);
    s_->drawCount = 0;
    for (size_t k = 0; k < s_->draws.size(); ++k) {
        const State::Draw& d = s_->draws[k];
        glBindBuffer(GL_ARRAY_BUFFER, d.vbo);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, d.ibo);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
        glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                              reinterpret_cast<void*>(12));
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(1);
        glUniform3fv(s_->shift, 1, d.offset);
        for (size_t m = 0; m < d.ranges.size(); ++m) {
            const std::uint32_t c =
                k + 1 == s_->draws.size() ? 0xffd08040u : MaterialColour(int(m));
            glUniform4f(s_->colour, float((c >> 16) & 0xff) / 255, float((c >> 8) & 0xff) / 255,
                        float(c & 0xff) / 255, 1);
            glDrawElements(GL_TRIANGLES, d.ranges[m].first, GL_UNSIGNED_SHORT,
                           reinterpret_cast<void*>(d.ranges[m].second));
            ++s_->drawCount;
        }
    }
    // Flames, additive, without depth writes.
    s_->time += 0.05f;
    for (int k = 0; k < kFlames; ++k) {
        float p[3];
        FlamePosition(k, s_->time, p);
        const float hx = 0.125f, hy = 0.175f;
        const float sign[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (int c = 0; c < 4; ++c) {
            Vertex& v = s_->flameVertices[size_t(4 * k + c)];
            v.x = p[0] + sign[c][0] * hx * cameraRight[0] + sign[c][1] * hy * cameraUp[0];
            v.y = p[1] + sign[c][0] * hx * cameraRight[1] + sign[c][1] * hy * cameraUp[1];
            v.z = p[2] + sign[c][0] * hx * cameraRight[2] + sign[c][1] * hy * cameraUp[2];
            v.nx = 0;
            v.ny = 1;
            v.nz = 0;
        }
    }
    glBindBuffer(GL_ARRAY_BUFFER, s_->flameVbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(s_->flameVertices.size() * sizeof(Vertex)),
                 s_->flameVertices.data(), GL_STREAM_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, s_->flameIbo);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(12));
    const float zero[3] = {0, 0, 0};
    glUniform3fv(s_->shift, 1, zero);
    glUniform4f(s_->colour, 1.0f, 0.6f, 0.1f, 0.6f);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE);
    glDepthMask(GL_FALSE);
    glDrawElements(GL_TRIANGLES, GLsizei(kFlames * 6), GL_UNSIGNED_SHORT, nullptr);
    ++s_->drawCount;
    glDepthMask(GL_TRUE);
    glDisable(GL_BLEND);
    if (s_->fbo) {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glBlitFramebuffer(0, 0, kBenchWidth, kBenchHeight, 0, 0, kBenchWidth, kBenchHeight,
                          GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_FRAMEBUFFER, s_->fbo);
    }
    SDL_GL_SwapWindow(s_->window);
}

void GlBaseline::Finish() {
    glFinish();
}

std::uint64_t GlBaseline::draws() const {
    return s_->drawCount;
}
