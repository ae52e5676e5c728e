#include "runtime/d3d8vk/device/shader_api.h"

#include "runtime/core/fvf_layout.h"
#include "runtime/core/log.h"

namespace vorla::vk {
namespace {

HRESULT refuse(const char* operation, uint32_t handle, const char* reason) {
  log_message(LogLevel::Error, "Vulkan shader API rejected: operation=%s handle=0x%lx reason=%s", operation,
              static_cast<unsigned long>(handle), reason);
  return D3DERR_INVALIDCALL;
}

void log_fvf(uint32_t value, const FvfLayout& layout) {
  log_message(LogLevel::Trace,
              "Vulkan FVF: value=0x%lx bytes=%u transformed=%d normal=%u diffuse=%u specular=%u texture_sets=%u",
              static_cast<unsigned long>(value), layout.stride, layout.pre_transformed,
              layout.normal_offset >= 0 ? 1u : 0u, layout.diffuse_offset >= 0 ? 1u : 0u,
              layout.specular_offset >= 0 ? 1u : 0u, layout.texture_set_count);
}

}  // namespace

bool is_known_vertex_handle(const ShaderApi& api, uint32_t value) {
  return value == 0 || decode_fvf_layout(value).valid != 0 || api.vertex_shaders.count(value) != 0;
}

const VertexShaderRecord* find_current_vertex_shader(const ShaderApi& api) {
  const auto found = api.vertex_shaders.find(api.current_vertex_shader);
  return found != api.vertex_shaders.end() ? &found->second : nullptr;
}

const PixelShaderRecord* find_current_pixel_shader(const ShaderApi& api) {
  const auto found = api.pixel_shaders.find(api.current_pixel_shader);
  return found != api.pixel_shaders.end() ? &found->second : nullptr;
}

HRESULT shader_api_set_vertex_shader(ShaderApi& api, uint32_t value, ShaderBlockState* block) {
  if (!is_known_vertex_handle(api, value)) {
    return refuse("set-vertex", value, "unknown, stale or unsupported FVF handle");
  }
  if (block != nullptr) {
    block->vertex_shader = value;
    block->vertex_captured = true;
  } else {
    api.current_vertex_shader = value;
    const FvfLayout layout = decode_fvf_layout(value);
    if (layout.valid != 0) log_fvf(value, layout);
  }
  size_t embedded = 0;
  const auto found = api.vertex_shaders.find(value);
  if (found != api.vertex_shaders.end()) {
    const vorla::shader::VertexInputLayout& layout = found->second.layout;
    for (uint32_t i = 0; i < layout.constant_count; ++i) {
      const vorla::shader::VertexInputConstant& constant = layout.constants[i];
      ShaderConstant value4{constant.value[0], constant.value[1], constant.value[2], constant.value[3]};
      if (block != nullptr) {
        block->vertex_constants[constant.register_index] = value4;
        block->vertex_constant_mask.set(constant.register_index);
      } else {
        api.vertex_constants[constant.register_index] = value4;
      }
    }
    embedded = layout.constant_count;
  }
  log_message(LogLevel::Trace, "Vulkan shader API bind: stage=vertex handle=0x%lx recording=%d embedded_constants=%zu",
              static_cast<unsigned long>(value), block != nullptr ? 1 : 0, embedded);
  return D3D_OK;
}

HRESULT shader_api_set_pixel_shader(ShaderApi& api, uint32_t handle, ShaderBlockState* block) {
  if (handle != 0 && api.pixel_shaders.count(handle) == 0) {
    return refuse("set-pixel", handle, "unknown or stale handle");
  }
  if (block != nullptr) {
    block->pixel_shader = handle;
    block->pixel_captured = true;
  } else {
    api.current_pixel_shader = handle;
  }
  // The embedded constants of the pixel program come with the program import.
  log_message(LogLevel::Trace, "Vulkan shader API bind: stage=pixel handle=0x%lx recording=%d embedded_constants=%u",
              static_cast<unsigned long>(handle), block != nullptr ? 1 : 0, 0u);
  return D3D_OK;
}

}  // namespace vorla::vk
