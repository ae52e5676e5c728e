// The runtime's link to the loading splash. Each case runs in a child that is
// a copy of this program in a scratch folder, as the game executable would
// be, with or without a stand-in bootstrap winmm.dll beside it.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap/splash/loading_splash.h"
#include "runtime/core/log_setup.h"
#include "runtime/entry/loading/loading_indicator.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::read_file;
using testing::run_test_in_child;
using testing::ScratchFolder;
using testing::test_program_folder;
using testing::write_file;

using SetStatusFn = void (*)(const bootstrap::BootstrapStatus*, int);
using CallsFn = uint32_t (*)(int);

// In the parent: the child runs as "game.exe" beside the chosen fixture.
void run_child(const std::string& test, const char* fixture_folder) {
  // Lives until the end of the function, so the child has finished and its output has been checked
  // before the folder goes away.
  ScratchFolder folder;
  // A null fixture_folder leaves the scratch folder without a winmm.dll, which is how the cases
  // without a bootstrap are set up.
  if (fixture_folder)
    std::filesystem::copy_file(test_program_folder() / fixture_folder / "winmm.dll",
                               folder / "winmm.dll");
  // The DISABLED_ prefix keeps the child cases out of an ordinary run of this program, where no
  // fixture would be beside it; they run when the parent names them here, so the string must match
  // the TEST_F name.
  const auto result = run_test_in_child("LoadingIndicatorChild.DISABLED_" + test, folder / "game.exe");
  EXPECT_EQ(result.exit_code, 0u) << result.output;
}

TEST(LoadingIndicator, BootstrapWithAllLoadingExportsOwnsTheSplash) {
  run_child("BootstrapOwnsTheSplash", "loading_fixture_complete");
}
TEST(LoadingIndicator, ForcedInProcessLeavesTheBootstrapAlone) {
  run_child("ForcedInProcess", "loading_fixture_complete");
}
// This fixture is built without VorlaGetLoadingStatus but still exports begin and end, so it tells
// a partly equipped bootstrap from a missing one.
TEST(LoadingIndicator, BootstrapWithoutLoadingStatusCountsAsAbsent) {
  run_child("IncompleteBootstrapFallsBack", "loading_fixture_without_status");
}
TEST(LoadingIndicator, WithoutBootstrapTheInProcessSplashRuns) {
  run_child("NoBootstrapFallsBack", nullptr);
}
TEST(LoadingIndicator, PhaseLinesNeedDebugLevel) { run_child("PhaseLinesNeedDebug", nullptr); }
TEST(LoadingIndicator, GameWindowDpiStatusIsLoggedWhenItChanges) {
  run_child("DpiStatusChanges", "loading_fixture_complete");
}
TEST(LoadingIndicator, WithoutBootstrapDpiIsReportedUnavailableOnce) {
  run_child("DpiUnavailableOnce", nullptr);
}

// In the child: the log goes to VORLA.log beside the program.
class LoadingIndicatorChild : public ::testing::Test {
 protected:
  // Can be called again within a test: it rewrites the ini and sets logging up anew from it, which
  // is how one case lowers the level that SetUp chose.
  void configure(int level) {
    write_file(folder_ / "VORLA.ini",
               "[Diagnostics]\r\nLogLevel=" + std::to_string(level) + "\r\n");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(),
                                  folder_.wstring().c_str()));
  }
  // Level 3 lets the [DEBUG] phase lines through; at level 2 they are dropped, as the
  // PhaseLinesNeedDebug case checks.
  void SetUp() override { configure(3); }

  HMODULE load_fixture() {
    // The full path matters: Windows has its own winmm.dll, and a bare name could bring in that
    // one. The check below compares the loaded module's path, ignoring case, to prove the fixture
    // was the one that loaded.
    const std::wstring path = (folder_ / "winmm.dll").wstring();
    HMODULE module = LoadLibraryW(path.c_str());
    EXPECT_NE(module, nullptr);
    wchar_t loaded[MAX_PATH] = {};
    GetModuleFileNameW(module, loaded, MAX_PATH);
    EXPECT_EQ(CompareStringOrdinal(loaded, -1, path.c_str(), -1, TRUE), CSTR_EQUAL)
        << "the stand-in bootstrap was not the module loaded";
    return module;
  }

  // Reads the log afresh on each call, so a result is a snapshot and must be fetched again after
  // more logging. Lines without " tid=" are skipped as not being log entries, and a log that does
  // not exist yet counts as empty.
  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    const auto log = folder_ / "VORLA.log";
    if (!std::filesystem::exists(log)) return found;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);)
      if (line.find(" tid=") != std::string::npos) found.push_back(line);
    return found;
  }
  std::vector<std::string> lines_with(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : lines())
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }

  // The child is a copy of the program inside the scratch folder, so its own folder is also where
  // the fixture, the ini and the log are.
  const std::filesystem::path folder_ = test_program_folder();
};

