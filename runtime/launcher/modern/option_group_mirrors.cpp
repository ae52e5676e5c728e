// Option groups of the game's original settings dialog shown through one
// hidden control each: a check box for a pair of option buttons, a list for
// three option buttons or for a track bar's three levels. The game's dialog
// keeps the values; a mirror only shows them and writes the user's choice
// back as a click or a drag would.

#include <windows.h>

#include <commctrl.h>

#include <algorithm>

#include "runtime/core/log.h"
#include "runtime/launcher/host_description.h"
#include "runtime/launcher/modern/display_choices.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "runtime/launcher/modern/modern_launcher.h"

namespace vorla::launcher {
namespace {

// The order is the level number, 0 to 2, that slider_level returns and apply_slider_level takes.
constexpr const wchar_t* kSliderLevels[] = {L"Low", L"Medium", L"High"};
static_assert(std::size(kSliderLevels) == 3);

// Capped at 3, the number of control slots that game_control accepts, whatever count the host
// states.
uint32_t option_count(const NativeOptionGroup& group) { return std::min<uint32_t>(group.option_count, 3); }

bool valid_option(const NativeOptionGroup& group, int32_t option) {
  return option >= 0 && static_cast<uint32_t>(option) < option_count(group);
}

// Null for an option outside 0 to 2, for an unused slot with identifier 0, and for a control the
// dialog does not have. Callers rely on this to pass preferred or substitute unchecked.
HWND game_control(const LauncherContext& context, const NativeOptionGroup& group, int32_t option) {
  if (option < 0 || option > 2 || group.controls[option] == 0) return nullptr;
  return GetDlgItem(context.original_settings_dialog, static_cast<int>(group.controls[option]));
}

// Each kind other than check box and slider counts as option buttons. A check box mirror also
// stands for a pair of buttons in the game, but is left out here.
bool is_option_buttons(const NativeOptionGroup& group) {
  return group.kind != kOptionGroupCheckBox && group.kind != kOptionGroupSlider;
}

// A group whose preferred option may stand in for a disabled one: both
// options named, distinct and within the group.
bool has_substitute(const NativeOptionGroup& group) {
  return valid_option(group, group.preferred) && valid_option(group, group.substitute) &&
         group.preferred != group.substitute;
}

// Three option buttons naming distinct preferred and substitute options:
// the texture filtering choice.
bool is_filtering_group(const NativeOptionGroup& group) {
  return is_option_buttons(group) && option_count(group) == 3 && has_substitute(group);
}

// Identifier 0 is an unused slot and is passed over; one missing control is enough to reject the
// whole group.
bool controls_exist(const LauncherContext& context, const NativeOptionGroup& group) {
  for (uint32_t id : group.controls)
    if (id != 0 && !GetDlgItem(context.original_settings_dialog, static_cast<int>(id))) return false;
  return true;
}

// Selections are option indices: a checked box is option 1, an unchecked one option 0. A list
// without a selection gives -1, which apply_option_group_mirror ignores.
int mirror_selection(const OptionGroupMirror& mirror) {
  if (mirror.group->kind == kOptionGroupCheckBox)
    return SendMessageW(mirror.control, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
  return static_cast<int>(SendMessageW(mirror.control, CB_GETCURSEL, 0, 0));
}

// A selection of -1 empties the list or unchecks the box. Neither message sends a notification to
// the parent, so showing a value is not mistaken for a choice by the user.
void show_selection(const OptionGroupMirror& mirror, int selection, bool enabled) {
  if (mirror.group->kind == kOptionGroupCheckBox)
    SendMessageW(mirror.control, BM_SETCHECK, selection == 1 ? BST_CHECKED : BST_UNCHECKED, 0);
  else
    SendMessageW(mirror.control, CB_SETCURSEL, static_cast<WPARAM>(selection), 0);
  EnableWindow(mirror.control, enabled ? TRUE : FALSE);
}

// Moves the game's track bar to the level's position and tells the dialog
// as the end of a drag would.
void apply_slider_level(LauncherContext& context, const NativeOptionGroup& group, int level) {
  const HWND track_bar = game_control(context, group, 0);
  const LRESULT minimum = SendMessageW(track_bar, TBM_GETRANGEMIN, 0, 0);
  const LRESULT maximum = SendMessageW(track_bar, TBM_GETRANGEMAX, 0, 0);
  // Level 0 is the minimum, 2 the maximum and 1 the middle, rounded down. A range of 2 to 7 at
  // level 1 gives 2 + 5 * 1 / 2 = 4, which slider_level reads back as 1.
  const LRESULT position = minimum + (maximum - minimum) * level / 2;
  // Setting the position does not notify the dialog, hence the two scroll messages after it.
  SendMessageW(track_bar, TBM_SETPOS, TRUE, position);
  const HWND dialog = context.original_settings_dialog;
  SendMessageW(dialog, WM_HSCROLL, MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(position)),
               reinterpret_cast<LPARAM>(track_bar));
  SendMessageW(dialog, WM_HSCROLL, MAKEWPARAM(SB_ENDSCROLL, 0), reinterpret_cast<LPARAM>(track_bar));
}

// Checks one option button of the game's group as a click would.
void check_option(LauncherContext& context, OptionGroupMirror& mirror, int32_t target) {
  const NativeOptionGroup& group = *mirror.group;
  const HWND button = game_control(context, group, target);
  // A missing or disabled button cannot be clicked, so the group and last_selection stay as they
  // are.
  if (!button || !IsWindowEnabled(button)) return;
  // BM_SETCHECK does not clear the neighbouring buttons as a real click does, so each button of
  // the group is set explicitly.
  for (int32_t option = 0; option < static_cast<int32_t>(option_count(group)); ++option)
    if (const HWND other = game_control(context, group, option))
      SendMessageW(other, BM_SETCHECK, option == target ? BST_CHECKED : BST_UNCHECKED, 0);
  // Recorded before the command is sent, because the dialog handles it before SendMessageW
  // returns. A refresh during that time would otherwise take the change for the game's own and
  // drop the substitution.
  mirror.last_selection = target;
  SendMessageW(context.original_settings_dialog, WM_COMMAND, MAKEWPARAM(group.controls[target], BN_CLICKED),
               reinterpret_cast<LPARAM>(button));
}

// Turns the row chosen in the mirror into the button to check in the game. Usually they are the
// same; a disabled preferred option is replaced by the substitute.
void apply_option_buttons(LauncherContext& context, OptionGroupMirror& mirror, int selection) {
  const NativeOptionGroup& group = *mirror.group;
  // Filtering is stored as 2 for preferred, 1 for substitute and 0 for the remaining option,
  // independent of the button order.
  if (is_filtering_group(group))
    context.current_filtering = selection == group.preferred ? 2 : selection == group.substitute ? 1 : 0;
  mirror.substituted = 0;
  int target = selection;
  const HWND preferred = game_control(context, group, group.preferred);
  if (selection == group.preferred && preferred && !IsWindowEnabled(preferred) &&
      valid_option(group, group.substitute) && (mirror.mask & (1u << selection))) {
    target = group.substitute;
    mirror.substituted = 1;
  }
  check_option(context, mirror, target);
}

// The three levels of a track bar: its position rounded to the nearest of
// minimum, middle and maximum.
int slider_level(HWND track_bar) {
  const LRESULT minimum = SendMessageW(track_bar, TBM_GETRANGEMIN, 0, 0);
  const LRESULT range = SendMessageW(track_bar, TBM_GETRANGEMAX, 0, 0) - minimum;
  // An empty range would divide by zero below and counts as the lowest level.
  if (range <= 0) return 0;
  const LRESULT position = SendMessageW(track_bar, TBM_GETPOS, 0, 0);
  // Adding half the range rounds to the nearest level. For a range of 0 to 100, position 24 gives
  // 98 / 100 = 0, 25 gives 100 / 100 = 1 and 75 gives 200 / 100 = 2.
  return static_cast<int>(std::clamp<LRESULT>((2 * (position - minimum) + range / 2) / range, 0, 2));
}

// The mirror that `control` is, or null.
OptionGroupMirror* find_option_group_mirror(LauncherContext& context, HWND control) {
  for (OptionGroupMirror& mirror : context.option_mirrors)
    if (control && mirror.control == control) return &mirror;
  return nullptr;
}

// Gives -1 if the list is missing or its selected row has no display choice; refresh_mirror hands
// the result to the host's availability check.
int selected_adapter(const LauncherContext& context) {
  const HWND adapters = GetDlgItem(context.game_dialog, kGameAdapterList);
  const DisplayChoice* choice =
      adapters ? display_choice_for_row(adapters, static_cast<int>(SendMessageW(adapters, CB_GETCURSEL, 0, 0)))
               : nullptr;
  return choice ? static_cast<int>(choice->adapter_index) : -1;
}

// Reads the game's controls anew and derives the availability mask, the row to show and whether
// the mirror is enabled. A slider leaves the mask at 0, since it has no separate options.
void refresh_mirror(LauncherContext& context, OptionGroupMirror& mirror) {
  const NativeOptionGroup& group = *mirror.group;
  uint32_t mask = 0;
  int selection = 0;
  bool enabled = false;
  if (group.kind == kOptionGroupSlider) {
    const HWND track_bar = game_control(context, group, 0);
    selection = slider_level(track_bar);
    enabled = IsWindowEnabled(track_bar) != FALSE;
  } else {
    int checked = -1;
    for (int32_t option = 0; option < static_cast<int32_t>(option_count(group)); ++option) {
      const HWND button = game_control(context, group, option);
      if (!button) continue;
      if (SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED) checked = option;
      // Bit n stands for option n: with options 0 and 2 enabled the mask is 5.
      if (IsWindowEnabled(button)) mask |= 1u << option;
    }
    selection = checked;
    const LauncherHostDescription& host = launcher_host_description();
    const HWND preferred = game_control(context, group, group.preferred);
    const HWND substitute = game_control(context, group, group.substitute);
    // The preferred option may be offered although its button is disabled, but only if the
    // substitute is enabled and the host approves the selected adapter. Otherwise a remembered
    // substitution is dropped.
    if (has_substitute(group) && preferred && substitute && !IsWindowEnabled(preferred) &&
        IsWindowEnabled(substitute) && host.option_availability && host.option_availability(selected_adapter(context))) {
      mask |= 1u << group.preferred;
      // The game changed its choice behind the launcher's back.
      if (mirror.last_selection >= 0 && mirror.last_selection != checked) mirror.substituted = 0;
      // The game has the substitute checked, while the user sees the preferred option that was
      // chosen.
      if (mirror.substituted && checked == group.substitute) selection = group.preferred;
    } else {
      mirror.substituted = 0;
    }
    // This keeps the option really checked in the game, not the one shown, so that the next
    // refresh can notice a change made there.
    mirror.last_selection = checked;
    // A check box is usable only if the opposite option can be chosen: when option 1 is checked,
    // bit 0 must be set, otherwise bit 1. A list needs just one available option.
    if (group.kind == kOptionGroupCheckBox)
      enabled = (mask & (1u << (checked == 1 ? 0 : 1))) != 0;
    else
      enabled = mask != 0;
  }
  // Logged on the first refresh and then only when the mask changes, since refreshes are frequent.
  if (mask != mirror.mask || !mirror.logged) {
    mirror.logged = 1;
    log_message(LogLevel::Debug, "Launcher native option availability: first_id=%d mask=0x%x selected=%d",
                static_cast<int>(group.controls[0]), mask, selection);
  }
  mirror.mask = mask;
  show_selection(mirror, selection, enabled);
}

}  // namespace

// Builds one hidden control for each host group whose controls all exist in the original settings
// dialog, then refreshes them to take over the game's values. Both that dialog and the own window
// must be present.
void create_option_group_mirrors(LauncherContext& context) {
  const LauncherHostDescription& host = launcher_host_description();
  for (uint32_t index = 0; index < host.extra_native_option_count; ++index) {
    const NativeOptionGroup& group = host.extra_native_options[index];
    // A skipped group still uses up its index, so a mirror's identifier stays tied to the position
    // in the host's table.
    if (!controls_exist(context, group)) continue;
    const bool check_box = group.kind == kOptionGroupCheckBox;
    // Style 3: an automatic check box, or a drop-down list.
    const HWND control = CreateWindowExW(0, check_box ? L"BUTTON" : L"COMBOBOX", L"", WS_CHILD | 3, 0, 0, 1, 1,
                                         context.own_window,
                                         reinterpret_cast<HMENU>(static_cast<intptr_t>(kFirstOptionMirror + index)),
                                         GetModuleHandleW(nullptr), nullptr);
    if (!control) continue;
    if (group.kind == kOptionGroupSlider) {
      for (const wchar_t* level : kSliderLevels)
        SendMessageW(control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(level));
    } else if (!check_box) {
      // A missing text is added as an empty row; leaving it out would shift the later rows away
      // from their option indices.
      for (uint32_t option = 0; option < option_count(group); ++option)
        SendMessageW(control, CB_ADDSTRING, 0,
                     reinterpret_cast<LPARAM>(group.items[option] ? group.items[option] : L""));
    }
    OptionGroupMirror mirror;
    // The mirror points into the host's table instead of copying the group, so that table must
    // outlive the mirrors.
    mirror.group = &group;
    mirror.control = control;
    context.option_mirrors.push_back(mirror);
  }
  refresh_native_option_availability(context);
}

// The list is emptied along with the windows, as its handles are no longer valid.
void destroy_option_group_mirrors(LauncherContext& context) {
  for (const OptionGroupMirror& mirror : context.option_mirrors) DestroyWindow(mirror.control);
  context.option_mirrors.clear();
}

// False means that the control is not a mirror. True means it was one, even when it had no usable
// selection and nothing was written.
bool apply_option_group_mirror(LauncherContext& context, HWND control) {
  OptionGroupMirror* mirror = find_option_group_mirror(context, control);
  if (!mirror) return false;
  const int selection = mirror_selection(*mirror);
  const int choices = mirror->group->kind == kOptionGroupSlider ? 3 : static_cast<int>(option_count(*mirror->group));
  if (selection < 0 || selection >= choices) return true;
  if (mirror->group->kind == kOptionGroupSlider)
    apply_slider_level(context, *mirror->group, selection);
  else
    apply_option_buttons(context, *mirror, selection);
  // The game's handler may have changed or refused the choice, so its state is read back before
  // repainting.
  refresh_native_option_availability(context);
  repaint_launcher(context);
  return true;
}

// Without the original settings dialog there is nothing to read, and the mirrors keep their last
// state.
void refresh_native_option_availability(LauncherContext& context) {
  if (!context.original_settings_dialog) return;
  for (OptionGroupMirror& mirror : context.option_mirrors) refresh_mirror(context, mirror);
}

// Tells whether a row of a list can be chosen, from the mask of the last refresh. With mask 5, row
// 1 is unavailable and rows 0 and 2 are available. Sliders, check boxes and controls that are not
// mirrors have no such limit and give true.
bool option_row_available(const LauncherContext& context, HWND control, int option) {
  for (const OptionGroupMirror& mirror : context.option_mirrors) {
    if (!control || mirror.control != control || !is_option_buttons(*mirror.group)) continue;
    return valid_option(*mirror.group, option) && (mirror.mask & (1u << option)) != 0;
  }
  return true;
}

// Returns the index of the first matching mirror, or -1 if the host describes no such group or its
// mirror was not created.
int filtering_option_group(const LauncherContext& context) {
  for (size_t i = 0; i < context.option_mirrors.size(); ++i) {
    if (is_filtering_group(*context.option_mirrors[i].group)) return static_cast<int>(i);
  }
  return -1;
}

// Uses the same values as current_filtering, and -1 if there is no group or no button is checked.
// It reads the game's buttons and not the mirror, so a substituted preferred choice reads as 1.
int read_filtering_option_group(const LauncherContext& context) {
  const int index = filtering_option_group(context);
  if (index < 0) return -1;
  const NativeOptionGroup& group = *context.option_mirrors[static_cast<size_t>(index)].group;
  for (int32_t option = 0; option < 3; ++option) {
    const HWND button = game_control(context, group, option);
    if (button && SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED)
      return option == group.preferred ? 2 : option == group.substitute ? 1 : 0;
  }
  return -1;
}

// Once the mark is gone, the next refresh shows the option that is really checked.
void clear_filtering_substitutions(LauncherContext& context) {
  for (OptionGroupMirror& mirror : context.option_mirrors)
    if (is_filtering_group(*mirror.group)) mirror.substituted = 0;
}

// Applies a filtering choice of 0 to 2 without the user touching the list. With preferred 2 and
// substitute 1, choice 0 leads to option 3 - 2 - 1 = 0.
void apply_filtering_option_group(LauncherContext& context, int32_t choice) {
  // The refresh comes first because the checks below compare with last_selection, substituted and
  // the mirror's enabled state.
  refresh_native_option_availability(context);
  const int index = filtering_option_group(context);
  if (index < 0 || choice < 0 || choice > 2) return;
  OptionGroupMirror& mirror = context.option_mirrors[static_cast<size_t>(index)];
  if (!IsWindowEnabled(mirror.control)) return;
  const NativeOptionGroup& group = *mirror.group;
  // The options are 0 to 2; the one neither preferred nor substitute is the plain one.
  int32_t target = choice == 2 ? group.preferred : choice == 1 ? group.substitute : 3 - group.preferred - group.substitute;
  uint8_t substituted = 0;
  const HWND preferred = game_control(context, group, group.preferred);
  // Here a disabled preferred button is enough to use the substitute; the refresh at the end drops
  // the mark again if the host does not approve the adapter.
  if (choice == 2 && preferred && !IsWindowEnabled(preferred)) {
    target = group.substitute;
    substituted = 1;
  }
  // The game already has this choice, so its dialog is spared another click.
  if (mirror.last_selection == target && mirror.substituted == substituted) return;
  // The list shows the preferred option even when the substitute is the one to be checked.
  SendMessageW(mirror.control, CB_SETCURSEL, static_cast<WPARAM>(choice == 2 ? group.preferred : target), 0);
  // Set before check_option, whose command runs the dialog's handler at once.
  mirror.substituted = substituted;
  check_option(context, mirror, target);
  refresh_native_option_availability(context);
  repaint_launcher(context);
}

}  // namespace vorla::launcher
