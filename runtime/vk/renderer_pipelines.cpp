// The common tail of every fixed-function and legacy draw: budgets, the
// pipeline from the legacy pipeline cache, the draw's constant blocks,
// descriptor sets and dynamic state.

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "runtime/core/fvf_layout.h"
#include "runtime/vk/block_copy.h"
#include "runtime/vk/fixed_function_modules.h"
#include "runtime/vk/fixed_stage_usage.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/program_records.h"
#include "runtime/vk/renderer_internal.h"
#include "runtime/vk/same_bytes.h"

namespace vorla::vk {
namespace {


// bind_draw_state refuses a draw once the frame's draw count has reached this value, so counts 0
// to 4095 pass and 4096 throws.
constexpr uint32_t kFrameDrawLimit = 4096;

// Words of the pipeline part of DrawStateA, by position.
enum StateWord : uint32_t {
  // These positions index PipelineKey::render_state directly, so both the pipeline build and the
  // key normalisation in bind_draw_state depend on them. Values are the raw Direct3D numbers,
  // translated only when a pipeline is built.
  kBlendEnable = 0,
  kCullMode = 1,
  kColorWriteMask = 2,
  kDepthClamp = 3,
  kSourceBlend = 4,
  kDestinationBlend = 5,
  kBlendOperation = 6,
  kSeparateAlpha = 7,
  kSourceBlendAlpha = 8,
  kDestinationBlendAlpha = 9,
  kBlendOperationAlpha = 10,
  kMultisampleMask = 11,
  kDepthEnable = 12,
  kDepthWrite = 13,
  kDepthComparison = 14,
  kStencilEnable = 15,
  kStencilFail = 16,
  kStencilDepthFail = 17,
  kStencilPass = 18,
  kStencilComparison = 19,
  kTwoSidedStencil = 20,
  kCcwStencilFail = 21,
  kCcwStencilDepthFail = 22,
  kCcwStencilPass = 23,
  kCcwStencilComparison = 24,
};
// The positions run from 0 to 24, so the pipeline part must hold 25 words. A change of its size
// stops the build here, but a swap of two words does not, so the enumeration has to be kept in
// step by hand.
static_assert(kDrawStatePipelineBytes == 25 * sizeof(uint32_t));

// Direct3D blend factors 1-11 (zero ... source alpha saturate).
constexpr VkBlendFactor kBlendFactors[] = {
    VK_BLEND_FACTOR_ZERO,
    VK_BLEND_FACTOR_ONE,
    VK_BLEND_FACTOR_SRC_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
    VK_BLEND_FACTOR_DST_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
    VK_BLEND_FACTOR_DST_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
};
// The two "both" factors lie past the 11 entries of kBlendFactors, so blend_factor throws on them.
// Only color_factors resolves them, which means that they are refused as separate alpha factors.
constexpr uint32_t kBlendBothSourceAlpha = 12;
constexpr uint32_t kBlendBothInverseSourceAlpha = 13;

// Direct3D counts its factors from 1 and the table from 0: factor 5 reads entry 4, source alpha.
// Zero and anything above 11 throws instead of reading outside the table.
VkBlendFactor blend_factor(uint32_t d3d) {
  if (d3d < 1 || d3d > std::size(kBlendFactors)) throw std::runtime_error("Unsupported blend factor");
  return kBlendFactors[d3d - 1];
}

// Direct3D values that map to Vulkan enumerations as "value minus one";
// anything outside the range has no Vulkan value and refuses the pipeline.
template <typename T>
T minus_one(uint32_t d3d, uint32_t last, const char* refusal) {
  // The check has to come before the subtraction, since an unsigned zero minus one would wrap to a
  // huge value.
  if (d3d < 1 || d3d > last) throw std::runtime_error(refusal);
  return static_cast<T>(d3d - 1);
}
// Both interfaces list the comparisons in the same order, from never to always: Direct3D 4, less
// or equal, becomes Vulkan 3.
VkCompareOp comparison(uint32_t d3d) { return minus_one<VkCompareOp>(d3d, 8, "Unsupported comparison function"); }
// The shared order runs from keep to the wrapping decrement, so Direct3D 1, keep, becomes 0 and 8
// becomes 7.
VkStencilOp stencil_op(uint32_t d3d) { return minus_one<VkStencilOp>(d3d, 8, "Unsupported stencil operation"); }
// The five operations are add, subtract, reverse subtract, minimum and maximum; 1, add, becomes 0.
// The bound of 5 keeps a bad word from reaching one of Vulkan's other blend operations.
VkBlendOp blend_op(uint32_t d3d) { return minus_one<VkBlendOp>(d3d, 5, "Unsupported blend operation"); }

// The colour factors of a pair, with the two "both" factors of Direct3D and
// a target whose alpha reads as one.
std::pair<VkBlendFactor, VkBlendFactor> color_factors(uint32_t source, uint32_t destination, bool no_alpha) {
  VkBlendFactor src;
  VkBlendFactor dst;
  // A "both" factor as source fixes the two halves of the pair. The destination word is then not
  // even looked at, so an unsupported value there does not throw.
  if (source == kBlendBothSourceAlpha) {
    src = VK_BLEND_FACTOR_SRC_ALPHA;
    dst = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  } else if (source == kBlendBothInverseSourceAlpha) {
    src = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    dst = VK_BLEND_FACTOR_SRC_ALPHA;
  } else {
    src = blend_factor(source);
    // A "both" factor given only as destination supplies just the destination half; the source
    // keeps its own factor from the line above.
    dst = destination == kBlendBothSourceAlpha          ? VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA
          : destination == kBlendBothInverseSourceAlpha ? VK_BLEND_FACTOR_SRC_ALPHA
                                                        : blend_factor(destination);
  }
  // With destination alpha read as 1, a destination alpha factor is 1 and its inverse 0. The
  // saturate factor is min(source alpha, 1 - destination alpha), which is min(source alpha, 0) and
  // so also 0. This runs on the Vulkan factors, after both words were translated.
  if (no_alpha) {
    const auto adjust = [](VkBlendFactor factor) {
      switch (factor) {
        case VK_BLEND_FACTOR_DST_ALPHA: return VK_BLEND_FACTOR_ONE;
        case VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA:
        case VK_BLEND_FACTOR_SRC_ALPHA_SATURATE: return VK_BLEND_FACTOR_ZERO;
        default: return factor;
      }
    };
    src = adjust(src);
    dst = adjust(dst);
  }
  return {src, dst};
}

// Chooses the attribute format from the number of floats in a texture coordinate set. One float,
// and any count not listed, reads a single float.
VkFormat texture_set_format(uint32_t floats) {
  switch (floats) {
    case 2: return VK_FORMAT_R32G32_SFLOAT;
    case 3: return VK_FORMAT_R32G32B32_SFLOAT;
    case 4: return VK_FORMAT_R32G32B32A32_SFLOAT;
    default: return VK_FORMAT_R32_SFLOAT;
  }
}

// The extra attachments of create_graphics_pipeline are written only when this holds. It reads the
// key's words, while bind_draw_state makes the same test on the named fields of DrawStateA.
bool tests_and_writes_depth(const uint32_t* words) { return words[kDepthEnable] != 0 && words[kDepthWrite] != 0; }

// The stages whose texture a fixed draw samples: those of the stages that
// run which have a texture bound.
uint32_t fixed_sampled_stages(const TextureStageWords (&stages)[8], uint32_t active_stages) {
  // Bit n stands for stage n. With three active stages and textures on stages 0 and 2 the result
  // is binary 101, or 5; a texture on stage 3 would not count, because that stage does not run.
  // active_stages must not exceed 8, the length of the array.
  uint32_t mask = 0;
  for (uint32_t stage = 0; stage < active_stages; ++stage) {
    if (stages[stage].parameters[2] != 0) mask |= 1u << stage;
  }
  return mask;
}

// Needs nothing but operator< from the type and yields -1, 0 or 1, so that the key comparison can
// stop at the first non-zero result.
template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The constants a fixed or legacy draw's shaders are specialised to: the
// depth winner's domain (2), the stages the fixed fragment shader runs (8),
// whether the fixed fragment and vertex constants are given (9, 10), that the
// colour finishing's are (11) and those (12 to 15), the fragment's stage
// constants (16 on) and the vertex stage's (40 on). Modules without a
// constant ignore it.
struct FixedSpecialisation {
  static constexpr uint32_t kFirstStageConstant = 16;
  static constexpr uint32_t kFirstVertexConstant = 40;
  static constexpr uint32_t kFirstFinishConstant = 12;
  // The 5 stands for the constants added one by one in the constructor: ids 2, 8, 9, 10 and 11.
  // The add helper does not check bounds, so another single constant needs this number raised with
  // it.
  static constexpr uint32_t kCount = 5 + kFinishConstantCount + kFixedStageConstantCount + kFixedVertexConstantCount;
  uint32_t words[kCount];
  VkSpecializationMapEntry entries[kCount];
  // Points into words and entries of this same object, which therefore has to stay alive until the
  // pipeline has been created.
  VkSpecializationInfo info;

