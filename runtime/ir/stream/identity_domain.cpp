/*
 * Hands out session numbers and resource identities from atomic counters, so concurrent callers
 * draw different ones. Command headers get the session and current epoch here, but their sequence
 * stays zero until Context::run() numbers them.
 */
#include "runtime/ir/stream/identity_domain.h"

#include <stdexcept>

namespace vorla::execution {

namespace {
std::atomic<std::uint64_t> next_session{1};
}

std::shared_ptr<IdentityDomain> make_identity_domain() {
  // Relaxed order is enough, as only the number's uniqueness matters.
  const std::uint64_t session = next_session.fetch_add(1, std::memory_order_relaxed);
  if (session == 0 || session == ~std::uint64_t{0}) {
    throw std::overflow_error("IR session identity exhausted");
  }
  auto domain = std::make_shared<IdentityDomain>();
  domain->session = session;
  return domain;
}

ir::CommandHeader make_command_header(const IdentityDomain& domain) {
  ir::CommandHeader header;
  header.abi_version = ir::kIrAbiVersion;
  header.session = domain.session;
  header.device_epoch = domain.device_epoch.load(std::memory_order_acquire);
  header.command_sequence = 0;
  return header;
}

ir::ResourceRef allocate_identity(IdentityDomain& domain, std::uint8_t kind) {
  const std::uint64_t identity = domain.next_identity.fetch_add(1, std::memory_order_relaxed);
  // Valid identities run from 1 to 2^63 - 1, so the top bit stays clear.
  if (identity == 0 || identity >= (std::uint64_t{1} << 63)) {
    throw std::overflow_error("IR logical identity exhausted");
  }
  ir::ResourceRef ref;
  ref.session = domain.session;
  ref.identity = identity;
  ref.generation = 1;
  ref.version = 1;
  ref.kind = static_cast<ir::ResourceKind>(kind);
  return ref;
}

}  // namespace vorla::execution
