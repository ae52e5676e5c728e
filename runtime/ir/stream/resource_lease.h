#pragma once
// A lease on one version of one IR resource: operations keep the leases of
// the resources they name alive until they have run.

#include <cstdint>
#include <memory>

#include "runtime/ir/command_header.h"

namespace vorla::execution {

class ResourceLease {
 public:
  explicit ResourceLease(const ir::ResourceRef& resource) : resource_(resource) {}
  const ir::ResourceRef& resource() const { return resource_; }

  // The producer's hold period that holds this lease, 0 for none; see
  // FrameHolds. Read and written on the producer's thread only.
  std::uint64_t held_in_period() const { return held_in_period_; }
  void set_held_in_period(std::uint64_t period) { held_in_period_ = period; }

 private:
  ir::ResourceRef resource_;
  std::uint64_t held_in_period_ = 0;
};

std::shared_ptr<ResourceLease> make_resource_lease(const ir::ResourceRef& resource);

}  // namespace vorla::execution