  FixedSpecialisation(const PrimitiveRenderer::PipelineKey& key, bool fixed_stages, bool fixed_vertex) {
    uint32_t n = 0;
    // The id is the number the shader knows the constant by, while n is merely its place in the
    // packed data. The third constant added, for example, has n = 2 and offset 8 whatever its id.
    // The entry must be written before n advances, as both arrays share the index.
    const auto add = [&](uint32_t id, uint32_t word) {
      entries[n] = {id, static_cast<uint32_t>(n * sizeof(uint32_t)), sizeof(uint32_t)};
      words[n++] = word;
    };
    add(2, key.depth_domain);
    add(8, key.fixed_stage_count);
    // Vulkan reads a boolean specialisation constant as a 32-bit VkBool32, so flags fit the same
    // word array as the numbers.
    add(9, fixed_stages ? VK_TRUE : VK_FALSE);
    add(10, fixed_vertex ? VK_TRUE : VK_FALSE);
    add(11, VK_TRUE);
    for (uint32_t i = 0; i < kFinishConstantCount; ++i) add(kFirstFinishConstant + i, key.finish_constants[i]);
    for (uint32_t i = 0; i < kFixedStageConstantCount; ++i) {
      add(kFirstStageConstant + i, key.fixed_stage_constants[i]);
    }
    for (uint32_t i = 0; i < kFixedVertexConstantCount; ++i) {
      add(kFirstVertexConstant + i, key.fixed_vertex_constants[i]);
    }
    // Filled last, when n is the final count; the data size is four bytes for each word added.
    info = {n, entries, n * sizeof(uint32_t), words};
  }
  // A copy's info would still point into the arrays of the object it was copied from, so copying
  // is ruled out.
  FixedSpecialisation(const FixedSpecialisation&) = delete;
  FixedSpecialisation& operator=(const FixedSpecialisation&) = delete;
};

}  // namespace

// Orders keys field by field; the first difference decides and later fields are not compared. A
// field added to PipelineKey has to be added here and in same_pipeline_keys. If it is missing
// here, two keys that differ only in it count as equal, and the cache hands one draw the pipeline
// of the other.
int compare_pipeline_keys(const PrimitiveRenderer::PipelineKey& a, const PrimitiveRenderer::PipelineKey& b) {
  int order = three_way(a.stride, b.stride);
  if (order == 0) order = three_way(a.fvf, b.fvf);
  if (order == 0) order = three_way(a.topology, b.topology);
  // The test of order in the loop condition skips the array when an earlier field has decided, and
  // leaves the loop at the first differing word.
  for (size_t i = 0; order == 0 && i < std::size(a.render_state); ++i)
    order = three_way(a.render_state[i], b.render_state[i]);
  if (order == 0) order = three_way(a.canonical_vertex, b.canonical_vertex);
  if (order == 0) order = three_way(a.vertex_program, b.vertex_program);
  if (order == 0) order = three_way(a.input_mask, b.input_mask);
  if (order == 0) order = three_way(a.pixel_program, b.pixel_program);
  if (order == 0) order = compare_render_pass_keys(a.render_pass, b.render_pass);
  if (order == 0) order = three_way(a.effect_replay, b.effect_replay);
  if (order == 0) order = three_way(a.direct_declaration, b.direct_declaration);
  if (order == 0) order = three_way(a.color_without_alpha, b.color_without_alpha);
  if (order == 0) order = three_way(a.input_layout, b.input_layout);
  for (size_t i = 0; order == 0 && i < std::size(a.program23_words); ++i)
    order = three_way(a.program23_words[i], b.program23_words[i]);
  for (size_t i = 0; order == 0 && i < std::size(a.stream_strides); ++i)
    order = three_way(a.stream_strides[i], b.stream_strides[i]);
  if (order == 0) order = three_way(a.receiver, b.receiver);
  if (order == 0) order = three_way(a.depth_winner, b.depth_winner);
  if (order == 0) order = three_way(a.depth_domain, b.depth_domain);
  if (order == 0) order = three_way(a.fixed_stage_count, b.fixed_stage_count);
  for (size_t i = 0; order == 0 && i < a.fixed_stage_constants.size(); ++i)
    order = three_way(a.fixed_stage_constants[i], b.fixed_stage_constants[i]);
  for (size_t i = 0; order == 0 && i < a.fixed_vertex_constants.size(); ++i)
    order = three_way(a.fixed_vertex_constants[i], b.fixed_vertex_constants[i]);
  for (size_t i = 0; order == 0 && i < a.finish_constants.size(); ++i)
    order = three_way(a.finish_constants[i], b.finish_constants[i]);
  return order;
}

// Equality without an order, for the test against the previous draw's key in bind_draw_state. A
// wrong "different" costs only a map lookup, but a wrong "same" binds the previous draw's
// pipeline, so the field list must cover what compare_pipeline_keys covers.
bool same_pipeline_keys(const PrimitiveRenderer::PipelineKey& a, const PrimitiveRenderer::PipelineKey& b) {
  return a.stride == b.stride && a.fvf == b.fvf && a.topology == b.topology &&
         same_bytes(a.render_state, b.render_state) && a.canonical_vertex == b.canonical_vertex &&
         a.vertex_program == b.vertex_program && a.input_mask == b.input_mask && a.pixel_program == b.pixel_program &&
         same_bytes(a.render_pass, b.render_pass) && a.effect_replay == b.effect_replay &&
         a.direct_declaration == b.direct_declaration && a.color_without_alpha == b.color_without_alpha &&
         a.input_layout == b.input_layout && same_bytes(a.program23_words, b.program23_words) &&
         same_bytes(a.stream_strides, b.stream_strides) && a.receiver == b.receiver &&
         a.depth_winner == b.depth_winner && a.depth_domain == b.depth_domain &&
         a.fixed_stage_count == b.fixed_stage_count && same_bytes(a.fixed_stage_constants, b.fixed_stage_constants) &&
         same_bytes(a.fixed_vertex_constants, b.fixed_vertex_constants) &&
         same_bytes(a.finish_constants, b.finish_constants);
}

// Equal keys give false both ways round, as an ordered container requires.
bool PrimitiveRenderer::PipelineKeyLess::operator()(const PipelineKey& a, const PipelineKey& b) const {
  return compare_pipeline_keys(a, b) < 0;
}

// Builds one pipeline from the key and returns a handle the caller has to own. Null modules and a
// null layout select the renderer's own shaders_ and layout_. The attributes are read only for a
// key with an input layout, and the vertex program only for a direct declaration. A state word
// without a Vulkan counterpart throws before the driver is asked for the pipeline.
VkPipeline PrimitiveRenderer::create_graphics_pipeline(const PipelineKey& key, VkShaderModule vertex_module,
                                                       VkShaderModule fragment_module,
                                                       const VertexProgram* vertex_program, VkPipelineLayout layout,
                                                       const VkVertexInputAttributeDescription* attributes,
                                                       uint32_t attribute_count,
                                                       const VkSpecializationInfo* specialization) {
  const uint32_t* words = key.render_state;
  const int32_t color_format = key.render_pass.color_format;
  // The device is asked only when a draw really blends into one of these two packed formats. An
  // unblended draw into them goes on without the query.
  if (words[kBlendEnable] != 0 &&
      (color_format == VK_FORMAT_R4G4B4A4_UNORM_PACK16 || color_format == VK_FORMAT_R5G6B5_UNORM_PACK16)) {
    VkFormatProperties properties{};
    api_.vkGetPhysicalDeviceFormatProperties(physical_, static_cast<VkFormat>(color_format), &properties);
    if ((properties.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT) == 0)
      throw std::runtime_error("Packed UNORM attachment blending unsupported by selected device");
  }

  VkPipelineShaderStageCreateInfo stages[2];
  // Both stages get the same specialisation block, so a constant id has to mean the same thing in
  // the vertex and the fragment module.
  for (VkPipelineShaderStageCreateInfo& stage : stages) {
    stage = make_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    stage.pName = "main";
    stage.pSpecializationInfo = specialization;
  }
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex_module != VK_NULL_HANDLE ? vertex_module : shaders_[0];
  // Has to follow the general choice above, which it overrides: the authored receiver fragment
  // module needs the vertex module that legacy_receiver_module created along with it.
  if (key.receiver != 0 && key.render_pass.authored_format != 0) stages[0].module = authored_receiver_vertex_;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment_module != VK_NULL_HANDLE ? fragment_module : shaders_[1];

  // Vertex input.
  std::vector<VkVertexInputBindingDescription> bindings = {{0, key.stride, VK_VERTEX_INPUT_RATE_VERTEX}};
  std::vector<VkVertexInputAttributeDescription> inputs;
  // Four sources of vertex input, in order of precedence: attributes handed in by the caller, the
  // program's direct declaration, packed four-float inputs for another vertex module, and the FVF
  // layout for the fixed vertex stage.
  if (key.input_layout != 0) {
    inputs.assign(attributes, attributes + attribute_count);
    for (const VkVertexInputAttributeDescription& attribute : inputs) {
      // Binding 0 takes key.stride and binding n takes stream_strides[n - 1], so the highest
      // binding allowed, 15, reads index 14.
      if (attribute.binding > 15) throw std::runtime_error("Invalid pipeline vertex layout");
      // Several attributes may share a stream, but Vulkan allows each binding number to be
      // described only once. Binding 0 is in the list from the start, so the subtraction below
      // never sees a zero.
      const bool known = std::any_of(bindings.begin(), bindings.end(),
                                     [&](const VkVertexInputBindingDescription& b) { return b.binding == attribute.binding; });
      if (!known) {
        bindings.push_back({attribute.binding, key.stream_strides[attribute.binding - 1], VK_VERTEX_INPUT_RATE_VERTEX});
      }
    }
  } else if (key.direct_declaration != 0) {
    if (vertex_program == nullptr || !vertex_program->direct)
      throw std::runtime_error("Missing direct vertex declaration");
    // At most 16 attributes are taken from the declaration; further ones are dropped without an
    // error.
    const uint32_t count = std::min<uint32_t>(vertex_program->attribute_count, 16);
    for (uint32_t i = 0; i < count; ++i) {
      const VertexAttribute& attribute = vertex_program->attributes[i];
      inputs.push_back({attribute.location, attribute.binding, static_cast<VkFormat>(attribute.format),
                        attribute.offset});
    }
  } else if (vertex_module != VK_NULL_HANDLE) {
    // Input i sits at byte 16 * i whether or not the inputs before it are present. Mask binary 101
    // gives location 0 at offset 0 and location 2 at offset 32, not 16.
    for (uint32_t i = 0; i < 16; ++i)
      if ((key.input_mask >> i) & 1u) inputs.push_back({i, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16 * i});
  } else {
    const FvfLayout fvf = decode_fvf_layout(key.fvf);
    // A stride larger than the FVF needs is accepted, as vertices may carry extra bytes; a smaller
    // one would make attributes run into the next vertex.
    if (fvf.valid == 0 || key.stride < fvf.stride) throw std::runtime_error("Invalid pipeline vertex layout");
    // An element the FVF lacks has a negative offset and is pointed at offset 0. Locations 0 to 11
    // are described for every FVF, because Vulkan requires an attribute for each input the vertex
    // shader reads. What an absent one delivers is position bytes, not a default value.
    const auto offset = [](int32_t value) { return value < 0 ? 0u : static_cast<uint32_t>(value); };
    // Pre-transformed positions carry a fourth float, the reciprocal w; others have three floats.
    inputs.push_back({0, 0, fvf.pre_transformed ? VK_FORMAT_R32G32B32A32_SFLOAT : VK_FORMAT_R32G32B32_SFLOAT, 0});
    inputs.push_back({1, 0, VK_FORMAT_R8G8B8A8_UNORM, offset(fvf.diffuse_offset)});
    for (uint32_t set = 0; set < 8; ++set) {
      const bool present = set < fvf.texture_set_count;
      inputs.push_back({2 + set, 0, present ? texture_set_format(fvf.texture_sizes[set]) : VK_FORMAT_R32_SFLOAT,
                        present ? fvf.texture_offsets[set] : 0});
    }
    inputs.push_back({10, 0, VK_FORMAT_R8G8B8A8_UNORM, offset(fvf.specular_offset)});
    // Canonical vertices have the layout of Vertex, so their normal is found through the structure
    // and not through the FVF.
    inputs.push_back({11, 0, VK_FORMAT_R32G32B32_SFLOAT,
                      key.canonical_vertex != 0 ? static_cast<uint32_t>(offsetof(Vertex, normal))
                                                : offset(fvf.normal_offset)});
  }
  auto vertex_input =
      make_struct<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
  vertex_input.vertexBindingDescriptionCount = static_cast<uint32_t>(bindings.size());
  vertex_input.pVertexBindingDescriptions = bindings.data();
  vertex_input.vertexAttributeDescriptionCount = static_cast<uint32_t>(inputs.size());
  vertex_input.pVertexAttributeDescriptions = inputs.data();

  // Direct3D primitive types 2-6.
  static constexpr VkPrimitiveTopology kTopologies[] = {
      VK_PRIMITIVE_TOPOLOGY_LINE_LIST, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
      VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN};
  // Type 1, the point list, is refused here too. The check keeps the table index in range: type 4,
  // the triangle list, reads entry 2.
  if (key.topology < 2 || key.topology > 6) throw std::runtime_error("Unsupported primitive topology");
  auto assembly =
      make_struct<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
  assembly.topology = kTopologies[key.topology - 2];

  auto raster =
      make_struct<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  auto lines = make_struct<VkPipelineRasterizationLineStateCreateInfoEXT>(
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_LINE_STATE_CREATE_INFO_EXT);
  // After the range check above, 2 and 3 are the only values left here, the line list and the line
  // strip. The chained structure is declared outside this block because the driver reads it in the
  // create call further down.
  if (key.topology <= 3) {
    // Direct3D lines cover the pixels of a Bresenham walk, not a thin quad.
    if (!bresenham_lines_) throw std::runtime_error("Native line coverage requires Bresenham rasterization support");
    lines.lineRasterizationMode = VK_LINE_RASTERIZATION_MODE_BRESENHAM_EXT;
    raster.pNext = &lines;
  }
  // Vulkan forbids enabling depth clamp on a device without the feature, so the pipeline is
  // refused instead.
  if (words[kDepthClamp] != 0) {
    if (!depth_clamp_supported_)
      throw std::runtime_error("Depth-clamp feature required by the active vertex/clipping mode");
    raster.depthClampEnable = VK_TRUE;
  }
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // Direct3D names the winding to cull: 2 is clockwise and 3 counter-clockwise. As clockwise is
  // declared the front face below, 2 culls fronts and 3 culls backs. Any other value culls
  // nothing.
  raster.cullMode = words[kCullMode] == 2   ? VK_CULL_MODE_FRONT_BIT
                    : words[kCullMode] == 3 ? VK_CULL_MODE_BACK_BIT
                                            : VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
  raster.lineWidth = 1.0f;

  // A key may hold 0 samples, which counts as one. The multisample mask applies only above one
  // sample; with a single sample all bits are set, so that a mask with bit 0 clear cannot make the
  // draw vanish.
  const uint32_t samples = static_cast<uint32_t>(std::max(key.render_pass.samples, 1));
  const VkSampleMask sample_mask = samples == 1 ? ~VkSampleMask{0} : words[kMultisampleMask];
  auto multisample =
      make_struct<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(samples);
  multisample.pSampleMask = &sample_mask;

  auto depth =
      make_struct<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
  depth.depthTestEnable = words[kDepthEnable] != 0 ? VK_TRUE : VK_FALSE;
  depth.depthWriteEnable = words[kDepthWrite] != 0 ? VK_TRUE : VK_FALSE;
  // Translated even when the depth test is off, so an out-of-range comparison word refuses the
  // pipeline in either case.
  depth.depthCompareOp = comparison(words[kDepthComparison]);
  depth.stencilTestEnable = words[kStencilEnable] != 0 ? VK_TRUE : VK_FALSE;
  const auto stencil_face = [](uint32_t fail, uint32_t depth_fail, uint32_t pass, uint32_t compare) {
    // VkStencilOpState lists fail, pass, depth fail, while the parameters follow the Direct3D word
    // order of fail, depth fail, pass. The masks and the reference are dynamic state, so the
    // values given here are not used.
    return VkStencilOpState{stencil_op(fail), stencil_op(pass), stencil_op(depth_fail), comparison(compare),
                            ~0u, ~0u, 0};
  };
  depth.front = stencil_face(words[kStencilFail], words[kStencilDepthFail], words[kStencilPass],
                             words[kStencilComparison]);
  // Without two-sided stencil the back face repeats the front one, and the counter-clockwise words
  // are not read.
  depth.back = words[kTwoSidedStencil] != 0
                   ? stencil_face(words[kCcwStencilFail], words[kCcwStencilDepthFail], words[kCcwStencilPass],
                                  words[kCcwStencilComparison])
                   : depth.front;

  uint32_t attachment_count = 0;
  // Later lines win. Normal or geometry outputs add one attachment to the colour, authored ones
  // make it three, and a winner format sets two again whatever came before. A key without a colour
  // format has no colour attachments.
  if (color_format != 0) {
    attachment_count = 1;
    if (key.render_pass.normal_format != 0 || key.render_pass.geometry_format != 0) attachment_count = 2;
    if (key.render_pass.authored_format != 0) attachment_count = 3;
    if (key.render_pass.winner_format != 0) attachment_count = 2;
  }
  // Starts zeroed, so attachments 1 and 2 never blend; only their write masks are filled in below.
  VkPipelineColorBlendAttachmentState attachments[3]{};
  if (attachment_count != 0) {
    VkPipelineColorBlendAttachmentState& main = attachments[0];
    const bool no_alpha = key.color_without_alpha != 0;
    main.blendEnable = words[kBlendEnable] != 0 ? VK_TRUE : VK_FALSE;
    std::tie(main.srcColorBlendFactor, main.dstColorBlendFactor) =
        color_factors(words[kSourceBlend], words[kDestinationBlend], no_alpha);
    main.colorBlendOp = blend_op(words[kBlendOperation]);
    if (words[kSeparateAlpha] != 0) {
      main.srcAlphaBlendFactor = blend_factor(words[kSourceBlendAlpha]);
      main.dstAlphaBlendFactor = blend_factor(words[kDestinationBlendAlpha]);
      main.alphaBlendOp = blend_op(words[kBlendOperationAlpha]);
    } else {
      // Without separate alpha the alpha channel follows the colour factors, including their
      // adjustment for a target whose alpha reads as one.
      main.srcAlphaBlendFactor = main.srcColorBlendFactor;
      main.dstAlphaBlendFactor = main.dstColorBlendFactor;
      main.alphaBlendOp = main.colorBlendOp;
    }
    main.colorWriteMask = words[kColorWriteMask] & 0xFu;
    // The attachments past the colour are written only by draws that both test and write depth. A
    // transparent draw with depth writes off, for example, leaves them as they were.
    const VkColorComponentFlags role_mask = tests_and_writes_depth(words) ? 0xFu : 0u;
    for (uint32_t i = 1; i < attachment_count; ++i) attachments[i].colorWriteMask = role_mask;
    // Has to come after the loop, whose mask it replaces. The winner attachment takes only the red
    // channel, and nothing at all when the draw has no winner module to write it with.
    if (key.render_pass.winner_format != 0)
      attachments[1].colorWriteMask =
          key.depth_winner != 0 && role_mask != 0 ? VkColorComponentFlags{VK_COLOR_COMPONENT_R_BIT} : 0u;
  }
  auto blend =
      make_struct<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
  blend.attachmentCount = attachment_count;
  blend.pAttachments = attachments;

  // These five states are not part of the pipeline, so keys need not differ by them. In return,
  // set_dynamic_draw_state must have recorded them in the command buffer before a draw uses the
  // pipeline.
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                           VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
                                           VK_DYNAMIC_STATE_STENCIL_REFERENCE};
  auto dynamic = make_struct<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
  dynamic.dynamicStateCount = static_cast<uint32_t>(std::size(dynamic_states));
  dynamic.pDynamicStates = dynamic_states;
  auto viewport =
      make_struct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
  // The counts remain part of the pipeline even though the rectangles themselves are dynamic.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;

