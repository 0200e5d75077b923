// Intersection queries: a walk of the world's BSP down to the sectors the
// primitive can reach, then of each sector's collision tree down to the
// leaves, and an exact test per triangle.
#include <cmath>
#include <utility>

#include "engine/world/collision_internal.h"

using namespace tvcollision;

namespace {

// ---- Triangle tests ---------------------------------------------------------------------

// Segment start + t * delta against a triangle whose front faces the start.
bool LineTriangle(const TvVec3& start, const TvVec3& delta, const TvVec3& p0, const TvVec3& p1,
                  const TvVec3& p2, float* t) {
    // Answers TvWorldForAllIntersections by walking the world's BSP with tvworld::WalkSectors,
    // then each reached sector's collision tree with an explicit stack, and testing the triangles
    // of the leaves it reaches against a line, a sphere or a box. Every triangle that passes goes
    // to the caller's callback, and a false return from it stops the whole query. Lines carry a
    // parameter range along the segment that each split narrows; spheres and boxes carry a mask of
    // the inner box's faces that the current node still reaches past, and once none are left the
    // triangles are reported without an exact test. One Query holds the primitive and the stop and
    // failure flags that every stage shares.
    const TvVec3 e1 = TvVec3Sub(p1, p0), e2 = TvVec3Sub(p2, p0);
    const TvVec3 p = TvVec3Cross(delta, e2);
    const float det = TvVec3Dot(e1, p);
    // Only a determinant clearly above zero passes, so triangles seen from behind, edge-on
    // triangles and NaN results are all rejected.
    if (!(det > 1e-8f)) return false;
    // u, v and along are the barycentric coordinates and segment parameter scaled by det, so the
    // tolerance is scaled too and no division happens until a hit is certain.
    const float eps = 1e-5f * det;
    const TvVec3 fromP0 = TvVec3Sub(start, p0);
    const float u = TvVec3Dot(fromP0, p);
    if (u < -eps || u > det + eps) return false;
    const TvVec3 q = TvVec3Cross(fromP0, e1);
    const float v = TvVec3Dot(delta, q);
    if (v < -eps || u + v > det + eps) return false;
    const float along = TvVec3Dot(e2, q);
    if (along < -eps || along > det + eps) return false;
    *t = along / det;
    return true;
}

// Unit normal, or zero for a degenerate triangle.
TvVec3 UnitNormal(const TvVec3& p0, const TvVec3& p1, const TvVec3& p2) {
    // The cross product of two edges follows the winding; a zero length, from a degenerate
    // triangle, yields the zero vector.
    const TvVec3 n = TvVec3Cross(TvVec3Sub(p1, p0), TvVec3Sub(p2, p0));
    const float length = std::sqrt(TvVec3Dot(n, n));
    return length > 0 ? TvVec3Scale(n, 1 / length) : TvVec3{0, 0, 0};
}

// *value: the signed distance of the centre from the triangle's plane.
bool SphereTriangle(const TvVec3& c, float r, const TvVec3* const p[3], float* value) {
    // Vertices are taken relative to the centre; on any axis, if all three lie at or past +r or
    // all below -r, the sphere's box misses the triangle.
    const TvVec3 a[3] = {TvVec3Sub(*p[0], c), TvVec3Sub(*p[1], c), TvVec3Sub(*p[2], c)};
    for (int axis = 0; axis < 3; ++axis) {
        const float k0 = (&a[0].x)[axis], k1 = (&a[1].x)[axis], k2 = (&a[2].x)[axis];
        if ((k0 >= r && k1 >= r && k2 >= r) || (k0 < -r && k1 < -r && k2 < -r)) return false;
    }
    const TvVec3 n = UnitNormal(*p[0], *p[1], *p[2]);
    if (n.x == 0 && n.y == 0 && n.z == 0) return false;
    const float d = TvVec3Dot(a[0], n);
    // A centre farther than r from the plane misses.
    if (std::fabs(d) > r) return false;
    *value = -d;
    const float rr = r * r;
    const float sq[3] = {TvVec3Dot(a[0], a[0]), TvVec3Dot(a[1], a[1]), TvVec3Dot(a[2], a[2])};
    // A vertex inside the sphere settles a hit.
    if (sq[0] <= rr || sq[1] <= rr || sq[2] <= rr) return true;
    // The nearest vertex: when the other two lie beyond the plane through it
    // that faces the centre, so does the whole triangle.
    int k;
    if (sq[0] < sq[1]) {
        k = sq[2] < sq[0] ? 2 : 0;
    } else {
        k = sq[2] < sq[1] ? 2 : 1;
    }
    const int j1 = (k + 1) % 3, j2 = (k + 2) % 3;
    if (sq[k] < TvVec3Dot(a[k], a[j1]) && sq[k] < TvVec3Dot(a[k], a[j2])) return false;
    static const int edges[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}}; // start, end, third
    for (const auto& edge : edges) {
        const TvVec3& s = a[edge[0]];
        const TvVec3 e = TvVec3Sub(a[edge[1]], s);
        // q is s minus its projection on the edge: the vector from the centre to the nearest point
        // of the edge's line.
        const TvVec3 q = TvVec3Sub(s, TvVec3Scale(e, TvVec3Dot(s, e) / TvVec3Dot(e, e)));
        const float qq = TvVec3Dot(q, q);
        // The edge's line passes outside the sphere and the third vertex lies beyond it in q's
        // direction, so the whole triangle does.
        if (qq > rr && qq < TvVec3Dot(a[edge[2]], q)) return false;
    }
    // A triangle that survives every rejection counts as a hit.
    return true;
}

