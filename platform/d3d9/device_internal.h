// Private records of the OpenGL-backed device: formats, resources, the
// device itself and its generated programs. Only platform/d3d9 includes it.
#pragma once

#include "platform/d3d9/d3d9.h"
#include "platform/d3d9/vs_translate.h"

#include <SDL2/SDL.h>
#include <epoxy/gl.h>

#include <array>
#include <cstdarg>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tvd3d9 {

class Device;
class Direct3D;

// Prints what was refused (debug builds) and answers D3DERR_INVALIDCALL.
HRESULT Refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Every refusal since the process started (the frame counters take their
// share from it).
uint64_t RefusalCount();
// Same message, for calls whose failure code is not INVALIDCALL.
void DebugNote(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The running GL recording, if any (gl_record.cpp): the device tells it
// the window swaps of Present and the look of each draw.
bool GlRecordingRuns();
void GlRecordSwap(SDL_Window* window);
void GlRecordMaterial(uint64_t key);

// ---- Formats ------------------------------------------------------------------
struct FormatInfo {
    D3DFORMAT format;
    UINT blockBytes; // bytes per pixel, or per 4x4 block when compressed
    bool compressed;
    bool depth;
    bool stencil;
    bool alpha;      // the format stores alpha (else alpha reads 1)
    GLenum internal; // GL internal format
    GLenum glFormat; // upload format (0 for compressed)
    GLenum glType;
    GLint swizzle[4]; // texture swizzle applied when sampling
};

// The implemented formats; null for anything else. Compressed formats are
// answered only when the GL driver has S3TC.
const FormatInfo* FindFormat(D3DFORMAT format);
bool CompressedFormatsAvailable();
UINT RowPitch(const FormatInfo& f, UINT width);  // bytes per row (per block row)
UINT RowCount(const FormatInfo& f, UINT height); // rows (block rows) in memory
// Converts one texel of an uncompressed colour format to RGBA bytes, and back.
void DecodeTexel(const FormatInfo& f, const BYTE* src, BYTE rgba[4]);
void EncodeTexel(const FormatInfo& f, const BYTE rgba[4], BYTE* dst);

// Answers for QueryInterface (no other interfaces) and GetDevice.
HRESULT NoInterface(void** out);
HRESULT ReturnDevice(Device* device, IDirect3DDevice9** out);

// ---- Reference counting ---------------------------------------------------------
// Every object the device creates registers itself, so the device can tell
// which default-pool objects are alive at Reset and can detach survivors when
// it is destroyed.
class DeviceChild {
  public:
    explicit DeviceChild(Device* device, D3DPOOL pool, const char* kind);
    virtual ~DeviceChild();
    DeviceChild(const DeviceChild&) = delete;
    DeviceChild& operator=(const DeviceChild&) = delete;

    Device* device() const { return device_; }
    D3DPOOL pool() const { return pool_; }
    const char* kind() const { return kind_; }
    // The device is going away: free GL objects now, keep CPU memory.
    virtual void DetachFromDevice() = 0;
    // Counted against Reset (default-pool objects the application created).
    bool blocksReset = false;
    // Bindings on the device. An object released while bound stays alive
    // (orphaned) until its last binding goes, as Direct3D keeps it.
    ULONG binds = 0;
    bool orphaned = false;
    // The application's last reference is gone and nothing binds it: drop
    // it from the device's records and free it.
    virtual void Destroy() { delete this; }

  protected:
    Device* device_;
    D3DPOOL pool_;
    const char* kind_;
    friend class Device;
};

// ---- Surfaces and textures -------------------------------------------------------
class TextureBase;

// One image: a texture level or face, a render target, a depth surface, an
// off-screen plain surface or a swap chain's back buffer.
class Surface final : public IDirect3DSurface9 {
  public:
    // A surface of a texture: references go to the container.
    Surface(TextureBase* container, UINT face, UINT level, UINT width, UINT height);
    // A standalone surface with its own references.
    Surface(Device* device, UINT width, UINT height, D3DFORMAT format, DWORD usage, D3DPOOL pool,
            bool lockable);
    ~Surface();

    HRESULT QueryInterface(REFIID, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetDevice(IDirect3DDevice9** out) override;
    D3DRESOURCETYPE GetType() override { return D3DRTYPE_SURFACE; }
    HRESULT GetDesc(D3DSURFACE_DESC* desc) override;
    HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) override;
    HRESULT UnlockRect() override;

    // GL side. Colour surfaces live in a texture (their own or the
    // container's); depth surfaces in a renderbuffer.
    bool CreateGl(); // standalone surfaces only
    void FreeGl();
    void Upload(const RECT* rect); // CPU copy -> GL for the given rows
    void ReadGl();                 // GL -> CPU copy (render targets)
    // Attaches this surface to the bound draw or read framebuffer.
    void Attach(GLenum framebufferTarget, GLenum attachment) const;

    Device* device() const;
    const FormatInfo& info() const { return *info_; }
    bool isDepth() const { return info_->depth; }
    bool hasGl() const { return glTex != 0 || glRbo != 0; }

    D3DSURFACE_DESC desc{};
    TextureBase* container = nullptr;
    UINT face = 0, level = 0;
    std::vector<BYTE> cpu; // lockable copy (empty when the surface is GPU only)
    bool lockable = false;
    bool locked = false;
    DWORD lockFlags = 0;
    RECT lockRect{};
    GLuint glTex = 0;    // colour: texture holding the image
    GLenum glTarget = 0; // GL_TEXTURE_2D or a cube face
    GLuint glRbo = 0;    // depth: renderbuffer
    bool ownsGl = false;

    // Standalone bookkeeping.
    class Own;
    std::unique_ptr<Own> own;

  private:
    const FormatInfo* info_ = nullptr;
};

class Surface::Own : public DeviceChild {
  public:
    Own(Device* d, D3DPOOL pool, Surface* s) : DeviceChild(d, pool, "surface"), surface(s) {}
    void DetachFromDevice() override { surface->FreeGl(); }
    Surface* surface;
    ULONG refs = 1;
};

class TextureBase : public DeviceChild {
  public:
    TextureBase(Device* device, D3DRESOURCETYPE type, UINT width, UINT height, UINT levels,
                UINT faces, DWORD usage, D3DFORMAT format, D3DPOOL pool);
    ~TextureBase() override;
    bool CreateGl();
    void DetachFromDevice() override;
    Surface* surfaceAt(UINT face, UINT level) { return surfaces[face * levels + level].get(); }
    ULONG AddRefImpl() { return ++refs; }
    ULONG ReleaseImpl();
    void Destroy() override;
    void AfterUpload(); // regenerates the mip chain of automatic-mipmap textures

    // The bodies behind both texture interfaces; `call` names the caller in
    // refusals.
    HRESULT LevelDesc(UINT level, D3DSURFACE_DESC* desc);
    HRESULT SurfaceOut(UINT face, UINT level, IDirect3DSurface9** out, const char* call);
    HRESULT LockAt(UINT face, UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags);
    HRESULT UnlockAt(UINT face, UINT level);

    D3DRESOURCETYPE type;
    UINT width, height, levels, faces;
    DWORD usage;
    D3DFORMAT format;
    const FormatInfo* info;
    bool autogen = false;
    GLuint glTex = 0;
    GLenum glTarget = 0;
    std::vector<std::unique_ptr<Surface>> surfaces;
    ULONG refs = 1;
};

// What the 2D and cube textures share: everything but how a surface is named.
template <class Interface, D3DRESOURCETYPE Type>
class TextureOf : public Interface, public TextureBase {
  public:
    TextureOf(Device* device, UINT width, UINT height, UINT levels, UINT faces, DWORD usage,
              D3DFORMAT format, D3DPOOL pool)
        : TextureBase(device, Type, width, height, levels, faces, usage, format, pool) {}
    HRESULT QueryInterface(REFIID, void** out) override { return NoInterface(out); }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT GetDevice(IDirect3DDevice9** out) override { return ReturnDevice(device(), out); }
    D3DRESOURCETYPE GetType() override { return Type; }
    DWORD GetLevelCount() override { return levels; }
    HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) override {
        return LevelDesc(level, desc);
    }
};

class Texture final : public TextureOf<IDirect3DTexture9, D3DRTYPE_TEXTURE> {
  public:
    using TextureOf::TextureOf;
    HRESULT GetSurfaceLevel(UINT level, IDirect3DSurface9** out) override {
        return SurfaceOut(0, level, out, "GetSurfaceLevel");
    }
    HRESULT LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) override {
        return LockAt(0, level, locked, rect, flags);
    }
    HRESULT UnlockRect(UINT level) override { return UnlockAt(0, level); }
};

