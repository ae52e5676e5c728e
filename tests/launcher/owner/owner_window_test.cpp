// The hidden owner window as the game's message loops reach it: its timer
// steps the configuration, and its messages carry Play and a close.

#include <windows.h>

#include <gtest/gtest.h>

#include "tests/launcher/owner/owner_fixture.h"

namespace vorla::launcher::testing {
namespace {

// Runs the thread's message loop for about `ms` milliseconds, as a modal
// loop of the game would while the owner's timer fires.
void run_message_loop(DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  while (GetTickCount64() < end) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    OwnerTest::pump_messages();
  }
}

class OwnerWindowTest : public OwnerTest {
 protected:
  void SetUp() override { ASSERT_TRUE(create()); }
};

TEST_F(OwnerWindowTest, TheTimerAnswersActionsInsideAMessageLoop) {
  ASSERT_TRUE(apply(1));
  startup::HostAction edit = action_on(0, 20);
  edit.value = 30;
  edit.serial = next_serial_++;
  ASSERT_EQ(configuration().bridge->submit_action(edit), 0);
  for (int i = 0; i < 50 && current()->answered_serial != edit.serial; ++i) run_message_loop(20);
  EXPECT_EQ(current()->answered_serial, edit.serial);
  EXPECT_EQ(script_.applies, 1u);
}

TEST_F(OwnerWindowTest, PlayMessageForwardsAndTheTimerRetires) {
  ASSERT_TRUE(apply(1));
  configuration().play_requested = 1;
  PostMessageW(context().own_window, kPlayMessage, 0, 0);
  for (int i = 0; i < 50 && current_launcher_context() != nullptr; ++i) run_message_loop(20);
  EXPECT_EQ(current_launcher_context(), nullptr);
  EXPECT_EQ(script_.plays, 1u);
  EXPECT_EQ(launcher_configuration_result(), 1);
  EXPECT_FALSE(launcher_quit_requested());
}

TEST_F(OwnerWindowTest, CloseIsAQuit) {
  SendMessageW(context().own_window, WM_CLOSE, 0, 0);
  EXPECT_EQ(configuration().quit_requested, 1);
  EXPECT_TRUE(launcher_quit_requested());
  for (int i = 0; i < 50 && current_launcher_context() != nullptr; ++i) run_message_loop(20);
  EXPECT_EQ(current_launcher_context(), nullptr);
  EXPECT_EQ(script_.cancels, 1u);
  EXPECT_EQ(launcher_configuration_result(), 2);
}

}  // namespace
}  // namespace vorla::launcher::testing
