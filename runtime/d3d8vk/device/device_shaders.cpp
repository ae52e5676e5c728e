// The device's shader slots: each forwards to the shader API, the setters
// with the recording state block's shader part, or none.

#include <d3d8.h>

#include "runtime/d3d8vk/device/primitive_device_object.h"
#include "runtime/d3d8vk/device/shader_api.h"

namespace vorla::vk {

// The setters for shaders and constants ask this on each call and pass the answer on. With null,
// they have no block to record into.
ShaderBlockState* PrimitiveDevice::recording_shader_block() {
  // State blocks record into their shader part once they exist.
  return nullptr;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::CreateVertexShader(const DWORD* declaration, const DWORD* code,
                                                              DWORD* shader, DWORD usage) {
  // On Windows DWORD is unsigned long and uint32_t is unsigned int: distinct types of equal size,
  // hence the casts in this file. The assertion stops the build where long has 8 bytes, since the
  // tokens would then be read with the wrong stride.
  static_assert(sizeof(DWORD) == sizeof(uint32_t));
  return shader_api_create_vertex_shader(shaders_, reinterpret_cast<const uint32_t*>(declaration),
                                         reinterpret_cast<const uint32_t*>(code),
                                         reinterpret_cast<uint32_t*>(shader), usage);
}

// In Direct3D 8 this value is either a shader handle or a vertex format code; it is passed on
// without telling the two apart.
HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetVertexShader(DWORD handle) {
  return shader_api_set_vertex_shader(shaders_, handle, recording_shader_block());
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetVertexShader(DWORD* handle) {
  // The handle is read straight from shaders_, with no shader API call to check the pointer, so
  // null has to be refused here.
  if (handle == nullptr) return D3DERR_INVALIDCALL;
  *handle = shaders_.current_vertex_shader;
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::DeleteVertexShader(DWORD handle) {
  // Unlike the setters, deletion receives no recording block; it acts on shaders_ directly.
  return shader_api_delete_vertex_shader(shaders_, handle);
}

// In Direct3D 8, index and count are in registers of four floats, so a count of 4 covers 64 bytes
// of data.
HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetVertexShaderConstant(DWORD index, const void* data, DWORD count) {
  return shader_api_set_constants(shaders_, ShaderStage::Vertex, index, data, count, recording_shader_block());
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetVertexShaderConstant(DWORD index, void* data, DWORD count) {
  // Reading takes no block either: the values come from shaders_.
  return shader_api_get_constants(shaders_, ShaderStage::Vertex, index, data, count);
}

// Both vertex queries share one function and differ only in the token kind. A caller usually asks
// twice in Direct3D 8, first with null data to learn the size in bytes, then with a buffer.
HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetVertexShaderDeclaration(DWORD handle, void* data, DWORD* size) {
  return shader_api_query_tokens(shaders_, handle, ShaderStage::Vertex, ShaderTokenKind::Declaration, data,
                                 reinterpret_cast<uint32_t*>(size));
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetVertexShaderFunction(DWORD handle, void* data, DWORD* size) {
  return shader_api_query_tokens(shaders_, handle, ShaderStage::Vertex, ShaderTokenKind::Function, data,
                                 reinterpret_cast<uint32_t*>(size));
}

// Direct3D 8 pixel shaders have neither a declaration nor a usage, so only the code and the
// handle's destination are passed.
HRESULT STDMETHODCALLTYPE PrimitiveDevice::CreatePixelShader(const DWORD* code, DWORD* shader) {
  return shader_api_create_pixel_shader(shaders_, reinterpret_cast<const uint32_t*>(code),
                                        reinterpret_cast<uint32_t*>(shader));
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetPixelShader(DWORD handle) {
  return shader_api_set_pixel_shader(shaders_, handle, recording_shader_block());
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetPixelShader(DWORD* handle) {
  // Null is refused here for the same reason as in GetVertexShader.
  if (handle == nullptr) return D3DERR_INVALIDCALL;
  *handle = shaders_.current_pixel_shader;
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::DeletePixelShader(DWORD handle) {
  return shader_api_delete_pixel_shader(shaders_, handle);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetPixelShaderConstant(DWORD index, const void* data, DWORD count) {
  // The same function serves vertex constants; the stage argument alone tells it which set is
  // meant.
  return shader_api_set_constants(shaders_, ShaderStage::Pixel, index, data, count, recording_shader_block());
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetPixelShaderConstant(DWORD index, void* data, DWORD count) {
  return shader_api_get_constants(shaders_, ShaderStage::Pixel, index, data, count);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetPixelShaderFunction(DWORD handle, void* data, DWORD* size) {
  // Function is the only token kind asked for with the pixel stage, as no declaration was given at
  // creation.
  return shader_api_query_tokens(shaders_, handle, ShaderStage::Pixel, ShaderTokenKind::Function, data,
                                 reinterpret_cast<uint32_t*>(size));
}

}  // namespace vorla::vk
