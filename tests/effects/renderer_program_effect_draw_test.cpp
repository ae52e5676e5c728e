// Program effect draws on a lavapipe session: the effect is asked only for
// a draw that covers the captured target with the capture's identities and
// within the frame slot's budgets; its fragment stage is compiled once per
// (base program, effect identities) into a 16-entry cache and drawn; the
// slot it was told about is the slot the draw lands in and the slot whose
// completion it hears. The effect is a scripted double: no implementation
// of the interface is part of the runtime.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/effects/sun/sun_map_pool.h"
#include "runtime/ir/effect_command.h"
#include "runtime/vk/effect_objects.h"
#include "tests/effects/stage_override_fixture.h"

namespace vorla::vk {
namespace {

using testing::Bgra;
using testing::kGreenFragment;
using testing::Program;

constexpr size_t kFrameBytes = 4u << 20;  // a frame slot's upload space

// Plays the effect's side of the interface: a test sets the reply fields before a draw and reads
// the recorded calls afterwards. The double judges nothing itself.
class ScriptedProgramEffect final : public ProgramEffect {
 public:
  bool accept = true;
  // Together with the base program this pair selects the cached stage, so draws that leave it
  // alone share one entry and a new pair needs a compile.
  std::array<uint64_t, 2> program{11, 12};
  std::string glsl = kGreenFragment;
  // Its use count is the probe for lifetime: 1 means only this double holds it, 2 means the
  // renderer keeps it for a frame.
  std::shared_ptr<int> retained = std::make_shared<int>(0);

  std::vector<ProgramEffectRequest> requests;
  std::vector<std::pair<uint32_t, uint64_t>> completed;
  std::vector<std::pair<uint32_t, uint64_t>> abandoned;
  int detaches = 0;

  void prepare_draw(ProgramEffectReply& reply, const ProgramEffectRequest& request) override {
    // Copied before the reply is filled, so the fields can still be checked after the draw
    // returns, and an empty list means the effect was not asked.
    requests.push_back(request);
    reply.accepted = accept;
    reply.program = program;
    reply.has_stage = true;
    reply.glsl = glsl;
    reply.owner = std::make_shared<int>(1);
    reply.retained = retained;
  }
  void frame_completed(uint32_t slot, uint64_t serial) override { completed.emplace_back(slot, serial); }
  void frame_abandoned(uint32_t slot, uint64_t serial) override { abandoned.emplace_back(slot, serial); }
  void detach() override { ++detaches; }
};

// Adds what a draw needs before the effect is asked: the installed effect, capture metadata, a
// captured depth image and two sampled inputs. Tests start with a frame open, and draw_effect()
// without arguments makes a draw that meets the conditions.
class ProgramEffectDrawTest : public testing::StageOverrideFixture {
 protected:
  void SetUp() override {
    StageOverrideFixture::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so without this check the code
    // below could use a renderer that does not exist.
    if (HasFatalFailure()) return;
    // Effects are installed between frames.
    renderer_->submit_and_wait();
    renderer_->configure_program_effect(effect_);
    ASSERT_TRUE(renderer_->begin_frame()) << log();

    for (int i = 0; i < 3; ++i) metadata_.values[i] = 5 + i;
    for (int i = 0; i < 4; ++i) metadata_.flags[i] = 1;
    // The capture gets the same metadata that draw_effect() passes with each draw; a draw carrying
    // another identity is refused before the effect is asked.
    renderer_->set_worker_effect_metadata(metadata_);
    ImageDescription depth;
    depth.width = depth.height = kSize;
    depth.format = VK_FORMAT_D32_SFLOAT;
    depth.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    depth.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    depth_ = renderer_->create_attachment_image(depth, nullptr);
    ASSERT_TRUE(depth_) << log();
    auto sun_maps = std::make_shared<PrimitiveRenderer::SunMapContext>();
    sun_maps->layout.count = 1;
    const std::vector<uint8_t> block(PrimitiveRenderer::kWorkerSunBlockBytes, 3);
    renderer_->capture_worker_sun(depth_, sun_maps, block, {}, {});

    // The draw's two sampled inputs.
    ImageDescription input;
    input.width = input.height = 4;
    input.format = VK_FORMAT_R8G8B8A8_UNORM;
    input.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    Shader23TexturesRequest textures;
    for (size_t i = 0; i < 2; ++i) {
      inputs_[i] = renderer_->create_image(input, true, nullptr);
      ASSERT_TRUE(inputs_[i]) << log();
      textures.images[i] = inputs_[i];
    }
    // Replaces the empty texture set of the base fixture, so request() hands both images to each
    // draw built from here on.
    textures_set_ = renderer_->create_shader_textures23(textures);
    ASSERT_TRUE(textures_set_) << log();
  }
  void TearDown() override {
    inputs_ = {};
    depth_.reset();
    StageOverrideFixture::TearDown();
  }

