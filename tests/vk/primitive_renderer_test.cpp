// The renderer object before any session: its defaults, the pure helpers of
// the draw paths, the frame timing ledger, the scene depth winner's request
// and refusals, and the answers of the effect hooks while the effects are off.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/ir/effect_scope.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {

namespace {

using Access = PrimitiveRendererTestAccess;
using testing::count_lines;
using PrimitiveRendererTest = testing::RendererFixture;

// The ledger's frame id and the buffer serial start at 1, while the frame serial starts at 0.
TEST_F(PrimitiveRendererTest, FreshRendererDefaults) {
  const PrimitiveRenderer& r = *renderer_;
  EXPECT_EQ(r.slot_count(), 1u);
  EXPECT_EQ(r.active_slot(), 0u);
  EXPECT_EQ(r.frame_serial(), 0u);
  EXPECT_EQ(r.ledger().frame_id, 1u);
  EXPECT_EQ(Access::buffer_serial(r), 1u);
  EXPECT_EQ(Access::max_anisotropy(r), 1.0f);
  EXPECT_FALSE(r.ready());
  EXPECT_FALSE(r.recording());
  EXPECT_FALSE(Access::receiver_scope_open(r));
}

TEST_F(PrimitiveRendererTest, FreshFrameSlotHasDefaultConstantCacheAndResidency) {
  const PrimitiveRenderer::FrameContext& frame = Access::active_frame(*renderer_);
  // kNone32 marks that no constants have been uploaded in this slot. Offset 0 cannot serve for
  // that, as it is a valid place for an upload.
  EXPECT_EQ(frame.last_constants_offset, PrimitiveRenderer::kNone32);
  const FixedFunctionConstants defaults;
  // The comparison is by bytes, so the cached block must match a default-constructed one in full.
  EXPECT_EQ(std::memcmp(&frame.last_draw_constants, &defaults, sizeof(defaults)), 0);
  for (const SamplingResidency& entry : frame.residency) {
    EXPECT_EQ(entry.geometry[0], 1.0f);
    EXPECT_EQ(entry.geometry[1], 1.0f);
    EXPECT_EQ(entry.control[1], 0.0f);
  }
  EXPECT_TRUE(frame.ready);
  EXPECT_EQ(frame.receiver_staging[0].last_offset, PrimitiveRenderer::kNone32);
  EXPECT_EQ(frame.receiver_staging[0].last_kind, 0u);
}

struct ScissorCase {
  const char* label;
  // x, y, width, height, unlike rect below, which holds edges.
  float viewport[4];
  bool scissor;
  int32_t rect[4];  // left, top, right, bottom
  VkRect2D expected;
};

// The result is the viewport cut to the target and, when enabled, to the scissor, with fractions
// dropped: 10.9 becomes 10 and 100.7 becomes 100. An empty overlap gives a zero extent rather than
// a negative one: a scissor from 900 to 1000 beside a viewport ending at 800 yields offset 900 and
// width 0. A viewport beyond the target has its offset held at the target's far corner.
TEST_F(PrimitiveRendererTest, ScissorRectangle) {
  const ScissorCase cases[] = {
      {"scissor beside the viewport", {0, 0, 800, 600}, true, {900, 0, 1000, 600}, {{900, 0}, {0, 600}}},
      {"viewport alone", {10.9f, 20.2f, 100.7f, 50.5f}, false, {}, {{10, 20}, {100, 50}}},
      {"scissor inside", {0, 0, 800, 600}, true, {100, 50, 300, 250}, {{100, 50}, {200, 200}}},
      {"clamped to the target", {-50, -20, 2000, 1000}, false, {}, {{0, 0}, {1024, 768}}},
      {"scissor off ignores its rectangle", {0, 0, 64, 32}, false, {1, 1, 2, 2}, {{0, 0}, {64, 32}}},
      {"viewport past the target", {1100, 800, 10, 10}, false, {}, {{1024, 768}, {0, 0}}},
  };
  // The target size has to be set first, since the rectangles are clamped to it.
  Access::set_target(*renderer_, 1024, 768);
  for (const ScissorCase& c : cases) {
    SCOPED_TRACE(c.label);
    DrawStateA state;
    state.scissor_enable = c.scissor ? 1 : 0;
    state.scissor_left = c.rect[0];
    state.scissor_top = c.rect[1];
    state.scissor_right = c.rect[2];
    state.scissor_bottom = c.rect[3];
    const VkRect2D rect = renderer_->scissor_rectangle(c.viewport, state);
    EXPECT_EQ(rect.offset.x, c.expected.offset.x);
    EXPECT_EQ(rect.offset.y, c.expected.offset.y);
    EXPECT_EQ(rect.extent.width, c.expected.extent.width);
    EXPECT_EQ(rect.extent.height, c.expected.extent.height);
  }
}

// Sets the frame's cache fields by hand, as if an upload had been made, and asks whether a draw
// could reuse it. The cached blocks are still at their defaults, so default-constructed constants
// count as equal.
TEST_F(PrimitiveRendererTest, ConstantsUnchanged) {
  PrimitiveRenderer::FrameContext& frame = Access::active_frame(*renderer_);
  const FixedFunctionConstants draw;
  const shader::VertexGlslUniforms vertex;
  const shader::PixelGlslUniforms pixel;
  EXPECT_FALSE(renderer_->constants_unchanged(draw, nullptr, nullptr)) << "nothing uploaded yet";

  // Any offset other than kNone32 says that there is an earlier upload to compare with.
  frame.last_constants_offset = 0;
  frame.last_had_vertex_constants = true;
  frame.last_had_pixel_constants = false;
  // A null block is not compared: the last upload had vertex constants, yet a draw that passes
  // none still counts as unchanged.
  EXPECT_TRUE(renderer_->constants_unchanged(draw, nullptr, nullptr));
  EXPECT_TRUE(renderer_->constants_unchanged(draw, &vertex, nullptr));
  EXPECT_FALSE(renderer_->constants_unchanged(draw, &vertex, &pixel)) << "the last upload had no pixel block";

  FixedFunctionConstants changed;
  changed.fog[0] = 1;
  EXPECT_FALSE(renderer_->constants_unchanged(changed, nullptr, nullptr));
  shader::VertexGlslUniforms other_vertex;
  // One differing component far into the array must be noticed, so the comparison cannot stop at
  // the first registers.
  other_vertex.c[95][3] = 2.0f;
  EXPECT_FALSE(renderer_->constants_unchanged(draw, &other_vertex, nullptr));

  // With the flag set, the pixel block is compared by content, and both sides hold defaults.
  frame.last_had_pixel_constants = true;
  EXPECT_TRUE(renderer_->constants_unchanged(draw, &vertex, &pixel));
}

// 261 is 256 + 5, so both ids land on row 5. Asking for the newer id gives the row that key and
// clears its counts, which means a reference obtained for the older id now describes the newer
// frame.
TEST_F(PrimitiveRendererTest, FrameTimingRowsAreSharedByIdsWithTheSameLowByte) {
  timing::LedgerRow& row = renderer_->frame_timing_row(5);
  row.submits = 4;
  timing::LedgerRow& again = renderer_->frame_timing_row(261);
  EXPECT_EQ(&again, &row);
  EXPECT_EQ(again.key, 261u);
  EXPECT_EQ(again.submits, 0u);
}

// While disabled, a call leaves both the rows and the frame id alone. Once enabled, it fills the
// row of the current frame id, 1, and then moves the id on to 2. The serial 9 passed by the caller
// is stored in the row and does not select it.
TEST_F(PrimitiveRendererTest, RecordFrameTimingDoesNothingUntilEnabled) {
  renderer_->record_frame_timing(9, 1.0, 2.0);
  EXPECT_EQ(renderer_->ledger().frame_id, 1u);
  EXPECT_EQ(renderer_->ledger().rows[1].recorded, 0u);

  renderer_->set_frame_timing_enabled(true);
  renderer_->record_frame_timing(9, 1.0, 2.0);
  const timing::LedgerRow& row = renderer_->ledger().rows[1];
  EXPECT_EQ(renderer_->ledger().frame_id, 2u);
  EXPECT_EQ(row.recorded, 1u);
  EXPECT_EQ(row.event_frame_serial, 9u);
  EXPECT_EQ(row.presenter_present, 0u);
  EXPECT_EQ(row.cpu_deltas[timing::kDeltaCallerFirst], 1.0);
  EXPECT_EQ(row.cpu_deltas[timing::kDeltaCallerSecond], 2.0);
}

TEST_F(PrimitiveRendererTest, InitSamplerKeysResetsEveryKey) {
  SamplerKey keys[3];
  // Filling all bytes with a non-default pattern, padding included, makes the byte comparison
  // below show that each key was rewritten whole. The cast to void pointer keeps compilers from
  // warning about a raw write over a class type.
  std::memset(static_cast<void*>(keys), 0x7F, sizeof(keys));
  PrimitiveRenderer::init_sampler_keys(keys, 3);
  const SamplerKey defaults;
  for (const SamplerKey& key : keys) EXPECT_EQ(std::memcmp(&key, &defaults, sizeof(key)), 0);
}

// The second request comes after a device was chosen and is ignored, so the value stays at 1
// instead of going back to 0.
TEST_F(PrimitiveRendererTest, DepthWinnerRequestHoldsOnlyBeforeTheSessionChoosesADevice) {
  renderer_->request_scene_depth_winner(true);
  EXPECT_EQ(Access::depth_winner_requested(*renderer_), 1u);
  Access::choose_physical_device(*renderer_);
  renderer_->request_scene_depth_winner(false);
  EXPECT_EQ(Access::depth_winner_requested(*renderer_), 1u);
  EXPECT_FALSE(renderer_->is_current_depth_slice(ImageSlice{}));
}

// Refusals and unpaired writers are counted separately. Of eight calls each, numbers 1, 2, 4 and 8
// write a line and 3, 5, 6 and 7 stay silent, which gives four lines of each kind.
TEST_F(PrimitiveRendererTest, DepthWinnerRefusalsAndUnpairedWritersAreLoggedAtPowersOfTwo) {
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(renderer_->begin_scene_depth_winner(7));
    renderer_->note_unpaired_depth_writer();
  }
  renderer_->end_scene_depth_winner();
  const std::string text = log();
  // The trailing space ends the number, so that "count=1 " would not also match a count such as
  // 16.
  for (const char* count : {"count=1 ", "count=2 ", "count=4 ", "count=8 "}) {
    EXPECT_EQ(count_lines(text, std::string("reason=current roles/capabilities ") + count), 1u) << count << text;
    EXPECT_EQ(count_lines(text, std::string("unpaired native depth writer ") + count), 1u) << count << text;
  }
  EXPECT_EQ(count_lines(text, "Scene depth winner begin refused"), 4u) << text;
  EXPECT_EQ(count_lines(text, "Scene depth winner unavailable"), 4u) << text;
}

