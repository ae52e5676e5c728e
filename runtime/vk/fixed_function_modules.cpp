/*
 * Hands out the embedded SPIR-V words of the fixed shaders and builds GLSL text for variants made
 * at run time. Switches are added to a text one call at a time, each going in just below the first
 * line, so a later switch lands above the earlier ones. The prelude for pixel programs is cut from
 * the fragment template itself, so rewording the template at a cut point leaves that prelude
 * empty.
 */
#include "runtime/vk/fixed_function_modules.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "runtime/shader/glsl/pixel_output_snippets.h"

namespace vorla::vk {
namespace {

#include "fixed_vertex_clip.spv.inc"
#include "fixed_vertex_plain.spv.inc"
#include "authored_receiver_vertex_clip.spv.inc"
#include "authored_receiver_vertex_plain.spv.inc"
#include "fixed_fragment.spv.inc"
#include "effect_replay_fragment.spv.inc"
#include "fixed_fragment_template.text.inc"
#include "fixed_combiner.text.inc"

// Cut points of the pixel program prelude.
constexpr std::string_view kInterfaceBegin = "// FixedFunction:";
// One match marks two cuts: the closing brace that ends the fog functions and the start of the
// State block after the blank line.
constexpr std::string_view kFogEnd = "\n}\n\nlayout(push_constant) uniform State";
constexpr std::string_view kStateEnd = "} state;\n";
constexpr std::string_view kFinishBegin = "// <prelude:finish>";
constexpr std::string_view kFinishEnd = "// </prelude:finish>\n";
constexpr std::string_view kFinishPixelLine =
    "void vorla_finish_pixel(vec4 value) { finish_color(value,value.a,false); }\n";

// Each search starts where the one before it matched, so the cut points must appear in this order.
// A failed search passes npos on as the next start, which fails too, so one check after the last
// search is enough.
std::string cut_prelude(std::string_view text) {
  const size_t interface = text.find(kInterfaceBegin);
  const size_t fog_end = text.find(kFogEnd, interface);
  const size_t state = fog_end == std::string_view::npos ? fog_end : fog_end + 4;
  const size_t state_end = text.find(kStateEnd, state);
  const size_t finish = text.find(kFinishBegin, state_end);
  const size_t finish_end = text.find(kFinishEnd, finish);
  if (interface == std::string_view::npos || fog_end == std::string_view::npos ||
      state_end == std::string_view::npos || finish == std::string_view::npos ||
      finish_end == std::string_view::npos)
    return {};
  std::string prelude;
  // From the match, 3 characters take in the newline, the brace and its newline; the State block
  // starts at 4, past the blank line.
  prelude.append(text.substr(interface, fog_end + 3 - interface));
  prelude.append(text.substr(state, state_end + kStateEnd.size() - state));
  prelude.append(text.substr(finish, finish_end + kFinishEnd.size() - finish));
  prelude.append(kFinishPixelLine);
  return prelude;
}

}  // namespace

std::span<const uint32_t> fixed_module_words(FixedModule module) {
  switch (module) {
    case FixedModule::VertexClip: return k_fixed_vertex_clip;
    case FixedModule::VertexPlain: return k_fixed_vertex_plain;
    case FixedModule::AuthoredReceiverVertexClip: return k_authored_receiver_vertex_clip;
    case FixedModule::AuthoredReceiverVertexPlain: return k_authored_receiver_vertex_plain;
    case FixedModule::Fragment: return k_fixed_fragment;
    case FixedModule::EffectReplayFragment: return k_effect_replay_fragment;
  }
  // A value outside the enumeration gets an empty span.
  return {};
}

std::string_view fixed_fragment_template() {
  return {k_fixed_fragment_template, sizeof(k_fixed_fragment_template) - 1};
}

const std::string& pixel_program_prelude() {
  // Cut once, on the first call, and kept for the life of the program, so the reference stays
  // valid.
  static const std::string prelude = cut_prelude(fixed_fragment_template());
  return prelude;
}

void insert_after_first_line(std::string& text, std::string_view lines) {
  // GLSL wants #version ahead of everything but comments and white space, hence below the first
  // line. A text without a newline gets the lines at its end.
  const size_t newline = text.find('\n');
  text.insert(newline == std::string::npos ? text.size() : newline + 1, lines);
}

std::string fixed_pixel_text(std::string_view template_text, uint8_t cube_mask, uint8_t depth_mask,
                             bool soft_shadow) {
  std::string text(template_text);
  insert_after_first_line(text, "#define VORLA_CUBE_MASK " + std::to_string(cube_mask) + "\n#define VORLA_DEPTH_MASK " +
                                    std::to_string(depth_mask) + "\n");
  // Without a depth mask the filter is left out and the extension line is not looked for, so
  // nothing is thrown.
  if (soft_shadow && depth_mask != 0) {
    insert_after_first_line(text, "#define VORLA_SOFT_SHADOW 1\n");
    const size_t extension = text.find("#extension GL_GOOGLE_include_directive");
    if (extension == std::string::npos) throw std::runtime_error("Missing fixed pixel shader preamble");
    const size_t end = text.find('\n', extension);
    // The filter is real code, and GLSL wants #extension lines before any such code, so it goes
    // below that line and not with the switches.
    text.insert(end == std::string::npos ? text.size() : end + 1, vorla::shader::kSoftShadowGlsl);
  }
  return text;
}

std::string depth_winner_variant_text(std::string text) {
  insert_after_first_line(text, "#define VORLA_DEPTH_WINNER 1\n");
  return text;
}

std::string receiver_variant_text(std::string text, uint8_t receiver_output) {
  // A value of 2 yields both switches, with VORLA_NATIVE_RECEIVER on top as it goes in last; any
  // other value yields that one alone.
  if (receiver_output == 2) insert_after_first_line(text, "#define VORLA_RECEIVER_AUTHORED 1\n");
  insert_after_first_line(text, "#define VORLA_NATIVE_RECEIVER 1\n");
  return text;
}

std::string_view fixed_combiner_text() {
  return {k_fixed_combiner, sizeof(k_fixed_combiner) - 1};
}

}  // namespace vorla::vk
