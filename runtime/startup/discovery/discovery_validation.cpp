/*
 * Decides whether a discovery record agrees with itself, and reports a broken rule as a code. A
 * whole Catalog enters through validate_discovery_result, which checks the request, the outcome,
 * the display entries and then either the native adapters or the Vulkan GPUs, depending on the
 * back end. The adapter rules mirror the probe in native_discovery.cpp: the display formats are
 * collected again from the recorded modes, and the capability maps must hold the answers to
 * exactly the queries those formats lead to. Nothing is stored between calls, but later checks
 * build on earlier ones, so their order matters.
 */
#include "runtime/startup/discovery/discovery_validation.h"

#include "runtime/startup/discovery/query_matrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vorla::startup::discovery {
namespace {

using namespace queries;

// The assertions tie each key list to its size limit. A map whose keys all come from the list and
// whose size equals the limit therefore holds every key, which the check for an available Vulkan
// outcome depends on.
constexpr uint32_t kVulkanFormatKeys[] = {kFormatA8R8G8B8, kFormatX8R8G8B8, kFormatV8U8,
                                          kFormatDxt1,     kFormatDxt3,     kFormatDxt5};
static_assert(std::size(kVulkanFormatKeys) == kMaxVulkanFormats);
constexpr uint32_t kVulkanSampleCountKeys[] = {kFormatA8R8G8B8, kFormatX8R8G8B8, kFormatD24S8,
                                               kFormatD16};
static_assert(std::size(kVulkanSampleCountKeys) == kMaxVulkanSampleCounts);

// Shader version words carry the major number in bits 8 to 15 and the minor in the low byte, so a
// plain comparison orders them: 1.4 is 0xFFFF0104 and counts as greater.
constexpr uint32_t kPixelShader13 = 0xFFFF0103u;
constexpr uint32_t kMaxModeExtent = 65536;
constexpr uint32_t kMaxFrequency = 10000;
constexpr uint32_t kNoMoreItemsError = 259;  // how a mode enumeration reports its end


// The display formats an adapter showed: always A8R8G8B8 and X8R8G8B8, plus
// those of its current mode and of its successful modes.
class SeenFormats {
 public:
  SeenFormats() {
    add(kFormatA8R8G8B8);
    add(kFormatX8R8G8B8);
  }
  // Formats that are not display formats are ignored, which also keeps the index inside the six
  // flags. Adding the same format twice changes nothing, so count() gives distinct formats.
  void add(uint32_t format) {
    if (is_display_format(format)) seen_[format - kFormatR8G8B8] = true;
  }
  bool contains(uint32_t format) const {
    return is_display_format(format) && seen_[format - kFormatR8G8B8];
  }
  size_t count() const { return static_cast<size_t>(std::count(seen_, seen_ + 6, true)); }

