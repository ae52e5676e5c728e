// The presentation settings read from VORLA.ini, and the native observer's
// policy on a real window: borderless conversion, rollback and the override
// it reports.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/entry/presentation/device_observer.h"
#include "runtime/core/window/presentation_settings.h"
#include "tests/core/window/test_window.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::pump_messages;
using testing::ScratchFolder;
using testing::TestWindow;

// Checks how ini text becomes presentation settings, and what the native observer does to a real
// window and its present parameters. Each test or table row goes through configure, which replaces
// the ini, removes the log and moves the clock on; the setting readers or a new observer then work
// from that configuration. Results are judged by the returned values and by the text of the log
// file. The observer tests also compare the window's rectangle and styles with a snapshot taken in
// SetUp, which shows whether a change was undone or never made.
uint64_t g_now_ms = 0;
// Stands still between calls of configure, and the count is not reset between tests, so the time
// the log sees never runs backwards within a process.
uint64_t test_clock() { return g_now_ms; }

// Steps on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa". The needle must not be empty, since an empty one matches at every position.
size_t count(const std::string& text, const std::string& needle) {
  size_t found = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++found;
  return found;
}

class ConfiguredTest : public ::testing::Test {
 protected:
  void SetUp() override { set_log_clock_for_testing(test_clock); }
  void TearDown() override {
    // The clock hook is removed and logging gets null paths before the scratch folder, a member,
    // is destroyed.
    set_log_clock_for_testing(nullptr);
    configure_logging(nullptr, nullptr, nullptr);
  }
  // Writes VORLA.ini and starts a case with an empty log, past the second in
  // which an identical ERROR line would be suppressed.
  void configure(const std::string& ini) {
    testing::write_file(ini_, ini);
    // A missing file is no error for remove, so the first call in a test needs no special case.
    std::filesystem::remove(log_);
    // Nothing else advances the clock, so without this jump all rows of a table would share one
    // instant.
    g_now_ms += 10000;
    ASSERT_TRUE(configure_logging(ini_.wstring().c_str(), log_.wstring().c_str(), nullptr));
  }
  std::string log() const {
    // A run that logged nothing may have no file; empty text then gives a count of zero.
    return std::filesystem::exists(log_) ? testing::read_file(log_) : std::string();
  }
  // Must stay ahead of the two paths below, whose initializers use it.
  ScratchFolder folder_;
  std::filesystem::path ini_ = folder_ / "VORLA.ini";
  std::filesystem::path log_ = folder_ / "VORLA.log";
};

using PresentationSettingsTest = ConfiguredTest;

// The range is 0 to 1000 inclusive: 1000 is kept, while 1001 is rejected rather than clamped. A
// rejected value gives 0, the same as an explicit 0, so only the error line tells them apart.
TEST_F(PresentationSettingsTest, FpsLimitValues) {
  struct Case {
    const char* value;
    uint32_t limit;
    bool error;
  };
  constexpr Case kCases[] = {
      {"1001", 0, true}, {"-5", 0, true}, {"60fps", 0, true}, {"", 0, true},
      {"1000", 1000, false}, {"0", 0, false}, {"75", 75, false},
  };
  for (const Case& c : kCases) {
    configure(std::string("[Vulkan]\nFPSLimit=") + c.value + "\n");
    const VulkanPresentationSettings settings = read_vulkan_presentation_settings();
    EXPECT_EQ(settings.fps_limit, c.limit) << c.value;
    const std::string text = log();
    // Exactly one line, which also shows that the keys left out of the ini are not reported as
    // errors.
    EXPECT_EQ(count(text, "[ERROR]"), c.error ? 1u : 0u) << c.value << "\n" << text;
    if (c.error) {
      EXPECT_EQ(count(text, std::string("Invalid Vulkan FPSLimit '") + c.value +
                                "'; using unlimited (range 0-1000)"),
                1u)
          << text;
    }
  }
}

// In these rows the result is the nearest of the presets that appear: 200 is 35 away from 165 and
// 40 from 240, so it gives 165. A nonzero FPSLimit wins over the preset key, so 100 gives 90
// although the key says 240; a limit of 0 leaves the choice to the key. As unsigned, -1 is
// 4294967295 and lands on the largest, 240.
TEST_F(PresentationSettingsTest, PresetFollowsTheLimitOrItsOwnKey) {
  struct Case {
    const char* ini;
    uint32_t preset;
  };
  constexpr Case kCases[] = {
      {"", 144},
      {"[Vulkan]\nFPSLimitPreset=200\n", 165},
      {"[Vulkan]\nFPSLimitPreset=59\n", 60},
      {"[Vulkan]\nFPSLimitPreset=-1\n", 240},  // compared unsigned
      {"[Vulkan]\nFPSLimit=100\nFPSLimitPreset=240\n", 90},
      {"[Vulkan]\nFPSLimit=0\nFPSLimitPreset=120\n", 120},
  };
  for (const Case& c : kCases) {
    configure(c.ini);
    EXPECT_EQ(read_vulkan_presentation_settings().fps_preset, c.preset) << c.ini;
  }
}

