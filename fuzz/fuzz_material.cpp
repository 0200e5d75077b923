// Material chunk and material list.
#include "fuzz/fuzz_engine.h"

#include "engine/world/world.h"

TV_FUZZ_TARGET(material) {
    TvStream* stream = tvfuzz::OpenMemory(data, size);
    if (!stream) return 0;
    TvUInt32 length = 0;
    // A single material is read only after a material chunk is found.
    if (TvStreamFindChunk(stream, tvCHUNKMATERIAL, &length, nullptr)) {
        if (TvMaterial* m = TvMaterialStreamRead(stream)) TvMaterialDestroy(m);
    }
    TvStreamClose(stream, nullptr);
    // The list reader gets a fresh stream at offset 0 with no chunk search, so it sees the raw
    // input from its start.
    stream = tvfuzz::OpenMemory(data, size);
    if (!stream) return 0;
    TvMaterialList list{};
    if (TvMaterialListStreamRead(stream, &list)) TvMaterialListDestroy(&list);
    TvStreamClose(stream, nullptr);
    return 0;
}
