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

// Small enough to check every texel. One pixel is 2 / 16 of clip space, so the half-pixel offset
// used by the cameras is 1 / 16.
constexpr uint32_t kSize = 16;
// Any value but 0 would do, since a scope refuses an identity of 0.
constexpr uint64_t kIdentity = 0x5150;
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
// The line for a fixed-function depth draw that cannot write receiver outputs. Shader model 2/3
// draws report "linked" instead of "legacy", so the tests count the two apart.
constexpr const char* kInvalidated = "Native receiver surface invalidated: reason=unsupported legacy depth winner";

// The receiver camera of the probe scene: the draw's clip space moved by
// (3, -2, 5), a viewport over the whole target and the clip bias of its
// half-pixel offset.
ir::ReceiverCamera scene_camera() {
  ir::ReceiverCamera camera;
  // The translation sits in elements 3, 7 and 11, at the end of each row. Tests that need a
  // different camera change element 3.
  camera.camera.matrix = {1, 0, 0, 3, 0, 1, 0, -2, 0, 0, 1, 5, 0, 0, 0, 1};
  camera.camera.viewport[2] = camera.camera.viewport[3] = static_cast<float>(kSize);
  camera.camera.offsets[0] = camera.camera.offsets[1] = 1.0f / static_cast<float>(kSize);
  camera.camera.kind = 2;
  camera.identity = 9;
  return camera;
}

receiver::ShaderReceiverUniforms uniforms_of(const ir::EffectCamera& camera) {
  receiver::ShaderReceiverUniforms uniforms;
  // Assigns just the camera part of the uniforms; the members that the derived type adds keep
  // their defaults.
  static_cast<ir::EffectCamera&>(uniforms) = camera;
  return uniforms;
}

// A fixed-function draw whose positions are clip coordinates, white.
Constants clip_constants() {
  Constants constants;
  init_fixed_function_constants(constants);
  constants.state.viewport[2] = constants.state.viewport[3] = static_cast<float>(kSize);
  // Elements 0, 5, 10 and 15 are the diagonal, which makes the transform the identity and lets
  // vertex positions pass as clip coordinates.
  for (int i = 0; i < 4; ++i) constants.state.transform[i * 5] = 1.0f;
  TextureStageWords& stage0 = constants.fixed.stages[0];
  stage0.color[0] = stage0.alpha[0] = 2;  // select argument 1: the diffuse colour
  constants.fixed.stages[1].color[0] = constants.fixed.stages[1].alpha[0] = 1;
  return constants;
}

// Depth writes are on because they are what a receiver surface has to keep track of. The tests
// switch them off to show a draw that leaves the surface alone.
DrawStateA depth_state() {
  DrawStateA state;
  state.depth_enable = 1;
  state.depth_write_enable = 1;
  return state;
}

// The normal target after the tilted plane's draw: seen along +z, the plane
// z = 0.5 + x / 4 faces the camera with (1/4, 0, -1), normalised (the
// translation of the camera plays no part), or holds no normal at all when
// the draw had no camera; the texels it does not cover stay cleared.
void expect_plane_normals(const ImagePixels& normals, bool with_camera) {
  // Eight bytes a texel, four half floats. The ASSERT leaves just this helper, which is enough to
  // keep the loops from reading past a short download.
  ASSERT_EQ(normals.bytes.size(), size_t{kSize} * kSize * 8);
  // The vector (1/4, 0, -1) has length sqrt(1/16 + 1), about 1.031, so the expected normal is
  // about (0.243, 0, -0.970).
  const float length = std::sqrt(1.0625f);
  const float expected[3] = {0.25f / length, 0.0f, -1.0f / length};
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      SCOPED_TRACE(::testing::Message() << "texel " << x << "," << y);
      uint16_t half[4];
      // Rows are stepped by the pitch of the download and not by 16 * 8 bytes, so a padded row is
      // read correctly.
      std::memcpy(half, normals.bytes.data() + (size_t{y} * normals.row_pitch) + x * 8, sizeof(half));
      float value[4];
      for (int c = 0; c < 4; ++c) value[c] = sun::half_to_float(half[c]);
      // The plane covers clip -0.5 to 0.5, about pixels 4 to 12. Texels 3, 4, 11 and 12 belong to
      // neither set, because the half-pixel shift decides whether the edge covers them.
      const bool inside = x >= 5 && x <= 10 && y >= 5 && y <= 10;
      const bool outside = x <= 2 || x >= 13 || y <= 2 || y >= 13;
      if (inside && with_camera) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(value[c], expected[c], 1e-3) << c;
        // The fourth channel tells a written normal from a cleared texel, which holds 0. A range
        // around 1 is accepted instead of an exact value.
        EXPECT_GT(value[3], 0.5f);
        EXPECT_LT(value[3], 1.5f);
      } else if (inside || outside) {
        for (int c = 0; c < 4; ++c) EXPECT_EQ(value[c], 0.0f) << c;
      }
    }
  }
}

// Each test starts with a frame recording, a colour and depth pair created but not yet bound as
// receiver targets, and the tilted plane in a buffer. A whole surface then takes three steps in
// order: receiver targets, a scope for their depth image, and the clearing of the receiver images.
class NativeReceiverTest : public testing::RendererFixture {
 protected:
  void SetUp() override {
    RendererFixture::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    // The option counts only when set before the device exists.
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
    // Two triangles that share a diagonal. The first corner names its type so that the list's
    // element type can be deduced; the other corners follow from it.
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
    // The draws here use no textures, but a frame gets an empty texture binding all the same.
    // Tests that start another frame go through begin() for that reason.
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
    // The new binding carries the normal target as `geometry` and, with `auxiliary`, a second one
    // as `authored`. Calling this while a scope is open ends that scope and counts a depth event,
    // so it has to come before open().
    return renderer_->change_native_receiver_attachments({color_, 0, 0}, {depth_, 0, 0}, auxiliary);
  }

