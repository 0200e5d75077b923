// The assembler's contract: success exactly for text valid for its version
// line, the standard token words, a token reader that agrees with it, and
// no crash or overrun on any input.
#include "platform/d3d9/d3dx9.h"
#include "tests/platform/d3d9/shader_texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Holds one assembly's outcome. hr starts as E_FAIL, so a result that is never filled in reads as
// a failure. The token words and the error text are copies that outlive the released buffers.
struct Assembled {
    HRESULT hr = E_FAIL;
    std::vector<DWORD> tokens;
    std::string error;
};

// Assembles with optimisation skipped, copies out the words and the message, and releases both
// buffers. It also checks that success and failure each come with exactly one of the two buffers.
Assembled Assemble(const std::string& text) {
    Assembled out;
    LPD3DXBUFFER shader = nullptr;
    LPD3DXBUFFER errors = nullptr;
    // The length comes from the string, not from a terminator, so texts with embedded NUL bytes
    // reach the assembler whole.
    out.hr = D3DXAssembleShader(text.data(), UINT(text.size()), nullptr, nullptr,
                                D3DXSHADER_SKIPOPTIMIZATION, &shader, &errors);
    if (shader) {
        const DWORD* words = static_cast<const DWORD*>(shader->GetBufferPointer());
        // Dividing the byte size by sizeof(DWORD) drops any partial trailing word; the reader's
        // consumed count is compared against this count later.
        out.tokens.assign(words, words + shader->GetBufferSize() / sizeof(DWORD));
        // A release count of zero shows the caller held the only reference to the shader buffer.
        EXPECT_EQ(shader->Release(), 0u);
    }
    if (errors) {
        // Copies up to the first NUL of the error buffer; the rejection cases then look for the
        // "line N: " prefix and a reason fragment in this text.
        out.error = static_cast<const char*>(errors->GetBufferPointer());
        errors->Release();
    }
    // Success must carry a shader buffer and no error buffer, and failure the reverse. These two
    // checks pin that pairing for every call made through this helper.
    EXPECT_EQ(SUCCEEDED(out.hr), shader != nullptr);
    EXPECT_EQ(SUCCEEDED(out.hr), errors == nullptr);
    return out;
}

// Concatenates n copies of line, so a body can be built right at or one past a slot limit. An n of
// zero or less gives an empty string.
std::string Repeat(const std::string& line, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += line;
    return s;
}

// ---- Accepted and rejected texts --------------------------------------------

TEST(D3DXAssembleShader, AcceptsValidTextForEachVersion) {
    // Each text must assemble, and the token reader must then accept the words and consume all of
    // them. That way the assembler never emits words past the end that the reader would silently
    // skip.
    const std::string accepted[] = {
        kSkinned20,
        kSkinned11,
        kTangent2x,
        // Lexical freedom: case, comments, blank lines, CRLF, tabs, rgba
        // swizzles, the plain cN form and defs.
        "VS_1_1 // version\r\n\r\n; a comment line\n"
        "dcl_position v0\n\tDEF c7, 1.0, -0.5, +2e3, 0\n"
        "/* block\n comment */ m4x4 oPos, v0, c0\n"
        "mov oD1.rgb, c7.abgr\n",
        // Every opcode each version has.
        "vs_1_1\ndcl_position0 v0\nnop\nsub r0, v0, c[1]\nmin r1, r0, c[1]\n"
        "sge r2, r0, r1\nexp r3, r0.x\nlog r3, r0.y\nlogp r3.w, r0.z\nlit r4, r0\n"
        "dst r5, r0, r1\nfrc r6.xy, r0\nfrc r6.y, r0\nm3x4 r7, r0, c[4]\nm3x2 r8.xy, r0, c[8]\n"
        "mov oPos, r0\nmov oPts.x, r0.x\n",
        "vs_2_0\ndcl_position0 v0\nabs r0, v0\ncrs r1.xyz, r0, v0\nlrp r2, r0, r1, c[0]\n"
        "nrm r3, r0\npow r4, r0.x, c[1].y\nsgn r5, r0, r6, r7\nsincos r8.xy, r0.x, c[2], c[3]\n"
        "frc r9, r0\nexpp r10, r0.x\nmova a0.yw, r0\nmov oPos, c[a0.w + 3]\n",
        // Limits: the last register of each file, and the slot limits.
        "vs_1_1\ndcl_texcoord15 v15\nmov r11, v15\nmov oT7, c[255]\nmov oD1, r11\n",
        "vs_1_1\ndcl_position0 v0\n" + Repeat("mov r0, v0\n", 128),
        "vs_2_0\ndcl_position0 v0\n" + Repeat("mov r0, v0\n", 256),
        "vs_1_1\ndcl_position0 v0\n" + Repeat("m4x4 r0, v0, c[0]\n", 32),
    };
    for (const std::string& text : accepted) {
        const Assembled a = Assemble(text);
        EXPECT_EQ(a.hr, D3D_OK) << text << "\n" << a.error;
        // used receives how many words the reader consumed through the end token. Comparing it
        // with the full count catches a stream that ends early or carries extra words.
        size_t used = 0;
        std::string why;
        EXPECT_TRUE(
            tvd3d9::ValidateVertexShaderTokens(a.tokens.data(), a.tokens.size(), &used, &why))
            << text << why;
        EXPECT_EQ(used, a.tokens.size());
    }
}

