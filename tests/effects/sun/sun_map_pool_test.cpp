// The sun map pool on a probe session on the machine's Vulkan driver.

#include "runtime/effects/sun/sun_map_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "runtime/effects/sun/sun_capture.h"
#include "runtime/effects/sun/sun_effect_requests.h"
#include "tests/effects/sun/sun_forward_fixture.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using Batch = PrimitiveRenderer::DepthDiagnosticBatch;
using Context = PrimitiveRenderer::SunMapContext;
using testing::count_lines;

// Far above what these tests need (two 32-texel tiles take 64 x 32 x 4 = 8192 bytes), so a refusal
// here never comes from the budget.
constexpr uint64_t kBudget = 64ull * 1024 * 1024;

// Gives each test a live session, a set of caster batches and short ways to build cascades and
// request maps. The effect option is set before the session starts, and the batches are built on
// the renderer once it is running.
class SunMapPoolTest : public testing::RendererFixture {
 protected:
  void SetUp() override {
    RendererFixture::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    Access::set_effect_option(*renderer_, 1);
    ASSERT_TRUE(renderer_->initialize_session(64, 64, nullptr)) << log();
    batches_ = testing::caster_batches(*renderer_);
  }

  // Uses an identity light matrix, so a test changes only the elements it cares about. The blend
  // begins and ends at the far depth, which gives a band of zero width.
  SunMapCascade cascade(uint32_t resolution, float near_depth, float far_depth) const {
    SunMapCascade c;
    c.batches = batches_;
    c.light_matrix[0] = c.light_matrix[5] = c.light_matrix[10] = c.light_matrix[15] = 1.0f;
    c.resolution = resolution;
    c.near_depth = near_depth;
    c.far_depth = far_depth;
    c.blend_begin = far_depth;
    c.blend_end = far_depth;
    return c;
  }

  std::shared_ptr<Context> acquire(const std::vector<SunMapCascade>& cascades, uint8_t mode = 0) {
    PrimitiveRenderer::SunMapRequest request;
    // The request only points at the caller's cascades, so the vector has to outlive the call
    // below; a braced list at the call site does, as it lives to the end of the full expression.
    request.cascades = cascades.data();
    request.count = static_cast<uint32_t>(cascades.size());
    request.byte_budget = kBudget;
    request.layout_mode = mode;
    request.receiver_request_id = 7;
    request.receiver_identity = 9;
    return renderer_->acquire_sun_maps(request);
  }

  const SunMapPool& pool() const { return Access::sun_state(*renderer_)->maps; }

  std::vector<Batch> batches_;
};

TEST_F(SunMapPoolTest, SteadySceneReusesTwoStoragesAndPublishesEveryFrame) {
  uint64_t last_generation = 0;
  for (int frame = 0; frame < 10; ++frame) {
    const std::shared_ptr<Context> context = acquire({cascade(32, 1.0f, 10.0f), cascade(32, 10.0f, 50.0f)});
    ASSERT_NE(context, nullptr) << log();
    // Generations start at 1 and rise by one with each published context, with no gaps.
    EXPECT_EQ(context->generation, last_generation + 1);
    last_generation = context->generation;
    EXPECT_EQ(context->session, renderer_->session_id());
    EXPECT_EQ(context->receiver_request_id, 7u);
    EXPECT_TRUE(context->layout.atlas);
    EXPECT_EQ(context->instance_total, 2u);
    EXPECT_TRUE(renderer_->retain_effect_context(context));
    // Retaining the same context again succeeds but must not add a second entry to the frame.
    EXPECT_TRUE(renderer_->retain_effect_context(context));
    EXPECT_EQ(Access::active_frame(*renderer_).sun_maps.size(), 1u);  // retained once
    renderer_->submit_and_wait();
  }
  EXPECT_LE(pool().storages_created, 2u);
  // Each of the ten frames takes a storage either by creating or by reusing one, so the two counts
  // add up to ten however many were created.
  EXPECT_EQ(pool().storages_created + pool().storages_reused, 10u);
  EXPECT_EQ(pool().contexts_published, 10u);
}

TEST_F(SunMapPoolTest, ThirdHeldRequestIsBusyAndLoggedAtPowersOfTwo) {
  std::vector<std::shared_ptr<Context>> held{acquire({cascade(32, 1.0f, 10.0f)}), acquire({cascade(32, 1.0f, 10.0f)})};
  ASSERT_NE(held[0], nullptr);
  ASSERT_NE(held[1], nullptr);
  const uint64_t generation = held[1]->generation;
  // Both contexts are still held, so these four requests are refused and the counter runs from 1
  // to 4.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(acquire({cascade(32, 1.0f, 10.0f)}), nullptr);
  EXPECT_EQ(pool().busy_refusals, 4u);
  EXPECT_EQ(count_lines(log(), "Sun map pool busy: refusals="), 3u);  // 1, 2 and 4
  // The trailing space makes the pattern match the number 3 itself and not one that merely starts
  // with 3.
  EXPECT_EQ(count_lines(log(), "Sun map pool busy: refusals=3 "), 0u);
  // Drop both holds and finish the frame's work before asking again, so that a storage can be
  // handed out.
  held.clear();
  renderer_->submit_and_wait();
  const std::shared_ptr<Context> next = acquire({cascade(32, 1.0f, 10.0f)});
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->generation, generation + 1);  // refusals publish nothing
}