class CubeTexture final : public TextureOf<IDirect3DCubeTexture9, D3DRTYPE_CUBETEXTURE> {
  public:
    using TextureOf::TextureOf;
    HRESULT GetCubeMapSurface(D3DCUBEMAP_FACES face, UINT level, IDirect3DSurface9** out) override {
        return SurfaceOut((UINT)face, level, out, "GetCubeMapSurface");
    }
    HRESULT LockRect(D3DCUBEMAP_FACES face, UINT level, D3DLOCKED_RECT* locked, const RECT* rect,
                     DWORD flags) override {
        return LockAt((UINT)face, level, locked, rect, flags);
    }
    HRESULT UnlockRect(D3DCUBEMAP_FACES face, UINT level) override {
        return UnlockAt((UINT)face, level);
    }
};

TextureBase* AsTextureBase(IDirect3DBaseTexture9* texture);

// ---- Buffers ------------------------------------------------------------------
class Buffer : public DeviceChild {
  public:
    Buffer(Device* device, UINT size, DWORD usage, D3DPOOL pool, const char* kind);
    ~Buffer() override;
    bool CreateGl();
    void DetachFromDevice() override;
    HRESULT LockImpl(UINT offset, UINT size, void** data, DWORD flags);
    HRESULT UnlockImpl();
    ULONG ReleaseImpl();
    void Destroy() override;
    HRESULT FillDesc(D3DVERTEXBUFFER_DESC* desc) const;
    HRESULT FillDesc(D3DINDEXBUFFER_DESC* desc) const;

