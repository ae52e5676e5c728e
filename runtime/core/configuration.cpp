// Locating the settings file and the diagnostics folder, and the cached flags.

#include <windows.h>

#include <atomic>
#include <string>

#include "runtime/core/bootstrap_configuration.h"
#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/path_utils.h"
#include "runtime/core/settings.h"

namespace vorla {
namespace {

// Room for the longest path Windows handles, 32767 characters, and its terminator.
constexpr DWORD kModulePathChars = 32768;

// Atomic so that readers on other threads need no lock. The initial values are the ones in force
// until the settings are read, and stay so when the module path can't be found.
struct CachedFlags {
  std::atomic<bool> distinct_monitor_names{true};
  std::atomic<bool> capture_shaders{false};
  std::atomic<bool> trace_on_create{false};
  std::atomic<bool> artwork_aspect{true};
  std::atomic<bool> world_aspect{true};
  std::atomic<bool> disable_cutscene_letterbox{false};
};
CachedFlags g_flags;

// A folder that happens to have this name doesn't count as a file.
bool file_exists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool directory_exists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates `folder` and every missing parent.
bool create_folder_tree(const std::wstring& folder) {
  if (directory_exists(folder)) return true;
  const std::wstring parent = parent_folder(folder);
  // Parents come first, since CreateDirectoryW makes only the last component: for D:\a\b it makes
  // D:\a, then b. An empty parent, or one equal to the folder itself, ends the recursion at the
  // root.
  if (!parent.empty() && parent != folder && !create_folder_tree(parent)) return false;
  // The name may have appeared since the check above, made by another process, or may belong to a
  // plain file. The second check accepts the first case and refuses the other.
  return CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS
             ? directory_exists(folder)
             : false;
}

// Prefers the current name and takes the legacy one only when the current file is absent. With
// neither present it still returns the current path, so the result need not exist.
std::wstring choose_settings_file(const std::wstring& folder) {
  const std::wstring current = join_path(folder, L"VORLA.ini");
  if (file_exists(current)) return current;
  const std::wstring legacy = join_path(folder, L"Ostrapel.ini");
  if (file_exists(legacy)) return legacy;
  return current;
}

// Empty when the file or the key is missing; the caller then picks the default folder.
std::wstring read_output_directory(const std::wstring& settings_file) {
  std::wstring value(kModulePathChars, L'\0');
  const DWORD length = GetPrivateProfileStringW(L"Diagnostics", L"OutputDirectory", L"",
                                                value.data(), kModulePathChars,
                                                settings_file.c_str());
  // The returned length excludes the terminator, so this cuts the buffer to the text itself.
  value.resize(length);
  return value;
}

// Keeps the settings file in use but configures the log without a file or folder. The error is
// logged after that, so it goes through the new set-up.
bool disable_diagnostics_output(const std::wstring& settings_file) {
  const bool configured = configure_logging(settings_file.c_str(), nullptr, nullptr);
  log_message(LogLevel::Error,
              "Diagnostics output disabled: an accessible absolute directory is required");
  return configured;
}

// The flag is tested first, so a disabled feature skips the process check, which fetches the image
// path each time. Relaxed order is enough because no other data depends on the flag.
bool in_game(const std::atomic<bool>& flag) {
  return flag.load(std::memory_order_relaxed) && is_game_host_process();
}

}  // namespace

bool load_bootstrap_configuration(HMODULE runtime_module) {
  std::wstring module_path(kModulePathChars, L'\0');
  const DWORD length = GetModuleFileNameW(runtime_module, module_path.data(), kModulePathChars);
  // A length equal to the buffer size means the path was cut short, and a cut path would lead to
  // the wrong folder.
  if (length == 0 || length >= kModulePathChars) return false;
  module_path.resize(length);

  const std::wstring module_folder = parent_folder(module_path);
  const std::wstring settings_file = choose_settings_file(module_folder);

  std::wstring folder = read_output_directory(settings_file);
  if (folder.empty()) folder = join_path(join_path(module_folder, L"VORLA"), L"Diagnostics");

  bool configured = false;
  // A relative folder would depend on the process's current directory, so it's refused before
  // anything is created.
  if (!is_absolute_path(folder) || !create_folder_tree(folder)) {
    configured = disable_diagnostics_output(settings_file);
  } else {
    const std::wstring log_file = join_path(folder, L"VORLA.log");
    // If configuring with a log file fails, a second attempt without one can still take the
    // settings file.
    configured = configure_logging(settings_file.c_str(), log_file.c_str(), folder.c_str()) ||
                 disable_diagnostics_output(settings_file);
  }

  // The reads below name no file, so they have to follow configure_logging, which is given its
  // path. Any non-zero number turns a flag on.
  g_flags.distinct_monitor_names = read_setting_int(L"Display", L"DistinctMonitorNames", 1) != 0;
  g_flags.capture_shaders = read_setting_int(L"Diagnostics", L"CaptureShaders", 0) != 0;
  g_flags.trace_on_create = read_setting_int(L"Diagnostics", L"TraceOnCreate", 0) != 0;
  g_flags.artwork_aspect = read_setting_int(L"Visuals", L"ArtworkAspect", 1) != 0;
  g_flags.world_aspect = read_setting_int(L"Visuals", L"WorldAspect", 1) != 0;
  g_flags.disable_cutscene_letterbox =
      read_setting_int(L"Visuals", L"DisableCutsceneLetterbox", 0) != 0;
  return configured;
}

// Compares the file name of the process's executable, ignoring case. A path that doesn't fit in
// 260 characters counts as not the game.
bool is_game_host_process() {
  wchar_t image[260];
  const DWORD length = GetModuleFileNameW(nullptr, image, 260);
  if (length == 0 || length >= 260) return false;
  const wchar_t* name = image;
  for (const wchar_t* c = image; *c; ++c) {
    // Ends up just past the last backslash: C:\Games\MaxPayne2.exe leaves MaxPayne2.exe.
    if (*c == L'\\') name = c + 1;
  }
  return CompareStringOrdinal(name, -1, L"maxpayne2.exe", -1, TRUE) == CSTR_EQUAL;
}

bool distinct_monitor_names_enabled() { return g_flags.distinct_monitor_names.load(); }
bool capture_shaders_enabled() { return g_flags.capture_shaders.load(); }
bool trace_on_create_enabled() { return g_flags.trace_on_create.load(); }
// This and the next two answer true only inside the game's process, whatever the settings say; the
// three above apply to any process that loaded the settings.
bool artwork_aspect_enabled() { return in_game(g_flags.artwork_aspect); }
bool world_aspect_enabled() { return in_game(g_flags.world_aspect); }
bool cutscene_letterbox_disabled() { return in_game(g_flags.disable_cutscene_letterbox); }

// Writes the setting first and updates the cached flag only on success, so a failed save leaves
// the running behaviour as it was.
bool save_disable_cutscene_letterbox(bool disabled) {
  if (!save_shared_setting(L"Visuals", L"DisableCutsceneLetterbox", disabled ? L"1" : L"0"))
    return false;
  g_flags.disable_cutscene_letterbox = disabled;
  return true;
}

}  // namespace vorla
