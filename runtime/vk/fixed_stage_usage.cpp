// The vertex outputs the fixed-function texture stages consume.

#include "runtime/vk/fixed_stage_usage.h"

namespace vorla::vk {
namespace {

// Direct3D 8 texture operations and argument selectors.
constexpr uint32_t kDisable = 1;
constexpr uint32_t kSelectArg1 = 2;
constexpr uint32_t kSelectArg2 = 3;
constexpr uint32_t kBlendDiffuseAlpha = 12;
constexpr uint32_t kBlendTextureAlpha = 13;
constexpr uint32_t kBlendTextureAlphaPm = 15;
constexpr uint32_t kBlendCurrentAlpha = 16;
constexpr uint32_t kPremodulate = 17;
constexpr uint32_t kModulateAlphaAddColor = 18;
constexpr uint32_t kModulateInvColorAddAlpha = 21;
constexpr uint32_t kBumpEnvMap = 22;
constexpr uint32_t kBumpEnvMapLuminance = 23;
constexpr uint32_t kDotProduct3 = 24;
constexpr uint32_t kMultiplyAdd = 25;
constexpr uint32_t kLastOperation = 26;

constexpr uint32_t kArgDiffuse = 0;
constexpr uint32_t kArgCurrent = 1;
constexpr uint32_t kArgTexture = 2;
constexpr uint32_t kArgSpecular = 4;
constexpr uint32_t kArgTemp = 5;
constexpr uint32_t kArgTFactor = 3;
constexpr uint32_t kArgConstant = 6;
// The low four bits choose the source and 0x20 spreads its alpha over the channels: 0x22 reads the
// texture's alpha only.
constexpr uint32_t kArgSelector = 0xF;
constexpr uint32_t kArgAlphaReplicate = 0x20;

constexpr uint32_t kSpecularEnable = 1u << 4;

// Channel masks with bits 0 to 2 for r, g, b and bit 3 for alpha, as in StageUsage.
constexpr uint8_t kRgb = 7;
constexpr uint8_t kAlpha = 8;

enum Target { kCurrent = 0, kTemp = 1 };

bool selects_texture(uint32_t argument) { return (argument & kArgSelector) == kArgTexture; }

// Operations whose result is charged to the diffuse colour instead of to their arguments; 0 and 1
// count among them.
bool unsupported(uint32_t op) {
  return op < kSelectArg1 || op > kLastOperation || op == kPremodulate || op == kBumpEnvMap ||
         op == kBumpEnvMapLuminance;
}

// Walks the running stages from last to first, keeping in needed_ the channels that later stages
// still want from the current and temporary registers. A stage's reads count only if its result is
// wanted. For example, stage 1 takes its alpha from the texture and multiplies texture and current
// colour: only rgb of current stays needed, so a stage 0 that selects diffuse for both adds 7 to
// the diffuse mask, not 15. The walk uses up needed_, so an object serves one run.
class UsageWalk {
 public:
  UsageWalk(const TextureStageWords (&stages)[8], bool use_coordinate_index, uint32_t three_component_mask)
      : stages_(stages), use_coordinate_index_(use_coordinate_index), three_component_mask_(three_component_mask) {}

  StageUsage run(uint32_t flags) {
    const uint32_t active = fixed_active_stage_count(stages_);
    if (flags & kSpecularEnable) usage_.specular_mask = kRgb;
    // With no stage running, the diffuse colour passes through whole.
    if (active == 0) {
      usage_.diffuse_mask |= kRgb | kAlpha;
      return usage_;
    }
    for (uint32_t i = active; i-- > 0;) {
      const TextureStageWords& stage = stages_[i];
      const Target target = stage.parameters[1] == kArgTemp ? kTemp : kCurrent;
      const uint8_t needed = needed_[target];
      // Cleared before the arguments are examined, because a stage may read the register it
      // writes; those reads are needs on earlier stages and must survive.
      needed_[target] = 0;
      const uint32_t color_op = stage.color[0];
      // A dot product writes its one value to alpha as well, so a need for alpha alone (8) still
      // runs the colour operation, and the alpha operation is skipped.
      const uint8_t c = color_op == kDotProduct3 ? needed : needed & kRgb;
      if (c != 0) operation(i, color_op, stage.color, c);
      if (color_op != kDotProduct3 && (needed & kAlpha)) operation(i, stage.alpha[0], stage.alpha, kAlpha);
    }
    // Before stage 0 the current register holds the diffuse colour, so what is still wanted of it
    // comes from there.
    usage_.diffuse_mask |= needed_[kCurrent];
    return usage_;
  }