    std::vector<BYTE> cpu;
    UINT size;
    DWORD usage;
    DWORD fvf = 0;                        // vertex buffers
    D3DFORMAT format = D3DFMT_VERTEXDATA; // index buffers: INDEX16 or INDEX32
    GLuint glBuffer = 0;
    UINT lockCount = 0;
    UINT dirtyBegin = 0, dirtyEnd = 0;
    ULONG refs = 1;
};

template <class Interface> struct BufferKind;
template <> struct BufferKind<IDirect3DVertexBuffer9> {
    using Desc = D3DVERTEXBUFFER_DESC;
    static constexpr D3DRESOURCETYPE type = D3DRTYPE_VERTEXBUFFER;
    static constexpr const char* name = "vertex buffer";
};
template <> struct BufferKind<IDirect3DIndexBuffer9> {
    using Desc = D3DINDEXBUFFER_DESC;
    static constexpr D3DRESOURCETYPE type = D3DRTYPE_INDEXBUFFER;
    static constexpr const char* name = "index buffer";
};

// One implementation behind both buffer interfaces.
template <class Interface> class BufferOf final : public Interface, public Buffer {
  public:
    using Kind = BufferKind<Interface>;
    BufferOf(Device* device, UINT size, DWORD usage, D3DPOOL pool)
        : Buffer(device, size, usage, pool, Kind::name) {}
    HRESULT QueryInterface(REFIID, void** out) override { return NoInterface(out); }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT GetDevice(IDirect3DDevice9** out) override { return ReturnDevice(device(), out); }
    D3DRESOURCETYPE GetType() override { return Kind::type; }
    HRESULT Lock(UINT offset, UINT size, void** data, DWORD flags) override {
        return LockImpl(offset, size, data, flags);
    }
    HRESULT Unlock() override { return UnlockImpl(); }
    HRESULT GetDesc(typename Kind::Desc* desc) override { return FillDesc(desc); }
};
using VertexBuffer = BufferOf<IDirect3DVertexBuffer9>;
using IndexBuffer = BufferOf<IDirect3DIndexBuffer9>;

