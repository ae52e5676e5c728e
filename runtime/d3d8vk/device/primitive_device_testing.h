#pragma once
// Test seam of the Vulkan device: its bridge, so that a test can make the
// device's resources before the device's own creation slots exist and read
// the bridge's counters.

#if defined(VORLA_TEST_SEAMS)

#include <d3d8.h>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/interfaces/interfaces.h"

namespace vorla::vk {

// `device` must be a device made by create_primitive_device.
irbridge::Bridge& device_bridge_for_testing(IDirect3DDevice8* device);
// The same device as the resources see it.
Device8* device_object_for_testing(IDirect3DDevice8* device);

}  // namespace vorla::vk

#endif
