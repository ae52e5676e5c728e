// The native overlay over the system Direct3D 8 (Wine's own) on a real,
// hidden window: the panel it draws into back buffer 0, the device state it
// puts back, when it stays away, its settings, and how failures and lost
// devices leave the game's frame alone.

#include <windows.h>

#include <d3d8.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/core/log_records.h"
#include "runtime/core/log_setup.h"
#include "runtime/diagnostics/native_overlay.h"
#include "tests/diagnostics/capture_fixtures.h"
#include "tests/diagnostics/native_overlay_thin_device.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::Com;
using testing::read_file;
using testing::ScratchFolder;
using testing::SystemDirect3D;
using testing::TestWindow;
using testing::ThinDevice;
using testing::write_file;

// The back buffer is 320 by 200, large enough to leave pixels outside the panel on the right and
// at the bottom, which the drawing test checks.
constexpr UINT kWidth = 320;
constexpr UINT kHeight = 200;
constexpr D3DCOLOR kWhite = 0xFFFFFFFF;
// Compared for equality, without the tolerance used for the panel, because the title is drawn
// opaque and no blending rounds it.
constexpr uint32_t kTitleRgb = 0x80E8C8;

// The overlay's clock, held still by the tests.
uint64_t g_now_ms = 100'000;
// g_now_ms is a global that SetUp does not put back, so a test may find it moved by an earlier
// one. Tests either assign it or step it forward, and do not count on its starting value.
uint64_t test_clock() { return g_now_ms; }

// The panel's colour over white: 0xD0 of the panel, the rest of white.
uint32_t panel_over_white() {
  // With alpha 208/255, white contributes 47 to each channel. Red is 8 * 0.8157 + 47 = 53.5, which
  // becomes 54 after adding 0.5 and truncating; green gives 60 and blue 67, so the result is
  // 0x363C43.
  const double alpha = 0xD0 / 255.0;
  auto channel = [&](uint32_t value) {
    return static_cast<uint32_t>(value * alpha + 255 * (1 - alpha) + 0.5);
  };
  return channel(0x08) << 16 | channel(0x10) << 8 | channel(0x18);
}

// Compares channel by channel, because one step of blending rounding in red would be a difference
// of 65536 between the packed values. Against 0x363C43, 0x383C43 passes and 0x393C43 fails. Bits
// above the low 24 are ignored.
bool near_rgb(uint32_t actual, uint32_t expected) {
  for (int shift = 0; shift <= 16; shift += 8) {
    const int a = static_cast<int>((actual >> shift) & 0xFF);
    const int e = static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(a - e) > 2) return false;
  }
  return true;
}

// The RGB of one pixel of a lockable surface.
uint32_t pixel_of(IDirect3DSurface8* surface, int x, int y) {
  // Locking a rectangle of one pixel makes pBits point straight at that pixel, so no pitch
  // arithmetic is needed. The read takes four bytes, so the surface must have a 32-bit format.
  D3DLOCKED_RECT locked{};
  const RECT rect{x, y, x + 1, y + 1};
  if (FAILED(surface->LockRect(&locked, &rect, D3DLOCK_READONLY))) {
    ADD_FAILURE() << "surface cannot be read";
    // The test has already been marked failed here. The value has bits above the low 24, so it
    // cannot equal a real result, which is masked below.
    return 0xDEADBEEF;
  }
  // The top byte of an X8R8G8B8 pixel carries no defined value, so it is dropped before comparing.
  const uint32_t value = *static_cast<const uint32_t*>(locked.pBits) & 0xFFFFFF;
  surface->UnlockRect();
  return value;
}

