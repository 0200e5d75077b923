// Vertex-shader text: a descriptor becomes assembly, line by line, from
// fixed strings. The register layout is decided first, then the program
// is written in one pass; nothing here touches the device.
#include "engine/pipelines/pipelines.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Register value that marks a constant slot the program does not use. Upload functions test for it
// before writing.
constexpr TvUInt8 kUnused = 0xff;

// Appends formatted lines to a bounded buffer; once a line does not fit the
// writer stays failed, so a long program never runs past the buffer.
class TextWriter {
  public:
    // A zero-sized buffer fails from the start, so every Line call is ignored.
    TextWriter(char* buffer, size_t size) : buffer_(buffer), size_(size) {
        if (size_ > 0)
            buffer_[0] = '\0';
        else
            failed_ = true;
    }

    __attribute__((format(printf, 2, 3))) void Line(const char* format, ...) {
        if (failed_) return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buffer_ + length_, size_ - length_, format, args);
        va_end(args);
        // The line and its newline must fit with the closing NUL.
        if (n < 0 || size_t(n) + 2 > size_ - length_) {
            failed_ = true;
            buffer_[length_] = '\0';
            return;
        }
        length_ += size_t(n);
        buffer_[length_++] = '\n';
        buffer_[length_] = '\0';
    }

    bool failed() const { return failed_; }
    size_t length() const { return length_; }

  private:
    char* buffer_;
    size_t size_;
    size_t length_ = 0;
    bool failed_ = false;
};

// Component letters indexed by a light's slot within its group of four. kMask[n] names the first n
// components, and kTriple repeats one component for an xyz operand.
const char kComponent[] = "xyzw";
const char* const kMask[] = {"", "x", "xy", "xyz", "xyzw"};
const char* const kTriple[] = {"xxx", "yyy", "zzz", "www"};

// Constant registers each tex-gen mode reads, counted from TexCoords and TangentSpace. Mode 3
// reads four, mode 10 reads an eye position plus three rows, and mode 11 reads two offset rows, an
// eye position and three rows.
TvUInt32 TexGenRegisters(TvUInt32 q) {
    switch (q) {
    case 1:
    case 2:
    case 6:
    case 7:
    case 9:
        return 2;
    case 3:
    case 10:
        return 4;
    case 11:
        return 6;
    default:
        return 0;
    }
}

// Rounds up to whole groups of four: 4 gives 1, 5 gives 2, and 0 gives 0.
TvUInt32 Groups(TvUInt32 n) {
    return (n + 3) / 4;
}

// Everything the program text needs, decided before the first line.
struct Layout {
    // d, p and s are light counts, n is texture sets, w is blend weights, f is fog mode, and q is
    // tex-gen mode.
    TvUInt32 d, p, s, n, w, f, q;
    bool morph, prelit, modulate, normals, normalise, tangents, skinned;
    TvUInt32 pointBase, spotBase;
    TvVertexShaderRegisters regs;
    bool fits;
};

