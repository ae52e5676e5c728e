// The sun caster capture on a probe session on the machine's Vulkan driver,
// checked through the diagnostic depth readback: the depths come back as
// floats, so the capture is checked with values rather than pictures.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "runtime/effects/sun/sun_capture.h"
#include "runtime/effects/sun/sun_map_pool.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using Batch = PrimitiveRenderer::DepthDiagnosticBatch;
using testing::count_lines;

// Width and height of both the session and most captures. The square from -0.5 to 0.5 covers
// texels 16 to 47, and a target width of kSize after a capture shows that the normal targets are
// back.
constexpr uint32_t kSize = 64;

// Sets only the diagonal and relies on Matrix8 starting out as zeros. Elements 12 to 14 hold the
// translation, which the tests below edit.
Matrix8 identity() {
  Matrix8 m;
  m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
  return m;
}

// Builds batches in resident buffers and reads them back as depths. The helpers that read also
// check the outcome: read and read_receiver expect success, refusal expects failure and returns
// the logged reason.
class SunCaptureTest : public testing::RendererFixture {
 protected:
  void SetUp() override {
    RendererFixture::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    // With this option at 0 every capture is refused, so it has to be on for the tests.
    Access::set_effect_option(*renderer_, 1);
    ASSERT_TRUE(renderer_->initialize_session(kSize, kSize, nullptr)) << log();
    ASSERT_NE(renderer_->session_id(), 0u);
  }

  // Copies the data through the mapped pointer and leaves the content generation unset; sources
  // built this way stay out of the proof cache until known_generation is called.
  std::shared_ptr<PrimitiveRenderer::Buffer> buffer_of(const void* data, size_t bytes) {
    auto buffer = renderer_->create_resident_buffer(static_cast<uint32_t>(bytes), PrimitiveRenderer::kMaxBufferBytes);
    EXPECT_NE(buffer, nullptr);
    std::memcpy(buffer->mapped, data, bytes);
    return buffer;
  }

  // A square of half-size 0.5 at clip depth `depth` as a triangle list,
  // seen through the identity matrix: counter-clockwise in the map (whose
  // rows run down, as a Direct3D target's do), or clockwise when `clockwise`.
  Batch square(float depth, bool clockwise = false) {
    const float positions[] = {-0.5f, -0.5f, depth, 0.5f, -0.5f, depth, 0.5f, 0.5f, depth, -0.5f, 0.5f, depth};
    const uint16_t counter_clockwise_indices[] = {0, 1, 2, 0, 2, 3};
    const uint16_t clockwise_indices[] = {0, 2, 1, 0, 3, 2};
    const uint16_t* indices = clockwise ? clockwise_indices : counter_clockwise_indices;
    Batch b;
    b.vertex_buffer = buffer_of(positions, sizeof(positions));
    // `indices` is a pointer here, so the size has to come from one of the arrays; both have six
    // entries.
    b.index_buffer = buffer_of(indices, sizeof(counter_clockwise_indices));
    // Every square carries the same identities and source number whatever its depth or winding. A
    // test that compares two different squares gives one of them another source.
    b.vertex_identity_b = 1;
    b.index_identity_b = 2;
    b.vertex_identity_a = 3;
    b.index_identity_a = 4;
    b.source = 5;
    b.stride = 12;
    b.index_count = 6;
    // One pose draws one instance.
    b.poses = {identity()};
    return b;
  }

