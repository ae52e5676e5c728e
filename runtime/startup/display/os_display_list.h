#pragma once
// The system's displays as the launcher offers them before any graphics
// runtime is loaded: the monitors the window manager reports, the display
// to start on, and one choice per monitor with a readable label such as
// "Display 2 (Right)". The rules here are free of platform calls; the
// enumeration itself is in os_displays.h.

#include <cstdint>
#include <string>
#include <vector>

namespace vorla::startup {

struct MonitorEntry {
  std::wstring device_name;  // the GDI device name, e.g. "\\.\DISPLAY1"
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// The enumeration's accumulator.
struct MonitorList {
  std::vector<MonitorEntry> entries;  // enumeration order
  std::wstring primary_device_name;   // empty when no monitor said it is primary
  uint8_t allocation_failed = 0;
  uint32_t metadata_failures = 0;
};

// One display mode; the launcher and the startup session hand these over
// in their records too.
struct DisplayModeRecord {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits_per_pixel = 0;
  uint32_t refresh = 0;

  friend bool operator==(const DisplayModeRecord&, const DisplayModeRecord&) = default;
};

// Where a display stands among the others, as its label says.
enum class DisplayPosition : uint8_t { kOnly, kLeft, kRight, kTop, kBottom, kCenter };

// One OS display as the startup session enumerates it. Its label is the
// English one; the number and the position say what it says, so that the
// launcher shows it in the interface language of the moment.
struct OsDisplayRecord {
  std::wstring device_name;
  std::wstring label;
  DisplayModeRecord current_mode{0, 0, 32, 0};
  std::vector<DisplayModeRecord> modes;  // empty unless filled
  uint32_t number = 0;  // 0: the label stands as it is
  DisplayPosition position = DisplayPosition::kOnly;
};

// "Display <number> (<position>)" in `language` (0 English, 1 Russian;
// English for any other).
std::wstring os_display_label(uint32_t number, DisplayPosition position, uint32_t language);

// The label of `display` as the user reads it in `language`.
std::wstring shown_display_label(const OsDisplayRecord& display, uint32_t language);

// Left edge, then top edge, then the device name (ordinal, case-sensitive,
// a prefix first).
bool os_monitor_less(const MonitorEntry& a, const MonitorEntry& b);

// The choices in enumeration order, without modes; numbers and position
// words come from the left-to-right, top-to-bottom order.
std::vector<OsDisplayRecord> label_os_displays(const MonitorList& monitors);

// The number a GDI device name ends in after its last 'Y', or 0 when there
// is none, it is 0 or other characters follow it.
uint32_t display_number_of(const std::wstring& device_name);

// The display to start on: the primary, or the saved display when it is
// present (compared ignoring case). A saved display that is gone stays
// chosen in game-adapter mode, so that the user has to pick one. Empty
// stands for the primary display.
std::wstring choose_display_from_saved(const MonitorList& monitors,
                                       const std::wstring& saved_device_name,
                                       bool game_adapter_mode);

// Adds `mode` to `modes` when it is one the game can use (non-zero size,
// 16 or 32 bits per pixel, at most 10000 Hz) and not listed yet.
void add_display_choice_mode(std::vector<DisplayModeRecord>& modes,
                             const DisplayModeRecord& mode);

// The display-mode numbers asked for at most, per display.
inline constexpr uint32_t kMaxDisplayModeNumbers = 16384;

}  // namespace vorla::startup
