// The scene depth winner through the effect commands, on a back end on
// lavapipe whose renderer was asked for the winner before Initialize:
// fixed-function quads of two depth domains, the winner's bytes read back
// through the scene depth inspection, and the refusals that keep the game's
// targets.

#include <gtest/gtest.h>

#include <vector>

#include "runtime/vk/draw_types.h"
#include "tests/effects/executor/effect_executor_fixture.h"

namespace vorla::execution {
namespace {

using testing::EffectExecutorFixture;
using testing::operation;
using Access = vk::PrimitiveRendererTestAccess;

// The tests sample pixels at 2 and 12, which must fall on either side of kSize / 2 and inside the
// target.
constexpr std::uint32_t kSize = testing::kTargetSize;
// The incomplete-winner test expects this number in the log as "frame=5", so change both together.
constexpr std::uint64_t kFrame = 5;

// Pre-transformed vertices whose diffuse colour stage 0 selects.
vk::Constants diffuse_constants() {
  vk::Constants constants;
  vk::init_fixed_function_constants(constants);
  // These flags have to agree with the vertices quad() builds: positions already in target pixels,
  // plus a diffuse colour.
  constants.state.flags[0] = vk::kDrawPreTransformed | vk::kDrawHasDiffuse;
  vk::TextureStageWords& stage = constants.fixed.stages[0];
  stage.color[0] = stage.alpha[0] = 2;  // select argument 1
  stage.color[1] = stage.alpha[1] = 0;  // diffuse
  constants.fixed.stages[1].color[0] = constants.fixed.stages[1].alpha[0] = 1;  // disable
  return constants;
}

class DepthWinnerTest : public EffectExecutorFixture {
 protected:
  void SetUp() override {
    // The request has to come before the base SetUp, which brings the renderer up; the last test
    // shows that a later one changes nothing.
    if (request_winner) backend->renderer().request_scene_depth_winner(true);
    EffectExecutorFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the targets would be created on a half-built fixture.
    if (HasFatalFailure()) return;
    bind_targets(1);
  }

  // Colour and depth targets of `samples` samples, made current.
  void bind_targets(std::uint32_t samples) {
    ir::CreateImage color;
    color.resource = {kSession, next_image++, 1, 1, ir::ResourceKind::Image};
    color.description.width = color.description.height = kSize;
    color.description.usage = kDefaultSemanticUsage | ir::kImageUsageColorAttachment;
    color.description.sample_count = samples;
    ASSERT_EQ(create(color).status, ir::kReplySuccess) << log();
    // Copying the colour description keeps size and sample count equal in both images; only
    // identity, format and usage differ.
    ir::CreateImage depth = color;
    depth.resource.identity = next_image++;
    depth.description.format = ir::ImageFormat::D24S8;
    depth.description.usage = ir::kImageUsageDepthAttachment;
    ASSERT_EQ(create(depth).status, ir::kReplySuccess) << log();
    // Clears, quads and pixel checks all read `targets`, so a second call moves them to the new
    // pair.
    targets.color = color.resource;
    targets.depth_stencil = depth.resource;
    ir::BindTargets bind;
    bind.header = header();
    bind.targets = targets;
    ASSERT_EQ(run(operation(bind)).status, ir::kReplySuccess) << log();
  }

  void clear() {
    ir::Clear clear;
    clear.header = header();
    clear.clear_color = clear.clear_depth = 1;
    clear.color = 0xFF000000u;
    clear.rects = &whole_target;
    clear.rect_count = 1;
    clear.targets = targets;
    ASSERT_EQ(run(operation(clear)).status, ir::kReplySuccess) << log();
  }

  // `value` means two things: for an inspection it asks for the pixels (1) or not (0), and for
  // other actions it is the depth domain, which matters only for the mode action. The reply is
  // returned unchecked, so a test that depends on success must look at it.
  ir::EffectReply boundary(std::uint8_t action, std::uint8_t value = 0, std::uint64_t frame = kFrame) {
    ir::SceneDepthBoundary command;
    command.action = action;
    if (action == ir::kSceneDepthInspect) {
      command.diagnostic_pixels = value;
    } else {
      command.mode = value;
    }
    // One unit for each pixel of the target, so the budget covers a whole inspection.
    command.pixel_budget = kSize * kSize;
    command.frame = frame;
    const ir::Reply reply = effect(command);
    return answer(reply);
  }

