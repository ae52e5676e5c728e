// The loading splash under Wine: which hosts get it, what it shows, and how
// it ends. Every case that begins the splash runs in a child process, since
// the splash is shown at most once per process.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrap/splash/loading_splash.h"
#include "bootstrap/splash/splash_layout.h"
#include "bootstrap/splash/splash_testing.h"
#include "tests/support/child_process.h"
#include "tests/support/client_capture.h"
#include "tests/support/scratch.h"

namespace vorla::splash {
namespace {

using testing::run_test_in_child;
using testing::ScratchFolder;

std::atomic<uint64_t> g_fake_ms{5000000};
uint64_t fake_clock() { return g_fake_ms.load(); }

LoadingStatus status_now() {
  LoadingStatus status{};
  status.size = kLoadingStatusSize;
  EXPECT_TRUE(loading_splash_status(&status));
  return status;
}

std::vector<HWND> splash_windows() {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (process == GetCurrentProcessId() && lstrcmpW(name, L"VORLA.Loading") == 0)
          reinterpret_cast<std::vector<HWND>*>(context)->push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Polls until the condition holds; the limit only keeps a broken splash from
// hanging the test and is generous for a loaded machine.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    Sleep(10);
  }
  return condition();
}

void expect_child_passes(const std::string& test, const std::string& program_name) {
  ScratchFolder folder;
  const auto result =
      program_name.empty() ? run_test_in_child(test) : run_test_in_child(test, folder / program_name);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
}

TEST(LoadingSplash, StatusRecordOfAnotherSizeIsRefused) {
  EXPECT_FALSE(loading_splash_status(nullptr));
  for (uint32_t size : {0u, 27u, 29u, 36u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    LoadingStatus status;
    memset(&status, 0xAB, sizeof status);
    status.size = size;
    LoadingStatus before = status;
    EXPECT_FALSE(loading_splash_status(&status));
    EXPECT_EQ(memcmp(&status, &before, sizeof status), 0) << "a refused record was written";
  }
  LoadingStatus status;
  memset(&status, 0xAB, sizeof status);
  status.size = 28;
  ASSERT_TRUE(loading_splash_status(&status));
  EXPECT_EQ(status.size, 28u);
  EXPECT_EQ(status.version, 1u);
  EXPECT_LE(status.bitmap_loaded, 1u);
}

TEST(LoadingSplash, EndWithoutBeginDoesNothing) {
  const LoadingStatus before = status_now();
  end_loading_splash();
  end_loading_splash();
  const LoadingStatus after = status_now();
  EXPECT_EQ(after.ended_tick, before.ended_tick);
  EXPECT_EQ(after.error, before.error);
}

TEST(LoadingSplash, ShowsOnceInTheGameAndClosesOnEnd) {
  expect_child_passes("LoadingSplashChild.DISABLED_ShowsOnceAndClosesOnEnd", "maxpayne2.exe");
}

TEST(LoadingSplash, HostNamedLikeTheGameInCapitalsGetsTheSplash) {
  expect_child_passes("LoadingSplashChild.DISABLED_ClosesOnWindowClose", "MAXPAYNE2.EXE");
}

TEST(LoadingSplash, ClosesByItselfAfterAMinute) {
  expect_child_passes("LoadingSplashChild.DISABLED_ClosesAfterAMinute", "maxpayne2.exe");
}

TEST(LoadingSplash, OtherHostsNeverShowIt) {
  expect_child_passes("LoadingSplashChild.DISABLED_OtherHostGetsNoSplash", "maxpayne2.exe.exe");
  expect_child_passes("LoadingSplashChild.DISABLED_OtherHostGetsNoSplash", "");
}

TEST(LoadingSplash, ModuleWithoutCoverGivesError1814) {
  expect_child_passes("LoadingSplashChild.DISABLED_ModuleWithoutCover", "");
}

// The client area as 32-bit pixels, painted by the splash thread itself.
class ClientPixels {
 public:
  explicit ClientPixels(HWND window) : capture_(window) {
    capture_.print(window, WM_PRINTCLIENT, PRF_CLIENT);
    pixels_ = capture_.pixels();
  }

  bool valid() const { return pixels_ != nullptr; }
  COLORREF at(int x, int y) const {
    const uint32_t p = pixels_[y * capture_.width() + x];
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
  }
  int count_where(const Rect& area, bool (*test)(COLORREF)) const {
    int count = 0;
    for (int y = area.top; y < area.bottom; ++y)
      for (int x = area.left; x < area.right; ++x) count += test(at(x, y)) ? 1 : 0;
    return count;
  }

 private:
  testing::ClientCapture capture_;
  const uint32_t* pixels_ = nullptr;
};

bool close_to(COLORREF actual, COLORREF expected) {
  const auto close = [](int a, int b) { return a - b <= 8 && b - a <= 8; };
  return close(GetRValue(actual), GetRValue(expected)) &&
         close(GetGValue(actual), GetGValue(expected)) &&
         close(GetBValue(actual), GetBValue(expected));
}

std::string rgb(COLORREF c) {
  return std::to_string(GetRValue(c)) + "," + std::to_string(GetGValue(c)) + "," +
         std::to_string(GetBValue(c));
}

#define EXPECT_PIXEL(pixels, x, y, colour) \
  EXPECT_TRUE(close_to((pixels).at(x, y), colour)) << "at " << (x) << "," << (y) << ": " << rgb((pixels).at(x, y))

HWND begin_and_wait_for_window() {
  set_splash_clock_for_testing(fake_clock);
  begin_loading_splash();
  if (!eventually([] { return status_now().shown_tick != 0 || status_now().error != 0; })) return nullptr;
  const std::vector<HWND> windows = splash_windows();
  return windows.size() == 1 ? windows[0] : nullptr;
}

TEST(LoadingSplashChild, DISABLED_ShowsOnceAndClosesOnEnd) {
  set_splash_clock_for_testing(fake_clock);
  begin_loading_splash();
  const uint32_t first_begin = status_now().begin_tick;
  ASSERT_NE(first_begin, 0u);
  // A second begin after the tick count moved would stamp another tick.
  ASSERT_TRUE(eventually([&] { return GetTickCount() != first_begin; }));
  begin_loading_splash();
  EXPECT_EQ(status_now().begin_tick, first_begin);
  ASSERT_TRUE(eventually([] { return status_now().shown_tick != 0; }));
  const std::vector<HWND> windows = splash_windows();
  ASSERT_EQ(windows.size(), 1u);
  const HWND window = windows[0];

  const LoadingStatus shown = status_now();
  EXPECT_EQ(shown.error, 0u);
  EXPECT_EQ(shown.bitmap_loaded, 1u);
  EXPECT_EQ(shown.ended_tick, 0u);

  const float scale = static_cast<float>(GetDpiForWindow(window)) / 96.0f;
  RECT bounds{};
  GetWindowRect(window, &bounds);
  EXPECT_EQ(bounds.right - bounds.left, scaled(510, scale));
  EXPECT_EQ(bounds.bottom - bounds.top, scaled(302, scale));
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & (WS_POPUP | WS_CAPTION), WS_POPUP);
  const LONG ex_style = GetWindowLongW(window, GWL_EXSTYLE);
  EXPECT_EQ(ex_style & (WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW), WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW);
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  EXPECT_STREQ(title, L"Starting Max Payne 2");
  EXPECT_NE(GetForegroundWindow(), window);

  if (scale == 1.0f) {
    // The fake clock stands still at the start tick: phase 0.
    ClientPixels pixels(window);
    ASSERT_TRUE(pixels.valid());
    EXPECT_PIXEL(pixels, 5, 5, RGB(16, 18, 22));
    EXPECT_PIXEL(pixels, 300, 280, RGB(16, 18, 22));
    EXPECT_PIXEL(pixels, 22, 100, RGB(180, 180, 190));   // the cover's frame
    EXPECT_PIXEL(pixels, 110, 80, RGB(40, 60, 110));     // its field
    EXPECT_PIXEL(pixels, 110, 150, RGB(200, 40, 40));    // its band, counted from the top
    EXPECT_PIXEL(pixels, 240, 237, RGB(205, 56, 46));    // segment 227..272
    EXPECT_PIXEL(pixels, 400, 237, RGB(45, 50, 57));     // track
    EXPECT_PIXEL(pixels, 400, 241, RGB(16, 18, 22));     // below the segment's bottom
    const int title_ink = pixels.count_where({225, 55, 495, 99}, [](COLORREF c) {
      return GetRValue(c) > 150 && GetGValue(c) > 150 && GetBValue(c) > 120;
    });
    const int status_ink = pixels.count_where({227, 189, 490, 218}, [](COLORREF c) {
      return GetRValue(c) > 120 && GetBValue(c) > 120;
    });
    EXPECT_GT(title_ink, 100) << "no title drawn";
    EXPECT_GT(status_ink, 50) << "no status line drawn";
  }

  if (const char* hold = std::getenv("VORLA_SPLASH_HOLD_MS")) {
    set_splash_clock_for_testing(nullptr);  // let the bar move while somebody looks
    Sleep(static_cast<DWORD>(std::atoi(hold)));
  }

  end_loading_splash();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_TRUE(splash_windows().empty());
  const LoadingStatus ended = status_now();
  EXPECT_NE(ended.ended_tick, 0u);
  EXPECT_EQ(ended.begin_tick, first_begin);

  end_loading_splash();  // a second end finds nothing to do
  begin_loading_splash();  // and the splash never comes back
  // Nothing can be waited for when nothing is to happen: the pause gives a
  // wrongly started splash thread the time to show a window.
  Sleep(200);
  EXPECT_TRUE(splash_windows().empty());
  EXPECT_EQ(status_now().ended_tick, ended.ended_tick);
}

TEST(LoadingSplashChild, DISABLED_ClosesOnWindowClose) {
  const HWND window = begin_and_wait_for_window();
  ASSERT_NE(window, nullptr);
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([] { return status_now().ended_tick != 0; }));
  EXPECT_FALSE(IsWindow(window));
  end_loading_splash();
}

