#pragma once
// The packets a session records into its command stream. Each runs one
// operation (or one service call) on the IR context that is the stream's
// target, and releases what it holds when it is destroyed on the consumer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/ir/owned_command.h"
#include "runtime/ir/stream/command_stream.h"
#include "runtime/ir/stream/context.h"
#include "runtime/ir/stream/payload_charge.h"
#include "runtime/ir/stream/profiler_probe.h"
#include "runtime/ir/stream/resource_lease.h"

namespace vorla::ir::packets {

using Lease = std::shared_ptr<execution::ResourceLease>;

template <std::size_t Slots>
struct LeaseSlots {
  std::array<Lease, Slots> slots;
  std::uint32_t count = 0;

  explicit LeaseSlots(execution::RetainedLeases retained) {
    for (const Lease& lease : retained) slots[count++] = lease;
  }
  execution::RetainedLeases span() const { return {slots.data(), count}; }
};

struct InlineEffectScope {
  EffectScope record;
  LeaseSlots<32> leases;
  std::uint32_t block_bytes = 0;

  void run(void* target, std::uint8_t*) {
    const Operation operation{std::in_place_index<kAlternativeIndex<EffectScope>>, record};
    static_cast<Context*>(target)->execute_async(operation, leases.span());
  }
};

struct InlineUpload {
  UploadBuffer record;
  LeaseSlots<2> leases;
  std::uint32_t block_bytes = 0;

  void run(void* target, std::uint8_t* blocks) {
    UploadBuffer upload = record;
    upload.data = block_bytes == 0 ? nullptr : blocks;
    upload.byte_count = block_bytes;
    const Operation operation{std::in_place_index<kAlternativeIndex<UploadBuffer>>, upload};
    static_cast<Context*>(target)->execute_async(operation, leases.span());
  }
};

// The 24 byte spans a draw may carry: the 16 vertex streams' captured bytes,
// the captured index bytes, the five parameter payloads, the pixel parameter
// payload and the resource accesses.
inline constexpr std::size_t kDrawSpanCount = 24;

struct DrawSpan {
  const void* data;
  std::size_t bytes;
};

std::array<DrawSpan, kDrawSpanCount> draw_spans(const Draw& draw);
// Sum of the non-empty spans' lengths, each rounded up to 16.
std::uint64_t draw_span_bytes(const Draw& draw);
void copy_draw_spans(const Draw& draw, std::uint8_t* blocks);
// Points every non-empty span at its copy in blocks; empty spans become null.
void repoint_draw_spans(Draw& draw, const std::uint8_t* blocks);

struct InlineDraw {
  Draw record;
  LeaseSlots<32> leases;
  std::uint32_t block_bytes = 0;

  void run(void* target, std::uint8_t* blocks) {
    Operation operation{std::in_place_index<kAlternativeIndex<Draw>>, record};
    repoint_draw_spans(std::get<Draw>(operation), blocks);
    static_cast<Context*>(target)->execute_async(operation, leases.span());
  }
};

struct Owned {
  OwnedCommand command;
  std::vector<Lease> leases;
  PayloadCharge charge;

  void run(void* target, std::uint8_t*) {
    static_cast<Context*>(target)->execute_async(command.operation, leases);
  }
};

struct PendingReply {
  Reply reply;
  bool completed = false;
};

struct Request {
  Operation operation;
  std::vector<Lease> leases;
  PendingReply* pending;
  PayloadCharge charge;

  void run(void* target, std::uint8_t*) {
    Reply reply = static_cast<Context*>(target)->execute(operation, leases);
    if (pending->completed) pending->reply = Reply{};
    move_reply(pending->reply, reply);
    pending->completed = true;
  }
};

// A Present round trip the profiler times: the request, and what the consumer
// needs to time its execution within the capture it was recorded in.
struct ProfiledPresentRequest {
  Request request;
  Profiler* profiler;
  std::uint32_t generation;
  std::uint64_t session;
  std::uint64_t counter;

  void run(void* target, std::uint8_t* blocks) {
    // Timed only within the capture the round trip was recorded in: one
    // restarted since then is another capture.
    const bool timed =
        session != 0 && counter != 0 && present_profiling_generation(profiler) == generation;
    const std::uint64_t start = timed ? present_timing_now() : 0;
    request.run(target, blocks);
    if (timed) {
      push_present_timing(*profiler, kPresentExecutionRing, kPresentExecutionEventType, start, session,
                          counter, generation);
    }
  }
};
// Four fields more than a request on the 32-bit layout: 3,824 bytes in all.
static_assert(sizeof(void*) != 4 || CommandStream::kBlockCapacity<ProfiledPresentRequest> == 61712);

struct ProfilerHandoff {
  Profiler* profiler;
  PayloadCharge charge;

  void run(void* target, std::uint8_t*) { static_cast<Context*>(target)->set_profiler(profiler); }
};

struct HostConfiguration {
  execution::BackendHostConfiguration configuration;
  PayloadCharge charge;

  void run(void* target, std::uint8_t*) {
    static_cast<Context*>(target)->apply_host_configuration(std::move(configuration));
  }
};

}  // namespace vorla::ir::packets