Layout Plan(TvUInt32 descriptor, const TvVertexShaderTarget& target) {
    Layout l{};
    l.fits = true;
    l.d = TvVsDirectional(descriptor);
    l.p = TvVsPoint(descriptor);
    l.s = TvVsSpot(descriptor);
    l.n = TvVsTexSets(descriptor);
    l.w = TvVsWeights(descriptor);
    l.f = TvVsFog(descriptor);
    l.q = TvVsTexGen(descriptor);
    l.morph = descriptor & tvVSMORPH;
    l.prelit = descriptor & tvVSPRELIT;
    l.modulate = descriptor & tvVSMODULATE;
    l.skinned = l.w > 0;
    const bool lit = l.d + l.p + l.s > 0;
    const bool texGenNormals = (l.q >= 1 && l.q <= 3) || (l.q >= 8 && l.q <= 11);
    // Normals are declared only when the descriptor asks for them and something reads them: a
    // light, or tex-gen modes 1 to 3 or 8 to 11.
    l.normals = (descriptor & tvVSNORMALS) && (lit || texGenNormals);
    l.normalise = l.normals && (descriptor & tvVSNORMALISE);
    l.tangents = l.normals && (l.q == 8 || l.q == 9);

    // c0 to c3 hold the transform and c4 the ambient colour. Lights start at c5. Optional
    // material, fog and morph registers follow, and bones take everything after them. Example:
    // with d = 2 and p = 5, points start at 9, spots at 21, and with modulate, fog and morph, the
    // bones start at 24.
    TvUInt32 reg = 5 + 2 * l.d;
    l.pointBase = reg;
    if (l.p) reg += Groups(l.p) + 2 * l.p;
    l.spotBase = reg;
    if (l.s) reg += Groups(l.s) + 4 * l.s;
    l.regs = {kUnused, kUnused, kUnused, kUnused, kUnused};
    if (l.modulate) l.regs.materialColor = TvUInt8(reg++);
    if (l.f && !target.wFog) l.regs.fog = TvUInt8(reg++);
    if (l.morph) l.regs.morph = TvUInt8(reg++);
    // reg is not advanced, because the bones run from here to the top of the file.
    if (l.skinned) l.regs.bones = TvUInt8(reg);
    const TvUInt32 texGen = TexGenRegisters(l.q);
    if (texGen) {
        // With skinning the generation constants sit at the top of the file
        // so that every register in between is free for bones.
        const TvInt32 at = l.skinned ? TvInt32(target.constants) - TvInt32(texGen) : TvInt32(reg);
        if (at < 0 || at + TvInt32(texGen) > 256)
            l.fits = false;
        else
            l.regs.texGen = TvUInt8(at);
    }
    return l;
}

// Fixed input registers: v0 position, v1 weights, v2 indices, v3 normal, v4 colour, v5 onward
// texture sets, v13 tangent, and v14 and v15 morph targets. A single weight needs no v1, since
// each vertex then uses one bone at full weight.
void Declarations(TextWriter& t, const Layout& l) {
    t.Line("dcl_position0 v0");
    if (l.w >= 2) t.Line("dcl_blendweight0 v1");
    if (l.w >= 1) t.Line("dcl_blendindices0 v2");
    if (l.prelit) t.Line("dcl_color0 v4");
    if (l.normals) t.Line("dcl_normal0 v3");
    if (l.tangents) t.Line("dcl_tangent0 v13");
    switch (l.q) {
    case 4:
    case 7:
        if (l.n >= 2) t.Line("dcl_texcoord1 v6");
        break;
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 10:
    case 11:
        if (l.n >= 1) t.Line("dcl_texcoord0 v5");
        break;
    default:
        for (TvUInt32 k = 0; k < l.n; ++k)
            t.Line("dcl_texcoord%u v%u", k, k + 5);
        break;
    }
    if (l.morph) {
        t.Line("dcl_position1 v14");
        if (l.normals) t.Line("dcl_normal1 v15");
    }
}

