// The device system's answers to the engine's requests, on a Direct3D
// double whose adapters and modes each test chooses.
#include "engine/d3d9/d3d9device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// One adapter as the double reports it. modes maps each display format to the modes listed for it,
// capsWork false makes GetDeviceCaps fail, and the texture limits become the reported caps.
struct FakeAdapter {
    std::string description = "Fake adapter";
    D3DDISPLAYMODE desktop{1024, 768, 60, D3DFMT_X8R8G8B8};
    std::map<D3DFORMAT, std::vector<D3DDISPLAYMODE>> modes;
    bool capsWork = true;
    DWORD maxTextureWidth = 2048, maxTextureHeight = 4096;
};

// The double answers only from its adapters vector. references starts at 1 for the fixture's own
// hold, and Release never deletes the object. created counts CreateDevice calls, which always
// fail, so no test can start a device.
class FakeDirect3D final : public IDirect3D9 {
  public:
    std::vector<FakeAdapter> adapters;
    ULONG references = 1;
    int created = 0;

    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }
    UINT GetAdapterCount() override { return UINT(adapters.size()); }
    HRESULT GetAdapterIdentifier(UINT a, DWORD, D3DADAPTER_IDENTIFIER9* id) override {
        if (a >= adapters.size()) return D3DERR_INVALIDCALL;
        *id = D3DADAPTER_IDENTIFIER9{};
        snprintf(id->Description, sizeof id->Description, "%s", adapters[a].description.c_str());
        return D3D_OK;
    }
    UINT GetAdapterModeCount(UINT a, D3DFORMAT f) override {
        if (a >= adapters.size()) return 0;
        auto it = adapters[a].modes.find(f);
        return it == adapters[a].modes.end() ? 0 : UINT(it->second.size());
    }
    HRESULT EnumAdapterModes(UINT a, D3DFORMAT f, UINT i, D3DDISPLAYMODE* m) override {
        // An unknown adapter or format gives a count of 0, so the map lookup on the next line only
        // runs for a format that exists and never inserts one.
        if (i >= GetAdapterModeCount(a, f)) return D3DERR_INVALIDCALL;
        *m = adapters[a].modes[f][i];
        return D3D_OK;
    }
    HRESULT GetAdapterDisplayMode(UINT a, D3DDISPLAYMODE* m) override {
        if (a >= adapters.size()) return D3DERR_INVALIDCALL;
        *m = adapters[a].desktop;
        return D3D_OK;
    }
    // Device-type, format and depth checks always pass, so mode lists depend only on the modes
    // each test supplies.
    HRESULT CheckDeviceType(UINT, D3DDEVTYPE, D3DFORMAT, D3DFORMAT, BOOL) override {
        return D3D_OK;
    }
    HRESULT CheckDeviceFormat(UINT, D3DDEVTYPE, D3DFORMAT, DWORD, D3DRESOURCETYPE,
                              D3DFORMAT) override {
        return D3D_OK;
    }
    HRESULT CheckDeviceMultiSampleType(UINT, D3DDEVTYPE, D3DFORMAT, BOOL, D3DMULTISAMPLE_TYPE type,
                                       DWORD* levels) override {
        if (levels) *levels = 1;
        // One quality level is reported, and sample counts above four are refused.
        return type <= D3DMULTISAMPLE_4_SAMPLES ? D3D_OK : D3DERR_NOTAVAILABLE;
    }
    HRESULT CheckDepthStencilMatch(UINT, D3DDEVTYPE, D3DFORMAT, D3DFORMAT, D3DFORMAT) override {
        return D3D_OK;
    }
    HRESULT GetDeviceCaps(UINT a, D3DDEVTYPE, D3DCAPS9* caps) override {
        if (a >= adapters.size() || !adapters[a].capsWork) return D3DERR_NOTAVAILABLE;
        *caps = D3DCAPS9{};
        caps->MaxTextureWidth = adapters[a].maxTextureWidth;
        caps->MaxTextureHeight = adapters[a].maxTextureHeight;
        return D3D_OK;
    }
    HRESULT CreateDevice(UINT, D3DDEVTYPE, HWND, DWORD, D3DPRESENT_PARAMETERS*,
                         IDirect3DDevice9**) override {
        ++created;
        // Failing here lets START be tested up to device creation without a real device.
        return D3DERR_NOTAVAILABLE;
    }
};