TvUInt32 Outcode(const TvVec3& p, const TvBBox& b) {
    TvUInt32 code = 0;
    for (int axis = 0; axis < 3; ++axis) {
        const float v = (&p.x)[axis];
        if (v > (&b.sup.x)[axis]) code |= 1u << (2 * axis);
        if (v < (&b.inf.x)[axis]) code |= 2u << (2 * axis);
    }
    return code;
}

bool BoxTriangle(const TvBBox& b, const TvVec3* const p[3]) {
    const TvUInt32 code[3] = {Outcode(*p[0], b), Outcode(*p[1], b), Outcode(*p[2], b)};
    // Any vertex inside the box is a hit; an outside bit shared by all three puts them past one
    // face, a miss.
    if (!code[0] || !code[1] || !code[2]) return true;
    if (code[0] & code[1] & code[2]) return false;
    static const int edges[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto& edge : edges) {
        const TvUInt32 ca = code[edge[0]], cb = code[edge[1]];
        // An edge whose ends share an outside bit cannot enter the box.
        if (ca & cb) continue;
        const TvVec3& pa = *p[edge[0]];
        const TvVec3& pb = *p[edge[1]];
        for (int face = 0; face < 6; ++face) {
            // Only faces whose bit differs between the ends are crossed, so den is non-zero there;
            // even faces are sup planes, odd ones inf planes.
            if (!((ca ^ cb) & (1u << face))) continue;
            const int axis = face >> 1;
            const float plane = (face & 1) ? (&b.inf.x)[axis] : (&b.sup.x)[axis];
            // Crossing at pa + (num / den) (pb - pa); compared after
            // multiplying through by den > 0.
            float num = plane - (&pa.x)[axis], den = (&pb.x)[axis] - (&pa.x)[axis];
            if (den < 0) {
                num = -num;
                den = -den;
            }
            bool inside = den > 0;
            for (int other = 0; inside && other < 3; ++other) {
                if (other == axis) continue;
                const float a = (&pa.x)[other];
                const float x = a * den + num * ((&pb.x)[other] - a);
                // The crossing counts only when strictly inside the other two axes' slabs; x is
                // that coordinate multiplied by den.
                inside = (&b.inf.x)[other] * den < x && x < (&b.sup.x)[other] * den;
            }
            if (inside) return true;
        }
    }
    // No vertex inside and no edge through a face: the box can still cut
    // the triangle's interior, and then its diagonal closest to the normal
    // passes through the triangle.
    const TvVec3 e1 = TvVec3Sub(*p[1], *p[0]), e2 = TvVec3Sub(*p[2], *p[0]);
    const TvVec3 n = TvVec3Cross(e1, e2);
    TvVec3 from, to;
    // Per axis, from takes the inf side and to the sup side when the normal's component is
    // non-negative, and the reverse otherwise.
    for (int axis = 0; axis < 3; ++axis) {
        const bool up = (&n.x)[axis] >= 0;
        (&from.x)[axis] = up ? (&b.inf.x)[axis] : (&b.sup.x)[axis];
        (&to.x)[axis] = up ? (&b.sup.x)[axis] : (&b.inf.x)[axis];
    }
    const TvVec3 d = TvVec3Sub(to, from);
    const TvVec3 pv = TvVec3Cross(d, e2);
    float det = TvVec3Dot(e1, pv);
    // A diagonal parallel to the triangle's plane gives det 0 and cannot cross it.
    if (det == 0) return false;
    const TvVec3 fromP0 = TvVec3Sub(from, *p[0]);
    const TvVec3 q = TvVec3Cross(fromP0, e1);
    float u = TvVec3Dot(fromP0, pv), v = TvVec3Dot(d, q), t = TvVec3Dot(e2, q);
    // Negating all four values when det is negative lets one set of comparisons serve both
    // windings; t must lie strictly between the diagonal's ends.
    if (det < 0) {
        det = -det;
        u = -u;
        v = -v;
        t = -t;
    }
    return t > 0 && t < det && u >= 0 && v >= 0 && u + v <= det;
}

