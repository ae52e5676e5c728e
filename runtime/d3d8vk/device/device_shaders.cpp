// The device's shader slots: each forwards to the shader API with the
// recording state block's shader part, or none.

#include <d3d8.h>

#include "runtime/d3d8vk/device/primitive_device_object.h"
#include "runtime/d3d8vk/device/shader_api.h"

namespace vorla::vk {

ShaderBlockState* PrimitiveDevice::recording_shader_block() {
  // State blocks record into their shader part once they exist.
  return nullptr;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetVertexShader(DWORD handle) {
  return shader_api_set_vertex_shader(shaders_, handle, recording_shader_block());
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetVertexShader(DWORD* handle) {
  if (handle == nullptr) return D3DERR_INVALIDCALL;
  *handle = shaders_.current_vertex_shader;
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetPixelShader(DWORD handle) {
  return shader_api_set_pixel_shader(shaders_, handle, recording_shader_block());
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetPixelShader(DWORD* handle) {
  if (handle == nullptr) return D3DERR_INVALIDCALL;
  *handle = shaders_.current_pixel_shader;
  return D3D_OK;
}

}  // namespace vorla::vk
