#pragma once
// The embedded SPIR-V of the ambient-occlusion kernels and composite, and
// the pipeline index of each kernel variant.

#include <cstdint>
#include <span>

namespace vorla::effects {

enum GtaoPipeline : uint32_t {
  kPrepareSingle = 0,
  kPrepareMulti = 1,
  kPrefilter = 2,
  kNormals = 3,
  kMainQuality0 = 4,  // 4 + quality
  kDenoiseLast = 8,
  kDenoiseIntermediate = 9,
  kSmooth = 10,
  kPrepareSingleSupplied = 11,
  kPrepareMultiSupplied = 12,
  kPrepareSingleFull = 13,
  kPrepareMultiFull = 14,
  kPrepareSingleFullSupplied = 15,
  kPrepareMultiFullSupplied = 16,
  kDownsample = 17,
  kUpsample = 18,
};

struct GtaoKernel {
  const char* entry;
  std::span<const uint32_t> words;
};

// Indexed by GtaoPipeline; 19 entries.
std::span<const GtaoKernel> gtao_kernels();

std::span<const uint32_t> gtao_composite_vertex_words();
std::span<const uint32_t> gtao_composite_fragment_words();

}  // namespace vorla::effects
