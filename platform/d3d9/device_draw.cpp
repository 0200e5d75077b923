// Draws: the GL state each draw needs, vertex attributes and stream checks.
#include "platform/d3d9/device_internal.h"
#include "platform/d3d9/gl_tables_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tvd3d9 {

// ---- GL state -------------------------------------------------------------------------
void Device::ApplyFramebuffer() {
    // Unchanged attachments mean fbo_ already holds the current render target and depth surface,
    // so only the draw binding is restored and nothing is reattached.
    if (!fboDirty_) {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo_);
        return;
    }
    fboDirty_ = false;
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    renderTarget_->Attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
    // Binding renderbuffer 0 to the combined slot clears both depth and stencil, so a null
    // depthStencil_ leaves no earlier surface attached, and a depth-only surface does not sit
    // beside an old stencil.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, 0);
    // A surface with stencil bits, or one stored as GL_DEPTH24_STENCIL8 even when no stencil is
    // reported, takes the combined slot. Any other depth format takes the depth slot only.
    if (depthStencil_)
        depthStencil_->Attach(GL_FRAMEBUFFER,
                              depthStencil_->info().stencil ||
                                      depthStencil_->info().internal == GL_DEPTH24_STENCIL8
                                  ? GL_DEPTH_STENCIL_ATTACHMENT
                                  : GL_DEPTH_ATTACHMENT);
}

void Device::ApplyFixedState() {
    // The flag does not say which render state changed, so any change re-sends the whole block
    // below.
    if (!fixedDirty_) return;
    fixedDirty_ = false;
    glViewport(viewport.X, viewport.Y, viewport.Width, viewport.Height);
    glDepthRange(viewport.MinZ, viewport.MaxZ);
    glDisable(GL_SCISSOR_TEST);
    // Depth testing needs both ZENABLE and a bound depth surface. Without a surface, depth is
    // turned off whatever the render state says.
    if (rs[D3DRS_ZENABLE] && depthStencil_) {
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GlCompare(rs[D3DRS_ZFUNC]));
        glDepthMask(rs[D3DRS_ZWRITEENABLE] ? GL_TRUE : GL_FALSE);
    } else {
        glDisable(GL_DEPTH_TEST);
    }
    // Each culling mode chooses which winding GL treats as front and then culls the back.
    // D3DCULL_NONE, and any value not listed, turns culling off.
    switch (rs[D3DRS_CULLMODE]) {
    case D3DCULL_CW:
        glEnable(GL_CULL_FACE);
        glFrontFace(GL_CW);
        glCullFace(GL_BACK);
        break;
    case D3DCULL_CCW:
        glEnable(GL_CULL_FACE);
        glFrontFace(GL_CCW);
        glCullFace(GL_BACK);
        break;
    default:
        glDisable(GL_CULL_FACE);
        break;
    }
    if (rs[D3DRS_ALPHABLENDENABLE]) {
        glEnable(GL_BLEND);
        GLenum s, d, sa, da;
        ResolveBlend(rs[D3DRS_SRCBLEND], rs[D3DRS_DESTBLEND], &s, &d);
        // Without separate alpha, the alpha factors copy the colour factors and one equation
        // serves both. That way a single glBlendFuncSeparate call covers both branches.
        if (rs[D3DRS_SEPARATEALPHABLENDENABLE]) {
            ResolveBlend(rs[D3DRS_SRCBLENDALPHA], rs[D3DRS_DESTBLENDALPHA], &sa, &da);
            glBlendEquationSeparate(GlBlendOp(rs[D3DRS_BLENDOP]),
                                    GlBlendOp(rs[D3DRS_BLENDOPALPHA]));
        } else {
            sa = s;
            da = d;
            glBlendEquation(GlBlendOp(rs[D3DRS_BLENDOP]));
        }
        glBlendFuncSeparate(s, d, sa, da);
        float c[4];
        // The blend factor is only sent while blending is on. It is unpacked into four floats for
        // glBlendColor.
        ColorToVec(rs[D3DRS_BLENDFACTOR], c);
        glBlendColor(c[0], c[1], c[2], c[3]);
    } else {
        glDisable(GL_BLEND);
    }
    DWORD mask = rs[D3DRS_COLORWRITEENABLE];
    // Targets without alpha keep reading alpha as one.
    bool alpha = renderTarget_ && renderTarget_->info().alpha;
    // Bits 0 to 3 of the mask gate red, green, blue and alpha. For example, mask 0xF on a target
    // without alpha becomes (1,1,1,0), and 0x7 writes RGB only.
    glColorMask(mask & 1, (mask >> 1) & 1, (mask >> 2) & 1, alpha && ((mask >> 3) & 1));
    // Only the point and wireframe fill modes are mapped. Every other value draws solid.
    glPolygonMode(GL_FRONT_AND_BACK, rs[D3DRS_FILLMODE] == D3DFILL_POINT       ? GL_POINT
                                     : rs[D3DRS_FILLMODE] == D3DFILL_WIREFRAME ? GL_LINE
                                                                               : GL_FILL);
    // Stencil testing needs the render state, a depth surface and stencil bits in that surface.
    // The reference is cut to 8 bits, so 0x1FF is sent as 0xFF.
    if (rs[D3DRS_STENCILENABLE] && depthStencil_ && depthStencil_->info().stencil) {
        glEnable(GL_STENCIL_TEST);
        glStencilFunc(GlCompare(rs[D3DRS_STENCILFUNC]), (GLint)(rs[D3DRS_STENCILREF] & 0xFF),
                      rs[D3DRS_STENCILMASK]);
        glStencilOp(GlStencilOp(rs[D3DRS_STENCILFAIL]), GlStencilOp(rs[D3DRS_STENCILZFAIL]),
                    GlStencilOp(rs[D3DRS_STENCILPASS]));
        glStencilMask(rs[D3DRS_STENCILWRITEMASK]);
    } else {
        glDisable(GL_STENCIL_TEST);
    }
    float bias = AsFloat(rs[D3DRS_DEPTHBIAS]), slope = AsFloat(rs[D3DRS_SLOPESCALEDEPTHBIAS]);
    // The bias is scaled to one step of the bound buffer's precision. For example, 0.0001 becomes
    // about 1677.7 on a 24-bit buffer and 6.55 on a 16-bit one; with no depth surface the 24-bit
    // scale is used. Only filled polygons get the offset, so point and wireframe fill modes get
    // none.
    if (bias != 0.0f || slope != 0.0f) {
        // Direct3D's bias is in depth units; GL's in steps of the buffer.
        float steps = depthStencil_ && depthStencil_->info().internal == GL_DEPTH_COMPONENT16
                          ? 65535.0f
                          : 16777215.0f;
        glEnable(GL_POLYGON_OFFSET_FILL);
        glPolygonOffset(slope, bias * steps);
    } else {
        glDisable(GL_POLYGON_OFFSET_FILL);
    }
}

