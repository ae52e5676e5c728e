/*
 * Pins down the numeric rules that recognise projections, viewports, shader programs and a texture
 * by exact limits and digests. The digest tests compare the unit with a separately written hash,
 * so an error in one is not mirrored in the other. The matrix tests start from one sample
 * projection and either alter a single property or turn it into shader constants that the unit
 * must invert. No state is shared between the tests, so they can run in any order.
 */
#include "runtime/effects/profile_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "runtime/shader/decoded_shader.h"

namespace vorla::games::mp2 {
namespace {

// FNV-1a written out independently of the unit: the digest of a byte list.
uint64_t reference_fnv(const std::vector<uint8_t>& bytes) {
  // Starts from the FNV-1a 64-bit offset basis, which is also the digest of an empty list. The XOR
  // comes before the multiply, and the product wraps modulo 2^64 as unsigned arithmetic does.
  uint64_t digest = 14695981039346656037ull;
  for (uint8_t b : bytes) digest = (digest ^ b) * 1099511628211ull;
  return digest;
}

// Lays each token out low byte first whatever the host's byte order, so 0xFFFE0101 becomes 01 01
// FE FF.
std::vector<uint8_t> token_bytes(const std::vector<uint32_t>& tokens) {
  std::vector<uint8_t> bytes;
  for (uint32_t t : tokens) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(t >> shift));
  }
  return bytes;
}

// A left-handed perspective projection of the kind the game uses.
Matrix perspective() {
  // Vectors are rows here, so element k * 4 + r carries input k into output r. With p[11] = 1 and
  // p[15] = 0, w equals the view depth z. Depth reaches zero at z = 0.1, where 0.1 * 1.001 -
  // 0.1001 = 0.
  Matrix p{};
  p[0] = 1.5f;
  p[5] = 2.0f;
  p[10] = 1.001f;
  p[11] = 1.0f;
  p[14] = -0.1001f;
  return p;
}

TEST(ProfileRulesTest, FnvMatchesTheKnownDigests) {
  EXPECT_EQ(fnv1a64({}), 0xCBF29CE484222325ull);
  const uint8_t a[] = {'a'};
  EXPECT_EQ(fnv1a64(a), 0xAF63DC4C8601EC8Cull);
  const uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ(fnv1a64(foobar), 0x85944171F73967E8ull);
  // Continuing a digest is hashing the concatenation.
  EXPECT_EQ(fnv1a64(std::span<const uint8_t>(foobar + 3, 3), fnv1a64(std::span<const uint8_t>(foobar, 3))),
            fnv1a64(foobar));
}

