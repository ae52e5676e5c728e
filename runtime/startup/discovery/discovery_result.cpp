#include "runtime/startup/discovery/discovery_result.h"

#include <utility>

namespace vorla::startup::discovery {

void copy_discovery_request(Catalog& out, const Catalog& request) {
  out.backend = request.backend;
  out.generation = request.generation;
  out.sdk_version = request.sdk_version;
  out.options = request.options;
  out.display_name = request.display_name;
  out.gpu_preference = request.gpu_preference;
}

void make_discovery_failure(Catalog& out, const Catalog& request, uint32_t stage, int32_t error) {
  // Build aside first: `request` may be `out` itself.
  Catalog failure;
  copy_discovery_request(failure, request);
  failure.outcome = kOutcomeFailed;
  failure.stage = stage;
  failure.error = error;
  out = std::move(failure);
}

void destroy_discovery_result(Catalog& record) noexcept {
  // Moving a fresh record in frees the old storage; clear() would keep the
  // capacity of every vector.
  record = Catalog{};
}

}  // namespace vorla::startup::discovery
