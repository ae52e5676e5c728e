// Draw state and the legacy pipeline cache: per-frame budgets, pipeline
// sharing and eviction, constant reuse and pipeline refusals, on the
// machine's Vulkan driver.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/vk/counted_call.h"
#include "tests/vk/renderer_draw_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using testing::count_lines;
using testing::Counted;
using PushCalls = Counted<PFN_vkCmdPushConstants, 0>;
using BindSetCalls = Counted<PFN_vkCmdBindDescriptorSets, 1>;
using VertexBindCalls = Counted<PFN_vkCmdBindVertexBuffers, 2>;
using IndexBindCalls = Counted<PFN_vkCmdBindIndexBuffer, 3>;

constexpr uint32_t kSize = testing::RendererDrawFixture::kSize;

// The tests here draw one small triangle many times and watch counters, recorded commands and log
// lines. Because the geometry stays the same, a change in the numbers comes from the state or
// constants a test varied.
class RendererPipelinesTest : public testing::RendererDrawFixture {
 protected:
  void SetUp() override {
    testing::RendererDrawFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // lines below would go on with a renderer that may not have been set up.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(bind_stage0(nullptr)) << log();
    triangle_ = quad(0, 0, 2, 2, vertex(0, 0));
    // Cutting the quad to its first three vertices leaves a single triangle, the smallest draw
    // that goes through the whole path.
    triangle_.resize(3);
  }

  // This is the user-pointer path: the vertices are handed over with the call. False means that
  // the renderer refused the draw, with the reason in its log under "Vulkan user-pointer draw".
  bool draw(const DrawStateA& state, const Constants& constants = pre_transformed()) {
    return renderer_->draw(triangle_, constants, state, std::nullopt, nullptr);
  }
  // The counters come back by value, so a result is a snapshot and has to be fetched again after
  // further draws.
  Access::PipelineCounters counters() const { return Access::pipeline_counters(*renderer_); }

  // A resident buffer holding `bytes`, kept alive by the test.
  std::shared_ptr<PrimitiveRenderer::Buffer> resident(const void* bytes, uint32_t size) {
    // Creation may fail and give null, which is passed on; the tests assert on the pointer before
    // using it.
    std::shared_ptr<PrimitiveRenderer::Buffer> buffer = renderer_->create_resident_buffer(size, size);
    if (buffer) std::memcpy(buffer->mapped, bytes, size);
    return buffer;
  }
  // Four pre-transformed vertices (FVF 0x44: position and rhw, diffuse), so
  // that a triangle can start at the first or the second.
  std::shared_ptr<PrimitiveRenderer::Buffer> corners() {
    struct Corner {
      float x, y, z, rhw;
      uint32_t diffuse;
    };
    // The first two corners are equal. From offset 0 the triangle has two identical points and
    // covers nothing; from offset 20 it runs (0, 0), (2 * kSize, 0), (0, 2 * kSize), which is
    // large enough to cover the whole target.
    const Corner corners[] = {{0, 0, 0.5f, 1, ~0u}, {0, 0, 0.5f, 1, ~0u}, {2 * kSize, 0, 0.5f, 1, ~0u},
                              {0, 2 * kSize, 0.5f, 1, ~0u}};
    // Four vertices of 20 bytes each. The 20 is also the stride draw_resident passes, and the byte
    // offset that skips one corner.
    static_assert(sizeof(corners) == 80);
    return resident(corners, sizeof(corners));
  }
  // This goes through the resident path, which reads vertices straight from the given buffer at
  // the given offset. Format 101 goes with 16-bit indices and 102 with 32-bit ones; without an
  // index buffer the format has nothing to describe.
  bool draw_resident(const std::shared_ptr<PrimitiveRenderer::Buffer>& vertices, uint64_t offset,
                     const std::shared_ptr<PrimitiveRenderer::Buffer>& indices = nullptr, uint32_t format = 101) {
    return renderer_->draw_buffer(vertices, 20, 0x44, 4, 3, 0, indices, format, 0, pre_transformed(), DrawStateA{},
                                  std::nullopt, offset, nullptr);
  }

  std::vector<Vertex> triangle_;
};

