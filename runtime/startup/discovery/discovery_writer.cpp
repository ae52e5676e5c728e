/*
 * Turns a discovery record into one contiguous block of little-endian bytes. The record is
 * validated first, so the helpers write their fields without checking them again; then the header,
 * the two request strings, the adapters, the GPUs, the Vulkan section if there is one, and the
 * displays are appended in that fixed order. All of them share one BlockWriter, which tracks the
 * size limit and fills in the block length last. The field order in each helper is the format
 * itself, so changing it changes what a reader must expect.
 */
#include <cstring>
#include <new>
#include <string>

#include "runtime/startup/discovery/discovery_codec.h"
#include "runtime/startup/discovery/discovery_validation.h"
#include "runtime/startup/discovery/discovery_wire.h"

namespace vorla::startup::discovery {
namespace {

// Appends little-endian words. An append that would pass the block limit is
// dropped and marks the whole encoding as too large; the rest still runs so
// the caller gets one answer at the end.
class BlockWriter {
 public:
  BlockWriter() { bytes_.reserve(wire::kInitialReservation); }

  void bytes(const void* data, size_t count) {
    // bytes_ never grows beyond the limit, so the subtraction cannot wrap, and comparing this way
    // avoids an overflow that adding count could cause. Later, smaller appends may still fit after
    // a dropped one, so the content is meaningless once ok() is false.
    if (count > wire::kMaxBlockSize - bytes_.size()) {
      ok_ = false;
      return;
    }
    const auto* first = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), first, first + count);
  }

  void u32(uint32_t value) {
    const uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    bytes(le, sizeof(le));
  }
  void i32(int32_t value) { u32(static_cast<uint32_t>(value)); }
  void boolean(bool value) { u32(value ? 1 : 0); }
  void u64(uint64_t value) {
    u32(static_cast<uint32_t>(value));
    u32(static_cast<uint32_t>(value >> 32));
  }
  void f32(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    u32(bits);
  }

  // The stored length counts the closing NUL: "ab" becomes 3, then three units, 10 bytes in all,
  // and an empty string takes 6. Narrowing to 16 bits loses nothing because validation refuses
  // larger units. No padding follows, so later words may be unaligned.
  void text(const std::wstring& value) {
    u32(static_cast<uint32_t>(value.size() + 1));
    for (const wchar_t unit : value) u16(static_cast<uint16_t>(unit));
    u16(0);
  }

  bool ok() const { return ok_; }

