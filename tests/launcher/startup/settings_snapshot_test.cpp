// The settings snapshot's validation, the actions against it and the
// predicates both threads share.

#include "runtime/launcher/startup/settings_snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace vorla::launcher::startup {
namespace {

// Tests the rules for settings data: which snapshots are valid, which actions a snapshot admits
// and which values a numeric row takes. The builders make valid rows, and playable() combines them
// into a snapshot on which Play is allowed. The table tests copy that snapshot, apply one case's
// change and compare the result, so each case isolates one rule. Changes reach rows by index, so
// the order of rows in playable() matters to many cases.
SnapshotRow drop_down(uint32_t id, size_t choices = 2) {
  SnapshotRow row;
  row.group = 1;
  row.id = id;
  row.control = kDropDown;
  row.value_kind = 1;
  row.enabled = 1;
  for (size_t i = 0; i < choices; ++i) row.choices.push_back({i + 1, L"", L"", 1});
  // Key 0 means no selection, the only fitting value when there are no choices.
  row.selected_key = choices ? 1 : 0;
  return row;
}

// A stepper runs from 0 to 100 in steps of 5; any other control gets 0 to 1 in steps of 1, which
// suits a switch.
SnapshotRow numeric(uint32_t id, uint8_t control = kStepper) {
  SnapshotRow row;
  row.group = 2;
  row.id = id;
  row.control = control;
  row.enabled = 1;
  row.minimum = 0;
  row.maximum = control == kStepper ? 100 : 1;
  row.step = control == kStepper ? 5 : 1;
  return row;
}

Snapshot playable() {
  Snapshot s;
  s.epoch = 3;
  s.revision = 10;
  s.graphics_generation = 2;
  s.state = 1;
  s.play_ready = 1;
  s.original_settings_override = 1;
  s.renderer_status[1].availability = 1;
  SnapshotRow language = drop_down(6);
  language.group = 0;
  SnapshotRow button;
  button.group = 3;
  button.id = 9;
  button.control = kButton;
  button.enabled = 1;
  SnapshotRow disabled = numeric(8);
  disabled.enabled = 0;
  // The cases address these by index or by group and id: 0 is the language row 0/6, 1 the
  // drop-down 1/4, 2 the stepper 2/7, 3 the button 3/9, 4 the disabled stepper 2/8 and 5 the
  // switch 2/11. Append new rows at the end.
  s.rows = {language, drop_down(4), numeric(7), button, disabled, numeric(11, kSwitch)};
  return s;
}

TEST(SettingsSnapshot, Defaults) {
  const Snapshot s;
  EXPECT_EQ(s.epoch, 0u);
  EXPECT_EQ(s.revision, 0u);
  EXPECT_EQ(s.state, 0);
  EXPECT_EQ(s.saved_renderer, 1);
  EXPECT_EQ(s.effective_renderer, 1);
  EXPECT_EQ(s.renderer_status[0].availability, 0);
  EXPECT_TRUE(s.notice.empty());
  EXPECT_TRUE(s.rows.empty());
  // A default snapshot has epoch 0, which is reserved for no epoch.
  EXPECT_FALSE(validate_settings_snapshot(s));  // no epoch
  EXPECT_TRUE(validate_settings_snapshot(playable()));
}

TEST(SettingsSnapshot, ValidationAtEachLimitAndOnePast) {
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> change;
    bool valid;
  };
  const auto rows_of = [](Snapshot& s, size_t count) {
    s.rows.clear();
    // Ids start at 1 and differ, because id 0 and repeated keys are refused for reasons of their
    // own.
    for (size_t i = 0; i < count; ++i) s.rows.push_back(numeric(static_cast<uint32_t>(i + 1)));
  };
  const auto choices_of = [](Snapshot& s, std::initializer_list<size_t> counts) {
    s.rows.clear();
    uint32_t id = 1;
    for (const size_t count : counts) s.rows.push_back(drop_down(id++, count));
  };
  const auto characters = [](Snapshot& s, size_t extra) {
    s.rows.clear();
    // 256 rows with 4096 characters each make exactly 1048576, the limit. The extra character goes
    // into a label, so neither the row count nor a description grows.
    for (uint32_t i = 0; i < 256; ++i) {
      SnapshotRow row = numeric(i + 1);
      row.description.assign(4096, L'd');
      s.rows.push_back(row);
    }
    s.rows[0].label.assign(extra, L'l');
  };
  // A row's key is its group and id together, so id 7 may appear in groups 1 and 2. Disabling a
  // row lifts the rules about its current value but not those about its shape: a value of 3 with
  // step 5 passes, a step of 0 does not.
  const Case cases[] = {
      {"256 rows", [&](Snapshot& s) { rows_of(s, 256); }, true},
      {"257 rows", [&](Snapshot& s) { rows_of(s, 257); }, false},
      {"16384 choices in a row", [&](Snapshot& s) { choices_of(s, {16384}); }, true},
      {"16385 choices in a row", [&](Snapshot& s) { choices_of(s, {16385}); }, false},
      {"32768 choices in all", [&](Snapshot& s) { choices_of(s, {16384, 16384}); }, true},
      {"32769 choices in all", [&](Snapshot& s) { choices_of(s, {16384, 16384, 1}); }, false},
      {"1048576 characters", [&](Snapshot& s) { characters(s, 0); }, true},
      {"1048577 characters", [&](Snapshot& s) { characters(s, 1); }, false},
      {"keys not increasing", [](Snapshot& s) { s.rows[1].choices[1].key = 1; }, false},
      {"first key 0", [](Snapshot& s) { s.rows[1].choices[0].key = 0; s.rows[1].selected_key = 2; }, false},
      {"two rows with one key", [](Snapshot& s) { s.rows.push_back(numeric(7)); }, false},
      {"same id in another group", [](Snapshot& s) { s.rows.push_back(drop_down(7)); }, true},
      {"enabled drop-down with nothing to choose",
       [](Snapshot& s) {
         // The selection has to go as well, otherwise the row would be refused for selecting an
         // unavailable choice.
         s.rows[1].selected_key = 0;
         for (auto& choice : s.rows[1].choices) choice.available = 0;
       },
       false},
      {"disabled drop-down with nothing to choose",
       [](Snapshot& s) {
         s.rows[1].selected_key = 0;
         // The one difference from the case before, and enough to make the snapshot valid.
         s.rows[1].enabled = 0;
         for (auto& choice : s.rows[1].choices) choice.available = 0;
       },
       true},
      {"selected choice unavailable", [](Snapshot& s) { s.rows[1].choices[0].available = 0; }, false},
      {"step 0 while disabled", [](Snapshot& s) { s.rows[4].step = 0; }, false},
      {"value off the step while disabled", [](Snapshot& s) { s.rows[4].value = 3; }, true},
      {"value off the step", [](Snapshot& s) { s.rows[2].value = 3; }, false},
      {"NUL inside a text", [](Snapshot& s) { s.rows[0].label = std::wstring(L"a\0b", 3); }, false},
      {"display name of 257", [](Snapshot& s) { s.display_name.assign(257, L'x'); }, false},
      {"button with a choice", [](Snapshot& s) { s.rows[3].choices.push_back({1, L"", L"", 1}); }, false},
      {"state 4", [](Snapshot& s) { s.state = 4; }, false},
      {"row id 0", [](Snapshot& s) { s.rows[2].id = 0; }, false},
      {"renderer availability 5", [](Snapshot& s) { s.renderer_status[0].availability = 5; }, false},
  };
  for (const Case& c : cases) {
    Snapshot s = playable();
    c.change(s);
    EXPECT_EQ(validate_settings_snapshot(s), c.valid) << c.name;
  }
}