// ---- Vertex declarations and shaders --------------------------------------------
class VertexDeclaration final : public IDirect3DVertexDeclaration9, public DeviceChild {
  public:
    VertexDeclaration(Device* device, std::vector<D3DVERTEXELEMENT9> elements)
        : DeviceChild(device, D3DPOOL_MANAGED, "vertex declaration"),
          elements(std::move(elements)) {}
    HRESULT QueryInterface(REFIID, void** out) override;
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override;
    HRESULT GetDevice(IDirect3DDevice9** out) override;
    HRESULT GetDeclaration(D3DVERTEXELEMENT9* elements, UINT* count) override;
    void DetachFromDevice() override {}
    void Destroy() override;

    // Elements without the end marker.
    std::vector<D3DVERTEXELEMENT9> elements;
    ULONG refs = 1;
    bool internal = false; // made by the device for an FVF
};

class VertexShader final : public IDirect3DVertexShader9, public DeviceChild {
  public:
    VertexShader(Device* device) : DeviceChild(device, D3DPOOL_MANAGED, "vertex shader") {}
    ~VertexShader() override;
    HRESULT QueryInterface(REFIID, void** out) override;
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override;
    HRESULT GetDevice(IDirect3DDevice9** out) override;
    HRESULT GetFunction(void* data, UINT* size) override;
    void DetachFromDevice() override;
    void Destroy() override;

    std::vector<DWORD> tokens;
    VsTranslation translation;
    GLuint glShader = 0;     // compiled as given
    GLuint glShaderFlat = 0; // colour outputs flat (built when first needed)
    UINT id = 0;
    ULONG refs = 1;
};

// ---- Swap chains ------------------------------------------------------------------
class SwapChain final : public IDirect3DSwapChain9, public DeviceChild {
  public:
    SwapChain(Device* device, bool implicitChain);
    ~SwapChain() override;
    HRESULT QueryInterface(REFIID, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Present(const RECT* src, const RECT* dst, HWND override, const RGNDATA* dirty,
                    DWORD flags) override;
    HRESULT GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9** out) override;
    HRESULT GetPresentParameters(D3DPRESENT_PARAMETERS* pp) override;
    HRESULT GetDevice(IDirect3DDevice9** out) override;
    void DetachFromDevice() override;

    // Creates (or re-creates) the back buffer for pp; fills in a zero size
    // from the window's drawable size.
    HRESULT Build(const D3DPRESENT_PARAMETERS& pp, SDL_Window* window);

    bool implicitChain;
    D3DPRESENT_PARAMETERS pp{};
    SDL_Window* window = nullptr;
    Surface* backBuffer = nullptr; // owned reference
    ULONG refs = 1;
};

