// The decoded vertex-shader form: opcode table, validation rules per
// version, token encoding and decoding, and disassembly.
#include "platform/d3d9/vs_shader.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tvd3d9::vs {
namespace {

// Both FindOp overloads search this table and return the first row whose name or opcode matches.
// minMajor keeps the vs_2 instructions out of vs_1_1, and the slot columns are what Check adds per
// instruction, so exp costs 10 slots in vs_1_1 but 1 from vs_2_0 on.
const OpInfo kOps[] = {
    // name     opcode     srcs major slots(1.1) slots(2.x)
    {"nop", OP_NOP, 0, 1, 1, 1},       {"mov", OP_MOV, 1, 1, 1, 1},   {"add", OP_ADD, 2, 1, 1, 1},
    {"sub", OP_SUB, 2, 1, 1, 1},       {"mad", OP_MAD, 3, 1, 1, 1},   {"mul", OP_MUL, 2, 1, 1, 1},
    {"rcp", OP_RCP, 1, 1, 1, 1},       {"rsq", OP_RSQ, 1, 1, 1, 1},   {"dp3", OP_DP3, 2, 1, 1, 1},
    {"dp4", OP_DP4, 2, 1, 1, 1},       {"min", OP_MIN, 2, 1, 1, 1},   {"max", OP_MAX, 2, 1, 1, 1},
    {"slt", OP_SLT, 2, 1, 1, 1},       {"sge", OP_SGE, 2, 1, 1, 1},   {"exp", OP_EXP, 1, 1, 10, 1},
    {"log", OP_LOG, 1, 1, 10, 1},      {"lit", OP_LIT, 1, 1, 1, 3},   {"dst", OP_DST, 2, 1, 1, 1},
    {"lrp", OP_LRP, 3, 2, 2, 2},       {"frc", OP_FRC, 1, 1, 3, 1},   {"m4x4", OP_M4X4, 2, 1, 4, 4},
    {"m4x3", OP_M4X3, 2, 1, 3, 3},     {"m3x4", OP_M3X4, 2, 1, 4, 4}, {"m3x3", OP_M3X3, 2, 1, 3, 3},
    {"m3x2", OP_M3X2, 2, 1, 2, 2},     {"pow", OP_POW, 2, 2, 3, 3},   {"crs", OP_CRS, 2, 2, 2, 2},
    {"sgn", OP_SGN, 3, 2, 3, 3},       {"abs", OP_ABS, 1, 2, 1, 1},   {"nrm", OP_NRM, 1, 2, 3, 3},
    {"sincos", OP_SINCOS, 3, 2, 8, 8}, {"mova", OP_MOVA, 1, 2, 1, 1}, {"expp", OP_EXPP, 1, 1, 1, 1},
    {"logp", OP_LOGP, 1, 1, 1, 1},
};

// These names are never assembled; Line uses them only to say that flow control is unsupported
// rather than unknown.
const char* const kFlowControl[] = {"call",  "callnz", "loop", "endloop", "label", "ret",
                                    "rep",   "endrep", "if",   "ifc",     "else",  "endif",
                                    "break", "breakc", "defb", "defi",    "setp"};

struct UsageEntry {
    const char* name;
    uint8_t code;
};
// Pairs each usage name with the code a dcl carries in the low five bits of its usage token;
// UsageName and FindUsage search the table in opposite directions.
const UsageEntry kUsages[] = {
    {"position", 0}, {"blendweight", 1}, {"blendindices", 2}, {"normal", 3},     {"psize", 4},
    {"texcoord", 5}, {"tangent", 6},     {"binormal", 7},     {"tessfactor", 8}, {"color", 10},
    {"fog", 11},     {"depth", 12},      {"sample", 13},
};

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 255 characters is cut off by vsnprintf.
std::string Format(const char* fmt, ...) {
    char buffer[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// error may be null, as when Decode is called without one; the result is always false, so callers
// can return it directly.
bool Fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

// True for a single-component read such as ".x", which Src expands to x, x, x, x.
bool IsReplicate(const Operand& op) {
    return op.swizzle[0] == op.swizzle[1] && op.swizzle[1] == op.swizzle[2] &&
           op.swizzle[2] == op.swizzle[3];
}
bool IsIdentity(const Operand& op) {
    return op.swizzle[0] == 0 && op.swizzle[1] == 1 && op.swizzle[2] == 2 && op.swizzle[3] == 3;
}

const char kComponents[] = "xyzw";

} // namespace

const OpInfo* FindOp(std::string_view lowerName) {
    for (const OpInfo& op : kOps)
        if (lowerName == op.name) return &op;
    return nullptr;
}

const OpInfo* FindOp(uint16_t opcode) {
    for (const OpInfo& op : kOps)
        if (op.opcode == opcode) return &op;
    return nullptr;
}

bool IsFlowControlName(std::string_view lowerName) {
    for (const char* name : kFlowControl)
        if (lowerName == name) return true;
    return false;
}

const char* UsageName(uint8_t usage) {
    for (const UsageEntry& u : kUsages)
        if (u.code == usage) return u.name;
    return nullptr;
}

int FindUsage(std::string_view lowerName) {
    for (const UsageEntry& u : kUsages)
        if (lowerName == u.name) return u.code;
    return -1;
}

const char* VersionName(DWORD version) {
    switch (version) {
    case kVersion11:
        return "vs_1_1";
    case kVersion20:
        return "vs_2_0";
    case kVersion2x:
        return "vs_2_x";
    default:
        return nullptr;
    }
}

// Gives how many consecutive registers the matrix operand of each matrix op reads; 0 marks every
// other opcode, and Check and CheckSrc use it to spot matrix ops.
int MatrixRows(uint16_t opcode) {
    switch (opcode) {
    case OP_M4X4:
    case OP_M3X4:
        return 4;
    case OP_M4X3:
    case OP_M3X3:
        return 3;
    case OP_M3X2:
        return 2;
    default:
        return 0;
    }
}

// ---- Validation -------------------------------------------------------------

Validator::Validator(DWORD version)
    : major_(Major(version)),
      // vs_2_x may have up to 32 temporaries; how many a device really has
      // is a capability, and the GLSL translation has no such limit.
      temps_(version == kVersion2x ? 32 : 12), maxSlots_(major_ == 1 ? 128 : 256) {}

// Checks a destination against its register file and the write rules; Check calls it for ordinary
// instructions only, never for dcl or def.
bool Validator::CheckDst(const Instruction& in, std::string* error) {
    const Operand& d = in.dst;
    if (d.relative) return Fail(error, "relative addressing is not allowed on a destination");
    // The mask must have at least one of its four bits set.
    if (d.mask == 0 || d.mask > 0xF) return Fail(error, "empty write mask");
    switch (d.type) {
    case REG_TEMP:
        if (d.num >= temps_)
            return Fail(error, Format("r%u is out of range (r0-r%d)", d.num, temps_ - 1));
        break;
    case REG_ADDR:
        if (d.num != 0) return Fail(error, "only a0 exists");
        // a0 is written by mov, with .x only, in vs_1_1, and by mova from vs_2_0 on.
        if (in.opcode == OP_MOV && major_ >= 2)
            return Fail(error, "a0 is written with mova in this shader version");
        if (in.opcode != OP_MOV && in.opcode != OP_MOVA)
            return Fail(error, "a0 can only be written by mova (mov in vs_1_1)");
        if (major_ == 1 && d.mask != 0x1) return Fail(error, "vs_1_1 has only a0.x");
        break;
    case REG_RASTOUT:
        if (d.num > RASTOUT_PTS) return Fail(error, "unknown rasteriser output");
        break;
    case REG_ATTROUT:
        if (d.num >= 2) return Fail(error, Format("oD%u is out of range (oD0-oD1)", d.num));
        break;
    case REG_TEXCRDOUT:
        if (d.num >= 8) return Fail(error, Format("oT%u is out of range (oT0-oT7)", d.num));
        break;
    case REG_INPUT:
        return Fail(error, "input registers cannot be written");
    case REG_CONST:
        return Fail(error, "constant registers cannot be written");
    default:
        return Fail(error, "unsupported destination register type");
    }
    if (in.opcode == OP_MOVA && d.type != REG_ADDR) return Fail(error, "mova writes only a0");
    return true;
}

// Checks one source. For source 1 of a matrix op the range covers every row: m4x4 r0, v0, r9 in
// vs_1_1 reads r9 to r12 and fails with "r12 is out of range (r0-r11)".
bool Validator::CheckSrc(const Instruction& in, int index, std::string* error) {
    const Operand& s = in.src[index];
    const int rows = index == 1 ? MatrixRows(in.opcode) : 0;
    const int extent = rows > 0 ? rows : 1;
    if (s.relative && s.type != REG_CONST)
        return Fail(error, "relative addressing is only allowed on constant registers");
    for (uint8_t c : s.swizzle)
        if (c > 3) return Fail(error, "bad swizzle");
    switch (s.type) {
    case REG_TEMP:
        if (s.num + extent > temps_)
            return Fail(error,
                        Format("r%u is out of range (r0-r%d)", s.num + extent - 1, temps_ - 1));
        break;
    case REG_INPUT:
        if (s.num >= kInputRegisters)
            return Fail(error, Format("v%u is out of range (v0-v15)", s.num));
        // An input must have been declared by an earlier dcl, which is why declarations have to
        // come before code.
        if (!(declaredInputs_ & (1u << s.num)))
            return Fail(error, Format("v%u is read but not declared", s.num));
        break;
    case REG_CONST:
        if (s.num + extent > kConstRegisters)
            return Fail(error, Format("c%u is out of range (c0-c255)", s.num + extent - 1));
        if (s.relative) {
            if (s.relComponent > 3) return Fail(error, "bad address component");
            // Relative addressing may use any a0 component from vs_2_0 on, but only .x in vs_1_1.
            if (major_ == 1 && s.relComponent != 0)
                return Fail(error, "vs_1_1 addresses relative to a0.x only");
        }
        break;
    case REG_ADDR:
        return Fail(error, "a0 can only be used for relative addressing");
    case REG_RASTOUT:
    case REG_ATTROUT:
    case REG_TEXCRDOUT:
        return Fail(error, "output registers cannot be read");
    default:
        return Fail(error, "unsupported source register type");
    }
    return true;
}

// Validates one decoded instruction and records dcl, code and slot state. Callers must give a
// single Validator the instructions of one program in order, then call Finish.
bool Validator::Check(const Instruction& in, std::string* error) {
    if (in.opcode == OP_DCL) {
        if (seenCode_) return Fail(error, "declarations must come before the first instruction");
        const Operand& d = in.dst;
        if (!in.hasDst || d.type != REG_INPUT || d.relative)
            return Fail(error, "dcl declares an input register v#");
        if (d.num >= kInputRegisters)
            return Fail(error, Format("v%u is out of range (v0-v15)", d.num));
        if (d.mask == 0 || d.mask > 0xF) return Fail(error, "empty write mask");
        if (!UsageName(in.usage)) return Fail(error, "unknown declaration usage");
        if (in.usageIndex > 15) return Fail(error, "usage index is out of range (0-15)");
        // declaredInputs_ is a bitmask of v registers; each input register and each usage and
        // index pair may be declared only once.
        if (declaredInputs_ & (1u << d.num))
            return Fail(error, Format("v%u is declared twice", d.num));
        // Packs usage and index into one key: dcl_texcoord1 gives 5 << 8 | 1 = 0x501.
        const uint16_t key = uint16_t(in.usage << 8 | in.usageIndex);
        for (uint16_t k : declaredUsages_)
            if (k == key)
                return Fail(error, Format("dcl_%s%u is declared twice", UsageName(in.usage),
                                          in.usageIndex));
        declaredInputs_ |= 1u << d.num;
        declaredUsages_.push_back(key);
        return true;
    }
    // def neither sets seenCode_ nor uses slots, so it may appear after code as well.
    if (in.opcode == OP_DEF) {
        const Operand& d = in.dst;
        if (!in.hasDst || d.type != REG_CONST || d.relative)
            return Fail(error, "def defines a constant register c#");
        if (d.num >= kConstRegisters)
            return Fail(error, Format("c%u is out of range (c0-c255)", d.num));
        return true;
    }

    const OpInfo* info = FindOp(in.opcode);
    if (!info) return Fail(error, Format("unknown opcode %u", in.opcode));
    // The table gives minMajor 2 to lrp, pow, crs, sgn, abs, nrm, sincos and mova.
    if (major_ < info->minMajor) return Fail(error, Format("%s needs vs_2_0 or later", info->name));
    if (in.srcCount != info->srcCount)
        return Fail(error, Format("%s takes %u source operands", info->name, info->srcCount));
    // An instruction with saturate set is refused here whatever the version.
    if (in.saturate) return Fail(error, "_sat is not available in this shader version");
    seenCode_ = true;
    // The running total uses slots1 in vs_1_1 and slots2 from vs_2_0 on: m4x4 adds 4 either way,
    // exp adds 10 or 1.
    slots_ += major_ == 1 ? info->slots1 : info->slots2;
    // Refused at the first instruction past the limit, so a huge text stops
    // early instead of being decoded to the end.
    if (!Finish(error)) return false;
    // nop passes only without a destination; it has no sources to check.
    if (in.opcode == OP_NOP) return !in.hasDst || Fail(error, "nop takes no operands");
    if (!in.hasDst) return Fail(error, "missing destination");
    if (!CheckDst(in, error)) return false;
    if (in.dst.type == REG_ADDR && in.opcode != OP_MOV && in.opcode != OP_MOVA)
        return Fail(error, "a0 can only be written by mova (mov in vs_1_1)");
    for (int i = 0; i < in.srcCount; ++i)
        if (!CheckSrc(in, i, error)) return false;

    // One input register and one constant register per instruction: the
    // hardware has a single read port for each file. sincos is a macro whose
    // two series constants are read by its own expansion.
    int inputSeen = -1;
    int constSeen = -1;
    // For sincos the bound is 1, so only its first source takes part in the read-port test.
    for (int i = 0; i < (in.opcode == OP_SINCOS ? 1 : in.srcCount); ++i) {
        const Operand& s = in.src[i];
        if (s.type == REG_INPUT) {
            if (inputSeen >= 0 && inputSeen != s.num)
                return Fail(error, "only one input register can be read per instruction");
            inputSeen = s.num;
        } else if (s.type == REG_CONST) {
            // A relative read is keyed together with its a0 component, so reading c2 twice counts
            // as one constant, while c2 together with c[a0.x + 2] counts as two and is refused.
            const int key = s.num | (s.relative ? 0x1000 | s.relComponent << 9 : 0);
            if (constSeen >= 0 && constSeen != key)
                return Fail(error, "only one constant register can be read per instruction");
            constSeen = key;
        }
    }

    const Operand& d = in.dst;
    switch (in.opcode) {
    case OP_RCP:
    case OP_RSQ:
    case OP_EXP:
    case OP_LOG:
    case OP_EXPP:
    case OP_LOGP:
        // These scalar ops need a replicated swizzle: ".x" passes, while ".xy", which reads x, y,
        // y, y, does not.
        if (!IsReplicate(in.src[0]))
            return Fail(
                error, Format("%s needs a single-component source (.x, .y, .z or .w)", info->name));
        break;
    case OP_POW:
        if (!IsReplicate(in.src[0]) || !IsReplicate(in.src[1]))
            return Fail(error, "pow needs single-component sources");
        break;
    case OP_FRC:
        // In vs_1_1, frc accepts only the masks 0x2 (.y) and 0x3 (.xy).
        if (major_ == 1 && d.mask != 0x2 && d.mask != 0x3)
            return Fail(error, "frc in vs_1_1 writes .y or .xy only");
        break;
    case OP_SINCOS:
        if (d.type != REG_TEMP) return Fail(error, "sincos writes a temporary register");
        if (d.mask != 0x1 && d.mask != 0x2 && d.mask != 0x3)
            return Fail(error, "sincos writes .x, .y or .xy");
        if (!IsReplicate(in.src[0])) return Fail(error, "sincos needs a single-component source");
        if (in.src[1].type != REG_CONST || in.src[2].type != REG_CONST)
            return Fail(error, "sincos takes its series constants from constant registers");
        break;
    case OP_CRS:
        if (d.type != REG_TEMP) return Fail(error, "crs writes a temporary register");
        if (d.mask & 0x8) return Fail(error, "crs writes only x, y and z");
        // crs refuses a temporary source that is its own destination register, whatever the masks.
        for (int i = 0; i < 2; ++i)
            if (in.src[i].type == REG_TEMP && in.src[i].num == d.num)
                return Fail(error, "crs cannot write one of its sources");
        break;
    case OP_SGN:
        if (in.src[1].type != REG_TEMP || in.src[2].type != REG_TEMP)
            return Fail(error, "sgn takes two temporary scratch registers");
        break;
    default:
        break;
    }

    if (const int rows = MatrixRows(in.opcode)) {
        // m4x3 and m3x3 must write .xyz, m3x2 must write .xy, and m4x4 and m3x4 must write all
        // four components.
        const uint8_t want = in.opcode == OP_M4X3 || in.opcode == OP_M3X3 ? 0x7
                             : in.opcode == OP_M3X2                       ? 0x3
                                                                          : 0xF;
        if (d.mask != want)
            return Fail(error, Format("%s writes .%s", info->name,
                                      want == 0x7   ? "xyz"
                                      : want == 0x3 ? "xy"
                                                    : "xyzw"));
        const Operand& m = in.src[1];
        if (!IsIdentity(m) || m.negate)
            return Fail(error, "the matrix operand takes no swizzle or negation");
        if (d.type == in.src[0].type && d.num == in.src[0].num)
            return Fail(error, "the destination cannot be the vector operand");
        // The destination may not fall inside the matrix rows: m4x4 r2, v0, r1 reads r1 to r4 and
        // is refused.
        if (m.type == REG_TEMP && d.type == REG_TEMP && d.num >= m.num && d.num < m.num + rows)
            return Fail(error, "the destination cannot be part of the matrix");
        (void)rows;
    }
    return true;
}

// Compares the running slot total with 128 for vs_1_1 or 256 from vs_2_0 on; Check calls it after
// every instruction, and the callers call it once more at the end.
bool Validator::Finish(std::string* error) {
    if (slots_ > maxSlots_)
        return Fail(error,
                    Format("too many instructions (%d slots, the limit is %d)", slots_, maxSlots_));
    return true;
}

// ---- Tokens -----------------------------------------------------------------
namespace {

// The register type is split across the token: its low three bits go to bits 28-30 and bits 3-4 go
// to bits 11-12. The number takes the low 11 bits and bit 31 marks a parameter token; Decode
// reverses the same layout.
DWORD RegisterBits(uint8_t type, uint16_t num) {
    return 0x80000000u | (DWORD(type & 0x7) << 28) | (DWORD(type & 0x18) << 8) | (num & 0x7FF);
}

DWORD DstToken(const Operand& d, bool saturate) {
    // The write mask goes in bits 16-19 and saturate in bit 20.
    return RegisterBits(d.type, d.num) | DWORD(d.mask & 0xF) << 16 | (saturate ? 1u << 20 : 0);
}

DWORD SwizzleBits(const uint8_t swizzle[4]) {
    // Two bits per component, starting at bit 16: the swizzle x, y, y, y packs as 0 | 1<<2 | 1<<4
    // | 1<<6 = 0x54 before the shift.
    return DWORD(swizzle[0] | swizzle[1] << 2 | swizzle[2] << 4 | swizzle[3] << 6) << 16;
}

} // namespace

// Emits the version token, each instruction and the end token; from vs_2_0 on each opcode token
// also carries its parameter count in bits 24-27, which vs_1_1 leaves zero.
void Encode(const Program& program, std::vector<DWORD>* tokens) {
    const bool lengths = Major(program.version) >= 2;
    tokens->clear();
    tokens->push_back(program.version);
    for (const Instruction& in : program.code) {
        const size_t at = tokens->size();
        tokens->push_back(in.opcode);
        if (in.opcode == OP_DCL) {
            // The dcl usage token has bit 31 set, the usage in bits 0-4 and the index in bits
            // 16-19.
            tokens->push_back(0x80000000u | (in.usage & 0x1F) | DWORD(in.usageIndex & 0xF) << 16);
            tokens->push_back(DstToken(in.dst, false));
        } else if (in.opcode == OP_DEF) {
            tokens->push_back(DstToken(in.dst, false));
            for (float f : in.value) {
                DWORD bits;
                // The four def values are stored as their raw float bits.
                std::memcpy(&bits, &f, 4);
                tokens->push_back(bits);
            }
        } else {
            if (in.hasDst) tokens->push_back(DstToken(in.dst, in.saturate));
            for (int i = 0; i < in.srcCount; ++i) {
                const Operand& s = in.src[i];
                tokens->push_back(RegisterBits(s.type, s.num) | SwizzleBits(s.swizzle) |
                                  (s.negate ? 1u << 24 : 0) | (s.relative ? 1u << 13 : 0));
                // From vs_2_0 on, a relative source is followed by an a0 token whose swizzle
                // repeats the chosen component; vs_1_1 writes no such token, since it allows only
                // a0.x.
                if (s.relative && lengths) {
                    const uint8_t c = s.relComponent;
                    const uint8_t rep[4] = {c, c, c, c};
                    tokens->push_back(RegisterBits(REG_ADDR, 0) | SwizzleBits(rep));
                }
            }
        }
        // The count is filled in after the parameters are written: for dp4 r0, v0, c[a0.x + 4] in
        // vs_2_0 it covers the destination, two sources and the a0 token, so 4.
        if (lengths) (*tokens)[at] |= DWORD(tokens->size() - at - 1) << 24;
    }
    tokens->push_back(kEndToken);
}

// Decodes tokens into program and runs each instruction through a Validator for the stream's
// version, stopping at the first error; every read is bounded by maxWords.
bool Decode(const DWORD* tokens, size_t maxWords, Program* program, size_t* wordsUsed,
            std::string* error) {
    program->code.clear();
    if (!tokens || maxWords == 0) return Fail(error, "no tokens");
    program->version = tokens[0];
    // Unknown versions are refused before the validator is built, because it takes its limits from
    // the version.
    if (!VersionName(tokens[0]))
        return Fail(error, Format("unsupported version token 0x%08X", tokens[0]));
    const int major = Major(tokens[0]);
    Validator validator(tokens[0]);
    size_t pos = 1;
    size_t count = 0;
    for (;;) {
        if (pos >= maxWords) return Fail(error, "the token stream has no end token");
        const DWORD t = tokens[pos];
        const size_t instrAt = pos;
        if (t == kEndToken) break;
        // Comment blocks are skipped and not counted as instructions; their size field gives the
        // number of words to jump.
        if ((t & 0xFFFF) == OP_COMMENT) {
            if (t & 0x80000000u) return Fail(error, "bad comment token");
            const size_t size = (t >> 16) & 0x7FFF;
            // The comment words must fit: with maxWords 10 and pos 5, a size up to 4 is accepted,
            // and the next read at word 10 then fails for lack of an end token.
            if (size >= maxWords - pos) return Fail(error, "a comment runs past the end");
            pos += 1 + size;
            continue;
        }
        ++count;
        auto where = [&](const std::string& what) {
            return Format("instruction %zu (word %zu): ", count, instrAt) + what;
        };
        if (t & 0x80000000u) return Fail(error, where("parameter token where an opcode belongs"));
        // Bits 16-23 and 28-30 of an opcode token must be clear; bits 24-27 hold the length.
        if (t & 0x70FF0000u) return Fail(error, where("unsupported instruction controls"));
        const size_t length = (t >> 24) & 0xF;
        Instruction in;
        in.opcode = uint16_t(t & 0xFFFF);
        ++pos;
        auto next = [&](DWORD* word) {
            if (pos >= maxWords) return false;
            *word = tokens[pos++];
            return true;
        };
        // A parameter word must have bit 31 set; a word without it means the instruction has run
        // into the next opcode.
        auto param = [&](DWORD* word) { return next(word) && (*word & 0x80000000u); };
        auto readDst = [&](Operand* d, bool* sat) {
            DWORD w;
            if (!param(&w)) return false;
            d->type = uint8_t(((w >> 28) & 0x7) | ((w >> 8) & 0x18));
            d->num = uint16_t(w & 0x7FF);
            // The relative bit is read for destinations too, so that Validator::CheckDst can
            // refuse it.
            d->relative = (w >> 13) & 1;
            d->mask = uint8_t((w >> 16) & 0xF);
            const DWORD modifier = (w >> 20) & 0xF;
            if ((w >> 24) & 0xF) return false; // shift scale: pixel shaders only
            if (modifier & ~1u) return false;  // only saturate is a vertex modifier
            // Bits 14 and 15 must be clear.
            if (w & 0x0000C000u) return false;
            *sat = modifier & 1;
            return true;
        };
        bool ok = true;
        if (in.opcode == OP_DCL) {
            DWORD u = 0;
            // A dcl usage token may set only bit 31, the usage bits 0-4 and the index bits 16-19.
            ok = param(&u) && !(u & 0x7FF0FFE0u);
            in.usage = uint8_t(u & 0x1F);
            in.usageIndex = uint8_t((u >> 16) & 0xF);
            in.hasDst = true;
            bool sat = false;
            ok = ok && readDst(&in.dst, &sat) && !sat;
        } else if (in.opcode == OP_DEF) {
            in.hasDst = true;
            bool sat = false;
            ok = readDst(&in.dst, &sat) && !sat;
            for (int i = 0; ok && i < 4; ++i) {
                DWORD w = 0;
                ok = next(&w);
                std::memcpy(&in.value[i], &w, 4);
            }
        } else {
            const OpInfo* info = FindOp(in.opcode);
            if (!info) return Fail(error, where(Format("unsupported opcode %u", in.opcode)));
            in.hasDst = in.opcode != OP_NOP;
            in.srcCount = info->srcCount;
            if (in.hasDst) ok = readDst(&in.dst, &in.saturate);
            for (int i = 0; ok && i < in.srcCount; ++i) {
                Operand& s = in.src[i];
                DWORD w = 0;
                ok = param(&w);
                if (!ok) break;
                s.type = uint8_t(((w >> 28) & 0x7) | ((w >> 8) & 0x18));
                s.num = uint16_t(w & 0x7FF);
                s.relative = (w >> 13) & 1;
                for (int c = 0; c < 4; ++c)
                    s.swizzle[c] = uint8_t((w >> (16 + 2 * c)) & 3);
                const DWORD modifier = (w >> 24) & 0xF;
                // A source modifier of 1 means negation; any other nonzero modifier is refused,
                // and so are bits 14 and 15.
                if (modifier > 1 || (w & 0x0000C000u)) {
                    ok = false;
                    break;
                }
                s.negate = modifier == 1;
                // Mirrors Encode: from vs_2_0 on, a relative source carries an a0 token with
                // number 0, a replicated swizzle and no stray bits, and its component becomes
                // relComponent.
                if (s.relative && major >= 2) {
                    DWORD a = 0;
                    ok = param(&a);
                    Operand addr;
                    addr.type = uint8_t(((a >> 28) & 0x7) | ((a >> 8) & 0x18));
                    for (int c = 0; c < 4; ++c)
                        addr.swizzle[c] = uint8_t((a >> (16 + 2 * c)) & 3);
                    ok = ok && addr.type == REG_ADDR && (a & 0x7FF) == 0 && IsReplicate(addr) &&
                         !(a & 0x0F00E000u);
                    s.relComponent = addr.swizzle[0];
                }
            }
        }
        if (!ok) return Fail(error, where("malformed or truncated parameter token"));
        const size_t used = pos - instrAt - 1;
        // From vs_2_0 on the parameter count must be exact; vs_1_1 may also leave it 0. For mad
        // without relative addressing the count is 4.
        if (major >= 2 ? length != used : length != 0 && length != used)
            return Fail(error, where(Format("instruction length %zu does not match its %zu "
                                            "parameters",
                                            length, used)));
        std::string reason;
        if (!validator.Check(in, &reason)) return Fail(error, where(reason));
        program->code.push_back(in);
    }
    if (!validator.Finish(error)) return false;
    // pos still points at the end token, so the +1 counts it.
    if (wordsUsed) *wordsUsed = pos + 1;
    return true;
}

// ---- Disassembly --------------------------------------------------------------
namespace {

// Constants without a0 print as c[N], a form Register parses, and relative ones print as c[a0.x +
// N], which ConstIndex splits at '+'.
std::string RegisterName(const Operand& op) {
    switch (op.type) {
    case REG_TEMP:
        return Format("r%u", op.num);
    case REG_INPUT:
        return Format("v%u", op.num);
    case REG_CONST:
        if (!op.relative) return Format("c[%u]", op.num);
        if (op.num == 0) return Format("c[a0.%c]", kComponents[op.relComponent & 3]);
        return Format("c[a0.%c + %u]", kComponents[op.relComponent & 3], op.num);
    case REG_ADDR:
        return "a0";
    case REG_RASTOUT:
        return op.num == RASTOUT_POS ? "oPos" : op.num == RASTOUT_FOG ? "oFog" : "oPts";
    case REG_ATTROUT:
        return Format("oD%u", op.num);
    case REG_TEXCRDOUT:
        return Format("oT%u", op.num);
    default:
        return "?";
    }
}

std::string MaskText(uint8_t mask) {
    // A full mask is written as no suffix at all.
    if (mask == 0xF) return "";
    std::string s = ".";
    for (int c = 0; c < 4; ++c)
        if (mask & (1 << c)) s += kComponents[c];
    return s;
}

// The shortest swizzle that reads the same: trailing repeats of the last
// component are implied.
std::string SwizzleText(const uint8_t swizzle[4]) {
    // For example, x, y, y, y prints ".xy" and x, x, x, x prints ".x"; Src expands both back to
    // the same four components.
    if (swizzle[0] == 0 && swizzle[1] == 1 && swizzle[2] == 2 && swizzle[3] == 3) return "";
    int n = 4;
    while (n > 1 && swizzle[n - 1] == swizzle[n - 2])
        --n;
    std::string s = ".";
    for (int c = 0; c < n; ++c)
        s += kComponents[swizzle[c]];
    return s;
}

std::string FloatText(float f) {
    char buffer[48];
    // Nine significant digits are enough for any float to read back unchanged through from_chars.
    std::snprintf(buffer, sizeof buffer, "%.9g", double(f));
    return buffer;
}

} // namespace

// Writes text in the syntax Parser reads: the version line, dcl and def lines, then each
// instruction with its _sat suffix, destination mask and signed, swizzled sources.
std::string Disassemble(const Program& program) {
    std::string text = VersionName(program.version) ? VersionName(program.version) : "vs_?";
    text += '\n';
    for (const Instruction& in : program.code) {
        if (in.opcode == OP_DCL) {
            text += Format("dcl_%s%u v%u", UsageName(in.usage), in.usageIndex, in.dst.num);
            text += MaskText(in.dst.mask) + "\n";
            continue;
        }
        if (in.opcode == OP_DEF) {
            text += Format("def c%u", in.dst.num);
            for (float f : in.value) {
                text += ", ";
                text += FloatText(f);
            }
            text += '\n';
            continue;
        }
        const OpInfo* info = FindOp(in.opcode);
        text += info ? info->name : "?";
        if (in.saturate) text += "_sat";
        const char* sep = " ";
        if (in.hasDst) {
            text += sep;
            text += RegisterName(in.dst);
            text += MaskText(in.dst.mask);
            sep = ", ";
        }
        for (int i = 0; i < in.srcCount; ++i) {
            const Operand& s = in.src[i];
            text += sep;
            if (s.negate) text += '-';
            text += RegisterName(s) + SwizzleText(s.swizzle);
            sep = ", ";
        }
        text += '\n';
    }
    return text;
}

} // namespace tvd3d9::vs