TEST(LoadingSplashChild, DISABLED_ClosesAfterAMinute) {
  const HWND window = begin_and_wait_for_window();
  ASSERT_NE(window, nullptr);
  g_fake_ms += 59999;
  // The splash reads the clock on its own timer; no state tells that it has
  // read it since, so the pause lets it do so before the window is checked.
  Sleep(300);
  EXPECT_TRUE(IsWindow(window)) << "closed before the minute was up";
  EXPECT_EQ(status_now().ended_tick, 0u);
  g_fake_ms += 1;
  EXPECT_TRUE(eventually([] { return status_now().ended_tick != 0; }));
  EXPECT_FALSE(IsWindow(window));
  end_loading_splash();
}

TEST(LoadingSplashChild, DISABLED_OtherHostGetsNoSplash) {
  begin_loading_splash();
  const LoadingStatus status = status_now();
  EXPECT_NE(status.begin_tick, 0u);
  EXPECT_EQ(status.error, 0u);
  EXPECT_EQ(status.shown_tick, 0u);
  EXPECT_EQ(status.bitmap_loaded, 0u);
  // Nothing can be waited for when nothing is to happen: the pause gives a
  // wrongly started splash thread the time to show a window.
  Sleep(200);
  EXPECT_TRUE(splash_windows().empty());
  end_loading_splash();
  EXPECT_EQ(status_now().ended_tick, 0u);
}

TEST(LoadingSplashChild, DISABLED_ModuleWithoutCover) {
  begin_loading(GetModuleHandleW(L"kernel32.dll"));
  const LoadingStatus status = status_now();
  EXPECT_NE(status.begin_tick, 0u);
  EXPECT_EQ(status.error, 1814u);
  EXPECT_EQ(status.shown_tick, 0u);
  // As above: only a pause can show that no window comes.
  Sleep(200);
  EXPECT_TRUE(splash_windows().empty());
}

}  // namespace
}  // namespace vorla::splash
