// The configuration owner over this game's real settings backend (a scratch
// registry key and game folder in place of the game's): its rows reach the
// form, an edit is saved through it, and Play in a test program meets an
// executable the handoff does not know, so the backend refuses it.

#include <gtest/gtest.h>

#include <string>

#include "runtime/launcher/owner/launcher_snapshot.h"
#include "runtime/launcher/settings/display_settings.h"
#include "runtime/launcher/settings/game_settings_backend.h"
#include "tests/launcher/owner/owner_fixture.h"
#include "tests/launcher/settings/registry_scratch.h"
#include "tests/support/scratch.h"

namespace vorla::launcher::testing {
namespace {

const std::wstring* g_key = nullptr;
const std::wstring* g_folder = nullptr;

std::unique_ptr<startup::SettingsBackend> game_backend() {
  return create_game_settings_backend_for_testing(*g_key, *g_folder);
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
    r.settings_backend_factory = &game_backend;
    ASSERT_TRUE(create(std::move(r)));
  }
  void TearDown() override { retire_all(); }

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

}  // namespace
}  // namespace vorla::launcher::testing
