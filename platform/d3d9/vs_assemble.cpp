// Vertex-shader assembly text to tokens, and the buffer object that carries
// the result. The text is parsed line by line into the decoded form, every
// instruction is put through the same Validator the token reader uses, and
// only a program that passed all of it is encoded.
#include "platform/d3d9/d3dx9.h"
#include "platform/d3d9/vs_shader.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tvd3d9::vs;

// Reference-counted byte block handed out as an ID3DXBuffer; it starts with one reference, owned
// by whoever created it, and the Release that drops the count to zero deletes it.
class Buffer final : public ID3DXBuffer {
  public:
    // The vector value-initialises its bytes, so D3DXCreateBuffer hands back NumBytes zeroed
    // bytes.
    explicit Buffer(size_t size) : bytes_(size) {}
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        // Once the count reaches zero the object is gone, so only the local copy of the count may
        // be returned.
        if (left == 0) delete this;
        return left;
    }
    LPVOID STDMETHODCALLTYPE GetBufferPointer() override {
        // A zero-size buffer reports a null pointer rather than an address inside an empty vector.
        return bytes_.empty() ? nullptr : bytes_.data();
    }
    DWORD STDMETHODCALLTYPE GetBufferSize() override { return DWORD(bytes_.size()); }

  private:
    std::vector<unsigned char> bytes_;
    std::atomic<ULONG> refs_{1};
};

// Returns null when allocation fails; callers report that as out of memory, or leave the error
// pointer null when the buffer was meant to hold error text.
Buffer* MakeBuffer(const void* data, size_t size) {
    Buffer* buffer = new (std::nothrow) Buffer(size);
    // The size test is needed because a zero-size buffer's pointer is null, and memcpy must not be
    // given it.
    if (buffer && size) std::memcpy(buffer->GetBufferPointer(), data, size);
    return buffer;
}

// Strips only spaces and tabs; Assemble has already dropped a carriage return at the end of a
// line.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// ASCII-only lowercasing is enough because Assemble refuses every byte other than tab and
// printable ASCII.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal register number or offset; bounded so nothing overflows.
bool ParseNumber(std::string_view s, unsigned* out) {
    // Six digits at most keep the value at or below 999999, so the loop cannot wrap; callers then
    // apply their own limits such as 15 or 0x7FF.
    if (s.empty() || s.size() > 6) return false;
    unsigned v = 0;
    for (char c : s) {
        if (!IsDigit(c)) return false;
        v = v * 10 + unsigned(c - '0');
    }
    *out = v;
    return true;
}

// Maps a component letter to 0-3 and accepts the colour letters r, g, b and a in place of x, y, z
// and w; -1 marks any other character.
int ComponentIndex(char c) {
    switch (c) {
    case 'x':
    case 'r':
        return 0;
    case 'y':
    case 'g':
        return 1;
    case 'z':
    case 'b':
        return 2;
    case 'w':
    case 'a':
        return 3;
    default:
        return -1;
    }
}

// Holds the version, the validator and the decoded program in members while Assemble feeds it one
// line at a time; Fail writes the reason into the caller's string, prefixed with the current line
// number.
class Parser {
  public:
    explicit Parser(std::string* error) : error_(error) {}

    bool Assemble(const char* text, size_t length, std::vector<DWORD>* tokens);

  private:
    bool Fail(const std::string& reason) {
        *error_ = "line " + std::to_string(line_) + ": " + reason;
        return false;
    }
    bool Line(std::string_view code);
    bool Register(std::string_view s, Operand* op);
    bool ConstIndex(std::string_view inner, Operand* op);
    bool Dst(std::string_view s, Operand* op);
    bool Src(std::string_view s, Operand* op);

    std::string* error_;
    int line_ = 0;
    Program program_;
    // Stays null until a version line is read; Line uses it to require the version first, and
    // Assemble uses it to report a text that never had one.
    Validator* validator_ = nullptr;
    // Starts as a vs_1_1 validator and is replaced once the version line names the real version.
    Validator validatorStorage_{kVersion11};
};

