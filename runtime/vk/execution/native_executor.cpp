#include "runtime/vk/execution/native_executor.h"

#include <array>
#include <stdexcept>

#include "runtime/vk/shader23_resources.h"

namespace vorla::execution {

namespace {

// What one shader model 2/3 input record costs beside its attribute list.
constexpr std::uint64_t kInputRecordBytes = 352;

// Indexed by value type; types 0 to 7 are the Direct3D 8 declaration types
// FLOAT1 to SHORT4 in their order.
constexpr std::array<VkFormat, ir::kLargestValueType + 1> kValueFormats = {
    VK_FORMAT_R32_SFLOAT,          VK_FORMAT_R32G32_SFLOAT,       VK_FORMAT_R32G32B32_SFLOAT,
    VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_B8G8R8A8_UNORM,      VK_FORMAT_R8G8B8A8_USCALED,
    VK_FORMAT_R16G16_SSCALED,      VK_FORMAT_R16G16B16A16_SSCALED, VK_FORMAT_R8G8B8A8_UNORM,
    VK_FORMAT_R16G16_SNORM,        VK_FORMAT_R16G16B16A16_SNORM,  VK_FORMAT_R16G16_UNORM,
    VK_FORMAT_R16G16B16A16_UNORM,  VK_FORMAT_R16G16_SFLOAT,       VK_FORMAT_R16G16B16A16_SFLOAT,
};

}  // namespace

std::uint32_t input_value_format(ir::ValueType type) {
  const auto index = static_cast<std::size_t>(type);
  return index < kValueFormats.size() ? static_cast<std::uint32_t>(kValueFormats[index]) : 0u;
}

NativeResourceRecord& create_native_input_layout(NativeResourceRecord& record, vk::PrimitiveRenderer& renderer,
                                                 const ir::CreateInputLayout& operation, SourceLifetimes lifetimes) {
  record.description.resource = operation.resource;
  record.source = find_native_entry_by_key(operation.resource, lifetimes);
  if (record.source.expired()) throw std::runtime_error("Native input creation lacks source lifetime");
  if (operation.element_count > 16) throw std::runtime_error("Native input declaration exceeds sixteen attributes");

  std::array<vk::Shader23Attribute, 16> attributes{};
  for (std::uint32_t i = 0; i < operation.element_count; ++i) {
    const ir::InputElement& element = operation.elements[i];
    const std::uint32_t format = input_value_format(element.value_type);
    if (format == 0) throw std::runtime_error("Native input format is unsupported");
    attributes[i] = {element.location, element.stream, format, element.offset};
  }
  record.input = renderer.create_shader_input23(attributes.data(), operation.element_count);
  record.attributes.assign(operation.elements, operation.elements + operation.element_count);
  record.description.byte_extent =
      std::uint64_t{operation.element_count} * sizeof(ir::InputElement) + (record.input ? kInputRecordBytes : 0);
  return record;
}

}  // namespace vorla::execution