 private:
  // `args` are (operation, argument 1, argument 2, argument 0).
  void operation(uint32_t stage, uint32_t op, const uint32_t (&args)[4], uint8_t channels) {
    if (unsupported(op)) {
      usage_.diffuse_mask |= channels;
      return;
    }
    // Every output channel depends on rgb of both arguments, whichever channels are wanted.
    if (op == kDotProduct3) {
      require(stage, args[1], kRgb);
      require(stage, args[2], kRgb);
      return;
    }
    // Operations 18 to 21 also use the alpha of argument 1 as a factor or addend, so a colour need
    // of 7 asks 15 of it.
    const bool adds_alpha = op >= kModulateAlphaAddColor && op <= kModulateInvColorAddAlpha;
    if (op != kSelectArg2) require(stage, args[1], adds_alpha ? channels | kAlpha : channels);
    if (op != kSelectArg1) require(stage, args[2], channels);
    if (op >= kMultiplyAdd) require(stage, args[3], channels);
    // The blend factor is read whatever the arguments select, so it is counted apart from them.
    if (op == kBlendDiffuseAlpha) usage_.diffuse_mask |= kAlpha;
    if (op == kBlendTextureAlpha || op == kBlendTextureAlphaPm) texture(stage, kAlpha);
    if (op == kBlendCurrentAlpha) needed_[kCurrent] |= kAlpha;
  }

  void require(uint32_t stage, uint32_t argument, uint8_t channels) {
    // Any wanted channel then comes from alpha alone: 7 becomes 8, and 0 stays 0.
    if (argument & kArgAlphaReplicate) channels = channels != 0 ? kAlpha : 0;
    switch (argument & kArgSelector) {
      case kArgDiffuse:
        usage_.diffuse_mask |= channels;
        break;
      case kArgCurrent:
        needed_[kCurrent] |= channels;
        break;
      case kArgTexture:
        texture(stage, channels);
        break;
      // These come from constants, not from the vertex stage.
      case kArgTFactor:
      case kArgConstant:
        break;
      case kArgSpecular:
        usage_.specular_mask |= channels;
        break;
      case kArgTemp:
        needed_[kTemp] |= channels;
        break;
      default:
        usage_.diffuse_mask |= channels;
        break;
    }
  }

  // The channels matter only as zero or not, since one sample needs its full coordinate. A set
  // number of 8 or more has no entry in coordinate_masks and adds nothing.
  void texture(uint32_t stage, uint8_t channels) {
    const TextureStageWords& words = stages_[stage];
    if (channels == 0 || words.parameters[2] == 0) return;
    const uint32_t set = use_coordinate_index_ ? words.parameters[0] : stage;
    if (set >= 8) return;
    // A stage with its three-component bit set and projection on gives 7 | 8 = 15; a plain one
    // gives 3. Stages sharing a set merge their masks.
    usage_.coordinate_masks[set] |= static_cast<uint8_t>(((three_component_mask_ >> stage) & 1 ? 7 : 3) |
                                                         (words.parameters[3] & kTextureTransformProjected ? 8 : 0));
  }

  const TextureStageWords (&stages_)[8];
  const bool use_coordinate_index_;
  const uint32_t three_component_mask_;
  StageUsage usage_;
  // After the last stage all of current is the output, and nothing reads the temporary register.
  uint8_t needed_[2] = {kRgb | kAlpha, 0};
};

}  // namespace

// An argument the operation ignores does not count, such as argument 1 under SELECTARG2. On the
// alpha side only the blends by texture alpha count, not the arguments.
bool fixed_stage_reads_texture(const TextureStageWords& stage) {
  const uint32_t op = stage.color[0];
  return op == kBlendTextureAlpha || op == kBlendTextureAlphaPm || stage.alpha[0] == kBlendTextureAlpha ||
         stage.alpha[0] == kBlendTextureAlphaPm || (selects_texture(stage.color[1]) && op != kSelectArg2) ||
         (selects_texture(stage.color[2]) && op != kSelectArg1) || (op >= kMultiplyAdd && selects_texture(stage.color[3]));
}

uint32_t fixed_active_stage_count(const TextureStageWords (&stages)[8]) {
  uint32_t active = 0;
  // Stops at the first stage that cannot run, even if later ones could: with stage 1 disabled the
  // count is 1 at most.
  while (active < 8) {
    const TextureStageWords& stage = stages[active];
    if (stage.color[0] == kDisable || (stage.parameters[2] == 0 && fixed_stage_reads_texture(stage))) break;
    ++active;
  }
  return active;
}

StageUsage compute_fixed_stage_usage(const TextureStageWords (&stages)[8], uint32_t flags, bool use_coordinate_index,
                                     uint32_t three_component_mask) {
  return UsageWalk(stages, use_coordinate_index, three_component_mask).run(flags);
}

}  // namespace vorla::vk
