// The player's settings on the Vulkan road, from the key in VORLA.ini to
// where each one acts: the device is made through the startup factory as
// the game makes it, and each case looks at the effect itself (the
// presenter's limiter, its present mode and exclusive request, the window's
// deactivation, the samplers the renderer creates), so a value lost anywhere
// between the key and its consumer fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/d3d8vk/device/device_fixture.h"
#include "tests/support/desktop.h"
#include "tests/vk/lavapipe_setup.h"
#include "tests/vk/reference_scenes.h"

namespace vorla::vk {
namespace {

using testing::Com;
using testing::occurrences;
using testing::reference::D3dVertex;
using testing::reference::kSceneFvf;

constexpr UINT kFrameSize = 16;

D3DPRESENT_PARAMETERS frame_parameters(HWND window, UINT interval = D3DPRESENT_INTERVAL_DEFAULT) {
  D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window);
  p.BackBufferWidth = kFrameSize;
  p.BackBufferHeight = kFrameSize;
  p.FullScreen_PresentationInterval = interval;
  return p;
}

D3DPRESENT_PARAMETERS fullscreen_frame_parameters(HWND window) {
  D3DPRESENT_PARAMETERS p = frame_parameters(window);
  p.Windowed = FALSE;
  return p;
}

class DeviceSettingsTest : public testing::PrimitiveDeviceTest {
 protected:
  void create_device(const std::string& sections) {
    ASSERT_NO_FATAL_FAILURE(create_device(sections, frame_parameters(window.get())));
  }
  // `sections` whole after [Vulkan]'s own keys; `diagnostics` keys of that
  // section.
  void create_device(const std::string& sections, D3DPRESENT_PARAMETERS parameters,
                     const std::string& diagnostics = "") {
    ASSERT_NO_FATAL_FAILURE(write_settings(sections, diagnostics, 3));
    log_start_ = log().size();
    IDirect3DDevice8* created = nullptr;
    ASSERT_EQ(create(parameters, &created), D3D_OK) << log();
    device.reset(created);
  }
  // The log since the device was made: each row of a case adds to one file.
  std::string device_log() const { return log().substr(log_start_); }

  void present_frames(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0), D3D_OK);
      ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
    }
  }

  Com<IDirect3DDevice8> device;

 private:
  std::size_t log_start_ = 0;
};

// The frame limit is the presenter's: it arms its limiter with the key's
// rate when the device is made, and a Reset keeps the pace.
TEST_F(DeviceSettingsTest, TheFrameLimitArmsThePresentersLimiterAtItsRate) {
  struct Row {
    const char* vulkan;   // keys of [Vulkan]
    const char* limiter;  // the limiter's line, or none
  };
  const Row rows[] = {
      {"VSync=Off\r\nFPSLimit=20\r\n", "VORLA frame limiter: rate=20/1 Hz"},
      {"VSync=On\r\nFPSLimit=144\r\n", "VORLA frame limiter: rate=144/1 Hz"},
      {"VSync=Off\r\n", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.vulkan);
    ASSERT_NO_FATAL_FAILURE(create_device(row.vulkan));
    ASSERT_NO_FATAL_FAILURE(present_frames(2));
    if (row.limiter == nullptr) {
      EXPECT_EQ(occurrences(device_log(), "VORLA frame limiter"), 0u) << device_log();
    } else {
      EXPECT_EQ(occurrences(device_log(), row.limiter), 1u) << device_log();
      EXPECT_EQ(occurrences(device_log(), "VORLA frame limiter wait failed"), 0u) << device_log();
    }
    D3DPRESENT_PARAMETERS p = frame_parameters(window.get());
    ASSERT_EQ(device->Reset(&p), D3D_OK) << device_log();
    ASSERT_NO_FATAL_FAILURE(present_frames(2));
    EXPECT_EQ(occurrences(device_log(), "VORLA frame limiter wait failed"), 0u) << device_log();
    device.reset();
  }
}

