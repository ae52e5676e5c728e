#pragma once
// A device's private link to the front that wraps it: the device the program
// holds. A device that offers it answers QueryInterface for the device (and
// so its resources' GetDevice and GetContainer) with that front, as an
// aggregated object answers with its outer object, so the program never
// sees the inner device.

#include <windows.h>

#include <d3d8.h>

namespace vorla {

// {4B1D6E1A-37C2-4F0E-9A5D-1C8E2F6B7D30}
inline constexpr GUID kDeviceFrontIid = {
    0x4B1D6E1A, 0x37C2, 0x4F0E, {0x9A, 0x5D, 0x1C, 0x8E, 0x2F, 0x6B, 0x7D, 0x30}};

struct DeviceFront : IUnknown {
  // The front the device answers with from now on; null goes back to the
  // device itself. The device keeps no reference (the front holds the
  // device), so a front clears it before it lets the device go.
  virtual void STDMETHODCALLTYPE set_front(IDirect3DDevice8* front) = 0;

 protected:
  ~DeviceFront() = default;
};

// Tells `device` that `front` wraps it, when the device offers the link;
// false when it does not (a device of the system's Direct3D 8).
inline bool link_device_front(IDirect3DDevice8* device, IDirect3DDevice8* front) {
  void* view = nullptr;
  if (device == nullptr || FAILED(device->QueryInterface(kDeviceFrontIid, &view)) || view == nullptr) return false;
  auto* link = static_cast<DeviceFront*>(view);
  link->set_front(front);
  link->Release();
  return true;
}

}  // namespace vorla
