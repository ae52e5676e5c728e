// Shader model 2/3 vertex inputs: the attribute description of one native
// input layout, validated against the selected device once, so that a draw
// only compares identities.

#include "runtime/vk/shader23_resources.h"

namespace vorla::vk {
namespace {

struct AttributeFormat {
  uint32_t format;
  uint32_t bytes;
};

constexpr AttributeFormat kAttributeFormats[] = {
    {VK_FORMAT_R8G8B8A8_UNORM, 4},       {VK_FORMAT_R8G8B8A8_USCALED, 4},      {VK_FORMAT_B8G8R8A8_UNORM, 4},
    {VK_FORMAT_R16G16_UNORM, 4},         {VK_FORMAT_R16G16_SNORM, 4},          {VK_FORMAT_R16G16_SSCALED, 4},
    {VK_FORMAT_R16G16_SFLOAT, 4},        {VK_FORMAT_R32_SFLOAT, 4},            {VK_FORMAT_R16G16B16A16_UNORM, 8},
    {VK_FORMAT_R16G16B16A16_SNORM, 8},   {VK_FORMAT_R16G16B16A16_SSCALED, 8},  {VK_FORMAT_R16G16B16A16_SFLOAT, 8},
    {VK_FORMAT_R32G32_SFLOAT, 8},        {VK_FORMAT_R32G32B32_SFLOAT, 12},     {VK_FORMAT_R32G32B32A32_SFLOAT, 16},
};
static_assert(sizeof(kAttributeFormats) / sizeof(kAttributeFormats[0]) == 15);

}  // namespace

uint32_t shader23_attribute_bytes(uint32_t format) {
  for (const AttributeFormat& entry : kAttributeFormats)
    if (entry.format == format) return entry.bytes;
  return 0;
}

std::shared_ptr<PrimitiveRenderer::ShaderInput23> PrimitiveRenderer::create_shader_input23(
    const Shader23Attribute* attributes, size_t count) {
  if (!ready_ || count > 16 || (count != 0 && attributes == nullptr)) return {};
  auto input = std::make_shared<ShaderInput23>();
  for (size_t i = 0; i < count; ++i) {
    const Shader23Attribute& attribute = attributes[i];
    if (attribute.binding >= 16 || attribute.binding >= max_vertex_input_bindings_) return {};
    if (attribute.location > 15 || (input->location_mask & (1u << attribute.location)) != 0) return {};
    if (attribute.offset > max_vertex_input_attribute_offset_) return {};
    const uint32_t bytes = shader23_attribute_bytes(attribute.format);
    if (bytes == 0) return {};
    const uint64_t end = uint64_t{attribute.offset} + bytes;
    if (end > max_vertex_input_binding_stride_) return {};
    VkFormatProperties properties{};
    api_.vkGetPhysicalDeviceFormatProperties(physical_, static_cast<VkFormat>(attribute.format), &properties);
    if ((properties.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT) == 0) return {};

    input->attributes[input->attribute_count++] = attribute;
    input->location_mask |= 1u << attribute.location;
    input->binding_mask |= 1u << attribute.binding;
    if (attribute.format == VK_FORMAT_R32G32B32_SFLOAT) input->three_float_mask |= 1u << attribute.location;
    uint32_t& stride = input->minimum_strides[attribute.binding];
    if (end > stride) stride = static_cast<uint32_t>(end);
  }
  input->id = program_id_++;
  input->generation = session_id_;
  return input;
}

}  // namespace vorla::vk