// ---- Walks -------------------------------------------------------------------------------

enum class Kind { line, sphere, box };

struct Query {
    TvIntersection* intersection;
    TvIntersectionCallBackWorldTriangle callback;
    void* data;
    Kind kind;
    TvVec3 start, delta; // lines
    TvSphere sphere;     // spheres and atomics
    TvBBox bounds;       // boxes and spheres: the primitive's box
    // For boxes it equals bounds; for spheres it is the cube of half-size 0.57 r around the
    // centre.
    TvBBox inner;        // a box every point of which is touched: the shortcut test
    // Set when the callback returns false; the leaf loop, tree walk and BSP walk all check it.
    bool stopped = false;
    // Set when a stack push or the BSP walk fails; the query then returns null.
    bool failed = false;
};

// Parameter ranges of a segment on each side of a split with extents
// left (largest on the left) and right (smallest on the right). An empty
// range has lo > hi.
struct Range {
    float lo, hi;
    // Written as !(lo <= hi) so a NaN bound also counts as empty.
    bool empty() const { return !(lo <= hi); }
};
void SplitRange(const Query& q, TvUInt32 axis, float leftValue, float rightValue, Range in,
                Range* left, Range* right) {
    const float s = Axis(q.start, axis), d = Axis(q.delta, axis);
    const float e = s + d;
    // Extents are widened by a tolerance relative to the larger end coordinate, so a segment
    // grazing an extent still enters that side.
    const float eps = 1e-6f * std::fmax(std::fabs(s), std::fabs(e));
    const float l = leftValue + eps, r = rightValue - eps;
    *left = *right = Range{1, 0};
    // A segment parallel to the split keeps its whole range on each side whose widened extent
    // contains its start.
    if (d == 0) {
        if (s <= l) *left = in;
        if (s >= r) *right = in;
        return;
    }
    // Otherwise the range is clipped at the crossing parameters: for s = 0, d = 10 and extents 4
    // and 6 (ignoring eps), [0, 1] becomes [0, 0.4] on the left and [0.6, 1] on the right, and the
    // middle meets neither side. A negative d swaps which end each side clips.
    const float tl = (l - s) / d, tr = (r - s) / d;
    if (d > 0) {
        *left = {in.lo, std::fmin(in.hi, tl)};
        *right = {std::fmax(in.lo, tr), in.hi};
    } else {
        *left = {std::fmax(in.lo, tl), in.hi};
        *right = {in.lo, std::fmin(in.hi, tr)};
    }
}

