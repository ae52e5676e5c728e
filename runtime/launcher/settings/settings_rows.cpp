/*
 * Builds settings rows and checks the values that come back for them. new_row and add_choice fill
 * a row, with localized picking a text by the language in use at the moment of the call, so
 * existing rows keep their old texts after a language change. find_row and row_accepts_value serve
 * the way back: one finds the row by group and id, the other tests the action's value against it.
 */
#include "runtime/launcher/settings/settings_rows.h"

#include "runtime/launcher/language/interface_language.h"

namespace vorla::launcher {

using startup::HostAction;
using startup::SnapshotRow;

SnapshotRow new_row(uint8_t group, uint32_t id, uint8_t page, uint8_t control, std::wstring label) {
  SnapshotRow row;
  row.group = group;
  row.id = id;
  row.page = page;
  row.control = control;
  row.label = std::move(label);
  row.step = 1;
  row.enabled = 1;
  return row;
}

void add_choice(SnapshotRow& row, uint64_t key, std::wstring label, std::wstring detail, bool available) {
  row.choices.push_back({key, std::move(label), std::move(detail), static_cast<uint8_t>(available ? 1 : 0)});
}

const wchar_t* localized(const wchar_t* english, const wchar_t* russian) {
  return current_ui_language() == kLanguageRussian ? russian : english;
}

const wchar_t* game_settings_message() {
  return localized(L"Could not save the game settings. Check registry and configuration access.",
                   L"Не удалось сохранить настройки игры. Проверьте доступ к реестру и конфигурации.");
}

bool row_accepts_value(const SnapshotRow& row, const HostAction& action) {
  if (!row.enabled) return false;
  if (row.control == startup::kDropDown || row.control == startup::kCyclingChoice) {
    // Key 0 counts as no choice, so a choice added under key 0 could not be picked.
    if (action.value_kind != 1 || action.choice_key == 0) return false;
    const startup::SnapshotChoice* choice = startup::find_choice(row, action.choice_key);
    return choice && choice->available;
  }
  return action.value_kind == 0 && (action.value == 0 || action.value == 1);
}

// The first match wins; the pointer goes into `rows` and is invalid once that vector changes.
const SnapshotRow* find_row(const std::vector<SnapshotRow>& rows, uint8_t group, uint32_t id) {
  for (const SnapshotRow& row : rows)
    if (row.group == group && row.id == id) return &row;
  return nullptr;
}

}  // namespace vorla::launcher
