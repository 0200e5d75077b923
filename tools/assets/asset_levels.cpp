// The two levels: a walled fort on gentle ground (lit, plane extents) and
// rolling hills with a pond (prelit, strips, many sectors). Both are built
// as one triangle soup, cut into sectors on a grid and written with a
// collision tree in every sector.
#include <algorithm>
#include <map>

#include "tools/assets/assets.h"
#include "tools/assets/assets_internal.h"

namespace tvassets {

namespace {

// One vertex of the level before it is cut into sectors: position, unit normal, two texture
// coordinate sets and a prelit colour.
struct SoupVertex {
    TvVec3 p;
    TvVec3 n;
    TvVec2 uv0, uv1;
    TvRGBA prelit;
};
// Three indices into Soup::vertices and the index of the material in the level's material list.
struct SoupTriangle {
    uint32_t v[3];
    uint16_t material;
};

// The whole level as one growing list of vertices and triangles; indices stay valid because
// vertices are only ever appended.
struct Soup {
    std::vector<SoupVertex> vertices;
    std::vector<SoupTriangle> triangles;

    // Returns the index of the vertex just added.
    uint32_t Add(const SoupVertex& v) {
        vertices.push_back(v);
        return uint32_t(vertices.size() - 1);
    }
    // A triangle whose front (the side (p1 - p0) x (p2 - p0) points to)
    // faces `facing`.
    void Triangle(uint32_t a, uint32_t b, uint32_t c, uint16_t material, TvVec3 facing) {
        const TvVec3 n = Cross(vertices[b].p - vertices[a].p, vertices[c].p - vertices[a].p);
        // Swapping two corners reverses the winding so the normal points to `facing`; a facing at
        // right angles to the triangle leaves it as given.
        if (Dot(n, facing) < 0) std::swap(b, c);
        triangles.push_back(SoupTriangle{{a, b, c}, material});
    }
    // A flat quad of four corners in order around it, facing `facing`, with
    // its own vertices (flat normal) and texture coordinates over it.
    void Quad(TvVec3 a, TvVec3 b, TvVec3 c, TvVec3 d, TvVec3 facing, uint16_t material,
              float uScale, float vScale) {
        // Edge lengths over the scale give the texture repeat count, e.g. a 140-unit edge at scale
        // 20 repeats the texture 7 times.
        const float lu = Length(b - a) / uScale, lv = Length(d - a) / vScale;
        // u runs from a to b; v runs from lv at a and b down to 0 at c and d.
        const TvVec2 uv[4] = {{0, lv}, {lu, lv}, {lu, 0}, {0, 0}};
        const TvVec3 corners[4] = {a, b, c, d};
        uint32_t ids[4];
        for (int i = 0; i < 4; ++i) {
            SoupVertex v{};
            v.p = corners[i];
            // Each quad has its own four vertices, so its flat normal is not averaged with
            // neighbouring faces.
            v.n = Normalize(facing);
            v.uv0 = uv[i];
            v.uv1 = uv[i];
            v.prelit = TvRGBA{255, 255, 255, 255};
            ids[i] = Add(v);
        }
        Triangle(ids[0], ids[1], ids[2], material, facing);
        Triangle(ids[0], ids[2], ids[3], material, facing);
    }
    // A box standing on the ground: top and four sides (no bottom).
    void Box(TvVec3 lo, TvVec3 hi, uint16_t material, float uvScale) {
        const float x0 = lo.x, y0 = lo.y, z0 = lo.z, x1 = hi.x, y1 = hi.y, z1 = hi.z;
        Quad(V(x0, y1, z0), V(x1, y1, z0), V(x1, y1, z1), V(x0, y1, z1), V(0, 1, 0), material,
             uvScale, uvScale);
        Quad(V(x0, y0, z0), V(x1, y0, z0), V(x1, y1, z0), V(x0, y1, z0), V(0, 0, -1), material,
             uvScale, uvScale);
        Quad(V(x1, y0, z1), V(x0, y0, z1), V(x0, y1, z1), V(x1, y1, z1), V(0, 0, 1), material,
             uvScale, uvScale);
        Quad(V(x0, y0, z1), V(x0, y0, z0), V(x0, y1, z0), V(x0, y1, z1), V(-1, 0, 0), material,
             uvScale, uvScale);
        Quad(V(x1, y0, z0), V(x1, y0, z1), V(x1, y1, z1), V(x1, y1, z0), V(1, 0, 0), material,
             uvScale, uvScale);
    }
};

// A height field of cells x cells over [-half, half]^2, shared vertices,
// two up-facing triangles per cell; `material` chooses per cell.
template <typename Height, typename Material>
void HeightField(Soup& soup, int cells, float half, Height height, Material material,
                 float uvScale) {
    // Cell size, e.g. 64 cells over [-400, 400] give 12.5 units, 65 x 65 vertices and 8192
    // triangles.
    const float step = 2 * half / float(cells);
    // Grid indices are offset by the vertices already in the soup.
    const uint32_t base = uint32_t(soup.vertices.size());
    auto at = [&](int i, int j) { return V(-half + step * float(i), 0, -half + step * float(j)); };
    for (int j = 0; j <= cells; ++j) {
        for (int i = 0; i <= cells; ++i) {
            TvVec3 p = at(i, j);
            p.y = height(p.x, p.z);
            const float e = step * 0.5f;
            // Central differences half a cell to each side; (-dx, 2e, -dz) is the surface normal
            // scaled by 2e.
            const float dx = height(p.x + e, p.z) - height(p.x - e, p.z);
            const float dz = height(p.x, p.z + e) - height(p.x, p.z - e);
            SoupVertex v{};
            v.p = p;
            v.n = Normalize(V(-dx, 2 * e, -dz));
            // uv0 repeats the texture every uvScale units; uv1 spans 0 to 1 across the whole
            // footprint.
            v.uv0 = TvVec2{p.x / uvScale, p.z / uvScale};
            v.uv1 = TvVec2{(p.x + half) / (2 * half), (p.z + half) / (2 * half)};
            v.prelit = TvRGBA{255, 255, 255, 255};
            soup.Add(v);
        }
    }
    // Vertices were added row by row with j outer, so (i, j) is at j * (cells + 1) + i.
    auto id = [&](int i, int j) { return base + uint32_t(j * (cells + 1) + i); };
    for (int j = 0; j < cells; ++j) {
        for (int i = 0; i < cells; ++i) {
            const uint16_t m = material(i, j);
            // Alternate the diagonal so the ground has no directional grain.
            if ((i + j) & 1) {
                soup.Triangle(id(i, j), id(i, j + 1), id(i + 1, j), m, V(0, 1, 0));
                soup.Triangle(id(i + 1, j), id(i, j + 1), id(i + 1, j + 1), m, V(0, 1, 0));
            } else {
                soup.Triangle(id(i, j), id(i, j + 1), id(i + 1, j + 1), m, V(0, 1, 0));
                soup.Triangle(id(i, j), id(i + 1, j + 1), id(i + 1, j), m, V(0, 1, 0));
            }
        }
    }
}

// How one level is built and written: which level entry it is, its format flags, the sector grid
// and the collision layout; materials are listed in the order of the level's material enum, since
// triangles index them by position.
struct LevelPlan {
    const LevelInfo* info;
    TvUInt32 flags;
    float half;     // the footprint is [-half, half]^2
    // E.g. 2 gives 16 sectors, 4 gives 256.
    int gridLevels; // sectors = 4^gridLevels, split on the grid lines
    bool planeExtents;
    bool triangleMap;
    std::vector<MaterialLook> materials;
};

TvVec3 Centroid(const Soup& soup, const SoupTriangle& t) {
    return (soup.vertices[t.v[0]].p + soup.vertices[t.v[1]].p + soup.vertices[t.v[2]].p) *
           (1.0f / 3.0f);
}

class SectorBuilder {
  public:
    SectorBuilder(const Soup& soup, const LevelPlan& plan, TvWorld* world, Output& out)
        : soup_(soup), plan_(plan), world_(world), out_(out) {}

