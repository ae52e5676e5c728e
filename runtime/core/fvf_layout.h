#pragma once
// Byte layout of a vertex described by a Direct3D 8 flexible vertex format
// code, for the subset of codes the runtime draws.

#include <cstdint>

namespace vorla {

struct FvfLayout {
  uint8_t valid;            // every other field is meaningful only when 1
  uint8_t pre_transformed;  // XYZRHW positions
  uint32_t stride;
  int32_t normal_offset;    // -1 when absent
  int32_t diffuse_offset;   // -1 when absent
  int32_t specular_offset;  // -1 when absent
  uint32_t texture_set_count;
  uint32_t texture_offsets[8];
  uint32_t texture_sizes[8];  // floats per set, 1 to 4

  friend bool operator==(const FvfLayout&, const FvfLayout&) = default;
};

// What a refused code gives: valid 0, stride 0, offsets -1 and zero counts.
inline constexpr FvfLayout kRefusedFvfLayout{0, 0, 0, -1, -1, -1, 0, {}, {}};

FvfLayout decode_fvf_layout(uint32_t fvf);

}  // namespace vorla
