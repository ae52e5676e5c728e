#pragma once
// A lease on one version of one IR resource: operations keep the leases of
// the resources they name alive until they have run.

#include <memory>

#include "runtime/ir/command_header.h"

namespace vorla::execution {

class ResourceLease {
 public:
  explicit ResourceLease(const ir::ResourceRef& resource) : resource_(resource) {}
  const ir::ResourceRef& resource() const { return resource_; }

 private:
  ir::ResourceRef resource_;
};

std::shared_ptr<ResourceLease> make_resource_lease(const ir::ResourceRef& resource);

}  // namespace vorla::execution
