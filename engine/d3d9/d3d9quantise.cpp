// The colour quantiser: a 16-way tree over red, green, blue and alpha, six
// levels deep, whose leaves are cells of 4 x 4 x 4 x 4 colour values. A
// palette is made by cutting the 64^4 cell space into boxes, always the box
// of greatest variance along the cut that leaves the least variance, and
// taking each box's mean colour.
#include "engine/d3d9/d3d9raster_internal.h"

#include "engine/core/image.h"

#include <cstring>
#include <new>

namespace {

// Builds a palette for one or more images and maps their pixels to it. Colours are added with a
// weight into a 16-way tree keyed by the top six bits of each channel, four key bits per level, so
// each leaf is one cell of 4 x 4 x 4 x 4 byte values holding the weight, sums and spread of the
// colours in it. The first MakePalette runs Finish once, which turns leaf sums into variances and
// gives every inner node its subtree's totals; no more colours can be added after that. It then
// either gives each leaf its own entry or splits the cell space into boxes, writing each box's
// mean as an entry and stamping the entry index into the leaves. MapImage reads those indices back
// by walking the same key, and PalettiseImages runs the whole sequence and replaces pixels only if
// every image maps.
constexpr TvInt32 kLevels = 6;
// Nodes come from a free list in blocks of this many; Destroy releases them all with the list,
// never one by one.
constexpr TvInt32 kNodesPerBlock = 1024;
// Scaled applies these per-channel scales before any statistics, so variance and cuts weigh the
// channels differently. Each kUnscale entry times its kChannelWeight is 1 to about six places,
// which undoes the scale when entries are written.
constexpr double kChannelWeight[4] = {0.5093697, 1.0, 0.19420783, 1.0};
constexpr double kUnscale[4] = {1.9632107, 1.0, 5.1491227, 1.0};

// weight is the total weight, and sum holds weighted sums of scaled channel values. variance is
// the weighted sum of squared distances from the mean, not divided by weight. Until Finish runs, a
// leaf's variance holds the plain weighted sum of squares of its in-cell offsets.
struct Stats {
    double weight = 0;
    double sum[4] = {0, 0, 0, 0};
    double variance = 0;
};

// Pairwise merge: weights and sums add; the variance gains the spread of
// the two means.
void Merge(Stats* into, const Stats& other) {
    // Empty sides are dropped, so the means below never divide by zero.
    if (other.weight <= 0) return;
    if (into->weight <= 0) {
        *into = other;
        return;
    }
    double d2 = 0;
    for (int c = 0; c < 4; ++c) {
        const double d = into->sum[c] / into->weight - other.sum[c] / other.weight;
        d2 += d * d;
    }
    // Worked example: two unit-weight colours at 0 and 1 on one channel give d2 = 1 and a divisor
    // of 1/(1/1+1/1) = 0.5. The merged variance of 0.5 equals 0.25 + 0.25 about their mean.
    into->variance += other.variance + d2 / (1.0 / into->weight + 1.0 / other.weight);
    into->weight += other.weight;
    for (int c = 0; c < 4; ++c)
        into->sum[c] += other.sum[c];
}

// index is a leaf's palette entry, set by AssignLeaves or AssignBox. In a child index, bit 3 is
// red, 2 green, 1 blue and 0 alpha.
struct Node {
    Stats stats;
    TvInt32 index;
    Node* child[16];
};

struct Box {
    TvInt32 low[4], high[4]; // cell coordinates, [low, high) per channel
    Stats stats;
};

// Filled once by TvD3D9QuantiserCreate. Bit 5 of a 6-bit value moves to bit 0, bit 4 to bit 4, and
// so on down to bit 0 at bit 20, so each 4-bit group of a key holds one bit of each channel, most
// significant first.
TvUInt32 g_spread[64];

// Maps a byte to 0..1 and applies the channel weight. Being linear, it lets in-cell offsets and
// cell bases be scaled apart and then added.
double Scaled(TvInt32 value, int channel) {
    return double(value) / 255.0 * kChannelWeight[channel];
}

} // namespace