bool Overlap(const TvBBox& a, const TvBBox& b) {
    return a.inf.x <= b.sup.x && b.inf.x <= a.sup.x && a.inf.y <= b.sup.y && b.inf.y <= a.sup.y &&
           a.inf.z <= b.sup.z && b.inf.z <= a.sup.z;
}

// Bits of the faces of `inner` that `box` reaches beyond: +x, -x, +y, -y, +z, -z.
TvUInt32 FacesBeyond(const TvBBox& box, const TvBBox& inner) {
    // A zero mask means box lies within inner, which is what lets Sector report a leaf's triangles
    // without exact tests.
    TvUInt32 mask = 0;
    for (int axis = 0; axis < 3; ++axis) {
        if ((&box.sup.x)[axis] > (&inner.sup.x)[axis]) mask |= 1u << (2 * axis);
        if ((&box.inf.x)[axis] < (&inner.inf.x)[axis]) mask |= 2u << (2 * axis);
    }
    return mask;
}

// Tests (unless `whole`) and reports one triangle of the sector.
void Triangle(Query& q, TvWorldSector* sector, TvInt32 index, bool whole) {
    // Out-of-range triangle or vertex indices are skipped silently, so a tree that disagrees with
    // the sector's arrays never reads past them.
    if (index >= sector->numTriangles) return;
    const TvTriangle& tri = sector->triangles[index];
    if (tri.vertIndex[0] >= sector->numVertices || tri.vertIndex[1] >= sector->numVertices ||
        tri.vertIndex[2] >= sector->numVertices) {
        return;
    }
    TvVec3* p[3] = {&sector->vertices[tri.vertIndex[0]], &sector->vertices[tri.vertIndex[1]],
                    &sector->vertices[tri.vertIndex[2]]};
    float distance = 0;
    switch (q.kind) {
    case Kind::line:
        if (!LineTriangle(q.start, q.delta, *p[0], *p[1], *p[2], &distance)) return;
        break;
    case Kind::sphere: {
        float value = 0;
        // With `whole` the sphere test is skipped, and value is still the signed distance of the
        // centre from the plane through the unit normal.
        if (whole) {
            value = TvVec3Dot(TvVec3Sub(q.sphere.center, *p[0]), UnitNormal(*p[0], *p[1], *p[2]));
        } else if (!SphereTriangle(q.sphere.center, q.sphere.radius, p, &value)) {
            return;
        }
        // Sphere distances are reported as a fraction of the radius: 2.5 from the plane with
        // radius 10 gives 0.25, and radius 0 gives 0. Boxes report 0 and lines the segment
        // parameter.
        distance = q.sphere.radius > 0 ? value / q.sphere.radius : 0;
        break;
    }
    case Kind::box:
        if (!whole && !BoxTriangle(q.bounds, p)) return;
        break;
    }
    TvCollisionTriangle report;
    report.normal = UnitNormal(*p[0], *p[1], *p[2]);
    report.point = *p[0];
    report.index = index;
    report.vertices[0] = p[0];
    report.vertices[1] = p[1];
    report.vertices[2] = p[2];
    // A false return from the callback sets stopped, which ends the leaf loop, the tree walk and
    // the BSP walk.
    if (!q.callback(q.intersection, sector, &report, distance, q.data)) q.stopped = true;
}

// A pending node of a sector's tree: a split, or a leaf's range of the map.
struct TreeItem {
    bool leaf;
    TvUInt16 index; // split index, or first map position
    TvUInt16 count; // leaf triangles
    Range range;    // lines
    TvUInt32 mask;  // boxes and spheres: faces of the inner box still cut
};

