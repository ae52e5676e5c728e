// The fixed-function constants of a draw from plain Direct3D 8 values.

#include "runtime/d3d8vk/device/draw_preparation_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "tests/ir/stream/log_capture.h"

namespace vorla::vk {
namespace {

using ir::stream_testing::LogCapture;

// Values of the D3DLIGHTTYPE enumeration. The builder passes the type on as a float in
// position_type[3], which is why the view-space test below expects 2 for its spot light and 3 for
// its sun.
constexpr uint32_t kPoint = 1;
constexpr uint32_t kSpot = 2;
constexpr uint32_t kDirectional = 3;

// Vectors are rows multiplied from the left, so the translation sits in the fourth row, elements
// 12 to 14, and not in the last column.
Matrix4 translation(float x, float y, float z) {
  Matrix4 m = kIdentityMatrix;
  m[12] = x;
  m[13] = y;
  m[14] = z;
  return m;
}

Matrix4 scaling(float x, float y, float z) {
  Matrix4 m = kIdentityMatrix;
  m[0] = x;
  m[5] = y;
  m[10] = z;
  return m;
}

// Starts from a constant attenuation of 1, because a zero denominator would have the light
// refused. Tests that need a spot or directional light change the type afterwards and keep the
// position at x = 1.
IndexedLight point_light(uint32_t index) {
  IndexedLight light;
  light.index = index;
  light.light.type = kPoint;
  light.light.attenuation[0] = 1.0f;
  light.light.position[0] = 1.0f;
  return light;
}

TEST(DrawPreparationMath, MatricesMultiplyInRowVectorOrder) {
  // Scale then translate: a point at x = 1 lands at 2 + 3.
  const Matrix4 m = multiply_matrices(scaling(2, 2, 2), translation(3, 0, 0));
  EXPECT_EQ(m[0], 2.0f);
  EXPECT_EQ(m[12], 3.0f);
  // With the order swapped the translation is scaled as well, 3 * 2 = 6, so the two results tell
  // the multiplication orders apart.
  const Matrix4 other = multiply_matrices(translation(3, 0, 0), scaling(2, 2, 2));
  EXPECT_EQ(other[12], 6.0f);
}

TEST(DrawPreparationMath, NormalMatrixIsTheInverseTransposeOfTheUpper3x3) {
  // The upper rows are (2, 1, 0), (0, 4, 0) and (0, 0, 0.5). Their inverse transpose has the rows
  // (0.5, 0, 0), (-0.125, 0.25, 0) and (0, 0, 2), so the shear ends up in the opposite corner. A
  // plain inverse without the transpose would fail the check below.
  Matrix4 m = kIdentityMatrix;
  m[0] = 2.0f;  // scale x by 2
  m[1] = 1.0f;  // shear: x feeds y
  m[5] = 4.0f;
  m[10] = 0.5f;
  m[12] = 100.0f;  // translation has no part in it
  Matrix3x4 normal{};
  ASSERT_TRUE(invert_normal_matrix(m, normal));
  // (inverse transpose) * transpose(M) is the identity: row r of the result
  // dotted with row c of M gives delta(r, c).
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // Both matrices keep four floats to a row, so the same stride of 4 works for the 3x4 result
      // and for the 4x4 input. The fourth column is left out of the sum.
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += normal[r * 4 + k] * m[c * 4 + k];
      EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-6) << r << "," << c;
    }
  // The fourth element of a row is padding for the shader's layout and has to be zero, even though
  // the input has a translation of 100.
  EXPECT_EQ(normal[3], 0.0f);
  EXPECT_EQ(normal[11], 0.0f);
}

TEST(DrawPreparationMath, NormalMatrixRefusesSingularAndOverflowingTransforms) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Matrix4 with_nan = kIdentityMatrix;
  // A NaN off the diagonal is enough to spoil the determinant, and a NaN fails every ordered
  // comparison, so a test for a zero determinant alone would let it through.
  with_nan[4] = nan;
  // 1e-39 is a denormal whose inverse lies beyond the float range.
  const Matrix4 refused[] = {scaling(0, 1, 1), scaling(1e-39f, 1e-39f, 1e-39f), with_nan};
  for (const Matrix4& m : refused) {
    Matrix3x4 normal{};
    // A marker value that no inversion here could produce, so that a partial write before the
    // refusal shows up.
    normal[0] = 42.0f;
    EXPECT_FALSE(invert_normal_matrix(m, normal));
    EXPECT_EQ(normal[0], 42.0f) << "a refusal leaves the output untouched";
  }
}

