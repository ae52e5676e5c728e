/*
 * Numbers resources from one atomic counter, and logs and refuses private-data calls.
 */
#include "runtime/d3d8vk/resource_lifetime.h"

#include "runtime/core/log.h"

namespace vorla {
namespace {

std::atomic<uint64_t> g_next_identity{1};

}  // namespace

// fetch_add returns the old value: the first call yields 1 and leaves 2, so concurrent callers
// never share an identity.
uint64_t next_resource_identity() { return g_next_identity.fetch_add(1); }

HRESULT refuse_private_data(const char* kind, uint64_t id) {
  log_message(LogLevel::Error, "Vulkan %s private data not implemented: id=%llu", kind,
              static_cast<unsigned long long>(id));
  return D3DERR_INVALIDCALL;
}

}  // namespace vorla
