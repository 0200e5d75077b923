// Recording of the OpenGL calls the device makes, and playing them again
// without the device.
//
// While a recording runs, every GL entry point the device uses is routed
// through a hook that appends the call to the recording and then makes it.
// The hooks sit in the loader's function pointers, so the device's code is
// the same whether or not it is being recorded, and nothing is hooked the
// rest of the time. A call is kept as the address of a player for its
// signature followed by its arguments, 8 bytes each; data passed by pointer
// (buffer contents, uniform values) is copied into the recording, and the
// kept pointer points at the copy. Playing walks the list and calls each
// entry point with the kept arguments, as a hand-written renderer issuing
// the same calls would.
#include "platform/d3d9/device_internal.h"

#include <cstring>
#include <memory>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace tvd3d9 {

struct GlRecording {
    SDL_GLContext context = nullptr;
    std::vector<uint64_t> words; // [player, argument...] per call
    std::vector<std::unique_ptr<std::byte[]>> copies;
    std::unordered_set<uint64_t> materials;
    GlRecordingInfo info;
    bool stopped = false;

    void Word(uint64_t w) { words.push_back(w); }
    template <class T> void Argument(T v) {
        static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>);
        uint64_t w = 0;
        std::memcpy(&w, &v, sizeof(T));
        words.push_back(w);
    }
    const void* Copy(const void* data, size_t bytes) {
        if (!data || bytes == 0) return data;
        copies.push_back(std::make_unique<std::byte[]>(bytes));
        std::memcpy(copies.back().get(), data, bytes);
        info.dataBytes += bytes;
        return copies.back().get();
    }
    void Unplayable(const char* name) {
        if (info.unplayable.empty()) info.unplayable = name;
    }
};