TEST_F(LoadingIndicatorChild, DISABLED_BootstrapOwnsTheSplash) {
  HMODULE fixture = load_fixture();
  ASSERT_NE(fixture, nullptr);
  // The cast passes through void* because compilers may warn about a direct cast from FARPROC to a
  // function type with another signature.
  const auto calls = reinterpret_cast<CallsFn>(
      reinterpret_cast<void*>(GetProcAddress(fixture, "FixtureLoadingCalls")));
  ASSERT_NE(calls, nullptr);

  // Two begins in a row must reach the bootstrap once: the fixture's counter stays at 1 and a
  // single phase line is logged.
  begin_loading_indicator(false);
  begin_loading_indicator(false);
  EXPECT_EQ(calls(0), 1u);
  auto phases = lines_with("Launcher startup indicator:");
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_NE(phases[0].find("[DEBUG] Launcher startup indicator: phase=renderer reached owner=winmm "
                           "requested_tick="),
            std::string::npos)
      << phases[0];
  // 4242, 77 and 1 are the fixture's fixed answers, so finding them shows the line was filled from
  // the bootstrap's status. closed_tick is still 0 because the fixture gives 4343 only after an
  // end call.
  EXPECT_NE(phases[0].find(" visible_tick=4242 closed_tick=0 error=77 artwork=1 "
                           "elapsed_since_request_ms="),
            std::string::npos)
      << phases[0];
  // The fixture stamps its tick on the first begin, so a zero here would mean the status was read
  // before the begin was forwarded.
  EXPECT_EQ(phases[0].find("requested_tick=0 "), std::string::npos) << phases[0];

  end_loading_indicator();
  EXPECT_EQ(calls(1), 1u);
  phases = lines_with("Launcher startup indicator:");
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_NE(phases[1].find("phase=launcher ready owner=winmm "), std::string::npos) << phases[1];
  EXPECT_NE(phases[1].find(" closed_tick=4343 "), std::string::npos) << phases[1];
  // The in-process copy was never begun.
  splash::LoadingStatus own{};
  own.size = splash::kLoadingStatusSize;
  ASSERT_TRUE(splash::loading_splash_status(&own));
  EXPECT_EQ(own.begin_tick, 0u);
}

TEST_F(LoadingIndicatorChild, DISABLED_ForcedInProcess) {
  HMODULE fixture = load_fixture();
  ASSERT_NE(fixture, nullptr);
  const auto calls = reinterpret_cast<CallsFn>(
      reinterpret_cast<void*>(GetProcAddress(fixture, "FixtureLoadingCalls")));
  // The fixture has all the loading exports, so only the true argument keeps it out. Both of its
  // counters must stay at 0 while the two phase lines still appear under the fallback owner.
  begin_loading_indicator(true);
  end_loading_indicator();
  EXPECT_EQ(calls(0), 0u);
  EXPECT_EQ(calls(1), 0u);
  const auto phases = lines_with("Launcher startup indicator:");
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_NE(phases[0].find("phase=renderer reached owner=d3d8 fallback "), std::string::npos);
  EXPECT_NE(phases[1].find("phase=launcher ready owner=d3d8 fallback "), std::string::npos);
}

TEST_F(LoadingIndicatorChild, DISABLED_IncompleteBootstrapFallsBack) {
  HMODULE fixture = load_fixture();
  ASSERT_NE(fixture, nullptr);
  const auto calls = reinterpret_cast<CallsFn>(
      reinterpret_cast<void*>(GetProcAddress(fixture, "FixtureLoadingCalls")));
  begin_loading_indicator(false);
  // The begin export exists here, so a count of 0 shows that the missing status export rules out
  // the whole bootstrap, not just the status query.
  EXPECT_EQ(calls(0), 0u);
  const auto phases = lines_with("Launcher startup indicator:");
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_NE(phases[0].find("phase=renderer reached owner=d3d8 fallback "), std::string::npos);
}

TEST_F(LoadingIndicatorChild, DISABLED_NoBootstrapFallsBack) {
  // Ending before beginning does nothing at all.
  end_loading_indicator();
  // Checks the whole log and not just the phase lines, so an entry of another kind would fail it
  // too.
  EXPECT_TRUE(lines().empty());
  // The system's multimedia library has the bootstrap's name but not its place.
  ASSERT_NE(LoadLibraryW(L"winmm.dll"), nullptr);

  begin_loading_indicator(false);
  auto phases = lines_with("Launcher startup indicator:");
  ASSERT_EQ(phases.size(), 1u);
  // This host is not the game: the in-process splash records its request and
  // shows nothing, without an error.
  EXPECT_NE(phases[0].find("phase=renderer reached owner=d3d8 fallback requested_tick="),
            std::string::npos)
      << phases[0];
  EXPECT_NE(phases[0].find(" visible_tick=0 closed_tick=0 error=0 artwork=0 "), std::string::npos)
      << phases[0];
  EXPECT_EQ(phases[0].find("requested_tick=0 "), std::string::npos) << phases[0];

  end_loading_indicator();
  phases = lines_with("Launcher startup indicator:");
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_NE(phases[1].find("phase=launcher ready owner=d3d8 fallback "), std::string::npos);
}

