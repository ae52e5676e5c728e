#pragma once
// The launcher's one live context and, in configuration mode, the
// configuration it owns: their members, their creation and the order in
// which they let go of windows, window classes, fonts and strings. Members
// whose types arrive with later parts of the launcher (the settings window's
// handle, page rows and control bindings) join these records, in their
// place in the order, when those parts do.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/launcher/canvas/fitted_fonts.h"
#include "runtime/launcher/canvas/launcher_canvas.h"
#include "runtime/launcher/launcher_configuration.h"
#include "runtime/launcher/startup/cpu_host.h"
#include "runtime/launcher/modern/page_row.h"
#include "runtime/launcher/startup/settings_backend.h"
#include "runtime/launcher/startup/settings_bridge.h"
#include "runtime/launcher/startup/settings_snapshot.h"

namespace vorla::launcher {

// Bits of the pending-request word.
inline constexpr uint16_t kGameDialogBound = 1;  // the selection is bound to the game's dialog
inline constexpr uint16_t kRendererApplied = 2;  // and applied to the embedded settings dialog

// Save-failure bits; each withholds Play until a later save of its kind.
inline constexpr uint8_t kGameSettingSaveFailed = 1;
inline constexpr uint8_t kGraphicsRequestSaveFailed = 2;
inline constexpr uint8_t kOriginalSettingsSaveFailed = 4;

// How an edit of a mirrored row reaches the game's dialogs: the row's key
// and the control (none for a row that only carries an action) it mirrors.
struct NativeBinding {
  uint8_t group = 0;
  uint32_t id = 0;
  HWND__* control = nullptr;
  uint32_t kind = kRowChoice;
  uint32_t action = 0;
  int32_t page = 0;
};

struct LauncherConfiguration {
  uint32_t owner_thread = 0;
  std::function<void()> step_callback;
  uint64_t epoch = 0;
  GraphicsSelection selection;
  GraphicsStatusRecord graphics_status;
  std::vector<OsDisplayRecord> os_displays;
  std::unique_ptr<startup::SettingsBackend> settings_backend;  // none in native-controls mode
  uint8_t result = 0;  // 0 pending, 1 Play, 2 cancelled
  std::shared_ptr<startup::Bridge> bridge;
  startup::host::Window host_window;
  std::shared_ptr<const startup::Snapshot> pending_snapshot;
  uint64_t pending_serial = 0;  // the action the pending snapshot answers; 0 none
  std::shared_ptr<const startup::Snapshot> current_snapshot;
  uint64_t snapshot_counter = 0;
  uint64_t answered_serial = 0;
  uint64_t deferred_serial = 0;
  uint8_t last_result = 0;
  uint8_t save_failures = 0;
  uint8_t vsync_backend = 1;  // the renderer whose choices the VSync list holds
  int32_t busy_count = 0;
  uint8_t save_in_progress = 0;
  uint8_t snapshot_dirty = 1;
  uint8_t graphics_pending = 1;
  uint8_t quit_requested = 0;
  uint8_t renderer_apply_in_progress = 0;
  uint8_t play_requested = 0;
  uint8_t play_forwarded = 0;
  uint8_t projection_closed = 0;
  uint8_t presentation_refresh_pending = 0;
  uint8_t step_running = 0;
  uint8_t step_callback_running = 0;
  uint8_t finished = 0;
  uint8_t refresh_deferred = 0;
  uint16_t pending_request_state = 0;
  // Game-dialog mode: every build rebuilds both. The rows of pages 1 and 2
  // stay cached while the original settings dialog is closed.
  std::vector<NativeBinding> native_bindings;
  std::vector<startup::SnapshotRow> cached_rows;
};

struct PressPulse {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  float intensity = 0.0f;
};

struct LauncherContext {
  using CreateCompatibleDcFn = CanvasAllocators::CreateCompatibleDcFn;
  using CreateCompatibleBitmapFn = CanvasAllocators::CreateCompatibleBitmapFn;
  using SelectObjectFn = CanvasAllocators::SelectObjectFn;

  LauncherContext();
  ~LauncherContext();
  LauncherContext(const LauncherContext&) = delete;
  LauncherContext& operator=(const LauncherContext&) = delete;

