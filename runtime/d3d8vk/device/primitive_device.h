#pragma once
// The game's IDirect3DDevice8 on Vulkan: its creation from the startup
// factory's CreateDevice.

#include <d3d8.h>

#include <functional>
#include <memory>
#include <optional>

#include "runtime/d3d8vk/device/device_settings.h"
#include "runtime/d3d8vk/device/presentation_rules.h"
#include "runtime/effects/render_profile_interface.h"
#include "runtime/interfaces/interfaces.h"
#include "runtime/ir/operation.h"

namespace vorla::vk {

// Creates the device for `factory`'s adapter. `parameters` are the game's:
// on success they are overwritten with the adjusted copy in effect. `caps`
// are the adapter's capabilities. The render profile is owned by the device
// from here on, and released on every failure.
HRESULT create_primitive_device(Direct3D8* factory, const DeviceCreationRequest& request,
                                D3DPRESENT_PARAMETERS* parameters, IDirect3DDevice8** out,
                                const D3DCAPS8* caps, const DevicePresentationSettings& presentation,
                                std::unique_ptr<RenderProfile> profile,
                                const DeviceSettings& settings);

// Switches the performance overlay of a Vulkan device on or off. `device`
// must be a Vulkan device of this runtime (or null), else
// D3DERR_INVALIDCALL; the switch itself reports no failure.
HRESULT configure_performance_overlay(IDirect3DDevice8* device, bool enabled);

#if VORLA_TEST_SEAMS
// Devices created while an observer is set show it every operation their
// back end executes, on the stream's consumer thread, before executing it.
// Captured bytes are valid only during the call. Empty removes it.
using OperationObserver = std::function<void(const ir::Operation&)>;
void observe_device_operations_for_testing(OperationObserver observer);
// Devices created while a fault is set ask it before each operation; a
// status it returns is the operation's reply, and the operation is not
// executed (a refusal or failure the real driver cannot be made to give).
// Empty removes it.
using OperationFault = std::function<std::optional<std::uint8_t>(const ir::Operation&)>;
void fault_device_operations_for_testing(OperationFault fault);
#endif

}  // namespace vorla::vk
