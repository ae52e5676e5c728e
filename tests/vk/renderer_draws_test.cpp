// The draw paths and clears of the renderer, drawn on the machine's Vulkan
// driver into an 8x8 backbuffer and read back through the renderer.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/vk/renderer_draw_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using testing::Bgra;
using testing::count_lines;
using testing::close_to;

// Renders small scenes with the renderer into an 8x8 target and compares the pixels read back, or
// checks that a refused request leaves the frame's counters alone. A test starts with a frame
// already recording, fills in Constants, clears, binds textures, draws and reads back. The order
// matters: binding a texture also writes into the Constants that the draw is then given. Reading
// back ends the recorded frame and begins another, so a test can draw and read several times. The
// refusal tests look at the log and at the active frame's counters instead of pixels.
constexpr uint32_t kSize = testing::RendererDrawFixture::kSize;
constexpr uint32_t kBlack = 0xFF000000u;

// Both helpers clear to black first, so a test that calls one in a loop never sees pixels of the
// previous turn. They check with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
class RendererDrawsTest : public testing::RendererDrawFixture {
 protected:
  // Draws `vertices` over a black target with no texture and reads it back.
  std::vector<Bgra> draw_untextured(const std::vector<Vertex>& vertices, const Constants& constants,
                                    const DrawStateA& state = DrawStateA{}) {
    EXPECT_TRUE(clear_all(kBlack)) << log();
    // Binding no image leaves all stages empty, so nothing bound by an earlier draw can reach this
    // one.
    EXPECT_TRUE(bind_stage0(nullptr)) << log();
    EXPECT_TRUE(renderer_->draw(vertices, constants, state, std::nullopt, nullptr)) << log();
    return read_back();
  }

  // Stage 0 selects the texture's colour and alpha over the whole target.
  std::vector<Bgra> draw_texture_select(const std::shared_ptr<ImageResource>& image) {
    Constants constants = pre_transformed();
    // The diffuse colour is only the second argument here, which SELECTARG1 ignores, so the pixels
    // show the texture alone.
    set_stage(constants, 0, testing::kOpSelectArg1, testing::kArgTexture, testing::kArgDiffuse,
              testing::kOpSelectArg1, testing::kArgTexture, testing::kArgDiffuse);
    EXPECT_TRUE(clear_all(kBlack)) << log();
    // Has to come before the draw: it marks stage 0 as bound in `constants`, and the draw reads
    // that copy.
    EXPECT_TRUE(bind_stage0(image, &constants)) << log();
    // quad() overwrites the x and y of the base vertex at each corner; only its depth, w and white
    // diffuse colour carry over.
    EXPECT_TRUE(renderer_->draw(quad(0, 0, kSize, kSize, vertex(0, 0)), constants, DrawStateA{}, std::nullopt,
                                nullptr))
        << log();
    return read_back();
  }
};

TEST_F(RendererDrawsTest, ColourClearKeepsItsAlpha) {
  // The colour is ARGB: alpha 0x80 = 128, red 0xFF, green and blue 0.
  ASSERT_TRUE(clear_all(0x80FF0000u));
  const std::vector<Bgra> pixels = read_back();
  for (const Bgra& p : pixels) {
    EXPECT_EQ(p.r, 255);
    EXPECT_EQ(p.g, 0);
    EXPECT_EQ(p.b, 0);
    EXPECT_EQ(p.a, 128) << "128/255 stored as 128";
  }
}