TEST_F(LoadingIndicatorChild, DISABLED_PhaseLinesNeedDebug) {
  // Replaces the level 3 that SetUp configured before the test body ran.
  configure(2);
  begin_loading_indicator(false);
  end_loading_indicator();
  EXPECT_TRUE(lines_with("Launcher startup indicator:").empty());
  splash::LoadingStatus own{};
  own.size = splash::kLoadingStatusSize;
  ASSERT_TRUE(splash::loading_splash_status(&own));
  // With no phase lines to look at, the nonzero tick is the proof that the splash was begun and
  // that only the logging was held back.
  EXPECT_NE(own.begin_tick, 0u) << "the in-process splash was not begun";
}

TEST_F(LoadingIndicatorChild, DISABLED_DpiStatusChanges) {
  HMODULE fixture = load_fixture();
  ASSERT_NE(fixture, nullptr);
  const auto set_status = reinterpret_cast<SetStatusFn>(
      reinterpret_cast<void*>(GetProcAddress(fixture, "FixtureSetBootstrapStatus")));
  ASSERT_NE(set_status, nullptr);

  // In field order: size, version, installed, error, atom, window, awareness, dpi,
  // context_applied. 0xC123 is the 49443 expected in the log. Window 0 with the hooks installed
  // and no error gives the "awaiting game window creation" wording.
  bootstrap::BootstrapStatus status{36, 1, 1, 0, 0xC123, 0, -1, 0, 0};
  set_status(&status, 1);
  // Three calls with an unchanged status may add one line between them.
  for (int i = 0; i < 3; ++i) arm_game_window_dpi_bootstrap();
  auto found = lines_with("Game window DPI");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find("[INFO] Game window DPI bootstrap armed: installed=1 error=0 "
                          "atom=49443; awaiting game window creation; launcher context unchanged"),
            std::string::npos)
      << found[0];

  // The first row is the good one and the next four each spoil a single field of it, so each shows
  // that this field alone turns the line into an error. Neighbouring rows must differ, since an
  // unchanged status logs nothing and the line count would then be short.
  const struct {
    uint32_t installed, error, window;
    int32_t awareness;
    uint32_t dpi, context_applied;
    const char* level;
  } cases[] = {
      {1, 0, 0x1234, 2, 144, 1, "[INFO]"},   // all well
      {1, 0, 0x1234, 1, 144, 1, "[ERROR]"},  // system aware only
      {1, 0, 0x1234, 2, 0, 1, "[ERROR]"},    // no DPI
      {1, 0, 0x1234, 2, 144, 0, "[ERROR]"},  // context not applied
      {1, 5023, 0x1234, 2, 144, 1, "[ERROR]"},
      {0, 127, 0, -1, 0, 0, "[ERROR]"},      // hooks not installed
  };
  // Starts at 1 for the "armed" line above, which contains the same search text and stays in the
  // log.
  size_t expected_lines = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    status = {36, 1, c.installed, c.error, 0xC123, c.window, c.awareness, c.dpi, c.context_applied};
    set_status(&status, 1);
    // The first call logs the new status and the second must stay silent, so the count rises by
    // exactly one per row.
    arm_game_window_dpi_bootstrap();
    arm_game_window_dpi_bootstrap();
    found = lines_with("Game window DPI");
    ASSERT_EQ(found.size(), ++expected_lines);
    const std::string& line = found.back();
    // ERROR lines carry the repeat counters between the level and the text.
    EXPECT_NE(line.find(std::string(c.level) + " "), std::string::npos) << line;
    EXPECT_NE(line.find("] Game window DPI bootstrap: installed="), std::string::npos) << line;
    char values[160];
    // The expected text is formatted with %p here too, so the pointer's width and digits follow
    // the build instead of being spelled out in the test.
    snprintf(values, sizeof values,
             "installed=%u error=%u atom=49443 window=%p awareness=%d dpi=%u context_applied=%u; "
             "launcher context unchanged",
             c.installed, c.error, reinterpret_cast<void*>(static_cast<uintptr_t>(c.window)),
             c.awareness, c.dpi, c.context_applied);
    EXPECT_NE(line.find(values), std::string::npos) << line << "\nexpected: " << values;
  }

  // A status that cannot be read is reported once, as unavailable.
  set_status(&status, 0);
  // The fixture now answers 0, so the status is unreadable even though the bootstrap is still
  // loaded; this ends in the same line as having no bootstrap.
  arm_game_window_dpi_bootstrap();
  arm_game_window_dpi_bootstrap();
  const auto unavailable = lines_with(
      "[INFO] Game window DPI: early bootstrap unavailable; EXE compatibility settings remain "
      "authoritative");
  EXPECT_EQ(unavailable.size(), 1u);
}

TEST_F(LoadingIndicatorChild, DISABLED_DpiUnavailableOnce) {
  for (int i = 0; i < 3; ++i) arm_game_window_dpi_bootstrap();
  const auto found = lines_with("Game window DPI");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find("[INFO] Game window DPI: early bootstrap unavailable; EXE compatibility "
                          "settings remain authoritative"),
            std::string::npos)
      << found[0];
}

}  // namespace
}  // namespace vorla