TEST(D3DXAssembleShader, RejectsInvalidTextNamingLineAndReason) {
    // One rejection: the text, the one-based line the message must start with, and a fragment that
    // must appear somewhere in the message.
    struct Case {
        std::string text;
        int line;
        const char* reason; // a fragment of the message
    };
    const std::string dcl = "dcl_position0 v0\ndcl_normal0 v3\n"; // lines 2 and 3
    const Case cases[] = {
        {"", 1, "missing version"},
        {"mov r0, v0\n", 1, "missing version"},
        {"vs_3_0\n", 1, "unsupported shader version"},
        {"ps_2_0\n", 1, "unsupported shader version"},
        {"vs_1_1 extra\n", 1, "after the version"},
        {"vs_1_1\nvs_1_1\n", 2, "second version"},
        // Version rules for a0.
        {"vs_1_1\n" + dcl + "mova a0.x, v0.x\n", 4, "vs_2_0"},
        {"vs_2_0\n" + dcl + "mov a0.x, v0.x\n", 4, "mova"},
        {"vs_1_1\n" + dcl + "mov a0.y, v0.x\n", 4, "a0.x"},
        {"vs_1_1\n" + dcl + "m4x3 r3.xyz, v0, c[a0.y + 7]\n", 4, "a0.x"},
        {"vs_2_0\n" + dcl + "add a0.x, v0, c[0]\n", 4, "a0"},
        {"vs_2_0\n" + dcl + "mov r0, a0\n", 4, "relative addressing"},
        // Register files.
        {"vs_1_1\ndcl_position0 v16\n", 2, "v16"},
        {"vs_2_0\n" + dcl + "mov r12, v0\n", 4, "r12"},
        {"vs_2_x\n" + dcl + "mov r32, v0\n", 4, "r32"},
        {"vs_2_0\n" + dcl + "mov oT8, v0\n", 4, "oT8"},
        {"vs_2_0\n" + dcl + "mov oD2, v0\n", 4, "oD2"},
        {"vs_2_0\n" + dcl + "mov r0, c[256]\n", 4, "c256"},
        {"vs_2_0\n" + dcl + "m4x4 oPos, v0, c[253]\n", 4, "c256"},
        {"vs_2_0\n" + dcl + "mov r0, c[a0.x + 300]\n", 4, "c300"},
        {"vs_2_0\n" + dcl + "mov v0, r0\n", 4, "input registers cannot be written"},
        {"vs_2_0\n" + dcl + "mov c[0], r0\n", 4, "constant registers cannot be written"},
        {"vs_2_0\n" + dcl + "mov r0, oPos\n", 4, "cannot be read"},
        {"vs_2_0\n" + dcl + "mov r0, v1\n", 4, "not declared"},
        {"vs_2_0\n" + dcl + "mov r0, q1\n", 4, "unknown register"},
        // Declarations.
        {"vs_2_0\n" + dcl + "dcl_color0 v0\n", 4, "v0 is declared twice"},
        {"vs_2_0\n" + dcl + "dcl_normal0 v4\n", 4, "declared twice"},
        {"vs_2_0\n" + dcl + "mov r0, v0\ndcl_color0 v4\n", 5, "before the first"},
        {"vs_2_0\ndcl_colour0 v4\n", 2, "unknown declaration"},
        {"vs_2_0\ndcl_texcoord16 v4\n", 2, "out of range"},
        // Read ports.
        {"vs_2_0\n" + dcl + "add r0, v0, v3\n", 4, "one input register"},
        {"vs_2_0\n" + dcl + "add r0, c[1], c[2]\n", 4, "one constant register"},
        {"vs_2_0\n" + dcl + "add r0, c[1], c[a0.x + 1]\n", 4, "one constant register"},
        // Operand rules.
        {"vs_1_1\n" + dcl + "rcp r0, v0\n", 4, "single-component"},
        {"vs_2_0\n" + dcl + "rsq r0, v0.xy\n", 4, "single-component"},
        {"vs_2_0\n" + dcl + "expp r0, v0.xyzw\n", 4, "single-component"},
        {"vs_2_0\n" + dcl + "m4x3 r3, v0, c[0]\n", 4, "m4x3 writes .xyz"},
        {"vs_2_0\n" + dcl + "m4x4 r0, r0, c[0]\n", 4, "vector operand"},
        {"vs_2_0\n" + dcl + "m4x4 r9, r0, r8\n", 4, "part of the matrix"},
        {"vs_2_0\n" + dcl + "m3x3 r0.xyz, v0, -c[0]\n", 4, "matrix operand"},
        {"vs_1_1\n" + dcl + "frc r0, v0\n", 4, "frc"},
        {"vs_1_1\n" + dcl + "sincos r0.xy, v0.x, c[0], c[1]\n", 4, "vs_2_0"},
        {"vs_2_0\n" + dcl + "sincos r0, v0.x, c[0], c[1]\n", 4, "sincos writes"},
        {"vs_2_0\n" + dcl + "mov_sat r0, v0\n", 4, "_sat"},
        {"vs_2_0\n" + dcl + "mov r0.yx, v0\n", 4, "write mask"},
        {"vs_2_0\n" + dcl + "mov r0.xq, v0\n", 4, "write mask"},
        {"vs_2_0\n" + dcl + "mov r0, v0.xyzwx\n", 4, "swizzle"},
        {"vs_2_0\n" + dcl + "mov -r0, v0\n", 4, "negated"},
        {"vs_2_0\n" + dcl + "add r0, v0\n", 4, "takes 3 operands"},
        {"vs_2_0\n" + dcl + "add r0, , v0\n", 4, "missing operand"},
        {"vs_2_0\n" + dcl + "foo r0, v0\n", 4, "unknown instruction"},
        {"vs_2_0\n" + dcl + "rep i0\n", 4, "flow control"},
        {"vs_2_0\n" + dcl + "mov r0, c[a0.x + a0.y]\n", 4, "one a0 term"},
        {"vs_2_0\n" + dcl + "mov r0, c[a0.x + 1\n", 4, "missing ']'"},
        {"vs_2_0\n" + dcl + "def c0, 1, 2, 3\n", 4, "four values"},
        {"vs_2_0\n" + dcl + "def c0, 1, 2, 3, x\n", 4, "bad number"},
        {"vs_2_0\n#define X 1\n", 2, "preprocessor"},
        {"vs_2_0\n/* never closed\n", 2, "unterminated"},
        {std::string("vs_2_0\nmov r0,\0 v0\n", 19), 2, "byte 0x00"},
        {"vs_2_0\nmov r0, v0 \xC3\xA9\n", 2, "byte 0xC3"},
        // Slot limits: 129 slots on vs_1_1, 257 on vs_2_0; macros count
        // their expansion.
        {"vs_1_1\ndcl_position0 v0\n" + Repeat("mov r0, v0\n", 129), 131, "too many"},
        {"vs_2_0\ndcl_position0 v0\n" + Repeat("mov r0, v0\n", 257), 259, "too many"},
        {"vs_1_1\ndcl_position0 v0\n" + Repeat("exp r0, v0.x\n", 13), 15, "too many"},
    };
    for (const Case& c : cases) {
        const Assembled a = Assemble(c.text);
        // Every text rejection must return D3DXERR_INVALIDDATA, not just any failure code; bad
        // arguments get D3DERR_INVALIDCALL instead, as the argument test shows.
        EXPECT_EQ(a.hr, D3DXERR_INVALIDDATA) << c.text;
        // rfind with start position 0 can only match at the beginning, so this checks that the
        // message begins with "line N: ". The reason fragment may appear anywhere after it.
        EXPECT_EQ(a.error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u)
            << c.text << "\n=> " << a.error;
        EXPECT_NE(a.error.find(c.reason), std::string::npos) << c.text << "\n=> " << a.error;
    }
}

