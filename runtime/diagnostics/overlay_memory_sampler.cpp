/*
 * Keeps a timed record of the process's memory and finds the largest free address range below 4
 * GiB. The scan is spread over many calls: the cursor and the best range so far stay in the
 * sampler, and each call walks a few regions from where the last one stopped. It needs the virtual
 * total, so the process sample runs first in the same call. The readout is a copy that can be
 * taken at any time, even in the middle of a scan.
 */
#include "runtime/diagnostics/overlay_memory_sampler.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "runtime/core/hooks/pe_headers.h"

namespace vorla {
namespace {

constexpr uint64_t kFourGiB = uint64_t{1} << 32;
constexpr uint16_t kLargeAddressAware = 0x0020;


// The large-address-aware flag from the image's own headers, read through
// the probe so that a damaged or unmapped header fails cleanly.
void read_large_address_flag(MemorySampler& sampler, MemoryProbe& probe) {
  const std::optional<PeHeaders> headers =
      read_pe_headers([&probe](uint32_t offset, void* out, uint32_t size) {
        return probe.read_executable_image(offset, out, size);
      });
  // Without readable headers laa_known stays 0, so an unknown flag can be told from a clear one.
  if (!headers) return;
  sampler.laa_known = 1;
  sampler.laa = (headers->characteristics & kLargeAddressAware) != 0 ? 1 : 0;
}

// Counts as the end of a scan, so the next attempt waits for the normal interval instead of
// starting over on the following call. The older result is dropped as well.
void abandon_scan(MemorySampler& sampler, uint64_t now_ms) {
  sampler.scanning = 0;
  sampler.largest_valid = 0;
  sampler.last_scan_end_ms = now_ms;
}

}  // namespace

void reset_memory_sampler(MemorySampler& sampler) { sampler = MemorySampler{}; }

void sample_process_memory(MemorySampler& sampler, uint64_t now_ms, MemoryProbe& probe) {
  if (sampler.initialised && now_ms - sampler.last_sample_ms < kMemorySampleIntervalMs) return;
  if (!sampler.initialised) read_large_address_flag(sampler, probe);
  sampler.last_sample_ms = now_ms;
  sampler.initialised = 1;

  uint64_t working_set = 0;
  uint64_t private_usage = 0;
  sampler.process_valid = probe.process_memory(working_set, private_usage) ? 1 : 0;
  sampler.working_set = sampler.process_valid ? working_set : 0;
  sampler.private_commit = sampler.process_valid ? private_usage : 0;

  uint64_t total = 0;
  uint64_t available = 0;
  sampler.virtual_valid = probe.virtual_memory(total, available) ? 1 : 0;
  sampler.virtual_total = sampler.virtual_valid ? total : 0;
  sampler.virtual_available = sampler.virtual_valid ? std::min(available, total) : 0;
}

void sample_address_space(MemorySampler& sampler, uint64_t now_ms, MemoryProbe& probe) {
  sample_process_memory(sampler, now_ms, probe);
  if (sampler.largest_valid) sampler.largest_age_ms = now_ms - sampler.last_scan_end_ms;

  if (sampler.scanning && now_ms - sampler.scan_start_ms > kAddressScanGiveUpMs) {
    abandon_scan(sampler, now_ms);
  }
  if (!sampler.scanning) {
    if (!sampler.virtual_valid) return;
    // 0 means no scan has ended yet.
    if (sampler.last_scan_end_ms != 0 &&
        now_ms - sampler.last_scan_end_ms < kAddressScanIntervalMs) {
      return;
    }
    sampler.cursor = probe.lowest_application_address();
    // The inner limit keeps a 64-bit total from inflating the sum, the outer one stops at 4 GiB.
    // From 0x10000 with a total of 0x7FFE0000 the scan ends at 0x7FFF0000.
    sampler.scan_end = std::min(sampler.cursor + std::min(sampler.virtual_total, kFourGiB),
                                kFourGiB);
    sampler.largest_so_far = 0;
    sampler.scan_start_ms = now_ms;
    sampler.scanning = 1;
  }

  const uint64_t step_start = probe.now_microseconds();
  uint32_t regions = 0;
  while (sampler.cursor < sampler.scan_end && regions < kAddressScanRegionsPerStep) {
    MemoryRegion region;
    // A region that does not reach past the cursor would keep the loop on the same address.
    if (!probe.query_region(sampler.cursor, region) || region.size == 0 ||
        region.base + region.size <= sampler.cursor) {
      abandon_scan(sampler, now_ms);
      return;
    }
    const uint64_t region_end = region.base + region.size;
    if (region.free && region.base < sampler.scan_end) {
      // Only the part below the scan's end counts, so a free region that runs across 4 GiB is cut
      // there.
      const uint64_t part = std::min(region_end, sampler.scan_end) - region.base;
      sampler.largest_so_far = std::max(sampler.largest_so_far, part);
    }
    sampler.cursor = region_end;
    ++regions;
    // The clock is read once in eight regions to keep its cost low. Leaving the loop here keeps
    // the cursor, and the next call goes on from it.
    if (regions % 8 == 0 &&
        probe.now_microseconds() - step_start >= kAddressScanSliceMicroseconds) {
      break;
    }
  }
  if (sampler.cursor >= sampler.scan_end) {
    // Published only when the walk is complete; until then readers see the previous result with
    // its growing age.
    sampler.largest_free = sampler.largest_so_far;
    sampler.largest_valid = 1;
    sampler.largest_age_ms = 0;
    sampler.scanning = 0;
    sampler.last_scan_end_ms = now_ms;
  }
}

MemoryReadout memory_readout(const MemorySampler& sampler) {
  MemoryReadout readout;
  static_cast<MemoryMeasurement&>(readout) = sampler;
  readout.sampling = sampler.scanning;
  return readout;
}

}  // namespace vorla