// Writes the skinning lines; the blended position ends in r3, the normal in r5.
void Skinning(TextWriter& t, const Layout& l, TvInt32 model, const char* pos, const char* nrm) {
    const unsigned b = l.regs.bones;
    const bool vs1 = model == tvVSMODEL11;
    if (l.w == 1) {
        t.Line(vs1 ? "mov a0.x, v2.x" : "mova a0.x, v2.x");
        t.Line("m4x3 r3.xyz, %s, c[a0.x + %u]", pos, b);
        if (l.normals) t.Line("m3x3 r5.xyz, %s, c[a0.x + %u]", nrm, b);
        return;
    }
    if (!vs1) t.Line("mova a0.%s, v2", kMask[l.w]);
    // With normals, the weighted bone rows are summed into r8 to r10 first, so position and normal
    // share one blended matrix.
    if (l.normals) {
        for (TvUInt32 j = 0; j < l.w; ++j) {
            const char c = kComponent[j];
            const char a = vs1 ? 'x' : c;
            if (vs1) t.Line("mov a0.x, v2.%c", c);
            for (unsigned row = 0; row < 3; ++row) {
                if (j == 0)
                    t.Line("mul r%u, v1.%c, c[a0.%c + %u]", 8 + row, c, a, b + row);
                else
                    t.Line("mad r%u, v1.%c, c[a0.%c + %u], r%u", 8 + row, c, a, b + row, 8 + row);
            }
        }
        t.Line("m4x3 r3.xyz, %s, r8", pos);
        t.Line("m3x3 r5.xyz, %s, r8", nrm);
        return;
    }
    // Without normals, r5 is free as scratch. Each bone transforms the position into r5, and the
    // weighted results sum into r3.
    for (TvUInt32 j = 0; j < l.w; ++j) {
        const char c = kComponent[j];
        if (vs1) {
            t.Line("mov a0.x, v2.%c", c);
            t.Line("m4x3 r5.xyz, %s, c[a0.x + %u]", pos, b);
        } else {
            t.Line("m4x3 r5.xyz, %s, c[a0.%c + %u]", pos, c, b);
        }
        if (j == 0)
            t.Line("mul r3.xyz, v1.%c, r5.xyz", c);
        else
            t.Line("mad r3.xyz, v1.%c, r5.xyz, r3.xyz", c);
    }
}

// The line that adds one light's contribution: the last light writes the
// colour output directly unless a material colour still has to modulate it.
void LightColour(TextWriter& t, unsigned colourReg, TvUInt32 j, bool last) {
    // The final mad writes all four components, so r11.w carries the alpha from c4 or the vertex
    // colour into oD0.
    if (last)
        t.Line("mad oD0, c[%u], r6.%c, r11", colourReg, kComponent[j]);
    else
        t.Line("mad r11.xyz, c[%u].xyz, r6.%s, r11.xyz", colourReg, kTriple[j]);
}