TEST(DrawPreparationMath, ClipPlaneGoesThroughTheWorldMatrix) {
  // Each component of the result is a row of the world matrix dotted with the plane. The fourth
  // row is (0, 5, 0, 1), which gives 5 against (0, 1, 0, 0): an object-space point at y is at y +
  // 5 in the world.
  const auto plane = transform_clip_plane(translation(0, 5, 0), {0, 1, 0, 0});
  EXPECT_EQ(plane, (std::array<float, 4>{0, 1, 0, 5}));
}

// Runs build_lighting on inputs a test sets up step by step, and captures the log so that the
// reason for a refusal can be checked along with the result.
class LightingTest : public ::testing::Test {
 protected:
  // Clears the block first, so that a check never sees words left by an earlier build in the same
  // test, and hands over the lights again, so that tests edit lights_ and not the inputs. With
  // force set, the normal matrix is required even when lighting is off.
  bool build(bool force = false) {
    block_ = FixedFunctionConstants{};
    inputs_.enabled_lights = lights_;
    return build_lighting(inputs_, world_view_, view_, block_, force);
  }

  LightingInputs inputs_;
  std::vector<IndexedLight> lights_;
  // The two matrices have separate uses: world_view_ yields the normal matrix, view_ moves the
  // lights. A test can therefore break one and leave the other valid, which decides the refusal it
  // gets.
  Matrix4 world_view_ = kIdentityMatrix;
  Matrix4 view_ = kIdentityMatrix;
  FixedFunctionConstants block_;
  LogCapture log_;
};

TEST_F(LightingTest, NineLightsRefuseLitDrawsOnlyNamingTheNinth) {
  // The indices run 0, 2, 4 up to 16, so the ninth light has index 16 while its place in the list
  // is 8. The message must name the light's own index.
  for (uint32_t i = 0; i < 9; ++i) lights_.push_back(point_light(i * 2));
  inputs_.lighting = 1;
  EXPECT_FALSE(build());
  EXPECT_EQ(log_.count("Vulkan lighting rejected: more than eight enabled lights at draw (index=16)"), 1u);
  inputs_.lighting = 0;
  EXPECT_TRUE(build());
  // An unlit draw stores a light count of zero, although nine lights are still enabled.
  EXPECT_EQ(block_.lighting_flags[3], 0u);
  // Removing the ninth light leaves exactly eight, the largest count accepted.
  lights_.pop_back();
  inputs_.lighting = 1;
  EXPECT_TRUE(build());
  EXPECT_EQ(block_.lighting_flags[3], 8u);
}

TEST_F(LightingTest, ZeroAttenuationRefusesPointAndSpotLightsButNotDirectional) {
  inputs_.lighting = 1;
  IndexedLight light = point_light(3);
  light.light.attenuation[0] = 0.0f;
  for (uint32_t type : {kPoint, kSpot}) {
    light.light.type = type;
    lights_ = {light};
    EXPECT_FALSE(build()) << type;
  }
  // Both refusals are asserted above; the runtime's log may thin the repeat.
  EXPECT_GE(log_.count("Vulkan lighting unsupported: zero attenuation denominator (index=3)"), 1u);
  // A directional light has no distance to attenuate over, so the same zero attenuation is
  // accepted once the type changes.
  light.light.type = kDirectional;
  lights_ = {light};
  EXPECT_TRUE(build());
  inputs_.lighting = 0;
  light.light.type = kPoint;
  lights_ = {light};
  EXPECT_TRUE(build()) << "unlit draws do not look at lights";
}

TEST_F(LightingTest, ZeroScaleWorldRefusesLitOrForcedDrawsOnly) {
  // A zero scale on x makes the determinant zero, so no normal matrix exists. It matters to a
  // build that is lit or forced, and the last check shows that a build which is neither goes
  // through with the same matrix.
  world_view_ = scaling(0, 1, 1);
  inputs_.lighting = 1;
  EXPECT_FALSE(build());
  inputs_.lighting = 0;
  EXPECT_FALSE(build(/*force=*/true));
  // Both refusals are asserted above; the runtime's log may thin the repeat.
  EXPECT_GE(log_.count("Vulkan lighting rejected: invalid normal transform"), 1u);
  EXPECT_TRUE(build());
}