// The clear counter is expected to stay 0 to the end: neither the empty request nor a refused one
// may count as a clear.
TEST_F(RendererDrawsTest, ClearRefusals) {
  PrimitiveRenderer::ClearRequest request;
  request.flags = 1;
  EXPECT_TRUE(renderer_->clear(request)) << "no rectangle: nothing to do";
  EXPECT_EQ(Access::active_frame(*renderer_).clears, 0u);

  // Rectangles are given as edges, not as position and size: a right edge of 9 lies one pixel
  // beyond the 8-pixel target.
  request.rectangles.push_back({0, 0, static_cast<int32_t>(kSize) + 1, 4});
  EXPECT_FALSE(renderer_->clear(request));
  EXPECT_EQ(count_lines(log(), "Vulkan clear rejected: rectangle outside current attachment 8x8"), 1u) << log();
  request.rectangles = {{-1, 0, 2, 2}};
  EXPECT_FALSE(renderer_->clear(request));
  // All four numbers lie inside the target, but the left edge 3 is to the right of the right edge
  // 2.
  request.rectangles = {{3, 0, 2, 2}};
  EXPECT_FALSE(renderer_->clear(request));

  // A colour target without depth.
  ImageDescription description;
  description.width = description.height = kSize;
  description.format = VK_FORMAT_B8G8R8A8_UNORM;
  description.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  const auto target = renderer_->create_image(description, false, nullptr);
  // The empty second slice selects no depth attachment.
  ASSERT_TRUE(renderer_->select_attachments({target, 0, 0}, {})) << log();
  // Flag 2 asks for a depth clear where flag 1 asked for colour. The rectangle set next is valid,
  // so the missing attachment is the only reason left to refuse.
  request.flags = 2;
  request.rectangles = {{0, 0, 2, 2}};
  EXPECT_FALSE(renderer_->clear(request));
  EXPECT_EQ(count_lines(log(), "Vulkan clear rejected: missing requested depth/stencil attachment flags=0x2"), 1u)
      << log();
  EXPECT_EQ(Access::active_frame(*renderer_).clears, 0u);
}

// Direct3D covers pixel x when x lies within the primitive: a quad from 1.5
// to 5.5 covers pixels 2 to 5, where Vulkan's half-pixel centres alone would
// give 1 to 4. The texel (0x80, 0x40, 0xC0) is modulated by a diffuse grey
// of 0x80: 0x80 * 0x80 / 255 = 64.25.
TEST_F(RendererDrawsTest, PreTransformedTexturedQuadFollowsDirect3DPixelCentres) {
  // The bytes of an A8R8G8B8 texel lie in memory as B, G, R, A, so 0xC0 is blue and 0x80 is red.
  const auto image = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {0xC0, 0x40, 0x80, 0xFF});
  ASSERT_TRUE(image);
  Constants constants = pre_transformed();
  // Only the colour is modulated; alpha is taken from the texel unchanged.
  set_stage(constants, 0, testing::kOpModulate, testing::kArgTexture, testing::kArgDiffuse, testing::kOpSelectArg1,
            testing::kArgTexture, testing::kArgDiffuse);
  ASSERT_TRUE(clear_all(kBlack));
  ASSERT_TRUE(bind_stage0(image, &constants)) << log();
  ASSERT_TRUE(renderer_->draw(quad(1.5f, 1.5f, 5.5f, 5.5f, vertex(0, 0, 0xFF808080u)), constants, DrawStateA{},
                              std::nullopt, nullptr))
      << log();
  const std::vector<Bgra> pixels = read_back();
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const Bgra& p = pixels[y * kSize + x];
      const bool inside = x >= 2 && x <= 5 && y >= 2 && y <= 5;
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      EXPECT_TRUE(close_to(p.r, inside ? 64 : 0)) << int{p.r};
      // Green is 0x40 * 0x80 / 255 = 32.1 and blue below is 0xC0 * 0x80 / 255 = 96.4. Outside the
      // quad the black of the clear remains.
      EXPECT_TRUE(close_to(p.g, inside ? 32 : 0)) << int{p.g};
      EXPECT_TRUE(close_to(p.b, inside ? 96 : 0)) << int{p.b};
    }
  }
}

