#pragma once
// The rules a Vulkan device applies before it exists: which presentation and
// behaviour parameters it accepts (at creation and at Reset), and whether the
// renderer's capabilities cover what those parameters require.

#include <d3d8.h>

#include <cstdint>

#include "runtime/d3d8vk/bridge/bridge_records.h"
#include "runtime/interfaces/interfaces.h"

namespace vorla::vk {

// What CreateDevice was asked, beside the presentation parameters.
struct DeviceCreationRequest {
  UINT adapter = 0;
  D3DDEVTYPE device_type = D3DDEVTYPE_HAL;
  HWND focus_window = nullptr;
  DWORD behaviour_flags = 0;
};

// Checks the game's parameters against what the device can present and
// fills `adjusted` with the copy it would use: the device window defaults to
// the focus window, a windowed unknown format takes the desktop's, a zero
// windowed extent takes the client area's, and a back-buffer count of 0
// becomes 1. `adjusted` is only meaningful when the answer is true.
bool validate_presentation_parameters(Direct3D8* factory, const DeviceCreationRequest& request,
                                      const D3DPRESENT_PARAMETERS* parameters,
                                      D3DPRESENT_PARAMETERS& adjusted);

// The first shortfall of the renderer against the requirement; code 0 when
// there is none. `reason` is a static text.
struct RendererAdmission {
  uint32_t code = 0;
  uint32_t required = 0;
  uint32_t available = 0;
  const char* reason = "";
};

RendererAdmission check_renderer_admission(const irbridge::RendererCapabilities& available,
                                           const irbridge::RendererCapabilities& required);

}  // namespace vorla::vk