  std::unique_ptr<LauncherConfiguration> configuration;  // none in modern mode
  uint16_t owner_class_atom = 0;
  CreateCompatibleDcFn create_compatible_dc = nullptr;
  CreateCompatibleBitmapFn create_compatible_bitmap = nullptr;
  SelectObjectFn select_object = nullptr;
  std::wstring tooltip_text;
  PressPulse press_pulse;
  std::vector<void*> memory_fonts;  // handles from AddFontMemResourceEx
  HWND__* game_dialog = nullptr;
  HWND__* own_window = nullptr;
  HWND__* embedded_settings_dialog = nullptr;
  HWND__* original_settings_dialog = nullptr;
  HWND__* gpu_combo = nullptr;
  HWND__* filtering_combo = nullptr;
  HWND__* resolution_combo = nullptr;
  HWND__* api_combo = nullptr;
  int32_t current_page = 0;
  int32_t original_settings_phase = 0;
  // Counts the Saves posted to the original settings dialog (-1: none yet),
  // so that a late report of an earlier Save never matches the current one.
  int32_t original_save_sequence = -1;
  uint8_t play_after_save = 0;
  uint8_t vulkan_selected = 0;
  std::array<int32_t, 2> remembered_vsync_rows{-1, -1};  // per renderer
  int32_t requested_filtering = -1;
  int32_t current_filtering = -1;
  int32_t filtering_at_save = -1;
  int32_t staged_filtering = -1;
  std::vector<std::wstring> gpu_identifiers;  // "auto" first
  std::vector<std::wstring> dropdown_texts;
  int32_t open_dropdown = -1;
  int32_t hovered_row = -1;
  int32_t scroll_offset = 0;
  uint8_t game_dialog_imported = 0;
  uint8_t dialog_import_running = 0;
  uint8_t file_font_1_registered = 0;
  uint8_t file_font_2_registered = 0;
  uint8_t embedded_title_font_registered = 0;
  uint8_t cancel_posted = 0;
  float dpi_scale = 1.0f;
  std::array<HFONT__*, 6> fonts{};
  FittedFonts fitted_fonts;  // smaller sizes of `fonts` for lines that do not fit
  std::wstring font_path_1;
  std::wstring font_path_2;
  std::wstring status_text;
  uint8_t language_saved = 1;
  uint8_t focus_cues = 0;
  uint64_t animation_clock = 0;  // milliseconds; 0 while idle
  int32_t hot_element = -1;
  std::array<float, 19> hover_animation{};
  // The modern launcher's pages.
  std::vector<PageRow> page_rows;
  int32_t focused_row = 0;
  int32_t dropdown_first = 0;
  uint8_t typing = 0;  // the next digit replaces the focused number's text
  uint8_t play_pending = 0;
  uint8_t cancel_pending = 0;
  std::vector<int32_t> resolution_rows;  // hidden resolution row -> game mode row
  uint32_t staged_filtering_maximum = 0;  // low byte: anisotropic
  uint8_t filtering_staged = 0;
  uint8_t filtering_admitted = 0;
  uint8_t filtering_apply_running = 0;
  uint8_t filtering_save_pending = 0;
  uint8_t anisotropic_at_save = 0;
  std::vector<OptionGroupMirror> option_mirrors;  // while the original settings are attached
};

// A new context with its defaults; throws std::bad_alloc when memory runs out.
std::unique_ptr<LauncherContext> create_launcher_context();
// Destroys the context (nothing for null).
void delete_launcher_context(std::unique_ptr<LauncherContext> context);

// The process's one live launcher context (the modern launcher's or the
// configuration owner's), or null; each keeps owning the context it made and
// names it here while it lives.
LauncherContext* current_launcher_context();
void set_current_launcher_context(LauncherContext* context);

// Ends a message handler's hold on the configuration: the last one to end
// after the configuration finished carries its retirement on.
void end_busy_section(LauncherContext* context, LauncherConfiguration* configuration);

// Runs a message handler of a dialog the configuration holds (`handle`,
// its answer returned) as a busy section, so retirement waits for it.
template <typename Handler>
auto run_busy_section(LauncherContext* context, Handler handle) {
  LauncherConfiguration* configuration = context ? context->configuration.get() : nullptr;
  if (!configuration) return handle();
  ++configuration->busy_count;
  auto answer = handle();
  end_busy_section(context, configuration);
  return answer;
}

// Writes `saved` back into the configuration's Save-in-progress flag.
void restore_save_in_progress(LauncherConfiguration* configuration, uint8_t saved);

// Replaces the status text and sets `changed` only when the text differs.
void set_status_text_if_changed(LauncherContext& context, const std::wstring& text, uint8_t& changed);

// Empties a narrow buffer in place and returns it.
char* clear_c_string(char* buffer);

}  // namespace vorla::launcher