// The present modes the driver offers for a surface on a window of this
// desktop, asked of the driver itself rather than of the presenter.
std::vector<VkPresentModeKHR> offered_present_modes(const vorla::testing::LogText& log) {
  vorla::testing::TestWindow window{L"present modes", 16, 16};
  PresentationTarget target;
  target.window = window.get();
  target.monitor = MonitorFromWindow(window.get(), MONITOR_DEFAULTTOPRIMARY);
  VulkanDispatch api;
  VkInstance instance = VK_NULL_HANDLE;
  std::unique_ptr<WsiPresenter> presenter;
  std::vector<VkPresentModeKHR> modes;
  vorla::testing::attach_lavapipe_instance(api, target, instance, presenter, log);
  if (!::testing::Test::HasFatalFailure()) {
    const auto present_modes = reinterpret_cast<PFN_vkGetPhysicalDeviceSurfacePresentModesKHR>(
        api.vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceSurfacePresentModesKHR"));
    for (VkPhysicalDevice physical : vorla::testing::physical_devices(api, instance)) {
      if (present_modes == nullptr || !presenter->accept_physical_device(physical)) continue;
      uint32_t count = 0;
      EXPECT_EQ(present_modes(physical, presenter->surface(), &count, nullptr), VK_SUCCESS);
      modes.resize(count);
      EXPECT_EQ(present_modes(physical, presenter->surface(), &count, modes.data()), VK_SUCCESS);
      modes.resize(count);
      break;
    }
  }
  if (presenter) presenter->destroy();
  if (instance != VK_NULL_HANDLE) api.vkDestroyInstance(instance, nullptr);
  return modes;
}

bool offers(const std::vector<VkPresentModeKHR>& offered, VkPresentModeKHR mode) {
  return std::find(offered.begin(), offered.end(), mode) != offered.end();
}

// The mode a windowed request takes on a surface offering `offered`, and
// whether that is a fallback: On always waits for the display; Off tears
// where it can, else takes the newest frame, else waits; Fast takes the
// newest frame, else waits.
std::string expected_mode(const std::string& requested, const std::vector<VkPresentModeKHR>& offered) {
  if (requested == "Off") {
    if (offers(offered, VK_PRESENT_MODE_IMMEDIATE_KHR)) return "IMMEDIATE fallback=0";
    if (offers(offered, VK_PRESENT_MODE_MAILBOX_KHR)) return "MAILBOX fallback=1";
    return "FIFO fallback=1";
  }
  if (requested == "Fast") {
    return offers(offered, VK_PRESENT_MODE_MAILBOX_KHR) ? "MAILBOX fallback=0" : "FIFO fallback=1";
  }
  return "FIFO fallback=0";
}

// The request and the choice of each swapchain the presenter made, in order.
struct ModeChoice {
  std::string requested;
  std::string selected;  // the mode and whether it fell back
};

std::vector<ModeChoice> swapchain_modes(const std::string& log) {
  static const std::regex line(R"(Vulkan WSI policy: requested=(\w+) selected=(\w+) scheduler=\S+ (fallback=\d))");
  std::vector<ModeChoice> found;
  for (std::sregex_iterator at(log.begin(), log.end(), line), end; at != end; ++at) {
    found.push_back({(*at)[1], std::string((*at)[2]) + " " + std::string((*at)[3])});
  }
  return found;
}

std::string describe(const std::vector<VkPresentModeKHR>& modes) {
  std::string text;
  for (VkPresentModeKHR mode : modes) text += std::to_string(static_cast<int>(mode)) + " ";
  return text;
}

// The key overrides the game's presentation interval at creation and
// through Reset; without it, or with Game, the interval decides: immediate
// is Off, any other On. Each request takes the mode it allows on this
// surface.
TEST_F(DeviceSettingsTest, TheVSyncKeyChoosesThePresentersMode) {
  const std::vector<VkPresentModeKHR> offered = offered_present_modes([this] { return log(); });
  ASSERT_FALSE(offered.empty()) << log();
  constexpr UINT kDefault = D3DPRESENT_INTERVAL_DEFAULT;
  constexpr UINT kImmediate = D3DPRESENT_INTERVAL_IMMEDIATE;
  struct Row {
    const char* vulkan;       // keys of [Vulkan]
    UINT interval;            // the game's, at creation and then at its Reset
    UINT reset_interval;
    const char* requested;    // the presenter's request at creation and after the Reset
    const char* requested_after_reset;
  };
  const Row rows[] = {
      {"VSync=Off\r\n", kDefault, kDefault, "Off", "Off"},
      {"VSync=On\r\n", kImmediate, kImmediate, "On", "On"},
      {"VSync=Fast\r\n", kDefault, kImmediate, "Fast", "Fast"},
      {"VSync=Game\r\n", kDefault, kImmediate, "On", "Off"},
      {"", kImmediate, D3DPRESENT_INTERVAL_ONE, "Off", "On"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.vulkan);
    ASSERT_NO_FATAL_FAILURE(create_device(row.vulkan, frame_parameters(window.get(), row.interval)));
    ASSERT_NO_FATAL_FAILURE(present_frames(1));
    D3DPRESENT_PARAMETERS p = frame_parameters(window.get(), row.reset_interval);
    ASSERT_EQ(device->Reset(&p), D3D_OK) << device_log();
    ASSERT_NO_FATAL_FAILURE(present_frames(1));
    // The swapchain is made by the present the worker runs; once the device
    // is gone, both have been made.
    device.reset();
    const std::vector<ModeChoice> made = swapchain_modes(device_log());
    ASSERT_EQ(made.size(), 2u) << device_log();
    EXPECT_EQ(made[0].requested, row.requested);
    EXPECT_EQ(made[0].selected, expected_mode(row.requested, offered)) << "offered: " << describe(offered);
    EXPECT_EQ(made[1].requested, row.requested_after_reset);
    EXPECT_EQ(made[1].selected, expected_mode(row.requested_after_reset, offered)) << "offered: " << describe(offered);
  }
}

// Exclusive fullscreen is a fullscreen device's: its window minimises when
// the game loses the foreground. A windowed device, or a fullscreen one
// without the key, keeps its window as it is. (The presenter's exclusive
// access needs a driver extension this machine's driver does not offer, so
// the window is where the setting shows here.)
TEST_F(DeviceSettingsTest, ExclusiveFullscreenMinimisesOnDeactivation) {
  ShowWindow(window.get(), SW_SHOWNORMAL);
  vorla::testing::pump_messages();
  // Whether the game's losing the foreground minimised the window; it is
  // shown again after.
  const auto minimises_on_deactivation = [this] {
    SendMessageW(window.get(), WM_ACTIVATEAPP, FALSE, 0);
    vorla::testing::pump_messages();
    const bool minimised = IsIconic(window.get()) != 0;
    ShowWindow(window.get(), SW_RESTORE);
    vorla::testing::pump_messages();
    return minimised;
  };
  struct Row {
    const char* vulkan;  // keys of [Vulkan]
    bool fullscreen;
    bool exclusive;      // in effect
  };
  const Row rows[] = {
      {"FullscreenMode=Exclusive\r\n", true, true},
      {"FullscreenMode=Borderless\r\n", true, false},
      {"", true, false},
      {"FullscreenMode=Exclusive\r\n", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.vulkan) + (row.fullscreen ? " fullscreen" : " windowed"));
    const D3DPRESENT_PARAMETERS parameters =
        row.fullscreen ? fullscreen_frame_parameters(window.get()) : frame_parameters(window.get());
    ASSERT_NO_FATAL_FAILURE(create_device(row.vulkan, parameters));
    ASSERT_NO_FATAL_FAILURE(present_frames(1));
    const std::string mode = row.exclusive ? "minimize" : "preserve";
    EXPECT_EQ(occurrences(device_log(), "Vulkan fullscreen policy: render=16x16 requestedRefresh=0 deactivate=" + mode),
              row.fullscreen ? 1u : 0u)
        << device_log();
    EXPECT_EQ(minimises_on_deactivation(), row.exclusive);

    // The game's Reset to the same parameters keeps both.
    D3DPRESENT_PARAMETERS again = parameters;
    ASSERT_EQ(device->Reset(&again), D3D_OK) << device_log();
    EXPECT_EQ(occurrences(device_log(), "Vulkan Device8 Reset complete: size=16x16 "), 1u) << device_log();
    EXPECT_EQ(occurrences(device_log(), " deactivate=" + mode), row.fullscreen ? 2u : 1u) << device_log();
    EXPECT_EQ(minimises_on_deactivation(), row.exclusive);
    device.reset();
    vorla::testing::pump_messages();
  }
}