// Fixture with a real device, a scratch settings file and log, and an overlay on a clock the tests
// control. SetUp leaves the overlay without its settings: each test calls read_diagnostics_mode
// itself, on the thread that is to count as the main one, before it draws or notes presents.
class NativeOverlayTest : public ::testing::Test {
 protected:
  // A fatal failure in here, even one inside configure, keeps the test body from running, so tests
  // may use the device without checking it again.
  void SetUp() override {
    ASSERT_NE(window_.get(), nullptr);
    ASSERT_NE(direct3d_.factory(), nullptr);
    configure("[Diagnostics]\r\nMode=Overlay\r\nLogLevel=2\r\n");
    ASSERT_EQ(create_device(device_), D3D_OK);
    // Replaces the overlay's time source, so the age of its text changes only when a test changes
    // g_now_ms.
    overlay_.clock_ms = test_clock;
  }
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }

  // Rewrites the settings file and loads it again. An overlay that has already read its mode keeps
  // it until read_diagnostics_mode is called, so tests call the two in that order. The ASSERT
  // leaves only this helper; a test body that called it carries on.
  void configure(const std::string& settings) {
    write_file(folder_ / "VORLA.ini", settings);
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), nullptr));
  }

  // A windowed device whose back buffer can be read, with a depth buffer.
  HRESULT create_device(Com<IDirect3DDevice8>& device) {
    // Fields left at zero matter too: a back buffer count of 0 is taken as 1, and a windowed
    // device needs a full-screen refresh rate of 0.
    D3DPRESENT_PARAMETERS parameters{};
    parameters.Windowed = TRUE;
    parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters.BackBufferWidth = kWidth;
    parameters.BackBufferHeight = kHeight;
    parameters.EnableAutoDepthStencil = TRUE;
    parameters.AutoDepthStencilFormat = D3DFMT_D24S8;
    // Without this flag LockRect on the back buffer fails, and pixel_of could not read what was
    // drawn.
    parameters.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    parameters.hDeviceWindow = window_.get();
    IDirect3DDevice8* created = nullptr;
    const HRESULT hr = direct3d_.factory()->CreateDevice(
        D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window_.get(), D3DCREATE_SOFTWARE_VERTEXPROCESSING,
        &parameters, &created);
    // On failure the holder is left as it was and the caller gets the HRESULT to check.
    if (SUCCEEDED(hr)) device.reset(created);
    return hr;
  }

  // GetBackBuffer adds a reference, which the returned holder takes over. A caller that uses the
  // result as a temporary has the surface only until the end of that full expression.
  Com<IDirect3DSurface8> back_buffer() {
    IDirect3DSurface8* surface = nullptr;
    EXPECT_EQ(device_->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &surface), D3D_OK);
    return Com<IDirect3DSurface8>(surface);
  }

  // Back buffer 0 cleared white, with the game's render target kept.
  void clear_back_buffer() {
    // Both getters add a reference, released at the end once the target and depth surface are
    // bound again.
    IDirect3DSurface8* target = nullptr;
    IDirect3DSurface8* depth = nullptr;
    ASSERT_EQ(device_->GetRenderTarget(&target), D3D_OK);
    // The result is not checked because a device may have no depth surface bound; the pointer then
    // stays null, which SetRenderTarget accepts as no depth buffer.
    device_->GetDepthStencilSurface(&depth);
    // The temporary holder lives until this statement ends, and from then on the device keeps its
    // own reference to the bound surface.
    ASSERT_EQ(device_->SetRenderTarget(back_buffer().get(), depth), D3D_OK);
    ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, kWhite, 1.0f, 0), D3D_OK);
    ASSERT_EQ(device_->SetRenderTarget(target, depth), D3D_OK);
    target->Release();
    if (depth != nullptr) depth->Release();
  }

  // Holds only after one draw over a white back buffer. A second blend on top of the first would
  // take red from 54 down to about 16, far outside the tolerance, so tests clear first and check
  // after a single drawn frame.
  bool panel_drawn() {
    const Com<IDirect3DSurface8> surface = back_buffer();
    return near_rgb(pixel_of(surface.get(), 5, 5), panel_over_white());
  }
  // Samples a panel background pixel, the first title pixel and a point further in. White must
  // match exactly, since even a faint blend means something was drawn.
  bool back_buffer_untouched() {
    const Com<IDirect3DSurface8> surface = back_buffer();
    for (const POINT& at : {POINT{5, 5}, POINT{8, 8}, POINT{60, 30}}) {
      if (pixel_of(surface.get(), at.x, at.y) != 0xFFFFFF) return false;
    }
    return true;
  }

  // A log that has not been created yet reads as empty, so log_count gives 0 instead of failing.
  std::string log() const {
    return std::filesystem::exists(folder_ / "VORLA.log") ? read_file(folder_ / "VORLA.log")
                                                          : std::string();
  }
  // The search resumes one character after each match, so overlapping matches count separately:
  // "aa" occurs twice in "aaa". Tests that run several cases compare counts before and after,
  // since earlier lines stay in the log.
  size_t log_count(const std::string& text) const {
    const std::string whole = log();
    size_t count = 0;
    for (size_t at = whole.find(text); at != std::string::npos; at = whole.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  // Members are destroyed in reverse order: the overlay goes first, then the device its vertex
  // buffer came from, then the factory, the window and the folder. Keep device_ declared before
  // overlay_ and after window_ and direct3d_.
  ScratchFolder folder_;
  TestWindow window_{L"VORLA native overlay test", static_cast<int>(kWidth),
                     static_cast<int>(kHeight)};
  SystemDirect3D direct3d_;
  Com<IDirect3DDevice8> device_;
  NativeOverlay overlay_;
};

TEST_F(NativeOverlayTest, DrawsThePanelIntoBackBufferZeroAndNothingElse) {
  // Must come before the draw and on this thread: the log line checked below names the current
  // thread as the main one.
  read_diagnostics_mode(overlay_);
  ASSERT_TRUE(overlay_.enabled);
  clear_back_buffer();
  draw_native_overlay(overlay_, device_.get(), false, false);

  const Com<IDirect3DSurface8> surface = back_buffer();
  EXPECT_TRUE(near_rgb(pixel_of(surface.get(), 5, 5), panel_over_white()))
      << std::hex << pixel_of(surface.get(), 5, 5);
  // The top-left pixel of the title's "V", opaque.
  EXPECT_EQ(pixel_of(surface.get(), 8, 8), kTitleRgb);
  // Outside the panel nothing changed.
  EXPECT_EQ(pixel_of(surface.get(), 2, 2), 0xFFFFFFu);
  EXPECT_EQ(pixel_of(surface.get(), kWidth - 1, kHeight - 1), 0xFFFFFFu);
  // Level with the panel's background sample but near the right edge, so this shows that the panel
  // does not span the whole width.
  EXPECT_EQ(pixel_of(surface.get(), kWidth - 2, 5), 0xFFFFFFu);

  EXPECT_FALSE(overlay_.disabled_until_reset);
  EXPECT_FALSE(overlay_.vertices.empty());
  // The first build makes the buffer exactly as large as its vertices, with no spare room.
  EXPECT_EQ(overlay_.vertex_buffer_bytes, overlay_.vertices.size() * sizeof(OverlayVertex));
  EXPECT_EQ(overlay_.last_width, kWidth);
  EXPECT_EQ(overlay_.last_height, kHeight);
  EXPECT_EQ(log_count("performance overlay: enabled=1 main_thread_id=" +
                      std::to_string(GetCurrentThreadId()) +
                      " FPS=successful_Present_throughput refresh_ms=250 memory_ms=1000 "
                      "VA_scan=0 GPU_memory=unavailable"),
            1u);
  // The game's Present still works.
  EXPECT_EQ(device_->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
}

// Every state the overlay sets, read back the same way before and after.
struct DeviceSnapshot {
  // Values are stored in the order of kWatchedRenderStates, so the index of a mismatch in a
  // failure message leads to the state's name. stage_states follows kWatchedStageStates in the
  // same way.
  std::vector<DWORD> render_states;
  std::vector<DWORD> stage_states;
  D3DVIEWPORT8 viewport{};
  // This and the other interface pointers are identities only. The snapshot holds no reference, so
  // they must not be dereferenced.
  IDirect3DSurface8* render_target = nullptr;
  IDirect3DSurface8* depth_stencil = nullptr;
  DWORD vertex_shader = 0;
  DWORD pixel_shader = 0;
  IDirect3DBaseTexture8* texture = nullptr;
  IDirect3DVertexBuffer8* stream = nullptr;
  UINT stride = 0;
};

// A render state the overlay starts to change has to be added here, or PutsBackEveryStateItChanged
// will not notice when it is not restored.
constexpr D3DRENDERSTATETYPE kWatchedRenderStates[] = {
    D3DRS_ZENABLE,          D3DRS_ZWRITEENABLE,    D3DRS_ALPHATESTENABLE, D3DRS_STENCILENABLE,
    D3DRS_CULLMODE,         D3DRS_FILLMODE,        D3DRS_SHADEMODE,       D3DRS_ALPHABLENDENABLE,
    D3DRS_SRCBLEND,         D3DRS_DESTBLEND,       D3DRS_BLENDOP,         D3DRS_COLORWRITEENABLE,
    D3DRS_LIGHTING,         D3DRS_FOGENABLE,       D3DRS_SPECULARENABLE,  D3DRS_VERTEXBLEND,
    D3DRS_CLIPPLANEENABLE,  D3DRS_PATCHEDGESTYLE,  D3DRS_MULTISAMPLEMASK,
};
struct Stage {
  DWORD stage;
  D3DTEXTURESTAGESTATETYPE state;
};
// Stage 1 is watched as well as stage 0, because its operations decide whether texture blending
// goes on past the first stage.
constexpr Stage kWatchedStageStates[] = {
    {0, D3DTSS_COLOROP},   {0, D3DTSS_COLORARG1},      {0, D3DTSS_ALPHAOP},
    {0, D3DTSS_ALPHAARG1}, {0, D3DTSS_TEXCOORDINDEX},  {0, D3DTSS_TEXTURETRANSFORMFLAGS},
    {0, D3DTSS_RESULTARG}, {1, D3DTSS_COLOROP},        {1, D3DTSS_ALPHAOP},
};

DeviceSnapshot snapshot(IDirect3DDevice8* device) {
  DeviceSnapshot shot;
  for (const D3DRENDERSTATETYPE state : kWatchedRenderStates) {
    // A recognisable filler, so a getter that wrote nothing shows up in the failure output instead
    // of passing for a plausible state.
    DWORD value = 0xBAADF00D;
    EXPECT_EQ(device->GetRenderState(state, &value), D3D_OK);
    shot.render_states.push_back(value);
  }
  for (const Stage& entry : kWatchedStageStates) {
    DWORD value = 0xBAADF00D;
    EXPECT_EQ(device->GetTextureStageState(entry.stage, entry.state, &value), D3D_OK);
    shot.stage_states.push_back(value);
  }
  EXPECT_EQ(device->GetViewport(&shot.viewport), D3D_OK);
  // The references are given back at once: only the identities are compared.
  if (SUCCEEDED(device->GetRenderTarget(&shot.render_target))) shot.render_target->Release();
  // The call can succeed with nothing bound, so the pointer is tested before Release; the texture
  // and stream below are handled the same way.
  if (SUCCEEDED(device->GetDepthStencilSurface(&shot.depth_stencil)) && shot.depth_stencil)
    shot.depth_stencil->Release();
  device->GetVertexShader(&shot.vertex_shader);
  device->GetPixelShader(&shot.pixel_shader);
  if (SUCCEEDED(device->GetTexture(0, &shot.texture)) && shot.texture) shot.texture->Release();
  if (SUCCEEDED(device->GetStreamSource(0, &shot.stream, &shot.stride)) && shot.stream)
    shot.stream->Release();
  return shot;
}

// Uses EXPECT throughout, so one run lists every state that differs. The viewport is compared
// field by field because D3DVIEWPORT8 has no equality operator.
void expect_same(const DeviceSnapshot& before, const DeviceSnapshot& after) {
  EXPECT_EQ(after.render_states, before.render_states);
  EXPECT_EQ(after.stage_states, before.stage_states);
  EXPECT_EQ(after.viewport.X, before.viewport.X);
  EXPECT_EQ(after.viewport.Y, before.viewport.Y);
  EXPECT_EQ(after.viewport.Width, before.viewport.Width);
  EXPECT_EQ(after.viewport.Height, before.viewport.Height);
  EXPECT_EQ(after.viewport.MinZ, before.viewport.MinZ);
  EXPECT_EQ(after.viewport.MaxZ, before.viewport.MaxZ);
  EXPECT_EQ(after.render_target, before.render_target);
  EXPECT_EQ(after.depth_stencil, before.depth_stencil);
  EXPECT_EQ(after.vertex_shader, before.vertex_shader);
  EXPECT_EQ(after.pixel_shader, before.pixel_shader);
  EXPECT_EQ(after.texture, before.texture);
  EXPECT_EQ(after.stream, before.stream);
  EXPECT_EQ(after.stride, before.stride);
}

TEST_F(NativeOverlayTest, PutsBackEveryStateItChanged) {
  read_diagnostics_mode(overlay_);
  clear_back_buffer();

  // A game mid-frame: its own render target, a clipped viewport, a texture,
  // a stream and states unlike the overlay's.
  IDirect3DSurface8* raw = nullptr;
  // The TRUE argument makes the target lockable, which pixel_of needs at the end of the test.
  ASSERT_EQ(device_->CreateRenderTarget(64, 64, D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, TRUE, &raw),
            D3D_OK);
  const Com<IDirect3DSurface8> target(raw);
  IDirect3DSurface8* depth = nullptr;
  ASSERT_EQ(device_->GetDepthStencilSurface(&depth), D3D_OK);
  const Com<IDirect3DSurface8> depth_owner(depth);
  // The target comes before the viewport because binding a render target resets the viewport to
  // the full surface. The 320 by 200 depth buffer is larger than the 64 by 64 target, as Direct3D
  // 8 requires it to be no smaller.
  ASSERT_EQ(device_->SetRenderTarget(target.get(), depth), D3D_OK);
  // Clear is limited to the viewport, so it runs before the small one is set. That viewport starts
  // at x = 8, and the pixel checked later at (5, 5) would otherwise stay uncleared.
  ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
  const D3DVIEWPORT8 viewport{8, 4, 40, 30, 0.25f, 0.75f};
  ASSERT_EQ(device_->SetViewport(&viewport), D3D_OK);
  IDirect3DTexture8* texture_raw = nullptr;
  ASSERT_EQ(device_->CreateTexture(8, 8, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_MANAGED, &texture_raw),
            D3D_OK);
  const Com<IDirect3DTexture8> texture(texture_raw);
  ASSERT_EQ(device_->SetTexture(0, texture.get()), D3D_OK);
  IDirect3DVertexBuffer8* stream_raw = nullptr;
  ASSERT_EQ(device_->CreateVertexBuffer(256, 0, D3DFVF_XYZ, D3DPOOL_MANAGED, &stream_raw), D3D_OK);
  const Com<IDirect3DVertexBuffer8> stream(stream_raw);
  // The stride of 12 is three floats, one D3DFVF_XYZ position.
  ASSERT_EQ(device_->SetStreamSource(0, stream.get(), 12), D3D_OK);
  ASSERT_EQ(device_->SetVertexShader(D3DFVF_XYZ), D3D_OK);
  const std::pair<D3DRENDERSTATETYPE, DWORD> game_states[] = {
      {D3DRS_ZENABLE, D3DZB_TRUE},     {D3DRS_ZWRITEENABLE, TRUE},
      {D3DRS_ALPHATESTENABLE, TRUE},   {D3DRS_CULLMODE, D3DCULL_CW},
      {D3DRS_FILLMODE, D3DFILL_WIREFRAME}, {D3DRS_SHADEMODE, D3DSHADE_FLAT},
      {D3DRS_SRCBLEND, D3DBLEND_ONE},  {D3DRS_DESTBLEND, D3DBLEND_ZERO},
      {D3DRS_BLENDOP, D3DBLENDOP_MAX}, {D3DRS_COLORWRITEENABLE, 0x7},
      {D3DRS_LIGHTING, TRUE},          {D3DRS_FOGENABLE, TRUE},
      {D3DRS_SPECULARENABLE, TRUE},    {D3DRS_CLIPPLANEENABLE, 1},
      {D3DRS_MULTISAMPLEMASK, 0x1},
  };
  for (const auto& [state, value] : game_states) {
    ASSERT_EQ(device_->SetRenderState(state, value), D3D_OK);
  }
  ASSERT_EQ(device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE), D3D_OK);
  ASSERT_EQ(device_->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 1), D3D_OK);
  ASSERT_EQ(device_->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_ADD), D3D_OK);
  ASSERT_EQ(device_->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1), D3D_OK);

  // Taken after the last state is set, with nothing between it and the draw, so any difference
  // comes from the overlay.
  const DeviceSnapshot before = snapshot(device_.get());
  draw_native_overlay(overlay_, device_.get(), false, false);
  // Fatal, because an overlay that gave up before drawing would leave the states equal too and the
  // comparison would prove nothing.
  ASSERT_FALSE(overlay_.disabled_until_reset);
  expect_same(before, snapshot(device_.get()));

  EXPECT_TRUE(panel_drawn()) << "drawn into back buffer 0, not the game's target";
  EXPECT_EQ(pixel_of(target.get(), 5, 5), 0u) << "the game's render target is untouched";
}

