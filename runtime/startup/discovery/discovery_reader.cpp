/*
 * Turns a discovery block into a Catalog in one forward pass over its bytes. A single BlockReader
 * holds the cursor and the first failure code, and the helper functions pull fields from it in
 * block order, so reordering two reads changes the format. The decoder checks the header, then
 * compares the request part with the caller's, and only then parses adapters, GPUs, the Vulkan
 * section and displays. Failure travels two ways, through the reader's sticky status and through
 * returned codes, and callers must honour both. The finished record must pass the full validation
 * before it replaces the caller's.
 */
#include <cstring>
#include <string>
#include <utility>

#include "runtime/startup/discovery/discovery_codec.h"
#include "runtime/startup/discovery/discovery_validation.h"
#include "runtime/startup/discovery/discovery_wire.h"

namespace vorla::startup::discovery {
namespace {

// A cursor over untrusted bytes. The first failure sticks: later reads still
// return harmless values (0, empty) so parsing code needs no check after each
// field, and the caller sees the code of the first thing that went wrong.
class BlockReader {
 public:
  BlockReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint32_t status() const { return status_; }
  bool failed() const { return status_ != kDiscoveryAccepted; }
  size_t remaining() const { return size_ - position_; }
  // Keeps only the first code, so a follow-up error caused by zeros from a short read can't hide
  // the original one.
  void fail(uint32_t code) {
    if (status_ == kDiscoveryAccepted) status_ = code;
  }

  bool bytes(void* target, size_t count) {
    // Comparing with what is left, instead of adding count to the position, cannot overflow. A
    // refused read zeroes the target and leaves the cursor in place, so a shorter read after it
    // may still succeed; only the status tells whether a value is real.
    if (count > remaining()) {
      fail(kDiscoveryOutOfRange);
      std::memset(target, 0, count);
      return false;
    }
    std::memcpy(target, data_ + position_, count);
    position_ += count;
    return true;
  }

