// Shader model 2/3 draws on a lavapipe session: a model 2 pair from token
// streams draws the expected pixels, the preconditions answer "not drawable",
// unchanged uniforms and pipelines are reused, and a full frame slot rolls
// over.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/shader/pixel/pixel_sealing.h"
#include "runtime/shader/token_decoder.h"
#include "runtime/vk/shader23_resources.h"
#include "runtime/vk/texture_formats.h"
#include "tests/shader/linkage/linkage_test_programs.h"
#include "tests/vk/counted_call.h"
#include "tests/vk/shader23_test_programs.h"
#include "tests/vk/renderer_draw_fixture.h"
#include "tests/vk/shader23_draw_fixture.h"

namespace vorla::vk {
namespace {

using namespace vorla::shader::testing;
using Attempt = PrimitiveRenderer::ShaderDrawAttempt23;
using testing::Counted;

// vs_2_0: position from v0, texture coordinates 0 and 1 from v1.
ShaderTokens two_coordinate_vertex() {
  ShaderTokens t(vs(2, 0));
  // v1 is declared with the colour usage and copied whole to both texture coordinate outputs, so
  // stage 0 and stage 1 of the pixel program start from the same coordinates.
  t.ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kInput, 0)})
      .ins2(op::kDcl, {dcl_usage(kUsageColor), dst(kInput, 1)})
      .ins2(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)})
      .ins2(op::kMov, {dst(kTexcoordOut, 0), src(kInput, 1)})
      .ins2(op::kMov, {dst(kTexcoordOut, 1), src(kInput, 1)});
  return t.end();
}

// ps_1_1 sealed: stage 0 is the bump environment map that offsets the
// sample of stage 1.
vorla::shader::ShaderModuleRef bump_pixel_module() {
  ShaderTokens p(ps1(1));
  // The order matters: tex loads t0 from stage 0 before texbem uses t0 to shift the coordinates at
  // which t1 is sampled. The last move is needed because a ps_1_1 program returns its colour in
  // r0.
  p.ins(op::kTex, {dst(kTexture, 0)})
      .ins(op::kTexbem, {dst(kTexture, 1), src(kTexture, 0)})
      .ins(op::kMov, {dst(kTemp, 0), src(kTexture, 1)})
      .end();
  vorla::shader::PixelImportOptions options;
  vorla::shader::init_pixel_import_options(options);
  // Set after init_pixel_import_options, so that the call cannot overwrite it.
  options.signed_sources_available = 1;
  const vorla::shader::PixelSealResult sealed =
      vorla::shader::seal_pixel_semantics(
          vorla::shader::decode_shader_program(p.data(), p.size(), false, vorla::shader::DecodeMode::Device), options, false);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
  // in a function that returns a module. A failed seal is reported here with its reason, and the
  // caller still has to check the program it builds from the result.
  EXPECT_TRUE(sealed.status.ok) << sealed.status.reason;
  return sealed.module;
}

using Shader23DrawTest = testing::Shader23DrawFixture;

TEST_F(Shader23DrawTest, ModelTwoPairFromTokenStreamsDrawsItsColour) {
  // Opaque black first: a pixel the draw misses keeps red at 0 and fails the check for 255 below.
  ASSERT_TRUE(clear_all(0xFF000000u));
  const float orange[4] = {1.0f, 0.5f, 0.0f, 1.0f};
  const PrimitiveRenderer::ShaderGeometry23 geometry = buffer_geometry(orange);
  ASSERT_EQ(renderer_->attempt_shader23_geometry(request(geometry)), Attempt::Drawn) << log();
  const std::vector<testing::Bgra> pixels = read_back();
  // Without this check an empty read-back would pass, since the loop below would have nothing to
  // compare.
  ASSERT_EQ(pixels.size(), size_t{kSize} * kSize);
  for (const testing::Bgra& p : pixels) {
    // Green 0.5 is 0.5 * 255 = 127.5, which has no exact 8-bit value, hence the comparison through
    // close_to and not by equality.
    ASSERT_TRUE(testing::close_to(p.r, 255) && testing::close_to(p.g, 128) && testing::close_to(p.b, 0) && testing::close_to(p.a, 255))
        << int(p.r) << "," << int(p.g) << "," << int(p.b) << "," << int(p.a);
  }
}

