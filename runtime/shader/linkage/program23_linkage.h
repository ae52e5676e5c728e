#pragma once
// Linkage of the two stages of a shader-model-2/3 program: which varyings
// connect the vertex stage to the pixel stage and at which locations, whether
// the vertex stage writes every component the pixel stage reads, where the
// receiver outputs and the authored normal go; then both stages emitted. A
// refusal is the linkage's status; nothing here throws to its caller.

#include <cstddef>
#include <cstdint>

#include "runtime/shader/decode_status.h"
#include "runtime/shader/linkage/stage_results.h"
#include "runtime/shader/model23/glsl23_emitter.h"
#include "runtime/shader/model23/prepared_program.h"

namespace vorla::shader {

// Extra native outputs of the pixel stage: 1 the receiver geometry, 2 that
// and the authored normal.
enum class AuxiliaryReceiverOutput : uint8_t { None = 0, Geometry = 1, GeometryAndAuthoredNormal = 2 };

inline constexpr uint32_t kNoReceiverNormalRegister = 0xFFFFFFFF;

// Which vertex input carries the object-space normal for the authored-normal
// output.
struct ReceiverNormalInput23 {
  uint32_t enable = 0;  // low byte: flag
  uint32_t input_register = kNoReceiverNormalRegister;
};
static_assert(sizeof(ReceiverNormalInput23) == 8, "two words");

struct Program23LinkPlan {
  Glsl23Options vertex;
  Glsl23Options pixel;
  uint16_t vertex_slots = 0;  // vertex output slots given a varying
  uint16_t pixel_slots = 0;   // pixel input slots given a varying
  uint8_t varying_count = 0;  // fog and authored normal included
};

inline constexpr uint8_t kRouteLinked = 0;
inline constexpr uint8_t kRouteFixedPixel = 1;

struct Program23Linkage {
  VertexStageResult23 vertex;
  FragmentStageResult23 fragment;
  Program23LinkPlan plan;
  uint8_t route = kRouteLinked;
  DecodeStatus status{};
};

// The arguments every route takes after its two stages.
struct Program23LinkRequest {
  bool log = true;
  uint8_t cube_mask = 0;
  uint8_t projected_mask = 0;
  uint16_t depth_compare_mask = 0;
  uint8_t soft_shadow = 0;
  uint8_t receiver_output = 0;  // AuxiliaryReceiverOutput
  ReceiverNormalInput23 receiver_normal{};
  uint32_t mixed_sign_mask = 0;  // bits 0-15 pixel samplers, 16-19 vertex samplers
  uint32_t resident_mask = 0;
  uint8_t depth_winner = 0;
  uint8_t thin_surface = 0;
  // Semantic pixel modules only: how each sampler is sampled, and the
  // constant schema the module runs on (3: 24 slots, 4: 256).
  ir::shader::SampleSignature signature = default_sample_signature();
  uint8_t constant_schema = 4;
};

// Assigns the authored normal's attribute and varying in both halves when the
// request can be honoured; false for an invalid request. A request that finds
// no free location is valid and assigns nothing.
bool assign_authored_normal_input(Program23LinkPlan& plan, const std::array<uint8_t, 16>& vertex_inputs_read,
                                  uint32_t enable, uint32_t input_register);

// Register-model vertex and pixel programs: legacy linkage for models 1/2,
// declaration matching for model 3. Fills the plan; refusals are code 14.
DecodeStatus check_hardware_linkage23(const PreparedProgram23& vertex, const PreparedProgram23& pixel, bool log,
                                      uint8_t receiver_output, ReceiverNormalInput23 receiver_normal,
                                      Program23LinkPlan& plan);

// Vertex and pixel shader words, both of model 2 or 3 (the pixel stage may be
// of model 1).
Program23Linkage link_program23_source_vertex(const uint32_t* vertex_words, size_t vertex_count,
                                              const uint32_t* pixel_words, size_t pixel_count,
                                              const Program23LinkRequest& request) noexcept;

// Every field, in declaration order.
bool glsl23_options_equal(const Glsl23Options& a, const Glsl23Options& b) noexcept;

// The program cache key: equal stages and plans, ignoring the receiver kind,
// the authored normal assignment and the varying count.
bool program23_links_equal(const Program23Linkage& a, const Program23Linkage& b) noexcept;

}  // namespace vorla::shader
