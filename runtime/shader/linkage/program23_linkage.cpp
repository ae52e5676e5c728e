/*
 * Links a vertex program to a pixel program and emits both as GLSL. Words are prepared, the pixel
 * samplers specialised, the interface checked while the plan's locations are assigned, and only
 * then are both halves emitted from that one plan, which is what keeps their locations matching.
 * Inner checks return a reason string, or null for success; check_hardware_linkage23 turns it into
 * a status. The file also decides when two linkages may share a cached program.
 */
#include "runtime/shader/linkage/program23_linkage.h"

#include <array>
#include <exception>
#include <new>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/shader/linkage/linkage_steps.h"
#include "runtime/shader/model23/model23_tokens.h"

namespace vorla::shader {

namespace {

using namespace linkage_steps;

// Components of pixel slot i (v0, v1, t0-t7) that a model 1/2 program reads.
uint8_t legacy_pixel_read(const PreparedProgram23& pixel, size_t slot) {
  // Slots 0 and 1 are the colour inputs and the rest are shifted by two, so slot 5 reads
  // texture_read[3]. Callers keep the slot below 10.
  return slot < 2 ? pixel.interface.input_read[slot] : pixel.interface.texture_read[slot - 2];
}

// Components of vertex slot i (oD0, oD1, oT0-oT7) that a model 1/2 program writes.
uint8_t legacy_vertex_written(const PreparedProgram23& vertex, size_t slot) {
  return slot < 2 ? vertex.interface.color_written[slot] : vertex.interface.output_written[slot - 2];
}

// Matches declarations by usage and usage index: vertex outputs go into a table, then each pixel
// input looks up its semantic there. Returns null on success. The plan must already be reset,
// because varyings are numbered from its current count.
const char* model3_linkage(const PreparedProgram23& vertex, const PreparedProgram23& pixel, Program23LinkPlan& plan) {
  struct Entry {
    int8_t output_register = -1;
    uint8_t mask = 0;
  };
  std::array<std::array<Entry, 16>, 14> table{};
  bool has_position = false;
  for (const DeclarationRecord23& d : vertex.declarations) {
    if (d.register_type != model23::kRegOutput) continue;
    // These limits keep the later indexing in range: the table holds 14 usages by 16 indices, and
    // feeds has 12 output registers.
    if (d.usage > 13 || d.usage_index > 15 || d.register_number > 11)
      return "vertex declaration exceeds interface bounds";
    const bool position = d.usage == model23::kUsagePosition && d.usage_index == 0;
    const bool point_size = d.usage == model23::kUsagePointSize && d.usage_index == 0;
    if ((position || point_size) && d.mask != 0xF) return "position and point-size outputs require a full declaration mask";
    has_position = has_position || position;
    // Point size is left out of the table, so a pixel input declared with that semantic finds no
    // match and is refused.
    if (point_size) continue;
    table[d.usage][d.usage_index] = Entry{static_cast<int8_t>(d.register_number), d.mask};
  }
  if (!has_position) return "vertex shader has no POSITION0 output";
  // matched maps a pixel input register to its vertex output register, and feeds maps the other
  // way. Together they force a one-to-one pairing, since a varying joins whole registers: if v0
  // packs two semantics, both must come from the same output register, and that register may feed
  // no other input.
  std::array<int8_t, 10> matched;
  matched.fill(-1);
  std::array<int8_t, 12> feeds;
  feeds.fill(-1);
  for (const DeclarationRecord23& d : pixel.declarations) {
    if (d.register_type != model23::kRegInput) continue;
    if (d.usage > 13 || d.usage_index > 15 || d.register_number > 9) return "pixel declaration exceeds interface bounds";
    const Entry& entry = table[d.usage][d.usage_index];
    if (entry.output_register < 0) return "pixel semantic has no matching vertex output";
    if (!inside(d.mask, entry.mask)) return "vertex semantic does not supply declared pixel components";
    int8_t& source = matched[d.register_number];
    if (source >= 0 && source != entry.output_register)
      return "packed pixel input combines different vertex output registers";
    int8_t& target = feeds[static_cast<size_t>(entry.output_register)];
    if (target >= 0 && target != static_cast<int8_t>(d.register_number))
      return "packed vertex output is split across different pixel input registers";
    source = entry.output_register;
    target = static_cast<int8_t>(d.register_number);
  }
  for (size_t j = 0; j < 10; ++j) {
    if (matched[j] < 0) continue;
    // A matched but unread input takes no location. With relative addressing any input may be
    // read, so every matched one is kept.
    if (pixel.interface.input_read[j] == 0 && !pixel.interface.relative_inputs) continue;
    add_varying(plan, static_cast<size_t>(matched[j]), j);
  }
  return nullptr;
}

// Runs every interface check and fills the plan, returning null on success. After a refusal the
// plan may be half filled, so it must not be used.
const char* hardware_linkage(const PreparedProgram23& vertex, const PreparedProgram23& pixel, uint8_t receiver_output,
                             ReceiverNormalInput23 receiver_normal, Program23LinkPlan& plan) {
  if (vertex.program.stage != kStageVertex || pixel.program.stage != kStagePixel)
    return "expected vertex then pixel shader";
  if (receiver_output != 0) {
    if (receiver_output > 2) return "unknown auxiliary receiver output ABI";
    if (pixel.interface.depth_written) return "auxiliary receiver output cannot accompany shader-written depth";
    const auto& colors = pixel.interface.pixel_color_written;
    if (colors[1] || colors[2] || colors[3]) return "native MRT conflicts with auxiliary receiver output";
  }
  reset_plan(plan);
  const uint8_t vertex_model = vertex.program.major_version;
  const uint8_t pixel_model = pixel.program.major_version;
  if (vertex_model <= 2 && pixel_model <= 2) {
    // Both sides use the same slot number here, so no declarations are needed. A read of xyzw
    // (0xF) against a write of xy (0x3) is refused; a slot the pixel program does not read takes
    // no location.
    for (size_t slot = 0; slot < 10; ++slot) {
      const uint8_t read = legacy_pixel_read(pixel, slot);
      if (read == 0) continue;
      if (!inside(read, legacy_vertex_written(vertex, slot)))
        return "legacy pixel input components are not written by the vertex shader";
      add_varying(plan, slot, slot);
    }
    // Fog comes after the colours and coordinates: with slots 0 and 2 read, they get locations 0
    // and 1, fog gets 2 and the count becomes 3.
    add_fog_varying(plan);
  } else if (vertex_model == 3 && pixel_model == 3) {
    if (const char* reason = model3_linkage(vertex, pixel, plan)) return reason;
  } else {
    return "hardware linkage requires VS1/VS2 with PS1/PS2, or VS3 with PS3";
  }
  // Must be set before the call below, which honours an enabled normal only when this value is 2.
  // The varyings must be placed by now too, as the normal goes after them.
  plan.pixel.receiver_output = receiver_output;
  if (!assign_authored_normal_input(plan, vertex_inputs_read(vertex), receiver_normal.enable & 0xFF,
                                    receiver_normal.input_register))
    return "invalid authored normal input request";
  return nullptr;
}

Program23Linkage link_source_vertex(const uint32_t* vertex_words, size_t vertex_count, const uint32_t* pixel_words,
                                    size_t pixel_count, const Program23LinkRequest& request) {
  // The count test guards the read of the first word when the input is empty.
  if (vertex_count > 0 && is_vs1_version_token(vertex_words[0]))
    return failed_linkage(refusal(DecodeReason::UnsupportedVersion, "VS1 requires a sealed semantic vertex module"));
  Prepared23Result vertex = prepare_program23(vertex_words, vertex_count, request.log);
  if (!vertex.status.ok) return failed_linkage(vertex.status);
  Prepared23Result pixel = prepare_program23(pixel_words, pixel_count, request.log);
  if (!pixel.status.ok) return failed_linkage(pixel.status);
  const DecodeStatus specialized = specialize_pixel_samplers(pixel.prepared, request);
  if (!specialized.ok) return failed_linkage(specialized);
  Program23Linkage linkage;
  Program23LinkPlan& plan = linkage.plan;
  const DecodeStatus checked = check_hardware_linkage23(vertex.prepared, pixel.prepared, request.log,
                                                        request.receiver_output, request.receiver_normal, plan);
  if (!checked.ok) return failed_linkage(checked);

  // Has to follow the linkage check, which resets the plan and would wipe these masks.
  fill_pixel_half(plan.pixel, request, pixel.prepared.interface.samplers_read);
  const uint16_t vertex_samplers = vertex.prepared.interface.samplers_read;
  // Vertex samplers sit in bits 16-19 of the request: 0x00050002 offers 0x5 to the vertex half and
  // 0x2 to the pixel half, each then cut to the samplers read.
  plan.vertex.mixed_sign_sampler_mask = static_cast<uint16_t>((request.mixed_sign_mask >> 16) & 0xF & vertex_samplers);
  plan.vertex.resident_sampler_mask = static_cast<uint16_t>((request.resident_mask >> 16) & 0xF & vertex_samplers);

  Glsl23Result vertex_emitted = emit_glsl23(vertex.prepared, plan.vertex, request.log);
  if (!vertex_emitted.emission) return failed_linkage(vertex_emitted.status);
  Glsl23Result pixel_emitted = emit_glsl23(pixel.prepared, plan.pixel, request.log);
  if (!pixel_emitted.emission) return failed_linkage(pixel_emitted.status);
  vertex_stage_from_emission(linkage.vertex, std::move(*vertex_emitted.emission));
  fragment_stage_from_emission(linkage.fragment, std::move(*pixel_emitted.emission));
  linkage.route = kRouteLinked;
  linkage.status = DecodeStatus{};
  return linkage;
}

// The receiver and authored-normal fields do not change the program a stage
// compiles to in a way the cache must tell apart.
Glsl23Options without_receiver(Glsl23Options options) {
  options.receiver_output = 0;
  options.authored_normal_location = -1;
  options.authored_normal_reuse_register = -1;
  options.authored_normal_varying_location = -1;
  return options;
}

std::array<uint8_t, 16> vertex_sampler_types(const VertexStageResult23& stage) {
  // A stage whose source is not a prepared program yields all zeros, so two such stages compare
  // equal on this point.
  if (const auto* prepared = std::get_if<PreparedProgram23>(&stage.source)) return prepared->interface.sampler_types;
  return {};
}

}  // namespace

// Picks an attribute location for the normal, then a varying location above those in use, and
// writes to the plan only once both are found. Giving up for lack of room returns true with the
// plan untouched.
bool assign_authored_normal_input(Program23LinkPlan& plan, const std::array<uint8_t, 16>& vertex_inputs_read,
                                  uint32_t enable, uint32_t input_register) {
  // A disabled request is valid only if it names no register.
  if (enable == 0) return input_register == kNoReceiverNormalRegister;
  if (plan.pixel.receiver_output != 2) return false;
  if (input_register != kNoReceiverNormalRegister && input_register >= 16) return false;
  uint32_t collected = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (vertex_inputs_read[i] == 0) continue;
    const int32_t location = plan.vertex.input_locations[i];
    if (location > 15) return true;
    if (location >= 0) collected |= 1u << location;
  }
  int32_t attribute = -1;
  int32_t reuse = -1;
  // A register the program already reads shares its attribute location. A named register that is
  // not read falls through to the search for a free location, with reuse left at -1.
  if (input_register < 16 && vertex_inputs_read[input_register] != 0) {
    attribute = plan.vertex.input_locations[input_register];
    if (attribute == -1) return true;
    reuse = static_cast<int32_t>(input_register);
  } else {
    // Takes the lowest free location: with 0, 1 and 3 in use, collected is 0b1011 and the normal
    // gets 2.
    for (int32_t location = 0; location < 16 && attribute < 0; ++location)
      if ((collected & (1u << location)) == 0) attribute = location;
    if (attribute < 0) return true;
  }
  // One past the highest location in use; unassigned entries of -1 add nothing. Outputs at 0 and 1
  // with fog at 2 give 3, and a result of 16 or more assigns nothing.
  int32_t varying = 0;
  for (int32_t location : plan.vertex.output_locations)
    if (location + 1 > varying) varying = location + 1;
  if (plan.vertex.fog_location + 1 > varying) varying = plan.vertex.fog_location + 1;
  if (varying >= 16) return true;
  ++plan.varying_count;
  // Both halves get the same three values, so the vertex stage writes the varying where the pixel
  // stage expects it.
  for (Glsl23Options* half : {&plan.vertex, &plan.pixel}) {
    half->authored_normal_location = attribute;
    half->authored_normal_reuse_register = reuse;
    half->authored_normal_varying_location = varying;
  }
  return true;
}

