#pragma once
// What the Vulkan device accepts as fixed-function state, in raw Direct3D 8
// numbers: which render states it stores and which values each takes, the
// render states it only accepts at one fixed value, the texture-stage state
// rules and defaults. Plain data and pure functions; no Windows header.

#include <cstdint>
#include <optional>

namespace vorla::vk {

inline constexpr uint32_t kTextureStages = 8;
// D3DTEXTURESTAGESTATETYPE values run 1 to 28; entries 0 and 12 are unused.
inline constexpr uint32_t kStageStateCount = 29;
inline constexpr uint32_t kClipPlaneCount = 6;
inline constexpr uint32_t kStreamCount = 16;
inline constexpr uint32_t kLargestStreamStride = 2048;

// The values a stored render state takes.
enum class RenderStateRule : uint8_t {
  Any,
  Boolean,      // 0 or 1
  Range,        // low to high
  FiniteFloat,  // the bits of a finite float
  ClipPlanes,   // below 64; non-zero only with user clip planes
};

struct RenderStateInfo {
  uint32_t state;
  RenderStateRule rule;
  uint32_t low;
  uint32_t high;
};

// The stored render state `state`, or none.
const RenderStateInfo* find_stored_render_state(uint32_t state);

// Whether `value` is acceptable for the stored state `info`.
bool render_state_value_valid(const RenderStateInfo& info, uint32_t value, bool user_clip_planes);

// The one value of a render state the device accepts but does not store
// (FILLMODE SOLID, SHADEMODE GOURAUD, ...), or none for any other state.
std::optional<uint32_t> fixed_render_state_value(uint32_t state);

// The value of a texture-stage state is one the renderer can execute.
// `maximum_anisotropy` is the adapter's, at least 1.
bool texture_stage_state_valid(uint32_t state, uint32_t value, uint32_t maximum_anisotropy);

// The Direct3D 8 default of texture-stage state `state` (1 to 28) of `stage`.
uint32_t texture_stage_state_default(uint32_t stage, uint32_t state);

// The largest anisotropy SetTextureStageState admits for an adapter's
// MaxAnisotropy: the value itself, or 1 when it is below 2.
inline uint32_t admitted_anisotropy(uint32_t adapter_maximum) {
  return adapter_maximum < 2 ? 1u : adapter_maximum;
}

}  // namespace vorla::vk
