// Contact sheet: the models and levels of a data folder, read back through
// the engine and drawn on the CPU into one picture, a few views each.
// Triangles are flat-shaded by their material; a triangle seen from its
// back is drawn in red, so faces wound the wrong way stand out.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include <dirent.h>

#include "engine/anim/anim.h"
#include "engine/core/image.h"
#include "tools/assets/assets.h"
#include "tools/assets/assets_internal.h"
#include "shell/filesystem.h"
#include "shell/imagereaders.h"
#include "tools/headless/headless_engine.h"

namespace tvassets {

namespace {

// A triangle ready for drawing, in clump or world space, with the flat colour its material
// resolved to.
struct Tri {
    TvVec3 p[3];
    Rgba colour;
};

// Each view occupies a kCell × kCell square. The sheet is four cells across and four down.
constexpr int kCell = 256;

Rgba MaterialColour(const TvMaterial* m) {
    // The material colour is the starting point; an untextured material is drawn in that colour
    // alone.
    Rgba c{m->color.red, m->color.green, m->color.blue, 255};
    if (!m->texture) return c;
    static const std::pair<const char*, Rgba> known[] = {
        {"grass", {70, 150, 50, 255}},   {"dirt", {150, 110, 70, 255}},
        {"stone", {160, 150, 135, 255}}, {"wood", {150, 100, 50, 255}},
        {"banner", {190, 30, 35, 255}},  {"fence", {120, 85, 45, 255}},
        {"meadow", {110, 170, 60, 255}}, {"rockgrey", {130, 130, 130, 255}},
        {"water", {70, 120, 200, 255}},  {"creature", {110, 120, 60, 255}},
        {"corpse", {60, 45, 40, 255}},   {"gunmetal", {90, 95, 110, 255}},
        {"grip", {60, 60, 60, 255}},     {"sky_py", {150, 190, 240, 255}},
        {"sky_ny", {110, 100, 90, 255}},
    };
    // Textures not in the table get a neutral grey tint.
    Rgba t{200, 200, 210, 255};
    for (const auto& [name, colour] : known)
        if (!std::strcmp(m->texture->name, name)) t = colour;
    // Sky textures missing from the table are told apart by the grey's red value of 200, which no
    // table entry has, and are tinted light blue instead.
    if (!std::strncmp(m->texture->name, "sky_", 4) && t.r == 200) t = Rgba{170, 200, 235, 255};
    // The tint multiplies the material colour per channel. A white material with "grass" gives
    // 70,150,50.
    return Rgba{uint8_t(c.r * t.r / 255), uint8_t(c.g * t.g / 255), uint8_t(c.b * t.b / 255), 255};
}

TvTexture* NameOnly(const char* name, const char* mask) {
    // The texture is created from a null source and given only its names. Models load without
    // reading pixels, and MaterialColour needs only the name.
    TvTexture* t = TvTextureCreate(nullptr);
    if (t) {
        TvTextureSetName(t, name);
        TvTextureSetMaskName(t, mask ? mask : "");
    }
    return t;
}

std::vector<uint8_t> Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector, which ReadChunk treats as failure.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

template <typename T, typename Fn> T* ReadChunk(const std::string& path, TvUInt32 type, Fn read) {
    std::vector<uint8_t> bytes = Slurp(path);
    if (bytes.empty()) return nullptr;
    TvMemoryStream source{bytes.data(), TvUInt32(bytes.size())};
    TvStream* s = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
    if (!s) return nullptr;
    TvUInt32 length = 0, version = 0;
    // The reader runs only when a chunk of the requested type is found in the stream. Otherwise
    // the result is null, and the stream is closed either way.
    T* result = TvStreamFindChunk(s, type, &length, &version) ? read(s) : nullptr;
    TvStreamClose(s, nullptr);
    return result;
}

void WorldTriangles(TvSector* s, const TvWorld* world, std::vector<Tri>* out) {
    // A non-negative type marks a plane sector whose two subtrees are walked. A negative type is a
    // leaf holding triangles.
    if (s->type >= 0) {
        auto* p = reinterpret_cast<TvPlaneSector*>(s);
        WorldTriangles(p->leftSubTree, world, out);
        WorldTriangles(p->rightSubTree, world, out);
        return;
    }
    auto* sector = reinterpret_cast<TvWorldSector*>(s);
    for (int i = 0; i < sector->numTriangles; ++i) {
        const TvTriangle& t = sector->triangles[i];
        // Triangle material indices are relative to the sector's window into the world's material
        // list.
        const int m = sector->matListWindowBase + t.matIndex;
        Tri tri;
        for (int k = 0; k < 3; ++k)
            tri.p[k] = sector->vertices[t.vertIndex[k]];
        // An index past the end of the list is drawn magenta.
        tri.colour = m < world->matList.count ? MaterialColour(world->matList.materials[m])
                                              : Rgba{255, 0, 255, 255};
        out->push_back(tri);
    }
}

// Positions of an atomic's vertices in the clump's space, skinned by its
// hierarchy's current matrices when it has a skin.
std::vector<TvVec3> Positions(TvAtomic* atomic, TvHierarchy* hierarchy) {
    const TvGeometry* g = atomic->geometry;
    std::vector<TvVec3> out(size_t(g->numVertices));
    const TvSkin* skin = TvGeometryGetSkin(g);
    if (skin && hierarchy) {
        std::vector<TvMatrix> matrices(size_t(skin->boneCount));
        // Each skinning matrix is the bone's inverse bind matrix combined with the hierarchy's
        // current matrix. The loop stops at whichever of the two counts is smaller.
        for (int b = 0; b < skin->boneCount && b < hierarchy->nodeCount; ++b)
            TvMatrixMultiply(&matrices[size_t(b)], &skin->inverseMatrices[b],
                             &hierarchy->matrices[b]);
        TvSkinBlendVertices(g->numVertices, skin->vertexWeights, skin->vertexIndices,
                            matrices.data(), out.data(), g->morphTargets[0].verts, nullptr, nullptr,
                            TvInt32(sizeof(TvVec3)));
        return out;
    }
    const TvMatrix* m = TvFrameGetWorldMatrix(TvAtomicGetFrame(atomic));
    // An unskinned atomic, or any atomic when no hierarchy was found, is placed by its frame's
    // world matrix.
    TvVec3TransformPoints(out.data(), g->morphTargets[0].verts, g->numVertices, m);
    return out;
}

void ClumpTriangles(TvClump* clump, TvHierarchy* hierarchy, std::vector<Tri>* out) {
    std::vector<TvAtomic*> atomics;
    TvClumpForAllAtomics(
        clump,
        [](TvAtomic* a, void* data) {
            // The callback only collects atomics; geometry is read afterwards, outside the
            // engine's iteration.
            static_cast<std::vector<TvAtomic*>*>(data)->push_back(a);
            return a;
        },
        &atomics);
    for (TvAtomic* a : atomics) {
        const TvGeometry* g = a->geometry;
        const std::vector<TvVec3> p = Positions(a, hierarchy);
        for (int i = 0; i < g->numTriangles; ++i) {
            const TvTriangle& t = g->triangles[i];
            Tri tri;
            for (int k = 0; k < 3; ++k)
                tri.p[k] = p[t.vertIndex[k]];
            tri.colour = t.matIndex < g->matList.count
                             ? MaterialColour(g->matList.materials[t.matIndex])
                             : Rgba{255, 0, 255, 255};
            out->push_back(tri);
        }
    }
}

TvHierarchy* HierarchyBelow(TvFrame* frame) {
    // The search is depth-first over children and their subtrees, and the first frame carrying a
    // hierarchy wins.
    for (TvFrame* c = frame->child; c; c = c->next) {
        if (TvHierarchy* h = TvHierarchyFromFrame(c)) return h;
        if (TvHierarchy* h = HierarchyBelow(c)) return h;
    }
    return nullptr;
}

// Draws triangles seen along a direction given by yaw and pitch (degrees)
// into one cell of the sheet, scaled to fit.
void DrawCell(Picture& sheet, int cellX, int cellY, const std::vector<Tri>& tris, float yaw,
              float pitch) {
    // For yaw 0 and pitch 90, right is (1,0,0), toViewer is (0,1,0) and up works out to (0,0,-1).
    // That is a top-down view with -z at the top of the cell.
    const float cy = std::cos(yaw * kPi / 180), sy = std::sin(yaw * kPi / 180);
    const float cp = std::cos(pitch * kPi / 180), sp = std::sin(pitch * kPi / 180);
    // View axes: right, up and the direction towards the viewer.
    const TvVec3 right = V(cy, 0, -sy);
    const TvVec3 toViewer = V(sy * cp, sp, cy * cp);
    const TvVec3 up = Cross(toViewer, right);
    // Projection is orthographic. It takes coordinates along right and up, plus a depth that grows
    // towards the viewer.
    auto view = [&](TvVec3 p) { return V(Dot(p, right), Dot(p, up), Dot(p, toViewer)); };
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (const Tri& t : tris) {
        for (const TvVec3& p : t.p) {
            const TvVec3 v = view(p);
            lo[0] = std::min(lo[0], v.x), hi[0] = std::max(hi[0], v.x);
            lo[1] = std::min(lo[1], v.y), hi[1] = std::max(hi[1], v.y);
        }
    }
    const float span = std::max(hi[0] - lo[0], hi[1] - lo[1]);
    if (tris.empty() || span <= 0) return;
    // The larger extent is fitted to kCell−16 = 240 pixels, which leaves an 8-pixel margin each
    // side. Both axes share one scale, so proportions are kept.
    const float scale = float(kCell - 16) / span;
    const float ox = (lo[0] + hi[0]) / 2, oy = (lo[1] + hi[1]) / 2;
    // Depth starts far behind everything. A larger view z is nearer, so the nearest triangle wins
    // at each pixel.
    std::vector<float> depth(size_t(kCell) * kCell, -1e30f);
    const TvVec3 light = Normalize(V(0.4f, 1.0f, 0.6f));
    for (int y = 0; y < kCell; ++y)
        for (int x = 0; x < kCell; ++x)
            sheet.at(cellX * kCell + x, cellY * kCell + y) =
                ((x / 16 + y / 16) & 1) ? Rgba{40, 40, 48, 255} : Rgba{34, 34, 40, 255};
    for (const Tri& t : tris) {
        TvVec3 s[3];
        for (int k = 0; k < 3; ++k) {
            const TvVec3 v = view(t.p[k]);
            s[k] = V(kCell / 2 + (v.x - ox) * scale, kCell / 2 - (v.y - oy) * scale, v.z);
        }
        const TvVec3 n = Cross(t.p[1] - t.p[0], t.p[2] - t.p[0]);
        // Degenerate triangles have no normal and are skipped.
        if (Length(n) <= 0) continue;
        const TvVec3 unit = Normalize(n);
        // The facing test uses the stored winding in 3D. Front faces point towards the viewer, and
        // back faces are painted red instead of their material colour.
        const bool back = Dot(unit, toViewer) < 0;
        // The shade runs from 0.35 for faces edge-on to the light up to 1.0 for faces square to
        // it, on either side.
        const float shade = 0.35f + 0.65f * std::fabs(Dot(unit, light));
        Rgba c = back ? Rgba{220, 40, 40, 255} : t.colour;
        c = Rgba{uint8_t(c.r * shade), uint8_t(c.g * shade), uint8_t(c.b * shade), 255};
        const float area =
            (s[1].x - s[0].x) * (s[2].y - s[0].y) - (s[2].x - s[0].x) * (s[1].y - s[0].y);
        // Triangles that collapse to a line on screen are skipped, which also avoids dividing by
        // zero below.
        if (std::fabs(area) < 1e-6f) continue;
        // The triangle's screen bounding box is clamped to the cell, so the parts outside it are
        // clipped.
        const int x0 = std::max(0, int(std::floor(std::min({s[0].x, s[1].x, s[2].x}))));
        const int x1 = std::min(kCell - 1, int(std::ceil(std::max({s[0].x, s[1].x, s[2].x}))));
        const int y0 = std::max(0, int(std::floor(std::min({s[0].y, s[1].y, s[2].y}))));
        const int y1 = std::min(kCell - 1, int(std::ceil(std::max({s[0].y, s[1].y, s[2].y}))));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const float px = float(x) + 0.5f, py = float(y) + 0.5f;
                float w[3];
                for (int k = 0; k < 3; ++k) {
                    const TvVec3& a = s[(k + 1) % 3];
                    const TvVec3& b = s[(k + 2) % 3];
                    // Each weight is the edge function opposite vertex k divided by the signed
                    // area, so both windings give non-negative weights inside the triangle.
                    w[k] = ((b.x - a.x) * (py - a.y) - (px - a.x) * (b.y - a.y)) / area;
                }
                if (w[0] < 0 || w[1] < 0 || w[2] < 0) continue;
                // Depth is interpolated with the same weights, which is exact for an orthographic
                // view.
                const float z = w[0] * s[0].z + w[1] * s[1].z + w[2] * s[2].z;
                float& d = depth[size_t(y) * kCell + size_t(x)];
                if (z <= d) continue;
                d = z;
                sheet.at(cellX * kCell + x, cellY * kCell + y) = c;
            }
        }
    }
}

