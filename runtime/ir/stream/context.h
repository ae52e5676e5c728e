#pragma once
// The consumer side of the IR: executes one operation at a time on the
// session's back end. Each operation is numbered, checked and admitted, run,
// its reply checked, and committed; a refused operation never reaches the
// back end. In Worker mode the context binds itself to the first thread that
// uses it and refuses every other.

#include <cstdint>
#include <memory>
#include <thread>

#include "runtime/ir/command_cursor.h"
#include "runtime/ir/operation.h"
#include "runtime/ir/reply.h"
#include "runtime/ir/stream/backend.h"
#include "runtime/ir/stream/backend_host.h"
#include "runtime/ir/stream/identity_domain.h"
#include "runtime/ir/stream/renderer_selection.h"

namespace vorla::ir {

struct ContextCounters {
  std::uint64_t draws = 0;
  std::uint64_t clears = 0;
  std::uint64_t sample_bindings = 0;
  std::uint64_t transfers = 0;
  std::uint64_t presents = 0;
  std::uint64_t resets = 0;
  std::uint64_t closes = 0;
  std::uint64_t refusals = 0;
};

struct CommittedPosition {
  std::uint64_t session = 0;
  std::uint64_t device_epoch = 0;
  std::uint64_t command_sequence = 0;
};

class Context {
 public:
  // Throws std::invalid_argument when the selection names a renderer this
  // build cannot provide.
  Context(std::shared_ptr<execution::IdentityDomain> identity_domain,
          std::shared_ptr<execution::BackendHost> host, execution::BackendFactory backend_factory,
          bool inline_mode, std::uint8_t renderer_selection);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Reply execute(Operation& operation, execution::RetainedLeases retained);
  // As execute, for a reply nobody reads: any unsuccessful status ends the
  // context's work with a terminal failure.
  void execute_async(const Operation& operation, execution::RetainedLeases retained);
  // The same for an operation the caller hands over, which runs where it lies
  // instead of being copied first.
  void execute_async(Operation&& operation, execution::RetainedLeases retained);
  // As execute_async, for a draw its session checked in full while recording
  // it (the session says why that is enough). Its session, epoch and place
  // in the sequence, which the recording thread cannot know, are still
  // admitted here.
  void execute_recorded_draw(Operation&& operation, execution::RetainedLeases retained);
  // Closes and deletes the back end, once.
  void close_backend();
  void set_profiler(Profiler* profiler);
  void apply_host_configuration(execution::BackendHostConfiguration&& configuration);

  CommandHeader make_command_header() const;
  ResourceRef allocate_identity(std::uint8_t kind);

  const ContextCounters& counters() const { return counters_; }
  const CommittedPosition& committed() const { return committed_; }
  const CommandCursor& cursor() const { return cursor_; }
  bool has_backend() const { return backend_ != nullptr; }
  bool terminally_failed() const { return terminal_failure_; }
  execution::IdentityDomain& identity_domain() { return *identity_domain_; }

 private:
  void guard();
  Reply run(Operation& operation, execution::RetainedLeases retained, bool check_record);
  void run_async(Operation&& operation, execution::RetainedLeases retained, bool check_record);
  void count_accepted(const Operation& operation);
  CommandValidationContext validation_context() const;

  std::shared_ptr<execution::IdentityDomain> identity_domain_;
  std::shared_ptr<execution::BackendHost> host_;
  execution::BackendFactory backend_factory_;
  bool inline_mode_;
  RendererResolution resolution_;
  std::unique_ptr<execution::Backend> backend_;
  CommandCursor cursor_;
  ContextCounters counters_;
  CommittedPosition committed_;
  std::thread::id consumer_thread_;
  bool closed_ = false;
  bool terminal_failure_ = false;
};

}  // namespace vorla::ir
