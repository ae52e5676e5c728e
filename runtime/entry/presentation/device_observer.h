#pragma once
// The interface through which the native device tells its presentation
// policy what it is doing, and what the policy is created from.

#include <windows.h>

#include <d3d8.h>

#include <cstdint>
#include <memory>

namespace vorla::native {

class Device;

struct ObserverCreationInfo {
  uint32_t adapter = 0;
  uint32_t device_type = 0;
  HWND focus_window = nullptr;
  uint32_t behaviour_flags = 0;
  HMONITOR adapter_monitor = nullptr;
};

enum class NativeDrawKind : uint32_t {
  DrawPrimitive = 0,
  DrawIndexedPrimitive = 1,
  DrawPrimitiveUP = 2,
  DrawIndexedPrimitiveUP = 3,
  DrawRectPatch = 4,
  DrawTriPatch = 5,
};

// A draw call and its own arguments, in the order the call takes them
// (unused fields are zero; the two patch kinds carry none).
struct NativeDrawCall {
  NativeDrawKind kind = NativeDrawKind::DrawPrimitive;
  uint32_t primitive_type = 0;
  uint32_t arguments[4] = {};
  const void* index_data = nullptr;
  uint32_t index_format = 0;
  const void* vertex_data = nullptr;
  uint32_t vertex_stride = 0;
};

// Performance-counter spans of one Present; both 0 when observation is off.
struct PresentTiming {
  uint64_t overlay_ticks = 0;
  uint64_t present_ticks = 0;
};

class DeviceObserver {
 public:
  virtual ~DeviceObserver() = default;
  // False refuses the creation or Reset.
  virtual bool prepare_parameters(D3DPRESENT_PARAMETERS& parameters) = 0;
  virtual void parameters_result(HRESULT result) = 0;
  virtual void observe_window(IDirect3DDevice8* device, HWND window, uint32_t width,
                              uint32_t height) = 0;
  virtual void reset_done(Device* device, const D3DPRESENT_PARAMETERS& applied) = 0;
  virtual void device_released(Device* device) = 0;
  virtual void before_draw(IDirect3DDevice8* device, uint32_t output_width,
                           uint32_t output_height) = 0;
  virtual void before_draw_call(IDirect3DDevice8* device, const NativeDrawCall& call) = 0;
  virtual void after_draw(IDirect3DDevice8* device) = 0;
  virtual void after_draw_result(IDirect3DDevice8* device, HRESULT result) = 0;
  virtual void scene_begun(IDirect3DDevice8* device) = 0;
  virtual void scene_ended(IDirect3DDevice8* device) = 0;
  virtual void before_present(IDirect3DDevice8* device) = 0;
  virtual void present_window(IDirect3DDevice8* device, HWND target) = 0;
  virtual void after_present(IDirect3DDevice8* device, HRESULT result) = 0;
  virtual bool observation_enabled() = 0;
  virtual void wait_for_compositor(IDirect3DDevice8* device, HRESULT result,
                                   const PresentTiming& timing) = 0;
  virtual void device_detaching(IDirect3DDevice8* device) = 0;
};

// The native path's presentation policy for one device; null when it could
// not be allocated.
std::unique_ptr<DeviceObserver> create_presentation_observer(const ObserverCreationInfo& info);

}  // namespace vorla::native