// Walks one sector's tree depth first: when both sides of a split are taken, the right item is
// pushed and the left becomes current, and the walk ends when a leaf finishes with the stack empty
// or the query stops.
void Sector(Query& q, TvWorldSector* sector, Range range, GrowStack<TreeItem>& stack) {
    const TvCollisionTree* tree = TvWorldSectorGetCollisionTree(sector);
    if (!tree || !sector->vertices || !sector->triangles) return;
    TvUInt32 mask = 0;
    if (q.kind != Kind::line) {
        // Spheres and boxes first test the sector's tree box; lines rely on the range the BSP walk
        // already narrowed.
        if (!Overlap(tree->box, q.bounds)) return;
        mask = FacesBeyond(tree->box, q.inner);
    }
    // The stack is shared by every sector of a walk, so items left by a sector that was cut short
    // are discarded.
    stack.clear();
    // Without splits the whole triangle list is one leaf starting at position 0.
    TreeItem item = tree->numSplits ? TreeItem{false, 0, 0, range, mask}
                                    : TreeItem{true, 0, tree->numTriangles, range, mask};
    for (;;) {
        if (item.leaf) {
            for (TvInt32 i = 0; i < item.count && !q.stopped; ++i) {
                const TvInt32 at = item.index + i;
                // Without a map, tree positions are sector triangle indices directly.
                const TvInt32 index = tree->triangleMap ? tree->triangleMap[at] : at;
                Triangle(q, sector, index, q.kind != Kind::line && item.mask == 0);
            }
            if (q.stopped || !stack.pop(&item)) return;
            continue;
        }
        const TvCollisionSplit& split = tree->splits[item.index];
        const TvUInt32 axis = split.leftNode.axis;
        TreeItem left{split.leftNode.kind != tvCOLLSPLITCHILD, split.leftNode.index,
                      split.leftNode.kind, item.range, item.mask};
        TreeItem right{split.rightNode.kind != tvCOLLSPLITCHILD, split.rightNode.index,
                       split.rightNode.kind, item.range, item.mask};
        // Child items carry no count; a leaf's count comes from kind.
        if (!left.leaf) left.count = 0;
        if (!right.leaf) right.count = 0;
        bool goLeft, goRight;
        if (q.kind == Kind::line) {
            SplitRange(q, axis, split.leftNode.value, split.rightNode.value, item.range,
                       &left.range, &right.range);
            goLeft = !left.range.empty();
            goRight = !right.range.empty();
        } else {
            goRight = !(Axis(q.bounds.sup, axis) < split.rightNode.value);
            // For volumes at least one side is always taken, so the final pop branch below is
            // reached only by lines whose ranges are both empty.
            goLeft = !goRight || Axis(q.bounds.inf, axis) <= split.leftNode.value;
            // The left child ends at its extent, the right child starts at its.
            if (split.leftNode.value <= Axis(q.inner.sup, axis)) left.mask &= ~(1u << (axis >> 1));
            if (split.rightNode.value >= Axis(q.inner.inf, axis))
                right.mask &= ~(2u << (axis >> 1));
        }
        if (goLeft && goRight) {
            // A failed push sets failed and abandons this sector; the BSP walk then stops as well.
            if (!stack.push(right)) {
                q.failed = true;
                return;
            }
            item = left;
        } else if (goLeft) {
            item = left;
        } else if (goRight) {
            item = right;
        } else if (!stack.pop(&item)) {
            return;
        }
    }
}

