// Finding the settings file and the diagnostics folder beside the runtime module.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/core/bootstrap_configuration.h"
#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// Creates the folder first because copy_file does not make missing parents. A failed copy throws,
// which ends the test before anything tries to load the module.
std::filesystem::path copy_fixture_module(const std::filesystem::path& folder) {
  const std::filesystem::path copy = folder / "vorla_fixture_module.dll";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(testing::test_program_folder() / "vorla_fixture_module.dll", copy,
                             std::filesystem::copy_options::overwrite_existing);
  return copy;
}

// The fixture module loaded from `folder`, standing in for the runtime DLL
// beside the game.
class ModuleInFolder {
 public:
  // LoadLibraryW gives null when the file is missing or cannot be loaded; the constructor does not
  // report that, so a caller has to check handle().
  explicit ModuleInFolder(const std::filesystem::path& folder)
      : module_(LoadLibraryW((folder / "vorla_fixture_module.dll").wstring().c_str())) {}
  ~ModuleInFolder() {
    if (module_) FreeLibrary(module_);
  }
  HMODULE handle() const { return module_; }

 private:
  HMODULE module_ = nullptr;
};

std::wstring wide(const std::filesystem::path& path) { return path.wstring(); }

class ConfigurationTest : public ::testing::Test {
 protected:
  // The configured paths outlive a single test, so they are reset here. gtest calls TearDown
  // before it destroys the fixture, so this happens while game_ still exists.
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }
  // A test writes its settings file before calling this, since the file is looked for during the
  // call. The module is unloaded again on return, so the expectations read what the runtime kept.
  // A failed ASSERT leaves only this helper, not the test that called it.
  void load() {
    copy_fixture_module(game_.path());
    ModuleInFolder module(game_.path());
    ASSERT_NE(module.handle(), nullptr);
    load_bootstrap_configuration(module.handle());
  }
  ScratchFolder game_;
};

TEST_F(ConfigurationTest, CurrentFileWinsOverTheLegacyOne) {
  // The two files disagree so that the result tells which one was read. The setting is on by
  // default, so a false reading can come only from the 0 in VORLA.ini.
  write_file(game_ / "VORLA.ini", "[Display]\r\nDistinctMonitorNames=0\r\n");
  write_file(game_ / "Ostrapel.ini", "[Display]\r\nDistinctMonitorNames=1\r\n");
  load();
  EXPECT_EQ(settings_file_path(), wide(game_ / "VORLA.ini"));
  EXPECT_FALSE(distinct_monitor_names_enabled());
}