  // New colour and depth targets without receiver roles, made current and
  // cleared; the colour target.
  std::shared_ptr<ImageResource> cleared_plain_targets() {
    const auto color = image(VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT,
                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    const auto depth = image(VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT,
                             VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    // Fresh images are bound instead of color_ and depth_, so the receiver draw's results survive
    // and both pictures can be downloaded and compared afterwards.
    EXPECT_TRUE(renderer_->select_attachments({color, 0, 0}, {depth, 0, 0})) << log();
    EXPECT_TRUE(clear_targets()) << log();
    return color;
  }

  Request request() const {
    Request r;
    r.session = renderer_->session_id();
    r.receiver_request_id = 77;
    // Both words name the bound depth image. A scope opens just when these and the level, layer,
    // size, sample count and format agree with the current attachment, so each field is worth one
    // refusal case.
    r.depth_identity[0] = r.depth_identity[1] = depth_->id;
    r.width = r.height = kSize;
    r.samples = 1;
    r.format = VK_FORMAT_D32_SFLOAT;
    return r;
  }

  bool open(const Request& r, const ir::ReceiverCamera& camera = scene_camera(), uint64_t identity = kIdentity) {
    // Passes the member view_, an identity matrix. The test that needs a non-finite view calls the
    // renderer directly.
    return renderer_->open_native_receiver_scope(r, camera, view_, identity);
  }

  // Receiver targets, an open scope and cleared receiver images: a surface.
  void open_surface(bool auxiliary = false) {
    // A fatal failure leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_TRUE(receiver_targets(auxiliary)) << log();
    ASSERT_TRUE(open(request())) << log();
    // Opening the scope is not enough: the surface identity stays 0 until the receiver images have
    // been cleared once for it.
    ASSERT_TRUE(renderer_->invalidate_receiver_auxiliary()) << log();
    ASSERT_NE(renderer_->receiver_surface_identity(), 0u);
  }

  bool clear_targets() {
    PrimitiveRenderer::ClearRequest clear;
    // Bit 1 clears colour and bit 2 depth, so this clears both. With a scope open, the depth part
    // counts as a depth write.
    clear.flags = 3;
    clear.rectangles.push_back({0, 0, static_cast<int32_t>(kSize), static_cast<int32_t>(kSize)});
    return renderer_->clear(clear);
  }

  bool draw_plane(const receiver::ShaderReceiverUniforms* uniforms, const Constants& constants = clip_constants(),
                  const DrawStateA& state = depth_state()) {
    // A stride of 12 bytes goes with 0x002, positions alone; the draw with normals uses 24 and
    // 0x012. A null `uniforms` makes this a draw without receiver outputs.
    return renderer_->draw_buffer(plane_, 12, 0x002, 4, 6, 0, nullptr, 0, 0, constants, state, std::nullopt, 0,
                                  uniforms);
  }

  // A shader model 2/3 draw in the register form: v0 position, v1 colour
  // (white), v2 an object normal of (0, 0, -1); the projection of the scene
  // camera.
  struct Shader23Draw {
    PrimitiveRenderer::ShaderGeometry23 geometry;
    shader::ShaderUniforms23 vertex_uniforms;
    shader::ShaderUniforms23 pixel_uniforms;
    DrawStateA state = depth_state();
    Shader23DrawRequest request;
  };
  std::unique_ptr<Shader23Draw> shader23_draw(std::shared_ptr<PrimitiveRenderer::ShaderProgram23> program,
                                              const std::vector<std::array<float, 3>>& positions) {
    // The request stores pointers to the geometry, uniforms and state beside it. The struct lives
    // on the heap so that those addresses stay valid when the draw is returned, and it must not be
    // copied.
    auto draw = std::make_unique<Shader23Draw>();
    // Each vertex takes 256 bytes, room for sixteen four-float registers. Three of them are filled
    // and the rest stay zero.
    std::vector<uint8_t> registers(positions.size() * 256);
    for (size_t i = 0; i < positions.size(); ++i) {
      const float v[3][4] = {{positions[i][0], positions[i][1], positions[i][2], 1}, {1, 1, 1, 1}, {0, 0, -1, 0}};
      std::memcpy(&registers[i * 256], v, sizeof(v));
    }
    draw->geometry.streams[0] = {renderer_->create_resident_buffer(static_cast<uint32_t>(registers.size()), 0), 256,
                                 0};
    EXPECT_TRUE(draw->geometry.streams[0].buffer);
    if (!draw->geometry.streams[0].buffer) return nullptr;
    std::memcpy(draw->geometry.streams[0].buffer->mapped, registers.data(), registers.size());
    draw->geometry.count = static_cast<uint32_t>(positions.size());
    const ir::EffectCamera camera = scene_camera().camera;
    // Scale first, then bias, taken from the scene camera. A receiver draw keeps its camera only
    // if this projection agrees with it, which the test with a changed bias shows.
    const float projection[4] = {camera.scales[0], camera.scales[1], camera.offsets[0], camera.offsets[1]};
    std::memcpy(draw->vertex_uniforms.clip_scale_bias, projection, sizeof(projection));
    Shader23DrawRequest& request = draw->request;
    request.geometry = &draw->geometry;
    request.program = std::move(program);
    request.vertex_uniforms = &draw->vertex_uniforms;
    request.pixel_uniforms = &draw->pixel_uniforms;
    request.viewport = {0, 0, kSize, kSize};
    request.state = &draw->state;
    // The programs sample nothing, but the request still gets a texture set, made from an empty
    // list.
    request.textures = renderer_->create_shader_textures23({});
    EXPECT_TRUE(request.textures);
    return draw;
  }
  // The tilted plane of the fixed-function draws.
  std::vector<std::array<float, 3>> plane_positions() const {
    // Reads the corners back from the mapped buffer, so the shader draws and the fixed-function
    // draws use exactly the same coordinates.
    const auto* p = static_cast<const float*>(plane_->mapped);
    std::vector<std::array<float, 3>> positions;
    for (int v = 0; v < 6; ++v) positions.push_back({p[3 * v], p[3 * v + 1], p[3 * v + 2]});
    return positions;
  }
  std::shared_ptr<PrimitiveRenderer::ShaderProgram23> shader23_program(
      vorla::shader::AuxiliaryReceiverOutput output = vorla::shader::AuxiliaryReceiverOutput::None) {
    namespace tokens = vorla::shader::testing;
    Program23Request request;
    request.receiver_output = output;
    // The same small shader pair is used each time and just the receiver output differs, so a
    // difference between two draws comes from the linking and not from the shaders.
    auto program = renderer_->create_shader_program23_words(tokens::pass_through_vertex().tokens(),
                                                            tokens::colour_pixel().tokens(), request);
    EXPECT_TRUE(program) << log();
    return program;
  }
  // The camera kind of the last receiver record a shader model 2/3 draw wrote in the slot.
  uint32_t last_shader23_record_kind() {
    // The third entry keeps the bytes of the last receiver record. A kind of 2 means that the
    // draw's camera was kept, and 1 that the default record took its place.
    const Shader23UniformRecord& last = Access::active_frame(*renderer_).shader23_last_uniforms[2];
    EXPECT_TRUE(last.valid);
    uint32_t kind = 0;
    std::memcpy(&kind, last.shadow.data() + offsetof(ir::EffectCamera, kind), sizeof(kind));
    return kind;
  }

  // Dereferences the scope, so one must have been opened first. It returns a reference because the
  // exhaustion tests write its counters.
  PrimitiveRenderer::NativeReceiverScope& scope() { return *Access::receiver_scope(*renderer_); }
  const PrimitiveRenderer::ReceiverStaging& staging(bool auxiliary = false) {
    // Belongs to the frame being recorded. After a new frame has begun, this may show another
    // slot, so the records are checked before a download.
    return Access::active_frame(*renderer_).receiver_staging[auxiliary ? 1 : 0];
  }
  std::shared_ptr<AttachmentBinding> binding() const { return Access::current_binding(*renderer_); }

  ImagePixels download(const std::shared_ptr<ImageResource>& target) {
    ImagePixels pixels;
    // No frame is left recording after the download, so a new one is begun for the draws that
    // follow.
    EXPECT_TRUE(renderer_->download_image({target, 0, 0}, pixels)) << log();
    EXPECT_TRUE(begin()) << log();
    return pixels;
  }

  std::shared_ptr<ImageResource> color_;
  std::shared_ptr<ImageResource> depth_;
  std::shared_ptr<PrimitiveRenderer::Buffer> plane_;
  std::array<float, 16> view_ = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

// Requests refused before a scope is made leave no trace, while a camera that breaks the receiver
// rules still replaces the scope by an invalid one. The serial numbers tell the two apart.
TEST_F(NativeReceiverTest, AScopeOpensOnlyForTheCurrentDepthAttachment) {
  ASSERT_TRUE(receiver_targets(false)) << log();
  EXPECT_FALSE(open(request(), scene_camera(), 0));
  EXPECT_FALSE(Access::receiver_scope_open(*renderer_)) << "an identity of 0 changes nothing";

  struct Case {
    const char* name;
    void (*change)(Request&);
  };
  // Each change touches one field of a request that would otherwise be admitted, so a refusal can
  // be put down to that field.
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
  // The wrong kind is refused before a scope exists, unlike the shifted viewport further down,
  // which opens one.
  effect.camera.kind = 1;
  EXPECT_FALSE(open(request(), effect));
  std::array<float, 16> infinite_view = view_;
  // One infinite element is enough to refuse the view.
  infinite_view[3] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(renderer_->open_native_receiver_scope(request(), scene_camera(), infinite_view, kIdentity));
  EXPECT_FALSE(Access::receiver_scope_open(*renderer_));

  // A camera the receiver rules refuse opens a scope that stays invalid.
  ir::ReceiverCamera outside = scene_camera();
  outside.camera.viewport[0] = 1.0f;
  EXPECT_FALSE(open(request(), outside));
  ASSERT_TRUE(Access::receiver_scope_open(*renderer_));
  // The first serial goes to this invalid scope, which shows that the refusals above used up none.
  EXPECT_EQ(scope().scope_serial, 1u);
  EXPECT_FALSE(renderer_->receiver_surface_current());

  ASSERT_TRUE(open(request())) << log();
  EXPECT_EQ(scope().scope_serial, 2u);
  // The scope is current as soon as it opens, but its identity is 0 and no surface can be made
  // until the receiver images are cleared. Current and whole are separate states.
  EXPECT_TRUE(renderer_->receiver_surface_current());
  EXPECT_EQ(renderer_->receiver_surface_identity(), 0u) << "the receiver images are not cleared yet";
  EXPECT_EQ(renderer_->create_native_receiver_surface(), nullptr);
  ASSERT_TRUE(renderer_->invalidate_receiver_auxiliary()) << log();
  // The identity of a whole surface is the serial of its scope, here the second one opened.
  EXPECT_EQ(renderer_->receiver_surface_identity(), 2u);
  EXPECT_FALSE(renderer_->invalidate_receiver_auxiliary()) << "already cleared";
  for (const char* line : {"Native receiver scope:", "Native receiver auxiliary invalidation:",
                           "Native receiver surface invalidated:", "Native receiver fallback:"})
    EXPECT_EQ(count_lines(log(), line), 0u) << "refusals write nothing\n" << log();
}

TEST_F(NativeReceiverTest, APlaneDrawWritesItsWorldNormalAndTheSameColour) {
  ASSERT_NO_FATAL_FAILURE(open_surface());
  // Gives the colour target known contents for the comparison and counts the first of the two
  // depth writes expected below.
  ASSERT_TRUE(clear_targets()) << log();
  const receiver::ShaderReceiverUniforms uniforms = uniforms_of(scene_camera().camera);
  ASSERT_TRUE(draw_plane(&uniforms)) << log();
  EXPECT_EQ(staging().last_kind, 2u) << "the scope's camera is admitted";
  EXPECT_EQ(scope().depth_write_count, 2u) << "the depth clear and the draw";
  EXPECT_EQ(renderer_->receiver_surface_identity(), scope().scope_serial) << "the draw kept the surface whole";
  // Kept in a local because binding plain targets replaces the current binding, and with it the
  // way to reach this image.
  const std::shared_ptr<ImageResource> normal_target = binding()->geometry;
  ASSERT_NE(normal_target, nullptr);

  // The same draw into plain targets, without receiver uniforms.
  const std::shared_ptr<ImageResource> plain_color = cleared_plain_targets();
  ASSERT_NE(plain_color, nullptr);
  ASSERT_TRUE(draw_plane(nullptr)) << log();

  expect_plane_normals(download(normal_target), true);
  // Writing a normal beside the colour must not change the colour, so the two pictures are
  // compared byte by byte.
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
  // The flag tells the draw that its vertices carry normals. Together with the wider vertex format
  // it leads to the valid rows checked below.
  constants.state.flags[0] |= kDrawUsesNormal;
  const receiver::ShaderReceiverUniforms uniforms = uniforms_of(scene_camera().camera);
  // The layout is a position and a normal, six floats or 24 bytes, and 0x012 names both.
  ASSERT_TRUE(renderer_->draw_buffer(buffer, 24, 0x012, 4, 6, 0, nullptr, 0, 0, constants, depth_state(),
                                     std::nullopt, 0, &uniforms))
      << log();
  // The auxiliary path has a staging ring of its own, so the record is looked up there and not in
  // the one for plain receiver draws.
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
      // Three channels of ten bits from the bottom up and two bits of alpha at the top.
      const uint32_t channels[4] = {packed & 0x3FFu, (packed >> 10) & 0x3FFu, (packed >> 20) & 0x3FFu, packed >> 30};
      if (x >= 5 && x <= 10 && y >= 5 && y <= 10) {
        // Half of 1023 is 511.5, which may be stored as 511 or 512; the tolerance takes both.
        EXPECT_NEAR(channels[0], 511.5, 1.0);
        EXPECT_NEAR(channels[1], 511.5, 1.0);
        EXPECT_EQ(channels[2], 0u);
        // An alpha of 1 fills both bits, which gives 3.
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
  // The draw writes depth but no normal, so the normals would no longer describe the depth. The
  // renderer drops the receiver targets and still makes the draw.
  ASSERT_TRUE(draw_plane(nullptr)) << log();
  EXPECT_EQ(count_lines(log(), kInvalidated), 1u) << log();
  EXPECT_EQ(binding()->geometry, nullptr) << "the draw went into the plain binding";
  EXPECT_EQ(binding()->color.image, color_);
  EXPECT_EQ(renderer_->receiver_surface_identity(), 0u);
  EXPECT_EQ(renderer_->create_native_receiver_surface(), nullptr);
  ASSERT_TRUE(draw_plane(nullptr)) << log();
  EXPECT_EQ(count_lines(log(), kInvalidated), 1u) << "no receiver targets left to drop";

  ASSERT_NO_FATAL_FAILURE(open_surface());
  // The new scope got the next serial. Draws without the sidecar end a surface but use up no
  // number.
  EXPECT_EQ(renderer_->receiver_surface_identity(), first + 1);

  // A depth draw counted while the slot's sidecar wrote no record in this
  // frame leaves the scope without a whole surface.
  ASSERT_EQ(staging().last_kind, 0u);
  // Calls the counting step on its own, without a draw, to reach a state in which the targets are
  // bound but no record exists.
  renderer_->count_receiver_draw(depth_state());
  EXPECT_FALSE(scope().auxiliary_valid);
  EXPECT_EQ(renderer_->receiver_surface_identity(), 0u);
  EXPECT_EQ(renderer_->create_native_receiver_surface(), nullptr);
}

TEST_F(NativeReceiverTest, AShaderModelTwoDepthDrawWithoutReceiverOutputsEndsTheSurface) {
  // One triangle over the whole target.
  const auto made = shader23_draw(shader23_program(), {{-1, -1, 0.5f}, {3, -1, 0.5f}, {-1, 3, 0.5f}});
  ASSERT_TRUE(made);
  const Shader23DrawRequest& draw = made->request;
  // The request points at this state, so changing it here changes the next draw without building a
  // new request.
  DrawStateA& state = made->state;

  constexpr const char* kLinked = "Native receiver surface invalidated: reason=unsupported linked depth winner";
  ASSERT_NO_FATAL_FAILURE(open_surface());
  // The same program is drawn twice and just the depth write differs, which shows that the depth
  // write is what ends the surface.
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
  // One more write would wrap the counter to 0 and could make an old snapshot look current again.
  // The scope is ended instead.
  scope().depth_write_count = kMax64;
  ASSERT_TRUE(draw_plane(&uniforms)) << log();
  EXPECT_TRUE(scope().exhausted);
  EXPECT_FALSE(scope().scope_valid);
  EXPECT_EQ(renderer_->receiver_surface_identity(), 0u);
  // Exhaustion outlasts the surface: the same request opened this scope before and is refused now.
  EXPECT_FALSE(open(request()));
  ASSERT_TRUE(draw_plane(&uniforms)) << log();

  // The scope counter at its limit: the next open exhausts the scope.
  Access::receiver_scope(*renderer_).reset();
  ASSERT_TRUE(receiver_targets(false)) << log();
  ASSERT_TRUE(open(request())) << log();
  scope().scope_counter = kMax64;
  EXPECT_FALSE(open(request()));
  EXPECT_TRUE(scope().exhausted);
  // Lowering the counter does not bring the scope back, because the exhausted flag is what decides
  // from then on.
  scope().scope_counter = 5;
  EXPECT_FALSE(open(request())) << "for good";
  EXPECT_FALSE(renderer_->invalidate_receiver_auxiliary());
  EXPECT_EQ(renderer_->create_native_receiver_surface(), nullptr);
  ASSERT_TRUE(draw_plane(&uniforms)) << log();
}

// Three checks are compared. receiver_capture_valid looks at a snapshot against the scope,
// receiver_surface_matches also at the current binding, and receiver_surface_accepts at a caller's
// own description of the surface.
TEST_F(NativeReceiverTest, ASurfaceIsAcceptedOnlyUnchanged) {
  ASSERT_NO_FATAL_FAILURE(open_surface(true));
  const std::shared_ptr<Surface> surface = renderer_->create_native_receiver_surface();
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->scope_serial, scope().scope_serial);
  EXPECT_EQ(surface->has_auxiliary, 1u);
  EXPECT_NE(surface->auxiliary_target, nullptr);
  EXPECT_TRUE(renderer_->receiver_capture_valid(surface));
  EXPECT_TRUE(renderer_->receiver_surface_matches(surface));

  // Filled from the surface and the current binding, so it is accepted as it stands. The cases
  // below each start from a copy of it.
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

  // The right size but not an image of this surface. As a normal target it also has the wrong
  // format: Vulkan numbers this one 64, as the case names say.
  const auto foreign = image(VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_IMAGE_ASPECT_COLOR_BIT,
                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  struct Case {
    const char* name;
    void (*change)(PrimitiveRenderer::ReceiverAcceptance&, const std::shared_ptr<ImageResource>&);
  };
  using Asked = PrimitiveRenderer::ReceiverAcceptance;
  using Image = std::shared_ptr<ImageResource>;
  // One field is changed at a time. The camera case flips a single bit, so the camera has to agree
  // byte for byte and not just roughly.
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
    // A copy of the snapshot, so that changing or clearing a member leaves the original, which is
    // checked again after the loop, as it was.
    auto changed = std::make_shared<Surface>(*surface);
    c.change(*changed, foreign);
    EXPECT_FALSE(renderer_->receiver_capture_valid(changed));
    EXPECT_FALSE(renderer_->receiver_surface_matches(changed));
  }
  EXPECT_TRUE(renderer_->receiver_capture_valid(surface)) << "the checks change nothing";

  // A first optional target in the binding is foreign to a receiver surface.
  const std::shared_ptr<AttachmentBinding> taken = binding();
  // Copied from the live binding so that it differs in the one extra target. The original is kept
  // in `taken` and put back later.
  auto with_normals = std::make_shared<AttachmentBinding>(*taken);
  with_normals->framebuffer = VK_NULL_HANDLE;  // a copy owns no framebuffer
  with_normals->normals = foreign;
  Access::set_current_binding(*renderer_, with_normals);
  EXPECT_FALSE(renderer_->receiver_surface_accepts(asked));
  auto changed = std::make_shared<Surface>(*surface);
  // The snapshot now refers to the altered binding, so the capture check has to find the foreign
  // target without help from the current binding.
  changed->binding = with_normals;
  EXPECT_FALSE(renderer_->receiver_capture_valid(changed));

  // The auxiliary target gone from the binding: the surface no longer
  // matches, though the capture itself is still whole.
  auto without_auxiliary = std::make_shared<AttachmentBinding>(*taken);
  without_auxiliary->framebuffer = VK_NULL_HANDLE;
  without_auxiliary->authored.reset();
  Access::set_current_binding(*renderer_, without_auxiliary);
  // The snapshot still refers to the untouched binding and no depth write was counted, so it
  // remains whole. Only the comparison with what is bound now fails.
  EXPECT_TRUE(renderer_->receiver_capture_valid(surface));
  EXPECT_FALSE(renderer_->receiver_surface_matches(surface));
  // Restored before the next step, which switches receiver targets and is meant to start from the
  // real binding.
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
  // The offset after two equal draws is the size of one record with its padding. It is read here
  // and not assumed, since the test relies on no more than the lower limit of 128 bytes.
  const uint32_t stride = staging().write_offset;
  EXPECT_GE(stride, 128u) << "one record for two draws";
  EXPECT_EQ(staging().last_offset, 0u);

  // A thin-surface draw gets the default record whatever its camera.
  Constants thin = clip_constants();
  // This flag is what makes the draw a thin surface; its camera uniforms are the ones that were
  // admitted a moment ago.
  thin.state.flags[0] |= kDrawPreTransformed;
  ASSERT_TRUE(draw_plane(&uniforms, thin)) << log();
  EXPECT_EQ(staging().last_offset, stride);
  EXPECT_EQ(staging().last_kind, 1u);
  receiver::ShaderReceiverUniforms written;
  // The second record starts one stride into the ring. Reading it from the mapped buffer shows
  // what the shader would get, not just what the bookkeeping says.
  std::memcpy(&written, static_cast<const uint8_t*>(staging().buffer.mapped) + stride, sizeof(written));
  EXPECT_EQ(written.kind, 1u);
  EXPECT_EQ(written.view_count, 1u);
  EXPECT_EQ(written.reserved[0], 0u);
  EXPECT_EQ(written.reserved[1], 0u);
  // The viewport and the half-pixel offset are still filled in for the raster, although the matrix
  // is zero.
  EXPECT_EQ(written.viewport[2], static_cast<float>(kSize));
  EXPECT_EQ(written.offsets[0], 1.0f / kSize);
  EXPECT_EQ(written.depth_max, 0.0f) << "a thin surface has no depth range";
  for (const float value : written.matrix) EXPECT_EQ(value, 0.0f);
  EXPECT_EQ(renderer_->receiver_surface_identity(), scope().scope_serial) << "a default record keeps the surface";
}

// Equal records are shared, so filling the ring takes a different camera for each draw. The stride
// is then worked out from the final offset.
TEST_F(NativeReceiverTest, AFullSidecarRingRefusesAndANewFrameRewindsIt) {
  // Without a scope every camera the effect rules admit is recorded: 4096
  // distinct ones fill the ring.
  ASSERT_TRUE(receiver_targets(false)) << log();
  receiver::ShaderReceiverUniforms moving = uniforms_of(scene_camera().camera);
  for (uint32_t i = 0; i < PrimitiveRenderer::kReceiverRecordsPerFrame; ++i) {
    // A different translation each time keeps the new record from being shared with the one before
    // it.
    moving.matrix[3] = static_cast<float>(i);
    ASSERT_TRUE(draw_plane(&moving)) << i << log();
    ASSERT_EQ(staging().last_kind, 2u) << i;
  }
  const uint32_t stride = staging().write_offset / PrimitiveRenderer::kReceiverRecordsPerFrame;
  // Record 0 sits at offset 0, so the last of n records starts at n - 1 strides while the write
  // offset stands at n.
  EXPECT_EQ(staging().last_offset, stride * (PrimitiveRenderer::kReceiverRecordsPerFrame - 1));
  EXPECT_EQ(count_lines(log(), kInvalidated), 0u) << log();

  // The 4097th record is refused; the depth draw drops the receiver targets
  // (and then meets the frame's draw budget).
  moving.matrix[3] = -1.0f;
  // The result is left unchecked, as the draw may fail at the draw budget. What matters is that
  // the targets were dropped and the ring was not touched.
  draw_plane(&moving);
  EXPECT_EQ(count_lines(log(), kInvalidated), 1u) << log();
  EXPECT_EQ(binding()->geometry, nullptr);
  EXPECT_EQ(staging().last_offset, stride * (PrimitiveRenderer::kReceiverRecordsPerFrame - 1))
      << "a refusal leaves the sidecar as it was";
  EXPECT_EQ(staging().write_offset, stride * PrimitiveRenderer::kReceiverRecordsPerFrame);

  // A new frame in the slot rewinds the ring.
  const uint32_t slot = renderer_->active_slot();
  // Each submission may move on to another slot with a ring of its own. At least one frame is
  // submitted, and the loop goes on until the filled slot comes round again.
  do {
    renderer_->submit_frame(false);
    ASSERT_TRUE(begin()) << log();
  } while (renderer_->active_slot() != slot);
  EXPECT_EQ(staging().write_offset, 0u);
  // The marker for no record, needed because 0 is the valid offset of the first one.
  EXPECT_EQ(staging().last_offset, PrimitiveRenderer::kNone32);
  EXPECT_EQ(staging().last_kind, 0u);
}

// The sidecar's objects, made on first use, refused one after the other.
VkResult VKAPI_CALL refuse_layout(VkDevice, const VkDescriptorSetLayoutCreateInfo*, const VkAllocationCallbacks*,
                                  VkDescriptorSetLayout*) {
  // The output handle is left untouched, as a failed call gives the caller nothing but the result
  // code to go by.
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
  // The error Vulkan gives when a descriptor pool has no room for another set.
  return VK_ERROR_OUT_OF_POOL_MEMORY;
}

TEST_F(NativeReceiverTest, ASidecarThatCannotBeMadeLeavesTheDrawWithoutReceiverOutputs) {
  VulkanDispatch& api = Access::api(*renderer_);
  // The real entry points are saved before any is replaced; each case restores all four, whichever
  // one it changed.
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
    // The case before dropped the receiver targets, so they are bound again. Without them the draw
    // would not ask for the sidecar.
    ASSERT_TRUE(receiver_targets(false)) << log();
    c.refuse(api);
    // The draw itself must succeed: losing the receiver outputs is no reason to lose the picture.
    EXPECT_TRUE(draw_plane(&uniforms)) << log();
    api.vkCreateDescriptorSetLayout = layout;
    api.vkCreatePipelineLayout = pipeline_layout;
    api.vkCreateDescriptorPool = pool;
    api.vkAllocateDescriptorSets = set;
    const std::string line = std::string("Legacy receiver sidecar unavailable: ") + c.object + "; native draw retained";
    EXPECT_EQ(count_lines(log(), line), 1u) << log();
    // One more invalidation for each case, on top of those already in the log.
    EXPECT_EQ(count_lines(log(), kInvalidated), ++invalidations) << log();
    EXPECT_EQ(binding()->geometry, nullptr) << "drawn without receiver outputs";
  }
  ASSERT_TRUE(receiver_targets(false)) << log();
  // With nothing refused, the last missing object is made and the sidecar works, so the earlier
  // failures were not remembered as final.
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
    // Marked before returning, so a second attempt, such as the one for the plain program, reaches
    // the driver.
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
  // The result is kept and checked later, so that the driver's own function is back in place
  // before anything else runs.
  const bool drawn = draw_plane(&uniforms);
  api.vkCreateGraphicsPipelines = RefuseOnePipeline::original;
  EXPECT_TRUE(drawn) << log();
  EXPECT_TRUE(RefuseOnePipeline::refused);
  EXPECT_EQ(count_lines(log(), "Legacy receiver pipeline refused: "), 1u) << log();
  // The reason names the pipeline. It differs from the kInvalidated text, which is used when the
  // sidecar has no record to offer.
  EXPECT_EQ(count_lines(log(), "Native receiver surface invalidated: reason=legacy receiver pipeline unavailable"), 1u)
      << log();
  EXPECT_EQ(binding()->geometry, nullptr);
  // The draw went ahead into the plain targets, so its depth has no normals beside it and the
  // surface is over.
  EXPECT_EQ(renderer_->receiver_surface_identity(), 0u);
}

using Output = vorla::shader::AuxiliaryReceiverOutput;
using Attempt = PrimitiveRenderer::ShaderDrawAttempt23;

TEST_F(NativeReceiverTest, AShaderModelTwoReceiverProgramWritesTheNormalOfItsCamera) {
  ASSERT_NO_FATAL_FAILURE(open_surface());
  ASSERT_TRUE(clear_targets()) << log();
  // Linked with a geometry output, so the program can write the normal target. The plain draw
  // below links the same shaders without it.
  const auto made = shader23_draw(shader23_program(Output::Geometry), plane_positions());
  ASSERT_TRUE(made);
  const receiver::ShaderReceiverUniforms uniforms = uniforms_of(scene_camera().camera);
  made->request.receiver_uniforms = &uniforms;
  ASSERT_EQ(renderer_->attempt_shader23_geometry(made->request), Attempt::Drawn) << log();
  // A kind of 2 here means that the uniforms matched both the scope and the draw's own raster
  // state.
  EXPECT_EQ(last_shader23_record_kind(), 2u) << "the scope's camera is kept";
  EXPECT_EQ(scope().depth_write_count, 2u) << "the depth clear and the draw";
  EXPECT_EQ(renderer_->receiver_surface_identity(), scope().scope_serial) << "the draw kept the surface whole";
  const std::shared_ptr<ImageResource> normal_target = binding()->geometry;
  ASSERT_NE(normal_target, nullptr);

  // The same plane with the program linked without receiver output, into
  // plain targets.
  const std::shared_ptr<ImageResource> plain_color = cleared_plain_targets();
  ASSERT_NE(plain_color, nullptr);
  const auto plain = shader23_draw(shader23_program(), plane_positions());
  ASSERT_TRUE(plain);
  ASSERT_EQ(renderer_->attempt_shader23_geometry(plain->request), Attempt::Drawn) << log();

  expect_plane_normals(download(normal_target), true);
  // Linking the receiver output into the program must leave its colour as it was, down to the
  // byte.
  EXPECT_EQ(download(color_).bytes, download(plain_color).bytes);
}

TEST_F(NativeReceiverTest, AShaderModelTwoReceiverDrawKeepsOnlyACameraOfItsOwnRaster) {
  ASSERT_NO_FATAL_FAILURE(open_surface());
  const auto made = shader23_draw(shader23_program(Output::Geometry), plane_positions());
  ASSERT_TRUE(made);
  struct Case {
    const char* name;
    void (*change)(Shader23Draw&, receiver::ShaderReceiverUniforms&);
  };
  // The first case is the control and the only one to keep its camera. The others each break one
  // agreement, either between the camera and the draw or between the camera and the scope, whose
  // matrix has 3 where one case puts 4.
  const Case cases[] = {
      {"unchanged", [](Shader23Draw&, receiver::ShaderReceiverUniforms&) {}},
      {"camera viewport", [](Shader23Draw&, receiver::ShaderReceiverUniforms& u) { u.viewport[2] = 8; }},
      {"projection", [](Shader23Draw& d, receiver::ShaderReceiverUniforms&) { d.vertex_uniforms.clip_scale_bias[2] = 0; }},
      {"depth range", [](Shader23Draw& d, receiver::ShaderReceiverUniforms&) { d.state.max_depth = 0.5f; }},
      {"blending", [](Shader23Draw& d, receiver::ShaderReceiverUniforms&) { d.state.blend_enable = 1; }},
      {"line list", [](Shader23Draw& d, receiver::ShaderReceiverUniforms&) { d.geometry.primitive_type = 2; }},
      {"another camera", [](Shader23Draw&, receiver::ShaderReceiverUniforms& u) { u.matrix[3] = 4; }},
      {"two views", [](Shader23Draw&, receiver::ShaderReceiverUniforms& u) { u.view_count = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shader23Draw& draw = *made;
    // The same draw serves all cases, so the parts a case may change are saved here and put back
    // at the end of the loop.
    const uint32_t primitive_type = draw.geometry.primitive_type;
    const shader::ShaderUniforms23 vertex_uniforms = draw.vertex_uniforms;
    const DrawStateA state = draw.state;
    receiver::ShaderReceiverUniforms uniforms = uniforms_of(scene_camera().camera);
    c.change(draw, uniforms);
    // Points at a local of this pass of the loop. The next pass sets it anew, and the draw after
    // the loop sets it to null.
    draw.request.receiver_uniforms = &uniforms;
    ASSERT_EQ(renderer_->attempt_shader23_geometry(draw.request), Attempt::Drawn) << log();
    // A camera that does not fit is replaced by the default record and the draw still happens, so
    // the kind is the sign of the difference.
    EXPECT_EQ(last_shader23_record_kind(), std::string(c.name) == "unchanged" ? 2u : 1u);
    EXPECT_NE(renderer_->receiver_surface_identity(), 0u) << "a draw with the default record keeps the surface";
    draw.geometry.primitive_type = primitive_type;
    draw.vertex_uniforms = vertex_uniforms;
    draw.state = state;
  }

  // Without a camera the program writes no normal.
  ASSERT_TRUE(clear_targets()) << log();
  made->request.receiver_uniforms = nullptr;
  ASSERT_EQ(renderer_->attempt_shader23_geometry(made->request), Attempt::Drawn) << log();
  EXPECT_EQ(last_shader23_record_kind(), 1u);
  // False asks for zeros in the covered texels too, since a draw without a camera has no normal to
  // give.
  expect_plane_normals(download(binding()->geometry), false);
  EXPECT_EQ(count_lines(log(), "Native receiver surface invalidated:"), 0u) << log();
}

TEST_F(NativeReceiverTest, BesideAnAuxiliaryTargetAShaderModelTwoProgramCarriesItsObjectNormal) {
  ASSERT_NO_FATAL_FAILURE(open_surface(true));
  ASSERT_TRUE(clear_targets()) << log();
  namespace tokens = vorla::shader::testing;
  Program23Request request;
  request.receiver_output = Output::GeometryAndAuthoredNormal;
  request.receiver_normal = {1, vorla::shader::kNoReceiverNormalRegister};
  const auto program = renderer_->create_shader_program23_words(tokens::pass_through_vertex().tokens(),
                                                                tokens::colour_pixel().tokens(), request);
  ASSERT_TRUE(program) << log();
  // The attribute at location 2 below has to agree with this, or the normal would not reach the
  // program.
  ASSERT_EQ(program->receiver_normal_location, 2);
  const auto made = shader23_draw(program, plane_positions());
  ASSERT_TRUE(made);
  // Position, colour and normal lie 16 bytes apart in the register layout that shader23_draw
  // writes. The normal is read as three floats, which leaves out its fourth value of 0.
  const Shader23Attribute attributes[3] = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                                           {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16},
                                           {2, 0, VK_FORMAT_R32G32B32_SFLOAT, 32}};
  made->geometry.input = renderer_->create_shader_input23(attributes, 3);
  ASSERT_TRUE(made->geometry.input);
  const receiver::ShaderReceiverUniforms uniforms = uniforms_of(scene_camera().camera);
  receiver::ShaderReceiverNormalUniforms rows;
  // Ones on the diagonal turn the object normal into itself, so the expected texel can be worked
  // out by hand.
  for (int i = 0; i < 3; ++i) rows.rows[i][i] = 1.0f;
  rows.control[0] = rows.control[1] = 1;
  made->request.receiver_uniforms = &uniforms;
  made->request.receiver_normal_uniforms = &rows;
  ASSERT_EQ(renderer_->attempt_shader23_geometry(made->request), Attempt::Drawn) << log();
  EXPECT_EQ(renderer_->receiver_surface_identity(), scope().scope_serial) << log();

  // Identity rows carry the object normal (0, 0, -1) into the auxiliary
  // texel as n / 2 + 1/2 = (1/2, 1/2, 0), with a tag of 1 in its alpha bits.
  const ImagePixels auxiliary = download(binding()->authored);
  ASSERT_EQ(auxiliary.bytes.size(), size_t{kSize} * kSize * 4);
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      SCOPED_TRACE(::testing::Message() << "texel " << x << "," << y);
      uint32_t packed = 0;
      std::memcpy(&packed, auxiliary.bytes.data() + size_t{y} * auxiliary.row_pitch + x * 4, sizeof(packed));
      if (x >= 5 && x <= 10 && y >= 5 && y <= 10) {
        // The low ten bits are the first channel; 0 / 2 + 1/2 of 1023 is 511.5, so 511 and 512
        // both pass.
        EXPECT_NEAR(packed & 0x3FFu, 511.5, 1.0);
        EXPECT_NEAR((packed >> 10) & 0x3FFu, 511.5, 1.0);
        EXPECT_EQ((packed >> 20) & 0x3FFu, 0u);
        EXPECT_EQ(packed >> 30, 3u);
      } else if (x <= 2 || x >= 13 || y <= 2 || y >= 13) {
        EXPECT_EQ(packed, 0u);
      }
    }
  }

  // A program without receiver normals would leave the auxiliary target
  // undefined where it draws: its depth draw ends the surface instead.
  const auto geometry_only = shader23_draw(shader23_program(Output::Geometry), plane_positions());
  ASSERT_TRUE(geometry_only);
  // The camera is valid and the program does write a plain normal, so the missing auxiliary output
  // is the one thing that ends the surface.
  geometry_only->request.receiver_uniforms = &uniforms;
  ASSERT_EQ(renderer_->attempt_shader23_geometry(geometry_only->request), Attempt::Drawn) << log();
  EXPECT_EQ(count_lines(log(), "Native receiver surface invalidated: reason=unsupported linked depth winner"), 1u)
      << log();
  EXPECT_EQ(binding()->geometry, nullptr);
  EXPECT_EQ(renderer_->receiver_surface_identity(), 0u);
}

// When the pipeline of the receiver program is refused, an optional preparation falls back on the
// original pair and draws, but only if the pair given really is the original. Without the optional
// flag the draw fails.
TEST_F(NativeReceiverTest, ARefusedOptionalReceiverPreparationDrawsOnlyTheOriginalPair) {
  ASSERT_NO_FATAL_FAILURE(open_surface());
  const receiver::ShaderReceiverUniforms uniforms = uniforms_of(scene_camera().camera);
  VulkanDispatch& api = Access::api(*renderer_);
  RefuseOnePipeline::original = api.vkCreateGraphicsPipelines;
  // Linked without receiver output and outside the loop, so the fallback pair is the same in each
  // case and is made before any pipeline is refused.
  const auto original = shader23_program();
  ASSERT_TRUE(original);
  struct Case {
    const char* name;
    bool optional;
    bool foreign_pair;  // the pair given is not the program's original
    bool drawn;
    const char* line;
  };
  const Case cases[] = {
      {"optional", true, false, true, "Vulkan shader23 optional preparation refused before draw: "},
      {"foreign pair", true, true, false, "Vulkan shader23 optional preparation: invalid original native fallback"},
      {"required", false, false, false, "Vulkan shader23 draw: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new program each time: its pipeline is made, and refused, afresh.
    const auto made = shader23_draw(shader23_program(Output::Geometry), plane_positions());
    ASSERT_TRUE(made);
    made->request.receiver_uniforms = &uniforms;
    made->request.optional_preparation = c.optional;
    // The foreign case offers the receiver program as its own fallback, which must not be accepted
    // as the original pair.
    made->request.underlying_program = c.foreign_pair ? made->request.program : original;
    // Counted before the draw, so the check below sees just the line this case adds.
    const size_t before = count_lines(log(), c.line);
    RefuseOnePipeline::refused = false;
    api.vkCreateGraphicsPipelines = RefuseOnePipeline::create;
    const bool drawn = renderer_->draw_shader23(made->request);
    api.vkCreateGraphicsPipelines = RefuseOnePipeline::original;
    // Without this, a pipeline taken from a cache would let the case pass through without having
    // tried the refusal.
    EXPECT_TRUE(RefuseOnePipeline::refused);
    EXPECT_EQ(drawn, c.drawn) << log();
    EXPECT_EQ(count_lines(log(), c.line), before + 1) << log();
  }
  // The original pair writes no receiver outputs: its depth draw ended the
  // surface.
  EXPECT_EQ(count_lines(log(), "Native receiver surface invalidated: reason=unsupported linked depth winner"), 1u)
      << log();
  EXPECT_EQ(renderer_->receiver_surface_identity(), 0u);
}

TEST_F(NativeReceiverTest, ADepthClearOfTheSurfaceEndsEarlierSnapshotsAndNotesTheWholeTarget) {
  ASSERT_NO_FATAL_FAILURE(open_surface());
  const std::shared_ptr<Surface> before = renderer_->create_native_receiver_surface();
  ASSERT_NE(before, nullptr);
  ASSERT_TRUE(renderer_->receiver_capture_valid(before));

  PrimitiveRenderer::ClearRequest partial;
  partial.flags = 2;
  // One row short of the target, 16 x 15, so depth is cleared and counted but the scope must not
  // note a whole clear.
  partial.rectangles.push_back({0, 0, static_cast<int32_t>(kSize), static_cast<int32_t>(kSize) - 1});
  ASSERT_TRUE(renderer_->clear(partial)) << log();
  EXPECT_EQ(scope().depth_clear_count, 1u);
  EXPECT_EQ(scope().depth_write_count, 1u);
  EXPECT_FALSE(scope().whole_target_cleared);
  EXPECT_FALSE(renderer_->receiver_capture_valid(before)) << "the snapshot holds depth the clear replaced";
  // The identity stays because the surface as such is still whole. Only the snapshot is out of
  // date, since its write count is one behind.
  EXPECT_EQ(renderer_->receiver_surface_identity(), scope().scope_serial) << "the receiver targets were cleared too";

  ASSERT_TRUE(clear_targets()) << log();
  // The second depth clear covers all 16 rows, so besides the count the whole-target note is set.
  EXPECT_EQ(scope().depth_clear_count, 2u);
  EXPECT_TRUE(scope().whole_target_cleared);
  const std::shared_ptr<Surface> after = renderer_->create_native_receiver_surface();
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(renderer_->receiver_capture_valid(after));

  // A colour clear leaves the depth and the counters alone.
  PrimitiveRenderer::ClearRequest colour = partial;
  // Shares the rectangle of the partial clear and differs in the flags alone, so an unchanged
  // count is due to depth not being cleared.
  colour.flags = 1;
  ASSERT_TRUE(renderer_->clear(colour)) << log();
  EXPECT_EQ(scope().depth_clear_count, 2u);

  // A clear counter at its limit ends the scope for good.
  scope().depth_clear_count = kMax64;
  ASSERT_TRUE(clear_targets()) << log();
  EXPECT_TRUE(scope().exhausted);
  EXPECT_EQ(renderer_->receiver_surface_identity(), 0u);
  // The scope stays exhausted, so the request that opened it at the start is now refused.
  EXPECT_FALSE(open(request()));
}

}  // namespace
}  // namespace vorla::vk