TEST_F(RendererPipelinesTest, TheFourThousandNinetySeventhDrawOfAFrameIsRefused) {
  // Byte-identical constants reuse one block, so the constant buffer never
  // fills before the draw budget.
  for (uint32_t i = 0; i < 4096; ++i) ASSERT_TRUE(draw(DrawStateA{})) << i << log();
  // Draws 0 to 4095 used up the budget, so this is the first one over it.
  EXPECT_FALSE(draw(DrawStateA{}));
  EXPECT_EQ(count_lines(log(), "Vulkan user-pointer draw: Fixed draw command budget exceeded"), 1u) << log();
  // The refused draw leaves no trace in the numbers: the draw count stays at 4096, and one upload
  // plus 4095 reuses also make 4096.
  EXPECT_EQ(Access::active_frame(*renderer_).draws, 4096u);
  EXPECT_EQ(counters().constant_uploads, 1u);
  EXPECT_EQ(counters().constant_reuses, 4095u);
  EXPECT_EQ(counters().creates, 1u);
}

TEST_F(RendererPipelinesTest, UnchangedPushBlockAndDescriptorSetAreNotRecordedAgain) {
  // The wrappers take the place of the entries in the function table, so they are installed before
  // the first draw; a command recorded earlier would be missing from the counts.
  PushCalls::install(api().vkCmdPushConstants);
  BindSetCalls::install(api().vkCmdBindDescriptorSets);
  Constants constants = pre_transformed();
  // Three identical draws need each command once: the first records it, the other two find it
  // still in force.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(draw(DrawStateA{}, constants)) << log();
  EXPECT_EQ(PushCalls::calls, 1u);
  EXPECT_EQ(BindSetCalls::calls, 1u);

  // New block contents move the dynamic offset: the set is bound again, the
  // push block is unchanged.
  constants.fixed.stage_colors[0][0] = 7;
  ASSERT_TRUE(draw(DrawStateA{}, constants)) << log();
  EXPECT_EQ(PushCalls::calls, 1u);
  EXPECT_EQ(BindSetCalls::calls, 2u);

  // This touches only the push block: its count goes from 1 to 2 while the set count stays at 2.
  constants.state.transform[12] = 0.25f;
  ASSERT_TRUE(draw(DrawStateA{}, constants)) << log();
  EXPECT_EQ(PushCalls::calls, 2u);
  EXPECT_EQ(BindSetCalls::calls, 2u);

  // Another texture is another set at the same offset.
  const std::shared_ptr<ImageResource> image = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {0, 0, 0xFF, 0xFF});
  ASSERT_NE(image, nullptr) << log();
  // Passing the constants lets the helper adjust them to the bound texture. That changes a word of
  // the push block, which is why the next draw records a push as well as a set.
  ASSERT_TRUE(bind_stage0(image, &constants)) << log();
  ASSERT_TRUE(draw(DrawStateA{}, constants)) << log();
  EXPECT_EQ(BindSetCalls::calls, 3u);
  ASSERT_TRUE(draw(DrawStateA{}, constants)) << log();
  EXPECT_EQ(BindSetCalls::calls, 3u);
  EXPECT_EQ(PushCalls::calls, 3u) << "the stage mask word of the push block changed once";

  // A new command buffer holds no bindings: the next draw records both.
  renderer_->submit_frame(false);
  ASSERT_TRUE(renderer_->begin_frame()) << log();
  ASSERT_TRUE(bind_stage0(image, &constants)) << log();
  ASSERT_TRUE(draw(DrawStateA{}, constants)) << log();
  EXPECT_EQ(PushCalls::calls, 4u);
  EXPECT_EQ(BindSetCalls::calls, 4u);
}

