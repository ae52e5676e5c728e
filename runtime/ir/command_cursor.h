#pragma once
// The consumer's position in its session: it admits exactly the command that
// follows the last committed one, refuses everything once its epoch is
// cancelled or once a failure has been recorded, and starts afresh when a
// reset advances the device epoch. Used on the consumer's thread only.

#include <cstdint>

#include "runtime/ir/command_verdict.h"
#include "runtime/ir/operation.h"

namespace vorla::ir {

struct CommandCursor {
  std::uint64_t session = 0;
  std::uint64_t device_epoch = 0;
  std::uint64_t last_sequence = 0;
  std::uint8_t cancelled = 0;
  CommandVerdict failure;  // code 0 while healthy

  CommandVerdict admit(const Operation& operation) const;
  // admit, then remember the command's sequence as the last one.
  CommandVerdict commit(const Operation& operation);
  // Keeps the first failure only.
  void record_failure(const CommandVerdict& verdict);
  CommandVerdict advance_epoch(std::uint64_t next_epoch);
};

}  // namespace vorla::ir
