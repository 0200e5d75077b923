// Textures, surfaces, buffers, declarations and shaders. Every lockable
// object keeps a CPU copy that serves Lock; Unlock uploads what was locked.
#include "platform/d3d9/device_internal.h"

#include <algorithm>
#include <cstring>

namespace tvd3d9 {

// Texture unit used for uploads, so the stage bindings on units 0-7 stay.
constexpr GLenum kUploadUnit = GL_TEXTURE0 + 8;

// Registers the object with its device when there is one; the destructor below unregisters it with
// the same device, so a child made without a device is never tracked.
DeviceChild::DeviceChild(Device* device, D3DPOOL pool, const char* kind)
    : device_(device), pool_(pool), kind_(kind) {
    if (device_) device_->Register(this);
}

DeviceChild::~DeviceChild() {
    if (device_) device_->Unregister(this);
}

// Clears the out pointer before failing, so a caller never keeps a stale interface. Surfaces,
// declarations and shaders answer every IID this way.
HRESULT NoInterface(void** out) {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}

// The out pointer is written before the device check, so when the device is gone the caller gets
// null along with the refusal. A reference is added only on success.
HRESULT ReturnDevice(Device* device, IDirect3DDevice9** out) {
    if (!out) return Refuse("GetDevice: null argument");
    *out = device;
    if (!device) return Refuse("GetDevice: the device is gone");
    device->AddRef();
    return D3D_OK;
}

namespace {
// Requires a non-empty rectangle that starts at or after zero, with right and bottom exclusive and
// no larger than the size. On a 64x64 surface, {0,0,64,64} passes and {5,0,5,10} fails. The UINT
// casts are reached only after left >= 0 and left < right, so right and bottom are positive there.
bool ValidRect(const RECT* r, UINT w, UINT h) {
    return r->left >= 0 && r->top >= 0 && r->left < r->right && r->top < r->bottom &&
           (UINT)r->right <= w && (UINT)r->bottom <= h;
}

// Lock flags that are accepted; any other bit makes LockRect and Buffer::LockImpl refuse the call.
constexpr DWORD kLockFlags = D3DLOCK_READONLY | D3DLOCK_NOSYSLOCK | D3DLOCK_NOOVERWRITE |
                             D3DLOCK_DISCARD | D3DLOCK_DONOTWAIT | D3DLOCK_NO_DIRTY_UPDATE;
} // namespace

// ---- Surface ----------------------------------------------------------------------
Surface::Surface(TextureBase* c, UINT f, UINT l, UINT w, UINT h)
    : container(c), face(f), level(l), info_(c->info) {
    // A level of a texture copies its format, usage and pool from the container and takes its own
    // width and height.
    desc = {c->format, D3DRTYPE_SURFACE, c->usage, c->pool(), D3DMULTISAMPLE_NONE, 0, w, h};
    // Render-target levels of a texture get no CPU copy, and LockRect refuses them.
    lockable = !(c->usage & D3DUSAGE_RENDERTARGET);
    if (lockable) cpu.assign((size_t)RowPitch(*info_, w) * RowCount(*info_, h), 0);
    // Shares the container's GL texture without owning it, because ownsGl stays false. A cube face
    // picks its own face target from the face index.
    glTex = c->glTex;
    glTarget =
        c->glTarget == GL_TEXTURE_CUBE_MAP ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + f : c->glTarget;
}

Surface::Surface(Device* d, UINT w, UINT h, D3DFORMAT format, DWORD usage, D3DPOOL pool,
                 bool lockableSurface)
    : lockable(lockableSurface), info_(FindFormat(format)) {
    desc = {format, D3DRTYPE_SURFACE, usage, pool, D3DMULTISAMPLE_NONE, 0, w, h};
    // A standalone surface keeps its device, pool and reference count in its own state.
    own = std::make_unique<Own>(d, pool, this);
    // A non-lockable render target or depth stencil gets no CPU copy, so Upload returns early for
    // it. ReadGl allocates the copy on demand.
    if (lockable || !(usage & (D3DUSAGE_RENDERTARGET | D3DUSAGE_DEPTHSTENCIL)))
        cpu.assign((size_t)RowPitch(*info_, w) * RowCount(*info_, h), 0);
}

// Only standalone surfaces free GL names; texture levels use the container's texture.
Surface::~Surface() {
    if (own) FreeGl();
}

Device* Surface::device() const {
    return container ? container->device() : own->device();
}

HRESULT Surface::QueryInterface(REFIID, void** out) {
    return NoInterface(out);
}

ULONG Surface::AddRef() {
    // Texture levels share the container's count, so AddRef and Release on a level count against
    // the whole texture.
    if (container) return container->AddRefImpl();
    return ++own->refs;
}

ULONG Surface::Release() {
    if (container) return container->ReleaseImpl();
    ULONG left = --own->refs;
    if (left == 0) {
        // Tells the device to drop the surface before deleting it.
        if (Device* d = own->device()) d->ForgetSurface(this);
        delete this;
    }
    return left;
}

HRESULT Surface::GetDevice(IDirect3DDevice9** out) {
    return ReturnDevice(device(), out);
}

HRESULT Surface::GetDesc(D3DSURFACE_DESC* out) {
    if (!out) return Refuse("Surface::GetDesc: null argument");
    *out = desc;
    return D3D_OK;
}

// Depth formats get a renderbuffer. Other formats get a single-level 2D texture bound on the
// upload unit, filled from the CPU copy, or left undefined when there is none.
bool Surface::CreateGl() {
    Device* d = device();
    if (!d) return false;
    d->MakeCurrent();
    if (info_->depth) {
        glGenRenderbuffers(1, &glRbo);
        glBindRenderbuffer(GL_RENDERBUFFER, glRbo);
        glRenderbufferStorage(GL_RENDERBUFFER, info_->internal, desc.Width, desc.Height);
    } else {
        glGenTextures(1, &glTex);
        glTarget = GL_TEXTURE_2D;
        glActiveTexture(kUploadUnit);
        glBindTexture(GL_TEXTURE_2D, glTex);
        // With only level 0 allowed, the texture is complete without mipmaps, so nearest filtering
        // samples it.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, info_->swizzle);
        // Alignment 1 makes GL read rows exactly as laid out in the CPU copy, with no padding to
        // four bytes.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        if (info_->compressed)
            glCompressedTexImage2D(GL_TEXTURE_2D, 0, info_->internal, desc.Width, desc.Height, 0,
                                   (GLsizei)cpu.size(), cpu.empty() ? nullptr : cpu.data());
        else
            glTexImage2D(GL_TEXTURE_2D, 0, info_->internal, desc.Width, desc.Height, 0,
                         info_->glFormat, info_->glType, cpu.empty() ? nullptr : cpu.data());
    }
    // Ownership is set even when GL reported an error, so FreeGl still deletes the names. The
    // return value only reports the error.
    ownsGl = true;
    return glGetError() == GL_NO_ERROR;
}

void Surface::FreeGl() {
    if (!ownsGl) return;
    // If the device is gone, the names are only zeroed and not deleted.
    Device* d = own ? own->device() : nullptr;
    if (d) {
        d->MakeCurrent();
        if (glTex) glDeleteTextures(1, &glTex);
        if (glRbo) glDeleteRenderbuffers(1, &glRbo);
    }
    glTex = glRbo = 0;
    ownsGl = false;
}

void Surface::Attach(GLenum fbTarget, GLenum attachment) const {
    // Depth surfaces attach their renderbuffer. Others attach their own level, through the face
    // target for cube faces.
    if (glRbo)
        glFramebufferRenderbuffer(fbTarget, attachment, GL_RENDERBUFFER, glRbo);
    else
        glFramebufferTexture2D(fbTarget, attachment, glTarget, glTex, level);
}

// Copies the CPU bytes of a rectangle, or the whole level, into GL, then lets the container
// regenerate mipmaps.
void Surface::Upload(const RECT* r) {
    Device* d = device();
    if (!d || !glTex || cpu.empty()) return;
    d->MakeCurrent();
    // Cube faces are bound through the cube map, while the upload itself uses the face target.
    GLenum bindTarget = glTarget == GL_TEXTURE_2D ? GL_TEXTURE_2D : GL_TEXTURE_CUBE_MAP;
    glActiveTexture(kUploadUnit);
    glBindTexture(bindTarget, glTex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (info_->compressed) {
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        // Compressed data is always uploaded as the whole level, whatever rectangle was locked.
        glCompressedTexSubImage2D(glTarget, level, 0, 0, desc.Width, desc.Height, info_->internal,
                                  (GLsizei)cpu.size(), cpu.data());
    } else {
        RECT full{0, 0, (LONG)desc.Width, (LONG)desc.Height};
        if (!r) r = &full;
        // The row length in pixels is the full width, so GL steps through the CPU copy by whole
        // rows. p starts at the rectangle's corner. For rectangle left 8, top 2 at 4 bytes a
        // pixel, p = 2 * pitch + 32.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, desc.Width);
        const BYTE* p = cpu.data() + (size_t)r->top * RowPitch(*info_, desc.Width) +
                        (size_t)r->left * info_->blockBytes;
        glTexSubImage2D(glTarget, level, r->left, r->top, r->right - r->left, r->bottom - r->top,
                        info_->glFormat, info_->glType, p);
        // Resets the row length so later uploads read packed rows again.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
    if (container) container->AfterUpload();
}

// Reads the whole level back into the CPU copy through scratch framebuffer 0. Compressed and depth
// surfaces are skipped.
void Surface::ReadGl() {
    Device* d = device();
    if (!d || !glTex || info_->compressed || info_->depth) return;
    d->MakeCurrent();
    if (cpu.empty()) cpu.assign((size_t)RowPitch(*info_, desc.Width) * desc.Height, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, d->scratchFramebuffer(0));
    Attach(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, desc.Width, desc.Height, info_->glFormat, info_->glType, cpu.data());
    // Detaches the level afterwards so the scratch framebuffer keeps no reference to it.
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
}

HRESULT Surface::LockRect(D3DLOCKED_RECT* out, const RECT* r, DWORD flags) {
    if (!out) return Refuse("LockRect: null argument");
    if (locked) return Refuse("LockRect: the surface is already locked");
    if (flags & ~kLockFlags) return Refuse("LockRect: flags 0x%x", flags);
    if (info_->depth) return Refuse("LockRect: depth surfaces are not lockable");
    bool rt = desc.Usage & D3DUSAGE_RENDERTARGET;
    if (rt && !lockable) return Refuse("LockRect: render target created without lockable");
    // Default-pool texture levels can be locked only with DYNAMIC usage. Standalone surfaces have
    // no container and skip this check.
    if (!rt && desc.Pool == D3DPOOL_DEFAULT && !(desc.Usage & D3DUSAGE_DYNAMIC) && container)
        return Refuse("LockRect: default-pool texture without D3DUSAGE_DYNAMIC");
    if ((flags & D3DLOCK_DISCARD) && !(desc.Usage & D3DUSAGE_DYNAMIC) && !rt)
        return Refuse("LockRect: D3DLOCK_DISCARD on a non-dynamic texture");
    RECT full{0, 0, (LONG)desc.Width, (LONG)desc.Height};
    if (r) {
        if (!ValidRect(r, desc.Width, desc.Height))
            return Refuse("LockRect: rectangle outside the %ux%u surface", desc.Width, desc.Height);
        // Compressed rectangles must start on 4-pixel block edges. They may end off-block only at
        // the surface edge. On a 10x10 surface, {0,0,10,10} passes and {0,0,6,8} fails.
        if (info_->compressed &&
            ((r->left % 4) || (r->top % 4) || ((r->right % 4) && (UINT)r->right != desc.Width) ||
             ((r->bottom % 4) && (UINT)r->bottom != desc.Height)))
            return Refuse("LockRect: compressed rectangles must lie on 4x4 blocks");
    }
    // The locked rectangle is kept so that UnlockRect uploads only this area.
    lockRect = r ? *r : full;
    // Lockable render targets refresh their CPU copy from GL first, so the caller reads what was
    // drawn.
    if (rt) ReadGl();
    UINT pitch = RowPitch(*info_, desc.Width);
    // Compressed offsets count block rows and blocks: top 8, left 4 gives 2 * pitch + blockBytes.
    // Uncompressed offsets count rows and pixels: top 2, left 3 at 4 bytes gives 2 * pitch + 12.
    size_t offset =
        info_->compressed
            ? (size_t)(lockRect.top / 4) * pitch + (size_t)(lockRect.left / 4) * info_->blockBytes
            : (size_t)lockRect.top * pitch + (size_t)lockRect.left * info_->blockBytes;
    out->Pitch = (INT)pitch;
    out->pBits = cpu.data() + offset;
    locked = true;
    // The flags are kept so that UnlockRect can skip the upload after a read-only lock.
    lockFlags = flags;
    return D3D_OK;
}

HRESULT Surface::UnlockRect() {
    if (!locked) return Refuse("UnlockRect: the surface is not locked");
    locked = false;
    if (!(lockFlags & D3DLOCK_READONLY)) Upload(&lockRect);
    return D3D_OK;
}

// ---- Textures ---------------------------------------------------------------------
TextureBase::TextureBase(Device* d, D3DRESOURCETYPE t, UINT w, UINT h, UINT lv, UINT f, DWORD u,
                         D3DFORMAT fmt, D3DPOOL pool)
    : DeviceChild(d, pool, t == D3DRTYPE_CUBETEXTURE ? "cube texture" : "texture"), type(t),
      width(w), height(h), levels(lv), faces(f), usage(u), format(fmt), info(FindFormat(fmt)) {
    autogen = (u & D3DUSAGE_AUTOGENMIPMAP) != 0;
    glTarget = t == D3DRTYPE_CUBETEXTURE ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D;
}

TextureBase::~TextureBase() {
    DetachFromDevice();
}

// Generates the shared texture first, because each Surface constructor copies glTex. Autogen
// allocates the full chain: for 256x64, m halves 256 to 1 in eight steps, giving 9 levels. Only
// `levels` surfaces are exposed, stored face by face with levels inside each face.
bool TextureBase::CreateGl() {
    Device* d = device();
    d->MakeCurrent();
    glGenTextures(1, &glTex);
    glActiveTexture(kUploadUnit);
    glBindTexture(glTarget, glTex);
    UINT glLevels = levels;
    if (autogen) {
        glLevels = 1;
        for (UINT m = std::max(width, height); m > 1; m >>= 1)
            ++glLevels;
    }
    glTexParameteri(glTarget, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(glTarget, GL_TEXTURE_MAX_LEVEL, glLevels - 1);
    glTexParameteriv(glTarget, GL_TEXTURE_SWIZZLE_RGBA, info->swizzle);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    for (UINT face = 0; face < faces; ++face) {
        for (UINT l = 0; l < levels; ++l) {
            UINT w = std::max(1u, width >> l), h = std::max(1u, height >> l);
            surfaces.push_back(std::make_unique<Surface>(this, face, l, w, h));
        }
    }
    for (UINT face = 0; face < faces; ++face) {
        GLenum target =
            glTarget == GL_TEXTURE_CUBE_MAP ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + face : glTarget;
        for (UINT l = 0; l < glLevels; ++l) {
            UINT w = std::max(1u, width >> l), h = std::max(1u, height >> l);
            size_t bytes = (size_t)RowPitch(*info, w) * RowCount(*info, h);
            // Each GL level starts zero-filled, matching the zeroed CPU copies of the surfaces.
            std::vector<BYTE> zeros(bytes, 0);
            if (info->compressed)
                glCompressedTexImage2D(target, l, info->internal, w, h, 0, (GLsizei)bytes,
                                       zeros.data());
            else
                glTexImage2D(target, l, info->internal, w, h, 0, info->glFormat, info->glType,
                             zeros.data());
        }
    }
    return glGetError() == GL_NO_ERROR;
}

void TextureBase::AfterUpload() {
    // After an upload, autogen textures rebuild every level below 0 on the upload unit.
    if (!autogen || !device()) return;
    glActiveTexture(kUploadUnit);
    glBindTexture(glTarget, glTex);
    glGenerateMipmap(glTarget);
}

// Deletes the texture while the device exists and clears each surface's copy of the name. Upload
// and ReadGl then return early instead of using a deleted name.
void TextureBase::DetachFromDevice() {
    if (glTex && device()) {
        device()->MakeCurrent();
        glDeleteTextures(1, &glTex);
    }
    glTex = 0;
    for (auto& s : surfaces)
        s->glTex = 0;
}

// Casts through the concrete interface chosen by GetType. Any other resource type yields null.
TextureBase* AsTextureBase(IDirect3DBaseTexture9* t) {
    if (!t) return nullptr;
    if (t->GetType() == D3DRTYPE_TEXTURE)
        return static_cast<Texture*>(static_cast<IDirect3DTexture9*>(t));
    if (t->GetType() == D3DRTYPE_CUBETEXTURE)
        return static_cast<CubeTexture*>(static_cast<IDirect3DCubeTexture9*>(t));
    return nullptr;
}

ULONG TextureBase::ReleaseImpl() {
    ULONG left = --refs;
    if (left == 0) {
        // A last release while the device still binds the object only marks it orphaned. The
        // device frees it later.
        if (binds > 0)
            orphaned = true; // freed when the device lets go of it
        else
            Destroy();
    }
    return left;
}

void TextureBase::Destroy() {
    // The device drops its record before the object is deleted.
    if (device()) device()->ForgetTexture(this);
    delete this;
}

HRESULT TextureBase::LevelDesc(UINT level, D3DSURFACE_DESC* out) {
    if (level >= levels || !out) return Refuse("GetLevelDesc: level %u of %u", level, levels);
    // Level sizes are the same on every face, so face 0 answers for all of them.
    return surfaceAt(0, level)->GetDesc(out);
}

HRESULT TextureBase::SurfaceOut(UINT face, UINT level, IDirect3DSurface9** out, const char* call) {
    if (!out) return Refuse("%s: null argument", call);
    *out = nullptr;
    if (face >= faces || level >= levels)
        return Refuse("%s: face %u level %u of %u", call, face, level, levels);
    *out = surfaceAt(face, level);
    // The returned surface shares the texture's count, so this AddRef is balanced by the caller's
    // Release on the surface.
    AddRefImpl();
    return D3D_OK;
}

HRESULT TextureBase::LockAt(UINT face, UINT level, D3DLOCKED_RECT* locked, const RECT* rect,
                            DWORD flags) {
    // Face and level are checked before surfaceAt is used.
    if (face >= faces || level >= levels)
        return Refuse("LockRect: face %u level %u of %u", face, level, levels);
    return surfaceAt(face, level)->LockRect(locked, rect, flags);
}

HRESULT TextureBase::UnlockAt(UINT face, UINT level) {
    if (face >= faces || level >= levels)
        return Refuse("UnlockRect: face %u level %u of %u", face, level, levels);
    return surfaceAt(face, level)->UnlockRect();
}

// ---- Buffers ---------------------------------------------------------------------
Buffer::Buffer(Device* d, UINT sz, DWORD u, D3DPOOL pool, const char* kind)
    : DeviceChild(d, pool, kind), cpu(sz, 0), size(sz), usage(u) {}

Buffer::~Buffer() {
    DetachFromDevice();
}

// The current CPU copy becomes the initial contents. The copy-write target is used so that the
// vertex and index bindings stay untouched.
bool Buffer::CreateGl() {
    device()->MakeCurrent();
    glGenBuffers(1, &glBuffer);
    glBindBuffer(GL_COPY_WRITE_BUFFER, glBuffer);
    glBufferData(GL_COPY_WRITE_BUFFER, size, cpu.data(),
                 (usage & D3DUSAGE_DYNAMIC) ? GL_DYNAMIC_DRAW : GL_STATIC_DRAW);
    return glGetError() == GL_NO_ERROR;
}

void Buffer::DetachFromDevice() {
    if (glBuffer && device()) {
        device()->MakeCurrent();
        // The device forgets the name before it is deleted.
        device()->ForgetGlBuffer(glBuffer);
        glDeleteBuffers(1, &glBuffer);
    }
    glBuffer = 0;
}

HRESULT Buffer::LockImpl(UINT offset, UINT sz, void** data, DWORD flags) {
    if (!data) return Refuse("Lock: null argument");
    *data = nullptr;
    if (flags & ~kLockFlags) return Refuse("Lock: flags 0x%x", flags);
    if ((flags & (D3DLOCK_DISCARD | D3DLOCK_NOOVERWRITE)) && !(usage & D3DUSAGE_DYNAMIC))
        return Refuse("Lock: DISCARD or NOOVERWRITE on a buffer created without D3DUSAGE_DYNAMIC");
    // A size of zero means up to the end of the buffer. Comparing offset with size - sz avoids
    // wraparound: size 100, offset 90, sz 20 is refused, and offset 40 with sz 0 ends at 100.
    if (offset > size || (sz && (sz > size || offset > size - sz)))
        return Refuse("Lock: bytes %u+%u of a %u-byte buffer", offset, sz, size);
    UINT end = sz ? offset + sz : size;
    // A discard lock keeps the old contents: draws have already been
    // issued from them, and callers may rewrite only part of the range.
    if (!(flags & D3DLOCK_READONLY)) {
        // Writable locks widen one dirty range. Locks of 0-16 and 64-80 give a dirty range of
        // 0-80, which is uploaded once.
        if (dirtyBegin == dirtyEnd) {
            dirtyBegin = offset;
            dirtyEnd = end;
        } else {
            dirtyBegin = std::min(dirtyBegin, offset);
            dirtyEnd = std::max(dirtyEnd, end);
        }
    }
    // Locks nest, and each one needs its own Unlock.
    ++lockCount;
    *data = cpu.data() + offset;
    return D3D_OK;
}

HRESULT Buffer::UnlockImpl() {
    if (lockCount == 0) return Refuse("Unlock: the buffer is not locked");
    // Only the outermost Unlock uploads. Read-only locks leave the range empty, so nothing is
    // sent.
    if (--lockCount > 0) return D3D_OK;
    if (dirtyEnd > dirtyBegin && glBuffer && device()) {
        device()->MakeCurrent();
        glBindBuffer(GL_COPY_WRITE_BUFFER, glBuffer);
        glBufferSubData(GL_COPY_WRITE_BUFFER, dirtyBegin, dirtyEnd - dirtyBegin,
                        cpu.data() + dirtyBegin);
    }
    // The range is reset so the next lock starts a fresh range.
    dirtyBegin = dirtyEnd = 0;
    return D3D_OK;
}

ULONG Buffer::ReleaseImpl() {
    ULONG left = --refs;
    if (left == 0) {
        if (binds > 0)
            orphaned = true; // freed when the device lets go of it
        else
            Destroy();
    }
    return left;
}

void Buffer::Destroy() {
    if (device()) device()->ForgetBuffer(this);
    delete this;
}

HRESULT Buffer::FillDesc(D3DVERTEXBUFFER_DESC* out) const {
    if (!out) return Refuse("GetDesc: null argument");
    *out = {D3DFMT_VERTEXDATA, D3DRTYPE_VERTEXBUFFER, usage, pool(), size, fvf};
    return D3D_OK;
}

HRESULT Buffer::FillDesc(D3DINDEXBUFFER_DESC* out) const {
    if (!out) return Refuse("GetDesc: null argument");
    *out = {format, D3DRTYPE_INDEXBUFFER, usage, pool(), size};
    return D3D_OK;
}

// ---- Declarations and shaders -------------------------------------------------------
HRESULT VertexDeclaration::QueryInterface(REFIID, void** out) {
    return NoInterface(out);
}
HRESULT VertexDeclaration::GetDevice(IDirect3DDevice9** out) {
    return ReturnDevice(device(), out);
}
ULONG VertexDeclaration::Release() {
    ULONG left = --refs;
    if (left == 0) {
        if (binds > 0)
            orphaned = true; // freed when the device lets go of it
        else
            Destroy();
    }
    return left;
}

void VertexDeclaration::Destroy() {
    if (device()) device()->ForgetDeclaration(this);
    delete this;
}
HRESULT VertexDeclaration::GetDeclaration(D3DVERTEXELEMENT9* out, UINT* count) {
    // The count includes the end marker. With out null, the call only reports the count: 3
    // elements give 4.
    if (!count) return Refuse("GetDeclaration: null count");
    UINT n = (UINT)elements.size() + 1;
    if (out) {
        if (*count < n) return Refuse("GetDeclaration: room for %u of %u elements", *count, n);
        std::copy(elements.begin(), elements.end(), out);
        out[n - 1] = D3DDECL_END();
    }
    *count = n;
    return D3D_OK;
}

VertexShader::~VertexShader() {
    DetachFromDevice();
}
HRESULT VertexShader::QueryInterface(REFIID, void** out) {
    return NoInterface(out);
}
HRESULT VertexShader::GetDevice(IDirect3DDevice9** out) {
    return ReturnDevice(device(), out);
}
ULONG VertexShader::Release() {
    ULONG left = --refs;
    if (left == 0) {
        if (binds > 0)
            orphaned = true; // freed when the device lets go of it
        else
            Destroy();
    }
    return left;
}

void VertexShader::Destroy() {
    if (device()) device()->ForgetShader(this);
    delete this;
}
HRESULT VertexShader::GetFunction(void* data, UINT* size) {
    if (!size) return Refuse("GetFunction: null size");
    // A null data pointer only reports the byte count, four bytes per token.
    UINT bytes = (UINT)(tokens.size() * sizeof(DWORD));
    if (data) {
        if (*size < bytes)
            return Refuse("GetFunction: buffer of %u bytes, %u needed", *size, bytes);
        std::memcpy(data, tokens.data(), bytes);
    }
    *size = bytes;
    return D3D_OK;
}
// Deletes both GL shader objects while the device exists, then zeroes the names in either case.
void VertexShader::DetachFromDevice() {
    if (device()) {
        device()->MakeCurrent();
        if (glShader) glDeleteShader(glShader);
        if (glShaderFlat) glDeleteShader(glShaderFlat);
    }
    glShader = glShaderFlat = 0;
}

} // namespace tvd3d9