void Device::ApplySamplers() {
    if (!samplersDirty_) return;
    samplersDirty_ = false;
    // All eight stages are re-sent whenever any sampler state changed. Each GL sampler object is
    // bound to the texture unit with the same number.
    for (int s = 0; s < 8; ++s) {
        GLuint g = samplers_[s];
        const DWORD* st = samp[s];
        glSamplerParameteri(g, GL_TEXTURE_WRAP_S, GlAddress(st[D3DSAMP_ADDRESSU]));
        glSamplerParameteri(g, GL_TEXTURE_WRAP_T, GlAddress(st[D3DSAMP_ADDRESSV]));
        glSamplerParameteri(g, GL_TEXTURE_WRAP_R, GlAddress(st[D3DSAMP_ADDRESSW]));
        glSamplerParameteri(g, GL_TEXTURE_MAG_FILTER,
                            st[D3DSAMP_MAGFILTER] == D3DTEXF_LINEAR ? GL_LINEAR : GL_NEAREST);
        bool minLinear = st[D3DSAMP_MINFILTER] == D3DTEXF_LINEAR;
        GLenum minf = minLinear ? GL_LINEAR : GL_NEAREST;
        // Min and mip filters combine into one GL filter. For example, linear min with point mip
        // gives GL_LINEAR_MIPMAP_NEAREST. Any other mip filter keeps a non-mipmap filter, so only
        // the base level is sampled.
        if (st[D3DSAMP_MIPFILTER] == D3DTEXF_POINT)
            minf = minLinear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST;
        else if (st[D3DSAMP_MIPFILTER] == D3DTEXF_LINEAR)
            minf = minLinear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_LINEAR;
        glSamplerParameteri(g, GL_TEXTURE_MIN_FILTER, minf);
        float border[4];
        ColorToVec(st[D3DSAMP_BORDERCOLOR], border);
        glSamplerParameterfv(g, GL_TEXTURE_BORDER_COLOR, border);
        glSamplerParameterf(g, GL_TEXTURE_LOD_BIAS, AsFloat(st[D3DSAMP_MIPMAPLODBIAS]));
        // MAXMIPLEVEL names the most detailed level allowed, which GL expresses as a minimum LOD.
        // A value of 2 keeps sampling off levels 0 and 1.
        glSamplerParameterf(g, GL_TEXTURE_MIN_LOD, (float)st[D3DSAMP_MAXMIPLEVEL]);
        glBindSampler(s, g);
    }
}

