/*
 * Turns the IR's timing event bytes into renderer switches and ledger fields, takes diagnostics
 * snapshots and moves a written resource on to its next revision. An event is decoded by its kind
 * byte, and its payload is read through one bounds-checked helper before anything is written.
 * Ledger values go to the renderer's current timing row, which a snapshot can later copy out as a
 * whole. The revision step is separate from timing: it publishes the successor's record first and
 * then looks the predecessor up again to mark it superseded.
 */
#include "runtime/vk/execution/timing_events.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "runtime/ir/shared_checks.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::execution {
namespace {

template <typename T>
bool read_payload(std::span<const std::uint8_t> event, std::size_t offset, T& value) {
  // The offset counts from the payload, not from the event's start. An f64 at offset 16 needs 8 +
  // 16 + 8 = 32 bytes, and a shorter event leaves `value` as it was.
  if (event.size() < timing_event::kPayload + offset + sizeof(T)) return false;
  // Event bytes have no promised alignment, so the value is copied out instead of read through a
  // cast pointer. The copy does no byte swapping and so relies on a little-endian host.
  std::memcpy(&value, event.data() + timing_event::kPayload + offset, sizeof(T));
  return true;
}

bool read_duration(std::span<const std::uint8_t> event, double& duration) {
  return read_payload(event, 0, duration) && std::isfinite(duration) && duration >= 0.0;
}

std::uint8_t argument(std::span<const std::uint8_t> event, std::size_t index) {
  // A missing argument byte counts as zero, so a one-byte kSwitchTiming event turns timing off.
  return event.size() > index ? event[index] : 0;
}

}  // namespace

void apply_renderer_setting(vk::PrimitiveRenderer& renderer, std::span<const std::uint8_t> event) {
  if (event.empty()) return;
  const std::uint8_t kind = event[0];
  const bool timed_kind = kind == timing_event::kCpuTotal || kind == timing_event::kAccumulator ||
                          kind == timing_event::kWords || kind == timing_event::kValue;
  // The kinds that write to the current row are dropped while timing is off. The switch itself
  // must pass this check, or timing could not be turned on again.
  if (timed_kind && !renderer.frame_timing_enabled()) return;
  switch (kind) {
    case timing_event::kSwitchTiming:
      renderer.set_frame_timing_enabled(argument(event, 1) != 0);
      break;
    case timing_event::kGpuCapture:
      renderer.set_gpu_timing_capture(argument(event, 1) != 0, argument(event, 2) != 0);
      break;
    case timing_event::kCpuTotal: {
      double duration = 0.0;
      if (!read_payload(event, 0, duration)) return;
      timing::LedgerRow& row = renderer.current_timing_row();
      // Presence and flags are recorded even when the duration turns out unusable; only the sum
      // leaves such a value out. kAccumulator differs and drops the whole event.
      row.cpu_total_present = 1;
      row.flags |= argument(event, 1);
      if (std::isfinite(duration) && duration >= 0.0) row.cpu_total_ms += duration;
      break;
    }
    case timing_event::kAccumulator: {
      double duration = 0.0;
      if (!read_duration(event, duration)) return;
      timing::LedgerRow& row = renderer.current_timing_row();
      row.accumulator_ms += duration;
      row.accumulator_present = 1;
      break;
    }
    case timing_event::kFrameTiming: {
      std::uint64_t serial = 0;
      double first = 0.0;
      double second = 0.0;
      // The three reads come before the call, so an event shorter than 32 bytes records nothing,
      // not even its serial.
      if (!read_payload(event, 0, serial) || !read_payload(event, 8, first) || !read_payload(event, 16, second)) return;
      renderer.record_frame_timing(serial, first, second);
      break;
    }
    case timing_event::kWords: {
      std::uint32_t words[timing::kEventWords];
      if (!read_payload(event, 0, words)) return;
      std::memcpy(renderer.current_timing_row().event_words, words, sizeof(words));
      break;
    }
    case timing_event::kValue: {
      std::uint32_t value = 0;
      if (!read_payload(event, 0, value)) return;
      renderer.current_timing_row().event_value = value;
      break;
    }
    case timing_event::kDiskCacheTotals:
      renderer.log_disk_cache_totals();
      break;
    default:
      break;
  }
}

DiagnosticsSnapshot snapshot_timing_ledger(const vk::PrimitiveRenderer& renderer, std::uint64_t session,
                                           std::uint64_t device_epoch, const ir::ResourceRef& request,
                                           bool attach_ledger) {
  DiagnosticsSnapshot snapshot;
  snapshot.session = session;
  snapshot.device_epoch = device_epoch;
  snapshot.request = request;
  snapshot.kind = 1;
  snapshot.timing_enabled = renderer.frame_timing_enabled() ? 1 : 0;
  snapshot.renderer_session = renderer.session_id();
  snapshot.frame_serial = renderer.frame_serial();
  snapshot.timing_frame_id = renderer.ledger().frame_id;
  snapshot.ready = renderer.ready() ? 1 : 0;
  snapshot.recording = renderer.recording() ? 1 : 0;
  snapshot.counters = renderer.counters();
  if (attach_ledger) snapshot.ledger = std::make_shared<const timing::Ledger>(renderer.ledger());
  return snapshot;
}

void copy_resource_observation(DiagnosticsSnapshot& destination, DiagnosticsSnapshot& source) {
  // Taking the ledger out first means the assignment below copies an empty pointer. The source
  // ends without a ledger, and its plain fields stay intact.
  std::shared_ptr<const timing::Ledger> ledger = std::move(source.ledger);
  destination = source;
  destination.ledger = std::move(ledger);
}

void advance_resource_version(Resources& resources, NativeResourceRecord record, const NativeResourceIdentity& successor,
                              SourceLifetimes lifetimes, bool discard_allowed) {
  // An empty successor means the write produced no new revision.
  if (ir::is_empty(successor)) return;
  // Copied before the record is renamed below, since the old identity is needed again to find the
  // predecessor.
  const NativeResourceIdentity predecessor = record.identity();
  const ir::CommandVerdict verdict = ir::validate_write_succession(predecessor, successor, discard_allowed);
  if (!verdict.accepted()) throw std::invalid_argument(std::string(verdict.message));
  record.description.resource = successor;
  record.source = find_native_entry_by_key(successor, lifetimes);
  record.retained = false;
  record.current = true;
  resources.publish_native_resource(std::move(record));

  // `record` was a copy and has been moved away, so the registry's own entry has to be found
  // again. A throw before this point leaves the predecessor marked current.
  NativeResourceRecord& previous = resources.resolve_native_resource(predecessor, true);
  previous.current = false;
  if (previous.retained) {
    // An image owner no longer decides: the predecessor lives while its successor is wanted.
    previous.retained = false;
    previous.source = find_native_entry_by_key(successor, lifetimes);
  }
}

}  // namespace vorla::execution