// Values match regardless of case. An empty optional stands for the game's own policy and must
// stay distinct from 0, which is an explicit Off. An absent key falls back silently, an unknown
// value with one error line.
TEST_F(PresentationSettingsTest, FullscreenModeAndVsyncPolicy) {
  struct Case {
    const char* ini;
    bool exclusive;
    std::optional<uint32_t> vsync;
    const char* error;
  };
  const Case cases[] = {
      {"", false, std::nullopt, nullptr},
      {"[Vulkan]\nFullscreenMode=exclusive\nVSync=ON\n", true, 1u, nullptr},
      {"[Vulkan]\nFullscreenMode=Borderless\nVSync=off\n", false, 0u, nullptr},
      {"[Vulkan]\nVSync=Fast\n", false, 2u, nullptr},
      {"[Vulkan]\nFullscreenMode=Windowed\n", false, std::nullopt,
       "Unknown Vulkan FullscreenMode 'Windowed'; using Borderless"},
      {"[Vulkan]\nVSync=Adaptive\n", false, std::nullopt,
       "Unknown Vulkan VSync policy 'Adaptive'; using Game"},
  };
  for (const Case& c : cases) {
    configure(c.ini);
    const VulkanPresentationSettings settings = read_vulkan_presentation_settings();
    EXPECT_EQ(settings.exclusive_fullscreen, c.exclusive) << c.ini;
    EXPECT_EQ(settings.vsync, c.vsync) << c.ini;
    const std::string text = log();
    EXPECT_EQ(count(text, "[ERROR]"), c.error ? 1u : 0u) << text;
    if (c.error) {
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
  }
}

// The Native key stands apart from the Vulkan one: On beside a Vulkan Off still gives On, and Game
// beside a Vulkan On gives no override. Fast, accepted in the Vulkan section, is invalid here.
TEST_F(PresentationSettingsTest, NativeVsyncKey) {
  struct Case {
    const char* ini;
    NativeVsync override_value;
    std::optional<uint32_t> launcher_value;
    bool error;
  };
  const Case cases[] = {
      {"", NativeVsync::Game, std::nullopt, false},
      {"[Native]\nVSync=On\n[Vulkan]\nVSync=Off\n", NativeVsync::On, 1u, false},
      {"[Native]\nVSync=off\n", NativeVsync::Off, 0u, false},
      {"[Native]\nVSync=Game\n[Vulkan]\nVSync=On\n", NativeVsync::Game, std::nullopt, false},
      {"[Native]\nVSync=Fast\n", NativeVsync::Game, std::nullopt, true},
  };
  for (const Case& c : cases) {
    configure(c.ini);
    EXPECT_EQ(read_native_vsync_override(), c.override_value) << c.ini;
    // Counted before the second reader runs on the same ini, so only lines from configure and the
    // first read are in the log.
    EXPECT_EQ(count(log(), "Native D3D8 VSync invalid; preserving game policy"),
              c.error ? 1u : 0u)
        << c.ini;
    EXPECT_EQ(read_native_vsync_setting().vsync, c.launcher_value) << c.ini;
  }
}

class ObserverTest : public ConfiguredTest {
 protected:
  void SetUp() override {
    // The base must come first, since it installs the test clock.
    ConfiguredTest::SetUp();
    ShowWindow(window_.get(), SW_SHOWNORMAL);
    // The window is shown and its messages handled before the snapshot, because showing sets the
    // visible style bit and would otherwise count as a change.
    pump_messages();
    GetWindowRect(window_.get(), &rect_before_);
    style_before_ = GetWindowLongW(window_.get(), GWL_STYLE);
    exstyle_before_ = GetWindowLongW(window_.get(), GWL_EXSTYLE);
    info_.focus_window = window_.get();
    info_.adapter_monitor = MonitorFromWindow(window_.get(), MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO monitor{};
    // GetMonitorInfoW fails unless the size is filled in first.
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(info_.adapter_monitor, &monitor);
    // The whole monitor rather than the work area, because the borderless window is expected to
    // cover the taskbar too.
    monitor_ = monitor.rcMonitor;
  }
  // Leaves hDeviceWindow null, so a device window found there later was put in by the observer.
  // Size, refresh rate and interval are nonzero, so clearing or replacing them is visible.
  D3DPRESENT_PARAMETERS fullscreen_request() const {
    D3DPRESENT_PARAMETERS parameters{};
    parameters.BackBufferWidth = 640;
    parameters.BackBufferHeight = 480;
    parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters.BackBufferCount = 2;
    parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters.Windowed = FALSE;
    parameters.FullScreen_RefreshRateInHz = 75;
    parameters.FullScreen_PresentationInterval = D3DPRESENT_INTERVAL_ONE;
    return parameters;
  }
  // Compares for exact equality, so a single leftover style bit or a shift of one pixel fails.
  void expect_window_as_before() {
    RECT rect{};
    GetWindowRect(window_.get(), &rect);
    EXPECT_TRUE(EqualRect(&rect, &rect_before_));
    EXPECT_EQ(GetWindowLongW(window_.get(), GWL_STYLE), style_before_);
    EXPECT_EQ(GetWindowLongW(window_.get(), GWL_EXSTYLE), exstyle_before_);
  }

  TestWindow window_;
  native::ObserverCreationInfo info_;
  RECT rect_before_{};
  RECT monitor_{};
  LONG style_before_ = 0;
  LONG exstyle_before_ = 0;
};

// Follows one request through both halves: prepare_parameters changes the window and the
// parameters together, then a failed result must undo the window change.
TEST_F(ObserverTest, FullscreenBecomesABorderlessPopupAndFailureRestoresIt) {
  configure("");
  auto observer = native::create_presentation_observer(info_);
  ASSERT_NE(observer, nullptr);
  D3DPRESENT_PARAMETERS parameters = fullscreen_request();
  ASSERT_TRUE(observer->prepare_parameters(parameters));
  pump_messages();
  EXPECT_EQ(parameters.Windowed, TRUE);
  EXPECT_EQ(parameters.hDeviceWindow, window_.get());
  EXPECT_EQ(parameters.BackBufferWidth, static_cast<UINT>(monitor_.right - monitor_.left));
  EXPECT_EQ(parameters.BackBufferHeight, static_cast<UINT>(monitor_.bottom - monitor_.top));
  // Refresh rate and interval must be zero in a windowed request, or Direct3D 8 refuses the
  // device; the 75 Hz and the interval of one are dropped.
  EXPECT_EQ(parameters.FullScreen_RefreshRateInHz, 0u);
  EXPECT_EQ(parameters.FullScreen_PresentationInterval, 0u);
  EXPECT_EQ(parameters.SwapEffect, D3DSWAPEFFECT_DISCARD);
  RECT rect{};
  GetWindowRect(window_.get(), &rect);
  EXPECT_TRUE(EqualRect(&rect, &monitor_));
  // The mask keeps the popup bit and the bits of an overlapped window. Of these only popup and
  // system menu may remain, so caption, sizing frame and both size boxes are gone.
  EXPECT_EQ(static_cast<uint32_t>(GetWindowLongW(window_.get(), GWL_STYLE)) & 0x80CF0000u,
            0x80080000u);
  // The interval cleared from the parameters is not lost: it is logged as requested, with the
  // compositor wait pending in its place.
  EXPECT_NE(log().find("Native D3D8 synchronization intent: requested_interval=00000001 "
                       "compositor_pending=1"),
            std::string::npos)
      << log();

  observer->parameters_result(D3DERR_NOTAVAILABLE);  // the device creation failed
  pump_messages();
  expect_window_as_before();
  // The result printed here is D3DERR_NOTAVAILABLE in hexadecimal, the code passed in above.
  EXPECT_NE(log().find("Native D3D8 presentation rollback: result=8876086a window=1 pacing=1"),
            std::string::npos)
      << log();
}

TEST_F(ObserverTest, SuccessfulCreationKeepsThePopupUntilTheObserverEnds) {
  configure("[Vulkan]\nFPSLimit=1000\n");
  {
    // The inner scope ends the observer before the last check, since its destruction is what must
    // give the window back.
    auto observer = native::create_presentation_observer(info_);
    D3DPRESENT_PARAMETERS parameters = fullscreen_request();
    ASSERT_TRUE(observer->prepare_parameters(parameters));
    observer->parameters_result(D3D_OK);
    observer->observe_window(nullptr, window_.get(), 0, 0);
    // At 1000 frames per second a wait lasts about a millisecond, so the limiter runs without
    // slowing the test. The device is null throughout.
    for (int frame = 0; frame < 3; ++frame) {
      observer->before_present(nullptr);
      observer->present_window(nullptr, window_.get());
      observer->after_present(nullptr, D3D_OK);
      observer->wait_for_compositor(nullptr, D3D_OK, {});
    }
    RECT rect{};
    GetWindowRect(window_.get(), &rect);
    EXPECT_TRUE(EqualRect(&rect, &monitor_));
    EXPECT_NE(log().find("VORLA frame limiter: rate=1000/1 Hz"), std::string::npos) << log();
    EXPECT_EQ(log().find("VORLA frame limiter wait failed"), std::string::npos) << log();
  }
  pump_messages();
  expect_window_as_before();
}

// Of the fields checked, only the interval changes: VSync=Off turns an interval of one into
// immediate, logged as 80000000. Size, refresh rate and window stay as the game asked.
TEST_F(ObserverTest, ExclusiveFullscreenKeepsTheGameRequest) {
  configure("[Vulkan]\nFullscreenMode=Exclusive\n[Native]\nVSync=Off\n");
  auto observer = native::create_presentation_observer(info_);
  D3DPRESENT_PARAMETERS parameters = fullscreen_request();
  ASSERT_TRUE(observer->prepare_parameters(parameters));
  EXPECT_EQ(parameters.Windowed, FALSE);
  EXPECT_EQ(parameters.BackBufferWidth, 640u);
  EXPECT_EQ(parameters.FullScreen_RefreshRateInHz, 75u);
  EXPECT_EQ(parameters.FullScreen_PresentationInterval, D3DPRESENT_INTERVAL_IMMEDIATE);
  expect_window_as_before();
  EXPECT_NE(log().find("borderless=0 size=640x480 fps_limit=0 vsync=Off applied=1 "
                       "interval=80000000 swap=1 refresh=75 msaa=0 "
                       "compositor_controls_display=0"),
            std::string::npos)
      << log();
  // A failure here has no window change to undo, so the rollback must leave the window alone as
  // well.
  observer->parameters_result(E_FAIL);
  expect_window_as_before();
}

TEST_F(ObserverTest, VsyncOnInAMultisampledWindowOnlyTurnsOnTheCompositorWait) {
  configure("[Native]\nVSync=On\n");
  auto observer = native::create_presentation_observer(info_);
  D3DPRESENT_PARAMETERS parameters{};
  parameters.BackBufferWidth = 320;
  parameters.BackBufferHeight = 240;
  parameters.BackBufferCount = 1;
  parameters.MultiSampleType = D3DMULTISAMPLE_4_SAMPLES;
  parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
  parameters.Windowed = TRUE;
  parameters.hDeviceWindow = window_.get();
  // A copy of the whole structure, so the comparison below catches a change in any field and not
  // just in the ones set here.
  const D3DPRESENT_PARAMETERS before = parameters;
  ASSERT_TRUE(observer->prepare_parameters(parameters));
  EXPECT_EQ(memcmp(&parameters, &before, sizeof parameters), 0);
  EXPECT_NE(log().find("vsync=On applied=3"), std::string::npos) << log();
  EXPECT_NE(log().find("compositor_pending=1"), std::string::npos) << log();
  expect_window_as_before();
}

// An observer serves only the thread that created it; from another one its calls must neither act
// nor fail.
TEST_F(ObserverTest, CallsFromAnotherThreadDoNothing) {
  configure("[Diagnostics]\nLogLevel=3\n");
  auto observer = native::create_presentation_observer(info_);
  EXPECT_TRUE(observer->observation_enabled());
  // Starts as true, so a false afterwards can only come from the other thread.
  bool enabled_elsewhere = true;
  std::thread other([&] {
    enabled_elsewhere = observer->observation_enabled();
    observer->before_present(nullptr);
    observer->wait_for_compositor(nullptr, D3D_OK, {});
  });
  // Joined before the flag is read, so the two threads never touch it at the same time.
  other.join();
  EXPECT_FALSE(enabled_elsewhere);

  // A transition from another thread gets no policy and is not refused.
  const std::string log_before = log();
  D3DPRESENT_PARAMETERS parameters = fullscreen_request();
  const D3DPRESENT_PARAMETERS requested = parameters;
  bool prepared = false;
  std::thread([&] {
    prepared = observer->prepare_parameters(parameters);
    observer->parameters_result(D3DERR_NOTAVAILABLE);
  }).join();
  pump_messages();
  // True lets the caller go on with its own parameters, which must be byte for byte what it passed
  // in.
  EXPECT_TRUE(prepared);
  EXPECT_EQ(memcmp(&parameters, &requested, sizeof parameters), 0);
  expect_window_as_before();
  // Not even a log line may result, although the failed result would cause a rollback on the
  // observer's own thread.
  EXPECT_EQ(log(), log_before);
}

}  // namespace
}  // namespace vorla