TEST_F(LightingTest, LightsAreStoredInViewSpace) {
  inputs_.lighting = 1;
  inputs_.color_vertex = 1;
  inputs_.normalize_normals = 1;
  inputs_.material.power = 8.0f;
  inputs_.ambient = 0xFF202020u;
  // The view moves points by 10 along z while the world-view matrix stays the identity. Anything
  // that shows the 10 was moved by the view, and the normal matrix checked below remains the
  // identity.
  view_ = translation(0, 0, 10);
  IndexedLight spot = point_light(5);
  spot.light.type = kSpot;
  spot.light.position[0] = 1.0f;
  spot.light.direction[2] = 1.0f;
  spot.light.range = 50.0f;
  spot.light.attenuation[1] = 0.5f;
  spot.light.falloff = 2.0f;
  spot.light.theta = 1.0f;
  spot.light.phi = 2.0f;
  spot.light.diffuse[0] = 0.25f;
  IndexedLight sun = point_light(7);
  sun.light.type = kDirectional;
  sun.light.position[0] = 99.0f;  // ignored for directional lights
  sun.light.direction[1] = -1.0f;
  lights_ = {spot, sun};
  ASSERT_TRUE(build());

  EXPECT_EQ(block_.lighting_flags[0], 1u);
  EXPECT_EQ(block_.lighting_flags[1], 1u);
  EXPECT_EQ(block_.lighting_flags[2], 2u);
  // The last flag word holds the number of lights stored, here the spot and the sun.
  EXPECT_EQ(block_.lighting_flags[3], 2u);
  EXPECT_EQ(block_.material_power[0], 8.0f);
  // The ambient colour stays packed in one word and is not split into floats here.
  EXPECT_EQ(block_.global_ambient[0], 0xFF202020u);
  EXPECT_EQ(block_.normal_transform[0], 1.0f);

  const LightConstants& s = block_.lights[0];
  // Positions take the view's translation, directions do not.
  EXPECT_EQ((std::array<float, 4>{s.position_type[0], s.position_type[1], s.position_type[2], s.position_type[3]}),
            (std::array<float, 4>{1, 0, 10, 2}));
  // The direction (0, 0, 1) comes out unchanged. Had the translation been applied to it, z would
  // be 11.
  EXPECT_EQ(s.direction_range[2], 1.0f);
  EXPECT_EQ(s.direction_range[3], 50.0f);
  EXPECT_EQ(s.attenuation_falloff[1], 0.5f);
  EXPECT_EQ(s.attenuation_falloff[3], 2.0f);
  EXPECT_EQ(s.diffuse[0], 0.25f);
  // Theta and phi are full cone angles in Direct3D, and the block stores the cosines of their
  // halves: 1.0 becomes cos(0.5) and 2.0 becomes cos(1.0).
  EXPECT_FLOAT_EQ(s.spot[0], std::cos(0.5f));
  EXPECT_FLOAT_EQ(s.spot[1], std::cos(1.0f));

  const LightConstants& d = block_.lights[1];
  // The x of 99 set above must not reach the block: a directional light stores a zero position,
  // and its fourth component still carries the type.
  EXPECT_EQ(d.position_type[0], 0.0f);
  EXPECT_EQ(d.position_type[3], 3.0f);
  EXPECT_EQ(d.direction_range[1], -1.0f);
  EXPECT_EQ(d.spot[0], 0.0f) << "only spot lights carry cone cosines";
}

TEST_F(LightingTest, OverflowingLightTransformIsRefused) {
  inputs_.lighting = 1;
  // The scale itself fits in a float, but 3e38 * 1e10 lies far beyond the largest one, about
  // 3.4e38. World-view stays the identity, so the normal matrix is fine and the refusal has to
  // come from the light.
  view_ = scaling(3e38f, 1, 1);
  IndexedLight light = point_light(4);
  light.light.position[0] = 1e10f;
  lights_ = {light};
  EXPECT_FALSE(build());
  EXPECT_EQ(log_.count("Vulkan lighting rejected: light transform overflow (index=4)"), 1u);
}

// Sums of D3DFVF bits. 0x142 is XYZ (0x002), DIFFUSE (0x040) and TEX1 (0x100); 0x0C4 is XYZRHW
// (0x004), DIFFUSE and SPECULAR (0x080); 0x212 is XYZ, NORMAL (0x010) and TEX2 (0x200).
constexpr uint32_t kFvfXyzDiffuseTex1 = 0x142;
constexpr uint32_t kFvfXyzRhwDiffuseSpecular = 0x0C4;
constexpr uint32_t kFvfXyzNormalTex2 = 0x212;