// The performance overlay is the renderer's: the launcher's diagnostics
// mode (or, without a mode, the older switch) has it sample the thread that
// made the device and draw over each presented frame.
TEST_F(DeviceSettingsTest, TheDiagnosticsModeHasTheRendererDrawTheOverlay) {
  struct Row {
    const char* diagnostics;  // keys of [Diagnostics]
    bool overlay;
  };
  const Row rows[] = {
      {"Mode=Overlay\r\n", true},
      {"Mode=Diagnostics\r\n", false},
      {"Mode=None\r\nOverlay=1\r\n", false},
      {"Overlay=1\r\n", true},
      {"", false},
  };
  const std::string sampled_thread =
      "Vulkan performance overlay: enabled=1 main_thread_id=" + std::to_string(GetCurrentThreadId()) + " ";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.diagnostics);
    // The overlay draws only on frames of at least 64 pixels a side.
    D3DPRESENT_PARAMETERS p = frame_parameters(window.get());
    p.BackBufferWidth = p.BackBufferHeight = 64;
    ASSERT_NO_FATAL_FAILURE(create_device("", p, row.diagnostics));
    ASSERT_NO_FATAL_FAILURE(present_frames(2));
    // Each frame's completion counts the overlays drawn on it; once the
    // device is gone every frame has completed.
    device.reset();
    const std::string text = device_log();
    EXPECT_EQ(occurrences(text, sampled_thread), row.overlay ? 1u : 0u) << text;
    EXPECT_EQ(occurrences(text, "Vulkan performance overlay: enabled=1"), row.overlay ? 1u : 0u) << text;
    EXPECT_EQ(occurrences(text, " overlay_draws=1"), row.overlay ? 2u : 0u) << text;
    EXPECT_EQ(occurrences(text, " overlay_draws=0"), row.overlay ? 0u : 2u) << text;
  }
}

