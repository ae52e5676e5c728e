#pragma once
// What the forward sun tests share: caster geometry for published sun maps
// on a probe session, the maps themselves, and a forward preparation that
// passes every check.

#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "runtime/effects/sun/sun_effect_requests.h"
#include "runtime/effects/sun/sun_forward.h"
#include "runtime/effects/sun/sun_map_pool.h"

namespace vorla::vk::testing {

inline constexpr uint64_t kReceiverIdentity = 9;

// A light matrix of row vectors with distinct column lengths and a
// translation, invertible.
inline SunMapCascade light_cascade(float scale, uint32_t resolution, float near_depth, float far_depth) {
  SunMapCascade c;
  const float m[16] = {0.02f * scale, 0.0f, 0.01f, 0.0f,  0.0f, 0.05f * scale, 0.0f, 0.0f,
                       0.0f, 0.0f, 0.004f, 0.0f,          0.3f, -0.2f, 0.5f, 1.0f};
  std::memcpy(c.light_matrix, m, sizeof(m));
  c.resolution = resolution;
  c.near_depth = near_depth;
  c.far_depth = far_depth;
  c.blend_begin = far_depth * 0.9f;
  c.blend_end = far_depth;
  return c;
}

// A view looking down -z from (4, 5, 6), yawed by 0.3 radians.
inline sun::Matrix4f test_view() {
  const double c = std::cos(0.3), s = std::sin(0.3);
  const double r[3][3] = {{c, 0, -s}, {0, 1, 0}, {s, 0, c}};
  const double eye[3] = {4.0, 5.0, 6.0};
  sun::Matrix4f v{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) v[static_cast<size_t>(4 * i + j)] = static_cast<float>(r[i][j]);
  }
  for (int j = 0; j < 3; ++j) {
    v[static_cast<size_t>(12 + j)] = static_cast<float>(-(eye[0] * r[0][j] + eye[1] * r[1][j] + eye[2] * r[2][j]));
  }
  v[15] = 1.0f;
  return v;
}

// Casters of `positions` (x, y, z each) and 16-bit `indices`, drawn once.
inline std::vector<PrimitiveRenderer::DepthDiagnosticBatch> caster_batch(PrimitiveRenderer& renderer,
                                                                          std::span<const float> positions,
                                                                          std::span<const uint16_t> indices) {
  const auto buffer_of = [&](const void* data, size_t bytes) {
    auto buffer = renderer.create_resident_buffer(static_cast<uint32_t>(bytes), PrimitiveRenderer::kMaxBufferBytes);
    std::memcpy(buffer->mapped, data, bytes);
    return buffer;
  };
  PrimitiveRenderer::DepthDiagnosticBatch b;
  b.vertex_buffer = buffer_of(positions.data(), positions.size_bytes());
  b.index_buffer = buffer_of(indices.data(), indices.size_bytes());
  b.vertex_identity_b = b.index_identity_b = b.vertex_identity_a = b.index_identity_a = b.source = 1;
  b.stride = 12;
  b.index_count = static_cast<uint32_t>(indices.size());
  Matrix8 identity;
  identity.m[0] = identity.m[5] = identity.m[10] = identity.m[15] = 1.0f;
  b.poses = {identity};
  return {b};
}

// One triangle of casters at depth 0.25.
inline std::vector<PrimitiveRenderer::DepthDiagnosticBatch> caster_batches(PrimitiveRenderer& renderer) {
  const float positions[] = {-0.5f, -0.5f, 0.25f, 0.5f, -0.5f, 0.25f, 0.5f, 0.5f, 0.25f};
  const uint16_t indices[] = {0, 1, 2};
  return caster_batch(renderer, positions, indices);
}

// Published maps of `cascades`, each drawn from `batches`: an atlas (mode
// 0) or separate images (1).
inline std::shared_ptr<PrimitiveRenderer::SunMapContext> publish_cascades(
    PrimitiveRenderer& renderer, std::vector<SunMapCascade> cascades,
    const std::vector<PrimitiveRenderer::DepthDiagnosticBatch>& batches, uint8_t mode = 0) {
  for (SunMapCascade& c : cascades) c.batches = batches;
  PrimitiveRenderer::SunMapRequest request;
  request.cascades = cascades.data();
  request.count = static_cast<uint32_t>(cascades.size());
  request.byte_budget = 64ull * 1024 * 1024;
  request.layout_mode = mode;
  request.receiver_request_id = 7;
  request.receiver_identity = kReceiverIdentity;
  return renderer.acquire_sun_maps(request);
}

// Published maps of two cascades.
inline std::shared_ptr<PrimitiveRenderer::SunMapContext> publish_maps(
    PrimitiveRenderer& renderer, const std::vector<PrimitiveRenderer::DepthDiagnosticBatch>& batches,
    uint8_t mode = 0) {
  return publish_cascades(renderer, {light_cascade(1.0f, 32, 1.0f, 10.0f), light_cascade(0.5f, 32, 10.0f, 50.0f)},
                          batches, mode);
}

// A preparation for `context` with a camera over (0, 0, width, height).
inline PrimitiveRenderer::SunForwardRequest forward_request(
    const std::shared_ptr<PrimitiveRenderer::SunMapContext>& context, float width, float height) {
  PrimitiveRenderer::SunForwardRequest request;
  ir::EffectCamera& camera = request.camera.camera;
  camera.matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  camera.viewport[2] = width;
  camera.viewport[3] = height;
  camera.kind = 2;
  request.camera.origin[0] = 1.0;
  request.camera.origin[1] = 2.0;
  request.camera.origin[2] = 3.0;
  request.matrix = test_view();
  request.value = kReceiverIdentity;
  request.sun_maps = context;
  request.values[0] = 0.01f;
  request.values[1] = 0.75f;
  return request;
}

}  // namespace vorla::vk::testing
