/*
 * Turns a Direct3D 8 vertex format code into byte offsets and a stride. Codes it can't describe
 * are refused before any layout is built; after that, one running offset moves through the
 * elements in the fixed order in which Direct3D stores them.
 */
#include "runtime/core/fvf_layout.h"

namespace vorla {
namespace {

constexpr uint32_t kPositionMask = 0x00E;
constexpr uint32_t kXyz = 0x002;
constexpr uint32_t kXyzRhw = 0x004;
constexpr uint32_t kNormal = 0x010;
constexpr uint32_t kDiffuse = 0x040;
constexpr uint32_t kSpecular = 0x080;
constexpr uint32_t kTextureCountMask = 0xF00;
constexpr uint32_t kTextureCountShift = 8;
// Bit 0x1, point size (0x20) and the top four bits of the low word.
constexpr uint32_t kUnsupportedBits = 0xF021;

// Texture format codes: 0 -> 2 floats, 1 -> 3, 2 -> 4, 3 -> 1.
constexpr uint32_t kFloatsOfFormat[4] = {2, 3, 4, 1};

FvfLayout refused() { return kRefusedFvfLayout; }

}  // namespace

FvfLayout decode_fvf_layout(uint32_t fvf) {
  const uint32_t position = fvf & kPositionMask;
  const uint32_t texture_count = (fvf & kTextureCountMask) >> kTextureCountShift;
  if ((fvf & kUnsupportedBits) != 0) return refused();
  if (position != kXyz && position != kXyzRhw) return refused();
  if (texture_count > 8) return refused();
  // Vertices already in screen space skip lighting, so Direct3D allows them no normal.
  if (position == kXyzRhw && (fvf & kNormal) != 0) return refused();
  // Format bits for unused texture sets must be zero. With 8 sets all are in use, and the shift
  // would be an undefined 32.
  if (texture_count < 8 && (fvf >> (16 + 2 * texture_count)) != 0) return refused();

  // Elements that are absent keep the values of the refused layout.
  FvfLayout layout = refused();
  layout.pre_transformed = position == kXyzRhw ? 1 : 0;
  uint32_t offset = layout.pre_transformed ? 16 : 12;
  if (fvf & kNormal) {
    layout.normal_offset = static_cast<int32_t>(offset);
    offset += 12;
  }
  if (fvf & kDiffuse) {
    layout.diffuse_offset = static_cast<int32_t>(offset);
    offset += 4;
  }
  if (fvf & kSpecular) {
    layout.specular_offset = static_cast<int32_t>(offset);
    offset += 4;
  }
  for (uint32_t set = 0; set < texture_count; ++set) {
    const uint32_t floats = kFloatsOfFormat[(fvf >> (16 + 2 * set)) & 3];
    layout.texture_offsets[set] = offset;
    layout.texture_sizes[set] = floats;
    offset += 4 * floats;
  }
  layout.texture_set_count = texture_count;
  // Example: 0x152 puts the normal at 12, diffuse at 24 and one two-float texture set at 28, so
  // the stride is 36.
  layout.stride = offset;
  layout.valid = 1;
  return layout;
}

}  // namespace vorla