  // A square of half-size 0.5 at depth `depth` with an alpha coordinate of
  // (0.5, 0.5) behind every position: 20-byte vertices.
  Batch textured_square(float depth, const std::shared_ptr<ImageResource>& alpha) {
    // Takes the indices, identities and pose from the plain square; only the vertices and what
    // describes them are replaced.
    Batch b = square(depth);
    std::vector<float> vertices;
    const float xy[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
    for (const auto& p : xy) vertices.insert(vertices.end(), {p[0], p[1], depth, 0.5f, 0.5f});
    b.vertex_buffer = buffer_of(vertices.data(), vertices.size() * sizeof(float));
    // Three position floats and two coordinate floats make 20 bytes, with the coordinate starting
    // after the first 12.
    b.stride = 20;
    b.uv_offset = 12;
    b.alpha_image = alpha;
    b.alpha_scales = {1.0f};
    return b;
  }

  // A 1x1 half-float texture whose alpha is `alpha`, cleared in the frame
  // that is recording, so the capture that follows in it samples exactly
  // that value.
  std::shared_ptr<ImageResource> alpha_texture(float alpha) {
    // The clear needs an open command buffer. A frame that is already recording is kept, so
    // several textures can share it.
    if (!renderer_->recording()) {
      EXPECT_TRUE(renderer_->begin_frame());
    }
    ImageDescription d;
    d.width = d.height = 1;
    d.format = VK_FORMAT_R16G16B16A16_SFLOAT;
    d.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    std::shared_ptr<ImageResource> image = renderer_->create_attachment_image(d, nullptr);
    EXPECT_NE(image, nullptr);
    // A Vulkan clear needs the image in a transfer or general layout, so this transition has to be
    // recorded before it.
    renderer_->transition_image(image, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                VK_ACCESS_TRANSFER_WRITE_BIT);
    VkClearColorValue value{};
    // The colour channels stay zero from the value initialisation; the alpha test depends on alpha
    // alone.
    value.float32[3] = alpha;
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    api().vkCmdClearColorImage(Access::active_frame(*renderer_).command, image->image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
    return image;
  }

  // A quad strip at depth 0.25 whose corner normals lean outwards, as on a
  // dome: the flat triangles lie below the smooth surface.
  Batch curved_strip(float distance) {
    const float positions[] = {-0.5f, -0.5f, 0.25f, 0.5f, -0.5f, 0.25f, -0.5f, 0.5f, 0.25f, 0.5f, 0.5f, 0.25f};
    // The normals repeat the positions and are not unit length: each is 0.75 long, so the first
    // corner's direction is (-2/3, -2/3, 1/3).
    const float normals[] = {-0.5f, -0.5f, 0.25f, 0.5f, -0.5f, 0.25f, -0.5f, 0.5f, 0.25f, 0.5f, 0.5f, 0.25f};
    const uint16_t indices[] = {0, 1, 2, 3};
    // Supplies the identities, source, stride and pose. The depth passed does not matter, because
    // both buffers are replaced below.
    Batch b = square(0.0f);
    b.vertex_buffer = buffer_of(positions, sizeof(positions));
    b.index_buffer = buffer_of(indices, sizeof(indices));
    // As a strip, four indices give two triangles.
    b.topology = 5;
    b.index_count = 4;
    b.normal_source = buffer_of(normals, sizeof(normals));
    b.normal_identity = 11;
    b.normal_stride = 12;
    // The upper limit on the length of the correction, not a fixed length.
    b.correction_distance = distance;
    return b;
  }

  std::vector<float> read_receiver(const std::vector<Batch>& batches, PrimitiveRenderer::SunReceiverReadback& out) {
    std::vector<float> depth;
    // Without this request the corrections come back empty even for a batch that has normals.
    out.want_correction = true;
    EXPECT_TRUE(renderer_->read_sun_diagnostic_depth(batches, identity(), kSize, kSize, depth, &out)) << log();
    return depth;
  }

  // Gives the batch's buffers a content generation, which admits their
  // source to the session's proof cache.
  static void known_generation(Batch& b) {
    // The cache rejects a key in which a generation is zero, so both buffers need one.
    b.vertex_buffer->generation = 1;
    b.index_buffer->generation = 1;
  }

  PrimitiveRenderer::SunState& sun_state() {
    // A reference to the renderer's own slot: a state created here is the one that later captures
    // use. That lets a test set a flag or hold the counters before the first capture.
    std::shared_ptr<PrimitiveRenderer::SunState>& state = Access::sun_state_slot(*renderer_);
    if (!state) state = std::make_shared<PrimitiveRenderer::SunState>();
    return *state;
  }

  // Rows run from the top down, and vector::at throws on a texel outside the image.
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
    // The log grows through the whole test, so the search runs from the end to find the latest
    // refusal.
    const size_t at = text.rfind("Sun geometry refused: ");
    if (at == std::string::npos) return "";
    const size_t end = text.find(';', at);
    // 22 is the length of the searched prefix, so the result is the text between it and the
    // semicolon, such as "Sun sampler budget".
    return text.substr(at + 22, end - at - 22);
  }
};

TEST_F(SunCaptureTest, SquareAtAKnownDepthReadsBackItsDepth) {
  const std::vector<float> depth = read({square(0.25f)});
  ASSERT_EQ(depth.size(), kSize * kSize);
  EXPECT_NEAR(at(depth, 32, 32), 0.25f, 1e-6);
  EXPECT_NEAR(at(depth, 20, 44), 0.25f, 1e-6);
  // Texels outside the square keep the clear depth, which is exactly 1.
  EXPECT_EQ(at(depth, 2, 2), 1.0f);
  EXPECT_EQ(at(depth, 60, 32), 1.0f);
  EXPECT_EQ(count_lines(log(), "Sun diagnostic depth: size=64x64 batches=1 receiver_planes=0"), 1u);
}

// The Direct3D 8 cull modes: 2 drops clockwise triangles, 3
// counter-clockwise ones, 1 neither. A dropped square leaves the clear depth.
TEST_F(SunCaptureTest, CullModesDropOneWindingEach) {
  const struct {
    uint32_t cull;
    bool clockwise_kept;
    bool counter_clockwise_kept;
  } cases[] = {{1, true, true}, {2, false, true}, {3, true, false}};
  for (const auto& c : cases) {
    // Each mode is tried with both windings. A mode that dropped everything or nothing would fail
    // one of the two.
    for (const bool clockwise : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "cull " << c.cull << (clockwise ? " clockwise" : " counter-clockwise"));
      Batch b = square(0.25f, clockwise);
      b.cull = c.cull;
      const bool kept = clockwise ? c.clockwise_kept : c.counter_clockwise_kept;
      EXPECT_NEAR(at(read({b}), 32, 32), kept ? 0.25f : 1.0f, 1e-6f);
    }
  }
}