// With the effects off, the hooks that could fail a draw or a frame answer true, so work carries
// on, while the questions about active effects or valid captures answer false.
TEST_F(PrimitiveRendererTest, EffectHooksAnswerAsEffectsSwitchedOff) {
  PrimitiveRenderer& r = *renderer_;
  const Constants constants;
  const DrawStateA state;
  const ir::AmbientOcclusionFrame frame;
  std::optional<PrimitiveRenderer::PixelStage> none;
  // Holds a stage whose program is null, unlike none, which holds no stage at all.
  std::optional<PrimitiveRenderer::PixelStage> pixel{std::in_place};
  EXPECT_TRUE(r.replay_deferred_effects(0, "present"));
  EXPECT_TRUE(r.flush_deferred_effects_for_image(nullptr, "readback"));
  EXPECT_FALSE(r.gtao_draw_deferrable(constants, state, none));
  EXPECT_FALSE(r.gtao_deferral_active());
  EXPECT_TRUE(r.check_gtao_draw_ordering(constants, state, pixel));
  EXPECT_TRUE(r.enter_effect_scope(1, &frame, 0));
  EXPECT_FALSE(r.compose_gtao(frame, 1.0f, nullptr, 0, 0));
  EXPECT_FALSE(r.receiver_surface_current());
  EXPECT_TRUE(r.note_depth_mutation("clear"));
  EXPECT_FALSE(r.receiver_capture_valid(nullptr));
  EXPECT_FALSE(r.receiver_surface_matches(nullptr));
  EXPECT_EQ(r.create_fixed_pixel_program(1, 0, 0), nullptr);

  const auto replay_module = reinterpret_cast<VkShaderModule>(uintptr_t{0x2000});
  // The replay module is put in place directly, and the calls below must return this same handle.
  Access::set_effect_fragment(r, replay_module);
  EXPECT_EQ(r.compile_deferred_pixel_variant(none), replay_module);
  // A pixel stage without a program draws with the fixed-function replay
  // module too; the variants of real programs are the ambient occlusion
  // tests' subject.
  EXPECT_EQ(r.compile_deferred_pixel_variant(pixel), replay_module);
}

}  // namespace
}  // namespace vorla::vk
