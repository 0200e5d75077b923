// Animation chunk: read, then played as the game plays it (start, advance,
// rewind, seek, a sub-interpolator) and reduced as the death code reduces it.
#include "fuzz/fuzz_engine.h"

#include <vector>

#include "engine/anim/anim.h"

TV_FUZZ_TARGET(animation) {
    TvStream* stream = tvfuzz::OpenMemory(data, size);
    if (!stream) return 0;
    TvAnimation* animation = TvAnimationStreamRead(stream);
    TvStreamClose(stream, nullptr);
    if (!animation) return 0;
    // The parameters come from the last six bytes (or from the whole input if it is shorter),
    // while the reader consumed the input from its start; for size 20 they are bytes 14 to 19.
    tvfuzz::Params p{data + (size > 6 ? size - 6 : 0), size > 6 ? 6u : size};
    // Node counts the file's keys may or may not suit.
    const TvInt32 nodes = TvInt32(p.U8() % 8) + 1;
    if (TvInterpolator* in = TvInterpolatorCreate(nodes, sizeof(TvStdInterpFrame))) {
        if (TvInterpolatorStart(in, animation)) {
            // The step is duration/7 plus up to 1, so twenty advances cover at least 20/7, about
            // 2.86 durations, and pass the end; the rewinds go back half as far.
            const float step = animation->duration / 7.0f + p.Unit();
            for (int i = 0; i < 20; ++i)
                TvInterpolatorAdvance(in, step);
            for (int i = 0; i < 20; ++i)
                TvInterpolatorRewind(in, step * 0.5f);
            TvInterpolatorSeek(in, p.Unit() * animation->duration);
            // Skipped for a single node, where nodes - 1 would be zero.
            if (nodes > 1) {
                if (TvInterpolator* sub = TvInterpolatorCreateSub(in, 1, nodes - 1, -1)) {
                    TvInterpolatorStart(sub, animation);
                    TvInterpolatorAdvance(sub, step);
                    TvInterpolatorDestroy(sub);
                }
            }
        }
        TvInterpolatorDestroy(in);
    }
    // The parameters have already used three bytes, so with 8 nodes only the first three flags
    // come from input and the rest read 0, as does the tolerance below, which then gives 0.01.
    std::vector<TvInt32> flags(static_cast<size_t>(nodes));
    for (TvInt32 i = 0; i < nodes; ++i)
        flags[size_t(i)] = TvInt32(p.U8() & 3);
    // Each reduced copy is destroyed at once; the source animation is destroyed only after both
    // reductions.
    if (TvAnimation* r = TvAnimationRemoveDuplicates(animation, nodes, 0.01f, 1.0f))
        TvAnimationDestroy(r);
    if (TvAnimation* r =
            TvAnimationOptimise(animation, flags.data(), nodes, 0.01f + p.Unit(), 1.0f, 1))
        TvAnimationDestroy(r);
    TvAnimationDestroy(animation);
    return 0;
}