struct TvD3D9Quantiser {
    TvFreeList* nodes = nullptr;
    Node* root = nullptr;
    bool finished = false;
};

namespace {

Node* NewNode(TvD3D9Quantiser* q) {
    // Zeroing gives null children and empty stats, which every tree walk relies on.
    auto* n = static_cast<Node*>(TvFreeListTake(q->nodes, tvd3d9raster::kPoolHint));
    if (n) std::memset(static_cast<void*>(n), 0, sizeof *n);
    return n;
}

TvUInt32 KeyOf(const TvUInt8* rgba) {
    // Red lands on bit 3 of each group, then green, blue and alpha. For example, (255, 0, 0, 0)
    // gives 0x888888, so child 8 is taken at all six levels.
    return g_spread[rgba[0] >> 2] << 3 | g_spread[rgba[1] >> 2] << 2 | g_spread[rgba[2] >> 2] << 1 |
           g_spread[rgba[3] >> 2];
}

bool AddColour(TvD3D9Quantiser* q, const TvUInt8* rgba, double weight) {
    TvUInt32 key = KeyOf(rgba);
    Node* node = q->root;
    // Missing nodes are created on the way down; if an allocation fails, the path built so far
    // stays in the tree.
    for (int level = 0; level < kLevels; ++level, key >>= 4) {
        Node*& next = node->child[key & 15];
        if (!next && !(next = NewNode(q))) return false;
        node = next;
    }
    double squares = 0;
    for (int c = 0; c < 4; ++c) {
        // Only the low two bits, the position inside the cell, are summed here; Finish adds the
        // cell base later.
        const double v = Scaled(rgba[c] & 3, c);
        node->stats.sum[c] += weight * v;
        squares += v * v;
    }
    node->stats.weight += weight;
    node->stats.variance += weight * squares;
    return true;
}

// Bottom up: leaves turn their sums of squares into variances and move
// their sums from in-cell positions to absolute colours.
void Finish(Node* node, int level, const TvInt32 prefix[4]) {
    if (level == kLevels) {
        Stats& s = node->stats;
        if (s.weight > 0) {
            double d2 = 0;
            for (int c = 0; c < 4; ++c)
                d2 += s.sum[c] * s.sum[c];
            // Variance here is the sum of w*v^2 minus (sum of w*v)^2 / W, the spread about the
            // leaf mean. Rounding can make it slightly negative, hence the clamp.
            s.variance -= d2 / s.weight;
            if (s.variance < 0) s.variance = 0;
            // prefix is the 6-bit cell coordinate, so prefix << 2 is the byte value at the cell's
            // low corner. Red 201 sits in cell 50 with offset 1, and Scaled(200) + Scaled(1) gives
            // Scaled(201). The shift leaves the variance unchanged.
            for (int c = 0; c < 4; ++c)
                s.sum[c] += Scaled(prefix[c] << 2, c) * s.weight;
        }
        return;
    }
    // Inner nodes end up holding the merged stats of every leaf below them, which SumBox then uses
    // whole.
    Stats merged;
    for (int i = 0; i < 16; ++i) {
        if (!node->child[i]) continue;
        // Each child appends one bit per channel to the prefix, matching the bit order that KeyOf
        // produces.
        const TvInt32 next[4] = {prefix[0] << 1 | (i >> 3 & 1), prefix[1] << 1 | (i >> 2 & 1),
                                 prefix[2] << 1 | (i >> 1 & 1), prefix[3] << 1 | (i & 1)};
        Finish(node->child[i], level + 1, next);
        Merge(&merged, node->child[i]->stats);
    }
    node->stats = merged;
}

// Statistics of the colours inside a box, from whole subtrees where they
// lie inside it.
void SumBox(const Node* node, int level, const TvInt32 prefix[4], const TvInt32 low[4],
            const TvInt32 high[4], Stats* out) {
    // A node at this level covers [prefix << shift, (prefix + 1) << shift) per channel: the root
    // covers 0 to 64 and a leaf a single cell. A leaf is therefore always wholly inside or
    // outside, so boxes resolve to whole cells.
    const int shift = kLevels - level;
    bool inside = true;
    for (int c = 0; c < 4; ++c) {
        const TvInt32 from = prefix[c] << shift, to = (prefix[c] + 1) << shift;
        if (to <= low[c] || from >= high[c]) return;
        if (from < low[c] || to > high[c]) inside = false;
    }
    if (inside) {
        Merge(out, node->stats);
        return;
    }
    for (int i = 0; i < 16; ++i) {
        if (!node->child[i]) continue;
        const TvInt32 next[4] = {prefix[0] << 1 | (i >> 3 & 1), prefix[1] << 1 | (i >> 2 & 1),
                                 prefix[2] << 1 | (i >> 1 & 1), prefix[3] << 1 | (i & 1)};
        SumBox(node->child[i], level + 1, next, low, high, out);
    }
}

Stats BoxStats(const TvD3D9Quantiser* q, const TvInt32 low[4], const TvInt32 high[4]) {
    Stats s;
    const TvInt32 zero[4] = {0, 0, 0, 0};
    SumBox(q->root, 0, zero, low, high, &s);
    return s;
}

void CountLeaves(const Node* node, int level, TvInt32* count) {
    if (level == kLevels) {
        if (node->stats.weight > 0) ++*count;
        return;
    }
    for (int i = 0; i < 16; ++i)
        if (node->child[i]) CountLeaves(node->child[i], level + 1, count);
}

void EntryFromStats(const Stats& s, TvUInt8* entry) {
    for (int c = 0; c < 4; ++c) {
        // Multiplying the mean by kUnscale returns it to 0..1. Using 255.99 lets a mean of exactly
        // 1 truncate to 255, while 0.5 gives 127. An empty box yields zero.
        double v = s.weight > 0 ? s.sum[c] / s.weight * kUnscale[c] * 255.99 : 0;
        if (v < 0) v = 0;
        TvInt32 i = TvInt32(v);
        entry[c] = TvUInt8(i > 255 ? 255 : i);
    }
}

// Entries are handed out in tree order, one per leaf that has weight.
void AssignLeaves(Node* node, int level, TvInt32* next, TvUInt8* palette) {
    if (level == kLevels) {
        if (node->stats.weight > 0) {
            node->index = *next;
            EntryFromStats(node->stats, palette + 4 * *next);
            ++*next;
        }
        return;
    }
    for (int i = 0; i < 16; ++i)
        if (node->child[i]) AssignLeaves(node->child[i], level + 1, next, palette);
}

// Only overlap is checked here, unlike SumBox, because at leaf level overlapping a box means lying
// inside it.
void AssignBox(Node* node, int level, const TvInt32 prefix[4], const Box& box, TvInt32 index) {
    const int shift = kLevels - level;
    for (int c = 0; c < 4; ++c) {
        const TvInt32 from = prefix[c] << shift, to = (prefix[c] + 1) << shift;
        if (to <= box.low[c] || from >= box.high[c]) return;
    }
    if (level == kLevels) {
        node->index = index;
        return;
    }
    for (int i = 0; i < 16; ++i) {
        if (!node->child[i]) continue;
        const TvInt32 next[4] = {prefix[0] << 1 | (i >> 3 & 1), prefix[1] << 1 | (i >> 2 & 1),
                                 prefix[2] << 1 | (i >> 1 & 1), prefix[3] << 1 | (i & 1)};
        AssignBox(node->child[i], level + 1, next, box, index);
    }
}

// The colour of pixel x of a row, as red, green, blue, alpha bytes.
const TvUInt8* PixelColour(const TvImage* image, TvInt32 x, TvInt32 y) {
    // TvInt64 keeps y * stride in 64 bits.
    const TvUInt8* row = image->pixels + TvInt64(y) * image->stride;
    if (image->depth == 32) return row + 4 * x;
    // Palette images hold one index per byte, masked to the entry count: a depth-4 byte of 0x3A
    // reads entry 10.
    const TvInt32 entries = 1 << image->depth;
    return image->palette + 4 * (row[x] & (entries - 1));
}

bool Usable(const TvImage* image) {
    return image && image->pixels && image->width > 0 && image->height > 0 &&
           (image->depth == 32 || ((image->depth == 4 || image->depth == 8) && image->palette));
}

} // namespace

