// The rows of each page and the adapters that read and write the game's
// dialogs behind them.

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/launcher/host_description.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/modern/control_operations.h"
#include "runtime/launcher/modern/display_choices.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "runtime/launcher/modern/modern_launcher.h"
#include "runtime/launcher/owner/owner_texts.h"
#include "runtime/startup/display/os_display_list.h"
#include "runtime/vk/gpu_selection.h"

namespace vorla::launcher {
namespace {

// Id of the language list in the embedded settings dialog. build_page_rows finds the list by it,
// and handle_launcher_control_change recognises a change by this id together with the parent.
constexpr int kLanguageList = 27911;
constexpr int kLanguageLabelText = 14;

// Any word but the four sides reads as the centre.
DisplayPosition position_of(const std::wstring& word) {
  if (word == L"Left") return DisplayPosition::kLeft;
  if (word == L"Right") return DisplayPosition::kRight;
  if (word == L"Top") return DisplayPosition::kTop;
  if (word == L"Bottom") return DisplayPosition::kBottom;
  return DisplayPosition::kCenter;
}

// "<w> x <h> x <bits>" as the game writes its modes.
bool parse_mode_row(const std::wstring& text, uint32_t& width, uint32_t& height, uint32_t& bits) {
  // The outputs are written after all three numbers have been read, so on failure the caller's
  // values stay. "1920 x 1080 x 32" gives 1920, 1080 and 32; "1920 x 1080" is refused.
  unsigned w = 0, h = 0, b = 0;
  if (swscanf(text.c_str(), L"%u x %u x %u", &w, &h, &b) != 3) return false;
  width = w;
  height = h;
  bits = b;
  return true;
}

// Gives -1 when no row is selected. A null handle makes SendMessageW return 0, which would look
// like row 0, so build_own_page and select_native_mode test the handle first.
int selection(HWND combo) { return static_cast<int>(SendMessageW(combo, CB_GETCURSEL, 0, 0)); }
int row_count(HWND combo) { return static_cast<int>(SendMessageW(combo, CB_GETCOUNT, 0, 0)); }

// Controls that do not exist are passed as null and append_page_row drops them, so the page
// shrinks to what the game's dialog offers.
void build_start_page(std::vector<PageRow>& rows, const LauncherContext& context) {
  const LauncherHostDescription& host = launcher_host_description();
  const HWND game = context.game_dialog;
  append_page_row(rows, localized(L"Graphics API", L"Графический API"), context.api_combo, kRowChoice);
  append_page_row(rows, localized(L"Display", L"Монитор"), GetDlgItem(game, kGameAdapterList), kRowChoice);
  // The launcher's own resolution list takes the place of the game's mode list when it exists;
  // resolution_rows leads from its rows back to the game's.
  append_page_row(rows, localized(L"Resolution", L"Разрешение"),
                  context.resolution_combo ? context.resolution_combo : GetDlgItem(game, kGameModeList), kRowChoice);
  // A host without this callback is treated as if Vulkan were selected.
  if (!host.vulkan_backend_selected || host.vulkan_backend_selected())
    append_page_row(rows, localized(L"Rendering GPU", L"Графический процессор"), context.gpu_combo, kRowChoice);
  append_page_row(rows, localized(L"Custom game", L"Модификация"), GetDlgItem(game, kGameCustomGame), kRowChoice);
  append_action_row(rows, localized(L"Use native resolution", L"Родное разрешение"), kActionNativeResolution);
  // Tested here because append_action_row adds its row without looking for a control.
  if (GetDlgItem(game, kGameParentalLock))
    append_action_row(rows, localized(L"Parental lock", L"Родительский контроль"), kActionParentalLock);
}

// Whether one of the option groups shows `control` through its mirror.
bool in_option_group(const LauncherContext& context, uint32_t control) {
  // Used to keep an option from appearing twice, once through its group's mirror and once as a row
  // of its own.
  for (const OptionGroupMirror& mirror : context.option_mirrors)
    if (std::find(std::begin(mirror.group->controls), std::end(mirror.group->controls), control) !=
        std::end(mirror.group->controls))
      return true;
  return false;
}

void build_original_settings_page(std::vector<PageRow>& rows, const LauncherContext& context, int32_t page) {
  const LauncherHostDescription& host = launcher_host_description();
  for (const OptionGroupMirror& mirror : context.option_mirrors) {
    // Groups with sound_page 1 belong to page 2, those with 0 to page 1. Mirrors are listed ahead
    // of the single options.
    if (mirror.group->sound_page != (page == 2 ? 1u : 0u)) continue;
    append_page_row(rows, map_host_text(mirror.group->label), mirror.control,
                    mirror.group->kind == kOptionGroupCheckBox ? kRowCheckBox : kRowChoice);
  }
  for (uint32_t i = 0; i < host.native_option_count; ++i) {
    const NativeOptionRow& option = host.native_options[i];
    if (option.page != static_cast<uint32_t>(page) || !option.label || in_option_group(context, option.control))
      continue;
    const HWND control = GetDlgItem(context.original_settings_dialog, static_cast<int>(option.control));
    if (!control) continue;
    std::wstring label = map_host_text(option.label);
    if (option.control_type == kRowAction) label = localized(L"All game settings: ", L"Все настройки игры: ") + label;
    // The launcher's filtering list replaces the game's control on screen, while the row still
    // records the game's control id.
    const HWND shown = option.control == host.filtering_control && context.filtering_combo ? context.filtering_combo
                                                                                            : control;
    append_page_row(rows, label, shown, option.control_type, option.control);
  }
}

void build_own_page(std::vector<PageRow>& rows, const LauncherContext& context, int32_t page) {
  const LauncherHostDescription& host = launcher_host_description();
  uint32_t width = 0, height = 0, bits = 0;
  // The mode selected in the game's list is handed to the host's availability test. Without a
  // readable selection the size is 0 by 0.
  const HWND modes = GetDlgItem(context.game_dialog, kGameModeList);
  if (!parse_mode_row(read_combo_row_text(modes, modes ? selection(modes) : -1), width, height, bits))
    width = height = 0;
  // In configuration mode without a game dialog there is no selected mode to judge by, so the
  // availability test is skipped and does not hide any control.
  const bool check_availability = !context.configuration || context.game_dialog;
  for (uint32_t i = 0; i < host.own_control_count; ++i) {
    const OwnControlRow& own = host.own_controls[i];
    if (own.page != static_cast<uint32_t>(page)) continue;
    if (check_availability && host.control_available && !host.control_available(own.control, width, height)) continue;
    const wchar_t* label = host.control_label ? host.control_label(own.control) : nullptr;
    if (!label) continue;
    if (own.control_type == kRowStatic) {
      append_page_row(rows, label, nullptr, kRowStatic);
      continue;
    }
    const HWND control = GetDlgItem(context.embedded_settings_dialog, static_cast<int>(own.control));
    if (control) append_page_row(rows, label, control, own.control_type);
  }
}

}  // namespace

// Null text gives an empty string. A host without a translator, or a translator that returns null,
// leaves the text as it was.
std::wstring map_host_text(const wchar_t* text) {
  const LauncherHostDescription& host = launcher_host_description();
  if (!text) return {};
  const wchar_t* mapped = host.translate_label ? host.translate_label(text) : text;
  return mapped ? mapped : text;
}

void append_page_row(std::vector<PageRow>& rows, const std::wstring& label, HWND control, uint32_t kind,
                     uint32_t game_control) {
  // A null control adds no row, so callers can pass GetDlgItem's result untested.
  if (!control) return;
  PageRow row;
  row.label = label;
  row.control = control;
  row.kind = kind;
  row.game_control = game_control;
  rows.push_back(std::move(row));
}

// These rows have no control; activate_page_row takes that as the sign to go by the action code.
void append_action_row(std::vector<PageRow>& rows, const std::wstring& label, uint32_t action) {
  PageRow row;
  row.label = label;
  row.kind = kRowAction;
  row.action = action;
  rows.push_back(std::move(row));
}

void build_page_rows(std::vector<PageRow>& rows, const LauncherContext& context, int32_t page) {
  const LauncherHostDescription& host = launcher_host_description();
  rows.clear();
  if (page == 0) {
    build_start_page(rows, context);
  } else if (page == 1 || page == 2) {
    // Pages 1 and 2 have no option rows until the game's settings dialog is attached.
    if (context.original_settings_dialog) build_original_settings_page(rows, context, page);
  } else if (host.own_control_count != 0) {
    build_own_page(rows, context, page);
  }
  const HWND language = GetDlgItem(context.embedded_settings_dialog, kLanguageList);
  // The language row follows the rows of whichever page is built. Testing the handle here also
  // guarantees that a row was appended, so rows.back() is the language row and not the page's last
  // option.
  if (host.language_pinned && language) {
    append_page_row(rows, ui_text(kLanguageLabelText), language, kRowChoice);
    rows.back().sidebar = 1;
  }
}

std::wstring combo_row_display_text(HWND combo, int row) {
  const LauncherContext* context = current_launcher_context();
  // Rows of the game's display list are described from the launcher's display data. A row without
  // such data falls through to the game's own text.
  if (context && context->game_dialog && combo == GetDlgItem(context->game_dialog, kGameAdapterList)) {
    if (const DisplayChoice* choice = display_choice_for_row(combo, row)) {
      if (choice->position_word.empty()) return choice->label;
      return ::vorla::startup::os_display_label(choice->display_number, position_of(choice->position_word),
                                                current_ui_language());
    }
  }
  return map_host_text(read_combo_row_text(combo, row).c_str());
}

// Steps with wrap-around and returns the row without selecting it. An empty list, or one with no
// available row, returns the current selection, which may be -1.
int step_combo_row(HWND combo, int direction) {
  const int count = row_count(combo);
  const int current = selection(combo);
  if (count <= 0) return current;
  // Only the options an option group's mirror marks unavailable are passed.
  const LauncherContext* context = current_launcher_context();
  // With nothing selected, the start is set so that the first step forward lands on row 0 and the
  // first step back on the last row.
  int row = current < 0 ? (direction > 0 ? -1 : 0) : current;
  for (int tried = 0; tried < count; ++tried) {
    // The added count keeps the remainder from going negative. With 5 rows, one step back from 0
    // gives (-1 % 5 + 5) % 5 = 4, and one step forward from 4 gives 0.
    row = ((row + direction) % count + count) % count;
    if (!context || option_row_available(*context, combo, row)) return row;
  }
  return current;
}

void step_track_bar(LauncherContext& context, HWND track_bar, int direction) {
  const LRESULT minimum = SendMessageW(track_bar, TBM_GETRANGEMIN, 0, 0);
  const LRESULT maximum = SendMessageW(track_bar, TBM_GETRANGEMAX, 0, 0);
  // One step is a twentieth of the range but at least 1: a range of 0 to 100 moves by 5, a range
  // of 0 to 10 by 1. The clamp below stops 98 + 5 at 100.
  const LRESULT step = std::max<LRESULT>(1, (maximum - minimum) / 20);
  const LRESULT position =
      std::clamp<LRESULT>(SendMessageW(track_bar, TBM_GETPOS, 0, 0) + direction * step, minimum, maximum);
  SendMessageW(track_bar, TBM_SETPOS, TRUE, position);
  // TBM_SETPOS does not tell the parent, so the scroll messages a user's drag would cause are sent
  // by hand, first the new position and then the end of the scroll. The parent expects the message
  // that fits the bar's orientation.
  const UINT scroll = (GetWindowLongW(track_bar, GWL_STYLE) & TBS_VERT) ? WM_VSCROLL : WM_HSCROLL;
  const HWND parent = GetParent(track_bar);
  SendMessageW(parent, scroll, MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(position)),
               reinterpret_cast<LPARAM>(track_bar));
  SendMessageW(parent, scroll, MAKEWPARAM(SB_ENDSCROLL, 0), reinterpret_cast<LPARAM>(track_bar));
  repaint_launcher(context);
}