  auto info = make_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = layout != VK_NULL_HANDLE ? layout : layout_;
  // The pipeline may be used only in render passes compatible with this one, which is why the pass
  // description belongs to the key.
  info.renderPass = get_render_pass(key.render_pass);
  info.subpass = 0;
  VkPipeline pipeline = VK_NULL_HANDLE;
  {
    // The inner block ends the timing right after the driver call, so the preparation above is not
    // measured.
    TimedScope timed(pipeline_build_timer_);
    check_vulkan(api_.vkCreateGraphicsPipelines(device_, pipeline_cache_, 1, &info, nullptr, &pipeline),
                 "api_.vkCreateGraphicsPipelines(device_, pipeline_cache_, 1, &info, nullptr, &pipeline)");
  }
  ++pipeline_builds_;
  // Creating a pipeline can add data to pipeline_cache_, so the cache is reported as changed after
  // each build.
  note_pipeline_cache_changed();
  return pipeline;
}

// Records viewport, scissor and stencil values only where they differ from those last recorded in
// this frame's command buffer. The valid flags must be cleared whenever a new command buffer
// begins, since dynamic state does not carry over from one to the next.
void PrimitiveRenderer::set_dynamic_draw_state(const float (&viewport)[6], const VkRect2D& scissor,
                                               const DrawStateA& state) {
  FrameContext& frame = active_frame();
  DynamicStateCache& cache = frame.dynamic_state;
  const VkViewport wanted{viewport[0], viewport[1], viewport[2], viewport[3], viewport[4], viewport[5]};
  // Compares bytes, not numbers: 0.0 and -0.0 count as different, which costs a repeated command
  // but never skips a needed one.
  if (cache.viewport_valid && std::memcmp(&cache.viewport, &wanted, sizeof(wanted)) == 0) {
    ++state_skips_;
  } else {
    api_.vkCmdSetViewport(frame.command, 0, 1, &wanted);
    cache.viewport = wanted;
    cache.viewport_valid = true;
    ++state_changes_;
  }
  if (cache.scissor_valid && std::memcmp(&cache.scissor, &scissor, sizeof(scissor)) == 0) {
    ++state_skips_;
  } else {
    api_.vkCmdSetScissor(frame.command, 0, 1, &scissor);
    cache.scissor = scissor;
    cache.scissor_valid = true;
    ++state_changes_;
  }
  // The three stencil commands have the same signature, so one helper serves them all. Each sets
  // both faces, which is why a single cached value per state is enough.
  const auto set = [&](uint32_t value, uint32_t& cached, auto command) {
    if (cache.stencil_valid && cached == value) {
      ++state_skips_;
      return;
    }
    command(frame.command, VK_STENCIL_FACE_FRONT_AND_BACK, value);
    cached = value;
    ++state_changes_;
  };
  set(state.stencil_reference, cache.stencil_reference, api_.vkCmdSetStencilReference);
  set(state.stencil_compare_mask, cache.stencil_compare_mask, api_.vkCmdSetStencilCompareMask);
  set(state.stencil_write_mask, cache.stencil_write_mask, api_.vkCmdSetStencilWriteMask);
  // One flag covers all three stencil values, so it may be set only after the last of them. Set
  // any earlier on a fresh cache, it would let the remaining values be compared with stale ones
  // and wrongly skipped.
  cache.stencil_valid = true;
}