// A geometry with nine texture sets makes the generator write registers past
// the files; the shader must fail so that a null is cached for it.
TEST(D3DXAssembleShader, NineTextureSetsAreRejected) {
    // Eight texture sets, declared in v5 through v12 and copied to oT0 through oT7, make the
    // largest shader of this shape that must still assemble.
    std::string eight = "vs_2_0\ndcl_position0 v0\n";
    for (int k = 0; k < 8; ++k)
        eight += "dcl_texcoord" + std::to_string(k) + " v" + std::to_string(k + 5) + "\n";
    eight += "m4x4 oPos.xyzw, v0, c[0]\n";
    for (int k = 0; k < 8; ++k)
        eight += "mov oT" + std::to_string(k) + ".xy, v" + std::to_string(k + 5) + "\n";
    EXPECT_EQ(Assemble(eight).hr, D3D_OK);
    // The ninth set writes oT8, one past the output file, so the whole shader must fail and the
    // message must name that register.
    const Assembled nine = Assemble(eight + "mov oT8.xy, v12\n");
    EXPECT_EQ(nine.hr, D3DXERR_INVALIDDATA);
    EXPECT_NE(nine.error.find("oT8"), std::string::npos) << nine.error;
    // From twelve sets on, the declarations run past v15.
    EXPECT_EQ(Assemble("vs_2_0\ndcl_texcoord11 v16\n").hr, D3DXERR_INVALIDDATA);
}