void start_press_flash(LauncherContext& context, const RECT& design) {
  context.press_pulse = {to_device(context, design.left), to_device(context, design.top),
                         to_device(context, design.right), to_device(context, design.bottom), 1.0f};
  // A clock that is already running is left alone, so an animation in progress keeps its time
  // base.
  if (context.animation_clock == 0) context.animation_clock = GetTickCount64();
  // Setting timer 1 again replaces the existing one, so repeated presses do not pile up timers.
  SetTimer(context.own_window, 1, 16, nullptr);
  repaint_launcher(context);
}

void activate_page_row(LauncherContext& context, int32_t index) {
  // The index may be negative or left over from a longer page, so it is checked before use.
  if (index < 0 || static_cast<size_t>(index) >= context.page_rows.size()) return;
  PageRow& row = context.page_rows[static_cast<size_t>(index)];
  if (row.kind == kRowStatic) return;
  // Focus moves before the enabled test: a disabled row can be focused, but it is not operated.
  context.focused_row = index;
  context.typing = 0;
  if (row.control && !IsWindowEnabled(row.control)) return;
  RECT flash{row.left, row.top, row.right, row.bottom};
  context.press_pulse = {flash.left, flash.top, flash.right, flash.bottom, 1.0f};
  if (context.animation_clock == 0) context.animation_clock = GetTickCount64();
  SetTimer(context.own_window, 1, 16, nullptr);
  // The handle is copied because row refers into page_rows, which build_page_rows clears and
  // refills. Do not use row after a rebuild.
  const HWND control = row.control;
  switch (row.kind) {
    case kRowSlider:
      step_track_bar(context, control, 1);
      break;
    case kRowStepped:
      if (row_count(control) > 0) {
        // The game's dialog is notified first, then the launcher applies its own consequences of
        // the same change.
        select_combo_row_and_notify(control, step_combo_row(control, 1));
        handle_launcher_control_change(context, control);
      }
      break;
    case kRowOption:
      // SendMessageW returns after the game has handled the click, so the rebuilt page shows its
      // effects.
      SendMessageW(control, BM_CLICK, 0, 0);
      rebuild_launcher_page(context);
      break;
    case kRowCheckBox: {
      const bool checked = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
      // BM_SETCHECK sends no notification, so BN_CLICKED is delivered separately. Any state other
      // than checked becomes checked.
      SendMessageW(control, BM_SETCHECK, checked ? BST_UNCHECKED : BST_CHECKED, 0);
      notify_control_parent(control, BN_CLICKED);
      apply_option_group_mirror(context, control);
      break;
    }
    case kRowChoice: {
      context.open_dropdown = index;
      context.dropdown_texts.clear();
      const int count = row_count(control);
      for (int i = 0; i < count; ++i) context.dropdown_texts.push_back(combo_row_display_text(control, i));
      const int selected = selection(control);
      // Places the selected row fourth from the top: row 7 starts the list at 4, while rows 0 to 3
      // start it at 0. The limit below keeps the end of a long list filled and gives 0 for a list
      // that fits.
      const int first = selected >= 4 ? selected - 3 : 0;
      context.dropdown_first = std::max(0, std::min(first, count - kMostDropdownItems));
      break;
    }
    case kRowAction:
      if (control) {
        // A game preset may change the filtering behind the launcher's back.
        const int filtering = read_texture_filtering_choice(context);
        SendMessageW(control, BM_CLICK, 0, 0);
        // Tested after the click, which may have closed the settings dialog; outside configuration
        // mode detach then returns to page 0.
        if (context.current_page == 1 || context.current_page == 2) {
          if (read_texture_filtering_choice(context) != filtering) sync_texture_filtering_choice(context);
          rebuild_launcher_page(context);
        }
      } else if (row.action == kActionNativeResolution) {
        select_native_mode(context);
        // The launcher's own resolution list does not follow the game's by itself, so it is
        // refreshed after the new mode is selected.
        refresh_resolution_choices(context);
      } else if (row.action == kActionParentalLock) {
        SendMessageW(context.game_dialog, WM_COMMAND, MAKEWPARAM(kGameParentalLock, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(context.game_dialog, kGameParentalLock)));
      }
      break;
    default:
      break;  // number rows take typed digits instead
  }
  repaint_launcher(context);
}

