// Shader model 2/3 programs: the linkage of the stages that are present,
// the checks on what the linked stages need, both stages compiled, their
// Vulkan modules, the fallback without a receiver normal input, and the
// descriptor and pipeline layouts the draws bind.

#include <bit>
#include <stdexcept>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/shader/linkage/fixed_pixel.h"
#include "runtime/shader/linkage/semantic_fragment256.h"
#include "runtime/shader/linkage/semantic_vertex256.h"
#include "runtime/vk/renderer_internal.h"
#include "runtime/vk/shader23_resources.h"
#include "runtime/vk/shader_compiler.h"

namespace vorla::vk {
namespace {

constexpr ShaderCompileLimits kShader23CompileLimits{0x100000, 0x400000, 0x100000};

// The pixel slots 0-7 a pixel stage samples as signed (bump environment)
// data: the flagged samplers of a sealed pixel shader 1.x module, the only
// pixel source with bump operations.
uint8_t signed_pixel_slots(const vorla::shader::StageSource23& source) {
  // A source that is not a module, or a null module, gives 0. A flagged sampler in slot 2 gives
  // 0x04; slots from 8 up are left out, as they do not fit the 8-bit mask.
  uint8_t mask = 0;
  if (const auto* module = std::get_if<vorla::shader::ShaderModuleRef>(&source); module != nullptr && *module)
    for (const vorla::ir::shader::Sampler& sampler : (*module)->samplers)
      if (sampler.flagged != 0 && sampler.slot < 8) mask |= static_cast<uint8_t>(1u << sampler.slot);
  return mask;
}

// A failed Vulkan call of this path: one ERROR line, then an exception that
// names the object.
void check_shader23(VkResult result, const char* object) {
  // Any result other than VK_SUCCESS counts as a failure. build_shader_program23 catches the
  // exception and returns an empty pointer, while ensure_shader23_layouts lets it pass to its
  // caller.
  if (result == VK_SUCCESS) return;
  log_message(LogLevel::Error, "Vulkan shader23 %s: result=%d", object, static_cast<int>(result));
  throw std::runtime_error(object);
}

// Everything comes from the request except soft_shadow, which link_stages receives from the
// renderer's own soft_shadow_sampling_ state.
vorla::shader::Program23LinkRequest link_request(const Program23Request& request, bool soft_shadow) {
  vorla::shader::Program23LinkRequest link;
  link.cube_mask = request.cube_mask;
  link.projected_mask = request.projected_mask;
  link.depth_compare_mask = request.depth_compare_mask;
  link.soft_shadow = soft_shadow ? 1 : 0;
  link.receiver_output = static_cast<uint8_t>(request.receiver_output);
  link.receiver_normal = request.receiver_normal;
  link.mixed_sign_mask = request.mixed_sign_mask;
  link.resident_mask = request.resident_mask;
  link.thin_surface = request.thin_response;
  link.signature = request.signature;
  link.constant_schema = request.constant_schema;
  return link;
}

// The counterpart of link_request for a program without a pixel source. It has no place for the
// mixed-sign mask or thin_response, and create_shader_program23_owned refuses such a request when
// either is set.
vorla::shader::FixedPairRequest fixed_request(const Program23Request& request, bool soft_shadow) {
  vorla::shader::FixedPairRequest fixed;
  fixed.shadow_sampler_mask = request.depth_compare_mask;
  fixed.soft_shadow = soft_shadow ? 1 : 0;
  fixed.receiver_output = static_cast<uint8_t>(request.receiver_output);
  fixed.receiver_normal = request.receiver_normal;
  fixed.resident_word = request.resident_mask;
  return fixed;
}

// Which linkage the present stages take.
vorla::shader::Program23Linkage link_stages(std::span<const uint32_t> vertex_words, const vorla::shader::ShaderModuleRef& vertex_module,
                                     std::span<const uint32_t> pixel_words, const vorla::shader::ShaderModuleRef& pixel_module,
                                     const Program23Request& request, bool soft_shadow) {
  const vorla::shader::Program23LinkRequest linked = link_request(request, soft_shadow);
  // Modules are tested before words, which is unambiguous because create_shader_program23_owned
  // lets each stage arrive in one form only. A vertex module with pixel words, for example, takes
  // link_program23_semantic_vertex, and one with neither pixel form takes the fixed pixel linkage.
  if (vertex_module) {
    if (pixel_module) return vorla::shader::link_program23_semantic_pair(vertex_module, pixel_module, linked);
    if (!pixel_words.empty())
      return vorla::shader::link_program23_semantic_vertex(vertex_module, pixel_words.data(), pixel_words.size(), linked);
    return vorla::shader::link_program23_semantic_fixed_pixel(vertex_module, true, request.cube_mask,
                                                       fixed_request(request, soft_shadow));
  }
  if (pixel_module)
    return vorla::shader::link_program23_source_pair(vertex_words.data(), vertex_words.size(), pixel_module, linked);
  if (!pixel_words.empty())
    return vorla::shader::link_program23_source_vertex(vertex_words.data(), vertex_words.size(), pixel_words.data(),
                                                pixel_words.size(), linked);
  // Reached with vertex words and no pixel source; the words are not empty here because the caller
  // has already refused a program without a vertex stage.
  return vorla::shader::link_program23_source_fixed_pixel(vertex_words.data(), vertex_words.size(), true, request.cube_mask,
                                                   fixed_request(request, soft_shadow));
}

// Every sampler the stage reads is two-dimensional or a cube.
bool sampler_kinds_supported(uint16_t sampler_mask, const std::array<uint8_t, 16>& kinds) {
  for (uint32_t i = 0; i < 16; ++i) {
    // Kinds of samplers the stage does not read are skipped, so their entries may hold anything.
    if ((sampler_mask & (1u << i)) == 0) continue;
    if (kinds[i] != vorla::shader::kSamplerType2d && kinds[i] != vorla::shader::kSamplerTypeCube) return false;
  }
  return true;
}

// Only a PreparedProgram23 source carries sampler kinds here. Other sources give zeros, which
// matter only for samplers set in the stage's mask.
std::array<uint8_t, 16> vertex_sampler_kinds(const vorla::shader::VertexStageResult23& stage) {
  if (const auto* prepared = std::get_if<vorla::shader::PreparedProgram23>(&stage.source))
    return prepared->interface.sampler_types;
  return {};
}

// The entry is zeroed first, so pImmutableSamplers stays null and each sampler is supplied with
// its descriptor write.
VkDescriptorSetLayoutBinding layout_binding(uint32_t binding, VkDescriptorType type, VkShaderStageFlags stages) {
  VkDescriptorSetLayoutBinding entry{};
  entry.binding = binding;
  entry.descriptorType = type;
  entry.descriptorCount = 1;
  entry.stageFlags = stages;
  return entry;
}

// Slots 0-15 belong to the pixel stage and 16-19 to the vertex stage, the same split that
// create_mixed_layouts counts by.
VkShaderStageFlags slot_stage(uint32_t slot) {
  return slot < 16 ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
}

// Set 0 in binding order: both uniform blocks, each sampled slot and the
// unsigned view of each mixed-sign one, then the receiver blocks the
// receiver output asks for.
std::vector<VkDescriptorSetLayoutBinding> shader23_bindings(uint32_t sampled, uint32_t mixed, uint8_t receiver_output) {
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  // Dynamic uniform buffers take their offsets when the set is bound, so one descriptor set can
  // serve draws whose constants lie at different places in the buffer.
  bindings.push_back(layout_binding(kShader23VertexUniformBinding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
                                    VK_SHADER_STAGE_VERTEX_BIT));
  bindings.push_back(layout_binding(kShader23PixelUniformBinding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
                                    VK_SHADER_STAGE_FRAGMENT_BIT));
  for (uint32_t slot = 0; slot < kShader23Slots; ++slot) {
    if ((sampled & (1u << slot)) == 0) continue;
    bindings.push_back(layout_binding(kShader23SamplerBindingBase + slot, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                      slot_stage(slot)));
    // A mixed slot takes two bindings: slot 3 gets kShader23SamplerBindingBase + 3 and
    // kShader23UnsignedViewBindingBase + 3. A mixed bit whose sampled bit is clear adds nothing,
    // so callers must set both.
    if ((mixed & (1u << slot)) != 0)
      bindings.push_back(layout_binding(kShader23UnsignedViewBindingBase + slot,
                                        VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, slot_stage(slot)));
  }
  if (receiver_output != 0)
    bindings.push_back(layout_binding(kShader23ReceiverBinding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
                                      VK_SHADER_STAGE_FRAGMENT_BIT));
  // Output 1 adds only the pixel receiver block, while output 2 adds that block and this vertex
  // one.
  if (receiver_output == 2)
    bindings.push_back(layout_binding(kShader23ReceiverNormalBinding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
                                      VK_SHADER_STAGE_VERTEX_BIT));
  return bindings;
}

// Set 0 with `bindings` and its pipeline layout with the pixel output push
// block. A set layout made before a failed pipeline layout is kept in `set`
// for its owner to destroy.
void create_layout_pair(const VulkanDispatch& api, VkDevice device,
                        const std::vector<VkDescriptorSetLayoutBinding>& bindings, VkDescriptorSetLayout& set,
                        VkPipelineLayout& layout, const char* set_name, const char* layout_name) {
  // A set layout left by an earlier call whose pipeline layout failed is used again here, so a
  // retry neither leaks it nor makes a second one.
  if (set == VK_NULL_HANDLE) {
    auto info = make_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    info.bindingCount = static_cast<uint32_t>(bindings.size());
    info.pBindings = bindings.data();
    check_shader23(api.vkCreateDescriptorSetLayout(device, &info, nullptr, &set), set_name);
  }
  // Draws must push these constants for the fragment stage alone, starting at offset 0, to match
  // this range.
  const VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, kShader23PixelOutputBytes};
  auto info = make_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  info.setLayoutCount = 1;
  info.pSetLayouts = &set;
  info.pushConstantRangeCount = 1;
  info.pPushConstantRanges = &push;
  check_shader23(api.vkCreatePipelineLayout(device, &info, nullptr, &layout), layout_name);
}

// Prefers the detailed text and falls back to the short message when the text is empty.
const char* diagnostics_text(const ShaderCompileResult& result) {
  return result.diagnostics.text[0] != '\0' ? result.diagnostics.text : result.diagnostics.message;
}

}  // namespace