TEST(D3DXAssembleShader, BadArgumentsAndMacros) {
    // A non-null placeholder shows whether a refused call clears the output pointer; it is never
    // dereferenced.
    LPD3DXBUFFER shader = reinterpret_cast<LPD3DXBUFFER>(1);
    // With no place to put the shader, the call is refused even though the text is valid.
    EXPECT_EQ(D3DXAssembleShader("vs_1_1\n", 7, nullptr, nullptr, 0, nullptr, nullptr),
              D3DERR_INVALIDCALL);
    EXPECT_EQ(D3DXAssembleShader(nullptr, 5, nullptr, nullptr, 0, &shader, nullptr),
              D3DERR_INVALIDCALL);
    EXPECT_EQ(shader, nullptr);
    // A macro list with any entry before its terminator is refused; only a list holding nothing
    // but the terminator is accepted below.
    const D3DXMACRO macros[] = {{"X", "1"}, {nullptr, nullptr}};
    EXPECT_EQ(D3DXAssembleShader("vs_1_1\n", 7, macros, nullptr, 0, &shader, nullptr),
              D3DERR_INVALIDCALL);
    const D3DXMACRO none[] = {{nullptr, nullptr}};
    ASSERT_EQ(D3DXAssembleShader("vs_1_1\n", 7, none, nullptr, 0, &shader, nullptr), D3D_OK);
    shader->Release();
    // A length that counts the terminating NUL is fine.
    const char literal[] = "vs_1_1\nnop\n";
    // sizeof literal counts the trailing NUL, so the length is one more than the visible
    // characters, and the assembler must accept that final zero byte.
    ASSERT_EQ(D3DXAssembleShader(literal, sizeof literal, nullptr, nullptr, 0, &shader, nullptr),
              D3D_OK);
    shader->Release();
    // The length is authoritative: text past it is never read.
    EXPECT_EQ(D3DXAssembleShader("vs_1_1\nbogus", 7, nullptr, nullptr, 0, &shader, nullptr),
              D3D_OK);
    // Seven bytes covered only "vs_1_1\n", so the call above succeeded as a version-only shader
    // and never parsed the word after it.
    shader->Release();
}

