// A buffer without global focus falls silent while another program's window
// is in front and plays on from where it stopped when the game's window
// comes back; a buffer with global focus plays through, and is the clock the
// test waits on. Runs on a desktop of its own, where the foreground is the
// test's to give.

#include <windows.h>

#include <gtest/gtest.h>

#include "runtime/audio/audio_buffer_testing.h"
#include "tests/audio/audio_engine_fixture.h"
#include "tests/support/desktop.h"
#include "tests/support/test_window.h"

namespace vorla::audio {
namespace {

using testing::DeviceTest;
using testing::wait_for_graph;
using vorla::testing::bring_to_front;

bool another_process_in_front() {
  DWORD process = 0;
  const HWND foreground = GetForegroundWindow();
  if (foreground != nullptr) GetWindowThreadProcessId(foreground, &process);
  return foreground != nullptr && process != GetCurrentProcessId();
}

// Another program with a window of its own, in front while it runs.
class OtherProgram {
 public:
  OtherProgram() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    wchar_t command[] = L"notepad.exe";
    started_ = CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_);
  }
  ~OtherProgram() {
    if (!started_) return;
    TerminateProcess(process_.hProcess, 0);
    WaitForSingleObject(process_.hProcess, 10000);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  bool started() const { return started_; }

 private:
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

class FocusTest : public DeviceTest {};

TEST_F(FocusTest, ABufferWithoutGlobalFocusPausesBehindAnotherProgramAndResumes) {
  vorla::testing::TestWindow window(L"audio focus", 64, 64);
  ASSERT_TRUE(bring_to_front(window.get()));
  ASSERT_EQ(device_->SetCooperativeLevel(window.get(), DSSCL_PRIORITY), S_OK);
  auto local = tone(0, 4410);
  auto global = tone(DSBCAPS_GLOBALFOCUS, 4410);
  ASSERT_EQ(local->Play(0, 0, DSBPLAY_LOOPING), S_OK);
  ASSERT_EQ(global->Play(0, 0, DSBPLAY_LOOPING), S_OK);
  // Frames the graph plays of a buffer in a few streaming passes.
  constexpr uint64_t kProgress = 2000;
  EXPECT_TRUE(wait_for_graph([&] { return samples_played_for_testing(local.get()) > kProgress; }));

  uint64_t paused = 0;
  {
    OtherProgram other;
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(wait_for_graph(another_process_in_front));
    // Once the streaming pass has seen the other window, the local buffer's
    // voice stops while the global one plays on.
    const uint64_t global_start = samples_played_for_testing(global.get());
    EXPECT_TRUE(wait_for_graph([&] { return samples_played_for_testing(global.get()) > global_start + kProgress; }));
    paused = samples_played_for_testing(local.get());
    const uint64_t global_mark = samples_played_for_testing(global.get());
    EXPECT_TRUE(wait_for_graph([&] { return samples_played_for_testing(global.get()) > global_mark + kProgress; }));
    EXPECT_EQ(samples_played_for_testing(local.get()), paused);
    DWORD status = 0;
    EXPECT_EQ(local->GetStatus(&status), S_OK);
    EXPECT_EQ(status, static_cast<DWORD>(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));
  }

  ASSERT_TRUE(bring_to_front(window.get()));
  // The same voice goes on: nothing it had queued was dropped or replayed.
  const uint64_t resumed = samples_played_for_testing(local.get());
  EXPECT_GE(resumed, paused);
  EXPECT_TRUE(wait_for_graph([&] { return samples_played_for_testing(local.get()) > resumed + kProgress; }));
  EXPECT_EQ(local->Stop(), S_OK);
  EXPECT_EQ(global->Stop(), S_OK);
}

}  // namespace
}  // namespace vorla::audio
