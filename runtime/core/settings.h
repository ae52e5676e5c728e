#pragma once
// The configuration file (VORLA.ini beside the runtime): readers with the
// default at the call site, the one locked writer, and the flags cached at
// initialisation for hot paths.

#include <string>

namespace vorla {

// Read from settings_file_path() at each call; the default when the file,
// the section or the key is missing, or when no settings file is known.
int read_setting_int(const wchar_t* section, const wchar_t* key, int default_value);
std::wstring read_setting_string(const wchar_t* section, const wchar_t* key,
                                 const wchar_t* default_value);

// The only writer of the settings file (with set_log_level, under the same
// lock). Logs one ERROR line when the value could not be saved.
bool save_shared_setting(const wchar_t* section, const wchar_t* key, const wchar_t* value);

// Whether the process image is "maxpayne2.exe" (any case).
bool is_game_host_process();

// Cached by load_bootstrap_configuration.
bool distinct_monitor_names_enabled();
bool capture_shaders_enabled();
bool trace_on_create_enabled();
bool artwork_aspect_enabled();       // only in the game's process
bool world_aspect_enabled();         // only in the game's process
bool cutscene_letterbox_disabled();  // only in the game's process

// Saves [Visuals] DisableCutsceneLetterbox; the cached flag follows only a
// successful save.
bool save_disable_cutscene_letterbox(bool disabled);

// [Overhaul] SkipStartupMovies as last read: the startup-movie option reads
// it, and whoever saves the key reads it again.
bool skip_startup_movies_option();
void refresh_skip_startup_movies_option();

}  // namespace vorla
