// Building collision trees for tools: a median split of the triangles'
// centres on the widest axis until leaves hold at most 16 triangles. The
// triangles are regrouped through the map, so the owner's order is kept.
#include <algorithm>
#include <vector>

#include "engine/world/collision_internal.h"

using namespace tvcollision;

namespace {

// Builds a collision tree from an owner's vertices and triangles by recursive median splitting,
// gathering splits and the reordered triangle map in vectors before copying them into a tree
// block. Builder::Node sorts a range of the map on the axis where triangle centres spread widest,
// halves it and recurses, reserving its own split slot first so parents precede children as
// TvCollisionTreeIsValid demands. Triangles with an out-of-range vertex index stay in the map but
// count as centre 0 and add nothing to extents.
constexpr TvInt32 kLeafTriangles = 16;

struct Builder {
    const TvVec3* vertices;
    TvInt32 numVertices;
    const TvTriangle* triangles;
    std::vector<TvUInt16> map;
    std::vector<TvCollisionSplit> splits;

    // A triangle is usable only when all three vertex indices are below numVertices; Centre and
    // Extent never read vertices through an unusable one.
    bool Usable(TvUInt16 t) const {
        const TvTriangle& tri = triangles[t];
        return tri.vertIndex[0] < numVertices && tri.vertIndex[1] < numVertices &&
               tri.vertIndex[2] < numVertices;
    }
    // Centre on the axis, times three.
    float Centre(TvUInt16 t, int axis) const {
        // The sum is never divided by three because it is only compared with other such sums.
        if (!Usable(t)) return 0;
        float sum = 0;
        for (TvUInt16 v : triangles[t].vertIndex)
            sum += (&vertices[v].x)[axis];
        return sum;
    }
    // Largest (wantMax) or smallest coordinate of the range's vertices.
    float Extent(TvInt32 first, TvInt32 count, int axis, bool wantMax) const {
        // Only usable triangles contribute; a range with none returns 0.
        bool any = false;
        float best = 0;
        for (TvInt32 i = first; i < first + count; ++i) {
            if (!Usable(map[size_t(i)])) continue;
            for (TvUInt16 v : triangles[map[size_t(i)]].vertIndex) {
                const float x = (&vertices[v].x)[axis];
                if (!any || (wantMax ? x > best : x < best)) best = x;
                any = true;
            }
        }
        return best;
    }

    // The half of a split (or of the root) that names this range: a leaf,
    // or a split built below it. Splits come out in walk order, so every
    // child follows its parent.
    TvCollisionSplitHalf Node(TvInt32 first, TvInt32 count) {
        // Ranges of at most 16 triangles become a leaf, with kind carrying the count and index the
        // first map position.
        if (count <= kLeafTriangles) return {0, TvUInt8(count), TvUInt16(first), 0};
        // The slot is reserved before recursing, so this split's index is smaller than any index
        // in its subtrees.
        const size_t index = splits.size();
        splits.push_back({});
        float low[3] = {0, 0, 0}, high[3] = {0, 0, 0};
        for (int axis = 0; axis < 3; ++axis) {
            for (TvInt32 i = first; i < first + count; ++i) {
                const float c = Centre(map[size_t(i)], axis);
                if (i == first || c < low[axis]) low[axis] = c;
                if (i == first || c > high[axis]) high[axis] = c;
            }
        }
        // The widest spread of centres picks the axis, and ties keep the earlier axis: spreads 6,
        // 9, 9 choose y.
        int axis = 0;
        for (int a = 1; a < 3; ++a) {
            if (high[a] - low[a] > high[axis] - low[axis]) axis = a;
        }
        // stable_sort keeps the existing order among triangles with equal centres.
        std::stable_sort(map.begin() + first, map.begin() + first + count,
                         [&](TvUInt16 a, TvUInt16 b) { return Centre(a, axis) < Centre(b, axis); });
        // The left side gets the smaller half: 17 triangles split into leaves of 8 and 9, and 40
        // into 20 and 20, each of which splits again into leaves of 10.
        const TvInt32 leftCount = count / 2;
        TvCollisionSplitHalf left = Node(first, leftCount);
        TvCollisionSplitHalf right = Node(first + leftCount, count - leftCount);
        left.axis = TvUInt8(4 * axis);
        // Stored values are vertex extents, not centres: the largest coordinate on the left and
        // the smallest on the right, so the two sides' extents may overlap.
        left.value = Extent(first, leftCount, axis, true);
        right.axis = 0;
        right.value = Extent(first + leftCount, count - leftCount, axis, false);
        splits[index] = {left, right};
        // The parent refers to this split by its reserved index.
        return {0, tvCOLLSPLITCHILD, TvUInt16(index), 0};
    }
};

} // namespace

TvCollisionTree* TvCollisionTreeBuild(const TvVec3* vertices, TvInt32 numVertices,
                                      const TvTriangle* triangles, TvInt32 numTriangles) {
    // An empty owner may pass null arrays; 0xffff is the most a 16-bit map entry can index.
    if (numTriangles < 0 || numTriangles > 0xffff || numVertices < 0 ||
        (numTriangles > 0 && (!vertices || !triangles))) {
        CollisionError(TvErrorCode(tvERRBADVALUE, "triangles to build a tree from"));
        return nullptr;
    }
    Builder b{vertices, numVertices, triangles, {}, {}};
    b.map.resize(size_t(numTriangles));
    for (TvInt32 i = 0; i < numTriangles; ++i)
        b.map[size_t(i)] = TvUInt16(i);
    // The returned root half is dropped: split 0 is the root whenever splits exist, and a tree
    // without splits is walked as one leaf over all its triangles.
    b.Node(0, numTriangles);
    if (b.splits.size() > 0xffff) {
        CollisionError(TvErrorCode(tvERRBADVALUE, "too many splits"));
        return nullptr;
    }
    // The built tree always carries a map, filled with the order the sorts left.
    TvCollisionTree* tree = TvCollisionTreeCreate(numTriangles, TvInt32(b.splits.size()), 1);
    if (!tree) return nullptr;
    std::copy(b.splits.begin(), b.splits.end(), tree->splits);
    std::copy(b.map.begin(), b.map.end(), tree->triangleMap);
    // The box spans the vertices of usable triangles; with none it is all zero.
    for (int axis = 0; axis < 3; ++axis) {
        (&tree->box.inf.x)[axis] = b.Extent(0, numTriangles, axis, false);
        (&tree->box.sup.x)[axis] = b.Extent(0, numTriangles, axis, true);
    }
    return tree;
}

TvWorldSector* TvWorldSectorBuildCollision(TvWorldSector* sector) {
    TvCollisionTree* tree = TvCollisionTreeBuild(sector->vertices, sector->numVertices,
                                                 sector->triangles, sector->numTriangles);
    if (!tree) return nullptr;
    if (!TvWorldSectorSetCollisionTree(sector, tree)) {
        TvCollisionTreeDestroy(tree);
        return nullptr;
    }
    return sector;
}
