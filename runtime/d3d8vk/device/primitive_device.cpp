#include "runtime/d3d8vk/device/primitive_device.h"

#include "runtime/core/log.h"
#include "runtime/ir/stream/renderer_selection.h"

namespace vorla::vk {
namespace {

// The device object itself (construction, initialisation, slots) is not
// built yet: a creation that passes every check is answered as if the
// renderer were not there.
// TODO(device spine): construct and initialise the device here.
HRESULT construct_device_stand_in(std::shared_ptr<games::mp2::Profile> /*profile*/) {
  return D3DERR_NOTAVAILABLE;
}

}  // namespace

HRESULT create_primitive_device(Direct3D8* factory, const DeviceCreationRequest& request,
                                D3DPRESENT_PARAMETERS* parameters, IDirect3DDevice8** out,
                                const D3DCAPS8* /*caps*/,
                                const DevicePresentationSettings& /*presentation*/,
                                std::shared_ptr<games::mp2::Profile> profile,
                                const DeviceSettings& settings) {
  // The profile goes with `profile` on every early return.
  if (out == nullptr) return E_POINTER;
  *out = nullptr;

  const ir::RendererResolution renderer = ir::describe_renderer_selection(settings.renderer_selection);
  if (renderer.status != ir::kRendererAvailable) {
    log_message(LogLevel::Error, "D3D8 device renderer unavailable: requested=%s reason=%.*s",
                ir::renderer_selection_name(settings.renderer_selection),
                static_cast<int>(renderer.message.size()), renderer.message.data());
    return D3DERR_NOTAVAILABLE;
  }

  D3DPRESENT_PARAMETERS adjusted{};
  if (!validate_presentation_parameters(factory, request, parameters, adjusted)) {
    log_message(LogLevel::Error,
                "Vulkan device creation rejected: unsupported presentation/behavior parameters");
    return D3DERR_INVALIDCALL;
  }
  return construct_device_stand_in(std::move(profile));
}

}  // namespace vorla::vk
