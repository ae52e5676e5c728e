/*
 * Tracks how far a consumer has got in its numbered command stream. admit only tests, while commit
 * tests and then moves last_sequence, so a refused command leaves the position where it was. A
 * recorded failure or a cancelled epoch blocks both until advance_epoch clears them, after which
 * numbering restarts at 1.
 */
#include "runtime/ir/command_cursor.h"

#include "runtime/ir/checked_math.h"
#include "runtime/ir/command_validation.h"

namespace vorla::ir {

using namespace verdict_code;

CommandVerdict CommandCursor::admit(const Operation& operation) const {
  if (failure.code != kAccepted) return refuse(kTerminalFailure, "Command cursor has a terminal failure");
  if (cancelled != 0) return refuse(kEpochCancelled, "Command epoch was cancelled");
  const CommandVerdict header = validate_command_header(operation, session, device_epoch);
  if (!header.accepted()) return header;
  // Without this test the sum below would wrap to 0 and report a broken sequence instead of
  // exhaustion.
  if (last_sequence == kU64Max) return refuse(kOverflow, "Command sequence exhausted");
  if (operation_header(operation).command_sequence != last_sequence + 1)
    return refuse(kSequenceBroken, "Command sequence has a duplicate, gap or reordered command");
  return accept();
}

CommandVerdict CommandCursor::commit(const Operation& operation) {
  const CommandVerdict verdict = admit(operation);
  if (verdict.accepted()) last_sequence = operation_header(operation).command_sequence;
  return verdict;
}

void CommandCursor::record_failure(const CommandVerdict& verdict) {
  if (failure.code != kAccepted) return;
  // Code 0 would leave the cursor healthy, so an accepted verdict is replaced.
  failure = verdict.accepted() ? refuse(kTerminalFailure, "Unqualified command execution failure")
                               : verdict;
}

CommandVerdict CommandCursor::advance_epoch(std::uint64_t next_epoch) {
  if (session == 0 || next_epoch <= device_epoch)
    return refuse(kForeignEpoch, "Reset must advance the device epoch");
  device_epoch = next_epoch;
  last_sequence = 0;
  cancelled = 0;
  failure = CommandVerdict{};
  return accept();
}

}  // namespace vorla::ir