TEST_F(Shader23DrawTest, InlineVerticesThroughAnInputLayout) {
  ASSERT_TRUE(clear_all(0xFF000000u));
  // Each entry is location, binding, format, offset. The position takes bytes 0 to 15 and the
  // packed colour bytes 16 to 19, which gives the stride of 20 set below and 3 * 20 = 60 bytes for
  // the triangle.
  const Shader23Attribute attributes[] = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                                          {1, 0, VK_FORMAT_B8G8R8A8_UNORM, 16}};
  PrimitiveRenderer::ShaderGeometry23 geometry;
  geometry.input = renderer_->create_shader_input23(attributes, 2);
  ASSERT_TRUE(geometry.input);
  geometry.streams[0].stride = 20;
  geometry.count = 3;
  std::vector<uint8_t> bytes(60);
  // One triangle that covers the whole target: with w = 1 its long edge runs from (3, -1) to (-1,
  // 3) and passes through (1, 1), so the clip square from -1 to 1 lies inside it.
  const float corners[3][4] = {{-1, -1, 0.5f, 1}, {3, -1, 0.5f, 1}, {-1, 3, 0.5f, 1}};
  // Stored little-endian as the bytes 00 FF 00 FF, which B8G8R8A8_UNORM reads as blue 0, green
  // 255, red 0, alpha 255.
  const uint32_t green = 0xFF00FF00u;  // A8R8G8B8
  for (int i = 0; i < 3; ++i) {
    std::memcpy(&bytes[i * 20], corners[i], 16);
    std::memcpy(&bytes[i * 20 + 16], &green, 4);
  }
  Shader23DrawRequest draw = request(geometry);
  // The stream has a stride but no buffer; the vertices travel with the request instead.
  draw.vertex_bytes = bytes;
  ASSERT_EQ(renderer_->attempt_shader23_geometry(draw), Attempt::Drawn) << log();
  // Row 3, column 3 of the target, as the pixels are stored row by row with kSize to a row.
  const testing::Bgra p = read_back()[kSize * 3 + 3];
  EXPECT_TRUE(testing::close_to(p.r, 0) && testing::close_to(p.g, 255) && testing::close_to(p.b, 0))
      << int(p.r) << "," << int(p.g) << "," << int(p.b);
}

