// tvdump: prints the chunk tree of a stream file.
//
//   tvdump [--json] FILE
//
// For every chunk: its type (and name where known), library version and
// build, offset, body length and nesting. Chunk kinds the engine can read
// are decoded through the engine's own readers (frame lists, cameras, text).
// A malformed file is reported with the offset and the reason, after the
// part of the tree that could be read, and the exit code is 1 (2 for usage
// or I/O errors).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/camera.h"
#include "engine/core/engine.h"
#include "engine/core/frame.h"
#include "engine/core/stream.h"
#include "engine/world/world.h"
#include "tools/headless/headless_engine.h"

namespace {

constexpr int kMaxDepth = 256;

// ---- The chunk tree ---------------------------------------------------------------

struct Chunk {
    uint64_t offset = 0;
    uint32_t type = 0, length = 0, version = 0, build = 0;
    int depth = 0;
    bool extensionEntry = false; // a plugin's sub-chunk inside an extension
    bool intact = true;          // the body lies inside the file and its parent
    std::vector<std::pair<std::string, std::string>> fields; // decoded, JSON-ready values
    std::vector<Chunk> children;
};

struct Problem {
    bool found = false;
    uint64_t offset = 0;
    std::string reason;
};

const char* ChunkName(uint32_t type) {
    switch (type) {
    case 1:
        return "plain data";
    case 2:
        return "text";
    case 3:
        return "extension";
    case 5:
        return "camera";
    case 6:
        return "texture";
    case 7:
        return "material";
    case 8:
        return "material list";
    case 9:
        return "world sector";
    case 10:
        return "plane";
    case 11:
        return "world";
    case 14:
        return "frame list";
    case 15:
        return "geometry";
    case 16:
        return "clump";
    case 18:
        return "light";
    case 19:
        return "wide text";
    case 20:
        return "atomic";
    case 26:
        return "geometry list";
    case 27:
        return "animation";
    case 44:
        return "collision";
    default:
        return nullptr;
    }
}

// Chunk kinds whose bodies are made of chunks.
bool IsContainer(uint32_t type) {
    switch (type) {
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 14:
    case 15:
    case 16:
    case 18:
    case 20:
    case 26:
        return true;
    default:
        return false;
    }
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// JSON has no spelling for infinities and NaN: they print as null.
std::string Number(double value) {
    if (!std::isfinite(value)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

class Walker {
  public:
    explicit Walker(const std::vector<uint8_t>& data) : data_(data) {}

    std::vector<Chunk> Walk() {
        std::vector<Chunk> top;
        Sequence(0, data_.size(), 0, false, top);
        return top;
    }
    const Problem& problem() const { return problem_; }

  private:
    const std::vector<uint8_t>& data_;
    Problem problem_;

    uint32_t Word(uint64_t at) const {
        uint32_t v;
        std::memcpy(&v, data_.data() + at, 4);
        return v;
    }

    void Fail(uint64_t offset, const std::string& reason) {
        if (!problem_.found) {
            problem_ = {true, offset, reason};
        }
    }

    // Reads the chunks that fill [begin, end) exactly.
    bool Sequence(uint64_t begin, uint64_t end, int depth, bool inExtension,
                  std::vector<Chunk>& out) {
        if (depth > kMaxDepth) {
            Fail(begin, "chunks nested more than " + std::to_string(kMaxDepth) + " deep");
            return false;
        }
        uint64_t at = begin;
        while (at < end) {
            if (end - at < tvCHUNKHEADERSIZE) {
                Fail(at, "chunk header needs 12 bytes, " + std::to_string(end - at) + " left" +
                             (depth ? " in the enclosing chunk" : " in the file"));
                return false;
            }
            Chunk chunk;
            chunk.offset = at;
            chunk.type = Word(at);
            chunk.length = Word(at + 4);
            TvStreamDecodeStamp(Word(at + 8), &chunk.version, &chunk.build);
            chunk.depth = depth;
            chunk.extensionEntry = inExtension;
            uint64_t body = at + tvCHUNKHEADERSIZE;
            if (chunk.length > end - body) {
                chunk.intact = false;
                out.push_back(chunk);
                Fail(at, "body length " + std::to_string(chunk.length) + " runs past " +
                             (depth ? "the enclosing chunk" : "the end of the file") + " (" +
                             std::to_string(end - body) + " bytes left)");
                return false;
            }
            // Extension entries carry plugin data and have no stamp rule.
            if (!inExtension && !TvStreamVersionSupported(chunk.version)) {
                out.push_back(chunk);
                Fail(at, "library version " + Hex(chunk.version) + " outside 0x35000..0x37002");
                return false;
            }
            if (!inExtension && IsContainer(chunk.type)) {
                bool ok =
                    Sequence(body, body + chunk.length, depth + 1, chunk.type == 3, chunk.children);
                out.push_back(std::move(chunk));
                if (!ok) {
                    return false;
                }
            } else {
                out.push_back(std::move(chunk));
            }
            at = body + out.back().length;
        }
        return true;
    }
};

// ---- Decoding through the engine's readers -----------------------------------------

TvStream* OpenBody(const std::vector<uint8_t>& data, const Chunk& chunk) {
    TvMemoryStream source{const_cast<uint8_t*>(data.data() + chunk.offset + tvCHUNKHEADERSIZE),
                          chunk.length};
    return TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
}

std::string ErrorText() {
    TvError error;
    TvErrorGet(&error);
    return "engine error " + Hex(error.code) +
           (error.moduleId ? " (module " + std::to_string(error.moduleId) + ")" : std::string());
}

// A JSON array of numbers.
std::string List(std::initializer_list<double> values) {
    std::string out;
    out.push_back('[');
    for (double v : values) {
        if (out.size() > 1) out.append(", ");
        out.append(Number(v));
    }
    out.push_back(']');
    return out;
}

std::string Vec(const TvVec3& v) {
    return List({v.x, v.y, v.z});
}

void DecodeFrameList(const std::vector<uint8_t>& data, Chunk& chunk) {
    TvStream* stream = OpenBody(data, chunk);
    TvFrameList list{};
    if (!TvFrameListRead(stream, &list)) {
        chunk.fields.push_back({"readError", Quote(ErrorText())});
        TvStreamClose(stream, nullptr);
        return;
    }
    TvStreamClose(stream, nullptr);
    chunk.fields.push_back({"frames", std::to_string(list.count)});
    std::string frames = "[";
    for (TvInt32 i = 0; i < list.count; ++i) {
        TvFrame* frame = list.frames[i];
        TvInt32 parent = -1;
        for (TvInt32 j = 0; j < i; ++j) {
            if (list.frames[j] == TvFrameGetParent(frame)) parent = j;
        }
        const TvMatrix& m = frame->modelling;
        frames += std::string(i ? ", " : "") + "{\"parent\": " + std::to_string(parent) +
                  ", \"position\": " + Vec(m.pos) + ", \"right\": " + Vec(m.right) +
                  ", \"up\": " + Vec(m.up) + ", \"at\": " + Vec(m.at) +
                  ", \"orthonormal\": " + ((m.flags & 3) == 3 ? "true" : "false") + "}";
    }
    chunk.fields.push_back({"frameRecords", frames + "]"});
    std::vector<TvFrame*> roots;
    for (TvInt32 i = 0; i < list.count; ++i) {
        if (!TvFrameGetParent(list.frames[i])) roots.push_back(list.frames[i]);
    }
    for (TvFrame* root : roots)
        TvFrameDestroyHierarchy(root);
    TvFrameListRelease(&list);
}

void DecodeCamera(const std::vector<uint8_t>& data, Chunk& chunk) {
    TvStream* stream = OpenBody(data, chunk);
    TvCamera* camera = TvCameraStreamRead(stream);
    TvStreamClose(stream, nullptr);
    if (!camera) {
        chunk.fields.push_back({"readError", Quote(ErrorText())});
        return;
    }
    chunk.fields.push_back({"viewWindow", List({camera->viewWindow.x, camera->viewWindow.y})});
    chunk.fields.push_back({"viewOffset", List({camera->viewOffset.x, camera->viewOffset.y})});
    chunk.fields.push_back({"nearClip", Number(camera->nearPlane)});
    chunk.fields.push_back({"farClip", Number(camera->farPlane)});
    chunk.fields.push_back({"fogDistance", Number(camera->fogPlane)});
    chunk.fields.push_back(
        {"projection", Quote(camera->projection == tvPARALLEL ? "parallel" : "perspective")});
    TvCameraDestroy(camera);
}

void DecodeText(const std::vector<uint8_t>& data, Chunk& chunk) {
    const uint8_t* body = data.data() + chunk.offset + tvCHUNKHEADERSIZE;
    std::string text;
    size_t step = chunk.type == 19 ? 2 : 1;
    for (size_t i = 0; i + step <= chunk.length && body[i]; i += step)
        text += char(body[i]);
    chunk.fields.push_back({"text", Quote(text)});
}

// ---- World-layer chunks ---------------------------------------------------------------

// A stream over the whole chunk, header included, for readers that find
// their chunk themselves.
TvStream* OpenChunk(const std::vector<uint8_t>& data, const Chunk& chunk) {
    TvMemoryStream source{const_cast<uint8_t*>(data.data() + chunk.offset),
                          chunk.length + tvCHUNKHEADERSIZE};
    return TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
}

// The body of the chunk's first plain-data child, when it holds `bytes`.
const uint8_t* PlainData(const std::vector<uint8_t>& data, const Chunk& chunk, uint32_t bytes) {
    if (chunk.children.empty() || chunk.children[0].type != tvCHUNKPLAINDATA ||
        !chunk.children[0].intact || chunk.children[0].length < bytes) {
        return nullptr;
    }
    return data.data() + chunk.children[0].offset + tvCHUNKHEADERSIZE;
}

int32_t Int(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
float Float(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

void ReadError(Chunk& chunk) {
    chunk.fields.push_back({"readError", Quote(ErrorText())});
}

std::string Colour(const TvRGBA& c) {
    return List({double(c.red), double(c.green), double(c.blue), double(c.alpha)});
}

void DecodeMaterial(const std::vector<uint8_t>& data, Chunk& chunk) {
    TvStream* stream = OpenBody(data, chunk);
    TvMaterial* m = TvMaterialStreamRead(stream);
    TvStreamClose(stream, nullptr);
    if (!m) return ReadError(chunk);
    chunk.fields.push_back({"colour", Colour(m->color)});
    chunk.fields.push_back({"surface", List({m->surfaceProps.ambient, m->surfaceProps.specular,
                                             m->surfaceProps.diffuse})});
    TvMaterialDestroy(m);
}

void DecodeMaterialList(const std::vector<uint8_t>& data, Chunk& chunk) {
    TvStream* stream = OpenChunk(data, chunk);
    TvMaterialList list{};
    const bool ok = TvMaterialListStreamRead(stream, &list) != nullptr;
    TvStreamClose(stream, nullptr);
    if (!ok) return ReadError(chunk);
    chunk.fields.push_back({"materials", std::to_string(list.count)});
    TvMaterialListDestroy(&list);
}

void DecodeGeometry(const std::vector<uint8_t>& data, Chunk& chunk) {
    TvStream* stream = OpenBody(data, chunk);
    TvGeometry* g = TvGeometryStreamRead(stream);
    TvStreamClose(stream, nullptr);
    if (!g) return ReadError(chunk);
    chunk.fields.push_back({"formatFlags", Quote(Hex(g->flags))});
    chunk.fields.push_back({"triangles", std::to_string(g->numTriangles)});
    chunk.fields.push_back({"vertices", std::to_string(g->numVertices)});
    chunk.fields.push_back({"morphTargets", std::to_string(g->numMorphTargets)});
    chunk.fields.push_back({"textureSets", std::to_string(g->numTexCoordSets)});
    chunk.fields.push_back({"materials", std::to_string(g->matList.count)});
    chunk.fields.push_back({"meshes", std::to_string(g->mesh ? g->mesh->numMeshes : 0)});
    const TvSphere& s = g->morphTargets[0].boundingSphere;
    chunk.fields.push_back(
        {"boundingSphere", List({s.center.x, s.center.y, s.center.z, s.radius})});
    TvGeometryDestroy(g);
}

void DecodeClump(const std::vector<uint8_t>& data, Chunk& chunk) {
    TvStream* stream = OpenBody(data, chunk);
    TvClump* clump = TvClumpStreamRead(stream);
    TvStreamClose(stream, nullptr);
    if (!clump) return ReadError(chunk);
    int lights = 0, cameras = 0;
    TvClumpForAllLights(
        clump, [](TvLight* l, void* n) { return ++*static_cast<int*>(n), l; }, &lights);
    TvClumpForAllCameras(
        clump, [](TvCamera* c, void* n) { return ++*static_cast<int*>(n), c; }, &cameras);
    chunk.fields.push_back({"atomics", std::to_string(TvClumpGetNumAtomics(clump))});
    chunk.fields.push_back({"lights", std::to_string(lights)});
    chunk.fields.push_back({"cameras", std::to_string(cameras)});
    chunk.fields.push_back({"frames", std::to_string(TvFrameCount(TvClumpGetFrame(clump)))});
    TvClumpDestroy(clump);
}

void DecodeAtomic(const std::vector<uint8_t>& data, Chunk& chunk) {
    const uint8_t* p = PlainData(data, chunk, 12);
    if (!p) return;
    chunk.fields.push_back({"frameIndex", std::to_string(Int(p))});
    chunk.fields.push_back({"geometryIndex", std::to_string(Int(p + 4))});
    chunk.fields.push_back({"flags", Quote(Hex(uint32_t(Int(p + 8)) & 0xff))});
}

void DecodeLight(const std::vector<uint8_t>& data, Chunk& chunk) {
    TvStream* stream = OpenBody(data, chunk);
    TvLight* light = TvLightStreamRead(stream);
    TvStreamClose(stream, nullptr);
    if (!light) return ReadError(chunk);
    chunk.fields.push_back({"lightType", std::to_string(TvLightGetType(light))});
    chunk.fields.push_back({"radius", Number(light->radius)});
    chunk.fields.push_back(
        {"colour", List({light->color.red, light->color.green, light->color.blue})});
    chunk.fields.push_back({"coneAngle", Number(TvArcCos(-light->minusCosAngle) * 57.29578f)});
    chunk.fields.push_back({"flags", Quote(Hex(light->object.header.flags))});
    TvLightDestroy(light);
}

void DecodeWorld(const std::vector<uint8_t>& data, Chunk& chunk) {
    TvStream* stream = OpenBody(data, chunk);
    TvWorld* world = TvWorldStreamRead(stream);
    TvStreamClose(stream, nullptr);
    if (!world) return ReadError(chunk);
    const uint8_t* p = PlainData(data, chunk, 32);
    chunk.fields.push_back({"formatFlags", Quote(Hex(world->flags))});
    if (p) {
        chunk.fields.push_back({"triangles", std::to_string(Int(p + 16))});
        chunk.fields.push_back({"vertices", std::to_string(Int(p + 20))});
        chunk.fields.push_back({"planes", std::to_string(Int(p + 24))});
        chunk.fields.push_back({"sectors", std::to_string(Int(p + 28))});
    }
    chunk.fields.push_back({"materials", std::to_string(world->matList.count)});
    chunk.fields.push_back({"boxMax", Vec(world->boundingBox.sup)});
    chunk.fields.push_back({"boxMin", Vec(world->boundingBox.inf)});
    TvWorldDestroy(world);
}

void DecodeSector(const std::vector<uint8_t>& data, Chunk& chunk) {
    const uint8_t* p = PlainData(data, chunk, 36);
    if (!p) return;
    chunk.fields.push_back({"materialBase", std::to_string(Int(p))});
    chunk.fields.push_back({"triangles", std::to_string(Int(p + 4))});
    chunk.fields.push_back({"vertices", std::to_string(Int(p + 8))});
    chunk.fields.push_back({"tightMin", List({Float(p + 12), Float(p + 16), Float(p + 20)})});
    chunk.fields.push_back({"tightMax", List({Float(p + 24), Float(p + 28), Float(p + 32)})});
}

void DecodePlane(const std::vector<uint8_t>& data, Chunk& chunk) {
    const uint8_t* p = PlainData(data, chunk, 24);
    if (!p) return;
    const int32_t axis = Int(p);
    chunk.fields.push_back({"axis", Quote(axis == 0   ? "x"
                                          : axis == 4 ? "y"
                                          : axis == 8 ? "z"
                                                      : "invalid")});
    chunk.fields.push_back({"split", Number(Float(p + 4))});
    chunk.fields.push_back({"leftIsSector", Int(p + 8) ? "true" : "false"});
    chunk.fields.push_back({"rightIsSector", Int(p + 12) ? "true" : "false"});
    chunk.fields.push_back({"extents", List({Float(p + 16), Float(p + 20)})});
}

// ---- Textures ------------------------------------------------------------------------

void SamplingFields(Chunk& chunk, uint32_t word) {
    chunk.fields.push_back({"filter", std::to_string(word & 0xff)});
    chunk.fields.push_back({"addressU", std::to_string(word >> 8 & 0xf)});
    chunk.fields.push_back({"addressV", std::to_string(word >> 12 & 0xf)});
}

std::string D3DFormatName(uint32_t format) {
    if (format >= 0x31545844u && format <= 0x35545844u) // four-character DXT1 .. DXT5
        return "DXT" + std::string(1, char('1' + ((format >> 24) - '1')));
    return std::to_string(format);
}

// The device-native body (platform 9): header, palette and level sizes, as
// far as the chunk holds them.
void DecodeNativeTexture(const std::vector<uint8_t>& data, const Chunk& body, Chunk& into) {
    const uint8_t* p = data.data() + body.offset + tvCHUNKHEADERSIZE;
    const uint64_t length = body.length;
    if (length < 88 || Int(p) != 9) return;
    into.fields.push_back({"native", "true"});
    SamplingFields(into, uint32_t(Int(p + 4)));
    auto name = [&](uint32_t at) -> std::string {
        const void* end = std::memchr(p + at, 0, 32);
        if (!end) return "";
        return std::string(reinterpret_cast<const char*>(p + at));
    };
    const bool named = std::memchr(p + 8, 0, 32) && std::memchr(p + 40, 0, 32);
    if (!named) into.fields.push_back({"problem", Quote("name without terminator")});
    into.fields.push_back({"name", Quote(name(8))});
    into.fields.push_back({"mask", Quote(name(40))});
    const uint32_t rasterFormat = uint32_t(Int(p + 72));
    const uint32_t d3dFormat = uint32_t(Int(p + 76));
    into.fields.push_back({"rasterFormat", Quote(Hex(rasterFormat))});
    into.fields.push_back({"d3dFormat", Quote(D3DFormatName(d3dFormat))});
    const uint32_t width = p[80] | p[81] << 8, height = p[82] | p[83] << 8;
    into.fields.push_back({"size", List({double(width), double(height)})});
    into.fields.push_back({"depth", std::to_string(p[84])});
    into.fields.push_back({"levels", std::to_string(p[85])});
    into.fields.push_back({"rasterType", std::to_string(p[86])});
    const uint8_t flags = p[87];
    std::string flagText;
    for (auto [bit, word] : {std::pair<int, const char*>{1, "alpha"},
                             {2, "cube"},
                             {4, "automatic mip levels"},
                             {8, "compressed"}})
        if (flags & bit) flagText += (flagText.empty() ? "" : ", ") + std::string(word);
    into.fields.push_back({"flags", Quote(flagText)});
    uint64_t at = 88;
    const uint64_t palette = (rasterFormat & 0x4000) ? 128 : (rasterFormat & 0x2000) ? 1024 : 0;
    if (palette) into.fields.push_back({"paletteBytes", std::to_string(palette)});
    at += palette;
    const int faces = (flags & 2) ? 6 : 1;
    const int levels = (flags & 4) ? 1 : std::max(1, int(p[85]));
    std::string sizes = "[";
    bool complete = true;
    for (int i = 0; i < faces * levels; ++i) {
        if (at + 4 > length) {
            complete = false;
            break;
        }
        const uint32_t bytes = uint32_t(Int(p + at));
        sizes += (i ? ", " : "") + std::to_string(bytes);
        at += 4 + uint64_t(bytes);
        if (at > length) {
            complete = false;
            break;
        }
    }
    into.fields.push_back({"levelBytes", sizes + "]"});
    if (!complete) into.fields.push_back({"problem", Quote("levels run past the chunk")});
}

void DecodeTexture(const std::vector<uint8_t>& data, Chunk& chunk) {
    if (chunk.children.empty() || chunk.children[0].type != tvCHUNKPLAINDATA ||
        !chunk.children[0].intact)
        return;
    const Chunk& body = chunk.children[0];
    if (body.length == 4) {
        const uint32_t word = uint32_t(Int(data.data() + body.offset + tvCHUNKHEADERSIZE));
        SamplingFields(chunk, word);
        chunk.fields.push_back({"fileMipLevels", (word & 0x10000) ? "true" : "false"});
        return;
    }
    DecodeNativeTexture(data, body, chunk);
}

void Decode(const std::vector<uint8_t>& data, std::vector<Chunk>& chunks) {
    for (Chunk& chunk : chunks) {
        if (chunk.intact && !chunk.extensionEntry) {
            switch (chunk.type) {
            case tvCHUNKFRAMELIST:
                DecodeFrameList(data, chunk);
                break;
            case tvCHUNKCAMERA:
                DecodeCamera(data, chunk);
                break;
            case tvCHUNKTEXT:
            case tvCHUNKWIDETEXT:
                DecodeText(data, chunk);
                break;
            case tvCHUNKMATERIAL:
                DecodeMaterial(data, chunk);
                break;
            case tvCHUNKMATERIALLIST:
                DecodeMaterialList(data, chunk);
                break;
            case tvCHUNKGEOMETRY:
                DecodeGeometry(data, chunk);
                break;
            case tvCHUNKCLUMP:
                DecodeClump(data, chunk);
                break;
            case tvCHUNKATOMIC:
                DecodeAtomic(data, chunk);
                break;
            case tvCHUNKLIGHT:
                DecodeLight(data, chunk);
                break;
            case tvCHUNKWORLD:
                DecodeWorld(data, chunk);
                break;
            case tvCHUNKWORLDSECTOR:
                DecodeSector(data, chunk);
                break;
            case tvCHUNKPLANESECTOR:
                DecodePlane(data, chunk);
                break;
            case tvCHUNKTEXTURE:
                DecodeTexture(data, chunk);
                break;
            case tvCHUNKPLAINDATA:
                // A native texture body on its own, as the device writes it.
                if (chunk.depth == 0) DecodeNativeTexture(data, chunk, chunk);
                break;
            default:
                break;
            }
        }
        Decode(data, chunk.children);
    }
}

// ---- Output ---------------------------------------------------------------------------

std::string Label(const Chunk& chunk) {
    const char* name = chunk.extensionEntry ? nullptr : ChunkName(chunk.type);
    if (chunk.extensionEntry) return "plugin " + Hex(chunk.type);
    return name ? std::string(name) : "chunk " + Hex(chunk.type);
}

void PrintText(const std::vector<Chunk>& chunks) {
    for (const Chunk& c : chunks) {
        std::printf("%*s%s (type %s) @%s length %u", 2 * c.depth, "", Label(c).c_str(),
                    Hex(c.type).c_str(), Hex(c.offset).c_str(), c.length);
        if (!c.extensionEntry)
            std::printf(" version %s build %s", Hex(c.version).c_str(), Hex(c.build).c_str());
        std::printf("\n");
        for (const auto& [key, value] : c.fields) {
            std::printf("%*s  %s: %s\n", 2 * c.depth, "", key.c_str(), value.c_str());
        }
        PrintText(c.children);
    }
}

void PrintJson(const std::vector<Chunk>& chunks, std::string& out) {
    out += "[";
    for (size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        out += i ? ", " : "";
        out += "{\"type\": " + std::to_string(c.type) + ", \"name\": " + Quote(Label(c)) +
               ", \"offset\": " + std::to_string(c.offset) +
               ", \"length\": " + std::to_string(c.length) +
               ", \"depth\": " + std::to_string(c.depth);
        if (!c.extensionEntry) {
            out += ", \"version\": " + std::to_string(c.version) +
                   ", \"build\": " + std::to_string(c.build);
        }
        for (const auto& [key, value] : c.fields)
            out += ", \"" + key + "\": " + value;
        out += ", \"children\": ";
        PrintJson(c.children, out);
        out += "}";
    }
    out += "]";
}

int Usage() {
    std::fprintf(stderr, "usage: tvdump [--json] FILE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool json = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (!path) {
            path = argv[i];
        } else {
            return Usage();
        }
    }
    if (!path) return Usage();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "tvdump: cannot open %s\n", path);
        return 2;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});

    Walker walker(data);
    std::vector<Chunk> tree = walker.Walk();
    tvtools::HeadlessEngine engine{TvWorldPluginAttach};
    if (engine.ok()) Decode(data, tree);

    const Problem& problem = walker.problem();
    if (json) {
        std::string out = "{\"file\": " + Quote(path) +
                          ", \"size\": " + std::to_string(data.size()) + ", \"chunks\": ";
        PrintJson(tree, out);
        if (problem.found) {
            out += ", \"error\": {\"offset\": " + std::to_string(problem.offset) +
                   ", \"reason\": " + Quote(problem.reason) + "}";
        }
        std::printf("%s}\n", out.c_str());
    } else {
        std::printf("%s: %zu bytes\n", path, data.size());
        PrintText(tree);
        if (problem.found) {
            std::printf("error at offset %s: %s\n", Hex(problem.offset).c_str(),
                        problem.reason.c_str());
        }
    }
    return problem.found ? 1 : 0;
}