TEST_F(NativeOverlayTest, StaysAwayInsideScenesRecordingsOtherThreadsAndOtherModes) {
  read_diagnostics_mode(overlay_);
  ASSERT_TRUE(overlay_.enabled);
  clear_back_buffer();
  // The third argument says that a scene is open, the fourth that a state block is being recorded.
  // Either one alone is enough to stop the draw.
  draw_native_overlay(overlay_, device_.get(), true, false);
  EXPECT_TRUE(back_buffer_untouched()) << "scene open";
  draw_native_overlay(overlay_, device_.get(), false, true);
  EXPECT_TRUE(back_buffer_untouched()) << "state block being recorded";
  // Joined at once, so the draw has finished before the pixels are read. The thread differs from
  // the one that called read_diagnostics_mode.
  std::thread([&] { draw_native_overlay(overlay_, device_.get(), false, false); }).join();
  EXPECT_TRUE(back_buffer_untouched()) << "another thread";
  // None of the three refused calls got as far as composing text.
  EXPECT_TRUE(overlay_.vertices.empty());

  // Overlay=1 is set on purpose: a mode that is present wins over the older switch.
  configure("[Diagnostics]\r\nMode=Diagnostics\r\nOverlay=1\r\n");
  read_diagnostics_mode(overlay_);
  EXPECT_FALSE(overlay_.enabled);
  draw_native_overlay(overlay_, device_.get(), false, false);
  EXPECT_TRUE(back_buffer_untouched()) << "Mode=Diagnostics";

  // The same overlay draws once the setting asks for it again.
  configure("[Diagnostics]\r\nMode=OVERLAY\r\n");
  read_diagnostics_mode(overlay_);
  draw_native_overlay(overlay_, device_.get(), false, false);
  EXPECT_TRUE(panel_drawn());
}