// ---- Generated programs -------------------------------------------------------------
struct Program {
    GLuint program = 0;
    bool shaderPath = false;
    uint64_t ffGen = ~0ull, matGen = ~0ull, constGen = ~0ull, vpGen = ~0ull, psGen = ~0ull;
    // Uniform locations (-1 when unused).
    GLint posFixup = -1, viewportRect = -1;
    GLint worldView = -1, proj = -1, normalMat = -1;
    GLint matDiffuse = -1, matAmbient = -1, matSpecular = -1, matEmissive = -1, matPower = -1;
    GLint globalAmbient = -1;
    GLint lightDiffuse = -1, lightSpecular = -1, lightAmbient = -1, lightPos = -1, lightDir = -1,
          lightAtten = -1, lightSpot = -1;
    GLint fogParams = -1, fogColor = -1, tfactor = -1, alphaRef = -1;
    GLint constants = -1;
};

// Builds the GLSL for the fixed-function vertex stage and the pixel stage.
struct DeviceState;
std::string FixedVertexKey(const Device& d);
std::string PixelKey(const Device& d);
std::string GenerateFixedVertexProgram(const Device& d);
std::string GenerateFragmentProgram(const Device& d);

// ---- The device ---------------------------------------------------------------------
struct LightSlot {
    D3DLIGHT9 light{};
    bool enabled = false;
};

class Device final : public IDirect3DDevice9 {
  public:
    Device(Direct3D* d3d, HWND window, SDL_Window* sdl, DWORD behavior);
    ~Device();
    HRESULT Init(D3DPRESENT_PARAMETERS* pp);

    // IUnknown
    HRESULT QueryInterface(REFIID, void** out) override;
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override;

    // Life
    HRESULT TestCooperativeLevel() override;
    UINT GetAvailableTextureMem() override;
    HRESULT EvictManagedResources() override;
    HRESULT GetDirect3D(IDirect3D9** out) override;
    HRESULT GetDeviceCaps(D3DCAPS9* caps) override;
    HRESULT GetDisplayMode(UINT chain, D3DDISPLAYMODE* mode) override;
    HRESULT Reset(D3DPRESENT_PARAMETERS* pp) override;
    HRESULT SetDialogBoxMode(BOOL enable) override;