// ---- Vertex input ----------------------------------------------------------------------
void Device::BindAttributes(GLuint upBuffer, UINT upStride) {
    GLuint wanted = 0;
    const VertexDeclaration* d = decl;
    // The attribute location comes from the shader's translated inputs, matched on usage and usage
    // index, with the last match winning. Without a shader, FixedLocation supplies it.
    for (const auto& e : d->elements) {
        int loc = -1;
        if (shader) {
            for (const auto& in : shader->translation.inputs)
                if (in.usage == e.Usage && in.usageIndex == e.UsageIndex) loc = in.reg;
        } else {
            loc = FixedLocation(e);
        }
        // Elements with no location, or one outside the 16 tracked slots, are skipped rather than
        // refused. CheckStreams has already checked their bounds.
        if (loc < 0 || loc >= 16) continue;
        GLuint buffer;
        UINT stride, offset;
        // A nonzero upBuffer means a user-pointer draw. Only stream 0 elements are read, with
        // offsets counted from the start of the uploaded bytes.
        if (upBuffer) {
            if (e.Stream != 0) continue;
            buffer = upBuffer;
            stride = upStride;
            offset = e.Offset;
        } else {
            const Stream& s = streams_[e.Stream];
            if (!s.vb) continue;
            buffer = s.vb->glBuffer;
            stride = s.stride;
            offset = s.offset + e.Offset;
        }
        GlAttrib a{};
        AttribFormat(e.Type, &a);
        // glVertexAttribPointer records whichever buffer is bound to GL_ARRAY_BUFFER, so the bind
        // must come first. boundArrayBuffer_ skips binds that would change nothing.
        if (boundArrayBuffer_ != buffer) {
            glBindBuffer(GL_ARRAY_BUFFER, buffer);
            boundArrayBuffer_ = buffer;
        }
        glVertexAttribPointer(loc, a.size, a.type, a.normalized, stride,
                              reinterpret_cast<const void*>((uintptr_t)offset));
        wanted |= 1u << loc;
    }
    // Only arrays whose enabled state differs from enabledAttribs_ are toggled, so that mask must
    // always match GL.
    for (GLuint loc = 0; loc < 16; ++loc) {
        GLuint bit = 1u << loc;
        if ((wanted & bit) && !(enabledAttribs_ & bit)) glEnableVertexAttribArray(loc);
        if (!(wanted & bit) && (enabledAttribs_ & bit)) glDisableVertexAttribArray(loc);
    }
    enabledAttribs_ = wanted;
}

