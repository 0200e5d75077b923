// tvdump: prints the chunk tree of a stream file.
//
//   tvdump [--json] FILE
//
// For every chunk: its type (and name where known), library version and
// build, offset, body length and nesting. Chunk kinds the engine can read
// are decoded through the engine's own readers, with every plugin that
// stores data in files attached (collision trees, animations, hierarchies,
// skins), so plugin data inside extensions is read too. A malformed file (a
// chunk tree that does not fit, or a chunk any engine reader refuses) is
// reported with the offset and the reason, after the part of the tree that
// could be read, and the exit code is 1 (2 for usage or I/O errors).
//
// Adding a chunk kind: one row in kChunkKinds (name, whether its body is made
// of chunks, and a decoder that answers false when the engine refuses it).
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

#include "engine/anim/anim.h"
#include "engine/core/camera.h"
#include "engine/core/engine.h"
#include "engine/core/frame.h"
#include "engine/core/stream.h"
#include "engine/world/world.h"
#include "tools/headless/headless_engine.h"

namespace {

// Caps recursion both in Walker::Sequence and in CountSectors. A file nesting chunks deeper than
// this gets a reported problem instead of an ever-deeper call stack.
constexpr int kMaxDepth = 256;

// ---- The chunk tree ---------------------------------------------------------------

struct Chunk {
    // Byte offset of the chunk's 12-byte header from the start of the file.
    uint64_t offset = 0;
    // version and build are unpacked by TvStreamDecodeStamp from the header's third word; length
    // counts body bytes only.
    uint32_t type = 0, length = 0, version = 0, build = 0;
    // 0 for top-level chunks. It sets the indentation in text output, and DecodePlainData decodes
    // only depth-0 chunks.
    int depth = 0;
    bool extensionEntry = false; // a plugin's sub-chunk inside an extension
    bool intact = true;          // the body lies inside the file and its parent
    // Each value is already JSON text (a quoted string, number or array), so both printers emit it
    // unchanged.
    std::vector<std::pair<std::string, std::string>> fields; // decoded, JSON-ready values
    std::vector<Chunk> children;
};

// Holds only the first problem reported; later reports are dropped by Report.
struct Problem {
    bool found = false;
    uint64_t offset = 0;
    std::string reason;
};

// The first problem found wins: the tree walk, then the decoders in file order.
void Report(Problem& problem, uint64_t offset, const std::string& reason) {
    // Once found is set, the stored offset and reason never change.
    if (!problem.found) problem = {true, offset, reason};
}

using Bytes = std::vector<uint8_t>;
// Decodes one intact chunk into its fields; false when an engine reader refuses it.
using DecodeFn = bool (*)(const Bytes& data, Chunk& chunk);

// One row per chunk type the tool names; FindKind decides by type alone.
struct ChunkKind {
    uint32_t type;
    const char* name;
    bool container;  // the body is a sequence of chunks
    DecodeFn decode; // null: shown, not decoded
};

// Declared ahead because Walker uses it before kChunkKinds is defined, and the table must follow
// the decoders it points to.
const ChunkKind* FindKind(uint32_t type);

// Lower-case hex with a 0x prefix; for example 4096 gives "0x1000". The buffer fits 0x, 16 digits
// and the terminator.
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

// Splits the buffer into a chunk tree from headers alone and records the first structural problem.
// Bodies are descended only for container kinds. It holds a reference to the buffer, which must
// outlive it and every Chunk it returns.
class Walker {
  public:
    explicit Walker(const std::vector<uint8_t>& data) : data_(data) {}

    std::vector<Chunk> Walk() {
        std::vector<Chunk> top;
        // The top level must fill the whole file, at depth 0, outside any extension.
        Sequence(0, data_.size(), 0, false, top);
        return top;
    }
    Problem& problem() { return problem_; }

  private:
    const std::vector<uint8_t>& data_;
    Problem problem_;

    // memcpy allows unaligned offsets and reads in host byte order. Callers make sure at + 4 lies
    // inside the buffer.
    uint32_t Word(uint64_t at) const {
        uint32_t v;
        std::memcpy(&v, data_.data() + at, 4);
        return v;
    }