TEST(FixedConstants, PushBlockWords) {
  FixedDrawInputs in;
  in.vertex_format = decode_fvf_layout(kFvfXyzDiffuseTex1);
  in.specular_enable = 1;
  in.viewport[2] = 16.0f;
  in.viewport[3] = 8.0f;
  in.texture_factor = 0x80FF0000u;
  in.alpha_ref = 0x1FF;  // only the low byte is the reference
  in.alpha_func = 5;
  in.alpha_test_enable = 1;
  in.stages[0].texture_bound = true;
  in.stages[3].texture_bound = true;
  in.world = translation(1, 2, 3);
  Constants c;
  ASSERT_TRUE(build_fixed_constants(in, c));
  // The number of texture coordinate sets sits from bit 16 up, above the draw flags; this format
  // has one set.
  EXPECT_EQ(c.state.flags[0], kDrawHasDiffuse | kDrawAddSpecular | 1u << 16);
  // One bit for each stage with a texture: stages 0 and 3 give 1 + 8 = 9.
  EXPECT_EQ(c.state.flags[1], 0x9u);
  EXPECT_EQ(c.state.flags[2], 0x80FF0000u);
  // The alpha test packed into one word: the reference in the low byte, where 0x1FF is cut to
  // 0xFF, the compare function from bit 8, and the enable at bit 16.
  EXPECT_EQ(c.state.flags[3], 0xFFu | 5u << 8 | 0x10000u);
  EXPECT_EQ(c.state.viewport[2], 16.0f);
  EXPECT_EQ(c.state.transform[12], 1.0f);

  const struct {
    uint32_t fvf;
    uint32_t flags;
  } formats[] = {
      {kFvfXyzRhwDiffuseSpecular, kDrawPreTransformed | kDrawHasDiffuse | kDrawHasSpecular},
      {kFvfXyzNormalTex2, kDrawUsesNormal | 2u << 16},
  };
  for (const auto& f : formats) {
    in.vertex_format = decode_fvf_layout(f.fvf);
    // With specular off the add flag must go, while the flag for a specular colour in the vertex
    // stays, since it follows from the format alone.
    in.specular_enable = 0;
    ASSERT_TRUE(build_fixed_constants(in, c));
    EXPECT_EQ(c.state.flags[0], f.flags) << std::hex << f.fvf;
  }

  in.vertex_shader = true;
  in.shader_writes_specular = true;
  ASSERT_TRUE(build_fixed_constants(in, c));
  // A vertex shader's flags come from what the shader writes, not from the vertex format: the
  // format left by the loop has a normal and two sets, yet the normal flag is gone and the count
  // is 8.
  EXPECT_EQ(c.state.flags[0], kDrawHasSpecular | 8u << 16);

  // Flat shading for FLAT only: PHONG is drawn as GOURAUD; for shaders too.
  for (const auto& [mode, flat] : {std::pair{1u, true}, {2u, false}, {3u, false}}) {
    in.shade_mode = mode;
    ASSERT_TRUE(build_fixed_constants(in, c));
    EXPECT_EQ((c.state.flags[0] & kDrawFlatShading) != 0, flat) << mode;
  }
}

// The constants block carries the eye-space transform only where the vertex
// stage reads it; elsewhere draws that differ in their world transform alone
// must build equal blocks, so that the renderer writes one for all of them.
TEST(FixedConstants, EyeSpaceTransformOnlyWhereTheVertexStageReadsIt) {
  // Each case changes a plain textured draw by one feature and states whether the vertex stage
  // then needs the eye-space transform.
  const struct {
    const char* name;
    void (*set)(FixedDrawInputs&);
    bool eye_space;
  } cases[] = {
      {"plain textured", [](FixedDrawInputs&) {}, false},
      {"fog without a vertex mode", [](FixedDrawInputs& in) { in.fog_enable = 1; in.fog_table_mode = 3; }, false},
      {"lighting", [](FixedDrawInputs& in) { in.lighting.lighting = 1; }, true},
      {"vertex fog", [](FixedDrawInputs& in) { in.fog_vertex_mode = 1; }, true},
      {"camera-space position on an unbound stage",
       [](FixedDrawInputs& in) { in.stages[5].texcoord_index = 2u << 16; }, true},
      {"pre-transformed",
       [](FixedDrawInputs& in) {
         in.vertex_format = decode_fvf_layout(kFvfXyzRhwDiffuseSpecular);
         // Vertex fog would ask for eye space, as the case above shows, but vertices that arrive
         // already transformed skip that work.
         in.fog_vertex_mode = 1;
       },
       false},
      {"vertex shader", [](FixedDrawInputs& in) { in.vertex_shader = true; in.lighting.lighting = 1; }, false},
  };
  for (const auto& test : cases) {
    FixedDrawInputs in;
    in.vertex_format = decode_fvf_layout(kFvfXyzDiffuseTex1);
    in.stages[0].texture_bound = true;
    test.set(in);
    Constants first;
    Constants second;
    in.world = translation(1, 2, 3);
    ASSERT_TRUE(build_fixed_constants(in, first)) << test.name;
    in.world = translation(4, 5, 6);
    ASSERT_TRUE(build_fixed_constants(in, second)) << test.name;
    EXPECT_NE(std::memcmp(first.state.transform, second.state.transform, sizeof first.state.transform), 0)
        << test.name << ": the push block always carries the transform";
    // The view is left at its identity, so element 14 is the z of the world's translation, 3 for
    // the first build and 6 for the second.
    if (test.eye_space) {
      EXPECT_EQ(first.fixed.world_view[14], 3.0f) << test.name;
      EXPECT_EQ(second.fixed.world_view[14], 6.0f) << test.name;
    } else {
      // Compares the whole block byte by byte, so that a world-dependent value in any of its
      // fields fails the case.
      EXPECT_EQ(std::memcmp(&first.fixed, &second.fixed, sizeof first.fixed), 0) << test.name;
    }
  }
}