 private:
  bool seen_[6] = {};
};

bool display_mode_is_zero(const DisplayMode8& mode) {
  return mode.width == 0 && mode.height == 0 && mode.refresh_rate == 0 && mode.format == 0;
}

// A successful query must give a plausible mode; a failed one leaves it zero.
bool adapter_mode_fits_result(const DisplayMode8& mode, int32_t result) {
  // The accepted mode may have a refresh rate of 0 and any format but unknown. Whether that format
  // is a display format is decided separately in validate_adapter_record.
  if (result < 0) return display_mode_is_zero(mode);
  return mode.width >= 1 && mode.width <= kMaxModeExtent && mode.height >= 1 &&
         mode.height <= kMaxModeExtent && mode.refresh_rate <= kMaxFrequency &&
         mode.format != kFormatUnknown;
}

// The search is bounded by the array size, so text that fills all 512 bytes without a NUL is
// refused instead of being read past its end.
bool has_terminator(const char (&text)[512]) {
  return std::memchr(text, 0, sizeof(text)) != nullptr;
}

bool display_mode_is_all_zero(const DiscoveryDisplayMode& mode) {
  return mode == DiscoveryDisplayMode{};
}

// The key is display format, back buffer format, windowed flag. An unknown back buffer is legal
// because the probe asks for it once per windowed state.
bool device_type_key_queried(const Key3& key, const SeenFormats& seen) {
  return seen.contains(key[0]) && (key[1] == kFormatUnknown || seen.contains(key[1])) &&
         key[2] <= 1;
}

// The key is display format, usage, resource type, checked format, in the order the probe stores
// it. Each resource type has its own lists, so a usage that is legal for a texture can still be
// refused for a surface or buffer.
bool device_format_key_queried(const Key4& key, const SeenFormats& seen) {
  if (!seen.contains(key[0])) return false;
  const uint32_t usage = key[1];
  const uint32_t type = key[2];
  const uint32_t format = key[3];
  if (type >= kResourceTexture && type <= kResourceCubeTexture) {
    return contains(kTextureCheckFormats, format) && contains(kTextureUsages, usage);
  }
  if (type == kResourceSurface) {
    return contains(kSurfaceCheckFormats, format) && contains(kSurfaceUsages, usage);
  }
  if (type == kResourceVertexBuffer) {
    return format == kFormatVertexData && contains(kBufferUsages, usage);
  }
  if (type == kResourceIndexBuffer) {
    return (format == kFormatIndex16 || format == kFormatIndex32) &&
           contains(kBufferUsages, usage);
  }
  return false;
}

bool multisample_key_queried(const Key3& key) {
  return contains(kSurfaceCheckFormats, key[0]) && key[1] <= 1 && key[2] <= kMaxMultisampleType;
}

bool depth_stencil_key_queried(const Key3& key, const SeenFormats& seen) {
  return seen.contains(key[0]) && seen.contains(key[1]) && contains(kDepthFormats, key[2]);
}

// An empty map passes, so callers must check the size as well.
template <typename Map, typename Pred>
bool all_keys(const Map& map, Pred queried) {
  for (const auto& [key, value] : map) {
    if (!queried(key)) return false;
  }
  return true;
}

// Accepts a native record only if its Vulkan fields are unused. Each adapter's index must equal
// its position, and the outcome must agree with whether at least one adapter has capabilities; an
// empty adapter list thus cannot be "available".
uint32_t validate_native_part(const Catalog& record) {
  if (!record.gpus.empty() || record.selected_gpu != -1 || record.vulkan_available ||
      !record.vulkan_formats.empty() || !record.vulkan_sample_counts.empty()) {
    return kDiscoveryInconsistent;
  }
  bool any_available = false;
  for (size_t i = 0; i < record.adapters.size(); ++i) {
    const DiscoveryAdapterRecord& adapter = record.adapters[i];
    if (adapter.index != i) return kDiscoveryBadOrder;
    if (const uint32_t code = validate_adapter_record(adapter)) return code;
    any_available = any_available || adapter.capabilities.available;
  }
  if (record.outcome == kOutcomeAvailable && !any_available) return kDiscoveryInconsistent;
  if (record.outcome == kOutcomeUnavailable && any_available) return kDiscoveryInconsistent;
  return kDiscoveryAccepted;
}

uint32_t validate_vulkan_part(const Catalog& record) {
  if (!record.adapters.empty() || !caps_floats_finite(record.vulkan_caps)) {
    return kDiscoveryInconsistent;
  }
  for (size_t i = 0; i < record.gpus.size(); ++i) {
    const DiscoveryGpuRecord& gpu = record.gpus[i];
    if (gpu.name.empty() || !is_valid_wide_text(gpu.name, kMaxGpuNameLength) ||
        !is_gpu_identifier(gpu.identifier)) {
      return kDiscoveryBadString;
    }
    // Identifiers must be unique, since a GPU preference can name a GPU by its identifier alone.
    // Names may repeat.
    for (size_t j = 0; j < i; ++j) {
      if (record.gpus[j].identifier == gpu.identifier) return kDiscoveryBadOrder;
    }
  }
  // Any value other than -1 is an index that later code dereferences: it must
  // name one of the GPUs, negative values included.
  const bool gpu_selected = record.selected_gpu != -1;
  if (gpu_selected && (record.selected_gpu < 0 ||
                       static_cast<size_t>(record.selected_gpu) >= record.gpus.size())) {
    return kDiscoveryInconsistent;
  }
  // Vulkan is available exactly when a GPU is selected; either one without the other is refused.
  if (record.vulkan_available != gpu_selected) return kDiscoveryInconsistent;
  if (record.outcome == kOutcomeUnavailable && record.vulkan_available) {
    return kDiscoveryInconsistent;
  }
  if (record.vulkan_formats.size() > kMaxVulkanFormats ||
      record.vulkan_sample_counts.size() > kMaxVulkanSampleCounts) {
    return kDiscoveryOutOfRange;
  }
  for (const auto& [format, supported] : record.vulkan_formats) {
    if (!contains(kVulkanFormatKeys, format)) return kDiscoveryBadKey;
  }
  for (const auto& [format, mask] : record.vulkan_sample_counts) {
    // The mask must fit in five bits, so 31 is the largest value accepted.
    if (!contains(kVulkanSampleCountKeys, format) || mask >= 32) return kDiscoveryBadKey;
  }
  // Partial maps are tolerated for other outcomes. An available one needs every format and sample
  // count answered, D24S8 depth, and A8R8G8B8 not merely listed but supported.
  if (record.outcome == kOutcomeAvailable) {
    const auto a8r8g8b8 = record.vulkan_formats.find(kFormatA8R8G8B8);
    if (!record.vulkan_available || !gpu_selected ||
        record.vulkan_formats.size() != kMaxVulkanFormats ||
        record.vulkan_sample_counts.size() != kMaxVulkanSampleCounts ||
        !record.vulkan_depth24s8 || a8r8g8b8 == record.vulkan_formats.end() ||
        !a8r8g8b8->second) {
      return kDiscoveryInconsistent;
    }
  }
  return kDiscoveryAccepted;
}

}  // namespace