TEST_F(SunCaptureTest, AdmissionRefusalsAreSilentAndKeepTheTargets) {
  renderer_->set_frame_timing_enabled(true);
  ASSERT_TRUE(renderer_->begin_frame());
  // Recorded before any refusal, to show later that the frame's normal targets were left bound.
  const auto binding = Access::current_binding(*renderer_);
  std::vector<float> depth;
  const std::vector<Batch> batches{square(0.25f)};
  // This refusal is counted by the diagnostic and never reaches the capture itself: captures_begun
  // below holds only the two direct calls.
  EXPECT_FALSE(renderer_->read_sun_diagnostic_depth(batches, identity(), 4097, 16, depth, nullptr));
  PrimitiveRenderer::SunCaptureRequest request;
  request.width = request.height = 16;
  PrimitiveRenderer::SunDepthImages images;
  EXPECT_FALSE(renderer_->record_sun_geometry(request, images));  // no views, no batches, no target
  EXPECT_EQ(images.depth, nullptr);
  // The request is now complete apart from the correction flag, which is what the second refusal
  // tests.
  request.batches = batches;
  request.receiver_correction = true;  // without receiver planes
  EXPECT_FALSE(renderer_->record_sun_geometry(request, images));
  EXPECT_EQ(Access::current_binding(*renderer_), binding);
  EXPECT_EQ(Access::target_width(*renderer_), kSize);
  EXPECT_EQ(count_lines(log(), "Sun geometry refused"), 0u);
  // A reference to the live row, so the count after the last refusal can be read through it
  // without another lookup.
  const timing::LedgerRow& row = renderer_->frame_timing_row(renderer_->frame_serial());
  EXPECT_EQ(row.sun_diagnostic.captures_failed, 1u);
  EXPECT_EQ(row.sun_capture.captures_begun, 2u);
  EXPECT_EQ(row.sun_capture.captures_failed, 2u);
  EXPECT_EQ(row.sun_capture.captures_succeeded, 0u);
  // With the sun effect off every capture is refused.
  Access::set_effect_option(*renderer_, 0);
  EXPECT_FALSE(renderer_->read_sun_diagnostic_depth(batches, identity(), 16, 16, depth, nullptr));
  EXPECT_EQ(row.sun_diagnostic.captures_failed, 2u);
}

TEST_F(SunCaptureTest, BatchChecksFailTheCaptureWithTheirMessage) {
  Batch window = square(0.25f);
  window.windows = {{0, 4}};
  // Matches the window's length, so the count check passes and the failure is about four indices
  // not forming whole triangles.
  window.index_count = 4;
  EXPECT_EQ(refusal({window}), "Sun diagnostic source window");

  Batch short_count = square(0.25f);
  // The windows hold 3 + 3 = 6 indices, while the batch claims 5.
  short_count.windows = {{0, 3}, {3, 3}};
  short_count.index_count = 5;
  EXPECT_EQ(refusal({short_count}), "Sun diagnostic source count");

  Batch past_end = square(0.25f);
  const uint16_t indices[] = {0, 1, 2, 0, 2, 4};  // vertex 4 does not exist
  past_end.index_buffer = buffer_of(indices, sizeof(indices));
  past_end.index_identity_b = 0;  // unknown identity: proven directly
  EXPECT_EQ(refusal({past_end}), "Sun diagnostic vertex fetch range");

  // Coordinates must stay below a million in magnitude.
  const float huge[] = {-0.5f, -0.5f, 0.25f, 1000000.0f, -0.5f, 0.25f, 0.5f, 0.5f, 0.25f, -0.5f, 0.5f, 0.25f};
  Batch far_out = square(0.25f);
  far_out.vertex_buffer = buffer_of(huge, sizeof(huge));
  EXPECT_EQ(refusal({far_out}), "Sun diagnostic invalid local position");
  // Floats near a million are 1/16 apart, so 999999.9 is stored as 999999.875 and stays below the
  // limit.
  const float large[] = {-0.5f, -0.5f, 0.25f, 999999.9f, -0.5f, 0.25f, 0.5f, 0.5f, 0.25f, -0.5f, 0.5f, 0.25f};
  far_out.vertex_buffer = buffer_of(large, sizeof(large));
  // Only acceptance matters here; read itself expects the capture to succeed.
  read({far_out});

  Batch clips = square(0.25f);
  // Native clips have to come one per pose, and here three poses meet two clips.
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
  // Each window is a first index and a count, and starts a new strip. Drawn as a single strip of
  // eight, the list would also give triangles 2 3 4 and 3 4 5, which bridge the two quads.
  joined.windows = {{0, 4}, {4, 4}};
  joined.index_count = 8;
  Batch first = joined;
  // Without windows the batch is described by first_index and index_count alone.
  first.windows.clear();
  first.index_count = 4;
  Batch second = first;
  second.first_index = 4;
  second.source = 6;
  const std::vector<float> together = read({joined});
  const std::vector<float> apart = read({first, second});
  // Compared exactly: both ways draw the same triangles from the same vertices.
  EXPECT_EQ(together, apart);
  // The caster flips y: clip y below 0 lands in the lower half of the image.
  EXPECT_NEAR(at(together, 16, 48), 0.3f, 1e-6);
  EXPECT_NEAR(at(together, 48, 16), 0.6f, 1e-6);
  // Clip (-0.5, 0.5) lies in neither quad. A bridging triangle or a missing flip could show up in
  // these samples.
  EXPECT_EQ(at(together, 16, 16), 1.0f);
}


