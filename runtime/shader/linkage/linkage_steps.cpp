#include "runtime/shader/linkage/linkage_steps.h"

#include <utility>

namespace vorla::shader::linkage_steps {

void reset_plan(Program23LinkPlan& plan) {
  plan = Program23LinkPlan{};
  plan.vertex.output_locations.fill(-1);
  plan.pixel.input_locations.fill(-1);
}

void add_varying(Program23LinkPlan& plan, size_t from, size_t to) {
  const int32_t location = plan.varying_count++;
  plan.vertex.output_locations[from] = location;
  plan.pixel.input_locations[to] = location;
  plan.vertex_slots |= static_cast<uint16_t>(1u << from);
  plan.pixel_slots |= static_cast<uint16_t>(1u << to);
}

void add_fog_varying(Program23LinkPlan& plan) {
  const int32_t location = plan.varying_count++;
  plan.vertex.fog_location = location;
  plan.pixel.fog_location = location;
}

DecodeStatus specialize_pixel_samplers(PreparedProgram23& pixel, const Program23LinkRequest& request) {
  if (request.cube_mask == 0 && request.projected_mask == 0 && request.depth_compare_mask == 0) return DecodeStatus{};
  Specialized23Interface specialized =
      specialize_program23_samplers(pixel, request.cube_mask, request.projected_mask, request.depth_compare_mask);
  if (specialized.status.ok) pixel.interface = std::move(specialized.interface);
  return specialized.status;
}

void fill_pixel_half(Glsl23Options& pixel, const Program23LinkRequest& request, uint16_t samplers_read) {
  pixel.projected_sampler_mask = request.projected_mask;
  pixel.shadow_sampler_mask = request.depth_compare_mask;
  pixel.mixed_sign_sampler_mask = static_cast<uint16_t>(request.mixed_sign_mask & 0xFFFF & samplers_read);
  pixel.resident_sampler_mask = static_cast<uint16_t>(request.resident_mask & 0xFFFF & samplers_read);
  pixel.soft_shadow = request.soft_shadow;
  pixel.depth_winner = request.depth_winner;
  pixel.thin_surface = request.thin_surface;
}

Program23Linkage failed_linkage(const DecodeStatus& status) {
  Program23Linkage linkage;
  linkage.status = status;
  return linkage;
}

}  // namespace vorla::shader::linkage_steps