    // Splits alternately on x and z at the middle of the cell range until
    // `levels` splits on each axis are made; triangles go by centroid.
    TvSector* Build(const std::vector<uint32_t>& tris, float x0, float x1, float z0, float z1,
                    int depth) {
        // After gridLevels splits on each axis the remaining triangles form one world sector.
        if (depth == 2 * plan_.gridLevels) return Leaf(tris);
        const bool alongX = (depth % 2) == 0;
        const float split = alongX ? (x0 + x1) / 2 : (z0 + z1) / 2;
        const int axis = alongX ? 0 : 2;
        std::vector<uint32_t> left, right;
        // Triangles go whole to one side by centroid, so their vertices can cross the split; these
        // record how far, starting at the split itself.
        float leftMax = split, rightMin = split;
        for (uint32_t t : tris) {
            const SoupTriangle& tri = soup_.triangles[t];
            const TvVec3 centre = Centroid(soup_, tri);
            const bool goesLeft = (axis == 0 ? centre.x : centre.z) < split;
            (goesLeft ? left : right).push_back(t);
            for (uint32_t v : tri.v) {
                const TvVec3& q = soup_.vertices[v].p;
                const float c = axis == 0 ? q.x : q.z;
                if (goesLeft)
                    leftMax = std::max(leftMax, c);
                else
                    rightMin = std::min(rightMin, c);
            }
        }
        // Both halves are built depth first, left before right.
        TvSector* l = alongX ? Build(left, x0, split, z0, z1, depth + 1)
                             : Build(left, x0, x1, z0, split, depth + 1);
        TvSector* r = alongX ? Build(right, split, x1, z0, z1, depth + 1)
                             : Build(right, x0, x1, split, z1, depth + 1);
        // A failed child has already reported its failure through out_.
        if (!l || !r) return nullptr;
        // Without plane extents both sides are bounded at the split line alone.
        if (!plan_.planeExtents) leftMax = rightMin = split;
        // The first argument is 0 for x splits and 8 for z splits.
        auto* plane = TvPlaneSectorCreate(axis * 4, split, l, r, leftMax, rightMin);
        if (!plane) out_.Fail("cannot create a plane sector");
        return reinterpret_cast<TvSector*>(plane);
    }