TEST_F(SunCaptureTest, AlphaTestComparesTheGamesEightBitValues) {
  struct Case {
    uint32_t conversion;
    float sampled;
    float reference;
    uint32_t function;
    bool drawn;
  };
  // 0.5 in twelve-bit fixed point is 127, below the reference 128 of 0.5;
  // 1.0 rounded to sixteen bits is 255, equal to the reference of 1.0.
  const Case cases[] = {
      {0, 0.5f, 0.5f, 5, false},
      {0, 0.5f, 0.5f, 7, false},
      {1, 1.0f, 1.0f, 7, true},
      {1, 1.0f, 1.0f, 5, false},
  };
  // Direct3D function 5 is greater and 7 is greater or equal. A sample of 127 against 128 fails
  // both, while 255 against 255 passes only 7, so the pairs check both the rounding and the
  // comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "conversion " << c.conversion << " function " << c.function);
    // The texture's clear opens the frame, and the read that follows captures in it. Each case
    // therefore makes its own texture right before its read.
    Batch b = textured_square(0.25f, alpha_texture(c.sampled));
    b.alpha_conversion = c.conversion;
    b.alpha_reference = c.reference;
    b.alpha_function = c.function;
    const std::vector<float> depth = read({b});
    ASSERT_EQ(depth.size(), kSize * kSize);
    EXPECT_EQ(at(depth, 32, 32), c.drawn ? 0.25f : 1.0f);
  }
}

TEST_F(SunCaptureTest, TheSamplerBudgetOfAPassIs256Keys) {
  const std::shared_ptr<ImageResource> alpha = alpha_texture(1.0f);
  std::vector<Batch> batches;
  // One batch more than the budget, so that the last key is the one that does not fit.
  for (uint32_t i = 0; i < 257; ++i) {
    Batch b = textured_square(0.25f, alpha);
    b.alpha_function = 7;
    // Steps of 1/1024 are exact in a float, so no two batches end up with the same bias.
    b.alpha_sampler.lod_bias = static_cast<float>(i) / 1024.0f;  // a distinct key per batch
    batches.push_back(b);
  }
  EXPECT_EQ(refusal(batches), "Sun sampler budget");
  batches.pop_back();
  // Clears a new texture for the second capture, since the first one's clear was recorded for the
  // refused read. Every batch then has to point at the new image.
  const std::shared_ptr<ImageResource> again = alpha_texture(1.0f);
  for (Batch& b : batches) b.alpha_image = again;
  EXPECT_NEAR(at(read(batches), 32, 32), 0.25f, 1e-6);
}

// Repeats the bend on the CPU and draws the result as a plain square. The two images must agree at
// every texel.
TEST_F(SunCaptureTest, BentInstanceLandsWhereTheBendPutsItsVertices) {
  const sun::BendParameters bend{0.3f, -0.1f, 2.0f, 0.0f};
  const float local[4][3] = {{-0.25f, -0.25f, 0.5f}, {0.25f, -0.25f, 0.5f}, {0.25f, 0.25f, 0.5f}, {-0.25f, 0.25f, 0.5f}};
  std::vector<float> plain;
  std::vector<float> bent_on_cpu;
  for (const auto& p : local) {
    plain.insert(plain.end(), {p[0], p[1], p[2]});
    // Heights below zero count as zero. At z = 0.5, t is 0.5 * 2 + 0 = 1, so q is 1 and each
    // corner moves by (0.3, -0.1) before it is rescaled.
    const float t = std::max(p[2], 0.0f) * bend.height_scale + bend.offset;
    const float q = t * t * t * t - bend.offset;
    const float b[3] = {p[0] + bend.direction_x * q, p[1] + bend.direction_y * q, p[2]};
    // Restores the vertex's distance from the local origin, so a bend turns it and does not
    // stretch it. Corner (0.25, -0.25, 0.5) moves to (0.55, -0.35, 0.5) and is scaled by about
    // 0.745 to (0.41, -0.26, 0.37).
    const float scale = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) /
                        std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    bent_on_cpu.insert(bent_on_cpu.end(), {b[0] * scale, b[1] * scale, b[2] * scale});
  }
  Batch bent = square(0.0f);
  bent.vertex_buffer = buffer_of(plain.data(), plain.size() * sizeof(float));
  bent.bends = {bend};
  Batch expected = square(0.0f);
  expected.vertex_buffer = buffer_of(bent_on_cpu.data(), bent_on_cpu.size() * sizeof(float));
  expected.source = 6;
  const std::vector<float> drawn = read({bent});
  const std::vector<float> reference = read({expected});
  ASSERT_EQ(drawn.size(), reference.size());
  for (size_t i = 0; i < drawn.size(); ++i) ASSERT_NEAR(drawn[i], reference[i], 1e-5) << "texel " << i;
  // The bend moved the square: its unbent centre is empty now.
  EXPECT_EQ(at(drawn, 26, 38), 1.0f);
  EXPECT_LT(at(drawn, 44, 38), 1.0f);
}

TEST_F(SunCaptureTest, NativeClipReplacesPoseAndView) {
  Matrix8 shifted = identity();
  shifted.m[12] = 0.3f;
  shifted.m[13] = 0.2f;
  Matrix8 far_away = identity();
  // A pose that would throw the square far outside the map; whatever is drawn must come from the
  // native clip.
  far_away.m[12] = 100.0f;
  Batch clipped = square(0.25f);
  clipped.poses = {far_away};
  clipped.native_clips = {shifted};
  Batch placed = square(0.25f);
  placed.poses = {shifted};
  placed.source = 6;
  const std::vector<float> drawn = read({clipped});
  // The view is the identity, so the same matrix used as a pose has to give exactly the same
  // image.
  EXPECT_EQ(drawn, read({placed}));
  // The shifted square spans x from -0.2 to 0.8 and y from -0.3 to 0.7; this texel is near (0.58,
  // 0.36).
  EXPECT_NEAR(at(drawn, 50, 20), 0.25f, 1e-6);
  EXPECT_EQ(at(drawn, 14, 44), 1.0f);
}