  bool draw_effect(const Shader23DrawRequest& draw) { return renderer_->draw_program_effect(draw, metadata_); }
  bool draw_effect() { return draw_effect(request(base_)); }

  std::shared_ptr<ScriptedProgramEffect> effect_ = std::make_shared<ScriptedProgramEffect>();
  ir::EffectMetadata metadata_;
  std::shared_ptr<ImageResource> depth_;
  std::array<std::shared_ptr<ImageResource>, 2> inputs_;
};

TEST_F(ProgramEffectDrawTest, AnAcceptedStageDrawsItsConstantColourOverTheWholeTarget) {
  ASSERT_TRUE(clear_all(0xFF000000u)) << log();
  // Slot and serial are read before the draw: had the draw moved to another frame, the serial in
  // the request would not match.
  const uint32_t slot = renderer_->active_slot();
  const uint64_t serial = Access::active_frame(*renderer_).frame_serial;
  ASSERT_TRUE(draw_effect()) << log();

  ASSERT_EQ(effect_->requests.size(), 1u);
  const ProgramEffectRequest& asked = effect_->requests[0];
  EXPECT_EQ(asked.width, kSize);
  EXPECT_EQ(asked.height, kSize);
  EXPECT_EQ(asked.slot, slot);
  EXPECT_EQ(asked.slot_count, renderer_->slot_count());
  EXPECT_EQ(asked.frame_serial, serial);
  EXPECT_EQ(asked.session, renderer_->session_id());
  EXPECT_EQ(asked.base_program, base_->id);
  EXPECT_EQ(asked.request.identities, (std::array<uint64_t, 3>{5, 6, 7}));
  EXPECT_NE(asked.pre_world, VK_NULL_HANDLE);
  EXPECT_NE(asked.pre_world, renderer_->backbuffer()->image);
  EXPECT_EQ(asked.inputs[0], inputs_[0]->image);
  EXPECT_EQ(asked.inputs[1], inputs_[1]->image);
  EXPECT_NE(asked.input_samplers[0], VK_NULL_HANDLE);
  EXPECT_NE(asked.device.device, VK_NULL_HANDLE);
  // One reference is the double's own and the other is held by the renderer until the frame
  // completes; the reply itself no longer holds one.
  EXPECT_EQ(effect_->retained.use_count(), 2);

  // The whole target is the effect's colour, not the program's red.
  const std::vector<Bgra> picture = read_back();
  for (size_t i = 0; i < picture.size(); ++i) {
    ASSERT_TRUE(testing::close_to(picture[i].g, 255) && testing::close_to(picture[i].r, 0) && testing::close_to(picture[i].b, 0))
        << "pixel " << i << " r=" << int(picture[i].r) << " g=" << int(picture[i].g);
  }
  // The frame's completion told the effect, with the serial it was given,
  // and let go of what the effect asked to keep.
  ASSERT_EQ(effect_->completed.size(), 1u);
  EXPECT_EQ(effect_->completed[0], std::make_pair(slot, serial));
  EXPECT_EQ(effect_->retained.use_count(), 1);
}

// Each case changes one condition of an acceptable draw and expects false. The request list is
// checked after all of them, which shows that the refusals come before the effect is consulted;
// the unchanged draw at the end shows that the base draw was not the reason.
TEST_F(ProgramEffectDrawTest, DrawsOutsideTheCapturedTargetOrBudgetsNeverAskTheEffect) {
  const Program derived = renderer_->create_fragment_stage_override23(base_, kGreenFragment, 1, owner());
  ASSERT_TRUE(derived) << log();
  const std::vector<uint8_t> over(kFrameBytes + 1);
  // 2097153 bytes: one such buffer fits the 4194304-byte budget, but vertex and index data
  // together come to 4194306, two bytes over, so the sum has to be tested and not just each part.
  const std::vector<uint8_t> half(kFrameBytes / 2 + 1);
  DrawStateA alpha_tested;
  alpha_tested.alpha_test = kAlphaTestEnable;
  DrawStateA added;
  added.blend_enable = 1;
  struct Case {
    const char* name;
    std::function<bool()> draw;
  };
  // The lambdas capture by reference and run in the loop below, so the buffers, states and derived
  // program must stay in scope until then.
  const std::vector<Case> cases = {
      {"viewport offset by one pixel",
       [&] {
         Shader23DrawRequest draw = request(base_);
         draw.viewport = {1, 0, kSize, kSize};
         return draw_effect(draw);
       }},
      {"viewport one pixel short",
       [&] {
         Shader23DrawRequest draw = request(base_);
         draw.viewport = {0, 0, kSize, kSize - 1};
         return draw_effect(draw);
       }},
      {"4 MiB + 1 vertex bytes",
       [&] {
         Shader23DrawRequest draw = request(base_);
         draw.vertex_bytes = over;
         return draw_effect(draw);
       }},
      {"4 MiB + 1 index bytes",
       [&] {
         Shader23DrawRequest draw = request(base_);
         draw.index_bytes = over;
         return draw_effect(draw);
       }},
      {"vertex and index bytes over 4 MiB together",
       [&] {
         Shader23DrawRequest draw = request(base_);
         draw.vertex_bytes = half;
         draw.index_bytes = half;
         return draw_effect(draw);
       }},
      {"another identity",
       [&] {
         ir::EffectMetadata other = metadata_;
         // The captured third identity is 7. The changed copy goes straight to the renderer
         // because draw_effect() would pass the fixture's metadata instead.
         other.values[2] = 8;
         return renderer_->draw_program_effect(request(base_), other);
       }},
      {"a state flag clear",
       [&] {
         ir::EffectMetadata other = metadata_;
         other.flags[1] = 0;
         return renderer_->draw_program_effect(request(base_), other);
       }},
      {"alpha test",
       [&] {
         Shader23DrawRequest draw = request(base_);
         draw.state = &alpha_tested;
         return draw_effect(draw);
       }},
      {"additive blending",
       [&] {
         Shader23DrawRequest draw = request(base_);
         draw.state = &added;
         return draw_effect(draw);
       }},
      {"an override as base", [&] { return draw_effect(request(derived)); }},
      {"second input missing",
       [&] {
         Shader23TexturesRequest one;
         one.images[0] = inputs_[0];
         Shader23DrawRequest draw = request(base_);
         draw.textures = renderer_->create_shader_textures23(one);
         return draw.textures && draw_effect(draw);
       }},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.draw()) << c.name;
  EXPECT_TRUE(effect_->requests.empty());
  // The same draw inside the target is asked for and drawn.
  EXPECT_TRUE(draw_effect()) << log();
  EXPECT_EQ(effect_->requests.size(), 1u);
}

TEST_F(ProgramEffectDrawTest, AStageThatDoesNotCompileIsLoggedAndNotCached) {
  // The identities stay {11, 12} while the text changes, so the second draw can succeed only if
  // the failed compile left no entry behind.
  effect_->glsl = "#version 450\nvoid main(){ broken; }\n";
  EXPECT_FALSE(draw_effect());
  EXPECT_EQ(testing::count_lines(log(), "Optional native stage compile refused: stage=fragment error="), 1u) << log();
  // Accepted all the same: the slot hears of its frame.
  EXPECT_TRUE(Access::active_frame(*renderer_).program_effect_used);
  // The refusal was not kept: the mended text under the same identities is
  // compiled and drawn.
  effect_->glsl = kGreenFragment;
  const uint64_t before = renderer_->stage_overrides_created();
  EXPECT_TRUE(draw_effect()) << log();
  EXPECT_EQ(renderer_->stage_overrides_created(), before + 1);
}

// The cache holds 16 stages and drops the lowest key, not the first one inserted, when a 17th is
// needed. stage_overrides_created() tells a hit from a compile: it stays still on a hit and grows
// by one for each stage made.
TEST_F(ProgramEffectDrawTest, TheSeventeenthOverrideEvictsTheSmallestKey) {
  const auto draw_with = [&](uint64_t second) {
    // The first half stays 40 and the base program is the same, so the second half alone orders
    // the keys.
    effect_->program = {40, second};
    return draw_effect();
  };
  // Neither the oldest nor the newest entry is the smallest.
  std::vector<uint64_t> seconds = {20};
  // Key 20 goes in first and 15 last, which with 1 to 14 makes 16 entries. The smallest, 1, is the
  // second one inserted, so evicting by age of insertion would remove 20 and fail the checks
  // below.
  for (uint64_t second = 1; second <= 15; ++second) seconds.push_back(second);
  for (const uint64_t second : seconds) ASSERT_TRUE(draw_with(second)) << second << log();
  const uint64_t full = renderer_->stage_overrides_created();
  ASSERT_TRUE(draw_with(20)) << log();
  EXPECT_EQ(renderer_->stage_overrides_created(), full);  // 16 cached, nothing made

  ASSERT_TRUE(draw_with(30)) << log();  // the 17th
  EXPECT_EQ(renderer_->stage_overrides_created(), full + 1);
  // These draws are hits and must come before 1 is drawn, since compiling 1 again adds to a full
  // cache and pushes another entry out.
  for (const uint64_t kept : {20, 2, 15, 30}) ASSERT_TRUE(draw_with(kept)) << kept;
  EXPECT_EQ(renderer_->stage_overrides_created(), full + 1);
  ASSERT_TRUE(draw_with(1)) << log();  // evicted: made again
  EXPECT_EQ(renderer_->stage_overrides_created(), full + 2);
}

// A slot that has used up its draws is submitted before prepare_draw, because the effect is given
// the slot and serial the draw will land in. Asking first would tie the effect to a frame that the
// draw never joins.
TEST_F(ProgramEffectDrawTest, AFullSlotIsSubmittedBeforeTheEffectIsToldItsSlot) {
  const uint64_t before = Access::active_frame(*renderer_).frame_serial;
  // Sets the counter to its limit directly, which gives a full slot without recording that many
  // draws.
  Access::active_frame(*renderer_).shader23_draws = PrimitiveRenderer::kProgramEffectSlotDraws;
  ASSERT_TRUE(draw_effect()) << log();
  EXPECT_EQ(renderer_->program_effect_splits(), 1u);
  ASSERT_EQ(effect_->requests.size(), 1u);
  EXPECT_NE(effect_->requests[0].frame_serial, before);
  EXPECT_EQ(effect_->requests[0].slot, renderer_->active_slot());
  EXPECT_EQ(effect_->requests[0].frame_serial, Access::active_frame(*renderer_).frame_serial);
  EXPECT_EQ(Access::active_frame(*renderer_).shader23_draws, 1u);
  EXPECT_TRUE(Access::active_frame(*renderer_).program_effect_used);
}

TEST_F(ProgramEffectDrawTest, TeardownAbandonsTheUnsubmittedFrameTheEffectTookPartIn) {
  ASSERT_TRUE(draw_effect()) << log();
  const auto slot = std::make_pair(renderer_->active_slot(), Access::active_frame(*renderer_).frame_serial);
  // Everything the renderer made goes before the renderer does.
  base_.reset();
  program_.reset();
  textures_set_.reset();
  buffers_.clear();
  geometry_ = {};
  inputs_ = {};
  depth_.reset();
  renderer_.reset();
  // The frame was recorded but not submitted, so it must be reported as abandoned and not as
  // completed.
  EXPECT_TRUE(effect_->completed.empty());
  ASSERT_EQ(effect_->abandoned.size(), 1u);
  EXPECT_EQ(effect_->abandoned[0], slot);
  EXPECT_EQ(effect_->detaches, 1);
  EXPECT_EQ(effect_->retained.use_count(), 1);
}

}  // namespace
}  // namespace vorla::vk
