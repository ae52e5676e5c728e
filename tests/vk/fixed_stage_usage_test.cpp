// The vertex outputs the fixed-function texture stages consume.

#include "runtime/vk/fixed_stage_usage.h"

#include <gtest/gtest.h>

namespace vorla::vk {
namespace {

// Direct3D 8 texture operations and arguments used below.
constexpr uint32_t kDisable = 1, kSelectArg1 = 2, kSelectArg2 = 3, kModulate = 4, kBlendDiffuseAlpha = 12,
                   kBlendTextureAlpha = 13, kBlendCurrentAlpha = 16, kModulateAlphaAddColor = 18, kDot3 = 24,
                   kMultiplyAdd = 25, kBumpEnvMap = 22;
// Selectors and modifiers share one word: the modifiers are separate bits ORed onto a selector, so
// kTemp | kAlphaReplicate is 0x25.
constexpr uint32_t kDiffuse = 0, kCurrent = 1, kTexture = 2, kTFactor = 3, kSpecular = 4, kTemp = 5,
                   kAlphaReplicate = 0x20, kComplement = 0x10;

// One texture stage in readable form, which fill() packs into words. The defaults describe a
// disabled stage with a texture bound, so a case sets just the fields it is about.
struct Stage {
  uint32_t color_op = kDisable, color1 = kTexture, color2 = kCurrent, color0 = kCurrent;
  uint32_t alpha_op = kDisable, alpha1 = kTexture, alpha2 = kCurrent, alpha0 = kCurrent;
  uint32_t coordinate = 0, result = kCurrent, bound = 1, transform = 0;
};

// One row of the Table test, initialised by position, so reordering fields means reordering every
// row in usage_cases().
struct UsageCase {
  const char* name;
  std::vector<Stage> stages;
  uint32_t flags;
  uint32_t three_component;
  bool use_index;
  // Component masks: bits 0 to 2 are red, green and blue, bit 3 is alpha. 0x7 means colour without
  // alpha, 0xF both.
  uint8_t diffuse;
  uint8_t specular;
  // One component mask per coordinate set. Rows list leading entries and the rest become zero, so
  // {0, 3} expects x and y of set 1 and nothing from the others.
  std::array<uint8_t, 8> coordinates;
};

// Taking the array by reference to exactly eight elements lets the loop fill every stage. Entries
// past the eighth in the vector would be ignored.
void fill(const std::vector<Stage>& from, TextureStageWords (&stages)[8]) {
  for (size_t i = 0; i < 8; ++i) {
    // Stages the case leaves out become disabled ones, which is what ends the cascade after the
    // listed stages.
    const Stage s = i < from.size() ? from[i] : Stage{};
    stages[i].color[0] = s.color_op;
    stages[i].color[1] = s.color1;
    stages[i].color[2] = s.color2;
    stages[i].color[3] = s.color0;
    stages[i].alpha[0] = s.alpha_op;
    stages[i].alpha[1] = s.alpha1;
    stages[i].alpha[2] = s.alpha2;
    stages[i].alpha[3] = s.alpha0;
    stages[i].parameters[0] = s.coordinate;
    stages[i].parameters[1] = s.result;
    stages[i].parameters[2] = s.bound;
    stages[i].parameters[3] = s.transform;
  }
}

// Shared starting point: colour is texture times diffuse, and the alpha operation decides whether
// diffuse alpha matters. kSelectArg1 takes texture alpha (diffuse mask 0x7), kModulate needs both
// (0xF).
Stage modulate_texture_diffuse(uint32_t alpha_op) {
  Stage s;
  s.color_op = kModulate;
  s.color1 = kTexture;
  s.color2 = kDiffuse;
  s.alpha_op = alpha_op;
  s.alpha1 = kTexture;
  s.alpha2 = kDiffuse;
  // Differs from stage number 0, so a result shows whether the set came from the index or from the
  // stage's position.
  s.coordinate = 1;
  return s;
}

std::vector<UsageCase> usage_cases() {
  std::vector<UsageCase> cases;
  cases.push_back({"texture colour, texture alpha", {modulate_texture_diffuse(kSelectArg1)}, 0, 0, true, 0x7, 0,
                   {0, 3}});
  cases.push_back({"modulated alpha", {modulate_texture_diffuse(kModulate)}, 0, 0, true, 0xF, 0, {0, 3}});
  Stage projected = modulate_texture_diffuse(kSelectArg1);
  // Projection divides by the last coordinate, so w joins x and y: 0x3 becomes 0xB.
  projected.transform = 0x100;
  cases.push_back({"projected", {projected}, 0, 0, true, 0x7, 0, {0, 0xB}});
  // With use_index false, stage 0 uses set 0 although its coordinate field says 1.
  cases.push_back({"stage number instead of index", {modulate_texture_diffuse(kSelectArg1)}, 0, 0, false, 0x7, 0,
                   {3}});
  cases.push_back({"three components", {modulate_texture_diffuse(kSelectArg1)}, 0, 1, true, 0x7, 0, {0, 7}});
  // With no active stage the diffuse colour passes straight through, so all four components are
  // needed.
  cases.push_back({"disabled stage 0", {Stage{}}, 0, 0, true, 0xF, 0, {}});
  cases.push_back({"disabled stage 0 with specular", {Stage{}}, 1u << 4, 0, true, 0xF, 7, {}});
  Stage unbound = modulate_texture_diffuse(kSelectArg1);
  unbound.bound = 0;
  // Sampling with nothing bound ends the cascade at stage 0, so the result matches the disabled
  // case: full diffuse, no coordinates.
  cases.push_back({"texture read without texture", {unbound}, 0, 0, true, 0xF, 0, {}});
  Stage set8 = modulate_texture_diffuse(kSelectArg1);
  set8.coordinate = 8;
  // Sets run from 0 to 7, so 8 marks no coordinate mask, yet the stage still runs and keeps
  // diffuse at 0x7.
  cases.push_back({"coordinate set 8", {set8}, 0, 0, true, 0x7, 0, {}});
  // Stage 1 adds specular to the current colour; stage 0 selects diffuse.
  Stage diffuse_only;
  diffuse_only.color_op = kSelectArg1;
  diffuse_only.color1 = kDiffuse;
  diffuse_only.alpha_op = kSelectArg1;
  diffuse_only.alpha1 = kDiffuse;
  Stage add_specular;
  add_specular.color_op = 7;
  add_specular.color1 = kCurrent;
  add_specular.color2 = kSpecular;
  add_specular.alpha_op = kSelectArg1;
  add_specular.alpha1 = kTFactor;
  // Diffuse alpha is written by stage 0 but replaced by the texture factor in stage 1, so just its
  // colour survives: 0x7, not 0xF.
  cases.push_back({"current through two stages", {diffuse_only, add_specular}, 0, 0, true, 0x7, 0x7, {}});
  // Stage 0 writes temp, which stage 1 reads with alpha replicated.
  Stage to_temp = modulate_texture_diffuse(kSelectArg1);
  to_temp.result = kTemp;
  to_temp.coordinate = 2;
  Stage from_temp;
  from_temp.color_op = kSelectArg1;
  from_temp.color1 = kTemp | kAlphaReplicate;
  from_temp.alpha_op = kSelectArg1;
  from_temp.alpha1 = kDiffuse | kComplement;
  // Stage 1 reads only temp's alpha, which is texture alpha, so stage 0's diffuse colour is dead
  // while its coordinates stay live. The 0x8 comes from stage 1's complemented diffuse alpha.
  cases.push_back({"temp with alpha replicate", {to_temp, from_temp}, 0, 0, true, 0x8, 0, {0, 0, 3}});
  Stage dot3 = modulate_texture_diffuse(kSelectArg1);
  dot3.color_op = kDot3;
  cases.push_back({"dot3 takes rgb, skips alpha", {dot3}, 0, 0, true, 0x7, 0, {0, 3}});
  Stage blend_diffuse = modulate_texture_diffuse(kSelectArg1);
  blend_diffuse.color_op = kBlendDiffuseAlpha;
  cases.push_back({"blend diffuse alpha", {blend_diffuse}, 0, 0, true, 0xF, 0, {0, 3}});
  Stage blend_texture;
  blend_texture.color_op = kBlendTextureAlpha;
  blend_texture.color1 = kDiffuse;
  blend_texture.color2 = kSpecular;
  blend_texture.alpha_op = kSelectArg2;
  blend_texture.alpha2 = kTFactor;
  // No argument in use names the texture; the blend factor alone requires the coordinates.
  cases.push_back({"blend texture alpha", {blend_texture}, 0, 0, true, 0x7, 0x7, {3}});
  Stage blend_current = blend_texture;
  blend_current.color_op = kBlendCurrentAlpha;
  // At stage 0 current is still the diffuse colour, so blending by current alpha adds bit 3 to the
  // diffuse mask.
  cases.push_back({"blend current alpha", {blend_current}, 0, 0, true, 0xF, 0x7, {}});
  Stage alpha_add = blend_texture;
  alpha_add.color_op = kModulateAlphaAddColor;
  // Argument 1's alpha scales argument 2, so diffuse is needed in full though the output alpha is
  // the texture factor.
  cases.push_back({"modulate alpha add colour", {alpha_add}, 0, 0, true, 0xF, 0x7, {}});
  Stage mad;
  mad.color_op = kMultiplyAdd;
  mad.color1 = kTFactor;
  mad.color2 = kTFactor;
  mad.color0 = kTexture;
  mad.alpha_op = kSelectArg1;
  mad.alpha1 = kTFactor;
  cases.push_back({"multiply add argument 0", {mad}, 0, 0, true, 0x0, 0, {3}});
  Stage bump = modulate_texture_diffuse(kSelectArg1);
  bump.color_op = kBumpEnvMap;
  // The alpha half selects the texture, so set 1 is needed whatever the colour half contributes.
  cases.push_back({"unsupported colour op", {bump}, 0, 0, true, 0x7, 0, {0, 3}});
  Stage select2 = modulate_texture_diffuse(kSelectArg2);
  select2.color_op = kSelectArg2;
  cases.push_back({"select argument 2 reads no texture", {select2}, 0, 0, true, 0xF, 0, {}});
  return cases;
}

TEST(FixedStageUsage, Table) {
  for (const UsageCase& c : usage_cases()) {
    SCOPED_TRACE(c.name);
    TextureStageWords stages[8];
    fill(c.stages, stages);
    // The argument order differs from the field order of UsageCase: use_index comes before
    // three_component.
    const StageUsage usage = compute_fixed_stage_usage(stages, c.flags, c.use_index, c.three_component);
    EXPECT_EQ(usage.diffuse_mask, c.diffuse);
    EXPECT_EQ(usage.specular_mask, c.specular);
    // Compares all eight sets, so a stray mask on an unlisted set fails too.
    EXPECT_EQ(usage.coordinate_masks, c.coordinates);
  }
}

// A stage reads its texture exactly when its operation samples it: both
// texture-alpha blends, and argument 0 of MULTIPLYADD and LERP.
TEST(FixedStageUsage, StageReadsTextureWhenItsOperationSamplesIt) {
  constexpr uint32_t kBlendTextureAlphaPm = 15, kLerp = 26;
  struct Case {
    const char* name;
    uint32_t color_op, color1, color2, color0, alpha_op;
    bool reads;
  };
  // The rows expecting false put the texture in an argument their operation ignores, so merely
  // scanning the arguments would fail them. The texture-alpha blend rows do the reverse: no colour
  // argument names the texture.
  const Case cases[] = {
      {"modulate texture", kModulate, kTexture, kDiffuse, kCurrent, kDisable, true},
      {"texture as argument 2", kModulate, kDiffuse, kTexture | kComplement, kCurrent, kDisable, true},
      {"select argument 2 skips argument 1", kSelectArg2, kTexture, kDiffuse, kCurrent, kDisable, false},
      {"select argument 1 skips argument 2", kSelectArg1, kDiffuse, kTexture, kCurrent, kDisable, false},
      {"blend texture alpha", kBlendTextureAlpha, kDiffuse, kCurrent, kCurrent, kDisable, true},
      {"premultiplied blend texture alpha", kBlendTextureAlphaPm, kDiffuse, kCurrent, kCurrent, kDisable, true},
      {"alpha blends texture alpha", kModulate, kDiffuse, kCurrent, kCurrent, kBlendTextureAlphaPm, true},
      {"multiply add argument 0", kMultiplyAdd, kDiffuse, kCurrent, kTexture, kDisable, true},
      {"lerp argument 0", kLerp, kDiffuse, kCurrent, kTexture | kAlphaReplicate, kDisable, true},
      {"modulate ignores argument 0", kModulate, kDiffuse, kCurrent, kTexture, kDisable, false},
  };
  for (const Case& c : cases) {
    TextureStageWords stage;
    stage.color[0] = c.color_op;
    stage.color[1] = c.color1;
    stage.color[2] = c.color2;
    stage.color[3] = c.color0;
    stage.alpha[0] = c.alpha_op;
    EXPECT_EQ(fixed_stage_reads_texture(stage), c.reads) << c.name;
  }
}

// The count fixes the fragment shader's specialisation: one too low drops a
// stage's colour, so every way the cascade ends is checked.
TEST(FixedStageUsage, ActiveStageCountEndsWhereTheCascadeEnds) {
  Stage modulate = modulate_texture_diffuse(kSelectArg1);
  Stage unbound_reader = modulate;
  unbound_reader.bound = 0;
  Stage unbound_diffuse;
  unbound_diffuse.color_op = kSelectArg1;
  unbound_diffuse.color1 = kDiffuse;
  unbound_diffuse.bound = 0;
  Stage disabled_alpha_only = modulate;
  // The alpha operation stays set, which shows that the colour operation alone ends the cascade.
  disabled_alpha_only.color_op = kDisable;
  struct Case {
    const char* name;
    std::vector<Stage> stages;
    uint32_t count;
  };
  // The trailing modulate after an unbound stage tells ending from skipping: a count that skipped
  // unbound_reader would give 2, not 1. The last row has no disabled stage, so counting must stop
  // at the array's end.
  const Case cases[] = {
      {"first stage disabled", {}, 0},
      {"colour disabled though alpha is set", {disabled_alpha_only, modulate}, 0},
      {"one stage", {modulate}, 1},
      {"unbound stage that samples ends the cascade", {modulate, unbound_reader, modulate}, 1},
      {"unbound stage that does not sample runs", {modulate, unbound_diffuse, modulate}, 3},
      {"all eight", std::vector<Stage>(8, modulate), 8},
  };
  for (const Case& c : cases) {
    TextureStageWords stages[8];
    fill(c.stages, stages);
    EXPECT_EQ(fixed_active_stage_count(stages), c.count) << c.name;
  }
}

}  // namespace
}  // namespace vorla::vk