// Looks for the selected display's own width and height at 32 bits in the game's mode list. For a
// 2560 by 1440 display the row "2560 x 1440 x 32" matches and a 16-bit row of that size does not.
// Without a match the game's selection stays.
void select_native_mode(LauncherContext& context) {
  const HWND adapters = GetDlgItem(context.game_dialog, kGameAdapterList);
  const DisplayChoice* choice = display_choice_for_row(adapters, adapters ? selection(adapters) : -1);
  if (!choice) return;
  const HWND modes = GetDlgItem(context.game_dialog, kGameModeList);
  const int count = modes ? row_count(modes) : 0;
  for (int i = 0; i < count; ++i) {
    uint32_t width = 0, height = 0, bits = 0;
    if (parse_mode_row(read_combo_row_text(modes, i), width, height, bits) && width == choice->width &&
        height == choice->height && bits == 32) {
      select_combo_row_and_notify(modes, i);
      if (log_level_enabled(LogLevel::Debug))
        log_message(LogLevel::Debug, "Launcher: native mode selected %ux%u adapter=%d", width, height,
                    selection(adapters));
      return;
    }
  }
  log_message(LogLevel::Info, "Launcher: preferred native resolution absent from game's list; keeping its "
                              "supported selection");
}

void import_game_dialog_choices(LauncherContext& context) {
  const HWND adapters = GetDlgItem(context.game_dialog, kGameAdapterList);
  const HWND acceleration = GetDlgItem(context.game_dialog, kGameAcceleration);
  // Leaves without setting the flag while either list is missing or empty, so a later call can
  // still do the import. Once done, it is not repeated.
  if (context.game_dialog_imported || !adapters || !acceleration || row_count(adapters) <= 0 ||
      row_count(acceleration) <= 0)
    return;
  // Set before any selection changes, because the notifications sent below could lead back into
  // this function.
  context.game_dialog_imported = 1;
  context.dialog_import_running = 1;
  const LauncherHostDescription& host = launcher_host_description();
  // A missing setting reads as 1 and counts as a first run. On later runs the display and mode
  // chosen in the game's dialog are kept.
  if (read_setting_int(L"Launcher", host.first_run_key ? host.first_run_key : L"FirstRun", 1) != 0) {
    const std::vector<DisplayChoice>& choices = display_choices();
    const auto primary = std::find_if(choices.begin(), choices.end(), [](const DisplayChoice& c) { return c.primary; });
    if (primary != choices.end()) {
      // The position in the launcher's list is the fallback. If the primary display has a number,
      // the game's row with that number wins: a primary at index 0 with number 2 selects row 1
      // when that row carries the 2.
      int row = static_cast<int>(primary - choices.begin());
      if (primary->display_number != 0) {
        for (int i = 0; i < row_count(adapters); ++i) {
          uint32_t number = 0;
          if (parse_display_row_number(read_combo_row_text(adapters, i), number) &&
              number == primary->display_number) {
            row = i;
            break;
          }
        }
      }
      select_combo_row_and_notify(adapters, row);
      // Comes after the display is selected, since the native mode is looked up for the current
      // adapter row.
      select_native_mode(context);
    }
  }
  enforce_hardware_tnl(context);
  context.dialog_import_running = 0;
  if (!host.video_settings_key || !*host.video_settings_key) return;
  HKEY key = nullptr;
  // Opens an existing key in the 32-bit registry view. If the key is absent nothing is created and
  // the function ends.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, host.video_settings_key, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS)
    return;
  const DWORD level = 4;
  const LONG status = RegSetValueExW(key, L"HW Acceleration Level", 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&level), sizeof(level));
  RegCloseKey(key);
  log_message(status == ERROR_SUCCESS ? LogLevel::Info : LogLevel::Error,
              "Launcher: native Hardware T&L registry value=4 status=%ld", static_cast<long>(status));
}

