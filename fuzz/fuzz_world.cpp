// World chunk with collision trees: read, then the game's queries: ground
// probes (lines), a body (sphere) and a box, placed from the input's tail.
#include "fuzz/fuzz_engine.h"

#include "engine/world/world.h"

namespace {

// Counts each triangle reported into the int behind n, and passes the triangle back.
TvCollisionTriangle* Count(TvIntersection*, TvWorldSector*, TvCollisionTriangle* t, TvReal,
                           void* n) {
    ++*static_cast<int*>(n);
    return t;
}

} // namespace

TV_FUZZ_TARGET(world) {
    TvStream* stream = tvfuzz::OpenMemory(data, size);
    if (!stream) return 0;
    TvUInt32 length = 0;
    TvWorld* world = TvStreamFindChunk(stream, tvCHUNKWORLD, &length, nullptr)
                         ? TvWorldStreamRead(stream)
                         : nullptr;
    TvStreamClose(stream, nullptr);
    if (!world) return 0;
    // The parameters come from the last eight bytes, or from the whole input if it is shorter.
    tvfuzz::Params p{data + (size > 8 ? size - 8 : 0), size > 8 ? 8u : size};
    const TvBBox& b = world->boundingBox;
    // Maps fractions to a point in the world's bounding box; with u = 0.5, x is halfway between
    // inf.x and sup.x.
    auto at = [&](float u, float v, float w) {
        return TvVec3{b.inf.x + u * (b.sup.x - b.inf.x), b.inf.y + v * (b.sup.y - b.inf.y),
                      b.inf.z + w * (b.sup.z - b.inf.z)};
    };
    int hits = 0;
    TvIntersection is{};
    is.type = tvINTERSECTLINE;
    // A vertical probe from the top (v = 1) to the bottom (v = 0) at x, z taken from the input; a
    // braced list evaluates its four Unit calls left to right.
    is.t.line = {at(p.Unit(), 1, p.Unit()), at(p.Unit(), 0, p.Unit())};
    TvWorldForAllIntersections(world, &is, Count, &hits);
    // A diagonal line through the whole box.
    is.t.line = {at(0, 0, 0), at(1, 1, 1)};
    TvWorldForAllIntersections(world, &is, Count, &hits);
    is.type = tvINTERSECTSPHERE;
    // A sphere at the box centre with a radius from 1 to 11.
    is.t.sphere = {at(0.5f, 0.5f, 0.5f), 1.0f + p.Unit() * 10};
    TvWorldForAllIntersections(world, &is, Count, &hits);
    is.type = tvINTERSECTBOX;
    // A box over the middle half of the world on each axis.
    is.t.box = {at(0.75f, 0.75f, 0.75f), at(0.25f, 0.25f, 0.25f)};
    TvWorldForAllIntersections(world, &is, Count, &hits);
    TvWorldDestroy(world);
    return 0;
}
