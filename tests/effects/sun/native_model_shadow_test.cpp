// The native model shadow on a probe session on the machine's Vulkan
// driver: its refusals, its storage pool and the model focus compute.

#include "runtime/effects/sun/native_model_shadow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/effects/sun/model_focus_recorder.h"
#include "runtime/effects/sun/sun_effect_requests.h"
#include "tests/effects/sun/sun_test_matrices.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using Recorder = PrimitiveRenderer::ModelFocusRecorder;
using Storage = PrimitiveRenderer::NativeModelShadowContext::Storage;
using Request = PrimitiveRenderer::ModelShadowRequest;

// The target, the sampled images and the camera viewport share this side, so pixel x has its
// centre at clip x = (x + 0.5) / 64 * 2 - 1. The copy helper and the loops below depend on that
// match.
constexpr uint32_t kSize = 64;
// The first cohort word of each request and the number the winner is paired under. The refusal
// lines are expected to print it as frame=41, so a new value must also change those strings.
constexpr uint64_t kWinner = 41;

class NativeModelShadowTest : public testing::RendererFixture {
 protected:
  void SetUp() override {
    RendererFixture::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    Access::set_effect_option(*renderer_, 1);
    ASSERT_TRUE(renderer_->initialize_session(kSize, kSize, nullptr)) << log();
    // Two default draws are enough for admission, which refuses an empty list. They do not get a
    // shadow recorded: even the request that admit() accepts still ends in nullptr.
    draws_.resize(2);
  }