// Walks the units once, remembering whether the previous one was a high surrogate. The limit
// counts code units, so a surrogate pair uses two.
bool is_valid_wide_text(const std::wstring& text, size_t limit) noexcept {
  if (text.size() > limit) return false;
  bool expect_low = false;
  for (const wchar_t unit : text) {
    const uint32_t value = static_cast<uint32_t>(unit);
    if constexpr (sizeof(wchar_t) > 2) {
      // Where wchar_t is wider than UTF-16, a unit above 0xFFFF could not
      // travel as one code unit.
      if (value > 0xFFFF) return false;
    }
    const bool high = value >= 0xD800 && value <= 0xDBFF;
    const bool low = value >= 0xDC00 && value <= 0xDFFF;
    // One comparison catches both errors. D83D DE00 passes because the low half comes when
    // expected; D83D 0041 fails at 0041, and a lone DE00 fails at once. A high surrogate at the
    // very end is caught by the final return.
    if (expect_low != low) return false;
    if (value == 0) return false;
    expect_low = high;
  }
  return !expect_low;
}

bool is_gpu_identifier(const std::wstring& text) noexcept {
  if (text.size() != kGpuIdentifierLength) return false;
  return std::all_of(text.begin(), text.end(), [](wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
  });
}

bool caps_floats_finite(const Caps8& caps) noexcept {
  const float values[] = {caps.max_vertex_w,      caps.guard_band_left,  caps.guard_band_top,
                          caps.guard_band_right,  caps.guard_band_bottom, caps.extents_adjust,
                          caps.max_point_size,    caps.max_pixel_shader_value};
  return std::all_of(std::begin(values), std::end(values),
                     [](float v) { return std::isfinite(v); });
}

// Checks only what the caller asked for, not what was found. The SDK version is the value native
// discovery passes to Direct3DCreate8.
bool validate_discovery_input(const Catalog& record) noexcept {
  if (record.backend != kBackendNative && record.backend != kBackendVulkan) return false;
  if (record.generation == 0) return false;
  if (record.sdk_version != 120 && record.sdk_version != 220) return false;
  if (!is_valid_wide_text(record.display_name, kMaxDisplayNameLength)) return false;
  const std::wstring& gpu = record.gpu_preference;
  if (!is_valid_wide_text(gpu, kMaxGpuPreferenceLength)) return false;
  // The comparison is exact: "AUTO" or an identifier with capital hex digits is refused.
  return gpu.empty() || gpu == L"auto" || is_gpu_identifier(gpu);
}

