#pragma once
// The check a pipeline cache's saved data passes before it is handed to the
// driver: data of another device or driver would be ignored at best.
// Plain C++: no Windows or Vulkan header (the header is the layout Vulkan
// gives its version-one pipeline cache header).

#include <array>
#include <cstdint>
#include <vector>

namespace vorla::vk {

inline constexpr uint32_t kPipelineCacheHeaderBytes = 32;

// The device as its properties name it.
struct PipelineCacheDevice {
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  std::array<uint8_t, 16> cache_uuid{};
};

// Whether `data` begins with a version-one header of at least its own size
// that names `device`.
bool pipeline_cache_data_matches(const std::vector<uint8_t>& data, const PipelineCacheDevice& device);

}  // namespace vorla::vk
