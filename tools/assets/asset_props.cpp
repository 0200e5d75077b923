// The gun (a chain of frames from the grip to the muzzle) and the sky cube.
#include <algorithm>
#include <array>

#include "tools/assets/assets_internal.h"

namespace tvassets {

namespace {

struct PropVertex {
    TvVec3 p, n;
    TvVec2 uv;
};
struct PropMesh {
    std::vector<PropVertex> vertices;
    std::vector<std::array<uint16_t, 3>> triangles;
    std::vector<int> materials; // per triangle

    // Four corners in order around the face, seen from the side it faces.
    void Quad(TvVec3 a, TvVec3 b, TvVec3 c, TvVec3 d, TvVec3 facing, int material,
              TvVec2 uvScale = {1, 1}) {
        // Each corner gets the same normalized facing as its normal. The UVs go a=(0,scale.y),
        // b=(scale.x,scale.y), c=(scale.x,0), d=(0,0), so a uvScale of {2,1} repeats a texture
        // twice across a to b.
        const uint16_t base = uint16_t(vertices.size());
        const TvVec2 uv[4] = {{0, uvScale.y}, {uvScale.x, uvScale.y}, {uvScale.x, 0}, {0, 0}};
        const TvVec3 corners[4] = {a, b, c, d};
        for (int i = 0; i < 4; ++i)
            vertices.push_back(PropVertex{corners[i], Normalize(facing), uv[i]});
        // The quad splits along the a–c diagonal into a,b,c and a,c,d. Triangle then fixes each
        // winding against facing, so corners given clockwise still come out facing the right way.
        Triangle(base, uint16_t(base + 1), uint16_t(base + 2), material, facing);
        Triangle(base, uint16_t(base + 2), uint16_t(base + 3), material, facing);
    }
    void Triangle(uint16_t a, uint16_t b, uint16_t c, int material, TvVec3 facing) {
        // This is the geometric normal of the triangle as given. A degenerate triangle gives a
        // zero normal and a dot of 0, so its order is kept.
        const TvVec3 n = Cross(vertices[b].p - vertices[a].p, vertices[c].p - vertices[a].p);
        // Swapping two indices flips the winding. Afterwards the cross product of the stored order
        // points the same way as facing.
        if (Dot(n, facing) < 0) std::swap(b, c);
        triangles.push_back({a, b, c});
        // Materials stays parallel to triangles. Each entry is an index into the spec list later
        // passed to MakeGeometry.
        materials.push_back(material);
    }
    // All six faces, facing out.
    void Box(TvVec3 lo, TvVec3 hi, int material) {
        // Each face below lists its corners with the outward axis as facing. Triangle would
        // correct any corner order, so only the facing vectors matter for winding.
        const float x0 = lo.x, y0 = lo.y, z0 = lo.z, x1 = hi.x, y1 = hi.y, z1 = hi.z;
        Quad(V(x0, y1, z0), V(x1, y1, z0), V(x1, y1, z1), V(x0, y1, z1), V(0, 1, 0), material);
        Quad(V(x0, y0, z1), V(x1, y0, z1), V(x1, y0, z0), V(x0, y0, z0), V(0, -1, 0), material);
        Quad(V(x0, y0, z0), V(x1, y0, z0), V(x1, y1, z0), V(x0, y1, z0), V(0, 0, -1), material);
        Quad(V(x1, y0, z1), V(x0, y0, z1), V(x0, y1, z1), V(x1, y1, z1), V(0, 0, 1), material);
        Quad(V(x0, y0, z1), V(x0, y0, z0), V(x0, y1, z0), V(x0, y1, z1), V(-1, 0, 0), material);
        Quad(V(x1, y0, z0), V(x1, y0, z1), V(x1, y1, z1), V(x1, y1, z0), V(1, 0, 0), material);
    }
    // A closed tube along +z from z0 to z1.
    void Barrel(float radius, float z0, float z1, int material) {
        // Each ring holds sides+1 = 13 vertices because the seam vertex at angle 2π is duplicated.
        // That lets u run from 0 to 1 without wrapping; v is 0 at z0 and 4 at z1.
        const int sides = 12;
        const uint16_t base = uint16_t(vertices.size());
        for (int end = 0; end < 2; ++end) {
            for (int k = 0; k <= sides; ++k) {
                const float a = 2 * kPi * float(k) / float(sides);
                const TvVec3 dir = V(std::cos(a), std::sin(a), 0);
                // Side vertices take the radial direction as their normal, so the tube shades
                // smoothly around its circumference.
                vertices.push_back(PropVertex{dir * radius + V(0, 0, end ? z1 : z0), dir,
                                              TvVec2{float(k) / float(sides), float(end) * 4}});
            }
        }
        for (int k = 0; k < sides; ++k) {
            // A is on the z0 ring and c is the same angle on the z1 ring, 13 indices later. B and
            // d are their next neighbours, so each side strip becomes two triangles.
            const uint16_t a = uint16_t(base + k), b = uint16_t(a + 1), c = uint16_t(a + sides + 1),
                           d = uint16_t(c + 1);
            // The sum of two adjacent radial normals points out from the middle of the strip and
            // serves as the facing for the winding check.
            const TvVec3 out = vertices[a].n + vertices[b].n;
            Triangle(a, b, d, material, out);
            Triangle(a, d, c, material, out);
        }
        // Caps.
        for (int end = 0; end < 2; ++end) {
            const TvVec3 facing = V(0, 0, end ? 1.0f : -1.0f);
            // Each cap has its own centre and 13 rim vertices with the axial normal, separate from
            // the side rings, so the edge stays sharp. One barrel ends up with 26 side plus 28 cap
            // vertices.
            const uint16_t centre = uint16_t(vertices.size());
            vertices.push_back(PropVertex{V(0, 0, end ? z1 : z0), facing, TvVec2{0.5f, 0.5f}});
            const uint16_t first = uint16_t(vertices.size());
            for (int k = 0; k <= sides; ++k) {
                const float a = 2 * kPi * float(k) / float(sides);
                vertices.push_back(
                    PropVertex{V(std::cos(a) * radius, std::sin(a) * radius, end ? z1 : z0), facing,
                               TvVec2{0.5f + 0.5f * std::cos(a), 0.5f + 0.5f * std::sin(a)}});
            }
            for (int k = 0; k < sides; ++k)
                Triangle(centre, uint16_t(first + k), uint16_t(first + k + 1), material, facing);
        }
    }
};

TvSphere SphereOf(const PropMesh& mesh) {
    // This needs at least one vertex, since it seeds the box from vertices[0].
    TvVec3 lo = mesh.vertices[0].p, hi = lo;
    for (const PropVertex& v : mesh.vertices) {
        lo = V(std::min(lo.x, v.p.x), std::min(lo.y, v.p.y), std::min(lo.z, v.p.z));
        hi = V(std::max(hi.x, v.p.x), std::max(hi.y, v.p.y), std::max(hi.z, v.p.z));
    }
    // The centre of the axis-aligned box is used, not a minimal sphere. The radius reaches the
    // farthest vertex; for a box from (-1,-1,-1) to (1,1,1) the centre is the origin and the
    // radius is √3.
    const TvVec3 c = (lo + hi) * 0.5f;
    float r = 0;
    for (const PropVertex& v : mesh.vertices)
        r = std::max(r, Length(v.p - c));
    return TvSphere{c, r};
}

TvGeometry* MakeGeometry(const PropMesh& mesh, TvUInt32 flags,
                         const std::vector<MaterialLook>& specs) {
    TvGeometry* g =
        TvGeometryCreate(TvInt32(mesh.vertices.size()), TvInt32(mesh.triangles.size()), flags);
    if (!g) return nullptr;
    std::vector<TvMaterial*> materials;
    for (const MaterialLook& s : specs)
        materials.push_back(MakeMaterial(s));
    // Any material that failed to build turns off both copy loops and leads to the failure path
    // below.
    bool ok = std::find(materials.begin(), materials.end(), nullptr) == materials.end();
    TvMorphTarget& target = g->morphTargets[0];
    for (size_t i = 0; ok && i < mesh.vertices.size(); ++i) {
        target.verts[i] = mesh.vertices[i].p;
        if (target.normals) target.normals[i] = mesh.vertices[i].n;
        // Prelit colour, when the format has it, is plain white, so the texture and material
        // colour show unchanged.
        if (g->preLitLum) g->preLitLum[i] = TvRGBA{255, 255, 255, 255};
        g->texCoords[0][i] = mesh.vertices[i].uv;
    }
    for (size_t i = 0; ok && i < mesh.triangles.size(); ++i) {
        for (int k = 0; k < 3; ++k)
            g->triangles[i].vertIndex[k] = mesh.triangles[i][size_t(k)];
        // The mesh's per-triangle index picks from the materials built from specs, so every value
        // in mesh.materials must be below specs.size().
        ok = TvGeometrySetTriangleMaterial(g, TvInt32(i), materials[size_t(mesh.materials[i])]);
    }
    // The local material pointers are released once assigned, whether or not assembly succeeded.
    for (TvMaterial* m : materials)
        if (m) TvMaterialDestroy(m);
    // The bounding sphere is written before unlocking, from the mesh's own positions.
    target.boundingSphere = SphereOf(mesh);
    if (!ok || !TvGeometryUnlock(g)) {
        DetachStandIns(&g->matList);
        TvGeometryDestroy(g);
        return nullptr;
    }
    return g;
}

bool WriteClumpOf(Output& out, const char* path, TvClump* clump,
                  const std::vector<TvGeometry*>& geometries, bool ok) {
    std::vector<uint8_t> bytes;
    // The clump is serialized only when everything before succeeded. The bytes are collected by
    // StreamBytes through the stream-writing callback.
    if (ok)
        bytes =
            StreamBytes([clump](TvStream* s) { return TvClumpStreamWrite(clump, s) != nullptr; });
    // The clump and every listed geometry are destroyed here on both paths, so callers must not
    // free them afterwards.
    TvClumpDestroy(clump);
    for (TvGeometry* g : geometries)
        if (g) TvGeometryDestroy(g);
    // A serialization that produced no bytes counts as a failure, the same as ok being false.
    if (!ok || bytes.empty()) return out.Fail(std::string("cannot assemble ") + path);
    return out.Save(path, bytes);
}

TvAtomic* Attach(TvClump* clump, TvFrame* frame, TvGeometry* geometry) {
    // A null geometry from a failed MakeGeometry yields null without creating an atomic. The
    // caller's && then turns ok false.
    TvAtomic* atomic = geometry ? TvAtomicCreate() : nullptr;
    if (!atomic) return nullptr;
    TvAtomicSetFrame(atomic, frame);
    TvAtomicSetGeometry(atomic, geometry, 0);
    TvClumpAddAtomic(clump, atomic);
    return atomic;
}

// The grip's origin is the pivot; the barrel points along +z; the muzzle
// frame is the end of a chain of only children, at the barrel's tip.
bool WriteGun(Output& out) {
    PropMesh body, barrel;
    // Body material 0 is the grip and 1 is the gunmetal, matching the order of the spec list given
    // to MakeGeometry below.
    body.Box(V(-1.4f, -8, -3.5f), V(1.4f, 0, 0.5f), 0);    // grip
    body.Box(V(-2.2f, 0, -5), V(2.2f, 4.5f, 9), 1);        // receiver
    body.Box(V(-0.6f, 4.5f, 5), V(0.6f, 5.8f, 7.5f), 1);   // sight
    body.Box(V(-0.5f, -3, 0.5f), V(0.5f, -0.5f, 2.5f), 1); // trigger guard
    barrel.Barrel(1.3f, 0, 20, 0);
    barrel.Box(V(-1.8f, -1.8f, 17), V(1.8f, 1.8f, 20.5f), 0); // muzzle ring
    const TvUInt32 lit = tvFORMATPOSITIONS | tvFORMATTEXCOORDS1 | tvFORMATNORMALS |
                         tvFORMATLIGHTING | tvFORMATMODULATE;
    MaterialLook grip{{255, 255, 255, 255}, "grip", "", 0x1106};
    MaterialLook metal{{255, 255, 255, 255}, "gunmetal", "", 0x1106, false, 1.0f, 0.6f, 1.0f};
    TvGeometry* bodyGeometry = MakeGeometry(body, lit, {grip, metal});
    TvGeometry* barrelGeometry = MakeGeometry(barrel, lit, {metal});

    TvClump* clump = TvClumpCreate();
    TvFrame* root = TvFrameCreate();
    TvFrame* barrelFrame = TvFrameCreate();
    TvFrame* muzzle = TvFrameCreate();
    bool ok = clump && root && barrelFrame && muzzle;
    if (ok) {
        TvClumpSetFrame(clump, root);
        // The barrel frame sits at the receiver's front face (z 9). The muzzle is 20 further along
        // the barrel frame's z, where the barrel tube ends, which is (0, 2.2, 29) in grip space.
        const TvVec3 barrelAt = V(0, 2.2f, 9), tip = V(0, 0, 20);
        TvFrameTranslate(barrelFrame, &barrelAt, tvMATRIXOP_REPLACE);
        TvFrameTranslate(muzzle, &tip, tvMATRIXOP_REPLACE);
        TvFrameAddChild(root, barrelFrame);
        TvFrameAddChild(barrelFrame, muzzle);
        // The body hangs from the root frame and the barrel from its own frame. The muzzle frame
        // carries no geometry.
        ok = Attach(clump, root, bodyGeometry) && Attach(clump, barrelFrame, barrelGeometry);
    } else {
        // Nothing has been linked yet on this path, so each created object is destroyed on its
        // own.
        for (TvFrame* f : {muzzle, barrelFrame, root})
            if (f) TvFrameDestroy(f);
        if (clump) TvClumpDestroy(clump);
        if (bodyGeometry) TvGeometryDestroy(bodyGeometry);
        if (barrelGeometry) TvGeometryDestroy(barrelGeometry);
        return out.Fail("cannot create the gun");
    }
    return WriteClumpOf(out, "models/pgun.dff", clump, {bodyGeometry, barrelGeometry}, ok);
}

// A cube of half-size 50 seen from inside, one texture per face, prelit
// white so it shows its textures as they are.
bool WriteSky(Output& out) {
    PropMesh cube;
    struct Face {
        // Each face maps a pair (a, b) in [-1,1]² to a point on the unit cube; dir(0,0) is the
        // face's centre direction.
        TvVec3 (*dir)(float a, float b);
    };
    // Texel (u, v) of a face looks along dir(2u - 1, 1 - 2v), as the sky
    // pictures are drawn.
    const Face faces[6] = {
        {[](float a, float b) { return V(1, b, -a); }},
        {[](float a, float b) { return V(-1, b, a); }},
        {[](float a, float b) { return V(a, 1, -b); }},
        {[](float a, float b) { return V(a, -1, b); }},
        {[](float a, float b) { return V(a, b, 1); }},
        {[](float a, float b) { return V(-a, b, -1); }},
    };
    for (int f = 0; f < 6; ++f) {
        const uint16_t base = uint16_t(cube.vertices.size());
        const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (const auto& c : corners) {
            const TvVec3 p = faces[f].dir(c[0], c[1]) * 50.0f;
            // The normals are zero because the sky geometry has no normals format. The UV maps
            // corner (-1,-1) to (0,1) and (1,1) to (1,0), matching the texel rule above.
            cube.vertices.push_back(
                PropVertex{p, V(0, 0, 0), TvVec2{(c[0] + 1) / 2, (1 - c[1]) / 2}});
        }
        // Winding is set so the triangles face the cube's centre. For face 0, dir(0,0) is (1,0,0),
        // so inward is (-1,0,0).
        const TvVec3 inward = faces[f].dir(0, 0) * -1.0f;
        // Face f uses material f, which lines up with the six spec names in the order pushed
        // below.
        cube.Triangle(base, uint16_t(base + 1), uint16_t(base + 2), f, inward);
        cube.Triangle(base, uint16_t(base + 2), uint16_t(base + 3), f, inward);
    }
    std::vector<MaterialLook> specs;
    for (const char* name : {"sky_px", "sky_nx", "sky_py", "sky_ny", "sky_pz", "sky_nz"})
        specs.push_back(MaterialLook{{255, 255, 255, 255}, name, "", 0x3302});
    TvGeometry* g =
        MakeGeometry(cube, tvFORMATPOSITIONS | tvFORMATTEXCOORDS1 | tvFORMATPRELIT, specs);
    TvClump* clump = TvClumpCreate();
    TvFrame* root = TvFrameCreate();
    if (!g || !clump || !root) {
        if (root) TvFrameDestroy(root);
        if (clump) TvClumpDestroy(clump);
        if (g) TvGeometryDestroy(g);
        return out.Fail("cannot create the sky");
    }
    TvClumpSetFrame(clump, root);
    const bool ok = Attach(clump, root, g) != nullptr;
    return WriteClumpOf(out, "models/dice.dff", clump, {g}, ok);
}

} // namespace

bool WriteProps(Output& out) {
    // The sky is only attempted when the gun was written, because && stops at the first failure.
    return WriteGun(out) && WriteSky(out);
}

} // namespace tvassets