TEST(FixedConstants, FogBlockMarksRangeFogAndPerspective) {
  FixedDrawInputs in;
  in.vertex_format = decode_fvf_layout(kFvfXyzDiffuseTex1);
  in.fog_enable = 1;
  in.fog_start = 2.0f;
  in.fog_end = 20.0f;
  in.fog_density = 0.5f;
  in.fog_vertex_mode = 3;
  in.range_fog_enable = 1;
  in.fog_table_mode = 1;
  in.fog_color = 0x00406080u;
  in.min_z = 0.25f;
  in.max_z = 0.75f;
  Constants c;
  ASSERT_TRUE(build_fixed_constants(in, c));
  EXPECT_EQ(c.fixed.fog_parameters[0], 2.0f);
  EXPECT_EQ(c.fixed.fog_parameters[1], 20.0f);
  EXPECT_EQ(c.fixed.fog_parameters[2], 0.5f);
  EXPECT_EQ(c.fixed.fog[0], 1u);
  // The low byte is the vertex fog mode, 3, and 0x100 marks range fog.
  EXPECT_EQ(c.fixed.fog[1], 0x103u);
  EXPECT_EQ(c.fixed.fog[2], 1u) << "an identity projection is orthographic";
  EXPECT_EQ(c.fixed.fog[3], 0x00406080u);
  EXPECT_EQ(c.fixed.fog_depth[0], 0.25f);
  EXPECT_EQ(c.fixed.fog_depth[1], 0.75f);
  // These two elements make the clip-space w equal to z where the identity gives a constant 1.
  // That is what marks a perspective projection, and the word gains 0x100 while its low byte stays
  // as it was.
  in.projection[11] = 1.0f;
  in.projection[15] = 0.0f;
  ASSERT_TRUE(build_fixed_constants(in, c));
  EXPECT_EQ(c.fixed.fog[2], 0x101u);
}

TEST(FixedConstants, ClipPlanesGoThroughWorldOnlyForFixedFunction) {
  FixedDrawInputs in;
  in.vertex_format = decode_fvf_layout(kFvfXyzDiffuseTex1);
  in.world = translation(0, 5, 0);
  // Bits 0 and 2. Plane 1 has a value but no bit, so its row in the block has to stay zero.
  in.clip_plane_enable = 0x5;
  in.clip_planes[0] = {0, 1, 0, 0};
  in.clip_planes[1] = {1, 0, 0, 0};  // not enabled
  in.clip_planes[2] = {0, 1, 0, 0};
  Constants c;
  ASSERT_TRUE(build_fixed_constants(in, c));
  const float expected[4] = {0, 1, 0, 5};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(c.fixed.user_clip_planes[0][k], expected[k]);
    EXPECT_EQ(c.fixed.user_clip_planes[1][k], 0.0f);
    EXPECT_EQ(c.fixed.user_clip_planes[2][k], expected[k]);
  }
  EXPECT_EQ(c.fixed.user_clip_mask[0], 0x5u);
  in.vertex_shader = true;
  ASSERT_TRUE(build_fixed_constants(in, c));
  EXPECT_EQ(c.fixed.user_clip_planes[0][3], 0.0f) << "a vertex shader's planes are already in clip space";
}

