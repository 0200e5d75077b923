// The strip builder: one triangle strip per material run, grown greedily
// across shared edges and joined with degenerate triangles.
#include "engine/world/world_internal.h"

#include <utility>

namespace tvworld {

namespace {

constexpr TvUInt32 kTempHint = TvHint(tvHINTTEMPORARY, tvID_MESHMODULE);

// A growable array of 16-bit indices from the engine's allocator.
struct IndexList {
    TvUInt16* data = nullptr;
    size_t size = 0, capacity = 0;
    bool failed = false;
    ~IndexList() {
        if (data) TvFree(data);
    }
    void push(TvUInt16 v) {
        if (failed) return;
        if (size == capacity) {
            size_t grown = capacity ? capacity * 2 : 64;
            auto* p =
                static_cast<TvUInt16*>(data ? TvRealloc(data, grown * 2, kTempHint | tvHINTGROWABLE)
                                            : TvMalloc(grown * 2, kTempHint | tvHINTGROWABLE));
            if (!p) {
                failed = true;
                return;
            }
            data = p;
            capacity = grown;
        }
        data[size++] = v;
    }
    TvUInt16 back(size_t fromEnd = 0) const { return data[size - 1 - fromEnd]; }
};

struct Triangle {
    TvUInt16 v[3];
    TvInt32 neighbour[3]; // across edge k (vertex k to vertex k + 1), or -1
    bool used;
    TvInt32 bucket;
    TvInt32 prev, next; // in its bucket
};

class RunBuilder {
  public:
    RunBuilder(Triangle* tris, TvInt32 n) : tris_(tris), n_(n) {}

    bool Build(IndexList* out) {
        if (!Adjacency()) return false;
        // Every mark is set before any neighbour is counted: the array is
        // shared by the runs of all materials. A triangle with a repeated
        // vertex covers nothing and is left out, taken as used from the start.
        for (TvInt32 i = 0; i < n_; ++i) {
            tris_[i].used = Degenerate(tris_[i]);
            tris_[i].bucket = -1;
        }
        for (TvInt32 i = 0; i < n_; ++i) {
            if (!tris_[i].used) BucketInsert(i, FreeNeighbours(i));
        }
        IndexList joined;
        for (;;) {
            TvInt32 start = -1;
            for (TvInt32 b = 0; b < 4 && start < 0; ++b)
                start = head_[b];
            if (start < 0) break;
            IndexList strip;
            if (!Strip(start, &strip) || strip.failed) return false;
            Join(&joined, strip);
            if (joined.failed) return false;
        }
        for (size_t i = 0; i < joined.size; ++i)
            out->push(joined.data[i]);
        return !out->failed;
    }

  private:
    Triangle* tris_;
    TvInt32 n_;
    TvInt32 head_[4] = {-1, -1, -1, -1};
    TvInt32 tail_[4] = {-1, -1, -1, -1};
    bool firstStrip_ = true;

    static bool Degenerate(const Triangle& t) {
        return t.v[0] == t.v[1] || t.v[1] == t.v[2] || t.v[0] == t.v[2];
    }

    // Joins triangles of the same winding: an edge (a, b) meets a free
    // earlier edge (b, a). Edges wait in a hash table keyed by direction.
    // Degenerate triangles have no neighbours: their edges would join a real
    // triangle to one that is never drawn, or to itself.
    bool Adjacency() {
        size_t size = 16;
        while (size < size_t(n_) * 6)
            size *= 2;
        TempArray<TvUInt64> keys(size, 0x502);
        TempArray<TvInt32> heads(size, 0x502);
        TempArray<TvInt32> nextEdge(size_t(n_) * 3, 0x502);
        if (!keys.ok(size) || !heads.ok(size) || !nextEdge.ok(size_t(n_) * 3)) return false;
        for (size_t i = 0; i < size; ++i)
            heads[i] = -1;
        auto slot = [&](TvUInt32 key, bool insert) -> TvInt32 {
            size_t h = (key * 2654435761u) & (size - 1);
            while (keys[h] != 0) {
                if (keys[h] == TvUInt64(key) + 1) return TvInt32(h);
                h = (h + 1) & (size - 1);
            }
            if (!insert) return -1;
            keys[h] = TvUInt64(key) + 1; // 0 marks an empty slot
            return TvInt32(h);
        };
        for (TvInt32 t = 0; t < n_; ++t) {
            for (int k = 0; k < 3; ++k)
                tris_[t].neighbour[k] = -1;
        }
        for (TvInt32 t = 0; t < n_; ++t) {
            if (Degenerate(tris_[t])) continue;
            for (int k = 0; k < 3; ++k) {
                const TvUInt32 a = tris_[t].v[k], b = tris_[t].v[(k + 1) % 3];
                const TvInt32 match = slot((b << 16) | a, false);
                if (match >= 0 && heads[size_t(match)] >= 0) {
                    const TvInt32 edge = heads[size_t(match)];
                    heads[size_t(match)] = nextEdge[size_t(edge)];
                    tris_[t].neighbour[k] = edge / 3;
                    tris_[edge / 3].neighbour[edge % 3] = t;
                    continue;
                }
                const TvInt32 own = slot((a << 16) | b, true);
                // Appended at the end of the chain so the earliest edge joins first.
                const TvInt32 self = t * 3 + k;
                nextEdge[size_t(self)] = -1;
                TvInt32* link = &heads[size_t(own)];
                while (*link >= 0)
                    link = &nextEdge[size_t(*link)];
                *link = self;
            }
        }
        return true;
    }