TEST(SettingsSnapshot, ActionsAgainstASnapshot) {
  const Snapshot s = playable();
  // Stamps the action with the snapshot's own epoch, revision and generation, so a case fails on
  // them only if it changes them.
  const auto action = [&](uint8_t kind, uint8_t group = 0, uint32_t id = 0) {
    HostAction a;
    a.epoch = s.epoch;
    a.revision = s.revision;
    a.graphics_generation = s.graphics_generation;
    a.serial = 1;
    a.kind = kind;
    a.row_group = group;
    a.row_id = id;
    return a;
  };
  struct Case {
    const char* name;
    // Takes both the snapshot and the action, because a rule can be broken from either side.
    std::function<void(Snapshot&, HostAction&)> change;
    HostAction action;
    uint8_t code;
  };
  const auto none = [](Snapshot&, HostAction&) {};
  // Picks the second choice of the drop-down 1/4 by its key; value_kind 1 marks a choice, and a
  // value_kind of 0 is refused for this row.
  HostAction choose = action(kSetValue, 1, 4);
  choose.value_kind = 1;
  choose.choice_key = 2;
  HostAction step = action(kSetValue, 2, 7);
  // 35 is seven steps of 5 above the minimum 0; the cases below move it to 36, off the step, and
  // to 105, past the maximum of 100.
  step.value = 35;
  // The order of checks shows where several could apply: a closing snapshot, state 3, refuses even
  // quit and reports it as an epoch mismatch, while state 2 lets quit through and refuses save.
  const Case cases[] = {
      {"epoch 0", [](Snapshot&, HostAction& a) { a.epoch = 0; }, action(kSave), kEpochMismatch},
      {"another epoch", [](Snapshot&, HostAction& a) { a.epoch = 4; }, action(kQuit), kEpochMismatch},
      {"closing, even quit", [](Snapshot& t, HostAction&) { t.state = 3; }, action(kQuit), kEpochMismatch},
      {"quit while Play is applied", [](Snapshot& t, HostAction&) { t.state = 2; }, action(kQuit), kAccepted},
      {"save while Play is applied", [](Snapshot& t, HostAction&) { t.state = 2; }, action(kSave), kNotReady},
      {"another revision", [](Snapshot&, HostAction& a) { a.revision = 9; }, action(kSave), kRevisionMismatch},
      {"another generation", [](Snapshot&, HostAction& a) { a.graphics_generation = 3; }, action(kSave),
       kGenerationMismatch},
      {"kind 8", none, action(8), kKindRefused},
      {"press a non-button", none, action(kPress, 1, 4), kKindRefused},
      {"press a button", none, action(kPress, 3, 9), kAccepted},
      {"language kind on another row", none, action(kSetLanguage, 1, 4), kKindRefused},
      {"language kind on its row", [](Snapshot&, HostAction& a) { a.value_kind = 1; a.choice_key = 2; },
       action(kSetLanguage, 0, 6), kAccepted},
      {"absent row", none, action(kSetValue, 1, 99), kRowNotFound},
      {"disabled row", none, action(kSetValue, 2, 8), kRowDisabled},
      {"available choice", none, choose, kAccepted},
      {"unavailable choice", [](Snapshot& t, HostAction&) { t.rows[1].choices[1].available = 0; }, choose,
       kValueRefused},
      {"absent choice", [](Snapshot&, HostAction& a) { a.choice_key = 3; }, choose, kValueRefused},
      {"value on the step", none, step, kAccepted},
      {"value off the step", [](Snapshot&, HostAction& a) { a.value = 36; }, step, kValueRefused},
      {"value outside the range", [](Snapshot&, HostAction& a) { a.value = 105; }, step, kValueRefused},
      {"numeric value for a choice row", [](Snapshot&, HostAction& a) { a.value_kind = 0; }, choose, kValueRefused},
      {"switch value 2", [](Snapshot&, HostAction& a) { a.value = 2; }, action(kSetValue, 2, 11), kValueRefused},
      {"set a button", none, action(kSetValue, 3, 9), kKindRefused},
      {"original settings with the override", none, action(kOpenOriginalSettings), kNotReady},
      {"original settings when ready",
       [](Snapshot& t, HostAction&) {
         // playable() sets the override, which is enough to refuse this action, as the case before
         // shows.
         t.original_settings_override = 0;
         t.original_settings_state = 1;
       },
       action(kOpenOriginalSettings), kAccepted},
      {"Play", none, action(kPlay), kAccepted},
      {"Play in generation 0",
       [](Snapshot& t, HostAction& a) {
         // Both sides go to 0 so that the generations still match; the refusal then comes from the
         // rule for Play, not from kGenerationMismatch.
         t.graphics_generation = 0;
         a.graphics_generation = 0;
       },
       action(kPlay), kNotReady},
      {"Play in state 0", [](Snapshot& t, HostAction&) { t.state = 0; }, action(kPlay), kNotReady},
      {"Play with the renderer unusable", [](Snapshot& t, HostAction&) { t.renderer_status[1].availability = 2; },
       action(kPlay), kNotReady},
      {"Play on the fallback renderer",
       [](Snapshot& t, HostAction&) {
         t.renderer_fallback = 1;
         t.effective_renderer = 0;
       },
       action(kPlay), kNotReady},
      {"Play without original settings",
       [](Snapshot& t, HostAction&) { t.original_settings_override = 0; }, action(kPlay), kNotReady},
  };
  for (const Case& c : cases) {
    // Copies of both, since a change may alter either and the shared originals serve the later
    // cases.
    Snapshot snapshot = s;
    HostAction a = c.action;
    c.change(snapshot, a);
    EXPECT_EQ(validate_action(snapshot, a), c.code) << c.name;
    if (a.kind == kPlay) {
      // play_allowed sees only the snapshot, yet must agree with validate_action on each Play
      // case; if the two drifted apart, Play could be offered and then refused.
      EXPECT_EQ(play_allowed(snapshot), c.code == kAccepted) << c.name;
    }
  }
}