TEST(FixedConstants, StageWordsAndTextureMatrices) {
  FixedDrawInputs in;
  in.vertex_format = decode_fvf_layout(kFvfXyzDiffuseTex1);
  StageInputs& s = in.stages[1];
  // The arguments get different values, so that a swap shows: the block's order is operation,
  // argument 1, argument 2 and argument 0, giving 4, 2, 0, 5.
  s.color_op = 4;
  s.color_arg1 = 2;
  s.color_arg2 = 0;
  s.color_arg0 = 5;
  s.alpha_op = 2;
  s.alpha_arg1 = 0x22;
  s.texcoord_index = 3;
  s.result_arg = 5;
  s.transform_flags = 0x102;
  s.texture_bound = true;
  s.texture_matrix = scaling(2, 3, 4);
  Constants c;
  ASSERT_TRUE(build_fixed_constants(in, c));
  const TextureStageWords& w = c.fixed.stages[1];
  EXPECT_EQ((std::array<uint32_t, 4>{w.color[0], w.color[1], w.color[2], w.color[3]}),
            (std::array<uint32_t, 4>{4, 2, 0, 5}));
  EXPECT_EQ(w.alpha[0], 2u);
  EXPECT_EQ(w.alpha[1], 0x22u);
  // The parameter words are the coordinate index, the result argument, whether a texture is bound,
  // and the transform flags as they were given.
  EXPECT_EQ((std::array<uint32_t, 4>{w.parameters[0], w.parameters[1], w.parameters[2], w.parameters[3]}),
            (std::array<uint32_t, 4>{3, 5, 1, 0x102}));
  EXPECT_EQ(c.fixed.texture_matrices[1][5], 3.0f);
  EXPECT_EQ(c.fixed.texture_matrices[0][0], 1.0f);
  // The residency records keep their {1, 1, 0...} defaults.
  EXPECT_EQ(c.fixed.residency[7].geometry[0], 1.0f);
  EXPECT_EQ(c.fixed.residency[7].geometry[1], 1.0f);
  in.vertex_shader = true;
  ASSERT_TRUE(build_fixed_constants(in, c));
  // The index of 3 set above is ignored under a vertex shader, and stage 1 gets its own number.
  EXPECT_EQ(c.fixed.stages[1].parameters[0], 1u) << "a shader's stage reads its own set";
}

TEST(FixedConstants, LightingOnlyForUntransformedFixedFunction) {
  FixedDrawInputs in;
  in.vertex_format = decode_fvf_layout(kFvfXyzNormalTex2);
  in.lighting.lighting = 1;
  // Used here as a probe: lighting stays on through the whole test, so a build that accepts this
  // world has left the lighting part out.
  in.world = scaling(0, 1, 1);  // no normal transform
  Constants c;
  EXPECT_FALSE(build_fixed_constants(in, c));
  in.vertex_format = decode_fvf_layout(kFvfXyzRhwDiffuseSpecular);
  EXPECT_TRUE(build_fixed_constants(in, c)) << "pre-transformed vertices are not lit";
  // Back to the format that was refused at first, so that the vertex shader is the one thing that
  // differs.
  in.vertex_format = decode_fvf_layout(kFvfXyzNormalTex2);
  in.vertex_shader = true;
  EXPECT_TRUE(build_fixed_constants(in, c));
}

TEST(FixedConstants, CameraSpaceCoordinatesForceTheNormalMatrix) {
  FixedDrawInputs in;
  in.vertex_format = decode_fvf_layout(kFvfXyzNormalTex2);
  in.world = scaling(0, 1, 1);
  in.stages[2].texcoord_index = 0x30000;  // reflection vector
  Constants c;
  EXPECT_TRUE(build_fixed_constants(in, c)) << "an unbound stage forces nothing";
  // Lighting is off, so the refusal that follows can come from nothing but the bound stage, whose
  // reflection vector needs an eye-space normal.
  in.stages[2].texture_bound = true;
  EXPECT_FALSE(build_fixed_constants(in, c));
  in.world = scaling(2, 2, 2);
  ASSERT_TRUE(build_fixed_constants(in, c));
  EXPECT_EQ(c.fixed.normal_transform[0], 0.5f);
}

TEST(FixedConstants, AuthoredNormalsGetTheNormalMatrixWhenUnlit) {
  FixedDrawInputs in;
  in.vertex_format = decode_fvf_layout(kFvfXyzNormalTex2);
  in.world = scaling(4, 4, 4);
  Constants c;
  ASSERT_TRUE(build_fixed_constants(in, c));
  // Nothing in this draw reads the normal matrix yet, so it stays zero although the world could be
  // inverted.
  EXPECT_EQ(c.fixed.normal_transform[0], 0.0f);
  in.authored_normals = true;
  ASSERT_TRUE(build_fixed_constants(in, c));
  EXPECT_EQ(c.fixed.normal_transform[0], 0.25f);
  in.world = scaling(0, 4, 4);
  ASSERT_TRUE(build_fixed_constants(in, c)) << "a singular transform leaves zero normals, not a refusal";
  // The build before left 0.25 in this element, so the zero also shows that the old matrix does
  // not survive in a reused block.
  EXPECT_EQ(c.fixed.normal_transform[5], 0.0f);
}