// ---- Token words ------------------------------------------------------------

TEST(D3DXAssembleShader, TokenWordsMatchHandEncoding) {
    // A text and the exact words it must produce. The end word is appended before comparing, so
    // each list stays what the instructions alone encode.
    struct Case {
        const char* text;
        std::vector<DWORD> words; // without the end token
    };
    const Case cases[] = {
        {"vs_1_1\ndcl_position0 v0\ndcl_blendindices0 v2\n"
         "mov a0.x, v2.x\nm4x3 r3.xyz, v0, c[a0.x + 7]\n",
         {0xFFFE0101, 0x0000001F, 0x80000000, 0x900F0000,   // dcl_position0 v0
          0x0000001F, 0x80000002, 0x900F0002,               // dcl_blendindices0 v2
          0x00000001, 0xB0010000, 0x90000002,               // mov a0.x, v2.x
          0x00000015, 0x80070003, 0x90E40000, 0xA0E42007}}, // m4x3 ... c[a0.x + 7]
        {"vs_2_0\ndcl_texcoord1 v6\nmova a0.y, v6.x\nm4x3 r3.xyz, v6, c[a0.y + 7]\n"
         "mad r2, r4.yzxw, r5.zxyw, -r2\nrcp oFog, r0.w\nmov oT0.xy, v6\nmov oD0, c[4]\n"
         "def c1, 1.0, 0.5, -2, 0\n",
         {0xFFFE0200, 0x0200001F, 0x80010005, 0x900F0006, // dcl_texcoord1 v6
          0x0200002E, 0xB0020000, 0x90000006,             // mova a0.y, v6.x
          0x04000015, 0x80070003, 0x90E40006, 0xA0E42007, 0xB0550000, 0x04000004, 0x800F0002,
          0x80C90004, 0x80D20005, 0x81E40002, 0x02000006, 0xC00F0001, 0x80FF0000, // rcp oFog, r0.w
          0x02000001, 0xE0030000, 0x90E40006,                                     // mov oT0.xy, v6
          0x02000001, 0xD00F0000, 0xA0E40004,                                     // mov oD0, c[4]
          0x05000051, 0xA00F0001, 0x3F800000, 0x3F000000, 0xC0000000, 0x00000000}},
        {"vs_2_x\nnop\n", {0xFFFE0201, 0x00000000}},
    };
    for (const Case& c : cases) {
        const Assembled a = Assemble(c.text);
        ASSERT_EQ(a.hr, D3D_OK) << a.error;
        std::vector<DWORD> want = c.words;
        want.push_back(0x0000FFFF);
        // The size is asserted before the loop so the per-word comparison never indexes past
        // either vector; a mismatch reports the word index with both values in hex.
        ASSERT_EQ(a.tokens.size(), want.size()) << c.text;
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(a.tokens[i], want[i]) << c.text << " word " << i << std::hex << " got 0x"
                                            << a.tokens[i] << " want 0x" << want[i];
    }
}

// ---- Round trips --------------------------------------------------------------

