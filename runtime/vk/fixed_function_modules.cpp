#include "runtime/vk/fixed_function_modules.h"

#include <cstdint>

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
  return {};
}

std::string_view fixed_fragment_template() {
  return {k_fixed_fragment_template, sizeof(k_fixed_fragment_template) - 1};
}

std::string_view fixed_combiner_text() {
  return {k_fixed_combiner, sizeof(k_fixed_combiner) - 1};
}

}  // namespace vorla::vk