TEST_F(RendererPipelinesTest, AStreamTheCommandBufferHoldsIsNotBoundAgain) {
  // Both bind commands are counted, since the vertex and index streams are remembered
  // independently of each other.
  VertexBindCalls::install(api().vkCmdBindVertexBuffers);
  IndexBindCalls::install(api().vkCmdBindIndexBuffer);
  // The two vertex buffers have identical contents, and so do the two narrow index buffers. A new
  // bind between them can only come from the buffer's identity, not from its data.
  const auto first = corners();
  const auto second = corners();
  const uint16_t narrow[] = {0, 1, 2, 0};
  const uint32_t wide[] = {0, 1, 2};
  const auto narrow_indices = resident(narrow, sizeof(narrow));
  const auto other_narrow_indices = resident(narrow, sizeof(narrow));
  const auto wide_indices = resident(wide, sizeof(wide));
  ASSERT_TRUE(first && second && narrow_indices && other_narrow_indices && wide_indices);

  // The two numbers are running totals and not binds per step, so a step inserted in the middle
  // shifts the expectations of those after it.
  struct Step {
    const char* what;
    std::function<bool()> draw;
    size_t vertex_binds;
    size_t index_binds;
  };
  const Step steps[] = {
      {"first stream", [&] { return draw_resident(first, 0); }, 1, 0},
      {"same stream", [&] { return draw_resident(first, 0); }, 1, 0},
      {"same buffer at another offset", [&] { return draw_resident(first, 20); }, 2, 0},
      {"another buffer at that offset", [&] { return draw_resident(second, 20); }, 3, 0},
      {"first indices", [&] { return draw_resident(second, 20, narrow_indices); }, 3, 1},
      {"same indices", [&] { return draw_resident(second, 20, narrow_indices); }, 3, 1},
      {"other indices", [&] { return draw_resident(second, 20, other_narrow_indices); }, 3, 2},
      {"another index size", [&] { return draw_resident(second, 20, wide_indices, 102); }, 3, 3},
      {"user vertices between", [&] { return draw(DrawStateA{}); }, 4, 3},
      {"the resident stream again", [&] { return draw_resident(second, 20, wide_indices, 102); }, 5, 3},
  };
  // Between the last two steps only the vertex total rises, from 4 to 5. The user-pointer draw
  // replaced the vertex stream but is not indexed, so the 32-bit index buffer is still bound.
  for (const Step& step : steps) {
    ASSERT_TRUE(step.draw()) << step.what << log();
    EXPECT_EQ(VertexBindCalls::calls, step.vertex_binds) << step.what;
    EXPECT_EQ(IndexBindCalls::calls, step.index_binds) << step.what;
  }
  // Each user-pointer draw has its vertices at a new offset of the upload.
  ASSERT_TRUE(draw(DrawStateA{})) << log();
  ASSERT_TRUE(draw(DrawStateA{})) << log();
  EXPECT_EQ(VertexBindCalls::calls, 7u);

  // A new command buffer holds no bindings, nor do the targets of another
  // attachment binding.
  renderer_->submit_frame(false);
  ASSERT_TRUE(renderer_->begin_frame()) << log();
  ASSERT_TRUE(bind_stage0(nullptr)) << log();
  ASSERT_TRUE(draw_resident(second, 20, wide_indices, 102)) << log();
  EXPECT_EQ(VertexBindCalls::calls, 8u);
  EXPECT_EQ(IndexBindCalls::calls, 4u);
  ImageDescription description;
  // The new target has the same size as the old one, which leaves the change of attachment as the
  // cause of the rebinding.
  description.width = description.height = kSize;
  description.format = VK_FORMAT_B8G8R8A8_UNORM;
  description.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  const auto target = renderer_->create_image(description, false, nullptr);
  ASSERT_TRUE(target);
  // Selecting another target drops what the renderer remembers about bound streams, so both totals
  // rise by one more, to 9 and 5.
  ASSERT_TRUE(renderer_->select_attachments({target, 0, 0}, {})) << log();
  ASSERT_TRUE(draw_resident(second, 20, wide_indices, 102)) << log();
  EXPECT_EQ(VertexBindCalls::calls, 9u);
  EXPECT_EQ(IndexBindCalls::calls, 5u);
}