bool Parser::Assemble(const char* text, size_t length, std::vector<DWORD>* tokens) {
    bool inBlockComment = false;
    size_t pos = 0;
    line_ = 0;
    while (pos < length || (pos == length && line_ == 0)) {
        ++line_;
        size_t end = pos;
        while (end < length && text[end] != '\n')
            ++end;
        std::string code;
        for (size_t i = pos; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (inBlockComment) {
                if (c == '*' && i + 1 < end && text[i + 1] == '/') {
                    inBlockComment = false;
                    ++i;
                }
                continue;
            }
            // ';' and '//' end the line; text inside an open block comment never reaches this
            // test, so a ';' there does not end anything.
            if (c == ';' || (c == '/' && i + 1 < end && text[i + 1] == '/')) break;
            if (c == '/' && i + 1 < end && text[i + 1] == '*') {
                inBlockComment = true;
                ++i;
                code += ' ';
                continue;
            }
            // Only a carriage return directly before the newline is dropped, which accepts CRLF
            // text; a carriage return anywhere else falls through to the character check below.
            if (c == '\r' && i + 1 == end) break;
            // Only tab and printable ASCII are allowed; any other byte, NUL included, ends
            // assembly with the byte's hex value in the message.
            if (c != '\t' && (c < 0x20 || c >= 0x7F)) {
                char reason[64];
                std::snprintf(reason, sizeof reason, "unexpected character (byte 0x%02X)", c);
                return Fail(reason);
            }
            code += char(c);
        }
        if (!Line(Trim(code))) return false;
        // For a last line with no newline this steps past length and ends the loop; a text ending
        // in a newline stops here too, without an extra empty line.
        pos = end + 1;
    }
    if (inBlockComment) return Fail("unterminated /* comment");
    if (!validator_) {
        line_ = 1;
        return Fail("missing version line (vs_1_1, vs_2_0 or vs_2_x)");
    }
    std::string reason;
    // Finish checks the slot total once more after the last line.
    if (!validator_->Finish(&reason)) return Fail(reason);
    // Encode is reached only after every line passed the validator and the slot total was checked.
    Encode(program_, tokens);
    return true;
}