TvD3D9Quantiser* TvD3D9QuantiserCreate(void) {
    // g_spread[1] becomes 1 << 20 once the table is filled, so the table is built only on the
    // first create.
    if (!g_spread[1]) {
        for (TvUInt32 v = 0; v < 64; ++v) {
            TvUInt32 s = 0;
            for (int bit = 0; bit < 6; ++bit)
                if (v & (1u << (5 - bit))) s |= 1u << (4 * bit);
            g_spread[v] = s;
        }
    }
    auto* q =
        static_cast<TvD3D9Quantiser*>(TvMalloc(sizeof(TvD3D9Quantiser), tvd3d9raster::kPoolHint));
    if (!q) {
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, "quantiser"));
        return nullptr;
    }
    // TvMalloc returns raw memory; placement new sets the default members before anything reads
    // them.
    new (q) TvD3D9Quantiser{};
    q->nodes = TvFreeListCreate(TvInt32(sizeof(Node)), kNodesPerBlock, 0, tvd3d9raster::kPoolHint);
    // A partly built quantiser is taken apart through Destroy, which copes with a null node list.
    if (!q->nodes || !(q->root = NewNode(q))) {
        TvD3D9QuantiserDestroy(q);
        return nullptr;
    }
    return q;
}

void TvD3D9QuantiserDestroy(TvD3D9Quantiser* q) {
    if (!q) return;
    if (q->nodes) TvFreeListDestroy(q->nodes);
    TvFree(q);
}

