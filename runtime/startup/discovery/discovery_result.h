#pragma once
// The discovery result: everything one graphics probe learned about the
// machine, from the request it answered to the adapters, GPUs and displays it
// found. The probe fills it, the codec carries it across the process boundary
// and the game process shares it read-only as a catalog.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/startup/discovery/d3d8_records.h"

namespace vorla::startup::discovery {

// One vocabulary for the reader, the writer and the validators.
inline constexpr uint32_t kDiscoveryAccepted = 0;
inline constexpr uint32_t kDiscoveryBadRequest = 1;       // request part or options
inline constexpr uint32_t kDiscoveryBadFraming = 2;       // magic, version, length, trailing bytes
inline constexpr uint32_t kDiscoveryOutOfRange = 3;       // size or count, data too short
inline constexpr uint32_t kDiscoveryBadLayout = 4;        // layout word, reserved or padding word
inline constexpr uint32_t kDiscoveryBadString = 5;        // malformed string or GPU name/identifier
inline constexpr uint32_t kDiscoveryBadKey = 6;           // capability key outside the queried set
inline constexpr uint32_t kDiscoveryBadOrder = 7;         // ordering, uniqueness, index out of place
inline constexpr uint32_t kDiscoveryInconsistent = 8;     // anything else, bool word above 1
inline constexpr uint32_t kDiscoveryRequestMismatch = 9;  // not what was asked for
inline constexpr uint32_t kDiscoveryException = 10;       // allocation failure while coding

inline constexpr uint32_t kBackendNative = 1;
inline constexpr uint32_t kBackendVulkan = 2;

inline constexpr uint32_t kOutcomeAvailable = 1;
inline constexpr uint32_t kOutcomeUnavailable = 2;
inline constexpr uint32_t kOutcomeFailed = 3;
inline constexpr uint32_t kOutcomeInvalidInput = 4;
inline constexpr uint32_t kOutcomeUnsupportedOptions = 5;

// Last stage a discovery run reached.
inline constexpr uint32_t kStageNone = 0;
inline constexpr uint32_t kStageInputCheck = 1;
inline constexpr uint32_t kStageLoadLibrary = 2;
inline constexpr uint32_t kStageCreateExport = 3;
inline constexpr uint32_t kStageCreateObject = 4;
inline constexpr uint32_t kStageAdapters = 5;
inline constexpr uint32_t kStageModes = 6;
inline constexpr uint32_t kStageFindMonitor = 7;
inline constexpr uint32_t kStageDescribeDisplay = 8;
inline constexpr uint32_t kStageVulkanQuery = 9;
inline constexpr uint32_t kStagePairGpu = 10;
inline constexpr uint32_t kStageValidation = 11;
inline constexpr uint32_t kStageComplete = 12;

// Option bit 0: the Vulkan probe reports pixel shaders up to 1.3 only.
inline constexpr uint32_t kOptionPixelShader13 = 1;

inline constexpr size_t kMaxAdapters = 64;
inline constexpr size_t kMaxGpus = 64;
inline constexpr size_t kMaxOtherDisplays = 63;
inline constexpr size_t kMaxModes = 16384;
inline constexpr size_t kMaxDisplayNameLength = 63;
inline constexpr size_t kMaxGpuPreferenceLength = 32;
inline constexpr size_t kMaxGpuNameLength = 255;
inline constexpr size_t kGpuIdentifierLength = 32;
inline constexpr size_t kMaxVulkanFormats = 6;
inline constexpr size_t kMaxVulkanSampleCounts = 4;

inline constexpr int32_t kResultFail = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t kResultUnexpected = static_cast<int32_t>(0x8000FFFFu);

using Key3 = std::array<uint32_t, 3>;
using Key4 = std::array<uint32_t, 4>;

struct DiscoveryModeEntry {
  uint32_t index = 0;  // the mode number, equal to the entry's position
  int32_t result = 0;  // EnumAdapterModes
  DisplayMode8 mode{};  // zero when the call failed