DecodeStatus check_hardware_linkage23(const PreparedProgram23& vertex, const PreparedProgram23& pixel, bool log,
                                      uint8_t receiver_output, ReceiverNormalInput23 receiver_normal,
                                      Program23LinkPlan& plan) {
  // The reason text serves both the log and the returned status.
  if (const char* reason = hardware_linkage(vertex, pixel, receiver_output, receiver_normal, plan)) {
    if (log) log_message(LogLevel::Error, "shader linkage23: %s", reason);
    return refusal(DecodeReason::InvalidDeclaration, reason);
  }
  if (log)
    log_message(LogLevel::Debug, "shader linkage23: model=%u varyings=%u vertex_outputs=%04x pixel_inputs=%04x",
                static_cast<unsigned>(vertex.program.major_version), static_cast<unsigned>(plan.varying_count),
                static_cast<unsigned>(plan.vertex_slots), static_cast<unsigned>(plan.pixel_slots));
  return DecodeStatus{};
}

Program23Linkage link_program23_source_vertex(const uint32_t* vertex_words, size_t vertex_count,
                                              const uint32_t* pixel_words, size_t pixel_count,
                                              const Program23LinkRequest& request) noexcept {
  // One failed allocation refuses this program only; it must not reach the
  // back end as an exception.
  try {
    return link_source_vertex(vertex_words, vertex_count, pixel_words, pixel_count, request);
  } catch (const std::exception&) {
    // Every std::exception is reported with this status; one leaving a noexcept function would end
    // the process.
    return failed_linkage(refusal(DecodeReason::OutOfMemory, "shader linkage allocation failed"));
  }
}

bool glsl23_options_equal(const Glsl23Options& a, const Glsl23Options& b) noexcept { return a == b; }

bool program23_links_equal(const Program23Linkage& a, const Program23Linkage& b) noexcept {
  // Status is not compared. The fog location still counts, because without_receiver clears only
  // the receiver and normal fields.
  return a.route == b.route && vertex_results_equal(a.vertex, b.vertex) &&
         fragment_results_equal(a.fragment, b.fragment) && a.vertex.sampler_mask == b.vertex.sampler_mask &&
         a.fragment.sampler_mask == b.fragment.sampler_mask &&
         vertex_sampler_types(a.vertex) == vertex_sampler_types(b.vertex) &&
         a.fragment.summary.sampler_kinds == b.fragment.summary.sampler_kinds &&
         a.plan.vertex_slots == b.plan.vertex_slots && a.plan.pixel_slots == b.plan.pixel_slots &&
         glsl23_options_equal(without_receiver(a.plan.vertex), without_receiver(b.plan.vertex)) &&
         glsl23_options_equal(without_receiver(a.plan.pixel), without_receiver(b.plan.pixel));
}

}  // namespace vorla::shader