// Alpha test GREATEREQUAL 128 compares the alpha Direct3D would store: 0.5
// (made exactly by ADDSIGNED of 1 and 0) is 127.5, stored as 127 and
// discarded; 128/255 is kept.
TEST_F(RendererDrawsTest, AlphaTestGreaterEqualDiscardsOneHalfAndKeeps128) {
  struct Case {
    bool one_half;
    bool kept;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.one_half ? "0.5" : "128/255");
    // Built anew in each turn, so the ADDSIGNED stage of the first case does not carry over into
    // the second.
    Constants constants = pre_transformed();
    if (c.one_half) {
      // ADDSIGNED computes arg1 + arg2 - 0.5. With diffuse alpha 1 and texture factor alpha 0 that
      // is 1 + 0 - 0.5 = 0.5.
      set_stage(constants, 0, testing::kOpSelectArg1, testing::kArgDiffuse, testing::kArgDiffuse,
                testing::kOpAddSigned, testing::kArgDiffuse, testing::kArgTextureFactor);
      constants.state.flags[2] = 0x00FFFFFFu;  // texture factor alpha 0
    }
    // One word holds the enable bit, the comparison (7 is GREATEREQUAL in Direct3D) and, in the
    // low bits, the reference value 128.
    constants.state.flags[3] = kAlphaTestEnable | (7u << kAlphaTestComparisonShift) | 128u;
    // The colour is white in both cases, so red alone tells a kept pixel (255) from a discarded
    // one (0, from the clear).
    const uint32_t diffuse = c.one_half ? 0xFFFFFFFFu : 0x80FFFFFFu;
    const std::vector<Bgra> pixels = draw_untextured(quad(0, 0, kSize, kSize, vertex(0, 0, diffuse)), constants);
    // Index 27 is 3 * 8 + 3, the pixel at x = 3, y = 3, well inside the quad.
    EXPECT_EQ(pixels[27].r, c.kept ? 255 : 0);
    if (c.kept) {
      // Checked for the kept case only; a discarded pixel still has the clear's alpha of 255.
      EXPECT_EQ(pixels[27].a, 128);
    }
  }
}

// Linear vertex fog of a transformed vertex at eye depth 0.5 between start 0
// and end 1: half the white colour, half the black fog.
TEST_F(RendererDrawsTest, LinearVertexFogMixesByEyeDepth) {
  Constants constants = transformed();
  constants.fixed.fog[0] = 1;
  constants.fixed.fog[1] = 3;  // linear vertex fog
  constants.fixed.fog[3] = 0xFF000000u;
  // The factor is (end - depth) / (end - start) = (1 - 0.5) / (1 - 0) = 0.5, and half of 255 is
  // 127.5, which the tolerance of 1 allows to be stored as 127 or 128.
  constants.fixed.fog_parameters[0] = 0.0f;
  constants.fixed.fog_parameters[1] = 1.0f;
  const std::vector<Bgra> pixels =
      draw_untextured(quad(-1, -1, 1, 1, vertex(0, 0, 0xFFFFFFFFu, 0.5f)), constants);
  // The first, a middle and the last pixel: the depth is the same at all corners, so the fog must
  // be the same all over.
  for (const Bgra& p : {pixels[0], pixels[27], pixels[63]}) {
    EXPECT_TRUE(close_to(p.r, 128)) << int{p.r};
    EXPECT_EQ(p.r, p.g);
  }
}

TEST_F(RendererDrawsTest, LightBeyondItsRangeAddsNothing) {
  // The two ranges lie on either side of the light's distance of 10, so one turn must come out
  // dark and the other lit.
  for (float range : {5.0f, 20.0f}) {
    SCOPED_TRACE(range);
    Constants constants = transformed();
    // With this bit cleared and a vertex colour of 0, the expected grey has to come from the light
    // and the material.
    constants.state.flags[0] &= ~kDrawHasDiffuse;
    FixedFunctionConstants& fixed = constants.fixed;
    fixed.lighting_flags[0] = 1;
    fixed.lighting_flags[3] = 1;
    // An ambient material of 1 passes the light's ambient 0.5 on unscaled: 0.5 * 255 = 127.5,
    // expected as 128 within 1.
    for (float& channel : fixed.material_ambient) channel = 1.0f;
    fixed.material_diffuse[3] = 1.0f;
    LightConstants& light = fixed.lights[0];
    // The quad is drawn at z = 0. Its corners are sqrt(1 + 1 + 100) = 10.1 units away, still
    // beyond 5 and within 20.
    light.position_type[2] = 10.0f;  // positional, 10 units from the quad
    light.direction_range[3] = range;
    // Only the constant attenuation term is set, so distance does not dim the light and range
    // alone decides.
    light.attenuation_falloff[0] = 1.0f;
    light.ambient[0] = light.ambient[1] = light.ambient[2] = 0.5f;
    const std::vector<Bgra> pixels = draw_untextured(quad(-1, -1, 1, 1, vertex(0, 0, 0, 0.0f)), constants);
    EXPECT_TRUE(close_to(pixels[27].r, range > 10.0f ? 128 : 0)) << int{pixels[27].r};
  }
}