struct View {
    float yaw, pitch;
};

constexpr int kThumb = 64;

// Image files of a folder, mip levels left out, in name order.
std::vector<std::string> Images(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            const size_t dot = n.rfind('.');
            if (dot == std::string::npos) continue;
            const std::string ext = n.substr(dot + 1), stem = n.substr(0, dot);
            // A stem ending in 'm' followed by one hex digit marks a mip level, so "stonem1.png"
            // is skipped.
            const bool mip = stem.size() > 2 && stem[stem.size() - 2] == 'm' &&
                             std::isxdigit(static_cast<unsigned char>(stem.back()));
            // Only .png and .bmp files are kept; the returned paths carry the folder prefix.
            if ((ext == "png" || ext == "bmp") && !mip) names.push_back(folder + n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One image, scaled to a thumbnail over a checker that shows its alpha.
bool DrawThumb(Picture& sheet, int x0, int y0, const std::string& path) {
    const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    TvImage* image = png ? TvPngRead(path.c_str()) : TvBmpRead(path.c_str());
    if (!image) return false;
    for (int y = 0; y < kThumb; ++y) {
        for (int x = 0; x < kThumb; ++x) {
            // Nearest-neighbour sampling maps thumbnail pixel x to source column x·width/64.
            const int sx = x * image->width / kThumb, sy = y * image->height / kThumb;
            const TvUInt8* p = image->pixels + sy * image->stride;
            // A 32-bit image is read as four bytes per pixel. Any other depth is treated as one
            // palette index per pixel, each palette entry being four bytes.
            const TvUInt8* c = image->depth == 32 ? p + 4 * sx : image->palette + 4 * p[sx];
            const int check = ((x / 8 + y / 8) & 1) ? 200 : 130;
            // Alpha blends the colour over a checker of 8-pixel squares, so fully transparent
            // texels show the checker alone.
            auto mix = [&](int v) { return uint8_t((v * c[3] + check * (255 - c[3])) / 255); };
            sheet.at(x0 + x, y0 + y) = Rgba{mix(c[0]), mix(c[1]), mix(c[2]), 255};
        }
    }
    TvImageDestroy(image);
    return true;
}

} // namespace

bool WriteContactSheet(const std::string& dataDir, const std::string& pngPath, std::string* error) {
    // Read from inside the data folder, as the game does: the engine's file
    // layer takes names relative to the working folder.
    char here[4096];
    // The working folder is saved so it can be restored on every path after the chdir below.
    if (!getcwd(here, sizeof here)) return (*error = "cannot tell the working folder"), false;
    if (chdir(dataDir.empty() ? "." : dataDir.c_str()) != 0)
        return (*error = "cannot enter " + dataDir), false;
    const std::string root;
    // This gives 1024 × 1152 pixels: a 4×4 grid of cells, with two rows of thumbnails beneath.
    Picture sheet(4 * kCell, 4 * kCell + 2 * kThumb);
    std::string failure;
    {
        tvtools::HeadlessEngine engine{TvWorldPluginAttach, TvCollisionPluginAttach,
                                       TvAnimPluginAttach, TvHierarchyPluginAttach,
                                       TvSkinPluginAttach};
        // File mounting is attempted only once the engine has started, and the manager is closed
        // again if mounting fails.
        const bool files = engine.ok() && TvFsManagerOpen(-1) && TvFsMount();
        if (!files) {
            if (engine.ok()) TvFsManagerClose();
            *error = "the engine does not start";
            return chdir(here), false;
        }
        // While the hook is set, textures named by models resolve to name-only textures (see
        // NameOnly). It is cleared before the engine goes away.
        TvTextureSetReadHook(NameOnly);
        int cell = 0;
        // Cells fill left to right, then top to bottom, one per view, in the order place is
        // called.
        auto place = [&](const std::vector<Tri>& tris, std::initializer_list<View> views) {
            for (const View& v : views) {
                DrawCell(sheet, cell % 4, cell / 4, tris, v.yaw, v.pitch);
                ++cell;
            }
        };
        std::vector<std::vector<Tri>> fortCells;
        for (const LevelInfo& level : kLevels) {
            TvWorld* world = ReadChunk<TvWorld>(root + level.path, tvCHUNKWORLD, TvWorldStreamRead);
            if (!world) {
                failure = std::string("cannot read ") + root + level.path;
                break;
            }
            std::vector<Tri> tris;
            WorldTriangles(world->rootSector, world, &tris);
            place(tris, {{0, 90}, {30, 35}});
            // Only the first level gets close-ups of its fort. Those are kept here and drawn after
            // all the models.
            if (&level == &kLevels[0]) {
                // The fort itself, close up.
                std::vector<Tri> fort;
                for (const Tri& t : tris) {
                    const TvVec3 c = (t.p[0] + t.p[1] + t.p[2]) * (1.0f / 3);
                    // A triangle belongs to the fort when its centroid lies within 100 units of
                    // the origin in both x and z.
                    if (std::fabs(c.x) < 100 && std::fabs(c.z) < 100) fort.push_back(t);
                }
                fortCells.push_back(fort);
            }
            TvWorldDestroy(world);
        }
        // The creature standing, attacking and walking; the dead body lying
        // at the end of its fall.
        struct Posed {
            const char* clump;
            const char* clip;
            float time;
            std::vector<View> views;
        };
        const Posed posed[] = {
            {"models/tophalf.dff", nullptr, 0, {{0, 0}, {90, 0}}},
            {"models/tophalf.dff", "models/tophalf.anm", 0.4f, {{60, 10}}},
            {"models/tophalf.dff", "models/bothalf.anm", 0.25f, {{90, 0}}},
            {"models/deadclump.dff", "models/uncompressed.anm", 9.0f, {{50, 30}, {90, 0}}},
            {"models/pgun.dff", nullptr, 0, {{90, 0}, {35, 25}}},
            {"models/dice.dff", nullptr, 0, {{30, 30}}},
        };
        for (const Posed& p : posed) {
            // A failure while reading levels skips the models, and everything else after it too.
            if (!failure.empty()) break;
            TvClump* clump = ReadChunk<TvClump>(root + p.clump, tvCHUNKCLUMP, TvClumpStreamRead);
            if (!clump) {
                failure = std::string("cannot read ") + root + p.clump;
                break;
            }
            TvHierarchy* h = HierarchyBelow(TvClumpGetFrame(clump));
            TvAnimation* clip = p.clip ? TvAnimationLoad((root + p.clip).c_str()) : nullptr;
            if (h) {
                // The clip is seeked only if it loaded and the interpolator accepted it.
                if (clip && TvInterpolatorStart(h->interpolator, clip))
                    TvInterpolatorSeek(h->interpolator, p.time);
                // Bones are bound in local space and then matrices are computed. Without a clip,
                // the frames' own world matrices give the bind pose instead.
                h->flags |= tvHIERLOCALSPACE;
                TvHierarchyBindFrames(h);
                if (!clip) {
                    // The bind pose: every bone matrix from its frame.
                    for (int i = 0; i < h->nodeCount; ++i)
                        h->matrices[i] = *TvFrameGetWorldMatrix(h->nodes[i].frame);
                } else {
                    TvHierarchyComputeMatrices(h);
                }
            }
            std::vector<Tri> tris;
            ClumpTriangles(clump, h, &tris);
            std::vector<View> views = p.views;
            for (const View& v : views)
                place(tris, {v});
            TvClumpDestroy(clump);
            // The clump is destroyed before its clip, which is freed only if one was loaded.
            if (clip) TvAnimationDestroy(clip);
        }
        for (const std::vector<Tri>& fort : fortCells)
            place(fort, {{0, 90}, {-60, 35}, {150, 30}});
        // Every texture, below the drawings.
        std::vector<std::string> images = Images("models/textures/");
        for (const std::string& extra : Images("textures/"))
            images.push_back(extra);
        for (size_t i = 0; i < images.size() && failure.empty(); ++i) {
            // With 16 thumbnails per row and room for two rows, at most 32 textures are shown. The
            // 33rd would start at y 1152 and ends the loop.
            const int perRow = sheet.width / kThumb;
            const int x = int(i % size_t(perRow)) * kThumb,
                      y = 4 * kCell + int(i / size_t(perRow)) * kThumb;
            if (y + kThumb > sheet.height) break;
            if (!DrawThumb(sheet, x, y, images[i])) failure = "cannot read " + images[i];
        }
        TvTextureSetReadHook(nullptr);
        // The closing brace ends the engine's lifetime here, before the working folder is
        // restored.
        TvFsManagerClose();
    }
    // Failing to return to the working folder is reported ahead of any drawing failure.
    if (chdir(here) != 0) return (*error = "cannot return to " + std::string(here)), false;
    if (!failure.empty()) {
        *error = failure;
        return false;
    }
    std::vector<uint8_t> png;
    // The sheet is encoded as RGB, and only once every read has succeeded.
    if (!EncodePng(sheet, PngOptions{PngKind::Rgb, false}, &png, error)) return false;
    FILE* f = std::fopen(pngPath.c_str(), "wb");
    const bool ok = f && std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // Errors from both fwrite and fclose count, because buffered data may fail to reach the disk
    // on close.
    if (f && std::fclose(f) != 0) return (*error = "cannot write " + pngPath), false;
    if (!ok) *error = "cannot write " + pngPath;
    return ok;
}

} // namespace tvassets