TEST(SettingsSnapshot, ValuesAcrossTheWholeSignedRange) {
  SnapshotRow row = numeric(1);
  row.minimum = std::numeric_limits<int64_t>::min();
  row.maximum = std::numeric_limits<int64_t>::max();
  row.step = 1;
  // The distance from the minimum is 2^64 - 1, too large for a signed 64-bit integer, so the step
  // check cannot use a signed difference.
  EXPECT_TRUE(value_fits_row(row, std::numeric_limits<int64_t>::max()));
  EXPECT_TRUE(value_fits_row(row, std::numeric_limits<int64_t>::min()));
  row.step = 3;
  // 2^64 - 1 is a multiple of 3: the largest value is on the step.
  EXPECT_TRUE(value_fits_row(row, std::numeric_limits<int64_t>::max()));
  // One less leaves a distance of 2^64 - 2, which has remainder 2 when divided by 3.
  EXPECT_FALSE(value_fits_row(row, std::numeric_limits<int64_t>::max() - 1));
  row.minimum = -10;
  row.maximum = 10;
  row.step = 4;
  // Steps count from the minimum, not from 0: -2 is -10 + 2 x 4, while 0 lies 10 above it and
  // falls between two steps.
  EXPECT_TRUE(value_fits_row(row, -2));
  EXPECT_FALSE(value_fits_row(row, 0));
  // 14 is on the step, 24 above the minimum, and fails on the maximum alone.
  EXPECT_FALSE(value_fits_row(row, 14));
  row.step = -4;
  // The same value fitted with step 4; a negative step admits nothing here.
  EXPECT_FALSE(value_fits_row(row, -2));
  // The limit itself is still allowed.
  EXPECT_TRUE(text_fits(L"abc", 3));
  EXPECT_FALSE(text_fits(L"abcd", 3));
}

}  // namespace
}  // namespace vorla::launcher::startup