TEST_F(RendererPipelinesTest, DistinctConstantsFillTheConstantBufferFirst) {
  // The constant buffer is 4 MiB per frame, divided into blocks of the device-dependent stride. A
  // stride of 2048 bytes would give 2048 blocks. The count has to stay below the 4096-draw budget
  // for the constant limit to be the one that is hit.
  const uint32_t blocks = static_cast<uint32_t>((4u << 20) / Access::draw_constant_stride(*renderer_));
  Constants constants = pre_transformed();
  for (uint32_t i = 0; i < blocks; ++i) {
    // A different value per draw makes each block unlike the one before, so no draw can reuse
    // memory.
    constants.fixed.stage_colors[0][0] = i;
    ASSERT_TRUE(draw(DrawStateA{}, constants)) << i << log();
  }
  // The loop used the values 0 to blocks - 1, so this one is new and needs a block that no longer
  // exists.
  constants.fixed.stage_colors[0][0] = blocks;
  EXPECT_FALSE(draw(DrawStateA{}, constants));
  EXPECT_EQ(count_lines(log(), "Vulkan user-pointer draw: Per-frame draw constant capacity exceeded"), 1u);
  // These are the contents of the last block uploaded. The draw needs no new space and passes,
  // which also shows that the refusal did not disturb what the renderer remembers.
  constants.fixed.stage_colors[0][0] = blocks - 1;
  EXPECT_TRUE(draw(DrawStateA{}, constants)) << "the last block is reused";
}

// A pipeline key should hold only state that has an effect. Fields that are ignored in the current
// mode must be normalised away, or the cache would fill with identical pipelines.
TEST_F(RendererPipelinesTest, StateThePipelineIgnoresSharesOnePipeline) {
  DrawStateA blend_off;
  ASSERT_TRUE(draw(blend_off));
  // Separate alpha factors mean nothing while blending itself is off, so this draw must find the
  // first pipeline again.
  blend_off.separate_alpha_blend = 1;
  blend_off.source_blend_alpha = 5;
  blend_off.destination_blend_alpha = 6;
  blend_off.blend_operation_alpha = 2;
  ASSERT_TRUE(draw(blend_off));
  DrawStateA one_sided;
  one_sided.stencil_enable = 1;
  ASSERT_TRUE(draw(one_sided));
  // The counter-clockwise stencil fields are read only with two-sided stencil, so changing them
  // here must not create a pipeline.
  one_sided.ccw_stencil_fail = 3;
  one_sided.ccw_stencil_comparison = 4;
  ASSERT_TRUE(draw(one_sided));
  EXPECT_EQ(counters().creates, 2u) << log();
  // The same fields now take effect. The total goes from 2, one for the blend pair and one for the
  // stencil pair, to 3.
  one_sided.two_sided_stencil = 1;
  ASSERT_TRUE(draw(one_sided));
  EXPECT_EQ(counters().creates, 3u);
}

TEST_F(RendererPipelinesTest, EachCountOfFixedStagesDrawsWithItsOwnPipeline) {
  // The fixed fragment shader is specialised to the stages that run, so
  // draws alike in every pipeline word but their stage count must not share
  // a pipeline: the two-stage draw on the one-stage pipeline would lose its
  // texture-factor stage.
  using testing::kArgDiffuse;
  using testing::kArgTextureFactor;
  using testing::kOpDisable;
  using testing::kOpSelectArg1;
  constexpr uint32_t kRed = 0xFFFF0000u;
  // The vertices are red and the texture factor is blue, so the colour of a strip tells which
  // stage had the last word.
  Constants one_stage = pre_transformed();
  one_stage.state.flags[2] = 0xFF0000FFu;  // a blue texture factor that only the second stage selects
  Constants two_stages = one_stage;
  set_stage(two_stages, 1, kOpSelectArg1, kArgTextureFactor, kArgDiffuse, kOpSelectArg1, kArgTextureFactor,
            kArgDiffuse);
  // A disabled stage ends the chain, so exactly stages 0 and 1 run.
  two_stages.fixed.stages[2].color[0] = kOpDisable;
  Constants no_stage = two_stages;
  // Stage 1 is still set up to select blue, but with stage 0 disabled the chain ends before
  // reaching it and red remains.
  no_stage.fixed.stages[0].color[0] = kOpDisable;  // the diffuse colour as it stands
  const struct {
    const Constants* constants;
    float x0, x1;
    uint8_t r, b;
  } draws[] = {{&one_stage, 0, 3, 255, 0}, {&two_stages, 3, 5, 0, 255}, {&no_stage, 5, 8, 255, 0}};
  // Three strips side by side: x 0 to 2 red, 3 to 4 blue, 5 to 7 red. The one-stage draw comes
  // first, so its pipeline is already cached when the two-stage draw looks for one; a wrong match
  // would turn the middle strip red.
  ASSERT_TRUE(clear_all(0xFF000000u)) << log();
  for (const auto& d : draws)
    ASSERT_TRUE(renderer_->draw(quad(d.x0, 0, d.x1, kSize, vertex(0, 0, kRed)), *d.constants, DrawStateA{},
                                std::nullopt, nullptr))
        << log();
  EXPECT_EQ(counters().creates, 3u) << log();
  const std::vector<testing::Bgra> pixels = read_back();
  ASSERT_EQ(pixels.size(), size_t{kSize} * kSize);
  for (const auto& d : draws) {
    for (uint32_t x = static_cast<uint32_t>(d.x0); x < static_cast<uint32_t>(d.x1); ++x) {
      // One row halfway down is enough, as the strips span the full height.
      const testing::Bgra& p = pixels[(kSize / 2) * kSize + x];
      EXPECT_TRUE(testing::close_to(p.r, d.r) && testing::close_to(p.g, 0) && testing::close_to(p.b, d.b))
          << "x=" << x << " r=" << int{p.r} << " g=" << int{p.g} << " b=" << int{p.b};
    }
  }
}