bool Parser::Line(std::string_view code) {
    if (code.empty()) return true;
    if (code.front() == '#') return Fail("preprocessor directives are not supported");

    size_t nameEnd = 0;
    while (nameEnd < code.size() && code[nameEnd] != ' ' && code[nameEnd] != '\t')
        ++nameEnd;
    // The mnemonic is everything before the first blank, lowercased, so "MOV" and "mov" match;
    // rest keeps its case for the operand parsers.
    const std::string name = Lower(code.substr(0, nameEnd));
    const std::string_view rest = Trim(code.substr(nameEnd));

    // The first non-empty line must be the version; a name starting with vs_ or ps_ for any other
    // version gets its own message.
    if (!validator_) {
        DWORD version = 0;
        if (name == "vs_1_1")
            version = kVersion11;
        else if (name == "vs_2_0")
            version = kVersion20;
        else if (name == "vs_2_x")
            version = kVersion2x;
        if (!version) {
            if (name.rfind("vs_", 0) == 0 || name.rfind("ps_", 0) == 0)
                return Fail("unsupported shader version '" + name + "'");
            return Fail("missing version line (vs_1_1, vs_2_0 or vs_2_x)");
        }
        if (!rest.empty()) return Fail("unexpected text after the version");
        program_.version = version;
        // The validator is rebuilt for the declared version, so register and slot limits match
        // that version.
        validatorStorage_ = Validator(version);
        validator_ = &validatorStorage_;
        return true;
    }
    if (name == "vs_1_1" || name == "vs_2_0" || name == "vs_2_x")
        return Fail("a second version line");

    // Operands, split at commas; brackets never hold one.
    std::vector<std::string_view> operands;
    if (!rest.empty()) {
        size_t start = 0;
        // The loop runs up to i == size so the text after the last comma becomes an operand too;
        // "mov r0," gives an empty last operand and fails.
        for (size_t i = 0; i <= rest.size(); ++i) {
            if (i == rest.size() || rest[i] == ',') {
                const std::string_view op = Trim(rest.substr(start, i - start));
                if (op.empty()) return Fail("missing operand");
                operands.push_back(op);
                start = i + 1;
            }
        }
    }

    Instruction in;
    in.line = line_;
    if (name.rfind("dcl_", 0) == 0) {
        // Trailing digits become the usage index: "dcl_texcoord3" gives usage "texcoord" and index
        // 3, and "dcl_normal" gives index 0.
        std::string usage = name.substr(4);
        size_t digits = usage.size();
        while (digits > 0 && IsDigit(usage[digits - 1]))
            --digits;
        unsigned index = 0;
        if (digits < usage.size() && !ParseNumber(std::string_view(usage).substr(digits), &index))
            return Fail("bad usage index");
        const int code = FindUsage(usage.substr(0, digits));
        if (code < 0) return Fail("unknown declaration '" + name + "'");
        if (index > 15) return Fail("usage index is out of range (0-15)");
        if (operands.size() != 1) return Fail("dcl takes one register");
        in.opcode = OP_DCL;
        in.usage = uint8_t(code);
        in.usageIndex = uint8_t(index);
        in.hasDst = true;
        if (!Dst(operands[0], &in.dst)) return false;
    } else if (name == "def") {
        if (operands.size() != 5) return Fail("def takes a register and four values");
        in.opcode = OP_DEF;
        in.hasDst = true;
        if (!Dst(operands[0], &in.dst)) return false;
        if (in.dst.mask != 0xF) return Fail("def takes no write mask");
        for (int i = 0; i < 4; ++i) {
            std::string_view v = operands[size_t(i) + 1];
            // std::from_chars does not accept a leading '+', so one is removed here; the number
            // must fill the whole operand, so "1.0f" is refused.
            if (!v.empty() && v.front() == '+') v.remove_prefix(1);
            float f = 0.0f;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
            if (v.empty() || ec != std::errc() || end != v.data() + v.size())
                return Fail("bad number '" + std::string(operands[size_t(i) + 1]) + "'");
            in.value[i] = f;
        }
    } else {
        std::string op = name;
        // "_sat" is removed before the table lookup, so "mov_sat" finds mov with saturate set;
        // whether that is allowed is left to the validator.
        if (op.size() > 4 && op.compare(op.size() - 4, 4, "_sat") == 0) {
            in.saturate = true;
            op.resize(op.size() - 4);
        }
        const OpInfo* info = FindOp(op);
        if (!info) {
            // Flow-control names are listed only to give a clearer error; they never assemble.
            if (IsFlowControlName(op)) return Fail("flow control ('" + op + "') is not supported");
            return Fail("unknown instruction '" + name + "'");
        }
        in.opcode = info->opcode;
        // nop alone has no destination, and with its zero sources it takes no operands.
        in.hasDst = info->opcode != OP_NOP;
        in.srcCount = info->srcCount;
        const size_t want = (in.hasDst ? 1u : 0u) + info->srcCount;
        if (operands.size() != want)
            return Fail(std::string(info->name) + " takes " + std::to_string(want) + " operands");
        if (in.hasDst && !Dst(operands[0], &in.dst)) return false;
        for (int i = 0; i < in.srcCount; ++i)
            if (!Src(operands[size_t(i) + 1], &in.src[i])) return false;
    }
    std::string reason;
    // Every instruction goes through the same Validator::Check that Decode uses, in source order,
    // so the dcl-before-code rule and slot counting follow line order.
    if (!validator_->Check(in, &reason)) return Fail(reason);
    program_.code.push_back(in);
    return true;
}

// Adds up the '+'-separated terms of a bracketed constant index and allows one a0 component term:
// "a0.x + 4 + 2" gives a relative index of 6 on a0.x. The sum is checked after each term, so it
// stays within 0x7FF.
bool Parser::ConstIndex(std::string_view inner, Operand* op) {
    unsigned sum = 0;
    bool haveAddress = false;
    size_t start = 0;
    for (size_t i = 0; i <= inner.size(); ++i) {
        if (i < inner.size() && inner[i] != '+') continue;
        const std::string term = Lower(Trim(inner.substr(start, i - start)));
        start = i + 1;
        unsigned n = 0;
        // Terms are already lowercased, and an a0 term is exactly four characters, such as "a0.y".
        if (term.size() == 4 && term.compare(0, 3, "a0.") == 0 && ComponentIndex(term[3]) >= 0) {
            if (haveAddress) return Fail("only one a0 term is allowed in an index");
            haveAddress = true;
            op->relative = true;
            op->relComponent = uint8_t(ComponentIndex(term[3]));
        } else if (ParseNumber(term, &n)) {
            sum += n;
            if (sum > 0x7FF) return Fail("constant index is out of range");
        } else {
            return Fail("bad constant index '" + std::string(inner) + "'");
        }
    }
    op->num = uint16_t(sum);
    return true;
}