    TvInt32 FreeNeighbours(TvInt32 t) const {
        TvInt32 n = 0;
        for (TvInt32 nb : tris_[t].neighbour)
            n += nb >= 0 && !tris_[nb].used;
        return n;
    }
    bool Open(TvInt32 t, int edge) const {
        const TvInt32 nb = tris_[t].neighbour[edge % 3];
        return nb >= 0 && !tris_[nb].used;
    }

    void BucketInsert(TvInt32 t, TvInt32 bucket) {
        Triangle& tri = tris_[t];
        tri.bucket = bucket;
        tri.next = -1;
        tri.prev = tail_[bucket];
        if (tail_[bucket] >= 0)
            tris_[tail_[bucket]].next = t;
        else
            head_[bucket] = t;
        tail_[bucket] = t;
    }
    void BucketRemove(TvInt32 t) {
        Triangle& tri = tris_[t];
        if (tri.prev >= 0)
            tris_[tri.prev].next = tri.next;
        else
            head_[tri.bucket] = tri.next;
        if (tri.next >= 0)
            tris_[tri.next].prev = tri.prev;
        else
            tail_[tri.bucket] = tri.prev;
        tri.bucket = -1;
    }
    // Takes a triangle: it leaves its bucket, its free neighbours move down.
    void Use(TvInt32 t) {
        BucketRemove(t);
        tris_[t].used = true;
        for (TvInt32 nb : tris_[t].neighbour) {
            if (nb >= 0 && !tris_[nb].used) {
                const TvInt32 bucket = tris_[nb].bucket;
                BucketRemove(nb);
                BucketInsert(nb, bucket - 1);
            }
        }
    }

    // The vertex of t that is neither a nor b.
    static TvUInt16 Third(const Triangle& t, TvUInt16 a, TvUInt16 b) {
        for (TvUInt16 v : t.v) {
            if (v != a && v != b) return v;
        }
        return t.v[0];
    }
    // The free triangle across the edge (a, b) of t, or -1.
    TvInt32 Across(TvInt32 t, TvUInt16 a, TvUInt16 b) const {
        const Triangle& tri = tris_[t];
        for (int k = 0; k < 3; ++k) {
            const TvUInt16 p = tri.v[k], q = tri.v[(k + 1) % 3];
            if ((p == a && q == b) || (p == b && q == a)) {
                const TvInt32 nb = tri.neighbour[k];
                return nb >= 0 && !tris_[nb].used ? nb : -1;
            }
        }
        return -1;
    }

    // Extends the strip from triangle `last` across the edge made by the
    // strip's last two vertices.
    void Walk(TvInt32 last, IndexList* strip) {
        for (;;) {
            const TvUInt16 a = strip->back(1), b = strip->back(0);
            const TvInt32 next = Across(last, a, b);
            if (next < 0) return;
            Use(next);
            const TvUInt16 w = Third(tris_[next], a, b);
            if (Across(next, b, w) >= 0) {
                strip->push(w);
            } else if (Across(next, a, w) >= 0 && strip->size % 2 == 0) {
                strip->push(a); // a swap turns the walk through the other edge
                strip->push(w);
            } else {
                strip->push(w);
                return;
            }
            last = next;
            if (strip->failed) return;
        }
    }