// The common gate of the four public forms: it checks the combination of sources and the masks,
// then hands over to build_shader_program23. A refusal here returns an empty pointer without a log
// line.
std::shared_ptr<PrimitiveRenderer::ShaderProgram23> PrimitiveRenderer::create_shader_program23_owned(
    std::span<const uint32_t> vertex_words, const std::shared_ptr<const ir::shader::Module>& vertex_module,
    std::span<const uint32_t> pixel_words, const std::shared_ptr<const ir::shader::Module>& pixel_module,
    const Program23Request& request) {
  if (!ready_) return {};
  // A stage may come as a module or as words, never both, since link_stages would silently ignore
  // the words.
  if ((vertex_module && !vertex_words.empty()) || (pixel_module && !pixel_words.empty())) return {};
  // The vertex stage is required. A missing pixel stage is valid and selects the fixed pixel
  // linkage.
  if (!vertex_module && vertex_words.empty()) return {};
  if ((request.mixed_sign_mask & ~kShader23SlotMask) != 0 || (request.resident_mask & ~kShader23SlotMask) != 0)
    return {};
  const bool pixel_source = pixel_module || !pixel_words.empty();
  if (!pixel_source && (request.mixed_sign_mask != 0 || request.thin_response != 0)) return {};
  return build_shader_program23(vertex_words, vertex_module, pixel_words, pixel_module, request);
}