// Serves two kinds of mode. The current settings have number -1 and may use 8, 16, 24 or 32 bits
// per pixel; a listed mode must use 32 and carry its enumeration position. A frequency of 0 is
// accepted for both.
bool validate_display_mode(const DiscoveryDisplayMode& mode, bool current_settings) noexcept {
  if (mode.width < 1 || mode.width > kMaxModeExtent) return false;
  if (mode.height < 1 || mode.height > kMaxModeExtent) return false;
  if (current_settings) {
    const uint32_t bpp = mode.bits_per_pixel;
    if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
    if (mode.number != -1) return false;
  } else {
    if (mode.bits_per_pixel != 32) return false;
    // A listed mode's number is a position in the enumeration: never negative.
    if (mode.number < 0 || mode.number >= static_cast<int32_t>(kMaxModes)) return false;
  }
  return mode.frequency <= kMaxFrequency && mode.orientation <= 3 && mode.fixed_output <= 2;
}

// Checks one display. With demand_usable set, a present display must also have 32-bit current
// settings and at least one listed mode; an absent entry returns before that flag is looked at.
uint32_t validate_display_entry(const DiscoveryDisplayEntry& entry, bool demand_usable) noexcept {
  if (!entry.present) {
    const bool empty = entry.device_name.empty() && entry.modes.empty() &&
                       entry.current_result < 0 && entry.modes_result < 0;
    return empty ? kDiscoveryAccepted : kDiscoveryInconsistent;
  }
  if (entry.device_name.empty() || !is_valid_wide_text(entry.device_name, kMaxDisplayNameLength) ||
      entry.mode_count > kMaxModes || entry.modes.size() > kMaxModes) {
    return kDiscoveryInconsistent;
  }
  // Success is exactly 0 with no error code, so other non-negative results are refused. After a
  // failure the settings must be zero, which keeps half-filled data out of the record.
  if (entry.current_result >= 0) {
    if (entry.current_result != 0 || entry.current_error != 0 ||
        !validate_display_mode(entry.current, true)) {
      return kDiscoveryInconsistent;
    }
  } else if (!display_mode_is_all_zero(entry.current)) {
    return kDiscoveryInconsistent;
  }
  if (entry.modes_result >= 0 &&
      (entry.modes_result != 0 || (entry.modes_error != 0 && entry.modes_error != kNoMoreItemsError))) {
    return kDiscoveryInconsistent;
  }
  // Numbers must rise strictly and stay below mode_count, but gaps are allowed because the list
  // may leave modes out. With a mode_count of 5, the numbers 0, 2, 4 pass, while 0, 2, 2 fails at
  // the repeat. Starting from -1 lets number 0 through.
  int32_t previous = -1;
  for (const DiscoveryDisplayMode& mode : entry.modes) {
    if (!validate_display_mode(mode, false) ||
        static_cast<uint32_t>(mode.number) >= entry.mode_count || mode.number <= previous) {
      return kDiscoveryBadOrder;
    }
    previous = mode.number;
  }
  if (demand_usable && (entry.current_result < 0 || entry.current.bits_per_pixel != 32 ||
                        entry.modes_result < 0 || entry.modes.empty())) {
    return kDiscoveryInconsistent;
  }
  return kDiscoveryAccepted;
}