// Starts from ambient plus any vertex colour in r11 and adds each light's colour times its clamped
// intensity. isLast counts lights down, so the last one writes oD0 unless a material colour must
// multiply the sum afterwards.
void Lighting(TextWriter& t, const Layout& l, const char* pos, const char* nrm) {
    const TvUInt32 lights = l.d + l.p + l.s;
    const unsigned mat = l.regs.materialColor;
    if (!l.normals || lights == 0) {
        if (l.modulate) {
            t.Line(l.prelit ? "add r11, v4, c[4]" : "mov r11, c[4]");
            t.Line("mul oD0, r11, c[%u]", mat);
        } else {
            t.Line(l.prelit ? "add oD0, v4, c[4]" : "mov oD0, c[4]");
        }
        return;
    }
    TvUInt32 remaining = lights;
    auto isLast = [&]() { return --remaining == 0 && !l.modulate; };
    t.Line(l.prelit ? "add r11, v4, c[4]" : "mov r11, c[4]");

    for (TvUInt32 first = 0; first < l.d; first += 4) {
        const TvUInt32 n = l.d - first < 4 ? l.d - first : 4;
        for (TvUInt32 j = 0; j < n; ++j)
            t.Line("dp3 r6.%c, c[%u], %s", kComponent[j], 5 + 2 * (first + j), nrm);
        // The stored direction points where the light travels, so the dot product is negated.
        // c[5].w, a direction's w of 0, clamps it at zero.
        t.Line("max r6.%s, c[5].w, -r6.%s", kMask[n], kMask[n]);
        for (TvUInt32 j = 0; j < n; ++j)
            LightColour(t, 6 + 2 * (first + j), j, isLast());
    }

    unsigned b = l.pointBase;
    for (TvUInt32 first = 0; first < l.p; first += 4) {
        const TvUInt32 n = l.p - first < 4 ? l.p - first : 4;
        const char* s = kMask[n];
        for (TvUInt32 j = 0; j < n; ++j) {
            const char c = kComponent[j];
            // r7 runs from the light to the vertex, and r1 gets 1/d. The header's 1/r sets a
            // floor, so r8 becomes max(0, 1/d - 1/r). Multiplied by the unnormalised n·L of length
            // d, this gives n·L̂ × (1 - d/r). Example: r = 10 and d = 5 give half the facing
            // intensity, and lights beyond their radius give 0.
            t.Line("add r7.xyz, -c[%u].xyz, %s.xyz", b + 2 * j + 1, pos);
            t.Line("dp3 r1.%c, r7, r7", c);
            t.Line("rsq r1.%c, r1.%c", c, c);
            t.Line("dp3 r6.%c, %s, r7", c, nrm);
        }
        t.Line("max r8.%s, c[%u].%s, r1.%s", s, b, s, s);
        t.Line("max r6.%s, c[%u].wwww, -r6.%s", s, b + 1, s);
        t.Line("add r8.%s, -c[%u].%s, r8.%s", s, b, s, s);
        t.Line("mul r6.%s, r6.%s, r8.%s", s, s, s);
        for (TvUInt32 j = 0; j < n; ++j)
            LightColour(t, b + 2 * j + 2, j, isLast());
        b += 2 * n + 1;
    }

    b = l.spotBase;
    for (TvUInt32 first = 0; first < l.s; first += 4) {
        const TvUInt32 n = l.s - first < 4 ? l.s - first : 4;
        const char* s = kMask[n];
        for (TvUInt32 j = 0; j < n; ++j) {
            const char c = kComponent[j];
            t.Line("add r7.xyz, -c[%u].xyz, %s.xyz", b + 4 * j + 1, pos);
            t.Line("dp3 r1.%c, r7, r7", c);
            t.Line("rsq r1.%c, r1.%c", c, c);
            t.Line("dp3 r6.%c, %s, r7", c, nrm);
            // The normalised light-to-vertex vector is dotted with the spot's axis and mapped
            // through the cone scale and offset. The result is clamped at 0 and multiplied in with
            // the distance fall-off.
            t.Line("mul r7.xyz, r7.xyz, r1.%c", c);
            t.Line("dp3 r7.w, r7, c[%u]", b + 4 * j + 2);
            t.Line("mad r9.%c, r7.w, c[%u].x, c[%u].y", c, b + 4 * j + 3, b + 4 * j + 3);
        }
        t.Line("max r8.%s, c[%u].%s, r1.%s", s, b, s, s);
        t.Line("max r9.%s, c[%u].wwww, r9.%s", s, b + 1, s);
        t.Line("max r6.%s, c[%u].wwww, -r6.%s", s, b + 1, s);
        t.Line("add r8.%s, -c[%u].%s, r8.%s", s, b, s, s);
        t.Line("mul r6.%s, r6.%s, r8.%s", s, s, s);
        t.Line("mul r6.%s, r6.%s, r9.%s", s, s, s);
        for (TvUInt32 j = 0; j < n; ++j)
            LightColour(t, b + 4 * j + 4, j, isLast());
        b += 4 * n + 1;
    }

    if (l.modulate) t.Line("mul oD0, r11, c[%u]", mat);
}

