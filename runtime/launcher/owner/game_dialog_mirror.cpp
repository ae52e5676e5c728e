/*
 * Builds the settings form's rows from live window controls. Each page's controls are listed,
 * given stable keys and turned into snapshot rows, and a binding is recorded beside each so that
 * an edit can find its control again. Pages 1 and 2 depend on the original settings dialog: while
 * it is open their rows are cached, and while it is closed the cached rows are shown disabled with
 * a button to open it. Bindings are only appended and lookups take the first match, so the table
 * must be empty before a new form is mirrored.
 */
#include "runtime/launcher/owner/game_dialog_mirror.h"

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/modern/control_operations.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "runtime/launcher/modern/modern_launcher.h"
#include "runtime/launcher/owner/game_dialog_actions.h"
#include "runtime/launcher/owner/launcher_owner.h"
#include "runtime/launcher/owner/launcher_snapshot.h"
#include "runtime/launcher/owner/owner_texts.h"

namespace vorla::launcher {
namespace {

using startup::Snapshot;
using startup::SnapshotChoice;
using startup::SnapshotRow;

constexpr uint32_t kPages = 6;
constexpr uint32_t kLanguageControl = 27911;
constexpr int64_t kLargestNumber = 99999;

bool original_settings_page(uint32_t page) { return page == 1 || page == 2; }

// Names the window a control belongs to, as input for the row's key. The hidden combos are
// recognised by handle. Since a null control returns first, a combo not created yet cannot match
// by accident.
MirroredControl mirrored_control(const LauncherContext& context, const PageRow& row) {
  MirroredControl mirrored;
  mirrored.action = row.action;
  if (row.control == nullptr) return mirrored;
  mirrored.control = static_cast<uint32_t>(GetDlgCtrlID(row.control));
  if (row.control == context.api_combo)
    mirrored.owner = ControlOwner::kHiddenApi;
  else if (row.control == context.gpu_combo)
    mirrored.owner = ControlOwner::kHiddenGpu;
  else if (row.control == context.resolution_combo)
    mirrored.owner = ControlOwner::kHiddenResolution;
  else if (context.embedded_settings_dialog != nullptr && GetParent(row.control) == context.embedded_settings_dialog)
    mirrored.owner = ControlOwner::kEmbeddedDialog;
  return mirrored;
}

// Whether the row drives the game's startup dialog (directly or through the
// launcher's resolution choice), whose values only count once it is ready.
bool drives_game_dialog(const LauncherContext& context, const PageRow& row) {
  // A row with an action counts even without a control of its own, because its action works on the
  // game's dialog.
  if (row.action != 0) return true;
  if (row.control == nullptr) return false;
  return row.control == context.resolution_combo ||
         (context.game_dialog != nullptr && GetParent(row.control) == context.game_dialog);
}

// A whole decimal number from 0 to 99999, nothing else.
bool parse_number(const std::wstring& text, int64_t& value) {
  // Five digits cannot exceed 99999, so the sum cannot overflow. "00042" gives 42, while an empty
  // text, "-1" or " 7" is refused. On failure value may hold a partial result, as 12 for "12a", so
  // it counts only when true is returned.
  if (text.empty() || text.size() > 5) return false;
  value = 0;
  for (wchar_t digit : text) {
    if (digit < L'0' || digit > L'9') return false;
    value = value * 10 + (digit - L'0');
  }
  return value <= kLargestNumber;
}

// Choice keys are the item index plus one, so no item has key 0, and the detail text holds the
// index itself. Item 2, for example, gets key 3 and detail "2".
void mirror_list(const LauncherContext& context, SnapshotRow& out, HWND control, uint32_t language) {
  const LRESULT count = SendMessageW(control, CB_GETCOUNT, 0, 0);
  const LRESULT selected = SendMessageW(control, CB_GETCURSEL, 0, 0);
  out.value_kind = 1;
  bool any_available = false;
  // An error count of -1 or a list above the limit yields no choices. any_available then stays
  // false and the row is disabled.
  if (count >= 0 && static_cast<size_t>(count) <= kMostMirroredItems) {
    out.choices.reserve(static_cast<size_t>(count));
    for (int item = 0; item < count; ++item) {
      const uint8_t available = option_row_available(context, control, item) ? 1 : 0;
      any_available = any_available || available;
      out.choices.push_back({static_cast<uint64_t>(item) + 1, combo_row_display_text(control, item),
                             std::to_wstring(item), available});
    }
  }
  if (!any_available) out.enabled = 0;
  // The test for empty choices protects the index below: an overlong list can have a valid
  // selection although no choices were copied.
  if (selected >= 0 && selected < count && !out.choices.empty()) {
    out.selected_key = static_cast<uint64_t>(selected) + 1;
    // The game may disable the very option it shows selected. An enabled
    // row vouches for its selection, so such a row is shown disabled.
    if (!out.choices[static_cast<size_t>(selected)].available) out.enabled = 0;
    return;
  }
  // Without a usable selection the row shows a text instead. It depends on whether there is
  // something to choose, except for row (0, 5), which has its own.
  if (out.group == 0 && out.id == 5)
    out.value_text = owner_text(OwnerText::kNoneSelected, language);
  else
    out.value_text = owner_text(any_available ? OwnerText::kSelect : OwnerText::kNoChoices, language);
}

void mirror_value(SnapshotRow& out, const PageRow& row) {
  HWND control = row.control;
  switch (row.kind) {
    case kRowCheckBox:
    case kRowOption:
      // Only BST_CHECKED counts as on; an indeterminate box reads as 0.
      out.value = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
      out.minimum = 0;
      out.maximum = 1;
      out.step = 1;
      break;
    case kRowSlider:
      out.minimum = SendMessageW(control, TBM_GETRANGEMIN, 0, 0);
      out.maximum = SendMessageW(control, TBM_GETRANGEMAX, 0, 0);
      out.value = SendMessageW(control, TBM_GETPOS, 0, 0);
      out.step = 1;
      break;
    case kRowNumber: {
      out.minimum = 0;
      out.maximum = kLargestNumber;
      out.step = 1;
      int64_t value = 0;
      // Text that is not a plain number disables the row, so the form does not offer a made-up
      // value for editing.
      if (parse_number(read_window_text_plain(control), value))
        out.value = value;
      else
        out.enabled = 0;
      break;
    }
    default:
      break;
  }
}

bool key_present(const Snapshot& snapshot, RowKey key) {
  return startup::find_row(snapshot, key.group, key.id) != nullptr;
}

// Shows the values last seen while the original dialog was open. The rows are copies, so disabling
// them does not alter the cache, and no binding is recorded for them.
void append_cached_rows(const LauncherConfiguration& c, Snapshot& snapshot, uint32_t page, uint32_t language) {
  for (const SnapshotRow& cached : c.cached_rows) {
    if (cached.page != page) continue;
    SnapshotRow row = cached;
    row.enabled = 0;
    row.unavailable_text = owner_text(OwnerText::kRestoringOriginal, language);
    snapshot.rows.push_back(std::move(row));
  }
}

void mirror_page(LauncherContext& context, Snapshot& snapshot, uint32_t page) {
  std::vector<PageRow> rows;
  build_page_rows(rows, context, static_cast<int32_t>(page));
  // The index counts skipped rows too. A row's key can depend on it, so it must not shift when a
  // row before it is left out.
  for (size_t index = 0; index < rows.size(); ++index) {
    const PageRow& row = rows[index];
    const RowKey key = native_control_key(mirrored_control(context, row), page, static_cast<uint32_t>(index));
    // The graphics rows are the form's own.
    if (key.group == 0 && (key.id == kApiRow || key.id == kGpuRow || key.id == kDisplayRow)) continue;
    if (row.action != 0 && context.game_dialog == nullptr) continue;
    mirror_native_control(context, snapshot, row, page, static_cast<uint32_t>(index));
  }
}

void add_open_original_row(const LauncherContext& context, Snapshot& snapshot, uint32_t page, uint32_t language) {
  SnapshotRow row;
  row.group = 2;
  // Page 1 gives id 0x7F000001 and page 2 gives 0x7F000002, so the two buttons have different
  // keys.
  row.id = kOpenOriginalSettingsRow + page;
  row.page = static_cast<uint8_t>(page);
  row.control = startup::kButton;
  row.label = owner_text(OwnerText::kOpenOriginalSettings, language);
  row.enabled = snapshot.original_settings_state == 1 && !original_settings_busy(context) ? 1 : 0;
  row.unavailable_text = snapshot.original_settings_text;
  snapshot.rows.push_back(std::move(row));
}

}  // namespace

void mirror_native_control(LauncherContext& context, Snapshot& snapshot, const PageRow& row, uint32_t page,
                           uint32_t index) {
  const RowKey key = native_control_key(mirrored_control(context, row), page, index);
  // The first row with a key wins. Leaving here also avoids a second binding, which keeps one
  // binding per mirrored key.
  if (key_present(snapshot, key)) return;
  const uint32_t language = current_ui_language();
  LauncherConfiguration& c = *context.configuration;
  SnapshotRow out;
  out.group = key.group;
  out.id = key.id;
  out.page = static_cast<uint8_t>(page);
  out.control = static_cast<uint8_t>(row.kind);
  out.label = row.label;
  out.pinned = row.sidebar;
  const LauncherHostDescription& host = owner_host_description();
  if (row.control != nullptr && host.control_tooltip != nullptr) {
    // A row that stands in for a control of the game asks for that control's tooltip; other rows
    // ask by their own control's id.
    const uint32_t asked = row.game_control != 0 ? row.game_control : static_cast<uint32_t>(GetDlgCtrlID(row.control));
    if (const wchar_t* tooltip = host.control_tooltip(asked)) out.description = tooltip;
  }

  // A row without a control has nothing that could be disabled, so it starts enabled unless it is
  // static text. The steps below only ever clear enabled and never set it again, so their order
  // cannot revive a row.
  out.enabled = row.kind != kRowStatic && (row.control == nullptr || IsWindowEnabled(row.control)) ? 1 : 0;
  if (original_settings_page(page) || drives_game_dialog(context, row)) {
    if (original_settings_busy(context) || original_launcher_state(context) != 1) out.enabled = 0;
  }
  if (row.control != nullptr) {
    if (row.kind == kRowChoice || row.kind == kRowStepped)
      mirror_list(context, out, row.control, language);
    else
      mirror_value(out, row);
  }
  // Placed after all the checks, so that it covers every reason for which the row was disabled.
  if (!out.enabled && row.kind != kRowStatic) out.unavailable_text = owner_text(OwnerText::kUnavailableHere, language);
  snapshot.rows.push_back(std::move(out));
  // Disabled rows are bound as well; a binding alone does not mean that the row may be edited.
  c.native_bindings.push_back({key.group, key.id, row.control, row.kind, row.action, static_cast<int32_t>(page)});
}

void mirror_game_dialogs(LauncherContext& context, Snapshot& snapshot) {
  LauncherConfiguration& c = *context.configuration;
  const uint32_t language = current_ui_language();
  const bool original_open = context.original_settings_dialog != nullptr;
  for (uint32_t page = 0; page < kPages; ++page) {
    if (original_settings_page(page) && !original_open) {
      append_cached_rows(c, snapshot, page, language);
      // After a failed exchange, or before the dialog was ever cached, the page is mirrored as
      // well. Cached rows are already in the snapshot and keep their keys, so this adds only the
      // missing ones.
      if (context.original_settings_phase == kOriginalFailed || c.cached_rows.empty())
        mirror_page(context, snapshot, page);
      add_open_original_row(context, snapshot, page, language);
      continue;
    }
    mirror_page(context, snapshot, page);
    if (page == 0) move_gpu_row_after_resolution(snapshot.rows);
  }
  // The cache is rewritten only from live rows. Doing it while the dialog is closed would store
  // the disabled copies and the open button as if they were settings.
  if (!original_open) return;
  c.cached_rows.clear();
  for (const SnapshotRow& row : snapshot.rows)
    if (row.page == 1 || row.page == 2) c.cached_rows.push_back(row);
}

// The result points into native_bindings, so it must not be kept across a rebuild of the form.
const NativeBinding* find_native_binding(const LauncherConfiguration& configuration, uint8_t group, uint32_t id) {
  for (const NativeBinding& binding : configuration.native_bindings)
    if (binding.group == group && binding.id == id) return &binding;
  return nullptr;
}

}  // namespace vorla::launcher
