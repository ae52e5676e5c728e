/*
 * Builds the fixed discovery records the codec tests encode, decode and damage. Each result starts
 * from its matching request, so the request fields of the two agree, and then gains adapters, or
 * GPUs and displays. Values come from seeds, indexes and a running counter rather than from the
 * machine, so repeated calls give equal records and the expected numbers in tests can be
 * constants. The capability maps are derived from an adapter's modes, which must therefore be in
 * place before the maps are filled. The byte helpers at the end work on encoded blocks and share
 * one convention: little-endian words, with the block length at offset 8.
 */
#include "tests/startup/discovery/discovery_builder.h"

#include <cstring>
#include <set>
#include <stdexcept>

namespace vorla::startup::discovery::testing {
namespace {

// The queried set, stated independently of the validator so that the two
// check each other.
const uint32_t kTextureFormats[] = {20, 21, 22, 23, 24, 25, 26, 28, 40, 41, 50,
                                    51, 60, 61, 62, 63, 64, 67, 71, 73, 75, 77,
                                    80, 81, 82, 83, 84, 85, kFormatDxt1, kFormatDxt2,
                                    kFormatDxt3, kFormatDxt4, kFormatDxt5};
// Used twice: for the surface queries made per display format, and for the multisample queries,
// which do not depend on a display format.
const uint32_t kSurfaceFormats[] = {21, 22, 23, 24, 75, 80};
const uint32_t kBufferUsages[] = {0, 8, 16, 24, 512, 520, 528, 536};

// The high bit is set, so the value is negative as int32_t and fails the `result >= 0` checks used
// below.
constexpr int32_t kNotAvailable = static_cast<int32_t>(0x8876086Au);

// Alternating success and refusal, so values are not all alike.
int32_t answer(size_t n) { return n % 3 == 0 ? kNotAvailable : 0; }

// strncpy writes at most 511 bytes here, so the 512th byte gets its zero from the memset; that
// byte terminates a text of 511 or more characters.
void set_text(char (&target)[512], const char* text) {
  std::memset(target, 0, sizeof(target));
  std::strncpy(target, text, sizeof(target) - 1);
}

// Fields not named here keep their value-initialised state, so two calls with the same ordinal
// give equal caps.
Caps8 sample_caps(uint32_t ordinal) {
  Caps8 caps{};
  caps.device_type = kDeviceTypeHal;
  caps.adapter_ordinal = ordinal;
  caps.caps = 0x00020000;
  caps.max_texture_width = 4096;
  caps.max_texture_height = 4096;
  caps.max_anisotropy = 16;
  caps.max_vertex_w = 1.0e10f;
  caps.guard_band_left = -8192.0f;
  caps.guard_band_top = -8192.0f;
  caps.guard_band_right = 8192.0f;
  caps.guard_band_bottom = 8192.0f;
  caps.extents_adjust = 0.0f;
  caps.max_texture_blend_stages = 8;
  caps.max_simultaneous_textures = 4;
  caps.max_point_size = 64.0f;
  caps.max_primitive_count = 0xFFFFF;
  caps.vertex_shader_version = 0xFFFE0101;
  caps.max_vertex_shader_const = 96;
  caps.pixel_shader_version = 0xFFFF0103;
  caps.max_pixel_shader_value = 3.4e38f;
  return caps;
}

// The seed shifts the version, device id and GUID, so identifiers built from different seeds can
// be told apart. Only seed 0 gets WHQL level 1.
AdapterIdentifier8 sample_identifier(uint32_t seed) {
  AdapterIdentifier8 id{};
  set_text(id.driver, "llvmpipe.dll");
  set_text(id.description, "Software rasteriser adapter with a long description text");
  id.driver_version = 0x0006000E000A1234ull + seed;
  id.vendor_id = 0x10DE;
  id.device_id = 0x2484 + seed;
  id.sub_sys_id = 0x146B10DE;
  id.revision = 0xA1;
  id.device_identifier = Guid8{0xD7B71E3E + seed, 0x4A61, 0x11CF, {0x8E, 0x75, 0, 0xAA, 1, 2, 3, 4}};
  id.whql_level = seed == 0 ? 1 : 0;
  return id;
}

// Frequency, orientation and fixed output follow from the number. For the current settings, -1
// gives seed 0: 60 Hz and orientation 0. Number 4 gives seed 5: 60 + 2 * 15 = 90 Hz, orientation 1
// and fixed output 2.
DiscoveryDisplayMode listed_mode(int32_t number, uint32_t width, uint32_t height) {
  DiscoveryDisplayMode mode;
  mode.number = number;
  mode.width = width;
  mode.height = height;
  mode.bits_per_pixel = 32;
  const uint32_t seed = static_cast<uint32_t>(number + 1);  // current settings are -1
  mode.frequency = 60 + seed % 3 * 15;
  mode.orientation = seed % 4;
  mode.flags = 0;
  mode.fixed_output = seed % 3;
  mode.fields = 0x5C0000;
  // A negative coordinate, so a codec that lost the sign would be noticed.
  mode.position_x = -1920;
  mode.position_y = 0;
  return mode;
}

}  // namespace

std::wstring gpu_identifier(uint32_t seed) {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text;
  // Unsigned arithmetic wraps by definition. The multiplier is odd, so different seeds start from
  // different states.
  uint32_t state = seed * 2654435761u + 12345;
  for (int i = 0; i < 32; ++i) {
    state = state * 1103515245u + 12345;
    // The digit comes from bits 16 to 19, because the lowest bits of such a generator repeat after
    // very few steps.
    text.push_back(kDigits[(state >> 16) & 15]);
  }
  return text;
}

// Pads with A to Z, over and over, and cuts the prefix itself if it is longer than `length`. A
// 12-character prefix padded to 63 gets 51 letters: one full alphabet, then A to Y.
std::wstring text_of_length(const std::wstring& prefix, size_t length) {
  std::wstring text = prefix;
  for (size_t i = 0; text.size() < length; ++i) text.push_back(static_cast<wchar_t>(L'A' + i % 26));
  text.resize(length);
  return text;
}

// The display name has 63 characters, which with its terminator makes the 64 units that the codec
// tests treat as the longest allowed.
Catalog native_request() {
  Catalog request;
  request.backend = kBackendNative;
  // The low word is 7 and the high word 5, so swapped or dropped halves show up.
  request.generation = 0x0000000500000007ull;  // both words matter
  request.sdk_version = 220;
  request.options = 0;
  request.display_name = text_of_length(L"\\\\.\\DISPLAY1", 63);
  request.gpu_preference = L"auto";
  return request;
}

Catalog vulkan_request() {
  Catalog request;
  request.backend = kBackendVulkan;
  request.generation = 42;
  request.sdk_version = 120;
  request.options = kOptionPixelShader13;
  // A surrogate pair in the name: the codec must keep it intact.
  request.display_name = std::wstring(L"\\\\.\\Display2-") + wchar_t(0xD83D) + wchar_t(0xDDA5);
  // The same identifier is given to the second GPU of vulkan_result(), which is the one selected
  // there.
  request.gpu_preference = gpu_identifier(2);
  return request;
}

// One counter runs through all the loops and decides each answer, so reordering the loops changes
// which keys are refused but not how many entries there are. Expects the modes and the current
// display mode to be set already.
void fill_capability_queries(DiscoveryAdapterRecord& adapter) {
  AdapterCapabilities& caps = adapter.capabilities;
  // The set drops duplicates and iterates in ascending order. The two seeded formats are queried
  // even when no mode uses them.
  std::set<uint32_t> seen = {kFormatA8R8G8B8, kFormatX8R8G8B8};
  if (adapter.display_mode_result >= 0 && is_display_format(adapter.display_mode.format)) {
    seen.insert(adapter.display_mode.format);
  }
  caps.display_modes.clear();
  for (const DiscoveryModeEntry& entry : adapter.modes) {
    if (entry.result >= 0 && is_display_format(entry.mode.format)) {
      seen.insert(entry.mode.format);
      // Unlike the set, this list keeps repeated formats and the order of the modes:
      // native_result() yields four entries from three distinct formats.
      caps.display_modes.push_back(entry.mode);
    }
  }
  caps.device_types.clear();
  caps.device_formats.clear();
  caps.multisample_types.clear();
  caps.depth_stencil_matches.clear();
  size_t n = 0;
  for (const uint32_t display : seen) {
    for (uint32_t windowed = 0; windowed < 2; ++windowed) {
      // Each display format is asked with an unknown back buffer format and with each seen one.
      // Three seen formats give 3 * 2 * (1 + 3) = 24 entries; six would give 6 * 2 * 7 = 84.
      caps.device_types[{display, kFormatUnknown, windowed}] = answer(n++);
      for (const uint32_t back : seen) caps.device_types[{display, back, windowed}] = answer(n++);
    }
    // Three types, 33 formats and three usages make 297 entries per display format.
    for (uint32_t type = 3; type <= 5; ++type) {
      for (const uint32_t format : kTextureFormats) {
        for (const uint32_t usage : {0u, 1u, 512u}) {
          caps.device_formats[{display, usage, type, format}] = answer(n++);
        }
      }
    }
    for (const uint32_t format : kSurfaceFormats) {
      for (const uint32_t usage : {0u, 1u, 2u}) caps.device_formats[{display, usage, 1, format}] = answer(n++);
    }
    // Eight usages with one vertex and two index formats add 24 entries, to the 297 above and the
    // 18 for surfaces: 339 per display format.
    for (const uint32_t usage : kBufferUsages) {
      caps.device_formats[{display, usage, 6, kFormatVertexData}] = answer(n++);
      caps.device_formats[{display, usage, 7, kFormatIndex16}] = answer(n++);
      caps.device_formats[{display, usage, 7, kFormatIndex32}] = answer(n++);
    }
    for (const uint32_t target : seen) {
      caps.depth_stencil_matches[{display, target, kFormatD24S8}] = answer(n++);
      caps.depth_stencil_matches[{display, target, kFormatD16}] = answer(n++);
    }
  }
  // Outside the display loop, since the key holds no display format: 6 * 2 * 17 = 204 entries
  // however many formats were seen.
  for (const uint32_t format : kSurfaceFormats) {
    for (uint32_t windowed = 0; windowed < 2; ++windowed) {
      for (uint32_t type = 0; type <= 16; ++type) {
        caps.multisample_types[{format, windowed, type}] = answer(n++);
      }
    }
  }
  // Taken from the map sizes, so it must come after the loops. For native_result() it is 24 + 1017
  // + 204 + 18 + 2 = 1265.
  caps.query_count = static_cast<uint32_t>(caps.device_types.size() + caps.device_formats.size() +
                                           caps.multisample_types.size() +
                                           caps.depth_stencil_matches.size() + 2);
}

DiscoveryAdapterRecord available_adapter(uint32_t index, const std::vector<uint32_t>& mode_formats) {
  DiscoveryAdapterRecord adapter;
  adapter.index = index;
  // The offset of 100 keeps the two identifiers of one adapter different, so mixing them up is
  // visible.
  adapter.identifiers = {sample_identifier(index), sample_identifier(index + 100)};
  adapter.identifier_results = {0, 0};
  adapter.display_mode = {2560, 1440, 144, kFormatX8R8G8B8};
  adapter.display_mode_result = 0;
  adapter.monitor_result = 0;
  adapter.monitor_name = L"\\\\.\\DISPLAY" + std::to_wstring(index + 1);
  adapter.caps_result = 0;
  uint32_t number = 0;
  for (const uint32_t format : mode_formats) {
    // Size grows with the number: mode 0 is 640x480 and mode 3 is 1120x840.
    adapter.modes.push_back({number, 0, {640 + number * 160, 480 + number * 120, 60, format}});
    ++number;
  }
  // A mode the driver refused, and one whose format no adapter scans out.
  adapter.modes.push_back({number, kNotAvailable, {}});
  ++number;
  // Succeeds but has a depth format, so it stays in the mode list and is left out of
  // display_modes.
  adapter.modes.push_back({number, 0, {800, 600, 0, kFormatD16}});
  adapter.capabilities.caps = sample_caps(index);
  adapter.capabilities.available = true;
  // Comes last because it reads the modes and the display mode set above.
  fill_capability_queries(adapter);
  return adapter;
}

// Modes and maps stay empty, yet the query count is 1, not 0. The two identifier results differ so
// that exchanging them would be noticed.
DiscoveryAdapterRecord failed_adapter(uint32_t index) {
  DiscoveryAdapterRecord adapter;
  adapter.index = index;
  adapter.identifier_results = {kResultFail, kNotAvailable};
  adapter.display_mode_result = kNotAvailable;
  adapter.monitor_result = static_cast<int32_t>(0x80070490u);
  adapter.caps_result = kNotAvailable;
  adapter.capabilities.query_count = 1;
  return adapter;
}

// Only some of the enumerated modes are listed. With `listed` at 3 the numbers are 1, 4 and 7 out
// of a mode_count of 10; with 0 the list is empty while mode_count is 1.
DiscoveryDisplayEntry usable_display(const std::wstring& name, uint32_t listed) {
  DiscoveryDisplayEntry entry;
  entry.present = true;
  entry.device_name = name;
  entry.current_result = 0;
  entry.current_error = 0;
  entry.current = listed_mode(-1, 1920, 1080);
  entry.current.position_x = 0;
  entry.modes_result = 0;
  entry.modes_error = 259;
  entry.mode_count = listed * 3 + 1;
  for (uint32_t i = 0; i < listed; ++i) {
    entry.modes.push_back(listed_mode(static_cast<int32_t>(i * 3 + 1), 640 + i, 480 + i));
  }
  return entry;
}

Catalog native_result() {
  Catalog record = native_request();
  record.outcome = kOutcomeAvailable;
  record.stage = kStageComplete;
  record.error = 0;
  // The repeated format checks that modes are kept one by one while capability queries are made
  // once per distinct format.
  DiscoveryAdapterRecord first =
      available_adapter(0, {kFormatX8R8G8B8, kFormatR5G6B5, kFormatA8R8G8B8, kFormatR5G6B5});
  first.monitor_name = text_of_length(L"\\\\.\\DISPLAY1", 63);
  record.adapters.push_back(std::move(first));
  record.adapters.push_back(failed_adapter(1));
  return record;
}

Catalog vulkan_result() {
  Catalog record = vulkan_request();
  record.outcome = kOutcomeAvailable;
  record.stage = kStageComplete;
  record.error = 0;
  record.gpus.push_back({text_of_length(L"llvmpipe (LLVM 15.0.6, 256 bits) ", 64), gpu_identifier(1)});
  record.gpus.push_back({text_of_length(L"Discrete adapter ", 255), gpu_identifier(2)});
  // Index of the second GPU, whose identifier is the one the request prefers.
  record.selected_gpu = 1;
  record.vulkan_available = true;
  record.vulkan_caps = sample_caps(0);
  // Negative zero equals positive zero as a float but differs in its bits, so a lost sign shows
  // only when encoded bytes are compared.
  record.vulkan_caps.max_pixel_shader_value = -0.0f;
  record.vulkan_formats = {{kFormatA8R8G8B8, true}, {kFormatX8R8G8B8, true}, {kFormatV8U8, false},
                           {kFormatDxt1, true},     {kFormatDxt3, false},    {kFormatDxt5, true}};
  record.vulkan_sample_counts = {
      {kFormatA8R8G8B8, 0x15}, {kFormatX8R8G8B8, 0x1F}, {kFormatD24S8, 0x5}, {kFormatD16, 1}};
  record.vulkan_depth16 = false;
  record.vulkan_depth24s8 = true;
  // The selected display answers the request in other letter case.
  record.selected_display =
      usable_display(std::wstring(L"\\\\.\\DISPLAY2-") + wchar_t(0xD83D) + wchar_t(0xDDA5), 3);
  // The two results keep their defaults; only the error codes are set, and no modes are listed.
  DiscoveryDisplayEntry unreadable;
  unreadable.present = true;
  unreadable.device_name = text_of_length(L"\\\\.\\DISPLAY3", 63);
  unreadable.current_error = 1168;
  unreadable.modes_error = 1168;
  record.displays.push_back(std::move(unreadable));
  record.displays.push_back(usable_display(L"\\\\.\\DISPLAY4", 0));
  return record;
}

// Bytes are widened before shifting: left as int after promotion, a top byte of 0x80 or more would
// be shifted into the sign bit.
uint32_t get_u32(const Bytes& block, size_t offset) {
  if (offset + 4 > block.size()) throw std::out_of_range("get_u32 past the block");
  return static_cast<uint32_t>(block[offset]) | static_cast<uint32_t>(block[offset + 1]) << 8 |
         static_cast<uint32_t>(block[offset + 2]) << 16 | static_cast<uint32_t>(block[offset + 3]) << 24;
}

// Overwrites in place and never grows the block; a word that does not fit throws.
void put_u32(Bytes& block, size_t offset, uint32_t value) {
  if (offset + 4 > block.size()) throw std::out_of_range("put_u32 past the block");
  for (size_t i = 0; i < 4; ++i) block[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void fix_length(Bytes& block) { put_u32(block, 8, static_cast<uint32_t>(block.size())); }

// The existing count word must still describe the old text, since it decides how many bytes are
// removed. The new count is written as given and may disagree with `units`; no terminator is
// added, so the caller supplies one.
void replace_text(Bytes& block, size_t offset, uint32_t count, const std::u16string& units) {
  const uint32_t old_count = get_u32(block, offset);
  const size_t old_size = 4 + 2 * static_cast<size_t>(old_count);
  Bytes encoded(4);
  put_u32(encoded, 0, count);
  for (const char16_t unit : units) {
    encoded.push_back(static_cast<uint8_t>(unit));
    encoded.push_back(static_cast<uint8_t>(unit >> 8));
  }
  block.erase(block.begin() + static_cast<std::ptrdiff_t>(offset),
              block.begin() + static_cast<std::ptrdiff_t>(offset + old_size));
  block.insert(block.begin() + static_cast<std::ptrdiff_t>(offset), encoded.begin(), encoded.end());
  // The block may have grown or shrunk, so the length word is updated to keep the framing from
  // being refused first.
  fix_length(block);
}

}  // namespace vorla::startup::discovery::testing