// The factory lambda cannot capture, so it reaches the fixture's double through this global.
FakeDirect3D* fake = nullptr;

class DeviceSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = &direct3d;
        // The factory takes a reference on each call, so the check in TearDown shows that the
        // device system released every one.
        tvd3d9device::SetDirect3DFactory([](UINT) -> IDirect3D9* {
            fake->AddRef();
            return fake;
        });
        TvDevice device{};
        ASSERT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_GETDEVICE, &device, nullptr, 0));
        EXPECT_EQ(device.request, TvD3D9DeviceRequest);
        // A freshly requested device record starts with gamma and depthFar at 1.
        EXPECT_EQ(device.gamma, 1.0f);
        EXPECT_EQ(device.depthFar, 1.0f);
    }
    void TearDown() override {
        // STOP and CLOSE run even when the test never opened or started, so both must accept that
        // state.
        TvD3D9DeviceRequest(tvDEVREQ_STOP, nullptr, nullptr, 0);
        TvD3D9DeviceRequest(tvDEVREQ_CLOSE, nullptr, nullptr, 0);
        EXPECT_EQ(direct3d.references, 1u); // every reference taken was given back
        tvd3d9device::SetDirect3DFactory(nullptr);
    }
    // OPEN is given a pointer to a null window handle, which is accepted. A null pointer is
    // refused, as OpenFailsWithoutAUsableAdapter shows.
    bool Open() {
        HWND window = nullptr;
        return TvD3D9DeviceRequest(tvDEVREQ_OPEN, nullptr, &window, 0) != 0;
    }
    std::vector<std::string> Modes() {
        // Starting at -1 shows that NUMMODES writes the count.
        TvInt32 count = -1;
        EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_NUMMODES, &count, nullptr, 0));
        std::vector<std::string> out;
        for (TvInt32 i = 0; i < count; ++i) {
            TvVideoMode m{};
            EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_MODEINFO, &m, nullptr, i));
            char line[96];
            snprintf(line, sizeof line, "%dx%dx%d f%u r%d 0x%x", m.width, m.height, m.depth,
                     m.flags, m.refreshRate, m.format);
            out.emplace_back(line);
        }
        TvVideoMode m{};
        // The index equal to the count and a negative index are both refused.
        EXPECT_FALSE(TvD3D9DeviceRequest(tvDEVREQ_MODEINFO, &m, nullptr, count));
        EXPECT_FALSE(TvD3D9DeviceRequest(tvDEVREQ_MODEINFO, &m, nullptr, -1));
        return out;
    }
    FakeDirect3D direct3d;
};

using Lines = std::vector<std::string>;