TEST(VertexShaderDisassembler, TextTokensTextRoundTrip) {
    // Texts already in the disassembler's own spelling come back unchanged.
    const std::string canonical[] = {
        kSkinned20,
        kSkinned11,
        "vs_2_0\ndcl_position0 v0\ndcl_texcoord3 v8.xy\ndef c7, 1, -0.5, 2000, 0.100000001\n"
        "sincos r1.xy, v0.w, c[7], c[8]\nlit r2, -r1.yzxy\nmova a0.xw, r1\n"
        "m3x2 oT3.xy, v0, c[a0.w + 250]\nmov oPts.x, r2.y\nmov oFog, c[a0.x]\nnop\n",
    };
    // The text is taken by value because its expected form is edited below, while the assembled
    // tokens come from the original spelling.
    for (std::string text : canonical) {
        const Assembled a = Assemble(text);
        // A full write mask is implied.
        for (size_t at; (at = text.find("oPos.xyzw")) != std::string::npos;)
            text.replace(at, 9, "oPos");
        // The oPos replacement above ran after assembling, so only the expected text changed: a
        // line written with oPos.xyzw is expected back with plain oPos.
        ASSERT_EQ(a.hr, D3D_OK) << a.error;
        std::string back, why;
        ASSERT_TRUE(tvd3d9::DisassembleVertexShader(a.tokens.data(), a.tokens.size(), &back, &why))
            << why;
        // Whole texts are compared, so the disassembly's spacing, register spelling and number
        // formatting must match exactly. The def line shows floats printed with enough digits to
        // read back the same float (0.100000001).
        EXPECT_EQ(back, text);
    }
    // Other spellings reach the same tokens through the disassembled text.
    const std::string loose[] = {
        kTangent2x,
        "VS_1_1\ndcl_normal v3\nmov r0.rgba, -v3.xyzw ; note\nmul r1, r0.xxxx, c12.w\n",
    };
    // For spellings that are not canonical only the tokens are compared: the disassembly must
    // reassemble to the same words.
    for (const std::string& text : loose) {
        const Assembled a = Assemble(text);
        ASSERT_EQ(a.hr, D3D_OK) << a.error;
        std::string back;
        ASSERT_TRUE(
            tvd3d9::DisassembleVertexShader(a.tokens.data(), a.tokens.size(), &back, nullptr));
        const Assembled again = Assemble(back);
        ASSERT_EQ(again.hr, D3D_OK) << back << again.error;
        EXPECT_EQ(again.tokens, a.tokens) << back;
    }
}

// ---- The token reader on hostile input ----------------------------------------

TEST(VertexShaderTokenReader, RefusesTruncatedAndCorruptStreams) {
    const Assembled a = Assemble(kSkinned20);
    ASSERT_EQ(a.hr, D3D_OK);
    // Every truncation, in a heap block of exactly that size so any read
    // past it is caught by the address sanitizer.
    for (size_t n = 0; n < a.tokens.size(); ++n) {
        // Allocating at least one element keeps the pointer non-null when n is zero; memcpy of
        // zero bytes then copies nothing, and the reader is told the length is zero.
        std::unique_ptr<DWORD[]> copy(new DWORD[n ? n : 1]);
        std::memcpy(copy.get(), a.tokens.data(), n * sizeof(DWORD));
        std::string why;
        // Every proper prefix, the empty one included, lacks the end token, so each must be
        // refused with a non-empty reason.
        EXPECT_FALSE(tvd3d9::ValidateVertexShaderTokens(copy.get(), n, nullptr, &why)) << n;
        EXPECT_FALSE(why.empty());
    }
    // Trailing words after the end token are not part of the shader.
    std::vector<DWORD> longer = a.tokens;
    longer.push_back(0xDEADBEEF);
    size_t used = 0;
    // Reading stops at the end token, so the appended word is ignored and used equals the original
    // length.
    EXPECT_TRUE(tvd3d9::ValidateVertexShaderTokens(longer.data(), longer.size(), &used, nullptr));
    EXPECT_EQ(used, a.tokens.size());

    // Specific corruptions the reader must refuse.
    auto refuses = [&](size_t word, DWORD value) {
        // Each corruption works on a fresh copy, so every check below changes exactly one word of
        // an otherwise valid stream.
        std::vector<DWORD> bad = a.tokens;
        bad[word] = value;
        return !tvd3d9::ValidateVertexShaderTokens(bad.data(), bad.size(), nullptr, nullptr);
    };
    EXPECT_TRUE(refuses(0, 0xFFFE0300)); // vs_3_0
    EXPECT_TRUE(refuses(0, 0xFFFF0200)); // a pixel shader
    EXPECT_TRUE(refuses(1, 0x0300001F)); // dcl with a wrong length
    EXPECT_TRUE(refuses(1, 0x02000099)); // unknown opcode
    EXPECT_TRUE(refuses(3, 0x900F0010)); // dcl of v16
    EXPECT_TRUE(refuses(3, 0x100F0000)); // parameter without its marker bit
    EXPECT_TRUE(refuses(1, 0x1000001F)); // predicated instruction

    // A comment block is skipped; one that runs past the end is refused.
    std::vector<DWORD> commented = a.tokens;
    // The block goes right after the version word, ahead of the first declaration, and the reader
    // must step over its two payload words.
    commented.insert(commented.begin() + 1, {0x0002FFFE, 0x41414141, 0x42424242});
    EXPECT_TRUE(
        tvd3d9::ValidateVertexShaderTokens(commented.data(), commented.size(), nullptr, nullptr));
    // With the header rewritten, the declared length reaches far past the stream; the reader must
    // refuse rather than skip beyond the buffer.
    commented[1] = 0x7FFFFFFE;
    EXPECT_FALSE(
        tvd3d9::ValidateVertexShaderTokens(commented.data(), commented.size(), nullptr, nullptr));

    // Random corruption: never a crash, and what is accepted disassembles
    // and assembles again.
    std::mt19937 rng(1234);
    // The seed is fixed, so every run flips the same bits and a failure reproduces.
    for (int round = 0; round < 3000; ++round) {
        std::vector<DWORD> bad = a.tokens;
        // One to three single-bit flips per round, each at a random bit of a random word.
        const int flips = 1 + int(rng() % 3);
        for (int f = 0; f < flips; ++f)
            bad[rng() % bad.size()] ^= 1u << (rng() % 32);
        // A heap block of exactly the stream's size lets the address sanitizer catch a read past
        // the last word, which the vector's spare capacity could hide.
        std::unique_ptr<DWORD[]> copy(new DWORD[bad.size()]);
        std::memcpy(copy.get(), bad.data(), bad.size() * sizeof(DWORD));
        std::string text;
        // A refused stream passes as long as nothing crashed. An accepted one must disassemble
        // into text the assembler takes back.
        if (tvd3d9::DisassembleVertexShader(copy.get(), bad.size(), &text, nullptr)) {
            EXPECT_EQ(Assemble(text).hr, D3D_OK) << text;
        }
    }
}