TEST_F(Shader23DrawTest, BatchesThisPathCannotDrawAnswerOne) {
  const float white[4] = {1, 1, 1, 1};
  const PrimitiveRenderer::ShaderGeometry23 base = buffer_geometry(white);
  struct Case {
    const char* name;
    // Plain function pointers, so the lambdas in the table cannot capture anything; each one
    // changes only the geometry and request it is handed.
    void (*change)(PrimitiveRenderer::ShaderGeometry23&, Shader23DrawRequest&);
    Attempt expected;
  };
  // The first case changes nothing and must draw, which shows that each refusal after it comes
  // from its own change. In the first viewport case x moves to 1 while the width stays, so the
  // right edge ends one pixel outside the target.
  const Case cases[] = {
      {"drawable", [](auto&, auto&) {}, Attempt::Drawn},
      {"point list", [](auto& g, auto&) { g.primitive_type = 1; }, Attempt::NotDrawable},
      {"count 0", [](auto& g, auto&) { g.count = 0; }, Attempt::NotDrawable},
      {"register stride 255", [](auto& g, auto&) { g.streams[0].stride = 255; }, Attempt::NotDrawable},
      {"viewport one pixel over", [](auto&, auto& d) { d.viewport[0] = 1; }, Attempt::NotDrawable},
      {"viewport height one over", [](auto&, auto& d) { d.viewport[3] = kSize + 1; }, Attempt::NotDrawable},
      {"pixel data for a token pixel stage", [](auto&, auto& d) { d.pixel_data = std::span<const uint8_t>(); },
       Attempt::Drawn},
      {"inline indices without inline vertices",
       [](auto&, auto& d) {
         // Static, so that the bytes still exist when the draw is attempted, after this lambda has
         // returned.
         static const uint8_t indices[6] = {};
         d.index_bytes = indices;
       },
       Attempt::NotDrawable},
      {"an extra set the program does not need", [](auto&, auto& d) { d.extra_set = 1; }, Attempt::NotDrawable},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that changes do not add up from one case to the next.
    PrimitiveRenderer::ShaderGeometry23 geometry = base;
    Shader23DrawRequest draw = request(geometry);
    // The change comes after the request is built, yet a count of 0 set here is expected to be
    // refused. The request therefore refers to this geometry and does not copy it, and the
    // geometry has to outlive the attempt.
    c.change(geometry, draw);
    EXPECT_EQ(renderer_->attempt_shader23_geometry(draw), c.expected) << c.name;
  }
  // The counterpart of the table's empty span, which draws: 16 real bytes are refused for a stage
  // that came from tokens.
  const std::vector<uint8_t> pixel_data(16);
  PrimitiveRenderer::ShaderGeometry23 geometry = base;
  Shader23DrawRequest draw = request(geometry);
  draw.pixel_data = pixel_data;
  EXPECT_EQ(renderer_->attempt_shader23_geometry(draw), Attempt::NotDrawable) << "pixel data for a model 2 stage";
  // NotDrawable is an ordinary answer and not a failure, so even a table full of refusals leaves
  // no error line.
  EXPECT_EQ(testing::count_lines(log(), "[ERROR]"), 0u) << log();
}

TEST_F(Shader23DrawTest, FixedPixelProgramTakesSixHundredEightyEightBytes) {
  // Empty pixel words select the fixed pixel stage. The program replaces the fixture's own, and
  // has to do so before request() is called below.
  program_ = renderer_->create_shader_program23_words(words(pass_through_vertex()), {}, {});
  ASSERT_TRUE(program_) << log();
  // The fixed fragment samples its eight stages: unbound ones read white.
  Shader23TexturesRequest fallbacks;
  // Bits 0 to 7, one for each of the eight stages.
  fallbacks.white_fallback_mask = 0xFF;
  textures_set_ = renderer_->create_shader_textures23(fallbacks);
  ASSERT_TRUE(textures_set_) << log();
  const float white[4] = {1, 1, 1, 1};
  const PrimitiveRenderer::ShaderGeometry23 geometry = buffer_geometry(white);
  // A fixed pixel stage needs its data: 0 bytes are refused here, while a token stage draws with
  // an empty span. Of the sizes tried, 688 and the shorter 432 draw and 752 is refused.
  for (auto [bytes, expected] : {std::pair{752u, Attempt::NotDrawable}, std::pair{0u, Attempt::NotDrawable},
                                 std::pair{688u, Attempt::Drawn}, std::pair{432u, Attempt::Drawn}}) {
    // Zero-filled at every size, so that only the length differs between the cases.
    const std::vector<uint8_t> pixel_data(bytes);
    Shader23DrawRequest draw = request(geometry);
    draw.pixel_data = pixel_data;
    EXPECT_EQ(renderer_->attempt_shader23_geometry(draw), expected) << bytes << log();
  }
}

