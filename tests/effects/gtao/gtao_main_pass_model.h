#pragma once
// The occlusion term of a depth scene computed on the CPU from the kernels'
// formulas, written apart from the kernels: the view depth and its four
// reduced levels, the normals from depth and the main pass's horizon search
// with its noise, at full resolution (divisor 1, single-sample depth, no
// supplied normals). It answers the main pass's stored term per visible
// pixel, which the GPU's can be compared with.

#include <cstdint>
#include <vector>

#include "runtime/effects/gtao/gtao_rules.h"
#include "tests/effects/gtao/gtao_gpu_fixture.h"

namespace vorla::effects::testing {

std::vector<uint8_t> main_pass_on_cpu(const DepthScene& scene, const GtaoSceneParams& params);

}  // namespace vorla::effects::testing
