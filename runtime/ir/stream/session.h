#pragma once
// The execution host a device owns: everything between the IR client on the
// game thread and the back end on the consumer. It holds the identity domain,
// the back-end host, and the execution channel: the owned-payload budget,
// the IR context and the command stream that feeds it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/ir/operation.h"
#include "runtime/ir/reply.h"
#include "runtime/ir/stream/backend.h"
#include "runtime/ir/stream/backend_host.h"
#include "runtime/ir/stream/command_stream.h"
#include "runtime/ir/stream/context.h"
#include "runtime/ir/stream/identity_domain.h"
#include "runtime/ir/stream/frame_holds.h"
#include "runtime/ir/stream/payload_charge.h"
#include "runtime/ir/stream/profiler_probe.h"
#include "runtime/ir/stream/stream_packets.h"

namespace vorla::ir {

struct SessionConfig {
  ExecutionMode mode = ExecutionMode::Worker;
  std::uint32_t chunk_count = 8;
  std::uint8_t measure_busy_time = 0;
  void* hook_context = nullptr;
  StreamBeginHook begin_hook = nullptr;
  StreamEndHook end_hook = nullptr;
  std::uint8_t ir_profiling = 1;
  std::uint64_t payload_budget = 0x8000000;
  Profiler* profiler = nullptr;
  execution::BackendFactory backend_factory;
  std::uint8_t renderer_selection = 0;
};

// Bytes an owned command charges besides what its operation captures.
inline constexpr std::uint64_t kOwnedCommandBaseBytes = 4264;
inline constexpr std::uint64_t kOwnedCommandLeaseBytes = 40;
inline constexpr std::uint32_t kInlineLeaseSlots = 32;
inline constexpr std::uint32_t kInlineUploadLeaseSlots = 2;

class ExecutionChannel {
 public:
  ExecutionChannel(std::uint64_t payload_limit, std::shared_ptr<execution::IdentityDomain> domain,
                   std::shared_ptr<execution::BackendHost> host, const SessionConfig& config,
                   SessionProfilerProbe& probe, bool wait_statistics);

  std::uint64_t payload_limit() const { return payload_limit_; }
  std::uint64_t payload_in_use() const { return payload_in_use_.load(std::memory_order_acquire); }
  std::uint64_t payload_peak() const { return payload_peak_; }

 private:
  friend class Session;

  std::uint64_t payload_limit_;
  std::atomic<std::uint64_t> payload_in_use_{0};
  std::uint64_t payload_peak_ = 0;
  std::unique_ptr<Context> context_;
  std::unique_ptr<CommandStream> stream_;
};

class Session {
 public:
  // Throws what the identity domain, the context and the stream throw.
  explicit Session(SessionConfig config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Closes the stream (every published packet runs and the back end is
  // closed), then destroys the stream and the context. Idempotent.
  void close();

  CommandHeader make_command_header() const { return execution::make_command_header(*domain_); }
  ResourceRef allocate_identity(std::uint8_t kind) { return execution::allocate_identity(*domain_, kind); }

  // Validates and records one operation without waiting. A refusal throws
  // std::invalid_argument, an exhausted budget std::length_error; a stored
  // consumer failure is rethrown.
  void record_async(Operation&& operation, execution::RetainedLeases retained);
  void record_async(const Operation& operation, execution::RetainedLeases retained);
  // As record_async for a draw, the path of every draw: the record is copied
  // once, into its packet. Its leases are held by the session, once a
  // period, until the chunks of that period have run (see FrameHolds).
  void record_draw(const Draw& draw, execution::LeaseRefs leases);
  // Records one operation, publishes and waits for its reply. Refused on the
  // consumer itself. While a capture of the profiler's Presentation module
  // records, a Present is timed on both sides of the stream.
  Reply round_trip(Operation operation, execution::RetainedLeases retained);
  // Records one operation and publishes it without waiting: its reply is
  // kept for take_deferred_reply, so the caller goes on while it runs. One at
  // a time: another while one is outstanding throws std::logic_error. A
  // Present that the profiler times is a round trip instead, so that its
  // span still covers the wait.
  void record_deferred(Operation operation, execution::RetainedLeases retained);
  bool has_deferred_reply() const { return deferred_outstanding_; }
  // Waits for the deferred operation to run and hands over its reply; a
  // consumer failure is rethrown, and the reply is gone either way. Throws
  // std::logic_error when none is outstanding.
  Reply take_deferred_reply();
  bool has_failed() const;

  // Publishes and waits while the budget cannot take bytes more.
  PayloadCharge reserve_payload(std::uint64_t bytes);

  execution::PresentationHostToken register_presentation_observer(void* window, void* monitor);
  execution::PresentationHostEntry resolve_presentation_host(const execution::PresentationHostToken& token) const {
    return host_->resolve_presentation_host(token);
  }
  void set_execution_profiling(Profiler* profiler);
  void call_consumer_with_text(execution::BackendHostConfiguration configuration);

  execution::IdentityDomain& identity_domain() { return *domain_; }
  const ExecutionChannel& channel() const { return channel_; }
  // Profiled Present round trips so far.
  std::uint64_t present_round_trips() const { return present_round_trips_; }
  // Leases and bytes the session holds for the draws it recorded.
  std::size_t held_draw_leases() const { return holds_.held(); }
  std::uint64_t held_draw_bytes() const { return holds_.held_bytes(); }
  // Null once closed.
  CommandStream* stream() { return channel_.stream_.get(); }
  // Only to be read while the consumer is idle, or after close.
  const Context* context() const { return channel_.context_.get(); }

 private:
  CommandValidationContext validation_context(bool asynchronous) const;
  void validate_for_recording(Operation& operation, bool asynchronous) const;
  void validate_draw_for_recording(const Draw& draw) const;
  void record_owned(Operation& operation, execution::RetainedLeases retained);
  template <typename Leases>
  void record_draw_with(const Draw& draw, Leases leases);
  CommandStream& open_stream();
  CommandStream& producer_stream();
  template <typename Packet>
  void run_on_consumer(Packet&& packet);

  std::shared_ptr<execution::IdentityDomain> domain_;
  std::shared_ptr<execution::BackendHost> host_;
  // Where the consumer answers the deferred operation; it outlives the
  // stream, which runs every published packet before it is dropped.
  packets::PendingReply deferred_reply_;
  std::uint64_t deferred_sequence_ = 0;  // 0: the reply is already in
  bool deferred_outstanding_ = false;
  SessionProfilerProbe probe_;
  ExecutionChannel channel_;
  FrameHolds holds_;
  std::uint64_t present_round_trips_ = 0;

  friend struct SessionTesting;
};

}  // namespace vorla::ir
