// The F8 reproduction marker: a press while a window of the trace thread is
// in front marks the trace once; holding the key marks nothing more, and a
// press while another thread's window is in front marks nothing.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/diagnostics/script_trace.h"
#include "tests/diagnostics/script_trace_test_support.h"

namespace vorla {
namespace {

using testing::HeldKeys;
using testing::lines_of_kind;
using testing::ScriptTraceScope;
using testing::SharedDesktop;
using testing::TestWindow;

// A window owned by a thread of its own, pumping its messages.
class ForeignWindow {
 public:
  ForeignWindow() {
    thread_ = std::thread([this] {
      TestWindow window(L"foreign", 200, 150);
      MSG message;
      PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // a message queue first
      thread_id_.store(GetCurrentThreadId());
      handle_.store(window.get());
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    });
    while (handle_.load() == nullptr) std::this_thread::yield();
  }
  ~ForeignWindow() {
    PostThreadMessageW(thread_id_.load(), WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND get() const { return handle_.load(); }

 private:
  std::atomic<HWND> handle_{nullptr};
  std::atomic<DWORD> thread_id_{0};
  std::thread thread_;
};

TEST(ScriptTraceMarker, F8MarksOncePerPressWithTheGameInFront) {
  SharedDesktop desktop;
  desktop.run([&] {
    ScriptTraceScope scope;
    scope.configure();
    start_script_trace();
    ASSERT_EQ(scope.settings().count("Script trace enabled"), 1u) << scope.settings().log();
    TestWindow game(L"game", 200, 150);
    ASSERT_NE(game.get(), nullptr);
    ForeignWindow other;
    HeldKeys keys;

    ASSERT_TRUE(desktop.bring_to_front(game.get()));
    script_trace_tick();
    keys.press(VK_F8);
    script_trace_tick();  // frame 2: a press
    script_trace_tick();  // held
    keys.release(VK_F8);
    script_trace_tick();
    keys.press(VK_F8);
    script_trace_tick();  // frame 5: another press
    keys.release(VK_F8);
    desktop.check();

    ASSERT_TRUE(desktop.bring_to_front(other.get()));
    script_trace_tick();
    keys.press(VK_F8);
    script_trace_tick();  // another thread's window in front: nothing
    keys.release(VK_F8);
    desktop.check();

    EXPECT_EQ(scope.settings().count("Script trace marker: frame=2 written="), 1u)
        << scope.settings().log();
    EXPECT_EQ(scope.settings().count("Script trace marker: frame=5 written="), 1u);
    EXPECT_EQ(scope.settings().count("Script trace marker:"), 2u);
    const auto markers = lines_of_kind(scope.finish(), "marker");
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[0].text, "F8 user reproduction marker");
  });
}

}  // namespace
}  // namespace vorla