TEST_F(Shader23DrawTest, RepeatedDrawReusesUniformsDescriptorSetAndPipeline) {
  const float white[4] = {1, 1, 1, 1};
  const PrimitiveRenderer::ShaderGeometry23 geometry = buffer_geometry(white);
  Shader23DrawRequest draw = request(geometry);
  // Two different numbers, so that each stage's range is looked up under its own version.
  draw.vertex_version = 5;
  draw.pixel_version = 6;
  ASSERT_EQ(renderer_->attempt_shader23_geometry(draw), Attempt::Drawn) << log();
  // The reference stays good for the whole test because none of these few draws fills the slot;
  // after a rollover the active frame would have to be fetched again.
  PrimitiveRenderer::FrameContext& frame = Access::active_frame(*renderer_);
  const uint64_t fill = frame.shader23_uniform_fill;
  EXPECT_GT(fill, 0u);

  // Same versions: the ranges are reused even though the bytes changed.
  vertex_uniforms_->c[0][0] = 42.0f;
  // The version decides and not the content, so a caller that changes the uniforms must also
  // change the version, or the draw uses the old values.
  ASSERT_EQ(renderer_->attempt_shader23_geometry(draw), Attempt::Drawn);
  EXPECT_EQ(frame.shader23_uniform_fill, fill);
  // One reuse for the vertex range and one for the pixel range.
  EXPECT_EQ(Access::shader23_uniform_reuses(*renderer_), 2u);
  EXPECT_EQ(renderer_->shader23_pipelines().size(), 1u);
  // The first draw missed and created the pipeline; the second found it.
  EXPECT_EQ(renderer_->shader23_pipelines().totals().hits, 1u);
  EXPECT_EQ(frame.shader23_sets_allocated, 1u);
  // Two draws with one pipeline retain it once for the frame, not once per draw.
  EXPECT_EQ(frame.retained_pipelines23.size(), 1u);

  // A new vertex version with changed bytes takes a new vertex range only.
  draw.vertex_version = 7;
  ASSERT_EQ(renderer_->attempt_shader23_geometry(draw), Attempt::Drawn);
  EXPECT_GT(frame.shader23_uniform_fill, fill);
  // The pixel version is still 6, so its range adds one reuse to the earlier two; the vertex range
  // adds none.
  EXPECT_EQ(Access::shader23_uniform_reuses(*renderer_), 3u);

  // Another primitive type is another pipeline.
  PrimitiveRenderer::ShaderGeometry23 strip = geometry;
  strip.primitive_type = 5;
  ASSERT_EQ(renderer_->attempt_shader23_geometry(request(strip)), Attempt::Drawn);
  EXPECT_EQ(renderer_->shader23_pipelines().size(), 2u);
}

// The fixed draws skip a bind of the stream the command buffer already
// holds; a model 2 draw binds its own streams in between, so the next fixed
// draw of the same buffer must bind it again.
TEST_F(Shader23DrawTest, AFixedDrawAfterAModelTwoDrawBindsItsStreamAgain) {
  using VertexBindCalls = Counted<PFN_vkCmdBindVertexBuffers, 0>;
  // Installed before the first draw, so that every bind the test counts goes through the counting
  // function.
  VertexBindCalls::install(api().vkCmdBindVertexBuffers);
  struct Corner {
    float x, y, z, rhw;
    uint32_t diffuse;
  };
  // Already in pixels, so the legs are twice the target's size: the long edge then passes through
  // (kSize, kSize) and the triangle covers every pixel.
  const Corner red[] = {{0, 0, 0.5f, 1, 0xFFFF0000u}, {2 * kSize, 0, 0.5f, 1, 0xFFFF0000u},
                        {0, 2 * kSize, 0.5f, 1, 0xFFFF0000u}};
  std::vector<uint8_t> bytes(sizeof(red));
  std::memcpy(bytes.data(), red, sizeof(red));
  const std::shared_ptr<PrimitiveRenderer::Buffer> fixed = vertex_buffer(bytes);
  ASSERT_TRUE(fixed);
  ASSERT_TRUE(bind_stage0(nullptr)) << log();
  const auto draw_fixed = [&] {
    return renderer_->draw_buffer(fixed, sizeof(Corner), 0x44, 4, 3, 0, nullptr, 101, 0, pre_transformed(),
                                  DrawStateA{}, std::nullopt, 0, nullptr);
  };
  ASSERT_TRUE(draw_fixed()) << log();
  const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
  const PrimitiveRenderer::ShaderGeometry23 geometry = buffer_geometry(green);
  // Green between the two red draws: if the last draw read the wrong stream or drew nothing, the
  // target would not come back red.
  ASSERT_EQ(renderer_->attempt_shader23_geometry(request(geometry)), Attempt::Drawn) << log();
  ASSERT_TRUE(draw_fixed()) << log();
  // Fixed, model 2, fixed: three binds. If the renderer still believed its first stream was bound,
  // the last draw would skip its bind and the count would stop at 2.
  EXPECT_EQ(VertexBindCalls::calls, 3u);
  for (const testing::Bgra& p : read_back()) {
    ASSERT_TRUE(testing::close_to(p.r, 255) && testing::close_to(p.g, 0) && testing::close_to(p.b, 0))
        << int(p.r) << "," << int(p.g) << "," << int(p.b);
  }
}