void Walk(Query& q, TvWorld* world) {
    // One tree stack serves every sector of the walk and keeps any heap space it grew into.
    GrowStack<TreeItem> treeStack;
    const bool walked = tvworld::WalkSectors(
        world->rootSector, Range{0, 1},
        [&](TvSector* s, const Range& range, Range* leftRange, Range* rightRange) {
            if (tvworld::IsLeaf(s)) {
                Sector(q, reinterpret_cast<TvWorldSector*>(s), range, treeStack);
                // Stopping or failing inside a sector ends the BSP walk too.
                return q.stopped || q.failed ? unsigned(tvworld::kWalkStop) : 0u;
            }
            const auto* plane = reinterpret_cast<const TvPlaneSector*>(s);
            // A plane sector's type is read as the same axis byte offset as a split's.
            const TvUInt32 axis = TvUInt32(plane->type);
            bool goLeft, goRight, rightFirst = false;
            if (q.kind == Kind::line) {
                SplitRange(q, axis, plane->leftValue, plane->rightValue, range, leftRange,
                           rightRange);
                goLeft = !leftRange->empty();
                goRight = !rightRange->empty();
                // Nearer side first, so the ground under a probe tends to come early.
                rightFirst = goLeft && goRight && Axis(q.delta, axis) < 0;
            } else {
                // Volumes choose sides exactly as Sector does for tree splits.
                goRight = !(Axis(q.bounds.sup, axis) < plane->rightValue);
                goLeft = !goRight || Axis(q.bounds.inf, axis) <= plane->leftValue;
            }
            return (goLeft ? unsigned(tvworld::kWalkLeft) : 0u) |
                   (goRight ? unsigned(tvworld::kWalkRight) : 0u) |
                   (rightFirst ? unsigned(tvworld::kWalkRightFirst) : 0u);
        });
    // A false return from WalkSectors is recorded as out of memory and marks the query failed.
    if (!walked) {
        CollisionError(tvERROUTOFMEMORY);
        q.failed = true;
    }
}

} // namespace

TvWorld* TvWorldForAllIntersections(TvWorld* world, TvIntersection* intersection,
                                    TvIntersectionCallBackWorldTriangle callback, void* data) {
    // A null world, intersection or callback records a null-argument error and returns null.
    if (!world || !intersection || !callback) {
        CollisionError(tvERRNULLARGUMENT);
        return nullptr;
    }
    Query q{};
    q.intersection = intersection;
    q.callback = callback;
    q.data = data;
    switch (intersection->type) {
    case tvINTERSECTLINE:
        q.kind = Kind::line;
        q.start = intersection->t.line.start;
        q.delta = TvVec3Sub(intersection->t.line.end, intersection->t.line.start);
        break;
    case tvINTERSECTSPHERE:
    case tvINTERSECTATOMIC: {
        if (intersection->type == tvINTERSECTATOMIC) {
            if (!intersection->t.object) {
                CollisionError(tvERRNULLARGUMENT);
                return nullptr;
            }
            // Atomics are tested as their world bounding sphere.
            q.sphere = *TvAtomicGetWorldBoundingSphere(intersection->t.object);
        } else {
            q.sphere = intersection->t.sphere;
        }
        // Negative and NaN radii both fail this test.
        if (!(q.sphere.radius >= 0)) {
            CollisionError(TvErrorCode(tvERRBADVALUE, "negative radius"));
            return nullptr;
        }
        q.kind = Kind::sphere;
        const float r = q.sphere.radius;
        const TvVec3& c = q.sphere.center;
        // bounds spans the centre plus or minus r on every axis.
        q.bounds = {{c.x + r, c.y + r, c.z + r}, {c.x - r, c.y - r, c.z - r}};
        // Half-size below 1/sqrt(3) of the radius: the cube's corners stay
        // inside the sphere.
        const float h = 0.57f * r;
        // With r = 10, h = 5.7 and the cube's corners lie 5.7 × √3 ≈ 9.87 from the centre.
        q.inner = {{c.x + h, c.y + h, c.z + h}, {c.x - h, c.y - h, c.z - h}};
        break;
    }
    case tvINTERSECTBOX:
        q.kind = Kind::box;
        // For a box the shortcut box is the query box itself, so a tree node lying wholly inside
        // it is reported without exact tests.
        q.bounds = q.inner = intersection->t.box;
        break;
    default:
        CollisionError(TvErrorCode(tvERRBADVALUE, "intersection type"));
        return nullptr;
    }
    Walk(q, world);
    // A stopped query still returns the world; only a failure returns null.
    return q.failed ? nullptr : world;
}
