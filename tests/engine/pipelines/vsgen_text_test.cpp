// Generated vertex-shader text: exact programs for a few descriptors, the
// register layout, and that every program assembles under the shader model
// it names (or fails where it must).
#include "engine/pipelines/pipelines.h"
#include "platform/d3d9/d3dx9.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Targets for the three shader models, each with a 256-register constant file; the third field is
// the fog-on-w switch that FogLines and RegisterLayout turn on, left off here.
constexpr TvVertexShaderTarget kVs11{tvVSMODEL11, 256, 0};
constexpr TvVertexShaderTarget kVs20{tvVSMODEL20, 256, 0};
constexpr TvVertexShaderTarget kVs2x{tvVSMODEL2X, 256, 0};

// Writes the program for a descriptor into one static buffer shared by every call, filling a
// throwaway register record when the caller passes none, and returns a copy so later calls cannot
// overwrite the text. A refused descriptor yields an empty string.
std::string Text(TvUInt32 descriptor, const TvVertexShaderTarget& target,
                 TvVertexShaderRegisters* regs = nullptr) {
    static char buffer[4096];
    TvVertexShaderRegisters local;
    const size_t n =
        TvVertexShaderWriteText(descriptor, &target, regs ? regs : &local, buffer, sizeof buffer);
    // The count returned must equal the length up to the terminator, so a zero return also
    // requires the writer to have left buffer[0] as the terminator.
    EXPECT_EQ(n, std::string(buffer).size());
    return std::string(buffer, n);
}

