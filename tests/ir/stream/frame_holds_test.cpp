// What a session holds for its draws: each lease once a period, byte room
// that nobody reuses before its period has run, and a period at a time let
// go of, only once its last chunk has run.

#include "runtime/ir/stream/frame_holds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "runtime/ir/stream/resource_lease.h"

namespace vorla::ir {
namespace {

using Lease = std::shared_ptr<execution::ResourceLease>;

Lease make_lease(std::uint64_t identity) {
  ResourceRef ref;
  ref.session = 1;
  ref.identity = identity;
  ref.generation = 1;
  ref.version = 1;
  return execution::make_resource_lease(ref);
}

void hold(FrameHolds& holds, std::initializer_list<const Lease*> leases) {
  const std::vector<const Lease*> refs(leases);
  holds.hold(refs);
}

TEST(FrameHolds, EachLeaseIsCountedOnceAPeriodAndAgainInTheNext) {
  FrameHolds holds;
  const Lease a = make_lease(1);
  const Lease b = make_lease(2);
  for (int draw = 0; draw < 5; ++draw) hold(holds, {&a, &b, &a, nullptr});
  EXPECT_EQ(a.use_count(), 2);
  EXPECT_EQ(b.use_count(), 2);
  EXPECT_EQ(holds.held(), 2u);
  holds.close_period(1);
  hold(holds, {&a});
  EXPECT_EQ(a.use_count(), 3) << "the open period holds it as well as the closed one";
  EXPECT_EQ(holds.held(), 3u);
  holds.release_all();
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(b.use_count(), 1);
  hold(holds, {&b});
  EXPECT_EQ(b.use_count(), 2) << "held again after everything was let go";
}

// Periods close in order; each goes once the consumer has run its last
// chunk, and the open one never goes that way, whatever ran.
TEST(FrameHolds, AClosedPeriodGoesOnlyOnceItsLastChunkHasRun) {
  FrameHolds holds;
  const Lease first = make_lease(1);
  const Lease second = make_lease(2);
  const Lease open = make_lease(3);
  hold(holds, {&first});
  holds.close_period(3);
  hold(holds, {&second});
  holds.close_period(5);
  hold(holds, {&open});

  struct Case {
    std::uint64_t consumed;
    long first_count;
    long second_count;
  };
  const Case cases[] = {{0, 2, 2}, {2, 2, 2}, {3, 1, 2}, {4, 1, 2}, {5, 1, 1}, {100, 1, 1}};
  for (const Case& c : cases) {
    holds.release_consumed(c.consumed);
    EXPECT_EQ(first.use_count(), c.first_count) << c.consumed;
    EXPECT_EQ(second.use_count(), c.second_count) << c.consumed;
    EXPECT_EQ(open.use_count(), 2) << c.consumed;
  }
}

TEST(FrameHolds, AnEmptyPeriodIsNotClosedAndAFullOneSaysSo) {
  FrameHolds holds;
  holds.close_period(7);
  const Lease lease = make_lease(1);
  hold(holds, {&lease});
  holds.release_consumed(7);
  EXPECT_EQ(lease.use_count(), 2) << "the lease went into the period still open";

  std::vector<Lease> many;
  for (std::size_t i = 1; i < FrameHolds::kPeriodLeaseLimit; ++i) many.push_back(make_lease(i + 1));
  std::vector<const Lease*> refs;
  for (const Lease& each : many) refs.push_back(&each);
  holds.hold(refs);
  EXPECT_TRUE(holds.period_full());
  holds.close_period(8);
  EXPECT_FALSE(holds.period_full());
  holds.release_consumed(8);
  EXPECT_EQ(holds.held(), 0u);
  EXPECT_EQ(lease.use_count(), 1);
}

// Room handed out is never handed out again while its period waits for the
// consumer; once let go, it serves the next draw that fits, unwritten.
TEST(FrameHolds, ByteRoomIsReusedOnlyOnceItsPeriodHasRun) {
  FrameHolds holds;
  std::uint8_t* first = holds.hold_bytes(1000);
  std::fill(first, first + 1000, std::uint8_t{0x5A});
  std::uint8_t* second = holds.hold_bytes(4000);
  EXPECT_NE(second, first);
  EXPECT_EQ(holds.held_bytes(), 5000u);
  holds.close_period(2);
  std::uint8_t* waiting = holds.hold_bytes(900);
  EXPECT_NE(waiting, first) << "the first period has not run";
  EXPECT_NE(waiting, second);
  holds.release_consumed(2);
  EXPECT_EQ(holds.held_bytes(), 900u);
  EXPECT_EQ(holds.hold_bytes(800), first) << "the smallest room that fits";
  EXPECT_EQ(first[999], 0x5A) << "not cleared again";
  EXPECT_EQ(holds.hold_bytes(3000), second);
  std::uint8_t* grown = holds.hold_bytes(6000);
  EXPECT_NE(grown, first);
  EXPECT_NE(grown, second);
  std::fill(grown, grown + 6000, std::uint8_t{1});
  holds.release_all();
  EXPECT_EQ(holds.held_bytes(), 0u);
}

}  // namespace
}  // namespace vorla::ir
