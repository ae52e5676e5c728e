/*
 * Checks how a command cursor lets the commands of one device epoch through in strict sequence.
 * Each case starts from a cursor in the fixtures' session and epoch, offers it commands through
 * admit or commit, and compares the verdicts. The cursor's fields carry state between calls: an
 * accepted commit moves last_sequence forward, while a cancel or a recorded failure blocks further
 * commands until advance_epoch clears it.
 */
#include "runtime/ir/command_cursor.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/ir/ir_fixtures.h"

namespace vorla::ir {
namespace {

using namespace fixtures;

// `last_sequence` is the last command already committed: the default 0 makes 1 the next sequence
// accepted, and 4 makes it 5.
CommandCursor healthy_cursor(std::uint64_t last_sequence = 0) {
  CommandCursor cursor;
  cursor.session = kSession;
  cursor.device_epoch = kEpoch;
  cursor.last_sequence = last_sequence;
  return cursor;
}

Operation sequenced_command(std::uint64_t sequence) { return operation_of(Recording{}, sequence); }

TEST(CommandCursorAdmission, SequenceEpochCancelAndTerminalCodes) {
  struct Case {
    const char* name;
    CommandCursor cursor;
    Operation operation;
    int code;
    const char* message;
  };
  const char* const broken = "Command sequence has a duplicate, gap or reordered command";
  CommandCursor cancelled = healthy_cursor(4);
  cancelled.cancelled = 1;
  CommandCursor failed = healthy_cursor(4);
  failed.failure = refuse(9, "Reply status/error code is invalid");
  CommandCursor failed_and_cancelled = failed;
  failed_and_cancelled.cancelled = 1;
  // Sequence 5 is the right successor of 4, so the epoch is the one thing left to refuse.
  Operation foreign_epoch = sequenced_command(5);
  operation_header(foreign_epoch).device_epoch = kEpoch + 1;
  // Some rows break two rules and pin which wins. Sequence 0 after 4 gets 2, not the 15 of a
  // reordered command. At the largest 64-bit value the repeated sequence gets 12, since adding one
  // would wrap to 0 and no successor exists.
  const Case cases[] = {
      {"first command of an epoch", healthy_cursor(), sequenced_command(1), 0, ""},
      {"next command", healthy_cursor(4), sequenced_command(5), 0, ""},
      {"duplicate", healthy_cursor(4), sequenced_command(4), 15, broken},
      {"gap", healthy_cursor(4), sequenced_command(6), 15, broken},
      {"reordered", healthy_cursor(4), sequenced_command(3), 15, broken},
      {"sequence 0", healthy_cursor(4), sequenced_command(0), 2,
       "IR session, epoch and command sequence must be nonzero"},
      {"another epoch", healthy_cursor(4), foreign_epoch, 4, "Command belongs to another device epoch"},
      {"cancelled epoch", cancelled, sequenced_command(5), 16, "Command epoch was cancelled"},
      {"terminal failure", failed, sequenced_command(5), 17, "Command cursor has a terminal failure"},
      {"terminal failure wins over cancel", failed_and_cancelled, sequenced_command(5), 17,
       "Command cursor has a terminal failure"},
      {"exhausted sequence", healthy_cursor(std::numeric_limits<std::uint64_t>::max()),
       sequenced_command(std::numeric_limits<std::uint64_t>::max()), 12, "Command sequence exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_VERDICT(c.cursor.admit(c.operation), c.code, c.message, -1);
    // Commit runs on a copy, so the case's own cursor still holds the last_sequence that a refused
    // commit must leave in place.
    CommandCursor committing = c.cursor;
    EXPECT_VERDICT(committing.commit(c.operation), c.code, c.message, -1);
    const std::uint64_t expected_last =
        c.code == 0 ? operation_header(c.operation).command_sequence : c.cursor.last_sequence;
    EXPECT_EQ(committing.last_sequence, expected_last);
  }
}

TEST(CommandCursorAdmission, AdmitDoesNotAdvanceButCommitDoes) {
  CommandCursor cursor = healthy_cursor();
  EXPECT_TRUE(cursor.admit(sequenced_command(1)).accepted());
  // Admitting sequence 1 again passes because last_sequence is still 0; once committed, the same
  // command is a duplicate.
  EXPECT_TRUE(cursor.admit(sequenced_command(1)).accepted());
  EXPECT_TRUE(cursor.commit(sequenced_command(1)).accepted());
  EXPECT_EQ(cursor.commit(sequenced_command(1)).code, 15);
  EXPECT_TRUE(cursor.commit(sequenced_command(2)).accepted());
  EXPECT_EQ(cursor.last_sequence, 2u);
}

TEST(CommandCursorFailure, FirstFailureIsKeptAndUnqualifiedOnesGetACode) {
  CommandCursor cursor = healthy_cursor();
  cursor.record_failure(refuse(13, "Readback reply has no owned output", 2));
  // The second record is dropped whole: code, message and index 2 all stay from the first.
  cursor.record_failure(refuse(9, "Reply status/error code is invalid"));
  EXPECT_VERDICT(cursor.failure, 13, "Readback reply has no owned output", 2);

  CommandCursor unqualified = healthy_cursor();
  // A default verdict names no failure, and kept as it is it would leave nothing to block the next
  // command. It is stored as code 17 instead, which the admit below then returns.
  unqualified.record_failure(CommandVerdict{});
  EXPECT_VERDICT(unqualified.failure, 17, "Unqualified command execution failure", -1);
  EXPECT_EQ(unqualified.admit(sequenced_command(1)).code, 17);
}

TEST(CommandCursorEpoch, AdvancingReturnsToHealthWithSequenceOne) {
  CommandCursor cursor = healthy_cursor(9);
  cursor.cancelled = 1;
  cursor.record_failure(refuse(5, "Resource identity differs"));

  // The new epoch has to be larger, not the direct successor: a step of two is accepted.
  EXPECT_VERDICT(cursor.advance_epoch(kEpoch + 2), 0, "", -1);
  EXPECT_EQ(cursor.device_epoch, kEpoch + 2);
  EXPECT_EQ(cursor.last_sequence, 0u);
  EXPECT_EQ(cursor.cancelled, 0);
  EXPECT_TRUE(cursor.failure.accepted());

  Operation first = sequenced_command(1);
  // sequenced_command builds for kEpoch, so the header is moved to the new epoch by hand.
  operation_header(first).device_epoch = kEpoch + 2;
  EXPECT_TRUE(cursor.commit(first).accepted());
  // Commands of the old epoch are now foreign.
  EXPECT_EQ(cursor.admit(sequenced_command(2)).code, 4);
}

TEST(CommandCursorEpoch, EpochThatDoesNotAdvanceIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    std::uint64_t session;
    std::uint64_t next;
  };
  // The row without a session is refused although its epoch would advance.
  const Case cases[] = {
      {"equal epoch", kSession, kEpoch},
      {"older epoch", kSession, kEpoch - 1},
      {"no session", 0, kEpoch + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandCursor cursor = healthy_cursor(6);
    cursor.session = c.session;
    // Set beforehand, like the last sequence of 6, so that a partial reset ahead of the refusal
    // would show.
    cursor.cancelled = 1;
    EXPECT_VERDICT(cursor.advance_epoch(c.next), 4, "Reset must advance the device epoch", -1);
    EXPECT_EQ(cursor.device_epoch, kEpoch);
    EXPECT_EQ(cursor.last_sequence, 6u);
    EXPECT_EQ(cursor.cancelled, 1);
  }
}

}  // namespace
}  // namespace vorla::ir
