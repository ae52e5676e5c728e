// The window state manager on real windows: borderless popups over the
// monitor, exact restoration, the subclass's deactivation and deferred work.

#include <windows.h>

#include <gtest/gtest.h>

#include "runtime/core/window/window_state_manager.h"
#include "tests/core/window/test_window.h"
#include "tests/support/window_placement.h"

namespace vorla {
namespace {

using testing::expect_same_placement;
using testing::Placement;
using testing::placement_of;
using testing::pump_messages;
using testing::TestWindow;

bool same(const RECT& a, const RECT& b) { return EqualRect(&a, &b) != 0; }

RECT monitor_rect(HMONITOR monitor) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(monitor, &info);
  // rcMonitor is the whole monitor, taskbar included, which a borderless popup has to cover;
  // rcWork would leave the taskbar out.
  return info.rcMonitor;
}

// Shows the window in its normal state first, since attach refuses a maximised or minimised one,
// and keeps its placement as what a rollback or detach has to reproduce.
class WindowStateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShowWindow(window_.get(), SW_SHOWNORMAL);
    pump_messages();
    monitor_ = MonitorFromWindow(window_.get(), MONITOR_DEFAULTTOPRIMARY);
    before_ = placement_of(window_.get());
  }
  bool subclassed() const {
    // A live record of another manager makes a fresh manager refuse.
    WindowStateManager probe;
    const bool attached = probe.attach(window_.get(), monitor_, true, false, 0);
    // Undone at once, so asking the question leaves no record of the probe on the window.
    if (attached) probe.restore_normal_window();
    return !attached;
  }
  TestWindow window_;
  HMONITOR monitor_ = nullptr;
  Placement before_{};
};

// An attach opens a transition. restore_normal_window rolls it back, as here; reset commits it and
// keeps the popup until the manager is detached or destroyed. The tests that follow rely on this
// order.
TEST_F(WindowStateManagerTest, BorderlessCoversTheMonitorAndRollsBackExactly) {
  WindowStateManager manager;
  ASSERT_TRUE(manager.attach(window_.get(), monitor_, true, false, kMinimiseOnDeactivation));
  pump_messages();
  const Placement popup = placement_of(window_.get());
  EXPECT_EQ(static_cast<uint32_t>(popup.style) & kWindowStyleMask, kBorderlessStyle);
  EXPECT_EQ(static_cast<uint32_t>(popup.exstyle) & kWindowExStyleMask, 0u);
  EXPECT_TRUE(same(popup.rect, monitor_rect(monitor_)));
  EXPECT_TRUE(manager.borderless_active());
  EXPECT_TRUE(manager.transition_open());
  EXPECT_TRUE(subclassed());  // a second manager is refused while the record lives

  ASSERT_TRUE(manager.restore_normal_window());  // the device creation failed
  pump_messages();
  expect_same_placement(placement_of(window_.get()), before_);
  EXPECT_FALSE(manager.borderless_active());
  EXPECT_FALSE(manager.transition_open());
  EXPECT_FALSE(subclassed());
}

TEST_F(WindowStateManagerTest, CommittedBorderlessIsUndoneByDetach) {
  {
    WindowStateManager manager;
    ASSERT_TRUE(manager.attach(window_.get(), monitor_, true, false, 0));
    manager.reset();
    EXPECT_TRUE(manager.borderless_active());
    EXPECT_FALSE(manager.transition_open());
    // A second transition from borderless back to borderless keeps the popup.
    ASSERT_TRUE(manager.attach(window_.get(), monitor_, true, false, 0));
    manager.reset();
    EXPECT_TRUE(same(placement_of(window_.get()).rect, monitor_rect(monitor_)));
  }
  pump_messages();
  // The placement from before the first attach comes back. Had the second attach recorded the
  // popup as the state to restore, the window would still cover the monitor here.
  expect_same_placement(placement_of(window_.get()), before_);
  EXPECT_FALSE(subclassed());
}