// Each rebinding makes a software driver reload every constant block and
// sampler of the set, so an unchanged push block or set is not recorded
// again.
void PrimitiveRenderer::bind_draw_resources(const DrawPushState& push, uint32_t constants_offset) {
  FrameContext& frame = active_frame();
  DynamicStateCache& cache = frame.dynamic_state;
  if (cache.push_valid && same_bytes(cache.push, push)) {
    ++state_skips_;
  } else {
    // Recorded against layout_ even when the pipeline uses a receiver layout, so those layouts
    // have to keep the same push constant range and the same set 0.
    api_.vkCmdPushConstants(frame.command, layout_, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                            sizeof(push), &push);
    cache.push = push;
    cache.push_valid = true;
    ++state_changes_;
  }
  // Both the set and the offset have to match. A draw that reuses the previous constant block
  // keeps its offset and so can skip the binding, while newly uploaded constants force it.
  if (cache.set_valid && cache.set == frame.current_set && cache.set_offset == constants_offset) {
    ++state_skips_;
  } else {
    // The set takes three dynamic offsets, and they are equal because bind_draw_state writes the
    // fixed, vertex and pixel blocks at the same offset of their separate buffers.
    const uint32_t dynamic_offsets[] = {constants_offset, constants_offset, constants_offset};
    api_.vkCmdBindDescriptorSets(frame.command, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &frame.current_set,
                                 3, dynamic_offsets);
    cache.set = frame.current_set;
    cache.set_offset = constants_offset;
    cache.set_valid = true;
    ++state_changes_;
  }
}