HRESULT Device::CheckStreams(UINT first, UINT last, bool up, UINT upStride, UINT upBytes) {
    // Every element is checked, including those BindAttributes will skip. Unlike that method, a
    // missing buffer, stride 0 or a locked buffer refuses the draw instead of being skipped.
    for (const auto& e : decl->elements) {
        GlAttrib a{};
        AttribFormat(e.Type, &a);
        UINT stride, offset, size;
        if (up) {
            if (e.Stream != 0)
                return Refuse("DrawPrimitiveUP: the declaration reads stream %u", e.Stream);
            stride = upStride;
            offset = e.Offset;
            size = upBytes;
        } else {
            const Stream& s = streams_[e.Stream];
            if (!s.vb) return Refuse("Draw: stream %u has no vertex buffer", e.Stream);
            if (s.stride == 0) return Refuse("Draw: stream %u has stride 0", e.Stream);
            if (s.vb->lockCount)
                return Refuse("Draw: the vertex buffer of stream %u is locked", e.Stream);
            stride = s.stride;
            offset = s.offset + e.Offset;
            size = s.vb->size;
        }
        (void)first;
        // The byte just past the last vertex's element must not pass the buffer size, and 64-bit
        // math keeps large values from wrapping. Example: offset 20, last 99, stride 32, a 12-byte
        // element gives 20 + 3168 + 12 = 3200, which fits a 3200-byte buffer.
        uint64_t end = (uint64_t)offset + (uint64_t)last * stride + a.bytes;
        if (end > size)
            return Refuse("Draw: vertex %u of stream %u reads past its %u-byte buffer", last,
                          e.Stream, size);
    }
    return D3D_OK;
}

HRESULT Device::PrepareDraw() {
    if (!inScene_) return Refuse("Draw outside BeginScene/EndScene");
    if (!decl) return Refuse("Draw: no vertex declaration or FVF");
    if (!renderTarget_) return Refuse("Draw: no render target");
    // Without a shader, a position or pre-transformed position at usage index 0 is required. A
    // shader must not be given pre-transformed vertices.
    bool hasPosition = false;
    for (const auto& e : decl->elements)
        hasPosition |= (e.Usage == D3DDECLUSAGE_POSITION || e.Usage == D3DDECLUSAGE_POSITIONT) &&
                       e.UsageIndex == 0;
    if (!shader && !hasPosition) return Refuse("Draw: the declaration has no position");
    if (shader && Inputs(decl).positionT)
        return Refuse("Draw: a vertex shader cannot take pre-transformed vertices");
    // The context must be current before any GL call. Framebuffer, fixed state and samplers are
    // applied before the program is fetched and its uniforms uploaded.
    MakeCurrent();
    ApplyFramebuffer();
    ApplyFixedState();
    ApplySamplers();
    Program* p = CurrentProgram();
    if (!p->program) return Refuse("Draw: the program for this state did not build");
    UploadUniforms(p);
    // A material key is only computed while a recording runs.
    if (GlRecordingRuns()) GlRecordMaterial(MaterialKey());
    return D3D_OK;
}

// A draw's look, as far as the device sees it: the stage 0 texture, the
// vertex shader, the material colours when lighting is on, the blend mode.
uint64_t Device::MaterialKey() const {
    // This is 64-bit FNV-1a over raw bytes. The texture and shader are hashed as pointer values,
    // so two objects with identical contents give different keys.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* data, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            h ^= static_cast<const BYTE*>(data)[i];
            h *= 1099511628211ull;
        }
    };
    mix(&textures[0], sizeof textures[0]);
    mix(&shader, sizeof shader);
    // Material colours only count for fixed-function lighting, matching the comment above.
    if (!shader && rs[D3DRS_LIGHTING]) mix(&material, sizeof material);
    const DWORD blend[3] = {rs[D3DRS_ALPHABLENDENABLE], rs[D3DRS_SRCBLEND], rs[D3DRS_DESTBLEND]};
    mix(blend, sizeof blend);
    return h;
}

HRESULT Device::DrawPrimitive(D3DPRIMITIVETYPE type, UINT start, UINT count) {
    if (type < D3DPT_POINTLIST || type > D3DPT_TRIANGLEFAN)
        return Refuse("DrawPrimitive: type %d", (int)type);
    // A count of 0 returns before PrepareDraw, so no GL state is applied and no draw is counted.
    if (count == 0) return D3D_OK;
    HRESULT hr = PrepareDraw();
    if (FAILED(hr)) return hr;
    UINT n = VerticesFor(type, count);
    // VerticesFor turns the primitive count into vertex count n, so the last vertex read is start
    // + n - 1.
    hr = CheckStreams(start, start + n - 1, false, 0, 0);
    if (FAILED(hr)) return hr;
    // Draws are counted before the lost check, so a lost device still reports them while GL is not
    // touched.
    ++current.drawCalls;
    current.primitives += count;
    if (Lost()) return D3D_OK;
    // Attributes are rebound only when a stream, declaration or shader change marked them dirty.
    if (attribsDirty_) {
        BindAttributes(0, 0);
        attribsDirty_ = false;
    }
    glDrawArrays(GlMode(type), start, n);
    return D3D_OK;
}

