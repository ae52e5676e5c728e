#pragma once
// The launcher's configuration owner on the game's main thread, as its own
// units see one another: the one live context, the host record it reads, the
// step and the actions, retirement, and the owner window. The startup
// session's view of it is launcher_configuration.h.

#include <windows.h>

#include <cstdint>
#include <string>

#include "runtime/launcher/host_description.h"
#include "runtime/launcher/launcher_context.h"
#include "runtime/launcher/startup/host_presentation.h"
#include "runtime/launcher/startup/settings_snapshot.h"

namespace vorla::launcher {

inline constexpr UINT_PTR kOwnerTimerId = 27986;
inline constexpr UINT kOwnerTimerMs = 33;
inline constexpr UINT kResyncLauncherMessage = 0x8521;
inline constexpr UINT kPlayMessage = 0x8522;
inline constexpr UINT kOriginalSaveReportMessage = 0x8523;
inline constexpr UINT kFinishRetirementMessage = 0x8524;

// The live context when it has a configuration owned by the calling thread.
LauncherContext* owned_launcher_context();

// The host record the owner reads (a test may put another in its place).
const LauncherHostDescription& owner_host_description();

// One step: hand over snapshots, take and apply one host action, carry Play.
void run_launcher_cpu_step(LauncherContext& context);
// Applies one action taken from the bridge; an action result code.
uint8_t apply_host_action(LauncherContext& context, const startup::HostAction& action,
                          const startup::Snapshot& current);
void apply_launcher_play(LauncherContext& context);
void quit_launcher_configuration(LauncherContext& context);
// The first half of retirement: marks the configuration finished, closes the
// host and, once nothing is attached or running, asks the owner window to
// finish.
void begin_launcher_retirement(LauncherContext& context);
void close_launcher_projection(LauncherContext& context, uint8_t code);
void republish_launcher_snapshot(LauncherContext& context);
// Withholds Play under `bit` with `text` as the notice; answers 4.
uint8_t refuse_settings_persistence(LauncherContext& context, const std::wstring& text, uint8_t bit);

// The texts the host window shows, in the interface language.
startup::host::Presentation build_host_presentation();

LRESULT CALLBACK launcher_owner_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Writes the refusal line of a configuration start; answers 0.
uint8_t log_cpu_startup_refusal(uint32_t stage, uint32_t category, uint32_t code, uint32_t win32_valid,
                                unsigned long win32);

}  // namespace vorla::launcher