TEST_F(DeviceSystem, ModeListMergesRefreshRates) {
    FakeAdapter a;
    a.modes[D3DFMT_R5G6B5] = {{640, 480, 60, D3DFMT_R5G6B5},
                              {640, 480, 85, D3DFMT_R5G6B5},
                              {800, 600, 60, D3DFMT_R5G6B5}};
    a.modes[D3DFMT_X8R8G8B8] = {{640, 480, 75, D3DFMT_X8R8G8B8}, {640, 480, 60, D3DFMT_X8R8G8B8}};
    direct3d.adapters = {a};
    ASSERT_TRUE(Open());
    // The windowed desktop entry comes first with flag 0. The 640x480 modes of each format merge
    // into one entry that keeps the highest rate, 85 and 75, even when the higher rate is listed
    // first. The 16-bit entries come before the 32-bit ones.
    EXPECT_EQ(Modes(), (Lines{"1024x768x32 f0 r60 0x600", "640x480x16 f1 r85 0x200",
                              "800x600x16 f1 r60 0x200", "640x480x32 f1 r75 0x600"}));
    TvInt32 current = -1;
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_CURRENTMODE, &current, nullptr, 0));
    EXPECT_EQ(current, 0);
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_SETMODE, nullptr, nullptr, 3));
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_CURRENTMODE, &current, nullptr, 0));
    EXPECT_EQ(current, 3);
    // With four entries, indices 0 to 3 are valid, so 4 and -1 are refused.
    EXPECT_FALSE(TvD3D9DeviceRequest(tvDEVREQ_SETMODE, nullptr, nullptr, 4));
    EXPECT_FALSE(TvD3D9DeviceRequest(tvDEVREQ_SETMODE, nullptr, nullptr, -1));
}

TEST_F(DeviceSystem, DesktopOutsideTheDisplayFormatsHasNoWindowedEntry) {
    FakeAdapter a;
    // The desktop format is not among the formats the device system lists, so no windowed entry is
    // made and only the one 32-bit mode appears.
    a.desktop = {1280, 1024, 60, D3DFMT_R8G8B8};
    a.modes[D3DFMT_A2R10G10B10] = {{1280, 1024, 60, D3DFMT_A2R10G10B10}};
    direct3d.adapters = {a};
    ASSERT_TRUE(Open());
    EXPECT_EQ(Modes(), (Lines{"1280x1024x32 f1 r60 0x500"}));
}

// Subsystems: the first adapter with capabilities is taken; names are cut
// to the record; switching lists the new adapter's modes, however many.
TEST_F(DeviceSystem, Subsystems) {
    // The broken adapter at index 0 fails its caps, so OPEN settles on index 1. That adapter shows
    // its desktop plus one mode, giving 2 entries.
    FakeAdapter broken, first, second;
    broken.capsWork = false;
    first.modes[D3DFMT_R5G6B5] = {{640, 480, 60, D3DFMT_R5G6B5}};
    second.description = std::string(300, 'x') + " long name";
    second.desktop = {800, 600, 72, D3DFMT_R5G6B5};
    for (UINT w = 100; w < 140; ++w)
        second.modes[D3DFMT_X8R8G8B8].push_back({w, 100, 60, D3DFMT_X8R8G8B8});
    direct3d.adapters = {broken, first, second};
    ASSERT_TRUE(Open());
    TvInt32 n = 0;
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_NUMSUBSYSTEMS, &n, nullptr, 0));
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_CURRENTSUBSYSTEM, &n, nullptr, 0));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(Modes().size(), 2u);
    TvSubSystemInfo info;
    // Filling the record with 0x7f first shows that the cut name is terminated: 300 characters
    // come back as 79.
    std::memset(&info, 0x7f, sizeof info);
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_SUBSYSTEMINFO, &info, nullptr, 2));
    EXPECT_EQ(std::string(info.name), std::string(79, 'x'));
    // With three adapters, index 3 is out of range for both info and selection.
    EXPECT_FALSE(TvD3D9DeviceRequest(tvDEVREQ_SUBSYSTEMINFO, &info, nullptr, 3));
    EXPECT_FALSE(TvD3D9DeviceRequest(tvDEVREQ_SETSUBSYSTEM, nullptr, nullptr, 3));
    EXPECT_FALSE(TvD3D9DeviceRequest(tvDEVREQ_SETSUBSYSTEM, nullptr, nullptr, -1));
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_SETSUBSYSTEM, nullptr, nullptr, 2));
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_CURRENTSUBSYSTEM, &n, nullptr, 0));
    EXPECT_EQ(n, 2);
    Lines modes = Modes();
    // The new adapter lists its desktop plus 40 modes, widths 100 to 139, in the order they were
    // given, so entry 40 has width 139.
    ASSERT_EQ(modes.size(), 41u);
    EXPECT_EQ(modes[0], "800x600x16 f0 r72 0x200");
    EXPECT_EQ(modes[40], "139x100x32 f1 r60 0x600");
}