std::shared_ptr<PrimitiveRenderer::ShaderProgram23> PrimitiveRenderer::create_shader_program23(
    const std::shared_ptr<const ir::shader::Module>& vertex, const std::shared_ptr<const ir::shader::Module>& pixel,
    const Program23Request& request) {
  // The pixel module is checked here because the shared path would read a null one as a request
  // for the fixed pixel stage.
  if (!vertex || !pixel) return {};
  return create_shader_program23_owned({}, vertex, {}, pixel, request);
}

std::shared_ptr<PrimitiveRenderer::ShaderProgram23> PrimitiveRenderer::create_shader_program23_pixel_words(
    const std::shared_ptr<const ir::shader::Module>& vertex, std::span<const uint32_t> pixel_words,
    const Program23Request& request) {
  if (!vertex) return {};
  // Works on a copy because the caller's request is const. The signature and constant schema it
  // carries are replaced whatever they were.
  Program23Request defaults = request;
  defaults.signature = vorla::shader::default_sample_signature();
  defaults.constant_schema = 3;
  return create_shader_program23_owned({}, vertex, pixel_words, nullptr, defaults);
}

std::shared_ptr<PrimitiveRenderer::ShaderProgram23> PrimitiveRenderer::create_shader_program23_words(
    std::span<const uint32_t> vertex_words, std::span<const uint32_t> pixel_words, const Program23Request& request) {
  // Both stages are words, so the defaults apply here too. Empty pixel words are accepted and give
  // the fixed pixel stage, while empty vertex words are refused further on.
  Program23Request defaults = request;
  defaults.signature = vorla::shader::default_sample_signature();
  defaults.constant_schema = 3;
  return create_shader_program23_owned(vertex_words, nullptr, pixel_words, nullptr, defaults);
}