  private:
    // Turns a set of soup triangles into a world sector with its own compact vertex list, then
    // adds its collision tree.
    TvSector* Leaf(const std::vector<uint32_t>& tris) {
        std::map<uint32_t, uint16_t> local;
        std::vector<uint32_t> order;
        for (uint32_t t : tris) {
            for (uint32_t v : soup_.triangles[t].v) {
                // Maps each soup vertex to a 16-bit local index the first time it is met, so
                // shared vertices are stored once per sector.
                if (local.emplace(v, uint16_t(order.size())).second) order.push_back(v);
            }
        }
        if (order.size() > 0xffff || tris.size() > 0xffff) {
            out_.Fail("a sector holds more than 65535 vertices or triangles");
            return nullptr;
        }
        TvWorldSector* sector =
            TvWorldSectorCreate(world_, TvInt32(order.size()), TvInt32(tris.size()));
        if (!sector) {
            out_.Fail("cannot create a world sector");
            return nullptr;
        }
        // The number of texture coordinate sets comes from the format flags; only that many are
        // filled.
        const TvInt32 sets = TvFormatTexCoordSets(plan_.flags);
        TvBBox box{V(-3e38f, -3e38f, -3e38f), V(3e38f, 3e38f, 3e38f)};
        for (size_t i = 0; i < order.size(); ++i) {
            const SoupVertex& v = soup_.vertices[order[i]];
            sector->vertices[i] = v.p;
            box.sup = V(std::max(box.sup.x, v.p.x), std::max(box.sup.y, v.p.y),
                        std::max(box.sup.z, v.p.z));
            box.inf = V(std::min(box.inf.x, v.p.x), std::min(box.inf.y, v.p.y),
                        std::min(box.inf.z, v.p.z));
            // Normals and prelit colours are written only when the sector has those arrays.
            if (sector->normals) {
                // Unit components scale to signed bytes, e.g. 1.0 gives 127 and -0.5 gives -64.
                sector->normals[i] = TvVertexNormal{TvInt8(std::lround(v.n.x * 127)),
                                                    TvInt8(std::lround(v.n.y * 127)),
                                                    TvInt8(std::lround(v.n.z * 127)), 0};
            }
            if (sector->preLitLum) sector->preLitLum[i] = v.prelit;
            if (sets > 0) sector->texCoords[0][i] = v.uv0;
            if (sets > 1) sector->texCoords[1][i] = v.uv1;
        }
        // A sector without vertices gets a zero box instead of the starting extremes.
        if (order.empty()) box = TvBBox{V(0, 0, 0), V(0, 0, 0)};
        sector->tightBoundingBox = box;
        for (size_t i = 0; i < tris.size(); ++i) {
            const SoupTriangle& t = soup_.triangles[tris[i]];
            sector->triangles[i] =
                TvTriangle{{local[t.v[0]], local[t.v[1]], local[t.v[2]]}, t.material};
        }
        if (!AddCollision(sector)) return nullptr;
        return reinterpret_cast<TvSector*>(sector);
    }

