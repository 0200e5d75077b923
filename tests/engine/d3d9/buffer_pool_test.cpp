// The vertex buffer pool: static ranges by stride, and the dynamic ring's
// placement, wrap and growth.
#include "engine/d3d9/d3d9_internal.h"
#include "tests/support/d3d9_engine_fixture.h"

#include <cstring>

namespace {

using BufferPoolTest = EngineDeviceTest;

UINT BufferSize(IDirect3DVertexBuffer9* vb) {
    D3DVERTEXBUFFER_DESC desc{};
    vb->GetDesc(&desc);
    return desc.Size;
}

TEST_F(BufferPoolTest, StaticRangesShareABlockAndCoalesce) {
    IDirect3DVertexBuffer9 *a = nullptr, *b = nullptr, *c = nullptr;
    TvUInt32 offA = 1, offB = 1, offC = 1;
    ASSERT_TRUE(TvD3D9StaticVertexAlloc(20, 100, &a, &offA));
    ASSERT_TRUE(TvD3D9StaticVertexAlloc(20, 100, &b, &offB));
    EXPECT_EQ(a, b);
    EXPECT_EQ(offA, 0u);
    EXPECT_EQ(offB, 100u);
    EXPECT_EQ(BufferSize(a), 131080u); // the stride's multiple at or above 128 KiB
    ASSERT_TRUE(TvD3D9StaticVertexAlloc(20, 60, &c, &offC));
    EXPECT_EQ(offC, 200u);

    // Freed out of order, the ranges still grow back into one.
    TvD3D9StaticVertexFree(20, 100, a, 0);
    TvD3D9StaticVertexFree(20, 60, c, 200);
    EXPECT_EQ(tvd3d9engine::StaticFreeRanges(20, nullptr, nullptr), 2u);
    TvD3D9StaticVertexFree(20, 100, b, 100);
    TvUInt32 offset = 1, size = 0;
    EXPECT_EQ(tvd3d9engine::StaticFreeRanges(20, &offset, &size), 1u);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 131080u);

    // Larger than a block: a buffer of exactly the request.
    IDirect3DVertexBuffer9* big = nullptr;
    TvUInt32 offBig = 1;
    ASSERT_TRUE(TvD3D9StaticVertexAlloc(16, 200000, &big, &offBig));
    EXPECT_EQ(BufferSize(big), 200000u);
    EXPECT_EQ(offBig, 0u);
    EXPECT_EQ(tvd3d9engine::StaticFreeRanges(16, nullptr, nullptr), 0u);
    // Another stride gets buffers of its own.
    IDirect3DVertexBuffer9* other = nullptr;
    ASSERT_TRUE(TvD3D9StaticVertexAlloc(32, 64, &other, &offset));
    EXPECT_NE(other, a);
}

TEST_F(BufferPoolTest, DynamicRingPlacementWrapAndGrowth) {
    tvd3d9engine::RingView ring = tvd3d9engine::InspectRing();
    ASSERT_EQ(ring.slotCount, 4u); // the device does transform and lighting
    TvD3D9BufferPoolNextFrame();
    ring = tvd3d9engine::InspectRing();
    TvUInt32 slot = ring.current;

    IDirect3DVertexBuffer9* vb = nullptr;
    void* data = nullptr;
    TvUInt32 first = 99;
    struct Step {
        TvUInt32 stride, count, first;
    };
    // Appends round up to the stride: 28 bytes then stride 16 starts at 32.
    const Step steps[] = {{28, 10, 0}, {28, 1, 10}, {16, 1, 20}, {16, 2, 21}};
    for (const Step& s : steps) {
        ASSERT_TRUE(TvD3D9DynamicVertexLock(s.stride, s.count, &vb, &data, &first));
        EXPECT_EQ(first, s.first) << s.stride << " x " << s.count;
        std::memset(data, 0xab, s.stride * s.count); // writable up to the size asked
        TvD3D9DynamicVertexUnlock(vb);
    }
    EXPECT_EQ(tvd3d9engine::InspectRing().current, slot);
    EXPECT_EQ(tvd3d9engine::InspectRing().used[slot], 23u * 16u);

    // What no longer fits goes to another slot, at its start.
    ASSERT_TRUE(TvD3D9DynamicVertexLock(4, 0x40000 / 4 - 10, &vb, &data, &first));
    TvD3D9DynamicVertexUnlock(vb);
    EXPECT_NE(tvd3d9engine::InspectRing().current, slot);
    EXPECT_EQ(first, 0u);

    // More than a slot holds: that slot's buffer is replaced by a larger one.
    ASSERT_TRUE(TvD3D9DynamicVertexLock(16, 0x40000 / 16 + 100, &vb, &data, &first));
    TvD3D9DynamicVertexUnlock(vb);
    ring = tvd3d9engine::InspectRing();
    EXPECT_EQ(ring.size[ring.current], 0x40000u + 1600u);
    EXPECT_EQ(BufferSize(vb), 0x40000u + 1600u);
    EXPECT_EQ(first, 0u);

    // A new frame empties every slot and moves on.
    TvUInt32 current = ring.current;
    TvD3D9BufferPoolNextFrame();
    ring = tvd3d9engine::InspectRing();
    EXPECT_EQ(ring.current, (current + 1) % 4);
    for (TvUInt32 i = 0; i < 4; ++i)
        EXPECT_EQ(ring.used[i], 0u);
    EXPECT_EQ(Refused(), 0u);
}

TEST_F(BufferPoolTest, DynamicBuffersSurviveAReset) {
    IDirect3DVertexBuffer9* vb = nullptr;
    void* data = nullptr;
    TvUInt32 first = 0;
    ASSERT_TRUE(TvD3D9DynamicVertexLock(16, 8, &vb, &data, &first));
    TvD3D9DynamicVertexUnlock(vb);
    ASSERT_TRUE(TvD3D9ResetDevice()); // refused while default-pool buffers live
    ASSERT_TRUE(TvD3D9DynamicVertexLock(16, 8, &vb, &data, &first));
    TvD3D9DynamicVertexUnlock(vb);
    IDirect3DIndexBuffer9* ib = nullptr;
    ASSERT_TRUE(TvD3D9CreateIndexBuffer(30, &ib));
    D3DINDEXBUFFER_DESC desc{};
    ib->GetDesc(&desc);
    EXPECT_EQ(desc.Size, 60u);
    EXPECT_EQ(desc.Format, D3DFMT_INDEX16);
    EXPECT_EQ(desc.Pool, D3DPOOL_MANAGED);
    ib->Release();
    EXPECT_EQ(Refused(), 0u);
}

} // namespace