TEST(ProfileRulesTest, PowerOfTwoTargetsStandForNearbyBackBuffers) {
  struct Case {
    uint64_t target, back_buffer;
    bool fits;
  };
  // A target of 64 accepts 48 (three quarters) and 96 (one and a half times) but refuses 43 and
  // 97. A target of 48 is refused even for an equal back buffer, because it is not a power of two.
  // The last pair has the same 1.5 ratio as 64 and 96, at a size where doubling either value would
  // overflow 32 bits.
  constexpr Case kCases[] = {
      {64, 64, true},  {64, 48, true},  {64, 96, true}, {64, 43, false}, {64, 97, false},
      {48, 64, false}, {48, 48, false}, {0, 0, false},  {1, 1, true},    {1u << 31, 3u << 30, true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(fits_power_of_two_extent(c.target, c.back_buffer), c.fits) << c.target << " on " << c.back_buffer;
  }
}

TEST(ProfileRulesTest, FullViewportKeepsTheProjection) {
  const Matrix p = perspective();
  Matrix d{};
  ASSERT_TRUE(project_viewport_to_target(p, Viewport{0, 0, 64, 64, 0.0f, 1.0f}, 64, 64, d));
  EXPECT_EQ(d, p);
}

TEST(ProfileRulesTest, PartialViewportIsWidenedToTheWholeTarget) {
  const Matrix p = perspective();
  Matrix d{};
  // The right half of a 64x32 target, lower half of its height.
  ASSERT_TRUE(project_viewport_to_target(p, Viewport{32, 16, 32, 16, 0.0f, 1.0f}, 64, 32, d));
  // The viewport covers half the target each way, so the scales halve: 1.5 * 32 / 64 = 0.75 and
  // 2.0 * 16 / 32 = 1.0.
  EXPECT_FLOAT_EQ(d[0], 0.75f);
  EXPECT_FLOAT_EQ(d[5], 1.0f);
  // A point on the axis lands at the centre of the viewport: x = +0.5, y = -0.5
  // in the whole target's clip space (w = 1).
  EXPECT_FLOAT_EQ(d[8], 0.5f);
  // The viewport's centre is at row 24 of 32, and clip space y points up while rows count down: 1
  // - 2 * 24 / 32 = -0.5.
  EXPECT_FLOAT_EQ(d[9], -0.5f);
  // Only the two scales and the two centre terms may change; the remaining twelve elements must be
  // carried over exactly.
  for (size_t i : {1, 2, 3, 4, 6, 7, 10, 11, 12, 13, 14, 15}) EXPECT_EQ(d[i], p[i]) << i;
}

TEST(ProfileRulesTest, ProjectionRefusesEmptyOverhangingOrFlatCases) {
  Matrix orthographic = perspective();
  // Moving the 1 from element 11 to element 15 makes w constant instead of proportional to depth.
  orthographic[11] = 0.0f;
  orthographic[15] = 1.0f;
  Matrix nan = perspective();
  // NaN compares unequal to zero, so a check that only looks for a zero in this element would let
  // it through.
  nan[11] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Matrix p;
    Viewport v;
    uint32_t w, h;
  };
  // Each row breaks one condition. The overhanging ones miss by a single pixel: 1 + 64 = 65 and 8
  // + 57 = 65 against a target of 64.
  const Case kCases[] = {
      {"zero target", perspective(), {0, 0, 64, 64, 0, 1}, 0, 64},
      {"zero viewport", perspective(), {0, 0, 0, 64, 0, 1}, 64, 64},
      {"origin outside", perspective(), {65, 0, 1, 64, 0, 1}, 64, 64},
      {"too wide", perspective(), {1, 0, 64, 64, 0, 1}, 64, 64},
      {"too tall", perspective(), {0, 8, 64, 57, 0, 1}, 64, 64},
      {"orthographic", orthographic, {0, 0, 64, 64, 0, 1}, 64, 64},
      {"not a number", nan, {0, 0, 64, 64, 0, 1}, 64, 64},
  };
  for (const Case& c : kCases) {
    Matrix d{};
    EXPECT_FALSE(project_viewport_to_target(c.p, c.v, c.w, c.h, d)) << c.name;
  }
}

TEST(ProfileRulesTest, ProjectionsMatchWithinTheirTolerances) {
  const Matrix r = perspective();
  struct Case {
    const char* name;
    size_t component;
    float delta;
    bool match;
  };
  // The allowance on a scale grows with its size: on 1.5 a change of 3.75e-5 passes and 8.75e-5
  // fails. For the centre terms the limit is 0.25 / 64 = 0.00390625, which lies between 0.003 and
  // 0.0045.
  constexpr Case kCases[] = {
      {"scale within 3e-5", 0, 1.5f * 2.5e-5f, true},
      {"scale beyond", 0, 2.5f * 3.5e-5f, false},
      {"zero term within", 1, 2.5e-5f, true},
      {"depth term beyond", 14, 1.2e-4f, false},
      // Centre terms in pixels of a 64-wide target: an eighth of a pixel is
      // 0.25 / 64 in clip space.
      {"centre within an eighth of a pixel", 8, 0.003f, true},
      {"centre beyond", 8, 0.0045f, false},
      {"vertical centre beyond", 9, 0.0045f, false},
  };
  for (const Case& c : kCases) {
    Matrix a = r;
    // One element moves at a time, so a wrong verdict points to the rule for that element.
    a[c.component] += c.delta;
    EXPECT_EQ(projections_match(a, r, 64, 64), c.match) << c.name;
  }
  EXPECT_TRUE(projections_match(r, r, 64, 64));
  EXPECT_FALSE(projections_match(r, r, 0, 64)) << "the centre terms need a width";
  // A NaN must fail the match from either side, even in an element that is normally zero.
  Matrix nan = r;
  nan[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(projections_match(nan, r, 64, 64));
  EXPECT_FALSE(projections_match(r, nan, 64, 64));
}

// The allowance is relative with a floor of one unit: for 10 it is about 11 * 0.0001 = 0.0011, so
// 0.00099 passes and 0.00121 fails. At zero it is still about 0.0001.
TEST(ProfileRulesTest, CameraComponentsAgreeWithinATenThousandth) {
  EXPECT_TRUE(camera_component_agrees(10.0f, 10.0f + 11.0f * 0.00009f));
  EXPECT_FALSE(camera_component_agrees(10.0f, 10.0f + 11.0f * 0.00011f));
  EXPECT_TRUE(camera_component_agrees(0.0f, 0.00009f));
  EXPECT_FALSE(camera_component_agrees(0.0f, std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(camera_component_agrees(0.0f, std::numeric_limits<float>::quiet_NaN()));
}

// The constants a recognised shader holds for `projection` and a world-view
// matrix whose top three rows are `world_view`: c0-c3 = transpose of
// (world-view x projection), c8-c10 = the transposed world-view rows.
std::array<Float4, kShaderCameraRegisters> shader_constants(const Matrix& projection,
                                                            const std::array<Float4, 3>& world_view) {
  double w[4][4] = {};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) w[r][c] = world_view[r][c];
  }
  // The fourth row is fixed at 0, 0, 0, 1, which is why the caller supplies only three rows and
  // c8-c10 are enough to rebuild the matrix.
  w[3][3] = 1.0;
  std::array<Float4, kShaderCameraRegisters> constants{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      double sum = 0.0;
      // Sums in double and narrows once, keeping rounding error well below the 1e-5 that the
      // derivation test allows. With the sample projection c0 is 1.5 times the first world-view
      // row, and c3 is the third row unchanged.
      for (int k = 0; k < 4; ++k) sum += static_cast<double>(projection[k * 4 + r]) * w[k][c];
      constants[r][c] = static_cast<float>(sum);
    }
  }
  for (int r = 0; r < 3; ++r) constants[8 + r] = world_view[r];
  return constants;
}

