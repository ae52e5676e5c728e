#pragma once
// The renderer's fixed-function shaders, compiled from the GLSL under
// resources/shaders when the runtime is built: SPIR-V 1.0 modules ready for
// vkCreateShaderModule, and the fragment template and texture stage combiner
// as text for the variants compiled at run time.

#include <cstddef>
#include <cstdint>
#include <span>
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

// The texture stage combiner (`argument`, `operation`, `fixed_texture_color`)
// on its own, for fragment shaders that declare the stage block themselves
// and name its flags `combiner_flags`.
std::string_view fixed_combiner_text();

}  // namespace vorla::vk