    // Swap chains, targets, frames
    HRESULT CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS* pp,
                                      IDirect3DSwapChain9** out) override;
    HRESULT GetSwapChain(UINT index, IDirect3DSwapChain9** out) override;
    UINT GetNumberOfSwapChains() override { return 1; }
    HRESULT Present(const RECT* src, const RECT* dst, HWND override, const RGNDATA* dirty) override;
    HRESULT GetBackBuffer(UINT chain, UINT index, D3DBACKBUFFER_TYPE type,
                          IDirect3DSurface9** out) override;
    HRESULT SetRenderTarget(DWORD index, IDirect3DSurface9* surface) override;
    HRESULT GetRenderTarget(DWORD index, IDirect3DSurface9** out) override;
    HRESULT SetDepthStencilSurface(IDirect3DSurface9* surface) override;
    HRESULT GetDepthStencilSurface(IDirect3DSurface9** out) override;
    HRESULT BeginScene() override;
    HRESULT EndScene() override;
    HRESULT Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z,
                  DWORD stencil) override;
    HRESULT SetViewport(const D3DVIEWPORT9* vp) override;
    HRESULT GetViewport(D3DVIEWPORT9* vp) override;

    // Resources
    HRESULT CreateTexture(UINT w, UINT h, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                          IDirect3DTexture9** out, HANDLE* shared) override;
    HRESULT CreateCubeTexture(UINT edge, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                              IDirect3DCubeTexture9** out, HANDLE* shared) override;
    HRESULT CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                               IDirect3DVertexBuffer9** out, HANDLE* shared) override;
    HRESULT CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                              IDirect3DIndexBuffer9** out, HANDLE* shared) override;
    HRESULT CreateRenderTarget(UINT w, UINT h, D3DFORMAT format, D3DMULTISAMPLE_TYPE ms,
                               DWORD quality, BOOL lockable, IDirect3DSurface9** out,
                               HANDLE* shared) override;
    HRESULT CreateDepthStencilSurface(UINT w, UINT h, D3DFORMAT format, D3DMULTISAMPLE_TYPE ms,
                                      DWORD quality, BOOL discard, IDirect3DSurface9** out,
                                      HANDLE* shared) override;
    HRESULT CreateOffscreenPlainSurface(UINT w, UINT h, D3DFORMAT format, D3DPOOL pool,
                                        IDirect3DSurface9** out, HANDLE* shared) override;
    HRESULT UpdateSurface(IDirect3DSurface9* src, const RECT* srcRect, IDirect3DSurface9* dst,
                          const POINT* dstPoint) override;
    HRESULT GetRenderTargetData(IDirect3DSurface9* rt, IDirect3DSurface9* dst) override;
    HRESULT StretchRect(IDirect3DSurface9* src, const RECT* srcRect, IDirect3DSurface9* dst,
                        const RECT* dstRect, D3DTEXTUREFILTERTYPE filter) override;
    HRESULT ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) override;

    // State
    HRESULT SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* m) override;
    HRESULT GetTransform(D3DTRANSFORMSTATETYPE state, D3DMATRIX* m) override;
    HRESULT SetMaterial(const D3DMATERIAL9* m) override;
    HRESULT GetMaterial(D3DMATERIAL9* m) override;
    HRESULT SetLight(DWORD index, const D3DLIGHT9* light) override;
    HRESULT GetLight(DWORD index, D3DLIGHT9* light) override;
    HRESULT LightEnable(DWORD index, BOOL enable) override;
    HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD value) override;
    HRESULT GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) override;
    HRESULT SetTexture(DWORD stage, IDirect3DBaseTexture9* texture) override;
    HRESULT SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value) override;
    HRESULT GetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD* value) override;
    HRESULT SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) override;
    HRESULT GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD* value) override;
    HRESULT SetPaletteEntries(UINT number, const PALETTEENTRY* entries) override;
    HRESULT SetCurrentTexturePalette(UINT number) override;

    // Drawing
    HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, UINT start, UINT count) override;
    HRESULT DrawIndexedPrimitive(D3DPRIMITIVETYPE type, INT base, UINT minIndex, UINT numVertices,
                                 UINT startIndex, UINT count) override;
    HRESULT DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* data,
                            UINT stride) override;
    HRESULT DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT minIndex, UINT numVertices,
                                   UINT count, const void* indices, D3DFORMAT indexFormat,
                                   const void* data, UINT stride) override;

    // Vertex input and shaders
    HRESULT CreateVertexDeclaration(const D3DVERTEXELEMENT9* elements,
                                    IDirect3DVertexDeclaration9** out) override;
    HRESULT SetVertexDeclaration(IDirect3DVertexDeclaration9* decl) override;
    HRESULT SetFVF(DWORD fvf) override;
    HRESULT CreateVertexShader(const DWORD* function, IDirect3DVertexShader9** out) override;
    HRESULT SetVertexShader(IDirect3DVertexShader9* shader) override;
    HRESULT SetVertexShaderConstantF(UINT start, const float* data, UINT count) override;
    HRESULT SetPixelShader(IDirect3DPixelShader9* shader) override;
    HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer9* vb, UINT offset,
                            UINT stride) override;
    HRESULT SetIndices(IDirect3DIndexBuffer9* ib) override;

    // ---- Internal ----
    void MakeCurrent() const;
    void Register(DeviceChild* child) { children_.insert(child); }
    void Unregister(DeviceChild* child);
    void ForgetSurface(Surface* s); // a surface is going away: drop bindings
    void ForgetTexture(TextureBase* t);
    void ForgetBuffer(Buffer* b);
    void ForgetDeclaration(VertexDeclaration* d);
    void ForgetShader(VertexShader* s);
    // Points a binding slot at `value`, holding it alive while bound.
    template <class T> void Rebind(T*& slot, T* value) {
        if (slot == value) return;
        DeviceChild* old = slot;
        if (value) ++static_cast<DeviceChild*>(value)->binds;
        slot = value;
        if (old && --old->binds == 0 && old->orphaned) old->Destroy();
    }
    void UnbindAll();
    // A GL buffer is being deleted: its name may come back for a new one.
    void ForgetGlBuffer(GLuint name) {
        if (boundArrayBuffer_ == name) boundArrayBuffer_ = 0;
        if (boundElements_ == name) boundElements_ = 0;
    }
    void ReleaseProgramsOf(UINT shaderId);
    GLuint scratchFramebuffer(int which) const { return scratchFbo_[which]; }
    void ForceLoss(UINT polls);
    bool ReadColorSurface(Surface* s, UINT* w, UINT* h, std::vector<BYTE>* rgba);
    void RollCounters();

    SDL_Window* window() const { return sdl_; }
    SDL_GLContext context() const { return ctx_; }
    Direct3D* d3d() const { return d3d_; }
    DWORD behavior() const { return behavior_; }
    const D3DCAPS9& caps() const { return caps_; }
    bool TextureSizeOffered(UINT w, UINT h) const;
    SwapChain* implicitChain() const { return chain_; }
    VertexDeclaration* ActiveDeclaration() const { return decl; }

    // State the program generators read.
    DWORD rs[256] = {};
    DWORD tss[8][33] = {};
    DWORD samp[8][14] = {};
    D3DMATRIX world{}, view{}, proj{};
    D3DMATRIX texTransform[8]{};
    D3DMATERIAL9 material{};
    std::map<DWORD, LightSlot> lights;
    std::vector<DWORD> activeLights; // enabled light indices, in enable order
    D3DVIEWPORT9 viewport{};
    TextureBase* textures[8] = {};
    VertexDeclaration* decl = nullptr;
    DWORD fvf = 0;
    VertexShader* shader = nullptr;
    float constants[256][4] = {};

    FrameCounters current, last;
    uint64_t refusalBase = 0; // RefusalCount() when the current frame began

  private:
    void SetDefaultState();
    HRESULT PrepareDraw();
    uint64_t MaterialKey() const;
    HRESULT CheckStreams(UINT firstVertex, UINT lastVertex, bool up, UINT upStride, UINT upBytes);
    bool UploadUserVertices(UINT count, const void* data, UINT bytes, UINT stride);
    void ApplyFramebuffer();
    void ApplyFixedState();
    void ApplySamplers();
    Program* CurrentProgram();
    Program* BuildProgram(const std::string& key);
    void UploadUniforms(Program* p);
    void UploadMaterial(Program* p);
    void BindAttributes(GLuint upBuffer, UINT upStride);
    VertexDeclaration* DeclarationForFvf(DWORD fvf);
    HRESULT CheckDrawable(D3DPRIMITIVETYPE type, UINT count, UINT* vertices, GLenum* mode);
    bool Lost() const { return lostState_ != 0; }
    void StateChanged() { ++current.stateChanges; }
    Surface* ToSurface(IDirect3DSurface9* s) const;

    ULONG refs_ = 1;
    Direct3D* d3d_;
    HWND hwnd_;
    SDL_Window* sdl_;
    SDL_GLContext ctx_ = nullptr;
    DWORD behavior_;
    D3DCAPS9 caps_{};
    SwapChain* chain_ = nullptr;
    Surface* autoDepth_ = nullptr; // owned reference
    Surface* renderTarget_ = nullptr;
    Surface* depthStencil_ = nullptr;
    std::set<DeviceChild*> children_;

    // GL objects.
    GLuint vao_ = 0, fbo_ = 0, scratchFbo_[2] = {}, samplers_[8] = {}, upVbo_ = 0, upIbo_ = 0;
    bool fboDirty_ = true;
    bool samplersDirty_ = true;
    bool fixedDirty_ = true;
    bool programDirty_ = true;
    bool attribsDirty_ = true;
    GLuint enabledAttribs_ = 0;
    Program* program_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Program>> programs_;
    std::unordered_map<std::string, GLuint> vertexShaders_, fragmentShaders_;
    GLuint boundElements_ = 0;
    GLuint CompileShader(GLenum type, const std::string& source);

    std::map<DWORD, VertexDeclaration*> fvfDecls_;
    GLuint boundArrayBuffer_ = 0;
    UINT nextShaderId_ = 1;

    // Buffers bound to streams 0 and 1 (more are refused).
    struct Stream {
        VertexBuffer* vb = nullptr;
        UINT offset = 0, stride = 0;
    } streams_[2];
    IndexBuffer* indices_ = nullptr;

    // Uniform generations. The material has its own: changing it between
    // draws re-uploads only the material, not transforms and lights.
    uint64_t ffGen_ = 1, matGen_ = 1, constGen_ = 1, vpGen_ = 1, psGen_ = 1;
    // Derived fixed-function data, recomputed when ffGen_ moves.
    uint64_t derivedGen_ = 0;
    float worldView_[16] = {}, normalMat_[9] = {};
    float lightDiffuse_[8][4] = {}, lightSpecular_[8][4] = {}, lightAmbient_[8][4] = {},
          lightPos_[8][4] = {}, lightDir_[8][4] = {}, lightAtten_[8][4] = {}, lightSpot_[8][4] = {};
    void DeriveFixed();

    bool inScene_ = false;
    int lostState_ = 0; // 0 fine, 1 lost, 2 needs reset
    UINT lostPolls_ = 0;
    bool lostByWindow_ = false;
    void CheckWindowLoss();
    HRESULT ApplyWindowMode(const D3DPRESENT_PARAMETERS& pp);
    friend class SwapChain;
};

