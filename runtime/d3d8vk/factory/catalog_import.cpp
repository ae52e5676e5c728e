/*
 * Merges one native and one Vulkan discovery result into the adapter list that the factory answers
 * from. The request and its results are checked first, then native records are copied, and then
 * Vulkan displays are paired with adapters by device name or appended as new ones. The per-adapter
 * Vulkan records and modes are sized once the list has stopped growing. An unusable selected
 * display refuses the whole request, while another unusable display is passed over. Refusals log a
 * stage number and give null.
 */
#include "runtime/d3d8vk/factory/catalog_import.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "runtime/core/log.h"
#include "runtime/startup/discovery/discovery_validation.h"
#include "runtime/startup/display/monitor_snapshot.h"

namespace vorla::vk {

namespace {

using startup::discovery::DiscoveryDisplayEntry;
namespace discovery = startup::discovery;

constexpr uint32_t kFormatX8R8G8B8 = 22;
constexpr uint32_t kMaxImportedAdapters = 64;
constexpr uint32_t kMaxModeSide = 16384;
constexpr uint32_t kMaxModePixels = 16777216;

std::shared_ptr<ImportedState> refuse(uint32_t stage, const CatalogImportRequest& request) {
  log_error_thinned("startup_factory_import",
                    "Startup factory catalog import refused: stage=%u SDK=%u generation=%llu", stage,
                    request.sdk_version, static_cast<unsigned long long>(request.generation));
  return nullptr;
}

// A missing result passes, because a request may carry just one of the two. A present one must
// repeat the request's generation and SDK version, so that results of different probe rounds are
// not mixed.
bool result_matches(const Catalog* result, uint32_t backend, const CatalogImportRequest& request) {
  return !result ||
         (result->backend == backend && result->generation == request.generation &&
          result->sdk_version == request.sdk_version &&
          discovery::validate_discovery_result(*result) == discovery::kDiscoveryAccepted);
}

// Negative results are failures, as with an HRESULT. The desktop must be 32 bits deep because its
// mode is later reported to the game as X8R8G8B8.
bool display_usable(const DiscoveryDisplayEntry& display) {
  return display.present && !display.device_name.empty() && display.current_result >= 0 &&
         display.modes_result >= 0 && display.current.bits_per_pixel == 32 &&
         !display.modes.empty();
}

// The ordinal comparison does not depend on the user's locale. If the call itself fails it returns
// 0, which counts as different names.
bool same_name_ignoring_case(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

int hex_digit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return 0;  // validation admits lowercase hexadecimal digits only
}

// The identifier the Vulkan road reports: our driver text, the GPU's name
// and its identifier as the device GUID. False when the name does
// not fit the field.
bool fill_vulkan_identifier(AdapterIdentifier8& identifier, const discovery::DiscoveryGpuRecord& gpu) {
  identifier = AdapterIdentifier8{};
  static constexpr char kDriver[] = "VORLA Vulkan IR frontend";
  static_assert(sizeof(kDriver) <= sizeof(identifier.driver));
  std::memcpy(identifier.driver, kDriver, sizeof(kDriver));
  // The game reads the description as ANSI text, so the name goes out in
  // the ANSI code page (characters it lacks become its replacement
  // character) rather than as UTF-8, which the game would show garbled.
  if (!gpu.name.empty()) {
    const std::string narrow = startup::narrow_from_wide(gpu.name);
    // A name exactly as long as the field is refused as well, since its terminator would not fit.
    if (narrow.empty() || narrow.size() >= sizeof(identifier.description)) return false;
    std::memcpy(identifier.description, narrow.c_str(), narrow.size() + 1);
  }
  uint8_t bytes[16] = {};
  // Two digits make one byte, the high digit first: "a3" gives 10 << 4 | 3 = 0xA3. 32 digits fill
  // the 16 bytes; a shorter identifier leaves the rest zero, and an odd last digit is ignored.
  for (size_t i = 0; i < 16 && 2 * i + 1 < gpu.identifier.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(hex_digit(gpu.identifier[2 * i]) << 4 |
                                    hex_digit(gpu.identifier[2 * i + 1]));
  }
  static_assert(sizeof(identifier.device_identifier) == sizeof(bytes));
  std::memcpy(&identifier.device_identifier, bytes, sizeof(bytes));
  return true;
}

// Dividing keeps the area test free of overflow, and the zero test on the height comes before it.
// At height 1024 the widest mode is 16777216 / 1024 = 16384; at 1025 it is 16368, so 16384 by 1025
// is refused.
bool mode_usable(const discovery::DiscoveryDisplayMode& mode) {
  return mode.bits_per_pixel == 32 && mode.width != 0 && mode.height != 0 &&
         mode.width <= kMaxModeSide && mode.height <= kMaxModeSide &&
         mode.width <= kMaxModePixels / mode.height;
}

}  // namespace

std::shared_ptr<ImportedState> build_imported_state(const MonitorResolver& resolve_monitor,
                                                    const CatalogImportRequest& request) {
  const Catalog* native = request.native_result.get();
  const Catalog* vulkan = request.vulkan_result.get();
  if (request.epoch == 0 || request.generation == 0 ||
      (request.sdk_version != 120 && request.sdk_version != 220) || (!native && !vulkan)) {
    return refuse(1, request);
  }
  if (!result_matches(native, discovery::kBackendNative, request) ||
      !result_matches(vulkan, discovery::kBackendVulkan, request)) {
    return refuse(2, request);
  }

  auto state = std::make_shared<ImportedState>();
  state->epoch = request.epoch;
  state->generation = request.generation;
  state->sdk_version = request.sdk_version;

  bool native_usable = false;
  if (native) {
    // Each native record becomes an adapter, even when its monitor cannot be resolved, so the
    // ordinals follow the probe's list without gaps. Such an entry keeps a null monitor.
    for (const discovery::DiscoveryAdapterRecord& record : native->adapters) {
      ImportedAdapter& entry = state->adapters.emplace_back();
      entry.system_ordinal = record.index;
      entry.native = true;
      entry.identifiers = record.identifiers;
      entry.identifier_results = record.identifier_results;
      entry.display_mode = record.display_mode;
      entry.display_mode_result = record.display_mode_result;
      entry.capabilities = record.capabilities;
      entry.caps_result = record.caps_result;
      entry.device_name = record.monitor_name;
      entry.native_modes = record.modes;
      if (record.monitor_result >= 0 && !record.monitor_name.empty()) {
        entry.monitor = resolve_monitor(record.monitor_name);
      }
      native_usable |= entry.monitor != nullptr && entry.capabilities.available;
    }
  }

  struct Pairing {
    size_t entry;
    const DiscoveryDisplayEntry* display;
  };
  std::vector<Pairing> pairings;
  const bool vulkan_usable =
      vulkan && vulkan->outcome == discovery::kOutcomeAvailable && vulkan->vulkan_available;
  if (vulkan_usable) {
    // The unsigned cast turns a negative index into a large one, so the same test refuses it.
    if (static_cast<uint32_t>(vulkan->selected_gpu) >= vulkan->gpus.size()) {
      return refuse(3, request);
    }
    const discovery::DiscoveryGpuRecord& gpu = vulkan->gpus[static_cast<size_t>(vulkan->selected_gpu)];
    state->gpu_id = gpu.identifier;

    // The selected display is put in first and the sort is stable, so it stays ahead of a listed
    // display with the same name.
    std::vector<const DiscoveryDisplayEntry*> displays{&vulkan->selected_display};
    for (const DiscoveryDisplayEntry& display : vulkan->displays) displays.push_back(&display);
    std::stable_sort(displays.begin(), displays.end(),
                     [](const DiscoveryDisplayEntry* a, const DiscoveryDisplayEntry* b) {
                       return _wcsicmp(a->device_name.c_str(), b->device_name.c_str()) < 0;
                     });
    for (const DiscoveryDisplayEntry* display : displays) {
      // This compares addresses, not names: a listed display that shares the selected one's name
      // is still treated as optional.
      const bool selected = display == &vulkan->selected_display;
      if (!display_usable(*display)) {
        if (selected) return refuse(3, request);
        continue;
      }
      HMONITOR__* monitor = resolve_monitor(display->device_name);
      if (!monitor) {
        if (selected) return refuse(4, request);
        continue;
      }
      // A display that a native adapter already drives shares that adapter's entry, which then
      // carries both native and Vulkan data under one ordinal.
      auto found = std::find_if(state->adapters.begin(), state->adapters.end(),
                                [&](const ImportedAdapter& entry) {
                                  return same_name_ignoring_case(entry.device_name, display->device_name);
                                });
      if (found == state->adapters.end()) {
        // The limit is tested when an entry has to be added; 64 is also the number of bits in
        // vulkan_adapter_mask.
        if (state->adapters.size() >= kMaxImportedAdapters) return refuse(5, request);
        state->adapters.emplace_back().device_name = display->device_name;
        // Adding an element may move the vector's storage, so the iterator is taken again.
        found = state->adapters.end() - 1;
      }
      ImportedAdapter& entry = *found;
      entry.monitor = monitor;
      entry.vulkan_display_mode = DisplayMode8{display->current.width, display->current.height,
                                               display->current.frequency, kFormatX8R8G8B8};
      entry.vulkan_display_mode_result = 0;
      if (!fill_vulkan_identifier(entry.vulkan_identifier, gpu)) return refuse(6, request);
      // The pairing holds an index, because a pointer to the entry could dangle when a later
      // display adds an adapter.
      pairings.push_back({static_cast<size_t>(found - state->adapters.begin()), display});
    }
  }

  if (!native_usable && !vulkan_usable) return refuse(7, request);

  // Both lists run parallel to the adapters, so the factory can index them with any valid ordinal,
  // including one without a Vulkan display.
  state->vulkan_records.resize(state->adapters.size());
  state->vulkan_modes.resize(state->adapters.size());
  state->result = CatalogImportResult{1, 0, 0};
  for (const Pairing& pairing : pairings) {
    std::vector<DisplayMode8>& modes = state->vulkan_modes[pairing.entry];
    for (const discovery::DiscoveryDisplayMode& mode : pairing.display->modes) {
      if (mode_usable(mode)) {
        modes.push_back(DisplayMode8{mode.width, mode.height, mode.frequency, kFormatX8R8G8B8});
      }
    }
    if (modes.empty()) {
      if (pairing.display == &vulkan->selected_display) return refuse(8, request);
      continue;
    }
    startup::VulkanCapabilities& record = state->vulkan_records[pairing.entry];
    record.available = vulkan->vulkan_available;
    record.caps = vulkan->vulkan_caps;
    // The same probed caps serve each paired adapter, so the ordinal inside them is replaced by
    // the position in the game's list.
    record.caps.adapter_ordinal = static_cast<uint32_t>(pairing.entry);
    record.formats = vulkan->vulkan_formats;
    record.sample_counts = vulkan->vulkan_sample_counts;
    record.depth16 = vulkan->vulkan_depth16;
    record.depth24s8 = vulkan->vulkan_depth24s8;
    ++state->result.vulkan_adapter_count;
    // Adapter 2, for example, sets 1 << 2 = 4.
    state->result.vulkan_adapter_mask |= uint64_t{1} << pairing.entry;
  }
  return state;
}

}  // namespace vorla::vk
