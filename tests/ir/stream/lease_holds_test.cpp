// The leases a session holds for its draws: once a period each, and let go
// of a period at a time, only once its last chunk has run.

#include "runtime/ir/stream/lease_holds.h"

#include <gtest/gtest.h>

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

void hold(LeaseHolds& holds, std::initializer_list<const Lease*> leases) {
  const std::vector<const Lease*> refs(leases);
  holds.hold(refs);
}

TEST(LeaseHolds, EachLeaseIsCountedOnceAPeriodAndAgainInTheNext) {
  LeaseHolds holds;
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
TEST(LeaseHolds, AClosedPeriodGoesOnlyOnceItsLastChunkHasRun) {
  LeaseHolds holds;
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

TEST(LeaseHolds, AnEmptyPeriodIsNotClosedAndAFullOneSaysSo) {
  LeaseHolds holds;
  holds.close_period(7);
  const Lease lease = make_lease(1);
  hold(holds, {&lease});
  holds.release_consumed(7);
  EXPECT_EQ(lease.use_count(), 2) << "the lease went into the period still open";

  std::vector<Lease> many;
  for (std::size_t i = 1; i < LeaseHolds::kPeriodLeaseLimit; ++i) many.push_back(make_lease(i + 1));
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

}  // namespace
}  // namespace vorla::ir
