#pragma once
// The factory's view of the machine: one pair of discovery results (the
// native probe's and the Vulkan probe's) turned into the adapter list the
// game sees. Native adapters keep their system order; each usable Vulkan
// display that no native adapter drives follows them, in name order.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/startup/discovery/discovery_result.h"
#include "runtime/startup/vulkan_capabilities.h"

struct HMONITOR__;

namespace vorla::vk {

using startup::discovery::AdapterCapabilities;
using startup::discovery::AdapterIdentifier8;
using startup::discovery::Catalog;
using startup::discovery::DiscoveryModeEntry;
using startup::discovery::DisplayMode8;

struct CatalogImportRequest {
  uint64_t epoch = 0;
  uint64_t generation = 0;
  uint32_t sdk_version = 0;
  std::shared_ptr<const Catalog> native_result;
  std::shared_ptr<const Catalog> vulkan_result;
};

struct CatalogImportResult {
  uint8_t imported = 0;
  uint32_t vulkan_adapter_count = 0;
  uint64_t vulkan_adapter_mask = 0;  // bit n: adapter n has a Vulkan record
};

inline constexpr int32_t kImportInvalidCall = static_cast<int32_t>(0x8876086Cu);
inline constexpr int32_t kImportNotAvailable = static_cast<int32_t>(0x8876086Au);

struct ImportedAdapter {
  std::array<AdapterIdentifier8, 2> identifiers{};  // flags 0, then no WHQL level
  std::array<int32_t, 2> identifier_results{kImportInvalidCall, kImportInvalidCall};
  DisplayMode8 display_mode{};
  int32_t display_mode_result = kImportInvalidCall;
  HMONITOR__* monitor = nullptr;
  AdapterCapabilities capabilities;
  AdapterIdentifier8 vulkan_identifier{};
  DisplayMode8 vulkan_display_mode{};
  int32_t vulkan_display_mode_result = kImportNotAvailable;
  int32_t caps_result = kImportNotAvailable;
  uint32_t system_ordinal = 0;
  bool native = false;
  std::wstring device_name;
  std::vector<DiscoveryModeEntry> native_modes;
};

// Immutable once published; queries keep the one they started with.
struct ImportedState {
  uint64_t epoch = 0;
  uint64_t generation = 0;
  uint32_t sdk_version = 0;
  std::vector<ImportedAdapter> adapters;  // index = the adapter ordinal the game sees
  std::vector<startup::VulkanCapabilities> vulkan_records;  // one per adapter
  std::vector<std::vector<DisplayMode8>> vulkan_modes;      // one per adapter
  std::wstring gpu_id;  // the selected GPU; empty when the Vulkan result was not used
  CatalogImportResult result;
};

// The monitor that drives a display device name, or null.
using MonitorResolver = std::function<HMONITOR__*(const std::wstring& device_name)>;

// The state for `request`, or null after logging the stage that refused it.
std::shared_ptr<ImportedState> build_imported_state(const MonitorResolver& resolve_monitor,
                                                    const CatalogImportRequest& request);

}  // namespace vorla::vk
