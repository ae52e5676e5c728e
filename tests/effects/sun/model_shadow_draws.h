#pragma once
// Model shadow draws and requests as the effect executor hands them to the
// renderer, for the tests that record a model's shadow map.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>

#include "runtime/effects/sun/sun_effect_requests.h"

namespace vorla::vk::testing {

// A model draw of `draw` over `geometry`, which the caller keeps alive.
inline ModelShadowDraw model_shadow_draw(const Shader23DrawRequest& draw,
                                         const PrimitiveRenderer::ShaderGeometry23& geometry, uint32_t source) {
  ModelShadowDraw out;
  out.draw = draw;
  out.geometry = std::shared_ptr<const PrimitiveRenderer::ShaderGeometry23>(std::shared_ptr<void>(), &geometry);
  out.draw.geometry = &geometry;
  out.draw.vertex_version = 1;
  out.draw.pixel_version = 1;
  out.source = source;
  return out;
}

// What a model's shadow is fitted to: the camera the model was drawn with
// (its record, view and projection) and the executor's three identities,
// the depth winner's first.
struct ModelShadowCameraRecord {
  ir::ValidatedCamera camera;
  ir::EffectMatrix view{};
  ir::EffectMatrix projection{};
  std::array<uint64_t, 3> identities{};
};

// A model shadow of `draws` under the Sun at `sun` (towards the Sun) with a
// host or GPU focus out to `focus_far`.
inline PrimitiveRenderer::ModelShadowRequest model_shadow_request(std::span<const ModelShadowDraw> draws,
                                                                  const ModelShadowCameraRecord& record,
                                                                  const float (&sun)[3], uint32_t resolution,
                                                                  float focus_far, float depth_bias, bool focus_gpu) {
  PrimitiveRenderer::ModelShadowRequest r;
  r.draws = draws;
  r.camera = record.camera;
  std::copy(std::begin(record.camera.origin), std::end(record.camera.origin), r.origin);
  r.first_matrix = record.view;
  r.second_matrix = record.projection;
  std::copy(record.identities.begin(), record.identities.end(), r.cohort_words);
  std::copy(std::begin(sun), std::end(sun), r.triple);
  r.resolution = resolution;
  r.values[0] = focus_far;
  r.values[1] = depth_bias;
  r.option = focus_gpu ? 1 : 0;
  return r;
}

}  // namespace vorla::vk::testing
