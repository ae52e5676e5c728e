// The native receiver surface and the legacy receiver sidecar on a probe
// session on the machine's Vulkan driver with the native receiver option:
// scopes, invalidation, exhaustion, surfaces and their checks, the sidecar
// ring, and the normal a receiver draw writes, read back as values.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/effects/sun/native_receiver_surface.h"
#include "runtime/effects/sun/sun_math.h"
#include "runtime/vk/receiver_uniforms.h"
#include "runtime/vk/shader23_resources.h"
#include "tests/vk/renderer_test_fixture.h"
#include "tests/vk/shader23_test_programs.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using Request = PrimitiveRenderer::ReceiverRequest;
using Surface = PrimitiveRenderer::NativeReceiverSurface;
using testing::count_lines;

constexpr uint32_t kSize = 16;
constexpr uint64_t kIdentity = 0x5150;
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr const char* kInvalidated = "Native receiver surface invalidated: reason=unsupported legacy depth winner";

// The receiver camera of the probe scene: the draw's clip space moved by
// (3, -2, 5), a viewport over the whole target and the clip bias of its
// half-pixel offset.
ir::ReceiverCamera scene_camera() {
  ir::ReceiverCamera camera;
  camera.camera.matrix = {1, 0, 0, 3, 0, 1, 0, -2, 0, 0, 1, 5, 0, 0, 0, 1};
  camera.camera.viewport[2] = camera.camera.viewport[3] = static_cast<float>(kSize);
  camera.camera.offsets[0] = camera.camera.offsets[1] = 1.0f / static_cast<float>(kSize);
  camera.camera.kind = 2;
  camera.identity = 9;
  return camera;
}

receiver::ShaderReceiverUniforms uniforms_of(const ir::EffectCamera& camera) {
  receiver::ShaderReceiverUniforms uniforms;
  static_cast<ir::EffectCamera&>(uniforms) = camera;
  return uniforms;
}

// A fixed-function draw whose positions are clip coordinates, white.
Constants clip_constants() {
  Constants constants;
  init_fixed_function_constants(constants);
  constants.state.viewport[2] = constants.state.viewport[3] = static_cast<float>(kSize);
  for (int i = 0; i < 4; ++i) constants.state.transform[i * 5] = 1.0f;
  TextureStageWords& stage0 = constants.fixed.stages[0];
  stage0.color[0] = stage0.alpha[0] = 2;  // select argument 1: the diffuse colour
  constants.fixed.stages[1].color[0] = constants.fixed.stages[1].alpha[0] = 1;
  return constants;
}

DrawStateA depth_state() {
  DrawStateA state;
  state.depth_enable = 1;
  state.depth_write_enable = 1;
  return state;
}