TEST_F(NativeOverlayTest, SettingsDecideWhetherItIsOn) {
  struct Case {
    const char* settings;
    bool enabled;
    bool unknown_mode_logged;
  };
  // The rows share one overlay_, so they also cover switching on and off again. Mode=Trace is the
  // one row that logs an unknown mode, and it stays off despite Overlay=1; a Mode under [Other] is
  // not read.
  const Case cases[] = {
      {"[Diagnostics]\r\nMode=overlay\r\n", true, false},
      {"[Diagnostics]\r\nMode=OvErLaY\r\n", true, false},
      {"[Diagnostics]\r\nMode=Trace\r\nOverlay=1\r\n", false, true},
      {"[Diagnostics]\r\nOverlay=1\r\n", true, false},
      {"[Diagnostics]\r\nOverlay=0\r\n", false, false},
      {"[Diagnostics]\r\nMode=Diagnostics\r\nOverlay=1\r\n", false, false},
      {"[Diagnostics]\r\nMode=None\r\nOverlay=1\r\n", false, false},
      {"[Other]\r\nMode=Overlay\r\n", false, false},
  };
  for (const Case& c : cases) {
    // Counted before configure because the log carries over from row to row; only the increase
    // belongs to this row.
    const size_t unknown_before =
        log_count("Unknown Diagnostics.Mode; disabling diagnostic UI and hotkeys");
    const size_t enabled_before = log_count("Native D3D8 performance overlay: enabled=1");
    configure(c.settings);
    read_diagnostics_mode(overlay_);
    EXPECT_EQ(overlay_.enabled != 0, c.enabled) << c.settings;
    EXPECT_EQ(overlay_.sampler.bound != 0, c.enabled) << c.settings;
    EXPECT_EQ(log_count("Unknown Diagnostics.Mode; disabling diagnostic UI and hotkeys"),
              unknown_before + (c.unknown_mode_logged ? 1 : 0))
        << c.settings;
    EXPECT_EQ(log_count("Native D3D8 performance overlay: enabled=1"),
              enabled_before + (c.enabled ? 1 : 0))
        << c.settings;
  }
}

