#pragma once
// The records of the game window's message trace, as plain data. Window
// handles are kept as plain numbers so that the export's line formatting
// stays portable.

#include <cstdint>

namespace vorla {

inline constexpr uint32_t kWindowTraceRingSize = 128;

enum WindowSnapshotValid : uint32_t {
  kSnapshotStyles = 0x1,
  kSnapshotWindowRect = 0x2,
  kSnapshotClientRect = 0x4,
  kSnapshotPlacement = 0x8,
  kSnapshotGuiThread = 0x10,
  kSnapshotRoot = 0x20,
};

struct TraceRect {
  int32_t left, top, right, bottom;
};

struct WindowSnapshot {
  uint64_t window;
  uint64_t epoch;
  uint32_t process;
  uint32_t thread;
  uint32_t valid_fields;
  uint32_t style;
  uint32_t exstyle;
  uint32_t show;
  uint32_t placement_flags;
  uint32_t gui_flags;
  uint8_t visible, enabled, iconic, zoomed, retired;
  TraceRect rectangle, client, normal;
  uint64_t owner, root, foreground, capture;
};

enum class WindowTracePhase : uint8_t { Attached = 0, Before = 1, After = 2, Detached = 3 };

struct WindowTraceRecord {
  uint64_t sequence;
  uint64_t delivery;
  int64_t qpc;
  int64_t frequency;
  uint8_t phase;
  uint32_t message;
  uint32_t wparam;
  int32_t lparam;
  int32_t result;
  uint8_t clock_valid;
  uint8_t result_valid;
  uint8_t terminal;
  uint64_t insert_after;
  int32_t x, y, cx, cy;
  uint32_t position_flags;
  uint8_t position_valid;
  WindowSnapshot snapshot;
};

struct WindowTraceCounters {
  uint32_t copied;
  uint32_t available;
  uint64_t first_sequence;
  uint64_t last_sequence;
  uint64_t overwritten;
};

}  // namespace vorla
