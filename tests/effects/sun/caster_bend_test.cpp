/*
 * Checks the proof that bending a set of positions neither overflows nor carries a point onto the
 * origin. The proof tries a bound on the summary of the positions; when it holds, only positions
 * at z = 0 are tested one by one, otherwise positions are tested in order until one fails.
 * Positions arrive in records or directly with their summary, and a refusal is a thrown error that
 * refusal_of() turns into text.
 */
#include "runtime/effects/sun/caster_bend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace vorla::vk::sun {
namespace {

// Order matters: the summary is computed from the sorted positions, and only then are they moved
// into the record, because the vector no longer holds them after the move.
std::shared_ptr<const SourceProofRecord> proven_record(std::vector<Float3> positions) {
  auto record = std::make_shared<SourceProofRecord>();
  record->key.mode = 1;
  sort_unique_positions(positions);
  record->summary = summarize_positions(positions);
  record->summary.positions = std::move(positions);
  return record;
}

// An empty string means the bend was proven. Exceptions other than runtime_error pass through and
// fail the test.
std::string refusal_of(const CasterBendRequest& request) {
  try {
    prove_caster_bend(request);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

TEST(SunCasterBend, ExactCheckOfSinglePositions) {
  struct Case {
    const char* name;
    Float3 position;
    BendParameters bend;
    bool ok;
  };
  // In the overflow case height 3 times 1e10 gives 3e10, whose fourth power, about 8.1e41, exceeds
  // the largest float, about 3.4e38. In the last case the bend again cancels x, but z = -3
  // remains, so the point is not the origin.
  const Case cases[] = {
      {"origin", {0, 0, 0}, {1.0f, 0.5f, 3.0f, 0.2f}, true},
      {"mild bend", {1, 2, 3}, {0.1f, 0.0f, 0.5f, 0.1f}, true},
      {"fourth power overflows", {1, 0, 3}, {1.0f, 0.0f, 1e10f, 0.0f}, false},
      // z = 0: s = 2, t = 16 - 2 = 14 carries (14, 0, 0) onto the origin.
      {"bent onto the origin", {14, 0, 0}, {-1.0f, 0.0f, 5.0f, 2.0f}, false},
      {"below the ground bends by the offset only", {14, 0, -3}, {-1.0f, 0.0f, 5.0f, 2.0f}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(bend_position_ok(c.position, c.bend), c.ok) << c.name;
}

TEST(SunCasterBend, OverflowingBendFailsTheBoundThenTheExactCheck) {
  const auto record = proven_record({{1, 0, 0}, {0, 1, 2}, {1, 1, 3}});
  const BendParameters bend{1.0f, 0.0f, 1e10f, 0.0f};
  EXPECT_FALSE(bend_bound_holds(record->summary, bend));
  BendCounters counters;
  timing::SunSourceStatistics block;
  timing::SunSourceRecorder recorder(&block, [](void*) { return 0.0; }, nullptr, timing::kSunPhaseAdmission);
  const std::vector<BendParameters> bends{bend};
  const std::vector<std::shared_ptr<const SourceProofRecord>> records{record};
  CasterBendRequest request;
  request.recorder = &recorder;
  request.counters = &counters;
  request.bends = bends;
  request.records = records;
  EXPECT_EQ(refusal_of(request), "Sun diagnostic degenerate or overflowing bend");
  // Sorted positions: (0,1,2) fails first, and is counted as checked.
  EXPECT_EQ(counters.unproven, 1u);
  EXPECT_EQ(counters.proofs, 0u);
  EXPECT_EQ(counters.positions_checked, 1u);
  EXPECT_EQ(block.bend_unproven, 1u);
  EXPECT_EQ(block.bend_positions_checked, 1u);
}

TEST(SunCasterBend, BoundHoldingChecksOnlyFlatPositions) {
  const auto record = proven_record({{1, 0, 0}, {0, 1, 0}, {1, 1, 3}, {2, 0, 1}});
  const BendParameters bend{0.2f, 0.1f, 0.5f, 0.1f};
  ASSERT_TRUE(bend_bound_holds(record->summary, bend));
  BendCounters counters;
  const std::vector<BendParameters> bends{bend, bend};
  const std::vector<std::shared_ptr<const SourceProofRecord>> records{record};
  CasterBendRequest request;
  request.counters = &counters;
  request.bends = bends;
  request.records = records;
  EXPECT_EQ(refusal_of(request), "");
  // Two bends against one record make two proofs. Only (1, 0, 0) and (0, 1, 0) lie at z = 0, so
  // the checks number 2 x 2 = 4.
  EXPECT_EQ(counters.proofs, 2u);
  EXPECT_EQ(counters.positions_checked, 4u);  // two flat positions per bend
}

TEST(SunCasterBend, RecordsWithoutPositionsOrNonFiniteBendsAreRefused) {
  auto plain = std::make_shared<SourceProofRecord>();  // proven in mode 0
  const std::vector<BendParameters> bends{{0.1f, 0.1f, 0.1f, 0.1f}};
  const std::vector<std::shared_ptr<const SourceProofRecord>> records{plain};
  CasterBendRequest request;
  request.bends = bends;
  request.records = records;
  EXPECT_EQ(refusal_of(request), "Sun diagnostic degenerate or overflowing bend");

  // This time the record does carry positions, so the refusal comes from the infinite parameter.
  const std::vector<BendParameters> infinite{{INFINITY, 0.0f, 0.1f, 0.1f}};
  const std::vector<std::shared_ptr<const SourceProofRecord>> good{proven_record({{0, 0, 1}})};
  request.bends = infinite;
  request.records = good;
  EXPECT_EQ(refusal_of(request), "Sun diagnostic degenerate or overflowing bend");
}

TEST(SunCasterBend, DirectProofUsesTheBatchsOwnPositions) {
  std::vector<Float3> positions{{0, 0, 2}, {1, 0, 0}, {3, 1, 1}};
  sort_unique_positions(positions);
  const SourceProofSummary summary = summarize_positions(positions);
  const std::vector<BendParameters> bends{{1.0f, 0.0f, 1e10f, 0.0f}};
  BendCounters counters;
  CasterBendRequest request;
  request.counters = &counters;
  request.bends = bends;
  request.positions = &positions;
  request.summary = &summary;
  EXPECT_EQ(refusal_of(request), "Sun diagnostic degenerate or overflowing bend");
  EXPECT_EQ(counters.unproven, 1u);

  // A summary with no off-plane position is proven by the bound.
  std::vector<Float3> flat{{1, 0, 0}, {0, 2, 0}};
  const SourceProofSummary flat_summary = summarize_positions(flat);
  const std::vector<BendParameters> mild{{0.5f, 0.0f, 1.0f, 0.5f}};
  request.bends = mild;
  request.positions = &flat;
  request.summary = &flat_summary;
  counters = {};
  EXPECT_EQ(refusal_of(request), "");
  EXPECT_EQ(counters.proofs, 1u);
  // Flat positions are still checked one by one: s = 0.5 gives t = 0.0625 - 0.5 = -0.4375, and x
  // moves by 0.5 times that, so (1, 0, 0) becomes (0.78125, 0, 0) and stays off the origin.
  EXPECT_EQ(counters.positions_checked, 2u);
}

}  // namespace
}  // namespace vorla::vk::sun