// Works in two stages: the recorded modes first give the set of display formats, then that set
// fixes how many capability answers there must be and which keys they may have.
uint32_t validate_adapter_record(const DiscoveryAdapterRecord& adapter) noexcept {
  const AdapterCapabilities& caps = adapter.capabilities;
  if (adapter.modes.size() > kMaxModes ||
      !is_valid_wide_text(adapter.monitor_name, kMaxDisplayNameLength) ||
      !caps_floats_finite(caps.caps)) {
    return kDiscoveryOutOfRange;
  }
  for (const AdapterIdentifier8& identifier : adapter.identifiers) {
    if (!has_terminator(identifier.driver) || !has_terminator(identifier.description)) {
      return kDiscoveryBadString;
    }
  }
  if (!adapter_mode_fits_result(adapter.display_mode, adapter.display_mode_result)) {
    return kDiscoveryInconsistent;
  }
  // A monitor name is present exactly when its lookup succeeded; read_monitor turns a nameless
  // success into a failure to keep this rule.
  if ((adapter.monitor_result >= 0) != !adapter.monitor_name.empty()) {
    return kDiscoveryInconsistent;
  }

  // This must yield the same set the probe used: the two fixed formats, the desktop format and the
  // successful modes. One format more or less changes every expected size below except the
  // multisample count.
  SeenFormats seen;
  if (adapter.display_mode_result >= 0) seen.add(adapter.display_mode.format);
  size_t matched = 0;
  for (size_t j = 0; j < adapter.modes.size(); ++j) {
    const DiscoveryModeEntry& entry = adapter.modes[j];
    if (entry.index != j || !adapter_mode_fits_result(entry.mode, entry.result)) {
      return kDiscoveryInconsistent;
    }
    if (entry.result >= 0 && is_display_format(entry.mode.format)) {
      seen.add(entry.mode.format);
      // capabilities.display_modes must be the successful display-format modes in their original
      // order. `matched` is the next position in that list; testing it against the size first
      // keeps the access in range, and the comparison after the loop catches leftovers.
      if (matched >= caps.display_modes.size() || !(caps.display_modes[matched] == entry.mode)) {
        return kDiscoveryInconsistent;
      }
      ++matched;
    }
  }
  if (caps.display_modes.size() != matched) return kDiscoveryInconsistent;

  if (caps.available != (adapter.caps_result >= 0)) return kDiscoveryInconsistent;
  if (!caps.available) {
    // When GetDeviceCaps failed the probe stops there, so that one call is the whole query count
    // and all four maps are empty.
    const bool untouched = caps.device_types.empty() && caps.device_formats.empty() &&
                           caps.multisample_types.empty() &&
                           caps.depth_stencil_matches.empty() && caps.query_count == 1;
    return untouched ? kDiscoveryAccepted : kDiscoveryInconsistent;
  }

  if (caps.caps.device_type != kDeviceTypeHal || caps.caps.adapter_ordinal != adapter.index) {
    return kDiscoveryInconsistent;
  }
  // Per seen display format: every back buffer (unknown or seen) both
  // windowed and not; 339 format checks; two depth formats per seen render
  // target. 204 multisample checks and two more queries per adapter.
  const size_t e = seen.count();
  // With e = 2 this gives 12 device types, 678 device formats and 8 depth matches. Adding 204
  // multisample checks and the two single queries makes 904 queries in all.
  const size_t device_types = (2 * e + 2) * e;
  const size_t device_formats = 339 * e;
  const size_t depth_matches = 2 * e * e;
  const size_t multisample = 204;
  if (caps.device_types.size() != device_types || caps.device_formats.size() != device_formats ||
      caps.multisample_types.size() != multisample ||
      caps.depth_stencil_matches.size() != depth_matches ||
      caps.query_count != adapter_query_count(static_cast<uint32_t>(e))) {
    return kDiscoveryInconsistent;
  }
  // Sizes are already exact and map keys are unique, so once each key is known to be one the probe
  // asks for, no answer can be missing: a gap would need a foreign key to make up the number.
  const bool keys_queried =
      all_keys(caps.device_types, [&](const Key3& k) { return device_type_key_queried(k, seen); }) &&
      all_keys(caps.device_formats,
               [&](const Key4& k) { return device_format_key_queried(k, seen); }) &&
      all_keys(caps.multisample_types, [](const Key3& k) { return multisample_key_queried(k); }) &&
      all_keys(caps.depth_stencil_matches,
               [&](const Key3& k) { return depth_stencil_key_queried(k, seen); });
  return keys_queried ? kDiscoveryAccepted : kDiscoveryBadKey;
}