TEST_F(ConfigurationTest, LegacyFileAloneIsReadAndSavedTo) {
  // Shader capture is off by default, so reading it as on proves that the legacy file was used.
  write_file(game_ / "Ostrapel.ini", "[Diagnostics]\r\nCaptureShaders=1\r\n");
  load();
  EXPECT_EQ(settings_file_path(), wide(game_ / "Ostrapel.ini"));
  EXPECT_TRUE(capture_shaders_enabled());
  // The save has to land in the file that was loaded; a VORLA.ini created here would take
  // precedence at the next load and hide the legacy settings.
  EXPECT_TRUE(save_shared_setting(L"Renderer", L"Backend", L"Vulkan"));
  EXPECT_NE(read_file(game_ / "Ostrapel.ini").find("Backend=Vulkan"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(game_ / "VORLA.ini"));
}

TEST_F(ConfigurationTest, WithoutAFileDefaultsApplyAndTheLogGoesBesideTheModule) {
  load();
  // The path names VORLA.ini even though no such file was written.
  EXPECT_EQ(settings_file_path(), wide(game_ / "VORLA.ini"));
  EXPECT_TRUE(distinct_monitor_names_enabled());
  EXPECT_FALSE(capture_shaders_enabled());
  EXPECT_FALSE(trace_on_create_enabled());
  const std::filesystem::path folder = game_ / "VORLA" / "Diagnostics";
  // The directory is reported with a trailing backslash, so a file name can be appended to it
  // directly.
  EXPECT_EQ(diagnostics_output_directory(), wide(folder) + L"\\");
  const std::string log = read_file(folder / "VORLA.log");
  EXPECT_NE(log.find("VORLA LAUNCH"), std::string::npos);
}

TEST_F(ConfigurationTest, AbsoluteOutputDirectoryIsCreatedWithItsParents) {
  ScratchFolder elsewhere;
  // The test creates none of a, b and c, so the folder can exist afterwards only if loading made
  // the whole chain.
  const std::filesystem::path folder = elsewhere / "a" / "b" / "c";
  write_file(game_ / "VORLA.ini",
             "[Diagnostics]\r\nOutputDirectory=" + folder.string() + "\r\n");
  load();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(diagnostics_output_directory(), wide(folder) + L"\\");
  // The file is read straight after this call with logging still configured, so the message must
  // have reached the file by the time log_message returns.
  log_message(LogLevel::Info, "into the chosen folder");
  EXPECT_NE(read_file(folder / "VORLA.log").find("into the chosen folder"), std::string::npos);
}

TEST_F(ConfigurationTest, RelativeOutputDirectoryDisablesTheLogFile) {
  // The file receives logs\here, a path with no root. Only the output directory is refused; the
  // settings file itself stays in use.
  write_file(game_ / "VORLA.ini", "[Diagnostics]\r\nOutputDirectory=logs\\here\r\n");
  load();
  EXPECT_EQ(settings_file_path(), wide(game_ / "VORLA.ini"));
  EXPECT_TRUE(diagnostics_output_directory().empty());
  // With no log file to search, the reason for the refusal is read from the error counters.
  ErrorLogCounters counters;
  error_log_counters_snapshot(counters);
  EXPECT_STREQ(counters.last_error_text,
               "Diagnostics output disabled: an accessible absolute directory is required");
  // Logging without a file must leave nothing on disk: neither the refused folder nor the default
  // VORLA folder as a fallback.
  log_message(LogLevel::Info, "nowhere");
  EXPECT_FALSE(std::filesystem::exists(game_ / "logs"));
  EXPECT_FALSE(std::filesystem::exists(game_ / "VORLA"));
}

// Both game flag tests use this text with every flag set to 1, so the differing results come from
// the host process and not from the file.
constexpr const char* kGameFlags =
    "[Visuals]\r\nWorldAspect=1\r\nArtworkAspect=1\r\nDisableCutsceneLetterbox=1\r\n";

TEST_F(ConfigurationTest, GameFlagsReadOffOutsideTheGameProcess) {
  write_file(game_ / "VORLA.ini", kGameFlags);
  load();
  EXPECT_FALSE(is_game_host_process());
  EXPECT_FALSE(world_aspect_enabled());
  EXPECT_FALSE(artwork_aspect_enabled());
  EXPECT_FALSE(cutscene_letterbox_disabled());
}

// Runs as a copy of this program named maxpayne2.exe; the folder comes from
// the environment.
TEST(ConfigurationInGame, DISABLED_GameFlagsFollowTheFileAndTheLetterboxSave) {
  wchar_t folder[MAX_PATH];
  // The call returns 0 when the variable is not set, so running this test without its parent stops
  // here.
  ASSERT_GT(GetEnvironmentVariableW(L"VORLA_TEST_GAME_FOLDER", folder, MAX_PATH), 0u);
  ModuleInFolder module(folder);
  load_bootstrap_configuration(module.handle());
  ASSERT_TRUE(is_game_host_process());
  EXPECT_TRUE(world_aspect_enabled());
  EXPECT_TRUE(artwork_aspect_enabled());
  EXPECT_TRUE(cutscene_letterbox_disabled());

  // A save that fails keeps the cached flag.
  const std::wstring settings = settings_file_path();
  // Clearing the settings path leaves the save with no file to write to. The path was copied into
  // a string first because it is needed again below.
  ASSERT_TRUE(configure_logging(nullptr, nullptr, nullptr));
  EXPECT_FALSE(save_disable_cutscene_letterbox(false));
  EXPECT_TRUE(cutscene_letterbox_disabled());

  ASSERT_TRUE(configure_logging(settings.c_str(), nullptr, nullptr));
  EXPECT_TRUE(save_disable_cutscene_letterbox(false));
  EXPECT_FALSE(cutscene_letterbox_disabled());
  // The fallback of 7 is neither flag value, so 0 shows that the key is present in the file and
  // was rewritten from 1.
  EXPECT_EQ(GetPrivateProfileIntW(L"Visuals", L"DisableCutsceneLetterbox", 7, settings.c_str()),
            0u);
}

TEST_F(ConfigurationTest, GameFlagsFollowTheFileInTheGameProcess) {
  write_file(game_ / "VORLA.ini", kGameFlags);
  // The child only loads the module, so the parent has to put the copy and the settings in place
  // before starting it.
  copy_fixture_module(game_.path());
  ScratchFolder host;
  const testing::ChildResult child = testing::run_test_in_child(
      "ConfigurationInGame.DISABLED_GameFlagsFollowTheFileAndTheLetterboxSave",
      host / "maxpayne2.exe", {L"VORLA_TEST_GAME_FOLDER=" + game_.path().wstring()});
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  // The exit code alone is not enough, since a gtest run whose filter matches no test can also
  // exit with 0.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace vorla