std::shared_ptr<PrimitiveRenderer::ShaderProgram23> PrimitiveRenderer::create_shader_program23_vertex_words(
    std::span<const uint32_t> vertex_words, const std::shared_ptr<const ir::shader::Module>& pixel,
    const Program23Request& request) {
  // A null pixel module would otherwise become a fixed pixel program. Unlike the other forms that
  // take words, this one keeps the caller's signature and constant schema.
  if (!pixel) return {};
  return create_shader_program23_owned(vertex_words, nullptr, {}, pixel, request);
}

// Links the stages, refuses what the renderer cannot bind, compiles both texts, and only then
// creates Vulkan objects. It calls itself once more for a program that reads a receiver normal, to
// build the variant without it.
std::shared_ptr<PrimitiveRenderer::ShaderProgram23> PrimitiveRenderer::build_shader_program23(
    std::span<const uint32_t> vertex_words, const std::shared_ptr<const ir::shader::Module>& vertex_module,
    std::span<const uint32_t> pixel_words, const std::shared_ptr<const ir::shader::Module>& pixel_module,
    const Program23Request& request) {
  vorla::shader::Program23Linkage link =
      link_stages(vertex_words, vertex_module, pixel_words, pixel_module, request, soft_shadow_sampling_);
  if (!link.status.ok) return {};
  try {
    if (!sampler_kinds_supported(link.vertex.sampler_mask, vertex_sampler_kinds(link.vertex)) ||
        !sampler_kinds_supported(link.fragment.sampler_mask, link.fragment.summary.sampler_kinds)) {
      log_message(LogLevel::Error, "Vulkan shader23: volume image resources are not integrated yet");
      return {};
    }
    // Only color output 0 may be written; a nonzero mask on outputs 1 to 3 refuses the program
    // before any compilation.
    const auto& outputs = link.fragment.summary.color_output_masks;
    if (outputs[1] != 0 || outputs[2] != 0 || outputs[3] != 0) {
      log_message(LogLevel::Error, "Vulkan shader23: multiple color targets are not integrated yet");
      return {};
    }
    // The compiler is acquired by the first program that needs it and kept for later ones. If that
    // fails compiler_ stays null, so the next program tries again; the one message is logged for
    // both stages.
    if (!compiler_) {
      ShaderCompileDiagnostics diagnostics;
      init_compile_diagnostics(diagnostics);
      acquire_compiler_owner(compiler_, diagnostics);
      if (!compiler_) {
        log_message(LogLevel::Error, "Vulkan shader23 compile: vertex=%s pixel=%s", diagnostics.message,
                    diagnostics.message);
        return {};
      }
    }
    // Both stages are compiled before either result is tested, so that one log line can report the
    // errors of both.
    const ShaderCompileResult vertex = compile_program_stage(kShaderStageVertex, link.vertex.text, &kShader23CompileLimits);
    const ShaderCompileResult pixel =
        compile_program_stage(kShaderStageFragment, link.fragment.text, &kShader23CompileLimits);
    // A result that reports success but holds no words also counts as a failure, since Vulkan
    // requires a nonzero code size.
    const bool vertex_failed = vertex.diagnostics.code != kCompileOk || vertex.words.empty();
    const bool pixel_failed = pixel.diagnostics.code != kCompileOk || pixel.words.empty();
    if (vertex_failed || pixel_failed) {
      log_message(LogLevel::Error, "Vulkan shader23 compile: vertex=%s pixel=%s", diagnostics_text(vertex),
                  diagnostics_text(pixel));
      return {};
    }

    // The deleter is attached before any Vulkan object exists, so a throw or early return below
    // releases whatever has been made up to that point.
    std::shared_ptr<ShaderProgram23> program(new ShaderProgram23{}, Program23Deleter{this});
    auto module_info = make_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // Vulkan takes the size in bytes, not words: 300 words give 1200.
    module_info.codeSize = vertex.words.size() * sizeof(uint32_t);
    module_info.pCode = vertex.words.data();
    check_shader23(api_.vkCreateShaderModule(device_, &module_info, nullptr, &program->vertex_module),
                   "vertex module");
    module_info.codeSize = pixel.words.size() * sizeof(uint32_t);
    module_info.pCode = pixel.words.data();
    check_shader23(api_.vkCreateShaderModule(device_, &module_info, nullptr, &program->pixel_module), "pixel module");

    if (vertex_module) program->vertex_module_stage = request.vertex_module_stage;
    if (pixel_module) program->pixel_module_stage = request.pixel_module_stage;
    // The conditional applies to the whole "or" expression: 0 when the pixel stage has a module or
    // words, 1 when it has neither.
    program->fixed_pixel = pixel_module || !pixel_words.empty() ? 0 : 1;
    program->pixel_from_module = pixel_module ? 1 : 0;
    program->receiver_output = static_cast<uint8_t>(request.receiver_output);
    program->receiver_uniforms = program->receiver_output != 0 ? 1 : 0;
    program->receiver_normal_uniforms = program->receiver_output == 2 ? 1 : 0;
    // These masks come from the linked result, not from the request. Each joins the vertex and
    // pixel samplers into one mask over the 20 slots.
    program->sampler_mask = shader23_slot_mask(link.vertex.sampler_mask, link.fragment.sampler_mask);
    program->mixed_sign_mask =
        shader23_slot_mask(link.plan.vertex.mixed_sign_sampler_mask, link.plan.pixel.mixed_sign_sampler_mask);
    program->resident_mask =
        shader23_slot_mask(link.plan.vertex.resident_sampler_mask, link.plan.pixel.resident_sampler_mask);
    // This and the next line read link, so they must stay above the move that empties it into the
    // program.
    program->signed_mask = signed_pixel_slots(link.fragment.source);
    program->receiver_normal_location = link.plan.vertex.authored_normal_location;
    program->link = std::move(link);
    program->id = program_id_++;
    program->generation = session_id_;

    // Only programs with mixed-sign slots own their layouts; the others use the shared ones from
    // ensure_shader23_layouts.
    if (program->mixed_sign_mask != 0) create_mixed_layouts(*program);

    // The nested build gets the same sources with receiver_normal cleared. The recursion ends when
    // the linked plan reports a negative normal location, and such a program has no fallback of
    // its own.
    if (program->receiver_normal_location >= 0) {
      Program23Request without_normal = request;
      without_normal.receiver_normal = vorla::shader::ReceiverNormalInput23{};
      program->fallback = build_shader_program23(vertex_words, vertex_module, pixel_words, pixel_module, without_normal);
      // A program is not handed out without the fallback it needs, so a failure there fails the
      // whole creation.
      if (!program->fallback) return {};
    }
    log_message(LogLevel::Debug, "Vulkan shader23 program=%llu semantic=%u varyings=%u thin_response=%u",
                static_cast<unsigned long long>(program->id), vertex_module ? 1u : 0u,
                static_cast<unsigned>(program->link.plan.varying_count), static_cast<unsigned>(request.thin_response));
    return program;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan shader23 create: %s", error.what());
    return {};
  }
}

