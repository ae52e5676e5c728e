// Stand-ins for the shader API's answers that the fixed-function state and
// the state blocks ask for, until the shader API lands: no shader is ever
// current and blocks carry no shader state.

#include "runtime/d3d8vk/device/primitive_device_object.h"

namespace vorla::vk {

uint32_t PrimitiveDevice::current_pixel_shader_handle() const { return 0; }

ShaderBlockState PrimitiveDevice::create_shader_block(uint32_t) const { return {}; }

void PrimitiveDevice::capture_shader_block(ShaderBlockState&) const {}

HRESULT PrimitiveDevice::validate_shader_block(const ShaderBlockState&) const { return D3D_OK; }

void PrimitiveDevice::apply_shader_block(const ShaderBlockState&) {}

}  // namespace vorla::vk