// The plane x >= -0.1 in object space (here clip space) keeps the right half.
TEST_F(RendererDrawsTest, UserClipPlaneClips) {
  Constants constants = transformed();
  // The plane (1, 0, 0, 0.1) keeps the points where x + 0.1 >= 0.
  constants.fixed.user_clip_planes[0][0] = 1.0f;
  constants.fixed.user_clip_planes[0][3] = 0.1f;  // x >= -0.1: the edge falls between pixel centres
  // Bit 0 of the mask switches plane 0 on.
  constants.fixed.user_clip_mask[0] = 1;
  const std::vector<Bgra> pixels = draw_untextured(quad(-1, -1, 1, 1, vertex(0, 0)), constants);
  // Reads row 3. A pixel is 0.25 clip units wide, so the edge lies (1 - 0.1) / 0.25 = 3.6 pixels
  // from the left: 0 to 3 are cut away, 4 to 7 stay.
  for (uint32_t x = 0; x < kSize; ++x) EXPECT_EQ(pixels[3 * kSize + x].r, x < kSize / 2 ? 0 : 255) << x;
}

// A DXT1 block with colour 0 pure red (565: 0xF800), colour 1 blue and every
// index 0 decodes to opaque red.
TEST_F(RendererDrawsTest, Dxt1BlockSamplesItsFirstColour) {
  // The two colours are little-endian words, 0xF800 and 0x001F, followed by four bytes of 2-bit
  // indices. Colour 0 is the larger, which selects the mode without a transparent entry. The pitch
  // of 8 is one row of blocks, not of texels.
  const auto image = texture(kD3dFormatDxt1, 4, 4, 8, {0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0});
  ASSERT_TRUE(image) << log();
  const std::vector<Bgra> pixels = draw_texture_select(image);
  EXPECT_EQ(pixels[27].r, 255);
  EXPECT_EQ(pixels[27].g, 0);
  EXPECT_EQ(pixels[27].b, 0);
  EXPECT_EQ(pixels[27].a, 255);
}

// V8U8 is sampled as R8G8_SNORM with (r, g, one, one): u = 64 reads 64/127 =
// 0.504, stored as 128 or 129 depending on the driver's rounding of 128.5;
// v = -64 is negative and the combiner clamps it to 0.
TEST_F(RendererDrawsTest, V8U8TexelReadsSignedChannelsClampedByTheCombiner) {
  if (!renderer_->format_supported(kD3dFormatV8U8)) GTEST_SKIP() << "the driver cannot sample R8G8_SNORM";
  // 0xC0 read as a signed byte is -64.
  const auto image = texture(kD3dFormatV8U8, 1, 1, 2, {0x40, 0xC0});
  ASSERT_TRUE(image) << log();
  const std::vector<Bgra> pixels = draw_texture_select(image);
  EXPECT_TRUE(pixels[27].r == 128 || pixels[27].r == 129) << int{pixels[27].r};
  EXPECT_EQ(pixels[27].g, 0);
  EXPECT_EQ(pixels[27].b, 255);
  EXPECT_EQ(pixels[27].a, 255);
}

