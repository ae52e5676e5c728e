#pragma once
// Process and address-space memory for the overlay, sampled at fixed
// cadences from a caller-supplied clock. The arithmetic is here; the
// readings come from a MemoryProbe (the platform's in overlay_platform.h).

#include <cstddef>
#include <cstdint>

#include "runtime/diagnostics/overlay_types.h"

namespace vorla {

struct MemorySampler : MemoryMeasurement {
  MemorySampler() { address_bits = sizeof(void*) * 8; }

  uint64_t last_sample_ms = 0;
  uint8_t initialised = 0;
  // The incremental search for the largest free address range.
  uint64_t scan_start_ms = 0;
  uint64_t last_scan_end_ms = 0;
  uint64_t cursor = 0;
  uint64_t scan_end = 0;
  uint64_t largest_so_far = 0;
  uint8_t scanning = 0;
};

struct MemoryRegion {
  uint64_t base = 0;
  uint64_t size = 0;
  bool free = false;
};

class MemoryProbe {
 public:
  // Reads `bytes` of the executable's image at `offset` from its base.
  virtual bool read_executable_image(uint64_t offset, void* out, size_t bytes) = 0;
  virtual bool process_memory(uint64_t& working_set, uint64_t& private_usage) = 0;
  virtual bool virtual_memory(uint64_t& total, uint64_t& available) = 0;
  virtual uint64_t lowest_application_address() = 0;
  // The region holding `address`.
  virtual bool query_region(uint64_t address, MemoryRegion& out) = 0;
  // A fine clock for the scan's time slice.
  virtual uint64_t now_microseconds() = 0;

 protected:
  ~MemoryProbe() = default;
};

inline constexpr uint64_t kMemorySampleIntervalMs = 1000;
inline constexpr uint64_t kAddressScanIntervalMs = 1000;
inline constexpr uint64_t kAddressScanGiveUpMs = 10000;
inline constexpr uint64_t kAddressScanSliceMicroseconds = 500;
inline constexpr uint32_t kAddressScanRegionsPerStep = 128;

void reset_memory_sampler(MemorySampler& sampler);

// Refreshes process and virtual memory at most once per second.
void sample_process_memory(MemorySampler& sampler, uint64_t now_ms, MemoryProbe& probe);

// Samples process memory, then advances the scan by one bounded step.
void sample_address_space(MemorySampler& sampler, uint64_t now_ms, MemoryProbe& probe);

// The sampler's part of a readout; GPU fields zero, `sampling` from the scan.
MemoryReadout memory_readout(const MemorySampler& sampler);

}  // namespace vorla