// Checks the device limits first, then creates layouts holding only the slots this program
// samples. Exceeding a limit throws, and build_shader_program23 turns that into an empty result.
void PrimitiveRenderer::create_mixed_layouts(ShaderProgram23& program) {
  // The union makes sure that each mixed slot also has its ordinary binding.
  const uint32_t sampled = program.sampler_mask | program.mixed_sign_mask;
  // Each mixed slot counts twice, once per view. With slots 0, 1 and 16 sampled and slot 1 mixed,
  // pixel is 1 + 2 = 3 and vertex is 0 + 1 = 1, so the set holds 4 images.
  const uint32_t pixel = std::popcount(program.mixed_sign_mask & 0xFFFFu) + std::popcount(sampled & 0xFFFFu);
  const uint32_t vertex = std::popcount(program.mixed_sign_mask >> 16) + std::popcount(sampled >> 16);
  const uint32_t pixel_receiver = program.receiver_output != 0 ? 1 : 0;
  const uint32_t vertex_receiver = program.receiver_output == 2 ? 1 : 0;
  // The added 1 is the stage's uniform block. In the example above, receiver output 2 makes 3 + 1
  // + 1 = 5 pixel resources and 1 + 1 + 1 = 3 vertex resources.
  if (pixel > per_stage_textures_ || vertex > per_stage_textures_ || pixel + vertex > per_set_textures_ ||
      pixel + 1 + pixel_receiver > per_stage_resources_ || vertex + 1 + vertex_receiver > per_stage_resources_)
    throw std::runtime_error("Mixed-sign sampler layout exceeds selected device limits");

  create_layout_pair(api_, device_, shader23_bindings(sampled, program.mixed_sign_mask, program.receiver_output),
                     program.mixed_set_layout, program.mixed_pipeline_layout, "mixed descriptor layout",
                     "mixed pipeline layout");
}

