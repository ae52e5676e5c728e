/*
 * Allocates shared leases; a new one starts outside any hold period.
 */
#include "runtime/ir/stream/resource_lease.h"

namespace vorla::execution {

std::shared_ptr<ResourceLease> make_resource_lease(const ir::ResourceRef& resource) {
  return std::make_shared<ResourceLease>(resource);
}

}  // namespace vorla::execution