TEST_F(DeviceSystem, OpenFailsWithoutAUsableAdapter) {
    FakeAdapter broken;
    broken.capsWork = false;
    direct3d.adapters = {broken};
    // OPEN fails both when the only adapter's caps fail and when there is no adapter, and it also
    // fails when given a null window pointer.
    EXPECT_FALSE(Open());
    direct3d.adapters.clear();
    EXPECT_FALSE(Open());
    HWND* none = nullptr;
    EXPECT_FALSE(TvD3D9DeviceRequest(tvDEVREQ_OPEN, nullptr, none, 0));
}

TEST_F(DeviceSystem, SmallRequests) {
    direct3d.adapters = {FakeAdapter{}};
    ASSERT_TRUE(Open());
    TvInt32 value = 0;
    TvUInt16 id = 0;
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_DRIVERID, &id, nullptr, 0));
    EXPECT_EQ(id, 2);
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_MAXTEXTURESIZE, &value, nullptr, 0));
    // The reported maximum texture size is the larger of the adapter's two limits, 2048 and 4096.
    EXPECT_EQ(value, 4096);
    // Without a device: no texture memory, no focus, and no start on a
    // device the adapter refuses to create.
    EXPECT_FALSE(TvD3D9DeviceRequest(tvDEVREQ_TEXMEMORY, &value, nullptr, 0));
    EXPECT_FALSE(TvD3D9DeviceRequest(tvDEVREQ_FOCUS, nullptr, nullptr, 1));
    EXPECT_FALSE(TvD3D9DeviceRequest(tvDEVREQ_START, nullptr, nullptr, 0));
    // START tries to create a device exactly once and, when that fails, leaves no device behind.
    EXPECT_EQ(direct3d.created, 1);
    EXPECT_EQ(TvD3D9GetDevice(), nullptr);
    // Each of these request codes is refused.
    for (TvInt32 request : {9, 18, 20, 21, 23, 99})
        EXPECT_FALSE(TvD3D9DeviceRequest(request, &value, nullptr, 0)) << request;

    // A function set for one slot replaces that slot's entry in the table STANDARDS copies out,
    // while every other slot still holds a non-null default that returns 0. The override is
    // removed afterwards so later tests see the default.
    TvD3D9SetStandardFunction(tvDEV_RASTER_LOCK, [](void*, void*, TvInt32) -> TvBool { return 7; });
    TvStandardFn table[tvDEV_NUMSTANDARDS] = {};
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_STANDARDS, table, nullptr, tvDEV_NUMSTANDARDS));
    for (TvStandardFn fn : table)
        ASSERT_NE(fn, nullptr);
    EXPECT_EQ(table[tvDEV_RASTER_LOCK](nullptr, nullptr, 0), 7);
    EXPECT_EQ(table[tvDEV_NONE](nullptr, nullptr, 0), 0);
    TvD3D9SetStandardFunction(tvDEV_RASTER_LOCK, nullptr);
}

// Stop and close both free the mode list; in either order, and twice.
TEST_F(DeviceSystem, StopAndCloseFreeTheModesOnce) {
    direct3d.adapters = {FakeAdapter{}};
    ASSERT_TRUE(Open());
    EXPECT_EQ(Modes().size(), 1u);
    TvD3D9DeviceRequest(tvDEVREQ_STOP, nullptr, nullptr, 0);
    // CLOSE after STOP, and a second CLOSE, both succeed.
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_CLOSE, nullptr, nullptr, 0));
    EXPECT_TRUE(TvD3D9DeviceRequest(tvDEVREQ_CLOSE, nullptr, nullptr, 0));
}