// The anisotropy each sampler the renderer created has, by its filters.
struct SamplerLine {
  unsigned min = 0, mag = 0, mip = 0;
  double anisotropy = 0.0;
};

std::vector<SamplerLine> created_samplers(const std::string& log) {
  static const std::regex line(R"(sampler create: address=\d+,\d+ min=(\d+) mag=(\d+) mip=(\d+) .* anisotropy=([0-9.]+))");
  std::vector<SamplerLine> found;
  for (std::sregex_iterator at(log.begin(), log.end(), line), end; at != end; ++at) {
    found.push_back({static_cast<unsigned>(std::stoul((*at)[1])), static_cast<unsigned>(std::stoul((*at)[2])),
                     static_cast<unsigned>(std::stoul((*at)[3])), std::stod((*at)[4])});
  }
  return found;
}

// The device's maximum as the renderer reported it when its session began.
double device_maximum_anisotropy(const std::string& log) {
  std::smatch match;
  static const std::regex line(R"(Vulkan anisotropic filtering: .* maximum=([0-9.]+))");
  return std::regex_search(log, match, line) ? std::stod(match[1]) : 0.0;
}

class DeviceAnisotropyTest : public DeviceSettingsTest {
 protected:
  // A 4x4 texture with its whole chain of three levels, all white.
  void make_mipmapped_texture() {
    IDirect3DTexture8* created = nullptr;
    ASSERT_EQ(device->CreateTexture(4, 4, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &created), D3D_OK);
    texture.reset(created);
    ASSERT_EQ(texture->GetLevelCount(), 3u);
    for (UINT level = 0; level < texture->GetLevelCount(); ++level) {
      D3DLOCKED_RECT locked{};
      ASSERT_EQ(texture->LockRect(level, &locked, nullptr, 0), D3D_OK);
      const UINT side = 4u >> level;
      for (UINT y = 0; y < side; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch);
        for (UINT x = 0; x < side; ++x) row[x] = 0xFFFFFFFFu;
      }
      ASSERT_EQ(texture->UnlockRect(level), D3D_OK);
    }
  }

  // One textured draw with stage 0's filters as given.
  void draw_with_filters(DWORD min, DWORD mag, DWORD mip, DWORD max_anisotropy = 1) {
    ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE), D3D_OK);
    ASSERT_EQ(device->SetTexture(0, texture.get()), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_MINFILTER, min), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_MAGFILTER, mag), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_MIPFILTER, mip), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_MAXANISOTROPY, max_anisotropy), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE), D3D_OK);
    const float s = static_cast<float>(kFrameSize);
    const D3dVertex quad[6] = {{0, 0, 0.5f, 1, 0xFFFFFFFFu, 0, 0, 0}, {s, 0, 0.5f, 1, 0xFFFFFFFFu, 0, 1, 0},
                               {0, s, 0.5f, 1, 0xFFFFFFFFu, 0, 0, 1}, {s, 0, 0.5f, 1, 0xFFFFFFFFu, 0, 1, 0},
                               {s, s, 0.5f, 1, 0xFFFFFFFFu, 0, 1, 1}, {0, s, 0.5f, 1, 0xFFFFFFFFu, 0, 0, 1}};
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    ASSERT_EQ(device->SetVertexShader(kSceneFvf), D3D_OK);
    ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, quad, sizeof(D3dVertex)), D3D_OK) << device_log();
    ASSERT_EQ(device->EndScene(), D3D_OK);
    ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << device_log();
  }

  // Present returns while the frame still runs on the worker (its answer
  // comes with the next one): once the device is gone every draw has run
  // and the log holds each sampler they made.
  void release_device() {
    texture.reset();
    device.reset();
  }

  // The anisotropy of the one sampler created with these filters (D3D
  // numbering: 1 point, 2 linear, 3 anisotropic; mip 0 none).
  double sampler_anisotropy(unsigned min, unsigned mag, unsigned mip) {
    double anisotropy = -1.0;
    unsigned matches = 0;
    for (const SamplerLine& sampler : created_samplers(device_log())) {
      if (sampler.min == min && sampler.mag == mag && sampler.mip == mip) {
        anisotropy = sampler.anisotropy;
        ++matches;
      }
    }
    EXPECT_EQ(matches, 1u) << device_log();
    return anisotropy;
  }

  Com<IDirect3DTexture8> texture;
};