    bool Strip(TvInt32 start, IndexList* strip) {
        const Triangle& t = tris_[start];
        int d = 0;
        if (Open(start, 1) && Open(start, 2))
            d = 1;
        else if (Open(start, 2) && Open(start, 0))
            d = 2;
        else if (Open(start, 0) && Open(start, 1))
            d = 0;
        else if (Open(start, 0))
            d = 2; // exit through the one open edge
        else if (Open(start, 2))
            d = 1;
        const bool alone = t.bucket == 0;
        Use(start);
        for (int k = 0; k < 3; ++k)
            strip->push(t.v[(d + k) % 3]);
        if (alone) return true;
        Walk(start, strip);
        // Backward from the entry edge, as a strip of its own started
        // from the first two vertices reversed.
        IndexList back;
        back.push(t.v[(d + 1) % 3]);
        back.push(t.v[d]);
        Walk(start, &back);
        if (back.failed || strip->failed) return false;
        if (back.size == 2) return true;
        IndexList whole;
        const size_t prefix = back.size - 2;
        // A reversed part of odd length would flip the windings after it:
        // one repeated vertex puts them back.
        if (prefix % 2) whole.push(back.back(0));
        for (size_t i = back.size; i-- > 2;)
            whole.push(back.data[i]);
        for (size_t i = 0; i < strip->size; ++i)
            whole.push(strip->data[i]);
        if (whole.failed) return false;
        std::swap(strip->data, whole.data);
        std::swap(strip->size, whole.size);
        std::swap(strip->capacity, whole.capacity);
        return true;
    }

    // Appends `strip` so that its first triangle keeps an even position.
    static void Join(IndexList* joined, const IndexList& strip) {
        if (joined->size == 0) {
            for (size_t i = 0; i < strip.size; ++i)
                joined->push(strip.data[i]);
            return;
        }
        const TvUInt16 first = strip.data[0];
        const bool odd = joined->size % 2 != 0;
        if (first == joined->back(0)) {
            if (odd) joined->push(first);
        } else if (joined->size >= 2 && first == joined->back(1)) {
            joined->push(first);
            if (!odd) joined->push(first);
        } else {
            joined->push(joined->back(0));
            joined->push(first);
            if (odd) joined->push(first);
        }
        for (size_t i = 0; i < strip.size; ++i)
            joined->push(strip.data[i]);
    }
};

} // namespace

// Strips for the runs of `entries` (sorted, one run per material).
TvMeshHeader* StripBuild(const SortEntry* entries, TvInt32 count, TvUInt32 meshes) {
    TempArray<Triangle> tris(size_t(count), 0x502);
    if (!tris.ok(size_t(count))) return nullptr;
    IndexList all;
    TempArray<TvUInt32> runLength(meshes, 0x502);
    if (!runLength.ok(meshes)) return nullptr;
    TvUInt32 mesh = 0;
    for (TvInt32 begin = 0; begin < count; ++mesh) {
        TvInt32 end = begin + 1;
        while (end < count && entries[end].material == entries[begin].material)
            ++end;
        for (TvInt32 i = begin; i < end; ++i) {
            std::memcpy(tris[size_t(i - begin)].v, entries[i].v, sizeof(entries[i].v));
        }
        const size_t before = all.size;
        RunBuilder run(tris.data(), end - begin);
        if (!run.Build(&all)) {
            Raise(tvERROUTOFMEMORY);
            return nullptr;
        }
        runLength[mesh] = TvUInt32(all.size - before);
        begin = end;
    }
    auto* header = static_cast<TvMeshHeader*>(
        TvMalloc(sizeof(TvMeshHeader) + sizeof(TvMesh) * meshes + 2 * all.size,
                 TvHint(tvHINTOBJECT, tvID_MESHMODULE)));
    if (!header) {
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    header->flags = tvMESHHEADERTRISTRIP;
    header->numMeshes = TvUInt16(meshes);
    header->serialNum = NextMeshSerial();
    header->totalIndicesInMesh = TvUInt32(all.size);
    header->reserved = 0;
    auto* index = reinterpret_cast<TvUInt16*>(TvMeshHeaderGetMeshes(header) + meshes);
    if (all.size) std::memcpy(index, all.data, 2 * all.size);
    TvInt32 at = 0;
    for (TvUInt32 m = 0; m < meshes; ++m) {
        TvMesh* each = TvMeshHeaderGetMeshes(header) + m;
        each->indices = index;
        each->numIndices = runLength[m];
        each->material = entries[at].material;
        index += runLength[m];
        while (at < count && entries[at].material == each->material)
            ++at;
    }
    return header;
}

} // namespace tvworld