// A draw whose inputs differ from the last draw's only in the world matrix
// completes the last draw's constants instead of building them again: the
// words, the refusal and the lines must be a full build's, for every part of
// the constants that reads the world matrix.
class WorldCompletionTest : public ::testing::Test {
 protected:
  struct Case {
    const char* name;
    void (*set)(FixedDrawInputs&);
  };
  static constexpr Case kCases[] = {
      {"plain textured", [](FixedDrawInputs&) {}},
      {"clip planes through the world",
       [](FixedDrawInputs& in) {
         in.clip_plane_enable = 0x5;
         in.clip_planes[0] = {1, 2, 3, 4};
         in.clip_planes[1] = {9, 9, 9, 9};  // not enabled
         in.clip_planes[2] = {-1, 0.5f, 0, 2};
       }},
      {"clip planes of a vertex shader",
       [](FixedDrawInputs& in) {
         // Planes of a vertex shader are not taken through the world matrix, so completing must
         // leave them as the first build wrote them.
         in.vertex_shader = true;
         in.clip_plane_enable = 0x1;
         in.clip_planes[0] = {1, 2, 3, 4};
       }},
      {"vertex fog reads eye space", [](FixedDrawInputs& in) { in.fog_vertex_mode = 3; }},
      {"lit", [](FixedDrawInputs& in) { in.lighting.lighting = 1; }},
      {"camera-space coordinates",
       [](FixedDrawInputs& in) {
         in.stages[1].texture_bound = true;
         in.stages[1].texcoord_index = 0x10001;
       }},
      {"authored normals", [](FixedDrawInputs& in) { in.authored_normals = true; }},
      {"pre-transformed",
       [](FixedDrawInputs& in) {
         in.vertex_format = decode_fvf_layout(kFvfXyzRhwDiffuseSpecular);
         // Lighting is on here and in the next case to show that a completion skips it just as a
         // build does, even for the world without a normal matrix.
         in.lighting.lighting = 1;
       }},
      {"vertex shader",
       [](FixedDrawInputs& in) {
         in.vertex_shader = true;
         in.lighting.lighting = 1;
       }},
  };

  WorldCompletionTest() {
    spot_.light.type = kSpot;
    spot_.light.direction[2] = 1.0f;
    spot_.light.theta = 0.5f;
    spot_.light.phi = 1.0f;
    second_[1] = 0.75f;  // not a pure scale: every term of the normal matrix is used
    second_[8] = -0.5f;
  }

  // The inputs of one case, first with the world matrix the completion
  // starts from.
  FixedDrawInputs inputs(const Case& test) const {
    FixedDrawInputs in;
    in.vertex_format = decode_fvf_layout(kFvfXyzNormalTex2);
    in.view = translation(0, 0, 5);
    in.projection = scaling(1, 1, 0.5f);
    in.stages[0].texture_bound = true;
    in.lighting.enabled_lights = lights_;
    // The case runs after the shared values, so it may replace them, as the pre-transformed case
    // does with the format. The world is set last, so all cases start from the same one.
    test.set(in);
    in.world = translation(1, 2, 3);
    return in;
  }

  // The worlds drawn after the first: another, one without a normal matrix,
  // and the first again.
  std::array<Matrix4, 3> worlds() const { return {second_, scaling(0, 1, 1), translation(1, 2, 3)}; }

  IndexedLight spot_ = point_light(2);
  const std::vector<IndexedLight> lights_ = {point_light(0), spot_};
  Matrix4 second_ = multiply_matrices(scaling(2, 0.5f, 3), translation(-4, 5, 0.25f));
};

TEST_F(WorldCompletionTest, CompletedConstantsAndRefusalsAreABuildsForTheNewWorld) {
  int refusals = 0;
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    FixedDrawInputs in = inputs(test);
    Constants last;
    WorldTerms terms;
    // The terms are recorded once, from the first world, and serve all the completions below; they
    // are not refreshed between worlds.
    ASSERT_TRUE(build_fixed_constants(in, last, &terms));
    for (const Matrix4& world : worlds()) {
      in.world = world;
      Constants built;
      const bool build_accepts = build_fixed_constants(in, built);
      // Completes a copy, so that a refusal cannot disturb the constants the next world starts
      // from.
      Constants completed = last;
      ASSERT_EQ(complete_fixed_constants(world, terms, completed), build_accepts);
      if (build_accepts) {
        // Compares every byte, so the parts that do not depend on the world must be carried over
        // and the others must match a build to the last bit.
        EXPECT_EQ(std::memcmp(&completed, &built, sizeof(Constants)), 0);
        last = completed;
      } else {
        // A refused draw leaves the last draw's constants to complete again.
        ++refusals;
      }
    }
  }
  // Both come from the zero-scale world. Authored normals accept it with a zero matrix, and the
  // pre-transformed and shader cases have no lighting part.
  EXPECT_EQ(refusals, 2) << "the lit and the camera-space cases refuse the world without a normal matrix";
}

