// STAND-INS, to be removed when their areas land: the stream and index
// slots of the fixed-function state area, and the least of draw
// preparation the draw calls need (default constants and draw state, no
// textures or pixel stage, the real draw gate). They exist so that the draw
// calls can be built and tested before those areas are merged.

#include <windows.h>

#include "runtime/d3d8vk/device/primitive_device_object.h"
#include "runtime/d3d8vk/resources/buffers.h"

namespace vorla::vk {

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetStreamSource(UINT stream, IDirect3DVertexBuffer8* buffer, UINT stride) {
  if (stream >= kStreamCount || stride > 2048) return D3DERR_INVALIDCALL;
  BufferResource* resource = find_buffer(bridge_->registry(), this, buffer);
  if (buffer != nullptr && resource == nullptr) return D3DERR_INVALIDCALL;
  streams_[stream].buffer.reset(resource);
  streams_[stream].stride = stride;
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetStreamSource(UINT stream, IDirect3DVertexBuffer8** buffer,
                                                           UINT* stride) {
  if (stream >= kStreamCount || buffer == nullptr || stride == nullptr) return D3DERR_INVALIDCALL;
  auto* bound = dynamic_cast<VertexBuffer8*>(streams_[stream].buffer.get());
  if (bound != nullptr) streams_[stream].buffer->add_public_ref();
  *buffer = bound != nullptr ? platform_interface(bound) : nullptr;
  *stride = streams_[stream].stride;
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetIndices(IDirect3DIndexBuffer8* buffer, UINT base_vertex) {
  if (base_vertex >= 0x80000000u) return D3DERR_INVALIDCALL;
  BufferResource* resource = find_buffer(bridge_->registry(), this, buffer);
  if (buffer != nullptr && resource == nullptr) return D3DERR_INVALIDCALL;
  indices_.buffer.reset(resource);
  indices_.base_vertex_index = base_vertex;
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetIndices(IDirect3DIndexBuffer8** buffer, UINT* base_vertex) {
  if (buffer == nullptr || base_vertex == nullptr) return D3DERR_INVALIDCALL;
  auto* bound = dynamic_cast<IndexBuffer8*>(indices_.buffer.get());
  if (bound != nullptr) indices_.buffer->add_public_ref();
  *buffer = bound != nullptr ? platform_interface(bound) : nullptr;
  *base_vertex = indices_.base_vertex_index;
  return D3D_OK;
}

bool PrimitiveDevice::prepare_fixed_draw(uint32_t fvf, PreparedDraw& out) {
  if (!ensure_command_batch() || !prepare_textures() || !build_constants(fvf, nullptr, out.constants)) return false;
  out.state = draw_state_snapshot(fvf, false);
  out.pixel = build_pixel_stage();
  return gate_draw();
}

bool PrimitiveDevice::prepare_textures() { return true; }

bool PrimitiveDevice::build_constants(uint32_t, const irbridge::VertexProgramBinding*, Constants& out) {
  init_fixed_function_constants(out);
  return true;
}

std::optional<irbridge::PixelBinding> PrimitiveDevice::build_pixel_stage() { return std::nullopt; }

bool PrimitiveDevice::gate_draw() {
  if (ambient_occlusion_enabled()) return profile_->before_draw(make_draw_snapshot(), *bridge_);
  return bridge_->submit_effect_boundary(0, nullptr, 0);
}

DrawStateA PrimitiveDevice::draw_state_snapshot(uint32_t, bool) const { return DrawStateA{}; }

DrawSnapshot PrimitiveDevice::make_draw_snapshot() const { return scene_snapshot(); }

}  // namespace vorla::vk