    // With a map, the tree indexes the sector's triangles through it;
    // without, the triangles are put in the map's order so that the leaves
    // name them directly.
    bool AddCollision(TvWorldSector* sector) {
        // An empty sector gets no tree and still counts as built.
        if (sector->numTriangles == 0) return true;
        TvCollisionTree* tree = TvCollisionTreeBuild(sector->vertices, sector->numVertices,
                                                     sector->triangles, sector->numTriangles);
        if (!tree) return out_.Fail("cannot build a collision tree");
        if (!plan_.triangleMap) {
            // A tree of the same shape but without a triangle map; the splits are copied from the
            // built tree.
            TvCollisionTree* direct = TvCollisionTreeCreate(tree->numTriangles, tree->numSplits, 0);
            if (!direct) {
                TvCollisionTreeDestroy(tree);
                return out_.Fail("cannot create a collision tree");
            }
            direct->box = tree->box;
            std::copy(tree->splits, tree->splits + tree->numSplits, direct->splits);
            std::vector<TvTriangle> ordered(sector->numTriangles);
            for (TvInt32 i = 0; i < sector->numTriangles; ++i)
                ordered[size_t(i)] = sector->triangles[tree->triangleMap[i]];
            std::copy(ordered.begin(), ordered.end(), sector->triangles);
            TvCollisionTreeDestroy(tree);
            tree = direct;
        }
        // Once attached the sector holds the tree; only on failure is it destroyed here.
        if (!TvWorldSectorSetCollisionTree(sector, tree)) {
            TvCollisionTreeDestroy(tree);
            return out_.Fail("a collision tree does not fit its sector");
        }
        return true;
    }

