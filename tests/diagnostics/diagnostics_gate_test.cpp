// The diagnostics gate as the process sees it: read from the settings file
// once, by whichever thread asks first, with the unknown-mode error once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/diagnostics/diagnostics_gate.h"
#include "tests/diagnostics/diagnostics_test_support.h"

namespace vorla {
namespace {

constexpr char kUnknownLine[] = "Unknown Diagnostics.Mode; disabling diagnostic UI and hotkeys";

TEST(DiagnosticsGate, DecidedOnceForTheProcessWhileEachFreshReadFollowsTheFile) {
  testing::DiagnosticsSettings settings;
  ASSERT_TRUE(settings.apply("[Diagnostics]\r\nMode=Overlay\r\n"));
  EXPECT_TRUE(diagnostics_enabled());
  // The file changes under a running process: the decision stands, a fresh
  // read (as each render capture makes) sees the change.
  ASSERT_TRUE(settings.apply("[Diagnostics]\r\nMode=None\r\n"));
  EXPECT_FALSE(diagnostics_enabled()) << "apply() makes the gate decide again";
  testing::write_file(settings.ini_path(), "[Diagnostics]\r\nMode=Overlay\r\n");
  EXPECT_FALSE(diagnostics_enabled());
  EXPECT_TRUE(diagnostics_gate_from_settings());
}

TEST(DiagnosticsGate, ManyThreadsAskingFirstReadTheSettingsAndLogTheUnknownModeOnce) {
  testing::DiagnosticsSettings settings;
  // At the most detailed level the log repeats identical errors, so a second
  // evaluation would show.
  ASSERT_TRUE(settings.apply("[Diagnostics]\r\nMode=Loud\r\nOverlay=1\r\nLogLevel=4\r\n"));
  std::atomic<bool> go{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int call = 0; call < 100; ++call) opened += diagnostics_enabled() ? 1 : 0;
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), 0);
  EXPECT_EQ(settings.count(kUnknownLine), 1u) << settings.log();
  // Uncached, every read logs it again.
  EXPECT_FALSE(diagnostics_gate_from_settings());
  EXPECT_EQ(settings.count(kUnknownLine), 2u) << settings.log();
}

}  // namespace
}  // namespace vorla
