// The game-window hooks under Wine: a fixture game executable imports a
// fixture mfc71.dll (which registers "MaxPayne2" and creates windows through
// its own user32 imports) and the bootstrap as winmm.dll; a fixture d3d8.dll
// records each call of its startup export. The fixture game prints the
// bootstrap's status after each step, which these tests read.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "tests/bootstrap/forwarding/fixture_process.h"
#include "tests/support/scratch.h"

namespace vorla::bootstrap {
namespace {

enum class Mfc { WithBothImports, WithoutCreateWindowImport };

struct GameRun {
  testing::FixtureRun run;
  std::string record;  // lines written by the fixture runtime's startup export
  bool record_exists = false;
};

// Runs the fixture game as `exe_name` in a fresh folder beside the bootstrap,
// the chosen mfc71.dll and, when asked, the fixture runtime.
GameRun run_game(const std::string& exe_name, Mfc mfc = Mfc::WithBothImports,
                 bool with_runtime = true) {
  testing::ScratchFolder folder;
  const auto fixtures = testing::test_program_folder() / "bootstrap";
  testing::copy_fixture_file(fixtures / "fixture_game.exe", folder.path(), exe_name);
  testing::copy_fixture_file(fixtures / "winmm.dll", folder.path());
  testing::copy_fixture_file(mfc == Mfc::WithBothImports
                                 ? fixtures / "mfc71.dll"
                                 : fixtures / "without-create-import" / "mfc71.dll",
                             folder.path());
  if (with_runtime) testing::copy_fixture_file(fixtures / "d3d8.dll", folder.path());

  const auto record = folder / "record.txt";
  GameRun result;
  result.run = testing::run_fixture_program(
      folder / exe_name, L"",
      {L"VORLA_TEST_RECORD=" + record.wstring()});
  result.record_exists = std::filesystem::exists(record);
  if (result.record_exists) result.record = testing::read_file(record);
  return result;
}

// The key=value pairs of the output line that starts with `prefix` + " ".
std::map<std::string, std::string> line_values(const std::string& output,
                                               const std::string& prefix) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(prefix + " ", 0) != 0) continue;
    std::map<std::string, std::string> values;
    std::istringstream words(line.substr(prefix.size() + 1));
    std::string word;
    while (words >> word) {
      const size_t equals = word.find('=');
      if (equals != std::string::npos) values[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return values;
  }
  ADD_FAILURE() << "no line starting with '" << prefix << "' in:\n" << output;
  return {};
}

std::map<std::string, std::string> status_after(const GameRun& game, const std::string& step) {
  return line_values(game.run.output, "status " + step);
}

// The status before the game window exists: nothing recorded about it.
void expect_no_game_window(const std::map<std::string, std::string>& status) {
  EXPECT_EQ(status.at("window"), "0");
  EXPECT_EQ(status.at("awareness"), "-1");
  EXPECT_EQ(status.at("dpi"), "0");
  EXPECT_EQ(status.at("context"), "0");
}

TEST(GameWindowHooks, GameHostRunsStartupBeforeRegistrationAndCreatesAwareGameWindow) {
  const GameRun game = run_game("maxpayne2.exe");
  ASSERT_EQ(game.run.exit_code, 0u) << game.run.output;
  const std::string& out = game.run.output;

  const auto attach = status_after(game, "attach");
  EXPECT_EQ(attach.at("size"), "36");
  EXPECT_EQ(attach.at("version"), "1");
  EXPECT_EQ(attach.at("hooks"), "1");
  EXPECT_EQ(attach.at("error"), "0");
  EXPECT_EQ(attach.at("atom"), "0");
  expect_no_game_window(attach);

  // One call of the runtime's startup export, made before the class existed.
  EXPECT_EQ(game.record, "prepare class_registered=0\n");

  const std::string atom = line_values(out, "registered").at("atom");
  EXPECT_NE(atom, "0");
  const auto registered = status_after(game, "registered");
  EXPECT_EQ(registered.at("atom"), atom);
  expect_no_game_window(registered);

  // The class atom from another instance, and a child of the game's class,
  // are not the game window: the record stays as it was.
  expect_no_game_window(status_after(game, "other_instance"));
  EXPECT_EQ(status_after(game, "other_instance").at("error"), "0");
  EXPECT_EQ(line_values(out, "child").at("created"), "1");
  EXPECT_EQ(line_values(out, "child").at("sysmenu"), "0");
  expect_no_game_window(status_after(game, "child"));

  const auto created = line_values(out, "game");
  ASSERT_EQ(created.at("created"), "1");
  EXPECT_EQ(created.at("sysmenu"), "1") << "the game window gains a system menu";
  const auto final_status = status_after(game, "game");
  EXPECT_EQ(final_status.at("window"), created.at("window"));
  EXPECT_NE(final_status.at("awareness"), "-1");
  EXPECT_NE(final_status.at("dpi"), "0");
  // Where the system refuses the per-monitor (v2) thread context (older
  // Wine does), the window is still created and the refusal is reported.
  if (line_values(out, "platform").at("per_monitor_v2") == "1") {
    EXPECT_EQ(final_status.at("context"), "1");
    EXPECT_EQ(final_status.at("awareness"), "2");
    EXPECT_EQ(final_status.at("error"), "0");
  } else {
    EXPECT_EQ(final_status.at("context"), "0");
    EXPECT_EQ(final_status.at("error"), "5023");
  }

  // The class and the window carry the executable's icon.
  const auto icons = line_values(out, "icons");
  ASSERT_EQ(icons.at("host"), "1");
  EXPECT_EQ(icons.at("class"), "1");
  EXPECT_EQ(icons.at("window_big"), "1");
  EXPECT_EQ(icons.at("window_small"), "1");

  const auto wrong_size = line_values(out, "wrong_size");
  EXPECT_EQ(wrong_size.at("answer"), "0");
  EXPECT_EQ(wrong_size.at("written"), "0");
}

TEST(GameWindowHooks, HooksChangeNeitherResultsNorLastErrorsOfTheGame) {
  const GameRun hooked = run_game("maxpayne2.exe");
  const GameRun plain = run_game("other.exe");
  ASSERT_EQ(hooked.run.exit_code, 0u) << hooked.run.output;
  ASSERT_EQ(plain.run.exit_code, 0u) << plain.run.output;
  EXPECT_EQ(status_after(hooked, "attach").at("hooks"), "1");

  for (const char* step : {"registered", "other_instance"}) {
    SCOPED_TRACE(step);
    const auto a = line_values(hooked.run.output, step);
    const auto b = line_values(plain.run.output, step);
    EXPECT_EQ(a.at("last_error"), b.at("last_error"));
    EXPECT_EQ(a.count("created") ? a.at("created") : "", b.count("created") ? b.at("created") : "");
  }
  const auto hooked_game = line_values(hooked.run.output, "game");
  const auto plain_game = line_values(plain.run.output, "game");
  EXPECT_EQ(hooked_game.at("created"), plain_game.at("created"));
  EXPECT_EQ(hooked_game.at("last_error"), plain_game.at("last_error"));
  EXPECT_EQ(plain_game.at("sysmenu"), "0") << "only the hook adds the system menu";
  EXPECT_EQ(line_values(plain.run.output, "icons").at("class"), "0")
      << "only the hook gives the class an icon";
}

TEST(GameWindowHooks, OnlyTheGameExecutableNameGetsHooks) {
  struct Case {
    const char* exe_name;
    bool hooked;
  };
  constexpr Case kCases[] = {
      {"MAXPAYNE2.EXE", true},
      {"maxpayne2_launcher.exe", false},
      {"other.exe", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.exe_name);
    const GameRun game = run_game(c.exe_name);
    ASSERT_EQ(game.run.exit_code, 0u) << game.run.output;
    const auto attach = status_after(game, "attach");
    EXPECT_EQ(attach.at("hooks"), c.hooked ? "1" : "0");
    EXPECT_EQ(attach.at("error"), "0");
    EXPECT_EQ(game.record, c.hooked ? "prepare class_registered=0\n" : "");
    const auto final_status = status_after(game, "game");
    if (c.hooked) {
      EXPECT_NE(final_status.at("window"), "0");
      EXPECT_NE(status_after(game, "registered").at("atom"), "0");
    } else {
      EXPECT_EQ(status_after(game, "registered").at("atom"), "0");
      expect_no_game_window(final_status);
    }
  }
}

TEST(GameWindowHooks, MissingImportSlotInstallsNothingAndReportsError127) {
  const GameRun game = run_game("maxpayne2.exe", Mfc::WithoutCreateWindowImport);
  ASSERT_EQ(game.run.exit_code, 0u) << game.run.output;
  const auto attach = status_after(game, "attach");
  EXPECT_EQ(attach.at("hooks"), "0");
  EXPECT_EQ(attach.at("error"), "127");
  EXPECT_FALSE(game.record_exists) << "no startup call without hooks";
  EXPECT_NE(line_values(game.run.output, "registered").at("atom"), "0");
}

TEST(GameWindowHooks, MissingRuntimeLeavesRegistrationAndWindowAlone) {
  const GameRun game = run_game("maxpayne2.exe", Mfc::WithBothImports, /*with_runtime=*/false);
  ASSERT_EQ(game.run.exit_code, 0u) << game.run.output;
  EXPECT_FALSE(game.record_exists);
  EXPECT_NE(line_values(game.run.output, "registered").at("atom"), "0");
  EXPECT_EQ(line_values(game.run.output, "game").at("created"), "1");
  EXPECT_EQ(line_values(game.run.output, "game").at("sysmenu"), "1");
  EXPECT_NE(status_after(game, "game").at("window"), "0");
}

}  // namespace
}  // namespace vorla::bootstrap
