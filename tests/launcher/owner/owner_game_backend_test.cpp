// The configuration owner over this game's real settings backend (a scratch
// registry key and game folder in place of the game's): its rows reach the
// form, an edit is saved through it, and Play in a test program meets an
// executable the handoff does not know, so the backend refuses it; with the
// handoff's fixture game in place, PLAY and Exit in the settings window
// reach the backend.

#include <gtest/gtest.h>

#include <string>

#include "runtime/launcher/native_handoff_state.h"
#include "runtime/launcher/owner/launcher_snapshot.h"
#include "runtime/launcher/settings/display_settings.h"
#include "runtime/launcher/settings/game_settings_backend.h"
#include "runtime/launcher/startup/cpu_host_state.h"
#include "runtime/launcher/startup/cpu_host_testing.h"
#include "runtime/launcher/startup/host_layout.h"
#include "tests/launcher/handoff_fixture.h"
#include "tests/launcher/owner/owner_fixture.h"
#include "tests/launcher/settings/registry_scratch.h"
#include "tests/support/scratch.h"

namespace vorla::launcher::testing {
namespace {

const std::wstring* g_key = nullptr;
const std::wstring* g_folder = nullptr;
uint32_t g_cancels = 0;

std::unique_ptr<startup::SettingsBackend> game_backend() {
  return create_game_settings_backend_for_testing(*g_key, *g_folder);
}

// The game's backend, counting the cancels it is told.
class CancelCountingBackend : public startup::SettingsBackend {
 public:
  startup::SettingsDescription describe_settings(const startup::SettingsDescribeRequest& request) override {
    return game_->describe_settings(request);
  }
  uint8_t apply_change(const startup::SettingsDescribeRequest& request, const startup::HostAction& action,
                       std::wstring& message) override {
    return game_->apply_change(request, action, message);
  }
  uint8_t play(const startup::SettingsDescribeRequest& request, std::wstring& message) override {
    return game_->play(request, message);
  }
  void cancel() override {
    ++g_cancels;
    game_->cancel();
  }

 private:
  std::unique_ptr<startup::SettingsBackend> game_ = game_backend();
};

std::unique_ptr<startup::SettingsBackend> cancel_counting_game_backend() {
  return std::make_unique<CancelCountingBackend>();
}

size_t position(const startup::Snapshot& s, uint8_t group, uint32_t id) {
  for (size_t i = 0; i < s.rows.size(); ++i)
    if (s.rows[i].group == group && s.rows[i].id == id) return i;
  return s.rows.size();
}

class OwnerGameBackendTest : public OwnerTest {
 protected:
  void SetUp() override {
    g_key = &key_.path();
    g_folder = &folder_path_;
    LauncherConfigurationRequest r = request();
    r.settings_backend_factory = factory();
    ASSERT_TRUE(create(std::move(r)));
  }
  void TearDown() override { retire_all(); }
  virtual SettingsBackendFactory factory() const { return &game_backend; }

  vorla::testing::ScratchRegistryKey key_;
  vorla::testing::ScratchFolder folder_;
  std::wstring folder_path_ = folder_.path().wstring();
};

TEST_F(OwnerGameBackendTest, TheGameRowsJoinTheFormAndEditsAreSaved) {
  ASSERT_TRUE(apply(1));
  const startup::Snapshot& s = *current();
  const startup::SnapshotRow* resolution = startup::find_row(s, 0, kResolutionRow);
  ASSERT_NE(resolution, nullptr);
  EXPECT_EQ(position(s, 0, kGpuRow), position(s, 0, kResolutionRow) + 1);
  EXPECT_LT(position(s, 0, kResolutionRow), s.rows.size());
  EXPECT_NE(startup::find_row(s, 0, 5), nullptr);  // the custom game
  const uint64_t small = mode_key({1024, 768, 32, 0});
  ASSERT_NE(startup::find_choice(*resolution, small), nullptr);
  ASSERT_NE(resolution->selected_key, small);

  EXPECT_EQ(act(action_on(0, kResolutionRow, small)), 0);
  EXPECT_EQ(startup::find_row(*current(), 0, kResolutionRow)->selected_key, small);
  EXPECT_EQ(current()->notice, L"Settings saved.");
  EXPECT_NE(files_.read_ini().find("1024 x 768 x 32"), std::string::npos);
}

TEST_F(OwnerGameBackendTest, PlayThatTheGameCannotTakeLeavesTheLauncherAndExitCancels) {
  ASSERT_TRUE(apply(1));
  ASSERT_TRUE(startup::play_allowed(*current())) << std::string(current()->play_blocked_text.begin(),
                                                                current()->play_blocked_text.end());
  startup::HostAction play = action_on(0, 0);
  play.kind = startup::kPlay;
  EXPECT_EQ(act(play), startup::kNotReady);
  ASSERT_NE(current_launcher_context(), nullptr);
  EXPECT_FALSE(current()->notice.empty());
  EXPECT_EQ(current()->play_ready, 0);
  EXPECT_EQ(launcher_configuration_result(), 0);

  startup::HostAction quit = action_on(0, 0);
  quit.kind = startup::kQuit;
  act(quit);
  EXPECT_EQ(current_launcher_context(), nullptr);
  EXPECT_EQ(launcher_configuration_result(), 2);
  EXPECT_TRUE(launcher_quit_requested());
}

// The fixture game's startup code is what the handoff patches; the settings
// window is driven as the user would, and the test thread steps the owner
// as the game's startup does.
class OwnerHandoffTest : public OwnerGameBackendTest {
 protected:
  void SetUp() override {
    g_cancels = 0;
    ASSERT_TRUE(game_.image_->ok());
    game_.install();
    OwnerGameBackendTest::SetUp();
    ASSERT_TRUE(apply(1));
    window_ = wait_for_host_window();
    ASSERT_NE(window_, nullptr);
    host_state_ = configuration().host_window.share_state_for_testing();
    // The window shows the snapshot the result brought before it is clicked.
    const uint64_t ticks = configuration().host_window.status().ticks;
    for (int i = 0; i < 500 && configuration().host_window.status().ticks < ticks + 2; ++i) Sleep(10);
  }
  void TearDown() override {
    OwnerGameBackendTest::TearDown();
    vorla::testing::HandoffFixture::uninstall();
  }
  SettingsBackendFactory factory() const override { return &cancel_counting_game_backend; }