  uint32_t u32() {
    uint8_t le[4];
    if (!bytes(le, sizeof(le))) return 0;
    // Each byte is widened to unsigned before its shift, because a promoted int shifted by 24
    // could reach the sign bit.
    return static_cast<uint32_t>(le[0]) | static_cast<uint32_t>(le[1]) << 8 |
           static_cast<uint32_t>(le[2]) << 16 | static_cast<uint32_t>(le[3]) << 24;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64() {
    // The low word needs its own statement: the operands of | have no fixed evaluation order, so
    // two reads in one expression could swap the halves.
    const uint64_t low = u32();
    return low | static_cast<uint64_t>(u32()) << 32;
  }
  bool boolean() {
    const uint32_t word = u32();
    if (word > 1) fail(kDiscoveryInconsistent);
    return word != 0;
  }

  std::wstring text(size_t limit) {
    const uint32_t count = u32();
    if (failed()) return {};
    // The count includes the terminator, so an empty string is 1 and a limit of 63 admits 1 to 64.
    // Halving the remaining bytes checks that all 16-bit units are present without multiplying the
    // count; "abc" needs a count of 4 and 8 bytes.
    if (count < 1 || count > limit + 1 || remaining() / 2 < count) {
      fail(kDiscoveryBadString);
      return {};
    }
    std::wstring value(count - 1, L'\0');
    // Writing i + 1 < count stops before the terminator, which is read separately and must be
    // zero.
    for (size_t i = 0; i + 1 < count; ++i) value[i] = static_cast<wchar_t>(u16());
    const uint16_t terminator = u16();
    if (terminator != 0 || !is_valid_wide_text(value, limit)) {
      fail(kDiscoveryBadString);
      return {};
    }
    return value;
  }

 private:
  uint16_t u16() {
    uint8_t le[2];
    if (!bytes(le, sizeof(le))) return 0;
    return static_cast<uint16_t>(le[0] | le[1] << 8);
  }

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  uint32_t status_ = kDiscoveryAccepted;
};

// A count that a list of `entry_size`-byte entries announces: refused above
// `limit` and above what the rest of the block could hold, so no allocation
// can be larger than the block itself.
bool count_fits(const BlockReader& r, uint32_t count, size_t limit, size_t entry_size) {
  // Dividing avoids an overflowing product: with 100 bytes left and 16-byte entries, 6 fit and 7
  // are refused.
  return count <= limit && count <= r.remaining() / entry_size;
}

Caps8 read_caps(BlockReader& r) {
  // Goes through integer words so that the float members keep their exact bit patterns, NaNs
  // included; nothing is judged here.
  uint32_t words[kCaps8Words];
  for (uint32_t& word : words) word = r.u32();
  Caps8 caps;
  std::memcpy(&caps, words, sizeof(caps));
  return caps;
}

// Consumes 1072 bytes, the size of the record in memory, with its four bytes of tail padding sent
// as an explicit word.
AdapterIdentifier8 read_identifier(BlockReader& r) {
  AdapterIdentifier8 id{};
  r.bytes(id.driver, sizeof(id.driver));
  r.bytes(id.description, sizeof(id.description));
  id.driver_version = r.u64();
  id.vendor_id = r.u32();
  id.device_id = r.u32();
  id.sub_sys_id = r.u32();
  id.revision = r.u32();
  id.device_identifier.data1 = r.u32();
  // Two 16-bit members share one word, the first in the low half: 0x56781234 gives data2 0x1234
  // and data3 0x5678.
  const uint32_t data23 = r.u32();
  id.device_identifier.data2 = static_cast<uint16_t>(data23);
  id.device_identifier.data3 = static_cast<uint16_t>(data23 >> 16);
  r.bytes(id.device_identifier.data4, sizeof(id.device_identifier.data4));
  id.whql_level = r.u32();
  // The padding word must be zero, so it can't carry unnoticed data.
  if (r.u32() != 0) r.fail(kDiscoveryBadLayout);
  return id;
}

DisplayMode8 read_mode(BlockReader& r) {
  DisplayMode8 mode;
  mode.width = r.u32();
  mode.height = r.u32();
  mode.refresh_rate = r.u32();
  mode.format = r.u32();
  return mode;
}

DiscoveryDisplayMode read_display_mode(BlockReader& r) {
  DiscoveryDisplayMode mode;
  mode.number = r.i32();
  mode.width = r.u32();
  mode.height = r.u32();
  mode.bits_per_pixel = r.u32();
  mode.frequency = r.u32();
  mode.orientation = r.u32();
  mode.flags = r.u32();
  mode.fixed_output = r.u32();
  mode.fields = r.u32();
  mode.position_x = r.i32();
  mode.position_y = r.i32();
  return mode;
}

template <typename Key>
void read_key_map(BlockReader& r, std::map<Key, int32_t>& map, uint32_t limit) {
  // The key's words plus one result word: 16 bytes for a Key3, 20 for a Key4.
  constexpr size_t entry_size = (std::tuple_size_v<Key> + 1) * 4;
  const uint32_t count = r.u32();
  if (r.failed()) return;
  if (!count_fits(r, count, limit, entry_size)) {
    r.fail(kDiscoveryOutOfRange);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    Key key;
    for (uint32_t& word : key) word = r.u32();
    const int32_t value = r.i32();
    // Checked before the order test, so zeros from a truncated entry are neither inserted nor
    // compared.
    if (r.failed()) return;
    // Strictly ascending keys mean the map holds every entry the block named.
    if (!map.empty() && !(map.rbegin()->first < key)) {
      r.fail(kDiscoveryBadOrder);
      return;
    }
    // Each accepted key is greater than all before it, so the end is the right hint and insertion
    // takes amortized constant time.
    map.emplace_hint(map.end(), key, value);
  }
}

// Adapter fields up to its mode list; the maps follow.
uint32_t read_adapter(BlockReader& r, DiscoveryAdapterRecord& adapter) {
  adapter.index = r.u32();
  for (size_t i = 0; i < adapter.identifiers.size(); ++i) {
    adapter.identifier_results[i] = r.i32();
    adapter.identifiers[i] = read_identifier(r);
  }
  adapter.display_mode_result = r.i32();
  adapter.display_mode = read_mode(r);
  adapter.monitor_result = r.i32();
  adapter.monitor_name = r.text(kMaxDisplayNameLength);
  adapter.caps_result = r.i32();
  AdapterCapabilities& caps = adapter.capabilities;
  caps.available = r.boolean();
  caps.query_count = r.u32();
  caps.caps = read_caps(r);
  const uint32_t mode_count = r.u32();
  if (r.failed()) return r.status();
  // Returned without marking the reader, so the caller must use this function's return value and
  // not the reader's status.
  if (!count_fits(r, mode_count, kMaxModes, wire::kModeEntrySize)) return kDiscoveryOutOfRange;
  adapter.modes.reserve(mode_count);
  for (uint32_t i = 0; i < mode_count; ++i) {
    DiscoveryModeEntry entry;
    entry.index = r.u32();
    entry.result = r.i32();
    entry.mode = read_mode(r);
    if (r.failed()) return r.status();
    // Rebuilds the derived list: a successful entry with format 22 goes into both lists, one with
    // format 80 only into the adapter's modes.
    if (entry.result >= 0 && is_display_format(entry.mode.format)) {
      caps.display_modes.push_back(entry.mode);
    }
    adapter.modes.push_back(entry);
  }
  // The block's map order differs from the member order in AdapterCapabilities. After a failure
  // the remaining calls return before inserting anything, so one status check at the end is
  // enough.
  read_key_map(r, caps.device_types, wire::kMaxDeviceTypes);
  read_key_map(r, caps.device_formats, wire::kMaxDeviceFormats);
  read_key_map(r, caps.multisample_types, wire::kMaxMultisampleTypes);
  read_key_map(r, caps.depth_stencil_matches, wire::kMaxDepthStencilMatches);
  return r.status();
}

uint32_t read_vulkan_section(BlockReader& r, Catalog& record) {
  record.vulkan_available = r.boolean();
  record.vulkan_caps = read_caps(r);
  record.vulkan_depth16 = r.boolean();
  record.vulkan_depth24s8 = r.boolean();

  const uint32_t format_count = r.u32();
  if (r.failed()) return r.status();
  // The limit is tiny, so no check against the remaining bytes is needed; a short block ends the
  // loop through the reader's status.
  if (format_count > kMaxVulkanFormats) return kDiscoveryOutOfRange;
  for (uint32_t i = 0; i < format_count && !r.failed(); ++i) {
    const uint32_t format = r.u32();
    const bool supported = r.boolean();
    if (r.failed()) break;
    // Equal keys are refused as well: after format 75, another 75 or a 60 is a bad order, while 80
    // is accepted.
    if (!record.vulkan_formats.empty() && record.vulkan_formats.rbegin()->first >= format) {
      return kDiscoveryBadOrder;
    }
    record.vulkan_formats.emplace_hint(record.vulkan_formats.end(), format, supported);
  }
  const uint32_t sample_count = r.u32();
  if (r.failed()) return r.status();
  if (sample_count > kMaxVulkanSampleCounts) return kDiscoveryOutOfRange;
  for (uint32_t i = 0; i < sample_count && !r.failed(); ++i) {
    const uint32_t format = r.u32();
    const uint32_t mask = r.u32();
    if (r.failed()) break;
    if (!record.vulkan_sample_counts.empty() &&
        record.vulkan_sample_counts.rbegin()->first >= format) {
      return kDiscoveryBadOrder;
    }
    record.vulkan_sample_counts.emplace_hint(record.vulkan_sample_counts.end(), format, mask);
  }
  return r.status();
}

DiscoveryDisplayEntry read_display_entry(BlockReader& r) {
  DiscoveryDisplayEntry entry;
  entry.present = r.boolean();
  // An absent display is this single word and nothing more, and yields the default entry.
  if (!entry.present || r.failed()) return DiscoveryDisplayEntry{};
  entry.device_name = r.text(kMaxDisplayNameLength);
  entry.current_result = r.i32();
  entry.current_error = r.u32();
  entry.current = read_display_mode(r);
  entry.modes_result = r.i32();
  entry.modes_error = r.u32();
  // This total covers modes of every depth, while the next word counts only the modes that follow
  // in the block.
  entry.mode_count = r.u32();
  const uint32_t listed = r.u32();
  if (r.failed()) return entry;
  if (!count_fits(r, listed, kMaxModes, wire::kDisplayModeSize)) {
    r.fail(kDiscoveryOutOfRange);
    return entry;
  }
  entry.modes.reserve(listed);
  for (uint32_t i = 0; i < listed && !r.failed(); ++i) {
    entry.modes.push_back(read_display_mode(r));
  }
  return entry;
}

bool same_request(const Catalog& a, const Catalog& b) {
  return a.backend == b.backend && a.generation == b.generation &&
         a.sdk_version == b.sdk_version && a.options == b.options &&
         a.display_name == b.display_name && a.gpu_preference == b.gpu_preference;
}

uint32_t decode(const uint8_t* data, size_t size, const Catalog& expected, Catalog& record) {
  if (!validate_discovery_input(expected)) return kDiscoveryBadRequest;
  // Rejects a null pointer and impossible sizes before the reader touches any byte.
  if (data == nullptr || size < wire::kHeaderSize || size > wire::kMaxBlockSize) {
    return kDiscoveryOutOfRange;
  }
  BlockReader r(data, size);
  uint8_t magic[4];
  r.bytes(magic, sizeof(magic));
  const uint32_t version = r.u32();
  const uint32_t length = r.u32();
  // The stored length must equal the size of the whole block, header included.
  if (std::memcmp(magic, wire::kMagic, sizeof(magic)) != 0 || version != wire::kVersion ||
      length != size) {
    return kDiscoveryBadFraming;
  }
  if (r.u32() != wire::kLayoutWord) return kDiscoveryBadLayout;

  record.backend = r.u32();
  record.sdk_version = r.u32();
  record.options = r.u32();
  record.outcome = r.u32();
  record.generation = r.u64();
  record.stage = r.u32();
  record.error = r.i32();
  const uint32_t adapter_count = r.u32();
  const uint32_t gpu_count = r.u32();
  record.selected_gpu = r.i32();
  const bool vulkan_section = r.boolean();
  if (r.u32() != 0 || r.u32() != 0) return kDiscoveryBadLayout;
  // The section flag must agree with the backend, so a Vulkan answer can't omit its section and a
  // native one can't bring it.
  if (adapter_count > kMaxAdapters || gpu_count > kMaxGpus ||
      vulkan_section != (record.backend == kBackendVulkan)) {
    return kDiscoveryOutOfRange;
  }

  record.display_name = r.text(kMaxDisplayNameLength);
  record.gpu_preference = r.text(kMaxGpuPreferenceLength);
  if (r.failed()) return r.status();
  // Compared before any list is parsed, so an answer to another request costs no further work.
  if (!same_request(record, expected)) return kDiscoveryRequestMismatch;

  record.adapters.reserve(adapter_count);
  for (uint32_t i = 0; i < adapter_count; ++i) {
    DiscoveryAdapterRecord& adapter = record.adapters.emplace_back();
    if (const uint32_t code = read_adapter(r, adapter)) return code;
  }
  record.gpus.reserve(gpu_count);
  for (uint32_t i = 0; i < gpu_count && !r.failed(); ++i) {
    DiscoveryGpuRecord& gpu = record.gpus.emplace_back();
    gpu.name = r.text(kMaxGpuNameLength);
    gpu.identifier = r.text(kGpuIdentifierLength);
  }
  if (vulkan_section && !r.failed()) {
    if (const uint32_t code = read_vulkan_section(r, record)) return code;
  }

  if (!r.failed()) record.selected_display = read_display_entry(r);
  const uint32_t display_count = r.u32();
  if (r.failed()) return r.status();
  // An entry takes at least its four-byte presence word, which bounds the count by the bytes left.
  if (display_count > kMaxOtherDisplays || display_count > r.remaining() / 4) {
    return kDiscoveryOutOfRange;
  }
  record.displays.reserve(display_count);
  for (uint32_t i = 0; i < display_count && !r.failed(); ++i) {
    record.displays.push_back(read_display_entry(r));
  }
  if (r.failed()) return r.status();
  // Bytes left after the last display are a framing error, even though every field decoded.
  if (r.remaining() != 0) return kDiscoveryBadFraming;

  // Parsing has checked only the form and some ordering; rules that span fields are left to this
  // validation, whose code becomes the result.
  return validate_discovery_result(record);
}

}  // namespace

uint32_t read_discovery_result(const uint8_t* data, size_t size, const Catalog& expected,
                               Catalog& out) noexcept {
  try {
    // Decoding fills a local record, so an early return or an exception leaves the caller's
    // catalog as it was.
    Catalog record;
    if (const uint32_t code = decode(data, size, expected, record)) return code;
    out = std::move(record);
    return kDiscoveryAccepted;
  } catch (...) {
    return kDiscoveryException;
  }
}

}  // namespace vorla::startup::discovery