TEST_F(NativeOverlayTest, AnEnabledOverlayKeepsTheLogsRecentLinesUntilItGoes) {
  RecentLogLines recent{};
  {
    // A local overlay instead of the fixture's, so that the end of the block destroys it while the
    // test goes on.
    NativeOverlay overlay;
    read_diagnostics_mode(overlay);
    ASSERT_TRUE(overlay.enabled);
    log_message(LogLevel::Info, "kept for the overlay");
    recent_log_lines_snapshot(recent);
    // Fatal, so that an empty snapshot stops the test before entry 0 is read.
    ASSERT_GE(recent.in_use, 1u);
    EXPECT_STREQ(recent.lines[0].text, "kept for the overlay");
  }
  // Gone with the overlay: later lines are no longer kept.
  log_message(LogLevel::Info, "nobody shows this");
  recent_log_lines_snapshot(recent);
  EXPECT_STREQ(recent.lines[0].text, "kept for the overlay");

  // Off by its setting, the overlay keeps nothing either.
  configure("[Diagnostics]\r\nMode=None\r\n");
  NativeOverlay off;
  read_diagnostics_mode(off);
  log_message(LogLevel::Info, "still nobody");
  recent_log_lines_snapshot(recent);
  EXPECT_STREQ(recent.lines[0].text, "kept for the overlay");
}

