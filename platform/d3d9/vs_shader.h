// Private to platform/d3d9: one decoded form of a vertex shader, shared by
// the assembler (text -> decoded -> tokens), the token reader (tokens ->
// decoded), the disassembler (decoded -> text) and the GLSL translation.
// Every rule of what a valid shader is lives in one place, the Validator, so
// the assembler and the reader cannot disagree about it.
#pragma once

#include "platform/d3d9/d3d9.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvd3d9::vs {

// Opcode numbers of the token format.
enum Opcode : uint16_t {
    OP_NOP = 0,
    OP_MOV = 1,
    OP_ADD = 2,
    OP_SUB = 3,
    OP_MAD = 4,
    OP_MUL = 5,
    OP_RCP = 6,
    OP_RSQ = 7,
    OP_DP3 = 8,
    OP_DP4 = 9,
    OP_MIN = 10,
    OP_MAX = 11,
    OP_SLT = 12,
    OP_SGE = 13,
    OP_EXP = 14,
    OP_LOG = 15,
    OP_LIT = 16,
    OP_DST = 17,
    OP_LRP = 18,
    OP_FRC = 19,
    OP_M4X4 = 20,
    OP_M4X3 = 21,
    OP_M3X4 = 22,
    OP_M3X3 = 23,
    OP_M3X2 = 24,
    OP_DCL = 31,
    OP_POW = 32,
    OP_CRS = 33,
    OP_SGN = 34,
    OP_ABS = 35,
    OP_NRM = 36,
    OP_SINCOS = 37,
    OP_MOVA = 46,
    OP_EXPP = 78,
    OP_LOGP = 79,
    OP_DEF = 81,
    OP_COMMENT = 0xFFFE,
    OP_END = 0xFFFF,
};

enum RegType : uint8_t {
    REG_TEMP = 0,
    REG_INPUT = 1,
    REG_CONST = 2,
    REG_ADDR = 3,
    REG_RASTOUT = 4,
    REG_ATTROUT = 5,
    REG_TEXCRDOUT = 6,
};
enum : uint16_t { RASTOUT_POS = 0, RASTOUT_FOG = 1, RASTOUT_PTS = 2 };

constexpr DWORD kVersion11 = 0xFFFE0101;
constexpr DWORD kVersion20 = 0xFFFE0200;
constexpr DWORD kVersion2x = 0xFFFE0201;
constexpr DWORD kEndToken = 0x0000FFFF;
constexpr int kInputRegisters = 16;
constexpr int kConstRegisters = 256;

struct Operand {
    uint8_t type = REG_TEMP;
    uint16_t num = 0;
    uint8_t mask = 0xF;                // destination: bit k writes component k
    uint8_t swizzle[4] = {0, 1, 2, 3}; // source: component read for x, y, z, w
    bool negate = false;
    bool relative = false; // source: c[a0.<relComponent> + num]
    uint8_t relComponent = 0;
};

struct Instruction {
    uint16_t opcode = OP_NOP;
    bool saturate = false;
    bool hasDst = false;
    Operand dst;
    Operand src[3];
    uint8_t srcCount = 0;
    uint8_t usage = 0, usageIndex = 0; // dcl
    float value[4] = {};               // def
    int line = 0;                      // text line, 0 when decoded from tokens
};

struct Program {
    DWORD version = 0;
    std::vector<Instruction> code;
};

struct OpInfo {
    const char* name;
    uint16_t opcode;
    uint8_t srcCount;
    uint8_t minMajor; // first shader major version that has it
    uint8_t slots1;   // instruction slots on vs_1_1
    uint8_t slots2;   // instruction slots on vs_2_0 and vs_2_x
};

const OpInfo* FindOp(std::string_view lowerName);
const OpInfo* FindOp(uint16_t opcode);
bool IsFlowControlName(std::string_view lowerName);
// "position", "texcoord", ...; null for a usage code this layer does not know.
const char* UsageName(uint8_t usage);
int FindUsage(std::string_view lowerName); // -1 when unknown
inline int Major(DWORD version) {
    return int((version >> 8) & 0xFF);
}
const char* VersionName(DWORD version); // null for anything but the three

// Rows read from the second source by a matrix macro, 0 for other opcodes.
int MatrixRows(uint16_t opcode);

// The rules of one shader version, fed instruction by instruction.
class Validator {
  public:
    explicit Validator(DWORD version);
    bool Check(const Instruction& in, std::string* error);
    bool Finish(std::string* error);
    int TempRegisters() const { return temps_; }

  private:
    bool CheckDst(const Instruction& in, std::string* error);
    bool CheckSrc(const Instruction& in, int index, std::string* error);

    int major_;
    int temps_;
    int maxSlots_;
    int slots_ = 0;
    bool seenCode_ = false;
    uint32_t declaredInputs_ = 0;
    std::vector<uint16_t> declaredUsages_; // usage << 8 | index
};

// Encodes a validated program as tokens (version first, end token last).
void Encode(const Program& program, std::vector<DWORD>* tokens);

// Decodes and validates tokens[0 .. maxWords). *wordsUsed gets the length up
// to and including the end token.
bool Decode(const DWORD* tokens, size_t maxWords, Program* program, size_t* wordsUsed,
            std::string* error);

std::string Disassemble(const Program& program);

} // namespace tvd3d9::vs