TEST_F(SunCaptureTest, ClippedBatchesOfOneCaptureShareAThousandAndTwentyFourSets) {
  ASSERT_TRUE(renderer_->begin_frame());
  Batch clipped = square(0.25f);
  clipped.native_clips = {identity()};
  // The copies share their buffers, so the number of clipped batches is what differs between the
  // two captures.
  std::vector<Batch> batches(1025, clipped);
  PrimitiveRenderer::SunCaptureRequest request;
  request.batches = batches;
  request.matrix = identity();
  request.width = request.height = 16;
  request.sources_proven = true;
  request.unbounded = true;
  PrimitiveRenderer::SunDepthImages images;
  EXPECT_FALSE(renderer_->record_sun_geometry(request, images));
  EXPECT_EQ(count_lines(log(), "Sun geometry refused: Sun native clip set; normal targets restored"), 1u);
  // The refused capture must not use up the allowance of the next one: all 1024 fit again within
  // the same frame.
  request.batches = std::span<const Batch>(batches).first(1024);
  EXPECT_TRUE(renderer_->record_sun_geometry(request, images)) << log();
  renderer_->submit_and_wait();
}

TEST_F(SunCaptureTest, ReceiverPlanesHoldTheirNormalAndDistanceFromTheLocalOrigin) {
  Matrix8 view = identity();
  view.m[12] = 0.1f;
  view.m[13] = 0.2f;
  view.m[14] = -0.5f;
  // The view adds -0.5 to the z of 0.75. Planes are given in world space, so they use 0.75, while
  // the depth image holds 0.25.
  const std::vector<Batch> batches{square(0.75f)};  // clip depth 0.25
  PrimitiveRenderer::SunReceiverReadback receiver;
  std::vector<float> depth;
  ASSERT_TRUE(renderer_->read_sun_diagnostic_depth(batches, view, kSize, kSize, depth, &receiver)) << log();
  // The world point that the view puts at the clip-space origin.
  EXPECT_NEAR(receiver.origin[0], -0.1f, 1e-6);
  EXPECT_NEAR(receiver.origin[1], -0.2f, 1e-6);
  EXPECT_NEAR(receiver.origin[2], 0.5f, 1e-6);
  ASSERT_EQ(receiver.planes.size(), 4u * kSize * kSize);
  // The caller did not ask for corrections.
  EXPECT_TRUE(receiver.corrections.empty());
  // Four floats per texel: the normal, then the distance. Texel (32, 25) is near clip (0.02, 0.2),
  // inside the shifted square.
  const float* plane = &receiver.planes[4 * (25 * kSize + 32)];
  EXPECT_NEAR(at(depth, 32, 25), 0.25f, 1e-6);
  EXPECT_NEAR(plane[0], 0.0f, 1e-6);
  EXPECT_NEAR(plane[1], 0.0f, 1e-6);
  // Either facing of the normal is accepted, and the distance below follows its sign.
  EXPECT_NEAR(std::fabs(plane[2]), 1.0f, 1e-6);
  // Points on the plane satisfy n . (p - origin) + d = 0. With a normal z of 1, d is -(0.75 - 0.5)
  // = -0.25.
  EXPECT_NEAR(plane[3], -plane[2] * (0.75f - receiver.origin[2]), 1e-6);
  const float* outside = &receiver.planes[4 * (2 * kSize + 2)];
  // Texels without a caster have an all-zero plane, which no real normal can produce.
  EXPECT_EQ(std::vector<float>(outside, outside + 4), std::vector<float>(4, 0.0f));
  EXPECT_EQ(count_lines(log(), "Sun diagnostic depth: size=64x64 batches=1 receiver_planes=1"), 1u);
}

// The offset of the smooth surface above the flat triangle of the strip's
// first triangle at texel (x, y), as the caster computes it.
std::array<double, 3> dome_offset(uint32_t x, uint32_t y) {
  // Turns the texel's centre into clip coordinates: x = 24 gives 24.5 / 32 - 1 = -0.234.
  const double px = (x + 0.5) / 32.0 - 1.0;
  const double py = 1.0 - (y + 0.5) / 32.0;  // the caster flips y
  // The weights of the three corners. The triangle's legs have length 1, so two of the weights are
  // just the distances from its first corner. They add up to 1.
  const double w[3] = {1.0 - (px + 0.5) - (py + 0.5), px + 0.5, py + 0.5};
  const double corners[3][2] = {{-0.5, -0.5}, {0.5, -0.5}, {-0.5, 0.5}};
  const double relative[2] = {px + 0.5, py + 0.5};
  std::array<double, 3> offset{};
  for (int i = 0; i < 3; ++i) {
    // Divides by the normal's length of 0.75 to make it a unit vector.
    const double n[3] = {corners[i][0] / 0.75, corners[i][1] / 0.75, 0.25 / 0.75};
    // The signed distance of the point from the corner's tangent plane. Its z term is left out
    // because the triangle is flat in z.
    const double along = (relative[0] - (corners[i][0] + 0.5)) * n[0] + (relative[1] - (corners[i][1] + 0.5)) * n[1];
    // Only a point behind the tangent plane is lifted; one in front of it adds nothing. Corner 0
    // gives about -0.333 at texel (24, 40).
    const double inward = std::min(0.0, along);
    // Subtracting a negative distance pushes the point out along the normal, in proportion to the
    // corner's weight. At texel (24, 40) the three corners add up to about (-0.104, -0.118,
    // 0.166).
    for (int c = 0; c < 3; ++c) offset[c] -= w[i] * inward * n[c];
  }
  return offset;
}