// A rotation about y by 30 degrees with a translation.
constexpr std::array<Float4, 3> kWorldView = {{
    {0.8660254f, 0.0f, 0.5f, 3.0f},
    {0.0f, 1.0f, 0.0f, -2.0f},
    {-0.5f, 0.0f, 0.8660254f, 7.0f},
}};

TEST(ProfileRulesTest, ShaderProjectionThatExplainsTheConstantsIsKept) {
  const Matrix p = perspective();
  const auto constants = shader_constants(p, kWorldView);
  Matrix projection = p;
  ASSERT_TRUE(derive_shader_projection(constants, projection));
  EXPECT_EQ(projection, p);
}

// The identity passed in cannot reproduce c0-c3, so the projection has to be recovered from the
// constants and written over it.
TEST(ProfileRulesTest, ShaderProjectionIsDerivedWhenTheConstantsDisagree) {
  const Matrix p = perspective();
  const auto constants = shader_constants(p, kWorldView);
  Matrix projection{};
  projection[0] = projection[5] = projection[10] = projection[15] = 1.0f;
  ASSERT_TRUE(derive_shader_projection(constants, projection));
  // Elements 8 and 9 are held to the tolerance but left out of the exact-zero list below, since a
  // projection with an off-centre viewport holds real values there.
  for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(projection[i], p[i], 1e-5) << i;
  // The terms a perspective projection holds at zero come out exactly zero.
  for (size_t i : {1, 2, 3, 4, 6, 7, 12, 13, 15}) EXPECT_EQ(projection[i], 0.0f) << i;
}

TEST(ProfileRulesTest, SingularWorldViewDerivesNothing) {
  std::array<Float4, 3> flat = kWorldView;
  // A zero rotation part in the third row leaves the 3x3 block without an inverse. c0-c3 still
  // come from the intact matrix, so the projection passed in does not explain the constants
  // either, and the call must fail without touching it.
  flat[2] = {0.0f, 0.0f, 0.0f, 1.0f};
  auto constants = shader_constants(perspective(), kWorldView);
  for (int r = 0; r < 3; ++r) constants[8 + r] = flat[r];
  Matrix projection = perspective();
  const Matrix before = projection;
  EXPECT_FALSE(derive_shader_projection(constants, projection));
  EXPECT_EQ(projection, before);
}

// The offset is an index into the token list, and the word count includes the opcode token itself.
shader::DecodedInstruction instruction(uint32_t offset, uint8_t words) {
  shader::DecodedInstruction ins;
  ins.token_offset = offset;
  ins.word_count = words;
  return ins;
}

