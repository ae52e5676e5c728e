/*
 * Decides whether a snapshot is well formed and whether an action fits it.
 * validate_settings_snapshot checks the header fields, then sends each row through valid_row while
 * character and choice totals run on across the rows. validate_action finds the row an action
 * names and puts the new value through the same tests that an enabled row's own value had to pass.
 * is_snapshot_successor orders two snapshots of one epoch. The functions keep no state, and
 * validate_action relies on a snapshot that was validated before.
 */
#include "runtime/launcher/startup/settings_snapshot.h"

#include <set>
#include <utility>

namespace vorla::launcher::startup {
namespace {

// Limits count wchar_t characters, not bytes.
constexpr size_t kLongText = 4096;
constexpr size_t kShortText = 1024;
constexpr size_t kDisplayNameText = 256;

// The range test comes first because the renderer number is the index into the two statuses.
bool effective_renderer_usable(const Snapshot& s) {
  const uint8_t renderer = s.renderer_fallback ? s.effective_renderer : s.saved_renderer;
  return renderer <= 1 && s.renderer_status[renderer].availability == 1;
}

bool choice_available(const SnapshotRow& row, uint64_t key) {
  const SnapshotChoice* choice = find_choice(row, key);
  return choice && choice->available;
}

// Adds `length` to the running total; false once it passes the limit.
bool add_characters(size_t& total, size_t length) {
  total += length;
  return total <= kMostSnapshotCharacters;
}

// `characters` and `choices` are totals over all rows so far; the caller passes the same two
// variables for each row.
bool valid_row(const SnapshotRow& row, size_t& characters, size_t& choices) {
  if (row.id == 0 || row.group > 4 || row.page > 5 || row.control > kCyclingChoice) return false;
  if (!text_fits(row.label, kShortText) || !text_fits(row.description, kLongText) ||
      !text_fits(row.value_text, kShortText) || !text_fits(row.unavailable_text, kLongText))
    return false;
  if (row.choices.size() > kMostRowChoices) return false;
  // The texts were measured above, so one row adds at most 10240 characters here and the sum
  // cannot wrap.
  if (!add_characters(characters, row.label.size() + row.description.size() + row.value_text.size() +
                                      row.unavailable_text.size()))
    return false;
  choices += row.choices.size();
  if (choices > kMostChoices) return false;

  uint64_t previous_key = 0;
  for (const SnapshotChoice& choice : row.choices) {
    // Starting from 0, one comparison refuses a zero key, a duplicate and a wrong order: keys 3,
    // 7, 7 fail at the second 7.
    if (choice.key <= previous_key) return false;
    previous_key = choice.key;
    if (!text_fits(choice.label, kShortText) || !text_fits(choice.detail, kShortText)) return false;
    if (!add_characters(characters, choice.label.size() + choice.detail.size())) return false;
  }

  switch (row.control) {
    case kDropDown:
    case kCyclingChoice: {
      if (row.value_kind != 1) return false;
      // A disabled row may name a choice that is missing or unavailable, since no action can
      // change it.
      if (!row.enabled) return true;
      if (row.selected_key != 0) return choice_available(row, row.selected_key);
      // Nothing is selected yet, so an enabled row must offer at least one choice the user can
      // take.
      for (const SnapshotChoice& choice : row.choices)
        if (choice.available) return true;
      return false;
    }
    case kButton:
    case kInformation:
      return row.choices.empty();
    default:
      // Switches land here too and need a positive step and an ordered range, although
      // value_fits_row ignores both for them. A disabled row's value is not tested.
      return row.choices.empty() && row.value_kind == 0 && row.maximum >= row.minimum && row.step > 0 &&
             (!row.enabled || value_fits_row(row, row.value));
  }
}

}  // namespace

// The length goes first, so the search for NUL covers at most `limit` characters.
bool text_fits(std::wstring_view text, size_t limit) {
  return text.size() <= limit && text.find(L'\0') == std::wstring_view::npos;
}

bool value_fits_row(const SnapshotRow& row, int64_t value) {
  if (row.control == kSwitch || row.control == kOnSwitch) return value == 0 || value == 1;
  // Ruling out a step of 0 or less here keeps the remainder below from dividing by zero.
  if (value < row.minimum || value > row.maximum || row.step <= 0) return false;
  // The distance from the minimum can exceed the signed range (a range
  // spanning both signs): it is taken in unsigned 64-bit after the order
  // test, like the remainder.
  const uint64_t distance = static_cast<uint64_t>(value) - static_cast<uint64_t>(row.minimum);
  // Steps count from the minimum, not from zero: with range -5 to 10 and step 4, -1 fits (distance
  // 4) and 0 does not (distance 5). Even the maximum is refused there, at distance 15.
  return distance % static_cast<uint64_t>(row.step) == 0;
}

// The result points into `snapshot.rows` and lives no longer than the snapshot. In a validated
// snapshot at most one row matches.
const SnapshotRow* find_row(const Snapshot& snapshot, uint8_t group, uint32_t id) {
  for (const SnapshotRow& row : snapshot.rows)
    if (row.group == group && row.id == id) return &row;
  return nullptr;
}

const SnapshotChoice* find_choice(const SnapshotRow& row, uint64_t key) {
  for (const SnapshotChoice& choice : row.choices)
    if (choice.key == key) return &choice;
  return nullptr;
}

// An override of 1 waives the need for ready original settings; the other conditions hold either
// way.
bool play_allowed(const Snapshot& s) {
  return s.original_settings_override <= 1 && s.state == 1 && s.play_ready != 0 && s.graphics_generation != 0 &&
         (s.original_settings_override == 1 || s.original_settings_state == 1) && effective_renderer_usable(s);
}

bool validate_settings_snapshot(const Snapshot& s) {
  // effective_renderer is checked only under a fallback, the one case in which it is read.
  if (s.epoch == 0 || s.revision == 0 || s.saved_renderer > 1 || (s.renderer_fallback && s.effective_renderer > 1) ||
      s.state > 3 || s.original_settings_override > 1 || s.original_settings_state > 4 || s.last_result > 15 ||
      s.rows.size() > kMostRows)
    return false;
  if (!text_fits(s.notice, kLongText) || !text_fits(s.display_name, kDisplayNameText) ||
      !text_fits(s.original_settings_text, kLongText) || !text_fits(s.play_blocked_text, kLongText))
    return false;
  // These texts and the two statuses reach at most 20736 characters, far below the total limit,
  // which is therefore first tested in valid_row.
  size_t characters =
      s.notice.size() + s.display_name.size() + s.original_settings_text.size() + s.play_blocked_text.size();
  for (const RendererStatus& status : s.renderer_status) {
    if (status.availability > 4 || !text_fits(status.text, kLongText)) return false;
    characters += status.text.size();
  }
  size_t choices = 0;
  std::set<std::pair<uint8_t, uint32_t>> keys;
  for (const SnapshotRow& row : s.rows) {
    if (!valid_row(row, characters, choices)) return false;
    // Uniqueness is by group and id together, so two groups may use the same id.
    if (!keys.emplace(row.group, row.id).second) return false;
  }
  return true;
}

// The order of the tests decides which code the window gets: a stale epoch hides a stale revision,
// and both hide a problem with the row.
uint8_t validate_action(const Snapshot& s, const HostAction& action) {
  if (action.epoch == 0 || action.epoch != s.epoch || s.state == 3) return kEpochMismatch;
  // Quit comes before the state and revision tests, so it works from an outdated snapshot and
  // while Play is being applied.
  if (action.kind == kQuit) return kAccepted;
  if (s.state == 2) return kNotReady;
  if (action.revision != s.revision) return kRevisionMismatch;
  if (action.graphics_generation != s.graphics_generation) return kGenerationMismatch;
  if (action.kind > kQuit) return kKindRefused;
  if (action.kind == kPlay) return play_allowed(s) ? kAccepted : kNotReady;
  if (action.kind == kOpenOriginalSettings)
    return s.original_settings_override == 0 && s.original_settings_state == 1 ? kAccepted : kNotReady;
  if (action.kind == kSave || action.kind == kDiscard) return kAccepted;

  const SnapshotRow* row = find_row(s, action.row_group, action.row_id);
  if (!row) return kRowNotFound;
  if (!row->enabled) return kRowDisabled;
  if (action.kind == kPress) return row->control == kButton ? kAccepted : kKindRefused;
  // Only row (0, 6) takes a language; its value is then checked below like that of kSetValue.
  if (action.kind == kSetLanguage && !(row->group == 0 && row->id == 6)) return kKindRefused;
  switch (row->control) {
    case kButton:
    case kInformation:
      return kKindRefused;
    case kDropDown:
    case kCyclingChoice:
      return action.value_kind == 1 && choice_available(*row, action.choice_key) ? kAccepted : kValueRefused;
    default:
      return action.value_kind == 0 && value_fits_row(*row, action.value) ? kAccepted : kValueRefused;
  }
}

// The revision must grow while the graphics generation may stay: after revision 7 with generation
// 3, 8 with 3 follows and 7 with 4 does not. A closing snapshot has no successor.
bool is_snapshot_successor(const Snapshot& current, const Snapshot& next, uint64_t serial) {
  if (current.state == 3) return false;
  return next.epoch == current.epoch && next.revision > current.revision &&
         next.graphics_generation >= current.graphics_generation && next.answered_serial == serial;
}

}  // namespace vorla::launcher::startup