namespace {

GlRecording* active = nullptr;

using Player = const uint64_t* (*)(const uint64_t* args);

template <class T> T Read(const uint64_t* w) {
    T v;
    std::memcpy(&v, w, sizeof(T));
    return v;
}

enum class Kind {
    Plain,      // arguments are values (pointers among them are buffer offsets)
    Data,       // one pointer argument points at data to copy
    Draw,       // a draw call: plain, and counted
    Unplayable, // creates, deletes or reads back: passed through, marks the recording
};

// Bytes behind the data argument of a Kind::Data call; none for the others.
struct NoData {
    template <class... A> static size_t Bytes(A...) { return 0; }
    static constexpr size_t kArg = size_t(-1);
};

// Hook for the loader's pointer *Slot, whose type is R (*)(A...).
template <auto* Slot, Kind K, class D = NoData, class F = std::remove_pointer_t<decltype(Slot)>>
struct Hook;

template <auto* Slot, Kind K, class D, class R, class... A> struct Hook<Slot, K, D, R (*)(A...)> {
    static inline R (*real)(A...) = nullptr;
    static inline const char* name = "";

    template <size_t... I>
    static const uint64_t* PlayWith(const uint64_t* w, std::index_sequence<I...>) {
        (*Slot)(Read<A>(w + I)...);
        return w + sizeof...(A);
    }
    static const uint64_t* Play(const uint64_t* w) {
        return PlayWith(w, std::index_sequence_for<A...>{});
    }

    template <size_t I, class T> static T Kept(T value, const void* copy) {
        if constexpr (I == D::kArg)
            return static_cast<T>(copy);
        else
            return value;
    }
    template <size_t... I> static void Keep(std::index_sequence<I...>, A... a) {
        GlRecording& r = *active;
        const void* copy = nullptr;
        if constexpr (K == Kind::Data)
            copy = r.Copy(std::get<D::kArg>(std::forward_as_tuple(a...)), D::Bytes(a...));
        r.Word(reinterpret_cast<uint64_t>(&Play));
        (r.Argument(Kept<I>(a, copy)), ...);
        ++r.info.calls;
        if constexpr (K == Kind::Draw) ++r.info.draws;
    }

    // The call goes through the loader's pointer as it was before the hook:
    // the loader resolves an entry point on its first call only when its
    // pointer still holds its own stub, and then replaces the stub with the
    // resolved function, which becomes the real one.
    static void Unhook() { *Slot = real; }
    static void Rehook() {
        real = *Slot;
        *Slot = &Call;
    }
    static R Call(A... a) {
        if (active) {
            if constexpr (K == Kind::Unplayable)
                active->Unplayable(name);
            else
                Keep(std::index_sequence_for<A...>{}, a...);
        }
        Unhook();
        if constexpr (std::is_void_v<R>) {
            real(a...);
            Rehook();
        } else {
            R result = real(a...);
            Rehook();
            return result;
        }
    }
    static void Install(const char* n) {
        name = n;
        real = *Slot;
        *Slot = &Call;
    }
    static void Remove() {
        if (*Slot == &Call) *Slot = real;
    }
};

// Sizes of the data behind pointer arguments.
struct BufferData { // (target, size, data, usage)
    static constexpr size_t kArg = 2;
    static size_t Bytes(GLenum, GLsizeiptr size, const void*, GLenum) { return size_t(size); }
};
struct BufferSubData { // (target, offset, size, data)
    static constexpr size_t kArg = 3;
    static size_t Bytes(GLenum, GLintptr, GLsizeiptr size, const void*) { return size_t(size); }
};
template <size_t N> struct UniformVector { // (location, count, values)
    static constexpr size_t kArg = 2;
    template <class T> static size_t Bytes(GLint, GLsizei count, const T*) {
        return count > 0 ? size_t(count) * N * sizeof(T) : 0;
    }
};
template <size_t N> struct UniformMatrix { // (location, count, transpose, values)
    static constexpr size_t kArg = 3;
    static size_t Bytes(GLint, GLsizei count, GLboolean, const GLfloat*) {
        return count > 0 ? size_t(count) * N * sizeof(GLfloat) : 0;
    }
};
struct SamplerVector { // (sampler, name, values): the border colour has four
    static constexpr size_t kArg = 2;
    static size_t Bytes(GLuint, GLenum pname, const GLfloat*) {
        return (pname == GL_TEXTURE_BORDER_COLOR ? 4 : 1) * sizeof(GLfloat);
    }
};
struct TexVector { // (target, name, values): the swizzle mask has four
    static constexpr size_t kArg = 2;
    static size_t Bytes(GLenum, GLenum pname, const GLint*) {
        return (pname == GL_TEXTURE_SWIZZLE_RGBA || pname == GL_TEXTURE_BORDER_COLOR ? 4 : 1) *
               sizeof(GLint);
    }
};

struct Entry {
    const char* name;
    void (*install)(const char*);
    void (*remove)();
};

// clang-format off
#define TV_GL_HOOK(fn, ...) \
    Entry{#fn, &Hook<&fn, __VA_ARGS__>::Install, &Hook<&fn, __VA_ARGS__>::Remove}
// clang-format on

// Every entry point the device calls.
const Entry kHooks[] = {
    TV_GL_HOOK(glActiveTexture, Kind::Plain),
    TV_GL_HOOK(glBindBuffer, Kind::Plain),
    TV_GL_HOOK(glBindFramebuffer, Kind::Plain),
    TV_GL_HOOK(glBindRenderbuffer, Kind::Plain),
    TV_GL_HOOK(glBindSampler, Kind::Plain),
    TV_GL_HOOK(glBindTexture, Kind::Plain),
    TV_GL_HOOK(glBindVertexArray, Kind::Plain),
    TV_GL_HOOK(glBlendColor, Kind::Plain),
    TV_GL_HOOK(glBlendEquation, Kind::Plain),
    TV_GL_HOOK(glBlendEquationSeparate, Kind::Plain),
    TV_GL_HOOK(glBlendFuncSeparate, Kind::Plain),
    TV_GL_HOOK(glBlitFramebuffer, Kind::Plain),
    TV_GL_HOOK(glClear, Kind::Plain),
    TV_GL_HOOK(glClearColor, Kind::Plain),
    TV_GL_HOOK(glClearDepth, Kind::Plain),
    TV_GL_HOOK(glClearStencil, Kind::Plain),
    TV_GL_HOOK(glColorMask, Kind::Plain),
    TV_GL_HOOK(glCullFace, Kind::Plain),
    TV_GL_HOOK(glDepthFunc, Kind::Plain),
    TV_GL_HOOK(glDepthMask, Kind::Plain),
    TV_GL_HOOK(glDepthRange, Kind::Plain),
    TV_GL_HOOK(glDisable, Kind::Plain),
    TV_GL_HOOK(glDisableVertexAttribArray, Kind::Plain),
    TV_GL_HOOK(glEnable, Kind::Plain),
    TV_GL_HOOK(glEnableVertexAttribArray, Kind::Plain),
    TV_GL_HOOK(glFlush, Kind::Plain),
    TV_GL_HOOK(glFramebufferRenderbuffer, Kind::Plain),
    TV_GL_HOOK(glFramebufferTexture2D, Kind::Plain),
    TV_GL_HOOK(glFrontFace, Kind::Plain),
    TV_GL_HOOK(glGenerateMipmap, Kind::Plain),
    TV_GL_HOOK(glPixelStorei, Kind::Plain),
    TV_GL_HOOK(glPolygonMode, Kind::Plain),
    TV_GL_HOOK(glPolygonOffset, Kind::Plain),
    TV_GL_HOOK(glProvokingVertex, Kind::Plain),
    TV_GL_HOOK(glSamplerParameterf, Kind::Plain),
    TV_GL_HOOK(glSamplerParameteri, Kind::Plain),
    TV_GL_HOOK(glScissor, Kind::Plain),
    TV_GL_HOOK(glStencilFunc, Kind::Plain),
    TV_GL_HOOK(glStencilMask, Kind::Plain),
    TV_GL_HOOK(glStencilOp, Kind::Plain),
    TV_GL_HOOK(glTexParameteri, Kind::Plain),
    TV_GL_HOOK(glUniform1f, Kind::Plain),
    TV_GL_HOOK(glUniform1i, Kind::Plain),
    TV_GL_HOOK(glUniform4f, Kind::Plain),
    TV_GL_HOOK(glUseProgram, Kind::Plain),
    TV_GL_HOOK(glVertexAttribPointer, Kind::Plain), // the pointer is an offset
    TV_GL_HOOK(glViewport, Kind::Plain),
    TV_GL_HOOK(glDrawArrays, Kind::Draw),
    TV_GL_HOOK(glDrawElements, Kind::Draw), // indices: an offset in the bound buffer
    TV_GL_HOOK(glDrawElementsBaseVertex, Kind::Draw),
    TV_GL_HOOK(glBufferData, Kind::Data, BufferData),
    TV_GL_HOOK(glBufferSubData, Kind::Data, BufferSubData),
    TV_GL_HOOK(glUniform3fv, Kind::Data, UniformVector<3>),
    TV_GL_HOOK(glUniform4fv, Kind::Data, UniformVector<4>),
    TV_GL_HOOK(glUniformMatrix3fv, Kind::Data, UniformMatrix<9>),
    TV_GL_HOOK(glUniformMatrix4fv, Kind::Data, UniformMatrix<16>),
    TV_GL_HOOK(glSamplerParameterfv, Kind::Data, SamplerVector),
    TV_GL_HOOK(glTexParameteriv, Kind::Data, TexVector),
    // Object life, shader builds, texture uploads and read-backs: a frame
    // that makes one of these cannot be played again as it stands.
    TV_GL_HOOK(glAttachShader, Kind::Unplayable),
    TV_GL_HOOK(glCompileShader, Kind::Unplayable),
    TV_GL_HOOK(glCompressedTexImage2D, Kind::Unplayable),
    TV_GL_HOOK(glCompressedTexSubImage2D, Kind::Unplayable),
    TV_GL_HOOK(glCreateProgram, Kind::Unplayable),
    TV_GL_HOOK(glCreateShader, Kind::Unplayable),
    TV_GL_HOOK(glDeleteBuffers, Kind::Unplayable),
    TV_GL_HOOK(glDeleteFramebuffers, Kind::Unplayable),
    TV_GL_HOOK(glDeleteProgram, Kind::Unplayable),
    TV_GL_HOOK(glDeleteRenderbuffers, Kind::Unplayable),
    TV_GL_HOOK(glDeleteSamplers, Kind::Unplayable),
    TV_GL_HOOK(glDeleteShader, Kind::Unplayable),
    TV_GL_HOOK(glDeleteTextures, Kind::Unplayable),
    TV_GL_HOOK(glDeleteVertexArrays, Kind::Unplayable),
    TV_GL_HOOK(glGenBuffers, Kind::Unplayable),
    TV_GL_HOOK(glGenFramebuffers, Kind::Unplayable),
    TV_GL_HOOK(glGenRenderbuffers, Kind::Unplayable),
    TV_GL_HOOK(glGenSamplers, Kind::Unplayable),
    TV_GL_HOOK(glGenTextures, Kind::Unplayable),
    TV_GL_HOOK(glGenVertexArrays, Kind::Unplayable),
    TV_GL_HOOK(glGetError, Kind::Unplayable),
    TV_GL_HOOK(glGetIntegerv, Kind::Unplayable),
    TV_GL_HOOK(glGetProgramInfoLog, Kind::Unplayable),
    TV_GL_HOOK(glGetProgramiv, Kind::Unplayable),
    TV_GL_HOOK(glGetShaderInfoLog, Kind::Unplayable),
    TV_GL_HOOK(glGetShaderiv, Kind::Unplayable),
    TV_GL_HOOK(glGetString, Kind::Unplayable),
    TV_GL_HOOK(glGetUniformLocation, Kind::Unplayable),
    TV_GL_HOOK(glLinkProgram, Kind::Unplayable),
    TV_GL_HOOK(glReadPixels, Kind::Unplayable),
    TV_GL_HOOK(glRenderbufferStorage, Kind::Unplayable),
    TV_GL_HOOK(glShaderSource, Kind::Unplayable),
    TV_GL_HOOK(glTexImage2D, Kind::Unplayable),
    TV_GL_HOOK(glTexSubImage2D, Kind::Unplayable),
};

#undef TV_GL_HOOK

// The window swap at Present is not a GL call; it is kept as one of its own.
const uint64_t* PlaySwap(const uint64_t* w) {
    SDL_GL_SwapWindow(Read<SDL_Window*>(w));
    return w + 1;
}

} // namespace

bool GlRecordingRuns() {
    return active != nullptr;
}

void GlRecordSwap(SDL_Window* window) {
    if (!active) return;
    active->Word(reinterpret_cast<uint64_t>(&PlaySwap));
    active->Argument(window);
    ++active->info.swaps;
}

void GlRecordMaterial(uint64_t key) {
    if (active) active->materials.insert(key);
}

GlRecording* StartGlRecording(IDirect3DDevice9* device) {
    auto* d = static_cast<Device*>(device);
    if (!d || active || !d->context()) return nullptr;
    d->MakeCurrent();
    auto* r = new GlRecording;
    r->context = d->context();
    for (const Entry& e : kHooks)
        e.install(e.name);
    active = r;
    return r;
}

bool StopGlRecording(GlRecording* recording, GlRecordingInfo* info) {
    if (!recording) return false;
    if (recording == active) {
        for (const Entry& e : kHooks)
            e.remove();
        active = nullptr;
    }
    recording->stopped = true;
    recording->info.materials = recording->materials.size();
    if (info) *info = recording->info;
    return recording->info.unplayable.empty();
}

bool PlayGlRecording(const GlRecording* recording) {
    if (!recording || !recording->stopped || !recording->info.unplayable.empty()) return false;
    if (SDL_GL_GetCurrentContext() != recording->context) return false;
    const uint64_t* w = recording->words.data();
    const uint64_t* end = w + recording->words.size();
    while (w < end) {
        const Player play = reinterpret_cast<Player>(*w);
        w = play(w + 1);
    }
    return true;
}

void FreeGlRecording(GlRecording* recording) {
    if (!recording) return;
    if (recording == active) StopGlRecording(recording, nullptr);
    delete recording;
}

void FinishGl(IDirect3DDevice9* device) {
    auto* d = static_cast<Device*>(device);
    if (!d || !d->context()) return;
    d->MakeCurrent();
    glFinish();
}

} // namespace tvd3d9