TEST_F(Shader23DrawTest, FullFrameSlotRollsOverAndDrawsInTheNext) {
  const float white[4] = {1, 1, 1, 1};
  const PrimitiveRenderer::ShaderGeometry23 geometry = buffer_geometry(white);
  ASSERT_EQ(renderer_->attempt_shader23_geometry(request(geometry)), Attempt::Drawn) << log();
  // Marks the slot as full by its counter, which spares the test 4096 real draws; the next attempt
  // has to move on before it can record.
  Access::active_frame(*renderer_).shader23_draws = 4096;
  const uint64_t serial = renderer_->frame_serial();
  ASSERT_EQ(renderer_->attempt_shader23_geometry(request(geometry)), Attempt::Drawn) << log();
  EXPECT_EQ(Access::shader23_rollovers(*renderer_), 1u);
  EXPECT_GT(renderer_->frame_serial(), serial);
  // Fetched only after the rollover, because a reference taken earlier could still name the slot
  // that was left.
  PrimitiveRenderer::FrameContext& frame = Access::active_frame(*renderer_);
  // The draw that caused the rollover is the first one counted in the new slot.
  EXPECT_EQ(frame.shader23_draws, 1u);
  EXPECT_EQ(Access::shader23_uniform_reuses(*renderer_), 0u) << "blocks are written afresh in the new slot";
  // The new slot has to retain the pipeline itself, although the draw before the rollover already
  // used it.
  EXPECT_EQ(frame.retained_pipelines23.size(), 1u);
}

// A pixel stage that samples slot 0 as bump data takes only R8G8_SNORM
// (V8U8) or mixed-sign images there; the perturbed slot takes anything.
TEST_F(Shader23DrawTest, BumpEnvironmentSlotNeedsSignedData) {
  // Without the format the signed texture below could not be made, so the test is skipped and does
  // not fail.
  if (!renderer_->format_supported(kD3dFormatV8U8)) GTEST_SKIP() << "the driver cannot sample R8G8_SNORM";
  program_ = renderer_->create_shader_program23_vertex_words(words(two_coordinate_vertex()), bump_pixel_module(), {});
  ASSERT_TRUE(program_) << log();
  // Only bit 0 is set: slot 0 must hold signed data, and slot 1, which is merely sampled at the
  // shifted coordinates, has no such demand.
  EXPECT_EQ(program_->signed_mask, 0x01u);
  ASSERT_EQ(program_->sampler_mask & 0x3u, 0x3u);

  const auto unsigned_texel = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {0x80, 0x80, 0x80, 0xFF});
  // Two bytes per texel and both zero, so the offset is zero. The test looks at the answer to the
  // draw and not at the pixels.
  const auto signed_texel = texture(kD3dFormatV8U8, 1, 1, 2, {0, 0});
  ASSERT_TRUE(unsigned_texel && signed_texel) << log();
  const float white[4] = {1, 1, 1, 1};
  const PrimitiveRenderer::ShaderGeometry23 geometry = buffer_geometry(white);
  const struct {
    const char* name;
    std::shared_ptr<ImageResource> bump, base;
    Attempt expected;
  } cases[] = {
      {"unsigned bump map", unsigned_texel, unsigned_texel, Attempt::NotDrawable},
      {"signed bump map", signed_texel, unsigned_texel, Attempt::Drawn},
      {"signed data in the perturbed slot too", signed_texel, signed_texel, Attempt::Drawn},
  };
  for (const auto& c : cases) {
    // A new request and a new set for each case; request() picks up textures_set_, so the set has
    // to be in place before the draw below.
    Shader23TexturesRequest slots;
    slots.images[0] = c.bump;
    slots.images[1] = c.base;
    textures_set_ = renderer_->create_shader_textures23(slots);
    ASSERT_TRUE(textures_set_) << c.name << log();
    EXPECT_EQ(renderer_->attempt_shader23_geometry(request(geometry)), c.expected) << c.name << log();
  }
}

