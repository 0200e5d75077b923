// Chunk walk: headers, skips, searches and text bodies over any bytes.
#include "fuzz/fuzz_engine.h"

TV_FUZZ_TARGET(chunks) {
    TvStream* stream = tvfuzz::OpenMemory(data, size);
    if (!stream) return 0;
    // The walk is capped at 64 headers and stops at the first header, string or skip that fails.
    for (int i = 0; i < 64; ++i) {
        TvChunkHeaderInfo info{};
        if (!TvStreamReadChunkHeaderInfo(stream, &info)) break;
        if (info.type == tvCHUNKTEXT) {
            char text[128];
            // The buffer size is passed, so a long text body stays within the 128 bytes.
            if (!TvStreamReadString(text, stream, sizeof text)) break;
        } else if (!TvStreamSkip(stream, info.length)) {
            break;
        }
    }
    TvStreamClose(stream, nullptr);
    // A fresh stream starts again from offset 0, because the walk above left the position wherever
    // it stopped; each frame list found is skipped to search past it.
    stream = tvfuzz::OpenMemory(data, size);
    if (!stream) return 0;
    TvUInt32 length = 0, version = 0;
    while (TvStreamFindChunk(stream, tvCHUNKFRAMELIST, &length, &version) &&
           TvStreamSkip(stream, length)) {
    }
    TvStreamClose(stream, nullptr);
    return 0;
}
