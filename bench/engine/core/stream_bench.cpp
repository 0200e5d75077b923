// Data-layer figures: chunk walking against memcpy, hierarchy
// synchronisation, matrix products and vector transforms.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/frame.h"
#include "engine/core/matrix.h"
#include "engine/core/stream.h"
#include "tools/headless/headless_engine.h"

namespace {

// About 4 MiB of containers, each holding a 4 KiB plain-data chunk, a text
// chunk and an empty extension.
std::vector<TvUInt8> MakeStream() {
    // Each container is a header of three words (type, length, stamp) followed by three child
    // chunks, each with its own header and body.
    std::vector<TvUInt8> bytes;
    // Appends a 32-bit value in the host's byte order.
    auto word = [&](TvUInt32 v) {
        TvUInt8 b[4];
        std::memcpy(b, &v, 4);
        bytes.insert(bytes.end(), b, b + 4);
    };
    const TvUInt32 stamp = TvStreamEncodeStamp(tvLIBRARYVERSION, tvLIBRARYBUILD);
    // 14 characters plus padding with zeros to 16 bytes, the string chunk's full body.
    const char text[16] = "a texture name";
    for (int i = 0; i < 1000; ++i) {
        word(16);
        // Container length = three child headers plus bodies: 12 + 4096 + 12 + 16 + 12 = 4148, so
        // the stream is 1000 × (12 + 4148) = 4,160,000 bytes.
        word(12 + 4096 + 12 + 16 + 12);
        word(stamp);
        word(1);
        word(4096);
        word(stamp);
        bytes.insert(bytes.end(), 4096, TvUInt8(i));
        word(2);
        word(16);
        word(stamp);
        bytes.insert(bytes.end(), text, text + 16);
        word(3);
        word(0);
        word(stamp);
    }
    return bytes;
}

// Each iteration opens a fresh memory stream over the same bytes and walks all 1000 containers.
void BM_ChunkWalkAndRead(benchmark::State& state) {
    tvtools::HeadlessEngine engine;
    std::vector<TvUInt8> bytes = MakeStream();
    // Bodies land side by side in a destination as large as the stream, as a
    // loader that keeps what it reads would place them.
    std::vector<TvUInt8> destination(bytes.size());
    char name[128];
    for (auto _ : state) {
        TvUInt8* body = destination.data();
        // The source descriptor is rebuilt each pass, so each walk starts at the first byte.
        TvMemoryStream source{bytes.data(), TvUInt32(bytes.size())};
        TvStream* stream = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
        TvUInt32 length;
        // Finding chunk type 16 fails once the last container is consumed, which ends the walk.
        while (TvStreamFindChunk(stream, 16, &length, nullptr)) {
            TvUInt32 plain;
            TvStreamFindChunk(stream, tvCHUNKPLAINDATA, &plain, nullptr);
            TvStreamRead(stream, body, plain);
            body += plain;
            // The string chunk is read into name, bounded by its 128 bytes.
            TvStreamReadString(name, stream, sizeof name);
            // The extension chunk has a zero length, so finding it only steps past its header.
            TvStreamFindChunk(stream, tvCHUNKEXTENSION, nullptr, nullptr);
        }
        TvStreamClose(stream, nullptr);
        benchmark::DoNotOptimize(destination.data());
    }
    // Counted as the whole stream size so the figure compares directly with the memcpy baseline.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_ChunkWalkAndRead);

// The same number of bytes copied with memcpy, the lower bound for the walk.
void BM_MemcpySameBytes(benchmark::State& state) {
    std::vector<TvUInt8> bytes = MakeStream();
    std::vector<TvUInt8> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        // Forces the copy to be treated as written to memory each iteration.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_MemcpySameBytes);

// 10,000 frames: a root with 100 chains of 100 frames; every iteration turns
// the root and synchronises, so every world matrix is recomputed.
void BM_SyncHierarchy(benchmark::State& state) {
    tvtools::HeadlessEngine engine;
    TvFrame* root = TvFrameCreate();
    const TvVec3 step{0.1f, 0, 0}, axis{0, 1, 0};
    // 100 chains, each built by hanging every new frame from the one made before it, 100 deep.
    for (int c = 0; c < 100; ++c) {
        TvFrame* parent = root;
        for (int d = 0; d < 100; ++d) {
            TvFrame* frame = TvFrameCreate();
            TvFrameTranslate(frame, &step, tvMATRIXOP_REPLACE);
            TvFrameRotate(frame, &axis, float(c), tvMATRIXOP_AFTER);
            TvFrameAddChild(parent, frame);
            parent = frame;
        }
    }
    // One sync before timing, so the build's first recomputation is not counted.
    TvFrameSyncDirty();
    for (auto _ : state) {
        TvFrameRotate(root, &axis, 1.0f, tvMATRIXOP_AFTER);
        TvFrameSyncDirty();
    }
    // Items are frames, so the rate is frames synchronised per second.
    state.SetItemsProcessed(int64_t(state.iterations()) * TvFrameCount(root));
    TvFrameDestroyHierarchy(root);
}
BENCHMARK(BM_SyncHierarchy);

void BM_MatrixMultiply(benchmark::State& state) {
    tvtools::HeadlessEngine engine;
    TvMatrix a, b, r;
    const TvVec3 axis{1, 2, 3}, t{4, 5, 6};
    TvMatrixRotate(&a, &axis, 30, tvMATRIXOP_REPLACE);
    TvMatrixTranslate(&a, &t, tvMATRIXOP_AFTER);
    TvMatrixRotate(&b, &t, 45, tvMATRIXOP_REPLACE);
    for (auto _ : state) {
        TvMatrixMultiply(&r, &a, &b);
        benchmark::DoNotOptimize(r);
        // Nudging a changes an input every iteration, so the product cannot be computed once and
        // reused.
        a.pos.x += 1e-7f;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatrixMultiply);

void BM_TransformPoints(benchmark::State& state) {
    tvtools::HeadlessEngine engine;
    TvMatrix m;
    const TvVec3 axis{1, 2, 3}, t{4, 5, 6};
    TvMatrixRotate(&m, &axis, 30, tvMATRIXOP_REPLACE);
    TvMatrixTranslate(&m, &t, tvMATRIXOP_AFTER);
    std::vector<TvVec3> in(1024), out(1024);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = {float(i), float(i) * 0.5f, 1.0f};
    for (auto _ : state) {
        // 1024 points per call, each transformed by the same matrix.
        TvVec3TransformPoints(out.data(), in.data(), TvInt32(in.size()), &m);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_TransformPoints);

} // namespace

BENCHMARK_MAIN();
