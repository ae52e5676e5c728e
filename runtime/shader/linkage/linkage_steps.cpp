/*
 * Shared steps that build a link plan and narrow a link request to what the prepared programs use.
 * A plan starts from reset_plan; each varying then takes the next number from plan.varying_count
 * and stores it in both halves, so the order of the calls decides the locations and the two stages
 * agree on them. The summaries read the prepared interface without changing it.
 */
#include "runtime/shader/linkage/linkage_steps.h"

#include <utility>

#include "runtime/shader/model23/model23_tokens.h"

namespace vorla::shader::linkage_steps {

void reset_plan(Program23LinkPlan& plan) {
  plan = Program23LinkPlan{};
  plan.vertex.output_locations.fill(-1);
  plan.pixel.input_locations.fill(-1);
}

void add_varying(Program23LinkPlan& plan, size_t from, size_t to) {
  // With varying_count at 2, linking slot 3 to slot 3 gives both sides location 2 and sets bit 3
  // (0x0008) in both slot masks.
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
  // On failure the interface stays as it was, and the caller learns of it only from the returned
  // status.
  if (specialized.status.ok) pixel.interface = std::move(specialized.interface);
  return specialized.status;
}

void fill_pixel_half(Glsl23Options& pixel, const Program23LinkRequest& request, uint16_t samplers_read) {
  pixel.projected_sampler_mask = request.projected_mask;
  pixel.shadow_sampler_mask = request.depth_compare_mask;
  // Bits of samplers the program does not read are dropped, so they cannot make otherwise equal
  // options differ: 0x0005 with samplers_read 0x0004 leaves 0x0004.
  pixel.mixed_sign_sampler_mask = static_cast<uint16_t>(request.mixed_sign_mask & 0xFFFF & samplers_read);
  pixel.resident_sampler_mask = static_cast<uint16_t>(request.resident_mask & 0xFFFF & samplers_read);
  pixel.soft_shadow = request.soft_shadow;
  pixel.depth_winner = request.depth_winner;
  pixel.thin_surface = request.thin_surface;
}

std::array<uint8_t, 16> vertex_inputs_read(const PreparedProgram23& vertex) {
  std::array<uint8_t, 16> masks = vertex.interface.input_read;
  // A relative read may reach any declared input, so the declared masks count as read.
  if (vertex.interface.relative_inputs)
    for (const DeclarationRecord23& d : vertex.declarations)
      if (d.register_type == model23::kRegInput && d.register_number < 16) masks[d.register_number] |= d.mask;
  return masks;
}

VertexExportSummary summarize_prepared_exports(const PreparedProgram23& vertex) {
  VertexExportSummary summary;
  summary.input_masks = vertex_inputs_read(vertex);
  summary.color_masks = vertex.interface.color_written;
  for (size_t n = 0; n < 8; ++n) summary.texcoord_masks[n] = vertex.interface.output_written[n];
  summary.position_mask = vertex.interface.position_written;
  summary.fog_mask = vertex.interface.fog_written;
  summary.point_size_mask = vertex.interface.point_size_written;
  summary.relative_addressing = vertex.interface.relative_constants;
  return summary;
}

Program23Linkage failed_linkage(const DecodeStatus& status) {
  Program23Linkage linkage;
  linkage.status = status;
  return linkage;
}

}  // namespace vorla::shader::linkage_steps