  // Overwrites the zero that write_header left at kLengthOffset, so the header must have been
  // written. The length covers the whole block, header included. The reference points into this
  // writer and must be used before the writer goes away.
  std::vector<uint8_t>& finish() {
    const uint32_t length = static_cast<uint32_t>(bytes_.size());
    for (size_t i = 0; i < 4; ++i) {
      bytes_[wire::kLengthOffset + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    return bytes_;
  }

 private:
  void u16(uint16_t value) {
    const uint8_t le[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    bytes(le, sizeof(le));
  }

  std::vector<uint8_t> bytes_;
  bool ok_ = true;
};

void write_caps(BlockWriter& w, const Caps8& caps) {
  // Walk the members as words; the floats travel as their bit patterns.
  uint32_t words[kCaps8Words];
  std::memcpy(words, &caps, sizeof(words));
  for (const uint32_t word : words) w.u32(word);
}

void write_identifier(BlockWriter& w, const AdapterIdentifier8& id) {
  w.bytes(id.driver, sizeof(id.driver));
  w.bytes(id.description, sizeof(id.description));
  w.u64(id.driver_version);
  w.u32(id.vendor_id);
  w.u32(id.device_id);
  w.u32(id.sub_sys_id);
  w.u32(id.revision);
  w.u32(id.device_identifier.data1);
  // Packs two 16-bit halves into one word, giving the same bytes as writing them in turn: 0x1234
  // and 0xABCD become 34 12 CD AB.
  w.u32(static_cast<uint32_t>(id.device_identifier.data2) |
        static_cast<uint32_t>(id.device_identifier.data3) << 16);
  w.bytes(id.device_identifier.data4, sizeof(id.device_identifier.data4));
  w.u32(id.whql_level);
  // Fills the record up to kIdentifierSize: 1068 bytes of fields plus these 4 make 1072.
  w.u32(0);
}

void write_mode(BlockWriter& w, const DisplayMode8& mode) {
  w.u32(mode.width);
  w.u32(mode.height);
  w.u32(mode.refresh_rate);
  w.u32(mode.format);
}

void write_display_mode(BlockWriter& w, const DiscoveryDisplayMode& mode) {
  w.i32(mode.number);
  w.u32(mode.width);
  w.u32(mode.height);
  w.u32(mode.bits_per_pixel);
  w.u32(mode.frequency);
  w.u32(mode.orientation);
  w.u32(mode.flags);
  w.u32(mode.fixed_output);
  w.u32(mode.fields);
  w.i32(mode.position_x);
  w.i32(mode.position_y);
}

// The map is walked in key order, so equal maps give equal bytes whatever order the queries ran
// in. An entry is its key words and the result: 16 bytes for a Key3, 20 for a Key4.
template <typename Key>
void write_key_map(BlockWriter& w, const std::map<Key, int32_t>& map) {
  w.u32(static_cast<uint32_t>(map.size()));
  for (const auto& [key, value] : map) {
    for (const uint32_t word : key) w.u32(word);
    w.i32(value);
  }
}

// capabilities.display_modes is not written: validation has shown it to be the successful
// display-format entries of `modes`, so it can be rebuilt from them.
void write_adapter(BlockWriter& w, const DiscoveryAdapterRecord& adapter) {
  w.u32(adapter.index);
  for (size_t i = 0; i < adapter.identifiers.size(); ++i) {
    w.i32(adapter.identifier_results[i]);
    write_identifier(w, adapter.identifiers[i]);
  }
  w.i32(adapter.display_mode_result);
  write_mode(w, adapter.display_mode);
  w.i32(adapter.monitor_result);
  w.text(adapter.monitor_name);
  w.i32(adapter.caps_result);
  const AdapterCapabilities& caps = adapter.capabilities;
  w.boolean(caps.available);
  w.u32(caps.query_count);
  write_caps(w, caps.caps);
  w.u32(static_cast<uint32_t>(adapter.modes.size()));
  for (const DiscoveryModeEntry& entry : adapter.modes) {
    w.u32(entry.index);
    w.i32(entry.result);
    write_mode(w, entry.mode);
  }
  write_key_map(w, caps.device_types);
  write_key_map(w, caps.device_formats);
  write_key_map(w, caps.multisample_types);
  write_key_map(w, caps.depth_stencil_matches);
}

void write_vulkan_section(BlockWriter& w, const Catalog& record) {
  w.boolean(record.vulkan_available);
  write_caps(w, record.vulkan_caps);
  w.boolean(record.vulkan_depth16);
  w.boolean(record.vulkan_depth24s8);
  w.u32(static_cast<uint32_t>(record.vulkan_formats.size()));
  for (const auto& [format, supported] : record.vulkan_formats) {
    w.u32(format);
    w.boolean(supported);
  }
  w.u32(static_cast<uint32_t>(record.vulkan_sample_counts.size()));
  for (const auto& [format, mask] : record.vulkan_sample_counts) {
    w.u32(format);
    w.u32(mask);
  }
}

void write_display_entry(BlockWriter& w, const DiscoveryDisplayEntry& entry) {
  w.boolean(entry.present);
  // An absent display is a single zero word; validation has already required its name and mode
  // list to be empty.
  if (!entry.present) return;
  w.text(entry.device_name);
  w.i32(entry.current_result);
  w.u32(entry.current_error);
  write_display_mode(w, entry.current);
  w.i32(entry.modes_result);
  w.u32(entry.modes_error);
  w.u32(entry.mode_count);
  w.u32(static_cast<uint32_t>(entry.modes.size()));
  for (const DiscoveryDisplayMode& mode : entry.modes) write_display_mode(w, mode);
}

// The fields add up to the 72 bytes of kHeaderSize, the two closing zero words included.
void write_header(BlockWriter& w, const Catalog& record) {
  w.bytes(wire::kMagic, sizeof(wire::kMagic));
  w.u32(wire::kVersion);
  w.u32(0);  // length, stored once the body is written
  w.u32(wire::kLayoutWord);
  w.u32(record.backend);
  w.u32(record.sdk_version);
  w.u32(record.options);
  w.u32(record.outcome);
  w.u64(record.generation);
  w.u32(record.stage);
  w.i32(record.error);
  w.u32(static_cast<uint32_t>(record.adapters.size()));
  w.u32(static_cast<uint32_t>(record.gpus.size()));
  w.i32(record.selected_gpu);
  w.boolean(record.backend == kBackendVulkan);
  w.u32(0);
  w.u32(0);
}

}  // namespace

// `out` is replaced only by the swap at the end; on a refused record, an oversized block or an
// exception it keeps its old content. The writer is created inside the try because its constructor
// already allocates.
uint32_t write_discovery_result(const Catalog& record, std::vector<uint8_t>& out) noexcept {
  if (const uint32_t code = validate_discovery_result(record)) return code;
  try {
    BlockWriter w;
    write_header(w, record);
    w.text(record.display_name);
    w.text(record.gpu_preference);
    for (const DiscoveryAdapterRecord& adapter : record.adapters) write_adapter(w, adapter);
    for (const DiscoveryGpuRecord& gpu : record.gpus) {
      w.text(gpu.name);
      w.text(gpu.identifier);
    }
    if (record.backend == kBackendVulkan) write_vulkan_section(w, record);
    write_display_entry(w, record.selected_display);
    w.u32(static_cast<uint32_t>(record.displays.size()));
    for (const DiscoveryDisplayEntry& display : record.displays) write_display_entry(w, display);
    if (!w.ok()) return kDiscoveryOutOfRange;
    out.swap(w.finish());
    return kDiscoveryAccepted;
  } catch (...) {
    return kDiscoveryException;
  }
}

}  // namespace vorla::startup::discovery
