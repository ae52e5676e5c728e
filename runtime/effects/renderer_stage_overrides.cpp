// Optional stage overrides of shader model 2/3 programs: one stage of a
// linked program replaced by GLSL that an effect supplies at run time,
// compiled here and drawn with the base program's other stage. A refusal is
// never an error of the draw that asked: the caller draws without the
// override (or not at all), so every failure here is an empty result.

#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/vk/renderer_internal.h"
#include "runtime/vk/shader23_resources.h"
#include "runtime/vk/shader_compiler.h"

namespace vorla::vk {
namespace {

constexpr ShaderCompileLimits kOverrideCompileLimits{PrimitiveRenderer::kStageOverrideGlslBytes, 0x400000, 0x100000};

// The descriptor counts the shared set layout declares: every sampler slot
// of one stage, all of them in one set, and a stage's samplers with its
// uniform blocks.
constexpr uint32_t kOverrideStageSamplers = 20;
constexpr uint32_t kOverrideSetSamplers = 24;
constexpr uint32_t kOverrideStageResources = 22;

const char* stage_name(bool vertex) { return vertex ? "vertex" : "fragment"; }

const char* compile_error(const ShaderCompileResult& result) {
  if (result.diagnostics.text[0] != '\0') return result.diagnostics.text;
  if (result.diagnostics.code == kCompileOk) return "no code";
  return result.diagnostics.message;
}

void check_override(VkResult result, const char* object) {
  if (result != VK_SUCCESS) throw std::runtime_error(std::string(object) + " result=" + std::to_string(result));
}

}  // namespace

std::shared_ptr<PrimitiveRenderer::ShaderProgram23> PrimitiveRenderer::create_stage_override23(
    const std::shared_ptr<ShaderProgram23>& base, bool vertex, const std::string& glsl, uint64_t key,
    std::shared_ptr<void> owner, const StageOverrideSet& extra) {
  if (!ready_ || !base || base->generation != session_id_ || base->vertex_module == VK_NULL_HANDLE ||
      base->pixel_module == VK_NULL_HANDLE || base->override_exclusions() != 0 || key == 0 || !owner ||
      glsl.empty() || glsl.size() > kStageOverrideGlslBytes) {
    return {};
  }
  if (per_stage_textures_ < kOverrideStageSamplers || per_set_textures_ < kOverrideSetSamplers ||
      per_stage_resources_ < kOverrideStageResources) {
    return {};
  }

  if (!ensure_compiler()) {
    log_message(LogLevel::Error, "Optional native stage compile refused: stage=%s error=%s", stage_name(vertex),
                "compiler unavailable");
    return {};
  }
  const ShaderCompileResult compiled =
      compile_program_stage(vertex ? kShaderStageVertex : kShaderStageFragment, glsl, &kOverrideCompileLimits);
  if (compiled.diagnostics.code != kCompileOk || compiled.words.empty()) {
    log_message(LogLevel::Error, "Optional native stage compile refused: stage=%s error=%s", stage_name(vertex),
                compile_error(compiled));
    return {};
  }

  try {
    std::shared_ptr<ShaderProgram23> program(new ShaderProgram23(*base), Program23Deleter{this});
    // Until the new module exists the record owns nothing of the base's.
    program->owned_modules = {0, 0};
    program->mixed_set_layout = VK_NULL_HANDLE;
    program->mixed_pipeline_layout = VK_NULL_HANDLE;
    program->fallback.reset();
    program->base = base;
    program->override_owner = std::move(owner);
    program->override_key = key;
    program->forward_sun = 0;
    program->id = program_id_++;
    program->generation = session_id_;

    VkShaderModule& replaced = vertex ? program->vertex_module : program->pixel_module;
    replaced = VK_NULL_HANDLE;
    auto module_info = make_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    module_info.codeSize = compiled.words.size() * sizeof(uint32_t);
    module_info.pCode = compiled.words.data();
    check_override(api_.vkCreateShaderModule(device_, &module_info, nullptr, &replaced), "shader module");
    program->owned_modules[vertex ? 0 : 1] = 1;

    ensure_shader23_layouts(0, false);
    VkDescriptorSetLayout set_layouts[2] = {shader23_set_layouts_[0], extra.layout};
    const VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, kShader23PixelOutputBytes};
    auto layout_info = make_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layout_info.setLayoutCount = extra.layout != VK_NULL_HANDLE ? 2 : 1;
    layout_info.pSetLayouts = set_layouts;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    check_override(api_.vkCreatePipelineLayout(device_, &layout_info, nullptr, &program->override_layout),
                   "pipeline layout");
    if (extra.layout != VK_NULL_HANDLE) {
      program->stage_overrides[vertex ? 0 : 1] = 1;
      program->extra_set_layout = extra.layout;
      program->extra_set_owner = extra.owner;
    }
    ++stage_overrides_created_;
    return program;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Optional native stage preparation refused: stage=%s error=%s", stage_name(vertex),
                error.what());
    return {};
  }
}

std::shared_ptr<PrimitiveRenderer::ShaderProgram23> PrimitiveRenderer::create_fragment_stage_override23(
    const std::shared_ptr<ShaderProgram23>& base, const std::string& glsl, uint64_t key, std::shared_ptr<void> owner,
    const StageOverrideSet& extra) {
  return create_stage_override23(base, false, glsl, key, std::move(owner), extra);
}

std::shared_ptr<PrimitiveRenderer::ShaderProgram23> PrimitiveRenderer::create_vertex_stage_override23(
    const std::shared_ptr<ShaderProgram23>& base, const std::string& glsl, uint64_t key, std::shared_ptr<void> owner,
    const StageOverrideSet& extra) {
  return create_stage_override23(base, true, glsl, key, std::move(owner), extra);
}

}  // namespace vorla::vk