HRESULT Device::DrawIndexedPrimitive(D3DPRIMITIVETYPE type, INT base, UINT minIndex,
                                     UINT numVertices, UINT startIndex, UINT count) {
    if (type < D3DPT_POINTLIST || type > D3DPT_TRIANGLEFAN)
        return Refuse("DrawIndexedPrimitive: type %d", (int)type);
    if (count == 0) return D3D_OK;
    // Index buffer checks come before PrepareDraw, so refusing here applies no GL state.
    if (!indices_) return Refuse("DrawIndexedPrimitive: no index buffer");
    if (indices_->lockCount) return Refuse("DrawIndexedPrimitive: the index buffer is locked");
    HRESULT hr = PrepareDraw();
    if (FAILED(hr)) return hr;
    UINT n = VerticesFor(type, count);
    UINT isize = indices_->format == D3DFMT_INDEX32 ? 4 : 2;
    // The sum is widened to 64 bits so a large startIndex cannot wrap past the size test.
    if ((uint64_t)(startIndex + (uint64_t)n) * isize > indices_->size)
        return Refuse("DrawIndexedPrimitive: indices %u+%u past the %u-byte buffer", startIndex, n,
                      indices_->size);
    // Every fetched vertex must lie inside the bound buffers.
    uint32_t maxIndex = 0, minSeen = 0xFFFFFFFF;
    // Vertex bounds come from scanning the CPU copy of the indices actually used, not from
    // minIndex and numVertices. For example, base 10 with indices 0 to 5 checks vertices 10 to 15.
    const BYTE* ip = indices_->cpu.data() + (size_t)startIndex * isize;
    if (isize == 2) {
        const uint16_t* p16 = reinterpret_cast<const uint16_t*>(ip);
        for (UINT i = 0; i < n; ++i) {
            maxIndex = std::max<uint32_t>(maxIndex, p16[i]);
            minSeen = std::min<uint32_t>(minSeen, p16[i]);
        }
    } else {
        const uint32_t* p32 = reinterpret_cast<const uint32_t*>(ip);
        for (UINT i = 0; i < n; ++i) {
            maxIndex = std::max(maxIndex, p32[i]);
            minSeen = std::min(minSeen, p32[i]);
        }
    }
    (void)minIndex;
    (void)numVertices;
    // A negative base is allowed as long as adding it to the smallest index fetched stays at or
    // above zero.
    if ((int64_t)base + (int64_t)minSeen < 0)
        return Refuse("DrawIndexedPrimitive: base %d gives a negative vertex", base);
    hr = CheckStreams((UINT)(base + (INT)minSeen), (UINT)(base + (int64_t)maxIndex), false, 0, 0);
    if (FAILED(hr)) return hr;
    ++current.drawCalls;
    current.primitives += count;
    if (Lost()) return D3D_OK;
    if (attribsDirty_) {
        BindAttributes(0, 0);
        attribsDirty_ = false;
    }
    if (boundElements_ != indices_->glBuffer) {
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices_->glBuffer);
        boundElements_ = indices_->glBuffer;
    }
    // GL adds base to every fetched index. The last argument is the byte offset of startIndex
    // inside the bound element buffer.
    glDrawElementsBaseVertex(GlMode(type), n, isize == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                             reinterpret_cast<const void*>((uintptr_t)startIndex * isize), base);
    return D3D_OK;
}

