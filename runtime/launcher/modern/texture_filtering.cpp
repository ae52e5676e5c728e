// The texture filtering choice the launcher adds over the game's own list:
// the game's two values and the runtime's anisotropic level, kept in a
// hidden list and saved as [Visuals] AnisotropicFiltering.

#include <windows.h>

#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/launcher/host_description.h"
#include "runtime/launcher/modern/control_operations.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "runtime/launcher/modern/modern_launcher.h"
#include "runtime/launcher/owner/owner_texts.h"

namespace vorla::launcher {
namespace {

HWND game_filtering_control(const LauncherContext& context) {
  if (!context.original_settings_dialog) return nullptr;
  return GetDlgItem(context.original_settings_dialog, static_cast<int>(launcher_host_description().filtering_control));
}

intptr_t value_of(int32_t choice) { return launcher_host_description().filtering_values[choice]; }

bool has_anisotropic_row(HWND game) { return find_combo_row_by_data(game, value_of(2)) >= 0; }

intptr_t selected_data(HWND game) {
  const LRESULT row = SendMessageW(game, CB_GETCURSEL, 0, 0);
  return row < 0 ? -1 : static_cast<intptr_t>(SendMessageW(game, CB_GETITEMDATA, static_cast<WPARAM>(row), 0));
}

int shown_choice(const LauncherContext& context) {
  return static_cast<int>(SendMessageW(context.filtering_combo, CB_GETCURSEL, 0, 0));
}

// What the hidden list shows for the game's selection: the second game value
// stays anisotropic when the game has no such row and the launcher chose it.
int hidden_choice_for_game(const LauncherContext& context, HWND game) {
  const intptr_t value = selected_data(game);
  if (value == value_of(2)) return 2;
  if (value == value_of(1)) return !has_anisotropic_row(game) && shown_choice(context) == 2 ? 2 : 1;
  return 0;
}

}  // namespace

void create_hidden_filtering_choice(LauncherContext& context) {
  const HWND game = game_filtering_control(context);
  const int first = find_combo_row_by_data(game, value_of(0));
  const int second = find_combo_row_by_data(game, value_of(1));
  if (!window_class_equals_nocase(game, L"ComboBox") || first < 0 || second < 0) {
    log_message(LogLevel::Info, "Launcher: texture filtering item data unrecognized; original choices retained");
    return;
  }
  context.filtering_combo = CreateWindowExW(0, L"COMBOBOX", L"", WS_CHILD | CBS_DROPDOWNLIST, 0, 0, 1, 1,
                                            context.own_window,
                                            reinterpret_cast<HMENU>(static_cast<intptr_t>(kFilteringList)),
                                            GetModuleHandleW(nullptr), nullptr);
  if (!context.filtering_combo) return;
  for (const std::wstring& text : {combo_row_display_text(game, first), combo_row_display_text(game, second),
                                   std::wstring(localized(L"Anisotropic", L"Анизотропная"))})
    SendMessageW(context.filtering_combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  SendMessageW(context.filtering_combo, CB_SETCURSEL, 0, 0);
  sync_hidden_filtering_choice(context);
}

void sync_hidden_filtering_choice(LauncherContext& context) {
  const HWND game = game_filtering_control(context);
  if (!context.filtering_combo || !game) return;
  SendMessageW(context.filtering_combo, CB_SETCURSEL, static_cast<WPARAM>(hidden_choice_for_game(context, game)), 0);
  EnableWindow(context.filtering_combo, IsWindowEnabled(game));
}

void sync_texture_filtering_choice(LauncherContext& context) {
  if (context.filtering_apply_running) return;
  context.current_filtering = read_texture_filtering_choice(context);
  if (context.filtering_combo && context.current_filtering >= 0)
    SendMessageW(context.filtering_combo, CB_SETCURSEL, static_cast<WPARAM>(context.current_filtering), 0);
  clear_filtering_substitutions(context);
}

int read_texture_filtering_choice(const LauncherContext& context) {
  const HWND game = game_filtering_control(context);
  if (!context.filtering_combo) return read_filtering_option_group(context);
  if (!game) return -1;
  const intptr_t value = selected_data(game);
  for (int32_t choice = 2; choice >= 0; --choice)
    if (value == value_of(choice)) return choice;
  return -1;
}

void select_game_filtering_row(LauncherContext& context, int32_t choice) {
  const HWND game = game_filtering_control(context);
  int row = find_combo_row_by_data(game, value_of(choice));
  if (row < 0 && choice == 2) row = find_combo_row_by_data(game, value_of(1));
  if (row < 0) return;
  if (SendMessageW(game, CB_GETCURSEL, 0, 0) != row) select_combo_row_and_notify(game, row);
}

void apply_texture_filtering_choice(LauncherContext& context) {
  const HWND game = game_filtering_control(context);
  if (!context.original_settings_dialog || context.filtering_apply_running || context.current_filtering < 0) return;
  if (!context.filtering_combo) {
    context.filtering_apply_running = 1;
    apply_filtering_option_group(context, context.current_filtering);
    context.filtering_apply_running = 0;
    return;
  }
  if (!game || !IsWindowEnabled(game)) return;
  context.filtering_apply_running = 1;
  select_game_filtering_row(context, context.current_filtering);
  SendMessageW(context.filtering_combo, CB_SETCURSEL, static_cast<WPARAM>(context.current_filtering), 0);
  sync_hidden_filtering_choice(context);
  context.filtering_apply_running = 0;
}

void admit_texture_filtering(LauncherContext& context) {
  if (context.filtering_admitted) return;
  context.filtering_admitted = 1;
  if (read_setting_int(L"Visuals", L"AnisotropicFiltering", 0) != 0) context.requested_filtering = 2;
  if (context.requested_filtering < 0) context.requested_filtering = read_texture_filtering_choice(context);
  context.current_filtering = context.filtering_staged ? context.staged_filtering : context.requested_filtering;
  context.filtering_at_save = -1;
  context.anisotropic_at_save = 0;
  context.filtering_save_pending = 0;
  apply_texture_filtering_choice(context);
  log_message(LogLevel::Debug, "Launcher filtering admission: requested=%d effective=%d", context.current_filtering,
              read_texture_filtering_choice(context));
}

void note_filtering_at_save(LauncherContext& context) {
  const HWND game = game_filtering_control(context);
  if (!context.filtering_combo) {
    const int group = filtering_option_group(context);
    if (group < 0) return;
    const OptionGroupMirror& mirror = context.option_mirrors[static_cast<size_t>(group)];
    context.filtering_at_save = context.current_filtering;
    context.anisotropic_at_save =
        static_cast<int>(SendMessageW(mirror.control, CB_GETCURSEL, 0, 0)) == mirror.group->preferred ? 1 : 0;
    context.filtering_save_pending = context.filtering_at_save >= 0 ? 1 : 0;
    return;
  }
  if (!game) return;
  const int shown = hidden_choice_for_game(context, game);
  SendMessageW(context.filtering_combo, CB_SETCURSEL, static_cast<WPARAM>(shown), 0);
  EnableWindow(context.filtering_combo, IsWindowEnabled(game));
  context.filtering_at_save = context.current_filtering;
  context.anisotropic_at_save = !has_anisotropic_row(game) && shown == 2 ? 1 : 0;
  context.filtering_save_pending = context.filtering_at_save >= 0 ? 1 : 0;
}

void revert_filtering_choice(LauncherContext& context) {
  context.current_filtering = context.filtering_staged ? context.staged_filtering : context.requested_filtering;
  context.filtering_at_save = -1;
  context.anisotropic_at_save = 0;
  context.filtering_save_pending = 0;
}

bool save_texture_filtering(LauncherContext& context, int32_t choice, uint32_t maximum) {
  if (save_shared_setting(L"Visuals", L"AnisotropicFiltering", (maximum & 0xFF) ? L"1" : L"0")) {
    context.filtering_staged = 0;
    context.staged_filtering = -1;
    context.staged_filtering_maximum = maximum;
    context.requested_filtering = choice;
    log_message(LogLevel::Debug, "Launcher: texture filtering saved anisotropic_maximum=%d requested=%d",
                static_cast<int>(maximum & 0xFF), choice);
    return true;
  }
  context.filtering_staged = 1;
  context.staged_filtering = choice;
  context.staged_filtering_maximum = maximum;
  context.current_filtering = choice;
  context.play_pending = 0;
  context.status_text = owner_text(OwnerText::kCouldNotSaveFiltering);
  log_message(LogLevel::Error, "Launcher: texture filtering Save failed after native retirement; Play withheld");
  return false;
}

}  // namespace vorla::launcher