TEST_F(SunCaptureTest, CurvedStripCorrectionFollowsItsNormalsAndIsShortenedToTheDistance) {
  const uint32_t x = 24, y = 40;  // inside the strip's first triangle
  const std::array<double, 3> expected = dome_offset(x, y);
  const double length = std::sqrt(expected[0] * expected[0] + expected[1] * expected[1] + expected[2] * expected[2]);
  // The second case limits the length to 0.01 and would shorten nothing if the offset were not
  // longer than that.
  ASSERT_GT(length, 0.01);
  struct Case {
    float distance;
    double scale;  // of the expected offset
  };
  // The offset here is about 0.229 long. A limit of 1 leaves it alone, and a limit of 0.01 scales
  // it by about 0.044 while keeping its direction.
  const Case cases[] = {{1.0f, 1.0}, {0.01f, 0.01 / length}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    PrimitiveRenderer::SunReceiverReadback receiver;
    const std::vector<float> depth = read_receiver({curved_strip(c.distance)}, receiver);
    ASSERT_EQ(receiver.corrections.size(), 4u * kSize * kSize);
    EXPECT_NEAR(at(depth, x, y), 0.25f, 1e-6);
    const float* correction = &receiver.corrections[4 * (y * kSize + x)];
    // Half floats hold about three decimal digits.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(correction[i], expected[i] * c.scale, 2e-3 * c.scale) << i;
    // The fourth value is 1 where a correction was written and 0 where there is none, so a zero
    // offset can be told from no correction.
    EXPECT_EQ(correction[3], 1.0f);
    const float* outside = &receiver.corrections[4 * (2 * kSize + 2)];
    EXPECT_EQ(std::vector<float>(outside, outside + 4), std::vector<float>(4, 0.0f));
  }
  EXPECT_EQ(sun_state().counters.correction_meshes_used, 2u);
  EXPECT_EQ(sun_state().counters.correction_meshes_reused, 0u);
  // The same source keeps its mesh when its pass comes round again.
  const std::vector<Batch> again{curved_strip(0.5f)};
  PrimitiveRenderer::SunReceiverReadback receiver;
  // One read more than there are slots, so the last one returns to the pass of the first and finds
  // its mesh there.
  for (uint32_t slot = 0; slot <= renderer_->slot_count(); ++slot) read_receiver(again, receiver);
  EXPECT_EQ(sun_state().counters.correction_meshes_reused, 1u);
  // A reused mesh also counts as used: 2 from the cases above plus slot_count() + 1 from the loop.
  EXPECT_EQ(sun_state().counters.correction_meshes_used, 3u + renderer_->slot_count());
}

TEST_F(SunCaptureTest, BatchesThatCannotBeCorrectedDrawTheirPlanesOnly) {
  // An affine pose is required: element 3 makes it projective.
  Batch projective = curved_strip(0.5f);
  // Leaves the depth almost unchanged but makes w depend on x, which is enough to rule out a
  // correction.
  projective.poses[0].m[3] = 0.001f;
  PrimitiveRenderer::SunReceiverReadback receiver;
  read_receiver({projective}, receiver);
  // The image was still attached because correction had been asked for; the refused batch just
  // writes nothing to it.
  ASSERT_EQ(receiver.corrections.size(), 4u * kSize * kSize);
  EXPECT_TRUE(std::all_of(receiver.corrections.begin(), receiver.corrections.end(), [](float v) { return v == 0; }));
  EXPECT_EQ(sun_state().counters.correction_refusals, 1u);
  EXPECT_EQ(sun_state().counters.correction_meshes_used, 0u);

  // With every batch bent nothing asks for correction at all.
  Batch bent = curved_strip(0.5f);
  bent.bends = {sun::BendParameters{0.0f, 0.0f, 0.0f, 1.0f}};
  read_receiver({bent}, receiver);
  // The same receiver is passed in again, so this also shows that the corrections of the earlier
  // read were cleared.
  EXPECT_TRUE(receiver.corrections.empty());
  EXPECT_EQ(receiver.planes.size(), 4u * kSize * kSize);
}

TEST_F(SunCaptureTest, MissingCorrectionImageKeepsTheGeometricPlanes) {
  // Has to be set before the first capture, which sun_state allows by creating the state itself.
  sun_state().refuse_correction_image_for_testing = true;
  PrimitiveRenderer::SunReceiverReadback receiver;
  // read_receiver expects success: losing the optional image must not fail the capture.
  const std::vector<float> depth = read_receiver({curved_strip(0.5f)}, receiver);
  EXPECT_NEAR(at(depth, 24, 40), 0.25f, 1e-6);
  EXPECT_TRUE(receiver.corrections.empty());
  EXPECT_EQ(receiver.planes.size(), 4u * kSize * kSize);
  EXPECT_EQ(count_lines(log(), "Sun optional receiver correction attachment unavailable; geometric shadows retained"),
            1u);
}

