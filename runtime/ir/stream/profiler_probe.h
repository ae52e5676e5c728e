#pragma once
// The session's default stream hooks: they time the consumer's scheduling
// work through whatever profiler the back-end host holds at the time.

#include <cstdint>
#include <memory>

#include "runtime/ir/stream/backend_host.h"
#include "runtime/ir/stream/command_stream.h"

namespace vorla::ir {

struct SessionProfilerProbe {
  std::shared_ptr<execution::BackendHost> host;
  bool enabled = false;
  // The profiler each activity's begin saw, for its matching end.
  Profiler* remembered[2] = {};
};

void profiler_probe_begin(StreamActivityToken& out, void* probe, std::uint32_t activity);
void profiler_probe_end(void* probe, std::uint32_t activity, std::uint64_t sequence, StreamActivityToken token);

// Whether producer waits are worth timing: a profiler whose scheduler module
// is on.
bool profiler_times_scheduling(const Profiler* profiler);

}  // namespace vorla::ir