    const Soup& soup_;
    const LevelPlan& plan_;
    TvWorld* world_;
    Output& out_;
};

// Frees a sector tree that never reached a world.
void DestroyLoose(TvSector* s) {
    if (!s) return;
    if (s->type < 0) {
        TvFree(s);
        return;
    }
    auto* p = reinterpret_cast<TvPlaneSector*>(s);
    DestroyLoose(p->leftSubTree);
    DestroyLoose(p->rightSubTree);
    TvFree(p);
}

// Builds the world from its bounding box and materials, cuts the soup into sectors, streams the
// world into bytes and saves them at the level's path; every failure path destroys the world
// first.
bool WriteLevel(Output& out, const LevelPlan& plan, const Soup& soup) {
    TvBBox box{V(-3e38f, -3e38f, -3e38f), V(3e38f, 3e38f, 3e38f)};
    for (const SoupVertex& v : soup.vertices) {
        box.sup =
            V(std::max(box.sup.x, v.p.x), std::max(box.sup.y, v.p.y), std::max(box.sup.z, v.p.z));
        box.inf =
            V(std::min(box.inf.x, v.p.x), std::min(box.inf.y, v.p.y), std::min(box.inf.z, v.p.z));
    }
    // Head room: the player starts at the top of the box and drops onto
    // the ground.
    box.sup.y += 50;
    TvWorld* world = TvWorldCreate(plan.flags, &box);
    if (!world) return out.Fail(std::string("cannot create the world of ") + plan.info->path);
    bool ok = true;
    // Every look is made and its local reference released each time, but after the first failure
    // nothing more is appended.
    for (const MaterialLook& look : plan.materials) {
        TvMaterial* m = MakeMaterial(look);
        ok = ok && m && TvMaterialListAppend(&world->matList, m) >= 0;
        if (m) TvMaterialDestroy(m);
    }
    if (!ok) {
        DetachStandIns(&world->matList);
        TvWorldDestroy(world);
        return out.Fail("cannot make the level's materials");
    }
    // The root call starts with every triangle of the soup.
    std::vector<uint32_t> all(soup.triangles.size());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = uint32_t(i);
    SectorBuilder builder(soup, plan, world, out);
    TvSector* root = builder.Build(all, -plan.half, plan.half, -plan.half, plan.half, 0);
    if (!root || !TvWorldSetRoot(world, root)) {
        // If the world did not take the root, the tree is still loose and must be freed here.
        if (root && !world->rootSector) DestroyLoose(root);
        DetachStandIns(&world->matList);
        TvWorldDestroy(world);
        return out.Fail(std::string("cannot build the sectors of ") + plan.info->path);
    }
    std::vector<uint8_t> bytes =
        StreamBytes([world](TvStream* s) { return TvWorldStreamWrite(world, s) != nullptr; });
    DetachStandIns(&world->matList);
    TvWorldDestroy(world);
    return out.Save(plan.info->path, bytes);
}

// ---- The fort --------------------------------------------------------------------------------
enum FortMaterial : uint16_t { kGrass, kDirt, kStone, kWood, kBanner, kFence, kTower };
constexpr float kFortGround = 8.0f;

float FortHeight(float x, float z) {
    // Fractal hills up to 60 units high, tiling every 8 input units, i.e. every 800 world units.
    const float hills = 60.0f * Fractal(11, (x + 400) / 100.0f, (z + 400) / 100.0f, 8, 3);
    // Flat ground around the fort and the enemy's start, blending out.
    const float d = std::max(std::fabs(x), std::fabs(z));
    // Chebyshev distance from the centre: ground within 130 is flat at kFortGround, beyond 190 the
    // full hills (minus 10, never below 0) rise; e.g. at d = 160, t = 0.5 and half the hill height
    // is used.
    const float t = std::clamp((d - 130.0f) / 60.0f, 0.0f, 1.0f);
    return kFortGround + (hills - 10.0f > 0 ? hills - 10.0f : 0.0f) * t * t * (3 - 2 * t);
}

void BuildFort(Soup& soup) {
    HeightField(
        soup, 64, 400.0f, FortHeight,
        [](int i, int j) {
            // Centre of cell (i, j); 12.5 is the cell size of the 64-cell field over [-400, 400].
            const float x = -400 + 12.5f * (float(i) + 0.5f), z = -400 + 12.5f * (float(j) + 0.5f);
            const bool yard = std::max(std::fabs(x), std::fabs(z)) < 64;
            // A dirt track leads west from the gate out to x = -140.
            const bool path = x < -64 && x > -140 && std::fabs(z) < 14;
            return uint16_t(yard || path ? kDirt : kGrass);
        },
        50.0f);
    const float g = kFortGround, top = g + 30, tower = g + 50;
    // Curtain walls with a gate in the west wall, open to the sky.
    soup.Box(V(-70, g, 64), V(70, top, 70), kStone, 20);
    soup.Box(V(-70, g, -70), V(70, top, -64), kStone, 20);
    soup.Box(V(64, g, -64), V(70, top, 64), kStone, 20);
    soup.Box(V(-70, g, -64), V(-64, top, -15), kStone, 20);
    soup.Box(V(-70, g, 15), V(-64, top, 64), kStone, 20);
    // Corner towers.
    for (float sx : {-1.0f, 1.0f}) {
        for (float sz : {-1.0f, 1.0f}) {
            // 16 x 16 towers centred on the wall corners at plus or minus 67, 20 units higher than
            // the walls.
            soup.Box(V(sx * 67 - 8, g, sz * 67 - 8), V(sx * 67 + 8, tower, sz * 67 + 8), kTower,
                     20);
        }
    }
    // A wooden ramp up to the north wall's walk.
    soup.Quad(V(-50, g, 20), V(-30, g, 20), V(-30, top, 64), V(-50, top, 64), V(0, 44, -30), kWood,
              16, 16);
    for (float x : {-50.0f, -30.0f}) {
        SoupVertex a{}, b{}, c{};
        a.p = V(x, g, 20), b.p = V(x, g, 64), c.p = V(x, top, 64);
        for (SoupVertex* v : {&a, &b, &c}) {
            // The side triangle at x = -50 faces -x and the one at x = -30 faces +x, closing the
            // ramp's sides.
            v->n = V(x < -40 ? -1.0f : 1.0f, 0, 0);
            v->uv0 = v->uv1 = TvVec2{v->p.z / 16, v->p.y / 16};
            v->prelit = TvRGBA{255, 255, 255, 255};
        }
        soup.Triangle(soup.Add(a), soup.Add(b), soup.Add(c), kWood, a.n);
    }
    // Banners on both faces of the south wall, and a fenced pen in the yard.
    soup.Quad(V(-10, g + 6, -63.8f), V(10, g + 6, -63.8f), V(10, g + 28, -63.8f),
              V(-10, g + 28, -63.8f), V(0, 0, 1), kBanner, 20, 22);
    soup.Quad(V(10, g + 6, -70.2f), V(-10, g + 6, -70.2f), V(-10, g + 28, -70.2f),
              V(10, g + 28, -70.2f), V(0, 0, -1), kBanner, 20, 22);
    const TvVec3 pen[4] = {V(20, g, 20), V(50, g, 20), V(50, g, 45), V(20, g, 45)};
    for (int i = 0; i < 4; ++i) {
        const TvVec3 a = pen[i], b = pen[(i + 1) % 4], up = V(0, 10, 0);
        // Each fence side gets two quads facing opposite ways, so it can be seen from both sides.
        const TvVec3 out = Cross(b - a, up);
        soup.Quad(a, b, b + up, a + up, out, kFence, 10, 10);
        soup.Quad(b, a, a + up, b + up, out * -1.0f, kFence, 10, 10);
    }
}

// ---- The hills -------------------------------------------------------------------------------
enum HillsMaterial : uint16_t { kMeadow, kRock, kWater, kHillDirt };
constexpr float kWaterLevel = 12.0f;

float HillsRaw(float x, float z) {
    // Squaring the broad noise flattens low ground and sharpens peaks; the ridge noise adds
    // smaller detail.
    const float n = Fractal(23, (x + 480) / 240.0f, (z + 480) / 240.0f, 4, 3);
    const float ridge = Fractal(29, (x + 480) / 90.0f, (z + 480) / 90.0f, 11, 2);
    float h = 170.0f * n * n + 25.0f * ridge;
    // A basin for the pond, south-east of the centre.
    const float dx = x - 220, dz = z + 180;
    const float d = std::sqrt(dx * dx + dz * dz);
    // The basin is centred on (220, -180) with radius 120 and lowers the ground by up to 180 units
    // at its centre.
    if (d < 120) h -= 60.0f * (1 - d / 120) * (1 - d / 120) * 3.0f;
    // Gentle ground where the player and the enemy start.
    for (TvVec3 c : {V(0, 0, 0), V(kEnemyStartX, 0, kEnemyStartZ)}) {
        const float e = std::sqrt((x - c.x) * (x - c.x) + (z - c.z) * (z - c.z));
        // Within 30 units of each start point the height is pulled all the way to 40, fading out
        // by 90 units.
        const float t = std::clamp((e - 30.0f) / 60.0f, 0.0f, 1.0f);
        h = 40.0f + (h - 40.0f) * t;
    }
    return h;
}
float HillsHeight(float x, float z) {
    // Clamping to the water level gives the pond a flat surface at height 12.
    return std::max(HillsRaw(x, z), kWaterLevel);
}

void BuildHills(Soup& soup) {
    HeightField(
        soup, 96, 480.0f, HillsHeight,
        [](int i, int j) {
            // Corner of cell (i, j); 10 is the cell size of the 96-cell field over [-480, 480].
            const float x0 = -480 + 10.0f * float(i), z0 = -480 + 10.0f * float(j);
            bool wet = true;
            float lo = 1e9f, hi = -1e9f;
            for (float dx : {0.0f, 10.0f}) {
                for (float dz : {0.0f, 10.0f}) {
                    const float h = HillsHeight(x0 + dx, z0 + dz);
                    wet = wet && h <= kWaterLevel;
                    lo = std::min(lo, h), hi = std::max(hi, h);
                }
            }
            // Water only when all four corners are at the water level; a rise of more than 9
            // within the cell makes rock; low ground near the shore is dirt.
            if (wet) return uint16_t(kWater);
            if (hi - lo > 9.0f) return uint16_t(kRock);
            return uint16_t(lo < kWaterLevel + 3 ? kHillDirt : kMeadow);
        },
        40.0f);
    // Light baked from the directions the game lights the fort from.
    const TvVec3 sun = Normalize(V(0.4f, 1.0f, 0.3f));
    for (SoupVertex& v : soup.vertices) {
        // Ambient 0.45 plus 0.55 of the diffuse term, e.g. flat ground gives a dot of about 0.894,
        // lum about 0.94 and green about 240.
        const float lum = 0.45f + 0.55f * std::max(0.0f, Dot(v.n, sun));
        // A noise factor from 0.9 to 1.0 varies the red channel only; blue uses 235 rather than
        // 255.
        const float warm = 0.9f + 0.1f * Fractal(5, v.p.x / 80 + 10, v.p.z / 80 + 10, 16, 2);
        v.prelit = TvRGBA{uint8_t(std::lround(255 * lum * warm)), uint8_t(std::lround(255 * lum)),
                          uint8_t(std::lround(235 * lum)), 255};
    }
    // The pond's vertices are see-through.
    for (const SoupTriangle& t : soup.triangles) {
        // Vertices are shared across cells, so shore vertices that touch a water cell take the
        // alpha as well.
        if (t.material != kWater) continue;
        for (uint32_t v : t.v)
            soup.vertices[v].prelit.alpha = 170;
    }
}

} // namespace

bool WriteLevels(Output& out) {
    // Seven looks in FortMaterial order; tower reuses the stone texture with a darker colour.
    MaterialLook grass{{255, 255, 255, 255}, "grass", "", 0x1106, true};
    MaterialLook dirt{{255, 255, 255, 255}, "dirt", "", 0x1106};
    MaterialLook stone{{255, 255, 255, 255}, "stone", "", 0x1106};
    MaterialLook wood{{255, 255, 255, 255}, "wood", "", 0x1106};
    MaterialLook banner{{255, 255, 255, 230}, "banner", "", 0x3302};
    MaterialLook fence{{255, 255, 255, 255}, "fence", "fencemask", 0x1102};
    MaterialLook tower{{215, 190, 165, 255}, "stone", "", 0x1106};
    // Fort: 400-unit half size, 16 sectors, plane extents and collision trees with triangle maps.
    LevelPlan fort{&kLevels[0],
                   kLevels[0].formatFlags,
                   400.0f,
                   2,
                   true,
                   true,
                   {grass, dirt, stone, wood, banner, fence, tower}};
    MaterialLook meadow{{255, 255, 255, 255}, "meadow", "", 0x1106};
    MaterialLook rock{{255, 255, 255, 255}, "rockgrey", "", 0x1106};
    MaterialLook water{{200, 220, 255, 190}, "water", "", 0x1106};
    // Hills: 480-unit half size, 256 sectors, no plane extents and direct collision trees; the
    // dirt look fills kHillDirt.
    LevelPlan hills{&kLevels[1], kLevels[1].formatFlags,     480.0f, 4, false,
                    false,       {meadow, rock, water, dirt}};
    Soup fortSoup, hillsSoup;
    BuildFort(fortSoup);
    BuildHills(hillsSoup);
    // The hills are written only if the fort succeeded.
    return WriteLevel(out, fort, fortSoup) && WriteLevel(out, hills, hillsSoup);
}

} // namespace tvassets