// Lighting for bump mapping: the first light's vector in tangent space goes
// out through a texture coordinate or the colour outputs.
void TangentSpace(TextWriter& t, const Layout& l, bool moved, const char* pos, const char* nrm) {
    const unsigned b = l.regs.bones;
    if (l.skinned) {
        if (l.w == 1)
            t.Line("m3x3 r4.xyz, v13, c[a0.x + %u]", b);
        else
            t.Line("m3x3 r4.xyz, v13, r8");
        if (l.normalise) {
            t.Line("dp3 r4.w, r4, r4");
            t.Line("rsq r4.w, r4.w");
            t.Line("mul r4.xyz, r4, r4.w");
        }
        t.Line("slt r4.w, v13.w, v13.w");
    } else {
        t.Line("mov r4, v13");
    }
    // Skinning writes only the normal's xyz, so w is taken back from the input normal.
    if (moved) t.Line("mov %s.w, v3.w", nrm);
    t.Line("mul r2, r4.zxyw, %s.yzxw", nrm);
    t.Line("mad r2, r4.yzxw, %s.zxyw, -r2", nrm);
    if (l.normalise) {
        t.Line("dp3 r2.w, r2, r2");
        t.Line("rsq r2.w, r2.w");
        t.Line("mul r2.xyz, r2, r2.w");
    }
    if (l.prelit) t.Line("mov oD0, v4");

    // Projects a vector onto tangent, binormal and normal, then normalises it into r1.
    auto toTangent = [&](const char* v) {
        t.Line("dp3 r1.x, %s, r4", v);
        t.Line("dp3 r1.y, %s, r2", v);
        t.Line("dp3 r1.z, %s, %s", v, nrm);
        t.Line("dp3 r1.w, r1, r1");
        t.Line("rsq r1.w, r1.w");
        t.Line("mul r1.xyz, r1, r1.w");
    };
    auto output = [&](char packing) {
        // Mode 8 sends the vector out through oT2. Otherwise it uses a colour output, oD1 when oD0
        // already carries the vertex colour.
        const char* dst = l.q == 8 ? "oT2" : (l.prelit ? "oD1" : "oD0");
        t.Line("mad %s.xyz, r1, c[5].%c, c[5].%c", dst, packing, packing);
    };
    if (l.d > 0) {
        toTangent("c[5]");
        output('w');
    } else if (l.p == 0 && l.s > 0) {
        t.Line("add r7.xyz, c[1 + 5].xyz, -%s.xyz", pos);
        t.Line("dp3 r7.w, r7, r7");
        t.Line("rsq r7.w, r7.w");
        t.Line("mul r7.xyz, r7, r7.w");
        t.Line("dp3 r9.w, r7, c[2 + 5]");
        t.Line("mad r9.w, r9.w, c[3 + 5].x, c[3 + 5].y");
        t.Line("rcp r7.w, r7.w");
        t.Line("mad r7.w, r7.w, c[5].x, c[5].y");
        t.Line("max r7.w, r7.w, c[5].w");
        t.Line("max r9.w, r9.w, c[5].w");
        toTangent("r7");
        t.Line("mul r1.xyz, r1, r7.w");
        t.Line("mul r1.xyz, r1, r9.w");
        output('z');
    } else if (l.p > 0) {
        t.Line("add r7.xyz, c[1 + 5].xyz, -%s.xyz", pos);
        t.Line("dp3 r7.w, r7, r7");
        t.Line("rsq r7.w, r7.w");
        t.Line("mul r7.xyz, r7, r7.w");
        t.Line("rcp r7.w, r7.w");
        t.Line("mad r7.w, r7.w, c[5].x, c[5].y");
        t.Line("max r7.w, r7.w, c[5].w");
        toTangent("r7");
        t.Line("mul r1.xyz, r1, r7.w");
        output('z');
    }
    // Mode 9 also moves its two generation vectors into tangent space, through oT2 and oT3.
    if (l.q == 9) {
        const unsigned g = l.regs.texGen;
        t.Line("dp3 oT2.x, c[%u], r4", g);
        t.Line("dp3 oT2.y, c[%u], r2", g);
        t.Line("dp3 oT2.z, c[%u], %s", g, nrm);
        t.Line("dp3 oT3.x, c[%u], r4", g + 1);
        t.Line("dp3 oT3.y, c[%u], r2", g + 1);
        t.Line("dp3 oT3.z, c[%u], %s", g + 1, nrm);
    }
    t.Line("mov oT0.xy, v%u", 4 + l.n);
    t.Line("mov oT1.xy, v5");
}

// Leaves in r7 the view vector reflected about the normal: 2(V·N)N - V, where V is the normalised
// direction from the vertex to the eye position in c[eye].
void Reflection(TextWriter& t, unsigned eye, const char* pos, const char* nrm) {
    t.Line("add r7.xyz, c[%u].xyz, -%s.xyz", eye, pos);
    t.Line("dp3 r7.w, r7, r7");
    t.Line("rsq r7.w, r7.w");
    t.Line("mul r7.xyz, r7, r7.w");
    t.Line("dp3 r7.w, r7, %s", nrm);
    t.Line("add r7.w, r7.w, r7.w");
    t.Line("mad r7, r7.w, %s, -r7", nrm);
}