// With the setting on, trilinear sampling of a mipmapped image becomes
// anisotropic at the device's maximum while bilinear sampling keeps 1; off,
// both keep 1. The game's own anisotropic filter gets the device's maximum
// either way: with its render profile the device asks for the maximum, as
// the system device's road does.
TEST_F(DeviceAnisotropyTest, TheSettingReachesTheSamplersTheRendererCreates) {
  struct Row {
    const char* visuals;  // keys of [Visuals]
    int override_flag;    // the renderer's line
    bool trilinear_at_maximum;
  };
  const Row rows[] = {
      {"AnisotropicFiltering=1\r\n", 1, true},
      {"AnisotropicFiltering=0\r\n", 0, false},
      {"", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.visuals);
    ASSERT_NO_FATAL_FAILURE(create_device(std::string("[Visuals]\r\n") + row.visuals));
    const std::string created = device_log();
    EXPECT_EQ(occurrences(created, "Vulkan anisotropic filtering: session="), 1u) << created;
    EXPECT_EQ(occurrences(created, " override=" + std::to_string(row.override_flag) + " native_request_maximum=1"),
              1u)
        << created;
    const double maximum = device_maximum_anisotropy(created);
    ASSERT_GT(maximum, 1.0) << "the driver offers no anisotropic filtering: " << created;

    ASSERT_NO_FATAL_FAILURE(make_mipmapped_texture());
    ASSERT_NO_FATAL_FAILURE(draw_with_filters(D3DTEXF_LINEAR, D3DTEXF_LINEAR, D3DTEXF_LINEAR));
    ASSERT_NO_FATAL_FAILURE(draw_with_filters(D3DTEXF_LINEAR, D3DTEXF_LINEAR, D3DTEXF_POINT));
    ASSERT_NO_FATAL_FAILURE(draw_with_filters(D3DTEXF_ANISOTROPIC, D3DTEXF_LINEAR, D3DTEXF_LINEAR, 2));
    release_device();
    EXPECT_EQ(sampler_anisotropy(2, 2, 2), row.trilinear_at_maximum ? maximum : 1.0);
    EXPECT_EQ(sampler_anisotropy(2, 2, 1), 1.0);
    EXPECT_EQ(sampler_anisotropy(3, 2, 2), maximum);
  }
}

// Without the game's render profile the device does not ask for the
// maximum: the game's own anisotropic filter keeps the stage's anisotropy.
TEST_F(DeviceAnisotropyTest, WithoutTheProfileTheGamesAnisotropyIsTheStages) {
  journal->available = false;
  ASSERT_NO_FATAL_FAILURE(create_device("[Visuals]\r\nAnisotropicFiltering=0\r\n"));
  EXPECT_EQ(occurrences(device_log(), " override=0 native_request_maximum=0"), 1u) << device_log();
  ASSERT_GT(device_maximum_anisotropy(device_log()), 2.0) << device_log();
  ASSERT_NO_FATAL_FAILURE(make_mipmapped_texture());
  ASSERT_NO_FATAL_FAILURE(draw_with_filters(D3DTEXF_ANISOTROPIC, D3DTEXF_LINEAR, D3DTEXF_LINEAR, 2));
  release_device();
  EXPECT_EQ(sampler_anisotropy(3, 2, 2), 2.0);
}

}  // namespace
}  // namespace vorla::vk
