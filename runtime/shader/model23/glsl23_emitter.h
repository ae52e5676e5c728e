#pragma once
// GLSL 450 from prepared programs of shader models 2 and 3 on one shared
// register-model ABI: every Direct3D register file becomes a GLSL array,
// every instruction a small block of statements, every subroutine a GLSL
// function. Never throws to its caller; a refusal is the result's status.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/shader/decode_status.h"
#include "runtime/shader/model23/prepared_program.h"

namespace vorla::shader {

struct Glsl23Options {
  Glsl23Options();

  uint32_t descriptor_set = 0;
  int32_t constant_binding = -1;      // -1: 3 pixel, 2 vertex
  int32_t sampler_binding_base = -1;  // -1: 4 pixel, 20 vertex
  std::array<int32_t, 16> input_locations{};
  std::array<int32_t, 12> output_locations{};
  int32_t fog_location = -1;
  uint16_t projected_sampler_mask = 0;  // carried for the program cache, not read here
  uint16_t shadow_sampler_mask = 0;
  uint16_t mixed_sign_sampler_mask = 0;
  uint16_t resident_sampler_mask = 0;
  int32_t mixed_sampler_binding_base = -1;  // -1: 26 pixel, 42 vertex
  uint8_t soft_shadow = 0;
  uint32_t source_budget = 1048576;
  uint8_t receiver_output = 0;
  uint8_t depth_winner = 0;
  uint8_t forward_sun = 0;
  uint8_t sun_separate = 0;
  uint8_t thin_surface = 0;
  uint8_t constant_schema = 3;
  uint8_t position_reprojection = 0;
  std::array<uint8_t, 12> requested_varying_masks{};
  int32_t authored_normal_location = -1;
  int32_t authored_normal_reuse_register = -1;
  int32_t authored_normal_varying_location = -1;

  bool operator==(const Glsl23Options&) const = default;
};

struct Glsl23Emission {
  PreparedProgram23 prepared;
  std::string text;
  uint16_t input_mask = 0;
  uint16_t output_mask = 0;
  uint16_t sampler_mask = 0;
  uint32_t function_count = 0;
};

struct Glsl23Result {
  std::optional<Glsl23Emission> emission;
  DecodeStatus status{};
};

// An append that would pass the source budget.
struct EmissionLimit {};

// `log` writes the summary of a success at DEBUG and a refusal at ERROR.
Glsl23Result emit_glsl23(const PreparedProgram23& prepared, const Glsl23Options& options, bool log) noexcept;

class Glsl23Emitter {
 public:
  Glsl23Emitter(const PreparedProgram23& prepared, const Glsl23Options& options);

  // Assembles the program; false after recording the failure.
  bool emit();
  const DecodeStatus& failure() const { return failure_; }
  Glsl23Emission take_emission();

  // Lowering of instructions and operands.
  void append(std::string_view text);
  bool fail(size_t instruction, DecodeReason code, const char* reason);
  std::string source_expression(const DecodedParameter& operand, uint32_t register_offset = 0) const;
  std::string relative_suffix(const RelativeAddress& address) const;
  std::string destination_expression(const DecodedParameter& destination) const;
  std::string condition_expression(const DecodedParameter& operand, bool vector_form) const;
  std::string comparison_expression(const DecodedInstruction& instruction, bool vector_form) const;
  std::string instruction_expression(const DecodedInstruction& instruction) const;
  std::string sample_expression(const DecodedInstruction& instruction, const std::string& sampler_name,
                                const std::string& coordinate) const;
  bool lower_instruction(size_t index);
  uint32_t constant_binding() const;
  uint32_t sampler_binding_base() const;
  uint32_t mixed_sampler_binding_base() const;
  bool has_receiver_output() const;

 private:
  bool pixel() const { return prepared_.program.stage == kStagePixel; }
  uint8_t major() const { return prepared_.program.major_version; }
  bool check_options();
  bool emit_interface();
  void emit_register_file();
  bool emit_functions();
  void emit_main();
  uint32_t first_offset() const;
  bool refuse_options(DecodeReason code, const char* reason);
  bool writes_extra_colors() const;

  PreparedProgram23 prepared_;
  std::string text_;
  uint16_t input_mask_ = 0;
  uint16_t output_mask_ = 0;
  uint16_t sampler_mask_ = 0;
  uint32_t function_count_ = 0;
  DecodeStatus failure_{};
  const Glsl23Options* options_;
  std::array<uint8_t, 16> input_masks_{};
  std::array<uint8_t, 16> input_centroid_{};
  std::array<uint8_t, 12> output_masks_{};
  uint32_t float_constant_limit_ = 0;
  int32_t position_register_ = -1;
  int32_t point_size_register_ = -1;
};

}  // namespace vorla::shader