    void Fail(uint64_t offset, const std::string& reason) { Report(problem_, offset, reason); }

    // Reads the chunks that fill [begin, end) exactly.
    bool Sequence(uint64_t begin, uint64_t end, int depth, bool inExtension,
                  std::vector<Chunk>& out) {
        // Checked before any header is read, so the failing offset is where the too-deep sequence
        // begins.
        if (depth > kMaxDepth) {
            Fail(begin, "chunks nested more than " + std::to_string(kMaxDepth) + " deep");
            return false;
        }
        uint64_t at = begin;
        while (at < end) {
            // A trailing fragment shorter than a header is an error. For example, 5 bytes left at
            // the top level reports "chunk header needs 12 bytes, 5 left in the file".
            if (end - at < tvCHUNKHEADERSIZE) {
                Fail(at, "chunk header needs 12 bytes, " + std::to_string(end - at) + " left" +
                             (depth ? " in the enclosing chunk" : " in the file"));
                return false;
            }
            Chunk chunk;
            chunk.offset = at;
            chunk.type = Word(at);
            chunk.length = Word(at + 4);
            // The stamp word packs the library version and build; only its decoded parts are kept.
            TvStreamDecodeStamp(Word(at + 8), &chunk.version, &chunk.build);
            chunk.depth = depth;
            chunk.extensionEntry = inExtension;
            uint64_t body = at + tvCHUNKHEADERSIZE;
            // The comparison is written as length > end - body so it cannot overflow. With end 100
            // and a header at 80, body is 92, so a length of 10 exceeds the 8 bytes left. The
            // chunk is still kept, marked not intact, so it prints but is never decoded.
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
            // Entries inside an extension are plugin data: their type word is never matched
            // against the table, so they are neither named nor descended into.
            const ChunkKind* kind = inExtension ? nullptr : FindKind(chunk.type);
            if (kind && kind->container) {
                // Children are marked as extension entries only when this chunk is itself an
                // extension.
                bool ok = Sequence(body, body + chunk.length, depth + 1,
                                   chunk.type == tvCHUNKEXTENSION, chunk.children);
                // Pushed even when its body failed, so the children read before the failure still
                // appear in the output.
                out.push_back(std::move(chunk));
                if (!ok) {
                    return false;
                }
            } else {
                out.push_back(std::move(chunk));
            }
            // Uses out.back() because chunk has been moved from. The next header starts right
            // after this body, and the loop ends exactly at end.
            at = body + out.back().length;
        }
        // True only when the headers and bodies fill [begin, end) to the byte.
        return true;
    }
};

// ---- Decoding through the engine's readers -----------------------------------------

TvStream* OpenBody(const Bytes& data, const Chunk& chunk) {
    // A read-only memory stream over the body alone, for readers that expect their header already
    // consumed. The const_cast is needed only because TvMemoryStream takes a non-const pointer.
    TvMemoryStream source{const_cast<uint8_t*>(data.data() + chunk.offset + tvCHUNKHEADERSIZE),
                          chunk.length};
    return TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
}

// A stream over the whole chunk, header included, for readers that find
// their chunk themselves.
TvStream* OpenChunk(const Bytes& data, const Chunk& chunk) {
    // Same as OpenBody but starts 12 bytes earlier, so the length grows by the header size.
    TvMemoryStream source{const_cast<uint8_t*>(data.data() + chunk.offset),
                          chunk.length + tvCHUNKHEADERSIZE};
    return TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
}

// A zero module with tvERRNOERROR counts as nothing recorded. Otherwise the code is shown in hex,
// with the module when it is non-zero.
std::string ErrorText() {
    TvError error;
    TvErrorGet(&error);
    if (error.moduleId == 0 && error.code == tvERRNOERROR) return "no engine error recorded";
    return "engine error " + Hex(error.code) +
           (error.moduleId ? " (module " + std::to_string(error.moduleId) + ")" : std::string());
}

// Marks the chunk unreadable with the error the engine recorded for it.
bool ReadError(Chunk& chunk) {
    // Returns false so a decoder can end with return ReadError(chunk); the error then shows both
    // on the chunk and in the Problem.
    chunk.fields.push_back({"readError", Quote(ErrorText())});
    return false;
}

// A JSON array of numbers.
std::string List(std::initializer_list<double> values) {
    // out.size() > 1 means a value already follows the bracket; for example {1, 2} gives "[1, 2]".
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

// Rebuilds the frames through the engine and lists each one with its parent index, matrix axes and
// the node data that plugins attach.
bool DecodeFrameList(const Bytes& data, Chunk& chunk) {
    TvStream* stream = OpenBody(data, chunk);
    TvFrameList list{};
    const bool ok = TvFrameListRead(stream, &list) != nullptr;
    TvStreamClose(stream, nullptr);
    if (!ok) return ReadError(chunk);
    chunk.fields.push_back({"frames", std::to_string(list.count)});
    std::string frames = "[";
    for (TvInt32 i = 0; i < list.count; ++i) {
        TvFrame* frame = list.frames[i];
        // The parent index is searched among earlier frames only, so a root, or a frame whose
        // parent comes later, gets -1.
        TvInt32 parent = -1;
        for (TvInt32 j = 0; j < i; ++j) {
            if (list.frames[j] == TvFrameGetParent(frame)) parent = j;
        }
        const TvMatrix& m = frame->modelling;
        frames += std::string(i ? ", " : "") + "{\"parent\": " + std::to_string(parent) +
                  ", \"position\": " + Vec(m.pos) + ", \"right\": " + Vec(m.right) +
                  ", \"up\": " + Vec(m.up) + ", \"at\": " + Vec(m.at) +
                  ", \"orthonormal\": " + ((m.flags & 3) == 3 ? "true" : "false");
        const TvInt32 nodeId = TvFrameGetNodeId(frame);
        if (nodeId != -1) frames += ", \"nodeId\": " + std::to_string(nodeId);
        // The node count is shown only on the hierarchy's root frame, so each hierarchy appears
        // once.
        if (const TvHierarchy* h = TvHierarchyFromFrame(frame); h && h->rootFrame == frame) {
            frames += ", \"hierarchyNodes\": " + std::to_string(h->nodeCount);
        }
        frames += "}";
    }
    chunk.fields.push_back({"frameRecords", frames + "]"});
    // Roots are gathered before anything is destroyed, because destroying a hierarchy frees the
    // frames that TvFrameGetParent would still be reading.
    std::vector<TvFrame*> roots;
    for (TvInt32 i = 0; i < list.count; ++i) {
        if (!TvFrameGetParent(list.frames[i])) roots.push_back(list.frames[i]);
    }
    for (TvFrame* root : roots)
        TvFrameDestroyHierarchy(root);
    TvFrameListRelease(&list);
    return true;
}

// Reads the camera through the engine reader and copies out its view, clip planes and projection
// before destroying it.
bool DecodeCamera(const Bytes& data, Chunk& chunk) {
    TvStream* stream = OpenBody(data, chunk);
    TvCamera* camera = TvCameraStreamRead(stream);
    TvStreamClose(stream, nullptr);
    if (!camera) return ReadError(chunk);
    chunk.fields.push_back({"viewWindow", List({camera->viewWindow.x, camera->viewWindow.y})});
    chunk.fields.push_back({"viewOffset", List({camera->viewOffset.x, camera->viewOffset.y})});
    chunk.fields.push_back({"nearClip", Number(camera->nearPlane)});
    chunk.fields.push_back({"farClip", Number(camera->farPlane)});
    chunk.fields.push_back({"fogDistance", Number(camera->fogPlane)});
    chunk.fields.push_back(
        {"projection", Quote(camera->projection == tvPARALLEL ? "parallel" : "perspective")});
    TvCameraDestroy(camera);
    return true;
}

// Collects bytes up to the first zero or the body's end. Type 19 takes the first byte of each
// 2-byte unit, so 'A',0,'B',0 gives "AB".
bool DecodeText(const Bytes& data, Chunk& chunk) {
    const uint8_t* body = data.data() + chunk.offset + tvCHUNKHEADERSIZE;
    std::string text;
    size_t step = chunk.type == 19 ? 2 : 1;
    for (size_t i = 0; i + step <= chunk.length && body[i]; i += step)
        text += char(body[i]);
    chunk.fields.push_back({"text", Quote(text)});
    return true;
}

// ---- World-layer chunks ---------------------------------------------------------------

// The body of the chunk's first plain-data child, when it holds `bytes`.
const uint8_t* PlainData(const Bytes& data, const Chunk& chunk, uint32_t bytes) {
    if (chunk.children.empty() || chunk.children[0].type != tvCHUNKPLAINDATA ||
        !chunk.children[0].intact || chunk.children[0].length < bytes) {
        return nullptr;
    }
    return data.data() + chunk.children[0].offset + tvCHUNKHEADERSIZE;
}

// Unaligned-safe read in host byte order, the same as Walker::Word.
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

std::string Colour(const TvRGBA& c) {
    return List({double(c.red), double(c.green), double(c.blue), double(c.alpha)});
}

// Adds nothing when the object carries no collision tree.
void CollisionFields(const TvCollisionTree* tree, Chunk& chunk) {
    if (!tree) return;
    chunk.fields.push_back(
        {"collisionTree", "{\"splits\": " + std::to_string(tree->numSplits) +
                              ", \"triangles\": " + std::to_string(tree->numTriangles) + "}"});
}

bool DecodeMaterial(const Bytes& data, Chunk& chunk) {
    TvStream* stream = OpenBody(data, chunk);
    TvMaterial* m = TvMaterialStreamRead(stream);
    TvStreamClose(stream, nullptr);
    if (!m) return ReadError(chunk);
    chunk.fields.push_back({"colour", Colour(m->color)});
    chunk.fields.push_back({"surface", List({m->surfaceProps.ambient, m->surfaceProps.specular,
                                             m->surfaceProps.diffuse})});
    TvMaterialDestroy(m);
    return true;
}

// Uses OpenChunk because this reader locates its own header.
bool DecodeMaterialList(const Bytes& data, Chunk& chunk) {
    TvStream* stream = OpenChunk(data, chunk);
    TvMaterialList list{};
    const bool ok = TvMaterialListStreamRead(stream, &list) != nullptr;
    TvStreamClose(stream, nullptr);
    if (!ok) return ReadError(chunk);
    chunk.fields.push_back({"materials", std::to_string(list.count)});
    TvMaterialListDestroy(&list);
    return true;
}

// The bounding sphere is taken from morph target 0, and skin and collision data come from the
// attached plugins.
bool DecodeGeometry(const Bytes& data, Chunk& chunk) {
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
    // A geometry without mesh data reports 0 meshes.
    chunk.fields.push_back({"meshes", std::to_string(g->mesh ? g->mesh->numMeshes : 0)});
    const TvSphere& s = g->morphTargets[0].boundingSphere;
    chunk.fields.push_back(
        {"boundingSphere", List({s.center.x, s.center.y, s.center.z, s.radius})});
    if (const TvSkin* skin = TvGeometryGetSkin(g)) {
        chunk.fields.push_back(
            {"skin", "{\"bones\": " + std::to_string(skin->boneCount) +
                         ", \"usedBones\": " + std::to_string(skin->usedBoneCount) +
                         ", \"maxWeights\": " + std::to_string(skin->maxWeights) +
                         ", \"splitMeshes\": " + std::to_string(skin->splitMeshCount) + "}"});
    }
    CollisionFields(TvGeometryGetCollisionTree(g), chunk);
    TvGeometryDestroy(g);
    return true;
}

// Each lambda bumps the int passed as user data and returns the object it was given. Lights,
// cameras and skinned atomics are counted this way, while atomics and frames come from engine
// queries.
bool DecodeClump(const Bytes& data, Chunk& chunk) {
    TvStream* stream = OpenBody(data, chunk);
    TvClump* clump = TvClumpStreamRead(stream);
    TvStreamClose(stream, nullptr);
    if (!clump) return ReadError(chunk);
    int lights = 0, cameras = 0, skinned = 0;
    TvClumpForAllLights(
        clump, [](TvLight* l, void* n) { return ++*static_cast<int*>(n), l; }, &lights);
    TvClumpForAllCameras(
        clump, [](TvCamera* c, void* n) { return ++*static_cast<int*>(n), c; }, &cameras);
    TvClumpForAllAtomics(
        clump,
        [](TvAtomic* a, void* n) {
            if (a->geometry && TvGeometryGetSkin(a->geometry)) ++*static_cast<int*>(n);
            return a;
        },
        &skinned);
    chunk.fields.push_back({"atomics", std::to_string(TvClumpGetNumAtomics(clump))});
    chunk.fields.push_back({"lights", std::to_string(lights)});
    chunk.fields.push_back({"cameras", std::to_string(cameras)});
    chunk.fields.push_back({"frames", std::to_string(TvFrameCount(TvClumpGetFrame(clump)))});
    // Only written when at least one atomic has a skinned geometry.
    if (skinned) chunk.fields.push_back({"skinnedAtomics", std::to_string(skinned)});
    TvClumpDestroy(clump);
    return true;
}

// Reads the raw 12-byte struct: frame index, geometry index, then flags. It never refuses, because
// the engine judges atomics when it reads their clump.
bool DecodeAtomic(const Bytes& data, Chunk& chunk) {
    const uint8_t* p = PlainData(data, chunk, 12);
    if (!p) return true; // read, and judged, with its clump
    chunk.fields.push_back({"frameIndex", std::to_string(Int(p))});
    chunk.fields.push_back({"geometryIndex", std::to_string(Int(p + 4))});
    // Only the low byte of the flags is shown; for example 0x105 prints "0x5".
    chunk.fields.push_back({"flags", Quote(Hex(uint32_t(Int(p + 8)) & 0xff))});
    return true;
}

bool DecodeLight(const Bytes& data, Chunk& chunk) {
    TvStream* stream = OpenBody(data, chunk);
    TvLight* light = TvLightStreamRead(stream);
    TvStreamClose(stream, nullptr);
    if (!light) return ReadError(chunk);
    chunk.fields.push_back({"lightType", std::to_string(TvLightGetType(light))});
    chunk.fields.push_back({"radius", Number(light->radius)});
    chunk.fields.push_back(
        {"colour", List({light->color.red, light->color.green, light->color.blue})});
    // The light stores minus the cosine of its cone angle. Negating it and taking the arc cosine
    // gives radians, and 57.29578 (180/pi) turns that into degrees: minusCosAngle -0.5 gives
    // acos(0.5) = 1.047 rad, or 60 degrees.
    chunk.fields.push_back({"coneAngle", Number(TvArcCos(-light->minusCosAngle) * 57.29578f)});
    chunk.fields.push_back({"flags", Quote(Hex(light->object.header.flags))});
    TvLightDestroy(light);
    return true;
}

// Sectors of the tree under `sector`, and how many carry a collision tree.
void CountSectors(const TvSector* sector, int& sectors, int& withTree, int depth = 0) {
    if (!sector || depth > kMaxDepth) return;
    if (sector->type < 0) {
        ++sectors;
        if (TvWorldSectorGetCollisionTree(reinterpret_cast<const TvWorldSector*>(sector)))
            ++withTree;
        return;
    }
    const auto* plane = reinterpret_cast<const TvPlaneSector*>(sector);
    CountSectors(plane->leftSubTree, sectors, withTree, depth + 1);
    CountSectors(plane->rightSubTree, sectors, withTree, depth + 1);
}

// Format flags, materials and bounds come from the engine's object. The four counts come straight
// from the raw plain-data header and are left out when it is shorter than 32 bytes.
bool DecodeWorld(const Bytes& data, Chunk& chunk) {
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
    int sectors = 0, withTree = 0;
    CountSectors(world->rootSector, sectors, withTree);
    chunk.fields.push_back({"sectorsWithCollision", std::to_string(withTree)});
    TvWorldDestroy(world);
    return true;
}

// Raw 36-byte struct: material base, triangle and vertex counts, then two float triples of tight
// bounds. Short data leaves the chunk undecoded but not refused.
bool DecodeSector(const Bytes& data, Chunk& chunk) {
    const uint8_t* p = PlainData(data, chunk, 36);
    if (!p) return true; // read, and judged, with its world
    chunk.fields.push_back({"materialBase", std::to_string(Int(p))});
    chunk.fields.push_back({"triangles", std::to_string(Int(p + 4))});
    chunk.fields.push_back({"vertices", std::to_string(Int(p + 8))});
    chunk.fields.push_back({"tightMin", List({Float(p + 12), Float(p + 16), Float(p + 20)})});
    chunk.fields.push_back({"tightMax", List({Float(p + 24), Float(p + 28), Float(p + 32)})});
    return true;
}

// The axis word is printed as x, y or z only for 0, 4 or 8, and as "invalid" otherwise. Non-zero
// words at 8 and 12 mark a side as a sector.
bool DecodePlane(const Bytes& data, Chunk& chunk) {
    const uint8_t* p = PlainData(data, chunk, 24);
    if (!p) return true; // read, and judged, with its world
    const int32_t axis = Int(p);
    chunk.fields.push_back({"axis", Quote(axis == 0   ? "x"
                                          : axis == 4 ? "y"
                                          : axis == 8 ? "z"
                                                      : "invalid")});
    chunk.fields.push_back({"split", Number(Float(p + 4))});
    chunk.fields.push_back({"leftIsSector", Int(p + 8) ? "true" : "false"});
    chunk.fields.push_back({"rightIsSector", Int(p + 12) ? "true" : "false"});
    chunk.fields.push_back({"extents", List({Float(p + 16), Float(p + 20)})});
    return true;
}

// ---- Textures ------------------------------------------------------------------------

void SamplingFields(Chunk& chunk, uint32_t word) {
    // The low 8 bits hold the filter, bits 8 to 11 address U and bits 12 to 15 address V; 0x1102
    // gives filter 2, addressU 1 and addressV 1.
    chunk.fields.push_back({"filter", std::to_string(word & 0xff)});
    chunk.fields.push_back({"addressU", std::to_string(word >> 8 & 0xf)});
    chunk.fields.push_back({"addressV", std::to_string(word >> 12 & 0xf)});
}

// The top byte of the little-endian four-character code is the digit; 0x33545844 has top byte '3'
// and prints "DXT3". Other values print as decimal.
std::string D3DFormatName(uint32_t format) {
    if (format >= 0x31545844u && format <= 0x35545844u) // four-character DXT1 .. DXT5
        return "DXT" + std::string(1, char('1' + ((format >> 24) - '1')));
    return std::to_string(format);
}

// The device-native body (platform 9): header, palette and level sizes, as
// far as the chunk holds them.
void DecodeNativeTexture(const std::vector<uint8_t>& data, const Chunk& body, Chunk& into) {
    // Needs the full 88-byte fixed header and a first word of 9; anything else adds no fields.
    const uint8_t* p = data.data() + body.offset + tvCHUNKHEADERSIZE;
    const uint64_t length = body.length;
    if (length < 88 || Int(p) != 9) return;
    into.fields.push_back({"native", "true"});
    SamplingFields(into, uint32_t(Int(p + 4)));
    // A name needs a terminator within its 32-byte slot, or it prints empty.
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
    // Assembled byte by byte as little-endian 16-bit values, so the host's byte order does not
    // matter; the bytes 0x00 0x01 give 256.
    const uint32_t width = p[80] | p[81] << 8, height = p[82] | p[83] << 8;
    into.fields.push_back({"size", List({double(width), double(height)})});
    into.fields.push_back({"depth", std::to_string(p[84])});
    into.fields.push_back({"levels", std::to_string(p[85])});
    into.fields.push_back({"rasterType", std::to_string(p[86])});
    const uint8_t flags = p[87];
    std::string flagText;
    // Each set bit of the flags byte adds its word, comma-separated, in bit order.
    for (auto [bit, word] : {std::pair<int, const char*>{1, "alpha"},
                             {2, "cube"},
                             {4, "automatic mip levels"},
                             {8, "compressed"}})
        if (flags & bit) flagText += (flagText.empty() ? "" : ", ") + std::string(word);
    into.fields.push_back({"flags", Quote(flagText)});
    uint64_t at = 88;
    // The palette follows the header: 128 bytes when bit 0x4000 is set, otherwise 1024 when bit
    // 0x2000 is set, otherwise none.
    const uint64_t palette = (rasterFormat & 0x4000) ? 128 : (rasterFormat & 0x2000) ? 1024 : 0;
    if (palette) into.fields.push_back({"paletteBytes", std::to_string(palette)});
    at += palette;
    // A cube has 6 faces. Automatic mip levels store one level; otherwise the level byte counts,
    // with at least 1. A cube with 3 stored levels expects 18 sizes.
    const int faces = (flags & 2) ? 6 : 1;
    const int levels = (flags & 4) ? 1 : std::max(1, int(p[85]));
    std::string sizes = "[";
    bool complete = true;
    // Each level is a 4-byte size followed by that many bytes. The loop stops as soon as a size
    // word or its data would pass the body's end. at is 64-bit, so adding any 32-bit size cannot
    // wrap.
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

// Needs an intact plain-data first child. A 4-byte body is only a sampling word, whose bit 16 says
// whether the file carries mip levels; any other length is read as a native texture.
bool DecodeTexture(const std::vector<uint8_t>& data, Chunk& chunk) {
    if (chunk.children.empty() || chunk.children[0].type != tvCHUNKPLAINDATA ||
        !chunk.children[0].intact)
        return true;
    const Chunk& body = chunk.children[0];
    if (body.length == 4) {
        const uint32_t word = uint32_t(Int(data.data() + body.offset + tvCHUNKHEADERSIZE));
        SamplingFields(chunk, word);
        chunk.fields.push_back({"fileMipLevels", (word & 0x10000) ? "true" : "false"});
        return true;
    }
    DecodeNativeTexture(data, body, chunk);
    return true;
}

// A native texture body on its own, as the device writes it.
bool DecodePlainData(const std::vector<uint8_t>& data, Chunk& chunk) {
    // Only a top-level plain-data chunk is taken as a native texture; nested ones are read by
    // their parent's decoder.
    if (chunk.depth == 0) DecodeNativeTexture(data, chunk, chunk);
    return true;
}

// ---- Animation chunks -----------------------------------------------------------------

bool DecodeAnimation(const Bytes& data, Chunk& chunk) {
    // Uses OpenChunk because the animation reader locates its own header.
    TvStream* stream = OpenChunk(data, chunk);
    TvAnimation* animation = TvAnimationStreamRead(stream);
    TvStreamClose(stream, nullptr);
    if (!animation) return ReadError(chunk);
    chunk.fields.push_back({"scheme", std::to_string(animation->scheme->typeId)});
    chunk.fields.push_back({"keys", std::to_string(animation->keyCount)});
    chunk.fields.push_back({"flags", Quote(Hex(uint32_t(animation->flags)))});
    chunk.fields.push_back({"duration", Number(animation->duration)});
    TvAnimationDestroy(animation);
    return true;
}

// ---- The table of chunk kinds ---------------------------------------------------------

constexpr ChunkKind kChunkKinds[] = {
    {tvCHUNKPLAINDATA, "plain data", false, DecodePlainData},
    {tvCHUNKTEXT, "text", false, DecodeText},
    {tvCHUNKEXTENSION, "extension", true, nullptr},
    {tvCHUNKCAMERA, "camera", true, DecodeCamera},
    {tvCHUNKTEXTURE, "texture", true, DecodeTexture},
    {tvCHUNKMATERIAL, "material", true, DecodeMaterial},
    {tvCHUNKMATERIALLIST, "material list", true, DecodeMaterialList},
    {tvCHUNKWORLDSECTOR, "world sector", true, DecodeSector},
    {tvCHUNKPLANESECTOR, "plane", true, DecodePlane},
    {tvCHUNKWORLD, "world", true, DecodeWorld},
    {tvCHUNKFRAMELIST, "frame list", true, DecodeFrameList},
    {tvCHUNKGEOMETRY, "geometry", true, DecodeGeometry},
    {tvCHUNKCLUMP, "clump", true, DecodeClump},
    {tvCHUNKLIGHT, "light", true, DecodeLight},
    {tvCHUNKWIDETEXT, "wide text", false, DecodeText},
    {tvCHUNKATOMIC, "atomic", true, DecodeAtomic},
    {tvCHUNKGEOMETRYLIST, "geometry list", true, nullptr},
    {tvCHUNKANIMATION, "animation", false, DecodeAnimation},
    {44, "collision", false, nullptr},
};

// Linear search; the first row with a matching type wins.
const ChunkKind* FindKind(uint32_t type) {
    for (const ChunkKind& kind : kChunkKinds)
        if (kind.type == type) return &kind;
    return nullptr;
}

// Depth-first in file order, parent before children, so the first refusal reported is also the
// earliest in the file. Children are decoded whether or not their parent was accepted.
void Decode(const Bytes& data, std::vector<Chunk>& chunks, Problem& problem,
            tvtools::HeadlessEngine& engine) {
    for (Chunk& chunk : chunks) {
        const ChunkKind* kind = chunk.extensionEntry ? nullptr : FindKind(chunk.type);
        // Only intact chunks of a known kind, outside extensions and with a decoder, are passed to
        // the engine.
        if (chunk.intact && kind && kind->decode && !kind->decode(data, chunk)) {
            Report(problem, chunk.offset,
                   std::string(kind->name) + " chunk refused by the engine's reader (" +
                       ErrorText() + ")");
            engine.Restart(); // the engine keeps only the first error it records
            // If the engine cannot start again, the rest of this chunk list is left undecoded.
            if (!engine.ok()) return;
        }
        Decode(data, chunk.children, problem, engine);
    }
}

// ---- Output ---------------------------------------------------------------------------

std::string Label(const Chunk& chunk) {
    // Plugin entries are named by their raw type, because their type is never looked up in the
    // table.
    if (chunk.extensionEntry) return "plugin " + Hex(chunk.type);
    const ChunkKind* kind = FindKind(chunk.type);
    return kind ? std::string(kind->name) : "chunk " + Hex(chunk.type);
}

void PrintText(const std::vector<Chunk>& chunks) {
    for (const Chunk& c : chunks) {
        // %*s with an empty string indents two spaces per level of depth.
        std::printf("%*s%s (type %s) @%s length %u", 2 * c.depth, "", Label(c).c_str(),
                    Hex(c.type).c_str(), Hex(c.offset).c_str(), c.length);
        // Extension entries follow no stamp rule, so their version is left out.
        if (!c.extensionEntry)
            std::printf(" version %s build %s", Hex(c.version).c_str(), Hex(c.build).c_str());
        std::printf("\n");
        for (const auto& [key, value] : c.fields) {
            std::printf("%*s  %s: %s\n", 2 * c.depth, "", key.c_str(), value.c_str());
        }
        PrintText(c.children);
    }
}

// The type is printed in decimal here, unlike the text form. Field values are already JSON and are
// appended raw.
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

// Exit code 2 is kept for usage and I/O errors, apart from the 1 that means a malformed file.
int Usage() {
    std::fprintf(stderr, "usage: tvdump [--json] FILE\n");
    return 2;
}

} // namespace

// --json may appear anywhere among the arguments. The first other argument is the file, and a
// second one is a usage error.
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
    // Reads the whole file into memory. The extra parentheses keep the declaration from being
    // parsed as a function.
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});

    // The structure is walked before the engine is brought up, so header problems are found
    // without any engine reader. The Problem lives in walker, which outlives Decode.
    Walker walker(data);
    std::vector<Chunk> tree = walker.Walk();
    Problem& problem = walker.problem();
    // Every plugin that keeps data in files, so extensions are read as well.
    tvtools::HeadlessEngine engine{TvWorldPluginAttach, TvCollisionPluginAttach, TvAnimPluginAttach,
                                   TvHierarchyPluginAttach, TvSkinPluginAttach};
    // Without a started engine no decoder can run, so this counts as an environment error (2), not
    // a malformed file.
    if (!engine.ok()) {
        std::fprintf(stderr, "tvdump: the engine did not start\n");
        return 2;
    }
    Decode(data, tree, problem, engine);

    // Both forms print the partial tree first and the single recorded problem after it.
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
    // 1 for either kind of problem, structural or a refusal by a reader; 0 when the whole file was
    // read and accepted.
    return problem.found ? 1 : 0;
}
