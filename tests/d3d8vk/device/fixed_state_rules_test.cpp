// The fixed-function state the device accepts: stored render states and
// their values, the states accepted at one fixed value, the texture-stage
// rules and defaults.

#include "runtime/d3d8vk/device/fixed_state_rules.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace vorla::vk {
namespace {

// Checks the fixed-function rules with plain numbers, with no device or renderer behind them. The
// render-state tests look a state up with find_stored_render_state, then hand the record, a value
// and a clip-plane flag to render_state_value_valid. The texture-stage tests ask the validity and
// default functions directly, with the admitted anisotropy as an extra input. States are written
// as Direct3D 8 numbers, and float states travel as raw 32-bit patterns, which bits produces.
uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

struct RenderStateCase {
  uint32_t state;
  uint32_t value;
  bool accepted;
};

TEST(FixedStateRulesTest, StoredRenderStatesAcceptOnlyWhatTheRendererExecutes) {
  // Many rows sit on either side of a limit: SRCBLEND takes 13 and refuses 14, COLORWRITEENABLE
  // takes 15 and refuses 16. Zero is refused where the enumeration starts at one, as for FILLMODE
  // and BLENDOP.
  const RenderStateCase cases[] = {
      {7, 0, true},         {7, 2, true},        {7, 3, false},  // ZENABLE: USEW drawn as TRUE
      {8, 1, true},         {8, 0, false},       {8, 4, false},  // FILLMODE: drawn SOLID
      {30, 1, true},        {40, 2, false},                      // ZVISIBLE, EDGEANTIALIAS
      {128, 15, true},      {135, 16, false},                    // WRAP0, WRAP7
      {156, 1, true},       {157, 2, false},     {163, 2, false},  // point sprites, patch edges
      {172, 5, true},       {172, 4, false},     {172, 0, false},  // POSITIONORDER
      {173, 2, true},       {173, 3, false},                     // NORMALORDER
      {9, 1, true},         {9, 3, true},        {9, 4, false},  // SHADEMODE: PHONG as GOURAUD
      {9, 0, false},
      {14, 1, true},        {14, 2, false},      {137, 0, true},  {161, 7, false},
      {19, 13, true},       {19, 14, false},     {19, 0, false},  // SRCBLEND
      {20, 11, true},       {20, 12, false},                     // DESTBLEND: no BOTHSRCALPHA
      {22, 1, true},        {22, 3, true},       {22, 4, false},  // CULLMODE
      {23, 8, true},        {23, 9, false},      {25, 0, false},  // ZFUNC, ALPHAFUNC
      {53, 8, true},        {56, 9, false},                      // stencil
      {35, 3, true},        {140, 4, false},                     // fog modes
      {145, 2, true},       {148, 3, false},                     // material sources
      {168, 15, true},      {168, 16, false},                    // COLORWRITEENABLE
      {171, 5, true},       {171, 6, false},     {171, 0, false},  // BLENDOP
      {60, 0x12345678, true}, {153, 7, true},    {164, 0xFFFFFFFF, true},
  };
  for (const RenderStateCase& c : cases) {
    const RenderStateInfo* info = find_stored_render_state(c.state);
    // Has to be fatal, because the next check dereferences info. A state with no record therefore
    // ends the test and leaves the later rows unchecked.
    ASSERT_NE(info, nullptr) << c.state;
    // The last argument says that user clip planes are missing. State 152, which depends on it,
    // has a test of its own.
    EXPECT_EQ(render_state_value_valid(*info, c.value, false), c.accepted) << c.state << "=" << c.value;
  }
}

TEST(FixedStateRulesTest, FogDistancesMustBeFiniteFloats) {
  // The list goes beyond fog: 36 to 38 are fog start, end and density, while those from 154 up are
  // point sizes and scale factors, held to the same rule.
  for (uint32_t state : {36u, 37u, 38u, 154u, 155u, 158u, 159u, 160u, 166u}) {
    const RenderStateInfo* info = find_stored_render_state(state);
    ASSERT_NE(info, nullptr);
    // Only finiteness is judged, not range, so a negative distance passes.
    EXPECT_TRUE(render_state_value_valid(*info, bits(-250.5f), false)) << state;
    EXPECT_FALSE(render_state_value_valid(*info, bits(std::numeric_limits<float>::infinity()), false)) << state;
    EXPECT_FALSE(render_state_value_valid(*info, bits(std::numeric_limits<float>::quiet_NaN()), false)) << state;
  }
}

TEST(FixedStateRulesTest, ClipPlaneEnableNeedsUserClipPlanes) {
  const RenderStateInfo* info = find_stored_render_state(152);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(render_state_value_valid(*info, 0, false)) << "0 is always accepted";
  EXPECT_FALSE(render_state_value_valid(*info, 1, false));
  // 63 is binary 111111, one bit for each of six planes.
  EXPECT_TRUE(render_state_value_valid(*info, 63, true));
  EXPECT_TRUE(render_state_value_valid(*info, 0xFFFFFFFFu, true)) << "planes above the sixth are kept";
}

TEST(FixedStateRulesTest, UndrawnStatesAreStoredAndTheirDefaultsValid) {
  for (uint32_t i = 0; i < kUndrawnRenderStates.size(); ++i) {
    const UndrawnRenderState& undrawn = kUndrawnRenderStates[i];
    const RenderStateInfo* info = find_stored_render_state(undrawn.state);
    ASSERT_NE(info, nullptr) << undrawn.state;
    EXPECT_TRUE(render_state_value_valid(*info, undrawn.default_value, false)) << undrawn.state;
    // The index must be the state's own position in the table. A state listed twice would fail
    // here, since one lookup cannot answer with two positions.
    EXPECT_EQ(undrawn_render_state_index(undrawn.state), i);
  }
  EXPECT_FALSE(undrawn_render_state_index(7).has_value()) << "ZENABLE is stored in the draw state";
}

TEST(FixedStateRulesTest, FixedStatesHaveOneValueAndAreNotStored) {
  const struct {
    uint32_t state;
    uint32_t value;
  } fixed[] = {{16, 1}, {26, 0}, {47, 0}, {151, 0}, {167, 0}};
  // A state has either a fixed value or a stored record, not both; a state that gained a record
  // while keeping its fixed value would fail the second check.
  for (const auto& f : fixed) {
    EXPECT_EQ(fixed_render_state_value(f.state), f.value) << f.state;
    EXPECT_EQ(find_stored_render_state(f.state), nullptr) << f.state;
  }
  // These ids belong to neither group. 0 and 0xFFFFFFFF also probe the ends of the id range, where
  // a lookup by index would have to check its bounds.
  for (uint32_t other : {0u, 1u, 6u, 10u, 41u, 127u, 150u, 165u, 170u, 174u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(fixed_render_state_value(other).has_value()) << other;
    EXPECT_EQ(find_stored_render_state(other), nullptr) << other;
  }
}

// One call of texture_stage_state_valid and its expected answer. The anisotropy is the limit in
// force, and stays at 1 except in some rows for the minification filter (17) and the maximum
// anisotropy (21).
struct StageCase {
  uint32_t state;
  uint32_t value;
  uint32_t anisotropy;
  bool accepted;
};

TEST(FixedStateRulesTest, TextureStageStates) {
  // Packed values are judged by part. State 11 takes 0x00030007 but refuses 0x00040000 for its
  // high half and 8 for its low half; state 24 refuses 258 (256 + 2) and takes 260 (256 + 4), just
  // as it refuses 1 and takes 4. Filter 3 on state 17 passes at limit 16 and fails at 0 and 1.
  // State 21 runs from 1 to the limit, so 2 fails at limit 1.
  const StageCase cases[] = {
      {1, 4, 1, true},   {1, 17, 1, false},  {1, 22, 1, false}, {1, 23, 1, false},  // no premodulate, bump maps
      {1, 24, 1, true},  {1, 26, 1, true},   {1, 27, 1, false}, {1, 0, 1, false},
      {4, 16, 1, true},  {4, 24, 1, false},  {4, 25, 1, true},
      {2, 0x35, 1, true},  {2, 0x06, 1, false}, {3, 0x40, 1, false}, {27, 0x25, 1, true},  // arguments
      {7, 0xDEADBEEF, 1, true}, {23, 0xFFFFFFFF, 1, true},
      {11, 0x00030007, 1, true}, {11, 0x00040000, 1, false}, {11, 0x00000008, 1, false},
      {13, 4, 1, true},  {25, 5, 1, false},  {14, 0, 1, false},
      {15, 0xFF000000, 1, true}, {15, 0xFF808080, 1, false},
      {16, 2, 1, true},  {16, 0, 1, true},   {17, 0, 1, true},  {17, 3, 1, false},  {17, 3, 0, false}, {17, 3, 16, true},  // anisotropic
      {18, 2, 1, true},  {18, 3, 1, false},
      {19, bits(-0.5f), 1, true}, {19, bits(std::numeric_limits<float>::infinity()), 1, false},
      {21, 1, 1, true},  {21, 2, 1, false},  {21, 16, 16, true}, {21, 0, 16, false},
      {24, 0, 1, true},  {24, 1, 1, false},  {24, 4, 1, true},   {24, 258, 1, false}, {24, 260, 1, true},
      {28, 5, 1, true},  {28, 2, 1, false},
      {12, 0, 1, false}, {0, 0, 1, false},   {29, 0, 1, false},
  };
  for (const StageCase& c : cases) {
    EXPECT_EQ(texture_stage_state_valid(c.state, c.value, c.anisotropy), c.accepted)
        << "state " << c.state << " value 0x" << std::hex << c.value << " anisotropy " << c.anisotropy;
  }
}

TEST(FixedStateRulesTest, StageDefaultsAreDirect3DsAndValid) {
  // Only stage 0 starts active: its colour and alpha operations are 4 and 2, where stage 5 has 1
  // for both.
  EXPECT_EQ(texture_stage_state_default(0, 1), 4u);  // MODULATE
  EXPECT_EQ(texture_stage_state_default(0, 4), 2u);  // SELECTARG1
  EXPECT_EQ(texture_stage_state_default(5, 1), 1u);  // DISABLE
  EXPECT_EQ(texture_stage_state_default(5, 4), 1u);
  EXPECT_EQ(texture_stage_state_default(3, 11), 3u) << "coordinates of its own number";
  EXPECT_EQ(texture_stage_state_default(0, 18), 0u);
  for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
    for (uint32_t state = 1; state < kStageStateCount; ++state) {
      // State 12 is skipped because texture_stage_state_valid refuses it, as the table above shows
      // for value 0.
      if (state == 12) continue;
      EXPECT_TRUE(texture_stage_state_valid(state, texture_stage_state_default(stage, state), 1))
          << "stage " << stage << " state " << state;
    }
  }
}

TEST(FixedStateRulesTest, AdmittedAnisotropyIsOneBelowTwo) {
  // Zero is raised to 1; from 2 upwards the limit passes through unchanged.
  EXPECT_EQ(admitted_anisotropy(0), 1u);
  EXPECT_EQ(admitted_anisotropy(1), 1u);
  EXPECT_EQ(admitted_anisotropy(2), 2u);
  EXPECT_EQ(admitted_anisotropy(16), 16u);
}

}  // namespace
}  // namespace vorla::vk
