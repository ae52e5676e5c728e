// Keys and caches of the shader model 2/3 draw.

#include "runtime/vk/shader23_caches.h"

#include <algorithm>
#include <cstring>

namespace vorla::vk {

// Reduces a draw's state to a pipeline key, holds pipelines under such keys, and decides whether a
// stage's last uniform block can serve again. Key building works on a normalised copy of the draw
// state, while the alpha and fog values are derived from the caller's original. A lookup that
// misses returns an empty pointer and stores nothing, so a new pipeline enters only through
// insertion. Use serials must not run backwards, since eviction takes the smallest one.
DrawStateA pipeline23_draw_state(const DrawStateA& state) {
  DrawStateA normal = state;
  if (normal.blend_enable == 0) {
    normal.source_blend = kBlendOne;
    normal.destination_blend = kBlendZero;
    normal.blend_operation = kBlendOperationAdd;
  }
  if (normal.stencil_enable == 0) {
    normal.stencil_fail = kStencilKeep;
    normal.stencil_depth_fail = kStencilKeep;
    normal.stencil_pass = kStencilKeep;
    normal.stencil_comparison = kCompareAlways;
  }
  return normal;
}

uint32_t pipeline23_alpha_comparison(const DrawStateA& state) {
  if ((state.alpha_test & kAlphaTestEnable) == 0) return 0;
  const uint32_t comparison = (state.alpha_test >> kAlphaTestComparisonShift) & 0xF;
  // A test that always passes shares 0 with a disabled one, so both select the same pipeline.
  return comparison == kCompareAlways ? 0 : comparison;
}

uint32_t pipeline23_fog(const DrawStateA& state, bool pixel_takes_fog) {
  if (state.fog_enable == 0 || !pixel_takes_fog) return 0;
  // Adding 1 keeps mode 0 apart from the 0 that means no fog; mode 3 with a zero flag gives 4 |
  // 0x100 = 0x104.
  return ((state.fog_mode & 3) + 1) | (state.fog_flag == 0 ? 0x100u : 0u);
}

Pipeline23Key make_pipeline23_key(const Pipeline23Inputs& inputs) {
  Pipeline23Key key;
  key.stream0_stride = (inputs.binding_mask & 1) != 0 ? inputs.strides[0] : 0;
  key.primitive_type = inputs.primitive_type;
  const DrawStateA state = pipeline23_draw_state(*inputs.state);
  std::memcpy(key.draw_state.data(), &state, kDrawStatePipelineBytes);
  key.program_id = inputs.program_id;
  key.vertex_input_mask = inputs.vertex_input_mask;
  // Strides of unused bindings stay 0, so leftover values there cannot split the cache.
  for (uint32_t binding = 1; binding < 16; ++binding)
    if ((inputs.binding_mask & (1u << binding)) != 0) key.binding_strides[binding] = inputs.strides[binding];
  key.input_id = inputs.input_id;
  key.alpha_comparison = pipeline23_alpha_comparison(*inputs.state);
  key.fog = pipeline23_fog(*inputs.state, inputs.pixel_takes_fog);
  key.attachments = inputs.attachments;
  key.color_flag = inputs.color_flag;
  return key;
}

std::shared_ptr<Pipeline23> Pipeline23Cache::find(const Pipeline23Key& key, uint64_t use_serial) {
  const auto found = pipelines_.find(key);
  if (found == pipelines_.end()) {
    ++totals_.misses;
    return {};
  }
  ++totals_.hits;
  found->second->last_use = use_serial;
  return found->second;
}

void Pipeline23Cache::insert(const Pipeline23Key& key, std::shared_ptr<Pipeline23> pipeline, uint64_t use_serial) {
  // Replacing an existing key does not grow the map and so evicts nothing; the empty check keeps a
  // capacity of 0 from erasing end().
  if (pipelines_.size() >= capacity_ && !pipelines_.empty() && pipelines_.count(key) == 0) {
    // Only a miss at the capacity pays for the scan.
    const auto coldest = std::min_element(pipelines_.begin(), pipelines_.end(), [](const auto& a, const auto& b) {
      return a.second->last_use < b.second->last_use;
    });
    pipelines_.erase(coldest);
    ++totals_.evictions;
  }
  pipeline->last_use = use_serial;
  pipelines_[key] = std::move(pipeline);
  totals_.peak = std::max(totals_.peak, pipelines_.size());
}

bool shader23_uniform_reusable(const Shader23UniformRecord& last, const Shader23UniformBlock& block) {
  if (!last.valid || last.size != block.bytes.size() || last.texture_revision != block.texture_revision ||
      last.residency_mask != block.residency_mask)
    return false;
  // Equal versions skip the byte comparison, so a caller must change the version whenever the
  // bytes change.
  if (block.constant_version != 0 && last.constant_version == block.constant_version) return true;
  return std::equal(block.bytes.begin(), block.bytes.end(), last.shadow.begin());
}

void remember_shader23_uniform(Shader23UniformRecord& last, const Shader23UniformBlock& block, uint32_t offset) {
  // A block longer than the shadow is recorded with the clamped size, so the same block later
  // fails the size test and is not reused.
  const size_t bytes = std::min(block.bytes.size(), last.shadow.size());
  last.valid = true;
  last.offset = offset;
  last.size = static_cast<uint32_t>(bytes);
  last.texture_revision = block.texture_revision;
  last.residency_mask = block.residency_mask;
  last.constant_version = block.constant_version;
  std::copy_n(block.bytes.begin(), bytes, last.shadow.begin());
}

}  // namespace vorla::vk