#if !defined(_WIN32)
// Only the host's log keeps every line to count; the Windows log keeps its
// last three.
TEST_F(WorldCompletionTest, CompletingLogsTheLinesABuildLogs) {
  const int level = current_log_level();
  ASSERT_TRUE(set_log_level_no_save(static_cast<int>(LogLevel::Trace)));
  LogCapture log;
  // Counts run from the start of the capture, so what one call logged is the difference between
  // two readings.
  const auto lines = [&] {
    return std::pair{log.count("Vulkan lighting snapshot:"),
                     log.count("Vulkan lighting rejected: invalid normal transform")};
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    FixedDrawInputs in = inputs(test);
    // The same condition under which a build handles lighting at all. An unlit draw meets it too
    // and still logs its line.
    const bool lighting_part = !in.vertex_shader && in.vertex_format.pre_transformed == 0;
    Constants last;
    WorldTerms terms;
    ASSERT_TRUE(build_fixed_constants(in, last, &terms));
    for (const Matrix4& world : worlds()) {
      in.world = world;
      const auto before = lines();
      Constants built;
      build_fixed_constants(in, built);
      const auto built_lines = lines();
      complete_fixed_constants(world, terms, last);
      const auto completed_lines = lines();
      EXPECT_EQ(built_lines.first - before.first + built_lines.second - before.second, lighting_part ? 1u : 0u)
          << "a build with a lighting part logs its lighting line or its refusal";
      // The two kinds of line are compared one by one, since a completion that logged a snapshot
      // where a build logs a refusal would have the same total.
      EXPECT_EQ(completed_lines.first - built_lines.first, built_lines.first - before.first);
      EXPECT_EQ(completed_lines.second - built_lines.second, built_lines.second - before.second);
    }
  }
  set_log_level_no_save(level);
}
#endif

TEST(ShaderBlocks, PixelConstantsCarryConstantsAndBumpEnvironments) {
  std::array<std::array<float, 4>, 8> constants{};
  constants[7] = {0.1f, 0.2f, 0.3f, 0.4f};
  // Two values outside the range and two exactly on its ends: 1.5 becomes 1 and -2 becomes -1,
  // while 1 and -1 stay as they are.
  constants[3] = {1.5f, -2.0f, 1.0f, -1.0f};
  std::array<BumpEnvironment, 8> bump{};
  bump[2] = {{0.5f, -0.5f, 0.25f, 2.0f}, 1.5f, -0.125f};
  const shader::PixelGlslUniforms block = build_pixel_constants(constants, bump);
  EXPECT_EQ(block.c[7][3], 0.4f);
  EXPECT_EQ((std::array<float, 4>{block.c[3][0], block.c[3][1], block.c[3][2], block.c[3][3]}),
            (std::array<float, 4>{1.0f, -1.0f, 1.0f, -1.0f}))
      << "constants beyond -1..1 read as the nearest end";
  EXPECT_EQ(block.bump_matrix[2][1], -0.5f);
  EXPECT_EQ(block.bump_matrix[2][3], 2.0f);
  EXPECT_EQ(block.bump_luminance[2][0], 1.5f);
  EXPECT_EQ(block.bump_luminance[2][1], -0.125f);
  EXPECT_EQ(block.residency[0].geometry[0], 1.0f) << "residency keeps its defaults";
}

TEST(ShaderBlocks, VertexUniformsCarryConstantsClipScaleAndDepthRange) {
  std::array<std::array<float, 4>, 96> constants{};
  // The last of the 96 registers, so a copy that stops short is noticed.
  constants[95] = {1, 2, 3, 4};
  const shader::VertexGlslUniforms u = build_vertex_uniforms(constants, 16.0f, 8.0f, 0.25f, 0.75f);
  EXPECT_EQ(u.c[95][2], 3.0f);
  // The y scale of -1 turns Direct3D's upward clip axis into Vulkan's downward one. The bias is
  // 1/16 and 1/8, half a pixel for a size of 16 by 8, because clip space spans two units.
  EXPECT_EQ((std::array<float, 4>{u.clip_scale_bias[0], u.clip_scale_bias[1], u.clip_scale_bias[2],
                                  u.clip_scale_bias[3]}),
            (std::array<float, 4>{1.0f, -1.0f, 0.0625f, 0.125f}));
  EXPECT_EQ(u.depth_range[0], 0.25f);
  EXPECT_EQ(u.depth_range[1], 0.75f);
  EXPECT_EQ(u.point_size[0], 1.0f) << "point size keeps its default";
}

}  // namespace
}  // namespace vorla::vk