  // A depth-tested, depth-writing quad over [x0, x1) x [y0, y1) at depth z.
  void quad(float x0, float y0, float x1, float y1, float z, std::uint32_t diffuse) {
    // The draw keeps a raw pointer into this vector, so the corners live in the fixture and not on
    // the stack. When `quads` grows, the inner vectors are moved and their buffers stay where they
    // are.
    auto& corners = quads.emplace_back();
    // Two triangles that share the diagonal from (x1, y0) to (x0, y1), both wound the same way so
    // that culling would treat them alike.
    const float xy[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (const auto& p : xy) {
      vk::Vertex v{};
      v.position[0] = p[0];
      v.position[1] = p[1];
      v.position[2] = z;
      v.position[3] = 1.0f;
      v.diffuse = diffuse;
      corners.push_back(v);
    }
    ir::Draw draw;
    draw.header = header();
    draw.raster.depth_mode = 1;
    draw.raster.depth_write = 1;
    draw.raster.depth_func = 1;  // less
    draw.geometry.geometry_kind = 0;
    draw.geometry.topology = 3;
    draw.geometry.stream_mask = 1;
    ir::VertexStream& stream = draw.geometry.streams[0];
    stream.captured_data = reinterpret_cast<const std::uint8_t*>(corners.data());
    stream.captured_bytes = static_cast<std::uint32_t>(corners.size() * sizeof(vk::Vertex));
    stream.stride = sizeof(vk::Vertex);
    draw.geometry.element_count = 6;
    draw.viewport[2] = draw.viewport[3] = static_cast<float>(kSize);
    draw.parameters[0].schema = 1;
    draw.parameters[0].payload = reinterpret_cast<const std::uint8_t*>(&constants);
    draw.parameters[0].payload_bytes = sizeof(constants);
    draw.targets = targets;
    ASSERT_EQ(run(operation(draw)).status, ir::kReplySuccess) << log();
  }

  // The winner's bytes through the inspection.
  std::vector<std::uint8_t> winner_bytes() {
    const ir::EffectReply inspected = boundary(ir::kSceneDepthInspect, 1);
    EXPECT_EQ(inspected.status, ir::kEffectDone) << log();
    EXPECT_EQ(inspected.payload_kind, ir::kEffectPayloadSceneDepth);
    // A pitch equal to the width means one byte per pixel and no padding, which is what lets
    // callers index with y * kSize + x.
    EXPECT_EQ(inspected.row_pitch, kSize);
    return inspected.payload;
  }

  // Returns shared ownership: a test that holds the result keeps the binding alive, so a later
  // equal pointer really is the same binding and not a new one at a reused address.
  std::shared_ptr<vk::AttachmentBinding> binding() { return backend->renderer().current_binding(); }

  bool request_winner = true;
  // Counts up so that each bind_targets call gets unused identities: SetUp takes 800 and 801, a
  // second call 802 and 803.
  std::uint64_t next_image = 800;
  vk::Constants constants = diffuse_constants();
  std::vector<std::vector<vk::Vertex>> quads;
};

// The two quads split the target into four quarters: both, near only, far only and neither. Domain
// 1 reads back as 255, domain 3 as 128 and an untouched pixel as 0. The mode set by a boundary
// applies to the draws after it, so each mode comes before its quad.
TEST_F(DepthWinnerTest, EachPixelNamesTheDomainOfTheDrawThatWonIt) {
  clear();
  ASSERT_EQ(boundary(ir::kSceneDepthBegin).result, 1u) << log();
  ASSERT_TRUE(binding());
  EXPECT_NE(binding()->winner, nullptr);
  // A far quad of domain 3 over the top half, a near one of domain 1 over
  // the left half.
  boundary(ir::kSceneDepthMode, 3);
  quad(0, 0, kSize, kSize / 2, 0.8f, 0xFF0000FFu);
  boundary(ir::kSceneDepthMode, 1);
  quad(0, 0, kSize / 2, kSize, 0.2f, 0xFF00FF00u);
  EXPECT_EQ(Access::depth_winner_complete(backend->renderer()), 1u) << "fixed draws write the winner";

  const std::vector<std::uint8_t> bytes = winner_bytes();
  // Fatal, because the lambda below indexes the bytes without a bounds check.
  ASSERT_EQ(bytes.size(), kSize * kSize);
  // Widened to unsigned so that a failed comparison prints a number instead of a character.
  const auto at = [&](std::uint32_t x, std::uint32_t y) { return unsigned{bytes[y * kSize + x]}; };
  EXPECT_EQ(at(2, 2), 255u) << "near quad over the far one";
  EXPECT_EQ(at(2, 12), 255u) << "near quad alone";
  EXPECT_EQ(at(12, 2), 128u) << "far quad alone";
  EXPECT_EQ(at(12, 12), 0u) << "cleared background";
  // Without pixels the inspection only answers that the winner exists.
  const ir::EffectReply bare = boundary(ir::kSceneDepthInspect, 0);
  EXPECT_EQ(bare.status, ir::kEffectDone);
  EXPECT_TRUE(bare.payload.empty());

  // After the end the game's own binding is current, and a later draw lands
  // in the colour target only.
  boundary(ir::kSceneDepthEnd);
  ASSERT_TRUE(binding());
  EXPECT_EQ(binding()->winner, nullptr);
  EXPECT_EQ(binding()->color.image, backend->resources().resolve_image_owner(targets.color));
  // At depth 0.1 over the cleared quarter this quad would win pixel (12, 12) if the winner were
  // still attached. White in the colour target proves that it was drawn, and the 0 in the winner
  // that it was not recorded there.
  quad(kSize / 2, kSize / 2, kSize, kSize, 0.1f, 0xFFFFFFFFu);
  EXPECT_EQ(target_pixel(12, 12), 0xFFFFFFu);
  EXPECT_EQ(winner_bytes().at(12 * kSize + 12), 0u);
}

// A refused begin answers 0, logs its reason and leaves the very same binding current. Frame 6
// then begins with no explicit end for frame 5, so callers need not pair the two.
TEST_F(DepthWinnerTest, ASecondBeginOfTheSameFrameKeepsTheFirstPass) {
  ASSERT_EQ(boundary(ir::kSceneDepthBegin).result, 1u) << log();
  const std::shared_ptr<vk::AttachmentBinding> first = binding();
  EXPECT_EQ(boundary(ir::kSceneDepthBegin).result, 0u);
  EXPECT_NE(log().find("reason=already begun frame"), std::string::npos) << log();
  EXPECT_EQ(binding(), first);
  // Another frame ends the first pass and begins its own.
  EXPECT_EQ(boundary(ir::kSceneDepthBegin, 0, kFrame + 1).result, 1u) << log();
  EXPECT_NE(binding()->winner, nullptr);
}

TEST_F(DepthWinnerTest, AModelTwoOrThreeDepthWriteLeavesTheWinnerIncomplete) {
  make_geometry();
  clear_blue();
  ASSERT_EQ(boundary(ir::kSceneDepthBegin).result, 1u) << log();
  ir::Draw draw = translucent_draw();
  // Blending off and depth writing on turn the fixture's translucent draw into one that changes
  // depth without naming a domain. The draw itself still succeeds; only the winner is marked
  // incomplete, since its bytes may no longer match the depth.
  draw.raster.blend_enable = 0;
  draw.raster.depth_write = 1;
  ASSERT_EQ(run(operation(draw)).status, ir::kReplySuccess) << log();
  EXPECT_EQ(Access::depth_winner_complete(backend->renderer()), 0u);
  EXPECT_NE(log().find("Scene depth winner unavailable: unpaired native depth writer count=1 frame=5"),
            std::string::npos)
      << log();
}

TEST_F(DepthWinnerTest, RefusalsKeepTheGameTargets) {
  // Switched on after SetUp through the test access, so the targets are bound normally and only
  // the begin meets the conflict.
  Access::enable_gtao(backend->renderer());
  const std::shared_ptr<vk::AttachmentBinding> before = binding();
  EXPECT_EQ(boundary(ir::kSceneDepthBegin).result, 0u);
  EXPECT_NE(log().find("reason=current roles/capabilities count=1"), std::string::npos) << log();
  EXPECT_EQ(binding(), before);
}

TEST_F(DepthWinnerTest, AMultisampledTargetIsRefused) {
  // Replaces the single-sampled pair from SetUp with a 4-sample pair. `before` is taken after
  // this, so the last check compares against the multisampled binding.
  bind_targets(4);
  const std::shared_ptr<vk::AttachmentBinding> before = binding();
  EXPECT_EQ(boundary(ir::kSceneDepthBegin).result, 0u);
  EXPECT_NE(log().find("reason=current depth owner/extent/sampling"), std::string::npos) << log();
  EXPECT_EQ(binding(), before);
}

class UnrequestedDepthWinnerTest : public DepthWinnerTest {
 protected:
  // googletest constructs the fixture before calling SetUp, so the flag is already false when the
  // inherited SetUp reads it.
  UnrequestedDepthWinnerTest() { request_winner = false; }
};

TEST_F(UnrequestedDepthWinnerTest, ARequestAfterInitializeHasNoEffect) {
  backend->renderer().request_scene_depth_winner(true);
  EXPECT_EQ(boundary(ir::kSceneDepthBegin).result, 0u);
  EXPECT_NE(log().find("reason=current roles/capabilities"), std::string::npos) << log();
  // The missing image shows that the late request created nothing, which is more than the refused
  // begin alone would tell.
  EXPECT_EQ(backend->renderer().scene_depth_winner_image(), nullptr);
}

}  // namespace
}  // namespace vorla::execution
