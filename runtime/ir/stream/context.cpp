/*
 * Takes an operation from numbering to a checked reply. Each execute variant ends in run(), and
 * they differ in whether the record is checked, who destroys the operation and what an
 * unsuccessful reply leads to. cursor_ tracks the session, epoch and sequence, while committed_
 * copies the part of it that callers read. guard() stands before all other work in run(), so once
 * the context is closed, cancelled or terminally failed, further operations throw.
 */
#include "runtime/ir/stream/context.h"

#include <stdexcept>
#include <string>
#include <variant>

#include "runtime/ir/command_validation.h"
#include "runtime/ir/reply_validation.h"
#include "runtime/ir/stream/profiler_probe.h"

namespace vorla::ir {

namespace {

// The statuses that count as carried out: run() counts the operation and applies the effects of
// Reset and Close only for these, and run_async() treats any other as terminal.
bool is_counted_status(std::uint8_t status) {
  return status == 0 || status == 1 || status == 2 || status == 7;
}

// These end the context although the back end returned normally. A status in neither set, such as
// 3, is a refusal: run() counts it as one and hands the reply back.
bool is_backend_failure_status(std::uint8_t status) { return status == 6 || status == 8 || status == 10; }

// A profiler span around one piece of the context's work; nothing is read
// from the clock unless the profiler captures that span's module.
class SpanScope {
 public:
  SpanScope(Profiler* profiler, std::uint32_t type)
      : profiler_(profiler), type_(type), span_(begin_context_span(profiler, type)) {}
  // Ending the span here covers the early return and the throws in run() as well as the normal way
  // out.
  ~SpanScope() { end_context_span(profiler_, type_, span_); }
  // A copy would end the same span a second time.
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  Profiler* profiler_;
  std::uint32_t type_;
  ContextSpan span_;
};

}  // namespace

Context::Context(std::shared_ptr<execution::IdentityDomain> identity_domain,
                 std::shared_ptr<execution::BackendHost> host, execution::BackendFactory backend_factory,
                 bool inline_mode, std::uint8_t renderer_selection)
    : identity_domain_(std::move(identity_domain)),
      host_(std::move(host)),
      backend_factory_(std::move(backend_factory)),
      inline_mode_(inline_mode),
      resolution_(describe_renderer_selection(renderer_selection)) {
  if (resolution_.reason != kRendererReasonNone) {
    throw std::invalid_argument(std::string(resolution_.message));
  }
  // Read through the member, since the constructor's parameter has been moved from and is null.
  // Epoch 1 is also where IdentityDomain starts, so headers made before any reset agree with the
  // cursor.
  cursor_.session = identity_domain_->session;
  cursor_.device_epoch = 1;
  committed_ = {identity_domain_->session, 1, 0};
}

Context::~Context() {
  // A back end still present is deleted without a close: the stream closes it
  // on the consumer, and a context that never ran on one has nothing to retire.
  backend_.reset();
}

// Built anew for each operation, so that the epoch set by a Reset reaches the next one. run() uses
// one snapshot for both the command and its reply, so the reply to a Reset is still checked
// against the epoch the Reset ran in.
CommandValidationContext Context::validation_context() const {
  CommandValidationContext context;
  context.session = cursor_.session;
  context.device_epoch = cursor_.device_epoch;
  context.capture_byte_budget = kDefaultCaptureByteBudget;
  context.asynchronous = 0;
  return context;
}

void Context::guard() {
  if (!inline_mode_) {
    const std::thread::id self = std::this_thread::get_id();
    // A default id names no thread and so marks a context not yet bound. The binding is never
    // undone, and it is made even when one of the checks below then throws.
    if (consumer_thread_ == std::thread::id()) {
      consumer_thread_ = self;
    } else if (consumer_thread_ != self) {
      throw std::logic_error("IR context used outside its execution consumer");
    }
  }
  if (closed_ || cursor_.cancelled != 0) throw std::logic_error("IR context is closed");
  if (terminal_failure_) throw std::runtime_error("IR context has a terminal backend failure");
}

Reply Context::execute(Operation& operation, execution::RetainedLeases retained) {
  return run(operation, retained, true);
}

Reply Context::run(Operation& operation, execution::RetainedLeases retained, bool check_record) {
  guard();
  Reply reply;
  CommandHeader& header = operation_header(operation);
  // Zero asks for the next number, and make_command_header() leaves it at zero: after sequence 41
  // the operation becomes 42. A number already set is kept. The largest value is refused because
  // adding one would wrap to zero, which means unnumbered.
  if (header.command_sequence == 0) {
    if (cursor_.last_sequence == ~std::uint64_t{0}) {
      throw std::overflow_error("IR operation sequence exhausted");
    }
    header.command_sequence = cursor_.last_sequence + 1;
  }
  // Copied after the numbering, so that even a refusal carries the final sequence.
  reply.request = header;

  Profiler* const profiler = host_->profiler();
  const CommandValidationContext context = validation_context();
  CommandVerdict verdict;
  if (check_record) {
    const SpanScope check(profiler, kContextCheckEventType);
    verdict = validate_command(operation, context);
  }
  // For a recorded draw nothing has set the verdict yet, so a default one has to read as accepted
  // or the draw would be refused here.
  if (verdict.accepted()) {
    const SpanScope admission(profiler, kContextRulesEventType);
    verdict = cursor_.admit(operation);
  }
  // A refusal is an ordinary reply, not a failure: nothing is committed, no back end is created
  // for it, and the context stays usable.
  if (!verdict.accepted()) {
    reply.status = kReplyRefusedCommand;
    reply.error_code = verdict.code;
    reply.error_index = verdict.index;
    ++counters_.refusals;
    return reply;
  }

  // Made by the first admitted operation and kept from then on. A factory that yields null leads
  // to a throw but sets no terminal failure, so a later admitted operation calls it again.
  if (!backend_) {
    if (backend_factory_) {
      backend_ = backend_factory_(host_);
    } else if (resolution_.status == kRendererAvailable) {
      // The renderer of this build is not linked into the IR: without a
      // factory there is nothing to create, which answers as unavailable.
    } else {
      throw std::logic_error("Resolved IR renderer is not implemented");
    }
    if (!backend_) throw std::runtime_error("Selected IR backend unavailable");
  }

  try {
    backend_->execute(operation, retained.data(), retained.size(), reply);
  } catch (...) {
    // The back end may have done part of the work, so nothing more may run on it. The flag is set
    // before the exception goes on unchanged to the caller.
    terminal_failure_ = true;
    cursor_.record_failure(refuse(verdict_code::kTerminalFailure, "Selected IR backend threw"));
    throw;
  }

  {
    const SpanScope reply_check(profiler, kContextCheckEventType);
    const CommandVerdict reply_verdict = validate_reply(operation, reply, context);
    if (!reply_verdict.accepted()) {
      terminal_failure_ = true;
      cursor_.record_failure(reply_verdict);
      throw std::runtime_error(std::string(reply_verdict.message));
    }
  }

  // The commit's span covers the counting and the epoch step after it.
  const SpanScope commit_span(profiler, kContextRulesEventType);
  // Committed before the status is judged, so an operation that reached the back end takes up its
  // sequence number even if it was refused or failed there. A refusal before the back end does not
  // come this far.
  const CommandVerdict commit = cursor_.commit(operation);
  if (!commit.accepted()) throw std::logic_error(std::string(commit.message));
  committed_.command_sequence = cursor_.last_sequence;

  if (is_backend_failure_status(reply.status)) {
    terminal_failure_ = true;
    cursor_.record_failure(refuse(verdict_code::kTerminalFailure, "Selected IR backend failed"));
    throw std::runtime_error("Selected IR backend failed");
  }
  if (!is_counted_status(reply.status)) {
    ++counters_.refusals;
    return reply;
  }
  count_accepted(operation);
  if (const auto* reset = std::get_if<Reset>(&operation)) {
    // The cursor goes first because it can refuse the new epoch; only an accepted one is published
    // to the producer.
    const CommandVerdict advanced = cursor_.advance_epoch(reset->next_device_epoch);
    if (!advanced.accepted()) throw std::logic_error(std::string(advanced.message));
    // Pairs with the acquire load in make_command_header(). Headers made before this store still
    // carry the old epoch.
    identity_domain_->device_epoch.store(cursor_.device_epoch, std::memory_order_release);
    committed_.device_epoch = cursor_.device_epoch;
    committed_.command_sequence = cursor_.last_sequence;
  } else if (std::holds_alternative<Close>(operation)) {
    // closed_ stays false, so close_backend() still finds the back end and closes it.
    cursor_.cancelled = 1;
  }
  return reply;
}

// Transfers, both uploads and readbacks share one counter: an UploadBuffer and a Readback together
// add 2 to transfers. Kinds not listed run without being counted.
void Context::count_accepted(const Operation& operation) {
  switch (operation.index()) {
    case kAlternativeIndex<Draw>: ++counters_.draws; break;
    case kAlternativeIndex<Clear>: ++counters_.clears; break;
    case kAlternativeIndex<Transfer>:
    case kAlternativeIndex<UploadBuffer>:
    case kAlternativeIndex<UploadImage>:
    case kAlternativeIndex<Readback>: ++counters_.transfers; break;
    case kAlternativeIndex<Present>: ++counters_.presents; break;
    case kAlternativeIndex<Reset>: ++counters_.resets; break;
    case kAlternativeIndex<Close>: ++counters_.closes; break;
    case kAlternativeIndex<BindSamples>: ++counters_.sample_bindings; break;
    default: break;
  }
}

void Context::execute_async(const Operation& operation, execution::RetainedLeases retained) {
  // run_async() destroys what it is given, so it gets this copy and the caller's operation is left
  // as it was.
  Operation copy;
  copy_operation(copy, operation);
  execute_async(std::move(copy), retained);
}

void Context::execute_async(Operation&& operation, execution::RetainedLeases retained) {
  run_async(std::move(operation), retained, true);
}

void Context::execute_recorded_draw(Operation&& operation, execution::RetainedLeases retained) {
  // Thrown before run_async() takes over, so an operation of the wrong kind is not destroyed and
  // stays with the caller.
  if (!std::holds_alternative<Draw>(operation)) throw std::logic_error("Only a recorded draw skips its check");
  run_async(std::move(operation), retained, false);
}

void Context::run_async(Operation&& operation, execution::RetainedLeases retained, bool check_record) {
  // Destroys the operation in the caller's storage on every way out, including a throw from run().
  struct Release {
    Operation& operation;
    ~Release() { destroy_ir_operation(operation); }
  } release{operation};
  const Reply reply = run(operation, retained, check_record);
  if (!is_counted_status(reply.status)) {
    terminal_failure_ = true;
    throw std::runtime_error("Asynchronous IR operation refused by selected backend");
  }
}

void Context::close_backend() {
  if (closed_) return;
  // Set before anything can throw, so a second call does nothing even after a failed close.
  closed_ = true;
  if (backend_) {
    // Deleted even when its close throws; the failure goes on to the caller.
    std::unique_ptr<execution::Backend> backend = std::move(backend_);
    cursor_.cancelled = 1;
    backend->close();
  }
  cursor_.cancelled = 1;
}

// run() asks the host for the profiler at each operation, so a change takes effect from the next
// one. A back end that already exists has to be told directly.
void Context::set_profiler(Profiler* profiler) {
  host_->set_profiler(profiler);
  if (backend_) backend_->configure_profiling(profiler);
}

void Context::apply_host_configuration(execution::BackendHostConfiguration&& configuration) {
  host_->set_configuration(std::move(configuration));
}

CommandHeader Context::make_command_header() const { return execution::make_command_header(*identity_domain_); }

ResourceRef Context::allocate_identity(std::uint8_t kind) {
  return execution::allocate_identity(*identity_domain_, kind);
}

}  // namespace vorla::ir