// Parses a register name after resetting op, so no earlier field survives; "c5" and "c[5]" give
// the same constant register, and only the bracketed form may carry an a0 term.
bool Parser::Register(std::string_view s, Operand* op) {
    const std::string lower = Lower(s);
    *op = Operand();
    if (lower.size() >= 2 && lower[0] == 'c' && lower[1] == '[') {
        if (lower.back() != ']') return Fail("missing ']' in '" + std::string(s) + "'");
        op->type = REG_CONST;
        // Taking lower.size() - 3 characters from offset 2 drops "c[" and the closing ']', leaving
        // only the index text.
        return ConstIndex(std::string_view(lower).substr(2, lower.size() - 3), op);
    }
    if (lower == "a0") {
        op->type = REG_ADDR;
        return true;
    }
    if (lower == "opos" || lower == "ofog" || lower == "opts") {
        op->type = REG_RASTOUT;
        op->num = lower == "opos" ? RASTOUT_POS : lower == "ofog" ? RASTOUT_FOG : RASTOUT_PTS;
        return true;
    }
    std::string_view digits;
    if (lower.rfind("od", 0) == 0) {
        op->type = REG_ATTROUT;
        digits = std::string_view(lower).substr(2);
    } else if (lower.rfind("ot", 0) == 0) {
        op->type = REG_TEXCRDOUT;
        digits = std::string_view(lower).substr(2);
    } else if (!lower.empty() && (lower[0] == 'r' || lower[0] == 'v' || lower[0] == 'c')) {
        op->type = lower[0] == 'r' ? REG_TEMP : lower[0] == 'v' ? REG_INPUT : REG_CONST;
        digits = std::string_view(lower).substr(1);
    } else {
        return Fail("unknown register '" + std::string(s) + "'");
    }
    unsigned n = 0;
    if (!ParseNumber(digits, &n)) return Fail("unknown register '" + std::string(s) + "'");
    // 0x7FF is the largest number that fits the 11-bit register field RegisterBits writes.
    if (n > 0x7FF) return Fail("register number is out of range in '" + std::string(s) + "'");
    op->num = uint16_t(n);
    return true;
}

// Splits "reg.suffix" at the dot that follows any bracketed index.
void SplitSuffix(std::string_view s, std::string_view* reg, std::string_view* suffix) {
    const size_t bracket = s.rfind(']');
    // Searching from the last ']' keeps the dot inside "c[a0.x + 1].y" from splitting the
    // brackets: reg becomes "c[a0.x + 1]" and suffix becomes "y".
    const size_t dot = s.find('.', bracket == std::string_view::npos ? 0 : bracket);
    // With no dot the suffix is a null view; callers tell that apart from "r0.", whose empty
    // suffix is non-null and is refused.
    if (dot == std::string_view::npos) {
        *reg = s;
        *suffix = {};
    } else {
        *reg = Trim(s.substr(0, dot));
        *suffix = s.substr(dot + 1);
    }
}

// Parses a destination, a register and an optional write mask; without a mask the operand keeps
// the mask that Operand() gives it.
bool Parser::Dst(std::string_view s, Operand* op) {
    if (!s.empty() && s.front() == '-') return Fail("a destination cannot be negated");
    std::string_view reg, suffix;
    SplitSuffix(s, &reg, &suffix);
    if (!Register(reg, op)) return false;
    if (op->relative) return Fail("relative addressing is not allowed on a destination");
    if (suffix.data()) {
        const std::string mask = Lower(suffix);
        if (mask.empty() || mask.size() > 4) return Fail("bad write mask '." + mask + "'");
        uint8_t bits = 0;
        int last = -1;
        // Components must appear in rising order with no repeats: ".xz" gives 0x5, while ".zx" and
        // ".xx" are refused.
        for (char c : mask) {
            const int k = ComponentIndex(c);
            if (k < 0 || k <= last) return Fail("bad write mask '." + mask + "'");
            bits |= uint8_t(1 << k);
            last = k;
        }
        op->mask = bits;
    }
    return true;
}

