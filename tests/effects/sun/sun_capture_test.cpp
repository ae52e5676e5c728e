// The sun caster capture on a probe session on the machine's Vulkan driver,
// checked through the diagnostic depth readback: the depths come back as
// floats, so the capture is checked with values rather than pictures.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/effects/sun/sun_capture.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using Batch = PrimitiveRenderer::DepthDiagnosticBatch;
using testing::count_lines;

constexpr uint32_t kSize = 64;

Matrix8 identity() {
  Matrix8 m;
  m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
  return m;
}

class SunCaptureTest : public testing::RendererFixture {
 protected:
  void SetUp() override {
    RendererFixture::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    Access::set_effect_option(*renderer_, 1);
    ASSERT_TRUE(renderer_->initialize_session(kSize, kSize, nullptr)) << log();
  }

  std::shared_ptr<PrimitiveRenderer::Buffer> buffer_of(const void* data, size_t bytes) {
    auto buffer = renderer_->create_resident_buffer(static_cast<uint32_t>(bytes), PrimitiveRenderer::kMaxBufferBytes);
    EXPECT_NE(buffer, nullptr);
    std::memcpy(buffer->mapped, data, bytes);
    return buffer;
  }

  // A square of half-size 0.5 at clip depth `depth` as a triangle list,
  // wound one way, seen through the identity matrix.
  Batch square(float depth) {
    const float positions[] = {-0.5f, -0.5f, depth, 0.5f, -0.5f, depth, 0.5f, 0.5f, depth, -0.5f, 0.5f, depth};
    const uint16_t indices[] = {0, 1, 2, 0, 2, 3};
    Batch b;
    b.vertex_buffer = buffer_of(positions, sizeof(positions));
    b.index_buffer = buffer_of(indices, sizeof(indices));
    b.vertex_identity_b = 1;
    b.index_identity_b = 2;
    b.vertex_identity_a = 3;
    b.index_identity_a = 4;
    b.source = 5;
    b.stride = 12;
    b.index_count = 6;
    b.poses = {identity()};
    return b;
  }

  float at(const std::vector<float>& depth, uint32_t x, uint32_t y) const { return depth.at(y * kSize + x); }

  std::vector<float> read(const std::vector<Batch>& batches) {
    std::vector<float> depth;
    EXPECT_TRUE(renderer_->read_sun_diagnostic_depth(batches, identity(), kSize, kSize, depth, nullptr)) << log();
    return depth;
  }

  std::string refusal(const std::vector<Batch>& batches) {
    std::vector<float> depth;
    EXPECT_FALSE(renderer_->read_sun_diagnostic_depth(batches, identity(), kSize, kSize, depth, nullptr));
    const std::string text = log();
    const size_t at = text.rfind("Sun geometry refused: ");
    if (at == std::string::npos) return "";
    const size_t end = text.find(';', at);
    return text.substr(at + 22, end - at - 22);
  }
};

TEST_F(SunCaptureTest, SquareAtAKnownDepthReadsBackItsDepth) {
  const std::vector<float> depth = read({square(0.25f)});
  ASSERT_EQ(depth.size(), kSize * kSize);
  EXPECT_NEAR(at(depth, 32, 32), 0.25f, 1e-6);
  EXPECT_NEAR(at(depth, 20, 44), 0.25f, 1e-6);
  EXPECT_EQ(at(depth, 2, 2), 1.0f);
  EXPECT_EQ(at(depth, 60, 32), 1.0f);
  EXPECT_EQ(count_lines(log(), "Sun diagnostic depth: size=64x64 batches=1 receiver_planes=0"), 1u);
}

TEST_F(SunCaptureTest, CullModesDropOneWindingEach) {
  Batch front = square(0.25f);
  front.cull = 2;
  Batch back = square(0.25f);
  back.cull = 3;
  const float culled_front = at(read({front}), 32, 32);
  const float culled_back = at(read({back}), 32, 32);
  EXPECT_NE(culled_front, culled_back);
  EXPECT_TRUE((culled_front == 1.0f) != (culled_back == 1.0f));
}

