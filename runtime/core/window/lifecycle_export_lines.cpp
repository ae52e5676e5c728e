/*
 * Formats a lifecycle export's header, present events and window records, each with one snprintf
 * call whose result goes through the same length check. The output needs no escaping, since the
 * variable values are all printed as numbers. Values and their validity flags are printed side by
 * side whatever the flags say, so each line type has a fixed set of keys and the reader must test
 * the flags. Format strings and argument lists run in parallel: a field added to one needs its
 * place in the other.
 */
#include "runtime/core/window/lifecycle_export_lines.h"

#include <cstdio>

namespace vorla {
namespace {

using ull = unsigned long long;
using ll = long long;

// A result equal to the capacity is already too long, because the NUL needs a byte: with 4096, a
// length of 4095 passes and 4096 gives 0. The buffer then holds a cut line that must not be
// exported.
size_t finish(int written, size_t capacity) {
  if (written < 0 || static_cast<size_t>(written) >= capacity) return 0;
  return static_cast<size_t>(written);
}

}  // namespace

// The order of the tests decides. Without a valid status the result is 0 whatever the phase, and
// phase 1 gives 4 in every domain. In domain 2, phases 0 and 9 give 3, while phase 5 falls through
// and gives 2.
uint32_t lifecycle_status_kind(const LifecycleEvent& event, uint32_t domain) {
  if (!event.status_valid) return 0;
  if (event.phase == 1) return 4;
  if (domain == 2 && (event.phase == 0 || event.phase == 9)) return 3;
  return domain;
}

size_t format_export_header(char* buffer, size_t capacity, const ExportHeader& header,
                            const LifecycleEventsCopy& events, const WindowTraceCounters& window) {
  // The braces widen each value to the type its conversion reads and reject a narrowing at compile
  // time. Through variadic arguments a wrong width could garble the values after it, so a new
  // 64-bit field needs the same wrapping. The present and window counts come from separate copies
  // and need not describe the same moment.
  const int written = std::snprintf(
      buffer, capacity,
      "{\"type\":\"header\",\"schema\":1,\"independent_ring_snapshots\":1,\"status_domain\":%u,"
      "\"process\":%lu,\"process_created\":%llu,\"process_created_valid\":%u,"
      "\"module_base\":%llu,\"module_valid\":%u,\"cohort\":%llu,\"frequency\":%lld,"
      "\"present_available\":%zu,\"present_copied\":%zu,\"present_first\":%llu,"
      "\"present_last\":%llu,\"present_overwritten\":%llu,\"window_available\":%u,"
      "\"window_copied\":%u,\"window_first\":%llu,\"window_last\":%llu,"
      "\"window_overwritten\":%llu}\n",
      header.domain, static_cast<unsigned long>(header.process), ull{header.process_created},
      unsigned{header.process_created_valid}, ull{header.module_base},
      unsigned{header.module_valid}, ull{events.cohort}, ll{events.frequency},
      static_cast<size_t>(events.held), events.copied, ull{events.first_sequence},
      ull{events.last_sequence}, ull{events.overwritten}, window.available, window.copied,
      ull{window.first_sequence}, ull{window.last_sequence}, ull{window.overwritten});
  return finish(written, capacity);
}

size_t format_present_line(char* buffer, size_t capacity, const LifecycleEvent& event,
                           uint32_t domain) {
  // The status kind is worked out here from the event and the domain, not stored in the event. In
  // events from PresentationLifecycle, boundary 0 is a begin and 1 an end, and a begin carries
  // status 0 with status_valid 0.
  const int written = std::snprintf(
      buffer, capacity,
      "{\"type\":\"present\",\"sequence\":%llu,\"cohort\":%llu,\"frame\":%llu,"
      "\"generation\":%llu,\"delivery\":%llu,\"window\":%llu,\"epoch\":%llu,\"process\":%u,"
      "\"thread\":%u,\"target_window\":%llu,\"phase\":%u,\"boundary\":%u,\"qpc\":%lld,"
      "\"clock_valid\":%u,\"status\":%lld,\"status_valid\":%u,\"status_kind\":%u,"
      "\"paired\":%u}\n",
      ull{event.sequence}, ull{event.cohort}, ull{event.frame}, ull{event.generation},
      ull{event.delivery}, ull{event.window}, ull{event.epoch}, event.process, event.thread,
      ull{event.target_window}, unsigned{event.phase}, unsigned{event.boundary}, ll{event.qpc},
      unsigned{event.clock_valid}, ll{event.status}, unsigned{event.status_valid},
      lifecycle_status_kind(event, domain), unsigned{event.paired});
  return finish(written, capacity);
}

size_t format_window_line(char* buffer, size_t capacity, const WindowTraceRecord& record) {
  const WindowSnapshot& s = record.snapshot;
  // The rectangle, client and normal arrays are written as left, top, right, bottom, but position
  // is written as x, y, cx, cy, so the four arrays cannot all be read alike. Most values come from
  // the nested snapshot; the sequence, message, clock and position values come from the record
  // itself.
  const int written = std::snprintf(
      buffer, capacity,
      "{\"type\":\"window\",\"sequence\":%llu,\"delivery\":%llu,\"phase\":%u,\"message\":%u,"
      "\"wparam\":%llu,\"lparam\":%lld,\"result\":%lld,\"result_valid\":%u,\"terminal\":%u,"
      "\"qpc\":%lld,\"frequency\":%lld,\"clock_valid\":%u,\"window\":%llu,\"epoch\":%llu,"
      "\"process\":%u,\"thread\":%u,\"valid_fields\":%u,\"style\":%u,\"exstyle\":%u,"
      "\"visible\":%u,\"enabled\":%u,\"iconic\":%u,\"zoomed\":%u,\"retired\":%u,\"show\":%u,"
      "\"placement_flags\":%u,\"gui_flags\":%u,\"rectangle\":[%d,%d,%d,%d],"
      "\"client\":[%d,%d,%d,%d],\"normal\":[%d,%d,%d,%d],\"owner\":%llu,\"root\":%llu,"
      "\"foreground\":%llu,\"capture\":%llu,\"position_valid\":%u,\"insert_after\":%llu,"
      "\"position\":[%d,%d,%d,%d],\"position_flags\":%u}\n",
      ull{record.sequence}, ull{record.delivery}, unsigned{record.phase}, record.message,
      ull{record.wparam}, ll{record.lparam}, ll{record.result}, unsigned{record.result_valid},
      unsigned{record.terminal}, ll{record.qpc}, ll{record.frequency},
      unsigned{record.clock_valid}, ull{s.window}, ull{s.epoch}, s.process, s.thread,
      s.valid_fields, s.style, s.exstyle, unsigned{s.visible}, unsigned{s.enabled},
      unsigned{s.iconic}, unsigned{s.zoomed}, unsigned{s.retired}, s.show, s.placement_flags,
      s.gui_flags, s.rectangle.left, s.rectangle.top, s.rectangle.right, s.rectangle.bottom,
      s.client.left, s.client.top, s.client.right, s.client.bottom, s.normal.left,
      s.normal.top, s.normal.right, s.normal.bottom, ull{s.owner}, ull{s.root},
      ull{s.foreground}, ull{s.capture}, unsigned{record.position_valid},
      ull{record.insert_after}, record.x, record.y, record.cx, record.cy,
      record.position_flags);
  return finish(written, capacity);
}

}  // namespace vorla
