#pragma once
// Admission of bent caster batches (vegetation-style bending that the
// caster vertex shader applies per instance). A bend is admitted by a
// conservative bound over the source's position summary when the bound
// holds, and otherwise by checking every proven position exactly as the
// shader would bend it.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/effects/sun/source_proof_cache.h"
#include "runtime/effects/sun/sun_source_recorder.h"
#include "runtime/effects/sun/sun_vectors.h"

namespace vorla::vk::sun {

struct BendParameters {
  float direction_x = 0.0f;
  float direction_y = 0.0f;
  float height_scale = 0.0f;
  float offset = 0.0f;
};
static_assert(sizeof(BendParameters) == 16);

// The capture's own counts of bend admissions.
struct BendCounters {
  uint64_t proofs = 0;    // admitted by the bound
  uint64_t unproven = 0;  // checked position by position
  uint64_t positions_checked = 0;
};

// One batch's bends and what its source proof left to check them against:
// the cache's records (one per index window) or, after a direct proof, the
// batch's own positions and summary.
struct CasterBendRequest {
  timing::SunSourceRecorder* recorder = nullptr;
  BendCounters* counters = nullptr;
  std::span<const BendParameters> bends;  // one per instance
  std::span<const std::shared_ptr<const SourceProofRecord>> records;
  const std::vector<Float3>* positions = nullptr;
  const SourceProofSummary* summary = nullptr;
};

// Whether the shader's bend of `p` stays finite and non-degenerate, computed
// in the shader's single precision.
bool bend_position_ok(const Float3& p, const BendParameters& bend);

// Whether the bend provably keeps every position of the summary finite and
// non-degenerate, with a rounding margin at every step.
bool bend_bound_holds(const SourceProofSummary& summary, const BendParameters& bend);

// Throws std::runtime_error "Sun diagnostic degenerate or overflowing bend"
// when a bend cannot be admitted. The counters (and the recorder's block)
// grow by what was checked, also when it throws.
void prove_caster_bend(const CasterBendRequest& request);

}  // namespace vorla::vk::sun