TEST(D3DXAssembleShader, SurvivesMutatedText) {
    // A def line is appended so that mutations also reach number parsing.
    const std::string base = std::string(kTangent2x) + "def c200, 1.5, 2, 3, 4\n";
    std::mt19937 rng(99);
    // The alphabet mixes register, swizzle and punctuation characters with a NUL and a 0xFF byte.
    // sizeof alphabet - 1 drops only the terminating NUL, so the embedded one can still be picked.
    const char alphabet[] = "vcroDTPa0123456789.,[]+- \n\txyzw_;/*#\0\xff";
    for (int round = 0; round < 3000; ++round) {
        std::string text = base;
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // The position is drawn against the current length, which earlier edits in the same
            // round have already grown or shrunk.
            const size_t at = rng() % text.size();
            switch (rng() % 3) {
            case 0:
                text[at] = alphabet[rng() % (sizeof alphabet - 1)];
                break;
            case 1:
                // erase clamps the count at the end of the string, so removing up to eight
                // characters near the end simply truncates.
                text.erase(at, 1 + rng() % 8);
                break;
            default:
                text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
                break;
            }
        }
        // Exactly the text's bytes, so reading one past the end is caught.
        std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
        std::memcpy(copy.get(), text.data(), text.size());
        LPD3DXBUFFER shader = nullptr;
        LPD3DXBUFFER errors = nullptr;
        // Flags are zero here, unlike in the helper, so mutations run through the assembler's
        // default path.
        const HRESULT hr = D3DXAssembleShader(copy.get(), UINT(text.size()), nullptr, nullptr, 0,
                                              &shader, &errors);
        // Accepted text must yield a stream the reader accepts. Refused text must yield an error
        // buffer whose message starts with "line ".
        if (SUCCEEDED(hr)) {
            ASSERT_NE(shader, nullptr);
            EXPECT_TRUE(tvd3d9::ValidateVertexShaderTokens(
                static_cast<const DWORD*>(shader->GetBufferPointer()),
                shader->GetBufferSize() / sizeof(DWORD), nullptr, nullptr));
            shader->Release();
        } else {
            ASSERT_NE(errors, nullptr);
            EXPECT_EQ(
                std::string(static_cast<const char*>(errors->GetBufferPointer())).rfind("line ", 0),
                0u);
            errors->Release();
        }
    }
}

} // namespace
