#pragma once
// Builders of effect commands that every rule accepts, one or more per
// payload, for the IR tests and the seeds of the IR record fuzz target.

#include <cstdint>
#include <utility>

#include "runtime/ir/effect_command.h"
#include "runtime/ir/owned_command.h"
#include "tests/ir/ir_fixtures.h"

namespace vorla::ir::fixtures {

inline EffectContextToken token(std::uint8_t kind, std::uint64_t identity = 5) {
  return {kSession, identity, kEpoch, kind};
}

inline EffectMatrix identity_matrix() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

inline ValidatedCamera camera() {
  ValidatedCamera built;
  built.camera.matrix = identity_matrix();
  built.camera.viewport[2] = 16.0f;
  built.camera.viewport[3] = 16.0f;
  built.identity = 9;
  return built;
}

inline EffectMetadata metadata(std::uint64_t frame = 4) {
  EffectMetadata built;
  built.values[0] = frame;
  built.values[1] = 1;
  built.values[2] = 2;
  return built;
}

inline CohortKey key() { return {{1, 2, 3, 4, 5, 6, 7}}; }

// One instance of a triangle read from two resident buffers.
inline DepthBatch batch() {
  DepthBatch built;
  built.vertex_buffer = ref(ResourceKind::Buffer, 30);
  built.index_buffer = ref(ResourceKind::Buffer, 31);
  built.vertex_stride = 12;
  built.index_count = 3;
  built.instances.push_back(identity_matrix());
  return built;
}

// Two instances of two index ranges with every optional part: a second
// vertex stream, a clip, a bend and an alpha scale per instance, and an
// alpha-tested texture.
inline DepthBatch batch_with_every_list() {
  DepthBatch built = batch();
  built.second_vertex_buffer = ref(ResourceKind::Buffer, 32);
  built.second_stride = 16;
  built.vertex_stride = 20;
  built.position_offset = 8;
  built.index_count = 6;
  built.index_ranges = {{0, 3}, {9, 3}};
  built.instances.push_back(identity_matrix());
  built.clips = built.instances;
  built.bends = {{0.0f, 1.0f, 0.0f, 0.5f}, {0.0f, 1.0f, 0.0f, 0.25f}};
  built.alpha_scales = {1.0f, 0.5f};
  built.alpha_texture = ref(ResourceKind::Image, 33);
  built.comparison = 7;
  built.flag = 1;
  built.alpha_reference = 0.5f;
  return built;
}

inline OwnedCommand owned_draw(Draw draw = modern_draw()) {
  draw.header = header();
  return make_owned_command(Operation{draw}, {});
}

template <typename Payload>
EffectCommand effect_command(Payload payload) {
  return EffectCommand{EffectPayload{std::move(payload)}};
}

inline ForwardCohort forward_cohort() {
  ForwardCohort built;
  built.key = key();
  built.draw = owned_draw();
  built.check = 7;
  built.proof = 1;
  return built;
}

inline SunMapPlan sun_plan() {
  SunMapPlan plan;
  SunCascade cascade;
  cascade.batches.push_back(batch());
  cascade.matrix = identity_matrix();
  cascade.resolution = 256;
  plan.cascades.push_back(cascade);
  plan.frame = 3;
  return plan;
}

inline SunConsumer sun_consumer() {
  SunConsumer built;
  built.sun_maps = token(kEffectContextSunMaps);
  built.camera = camera();
  built.view = identity_matrix();
  built.frame = 3;
  return built;
}

// A consumer that draws its own casters into the maps, over water, with a
// second camera.
inline SunConsumer sun_consumer_with_maps() {
  SunConsumer built = sun_consumer();
  built.mode = kSunConsumerWithMaps;
  built.batches = {batch(), batch_with_every_list()};
  built.has_water = 1;
  built.water.first[1] = 0.5f;
  built.has_second_camera = 1;
  built.second_camera = camera();
  built.readback = 1;
  return built;
}

inline ReceiverCommand receiver_begin() {
  ReceiverCommand built;
  built.color_target = ref(ResourceKind::Image, 40);
  built.depth_target = ref(ResourceKind::Image, 41);
  built.camera = camera();
  built.matrix = identity_matrix();
  built.provenance_serial = 1;
  built.provenance_key = 2;
  return built;
}

inline DepthDiagnostic diagnostic() {
  DepthDiagnostic built;
  built.batches.push_back(batch());
  built.matrix = identity_matrix();
  built.width = 16;
  built.height = 16;
  return built;
}

inline ModelShadowPlan model_plan() {
  ModelShadowPlan plan;
  plan.key = key();
  plan.camera = camera();
  plan.resolution = 512;
  plan.scale = 1.0f;
  return plan;
}

}  // namespace vorla::ir::fixtures
