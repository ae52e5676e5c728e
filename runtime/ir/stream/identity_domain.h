#pragma once
// The identities of one execution session: the session's own number, the
// resource identities it hands out, and the device epoch that every new
// command header carries.

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/ir/command_header.h"

namespace vorla::execution {

struct IdentityDomain {
  std::uint64_t session = 0;
  std::atomic<std::uint64_t> next_identity{1};
  // Written by the consumer after an accepted reset, read by the producer.
  std::atomic<std::uint64_t> device_epoch{1};
};

// Takes the next process-wide session number (the first is 1). Throws
// std::overflow_error when the numbers are exhausted.
std::shared_ptr<IdentityDomain> make_identity_domain();

ir::CommandHeader make_command_header(const IdentityDomain& domain);

// A complete reference of generation and version 1. Throws
// std::overflow_error once identities are exhausted.
ir::ResourceRef allocate_identity(IdentityDomain& domain, std::uint8_t kind);

}  // namespace vorla::execution