// Applies what a changed list means for the launcher. The order of the tests matters, since most
// branches return and the option mirrors are asked before the remaining lists.
void handle_launcher_control_change(LauncherContext& context, HWND control) {
  const LauncherHostDescription& host = launcher_host_description();
  if (!control) return;
  if (control == context.api_combo) {
    if (!IsWindowEnabled(control)) return;
    // Row 0 of the API list stands for Vulkan, any other result for not Vulkan.
    context.vulkan_selected = selection(control) == 0 ? 1 : 0;
    rebuild_launcher_page(context);  // refreshes the API choice
    return;
  }
  if (GetDlgCtrlID(control) == kLanguageList && GetParent(control) == context.embedded_settings_dialog) {
    if (!host.save_language) return;
    // No selection is saved as language 0. If saving fails, the failure is recorded and the page
    // is still rebuilt.
    if (!host.save_language(static_cast<uint32_t>(std::max(selection(control), 0)))) {
      context.language_saved = 0;
      context.status_text = owner_text(OwnerText::kCouldNotSaveLanguage);
    }
    // Remembered across the rebuild so that a list the user has open stays open.
    const int32_t open = context.open_dropdown;
    rebuild_launcher_page(context);
    context.open_dropdown = open;
    return;
  }
  if (apply_option_group_mirror(context, control)) return;
  if (control == context.resolution_combo) {
    const int row = selection(control);
    // The launcher's row is translated into the game's: if resolution_rows[2] is 9, choosing row 2
    // selects row 9 of the mode list.
    if (row >= 0 && static_cast<size_t>(row) < context.resolution_rows.size())
      select_combo_row_and_notify(GetDlgItem(context.game_dialog, kGameModeList),
                                  context.resolution_rows[static_cast<size_t>(row)]);
    return;
  }
  if (control == context.filtering_combo) {
    const int choice = selection(control);
    // The choice indexes filtering_values below, so values outside 0 to 2 are turned away.
    if (choice < 0 || choice > 2) return;
    context.current_filtering = choice;
    const HWND game = GetDlgItem(context.original_settings_dialog, static_cast<int>(host.filtering_control));
    // Looked up before the game's row is changed; the result serves the log line alone.
    const bool exact = find_combo_row_by_data(game, host.filtering_values[choice]) >= 0;
    select_game_filtering_row(context, choice);
    log_message(LogLevel::Debug, "Launcher: texture filtering staged choice=%d native_index=%d original_choice=%u",
                choice, selection(game), exact ? 1u : 0u);
    return;
  }
  if (context.game_dialog && control == GetDlgItem(context.game_dialog, kGameAdapterList)) {
    // Another display brings its own modes, so its native mode is selected and the hardware T&L
    // and filtering choices are applied again before the page is rebuilt.
    select_native_mode(context);
    enforce_hardware_tnl(context);
    apply_texture_filtering_choice(context);
    rebuild_launcher_page(context);  // refreshes the mode list and the API choice
    return;
  }
  if (control == context.gpu_combo) {
    const int row = selection(control);
    if (row < 0 || static_cast<size_t>(row) >= context.gpu_identifiers.size()) return;
    ::vorla::startup::stage_launcher_gpu_preference(context.gpu_identifiers[static_cast<size_t>(row)]);
    // The preference is staged first, so that the game's handler for a display change runs with
    // the new GPU already in place. The launcher's choices are then applied again, as after a real
    // display change.
    notify_control_parent(GetDlgItem(context.game_dialog, kGameAdapterList), CBN_SELCHANGE);
    enforce_hardware_tnl(context);
    apply_texture_filtering_choice(context);
  }
}

}  // namespace vorla::launcher
