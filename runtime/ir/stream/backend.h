#pragma once
// The back end an IR context executes operations on. The context owns it,
// creates it on the first accepted operation and closes it exactly once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "runtime/ir/operation.h"
#include "runtime/ir/reply.h"

namespace vorla {
class Profiler;
}

namespace vorla::execution {

class ResourceLease;
class BackendHost;
struct DiagnosticsSnapshot;

using RetainedLeases = std::span<const std::shared_ptr<ResourceLease>>;
// Leases a draw names, by reference: the receiver takes a count of its own
// only of those it does not hold yet, and the caller's stay untouched.
using LeaseRefs = std::span<const std::shared_ptr<ResourceLease>* const>;

class Backend {
 public:
  virtual ~Backend() = default;
  // Runs one operation and fills reply; throws on failures a status cannot
  // express.
  virtual void execute(ir::Operation& operation, const std::shared_ptr<ResourceLease>* retained,
                       std::size_t retained_count, ir::Reply& reply) = 0;
  // Null turns profiling off.
  virtual void configure_profiling(Profiler* profiler) = 0;
  virtual std::shared_ptr<const DiagnosticsSnapshot> observe_resource(const ir::ResourceRef& resource) = 0;
  // The first byte is the record's kind; kind 0 switches frame timing on or off.
  virtual void record_timing_event(std::span<const std::uint8_t> event) = 0;
  // Stops the back end's work; it is deleted right after.
  virtual void close() = 0;
};

using BackendFactory = std::function<std::unique_ptr<Backend>(std::shared_ptr<BackendHost> host)>;

}  // namespace vorla::execution