// Each case is judged by the return value and by the draw counter together, so a refused draw that
// was counted anyway would show.
TEST_F(RendererDrawsTest, RawFvfDrawsAreCheckedBeforeAnythingIsRecorded) {
  ASSERT_TRUE(bind_stage0(nullptr));
  const Constants constants = pre_transformed();
  constexpr uint32_t kFvf = 0x44;  // pre-transformed position and diffuse
  // Four floats of position (16 bytes) and a 4-byte diffuse colour.
  constexpr uint32_t kStride = 20;
  // Room for exactly three vertices, 60 bytes. They stay zero because no pixel is looked at.
  std::vector<uint8_t> vertices(3 * kStride);
  const uint32_t good[] = {0, 1, 2};
  // 0x1000000 is 2^24, the first value that does not fit in 24 bits.
  const uint32_t too_large[] = {0, 1, 0x1000000};
  struct Case {
    const char* name;
    const void* indices;
    uint64_t index_bytes;
    uint32_t topology;
    uint32_t count;
    int32_t base_vertex;
    bool drawn;
  };
  // `count` is a number of indices or vertices, not of triangles: count 2 needs 2 * 4 = 8 index
  // bytes, but 12 are passed. Base vertex 1 turns index 2 into vertex 3, which would end at byte
  // 80 of 60; base vertex -1 turns index 0 into vertex -1.
  const Case cases[] = {
      {"indexed", good, sizeof(good), 4, 3, 0, true},
      {"index 0x1000000", too_large, sizeof(too_large), 4, 3, 0, false},
      {"index bytes differ from count", good, sizeof(good), 4, 2, 0, false},
      {"point list", good, sizeof(good), 1, 3, 0, false},
      {"index beyond the vertices", good, sizeof(good), 4, 3, 1, false},
      {"negative vertex", good, sizeof(good), 4, 3, -1, false},
      {"not indexed", nullptr, 0, 4, 3, 0, true},
      {"not indexed, one vertex too many", nullptr, 0, 4, 4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since accepted draws raise it for those that follow.
    const uint32_t draws = Access::active_frame(*renderer_).draws;
    EXPECT_EQ(renderer_->draw_fvf_user_pointer(vertices.data(), vertices.size(), c.indices, c.index_bytes, kStride,
                                               kFvf, c.topology, c.count, 102, c.base_vertex, constants, DrawStateA{},
                                               std::nullopt, nullptr),
              c.drawn)
        << log();
    EXPECT_EQ(Access::active_frame(*renderer_).draws, draws + (c.drawn ? 1 : 0));
  }
  EXPECT_EQ(count_lines(log(), "Vulkan raw FVF upload"), 0u) << "refusals are silent";
}

TEST_F(RendererDrawsTest, UserPointerDrawRefusesEmptyAndOversizedSpans) {
  ASSERT_TRUE(bind_stage0(nullptr));
  const Constants constants = pre_transformed();
  EXPECT_FALSE(renderer_->draw({}, constants, DrawStateA{}, std::nullopt, nullptr));
  // 4u << 20 is 4 MiB. The division rounds down, so one vertex more exceeds that limit whatever
  // the size of Vertex.
  const std::vector<Vertex> too_many((4u << 20) / sizeof(Vertex) + 1);
  EXPECT_FALSE(renderer_->draw(too_many, constants, DrawStateA{}, std::nullopt, nullptr));
  EXPECT_EQ(Access::active_frame(*renderer_).draws, 0u);
  // The refusal comes before any upload space is taken from the frame.
  EXPECT_EQ(Access::active_frame(*renderer_).up_bytes, 0u);
  EXPECT_EQ(count_lines(log(), "user-pointer draw"), 0u);
}

TEST_F(RendererDrawsTest, StagingBeyondTheSubmitIntervalRollsTheFrameOver) {
  const uint64_t serial = renderer_->frame_serial();
  // The counter is set directly, which puts the frame one draw short of the interval without
  // recording that many draws.
  Access::active_frame(*renderer_).draws = PrimitiveRenderer::kSubmitDrawInterval - 1;
  EXPECT_TRUE(renderer_->stage_fixed_draw_bytes(1024, nullptr, nullptr, nullptr));
  EXPECT_EQ(renderer_->frame_serial(), serial) << "room left: same frame";
  Access::active_frame(*renderer_).draws = PrimitiveRenderer::kSubmitDrawInterval;
  EXPECT_TRUE(renderer_->stage_fixed_draw_bytes(1024, nullptr, nullptr, nullptr)) << log();
  // The full frame was submitted and the next one began within the same call, so the caller goes
  // on with a recording frame whose draw count is 0.
  EXPECT_EQ(renderer_->frame_serial(), serial + 1);
  EXPECT_TRUE(renderer_->recording());
  EXPECT_EQ(Access::active_frame(*renderer_).draws, 0u);
  EXPECT_EQ(Access::pipeline_counters(*renderer_).draw_rollovers, 1u);
  // One byte over 4 MiB is refused even though the frame has just been begun and has room for
  // draws.
  EXPECT_FALSE(renderer_->stage_fixed_draw_bytes((4u << 20) + 1, nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace vorla::vk
