#pragma once
// The native launcher handoff: the user's display, mode and custom game go
// straight to the game's own startup code, which then skips its startup
// dialog. A four-site patch of the game executable, armed while the game
// thread waits in the runtime's startup preparation, calls back into the
// runtime when the game's startup runs.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorla::launcher {

// What Play hands to the game.
struct NativeLauncherSelection {
  std::wstring display_device_name;  // 1 to 128 characters
  uint32_t adapter = 0;              // the engine's adapter number, below 256
  uint32_t width = 0;                // 640 to 65535
  uint32_t height = 0;               // 480 to 65535
  uint32_t bits_per_pixel = 32;      // exactly 32
  uint32_t samples = 0;              // 0 (none) or 2 to 16
  uint8_t triple_buffering = 0;      // 1: three buffers, 0: two
  uint8_t second_video_flag = 1;     // carried for the settings backend, unused here
  std::wstring custom_game;          // empty for none
  uint64_t catalog_generation = 0;   // the discovery catalog the choice came from; never 0
};

// Arms the patch with `selection` (or gives an armed patch the new
// selection). False leaves the game untouched and `reason` saying why.
// Called on the launcher's owner thread, which is the game's startup thread.
bool begin_native_launcher_handoff(const NativeLauncherSelection& selection, std::string& reason);

// Takes the patch back while the game has not reached it; once it has, the
// handoff fails for good and the patch stays. Does nothing off the owner
// thread or with nothing armed.
void cancel_native_launcher_handoff();

// The archive file name of a custom game in the ANSI code page: a root-folder
// name, ".MP2M" appended unless it already ends so in any case; empty for
// none. False with `reason` for a name the game's resource API cannot take.
bool make_custom_game_archive_name(std::wstring_view custom_game, std::string& name,
                                   std::string& reason);

}  // namespace vorla::launcher