TEST_F(SunCaptureTest, AdmissionRefusalsAreSilentAndKeepTheTargets) {
  ASSERT_TRUE(renderer_->begin_frame());
  const auto binding = Access::current_binding(*renderer_);
  std::vector<float> depth;
  const std::vector<Batch> batches{square(0.25f)};
  EXPECT_FALSE(renderer_->read_sun_diagnostic_depth(batches, identity(), 4097, 16, depth, nullptr));
  PrimitiveRenderer::SunCaptureRequest request;
  request.width = request.height = 16;
  PrimitiveRenderer::SunDepthImages images;
  EXPECT_FALSE(renderer_->record_sun_geometry(request, images));  // no views, no batches, no target
  EXPECT_EQ(Access::current_binding(*renderer_), binding);
  EXPECT_EQ(Access::target_width(*renderer_), kSize);
  EXPECT_EQ(count_lines(log(), "Sun geometry refused"), 0u);
  EXPECT_EQ(images.depth, nullptr);
}

TEST_F(SunCaptureTest, BatchChecksFailTheCaptureWithTheirMessage) {
  Batch window = square(0.25f);
  window.windows = {{0, 4}};
  window.index_count = 4;
  EXPECT_EQ(refusal({window}), "Sun diagnostic source window");

  Batch short_count = square(0.25f);
  short_count.windows = {{0, 3}, {3, 3}};
  short_count.index_count = 5;
  EXPECT_EQ(refusal({short_count}), "Sun diagnostic source count");

  Batch past_end = square(0.25f);
  const uint16_t indices[] = {0, 1, 2, 0, 2, 4};  // vertex 4 does not exist
  past_end.index_buffer = buffer_of(indices, sizeof(indices));
  past_end.index_identity_b = 0;  // unknown identity: proven directly
  EXPECT_EQ(refusal({past_end}), "Sun diagnostic vertex fetch range");

  Batch clips = square(0.25f);
  clips.poses.resize(3, identity());
  clips.native_clips.resize(2, identity());
  EXPECT_EQ(refusal({clips}), "Sun native clip count");
  // The ordinary targets are back after every refusal.
  EXPECT_EQ(Access::target_width(*renderer_), kSize);
}

TEST_F(SunCaptureTest, JoinedStripWindowsGiveTheSameDepths) {
  // Two strips of one quad each, at different depths, as windows of one list.
  const float positions[] = {-0.9f, -0.9f, 0.3f, -0.1f, -0.9f, 0.3f, -0.9f, -0.1f, 0.3f, -0.1f, -0.1f, 0.3f,
                             0.1f,  0.1f,  0.6f, 0.9f,  0.1f,  0.6f, 0.1f,  0.9f,  0.6f, 0.9f,  0.9f,  0.6f};
  const uint16_t indices[] = {0, 1, 2, 3, 4, 5, 6, 7};
  Batch joined = square(0.0f);
  joined.vertex_buffer = buffer_of(positions, sizeof(positions));
  joined.index_buffer = buffer_of(indices, sizeof(indices));
  joined.topology = 5;
  joined.windows = {{0, 4}, {4, 4}};
  joined.index_count = 8;
  Batch first = joined;
  first.windows.clear();
  first.index_count = 4;
  Batch second = first;
  second.first_index = 4;
  second.source = 6;
  const std::vector<float> together = read({joined});
  const std::vector<float> apart = read({first, second});
  EXPECT_EQ(together, apart);
  // The caster flips y: clip y below 0 lands in the lower half of the image.
  EXPECT_NEAR(at(together, 16, 48), 0.3f, 1e-6);
  EXPECT_NEAR(at(together, 48, 16), 0.6f, 1e-6);
  EXPECT_EQ(at(together, 16, 16), 1.0f);
}

}  // namespace
}  // namespace vorla::vk