Device* AsDevice(IDirect3DDevice9* device);

// ---- The Direct3D object ------------------------------------------------------------
struct AdapterInfo {
    std::string renderer;
    GLint maxTextureSize = 2048;
    bool s3tc = false;
    bool probed = false;
};
const AdapterInfo& ProbeAdapter();

class Direct3D final : public IDirect3D9 {
  public:
    Direct3D();
    ~Direct3D();
    HRESULT QueryInterface(REFIID, void** out) override;
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override;
    UINT GetAdapterCount() override { return 1; }
    HRESULT GetAdapterIdentifier(UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER9* id) override;
    UINT GetAdapterModeCount(UINT adapter, D3DFORMAT format) override;
    HRESULT EnumAdapterModes(UINT adapter, D3DFORMAT format, UINT mode,
                             D3DDISPLAYMODE* out) override;
    HRESULT GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) override;
    HRESULT CheckDeviceType(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat,
                            D3DFORMAT backBufferFormat, BOOL windowed) override;
    HRESULT CheckDeviceFormat(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat, DWORD usage,
                              D3DRESOURCETYPE rtype, D3DFORMAT format) override;
    HRESULT CheckDeviceMultiSampleType(UINT adapter, D3DDEVTYPE type, D3DFORMAT format,
                                       BOOL windowed, D3DMULTISAMPLE_TYPE ms,
                                       DWORD* quality) override;
    HRESULT CheckDepthStencilMatch(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat,
                                   D3DFORMAT rtFormat, D3DFORMAT dsFormat) override;
    HRESULT GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* caps) override;
    HRESULT CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus, DWORD flags,
                         D3DPRESENT_PARAMETERS* pp, IDirect3DDevice9** out) override;

    CapsProfile profile;
    CapsNarrowing narrowing;
    void FillCaps(D3DCAPS9* caps) const;
    // The texture formats this object offers (after narrowing).
    bool OffersTextureFormat(D3DFORMAT format) const;
    std::vector<D3DDISPLAYMODE> Modes(D3DFORMAT format) const;

  private:
    ULONG refs_ = 1;
};

} // namespace tvd3d9