TEST_F(SunCaptureTest, ReadbackBufferHoldsEveryRequestedImage) {
  const std::vector<Batch> batches{square(0.25f)};
  std::vector<float> depth;
  ASSERT_TRUE(renderer_->read_sun_diagnostic_depth(batches, identity(), 256, 256, depth, nullptr)) << log();
  // One 4-byte depth for each of the 256 * 256 texels.
  EXPECT_EQ(Access::readback_bytes(*renderer_), 262144u);
  PrimitiveRenderer::SunReceiverReadback receiver;
  receiver.want_correction = true;
  const std::vector<Batch> curved{curved_strip(0.5f)};
  ASSERT_TRUE(renderer_->read_sun_diagnostic_depth(curved, identity(), 256, 256, depth, &receiver)) << log();
  // 28 bytes per texel: 4 for depth, 16 for the plane's four floats and 8 for the correction's
  // four half floats. 65536 * 28 = 1835008.
  EXPECT_EQ(Access::readback_bytes(*renderer_), 1835008u);
  // The half floats are widened on the way out, so there is one float per channel.
  EXPECT_EQ(receiver.corrections.size(), 4u * 256 * 256);
}

TEST_F(SunCaptureTest, SourceMemoHoldsAcrossFramesWithoutACacheLookup) {
  std::vector<Batch> batches{square(0.25f)};
  known_generation(batches[0]);
  // A reference to the live counters, so each check below sees the reads made so far.
  const PrimitiveRenderer::SunState::SourceCounters& counters = sun_state().counters;
  // Each frame slot has its own pass: the first round proves through the cache.
  const uint32_t slots = renderer_->slot_count();
  for (uint32_t slot = 0; slot < slots; ++slot) read(batches);
  EXPECT_EQ(counters.memo_hits, 0u);
  // The first pass proves the source and stores it; each other pass has no memo yet but finds the
  // record. With two slots that is one miss and one hit.
  EXPECT_EQ(counters.cache_misses, 1u);
  EXPECT_EQ(counters.cache_hits, slots - 1);
  // Back in the first pass, whose memo now answers. The sum below stays the same, so the cache was
  // not asked.
  read(batches);
  EXPECT_EQ(counters.memo_hits, 1u);
  EXPECT_EQ(counters.cache_misses + counters.cache_hits, slots);
  EXPECT_EQ(counters.direct_validations, 0u);
}

TEST_F(SunCaptureTest, MemoOfAnUnknownGenerationHoldsOnlyForTheSameBuffer) {
  // Generation 0 keeps a source out of the cache: every miss proves directly.
  const std::vector<Batch> batches{square(0.25f)};
  const PrimitiveRenderer::SunState::SourceCounters& counters = sun_state().counters;
  const uint32_t slots = renderer_->slot_count();
  for (uint32_t slot = 0; slot <= slots; ++slot) read(batches);
  EXPECT_EQ(counters.memo_hits, 1u);
  EXPECT_EQ(counters.direct_validations, slots);
  std::vector<Batch> copied = batches;
  // Same bytes, same identities, another buffer. With no generation to vouch for the contents, the
  // memo must not carry over.
  copied[0].vertex_buffer = buffer_of(batches[0].vertex_buffer->mapped, batches[0].vertex_buffer->logical_bytes);
  for (uint32_t slot = 0; slot < slots; ++slot) read(copied);
  EXPECT_EQ(counters.memo_hits, 1u);
  EXPECT_EQ(counters.direct_validations, 2 * slots);
  // Each pass has now proven the new buffer, so the memo holds again.
  read(copied);
  EXPECT_EQ(counters.memo_hits, 2u);
  EXPECT_EQ(counters.cache_misses + counters.cache_hits, 0u);
}

TEST_F(SunCaptureTest, CachePressureSwitchesTheRestOfTheCaptureToDirectProof) {
  // The real cache, with room for two proofs only.
  sun_state().source_cache =
      std::make_shared<sun::SunSourceProofCache>(2, sun::SunSourceProofCache::kMaxBytes, &sun::hash_source_proof_key);
  const PrimitiveRenderer::SunState::SourceCounters& counters = sun_state().counters;
  uint64_t source = 100;
  auto fresh_batches = [&] {
    std::vector<Batch> batches(5, square(0.25f));
    known_generation(batches[0]);
    for (Batch& b : batches) {
      b.vertex_buffer = batches[0].vertex_buffer;
      b.index_buffer = batches[0].index_buffer;
      // A new source number for every batch gives a new key, so no batch can hit an earlier record
      // although all of them share the same bytes.
      b.source = ++source;
    }
    return batches;
  };
  // Two batches fill the cache. The third misses as well and is refused, because records still in
  // use keep their charge even when evicted. The fourth and fifth skip the cache, which makes
  // three misses and one refusal.
  read(fresh_batches());
  EXPECT_EQ(counters.cache_misses, 3u);
  EXPECT_EQ(counters.cache_pressure_refusals, 1u);
  EXPECT_EQ(counters.direct_validations, 3u);  // the refused batch and the two after it
  EXPECT_EQ(count_lines(log(), "Sun source proof cache pressure: session="), 1u);
  // Repeats captures until five refusals are reached. The bound of eight stops the loop if they
  // never come, and the assertion below then reports it.
  for (int capture = 0; capture < 8 && counters.cache_pressure_refusals < 5; ++capture) read(fresh_batches());
  ASSERT_EQ(counters.cache_pressure_refusals, 5u);
  // A line is logged when the count of refusals is a power of two, so the third and fifth are
  // silent.
  EXPECT_EQ(count_lines(log(), "Sun source proof cache pressure: session="), 3u);  // 1, 2 and 4
  EXPECT_EQ(count_lines(log(), "refusals=3;"), 0u);
}