TEST_F(SunMapPoolTest, CascadesMustMeetWithinTheTolerance) {
  // At distance 10 the tolerance is 1e-4.
  EXPECT_EQ(acquire({cascade(32, 1.0f, 10.0f), cascade(32, 10.0002f, 50.0f)}), nullptr);
  // This gap is 5e-5, half the tolerance, while the refused one was 2e-4, twice the tolerance.
  // Floats near 10 are about 1e-6 apart, so rounding cannot blur either case.
  EXPECT_NE(acquire({cascade(32, 1.0f, 10.0f), cascade(32, 10.00005f, 50.0f)}), nullptr) << log();
  SunMapCascade projective = cascade(32, 1.0f, 10.0f);
  // With row vectors this element feeds x into w, so the matrix is no longer affine.
  projective.light_matrix[3] = 0.5f;
  EXPECT_EQ(acquire({projective}), nullptr);
  // The same single cascade is accepted in other tests, so only the option explains this refusal.
  Access::set_effect_option(*renderer_, 0);
  EXPECT_EQ(acquire({cascade(32, 1.0f, 10.0f)}), nullptr);
}

TEST_F(SunMapPoolTest, AtlasTilesHoldTheDepthsOfACaptureOfTheirCascadeAlone) {
  // The second cascade sees the casters at half scale and shifted in depth.
  SunMapCascade first = cascade(32, 1.0f, 10.0f);
  SunMapCascade second = cascade(32, 10.0f, 50.0f);
  // Elements 0 and 5 scale x and y, and 14 is the depth translation. Differing matrices make a
  // tile drawn with the wrong cascade's matrix show up.
  second.light_matrix[0] = second.light_matrix[5] = 0.5f;
  second.light_matrix[14] = 0.5f;
  const std::shared_ptr<Context> context = acquire({first, second});
  ASSERT_NE(context, nullptr) << log();
  ASSERT_TRUE(context->layout.atlas);
  const std::vector<float> atlas = Context::read_depth_for_testing(*renderer_, context->storage->images[0]);
  ASSERT_EQ(atlas.size(), uint64_t{context->layout.width} * context->layout.height);
  for (uint32_t v = 0; v < 2; ++v) {
    SCOPED_TRACE(v);
    const SunMapCascade& c = v == 0 ? first : second;
    Matrix8 matrix;
    std::copy(std::begin(c.light_matrix), std::end(c.light_matrix), matrix.m);
    std::vector<float> alone;
    // Draws the same batches with this cascade's matrix into a map of its own, as the reference
    // for the tile.
    ASSERT_TRUE(renderer_->read_sun_diagnostic_depth(batches_, matrix, 32, 32, alone, nullptr)) << log();
    const sun::SunMapPlacement& tile = context->layout.placements[v];
    ASSERT_EQ(tile.resolution, 32u);
    size_t covered = 0;
    for (uint32_t y = 0; y < 32; ++y) {
      for (uint32_t x = 0; x < 32; ++x) {
        // Rows are as wide as the atlas, not the tile. With the second tile at x = 32 in a 64-wide
        // atlas, its texel (3, 2) is 2 x 64 + 32 + 3 = 163, against 2 x 32 + 3 = 67 in the map
        // drawn alone.
        const float value = atlas[(tile.y + y) * context->layout.width + tile.x + x];
        ASSERT_EQ(value, alone[y * 32 + x]) << "texel " << x << "," << y;
        // A depth of 1 is the far plane, so smaller values are caster texels. Without this count
        // two empty maps would compare equal and pass.
        covered += value < 1.0f ? 1 : 0;
      }
    }
    EXPECT_GT(covered, 0u);
  }
}

TEST_F(SunMapPoolTest, CascadesSharingTheirCastersProveThemOnce) {
  // Separate maps: one capture per cascade, the second trusting the first.
  const std::shared_ptr<Context> context = acquire({cascade(32, 1.0f, 10.0f), cascade(16, 10.0f, 50.0f)},
                                                   sun::kSunSeparateMaps);
  ASSERT_NE(context, nullptr) << log();
  EXPECT_FALSE(context->layout.atlas);
  const PrimitiveRenderer::SunState::SourceCounters& counters = Access::sun_state(*renderer_)->counters;
  // The sum counts proofs whichever way the source was proved, so the test does not depend on the
  // state of the cache. Two cascades with the same casters must add one, not two.
  EXPECT_EQ(counters.cache_misses + counters.cache_hits + counters.memo_hits + counters.direct_validations, 1u);
  EXPECT_EQ(context->storage->images[1]->description.width, 16u);
}

}  // namespace
}  // namespace vorla::vk