TEST_F(NativeOverlayTest, FailedVertexLockTurnsItOffUntilReset) {
  read_diagnostics_mode(overlay_);
  // Only the overlay draws through the wrapper. Snapshots and pixel reads go to device_ directly,
  // so the injected fault cannot disturb them.
  ThinDevice thin(device_.get());
  // Takes effect when a vertex buffer is created: ThinDevice then hands out one whose Lock returns
  // this result. 0x8876086c in the log line below is this code.
  thin.vertex_lock_result = D3DERR_INVALIDCALL;
  clear_back_buffer();
  const DeviceSnapshot before = snapshot(device_.get());
  draw_native_overlay(overlay_, &thin, false, false);
  EXPECT_EQ(thin.failed_locks, 1);
  EXPECT_TRUE(overlay_.disabled_until_reset);
  // enabled records the setting and survives the failure; disabled_until_reset is the separate
  // flag that holds drawing back.
  EXPECT_TRUE(overlay_.enabled);
  EXPECT_EQ(overlay_.vertex_buffer, nullptr);
  EXPECT_EQ(overlay_.vertex_buffer_bytes, 0u);
  EXPECT_FALSE(overlay_.sampler.bound);
  EXPECT_TRUE(back_buffer_untouched());
  expect_same(before, snapshot(device_.get()));
  EXPECT_EQ(log_count("Native D3D8 overlay disabled until Reset: operation=vertex_upload "
                      "result=8876086c; original Present retained"),
            1u);

  // Later frames try nothing until the device is reset.
  g_now_ms += 1000;
  draw_native_overlay(overlay_, &thin, false, false);
  draw_native_overlay(overlay_, &thin, false, false);
  EXPECT_EQ(thin.failed_locks, 1);
  EXPECT_EQ(thin.vertex_buffers_created, 1);
  EXPECT_TRUE(back_buffer_untouched());
  EXPECT_EQ(log_count("operation=vertex_upload"), 1u);

  reset_native_overlay(overlay_);
  EXPECT_FALSE(overlay_.disabled_until_reset);
  // Cleared before the next draw. The failed buffer has already been dropped, so the overlay must
  // create another, and this time it gets a real one.
  thin.vertex_lock_result = D3D_OK;
  draw_native_overlay(overlay_, &thin, false, false);
  EXPECT_TRUE(panel_drawn());
}

