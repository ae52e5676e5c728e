#pragma once
// What the launcher's settings window may show, as one immutable snapshot
// that the configuration owner builds and the window's thread reads, and the
// actions the window sends back; with the rules both sides check them by.
// Free of platform headers.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/launcher/renderer_status.h"

namespace vorla::launcher::startup {

// Result codes of the bridge's operations and of validate_action.
enum ActionResult : uint8_t {
  kAccepted = 0,
  kBusy = 1,
  kQueueFull = 2,
  kQueueEmpty = 3,
  kNotReady = 4,
  kBadSnapshot = 5,
  kEpochMismatch = 6,
  kRevisionMismatch = 7,
  kGenerationMismatch = 8,
  kSerialMismatch = 9,
  kRowNotFound = 10,
  kRowDisabled = 11,
  kValueRefused = 12,
  kEarlierActionsPending = 13,
  kActionInFlight = 14,
  kKindRefused = 15,
};

enum SnapshotControl : uint8_t {
  kDropDown = 0,
  kSwitch = 1,
  kOnSwitch = 2,
  kStepper = 3,
  kNumber = 4,
  kButton = 5,
  kInformation = 6,
  kCyclingChoice = 7,
};

enum HostActionKind : uint8_t {
  kSetValue = 0,
  kPress = 1,
  kOpenOriginalSettings = 2,
  kSave = 3,
  kDiscard = 4,
  kSetLanguage = 5,  // the value of row (0, 6)
  kPlay = 6,
  kQuit = 7,
};

struct SnapshotChoice {
  uint64_t key = 0;  // nonzero
  std::wstring label;
  std::wstring detail;
  uint8_t available = 0;
};

struct SnapshotRow {
  uint8_t group = 0;  // with `id`, the row's key
  uint32_t id = 0;
  uint8_t page = 0;
  uint8_t control = kDropDown;
  std::wstring label;
  std::wstring description;
  uint8_t value_kind = 0;  // 1: choice key, 0: numeric value
  int64_t value = 0;
  uint64_t selected_key = 0;
  int64_t minimum = 0;
  int64_t maximum = 0;
  int64_t step = 0;
  std::vector<SnapshotChoice> choices;
  uint8_t enabled = 0;
  uint8_t pinned = 0;
  std::wstring unavailable_text;
  std::wstring value_text;
};

struct Snapshot {
  uint64_t epoch = 0;
  uint64_t revision = 0;
  uint64_t graphics_generation = 0;
  uint64_t answered_serial = 0;
  uint8_t state = 0;  // 0 Play impossible, 1 possible, 2 Play being applied, 3 closing
  uint8_t saved_renderer = 1;
  uint8_t renderer_fallback = 0;
  uint8_t effective_renderer = 1;
  std::array<RendererStatus, 2> renderer_status;  // native, Vulkan
  uint8_t original_settings_override = 0;
  uint8_t original_settings_state = 0;  // 0 waiting, 1 ready, 2 to 4 unavailable
  std::wstring original_settings_text;
  uint8_t play_ready = 0;
  std::wstring play_blocked_text;
  std::wstring display_name;
  std::vector<SnapshotRow> rows;
  uint8_t last_result = kAccepted;
  std::wstring notice;
};

struct HostAction {
  uint64_t epoch = 0;
  uint64_t revision = 0;
  uint64_t graphics_generation = 0;
  uint64_t serial = 0;
  uint8_t kind = kSetValue;
  uint8_t row_group = 0;
  uint32_t row_id = 0;
  uint8_t value_kind = 0;
  int64_t value = 0;
  uint64_t choice_key = 0;
};

inline constexpr size_t kMostRows = 256;
inline constexpr size_t kMostRowChoices = 16384;
inline constexpr size_t kMostChoices = 32768;
inline constexpr size_t kMostSnapshotCharacters = 0x100000;

bool validate_settings_snapshot(const Snapshot& snapshot);
uint8_t validate_action(const Snapshot& snapshot, const HostAction& action);

// `next` may follow `current` as the answer to `serial` (0: none).
bool is_snapshot_successor(const Snapshot& current, const Snapshot& next, uint64_t serial);

bool value_fits_row(const SnapshotRow& row, int64_t value);
const SnapshotRow* find_row(const Snapshot& snapshot, uint8_t group, uint32_t id);
const SnapshotChoice* find_choice(const SnapshotRow& row, uint64_t key);
bool play_allowed(const Snapshot& snapshot);

// At most `limit` characters and no NUL.
bool text_fits(std::wstring_view text, size_t limit);

}  // namespace vorla::launcher::startup
