/*
 * Compares the leading bytes of saved pipeline cache data with the current device, field by field.
 */
#include "runtime/vk/pipeline_cache_header.h"

#include <cstring>

namespace vorla::vk {
namespace {

constexpr uint32_t kHeaderVersionOne = 1;

uint32_t u32_at(const uint8_t* bytes) {
  uint32_t value = 0;
  // Assembles little-endian whatever the host's order or the pointer's alignment: bytes 20 00 00
  // 00 (hexadecimal) give 32.
  for (int i = 0; i < 4; ++i) value |= uint32_t{bytes[i]} << (8 * i);
  return value;
}

}  // namespace

bool pipeline_cache_data_matches(const std::vector<uint8_t>& data, const PipelineCacheDevice& device) {
  // Must come first: the reads below reach up to byte 31.
  if (data.size() < kPipelineCacheHeaderBytes) return false;
  const uint8_t* header = data.data();
  return u32_at(header) >= kPipelineCacheHeaderBytes && u32_at(header + 4) == kHeaderVersionOne &&
         u32_at(header + 8) == device.vendor_id && u32_at(header + 12) == device.device_id &&
         std::memcmp(header + 16, device.cache_uuid.data(), device.cache_uuid.size()) == 0;
}

}  // namespace vorla::vk
