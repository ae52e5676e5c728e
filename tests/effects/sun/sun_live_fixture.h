#pragma once
// A probe session with a small outdoor scene for the Sun live pass: a ground
// plane and a floating box drawn through the renderer's draw path, the box's
// triangles as the casters of two fitted cascades, the plane's as replayed
// receivers, and the frame read back as a picture.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/effects/sun/sun_effect_requests.h"
#include "runtime/effects/sun/sun_map_pool.h"
#include "runtime/effects/sun/sun_math.h"
#include "samples/common/image.h"
#include "runtime/vk/receiver_uniforms.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk::testing {

inline constexpr uint64_t kLiveReceiverIdentity = 11;
inline constexpr uint32_t kPlaneColour = 0xFF909090u;
inline constexpr uint32_t kBoxColour = 0xFF4070B0u;
inline constexpr uint32_t kSkyColour = 0xFF203040u;

using Triangle = std::array<sun::Float3, 3>;

// A channel of an 0xAARRGGBB pixel.
inline int channel(uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xFF); }

// Row-vector products: p x m.
inline std::array<double, 4> transform(const sun::Matrix4f& m, const sun::Float3& p) {
  std::array<double, 4> out{};
  for (int j = 0; j < 4; ++j)
    out[j] = p[0] * double{m[j]} + p[1] * double{m[4 + j]} + p[2] * double{m[8 + j]} + m[12 + j];
  return out;
}

inline sun::Matrix4f multiply(const sun::Matrix4f& a, const sun::Matrix4f& b) {
  sun::Matrix4f out{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += double{a[4 * i + k]} * b[4 * k + j];
      out[4 * i + j] = static_cast<float>(sum);
    }
  }
  return out;
}

// A camera at `eye` looking at the origin, world z up, looking down its own
// -z; the projection maps view depth 1 to 40 onto 0..1 and `scale` is the
// cotangent of half the field of view.
struct SceneCamera {
  sun::Matrix4f view{};
  sun::Matrix4f projection{};
  sun::Matrix4f view_projection{};

  explicit SceneCamera(const sun::Double3& eye, double scale = 1.0 / std::tan(0.5)) {
    sun::Double3 f{-eye[0], -eye[1], -eye[2]};
    sun::normalize_direction(f);
    sun::Double3 r{f[1] * 1.0 - f[2] * 0.0, f[2] * 0.0 - f[0] * 1.0, 0.0};  // f x (0, 0, 1)
    sun::normalize_direction(r);
    const sun::Double3 u{r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2], r[0] * f[1] - r[1] * f[0]};
    for (int i = 0; i < 3; ++i) {
      view[4 * i] = static_cast<float>(r[i]);
      view[4 * i + 1] = static_cast<float>(u[i]);
      view[4 * i + 2] = static_cast<float>(-f[i]);
    }
    const auto dot = [&](const sun::Double3& a) { return a[0] * eye[0] + a[1] * eye[1] + a[2] * eye[2]; };
    view[12] = static_cast<float>(-dot(r));
    view[13] = static_cast<float>(-dot(u));
    view[14] = static_cast<float>(dot(f));
    view[15] = 1.0f;
    const double near_depth = 1.0, far_depth = 40.0;
    projection[0] = projection[5] = static_cast<float>(scale);
    projection[10] = static_cast<float>(far_depth / (near_depth - far_depth));
    projection[11] = -1.0f;
    projection[14] = static_cast<float>(near_depth * far_depth / (near_depth - far_depth));
    view_projection = multiply(view, projection);
  }
};

// The ground: a square of 16 m at z = 0.
inline std::vector<Triangle> ground_triangles() {
  const float s = 8.0f;
  return {Triangle{{{-s, -s, 0}, {s, -s, 0}, {s, s, 0}}}, Triangle{{{-s, -s, 0}, {s, s, 0}, {-s, s, 0}}}};
}