// Writes the texture outputs for each tex-gen mode at the offsets counted by TexGenRegisters.
// Modes 8 and 9 write theirs in TangentSpace.
void TexCoords(TextWriter& t, const Layout& l, const char* pos, const char* nrm) {
    const unsigned g = l.regs.texGen;
    // Passes set 0 through unchanged on oT0. The normal dotted with two rows offsets a second copy
    // on oT1.
    auto offsetByNormal = [&](unsigned base) {
        t.Line("dp3 r9.x, %s, c[%u]", nrm, base);
        t.Line("dp3 r9.y, %s, c[%u]", nrm, base + 1);
        t.Line("mov oT0.xy, v5");
        t.Line("add oT1.xy, r9.xy, v5.xy");
    };
    switch (l.q) {
    case 1:
        offsetByNormal(g);
        break;
    case 2:
        if (l.n == 0) {
            t.Line("dp4 oT0.x, %s, c[%u]", nrm, g);
            t.Line("dp4 oT0.y, %s, c[%u]", nrm, g + 1);
        } else {
            t.Line("mov oT0.xy, v5");
            t.Line("dp4 oT1.x, %s, c[%u]", nrm, g);
            t.Line("dp4 oT1.y, %s, c[%u]", nrm, g + 1);
        }
        break;
    case 3:
        t.Line("dp4 oT2.x, %s, c[%u]", nrm, g + 2);
        t.Line("dp4 oT2.y, %s, c[%u]", nrm, g + 3);
        offsetByNormal(g);
        break;
    case 4:
        t.Line("mov oT0.xy, v6");
        break;
    case 5:
        t.Line("mov oT0.xy, v5");
        t.Line("mov oT1.xy, v5");
        break;
    case 6:
    case 7: {
        const unsigned v = l.q == 6 ? 5 : 6;
        t.Line("dp4 oT0.x, v%u, c[%u]", v, g);
        t.Line("dp4 oT0.y, v%u, c[%u]", v, g + 1);
        break;
    }
    case 8:
    case 9:
        break;
    case 10: {
        Reflection(t, g, pos, nrm);
        unsigned out = 0;
        if (l.n != 0) {
            t.Line("mov oT0.xy, v5");
            out = 1;
        }
        t.Line("dp3 oT%u.x, r7, c[%u]", out, g + 1);
        t.Line("dp3 oT%u.y, r7, c[%u]", out, g + 2);
        t.Line("dp3 oT%u.z, r7, c[%u]", out, g + 3);
        break;
    }
    case 11:
        offsetByNormal(g);
        Reflection(t, g + 2, pos, nrm);
        t.Line("dp3 oT2.x, r7, c[%u]", g + 3);
        t.Line("dp3 oT2.y, r7, c[%u]", g + 4);
        t.Line("dp3 oT2.z, r7, c[%u]", g + 5);
        break;
    default:
        for (TvUInt32 k = 0; k < l.n; ++k)
            t.Line("mov oT%u.xy, v%u", k, k + 5);
        break;
    }
}

} // namespace

// Counts the registers that lights, fog, material colour, tex-gen, and morph take, using only the
// descriptor. Unlike Plan, it counts fog without regard to W-based fog.
TvInt32 TvVertexShaderConstantsBase(TvUInt32 descriptor) {
    const TvUInt32 p = TvVsPoint(descriptor), s = TvVsSpot(descriptor);
    TvUInt32 base = 5 + 2 * TvVsDirectional(descriptor);
    if (p) base += Groups(p) + 2 * p;
    if (s) base += Groups(s) + 4 * s;
    base += TvVsFog(descriptor) != 0;
    base += (descriptor & tvVSMODULATE) != 0;
    base += TexGenRegisters(TvVsTexGen(descriptor));
    base += (descriptor & tvVSMORPH) != 0;
    return TvInt32(base);
}

