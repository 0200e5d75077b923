// Validated vertex-shader tokens to one GLSL 3.30 core vertex program with
// the register semantics of the token format (see vs_translate.h for the
// interface the device binds).
//
// Every instruction evaluates its sources into locals first and then writes
// the masked components, so a destination that is also a source (mad r8,
// ..., r8) reads the old value, and a matrix macro reads all of its rows
// before it writes. The special cases of each opcode (rcp and rsq of 0 and
// 1, log of 0, min/max with NaN, lit's power clamp, the vs_1_1 form of expp)
// live in small GLSL helpers below so each is written once.
#include "platform/d3d9/vs_translate.h"
#include "platform/d3d9/vs_shader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>

namespace tvd3d9 {
namespace {

using namespace vs;

const char kComponents[] = "xyzw";

// Emitted right after the version line and ahead of the inputs, defs, tv_c and main. tv_C holds
// 256 vec4s, which is the ceiling that Writer clamps maxConstants to. tv_pow builds on tv_log, so
// it uses the absolute value of the base. For example, pow(-8, 1/3) gives exp2(log2(8) / 3) = 2
// rather than NaN. tv_nrm of a zero xyz multiplies by FLT_MAX instead of dividing by zero.
const char kPrelude[] = R"(uniform vec4 tv_C[256];
uniform vec4 tv_PosFixup;
out vec4 tv_D0;
out vec4 tv_D1;
out vec4 tv_T0;
out vec4 tv_T1;
out vec4 tv_T2;
out vec4 tv_T3;
out vec4 tv_T4;
out vec4 tv_T5;
out vec4 tv_T6;
out vec4 tv_T7;
out float tv_Fog;
const float tv_FLT_MAX = 3.402823466e+38;
float tv_inf() { return uintBitsToFloat(0x7F800000u); }
float tv_rcp(float x) { return x == 0.0 ? tv_inf() : (x == 1.0 ? 1.0 : 1.0 / x); }
float tv_rsq(float x) {
    float a = abs(x);
    return a == 0.0 ? tv_inf() : (a == 1.0 ? 1.0 : inversesqrt(a));
}
float tv_log(float x) { float a = abs(x); return a == 0.0 ? -tv_FLT_MAX : log2(a); }
float tv_pow(float x, float y) { return exp2(y * tv_log(x)); }
// min is (a < b ? a : b) and max (a >= b ? a : b) per component, so a NaN in
// either operand gives b. Written with explicit NaN tests: a plain select on
// the comparison gets folded into the native min/max, which treat NaN
// differently.
bvec4 tv_anynan(vec4 a, vec4 b) { return bvec4(vec4(isnan(a)) + vec4(isnan(b))); }
vec4 tv_min(vec4 a, vec4 b) { return mix(min(a, b), b, tv_anynan(a, b)); }
vec4 tv_max(vec4 a, vec4 b) { return mix(max(a, b), b, tv_anynan(a, b)); }
vec4 tv_lit(vec4 s) {
    vec4 d = vec4(1.0, 0.0, 0.0, 1.0);
    float p = clamp(s.w, -127.9961, 127.9961);
    if (s.x > 0.0) {
        d.y = s.x;
        if (s.y > 0.0) d.z = exp2(p * log2(s.y));
    }
    return d;
}
vec4 tv_nrm(vec4 s) {
    float f = dot(s.xyz, s.xyz);
    return s * (f == 0.0 ? tv_FLT_MAX : inversesqrt(f));
}
)";

// The format attribute lets the compiler check arguments against the format string. vsnprintf
// truncates anything longer than 255 characters, so every line formatted here must stay shorter
// than that.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buffer[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// NaN is caught by f != f. Finite values print with %.9e, which gives ten significant digits and
// is enough to read back the same float. For example, 0.5f becomes "5.000000000e-01".
std::string FloatLiteral(float f) {
    if (f != f) return "uintBitsToFloat(0x7FC00000u)";
    // Built-in calls on literals stay constant expressions; tv_inf() would not.
    if (f > 3.402823466e+38f) return "uintBitsToFloat(0x7F800000u)";
    if (f < -3.402823466e+38f) return "uintBitsToFloat(0xFF800000u)";
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.9e", double(f));
    return buffer;
}

// Turns one decoded Program into GLSL, filling *out_ as it goes; Run is the only entry point.
// defined_ points into the value arrays of program_.code, so the Program must outlive the Writer.
class Writer {
  public:
    // A device limit above the uniform array is clamped. For example, 1024 becomes 256, so no
    // absolute or relative read can index tv_C past its end.
    Writer(const Program& program, UINT maxConstants, VsTranslation* out)
        : program_(program), maxConstants_(std::min<UINT>(maxConstants, 256)), out_(out) {}