  bool operator==(const DiscoveryModeEntry&) const = default;
};

struct AdapterCapabilities {
  Caps8 caps{};  // zero when GetDeviceCaps failed
  bool available = false;
  // Successful entries of the adapter's modes with a display format, in mode
  // order. Derived: never encoded, rebuilt by the reader.
  std::vector<DisplayMode8> display_modes;
  std::map<Key3, int32_t> device_types;           // display, back buffer (0 = unknown), windowed
  std::map<Key3, int32_t> multisample_types;      // surface format, windowed, type
  std::map<Key3, int32_t> depth_stencil_matches;  // display, render target, depth
  std::map<Key4, int32_t> device_formats;         // display, usage, resource type, format
  uint32_t query_count = 0;

  bool operator==(const AdapterCapabilities&) const = default;
};

struct DiscoveryAdapterRecord {
  uint32_t index = 0;
  // GetAdapterIdentifier with flags 0, then with no WHQL level.
  std::array<AdapterIdentifier8, 2> identifiers{};
  std::array<int32_t, 2> identifier_results{};
  DisplayMode8 display_mode{};
  int32_t display_mode_result = 0;
  int32_t monitor_result = 0;
  int32_t caps_result = kResultUnexpected;  // the call was never made
  std::wstring monitor_name;
  std::vector<DiscoveryModeEntry> modes;
  AdapterCapabilities capabilities;

  bool operator==(const DiscoveryAdapterRecord&) const = default;
};

// Eleven words of a DEVMODEW.
struct DiscoveryDisplayMode {
  int32_t number = 0;  // -1 for the current settings
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits_per_pixel = 0;
  uint32_t frequency = 0;
  uint32_t orientation = 0;
  uint32_t flags = 0;
  uint32_t fixed_output = 0;
  uint32_t fields = 0;
  int32_t position_x = 0;
  int32_t position_y = 0;

  bool operator==(const DiscoveryDisplayMode&) const = default;
};

struct DiscoveryDisplayEntry {
  bool present = false;
  std::wstring device_name;
  int32_t current_result = kResultFail;
  uint32_t current_error = 0;
  DiscoveryDisplayMode current{};
  int32_t modes_result = kResultFail;
  uint32_t modes_error = 0;
  uint32_t mode_count = 0;                  // modes of every depth the enumeration gave
  std::vector<DiscoveryDisplayMode> modes;  // the 32-bit ones, in mode-number order

  bool operator==(const DiscoveryDisplayEntry&) const = default;
};

struct DiscoveryGpuRecord {
  std::wstring name;
  std::wstring identifier;  // 32 lowercase hexadecimal digits

  bool operator==(const DiscoveryGpuRecord&) const = default;
};

// The first six fields are the request part, copied from the probe's input.
struct Catalog {
  uint32_t backend = kBackendNative;
  uint64_t generation = 0;
  uint32_t sdk_version = 0;
  uint32_t options = 0;
  std::wstring display_name;    // empty: the primary display
  std::wstring gpu_preference;  // empty, "auto" or a GPU identifier
  uint32_t outcome = kOutcomeFailed;
  uint32_t stage = kStageNone;
  int32_t error = 0;
  std::vector<DiscoveryAdapterRecord> adapters;  // Native only
  std::vector<DiscoveryGpuRecord> gpus;          // Vulkan only
  int32_t selected_gpu = -1;
  bool vulkan_available = false;
  Caps8 vulkan_caps{};
  std::map<uint32_t, bool> vulkan_formats;
  std::map<uint32_t, uint32_t> vulkan_sample_counts;  // format to sample-count mask
  bool vulkan_depth16 = false;
  bool vulkan_depth24s8 = false;
  DiscoveryDisplayEntry selected_display;       // Vulkan only
  std::vector<DiscoveryDisplayEntry> displays;  // Vulkan only, never the selected one

  bool operator==(const Catalog&) const = default;
};

// Copies the request part of `request` into `out`, leaving the rest alone.
void copy_discovery_request(Catalog& out, const Catalog& request);

// Resets `out` to the default record with `request`'s request part and a
// failure at `stage` with `error`.
void make_discovery_failure(Catalog& out, const Catalog& request, uint32_t stage, int32_t error);

// Releases every string, list and map the record holds and leaves it as the
// default record.
void destroy_discovery_result(Catalog& record) noexcept;

}  // namespace vorla::startup::discovery