void PrimitiveRenderer::Program23Deleter::operator()(ShaderProgram23* program) const noexcept {
  // Frees the structure on every path out, including the early return taken when the device is
  // already gone and no Vulkan call may be made.
  std::unique_ptr<ShaderProgram23> owned(program);
  if (renderer->device_ == VK_NULL_HANDLE) return;
  const VulkanDispatch& api = renderer->api_;
  // A module is destroyed only when its owned_modules flag is set, entry 0 for vertex and entry 1
  // for pixel. Null handles are skipped, since a program may be dropped half built.
  if (owned->vertex_module != VK_NULL_HANDLE && owned->owned_modules[0] != 0)
    api.vkDestroyShaderModule(renderer->device_, owned->vertex_module, nullptr);
  if (owned->pixel_module != VK_NULL_HANDLE && owned->owned_modules[1] != 0)
    api.vkDestroyShaderModule(renderer->device_, owned->pixel_module, nullptr);
  if (owned->override_layout != VK_NULL_HANDLE)
    api.vkDestroyPipelineLayout(renderer->device_, owned->override_layout, nullptr);
  if (owned->mixed_pipeline_layout != VK_NULL_HANDLE)
    api.vkDestroyPipelineLayout(renderer->device_, owned->mixed_pipeline_layout, nullptr);
  if (owned->mixed_set_layout != VK_NULL_HANDLE)
    api.vkDestroyDescriptorSetLayout(renderer->device_, owned->mixed_set_layout, nullptr);
}

// Creates on first use what a draw needs: the shared layouts for its receiver output, then the
// active frame's descriptor pool and uniform buffer. Later calls find the handles set and create
// nothing.
void PrimitiveRenderer::ensure_shader23_layouts(uint8_t receiver_output, bool mixed_sign) {
  if (!mixed_sign) {
    // Outputs 0, 1 and 2 each have their own layout pair, and higher values share the last. These
    // layouts declare all 20 slots, so programs with the same receiver output can share them.
    const size_t kind = receiver_output < 2 ? receiver_output : 2;
    if (shader23_pipeline_layouts_[kind] == VK_NULL_HANDLE)
      create_layout_pair(api_, device_, shader23_bindings(kShader23SlotMask, 0, static_cast<uint8_t>(kind)),
                         shader23_set_layouts_[kind], shader23_pipeline_layouts_[kind], "descriptor layout",
                         "pipeline layout");
  }
  FrameContext& frame = active_frame();
  // A reference, so that the creation below stores the pool in the frame itself. Mixed sets draw
  // from a separate pool with its own sampler count, because a mixed slot uses two descriptors.
  VkDescriptorPool& pool = mixed_sign ? frame.shader23_mixed_pool : frame.shader23_pool;
  if (pool == VK_NULL_HANDLE) {
    const VkDescriptorPoolSize sizes[2] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, kShader23PoolUniformBuffers},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, mixed_sign ? kShader23MixedPoolSamplers : kShader23PlainPoolSamplers},
    };
    auto info = make_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    info.maxSets = kShader23PoolSets;
    info.poolSizeCount = 2;
    info.pPoolSizes = sizes;
    check_shader23(api_.vkCreateDescriptorPool(device_, &info, nullptr, &pool), "descriptor pool");
  }
  // Plain and mixed draws of a frame share this one buffer, whichever comes first creating it.
  if (frame.shader23_uniforms.handle == VK_NULL_HANDLE)
    create_buffer(frame.shader23_uniforms, kShader23UniformBufferBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                  BufferHostAccess::Upload);
}

// Destroys only the layouts shared between programs; a program's own go with its deleter. The
// device must still exist and must have finished with them.
void PrimitiveRenderer::release_shader23_layouts() noexcept {
  for (VkPipelineLayout& layout : shader23_pipeline_layouts_) {
    if (layout != VK_NULL_HANDLE) api_.vkDestroyPipelineLayout(device_, layout, nullptr);
    // Clearing the handle makes a second call harmless and lets ensure_shader23_layouts create the
    // layout again.
    layout = VK_NULL_HANDLE;
  }
  for (VkDescriptorSetLayout& layout : shader23_set_layouts_) {
    if (layout != VK_NULL_HANDLE) api_.vkDestroyDescriptorSetLayout(device_, layout, nullptr);
    layout = VK_NULL_HANDLE;
  }
}

}  // namespace vorla::vk