// A 1.5 m box whose bottom floats `height` metres above the ground.
inline std::vector<Triangle> box_triangles(float height) {
  const float h = 0.75f, z0 = height, z1 = height + 1.5f;
  const sun::Float3 c[8] = {{-h, -h, z0}, {h, -h, z0}, {h, h, z0}, {-h, h, z0},
                            {-h, -h, z1}, {h, -h, z1}, {h, h, z1}, {-h, h, z1}};
  const int faces[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
  std::vector<Triangle> out;
  for (const auto& f : faces) {
    out.push_back({c[f[0]], c[f[1]], c[f[2]]});
    out.push_back({c[f[0]], c[f[2]], c[f[3]]});
  }
  return out;
}

class SunLiveFixture : public RendererFixture {
 public:
  static constexpr uint32_t kSize = 48;

 protected:
  void SetUp() override {
    RendererFixture::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    Access::set_effect_option(*renderer_, 1);
    if (native_receivers_) {
      renderer_->set_native_receiver_enabled(true);
    }
    renderer_->request_scene_depth_winner(depth_winner_);
    ASSERT_TRUE(renderer_->initialize_session(session_width_, session_height_, nullptr)) << log();
    ASSERT_TRUE(renderer_->begin_frame()) << log();
  }
  void TearDown() override {
    maps_.reset();
    casters_.clear();
    receivers_.clear();
    RendererFixture::TearDown();
  }

  // Draws the scene: the sky, the ground and the box at `height`.
  void draw_scene(float height = 1.0f) {
    ASSERT_TRUE(renderer_->bind_textures({}, {}, nullptr, 0)) << log();  // untextured
    PrimitiveRenderer::ClearRequest clear;
    clear.flags = 3;
    clear.color = kSkyColour;
    clear.rectangles.push_back({0, 0, static_cast<int32_t>(kSize), static_cast<int32_t>(kSize)});
    ASSERT_TRUE(renderer_->clear(clear)) << log();
    draw_triangles(ground_triangles(), kPlaneColour);
    draw_triangles(box_triangles(height), kBoxColour);
  }

  // Triangles seen by `camera` (the main camera when none is given).
  void draw_triangles(const std::vector<Triangle>& triangles, uint32_t colour,
                      const receiver::ShaderReceiverUniforms* receiver = nullptr,
                      const SceneCamera* camera = nullptr) {
    const SceneCamera& seen_by = camera != nullptr ? *camera : camera_;
    std::vector<Vertex> vertices;
    for (const Triangle& t : triangles) {
      for (const sun::Float3& p : t) {
        const std::array<double, 4> clip = transform(seen_by.view_projection, p);
        Vertex v{};
        for (int i = 0; i < 4; ++i) v.position[i] = static_cast<float>(clip[i]);
        v.diffuse = colour;
        vertices.push_back(v);
      }
    }
    Constants constants;
    init_fixed_function_constants(constants);
    constants.state.viewport[2] = kSize;
    constants.state.viewport[3] = kSize;
    constants.state.flags[0] = kDrawHasDiffuse;
    constants.fixed.stages[0].color[0] = 2;  // select the diffuse colour
    constants.fixed.stages[0].alpha[0] = 2;
    constants.fixed.stages[1].color[0] = 1;
    constants.fixed.stages[1].alpha[0] = 1;
    for (int i = 0; i < 4; ++i) {
      constants.state.transform[i * 5] = 1.0f;
      constants.fixed.world_view[i * 5] = 1.0f;
    }
    DrawStateA state;
    state.depth_enable = 1;
    state.depth_write_enable = 1;
    ASSERT_TRUE(renderer_->draw(vertices, constants, state, std::nullopt, receiver)) << log();
  }

  // One batch of world-space triangles, drawn once at the identity pose.
  std::vector<PrimitiveRenderer::DepthDiagnosticBatch> batches_of(const std::vector<Triangle>& triangles,
                                                                  uint64_t source) {
    std::vector<float> positions;
    std::vector<uint16_t> indices;
    for (const Triangle& t : triangles) {
      for (const sun::Float3& p : t) {
        indices.push_back(static_cast<uint16_t>(positions.size() / 3));
        positions.insert(positions.end(), p.begin(), p.end());
      }
    }
    const auto buffer_of = [&](const void* data, size_t bytes) {
      auto buffer =
          renderer_->create_resident_buffer(static_cast<uint32_t>(bytes), PrimitiveRenderer::kMaxBufferBytes);
      std::memcpy(buffer->mapped, data, bytes);
      return buffer;
    };
    PrimitiveRenderer::DepthDiagnosticBatch b;
    b.vertex_buffer = buffer_of(positions.data(), positions.size() * sizeof(float));
    b.index_buffer = buffer_of(indices.data(), indices.size() * sizeof(uint16_t));
    b.vertex_identity_b = b.index_identity_b = b.vertex_identity_a = b.index_identity_a = b.source = source;
    b.stride = 12;
    b.index_count = static_cast<uint32_t>(indices.size());
    b.topology = 4;
    Matrix8 identity;
    identity.m[0] = identity.m[5] = identity.m[10] = identity.m[15] = 1.0f;
    b.poses = {identity};
    return {b};
  }

  // Two cascades fitted around the camera up to a view depth of 12 m for
  // the Sun travelling along `direction`, holding the casters of a box at
  // `height`; the ground becomes the replayed receivers.
  std::vector<SunMapCascade> fitted_cascades(float height, sun::Double3 direction) {
    casters_ = batches_of(box_triangles(height), 1);
    receivers_ = batches_of(ground_triangles(), 2);
    sun::CascadeSettings settings;
    settings.cascade_count = 2;
    settings.resolutions[0] = settings.resolutions[1] = 256;
    settings.near_depth = 1.0;
    settings.far_depth = 12.0;  // the far ground lies outside every cascade
    settings.split_lambda = 0.5;
    settings.overlap = 0.1;
    settings.caster_extension = 20.0;
    settings.margin = 1.0;
    settings.snap_step = 0.5;
    settings.byte_budget = 64ull << 20;
    sun::SunCascadeSet fitted;
    EXPECT_TRUE(sun::fit_sun_cascades(camera_.view, camera_.projection, direction, settings, fitted));
    std::vector<SunMapCascade> cascades(fitted.count);
    for (uint32_t i = 0; i < fitted.count; ++i) {
      const sun::SunCascade& f = fitted.cascades[i];
      SunMapCascade& c = cascades[i];
      c.batches = casters_;
      std::memcpy(c.light_matrix, f.light_matrix.data(), sizeof(c.light_matrix));
      c.resolution = f.resolution;
      c.near_depth = static_cast<float>(f.split_near);
      c.far_depth = static_cast<float>(f.split_far);
      c.blend_begin = static_cast<float>(i + 1 < fitted.count ? f.blend_begin : f.split_far);
      c.blend_end = static_cast<float>(i + 1 < fitted.count ? f.blend_end : f.split_far);
    }
    return cascades;
  }

  void publish_maps(float height = 1.0f, sun::Double3 direction = {-0.9, -0.6, -1.0}) {
    publish_cascades(fitted_cascades(height, direction));
  }

  // The cascades published as the maps of receiver request 5.
  void publish_cascades(const std::vector<SunMapCascade>& cascades) {
    ASSERT_FALSE(cascades.empty());
    PrimitiveRenderer::SunMapRequest request;
    request.cascades = cascades.data();
    request.count = static_cast<uint32_t>(cascades.size());
    request.byte_budget = 64ull << 20;
    request.layout_mode = map_layout_mode_;
    request.receiver_request_id = 5;
    request.receiver_identity = kLiveReceiverIdentity;
    maps_ = renderer_->acquire_sun_maps(request);
    ASSERT_NE(maps_, nullptr) << log();
  }

  // A pass with maps over the replayed ground.
  PrimitiveRenderer::SunLiveRequest with_maps(float strength = 0.75f) const {
    PrimitiveRenderer::SunLiveRequest request;
    request.sun_maps = maps_;
    request.values[0] = 0.02f;
    request.values[1] = strength;
    request.batches = receivers_;
    request.view = camera_.view;
    request.second_matrix = camera_.view_projection;
    return request;
  }

  // The backbuffer once the recorded work has run; a new frame is begun.
  demo::Image picture() {
    // A diagnostic capture submits its frame.
    if (!renderer_->recording()) {
      EXPECT_TRUE(renderer_->begin_frame()) << log();
    }
    ImagePixels pixels;
    EXPECT_TRUE(renderer_->download_image({renderer_->backbuffer(), 0, 0}, pixels)) << log();
    EXPECT_TRUE(renderer_->begin_frame()) << log();
    demo::Image image{kSize, kSize, std::vector<uint32_t>(size_t{kSize} * kSize)};
    for (uint32_t y = 0; y < kSize && !pixels.bytes.empty(); ++y) {
      for (uint32_t x = 0; x < kSize; ++x) {
        uint32_t value = 0;
        std::memcpy(&value, &pixels.bytes[y * pixels.row_pitch + x * 4], 4);
        image.pixels[y * kSize + x] = value | 0xFF000000u;
      }
    }
    return image;
  }

  // Four floats of a diagnostic record's pixel.
  static std::array<float, 4> texel(const SunLiveReadback& record, uint32_t x, uint32_t y) {
    std::array<float, 4> out{};
    std::memcpy(out.data(), &record.bytes[size_t{y} * record.row_pitch + size_t{x} * 16], 16);
    return out;
  }

  // A camera at the eye as an effect camera record (the main camera when
  // none is given): rows that turn clip positions of the whole target into
  // positions relative to the eye.
  ir::ValidatedCamera effect_camera(const SceneCamera* camera = nullptr) const {
    ir::ValidatedCamera out;
    sun::Matrix4f inverse{};
    EXPECT_TRUE(sun::camera_relative_inverse((camera != nullptr ? *camera : camera_).view_projection, kEye, inverse));
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) out.camera.matrix[4 * i + j] = inverse[4 * j + i];
    }
    out.camera.viewport[2] = out.camera.viewport[3] = static_cast<float>(kSize);
    // The draws' clip space carries the half-pixel offset of the game's API.
    out.camera.offsets[0] = out.camera.offsets[1] = 1.0f / static_cast<float>(kSize);
    out.camera.kind = 2;
    for (int i = 0; i < 3; ++i) out.origin[i] = kEye[static_cast<size_t>(i)];
    return out;
  }

  static constexpr sun::Float3 kEye = {0.0f, -7.0f, 5.5f};
  bool depth_winner_ = false;  // asked for before the session starts
  // The session's size; the scene's draws assume the default.
  uint32_t session_width_ = kSize;
  uint32_t session_height_ = kSize;
  bool native_receivers_ = false;
  SceneCamera camera_{sun::Double3{kEye[0], kEye[1], kEye[2]}};
  uint8_t map_layout_mode_ = 0;
  std::vector<PrimitiveRenderer::DepthDiagnosticBatch> casters_;
  std::vector<PrimitiveRenderer::DepthDiagnosticBatch> receivers_;
  std::shared_ptr<PrimitiveRenderer::SunMapContext> maps_;
};