TEST_F(SunCaptureTest, NinthCaptureOfAFrameExceedsThePassBudget) {
  ASSERT_TRUE(renderer_->begin_frame());
  const auto binding = Access::current_binding(*renderer_);
  const std::vector<Batch> batches{square(0.25f)};
  PrimitiveRenderer::SunCaptureRequest request;
  request.batches = batches;
  request.matrix = identity();
  request.width = request.height = 16;
  PrimitiveRenderer::SunDepthImages images;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(renderer_->record_sun_geometry(request, images)) << log();
  EXPECT_FALSE(renderer_->record_sun_geometry(request, images));
  // The eighth capture had filled this in; the refusal must not leave the old image behind.
  EXPECT_EQ(images.depth, nullptr);
  EXPECT_EQ(count_lines(log(), "Sun geometry refused: Sun geometry pass budget; normal targets restored"), 1u);
  EXPECT_EQ(Access::current_binding(*renderer_), binding);
  EXPECT_EQ(Access::target_width(*renderer_), kSize);
  // The draws after it land in the restored targets.
  PrimitiveRenderer::ClearRequest clear;
  clear.flags = 2;
  clear.rectangles.push_back({0, 0, static_cast<int32_t>(kSize), static_cast<int32_t>(kSize)});
  // Shows that the frame can still record into its normal targets after the refusal, and that
  // doing so does not change the binding.
  EXPECT_TRUE(renderer_->clear(clear));
  EXPECT_EQ(Access::current_binding(*renderer_), binding);
  renderer_->submit_and_wait();
}

TEST_F(SunCaptureTest, CaptureOfTheSameSizeAndFlagsAllocatesNothing) {
  const std::vector<Batch> batches{square(0.25f)};
  // Each slot's pass has attachments of its own, so the first round allocates once per slot.
  for (uint32_t slot = 0; slot < renderer_->slot_count(); ++slot) read(batches);
  const size_t allocations = count_lines(log(), "Sun cached attachment allocation: planes=0 size=64x64");
  EXPECT_EQ(allocations, renderer_->slot_count());
  read(batches);
  read(batches);
  // Searches without the size, so that an allocation of any other kind or size would be counted
  // too.
  EXPECT_EQ(count_lines(log(), "Sun cached attachment allocation:"), allocations);
}

TEST_F(SunCaptureTest, ViewsMustNotOverlapAndEmptyViewsNeedATarget) {
  ASSERT_TRUE(renderer_->begin_frame());
  ImageDescription d;
  d.width = d.height = 32;
  d.format = VK_FORMAT_D32_SFLOAT;
  d.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
  // Transfer source is needed because the depths are read back at the end.
  d.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  const std::shared_ptr<ImageResource> target = renderer_->create_attachment_image(d, nullptr);
  ASSERT_NE(target, nullptr);
  using View = PrimitiveRenderer::SunGeometryView;
  const std::vector<Batch> batches{square(0.25f)};
  // A view refers to its batches and a rectangle given as x, y, width and height. This one covers
  // columns 0 to 15.
  const View left{batches, identity(), 0, 0, 16, 16};
  struct Case {
    const char* name;
    std::vector<View> views;
    bool planes;
    bool accepted;
  };
  // A second view at x = 16 starts one past the last column of `left`, while one at 15 shares a
  // column with it. With planes, the second view sits at (16, 16) and overlaps nothing, so the
  // flag alone causes the refusal. From 17 a width of 16 ends at 33, past the 32.
  const Case cases[] = {
      {"sharing an edge", {left, View{batches, identity(), 16, 0, 16, 16}}, false, true},
      {"overlapping by one pixel", {left, View{batches, identity(), 15, 0, 16, 16}}, false, false},
      {"five views", std::vector<View>(5, View{batches, identity(), 0, 0, 1, 1}), false, false},
      {"two views with planes", {left, View{batches, identity(), 16, 16, 16, 16}}, true, false},
      {"outside the target", {View{batches, identity(), 17, 0, 16, 16}}, false, false},
  };
  const size_t lines = count_lines(log(), "Sun geometry refused");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrimitiveRenderer::SunCaptureRequest request;
    request.width = request.height = 32;
    request.views = c.views;
    request.receiver_planes = c.planes;
    // Requests with planes bring no target of their own.
    request.target = c.planes ? nullptr : target;
    PrimitiveRenderer::SunDepthImages images;
    EXPECT_EQ(renderer_->record_sun_geometry(request, images), c.accepted) << log();
  }
  EXPECT_EQ(count_lines(log(), "Sun geometry refused"), lines);  // refusals are silent

  // A view without casters clears its target and draws nothing.
  PrimitiveRenderer::SunCaptureRequest request;
  request.width = request.height = 32;
  const View empty{{}, identity(), 0, 0, 32, 32};
  // The span points at the local view, which has to live until the capture has been recorded.
  request.views = {&empty, 1};
  request.target = target;
  PrimitiveRenderer::SunDepthImages images;
  ASSERT_TRUE(renderer_->record_sun_geometry(request, images)) << log();
  // A capture into the caller's target hands back that same image and not a cached one.
  EXPECT_EQ(images.depth, target);
  const std::vector<float> depth = PrimitiveRenderer::SunMapContext::read_depth_for_testing(*renderer_, target);
  ASSERT_EQ(depth.size(), 32u * 32u);
  // Every texel is at the clear depth, so the view was cleared although it had nothing to draw.
  EXPECT_TRUE(std::all_of(depth.begin(), depth.end(), [](float v) { return v == 1.0f; }));
}

}  // namespace
}  // namespace vorla::vk