  // A left click in the middle of `button` (design units).
  void click(const startup::host::Rect& button) const {
    startup::host::HostInteraction seen;
    ASSERT_TRUE(startup::host::read_host_interaction_for_testing(configuration().host_window, seen));
    const int32_t x = startup::host::to_pixels((button.left + button.right) / 2, seen.scale);
    const int32_t y = startup::host::to_pixels((button.top + button.bottom) / 2, seen.scale);
    SendMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
  }
  // Steps the owner every 10 ms until it has retired; false when it did not
  // within a few seconds.
  bool step_until_retired() {
    for (int i = 0; i < 500 && current_launcher_context() != nullptr; ++i) {
      run_launcher_configuration_step();
      pump_messages();
      Sleep(10);
    }
    return current_launcher_context() == nullptr;
  }
  bool host_stopped() const {
    for (int i = 0; i < 500; ++i) {
      if (!IsWindow(window_) && startup::host::status_of_state_for_testing(*host_state_).thread_state == 2) return true;
      Sleep(10);
    }
    return false;
  }
  int32_t handoff() const { return handoff_state().state.load(); }

  vorla::testing::HandoffFixture game_;
  HWND window_ = nullptr;
  std::shared_ptr<startup::host::Window::State> host_state_;
};

TEST_F(OwnerHandoffTest, PlayInTheSettingsWindowArmsTheGamesStartup) {
  ASSERT_TRUE(startup::play_allowed(*current()));
  click(startup::host::kPlayRect);
  ASSERT_TRUE(step_until_retired());
  EXPECT_EQ(launcher_configuration_result(), 1);
  EXPECT_FALSE(launcher_quit_requested());
  EXPECT_EQ(handoff(), kHandoffArmed);
  game_.expect_four_sites_armed();
  EXPECT_EQ(files_.count("Launcher game settings handoff accepted: epoch=7"), 1u) << files_.log();
  EXPECT_EQ(files_.count("MP2 declarative Play accepted: adapter=0 extent=1920x1080 bits=32 generation=1"), 1u);
  EXPECT_EQ(g_cancels, 0u) << "an accepted Play keeps its handoff";
  EXPECT_TRUE(host_stopped());
}

TEST_F(OwnerHandoffTest, ExitInTheSettingsWindowCancelsAndLeavesTheGameAlone) {
  const std::vector<uint8_t> original = game_.code_bytes();
  click(startup::host::kExitRect);
  ASSERT_TRUE(step_until_retired());
  EXPECT_EQ(launcher_configuration_result(), 2);
  EXPECT_TRUE(launcher_quit_requested());
  EXPECT_EQ(g_cancels, 1u);
  EXPECT_EQ(handoff(), kHandoffNone);
  EXPECT_EQ(game_.code_bytes(), original);
  EXPECT_EQ(files_.count("Play accepted"), 0u);
  EXPECT_TRUE(host_stopped());
}

}  // namespace
}  // namespace vorla::launcher::testing
