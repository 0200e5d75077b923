// Camera chunk: read, then frustum tests with the planes it gives.
#include "fuzz/fuzz_engine.h"

#include "engine/core/camera.h"

TV_FUZZ_TARGET(camera) {
    TvStream* stream = tvfuzz::OpenMemory(data, size);
    if (!stream) return 0;
    TvUInt32 length = 0;
    // The camera reader runs only once a camera chunk is found, and the stream is closed before
    // the camera is used.
    TvCamera* camera = TvStreamFindChunk(stream, tvCHUNKCAMERA, &length, nullptr)
                           ? TvCameraStreamRead(stream)
                           : nullptr;
    TvStreamClose(stream, nullptr);
    if (!camera) return 0;
    // The sphere and box are fixed, both around z = 5, so every camera read gets the same two
    // tests.
    const TvSphere sphere{{0, 0, 5}, 1};
    TvCameraFrustumTestSphere(camera, &sphere);
    const TvBBox box{{1, 1, 6}, {-1, -1, 4}};
    TvCameraBoxInside(camera, &box);
    TvCameraDestroy(camera);
    return 0;
}