// The shared checks run before the back end's own, so those can count on a valid request and on
// bounded adapter and GPU lists.
uint32_t validate_discovery_result(const Catalog& record) noexcept {
  if (!validate_discovery_input(record)) return kDiscoveryBadRequest;
  if (record.outcome < kOutcomeAvailable || record.outcome > kOutcomeUnsupportedOptions ||
      record.stage > kStageComplete) {
    return kDiscoveryInconsistent;
  }
  if (record.adapters.size() > kMaxAdapters || record.gpus.size() > kMaxGpus) {
    return kDiscoveryOutOfRange;
  }
  const bool vulkan = record.backend == kBackendVulkan;
  const bool options_allowed = vulkan ? record.options <= 1 : record.options == 0;
  // Options the back end does not take are tolerated only in a record that reports them as
  // unsupported, so that such an answer can still be written.
  if (!options_allowed && record.outcome != kOutcomeUnsupportedOptions) {
    return kDiscoveryBadRequest;
  }

  const DiscoveryDisplayEntry& selected = record.selected_display;
  if (const uint32_t code =
          validate_display_entry(selected, record.outcome == kOutcomeAvailable)) {
    return code;
  }
  if (vulkan) {
    // An empty requested name leaves the choice of display open; otherwise the chosen one must
    // match it, ignoring ASCII case.
    if (selected.present && !record.display_name.empty() &&
        !display_names_equal(selected.device_name, record.display_name)) {
      return kDiscoveryRequestMismatch;
    }
  } else if (selected.present || !record.displays.empty()) {
    return kDiscoveryInconsistent;
  }
  if (record.displays.size() > kMaxOtherDisplays) return kDiscoveryOutOfRange;
  // Further displays need a selected one, and no name may appear twice, the selected display's
  // included. Their modes need not be usable, hence the false.
  for (size_t i = 0; i < record.displays.size(); ++i) {
    const DiscoveryDisplayEntry& display = record.displays[i];
    if (!display.present || !selected.present) return kDiscoveryInconsistent;
    if (const uint32_t code = validate_display_entry(display, false)) return code;
    if (display_names_equal(display.device_name, selected.device_name)) return kDiscoveryBadOrder;
    for (size_t j = 0; j < i; ++j) {
      if (display_names_equal(display.device_name, record.displays[j].device_name)) {
        return kDiscoveryBadOrder;
      }
    }
  }
  // Needed separately because validate_display_entry accepts an absent entry even when a usable
  // one is demanded.
  if (vulkan && record.outcome == kOutcomeAvailable && !selected.present) {
    return kDiscoveryInconsistent;
  }
  if ((record.options & kOptionPixelShader13) != 0 && record.outcome == kOutcomeAvailable &&
      record.vulkan_caps.pixel_shader_version > kPixelShader13) {
    return kDiscoveryInconsistent;
  }

  if (const uint32_t code = vulkan ? validate_vulkan_part(record) : validate_native_part(record)) {
    return code;
  }
  // These outcomes may carry display entries but no adapters, GPUs or available Vulkan.
  const bool failed = record.outcome == kOutcomeFailed || record.outcome == kOutcomeInvalidInput ||
                      record.outcome == kOutcomeUnsupportedOptions;
  if (failed && (!record.adapters.empty() || !record.gpus.empty() || record.vulkan_available)) {
    return kDiscoveryInconsistent;
  }
  return kDiscoveryAccepted;
}

// GDI device names are ASCII ("\\.\DISPLAY1"); folding ASCII letters is the
// comparison that matters for them, and needs no locale.
static wchar_t fold_ascii(wchar_t unit) {
  return (unit >= L'A' && unit <= L'Z') ? static_cast<wchar_t>(unit - L'A' + L'a') : unit;
}

bool display_names_equal(const std::wstring& a, const std::wstring& b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

// Uses the same folding as display_names_equal, so two names are equal exactly when neither is
// less. Digits compare as characters: "DISPLAY10" comes before "DISPLAY2", and a name that is a
// prefix of another comes first.
bool display_name_less(const std::wstring& a, const std::wstring& b) noexcept {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const wchar_t x = fold_ascii(a[i]), y = fold_ascii(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace vorla::startup::discovery