TvBool TvD3D9QuantiserAddImage(TvD3D9Quantiser* q, const TvImage* image, TvReal weight) {
    // Colours can be added only before the first MakePalette, because Finish has already converted
    // the sums.
    if (!q || q->finished || !Usable(image)) {
        TvErrorRaise(0, TvErrorCode(tvERRIMAGECONVERT, "quantiser input"));
        return 0;
    }
    for (TvInt32 y = 0; y < image->height; ++y)
        for (TvInt32 x = 0; x < image->width; ++x)
            if (!AddColour(q, PixelColour(image, x, y), weight)) return 0;
    return 1;
}

TvInt32 TvD3D9QuantiserMakePalette(TvD3D9Quantiser* q, TvInt32 entries, TvUInt8* palette) {
    if (!q || !palette || entries <= 0 || entries > 256) return 0;
    const TvInt32 zero[4] = {0, 0, 0, 0};
    // Finish runs once; later MakePalette calls reuse the finished tree and stamp the indices
    // again.
    if (!q->finished) {
        Finish(q->root, 0, zero);
        q->finished = true;
    }
    // Entries beyond the count returned stay zero.
    std::memset(palette, 0, size_t(4 * entries));
    TvInt32 leaves = 0;
    CountLeaves(q->root, 0, &leaves);
    // When the distinct cells fit, each gets its own entry. An empty quantiser still returns 1,
    // with entry 0 all zero.
    if (leaves <= entries) {
        TvInt32 next = 0;
        AssignLeaves(q->root, 0, &next, palette);
        return next > 0 ? next : 1;
    }
    // entries is at most 256, so this array holds every box.
    Box boxes[256];
    TvInt32 count = 1;
    for (int c = 0; c < 4; ++c) {
        boxes[0].low[c] = 0;
        boxes[0].high[c] = 64;
    }
    boxes[0].stats = q->root->stats;
    // Each round splits the box of greatest variance. When no box has any variance left, the
    // palette ends with fewer entries than asked.
    while (count < entries) {
        TvInt32 pick = -1;
        for (TvInt32 i = 0; i < count; ++i)
            if (boxes[i].stats.variance > 0 &&
                (pick < 0 || boxes[i].stats.variance > boxes[pick].stats.variance))
                pick = i;
        if (pick < 0) break;
        Box& box = boxes[pick];
        double bestOverall = 0;
        int bestAxis = -1;
        TvInt32 bestCut = 0;
        for (int axis = 0; axis < 4; ++axis) {
            double best = 0;
            bool found = false;
            TvInt32 cutAt = 0;
            TvInt32 low = box.low[axis], high = box.high[axis];
            // The cut is found by binary search: an extent of 64 tries 32, then 16 or 48, and so
            // on, six tries rather than every position. The lower half's stats come from the tree,
            // and the upper half's from subtracting those from the box.
            while (high - low > 1) {
                const TvInt32 mid = low + (high - low) / 2;
                TvInt32 lowerHigh[4];
                std::memcpy(lowerHigh, box.high, sizeof lowerHigh);
                lowerHigh[axis] = mid;
                const Stats lower = BoxStats(q, box.low, lowerHigh);
                Stats upper;
                upper.weight = box.stats.weight - lower.weight;
                double d2 = 0;
                for (int c = 0; c < 4; ++c)
                    upper.sum[c] = box.stats.sum[c] - lower.sum[c];
                upper.variance = box.stats.variance - lower.variance;
                if (lower.weight > 1e-12 && upper.weight > 1e-12) {
                    for (int c = 0; c < 4; ++c) {
                        const double d = lower.sum[c] / lower.weight - upper.sum[c] / upper.weight;
                        d2 += d * d;
                    }
                    // The merge formula run backwards removes the spread between the two means,
                    // leaving the upper half's own variance.
                    upper.variance -= d2 / (1.0 / lower.weight + 1.0 / upper.weight);
                    if (upper.variance < 0) upper.variance = 0;
                    const double total = lower.variance + upper.variance;
                    if (!found || total < best) {
                        best = total;
                        cutAt = mid;
                        found = true;
                    }
                }
                // The search moves toward the half with more variance, and past an empty lower
                // half.
                if (lower.weight <= 1e-12 || lower.variance < upper.variance)
                    low = mid;
                else
                    high = mid;
            }
            // Across the four axes, the cut with the least total variance wins.
            if (found && (bestAxis < 0 || best < bestOverall)) {
                bestOverall = best;
                bestAxis = axis;
                bestCut = cutAt;
            }
        }
        // A box whose best cut would not reduce its variance gets variance 0, so it is never
        // picked again; it stays in the palette.
        if (bestAxis < 0 || !(bestOverall < box.stats.variance)) {
            box.stats.variance = 0;
            continue;
        }
        Box upper = box;
        box.high[bestAxis] = bestCut;
        upper.low[bestAxis] = bestCut;
        // Both halves are recomputed from the tree rather than taken from the search's
        // subtraction.
        box.stats = BoxStats(q, box.low, box.high);
        upper.stats = BoxStats(q, upper.low, upper.high);
        boxes[count++] = upper;
    }
    for (TvInt32 i = 0; i < count; ++i) {
        // The boxes partition the cell space, so each leaf is stamped by exactly one box.
        AssignBox(q->root, 0, zero, boxes[i], i);
        EntryFromStats(boxes[i].stats, palette + 4 * i);
    }
    return count;
}

