#include "runtime/d3d8vk/device/fixed_state_rules.h"

#include <bit>
#include <cmath>

namespace vorla::vk {
namespace {

using Rule = RenderStateRule;

// Every render state the device stores, ascending. The values that refuse
// are those the renderer cannot execute (the blend factors and operations it
// lacks) and those outside Direct3D 8's range.
constexpr RenderStateInfo kStoredRenderStates[] = {
    {7, Rule::Range, 0, 2},            // ZENABLE (USEW drawn as TRUE)
    {8, Rule::Range, 1, 3},            // FILLMODE (drawn SOLID)
    {9, Rule::Range, 1, 3},            // SHADEMODE FLAT, GOURAUD, PHONG (drawn as GOURAUD)
    {14, Rule::Boolean, 0, 1},         // ZWRITEENABLE
    {15, Rule::Boolean, 0, 1},         // ALPHATESTENABLE
    {19, Rule::Range, 1, 13},          // SRCBLEND
    {20, Rule::Range, 1, 11},          // DESTBLEND
    {22, Rule::Range, 1, 3},           // CULLMODE
    {23, Rule::Range, 1, 8},           // ZFUNC
    {24, Rule::Any, 0, 0},             // ALPHAREF
    {25, Rule::Range, 1, 8},           // ALPHAFUNC
    {27, Rule::Boolean, 0, 1},         // ALPHABLENDENABLE
    {28, Rule::Boolean, 0, 1},         // FOGENABLE
    {29, Rule::Boolean, 0, 1},         // SPECULARENABLE
    {30, Rule::Boolean, 0, 1},         // ZVISIBLE
    {34, Rule::Any, 0, 0},             // FOGCOLOR
    {35, Rule::Range, 0, 3},           // FOGTABLEMODE
    {36, Rule::FiniteFloat, 0, 0},     // FOGSTART
    {37, Rule::FiniteFloat, 0, 0},     // FOGEND
    {38, Rule::FiniteFloat, 0, 0},     // FOGDENSITY
    {40, Rule::Boolean, 0, 1},         // EDGEANTIALIAS
    {48, Rule::Boolean, 0, 1},         // RANGEFOGENABLE
    {52, Rule::Boolean, 0, 1},         // STENCILENABLE
    {53, Rule::Range, 1, 8},           // STENCILFAIL
    {54, Rule::Range, 1, 8},           // STENCILZFAIL
    {55, Rule::Range, 1, 8},           // STENCILPASS
    {56, Rule::Range, 1, 8},           // STENCILFUNC
    {57, Rule::Any, 0, 0},             // STENCILREF
    {58, Rule::Any, 0, 0},             // STENCILMASK
    {59, Rule::Any, 0, 0},             // STENCILWRITEMASK
    {60, Rule::Any, 0, 0},             // TEXTUREFACTOR
    {128, Rule::Range, 0, 15},         // WRAP0 ... WRAP7: U, V, W and the fourth coordinate
    {129, Rule::Range, 0, 15},
    {130, Rule::Range, 0, 15},
    {131, Rule::Range, 0, 15},
    {132, Rule::Range, 0, 15},
    {133, Rule::Range, 0, 15},
    {134, Rule::Range, 0, 15},
    {135, Rule::Range, 0, 15},
    {136, Rule::Any, 0, 0},            // CLIPPING
    {137, Rule::Boolean, 0, 1},        // LIGHTING
    {139, Rule::Any, 0, 0},            // AMBIENT
    {140, Rule::Range, 0, 3},          // FOGVERTEXMODE
    {141, Rule::Boolean, 0, 1},        // COLORVERTEX
    {142, Rule::Boolean, 0, 1},        // LOCALVIEWER
    {143, Rule::Boolean, 0, 1},        // NORMALIZENORMALS
    {145, Rule::Range, 0, 2},          // DIFFUSEMATERIALSOURCE
    {146, Rule::Range, 0, 2},          // SPECULARMATERIALSOURCE
    {147, Rule::Range, 0, 2},          // AMBIENTMATERIALSOURCE
    {148, Rule::Range, 0, 2},          // EMISSIVEMATERIALSOURCE
    {152, Rule::ClipPlanes, 0, 0},     // CLIPPLANEENABLE: planes above the sixth are not drawn
    {153, Rule::Any, 0, 0},            // SOFTWAREVERTEXPROCESSING
    {154, Rule::FiniteFloat, 0, 0},    // POINTSIZE
    {155, Rule::FiniteFloat, 0, 0},    // POINTSIZE_MIN
    {156, Rule::Boolean, 0, 1},        // POINTSPRITEENABLE
    {157, Rule::Boolean, 0, 1},        // POINTSCALEENABLE
    {158, Rule::FiniteFloat, 0, 0},    // POINTSCALE_A
    {159, Rule::FiniteFloat, 0, 0},    // POINTSCALE_B
    {160, Rule::FiniteFloat, 0, 0},    // POINTSCALE_C
    {161, Rule::Boolean, 0, 1},        // MULTISAMPLEANTIALIAS
    {162, Rule::Any, 0, 0},            // MULTISAMPLEMASK
    {163, Rule::Boolean, 0, 1},        // PATCHEDGESTYLE DISCRETE, CONTINUOUS
    {164, Rule::Any, 0, 0},            // PATCHSEGMENTS
    {166, Rule::FiniteFloat, 0, 0},    // POINTSIZE_MAX
    {168, Rule::Range, 0, 15},         // COLORWRITEENABLE
    {171, Rule::Range, 1, 5},          // BLENDOP
    {172, Rule::OneOf, 0b101110, 0},   // POSITIONORDER LINEAR, QUADRATIC, CUBIC, QUINTIC
    {173, Rule::OneOf, 0b110, 0},      // NORMALORDER LINEAR, QUADRATIC
};

constexpr bool stored(uint32_t state) {
  for (const RenderStateInfo& info : kStoredRenderStates) {
    if (info.state == state) return true;
  }
  return false;
}

static_assert([] {
  for (size_t i = 1; i < std::size(kStoredRenderStates); ++i) {
    if (kStoredRenderStates[i - 1].state >= kStoredRenderStates[i].state) return false;
  }
  for (const UndrawnRenderState& undrawn : kUndrawnRenderStates) {
    if (!stored(undrawn.state)) return false;
  }
  return true;
}(), "stored states ascend, and every undrawn state is stored");

struct FixedRenderState {
  uint32_t state;
  uint32_t value;
};

// States the renderer has one behaviour for: accepted at that value only.
constexpr FixedRenderState kFixedRenderStates[] = {
    {16, 1},   // LASTPIXEL
    {26, 0},   // DITHERENABLE
    {47, 0},   // ZBIAS
    {151, 0},  // VERTEXBLEND
    {167, 0},  // INDEXEDVERTEXBLENDENABLE
};

bool finite_bits(uint32_t bits) { return std::isfinite(std::bit_cast<float>(bits)); }

bool is_argument(uint32_t value) { return value < 64 && (value & 0xFu) <= 5; }

}  // namespace

const RenderStateInfo* find_stored_render_state(uint32_t state) {
  for (const RenderStateInfo& info : kStoredRenderStates) {
    if (info.state == state) return &info;
  }
  return nullptr;
}

bool render_state_value_valid(const RenderStateInfo& info, uint32_t value, bool user_clip_planes) {
  switch (info.rule) {
    case Rule::Any:
      return true;
    case Rule::Boolean:
    case Rule::Range:
      return value >= info.low && value <= info.high;
    case Rule::FiniteFloat:
      return finite_bits(value);
    case Rule::ClipPlanes:
      return value == 0 || user_clip_planes;
    case Rule::OneOf:
      return value < 32 && ((info.low >> value) & 1u) != 0;
  }
  return false;
}

std::optional<uint32_t> fixed_render_state_value(uint32_t state) {
  for (const FixedRenderState& fixed : kFixedRenderStates) {
    if (fixed.state == state) return fixed.value;
  }
  return std::nullopt;
}

std::optional<uint32_t> undrawn_render_state_index(uint32_t state) {
  for (uint32_t i = 0; i < kUndrawnRenderStates.size(); ++i) {
    if (kUndrawnRenderStates[i].state == state) return i;
  }
  return std::nullopt;
}

bool texture_stage_state_valid(uint32_t state, uint32_t value, uint32_t maximum_anisotropy) {
  switch (state) {
    case 1:  // COLOROP: not PREMODULATE, BUMPENVMAP, BUMPENVMAPLUMINANCE
      return (value >= 1 && value <= 16) || (value >= 18 && value <= 21) || (value >= 24 && value <= 26);
    case 4:  // ALPHAOP
      return (value >= 1 && value <= 16) || value == 25 || value == 26;
    case 2: case 3: case 5: case 6: case 26: case 27:  // the arguments
      return is_argument(value);
    case 7: case 8: case 9: case 10: case 20: case 22: case 23:  // bump matrix, MAXMIPLEVEL, luminance
      return true;
    case 11:  // TEXCOORDINDEX: index in bits 0-2, generation mode from bit 16
      return (value & 0xFFF8u) == 0 && (value >> 16) <= 3;
    case 13: case 14: case 25:  // ADDRESSU, ADDRESSV, ADDRESSW
      return value >= 1 && value <= 4;
    case 15:  // BORDERCOLOR: the colours a border sampler offers
      return value == 0 || value == 0xFF000000u || value == 0xFFFFFFFFu;
    case 16: case 17:  // MAGFILTER, MINFILTER: NONE is taken and drawn as POINT
      return value <= 2 || (value == 3 && maximum_anisotropy > 1);
    case 18:  // MIPFILTER
      return value <= 2;
    case 19:  // MIPMAPLODBIAS
      return finite_bits(value);
    case 21:  // MAXANISOTROPY
      return value >= 1 && value <= maximum_anisotropy;
    case 24:  // TEXTURETRANSFORMFLAGS
      return value == 0 || (value >= 2 && value <= 4) || value == 259 || value == 260;
    case 28:  // RESULTARG: CURRENT or TEMP
      return value == 1 || value == 5;
    default:
      return false;
  }
}

uint32_t texture_stage_state_default(uint32_t stage, uint32_t state) {
  switch (state) {
    case 1:  // COLOROP: MODULATE on stage 0, else DISABLE
      return stage == 0 ? 4 : 1;
    case 4:  // ALPHAOP: SELECTARG1 on stage 0, else DISABLE
      return stage == 0 ? 2 : 1;
    case 2: case 5:  // COLORARG1, ALPHAARG1: TEXTURE
      return 2;
    case 3: case 6: case 26: case 27: case 28:  // the other arguments, RESULTARG: CURRENT
      return 1;
    case 11:  // TEXCOORDINDEX
      return stage;
    case 13: case 14: case 25:  // WRAP
      return 1;
    case 16: case 17:  // POINT
      return 1;
    case 21:  // MAXANISOTROPY
      return 1;
    default:
      return 0;
  }
}

}  // namespace vorla::vk