  // An image of `format` filled from `bytes` (one mip, kSize x kSize), in
  // the layout a shader reads it in.
  std::shared_ptr<ImageResource> image_of(VkFormat format, uint32_t aspect, uint32_t usage, const void* bytes,
                                          size_t size) {
    ImageDescription d;
    d.width = d.height = kSize;
    d.format = format;
    // The transfer bit is needed by the copy below and the sampled bit by the focus compute, so
    // callers name just the attachment usage.
    d.usage = usage | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    d.aspect = aspect;
    std::shared_ptr<ImageResource> image = renderer_->create_attachment_image(d, nullptr);
    EXPECT_NE(image, nullptr) << log();
    // The function returns a value, so it cannot use ASSERT, which needs a void return. It records
    // the failure and hands the null image to the caller.
    if (!image) return image;
    // `size` must cover the whole image, because the copy reads 64 * 64 texels: 16384 bytes for
    // D32 and 4096 for R8.
    auto staging = renderer_->allocate_buffer(static_cast<uint32_t>(size), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                              PrimitiveRenderer::BufferHostAccess::ReadWrite, false);
    std::memcpy(staging->mapped, bytes, size);
    // Opens a frame just when none is recording. The helper therefore works inside a frame the
    // test began and also from pair_winner(), whose test begins none.
    EXPECT_TRUE(renderer_->recording() || renderer_->begin_frame());
    renderer_->transition_image(image, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                VK_ACCESS_TRANSFER_WRITE_BIT);
    // The row length and image height stay zero, which in Vulkan means tightly packed rows. That
    // matches the vectors and arrays handed in.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {aspect, 0, 0, 1};
    copy.imageExtent = {kSize, kSize, 1};
    Access::api(*renderer_).vkCmdCopyBufferToImage(renderer_->active_command_buffer(), staging->handle, image->image,
                                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // The GPU reads the staging buffer after this function has returned and its own reference is
    // gone, so the frame has to hold one.
    renderer_->retain_in_frame(staging);
    return image;
  }

  // A request that passes every check up to the position variants.
  Request request() {
    Request r;
    r.draws = draws_;
    ir::EffectCamera& camera = r.camera.camera;
    camera.matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    camera.viewport[2] = camera.viewport[3] = static_cast<float>(kSize);
    camera.kind = 2;
    r.first_matrix = sun::view_at(2.0f, 1.0f, 3.0f);
    r.second_matrix = sun::perspective(0.1, 100.0);
    // The first word selects the depth winner by frame. The third must not be zero: one of the
    // refusal cases clears it and is turned away with the settings.
    r.cohort_words[0] = kWinner;
    r.cohort_words[1] = 5;
    r.cohort_words[2] = 6;
    r.triple[1] = 1.0f;  // the sun overhead
    r.triple[0] = 0.3f;
    // A middle value. The refusal test shows 2048 admitted, and 48 and 4096 refused.
    r.resolution = 512;
    // Accepted up to 10.0. At 10.01 the request passes the settings check but fails the later fit,
    // so it needs a paired winner to get that far.
    r.values[0] = 6.0f;   // far end of the focus slice
    r.values[1] = 0.01f;  // depth bias
    return r;
  }

  // The depth winner of frame kWinner over the current depth attachment.
  void pair_winner() {
    // An all-zero mask has no winning pixel, yet it satisfies the winner check, which looks at the
    // pairing and not at the pixels.
    const uint8_t none[kSize * kSize] = {};
    Access::pair_depth_winner(*renderer_, kWinner, renderer_->current_binding()->depth,
                              image_of(VK_FORMAT_R8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT,
                                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, none, sizeof(none)));
  }

  std::vector<ModelShadowDraw> draws_;
};

// The refusal counter is shared by all reasons and a line is written when it reaches 1, 2, 4 or 8.
// Eight refusals therefore leave four lines, and the numbers in the expected strings follow from
// the order of the cases.
TEST_F(NativeModelShadowTest, RefusalsNameTheirReasonAndAreLoggedAtPowersOfTwo) {
  ASSERT_TRUE(renderer_->current_binding() && renderer_->current_binding()->depth.valid());
  struct Case {
    const char* reason;
    void (*change)(Request&);
  };
  // Each case spoils one field of a valid request. The missing winner must stay eighth, since its
  // line is looked up as count=8; adding or moving a case shifts the counts.
  const Case cases[] = {
      {"camera/target/settings", [](Request& r) { r.resolution = 4096; }},
      {"camera/target/settings", [](Request& r) { r.values[1] = 0.0501f; }},
      {"camera/target/settings", [](Request& r) { r.resolution = 48; }},
      {"camera/target/settings", [](Request& r) { r.cohort_words[2] = 0; }},
      {"camera/target/settings", [](Request& r) { r.camera.camera.kind = 1; }},
      {"camera/target/settings", [](Request& r) { r.camera.camera.viewport[0] = 1.0f; }},
      {"camera/target/settings", [](Request& r) { r.draws = {}; }},
      {"current depth winner", [](Request&) {}},  // no winner yet
  };
  for (const Case& c : cases) {
    Request r = request();
    c.change(r);
    EXPECT_EQ(renderer_->record_native_model_shadow(r), nullptr) << c.reason;
  }
  const std::string text = log();
  EXPECT_EQ(testing::count_lines(text, "Native model shadow refused:"), 4u);
  for (const char* line : {"reason=camera/target/settings count=1 frame=41",
                           "reason=camera/target/settings count=2 frame=41",
                           "reason=camera/target/settings count=4 frame=41",
                           "reason=current depth winner count=8 frame=41"}) {
    EXPECT_EQ(testing::count_lines(text, line), 1u) << line;
  }
  // The third refusal is silent. The trailing blank keeps the pattern from matching a longer
  // number such as count=30.
  EXPECT_EQ(testing::count_lines(text, "count=3 "), 0u);
  EXPECT_EQ(Access::model_shadow(*renderer_)->refusals, 8u);

  // With the winner in place the slice fit decides.
  pair_winner();
  Request too_far = request();
  too_far.values[0] = 10.01f;
  EXPECT_EQ(renderer_->record_native_model_shadow(too_far), nullptr);
  Request another_winner = request();
  // Only frame 41 has a paired winner, so asking for 42 is refused although an image is there.
  // This is the tenth refusal, after the slice fit made the ninth.
  another_winner.cohort_words[0] = kWinner + 1;
  EXPECT_EQ(renderer_->record_native_model_shadow(another_winner), nullptr);
  // The edges of every range pass admission and reach the position variants.
  Request edges = request();
  edges.values[0] = 10.0f;
  edges.values[1] = 0.05f;
  edges.resolution = 2048;
  EXPECT_EQ(renderer_->record_native_model_shadow(edges), nullptr);
  // The eight cases, the far slice, the other winner and the edge request, which gets through
  // admission but is still counted as refused.
  EXPECT_EQ(Access::model_shadow(*renderer_)->refusals, 11u);
  const std::string after = log();
  EXPECT_EQ(testing::count_lines(after, "reason=near fit count=9 "), 0u);  // 9 is not a power of two
  ModelShadowRecord record{};
  float light[16];
  float warp[sun::kModelWarpValues];
  // The public call returns nullptr both for a request refused at admission and for one that fails
  // later. Asking the recorder directly tells the two apart for `edges` and `too_far`.
  Recorder recorder(*renderer_);
  EXPECT_TRUE(recorder.admit(edges, record, light, warp));
  EXPECT_EQ(record.identities[0], kWinner);
  EXPECT_EQ(std::memcmp(record.view, edges.first_matrix.data(), sizeof(record.view)), 0);
  EXPECT_FALSE(recorder.admit(too_far, record, light, warp));
  // pair_winner() left a frame open with its upload in it; it is submitted and finished before the
  // fixture goes away.
  renderer_->submit_and_wait();
}

// A storage counts as in use while someone outside the pool holds its shared pointer, so the test
// steers the pool just by keeping and dropping references.
TEST_F(NativeModelShadowTest, FourStoragesAtMostAndAFreeOneOfAnotherSizeGivesWay) {
  ASSERT_TRUE(renderer_->begin_frame());
  Recorder recorder(*renderer_);
  std::vector<std::shared_ptr<Storage>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(recorder.storage(32));
    ASSERT_NE(held.back(), nullptr) << log();
    EXPECT_EQ(held.back()->map->description.width, 32u);
    EXPECT_EQ(held.back()->uniforms->logical_bytes, 160u);
    EXPECT_EQ(held.back()->input->logical_bytes, 304u);
    // Eight 32-bit words, the same array the focus test reads back from this buffer.
    EXPECT_EQ(held.back()->bounds->logical_bytes, 32u);
  }
  EXPECT_EQ(recorder.storage(32), nullptr);  // all four held
  EXPECT_EQ(recorder.storage(64), nullptr);
  // A raw pointer, so that remembering the storage does not keep it in use. It is compared and
  // never dereferenced.
  const Storage* reused = held[1].get();
  held.erase(held.begin() + 1);
  // The returned reference ends with this statement, so the storage is free again when the next
  // request asks for another size.
  EXPECT_EQ(recorder.storage(32).get(), reused);
  // A change of map size: the free 32 storage gives way to a 64 one.
  const std::shared_ptr<Storage> larger = recorder.storage(64);
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(larger->map->description.width, 64u);
  // The 64 storage took the place of the free 32 one; the pool did not grow.
  EXPECT_EQ(Access::model_shadow(*renderer_)->storages.size(), 4u);
  renderer_->submit_and_wait();

