#pragma once
// The frame timing events the IR records into the renderer's ledger, the
// diagnostics snapshot of the ledger and the renderer, and the step of a
// written resource to its successor revision. IR consumer thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/ir/command_header.h"
#include "runtime/vk/execution/resources.h"
#include "runtime/vk/renderer_counters.h"
#include "runtime/vk/timing_ledger.h"

namespace vorla::vk {
class PrimitiveRenderer;
}

namespace vorla::execution {

// A timing event is a byte record: the kind in byte 0, two argument bytes
// after it, and the kind's payload from byte 8, little-endian.
namespace timing_event {
inline constexpr std::uint8_t kSwitchTiming = 0;        // byte 1: on
inline constexpr std::uint8_t kGpuCapture = 1;          // byte 1: enable, byte 2: clear
inline constexpr std::uint8_t kCpuTotal = 2;            // byte 1: flags, f64 duration
inline constexpr std::uint8_t kAccumulator = 3;         // f64 duration
inline constexpr std::uint8_t kFrameTiming = 4;         // u64 frame serial, f64 first, f64 second
inline constexpr std::uint8_t kWords = 5;               // 36 u32 words
inline constexpr std::uint8_t kValue = 6;               // u32 value
inline constexpr std::uint8_t kDiskCacheTotals = 7;
inline constexpr std::size_t kPayload = 8;
}  // namespace timing_event

// Unknown kinds, events too short for their payload and non-finite or
// negative durations are ignored.
void apply_renderer_setting(vk::PrimitiveRenderer& renderer, std::span<const std::uint8_t> event);

struct AttachmentBudgetSnapshot {
  std::uint64_t charged_bytes = 0;
  std::uint64_t live_charges = 0;
  std::uint64_t byte_limit = 0;
  std::uint64_t charge_limit = 0;
  std::uint64_t peak_bytes = 0;
  std::uint64_t peak_charges = 0;
  std::uint64_t charges_made = 0;
  std::uint64_t charges_released = 0;
  std::uint64_t pressure_retirements = 0;
  std::uint64_t released_by_pressure = 0;
  std::uint64_t refusals = 0;
};

struct DiagnosticsSnapshot {
  std::uint64_t session = 0;
  std::uint64_t device_epoch = 0;
  ir::ResourceRef request;
  std::uint8_t kind = 1;
  std::uint8_t timing_enabled = 0;
  // The renderer's state when the snapshot was taken.
  std::uint64_t renderer_session = 0;
  std::uint64_t frame_serial = 0;
  std::uint64_t timing_frame_id = 0;
  std::uint8_t ready = 0;
  std::uint8_t recording = 0;
  vk::RendererCounters counters;
  std::uint8_t budget_present = 0;
  AttachmentBudgetSnapshot budget;
  std::uint8_t resource_present = 0;
  ir::ResourceRef resource;
  std::uint64_t resource_frame = 0;
  std::uint64_t buffer_bytes = 0;
  std::uint64_t buffer_offset = 0;
  std::uint64_t buffer_handle = 0;
  // An immutable copy of the ledger, when it was asked for.
  std::shared_ptr<const timing::Ledger> ledger;
};

DiagnosticsSnapshot snapshot_timing_ledger(const vk::PrimitiveRenderer& renderer, std::uint64_t session,
                                           std::uint64_t device_epoch, const ir::ResourceRef& request,
                                           bool attach_ledger);

// Copies every plain field of `source` and takes over its ledger reference.
void copy_resource_observation(DiagnosticsSnapshot& destination, DiagnosticsSnapshot& source);

// Publishes `record` (a working copy of the written predecessor's record)
// under `successor` and marks the predecessor superseded. The successor's
// lease among `lifetimes` keeps both wanted. Throws std::invalid_argument
// with the succession rule's text when `successor` cannot follow.
void advance_resource_version(Resources& resources, NativeResourceRecord record, const NativeResourceIdentity& successor,
                              SourceLifetimes lifetimes, bool discard_allowed);

}  // namespace vorla::execution
