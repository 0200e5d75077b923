// Frame list: read, every world matrix, then the roots destroyed.
#include "fuzz/fuzz_engine.h"

#include <vector>

#include "engine/core/frame.h"

TV_FUZZ_TARGET(frame_list) {
    TvStream* stream = tvfuzz::OpenMemory(data, size);
    if (!stream) return 0;
    TvFrameList list{};
    TvUInt32 length = 0;
    // ok is false unless a frame list chunk is found and read; reading stops at the first failure.
    const bool ok = TvStreamFindChunk(stream, tvCHUNKFRAMELIST, &length, nullptr) &&
                    TvFrameListRead(stream, &list);
    TvStreamClose(stream, nullptr);
    if (!ok) return 0;
    std::vector<TvFrame*> roots;
    for (TvInt32 i = 0; i < list.count; ++i) {
        TvFrameGetWorldMatrix(list.frames[i]);
        // Roots are gathered in a separate pass, so no frame is destroyed while the list is still
        // being walked; the list itself is released last.
        if (!TvFrameGetParent(list.frames[i])) roots.push_back(list.frames[i]);
    }
    for (TvFrame* root : roots)
        TvFrameDestroyHierarchy(root);
    TvFrameListRelease(&list);
    return 0;
}