  // The pool lets go of its storages even though the test still holds four of them. The GPU work
  // was waited for just before.
  renderer_->release_model_shadow_pool();
  EXPECT_TRUE(Access::model_shadow(*renderer_)->storages.empty());
  EXPECT_EQ(Access::model_shadow(*renderer_)->layout, nullptr);
}

TEST_F(NativeModelShadowTest, TheFocusMergesTheWinningPixelsAndFitsAFiniteWindowAroundThem) {
  // Depth rises across the target; the winner covers [12, 40) x [20, 30).
  std::vector<float> depth(kSize * kSize);
  std::vector<uint8_t> winners(kSize * kSize, 0);
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      // Runs from 0.25 at x = 0 to about 0.496 at x = 63, so every pixel has a valid depth
      // strictly between 0 and 1.
      depth[y * kSize + x] = 0.25f + static_cast<float>(x) / 256.0f;
      if (x >= 12 && x < 40 && y >= 20 && y < 30) winners[y * kSize + x] = 255;
    }
  }
  ASSERT_TRUE(renderer_->begin_frame());
  const std::shared_ptr<ImageResource> depth_image =
      image_of(VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
               depth.data(), depth.size() * sizeof(float));
  const std::shared_ptr<ImageResource> winner_image = image_of(
      VK_FORMAT_R8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, winners.data(), winners.size());
  ASSERT_TRUE(depth_image && winner_image);

  // The camera's inverse rows are the identity: a pixel's position is its
  // clip position. The light halves x and y and moves them.
  FocusInput input{};
  const float light[16] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1, 0, 0.1f, -0.2f, 0, 1};
  for (int row = 0; row < 4; ++row) {
    for (int k = 0; k < 4; ++k) {
      // `light` keeps its translation in elements 12 and 13, while the uniforms hold rows, so the
      // indices are swapped. Row 0 becomes (0.5, 0, 0, 0.1) and row 1 (0, 0.5, 0, -0.2).
      input.initial.light_rows[4 * row + k] = light[4 * k + row];
      input.initial.warp_rows[4 * row + k] = light[4 * k + row];
    }
  }
  input.initial.raster[0] = 1.0f;
  input.initial.raster[1] = -1.0f;
  input.initial.focus[0] = 512.0f;
  input.initial.focus[3] = 1.0f;
  input.camera.matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  input.camera.viewport[2] = input.camera.viewport[3] = static_cast<float>(kSize);
  input.camera.kind = 2;
  input.padding[0] = input.padding[1] = 0.005f * 0.5f;
  input.padding[2] = input.padding[3] = 0.02f * 0.5f;

  Recorder recorder(*renderer_);
  const std::shared_ptr<Storage> storage = recorder.storage(32);
  ASSERT_NE(storage, nullptr) << log();
  const ImageSlice depth_slice{depth_image, 0, 0};
  // The same storage, input and images go to both calls, bind() first, since focus() works on the
  // storage that bind() has set up.
  recorder.bind(*storage, input, depth_slice, winner_image);
  recorder.focus(*storage, input.camera, depth_slice, winner_image);
  // The result buffers are read through their mapped pointers below, which is meaningful once the
  // GPU has finished.
  renderer_->submit_and_wait();

  // The host's light-space extent of the winning pixels.
  float low[2] = {INFINITY, INFINITY}, high[2] = {-INFINITY, -INFINITY};
  uint32_t count = 0;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      if (winners[y * kSize + x] == 0) continue;
      // Pixel centres, with y negated because row 0 is the top. Pixel (12, 20) gives clip
      // (-0.609375, 0.359375), which the light maps to (-0.2046875, -0.0203125).
      const float clip[2] = {(x + 0.5f) / kSize * 2.0f - 1.0f, -((y + 0.5f) / kSize * 2.0f - 1.0f)};
      const float mapped[2] = {0.5f * clip[0] + 0.1f, 0.5f * clip[1] - 0.2f};
      for (int k = 0; k < 2; ++k) {
        low[k] = std::min(low[k], mapped[k]);
        high[k] = std::max(high[k], mapped[k]);
      }
      ++count;
    }
  }
  uint32_t bounds[8];
  std::memcpy(bounds, storage->bounds->mapped, sizeof(bounds));
  // The fifth word counts the winning pixels, 28 * 10 = 280 here. The first four hold the minimum
  // and maximum as integers, which sun::unordered turns back into floats.
  EXPECT_EQ(bounds[4], count);
  EXPECT_NEAR(sun::unordered(bounds[0]), low[0], 1e-5);
  EXPECT_NEAR(sun::unordered(bounds[1]), low[1], 1e-5);
  EXPECT_NEAR(sun::unordered(bounds[2]), high[0], 1e-5);
  EXPECT_NEAR(sun::unordered(bounds[3]), high[1], 1e-5);

  ModelUniforms result;
  std::memcpy(&result, storage->uniforms->mapped, sizeof(result));
  const float* all = reinterpret_cast<const float*>(&result);
  // Walks the whole block as floats, so a division by an empty extent in any row would show up
  // with its index.
  for (size_t i = 0; i < sizeof(result) / sizeof(float); ++i) EXPECT_TRUE(std::isfinite(all[i])) << i;
  EXPECT_EQ(result.focus[0], 512.0f);
  EXPECT_EQ(std::memcmp(result.raster, input.initial.raster, sizeof(result.raster)), 0);
  // The refined window holds every winning pixel, the wider extent nearly
  // filling it.
  float widest = 0.0f;
  for (float corner_x : {low[0], high[0]}) {
    for (float corner_y : {low[1], high[1]}) {
      // Back to the pixel's position, then through the refined rows.
      const float position[4] = {(corner_x - 0.1f) / 0.5f, (corner_y + 0.2f) / 0.5f, 0.5f, 1.0f};
      for (int row = 0; row < 2; ++row) {
        float value = 0.0f;
        for (int k = 0; k < 4; ++k) value += result.light_rows[4 * row + k] * position[k];
        EXPECT_LE(std::fabs(value), 1.0f);
        widest = std::max(widest, std::fabs(value));
      }
    }
  }
  // Together with the limit of 1 above, this bounds the fit from both sides: the padding may leave
  // a small margin, but a window far too wide fails.
  EXPECT_GT(widest, 0.9f);

  // Without winning pixels the fit keeps the host's uniforms.
  std::fill(winners.begin(), winners.end(), uint8_t{0});
  ASSERT_TRUE(renderer_->begin_frame());
  const std::shared_ptr<ImageResource> no_winner = image_of(
      VK_FORMAT_R8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, winners.data(), winners.size());
  // The storage still holds the refined uniforms of the first run, so finding the initial bytes
  // afterwards shows that they were written again and then left alone.
  recorder.bind(*storage, input, depth_slice, no_winner);
  recorder.focus(*storage, input.camera, depth_slice, no_winner);
  renderer_->submit_and_wait();
  std::memcpy(&result, storage->uniforms->mapped, sizeof(result));
  EXPECT_EQ(std::memcmp(&result, &input.initial, sizeof(result)), 0);
  std::memcpy(bounds, storage->bounds->mapped, sizeof(bounds));
  EXPECT_EQ(bounds[4], 0u);
}

}  // namespace
}  // namespace vorla::vk