// Returns the text length, or 0 with an empty buffer when arguments are missing, the model is
// unknown, more than four weights are asked for, the layout does not fit, or the text overflows.
// Registers stay all unused unless the text is complete.
size_t TvVertexShaderWriteText(TvUInt32 descriptor, const TvVertexShaderTarget* target,
                               TvVertexShaderRegisters* registers, char* buffer, size_t size) {
    if (registers) *registers = {kUnused, kUnused, kUnused, kUnused, kUnused};
    if (!target || !buffer || size == 0) return 0;
    const char* version = nullptr;
    switch (target->model) {
    case tvVSMODEL11:
        version = "vs_1_1";
        break;
    case tvVSMODEL20:
        version = "vs_2_0";
        break;
    case tvVSMODEL2X:
        version = "vs_2_x";
        break;
    default:
        buffer[0] = '\0';
        return 0;
    }
    const Layout l = Plan(descriptor, *target);
    // Blend weights and indices have four components at most, and every
    // register named must exist in a 256-register file.
    if (l.w > 4 || !l.fits) {
        buffer[0] = '\0';
        return 0;
    }

    TextWriter t(buffer, size);
    t.Line("%s", version);
    Declarations(t, l);

    const char* pos = "v0";
    const char* nrm = "v3";
    // Blends the two morph targets by c[m].x and c[m].y. When skinning follows, the results go to
    // r2 and r4, because Skinning writes r3 and r5 while still reading its inputs.
    if (l.morph) {
        const unsigned m = l.regs.morph;
        const char* rp = l.skinned ? "r2" : "r3";
        const char* rn = l.skinned ? "r4" : "r5";
        t.Line("mul %s, v0, c[%u].x", rp, m);
        t.Line("mad %s, v14, c[%u].y, %s", rp, m, rp);
        pos = rp;
        if (l.normals) {
            t.Line("mul %s, v3, c[%u].x", rn, m);
            t.Line("mad %s, v15, c[%u].y, %s", rn, m, rn);
            nrm = rn;
        }
    }
    if (l.skinned) {
        Skinning(t, l, target->model, pos, nrm);
        pos = "r3";
        if (l.normals) nrm = "r5";
    }
    const bool moved = l.morph || l.skinned;
    if (moved) {
        // The morph or skinning result lacks a usable w, so it is taken from the input position
        // before the c0 to c3 transform.
        t.Line("mov r3.w, v0.w");
        t.Line("m4x4 oPos.xyzw, r3, c[0]");
    } else {
        t.Line("m4x4 oPos.xyzw, v0, c[0]");
    }

    if (l.f) {
        if (target->wFog) {
            t.Line("dp4 oFog, %s, c[3]", pos);
        } else {
            const unsigned g = l.regs.fog;
            t.Line("dp4 r0.w, %s, c[3]", pos);
            if (l.f == 1) {
                t.Line("mad oFog, r0.w, c[%u].x, c[%u].y", g, g);
            } else {
                t.Line("mul r0.w, r0.w, c[%u].x", g);
                if (l.f == 3) t.Line("mul r0.w, r0.w, r0.w");
                t.Line("expp r0.w, r0.w");
                t.Line("rcp oFog, r0.w");
            }
        }
    }

    // Done after skinning and morphing, which can change the normal's length.
    if (l.normalise) {
        t.Line("dp3 r5.w, %s, %s", nrm, nrm);
        t.Line("rsq r5.w, r5.w");
        t.Line("mul r5.xyz, %s, r5.w", nrm);
        nrm = "r5";
    }

    if (l.tangents)
        TangentSpace(t, l, moved, pos, nrm);
    else
        Lighting(t, l, pos, nrm);
    TexCoords(t, l, pos, nrm);

    // The writer stops silently on overflow, so failure is checked only once the whole program has
    // been written.
    if (t.failed()) {
        buffer[0] = '\0';
        return 0;
    }
    if (registers) *registers = l.regs;
    return t.length();
}