HRESULT Device::DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* data, UINT stride) {
    if (type < D3DPT_POINTLIST || type > D3DPT_TRIANGLEFAN)
        return Refuse("DrawPrimitiveUP: type %d", (int)type);
    // Missing data or stride 0 is refused even when count is 0.
    if (!data || stride == 0) return Refuse("DrawPrimitiveUP: no data or stride 0");
    if (count == 0) return D3D_OK;
    HRESULT hr = PrepareDraw();
    if (FAILED(hr)) return hr;
    UINT n = VerticesFor(type, count);
    UINT bytes = n * stride;
    // The upload holds exactly n vertices, so the check spans vertices 0 to n - 1 within those
    // bytes.
    hr = CheckStreams(0, n - 1, true, stride, bytes);
    if (FAILED(hr)) return hr;
    if (UploadUserVertices(count, data, bytes, stride)) glDrawArrays(GlMode(type), 0, n);
    return D3D_OK;
}

// Shared by the user-pointer draws: counts the draw, forgets stream 0 and
// the indices (Direct3D leaves them unset after such a draw) and uploads the
// vertices with their attributes. False while the device is lost: nothing
// is drawn then.
bool Device::UploadUserVertices(UINT count, const void* data, UINT bytes, UINT stride) {
    ++current.drawCalls;
    current.primitives += count;
    // The stream entry is cleared after Rebind so its offset and stride go too.
    Rebind(streams_[0].vb, static_cast<VertexBuffer*>(nullptr));
    streams_[0] = {};
    Rebind(indices_, static_cast<IndexBuffer*>(nullptr));
    if (Lost()) {
        attribsDirty_ = true;
        return false;
    }
    glBindBuffer(GL_ARRAY_BUFFER, upVbo_);
    boundArrayBuffer_ = upVbo_;
    // glBufferData gives upVbo_ fresh storage on every call, sized to this draw's vertices.
    glBufferData(GL_ARRAY_BUFFER, bytes, data, GL_STREAM_DRAW);
    BindAttributes(upVbo_, stride);
    // The attribute pointers now point into upVbo_, so the next buffer draw must rebind them.
    attribsDirty_ = true;
    return true;
}

HRESULT Device::DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT minIndex, UINT numVertices,
                                       UINT count, const void* idx, D3DFORMAT format,
                                       const void* data, UINT stride) {
    if (type < D3DPT_POINTLIST || type > D3DPT_TRIANGLEFAN)
        return Refuse("DrawIndexedPrimitiveUP: type %d", (int)type);
    if (!idx || !data || stride == 0 || (format != D3DFMT_INDEX16 && format != D3DFMT_INDEX32))
        return Refuse("DrawIndexedPrimitiveUP: missing data, stride 0 or index format %d",
                      (int)format);
    if (count == 0) return D3D_OK;
    HRESULT hr = PrepareDraw();
    if (FAILED(hr)) return hr;
    UINT n = VerticesFor(type, count);
    UINT isize = format == D3DFMT_INDEX32 ? 4 : 2;
    uint32_t maxIndex = 0;
    // Every index used is scanned for the largest, since only that bounds the vertex data read.
    for (UINT i = 0; i < n; ++i) {
        uint32_t v = isize == 2 ? reinterpret_cast<const uint16_t*>(idx)[i]
                                : reinterpret_cast<const uint32_t*>(idx)[i];
        maxIndex = std::max(maxIndex, v);
    }
    // The vertex data starts at vertex 0 and must hold minIndex + numVertices vertices. For
    // example, minIndex 4 and numVertices 8 allow indices up to 11 and upload 12 × stride bytes.
    if (maxIndex >= minIndex + numVertices)
        return Refuse("DrawIndexedPrimitiveUP: index %u outside the %u vertices given", maxIndex,
                      minIndex + numVertices);
    UINT bytes = (minIndex + numVertices) * stride;
    hr = CheckStreams(0, maxIndex, true, stride, bytes);
    if (FAILED(hr)) return hr;
    if (!UploadUserVertices(count, data, bytes, stride)) return D3D_OK;
    // UploadUserVertices has already cleared indices_. Setting boundElements_ to upIbo_ keeps the
    // cache true, so the next indexed draw binds its own buffer again.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, upIbo_);
    boundElements_ = upIbo_;
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, (GLsizeiptr)n * isize, idx, GL_STREAM_DRAW);
    glDrawElements(GlMode(type), n, isize == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT, nullptr);
    return D3D_OK;
}

} // namespace tvd3d9