class NativeReceiverTest : public testing::RendererFixture {
 protected:
  void SetUp() override {
    RendererFixture::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    // The option counts only when set before the device exists.
    // The process's first renderer session is numbered 0, which no scope
    // request may name: a throwaway renderer takes it.
    static const bool first_session_spent = [] {
      std::make_unique<PrimitiveRenderer>()->initialize_session(kSize, kSize, nullptr);
      return true;
    }();
    ASSERT_TRUE(first_session_spent);
    renderer_->set_native_receiver_enabled(true);
    ASSERT_TRUE(renderer_->initialize_session(kSize, kSize, nullptr)) << log();
    ASSERT_NE(renderer_->session_id(), 0u);
    ASSERT_TRUE(begin()) << log();
    color_ = image(VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT,
                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    depth_ = image(VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT,
                   VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    // The tilted plane z = 0.5 + x / 4 over the middle of the target.
    std::vector<float> plane;
    for (auto [x, y] : {std::array{-0.5f, -0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f},
                        {-0.5f, 0.5f}})
      plane.insert(plane.end(), {x, y, 0.5f + 0.25f * x});
    plane_ = renderer_->create_resident_buffer(static_cast<uint32_t>(plane.size() * sizeof(float)),
                                               PrimitiveRenderer::kMaxBufferBytes);
    ASSERT_NE(plane_, nullptr);
    std::memcpy(plane_->mapped, plane.data(), plane.size() * sizeof(float));
  }

  bool begin() {
    if (!renderer_->begin_frame()) return false;
    return renderer_->bind_textures({}, {}, nullptr, 0);
  }

  std::shared_ptr<ImageResource> image(VkFormat format, uint32_t aspect, uint32_t usage) {
    ImageDescription d;
    d.width = d.height = kSize;
    d.format = format;
    d.aspect = aspect;
    d.usage = usage;
    std::shared_ptr<ImageResource> made = renderer_->create_image(d, false, nullptr);
    EXPECT_NE(made, nullptr);
    return made;
  }

  bool receiver_targets(bool auxiliary) {
    return renderer_->change_native_receiver_attachments({color_, 0, 0}, {depth_, 0, 0}, auxiliary);
  }

  Request request() const {
    Request r;
    r.session = renderer_->session_id();
    r.receiver_request_id = 77;
    r.depth_identity[0] = r.depth_identity[1] = depth_->id;
    r.width = r.height = kSize;
    r.samples = 1;
    r.format = VK_FORMAT_D32_SFLOAT;
    return r;
  }

  bool open(const Request& r, const ir::ReceiverCamera& camera = scene_camera(), uint64_t identity = kIdentity) {
    return renderer_->open_native_receiver_scope(r, camera, view_, identity);
  }

  // Receiver targets, an open scope and cleared receiver images: a surface.
  void open_surface(bool auxiliary = false) {
    ASSERT_TRUE(receiver_targets(auxiliary)) << log();
    ASSERT_TRUE(open(request())) << log();
    ASSERT_TRUE(renderer_->invalidate_receiver_auxiliary()) << log();
    ASSERT_NE(renderer_->receiver_surface_identity(), 0u);
  }

  bool clear_targets() {
    PrimitiveRenderer::ClearRequest clear;
    clear.flags = 3;
    clear.rectangles.push_back({0, 0, static_cast<int32_t>(kSize), static_cast<int32_t>(kSize)});
    return renderer_->clear(clear);
  }

  bool draw_plane(const receiver::ShaderReceiverUniforms* uniforms, const Constants& constants = clip_constants(),
                  const DrawStateA& state = depth_state()) {
    return renderer_->draw_buffer(plane_, 12, 0x002, 4, 6, 0, nullptr, 0, 0, constants, state, std::nullopt, 0,
                                  uniforms);
  }

  PrimitiveRenderer::NativeReceiverScope& scope() { return *Access::receiver_scope(*renderer_); }
  const PrimitiveRenderer::ReceiverStaging& staging(bool auxiliary = false) {
    return Access::active_frame(*renderer_).receiver_staging[auxiliary ? 1 : 0];
  }
  std::shared_ptr<AttachmentBinding> binding() const { return Access::current_binding(*renderer_); }

  ImagePixels download(const std::shared_ptr<ImageResource>& target) {
    ImagePixels pixels;
    EXPECT_TRUE(renderer_->download_image({target, 0, 0}, pixels)) << log();
    EXPECT_TRUE(begin()) << log();
    return pixels;
  }

  std::shared_ptr<ImageResource> color_;
  std::shared_ptr<ImageResource> depth_;
  std::shared_ptr<PrimitiveRenderer::Buffer> plane_;
  std::array<float, 16> view_ = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

TEST_F(NativeReceiverTest, AScopeOpensOnlyForTheCurrentDepthAttachment) {
  ASSERT_TRUE(receiver_targets(false)) << log();
  EXPECT_FALSE(open(request(), scene_camera(), 0));
  EXPECT_FALSE(Access::receiver_scope_open(*renderer_)) << "an identity of 0 changes nothing";

  struct Case {
    const char* name;
    void (*change)(Request&);
  };
  const Case cases[] = {
      {"first depth identity word", [](Request& r) { ++r.depth_identity[0]; }},
      {"second depth identity word", [](Request& r) { ++r.depth_identity[1]; }},
      {"level", [](Request& r) { r.level = 1; }},
      {"layer", [](Request& r) { r.layer = 1; }},
      {"width", [](Request& r) { ++r.width; }},
      {"height", [](Request& r) { --r.height; }},
      {"sample count", [](Request& r) { r.samples = 4; }},
      {"format", [](Request& r) { r.format = VK_FORMAT_D24_UNORM_S8_UINT; }},
      {"session", [](Request& r) { ++r.session; }},
      {"request id 0", [](Request& r) { r.receiver_request_id = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = request();
    c.change(r);
    EXPECT_FALSE(open(r));
  }
  ir::ReceiverCamera effect = scene_camera();
  effect.camera.kind = 1;
  EXPECT_FALSE(open(request(), effect));
  std::array<float, 16> infinite_view = view_;
  infinite_view[3] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(renderer_->open_native_receiver_scope(request(), scene_camera(), infinite_view, kIdentity));
  EXPECT_FALSE(Access::receiver_scope_open(*renderer_));

  // A camera the receiver rules refuse opens a scope that stays invalid.
  ir::ReceiverCamera outside = scene_camera();
  outside.camera.viewport[0] = 1.0f;
  EXPECT_FALSE(open(request(), outside));
  ASSERT_TRUE(Access::receiver_scope_open(*renderer_));
  EXPECT_EQ(scope().scope_serial, 1u);
  EXPECT_FALSE(renderer_->receiver_surface_current());

  ASSERT_TRUE(open(request())) << log();
  EXPECT_EQ(scope().scope_serial, 2u);
  EXPECT_TRUE(renderer_->receiver_surface_current());
  EXPECT_EQ(renderer_->receiver_surface_identity(), 0u) << "the receiver images are not cleared yet";
  EXPECT_EQ(renderer_->create_native_receiver_surface(), nullptr);
  ASSERT_TRUE(renderer_->invalidate_receiver_auxiliary()) << log();
  EXPECT_EQ(renderer_->receiver_surface_identity(), 2u);
  EXPECT_FALSE(renderer_->invalidate_receiver_auxiliary()) << "already cleared";
  for (const char* line : {"Native receiver scope:", "Native receiver auxiliary invalidation:",
                           "Native receiver surface invalidated:", "Native receiver fallback:"})
    EXPECT_EQ(count_lines(log(), line), 0u) << "refusals write nothing\n" << log();
}

TEST_F(NativeReceiverTest, APlaneDrawWritesItsWorldNormalAndTheSameColour) {
  ASSERT_NO_FATAL_FAILURE(open_surface());
  ASSERT_TRUE(clear_targets()) << log();
  const receiver::ShaderReceiverUniforms uniforms = uniforms_of(scene_camera().camera);
  ASSERT_TRUE(draw_plane(&uniforms)) << log();
  EXPECT_EQ(staging().last_kind, 2u) << "the scope's camera is admitted";
  EXPECT_EQ(scope().depth_write_count, 1u);
  EXPECT_EQ(renderer_->receiver_surface_identity(), scope().scope_serial) << "the draw kept the surface whole";
  const std::shared_ptr<ImageResource> normal_target = binding()->geometry;
  ASSERT_NE(normal_target, nullptr);

  // The same draw into plain targets, without receiver uniforms.
  const auto plain_color = image(VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT,
                                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  const auto plain_depth = image(VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT,
                                 VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  ASSERT_TRUE(renderer_->select_attachments({plain_color, 0, 0}, {plain_depth, 0, 0})) << log();
  ASSERT_TRUE(clear_targets()) << log();
  ASSERT_TRUE(draw_plane(nullptr)) << log();

  const ImagePixels normals = download(normal_target);
  ASSERT_EQ(normals.bytes.size(), size_t{kSize} * kSize * 8);
  // Seen along +z, the plane z = 0.5 + x / 4 faces the camera with
  // (1/4, 0, -1), normalised; the translation of the camera plays no part.
  const float length = std::sqrt(1.0625f);
  const float expected[3] = {0.25f / length, 0.0f, -1.0f / length};
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      SCOPED_TRACE(::testing::Message() << "texel " << x << "," << y);
      uint16_t half[4];
      std::memcpy(half, normals.bytes.data() + (size_t{y} * normals.row_pitch) + x * 8, sizeof(half));
      float value[4];
      for (int c = 0; c < 4; ++c) value[c] = sun::half_to_float(half[c]);
      const bool inside = x >= 5 && x <= 10 && y >= 5 && y <= 10;
      const bool outside = x <= 2 || x >= 13 || y <= 2 || y >= 13;
      if (inside) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(value[c], expected[c], 1e-3) << c;
        EXPECT_GT(value[3], 0.5f);
        EXPECT_LT(value[3], 1.5f);
      } else if (outside) {
        for (int c = 0; c < 4; ++c) EXPECT_EQ(value[c], 0.0f) << c;
      }
    }
  }
  EXPECT_EQ(download(color_).bytes, download(plain_color).bytes);
}

TEST_F(NativeReceiverTest, BesideAnAuxiliaryTargetTheDrawCarriesItsObjectNormalThroughTheRows) {
  ASSERT_NO_FATAL_FAILURE(open_surface(true));
  ASSERT_TRUE(clear_targets()) << log();
  // The plane again, with an object normal of (0, 0, -1) at every corner.
  std::vector<float> vertices;
  const auto* positions = static_cast<const float*>(plane_->mapped);
  for (int v = 0; v < 6; ++v)
    vertices.insert(vertices.end(), {positions[3 * v], positions[3 * v + 1], positions[3 * v + 2], 0.0f, 0.0f, -1.0f});
  const auto buffer = renderer_->create_resident_buffer(static_cast<uint32_t>(vertices.size() * sizeof(float)),
                                                        PrimitiveRenderer::kMaxBufferBytes);
  ASSERT_NE(buffer, nullptr);
  std::memcpy(buffer->mapped, vertices.data(), vertices.size() * sizeof(float));
  Constants constants = clip_constants();
  constants.state.flags[0] |= kDrawUsesNormal;
  const receiver::ShaderReceiverUniforms uniforms = uniforms_of(scene_camera().camera);
  ASSERT_TRUE(renderer_->draw_buffer(buffer, 24, 0x012, 4, 6, 0, nullptr, 0, 0, constants, depth_state(),
                                     std::nullopt, 0, &uniforms))
      << log();
  EXPECT_EQ(staging(true).last_kind, 2u);
  EXPECT_TRUE(staging(true).rows_valid) << "the draw supplies normals";
  EXPECT_EQ(renderer_->receiver_surface_identity(), scope().scope_serial) << log();

  // The camera moves the draw's clip space without turning it: the rows are
  // the identity, and the auxiliary texel holds n / 2 + 1/2 = (1/2, 1/2, 0)
  // with a tag of 1 in its two alpha bits.
  const ImagePixels auxiliary = download(binding()->authored);
  ASSERT_EQ(auxiliary.bytes.size(), size_t{kSize} * kSize * 4);
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      SCOPED_TRACE(::testing::Message() << "texel " << x << "," << y);
      uint32_t packed = 0;
      std::memcpy(&packed, auxiliary.bytes.data() + size_t{y} * auxiliary.row_pitch + x * 4, sizeof(packed));
      const uint32_t channels[4] = {packed & 0x3FFu, (packed >> 10) & 0x3FFu, (packed >> 20) & 0x3FFu, packed >> 30};
      if (x >= 5 && x <= 10 && y >= 5 && y <= 10) {
        EXPECT_NEAR(channels[0], 511.5, 1.0);
        EXPECT_NEAR(channels[1], 511.5, 1.0);
        EXPECT_EQ(channels[2], 0u);
        EXPECT_EQ(channels[3], 3u);
      } else if (x <= 2 || x >= 13 || y <= 2 || y >= 13) {
        EXPECT_EQ(packed, 0u);
      }
    }
  }
}

TEST_F(NativeReceiverTest, ADepthDrawWithoutTheSidecarInvalidatesTheSurfaceUntilANewScope) {
  ASSERT_NO_FATAL_FAILURE(open_surface());
  const uint64_t first = renderer_->receiver_surface_identity();
  ASSERT_TRUE(draw_plane(nullptr)) << log();
  EXPECT_EQ(count_lines(log(), kInvalidated), 1u) << log();
  EXPECT_EQ(binding()->geometry, nullptr) << "the draw went into the plain binding";
  EXPECT_EQ(binding()->color.image, color_);
  EXPECT_EQ(renderer_->receiver_surface_identity(), 0u);
  EXPECT_EQ(renderer_->create_native_receiver_surface(), nullptr);
  ASSERT_TRUE(draw_plane(nullptr)) << log();
  EXPECT_EQ(count_lines(log(), kInvalidated), 1u) << "no receiver targets left to drop";

  ASSERT_NO_FATAL_FAILURE(open_surface());
  EXPECT_EQ(renderer_->receiver_surface_identity(), first + 1);

  // A depth draw counted while the slot's sidecar wrote no record in this
  // frame leaves the scope without a whole surface.
  ASSERT_EQ(staging().last_kind, 0u);
  renderer_->count_receiver_draw(depth_state());
  EXPECT_FALSE(scope().auxiliary_valid);
  EXPECT_EQ(renderer_->receiver_surface_identity(), 0u);
  EXPECT_EQ(renderer_->create_native_receiver_surface(), nullptr);
}

TEST_F(NativeReceiverTest, AShaderModelTwoDepthDrawWithoutReceiverOutputsEndsTheSurface) {
  namespace tokens = vorla::shader::testing;
  const auto program = renderer_->create_shader_program23_words(tokens::pass_through_vertex().tokens(),
                                                                tokens::colour_pixel().tokens(), {});
  ASSERT_TRUE(program) << log();
  // One triangle in the register form: v0 position, v1 colour.
  std::vector<uint8_t> registers(3 * 256);
  const float corners[3][4] = {{-1, -1, 0.5f, 1}, {3, -1, 0.5f, 1}, {-1, 3, 0.5f, 1}};
  for (int i = 0; i < 3; ++i) std::memcpy(&registers[i * 256], corners[i], sizeof(corners[i]));
  PrimitiveRenderer::ShaderGeometry23 geometry;
  geometry.streams[0] = {renderer_->create_resident_buffer(static_cast<uint32_t>(registers.size()), 0), 256, 0};
  ASSERT_TRUE(geometry.streams[0].buffer);
  std::memcpy(geometry.streams[0].buffer->mapped, registers.data(), registers.size());
  geometry.count = 3;
  shader::ShaderUniforms23 vertex_uniforms;
  shader::ShaderUniforms23 pixel_uniforms;
  const float clip[4] = {1.0f, -1.0f, 0.0f, 0.0f};
  std::memcpy(vertex_uniforms.clip_scale_bias, clip, sizeof(clip));
  DrawStateA state = depth_state();
  Shader23DrawRequest draw;
  draw.geometry = &geometry;
  draw.program = program;
  draw.vertex_uniforms = &vertex_uniforms;
  draw.pixel_uniforms = &pixel_uniforms;
  draw.viewport = {0, 0, kSize, kSize};
  draw.state = &state;
  draw.textures = renderer_->create_shader_textures23({});
  ASSERT_TRUE(draw.textures);

  constexpr const char* kLinked = "Native receiver surface invalidated: reason=unsupported linked depth winner";
  ASSERT_NO_FATAL_FAILURE(open_surface());
  state.depth_write_enable = 0;
  EXPECT_EQ(renderer_->attempt_shader23_geometry(draw), PrimitiveRenderer::ShaderDrawAttempt23::Drawn) << log();
  EXPECT_NE(renderer_->receiver_surface_identity(), 0u) << "a draw that writes no depth keeps the surface";
  state.depth_write_enable = 1;
  EXPECT_EQ(renderer_->attempt_shader23_geometry(draw), PrimitiveRenderer::ShaderDrawAttempt23::Drawn) << log();
  EXPECT_EQ(count_lines(log(), kLinked), 1u) << log();
  EXPECT_EQ(binding()->geometry, nullptr);
  EXPECT_EQ(renderer_->receiver_surface_identity(), 0u);
}

TEST_F(NativeReceiverTest, ExhaustedCountersEndEverySurfaceForGoodWhileDrawsGoOn) {
  ASSERT_NO_FATAL_FAILURE(open_surface());
  const receiver::ShaderReceiverUniforms uniforms = uniforms_of(scene_camera().camera);
  scope().depth_write_count = kMax64;
  ASSERT_TRUE(draw_plane(&uniforms)) << log();
  EXPECT_TRUE(scope().exhausted);
  EXPECT_FALSE(scope().scope_valid);
  EXPECT_EQ(renderer_->receiver_surface_identity(), 0u);
  EXPECT_FALSE(open(request()));
  ASSERT_TRUE(draw_plane(&uniforms)) << log();

  // The scope counter at its limit: the next open exhausts the scope.
  Access::receiver_scope(*renderer_).reset();
  ASSERT_TRUE(receiver_targets(false)) << log();
  ASSERT_TRUE(open(request())) << log();
  scope().scope_counter = kMax64;
  EXPECT_FALSE(open(request()));
  EXPECT_TRUE(scope().exhausted);
  scope().scope_counter = 5;
  EXPECT_FALSE(open(request())) << "for good";
  EXPECT_FALSE(renderer_->invalidate_receiver_auxiliary());
  EXPECT_EQ(renderer_->create_native_receiver_surface(), nullptr);
  ASSERT_TRUE(draw_plane(&uniforms)) << log();
}

TEST_F(NativeReceiverTest, ASurfaceIsAcceptedOnlyUnchanged) {
  ASSERT_NO_FATAL_FAILURE(open_surface(true));
  const std::shared_ptr<Surface> surface = renderer_->create_native_receiver_surface();
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->scope_serial, scope().scope_serial);
  EXPECT_EQ(surface->has_auxiliary, 1u);
  EXPECT_NE(surface->auxiliary_target, nullptr);
  EXPECT_TRUE(renderer_->receiver_capture_valid(surface));
  EXPECT_TRUE(renderer_->receiver_surface_matches(surface));

  PrimitiveRenderer::ReceiverAcceptance asked;
  asked.request = surface->request;
  asked.camera = surface->camera;
  asked.view = surface->view;
  asked.receiver_identity = kIdentity;
  asked.scope_serial = surface->scope_serial;
  asked.color = binding()->color;
  asked.depth = binding()->depth;
  asked.normal_target = surface->normal_target;
  asked.auxiliary_target = surface->auxiliary_target;
  ASSERT_TRUE(renderer_->receiver_surface_accepts(asked));

  const auto foreign = image(VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_IMAGE_ASPECT_COLOR_BIT,
                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  struct Case {
    const char* name;
    void (*change)(PrimitiveRenderer::ReceiverAcceptance&, const std::shared_ptr<ImageResource>&);
  };
  using Asked = PrimitiveRenderer::ReceiverAcceptance;
  using Image = std::shared_ptr<ImageResource>;
  const Case asked_cases[] = {
      {"identity", [](Asked& a, const Image&) { ++a.receiver_identity; }},
      {"serial", [](Asked& a, const Image&) { ++a.scope_serial; }},
      {"request id", [](Asked& a, const Image&) { ++a.request.receiver_request_id; }},
      {"request width", [](Asked& a, const Image&) { ++a.request.width; }},
      {"camera byte", [](Asked& a, const Image&) { reinterpret_cast<uint8_t*>(&a.camera)[100] ^= 1; }},
      {"view", [](Asked& a, const Image&) { a.view[5] = 2.0f; }},
      {"normal target of format 64", [](Asked& a, const Image& other) { a.normal_target = other; }},
      {"missing auxiliary target", [](Asked& a, const Image&) { a.auxiliary_target.reset(); }},
      {"depth level", [](Asked& a, const Image&) { a.depth.level = 1; }},
  };
  for (const Case& c : asked_cases) {
    SCOPED_TRACE(c.name);
    Asked changed = asked;
    c.change(changed, foreign);
    EXPECT_FALSE(renderer_->receiver_surface_accepts(changed));
  }

  struct SurfaceCase {
    const char* name;
    void (*change)(Surface&, const Image&);
  };
  const SurfaceCase surface_cases[] = {
      {"serial", [](Surface& s, const Image&) { ++s.scope_serial; }},
      {"write count", [](Surface& s, const Image&) { ++s.depth_write_count; }},
      {"request format", [](Surface& s, const Image&) { s.request.format = VK_FORMAT_D16_UNORM; }},
      {"request size off by one", [](Surface& s, const Image&) { --s.request.height; }},
      {"camera byte", [](Surface& s, const Image&) { reinterpret_cast<uint8_t*>(&s.camera)[3] ^= 0x40; }},
      {"view", [](Surface& s, const Image&) { s.view[0] = -1.0f; }},
      {"identity", [](Surface& s, const Image&) { s.receiver_identity = 0; }},
      {"auxiliary flag", [](Surface& s, const Image&) { s.has_auxiliary = 0; }},
      {"zero word", [](Surface& s, const Image&) { s.zero[1] = 1; }},
      {"no binding", [](Surface& s, const Image&) { s.binding.reset(); }},
      {"normal target of format 64", [](Surface& s, const Image& other) { s.normal_target = other; }},
      {"auxiliary target", [](Surface& s, const Image& other) { s.auxiliary_target = other; }},
  };
  for (const SurfaceCase& c : surface_cases) {
    SCOPED_TRACE(c.name);
    auto changed = std::make_shared<Surface>(*surface);
    c.change(*changed, foreign);
    EXPECT_FALSE(renderer_->receiver_capture_valid(changed));
    EXPECT_FALSE(renderer_->receiver_surface_matches(changed));
  }
  EXPECT_TRUE(renderer_->receiver_capture_valid(surface)) << "the checks change nothing";

  // A first optional target in the binding is foreign to a receiver surface.
  const std::shared_ptr<AttachmentBinding> taken = binding();
  auto with_normals = std::make_shared<AttachmentBinding>(*taken);
  with_normals->framebuffer = VK_NULL_HANDLE;  // a copy owns no framebuffer
  with_normals->normals = foreign;
  Access::set_current_binding(*renderer_, with_normals);
  EXPECT_FALSE(renderer_->receiver_surface_accepts(asked));
  auto changed = std::make_shared<Surface>(*surface);
  changed->binding = with_normals;
  EXPECT_FALSE(renderer_->receiver_capture_valid(changed));

  // The auxiliary target gone from the binding: the surface no longer
  // matches, though the capture itself is still whole.
  auto without_auxiliary = std::make_shared<AttachmentBinding>(*taken);
  without_auxiliary->framebuffer = VK_NULL_HANDLE;
  without_auxiliary->authored.reset();
  Access::set_current_binding(*renderer_, without_auxiliary);
  EXPECT_TRUE(renderer_->receiver_capture_valid(surface));
  EXPECT_FALSE(renderer_->receiver_surface_matches(surface));
  Access::set_current_binding(*renderer_, taken);
  EXPECT_TRUE(renderer_->receiver_surface_matches(surface));

  // Another receiver binding with the scope open ends the scope and counts
  // one depth event.
  const uint64_t events = scope().depth_write_count;
  ASSERT_TRUE(receiver_targets(false)) << log();
  EXPECT_FALSE(scope().scope_valid);
  EXPECT_FALSE(scope().auxiliary_valid);
  EXPECT_EQ(scope().depth_write_count, events + 1);
  EXPECT_FALSE(renderer_->receiver_capture_valid(surface));
}

TEST_F(NativeReceiverTest, TheSidecarSharesEqualRecordsAndGivesThinSurfacesTheDefaultRecord) {
  ASSERT_NO_FATAL_FAILURE(open_surface());
  const receiver::ShaderReceiverUniforms uniforms = uniforms_of(scene_camera().camera);
  ASSERT_TRUE(draw_plane(&uniforms)) << log();
  ASSERT_TRUE(draw_plane(&uniforms)) << log();
  const uint32_t stride = staging().write_offset;
  EXPECT_GE(stride, 128u) << "one record for two draws";
  EXPECT_EQ(staging().last_offset, 0u);

  // A thin-surface draw gets the default record whatever its camera.
  Constants thin = clip_constants();
  thin.state.flags[0] |= kDrawPreTransformed;
  ASSERT_TRUE(draw_plane(&uniforms, thin)) << log();
  EXPECT_EQ(staging().last_offset, stride);
  EXPECT_EQ(staging().last_kind, 1u);
  receiver::ShaderReceiverUniforms written;
  std::memcpy(&written, static_cast<const uint8_t*>(staging().buffer.mapped) + stride, sizeof(written));
  EXPECT_EQ(written.kind, 1u);
  EXPECT_EQ(written.view_count, 1u);
  EXPECT_EQ(written.reserved[0], 0u);
  EXPECT_EQ(written.reserved[1], 0u);
  EXPECT_EQ(written.viewport[2], static_cast<float>(kSize));
  EXPECT_EQ(written.offsets[0], 1.0f / kSize);
  EXPECT_EQ(written.depth_max, 0.0f) << "a thin surface has no depth range";
  for (const float value : written.matrix) EXPECT_EQ(value, 0.0f);
  EXPECT_EQ(renderer_->receiver_surface_identity(), scope().scope_serial) << "a default record keeps the surface";
}

TEST_F(NativeReceiverTest, AFullSidecarRingRefusesAndANewFrameRewindsIt) {
  // Without a scope every camera the effect rules admit is recorded: 4096
  // distinct ones fill the ring.
  ASSERT_TRUE(receiver_targets(false)) << log();
  receiver::ShaderReceiverUniforms moving = uniforms_of(scene_camera().camera);
  for (uint32_t i = 0; i < PrimitiveRenderer::kReceiverRecordsPerFrame; ++i) {
    moving.matrix[3] = static_cast<float>(i);
    ASSERT_TRUE(draw_plane(&moving)) << i << log();
    ASSERT_EQ(staging().last_kind, 2u) << i;
  }
  const uint32_t stride = staging().write_offset / PrimitiveRenderer::kReceiverRecordsPerFrame;
  EXPECT_EQ(staging().last_offset, stride * (PrimitiveRenderer::kReceiverRecordsPerFrame - 1));
  EXPECT_EQ(count_lines(log(), kInvalidated), 0u) << log();

  // The 4097th record is refused; the depth draw drops the receiver targets
  // (and then meets the frame's draw budget).
  moving.matrix[3] = -1.0f;
  draw_plane(&moving);
  EXPECT_EQ(count_lines(log(), kInvalidated), 1u) << log();
  EXPECT_EQ(binding()->geometry, nullptr);
  EXPECT_EQ(staging().last_offset, stride * (PrimitiveRenderer::kReceiverRecordsPerFrame - 1))
      << "a refusal leaves the sidecar as it was";
  EXPECT_EQ(staging().write_offset, stride * PrimitiveRenderer::kReceiverRecordsPerFrame);

  // A new frame in the slot rewinds the ring.
  const uint32_t slot = renderer_->active_slot();
  do {
    renderer_->submit_frame(false);
    ASSERT_TRUE(begin()) << log();
  } while (renderer_->active_slot() != slot);
  EXPECT_EQ(staging().write_offset, 0u);
  EXPECT_EQ(staging().last_offset, PrimitiveRenderer::kNone32);
  EXPECT_EQ(staging().last_kind, 0u);
}

// The sidecar's objects, made on first use, refused one after the other.
VkResult VKAPI_CALL refuse_layout(VkDevice, const VkDescriptorSetLayoutCreateInfo*, const VkAllocationCallbacks*,
                                  VkDescriptorSetLayout*) {
  return VK_ERROR_OUT_OF_HOST_MEMORY;
}
VkResult VKAPI_CALL refuse_pipeline_layout(VkDevice, const VkPipelineLayoutCreateInfo*, const VkAllocationCallbacks*,
                                           VkPipelineLayout*) {
  return VK_ERROR_OUT_OF_HOST_MEMORY;
}
VkResult VKAPI_CALL refuse_pool(VkDevice, const VkDescriptorPoolCreateInfo*, const VkAllocationCallbacks*,
                                VkDescriptorPool*) {
  return VK_ERROR_OUT_OF_HOST_MEMORY;
}
VkResult VKAPI_CALL refuse_set(VkDevice, const VkDescriptorSetAllocateInfo*, VkDescriptorSet*) {
  return VK_ERROR_OUT_OF_POOL_MEMORY;
}

TEST_F(NativeReceiverTest, ASidecarThatCannotBeMadeLeavesTheDrawWithoutReceiverOutputs) {
  VulkanDispatch& api = Access::api(*renderer_);
  const auto layout = api.vkCreateDescriptorSetLayout;
  const auto pipeline_layout = api.vkCreatePipelineLayout;
  const auto pool = api.vkCreateDescriptorPool;
  const auto set = api.vkAllocateDescriptorSets;
  const receiver::ShaderReceiverUniforms uniforms = uniforms_of(scene_camera().camera);
  struct Case {
    const char* object;
    void (*refuse)(VulkanDispatch&);
  };
  const Case cases[] = {
      {"legacy receiver descriptor layout", [](VulkanDispatch& d) { d.vkCreateDescriptorSetLayout = refuse_layout; }},
      {"legacy receiver pipeline layout", [](VulkanDispatch& d) { d.vkCreatePipelineLayout = refuse_pipeline_layout; }},
      {"legacy receiver descriptor pool", [](VulkanDispatch& d) { d.vkCreateDescriptorPool = refuse_pool; }},
      {"legacy receiver descriptor set", [](VulkanDispatch& d) { d.vkAllocateDescriptorSets = refuse_set; }},
  };
  // Every object before the refused one is made and kept, so the cases run
  // in the order of creation.
  size_t invalidations = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    ASSERT_TRUE(receiver_targets(false)) << log();
    c.refuse(api);
    EXPECT_TRUE(draw_plane(&uniforms)) << log();
    api.vkCreateDescriptorSetLayout = layout;
    api.vkCreatePipelineLayout = pipeline_layout;
    api.vkCreateDescriptorPool = pool;
    api.vkAllocateDescriptorSets = set;
    const std::string line = std::string("Legacy receiver sidecar unavailable: ") + c.object + "; native draw retained";
    EXPECT_EQ(count_lines(log(), line), 1u) << log();
    EXPECT_EQ(count_lines(log(), kInvalidated), ++invalidations) << log();
    EXPECT_EQ(binding()->geometry, nullptr) << "drawn without receiver outputs";
  }
  ASSERT_TRUE(receiver_targets(false)) << log();
  EXPECT_TRUE(draw_plane(&uniforms)) << log();
  EXPECT_NE(binding()->geometry, nullptr);
  EXPECT_EQ(staging().last_kind, 2u) << "no scope is open: the camera is admitted by the effect rules";
}

// The driver refuses the next pipeline once, then makes them again.
struct RefuseOnePipeline {
  static inline PFN_vkCreateGraphicsPipelines original = nullptr;
  static inline bool refused = false;
  static VkResult VKAPI_CALL create(VkDevice device, VkPipelineCache cache, uint32_t count,
                                    const VkGraphicsPipelineCreateInfo* infos, const VkAllocationCallbacks* allocator,
                                    VkPipeline* pipelines) {
    if (refused) return original(device, cache, count, infos, allocator, pipelines);
    refused = true;
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
};

TEST_F(NativeReceiverTest, AReceiverPipelineThatCannotBeMadeDrawsTheNativeProgramIntoThePlainTargets) {
  ASSERT_NO_FATAL_FAILURE(open_surface());
  VulkanDispatch& api = Access::api(*renderer_);
  RefuseOnePipeline::original = api.vkCreateGraphicsPipelines;
  RefuseOnePipeline::refused = false;
  api.vkCreateGraphicsPipelines = RefuseOnePipeline::create;
  const receiver::ShaderReceiverUniforms uniforms = uniforms_of(scene_camera().camera);
  const bool drawn = draw_plane(&uniforms);
  api.vkCreateGraphicsPipelines = RefuseOnePipeline::original;
  EXPECT_TRUE(drawn) << log();
  EXPECT_TRUE(RefuseOnePipeline::refused);
  EXPECT_EQ(count_lines(log(), "Legacy receiver pipeline refused: "), 1u) << log();
  EXPECT_EQ(count_lines(log(), "Native receiver surface invalidated: reason=legacy receiver pipeline unavailable"), 1u)
      << log();
  EXPECT_EQ(binding()->geometry, nullptr);
  EXPECT_EQ(renderer_->receiver_surface_identity(), 0u);
}

}  // namespace
}  // namespace vorla::vk