TEST_F(RendererPipelinesTest, EachFixedShaderPathDrawsWithItsOwnPipeline) {
  // The fixed fragment shader is also specialised to what each stage does,
  // and the fixed vertex stage to the paths it takes: draws alike but for a
  // stage's operation, an argument's modifier, its result target, a draw
  // flag of the vertex stage or the alpha test of the colour finishing must
  // not share a pipeline.
  using testing::kArgDiffuse;
  using testing::kArgTextureFactor;
  using testing::kOpModulate;
  using testing::kOpSelectArg1;
  // The modifier is combined with an argument by OR and inverts it, so the red diffuse colour 255,
  // 0, 0 reads as 0, 255, 255.
  constexpr uint32_t kComplement = 16;
  constexpr uint32_t kTemporary = 5;
  constexpr uint32_t kRed = 0xFFFF0000u;
  Constants diffuse = pre_transformed();
  diffuse.state.flags[2] = 0xFF0000FFu;  // a blue texture factor
  Constants factor = diffuse;
  // Just the colour half selects the texture factor; alpha still comes from the diffuse colour, as
  // in the variants below.
  set_stage(factor, 0, kOpSelectArg1, kArgTextureFactor, kArgDiffuse, kOpSelectArg1, kArgDiffuse, kArgDiffuse);
  Constants complement = diffuse;
  set_stage(complement, 0, kOpSelectArg1, kArgDiffuse | kComplement, kArgDiffuse, kOpSelectArg1, kArgDiffuse,
            kArgDiffuse);
  // Starting from the blue variant matters: were the result target ignored, this draw would come
  // out blue instead of red.
  Constants to_temporary = factor;
  to_temporary.fixed.stages[0].parameters[1] = kTemporary;  // the result leaves the diffuse colour as it stands
  Constants modulate = diffuse;
  // Blue times red is zero in each channel, so the expected colour is black.
  set_stage(modulate, 0, kOpModulate, kArgTextureFactor, kArgDiffuse, kOpSelectArg1, kArgDiffuse, kArgDiffuse);
  Constants without_diffuse = diffuse;
  without_diffuse.state.flags[0] &= ~kDrawHasDiffuse;  // the vertex stage's colour is white
  constexpr uint32_t kAlphaTestEnable = 1u << 16;
  constexpr uint32_t kCompareNever = 1;
  Constants never_passes = diffuse;
  // The shift binds tighter than the OR, so the comparison goes into the second byte: 0x10000 |
  // 0x100 = 0x10100.
  never_passes.state.flags[3] = kAlphaTestEnable | kCompareNever << 8;  // every pixel is discarded
  const struct {
    const Constants* constants;
    uint8_t r, g, b;
  } draws[] = {{&diffuse, 255, 0, 0},
               {&factor, 0, 0, 255},
               {&complement, 0, 255, 255},
               {&to_temporary, 255, 0, 0},
               {&modulate, 0, 0, 0},
               {&without_diffuse, 255, 255, 255},
               {&never_passes, 128, 128, 128}};
  // Mid grey is a colour none of the other six draws produces, so a column still at 128 shows that
  // its pixels were discarded and not painted.
  ASSERT_TRUE(clear_all(0xFF808080u)) << log();
  for (size_t i = 0; i < std::size(draws); ++i) {
    const float x = static_cast<float>(i);
    // Draw i fills pixel column i over the full height, which is why the check below can use the
    // index as x.
    ASSERT_TRUE(renderer_->draw(quad(x, 0, x + 1, kSize, vertex(0, 0, kRed)), *draws[i].constants, DrawStateA{},
                                std::nullopt, nullptr))
        << log();
  }
  // Seven variants, seven pipelines. The count catches wrong sharing between draws, and the
  // colours catch a pipeline built for the wrong path.
  EXPECT_EQ(counters().creates, std::size(draws)) << log();
  const std::vector<testing::Bgra> pixels = read_back();
  ASSERT_EQ(pixels.size(), size_t{kSize} * kSize);
  for (size_t i = 0; i < std::size(draws); ++i) {
    const testing::Bgra& p = pixels[(kSize / 2) * kSize + i];
    EXPECT_TRUE(testing::close_to(p.r, draws[i].r) && testing::close_to(p.g, draws[i].g) && testing::close_to(p.b, draws[i].b))
        << "draw " << i << ": r=" << int{p.r} << " g=" << int{p.g} << " b=" << int{p.b};
  }
}