TEST_F(NativeOverlayTest, OutOfMemoryWhileComposingTurnsItOffAsMesh) {
  read_diagnostics_mode(overlay_);
  clear_back_buffer();
  // The first allocation of a rebuild, and one in the middle of the text.
  for (const long allocations : {0L, 40L}) {
    // Clears the disabled flag left by the previous pass, without which the second count would
    // never reach an allocation.
    reset_native_overlay(overlay_);
    const size_t before = log_count(
        "Native D3D8 overlay disabled until Reset: operation=mesh result=8007000e; "
        "original Present retained");
    // Taken before the failure is armed, because the snapshot's vectors allocate and would use it
    // up.
    const DeviceSnapshot state = snapshot(device_.get());
    testing::fail_allocation_after(allocations);
    draw_native_overlay(overlay_, device_.get(), false, false);
    // Called straight after the draw so that no later allocation, such as the test's own strings,
    // can fail. False means nothing was left to cancel: the failure did happen during the draw.
    EXPECT_FALSE(testing::cancel_allocation_failure()) << "an allocation failed";
    EXPECT_TRUE(overlay_.disabled_until_reset) << allocations;
    EXPECT_TRUE(overlay_.vertices.empty());
    EXPECT_EQ(overlay_.vertex_buffer, nullptr);
    EXPECT_TRUE(back_buffer_untouched());
    expect_same(state, snapshot(device_.get()));
    // Thinned under one pattern: the first and second occurrences are written.
    EXPECT_EQ(log_count("Native D3D8 overlay disabled until Reset: operation=mesh "
                        "result=8007000e; original Present retained"),
              before + 1)
        << allocations;
  }
}

TEST_F(NativeOverlayTest, LostDeviceDrawsNothingAndStaysEnabled) {
  read_diagnostics_mode(overlay_);
  ThinDevice thin(device_.get());
  // ThinDevice returns this from TestCooperativeLevel while the real device underneath stays
  // healthy, so its back buffer can still be read.
  thin.cooperative_level = D3DERR_DEVICELOST;
  clear_back_buffer();
  draw_native_overlay(overlay_, &thin, false, false);
  EXPECT_TRUE(back_buffer_untouched());
  EXPECT_TRUE(overlay_.enabled);
  EXPECT_FALSE(overlay_.disabled_until_reset);
  // The overlay returned before creating any resource on the lost device.
  EXPECT_EQ(thin.vertex_buffers_created, 0);
  EXPECT_EQ(log_count("overlay disabled until Reset"), 0u);

  // No reset_native_overlay call comes in between: a lost device is skipped for that frame and
  // does not count as a failure that needs a reset.
  thin.cooperative_level = D3D_OK;
  draw_native_overlay(overlay_, &thin, false, false);
  EXPECT_TRUE(panel_drawn());
}