// A pixel whose 5 x 5 neighbourhood is eligible with a visibility within
// [low, high], so the bilateral filter leaves its visibility as stage 0
// found it.
inline bool settled(const SunLiveReadback& record, uint32_t x, uint32_t y, float low, float high) {
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const int px = static_cast<int>(x) + dx, py = static_cast<int>(y) + dy;
      if (px < 0 || py < 0 || px >= static_cast<int>(record.width) || py >= static_cast<int>(record.height))
        return false;
      float t[4];
      std::memcpy(t, &record.bytes[size_t(py) * record.row_pitch + size_t(px) * 16], 16);
      if (t[3] < 0.5f || t[2] < low || t[2] > high) return false;
    }
  }
  return true;
}

// The pass on the scene's own depth, whose domains the depth winner names.
class SunPassLocalFixture : public SunLiveFixture {
 protected:
  SunPassLocalFixture() { depth_winner_ = true; }

  void draw_with_winner(uint64_t identity = kLiveReceiverIdentity) {
    draw_scene();
    ASSERT_TRUE(renderer_->begin_scene_depth_winner(identity)) << log();
    renderer_->set_scene_depth_mode(1);
    draw_triangles(ground_triangles(), kPlaneColour);
    draw_triangles(box_triangles(1.0f), kBoxColour);
  }

  PrimitiveRenderer::SunLiveRequest pass_local(uint8_t exclude_far_domain = 0) {
    PrimitiveRenderer::SunLiveRequest request;
    request.sun_maps = maps_;
    request.values[0] = 0.02f;
    request.values[1] = 0.75f;
    request.camera = &camera_record_;
    request.view = camera_.view;
    request.frame = kLiveReceiverIdentity;
    request.options[1] = exclude_far_domain;
    return request;
  }

  ir::ValidatedCamera camera_record_ = effect_camera();
};

}  // namespace vorla::vk::testing
