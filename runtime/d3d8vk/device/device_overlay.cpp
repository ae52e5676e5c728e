// The performance overlay switch the factory applies to a new device.

#include "runtime/d3d8vk/device/primitive_device.h"
#include "runtime/d3d8vk/device/primitive_device_object.h"

namespace vorla::vk {

HRESULT configure_performance_overlay(IDirect3DDevice8* device, bool enabled) {
  if (device == nullptr) return D3DERR_INVALIDCALL;
  auto* vulkan = dynamic_cast<PrimitiveDevice*>(opaque_view<Device8>(device));
  if (vulkan == nullptr) return D3DERR_INVALIDCALL;
  // The configuration goes to the renderer without an answer.
  vulkan->bridge_->configure_overlay(enabled ? 1 : 0);
  return D3D_OK;
}

}  // namespace vorla::vk