TvBool TvD3D9QuantiserMapImage(TvD3D9Quantiser* q, TvImage* destination, const TvImage* source) {
    if (!q || !q->finished || !Usable(source) || !destination || !destination->pixels ||
        (destination->depth != 4 && destination->depth != 8) ||
        destination->width != source->width || destination->height != source->height) {
        TvErrorRaise(0, TvErrorCode(tvERRIMAGECONVERT, "quantiser map"));
        return 0;
    }
    // limit keeps indices within the destination depth: 15 for 4 bits and 255 for 8. Each pixel is
    // written as one byte.
    const TvInt32 limit = (1 << destination->depth) - 1;
    for (TvInt32 y = 0; y < source->height; ++y) {
        TvUInt8* out = destination->pixels + TvInt64(y) * destination->stride;
        for (TvInt32 x = 0; x < source->width; ++x) {
            TvUInt32 key = KeyOf(PixelColour(source, x, y));
            const Node* node = q->root;
            for (int level = 0; level < kLevels && node; ++level, key >>= 4)
                node = node->child[key & 15];
            // A colour that was never added maps to entry 0.
            const TvInt32 index = node ? node->index : 0;
            out[x] = TvUInt8(index > limit ? limit : index);
        }
    }
    return 1;
}

// Quantises all images to one shared palette of 2^depth entries, with each pixel weighted 1. On
// success it replaces every image's pixels, palette, stride and depth with the palettised ones.
TvBool TvD3D9PalettiseImages(TvImage** images, TvInt32 count, TvInt32 depth) {
    if (!images || count <= 0 || (depth != 4 && depth != 8)) {
        TvErrorRaise(0, TvErrorCode(tvERRIMAGECONVERT, depth));
        return 0;
    }
    for (TvInt32 i = 0; i < count; ++i)
        if (!Usable(images[i])) {
            TvErrorRaise(0, TvErrorCode(tvERRIMAGECONVERT, "image"));
            return 0;
        }
    TvD3D9Quantiser* q = TvD3D9QuantiserCreate();
    if (!q) return 0;
    bool ok = true;
    for (TvInt32 i = 0; i < count && ok; ++i)
        ok = TvD3D9QuantiserAddImage(q, images[i], 1.0f) != 0;
    TvUInt8 palette[256 * 4];
    const TvInt32 entries = 1 << depth;
    ok = ok && TvD3D9QuantiserMakePalette(q, entries, palette) > 0;
    // Every image is mapped before any is replaced, so a failure leaves all
    // of them as they were.
    TvImage* mapped[64];
    // Up to 64 results fit on the stack; more take a heap array that is freed at the end.
    TvImage** made = count <= 64 ? mapped
                                 : static_cast<TvImage**>(TvMalloc(sizeof(TvImage*) * size_t(count),
                                                                   tvd3d9raster::kPoolHint));
    if (!made) ok = false;
    TvInt32 done = 0;
    // If this loop fails, the images made so far are destroyed below and the originals are left
    // untouched.
    for (; ok && done < count; ++done) {
        TvImage* out = TvImageCreate(images[done]->width, images[done]->height, depth);
        if (!out || !TvImageAllocatePixels(out) || !TvD3D9QuantiserMapImage(q, out, images[done])) {
            TvImageDestroy(out);
            ok = false;
            break;
        }
        std::memcpy(out->palette, palette, size_t(4 * entries));
        made[done] = out;
    }
    for (TvInt32 i = 0; i < done; ++i) {
        TvImage* image = images[i];
        TvImage* out = made[i];
        if (ok) {
            // Swap the pixel blocks; destroying `out` frees the old one.
            const TvUInt32 owned = image->flags & tvIMAGEALLOCATED;
            std::swap(image->pixels, out->pixels);
            std::swap(image->palette, out->palette);
            std::swap(image->stride, out->stride);
            std::swap(image->depth, out->depth);
            // The ownership flag moves with the pixels, so destroying out releases whatever the
            // image owned before.
            image->flags = (image->flags & ~tvIMAGEALLOCATED) | (out->flags & tvIMAGEALLOCATED);
            out->flags = (out->flags & ~tvIMAGEALLOCATED) | owned;
        }
        TvImageDestroy(out);
    }
    if (made && made != mapped) TvFree(made);
    TvD3D9QuantiserDestroy(q);
    return ok ? 1 : 0;
}