TEST_F(RendererPipelinesTest, APipelineBeyondTheCapacityEvictsTheLeastRecentlyUsed) {
  // The product's cache holds 128; the eviction is the same at any
  // capacity, and four real pipeline compiles are much cheaper than 129.
  EXPECT_EQ(Access::legacy_pipeline_capacity(*renderer_), 128u);
  // The accessor returns a reference, so the limit can be lowered in place. It happens before the
  // first draw, while the cache is still empty.
  Access::legacy_pipeline_capacity(*renderer_) = 4;
  // Each i below 128 maps to its own pair of write mask and comparison: 17 gives mask 1 and
  // comparison 2, and 127 gives mask 15 and comparison 8.
  const auto state = [](uint32_t i) {
    DrawStateA s;
    s.color_write_mask = i % 16;
    s.depth_comparison = 1 + i / 16;
    return s;
  };
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(draw(state(i))) << i << log();
  ASSERT_EQ(counters().cached, 4u);
  // The order from oldest to newest is now 1, 2, 3, 0. A cache that evicted by age of creation
  // would drop state 0 next; one that goes by use drops state 1.
  ASSERT_TRUE(draw(state(0)));  // the first becomes the most recently used
  DrawStateA another = state(0);
  // A fifth distinct pipeline: it exceeds the capacity of four and forces one eviction, so the
  // cache stays at four while the creates reach five.
  another.cull_mode = 2;
  ASSERT_TRUE(draw(another));
  EXPECT_EQ(counters().cached, 4u);
  EXPECT_EQ(counters().evictions, 1u);
  EXPECT_EQ(counters().creates, 5u);
  // State 0 is checked before state 1, because drawing state 1 builds a pipeline again and evicts
  // another entry in turn.
  ASSERT_TRUE(draw(state(0)));
  EXPECT_EQ(counters().creates, 5u) << "kept";
  ASSERT_TRUE(draw(state(1)));
  EXPECT_EQ(counters().creates, 6u) << "evicted";
}