TEST_F(WindowStateManagerTest, ARollbackRestoresTheWindowOfItsOwnTransition) {
  TestWindow second(WS_OVERLAPPEDWINDOW, {120, 90, 520, 390});
  ShowWindow(second.get(), SW_SHOWNORMAL);
  pump_messages();
  const Placement second_before = placement_of(second.get());
  WindowStateManager manager;
  ASSERT_TRUE(manager.attach(window_.get(), monitor_, true, false, 0));
  manager.reset();
  // The device moves to another window, and that transition fails.
  ASSERT_TRUE(manager.attach(second.get(), monitor_, true, false, 0));
  pump_messages();
  EXPECT_TRUE(same(placement_of(second.get()).rect, monitor_rect(monitor_)));
  // The open transition belongs to the second window, so its placement is the one put back, not
  // the one saved earlier for the first.
  EXPECT_TRUE(manager.restore_normal_window());
  pump_messages();
  expect_same_placement(placement_of(second.get()), second_before);
  // The earlier window left borderless when the device left it.
  expect_same_placement(placement_of(window_.get()), before_);
  // The rollback has already closed the transition, so a detach after it must not move the window
  // a second time.
  manager.detach();
  pump_messages();
  expect_same_placement(placement_of(second.get()), second_before);
}

TEST_F(WindowStateManagerTest, WindowedRequestLeavesTheWindowAlone) {
  WindowStateManager manager;
  ASSERT_TRUE(manager.attach(window_.get(), monitor_, false, true, 0));
  expect_same_placement(placement_of(window_.get()), before_);
  EXPECT_FALSE(manager.borderless_active());
  // Rolling back and then committing both find nothing to undo here, since a windowed request
  // changes no style or position.
  EXPECT_TRUE(manager.restore_normal_window());
  manager.reset();
  expect_same_placement(placement_of(window_.get()), before_);
}

TEST_F(WindowStateManagerTest, MaximisedMinimisedOrChildWindowsAreRefused) {
  for (int show : {SW_MAXIMIZE, SW_MINIMIZE}) {
    ShowWindow(window_.get(), show);
    pump_messages();
    const Placement held = placement_of(window_.get());
    WindowStateManager manager;
    EXPECT_FALSE(manager.attach(window_.get(), monitor_, true, false, 0)) << show;
    expect_same_placement(placement_of(window_.get()), held);
    // Brings the window back to normal so that both show states are tried from the same start.
    ShowWindow(window_.get(), SW_RESTORE);
    pump_messages();
  }
  TestWindow child(WS_CHILD | WS_VISIBLE, {0, 0, 50, 50});
  SetParent(child.get(), window_.get());
  WindowStateManager manager;
  EXPECT_FALSE(manager.enter_borderless_fullscreen(child.get(), monitor_, true, 0));
}

TEST_F(WindowStateManagerTest, DeactivationMinimisesOnlyInTheModeThatAsksForIt) {
  for (uint32_t mode : {0u, kMinimiseOnDeactivation}) {
    WindowStateManager manager;
    ASSERT_TRUE(manager.attach(window_.get(), monitor_, true, false, mode));
    manager.reset();  // the mode takes effect when the transition succeeds
    // Windows sends WM_ACTIVATEAPP with FALSE when another application is activated. Sending it by
    // hand gives the subclass the same cue without a second application.
    SendMessageW(window_.get(), WM_ACTIVATEAPP, FALSE, 0);
    pump_messages();
    EXPECT_EQ(IsIconic(window_.get()) != 0, mode == kMinimiseOnDeactivation) << mode;
    // Done while the manager still exists: it is destroyed at the end of the pass, and leaving
    // borderless while minimised would put the restoration off.
    ShowWindow(window_.get(), SW_RESTORE);
    pump_messages();
  }
}

TEST_F(WindowStateManagerTest, NoMinimiseWhileTheTransitionIsOpen) {
  WindowStateManager manager;
  ASSERT_TRUE(manager.attach(window_.get(), monitor_, true, false, kMinimiseOnDeactivation));
  SendMessageW(window_.get(), WM_ACTIVATEAPP, FALSE, 0);
  // Without a reset the transition is still open and the requested mode has not taken effect, so
  // the deactivation passes without a minimise.
  EXPECT_FALSE(IsIconic(window_.get()));
}

TEST_F(WindowStateManagerTest, LeavingWhileMinimisedRestoresWhenShownAgain) {
  {
    WindowStateManager manager;
    ASSERT_TRUE(manager.attach(window_.get(), monitor_, true, false, 0));
    manager.reset();
    ShowWindow(window_.get(), SW_MINIMIZE);
    pump_messages();
    ASSERT_TRUE(IsIconic(window_.get()));
  }  // detached while minimised: the move waits
  // The detached manager's record is still on the window and acts when the window is shown: it
  // restores the placement and then goes, subclass included.
  ShowWindow(window_.get(), SW_RESTORE);
  pump_messages();
  expect_same_placement(placement_of(window_.get()), before_);
  EXPECT_FALSE(subclassed());
}

