#pragma once
// The stand-in game installed as a user installs it: maxpayne2.exe and a
// stand-in mfc71.dll with the real bootstrap as winmm.dll and the real
// runtime as d3d8.dll, copied into a scratch folder with the given
// VORLA.ini, then run as a process of its own.

#include <windows.h>

#include <string>

#include "tests/support/scratch.h"

namespace vorla::startup::testing {

struct GameRun {
  DWORD exit_code = 0;
  std::string output;
  std::string log;
};

class GameProcess {
 public:
  // Installs into `folder` and starts the game with `arguments`; the test
  // fails when it could not start.
  GameProcess(const vorla::testing::ScratchFolder& folder, const std::string& settings,
              const std::wstring& arguments = L"");
  // A game still running is ended.
  ~GameProcess();
  GameProcess(const GameProcess&) = delete;
  GameProcess& operator=(const GameProcess&) = delete;

  DWORD id() const { return process_.dwProcessId; }
  bool running() const;
  // The runtime's log so far.
  std::string log() const;
  // Waits until the game ends (two minutes at most) and reads what it left.
  GameRun finish();

 private:
  std::filesystem::path folder_;
  PROCESS_INFORMATION process_{};
};

// Installs, runs the game to its end and reads what it left.
GameRun run_game(const vorla::testing::ScratchFolder& folder, const std::string& settings);

}  // namespace vorla::startup::testing
