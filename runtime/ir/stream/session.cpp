#include "runtime/ir/stream/session.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "runtime/ir/command_validation.h"
#include "runtime/ir/owned_command.h"
#include "runtime/ir/stream/presentation_observation.h"
#include "runtime/ir/stream/stream_packets.h"

namespace vorla::ir {

namespace {

void close_context_backend(void* target) { static_cast<Context*>(target)->close_backend(); }

std::shared_ptr<execution::BackendHost> make_host(Profiler* profiler) {
  auto host = std::make_shared<execution::BackendHost>();
  host->set_profiler(profiler);
  return host;
}

template <typename Packet>
constexpr std::uint32_t block_capacity() {
  return CommandStream::kBlockCapacity<Packet>;
}

}  // namespace

ExecutionChannel::ExecutionChannel(std::uint64_t payload_limit,
                                   std::shared_ptr<execution::IdentityDomain> domain,
                                   std::shared_ptr<execution::BackendHost> host, const SessionConfig& config,
                                   SessionProfilerProbe& probe, bool wait_statistics)
    : payload_limit_(payload_limit) {
  context_ = std::make_unique<Context>(std::move(domain), std::move(host), config.backend_factory,
                                       config.mode == ExecutionMode::Inline, config.renderer_selection);
  CommandStreamConfig stream;
  stream.target = context_.get();
  stream.mode = config.mode;
  stream.chunk_count = config.chunk_count;
  stream.measure_busy_time = config.measure_busy_time;
  if (config.begin_hook != nullptr || config.end_hook != nullptr) {
    stream.hook_context = config.hook_context;
    stream.begin_hook = config.begin_hook;
    stream.end_hook = config.end_hook;
  } else {
    stream.hook_context = &probe;
    stream.begin_hook = &profiler_probe_begin;
    stream.end_hook = &profiler_probe_end;
  }
  stream.wait_statistics = wait_statistics ? 1 : 0;
  stream.close_target = &close_context_backend;
  stream_ = std::make_unique<CommandStream>(stream);
}

Session::Session(SessionConfig config)
    : domain_(execution::make_identity_domain()),
      host_(make_host(config.profiler)),
      probe_{host_, config.ir_profiling != 0, {}},
      channel_(config.payload_budget, domain_, host_, config, probe_,
               probe_.enabled && profiler_times_scheduling(config.profiler)) {}

Session::~Session() {
  try {
    close();
  } catch (...) {
    // The consumer has logged any failure of its packets already.
  }
}

void Session::close() {
  if (channel_.stream_) {
    // The stream is dropped even when closing throws.
    std::unique_ptr<CommandStream> stream = std::move(channel_.stream_);
    struct DropContext {
      ExecutionChannel& channel;
      ~DropContext() { channel.context_.reset(); }
    } drop{channel_};
    stream->close();
  }
  holds_.release_all();
}

CommandStream& Session::open_stream() {
  if (!channel_.stream_) throw std::logic_error("Command stream is closed");
  return *channel_.stream_;
}

bool Session::has_failed() const { return channel_.stream_ && channel_.stream_->has_failed(); }

CommandValidationContext Session::validation_context(bool asynchronous) const {
  CommandValidationContext context;
  context.session = domain_->session;
  context.device_epoch = domain_->device_epoch.load(std::memory_order_acquire);
  context.capture_byte_budget = kDefaultCaptureByteBudget;
  context.asynchronous = asynchronous ? 1 : 0;
  return context;
}

namespace {

void throw_if_refused(const CommandVerdict& verdict) {
  if (!verdict.accepted()) throw std::invalid_argument(std::string(verdict.message));
}

}  // namespace

// The consumer numbers commands; a sequence is only needed to pass the header
// check here.
void Session::validate_for_recording(Operation& operation, bool asynchronous) const {
  CommandHeader& header = operation_header(operation);
  const std::uint64_t sequence = header.command_sequence;
  if (sequence == 0) header.command_sequence = 1;
  const CommandVerdict verdict = validate_command(operation, validation_context(asynchronous));
  header.command_sequence = sequence;
  throw_if_refused(verdict);
}

void Session::validate_draw_for_recording(const Draw& draw) const {
  CommandHeader header = draw.header;
  if (header.command_sequence == 0) header.command_sequence = 1;
  throw_if_refused(validate_draw_command(header, draw, validation_context(true)));
}

void Session::record_async(const Operation& operation, execution::RetainedLeases retained) {
  Operation copy = operation;
  record_async(std::move(copy), retained);
}

// Every draw passes through here on the game thread: the inline packets are
// built in their chunk, so the record is written once and nothing allocates.
void Session::record_async(Operation&& operation, execution::RetainedLeases retained) {
  if (const Draw* draw = std::get_if<Draw>(&operation)) {
    record_draw_with(*draw, retained);
    return;
  }
  CommandStream& stream = open_stream();
  validate_for_recording(operation, true);
  switch (operation.index()) {
    case kAlternativeIndex<EffectScope>:
      if (retained.size() <= kInlineLeaseSlots) {
        stream.emplace<packets::InlineEffectScope>(std::get<EffectScope>(operation), retained);
        return;
      }
      break;
    case kAlternativeIndex<UploadBuffer>: {
      const UploadBuffer& upload = std::get<UploadBuffer>(operation);
      if (retained.size() <= kInlineUploadLeaseSlots &&
          upload.byte_count <= block_capacity<packets::InlineUpload>()) {
        stream.emplace_with<packets::InlineUpload>(
            upload.byte_count, 0,
            [&](std::uint8_t* blocks) {
              if (upload.byte_count != 0) std::memcpy(blocks, upload.data, upload.byte_count);
            },
            upload, retained);
        return;
      }
      break;
    }
    default:
      break;
  }
  record_owned(operation, retained);
}

void Session::record_draw(const Draw& draw, execution::LeaseRefs leases) { record_draw_with(draw, leases); }

// A recorded draw's record is checked here and nowhere else, and that is
// what makes it safe to run. validate_command checks, on the record as its
// caller made it, that every span has an address for its length and that
// the vertex and index windows the draw reads lie inside their spans. The
// packet then carries copies of exactly those spans, in its chunk or in
// held room that nobody writes until the draw has run, and the consumer
// only points the record at the copies, span for span, of the same lengths.
// So the consumer runs it unchecked: it admits only what this thread cannot
// know (the epoch and the sequence when it runs), and the back end resolves
// each resource by its version and reads a parameter block only at the
// length its schema has.
//
// A draw's packet carries no lease: the session holds them, once a period,
// and lets them go on this thread once the period's chunks have run. A
// packet counting its own leases up here and down on the consumer would
// cost every draw an atomic step per lease on a line the other thread owns.
// Bytes too many for a chunk go to room the session keeps the same way: an
// allocation of its own per draw would fault in fresh pages every time.
template <typename Leases>
void Session::record_draw_with(const Draw& draw, Leases leases) {
  CommandStream& stream = open_stream();
  validate_draw_for_recording(draw);
  const packets::DrawSpans spans = packets::draw_spans(draw);
  const std::uint64_t bytes = packets::draw_span_bytes(spans);
  if (bytes != 0 && bytes <= block_capacity<packets::InlineDraw>()) {
    stream.emplace_with<packets::InlineDraw>(
        bytes, 0, [&](std::uint8_t* blocks) { packets::copy_draw_spans(spans, blocks); }, draw,
        static_cast<std::uint32_t>(bytes));
  } else if (bytes != 0) {
    stream.emplace<packets::HeldDraw>(draw, reserve_payload(bytes), [&] {
      std::uint8_t* room = holds_.hold_bytes(static_cast<std::size_t>(bytes));
      packets::copy_draw_spans(spans, room);
      return room;
    });
  } else {
    Operation operation{std::in_place_index<kAlternativeIndex<Draw>>, draw};
    record_owned(operation, {});
  }
  // The packet lies in the chunk not yet published: it cannot run before
  // what it names is held.
  holds_.hold(leases);
  if (holds_.period_full()) {
    holds_.close_period(stream.published_sequence() + 1);
    holds_.release_consumed(stream.consumed_sequence());
  }
}

void Session::record_owned(Operation& operation, execution::RetainedLeases retained) {
  std::uint64_t bytes = kOwnedCommandBaseBytes + kOwnedCommandLeaseBytes * retained.size();
  add_captured_bytes(bytes, operation);
  PayloadCharge charge = reserve_payload(bytes);
  OwnedCommand owned = make_owned_command(operation, {});
  std::vector<packets::Lease> leases(retained.begin(), retained.end());
  open_stream().record(packets::Owned{std::move(owned), std::move(leases), std::move(charge)});
}

template <typename Packet>
void Session::run_on_consumer(Packet&& packet) {
  CommandStream& stream = producer_stream();
  stream.record(std::forward<Packet>(packet));
  stream.wait_consumed(stream.publish());
}

CommandStream& Session::producer_stream() {
  CommandStream& stream = open_stream();
  if (stream.on_consumer()) {
    throw std::logic_error("Execution consumer cannot synchronously call its own owner");
  }
  return stream;
}

Reply Session::round_trip(Operation operation, execution::RetainedLeases retained) {
  CommandStream& stream = producer_stream();
  validate_for_recording(operation, false);
  packets::PendingReply pending;
  packets::Request request{std::move(operation), std::vector<packets::Lease>(retained.begin(), retained.end()),
                           &pending, PayloadCharge{}};
  // The game thread may read the host's profiler: the consumer writes it only
  // inside round trips, while this thread waits.
  Profiler* profiler = std::holds_alternative<Present>(request.operation) ? host_->profiler() : nullptr;
  const std::uint32_t generation = present_profiling_generation(profiler);
  const std::uint64_t session = domain_->session;
  std::uint64_t counter = 0;
  bool timed = false;
  std::uint64_t start = 0;
  if (generation != 0 && present_round_trips_ != std::numeric_limits<std::uint64_t>::max()) {
    counter = ++present_round_trips_;
    timed = session != 0 && present_profiling_generation(profiler) == generation;
    // The span covers recording and publishing as well as the wait.
    if (timed) start = present_timing_now();
    stream.record(packets::ProfiledPresentRequest{std::move(request), profiler, generation, session, counter});
  } else {
    stream.record(std::move(request));
  }
  stream.wait_consumed(stream.publish());
  // Every chunk has run.
  holds_.release_all();
  if (timed) {
    push_present_timing(*profiler, kPresentRoundTripRing, kPresentRoundTripEventType, start, session, counter,
                        generation);
  }
  if (!pending.completed) throw std::logic_error("Execution response was not completed");
  Reply reply;
  move_reply(reply, pending.reply);
  return reply;
}

void Session::record_deferred(Operation operation, execution::RetainedLeases retained) {
  if (deferred_outstanding_) throw std::logic_error("A deferred reply is still outstanding");
  if (std::holds_alternative<Present>(operation) && present_profiling_generation(host_->profiler()) != 0) {
    Reply reply = round_trip(std::move(operation), retained);
    move_reply(deferred_reply_.reply, reply);
    deferred_reply_.completed = true;
    deferred_outstanding_ = true;
    return;
  }
  CommandStream& stream = producer_stream();
  validate_for_recording(operation, false);
  deferred_reply_.completed = false;
  stream.record(packets::Request{std::move(operation), std::vector<packets::Lease>(retained.begin(), retained.end()),
                                 &deferred_reply_, PayloadCharge{}});
  deferred_sequence_ = stream.publish();
  deferred_outstanding_ = true;
  // A deferred operation ends a frame: its draws' leases go once it has run.
  holds_.close_period(deferred_sequence_);
  holds_.release_consumed(stream.consumed_sequence());
}

Reply Session::take_deferred_reply() {
  if (!deferred_outstanding_) throw std::logic_error("No deferred reply is outstanding");
  deferred_outstanding_ = false;
  const std::uint64_t sequence = std::exchange(deferred_sequence_, 0);
  if (sequence != 0) {
    CommandStream& stream = open_stream();
    stream.wait_consumed(sequence);
    holds_.release_consumed(stream.consumed_sequence());
  }
  if (!deferred_reply_.completed) throw std::logic_error("Execution response was not completed");
  deferred_reply_.completed = false;
  Reply reply;
  move_reply(reply, deferred_reply_.reply);
  return reply;
}

PayloadCharge Session::reserve_payload(std::uint64_t bytes) {
  if (bytes == 0) return {};
  if (bytes > channel_.payload_limit_) {
    throw std::length_error("Owned command exceeds execution payload budget");
  }
  CommandStream& stream = open_stream();
  stream.rethrow_if_failed();
  for (;;) {
    const std::uint64_t in_use = channel_.payload_in_use_.load(std::memory_order_acquire);
    if (in_use <= channel_.payload_limit_ && bytes <= channel_.payload_limit_ - in_use) break;
    // Owned packets return their charges when the consumer destroys them.
    const std::uint64_t last = stream.publish();
    const std::uint64_t consumed = stream.consumed_sequence();
    if (consumed < last) {
      stream.wait_consumed(consumed + 1);
    } else {
      stream.rethrow_if_failed();
      std::this_thread::yield();
    }
  }
  const std::uint64_t now =
      channel_.payload_in_use_.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
  if (now > channel_.payload_peak_) channel_.payload_peak_ = now;
  return PayloadCharge(&channel_.payload_in_use_, bytes);
}

execution::PresentationHostToken Session::register_presentation_observer(void* window, void* monitor) {
  const ResourceRef ref = allocate_identity(static_cast<std::uint8_t>(ResourceKind::Image));
  if (window == nullptr) return {};
  execution::PresentationHostEntry entry;
  entry.session = ref.session;
  entry.identity = ref.identity;
  entry.generation = 1;
  entry.window = window;
  entry.monitor = monitor;
  entry.observation = observe_presentation_window(window);
  host_->add_presentation_host(std::move(entry));
  return {ref.session, ref.identity, 1};
}

void Session::set_execution_profiling(Profiler* profiler) {
  run_on_consumer(packets::ProfilerHandoff{profiler, PayloadCharge{}});
  open_stream().set_wait_statistics(probe_.enabled && profiler_times_scheduling(profiler));
}

void Session::call_consumer_with_text(execution::BackendHostConfiguration configuration) {
  run_on_consumer(packets::HostConfiguration{std::move(configuration), PayloadCharge{}});
}

}  // namespace vorla::ir
