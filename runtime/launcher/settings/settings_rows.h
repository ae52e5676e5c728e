#pragma once
// Building blocks of the game settings rows: a new row with the defaults
// every row starts from, choices, the texts in the interface language, and
// the check that an action's value fits a row.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/launcher/startup/settings_snapshot.h"

namespace vorla::launcher {

// A change refused or not saved; the message says why.
inline constexpr uint8_t kChangeRefused = 4;

inline constexpr uint8_t kGroupLauncher = 0;
inline constexpr uint8_t kGroupGame = 4;

startup::SnapshotRow new_row(uint8_t group, uint32_t id, uint8_t page, uint8_t control, std::wstring label);
void add_choice(startup::SnapshotRow& row, uint64_t key, std::wstring label, std::wstring detail,
                bool available = true);

// The English or the Russian text, by the interface language in use.
const wchar_t* localized(const wchar_t* english, const wchar_t* russian);

// Why a write of the game's settings failed, in the interface language.
const wchar_t* game_settings_message();

// Drop-downs and cycling rows take an available choice by its key; every
// other row a value of 0 or 1.
bool row_accepts_value(const startup::SnapshotRow& row, const startup::HostAction& action);

const startup::SnapshotRow* find_row(const std::vector<startup::SnapshotRow>& rows, uint8_t group, uint32_t id);

}  // namespace vorla::launcher