TEST(DeviceFormats, Table) {
    // The table is filled by the engine initialisation hook, which also
    // registers the raster extension.
    ASSERT_TRUE(TvEngineSetDeviceSystem(TvD3D9DeviceSystem()));
    ASSERT_TRUE(TvEngineInit(nullptr, 0, 4194304));
    // A non-negative offset shows that the raster extension was registered during init.
    EXPECT_GE(TvD3D9RasterExtOffset(), 0);
    // Each case gives a format code and the alpha flag, depth and raster format the table must
    // hold for it. The last six codes are expected to give zeros in every field.
    struct Case {
        TvUInt32 format;
        int alpha, depth, raster;
    } cases[] = {
        {20, 0, 24, 0},     {21, 1, 32, 0x500},
        {22, 0, 32, 0x600}, {23, 0, 16, 0x200},
        {24, 0, 16, 0xa00}, {25, 1, 16, 0x100},
        {26, 1, 16, 0x300}, {41, 0, 8, 0x2000},
        {50, 0, 8, 0x400},  {51, 1, 16, 0},
        {70, 0, 16, 0x700}, {73, 0, 16, 0x700},
        {80, 0, 16, 0x700}, {71, 0, 32, 0x900},
        {75, 0, 32, 0x900}, {77, 0, 32, 0x900},
        {79, 0, 32, 0x900}, {82, 0, 32, 0x900},
        {83, 0, 32, 0x900}, {116, 1, 128, 0},
        {0, 0, 0, 0},       {37, 0, 0, 0},
        {118, 0, 0, 0},     {127, 0, 0, 0},
        {128, 0, 0, 0},     {MAKEFOURCC('D', 'X', 'T', '1'), 0, 0, 0},
    };
    for (const Case& c : cases) {
        TvD3D9FormatInfo info = TvD3D9GetFormatInfo(c.format);
        EXPECT_EQ(info.alpha, c.alpha) << c.format;
        EXPECT_EQ(info.depth, c.depth) << c.format;
        EXPECT_EQ(info.rasterFormat, c.raster) << c.format;
    }
    // The device system is cleared so that later fixture tests drive it only through direct
    // requests.
    EXPECT_TRUE(TvEngineTerm());
    TvEngineSetDeviceSystem(nullptr);
}

// Through the engine: the shell's dialog reads subsystems and modes this way.
TEST_F(DeviceSystem, AnswersTheEngine) {
    FakeAdapter a;
    a.description = "Fake adapter";
    a.modes[D3DFMT_R5G6B5] = {{640, 480, 60, D3DFMT_R5G6B5}};
    // Two identical adapters give two subsystems, and each lists its desktop plus one mode, giving
    // the 2 video modes checked below.
    direct3d.adapters = {a, a};
    ASSERT_TRUE(TvEngineSetDeviceSystem(TvD3D9DeviceSystem()));
    ASSERT_TRUE(TvEngineInit(nullptr, 0, 4194304));
    HWND window = nullptr;
    ASSERT_TRUE(TvEngineOpen(&window));
    EXPECT_EQ(TvEngineGetNumSubSystems(), 2);
    TvSubSystemInfo info{};
    ASSERT_NE(TvEngineGetSubSystemInfo(&info, 1), nullptr);
    EXPECT_STREQ(info.name, "Fake adapter");
    EXPECT_EQ(TvEngineGetNumVideoModes(), 2);
    EXPECT_TRUE(TvEngineSetVideoMode(1));
    EXPECT_EQ(TvEngineGetCurrentVideoMode(), 1);
    EXPECT_FALSE(TvEngineStart()); // the double creates no device
    // Close still succeeds after the failed start.
    EXPECT_TRUE(TvEngineClose());
    EXPECT_TRUE(TvEngineTerm());
    TvEngineSetDeviceSystem(nullptr);
}

} // namespace
