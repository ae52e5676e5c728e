/*
 * Appends presentation hosts to a mutex-guarded list and finds them again by exact session,
 * identity and generation.
 */
#include "runtime/ir/stream/backend_host.h"

#include <stdexcept>

namespace vorla::execution {

void BackendHost::add_presentation_host(PresentationHostEntry entry) {
  std::lock_guard lock(registry_lock_);
  registry_.push_back(std::move(entry));
}

PresentationHostEntry BackendHost::resolve_presentation_host(const PresentationHostToken& token) const {
  std::lock_guard lock(registry_lock_);
  for (const PresentationHostEntry& entry : registry_) {
    if (entry.session == token.session && entry.identity == token.identity &&
        entry.generation == token.generation) {
      // Returns a copy made while the lock is held, so a later push_back cannot invalidate it.
      return entry;
    }
  }
  throw std::invalid_argument("Unknown presentation host token");
}

}  // namespace vorla::execution
