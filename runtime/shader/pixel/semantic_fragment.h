#pragma once
// GLSL 450 fragment shaders from sealed pixel shader 1.x modules, on two
// interface ABIs: the legacy one of the renderer's own pixel programs (fixed
// input locations, eight samplers) and the linked one of model 2/3 programs
// (one float per component read at explicit locations, only the samplers
// used). Options add the receiver outputs, the depth winner, forward Sun,
// the thin-surface response, soft shadows, mixed-sign views and residency
// gradients. Nothing here compiles: the caller compiles the text. A pure
// function of its arguments; equal inputs give byte-identical text.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/ir/shader/module.h"
#include "runtime/shader/decode_status.h"

namespace vorla::shader {

inline constexpr uint8_t kConstantAbiPixel24 = 3;      // VorlaPixelConstants
inline constexpr uint8_t kConstantAbiUniforms256 = 4;  // ShaderUniforms

struct PixelGlslOptions {
  uint32_t descriptor_set = 0;   // constant block and samplers; 0 to 3
  uint32_t sampler_binding = 4;  // sampler i at sampler_binding + i
  uint32_t constant_binding = 3;
  uint8_t constant_abi = kConstantAbiPixel24;
  // Input locations of colour 0, colour 1 and coordinate sets 0-7; non-null
  // selects the linked ABI.
  const uint32_t* native_input_locations = nullptr;
  uint8_t individual_samplers = 0;  // legacy ABI: s0..s7 instead of textures[8]
  uint8_t available_coordinates = 0xFF;
  uint8_t available_samplers = 0xFF;
  uint8_t cube_mask = 0;   // derived from the sample signature
  uint8_t depth_mask = 0;  // derived from the sample signature
  uint8_t mixed_sign_mask = 0;
  uint8_t resident_mask = 0;
  uint32_t mixed_sampler_binding = 26;
  uint8_t soft_shadow = 0;
  uint8_t projected_mask = 0;                                            // derived
  std::array<uint8_t, 8> projection_components{3, 3, 3, 3, 3, 3, 3, 3};  // derived
  uint8_t signed_sources_available = 0;
  uint8_t signed_sources_unrestricted = 0;
  // Caller text placed instead of the emitter's own vorla_finish_pixel.
  const char* finish_prefix = nullptr;
  uint32_t finish_prefix_length = 0;
  uint8_t receiver_output = 0;  // 0 none, 1 geometry, 2 geometry and authored normal
  uint8_t depth_winner = 0;
  uint8_t forward_sun = 0;
  uint8_t sun_separate_maps = 0;
  uint8_t thin_response = 0;
  // Legacy ABI: the colour inputs also come flat, as at each primitive's
  // first vertex, at locations 13 and 14; bit 8 of `state.flags.x` (the push
  // block the finish prefix declares) chooses them.
  uint8_t flat_shading = 0;
  int32_t authored_normal_location = -1;  // linked ABI with receiver output 2
};

struct SemanticFragmentEmission {
  std::shared_ptr<const ir::shader::Module> module;
  ir::shader::SampleSignature signature{};
  std::string source;
  uint32_t operation_count = 0;
  uint8_t samplers_used = 0;
  uint8_t coordinates_read = 0;
  uint8_t colors_read = 0;
  uint8_t signed_samplers = 0;
  std::array<uint8_t, 2> color_components{};
  std::array<uint8_t, 8> coordinate_components{};
  uint8_t writes_depth = 0;
  uint8_t extended_constants = 0;  // ABI 3: a constant operand reads c8 or above
};

struct SemanticFragmentResult {
  SemanticFragmentEmission emission;
  DecodeStatus status{};
};

// `log` writes refusals at ERROR and the summary of a success at DEBUG.
SemanticFragmentResult emit_semantic_fragment_glsl(const std::shared_ptr<const ir::shader::Module>& module,
                                                   const ir::shader::SampleSignature& signature,
                                                   const PixelGlslOptions& options, bool log) noexcept;

// The emitter's first step: what the module reads under the signature, and
// whether its interface maps onto the constant ABI.
SemanticFragmentResult map_fragment_interface(const std::shared_ptr<const ir::shader::Module>& module,
                                              const ir::shader::SampleSignature& signature, bool log,
                                              uint8_t constant_abi) noexcept;

// The pieces of an operation block.
std::string format_fragment_source(const ir::shader::Operand& operand, const ir::shader::Module& module);
std::string format_literal_vec4(const ir::shader::Literal& words);
std::string format_power_of_two(int8_t exponent);
std::string semantic_operation_template(const ir::shader::Operation& operation,
                                        const ir::shader::SampleSignature& signature);
// `options` after the emitter derived its signature masks.
std::string format_fragment_sample(const PixelGlslOptions& options, uint8_t sampler, const std::string& coordinate);
std::string format_sample_call(const PixelGlslOptions& options, uint8_t sampler, const std::string& sampler_name,
                               const std::string& coordinate);
bool sample_is_projected(const ir::shader::Operation& operation, const ir::shader::SampleSignature& signature);
uint8_t projection_component(const ir::shader::Operation& operation, const ir::shader::SampleSignature& signature);

}  // namespace vorla::shader