TEST_F(NativeOverlayTest, TextIsRebuiltEveryQuarterSecondOrWhenTheBackBufferChangesSize) {
  read_diagnostics_mode(overlay_);
  ThinDevice thin(device_.get());
  g_now_ms = 50'000;
  draw_native_overlay(overlay_, &thin, false, false);
  ASSERT_EQ(overlay_.last_build_ms, 50'000u);
  ASSERT_EQ(overlay_.last_width, kWidth);

  // 249 ms after the build, one short of the interval.
  g_now_ms = 50'249;
  draw_native_overlay(overlay_, &thin, false, false);
  EXPECT_EQ(overlay_.last_build_ms, 50'000u) << "not yet";
  EXPECT_EQ(thin.vertex_buffers_created, 1);

  // A back buffer of another size is rebuilt for at once.
  IDirect3DSurface8* smaller = nullptr;
  ASSERT_EQ(device_->CreateRenderTarget(256, 160, D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, TRUE,
                                        &smaller),
            D3D_OK);
  // The wrapper now owns the reference from CreateRenderTarget and releases it in its destructor,
  // so no Com holder is used here.
  thin.back_buffer = smaller;
  draw_native_overlay(overlay_, &thin, false, false);
  // The clock has not moved since the previous draw, so the changed size alone caused this
  // rebuild.
  EXPECT_EQ(overlay_.last_build_ms, 50'249u);
  EXPECT_EQ(overlay_.last_width, 256u);
  EXPECT_EQ(overlay_.last_height, 160u);
  EXPECT_FALSE(overlay_.disabled_until_reset);

  // The interval restarts at the rebuild for the new size: 50'498 - 50'249 is 249, still too
  // early, and 50'499 makes it 250. Counted from the first build, text would have been due at
  // 50'250.
  g_now_ms = 50'498;
  draw_native_overlay(overlay_, &thin, false, false);
  EXPECT_EQ(overlay_.last_build_ms, 50'249u);
  g_now_ms = 50'499;
  draw_native_overlay(overlay_, &thin, false, false);
  EXPECT_EQ(overlay_.last_build_ms, 50'499u);
  // The vertex buffer grows only when the text needs more room.
  EXPECT_EQ(thin.vertex_buffers_created, 1);
}

TEST_F(NativeOverlayTest, PresentsFeedTheFrameSamplerOnTheMainThreadOnly) {
  read_diagnostics_mode(overlay_);
  note_native_present(overlay_, D3D_OK);
  note_native_present(overlay_, D3D_OK);
  EXPECT_EQ(overlay_.presents, 2u);
  EXPECT_TRUE(overlay_.sampler.has_previous);

  // The join makes the call complete before the count is read, so the unchanged 2 means the
  // present was ignored, not late.
  std::thread([&] { note_native_present(overlay_, D3D_OK); }).join();
  EXPECT_EQ(overlay_.presents, 2u);

  // The failed present adds nothing to the count, yet it is not ignored: it drops the previous
  // time, so the gap around a failure is not measured as a frame.
  note_native_present(overlay_, D3DERR_DEVICELOST);
  EXPECT_EQ(overlay_.presents, 2u);
  EXPECT_FALSE(overlay_.sampler.has_previous) << "a failed present starts the timing over";

  // A reset before the device's Reset forgets the presents but keeps the binding.
  note_native_present(overlay_, D3D_OK);
  // Run after a successful present, so there is a count of 3 to clear.
  reset_native_overlay(overlay_);
  EXPECT_EQ(overlay_.presents, 0u);
  EXPECT_TRUE(overlay_.sampler.bound);
  EXPECT_TRUE(overlay_.enabled);

  configure("[Diagnostics]\r\nMode=None\r\n");
  read_diagnostics_mode(overlay_);
  // The count was already 0 after the reset, so a present wrongly accepted with the overlay off
  // would show as 1.
  note_native_present(overlay_, D3D_OK);
  EXPECT_EQ(overlay_.presents, 0u);
}

}  // namespace
}  // namespace vorla
