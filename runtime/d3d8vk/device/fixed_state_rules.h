#pragma once
// What the Vulkan device accepts as fixed-function state, in raw Direct3D 8
// numbers: which render states it stores and which values each takes, the
// render states it only accepts at one fixed value, the texture-stage state
// rules and defaults. Plain data and pure functions; no Windows header.

#include <array>
#include <bit>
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
  ClipPlanes,   // any mask; non-zero only with user clip planes
  OneOf,        // below 32, with its bit set in `low`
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

// A render state Direct3D 8 takes that the renderer draws one way only: the
// device stores it apart, returns it, and draws every value as the default.
struct UndrawnRenderState {
  uint32_t state;
  uint32_t default_value;
  const char* drawn_as;  // what a draw does with any other value
};

inline constexpr std::array<UndrawnRenderState, 22> kUndrawnRenderStates = {{
    {8, 3, "solid"},                                      // FILLMODE
    {30, 0, "not drawn"},                                 // ZVISIBLE
    {40, 0, "without edge antialiasing"},                 // EDGEANTIALIAS
    {128, 0, "without coordinate wrapping"},              // WRAP0 ... WRAP7
    {129, 0, "without coordinate wrapping"},
    {130, 0, "without coordinate wrapping"},
    {131, 0, "without coordinate wrapping"},
    {132, 0, "without coordinate wrapping"},
    {133, 0, "without coordinate wrapping"},
    {134, 0, "without coordinate wrapping"},
    {135, 0, "without coordinate wrapping"},
    {154, std::bit_cast<uint32_t>(1.0f), "one-pixel points"},     // POINTSIZE
    {155, std::bit_cast<uint32_t>(0.0f), "one-pixel points"},     // POINTSIZE_MIN
    {156, 0, "one-pixel points"},                                 // POINTSPRITEENABLE
    {157, 0, "one-pixel points"},                                 // POINTSCALEENABLE
    {158, std::bit_cast<uint32_t>(1.0f), "one-pixel points"},     // POINTSCALE_A
    {159, std::bit_cast<uint32_t>(0.0f), "one-pixel points"},     // POINTSCALE_B
    {160, std::bit_cast<uint32_t>(0.0f), "one-pixel points"},     // POINTSCALE_C
    {163, 0, "no patches"},                                       // PATCHEDGESTYLE
    {166, std::bit_cast<uint32_t>(64.0f), "one-pixel points"},    // POINTSIZE_MAX, or the adapter's
    {172, 3, "no patches"},                                       // POSITIONORDER CUBIC
    {173, 1, "no patches"},                                       // NORMALORDER LINEAR
}};

// The entry of `state` in kUndrawnRenderStates, or none.
std::optional<uint32_t> undrawn_render_state_index(uint32_t state);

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
