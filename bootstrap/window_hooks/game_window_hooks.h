#pragma once
// Redirects the game MFC runtime's RegisterClassA and CreateWindowExA, called
// through mfc71.dll's import table, so that the runtime's startup preparation
// runs before the game's window class exists, the game window is created
// per-monitor DPI aware (v2) with a system menu, and both carry the game's
// icon. The outcome is reported through fill_bootstrap_status.

namespace vorla::bootstrap {

// Replaces mfc71.dll's two import slots, once, when the process image is
// maxpayne2.exe and mfc71.dll is already loaded. Runs under the loader lock
// from the entry point, so it loads nothing. Failures are recorded as the
// hook error (127 for a missing slot, else the failed protection change's
// last error); the hooks are never removed.
void install_game_window_hooks();

// What the class hook calls before the game's class "MaxPayne2" is
// registered; null calls nothing. Set by the entry point.
using StartupCallback = void (*)();
void set_startup_callback(StartupCallback callback);

// The startup callback: starts the loading splash, loads the runtime
// (d3d8.dll) from the bootstrap's own folder and calls its
// VorlaPrepareStartupGraphics, which blocks for the whole startup session.
// Silent when the runtime or its export is missing: the game then starts
// without the early preparation.
void prepare_startup_graphics_callback();

}  // namespace vorla::bootstrap