// Each case changes one thing a pipeline cannot be built from. The draw has to fail before
// anything is recorded or cached.
TEST_F(RendererPipelinesTest, PipelineRefusalsRecordNoDraw) {
  struct Case {
    const char* name;
    DrawStateA state;
  };
  DrawStateA factor;
  factor.blend_enable = 1;
  factor.source_blend = 14;
  DrawStateA separate;
  separate.blend_enable = 1;
  separate.separate_alpha_blend = 1;
  // This value is refused as a separate alpha factor, which takes a different route from the
  // colour factor of the case before but ends in the same message.
  separate.source_blend_alpha = 12;
  DrawStateA operation;
  operation.blend_enable = 1;
  operation.blend_operation = 6;
  DrawStateA compare;
  // The comparison functions run from 1 to 8, so 9 is the first value past the end.
  compare.depth_comparison = 9;
  const Case cases[] = {
      {"blend factor 14", factor},
      {"both-source-alpha as a separate alpha factor", separate},
      {"blend operation 6", operation},
      {"comparison 9", compare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(draw(c.state));
  }
  const std::string text = log();
  // The log folds a repeated error line within a second into one.
  EXPECT_EQ(count_lines(text, "Vulkan user-pointer draw: Unsupported blend factor"), 1u) << text;
  EXPECT_EQ(count_lines(text, "Vulkan user-pointer draw: Unsupported blend operation"), 1u) << text;
  EXPECT_EQ(count_lines(text, "Vulkan user-pointer draw: Unsupported comparison function"), 1u) << text;
  EXPECT_EQ(Access::active_frame(*renderer_).draws, 0u);
  EXPECT_EQ(counters().cached, 0u);

  // Three vertices of 20 bytes take 60 of the 64 bytes, so the buffer is large enough and the
  // refusal can only be about the topology.
  const std::shared_ptr<PrimitiveRenderer::Buffer> buffer = renderer_->create_resident_buffer(64, 64);
  ASSERT_TRUE(buffer);
  EXPECT_FALSE(renderer_->draw_buffer(buffer, 20, 0x44, 1, 3, 0, nullptr, 101, 0, pre_transformed(), DrawStateA{},
                                      std::nullopt, 0, nullptr));
  // The resident path logs under its own prefix, which tells its refusals from those of the
  // user-pointer path.
  EXPECT_EQ(count_lines(log(), "Vulkan resident draw: Unsupported primitive topology"), 1u) << log();
}

TEST_F(RendererPipelinesTest, SamplingTheCurrentColourTargetIsRefused) {
  ImageDescription description;
  description.width = description.height = kSize;
  description.format = VK_FORMAT_B8G8R8A8_UNORM;
  // Both usages are given so that creating, selecting and binding the image succeed and the
  // refusal is left to the draw.
  description.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  const auto target = renderer_->create_image(description, false, nullptr);
  ASSERT_TRUE(target);
  ASSERT_TRUE(renderer_->select_attachments({target, 0, 0}, {})) << log();
  Constants constants = pre_transformed();
  // Stage 0 has to read the texture, otherwise the draw would not sample the image at all.
  set_stage(constants, 0, testing::kOpSelectArg1, testing::kArgTexture, testing::kArgDiffuse, testing::kOpSelectArg1,
            testing::kArgTexture, testing::kArgDiffuse);
  ASSERT_TRUE(bind_stage0(target, &constants)) << log();
  // The image would be read and written within the same render pass, a feedback loop that Vulkan
  // does not allow in ordinary use.
  EXPECT_FALSE(draw(DrawStateA{}, constants));
  EXPECT_EQ(count_lines(log(), "Vulkan user-pointer draw: Sampling an active attachment is unsupported"), 1u)
      << log();
  EXPECT_EQ(Access::active_frame(*renderer_).draws, 0u);
}

// The cache's map relies on this order, so it must be total and consistent: two keys may compare
// as 0 only if they agree in all fields.
TEST_F(RendererPipelinesTest, PipelineKeysOrderFieldByField) {
  using Key = PrimitiveRenderer::PipelineKey;
  Key low;
  Key high;
  EXPECT_EQ(compare_pipeline_keys(low, high), 0);
  high.render_state[24] = 1;
  EXPECT_LT(compare_pipeline_keys(low, high), 0);
  // Here low wins on stride although high still has the larger render word, so the first differing
  // field settles the result.
  low.stride = 1;  // an earlier field decides
  EXPECT_GT(compare_pipeline_keys(low, high), 0);
  Key negative;
  // Read as unsigned, -1 would be the largest value and the key would sort last instead of first.
  negative.render_pass.color_format = -1;  // render pass words compare as signed
  EXPECT_LT(compare_pipeline_keys(negative, Key{}), 0);
  Key domain;
  // The opposite case: read as signed, this value would be negative and sort before 0.
  domain.depth_domain = 0x80000000u;  // unsigned
  EXPECT_GT(compare_pipeline_keys(domain, Key{}), 0);
  Key stages;
  stages.fixed_stage_constants.back() = 1;  // the last field
  EXPECT_GT(compare_pipeline_keys(stages, Key{}), 0);
}

// The draws test keys for equality apart from the map's order: a key that
// differs in any one field, at either end of an array, is another key.
TEST_F(RendererPipelinesTest, PipelineKeysAreTheSameExactlyWhenTheyCompareEqual) {
  using Key = PrimitiveRenderer::PipelineKey;
  // Each entry changes one field, with the ends of the arrays picked to catch a loop that starts
  // late or stops early. Bit 40 of the vertex program would be lost by a comparison cut to 32
  // bits. A field added to the key needs an entry here.
  const std::vector<std::pair<const char*, std::function<void(Key&)>>> changes = {
      {"stride", [](Key& k) { k.stride = 20; }},
      {"fvf", [](Key& k) { k.fvf = 0x44; }},
      {"topology", [](Key& k) { k.topology = 5; }},
      {"first render word", [](Key& k) { k.render_state[0] = 1; }},
      {"last render word", [](Key& k) { k.render_state[24] = 8; }},
      {"canonical vertex", [](Key& k) { k.canonical_vertex = 1; }},
      {"vertex program", [](Key& k) { k.vertex_program = uint64_t{1} << 40; }},
      {"input mask", [](Key& k) { k.input_mask = 0x8000; }},
      {"pixel program", [](Key& k) { k.pixel_program = 3; }},
      {"colour format", [](Key& k) { k.render_pass.color_format = -1; }},
      {"winner format", [](Key& k) { k.render_pass.winner_format = 100; }},
      {"effect replay", [](Key& k) { k.effect_replay = 1; }},
      {"direct declaration", [](Key& k) { k.direct_declaration = 1; }},
      {"colour without alpha", [](Key& k) { k.color_without_alpha = 1; }},
      {"input layout", [](Key& k) { k.input_layout = 9; }},
      {"second program word", [](Key& k) { k.program23_words[1] = 1; }},
      {"first stream stride", [](Key& k) { k.stream_strides[0] = 12; }},
      {"last stream stride", [](Key& k) { k.stream_strides[14] = 12; }},
      {"receiver", [](Key& k) { k.receiver = 1; }},
      {"depth winner", [](Key& k) { k.depth_winner = 1; }},
      {"depth domain", [](Key& k) { k.depth_domain = 0x80000000u; }},
      {"fixed stage count", [](Key& k) { k.fixed_stage_count = 2; }},
      {"first stage constant", [](Key& k) { k.fixed_stage_constants.front() = 1; }},
      {"last stage constant", [](Key& k) { k.fixed_stage_constants.back() = 1; }},
      {"first vertex constant", [](Key& k) { k.fixed_vertex_constants.front() = 1; }},
      {"last vertex constant", [](Key& k) { k.fixed_vertex_constants.back() = 1; }},
      {"last finish constant", [](Key& k) { k.finish_constants.back() = 1; }},
  };
  Key base;
  // The base has a stride and topology that differ from the values the changes set, 20 and 5, so
  // those two entries really alter the key.
  base.stride = 164;
  base.topology = 4;
  EXPECT_TRUE(same_pipeline_keys(base, base));
  for (const auto& [field, change] : changes) {
    Key other = base;
    change(other);
    // Both functions have to agree: if the equality test missed a field that the order sees, a
    // draw would carry on with the previous pipeline although its state calls for another.
    EXPECT_NE(compare_pipeline_keys(base, other), 0) << field;
    EXPECT_FALSE(same_pipeline_keys(base, other)) << field;
    EXPECT_FALSE(same_pipeline_keys(other, base)) << field;
    // The second key is built from the base on its own and not copied from the first, so equality
    // has to come from the field values.
    Key again = base;
    change(again);
    EXPECT_TRUE(same_pipeline_keys(other, again)) << field;
  }
}

}  // namespace
}  // namespace vorla::vk
