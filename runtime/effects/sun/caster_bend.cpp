/*
 * Admits or refuses a batch's bends, throwing at the first one that fails. prove_caster_bend pairs
 * each bend with each cached record, or with the request's own summary when there are no records,
 * and hands the pair to check_against. That tries bend_bound_holds once on the summary's extremes
 * and falls back to bend_position_ok for single positions. Both follow the same arithmetic, one as
 * an upper bound, so a change to one formula has to be carried into the other. BendTally counts
 * before each verdict, so a refused position is still included.
 */
#include "runtime/effects/sun/caster_bend.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vorla::vk::sun {
namespace {

// One plus 2^-17, which is 64 times the spacing of floats just above 1, so each bounded step
// leaves room for single-precision rounding.
constexpr double kRoundingMargin = 1.0000076293945312;
// The largest finite float divided by 64, which keeps a bounded value well short of
// single-precision overflow.
constexpr double kBoundLimit = 5.3169116662270134e36;
constexpr char kBendRefused[] = "Sun diagnostic degenerate or overflowing bend";

bool finite_bend(const BendParameters& bend) {
  return std::isfinite(bend.direction_x) && std::isfinite(bend.direction_y) && std::isfinite(bend.height_scale) &&
         std::isfinite(bend.offset);
}

// Counts into the capture's counters and the recorder's block together.
class BendTally {
 public:
  // Either target may be null and is then skipped. The recorder is asked only here, so one that
  // turns active later gets no counts from this tally.
  explicit BendTally(const CasterBendRequest& request)
      : counters_(request.counters),
        block_(request.recorder != nullptr && request.recorder->active() ? request.recorder->statistics()
                                                                         : nullptr) {}
  void proven() {
    if (counters_ != nullptr) ++counters_->proofs;
    if (block_ != nullptr) ++block_->bend_proofs;
  }
  void unproven() {
    if (counters_ != nullptr) ++counters_->unproven;
    if (block_ != nullptr) ++block_->bend_unproven;
  }
  void checked() {
    if (counters_ != nullptr) ++counters_->positions_checked;
    if (block_ != nullptr) ++block_->bend_positions_checked;
  }

 private:
  BendCounters* counters_;
  timing::SunSourceStatistics* block_;
};

void check_positions(const std::vector<Float3>& positions, const BendParameters& bend, BendTally& tally) {
  for (const Float3& p : positions) {
    tally.checked();
    if (!bend_position_ok(p, bend)) throw std::runtime_error(kBendRefused);
  }
}

// The bound admits the bend when it holds, leaving only the flat positions
// (whose bend the bound does not cover) to check; otherwise every position.
void check_against(const SourceProofSummary& summary, const std::vector<Float3>& positions,
                   const BendParameters& bend, BendTally& tally) {
  if (bend_bound_holds(summary, bend)) {
    tally.proven();
    check_positions(summary.flat_positions, bend, tally);
  } else {
    tally.unproven();
    check_positions(positions, bend, tally);
  }
}

}  // namespace

bool bend_position_ok(const Float3& p, const BendParameters& bend) {
  // Heights below zero bend like height zero. For p = (0, 0, 2), height_scale 0.5, offset 0 and
  // direction (1, 0), s and t are 1 and bent is (1, 0, 2); the factor is then 2 / sqrt(5), about
  // 0.89.
  const float s = std::max(0.0f, p[2]) * bend.height_scale + bend.offset;
  const float s2 = s * s;
  const float t = s2 * s2 - bend.offset;
  const float bent[3] = {p[0] + t * bend.direction_x, p[1] + t * bend.direction_y, p[2]};
  const float length2 = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
  const float bent2 = bent[0] * bent[0] + bent[1] * bent[1] + bent[2] * bent[2];
  if (!std::isfinite(s) || !std::isfinite(t) || !std::isfinite(length2) || !std::isfinite(bent2)) return false;
  // The origin has no length to keep, so it passes before bent2 is tested, which can be 0 here as
  // well.
  if (length2 == 0.0f) return true;
  if (!(bent2 > 1e-20f)) return false;
  // The shader keeps the length of the bent position.
  const float factor = std::sqrt(length2) / std::sqrt(bent2);
  if (!std::isfinite(factor)) return false;
  for (const float c : bent) {
    if (!std::isfinite(c * factor)) return false;
  }
  return true;
}

bool bend_bound_holds(const SourceProofSummary& summary, const BendParameters& bend) {
  if (!summary.valid || !finite_bend(bend)) return false;
  if (std::isinf(summary.min_abs_z)) return true;
  const double m = kRoundingMargin;
  const double x = summary.max_abs_x;
  const double y = summary.max_abs_y;
  const double z = summary.max_abs_z;
  const double offset = std::fabs(static_cast<double>(bend.offset));
  // Magnitudes replace signed values, so differences turn into sums. Margin aside, height_scale
  // 0.25, z 2 and offset 0.5 give s = 1 and bound t by 1 + 0.5, where the real bend has 1 - 0.5.
  const double s = (std::fabs(static_cast<double>(bend.height_scale)) * z + offset) * m;
  const double t = (s * s * s * s + offset) * m;
  const double bx = (std::fabs(static_cast<double>(bend.direction_x)) * t + x) * m;
  const double by = (std::fabs(static_cast<double>(bend.direction_y)) * t + y) * m;
  const double r0 = (x * x + y * y + z * z) * m;
  const double r1 = (bx * bx + by * by + z * z) * m;
  // The bend leaves z alone, so a bent position is at least min_abs_z long and sqrt(r0) /
  // min_abs_z caps the shader's factor, with 4 as slack. The last test multiplies this by the
  // longest bent length to cap the rescaled components.
  const double q = 4.0 * std::sqrt(r0) / summary.min_abs_z;
  if (!std::isfinite(s) || !std::isfinite(t) || !std::isfinite(r1)) return false;
  if (!(s < kBoundLimit && t < kBoundLimit && r0 < kBoundLimit && r1 < kBoundLimit)) return false;
  // Sixteen times the 1e-20 that bend_position_ok demands of bent2, which cannot be less than z
  // squared.
  if (!(summary.min_abs_z * summary.min_abs_z > 1.6e-19)) return false;
  if (!std::isfinite(q) || !(q < kBoundLimit)) return false;
  return q * std::sqrt(bx * bx + by * by + z * z) < kBoundLimit;
}

void prove_caster_bend(const CasterBendRequest& request) {
  timing::SunSourcePhase phase(request.recorder, timing::kSunPhaseBend);
  BendTally tally(request);
  static const std::vector<Float3> kNoPositions;
  // Three bends and two records make six checks; a batch without bends passes with nothing
  // examined.
  for (const BendParameters& bend : request.bends) {
    if (!request.records.empty()) {
      for (const std::shared_ptr<const SourceProofRecord>& record : request.records) {
        if (!record || record->key.mode != 1 || !finite_bend(bend)) throw std::runtime_error(kBendRefused);
        check_against(record->summary, record->summary.positions, bend, tally);
      }
    } else {
      if (request.summary == nullptr || !finite_bend(bend)) throw std::runtime_error(kBendRefused);
      check_against(*request.summary, request.positions != nullptr ? *request.positions : kNoPositions, bend,
                    tally);
    }
  }
}

}  // namespace vorla::vk::sun
