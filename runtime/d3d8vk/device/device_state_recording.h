#pragma once
// How the device's setters write into the state block being recorded.

#include <new>

#include "runtime/core/log.h"
#include "runtime/d3d8vk/device/primitive_device_object.h"

namespace vorla::vk {

// Runs `write` on the recording; an entry that cannot be made leaves the
// recording as it was (the maps' insertions are all-or-nothing).
template <typename Write>
HRESULT PrimitiveDevice::record_state(const char* operation, uint32_t key, Write&& write) {
  try {
    write(recording_);
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan state block recording allocation failed: operation=%s key=%lu", operation,
                static_cast<unsigned long>(key));
    return E_OUTOFMEMORY;
  }
  log_message(LogLevel::Trace, "Vulkan state block record: operation=%s key=%lu", operation,
              static_cast<unsigned long>(key));
  return D3D_OK;
}

}  // namespace vorla::vk