// Parses a source: an optional '-', a register and an optional swizzle, with the sign stored after
// Register has reset the operand.
bool Parser::Src(std::string_view s, Operand* op) {
    bool negate = false;
    if (!s.empty() && s.front() == '-') {
        negate = true;
        s = Trim(s.substr(1));
    }
    std::string_view reg, suffix;
    SplitSuffix(s, &reg, &suffix);
    if (!Register(reg, op)) return false;
    op->negate = negate;
    if (suffix.data()) {
        const std::string swizzle = Lower(suffix);
        if (swizzle.empty() || swizzle.size() > 4) return Fail("bad swizzle '." + swizzle + "'");
        for (size_t i = 0; i < 4; ++i) {
            // A short swizzle repeats its last letter: ".xy" becomes x, y, y, y, and ".z" becomes
            // z, z, z, z.
            const int k = ComponentIndex(swizzle[i < swizzle.size() ? i : swizzle.size() - 1]);
            if (k < 0) return Fail("bad swizzle '." + swizzle + "'");
            op->swizzle[i] = uint8_t(k);
        }
    }
    return true;
}

} // namespace

// Returns a zero-filled buffer of NumBytes bytes that the caller owns through its one reference.
HRESULT WINAPI D3DXCreateBuffer(DWORD NumBytes, LPD3DXBUFFER* ppBuffer) {
    if (!ppBuffer) return D3DERR_INVALIDCALL;
    *ppBuffer = nullptr;
    Buffer* buffer = new (std::nothrow) Buffer(NumBytes);
    if (!buffer) return E_OUTOFMEMORY;
    *ppBuffer = buffer;
    return D3D_OK;
}

HRESULT WINAPI D3DXAssembleShader(LPCSTR pSrcData, UINT SrcDataLen, const D3DXMACRO* pDefines,
                                  LPD3DXINCLUDE pInclude, DWORD Flags, LPD3DXBUFFER* ppShader,
                                  LPD3DXBUFFER* ppErrorMsgs) {
    (void)pInclude;
    (void)Flags;
    if (ppShader) *ppShader = nullptr;
    if (ppErrorMsgs) *ppErrorMsgs = nullptr;
    auto failWith = [&](HRESULT hr, const std::string& message) {
        // The error buffer counts the terminating NUL, so its contents can be read as a C string.
        if (ppErrorMsgs) *ppErrorMsgs = MakeBuffer(message.c_str(), message.size() + 1);
        return hr;
    };
    // A null text is allowed only with length zero; it is then treated as empty text, which fails
    // for lack of a version line.
    if (!ppShader || (!pSrcData && SrcDataLen)) return failWith(D3DERR_INVALIDCALL, "no text\n");
    // An empty macro list, whose first entry has a null Name, is accepted; any defined macro is
    // refused.
    if (pDefines && pDefines->Name)
        return failWith(D3DERR_INVALIDCALL, "macro definitions are not supported\n");

    // A length that counts the terminating NUL (sizeof a literal) is common;
    // NULs at the very end are dropped, any other NUL is an error.
    while (SrcDataLen > 0 && pSrcData[SrcDataLen - 1] == '\0')
        --SrcDataLen;

    std::string error;
    std::vector<DWORD> tokens;
    Parser parser(&error);
    if (!parser.Assemble(pSrcData ? pSrcData : "", SrcDataLen, &tokens))
        return failWith(D3DXERR_INVALIDDATA, error + "\n");
    // The shader buffer holds the encoded DWORD tokens, ending with the end token that Encode
    // appends.
    Buffer* buffer = MakeBuffer(tokens.data(), tokens.size() * sizeof(DWORD));
    if (!buffer) return failWith(E_OUTOFMEMORY, "out of memory\n");
    *ppShader = buffer;
    return D3D_OK;
}

namespace tvd3d9 {

// Decodes and validates into a throwaway program; on success wordsUsed counts the end token too.
bool ValidateVertexShaderTokens(const DWORD* tokens, size_t maxWords, size_t* wordsUsed,
                                std::string* error) {
    vs::Program program;
    return vs::Decode(tokens, maxWords, &program, wordsUsed, error);
}

bool DisassembleVertexShader(const DWORD* tokens, size_t maxWords, std::string* text,
                             std::string* error) {
    vs::Program program;
    // Disassembly runs only on a stream that decoded and validated; text may be null when only the
    // check is wanted.
    if (!vs::Decode(tokens, maxWords, &program, nullptr, error)) return false;
    if (text) *text = vs::Disassemble(program);
    return true;
}

} // namespace tvd3d9
