#pragma once
// The renderer's fixed-function shaders, compiled from the GLSL under
// resources/shaders when the runtime is built: SPIR-V 1.0 modules ready for
// vkCreateShaderModule, and the fragment template and texture stage combiner
// as text for the variants compiled at run time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorla::vk {

enum class FixedModule : uint8_t {
  VertexClip,                   // fixed vertex stage writing six clip distances
  VertexPlain,                  // the same without clip distances
  AuthoredReceiverVertexClip,   // the vertex stage of authored receiver draws,
  AuthoredReceiverVertexPlain,  //   with and without clip distances
  Fragment,                     // the template with no switch defined
  EffectReplayFragment,         // the template with VORLA_EFFECT_REPLAY
};
inline constexpr size_t kFixedModuleCount = 6;

std::span<const uint32_t> fixed_module_words(FixedModule module);

// The fragment template with its includes spliced in: its first line is
// "#version 450", its second "#extension GL_GOOGLE_include_directive : require";
// switches are "#define" lines inserted after the first line.
std::string_view fixed_fragment_template();

// The colour finishing pixel shader 1.x programs share with the template,
// cut from it at named points: the FixedFunction block and fog functions,
// the State push block, the text between "// <prelude:finish>" and
// "// </prelude:finish>" (normal output, alpha test, fog, finish_color),
// then the line that defines vorla_finish_pixel. Empty when the template
// lacks one of its cut points.
const std::string& pixel_program_prelude();

// Texts of the fixed pixel programs. Every switch is a line inserted right
// after the text's first newline.
void insert_after_first_line(std::string& text, std::string_view lines);
// `template_text` with the cube and depth masks defined and, with
// `soft_shadow` and a depth mask, the soft shadow filter placed after the
// include-extension line; std::runtime_error "Missing fixed pixel shader
// preamble" when that line is missing.
std::string fixed_pixel_text(std::string_view template_text, uint8_t cube_mask, uint8_t depth_mask,
                             bool soft_shadow);
std::string depth_winner_variant_text(std::string text);
// `receiver_output` 1: receiver geometry; 2: also the authored normal.
std::string receiver_variant_text(std::string text, uint8_t receiver_output);

// The texture stage combiner (`argument`, `operation`, `fixed_texture_color`)
// on its own, for fragment shaders that declare the stage block themselves
// and name its flags `combiner_flags`.
std::string_view fixed_combiner_text();

}  // namespace vorla::vk