TEST_F(WindowStateManagerTest, ExclusiveTransitionGuardsAnEarlierPendingRecord) {
  {
    WindowStateManager manager;
    ASSERT_TRUE(manager.attach(window_.get(), monitor_, true, false, 0));
    manager.reset();
    ShowWindow(window_.get(), SW_MINIMIZE);
    pump_messages();
  }  // the earlier record stays on the window with its restoration pending
  WindowStateManager exclusive;
  // With both flags false the request is neither borderless nor windowed but exclusive. It takes
  // over the waiting record instead of being refused by it.
  ASSERT_TRUE(exclusive.attach(window_.get(), monitor_, false, false, 0));
  EXPECT_TRUE(subclassed());  // the guard makes the record live again
  EXPECT_FALSE(exclusive.attach(window_.get(), monitor_, false, false, 0));  // one at a time
  // Gives up the guard and leaves the record waiting as before, so showing the window still brings
  // back the first placement.
  ASSERT_TRUE(exclusive.restore_normal_window());  // the exclusive creation failed
  ShowWindow(window_.get(), SW_RESTORE);
  pump_messages();
  expect_same_placement(placement_of(window_.get()), before_);
  EXPECT_FALSE(subclassed());
}

TEST_F(WindowStateManagerTest, DestroyedWindowDuringATransitionIsRefusedQuietly) {
  WindowStateManager manager;
  ASSERT_TRUE(manager.attach(window_.get(), monitor_, true, false, 0));
  window_.destroy();
  // The handle the transition was opened on is gone, so rollback and capture report failure, and
  // detach must cope with a window that no longer exists.
  EXPECT_FALSE(manager.restore_normal_window());
  WindowStateSnapshot snapshot;
  EXPECT_FALSE(manager.capture_window_state(snapshot));
  manager.detach();
  EXPECT_FALSE(manager.borderless_active());
}

TEST(RefreshRate, LowestValidRateWins) {
  struct Case {
    RefreshRate current, candidate, expected;
  };
  constexpr Case kCases[] = {
      {{60, 1}, {60000, 1001}, {60000, 1001}},  // cloned 60 Hz and 59.94 Hz paths
      {{60000, 1001}, {60, 1}, {60000, 1001}},
      {{}, {144, 1}, {144, 1}},
      {{60, 1}, {1001, 1}, {60, 1}},  // above 1000 Hz
      {{60, 1}, {1, 2}, {60, 1}},     // below 1 Hz
      {{60, 1}, {60, 0}, {60, 1}},
  };
  for (const Case& c : kCases) {
    // 60000/1001 is about 59.94 and wins in either order. An empty current rate gives way to a
    // valid candidate, while a candidate out of range or with denominator 0 leaves the current
    // rate.
    const RefreshRate chosen = lower_refresh_rate(c.current, c.candidate);
    EXPECT_EQ(chosen.numerator, c.expected.numerator);
    EXPECT_EQ(chosen.denominator, c.expected.denominator);
  }
}

TEST(RefreshRate, MonitorQuery) {
  const RefreshRate none = query_monitor_refresh_rate(nullptr);
  EXPECT_EQ(none.numerator, 0u);
  EXPECT_EQ(none.denominator, 0u);
  const RefreshRate rate =
      query_monitor_refresh_rate(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY));
  // A virtual display may not know its rate; then both parts are 0.
  EXPECT_TRUE(refresh_rate_valid(rate) || (rate.numerator == 0 && rate.denominator == 0))
      << rate.numerator << "/" << rate.denominator;
}

TEST(PerMonitorDpi, ScopeRestoresThePreviousContext) {
  const DPI_AWARENESS_CONTEXT before = GetThreadDpiAwarenessContext();
  {
    auto scope = enter_per_monitor_dpi_scope();
    ASSERT_TRUE(scope.entered());
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()),
              DPI_AWARENESS_PER_MONITOR_AWARE);
  }
  // Contexts are handles that can differ in value yet mean the same, so they are compared with
  // AreDpiAwarenessContextsEqual.
  EXPECT_TRUE(AreDpiAwarenessContextsEqual(GetThreadDpiAwarenessContext(), before));
}

}  // namespace
}  // namespace vorla
