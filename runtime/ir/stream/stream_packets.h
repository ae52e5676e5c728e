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

// Room for up to Slots leases inside a packet. Only the leases held are
// built and destroyed: a packet that retains two pays for two, not for all the
// slots. The caller checks that the leases fit.
template <std::size_t Slots>
class LeaseSlots {
 public:
  explicit LeaseSlots(execution::RetainedLeases retained) : count_(static_cast<std::uint32_t>(retained.size())) {
    std::uninitialized_copy(retained.begin(), retained.end(), slots());
  }
  ~LeaseSlots() { std::destroy_n(slots(), count_); }
  LeaseSlots(const LeaseSlots&) = delete;
  LeaseSlots& operator=(const LeaseSlots&) = delete;

  execution::RetainedLeases span() const { return {slots(), count_}; }

 private:
  Lease* slots() { return std::launder(reinterpret_cast<Lease*>(storage_)); }
  const Lease* slots() const { return std::launder(reinterpret_cast<const Lease*>(storage_)); }

  alignas(Lease) unsigned char storage_[Slots * sizeof(Lease)];
  std::uint32_t count_;
};
struct InlineEffectScope {
  EffectScope record;
  LeaseSlots<32> leases;
  std::uint32_t block_bytes = 0;

  InlineEffectScope(const EffectScope& scope, execution::RetainedLeases retained)
      : record(scope), leases(retained) {}

  void run(void* target, std::uint8_t*) {
    static_cast<Context*>(target)->execute_async(
        Operation{std::in_place_index<kAlternativeIndex<EffectScope>>, record}, leases.span());
  }
};

struct InlineUpload {
  UploadBuffer record;
  LeaseSlots<2> leases;
  std::uint32_t block_bytes = 0;

  InlineUpload(const UploadBuffer& upload, execution::RetainedLeases retained)
      : record(upload), leases(retained), block_bytes(upload.byte_count) {}

  void run(void* target, std::uint8_t* blocks) {
    Operation operation{std::in_place_index<kAlternativeIndex<UploadBuffer>>, record};
    UploadBuffer& upload = std::get<UploadBuffer>(operation);
    upload.data = block_bytes == 0 ? nullptr : blocks;
    upload.byte_count = block_bytes;
    static_cast<Context*>(target)->execute_async(std::move(operation), leases.span());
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

using DrawSpans = std::array<DrawSpan, kDrawSpanCount>;

DrawSpans draw_spans(const Draw& draw);
// Sum of the non-empty spans' lengths, each rounded up to 16.
std::uint64_t draw_span_bytes(const DrawSpans& spans);
void copy_draw_spans(const DrawSpans& spans, std::uint8_t* blocks);
// Points every non-empty span at its copy in blocks; empty spans become null.
void repoint_draw_spans(Draw& draw, const std::uint8_t* blocks);

// The draw is kept as a whole operation so that the consumer repoints and
// runs it where it lies, without copying the record once more. Its session
// has checked the record before it is copied in; why the consumer runs it
// unchecked is said where the session records it. It holds no lease: its
// session holds them for it.
struct InlineDraw {
  Operation operation;
  std::uint32_t block_bytes = 0;

  InlineDraw(const Draw& draw, std::uint32_t bytes)
      : operation(std::in_place_index<kAlternativeIndex<Draw>>, draw), block_bytes(bytes) {}

  void run(void* target, std::uint8_t* blocks) {
    repoint_draw_spans(std::get<Draw>(operation), blocks);
    static_cast<Context*>(target)->execute_recorded_draw(std::move(operation), {});
  }
};
// The record is one operation and a count on the 32-bit layout.
static_assert(sizeof(void*) != 4 || CommandStream::kBlockCapacity<InlineDraw> == 61760);

// A draw whose bytes are too many for a chunk, checked as an inline draw is.
// `fill` copies its bytes into room its session keeps unchanged until the
// chunks of its frame have run, and the record points at those copies. The
// charge bounds how many such bytes wait for the consumer.
struct HeldDraw {
  Operation operation;
  PayloadCharge charge;

  template <typename Fill>
  HeldDraw(const Draw& draw, PayloadCharge&& held, Fill&& fill)
      : operation(std::in_place_index<kAlternativeIndex<Draw>>, draw), charge(std::move(held)) {
    repoint_draw_spans(std::get<Draw>(operation), fill());
  }

  void run(void* target, std::uint8_t*) {
    static_cast<Context*>(target)->execute_recorded_draw(std::move(operation), {});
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