TEST(ProfileRulesTest, VertexProgramDigestCoversVersionInstructionsAndEnd) {
  // vs.1.1; dp4 oPos.x, v0, c0; mov oD0, v1; end
  shader::DecodedShaderProgram program;
  program.major_version = 1;
  program.tokens = {0xFFFE0101, 0x00000009, 0xC0010000, 0x90E40000, 0xA0E40000,
                    0x00000001, 0xD00F0000, 0x90E40001, 0x0000FFFF};
  // The dp4 fills tokens 1 to 4 and the mov 5 to 7; with the version and end tokens that makes 1 +
  // 4 + 3 + 1 = 9.
  program.instructions = {instruction(1, 4), instruction(5, 3)};
  ShaderDigest digest;
  ASSERT_TRUE(vertex_program_digest(program, digest));
  EXPECT_EQ(digest.tokens, 9u);
  EXPECT_EQ(digest.digest, reference_fnv(token_bytes(program.tokens)));

  // The same program with a comment after the version token hashes alike.
  shader::DecodedShaderProgram commented = program;
  commented.tokens = {0xFFFE0101, 0x0002FFFE, 0x12345678, 0x9ABCDEF0, 0x00000009, 0xC0010000, 0x90E40000,
                      0xA0E40000, 0x00000001, 0xD00F0000, 0x90E40001, 0x0000FFFF};
  // The comment takes tokens 1 to 3, so both instructions start three later. The stream is now 12
  // tokens long, yet the count stays at 9 because only tokens belonging to instructions, plus
  // version and end, are hashed.
  commented.instructions = {instruction(4, 4), instruction(8, 3)};
  ShaderDigest commented_digest;
  ASSERT_TRUE(vertex_program_digest(commented, commented_digest));
  EXPECT_EQ(commented_digest.digest, digest.digest);
  EXPECT_EQ(commented_digest.tokens, digest.tokens);
}

TEST(ProfileRulesTest, VertexProgramDigestRefusesWhatItCannotHash) {
  shader::DecodedShaderProgram program;
  program.major_version = 1;
  program.tokens = {0xFFFE0101, 0x00000001, 0xD00F0000, 0x90E40001, 0x0000FFFF};
  program.instructions = {instruction(1, 3)};
  ShaderDigest digest;
  // The unaltered program must be accepted first, so that the first three refusals below can be
  // put down to the one thing each copy changes.
  ASSERT_TRUE(vertex_program_digest(program, digest));

  shader::DecodedShaderProgram overrun = program;
  // Three words from offset 3 would reach token 5, one past the end of the five-token stream.
  overrun.instructions = {instruction(3, 3)};
  EXPECT_FALSE(vertex_program_digest(overrun, digest));
  shader::DecodedShaderProgram pixel = program;
  pixel.stage = shader::kStagePixel;
  EXPECT_FALSE(vertex_program_digest(pixel, digest));
  shader::DecodedShaderProgram model2 = program;
  model2.major_version = 2;
  EXPECT_FALSE(vertex_program_digest(model2, digest));
  shader::DecodedShaderProgram empty;
  empty.major_version = 1;
  EXPECT_FALSE(vertex_program_digest(empty, digest));
}

TEST(ProfileRulesTest, CrosshairDigestReadsSixtyFourBytesOfEachBlockRow) {
  constexpr uint32_t kPitch = 80;
  // The fourth row has no padding after it, so the buffer ends at 3 * 80 + 64 = 304 bytes and
  // reading a full pitch for the last row would run past it.
  std::vector<uint8_t> level(3 * kPitch + 64);
  for (size_t i = 0; i < level.size(); ++i) level[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> rows;
  for (uint32_t r = 0; r < 4; ++r) rows.insert(rows.end(), level.begin() + r * kPitch, level.begin() + r * kPitch + 64);
  const uint64_t digest = crosshair_digest(level.data(), kPitch);
  EXPECT_EQ(digest, reference_fnv(rows));
  // The padding between rows is not part of the texture.
  level[64] ^= 0xFF;
  EXPECT_EQ(crosshair_digest(level.data(), kPitch), digest);
  // Byte 80 is the first byte of the second row, so unlike byte 64 it must change the digest.
  level[kPitch] ^= 0xFF;
  EXPECT_NE(crosshair_digest(level.data(), kPitch), digest);
}

}  // namespace
}  // namespace vorla::games::mp2