// Every counter moves with what the draws did: a buffer draw and an inline
// draw of one program, the second reusing the descriptor set and the
// pipeline's cache entry misses once per pipeline.
TEST_F(Shader23DrawTest, DrawStatisticsFollowTheDraws) {
  const float white[4] = {1, 1, 1, 1};
  const PrimitiveRenderer::ShaderGeometry23 geometry = buffer_geometry(white);
  Shader23DrawRequest draw = request(geometry);
  // The inline draw further down uses the same versions, which is what lets it reuse both uniform
  // ranges.
  draw.vertex_version = 1;
  draw.pixel_version = 1;
  ASSERT_EQ(renderer_->attempt_shader23_geometry(draw), Attempt::Drawn) << log();
  // A copy of the counters at this moment, so it has to be fetched again after each draw that is
  // to be seen.
  Shader23DrawStatistics stats = renderer_->shader23_draw_statistics();
  EXPECT_EQ(stats.draws, 1u);
  EXPECT_EQ(stats.inline_draws, 0u);
  EXPECT_EQ(stats.descriptor_misses, 1u);
  EXPECT_EQ(stats.descriptor_hits, 0u);
  EXPECT_EQ(stats.pipelines.misses, 1u);
  EXPECT_EQ(stats.largest_descriptor_cache, 1u);
  // This draw's vertices come from a buffer, so the figure holds the uniforms alone and serves as
  // the base for the inline draw's sum.
  const uint64_t uniforms = stats.bytes_uploaded;
  EXPECT_GE(uniforms, uint64_t{kShader23UniformBlockBytes}) << "both stages' blocks";

  // Inline vertices in the register form; the uniforms are reused.
  const std::vector<uint8_t> vertices = register_vertices(white);
  PrimitiveRenderer::ShaderGeometry23 inline_geometry;
  // No buffer, kRegisters as the stride and offset 0: the bytes come with the request, and no
  // input layout is set.
  inline_geometry.streams[0] = {nullptr, kRegisters, 0};
  inline_geometry.count = 3;
  Shader23DrawRequest inline_draw = request(inline_geometry);
  inline_draw.vertex_bytes = vertices;
  inline_draw.vertex_version = 1;
  inline_draw.pixel_version = 1;
  ASSERT_EQ(renderer_->attempt_shader23_geometry(inline_draw), Attempt::Drawn) << log();
  stats = renderer_->shader23_draw_statistics();
  EXPECT_EQ(stats.draws, 2u);
  EXPECT_EQ(stats.inline_draws, 1u);
  // Grows by exactly the inline vertices, which also shows that no uniform block was written a
  // second time.
  EXPECT_EQ(stats.bytes_uploaded, uniforms + vertices.size());
  // One for each stage.
  EXPECT_EQ(stats.uniform_reuses, 2u);
  EXPECT_EQ(stats.descriptor_hits, 1u);
  EXPECT_EQ(stats.descriptor_misses, 1u);
  EXPECT_EQ(stats.pipelines.hits, 1u);
  EXPECT_EQ(stats.rollovers, 0u);

  // A refused draw counts nothing.
  PrimitiveRenderer::ShaderGeometry23 empty = geometry;
  empty.count = 0;
  ASSERT_EQ(renderer_->attempt_shader23_geometry(request(empty)), Attempt::NotDrawable);
  EXPECT_EQ(renderer_->shader23_draw_statistics().draws, 2u);
}

}  // namespace
}  // namespace vorla::vk