// The cached handle doubles as the valid flag, so it must be null at the start of a command buffer
// for the first bind to be recorded.
void PrimitiveRenderer::bind_pipeline_cached(VkPipeline pipeline) {
  FrameContext& frame = active_frame();
  if (frame.dynamic_state.pipeline == pipeline) {
    ++pipeline_bind_skips_;
    return;
  }
  api_.vkCmdBindPipeline(frame.command, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  frame.dynamic_state.pipeline = pipeline;
  ++pipeline_binds_;
}

// Every vkCmd call costs a software driver an allocated command entry and a
// state update when it runs, and most draws read the stream of the draw
// before them.
void PrimitiveRenderer::bind_vertex_buffer_cached(VkBuffer buffer, VkDeviceSize offset) {
  FrameContext& frame = active_frame();
  DynamicStateCache& cache = frame.dynamic_state;
  // Only binding 0 is tracked here. Code that binds that stream directly has to update or
  // invalidate this entry, or a later draw may skip a bind it needs.
  if (cache.vertex_valid && cache.vertex_buffer == buffer && cache.vertex_offset == offset) {
    ++state_skips_;
    return;
  }
  api_.vkCmdBindVertexBuffers(frame.command, 0, 1, &buffer, &offset);
  cache.vertex_buffer = buffer;
  cache.vertex_offset = offset;
  cache.vertex_valid = true;
  ++state_changes_;
}

void PrimitiveRenderer::bind_index_buffer_cached(VkBuffer buffer, VkDeviceSize offset, VkIndexType type) {
  FrameContext& frame = active_frame();
  DynamicStateCache& cache = frame.dynamic_state;
  // The index type is compared as well, because the same bytes read as 16-bit and 32-bit indices
  // are different index lists.
  if (cache.index_valid && cache.index_buffer == buffer && cache.index_offset == offset && cache.index_type == type) {
    ++state_skips_;
    return;
  }
  api_.vkCmdBindIndexBuffer(frame.command, buffer, offset, type);
  cache.index_buffer = buffer;
  cache.index_offset = offset;
  cache.index_type = type;
  cache.index_valid = true;
  ++state_changes_;
}

// Returns the fragment module that also writes the receiver outputs, or null if there is none, in
// which case bind_draw_state falls back to the plain draw. It takes the module from the draw's own
// pixel program, or from one of two fixed programs built on first use.
VkShaderModule PrimitiveRenderer::legacy_receiver_module(const PixelStage* pixel, bool authored) {
  VkShaderModule fragment = VK_NULL_HANDLE;
  if (pixel != nullptr && pixel->program) {
    fragment = authored ? pixel->program->authored_receiver_module : pixel->program->receiver_module;
  } else {
    std::shared_ptr<PixelProgram>& fixed = fixed_receiver_programs_[authored ? 1 : 0];
    // Slot 0 holds the plain variant and slot 1 the authored one. A slot left empty by a failed
    // creation is tried again on the next call.
    if (!fixed) fixed = create_fixed_pixel_program(0, 0, authored ? 2 : 1);
    if (fixed) fragment = authored ? fixed->authored_receiver_module : fixed->receiver_module;
  }
  // Ends here when there is no fragment module, when the plain variant needs no vertex module of
  // its own, or when the authored vertex module already exists.
  if (fragment == VK_NULL_HANDLE || !authored || authored_receiver_vertex_ != VK_NULL_HANDLE) return fragment;
  // The authored variant takes the object normal from its own vertex stage.
  const std::span<const uint32_t> words = fixed_module_words(
      clip_distance_supported_ ? FixedModule::AuthoredReceiverVertexClip : FixedModule::AuthoredReceiverVertexPlain);
  VkResult created = VK_SUCCESS;
  authored_receiver_vertex_ = create_program_module(std::vector<uint32_t>(words.begin(), words.end()), created);
  // The authored pair is usable only as a whole, so without the vertex module the fragment module
  // is withheld too.
  return authored_receiver_vertex_ != VK_NULL_HANDLE ? fragment : VK_NULL_HANDLE;
}

// Brings the command buffer to the point where the caller can record the draw; no draw command is
// issued here. The order matters: the receiver decision may replace the attachment binding, image
// transitions must precede the render pass, and the pipeline key needs the final binding. Limits
// and unsupported states throw.
void PrimitiveRenderer::bind_draw_state(const PipelineKey& key, const Constants& constants, const DrawStateA& state,
                                        VkShaderModule vertex_module,
                                        const shader::VertexGlslUniforms* vertex_uniforms, const PixelStage* pixel,
                                        const VertexProgram* vertex_program,
                                        const receiver::ShaderReceiverUniforms* receiver_uniforms) {
  TimedScope timed(recording_timer_);
  const AttachmentBinding* binding = current_binding_.get();
  if (binding == nullptr) throw std::runtime_error("No current attachment binding");

  // A draw with receiver uniforms into a native receiver binding writes the
  // receiver outputs through its receiver variant and the slot's sidecar.
  const bool authored_receiver = binding->authored != nullptr;
  VkShaderModule receiver_module = VK_NULL_HANDLE;
  // Receiver output is tried only for the fixed vertex stage, outside effect replay and with gtao_
  // disabled. When one of these fails, receiver_module stays null and the draw takes the plain
  // path.
  if (receiver_uniforms != nullptr && binding->geometry && vertex_module == VK_NULL_HANDLE && !effect_replay_ &&
      gtao_.enabled == 0) {
    receiver_module = legacy_receiver_module(pixel, authored_receiver);
    const FvfLayout layout = decode_fvf_layout(key.fvf);
    // The flag alone is not enough; the vertices must really hold a normal, either as canonical
    // vertices or at an offset the FVF provides.
    const bool supplies_normal = (constants.state.flags[0] & kDrawUsesNormal) != 0 &&
                                 (key.canonical_vertex != 0 || (layout.valid != 0 && layout.normal_offset >= 0));
    if (receiver_module != VK_NULL_HANDLE &&
        !prepare_legacy_receiver_sidecar(*receiver_uniforms, constants, state, key.topology, supplies_normal))
      receiver_module = VK_NULL_HANDLE;
  }
  const bool receiver = receiver_module != VK_NULL_HANDLE;

  const bool depth_write_draw = state.depth_enable != 0 && state.depth_write_enable != 0;
  // A draw that writes depth without the receiver outputs would leave those outputs describing a
  // surface that is no longer in front. The change is therefore announced first, and a refusal
  // ends the draw.
  if ((binding->geometry || receiver_surface_current()) && depth_write_draw && !receiver) {
    if (!note_depth_mutation("unsupported legacy depth winner")) throw std::runtime_error("Receiver native fallback failed");
    // The draw goes into the plain binding that replaced the receiver one.
    binding = current_binding_.get();
  }

  FrameContext& frame = active_frame();
  if (frame.draws >= kFrameDrawLimit) throw std::runtime_error("Fixed draw command budget exceeded");
  if (frame.current_set == VK_NULL_HANDLE) throw std::runtime_error("No active texture descriptors");

  // Constant sources: replay and residency substitute copies, the common
  // draw reads the caller's blocks in place.
  const bool residency_active = std::any_of(frame.residency.begin(), frame.residency.end(),
                                            [](const SamplingResidency& r) { return r.control[1] != 0.0f; });
  const PixelProgram* pixel_program = pixel != nullptr ? pixel->program.get() : nullptr;
  // A program marked fixed_template counts as fixed function: it has modules of its own, but its
  // stages and constants come from the fixed block. That is why pixel_program can be set while
  // this is false.
  const bool programmable_pixel = pixel_program != nullptr && !pixel_program->fixed_template;
  // Filled only when values have to be replaced. It is declared at function level because fixed
  // may point into it until the upload near the end.
  BlockCopy<FixedFunctionConstants> fixed_copy;
  const FixedFunctionConstants* fixed = &constants.fixed;
  if (effect_replay_ || residency_active) {
    FixedFunctionConstants& copy = fixed_copy.make(&constants.fixed);
    if (effect_replay_) std::copy(std::begin(effect_depth_), std::end(effect_depth_), copy.effect_depth);
    if (residency_active) std::copy(frame.residency.begin(), frame.residency.end(), copy.residency);
    fixed = &copy;
  }
  BlockCopy<shader::PixelGlslUniforms> pixel_copy;
  const shader::PixelGlslUniforms* pixel_block = programmable_pixel ? &pixel->constants : nullptr;
  // The residency goes into the pixel block as well, since a programmable shader reads its own
  // copy and not the fixed one.
  if (pixel_block != nullptr && residency_active) {
    shader::PixelGlslUniforms& copy = pixel_copy.make(pixel_block);
    std::copy(frame.residency.begin(), frame.residency.end(), copy.residency);
    pixel_block = &copy;
  }

  // A private copy, so that the flag can be added without touching the caller's block. Below, push
  // is what the shaders receive, while tests on constants.state still see the flags as they were
  // passed in.
  DrawPushState push = constants.state;
  if (state.blend_enable != 0 || (pixel_program != nullptr && pixel_program->writes_depth()))
    push.flags[0] |= kDrawAuthoredNormalInvalid;

  // Must come after the substitutions above, as it is the final contents that have to match the
  // previous upload. With the caller's blocks, a change in residency alone would go unnoticed.
  const bool reuse = constants_unchanged(*fixed, vertex_uniforms, pixel_block);

  if (binding->normals && depth_write_draw) {
    // Counts as authored when the draw is neither pre-transformed nor marked invalid and brings a
    // normal, flagged directly or used by the fixed vertex stage. The invalid flag is read from
    // push, where it may just have been set, so a blended draw counts as fallback.
    const bool authored = (push.flags[0] & (kDrawPreTransformed | kDrawAuthoredNormalInvalid)) == 0 &&
                          ((constants.state.flags[0] & kDrawAuthoredNormal) != 0 ||
                           ((constants.state.flags[0] & kDrawUsesNormal) != 0 && vertex_module == VK_NULL_HANDLE));
    ++(authored ? frame.authored_normal_draws : frame.fallback_normal_draws);
  }

  // A reused block needs no room, so a full buffer still accepts such draws. The sum is made in 64
  // bits so that it cannot wrap and pass the test.
  if (!reuse && uint64_t{frame.constant_write_offset} + draw_constant_stride_ > kFrameBufferBytes)
    throw std::runtime_error("Per-frame draw constant capacity exceeded");

  // The stages the draw samples and the fixed stages it runs; a draw that
  // reuses the last block has the same stage words.
  const uint8_t fixed_stage_count =
      reuse ? frame.last_fixed_stage_count : static_cast<uint8_t>(fixed_active_stage_count(fixed->stages));
  // The values kept from the last upload can stand in here because they were derived from an
  // identical block.
  const uint32_t fixed_texture_mask =
      reuse ? frame.last_fixed_texture_mask : fixed_sampled_stages(fixed->stages, fixed_stage_count);
  const FixedStageConstants fixed_constants =
      reuse ? frame.last_fixed_stage_constants
            : fixed_stage_constants(fixed->stages, fixed->residency, fixed_stage_count);
  const uint32_t texture_mask = programmable_pixel ? pixel_program->sampler_mask() : fixed_texture_mask;
  // Checked in a pass of its own, before the next loop records any transition, so a refused draw
  // leaves no half-finished set of barriers. Only textures the draw really samples count; an
  // attachment left bound to an unused stage is allowed.
  for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
    if (((texture_mask >> stage) & 1u) == 0) continue;
    const std::shared_ptr<ImageResource>& image = frame.bound_images[stage];
    if (!image) continue;
    if ((binding->color.image && image == binding->color.image) ||
        (binding->depth.image && image == binding->depth.image)) {
      throw std::runtime_error("Sampling an active attachment is unsupported");
    }
  }
  // Layout transitions of sampled images are not allowed inside a render pass, so they are
  // recorded before it begins.
  for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
    const std::shared_ptr<ImageResource>& image = frame.bound_images[stage];
    if (((texture_mask >> stage) & 1u) == 0 || !image) continue;
    transition_image(image, 0, image->mip_levels, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
  }
  begin_render_pass();

  // The key, normalised so that state the pipeline ignores does not split it.
  PipelineKey lookup = key;
  // Points into the copy, so the edits below leave the caller's key as it was.
  uint32_t* words = lookup.render_state;
  // The order matters: blending off clears separate alpha, and that in turn resets the three alpha
  // words to one, zero and add. Two unblended draws that differ only in leftover alpha factors
  // thus share a pipeline.
  if (words[kBlendEnable] == 0) words[kSeparateAlpha] = 0;
  if (words[kSeparateAlpha] == 0) {
    words[kSourceBlendAlpha] = 2;
    words[kDestinationBlendAlpha] = 1;
    words[kBlendOperationAlpha] = 1;
  }
  // The same chain for stencil: with the test off, or with one side only, the counter-clockwise
  // words become keep (1) and always (8).
  if (words[kStencilEnable] == 0) words[kTwoSidedStencil] = 0;
  if (words[kTwoSidedStencil] == 0) {
    words[kCcwStencilFail] = 1;
    words[kCcwStencilDepthFail] = 1;
    words[kCcwStencilPass] = 1;
    words[kCcwStencilComparison] = 8;
  }
  // Taken from the binding as it is now, which may be the one that replaced a receiver binding
  // above.
  lookup.render_pass = binding->key.pass;
  lookup.effect_replay = effect_replay_ ? 1 : 0;
  lookup.color_without_alpha = binding->color.image && binding->color.image->description.alpha_one != 0 ? 1 : 0;
  lookup.receiver = receiver ? 1 : 0;
  VkShaderModule winner_module = VK_NULL_HANDLE;
  // The winner module comes from the draw's own pixel program or, without one, from the shared
  // program. A depth-writing draw that finds neither is reported, as its depth then has no
  // matching winner.
  if (binding->winner) {
    if (pixel_program != nullptr)
      winner_module = pixel_program->depth_winner_module;
    else if (depth_winner_program_)
      winner_module = depth_winner_program_->depth_winner_module;
    if (winner_module == VK_NULL_HANDLE && depth_write_draw) note_unpaired_depth_writer();
  }
  lookup.depth_winner = winner_module != VK_NULL_HANDLE ? 1 : 0;
  // Set to 0 when no winner module reads it, so that the domain does not split otherwise equal
  // pipelines.
  lookup.depth_domain = winner_module != VK_NULL_HANDLE ? depth_domain_ : 0;
  // A programmable pixel shader ignores the fixed stages, so its key gets one constant value for
  // them. This has to be set before the fixed vertex constants below, which are derived from the
  // count.
  lookup.fixed_stage_count = programmable_pixel ? static_cast<uint8_t>(kTextureStages) : fixed_stage_count;
  lookup.fixed_stage_constants = programmable_pixel ? FixedStageConstants{} : fixed_constants;
  // The fixed vertex stage also runs under authored receiver draws, whose
  // module is its variant.
  const bool fixed_vertex = vertex_module == VK_NULL_HANDLE;
  // Derived from push and the substituted block, that is, from what the shaders will really
  // receive.
  lookup.finish_constants = finish_constants(push, *fixed);
  lookup.fixed_vertex_constants = fixed_vertex
                                      ? fixed_vertex_constants(constants.state.flags[0], *fixed, lookup.fixed_stage_count)
                                      : FixedVertexConstants{};

  // Consecutive draws often share their state, so the last key is tried before the map. In that
  // case found is the end iterator and must not be dereferenced.
  const bool same_pipeline = last_pipeline_ && same_pipeline_keys(lookup, last_pipeline_key_);
  auto found = same_pipeline ? legacy_pipelines_.end() : legacy_pipelines_.find(lookup);
  if (!same_pipeline && found == legacy_pipelines_.end()) {
    // When the cache is full, the entry with the lowest last_use goes; the scan covers the whole
    // map but runs only on a miss. The capacity has to be at least one, or there would be no entry
    // to erase.
    if (legacy_pipelines_.size() >= legacy_pipeline_capacity_) {
      auto coldest = legacy_pipelines_.begin();
      for (auto entry = legacy_pipelines_.begin(); entry != legacy_pipelines_.end(); ++entry)
        if (entry->second->last_use < coldest->second->last_use) coldest = entry;
      legacy_pipelines_.erase(coldest);
      // The erased entry may be the last one used. Clearing the shortcut keeps it from matching a
      // pipeline the map no longer holds; frames that retained the pipeline still keep it alive.
      last_pipeline_.reset();
      ++legacy_pipeline_evictions_;
    }
    VkShaderModule fragment = VK_NULL_HANDLE;
    // The order is one of precedence, with the winner variant first. If nothing applies, the
    // module stays null and create_graphics_pipeline takes the renderer's own fragment shader.
    if (winner_module != VK_NULL_HANDLE) {
      fragment = winner_module;
    } else if (receiver) {
      fragment = receiver_module;
    } else if (effect_replay_) {
      fragment = compile_deferred_pixel_variant(pixel != nullptr ? std::optional<PixelStage>(*pixel) : std::nullopt);
    } else if (pixel_program != nullptr) {
      fragment = pixel_program->module;
    }
    // Built from the normalised key alone, apart from the two flags, so draws with equal keys are
    // specialised to the same numbers.
    const FixedSpecialisation specialisation(lookup, !programmable_pixel, fixed_vertex);
    auto pipeline = std::make_shared<LegacyPipeline>();
    pipeline->device = device_;
    pipeline->destroy = api_.vkDestroyPipeline;
    try {
      pipeline->handle = create_graphics_pipeline(lookup, vertex_module, fragment, vertex_program,
                                                  receiver ? receiver_pipeline_layouts_[authored_receiver]
                                                           : VK_NULL_HANDLE,
                                                  nullptr, 0, &specialisation.info);
    } catch (const std::exception& error) {
      // Only a receiver draw has something to fall back to. After the depth change is announced,
      // the whole call is repeated without receiver uniforms. That makes receiver false in the
      // second run, so another failure is thrown and the recursion ends after one step.
      if (!receiver) throw;
      log_message(LogLevel::Debug, "Legacy receiver pipeline refused: %s; native draw retained", error.what());
      if (!note_depth_mutation("legacy receiver pipeline unavailable")) throw;
      bind_draw_state(key, constants, state, vertex_module, vertex_uniforms, pixel, vertex_program, nullptr);
      return;
    }
    // Entered only once the handle exists, so a refused pipeline leaves no entry and is tried
    // again by the next draw that needs it.
    found = legacy_pipelines_.emplace(lookup, std::move(pipeline)).first;
    ++legacy_pipeline_creates_;
    ++frame.new_pipelines;
    legacy_cache_peak_ = std::max<uint64_t>(legacy_cache_peak_, legacy_pipelines_.size());
    log_message(LogLevel::Debug,
                "Vulkan session=%llu pipeline create: stride=%u fvf=0x%lx topology=%lu blend=%lu cull=%lu "
                "color_mask=%lu depth=%lu write=%lu compare=%lu stencil=%lu stencil_ops=%lu,%lu,%lu "
                "stencil_compare=%lu cached=%zu source_blend=%lu destination_blend=%lu blend_op=%lu "
                "vertex_program=%llu pixel_program=%llu",
                ull(session_id_), lookup.stride, static_cast<unsigned long>(lookup.fvf),
                static_cast<unsigned long>(lookup.topology), static_cast<unsigned long>(words[kBlendEnable]),
                static_cast<unsigned long>(words[kCullMode]), static_cast<unsigned long>(words[kColorWriteMask]),
                static_cast<unsigned long>(words[kDepthEnable]), static_cast<unsigned long>(words[kDepthWrite]),
                static_cast<unsigned long>(words[kDepthComparison]), static_cast<unsigned long>(words[kStencilEnable]),
                static_cast<unsigned long>(words[kStencilFail]), static_cast<unsigned long>(words[kStencilDepthFail]),
                static_cast<unsigned long>(words[kStencilPass]), static_cast<unsigned long>(words[kStencilComparison]),
                legacy_pipelines_.size(), static_cast<unsigned long>(words[kSourceBlend]),
                static_cast<unsigned long>(words[kDestinationBlend]),
                static_cast<unsigned long>(words[kBlendOperation]), ull(lookup.vertex_program),
                ull(lookup.pixel_program));
  }
  // When the shortcut matched, last_pipeline_ is already right and found has nothing to offer.
  if (!same_pipeline) {
    last_pipeline_ = found->second;
    last_pipeline_key_ = lookup;
  }
  LegacyPipeline& pipeline = *last_pipeline_;
  // The counter rises with each draw, so the smallest last_use in the map belongs to the pipeline
  // unused for longest.
  pipeline.last_use = ++pipeline_uses_;
  // The frame holds a reference so that an eviction cannot destroy a pipeline its commands still
  // use. The serial limits this to one reference per frame, however many draws share the pipeline.
  if (pipeline.retained_frame != frame_serial_) {
    frame.retained_pipelines.push_back(last_pipeline_);
    pipeline.retained_frame = frame_serial_;
    legacy_batch_peak_ = std::max<uint64_t>(legacy_batch_peak_, frame.retained_pipelines.size());
  }
  bind_pipeline_cached(pipeline.handle);

  if (reuse) {
    ++constant_reuses_;
  } else {
    // The blocks present go to the same offset of their own buffers, to suit the shared dynamic
    // offset. The copies in frame are what the next draw is compared with, so they must be updated
    // together with the mapped memory.
    const uint32_t offset = frame.constant_write_offset;
    std::memcpy(static_cast<uint8_t*>(frame.draw_constants.mapped) + offset, fixed, sizeof(*fixed));
    frame.last_draw_constants = *fixed;
    frame.last_fixed_texture_mask = fixed_texture_mask;
    frame.last_fixed_stage_count = fixed_stage_count;
    frame.last_fixed_stage_constants = fixed_constants;
    uint64_t bytes = sizeof(*fixed);
    // Records absence too, so that an older vertex block left in last_vertex_constants is not
    // mistaken for that of this upload.
    frame.last_had_vertex_constants = vertex_uniforms != nullptr;
    if (vertex_uniforms != nullptr) {
      std::memcpy(static_cast<uint8_t*>(frame.vertex_constants.mapped) + offset, vertex_uniforms,
                  sizeof(*vertex_uniforms));
      frame.last_vertex_constants = *vertex_uniforms;
      bytes += sizeof(*vertex_uniforms);
    }
    frame.last_had_pixel_constants = pixel_block != nullptr;
    if (pixel_block != nullptr) {
      std::memcpy(static_cast<uint8_t*>(frame.pixel_constants.mapped) + offset, pixel_block, sizeof(*pixel_block));
      frame.last_pixel_constants = *pixel_block;
      bytes += sizeof(*pixel_block);
    }
    frame.last_constants_offset = offset;
    // Advances by a full stride whichever blocks were written, which keeps the three buffers in
    // step.
    frame.constant_write_offset = offset + draw_constant_stride_;
    ++constant_uploads_;
    constant_upload_bytes_ += bytes;
  }
  // Correct on both paths: a fresh upload has just stored its offset, and a reusing draw finds
  // that of the block it shares.
  const uint32_t constants_offset = frame.last_constants_offset;

  bind_draw_resources(push, constants_offset);
  if (receiver) bind_legacy_receiver_sidecar(authored_receiver);
  // A surface replayed over the composed scene reads its AO and view depth.
  if (effect_replay_) {
    // Replay shaders sample set 1, so a draw without it is refused. This bind is not cached and is
    // recorded for each replayed draw.
    if (effect_visibility_set_ == VK_NULL_HANDLE) throw std::runtime_error("No composed ambient occlusion to sample");
    api_.vkCmdBindDescriptorSets(frame.command, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 1, 1,
                                 &effect_visibility_set_, 0, nullptr);
  }

  if (log_level_enabled(LogLevel::Trace)) {
    const auto session = ull(session_id_);
    if (pixel != nullptr)
      log_message(LogLevel::Trace, "Vulkan session=%llu pixel constants: program=%llu offset=%u bytes=%zu", session,
                  ull(pixel_program != nullptr ? pixel_program->id : 0), constants_offset,
                  sizeof(shader::PixelGlslUniforms));
    if (vertex_module != VK_NULL_HANDLE)
      log_message(LogLevel::Trace, "Vulkan session=%llu vertex constants: program=%llu offset=%u bytes=%zu", session,
                  ull(vertex_program != nullptr ? vertex_program->id : 0), constants_offset,
                  sizeof(shader::VertexGlslUniforms));
    log_message(LogLevel::Trace, "Vulkan session=%llu draw constants: offset=%u bytes=%u texture_mask=0x%x", session,
                constants_offset, static_cast<unsigned>(sizeof(FixedFunctionConstants)), constants.state.flags[1]);
    if (fixed->fog[0] != 0)
      log_message(LogLevel::Trace,
                  "Vulkan session=%llu fog draw: vertex=%u pixel=%u color=0x%x start=%g end=%g density=%g", session,
                  fixed->fog[1], fixed->fog[2], fixed->fog[3], static_cast<double>(fixed->fog_parameters[0]),
                  static_cast<double>(fixed->fog_parameters[1]), static_cast<double>(fixed->fog_parameters[2]));
  }

  const float (&push_viewport)[4] = constants.state.viewport;
  // Pre-transformed vertices already carry their final depth, so the range 0 to 1 passes it
  // through. With a range of 0.5 to 1, a depth of 0.5 would be scaled again to 0.75.
  const bool full_depth_range = (constants.state.flags[0] & kDrawPreTransformed) != 0;
  const float viewport[6] = {push_viewport[0], push_viewport[1], push_viewport[2], push_viewport[3],
                             full_depth_range ? 0.0f : state.min_depth, full_depth_range ? 1.0f : state.max_depth};
  set_dynamic_draw_state(viewport, scissor_rectangle(push_viewport, state), state);

  // Counted at the very end, so a draw refused by an exception is left out, and one repeated
  // without its receiver is counted once, by the inner call.
  if (state.depth_enable != 0) ++frame.depth_draws;
  if (state.stencil_enable != 0) ++frame.stencil_draws;
  if ((constants.state.flags[3] & kAlphaTestEnable) != 0) ++frame.alpha_draws;
}

}  // namespace vorla::vk