    void Run();

  private:
    std::string Const(int index);
    std::string Source(const Operand& s, int row = 0);
    void Instruction(const vs::Instruction& in);

    const Program& program_;
    UINT maxConstants_;
    VsTranslation* out_;
    // Maps a constant index to its def's four floats. The ordered map makes the declarations and
    // the tv_c tests come out in ascending index order. A second def of the same index replaces
    // the first.
    std::map<int, const float*> defined_;
    std::string body_;
    // Set once any instruction writes point size; only then is gl_PointSize assigned.
    bool wrotePts_ = false;
};

// An absolute constant: the shader's own def, the uniform, or 0 past the
// device's constant file.
std::string Writer::Const(int index) {
    // A def wins even inside the device range. With maxConstants 96, c95 becomes tv_C[95] and
    // raises constantsUsed to at least 96, while c100 with no def becomes a literal zero.
    if (defined_.count(index)) return Format("tv_def%d", index);
    if (index >= 0 && UINT(index) < maxConstants_) {
        out_->constantsUsed = std::max<UINT>(out_->constantsUsed, UINT(index) + 1);
        return Format("tv_C[%d]", index);
    }
    return "vec4(0.0)";
}

// Builds the GLSL expression for one source operand. row is added to temp and constant register
// numbers so a matrix macro can walk consecutive rows.
std::string Writer::Source(const Operand& s, int row) {
    std::string base;
    switch (s.type) {
    case REG_TEMP:
        base = Format("r%d", s.num + row);
        break;
    case REG_INPUT:
        base = Format("tv_v%d", s.num);
        break;
    case REG_CONST:
        if (s.relative) {
            out_->usesRelativeAddressing = true;
            // The range test happens at run time in tv_c. For example, c[a0.y + 4] read as row 2
            // becomes tv_c(a0.y + 6).
            base = Format("tv_c(a0.%c + %d)", kComponents[s.relComponent & 3], s.num + row);
        } else {
            base = Const(s.num + row);
        }
        break;
    default:
        base = "vec4(0.0)";
        break;
    }
    // The identity swizzle xyzw is left off. Any other swizzle is spelled out in full, for example
    // .wwww for a broadcast of w.
    if (!(s.swizzle[0] == 0 && s.swizzle[1] == 1 && s.swizzle[2] == 2 && s.swizzle[3] == 3)) {
        base += '.';
        for (uint8_t c : s.swizzle)
            base += kComponents[c & 3];
    }
    // The parentheses keep the negation on the whole swizzled value. For example, -c3.yzxw becomes
    // (-tv_C[3].yzxw).
    return s.negate ? "(-" + base + ")" : base;
}

// Maps a destination to its local variable in main. Any rastout number other than position or fog
// maps to o_Pts.
std::string DstName(const Operand& d) {
    switch (d.type) {
    case REG_TEMP:
        return Format("r%d", d.num);
    case REG_ADDR:
        return "a0";
    case REG_RASTOUT:
        return d.num == RASTOUT_POS ? "o_Pos" : d.num == RASTOUT_FOG ? "o_Fog" : "o_Pts";
    case REG_ATTROUT:
        return Format("o_D%d", d.num);
    case REG_TEXCRDOUT:
        return Format("o_T%d", d.num);
    default:
        return "r0";
    }
}

// Emits one braced block per instruction, so every block can reuse the names s0, m0 and t. dcl and
// def emit nothing here because Run handles them.
void Writer::Instruction(const vs::Instruction& in) {
    if (in.opcode == OP_NOP || in.opcode == OP_DCL || in.opcode == OP_DEF) return;
    std::string code = "    {\n";
    for (int i = 0; i < in.srcCount; ++i) {
        // A matrix macro expands its second source into consecutive rows. For example, m4x3 r0,
        // v0, c10 gives s0 = v0, m0 = c10, m1 = c11 and m2 = c12.
        if (i == 1 && MatrixRows(in.opcode)) {
            for (int row = 0; row < MatrixRows(in.opcode); ++row)
                code += Format("        vec4 m%d = %s;\n", row, Source(in.src[1], row).c_str());
            continue;
        }
        code += Format("        vec4 s%d = %s;\n", i, Source(in.src[i]).c_str());
    }
    // Used only to pick the form of expp.
    const int major = Major(program_.version);
    std::string result;
    switch (in.opcode) {
    case OP_MOV:
    case OP_MOVA:
        // mova's rounding happens at the write, because its destination is the address register.
        result = "s0";
        break;
    case OP_ADD:
        result = "s0 + s1";
        break;
    case OP_SUB:
        result = "s0 - s1";
        break;
    case OP_MUL:
        result = "s0 * s1";
        break;
    case OP_MAD:
        result = "s0 * s1 + s2";
        break;
    case OP_RCP:
        result = "vec4(tv_rcp(s0.x))";
        break;
    case OP_RSQ:
        result = "vec4(tv_rsq(s0.x))";
        break;
    case OP_DP3:
        result = "vec4(dot(s0.xyz, s1.xyz))";
        break;
    case OP_DP4:
        result = "vec4(dot(s0, s1))";
        break;
    case OP_MIN:
        result = "tv_min(s0, s1)";
        break;
    case OP_MAX:
        result = "tv_max(s0, s1)";
        break;
    case OP_SLT:
        result = "vec4(lessThan(s0, s1))";
        break;
    case OP_SGE:
        result = "vec4(greaterThanEqual(s0, s1))";
        break;
    case OP_EXP:
        result = "vec4(exp2(s0.x))";
        break;
    case OP_LOG:
    case OP_LOGP:
        result = "vec4(tv_log(s0.x))";
        break;
    case OP_EXPP:
        // vs_1_1 gives the integer and fraction parts as well, and w = 1.
        result = major == 1 ? "vec4(exp2(floor(s0.x)), s0.x - floor(s0.x), exp2(s0.x), 1.0)"
                            : "vec4(exp2(s0.x))";
        break;
    case OP_LIT:
        result = "tv_lit(s0)";
        break;
    case OP_DST:
        // The result is x = 1, y = s0.y * s1.y, z from the first source and w from the second.
        result = "vec4(1.0, s0.y * s1.y, s0.z, s1.w)";
        break;
    case OP_LRP:
        // For example, s0 = 0.25, s1 = 8 and s2 = 4 give 0.25 * 4 + 4 = 5.
        result = "s0 * (s1 - s2) + s2";
        break;
    case OP_FRC:
        // For example, -1.25 gives -1.25 - (-2) = 0.75, so the result is always in [0, 1).
        result = "s0 - floor(s0)";
        break;
    case OP_M4X4:
        result = "vec4(dot(s0, m0), dot(s0, m1), dot(s0, m2), dot(s0, m3))";
        break;
    case OP_M4X3:
        result = "vec4(dot(s0, m0), dot(s0, m1), dot(s0, m2), 0.0)";
        break;
    case OP_M3X4:
        result = "vec4(dot(s0.xyz, m0.xyz), dot(s0.xyz, m1.xyz), dot(s0.xyz, m2.xyz), "
                 "dot(s0.xyz, m3.xyz))";
        break;
    case OP_M3X3:
        result = "vec4(dot(s0.xyz, m0.xyz), dot(s0.xyz, m1.xyz), dot(s0.xyz, m2.xyz), 0.0)";
        break;
    case OP_M3X2:
        result = "vec4(dot(s0.xyz, m0.xyz), dot(s0.xyz, m1.xyz), 0.0, 0.0)";
        break;
    case OP_POW:
        result = "vec4(tv_pow(s0.x, s1.x))";
        break;
    case OP_CRS:
        result = "vec4(cross(s0.xyz, s1.xyz), 0.0)";
        break;
    case OP_SGN:
        result = "sign(s0)";
        break;
    case OP_ABS:
        result = "abs(s0)";
        break;
    case OP_NRM:
        result = "tv_nrm(s0)";
        break;
    case OP_SINCOS:
        // Only x (cosine) and y (sine) carry results; z and w are zero.
        result = "vec4(cos(s0.x), sin(s0.x), 0.0, 0.0)";
        break;
    default:
        // Any opcode not listed produces zero.
        result = "vec4(0.0)";
        break;
    }
    code += "        vec4 t = " + result + ";\n";
    // Bits of the mask become component letters. For example, mask 0b0101 gives "xz", and the
    // write becomes r2.xz = t.xz.
    std::string mask;
    for (int c = 0; c < 4; ++c)
        if (in.dst.mask & (1 << c)) mask += kComponents[c];
    const std::string dst = DstName(in.dst);
    // For example, t = 2.5 gives floor(3.0) = 3 and t = -1.5 gives floor(-1.0) = -1.
    if (in.dst.type == REG_ADDR) {
        // Round to nearest, halves upward, as the address conversion does.
        code += Format("        a0.%s = ivec4(floor(t + 0.5)).%s;\n", mask.c_str(), mask.c_str());
    } else {
        code += Format("        %s.%s = t.%s;\n", dst.c_str(), mask.c_str(), mask.c_str());
    }
    if (in.dst.type == REG_RASTOUT && in.dst.num == RASTOUT_PTS) wrotePts_ = true;
    code += "    }\n";
    body_ += code;
}

// Defs are collected before any body code is generated, so a def placed after its first use still
// replaces the uniform. Const, called while the body is built, raises constantsUsed before the
// final text is put together.
void Writer::Run() {
    for (const vs::Instruction& in : program_.code)
        if (in.opcode == OP_DEF) defined_[in.dst.num] = in.value;

    // One past the highest temp touched. A temp matrix source counts all of its rows; for example,
    // m4x4 r0, v0, r4 reads r4 through r7, so temps becomes at least 8.
    int temps = 0;
    for (const vs::Instruction& in : program_.code) {
        if (in.opcode == OP_DCL)
            out_->inputs.push_back({in.usage, in.usageIndex, BYTE(in.dst.num)});
        if (in.hasDst && in.dst.type == REG_TEMP) temps = std::max(temps, in.dst.num + 1);
        for (int i = 0; i < in.srcCount; ++i)
            if (in.src[i].type == REG_TEMP)
                temps = std::max(temps,
                                 in.src[i].num + std::max(1, i == 1 ? MatrixRows(in.opcode) : 0));
    }
    // Sorted by register, so the layout declarations come out in ascending location order.
    std::sort(out_->inputs.begin(), out_->inputs.end(),
              [](const VsInput& a, const VsInput& b) { return a.reg < b.reg; });

    for (const vs::Instruction& in : program_.code)
        Instruction(in);

    // The text is assembled in this order: version, prelude, input declarations, def constants,
    // tv_c, then main.
    std::string glsl = "#version 330 core\n";
    glsl += kPrelude;
    for (const VsInput& input : out_->inputs)
        glsl += Format("layout(location = %u) in vec4 tv_v%u;\n", input.reg, input.reg);
    for (const auto& [index, value] : defined_)
        glsl += Format("const vec4 tv_def%d = vec4(%s, %s, %s, %s);\n", index,
                       FloatLiteral(value[0]).c_str(), FloatLiteral(value[1]).c_str(),
                       FloatLiteral(value[2]).c_str(), FloatLiteral(value[3]).c_str());
    // Relative reads: the shader's own defs first, then the uniform inside
    // the device's constant file, 0 outside it.
    glsl += "vec4 tv_c(int i) {\n";
    for (const auto& [index, value] : defined_)
        glsl += Format("    if (i == %d) return tv_def%d;\n", index, index);
    // The bound is the clamped maxConstants_, so a relative read stays inside tv_C.
    glsl += Format("    return (i >= 0 && i < %u) ? tv_C[i] : vec4(0.0);\n}\n", maxConstants_);
    glsl += "void main() {\n";
    // Temps start at zero, so reading one that was never written gives 0.
    for (int r = 0; r < temps; ++r)
        glsl += Format("    vec4 r%d = vec4(0.0);\n", r);
    // Outputs a shader never writes keep these defaults: position (0,0,0,1), fog and colors 1, and
    // texture coordinates (0,0,0,1).
    glsl += "    ivec4 a0 = ivec4(0);\n"
            "    vec4 o_Pos = vec4(0.0, 0.0, 0.0, 1.0);\n"
            "    vec4 o_Fog = vec4(1.0);\n"
            "    vec4 o_Pts = vec4(1.0);\n"
            "    vec4 o_D0 = vec4(1.0);\n"
            "    vec4 o_D1 = vec4(1.0);\n";
    for (int t = 0; t < 8; ++t)
        glsl += Format("    vec4 o_T%d = vec4(0.0, 0.0, 0.0, 1.0);\n", t);
    glsl += body_;
    // Colors and fog are clamped to [0, 1]; texture coordinates pass through unclamped.
    glsl += "    tv_D0 = clamp(o_D0, 0.0, 1.0);\n"
            "    tv_D1 = clamp(o_D1, 0.0, 1.0);\n";
    for (int t = 0; t < 8; ++t)
        glsl += Format("    tv_T%d = o_T%d;\n", t, t);
    // z is mapped from [0, w] to [-w, w]; for example, z = 0 becomes -w and z = w stays w. x and y
    // receive offsets from tv_PosFixup that are multiplied by w.
    glsl += "    tv_Fog = clamp(o_Fog.x, 0.0, 1.0);\n"
            "    gl_Position = vec4(o_Pos.x + tv_PosFixup.x * o_Pos.w,\n"
            "                       o_Pos.y * tv_PosFixup.y + tv_PosFixup.z * o_Pos.w,\n"
            "                       o_Pos.z * 2.0 - o_Pos.w, o_Pos.w);\n";
    if (wrotePts_) glsl += "    gl_PointSize = o_Pts.x;\n";
    glsl += "}\n";
    out_->glsl = std::move(glsl);
}

} // namespace

// Resets *out and then decodes the tokens, which also validates them. On a decode failure, *out
// stays in its reset state and the function returns false; a null out also returns false.
bool TranslateVertexShader(const DWORD* tokens, size_t maxWords, UINT maxConstants,
                           VsTranslation* out, std::string* error) {
    if (!out) return false;
    *out = VsTranslation();
    Program program;
    if (!Decode(tokens, maxWords, &program, nullptr, error)) return false;
    out->version = program.version;
    // The temporary Writer ends before program does, so its pointers into the defs stay valid
    // throughout.
    Writer(program, maxConstants, out).Run();
    return true;
}

} // namespace tvd3d9