bool HasLine(const std::string& text, const std::string& line) {
    // Matches whole lines only: the leading newline lets the first line match and the trailing one
    // stops a prefix from matching, so "mov r3.w" is not found in "mov r3.w, v0.w". The text's
    // last line must end in a newline, as the exact programs show theirs do.
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Assembles the text with D3DX and returns the empty string on success, otherwise the assembler's
// messages, or "failed" when it gave none; the version line at the top decides which instructions
// and registers are legal.
std::string Assemble(const std::string& text) {
    LPD3DXBUFFER tokens = nullptr, errors = nullptr;
    const HRESULT hr = D3DXAssembleShader(text.data(), UINT(text.size()), nullptr, nullptr,
                                          D3DXSHADER_SKIPOPTIMIZATION, &tokens, &errors);
    std::string message;
    if (FAILED(hr))
        message = errors ? static_cast<const char*>(errors->GetBufferPointer()) : "failed";
    // Both buffers are released whether or not assembly failed.
    if (tokens) tokens->Release();
    if (errors) errors->Release();
    return message;
}

// One exact expectation: the name labels failures, and the text is the whole program, version line
// first, each line ending in a newline.
struct ExactCase {
    const char* name;
    TvUInt32 descriptor;
    TvVertexShaderTarget target;
    const char* text;
};

// Read across these texts: c0..c3 hold the position transform, whose row c3 also gives the fog
// distance, c4 the starting colour for oD0, and a directional light takes a direction and colour
// pair from c5; after the lights come material colour, fog, morph weights and bones, so one light
// plus modulation puts bones at c8. On vs_1_1 only a0.x is loaded, with mov, so two bones are
// transformed one at a time and blended, while vs_2_0 loads a0.xy with mova and blends the
// matrices first.
const ExactCase kExact[] = {
    {"unlit prelit ignores normals", TvVsDescriptor(0, 0, 0, 1, 0, tvVSPRELIT | tvVSNORMALS), kVs20,
     "vs_2_0\n"
     "dcl_position0 v0\n"
     "dcl_color0 v4\n"
     "dcl_texcoord0 v5\n"
     "m4x4 oPos.xyzw, v0, c[0]\n"
     "add oD0, v4, c[4]\n"
     "mov oT0.xy, v5\n"},
    {"one bone, one light, vs_1_1", TvVsDescriptor(1, 0, 0, 1, 1, tvVSNORMALS), kVs11,
     "vs_1_1\n"
     "dcl_position0 v0\n"
     "dcl_blendindices0 v2\n"
     "dcl_normal0 v3\n"
     "dcl_texcoord0 v5\n"
     "mov a0.x, v2.x\n"
     "m4x3 r3.xyz, v0, c[a0.x + 7]\n"
     "m3x3 r5.xyz, v3, c[a0.x + 7]\n"
     "mov r3.w, v0.w\n"
     "m4x4 oPos.xyzw, r3, c[0]\n"
     "mov r11, c[4]\n"
     "dp3 r6.x, c[5], r5\n"
     "max r6.x, c[5].w, -r6.x\n"
     "mad oD0, c[6], r6.x, r11\n"
     "mov oT0.xy, v5\n"},
    {"one bone on vs_2_0 uses mova", TvVsDescriptor(0, 0, 0, 0, 1, 0), kVs20,
     "vs_2_0\n"
     "dcl_position0 v0\n"
     "dcl_blendindices0 v2\n"
     "mova a0.x, v2.x\n"
     "m4x3 r3.xyz, v0, c[a0.x + 5]\n"
     "mov r3.w, v0.w\n"
     "m4x4 oPos.xyzw, r3, c[0]\n"
     "mov oD0, c[4]\n"},
    {"two weights with normals, modulated",
     TvVsDescriptor(1, 0, 0, 0, 2, tvVSNORMALS | tvVSMODULATE), kVs20,
     "vs_2_0\n"
     "dcl_position0 v0\n"
     "dcl_blendweight0 v1\n"
     "dcl_blendindices0 v2\n"
     "dcl_normal0 v3\n"
     "mova a0.xy, v2\n"
     "mul r8, v1.x, c[a0.x + 8]\n"
     "mul r9, v1.x, c[a0.x + 9]\n"
     "mul r10, v1.x, c[a0.x + 10]\n"
     "mad r8, v1.y, c[a0.y + 8], r8\n"
     "mad r9, v1.y, c[a0.y + 9], r9\n"
     "mad r10, v1.y, c[a0.y + 10], r10\n"
     "m4x3 r3.xyz, v0, r8\n"
     "m3x3 r5.xyz, v3, r8\n"
     "mov r3.w, v0.w\n"
     "m4x4 oPos.xyzw, r3, c[0]\n"
     "mov r11, c[4]\n"
     "dp3 r6.x, c[5], r5\n"
     "max r6.x, c[5].w, -r6.x\n"
     "mad r11.xyz, c[6].xyz, r6.xxx, r11.xyz\n"
     "mul oD0, r11, c[7]\n"},
    {"two weights without normals, vs_1_1", TvVsDescriptor(0, 0, 0, 0, 2, tvVSPRELIT), kVs11,
     "vs_1_1\n"
     "dcl_position0 v0\n"
     "dcl_blendweight0 v1\n"
     "dcl_blendindices0 v2\n"
     "dcl_color0 v4\n"
     "mov a0.x, v2.x\n"
     "m4x3 r5.xyz, v0, c[a0.x + 5]\n"
     "mul r3.xyz, v1.x, r5.xyz\n"
     "mov a0.x, v2.y\n"
     "m4x3 r5.xyz, v0, c[a0.x + 5]\n"
     "mad r3.xyz, v1.y, r5.xyz, r3.xyz\n"
     "mov r3.w, v0.w\n"
     "m4x4 oPos.xyzw, r3, c[0]\n"
     "add oD0, v4, c[4]\n"},
    {"linear fog and normalised morph",
     TvVsDescriptor(1, 0, 0, 2, 0, tvVSMORPH | tvVSNORMALS | tvVSNORMALISE, 1), kVs2x,
     "vs_2_x\n"
     "dcl_position0 v0\n"
     "dcl_normal0 v3\n"
     "dcl_texcoord0 v5\n"
     "dcl_texcoord1 v6\n"
     "dcl_position1 v14\n"
     "dcl_normal1 v15\n"
     "mul r3, v0, c[8].x\n"
     "mad r3, v14, c[8].y, r3\n"
     "mul r5, v3, c[8].x\n"
     "mad r5, v15, c[8].y, r5\n"
     "mov r3.w, v0.w\n"
     "m4x4 oPos.xyzw, r3, c[0]\n"
     "dp4 r0.w, r3, c[3]\n"
     "mad oFog, r0.w, c[7].x, c[7].y\n"
     "dp3 r5.w, r5, r5\n"
     "rsq r5.w, r5.w\n"
     "mul r5.xyz, r5, r5.w\n"
     "mov r11, c[4]\n"
     "dp3 r6.x, c[5], r5\n"
     "max r6.x, c[5].w, -r6.x\n"
     "mad oD0, c[6], r6.x, r11\n"
     "mov oT0.xy, v5\n"
     "mov oT1.xy, v6\n"},
};

TEST(VertexShaderText, ExactPrograms) {
    // Each generated text must match byte for byte and the expected text must itself assemble, so
    // a wrong expectation cannot pass unnoticed.
    for (const ExactCase& c : kExact) {
        EXPECT_EQ(Text(c.descriptor, c.target), c.text) << c.name;
        EXPECT_EQ(Assemble(c.text), "") << c.name;
    }
}

TEST(VertexShaderText, FogLines) {
    // mode is the descriptor's fog field and lines are those the program must contain, each
    // matched as a whole line.
    struct Case {
        TvUInt32 mode;
        bool wFog;
        std::vector<std::string> lines;
    };
    // Mode 2 scales the c3 distance by c5.x, raises two to it with expp and writes the reciprocal;
    // mode 3 squares the scaled distance first. With fog on w both modes tried collapse to the
    // single dp4 into oFog.
    const Case cases[] = {
        {2,
         false,
         {"dp4 r0.w, v0, c[3]", "mul r0.w, r0.w, c[5].x", "expp r0.w, r0.w", "rcp oFog, r0.w"}},
        {3,
         false,
         {"mul r0.w, r0.w, c[5].x", "mul r0.w, r0.w, r0.w", "expp r0.w, r0.w", "rcp oFog, r0.w"}},
        {1, true, {"dp4 oFog, v0, c[3]"}},
        {3, true, {"dp4 oFog, v0, c[3]"}},
    };
    for (const Case& c : cases) {
        // Only the fog-on-w switch varies between cases.
        const TvVertexShaderTarget target{tvVSMODEL20, 256, c.wFog};
        TvVertexShaderRegisters regs;
        const std::string text = Text(TvVsDescriptor(0, 0, 0, 0, 0, 0, c.mode), target, &regs);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
        // With no lights the first free register after c0..c4 is c5, which computed fog takes;
        // 0xff means no register, as under fog on w.
        EXPECT_EQ(regs.fog, c.wFog ? 0xff : 5) << text;
        // r0.w is the scratch register of computed fog, so it must appear in every computed case
        // here and in none of the w cases.
        EXPECT_EQ(text.find("r0.w") == std::string::npos, c.wFog) << text;
        EXPECT_EQ(Assemble(text), "") << text;
    }
}

TEST(VertexShaderText, LightGroupsTakeTheirOwnRegisters) {
    // Five point lights: a group of four from c5 (radii c5, lights c6..c13)
    // and a group of one from c14 (radii c14, light c15, c16).
    const std::string points = Text(TvVsDescriptor(0, 5, 0, 0, 0, tvVSNORMALS), kVs20);
    // The group of four works on all four lanes at once, its radii in c5 and each light a position
    // and colour pair from c6; the group of one uses lane x with radii c14, and as the last light
    // its colour goes straight into oD0 instead of r11.
    for (const char* line :
         {"add r7.xyz, -c[6].xyz, v0.xyz", "add r7.xyz, -c[12].xyz, v0.xyz",
          "max r8.xyzw, c[5].xyzw, r1.xyzw", "max r6.xyzw, c[6].wwww, -r6.xyzw",
          "mad r11.xyz, c[13].xyz, r6.www, r11.xyz", "add r7.xyz, -c[15].xyz, v0.xyz",
          "max r8.x, c[14].x, r1.x", "add r8.x, -c[14].x, r8.x", "mad oD0, c[16], r6.x, r11"})
        EXPECT_TRUE(HasLine(points, line)) << line << "\n" << points;

    // Two directional lights then one spot: the spot group starts after
    // c5..c8 at c9 and its colour is the last light, written to oD0.
    const std::string spot = Text(TvVsDescriptor(2, 0, 1, 0, 0, tvVSNORMALS), kVs11);
    // The two directional lights share r6 lanes x and y, each reading a direction then a colour
    // register (c5, c6 and c7, c8); the spot reads its position from c10, direction from c11 and a
    // scale and bias from c12 before its colour c13.
    for (const char* line :
         {"dp3 r6.x, c[5], v3", "dp3 r6.y, c[7], v3", "max r6.xy, c[5].w, -r6.xy",
          "mad r11.xyz, c[6].xyz, r6.xxx, r11.xyz", "mad r11.xyz, c[8].xyz, r6.yyy, r11.xyz",
          "add r7.xyz, -c[10].xyz, v0.xyz", "dp3 r7.w, r7, c[11]",
          "mad r9.x, r7.w, c[12].x, c[12].y", "max r9.x, c[10].wwww, r9.x", "mul r6.x, r6.x, r9.x",
          "mad oD0, c[13], r6.x, r11"})
        EXPECT_TRUE(HasLine(spot, line)) << line << "\n" << spot;
}

TEST(VertexShaderText, RegisterLayout) {
    // regs lists the registers expected, 0xff meaning none; base is what
    // TvVertexShaderConstantsBase must return for the descriptor alone.
    struct Case {
        const char* name;
        TvUInt32 descriptor;
        TvUInt32 constants;
        TvVertexShaderRegisters regs; // material, fog, texgen, morph, bones
        TvInt32 base;
    };
    // In the reflection cases generation mode 10 sits at the top of the constant file, 252 of 256
    // or 92 of 96, so the bones still start at c5, yet the base of 9 counts its four registers.
    const Case cases[] = {
        {"nothing", TvVsDescriptor(0, 0, 0, 1, 0, 0), 256, {0xff, 0xff, 0xff, 0xff, 0xff}, 5},
        {"game skin",
         TvVsDescriptor(1, 0, 0, 1, 4, tvVSNORMALS | tvVSNORMALISE | tvVSMODULATE),
         256,
         {7, 0xff, 0xff, 0xff, 8},
         8},
        {"everything",
         TvVsDescriptor(1, 5, 2, 0, 0, tvVSMODULATE | tvVSMORPH | tvVSNORMALS, 2, 6),
         256,
         // 5 + 2 + (2 + 10) + (1 + 8) = 28: material, fog, morph, then texgen
         {28, 29, 31, 30, 0xff},
         33},
        {"skinned reflection at the top",
         TvVsDescriptor(0, 0, 0, 1, 2, tvVSNORMALS, 0, 10),
         256,
         {0xff, 0xff, 252, 0xff, 5},
         9},
        {"skinned reflection, 96 constants",
         TvVsDescriptor(0, 0, 0, 1, 2, tvVSNORMALS, 0, 10),
         96,
         {0xff, 0xff, 92, 0xff, 5},
         9},
    };
    for (const Case& c : cases) {
        // Only the constant-file size varies; every case uses vs_2_0 with computed fog.
        const TvVertexShaderTarget target{tvVSMODEL20, c.constants, 0};
        TvVertexShaderRegisters regs;
        const std::string text = Text(c.descriptor, target, &regs);
        EXPECT_FALSE(text.empty()) << c.name;
        EXPECT_EQ(regs.materialColor, c.regs.materialColor) << c.name;
        EXPECT_EQ(regs.fog, c.regs.fog) << c.name;
        EXPECT_EQ(regs.texGen, c.regs.texGen) << c.name;
        EXPECT_EQ(regs.morph, c.regs.morph) << c.name;
        EXPECT_EQ(regs.bones, c.regs.bones) << c.name;
        // The base takes no target, so it cannot depend on where the registers actually landed.
        EXPECT_EQ(TvVertexShaderConstantsBase(c.descriptor), c.base) << c.name;
    }
    // A device that fogs on w allocates no fog register, but the base that
    // decides how many bones fit still counts one.
    const TvUInt32 fogged = TvVsDescriptor(1, 0, 0, 0, 3, tvVSNORMALS, 1);
    const TvVertexShaderTarget wFog{tvVSMODEL20, 256, 1};
    TvVertexShaderRegisters regs;
    Text(fogged, wFog, &regs);
    EXPECT_EQ(regs.fog, 0xff);
    // Without a fog register the bones move down to c7, right after the directional light's c5 and
    // c6.
    EXPECT_EQ(regs.bones, 7);
    EXPECT_EQ(TvVertexShaderConstantsBase(fogged), 8);
}

// Every descriptor in a broad table assembles under every model, except
// those with nine or more texture sets, which name outputs that do not exist.
TEST(VertexShaderText, AssemblesUnderEveryModel) {
    // Flag combinations covering prelit, normals, normalising, modulation and morphing alone and
    // together.
    const TvUInt32 flagSets[] = {0,
                                 tvVSPRELIT,
                                 tvVSNORMALS,
                                 tvVSNORMALS | tvVSNORMALISE | tvVSPRELIT,
                                 tvVSNORMALS | tvVSMODULATE,
                                 tvVSMORPH | tvVSNORMALS | tvVSNORMALISE,
                                 tvVSMORPH | tvVSMODULATE | tvVSPRELIT};
    // Directional, point and spot counts in TvVsDescriptor's order; five points need a second
    // point group, as LightGroupsTakeTheirOwnRegisters shows, and 2, 3, 4 mixes all three kinds.
    const TvUInt32 lightSets[][3] = {{0, 0, 0}, {1, 0, 0}, {4, 0, 0}, {5, 0, 0}, {0, 1, 0},
                                     {0, 5, 0}, {0, 0, 1}, {0, 0, 6}, {2, 3, 4}};
    int checked = 0;
    for (const TvVertexShaderTarget& target : {kVs11, kVs20, kVs2x}) {
        for (TvUInt32 weights = 0; weights <= 4; ++weights)
            for (TvUInt32 sets : {0u, 1u, 2u, 8u, 9u})
                for (TvUInt32 flags : flagSets)
                    for (const auto& lights : lightSets)
                        for (TvUInt32 fog = 0; fog <= 3; fog += (weights == 2 ? 1 : 3)) {
                            const TvUInt32 d = TvVsDescriptor(lights[0], lights[1], lights[2], sets,
                                                              weights, flags, fog);
                            const std::string text = Text(d, target);
                            // An empty text means the writer refused, which none of these
                            // descriptors should cause; ASSERT stops the test there with the
                            // descriptor in hex.
                            ASSERT_FALSE(text.empty()) << std::hex << d;
                            const std::string error = Assemble(text);
                            // Nine sets would need a ninth texture output, so the writer still
                            // produces text but the assembler must reject it.
                            if (sets >= 9)
                                EXPECT_NE(error, "") << text;
                            else
                                EXPECT_EQ(error, "") << text;
                            ++checked;
                        }
    }
    // 3 models × 315 set, flag and light combinations × 12 weight-and-fog pairs (four weight
    // counts with two fog modes, two weights with four) gives 11340 programs; the bound only shows
    // the loops ran.
    EXPECT_GT(checked, 1000);
}

// Texture generation modes and the tangent-space block, which read their
// inputs from the texture sets the generation needs.
TEST(VertexShaderText, TextureGenerationAssembles) {
    // Every generation mode from 0 to 12 with two texture sets, three weight counts and a few
    // light bits ORed into the descriptor directly, each text required to assemble.
    for (const TvVertexShaderTarget& target : {kVs11, kVs20, kVs2x})
        for (TvUInt32 q = 0; q <= 12; ++q)
            for (TvUInt32 weights : {0u, 1u, 3u})
                for (const TvUInt32 lights : {0u, 1u, 0x10u, 0x100u})
                    for (TvUInt32 flags :
                         {TvUInt32(tvVSNORMALS), tvVSNORMALS | tvVSNORMALISE | tvVSPRELIT}) {
                        const TvUInt32 d =
                            lights | TvVsDescriptor(0, 0, 0, 2, weights, flags, 0, q);
                        const std::string text = Text(d, target);
                        ASSERT_FALSE(text.empty()) << std::hex << d;
                        EXPECT_EQ(Assemble(text), "") << text;
                    }
}

TEST(VertexShaderText, RefusesWhatCannotBeWritten) {
    char buffer[4096];
    // Registers start at values other than 0xff so the check below shows a refusal resets them.
    TvVertexShaderRegisters regs{1, 2, 3, 4, 5};
    // No model, more than four weights, generation registers beyond a small
    // constant file.
    const TvVertexShaderTarget none{tvVSMODELNONE, 256, 0};
    // No shader model: nothing is written and the bones register reads as none.
    EXPECT_EQ(TvVertexShaderWriteText(0, &none, &regs, buffer, sizeof buffer), 0u);
    EXPECT_EQ(regs.bones, 0xff);
    // Five blend weights are refused with a zero count.
    EXPECT_EQ(TvVertexShaderWriteText(TvVsDescriptor(0, 0, 0, 0, 5, 0), &kVs20, &regs, buffer,
                                      sizeof buffer),
              0u);
    // Four registers do not reach past c0..c3, so mode 11's generation registers cannot be placed.
    const TvVertexShaderTarget tiny{tvVSMODEL20, 4, 0};
    EXPECT_EQ(TvVertexShaderWriteText(TvVsDescriptor(0, 0, 0, 1, 1, tvVSNORMALS, 0, 11), &tiny,
                                      &regs, buffer, sizeof buffer),
              0u);

    // The largest light set does not fit the generator's 4096 bytes: the
    // text stops cleanly instead of running past the buffer.
    const TvUInt32 most =
        TvVsDescriptor(15, 15, 15, 8, 4, tvVSNORMALS | tvVSNORMALISE | tvVSMODULATE, 1);
    // A 64 KiB buffer measures the full length first; the ASSERT confirms this descriptor really
    // overflows the 4096-byte buffer.
    std::vector<char> big(65536);
    const size_t full = TvVertexShaderWriteText(most, &kVs20, &regs, big.data(), big.size());
    ASSERT_GT(full, sizeof buffer);
    // On overflow the result is 0, the buffer is left holding an empty string and the registers
    // read as none.
    EXPECT_EQ(TvVertexShaderWriteText(most, &kVs20, &regs, buffer, sizeof buffer), 0u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(regs.bones, 0xff);
    // One byte short of the exact size fails too; the exact size succeeds.
    EXPECT_EQ(TvVertexShaderWriteText(most, &kVs20, &regs, big.data(), full), 0u);
    // The writer needs a byte past the text for its terminator, so a text of full characters fits
    // only in full + 1 bytes.
    EXPECT_EQ(TvVertexShaderWriteText(most, &kVs20, &regs, big.data(), full + 1), full);
}

} // namespace
