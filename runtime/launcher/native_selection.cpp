// Resolution of the launcher's selection in the engine's own driver
// inventory: which Direct3D driver drives the chosen adapter, the Direct3D
// CPU driver, the best acceleration level, and whether the chosen mode and
// sample count are offered. Every word is read through the guarded reader.

#include <cstring>

#include "runtime/core/log.h"
#include "runtime/launcher/game_application_layout.h"
#include "runtime/launcher/native_handoff_state.h"

namespace vorla::launcher {
namespace {

// Bounds the three list walks below. Item 257 ends a walk and leaves the count at 257, which the
// check after the loop refuses, so a list that links back to itself cannot hang the launcher.
constexpr size_t kLongestList = 256;

// Words of the game's engine objects.
constexpr uint32_t kOwnerDeviceOffset = 8;
constexpr uint32_t kDriverAdapterOffset = 0xFC;
constexpr uint32_t kDriverItemOffset = 120;
// The text field is 16 bytes long, from 124 up to the size word at 140. A capacity of 15 therefore
// still means inline text with its terminator; from 16 on, the first word of the field is an
// address.
constexpr uint32_t kDriverNameText = 124;      // inline text, or a pointer to it
constexpr uint32_t kDriverNameSize = 140;
constexpr uint32_t kDriverNameCapacity = 144;
constexpr uint32_t kInlineNameCapacity = 16;   // below it the text is inline
constexpr uint32_t kLongestDriverName = 4096;
constexpr uint32_t kLevelNumberOffset = 4;
constexpr uint32_t kLevelDescriptorOffset = 0x24;
constexpr uint32_t kCapabilityAOffset = 110;
constexpr uint32_t kCapabilityBOffset = 109;
constexpr uint32_t kModeListStart = 320;
constexpr uint32_t kModeListEnd = 324;
constexpr uint32_t kModeSize = 183;
constexpr uint32_t kLongestModeList = 0xB70B7;  // exclusive: at most 4096 modes
constexpr uint32_t kModeWidth = 0x44;
constexpr uint32_t kModeHeight = 0x48;
constexpr uint32_t kModeBits = 0x58;
constexpr uint32_t kModeSamplesStart = 8;
constexpr uint32_t kModeSamplesEnd = 12;
constexpr uint32_t kMostSampleEntries = 32;

static_assert(kLongestModeList == 4097 * kModeSize);

bool refuse(std::string& reason, const char* text) { return set_handoff_failure(reason, text); }

// The engine's narrow string: inline text while it is short, else a pointer.
bool valid_driver_name(uintptr_t driver) {
  GameWord size = 0;
  GameWord capacity = 0;
  if (!read_game_word(driver + kDriverNameSize, size) || !read_game_word(driver + kDriverNameCapacity, capacity))
    return false;
  // The upper bound has to hold before the read below, which copies size + 1 bytes into a buffer
  // of 4097.
  if (size < 1 || size > kLongestDriverName || capacity < size) return false;
  uintptr_t text = driver + kDriverNameText;
  if (capacity >= kInlineNameCapacity) {
    GameWord pointer = 0;
    if (!read_game_word(text, pointer)) return false;
    text = pointer;
  }
  char bytes[kLongestDriverName + 1];
  if (!read_game_bytes(text, bytes, size + 1)) return false;
  // The terminator must stand exactly at `size`: for size 3 four bytes are read, of which the last
  // must be zero and the first three must not be.
  return bytes[size] == '\0' && std::memchr(bytes, '\0', size) == nullptr;
}

// Walks on after a match, since a second driver of the same class and adapter makes the choice
// ambiguous and is refused. `taken` is meaningful only when the result is true.
bool find_driver(const EngineInterface& engine, uintptr_t device, uint32_t adapter, uintptr_t& taken,
                 std::string& reason) {
  size_t count = 0;
  taken = 0;
  for (uintptr_t driver = engine.first_driver(device); driver != 0; driver = engine.next_driver(device, driver)) {
    if (++count > kLongestList) break;
    GameWord class_table = 0;
    if (!read_game_word(driver, class_table)) return refuse(reason, "MP2 native driver list is unreadable.");
    // The adapter word is read only from entries whose first word is the resolved class table, so
    // an object of another class is not interpreted as a Direct3D driver.
    if (class_table != engine.driver_class_table) continue;
    GameWord driver_adapter = 0;
    if (!read_game_word(driver + kDriverAdapterOffset, driver_adapter))
      return refuse(reason, "MP2 native D3D adapter identity is unreadable.");
    if (driver_adapter != adapter) continue;
    if (taken != 0) return refuse(reason, "MP2 native frontend adapter is ambiguous.");
    taken = driver;
  }
  if (taken == 0 || count > kLongestList)
    return refuse(reason, "MP2 native selected frontend adapter was not found.");
  return true;
}

bool find_cpu_driver(const EngineInterface& engine, uintptr_t device, GameWord& id, std::string& reason) {
  size_t count = 0;
  bool found = false;
  for (uintptr_t cpu = engine.first_cpu_driver(device); cpu != 0; cpu = engine.next_cpu_driver(device, cpu)) {
    if (++count > kLongestList) break;
    GameWord words[3];
    if (!read_game_bytes(cpu, words, sizeof words))
      return refuse(reason, "MP2 native CPU-driver descriptor is unreadable.");
    // Compares the class table and two further words that must both be 1. The id handed back is
    // therefore 1 whenever the search succeeds.
    if (words[0] != engine.cpu_driver_class_table || words[1] != 1 || words[2] != 1) continue;
    if (found) return refuse(reason, "MP2 native D3D CPU-driver identity is ambiguous.");
    found = true;
    id = words[1];
  }
  if (!found || count > kLongestList) return refuse(reason, "MP2 native D3D CPU driver is unavailable.");
  return true;
}

// Keeps the highest level from 3 to 5 that has a descriptor. `level` starts at 0 and rises with
// each entry taken: numbers 3, 5, 4 end at 5, and of two equal numbers the first stays. An entry
// with a null descriptor is passed over even if its number is higher.
bool find_acceleration(const EngineInterface& engine, uintptr_t driver, GameWord& level,
                       uintptr_t& descriptor, std::string& reason) {
  size_t count = 0;
  level = 0;
  descriptor = 0;
  for (uintptr_t entry = engine.first_level(driver); entry != 0; entry = engine.next_level(driver, entry)) {
    if (++count > kLongestList) break;
    GameWord number = 0;
    GameWord entry_descriptor = 0;
    if (!read_game_word(entry + kLevelNumberOffset, number) ||
        !read_game_word(entry + kLevelDescriptorOffset, entry_descriptor))
      return refuse(reason, "MP2 native acceleration descriptor is unreadable.");
    if (number < 3 || number > 5 || entry_descriptor == 0 || number <= level) continue;
    level = number;
    descriptor = entry_descriptor;
  }
  if (descriptor == 0 || count > kLongestList)
    return refuse(reason, "MP2 native hardware acceleration is unavailable.");
  return true;
}

// The sample counts one matching mode offers, as a mask.
bool read_sample_mask(const NativeLauncherSelection& selection, uintptr_t mode, GameWord& mask,
                      std::string& reason) {
  GameWord start = 0;
  GameWord end = 0;
  if (!read_game_word(mode + kModeSamplesStart, start) || !read_game_word(mode + kModeSamplesEnd, end))
    return refuse(reason, "MP2 native sample inventory is unreadable.");
  const GameWord length = end - start;
  GameWord entries[kMostSampleEntries];
  // The order of the tests matters: the read comes last, once the length is known to fit the
  // 32-entry buffer. An empty list is valid and adds no bits.
  const bool valid = end >= start && length % 4 == 0 && length / 4 <= kMostSampleEntries &&
                     (length == 0 || (start != 0 && read_game_bytes(start, entries, length)));
  if (!valid) return refuse(reason, "MP2 native sample inventory is invalid.");
  const uint32_t count = length / 4;
  for (uint32_t i = 0; i < count; ++i) {
    // The range also keeps the shift below inside the 32-bit mask, whose highest used bit is 16.
    if (entries[i] < 1 || entries[i] > 16) {
      log_message(LogLevel::Error,
                  "MP2 native sample inventory refused: adapter=%u mode=%ux%ux%u index=%u raw=0x%08x "
                  "entries=%u selected_msaa=%u expected_engine_range=1..16",
                  selection.adapter, selection.width, selection.height, selection.bits_per_pixel, i,
                  entries[i], count, selection.samples);
      return refuse(reason, "MP2 native sample inventory is outside the admitted engine contract.");
    }
    // Adds to what the caller's mask already holds, so several matching modes combine. Entries 2
    // and 4 give 0x14.
    mask |= GameWord{1} << entries[i];
  }
  return true;
}

bool match_modes(const EngineInterface& engine, const NativeLauncherSelection& selection, uintptr_t descriptor,
                 NativeHandoffResolution& resolution, std::string& reason) {
  GameWord start = 0;
  GameWord end = 0;
  uint8_t capability_a = 0;
  uint8_t capability_b = 0;
  if (!read_game_byte(descriptor + kCapabilityAOffset, capability_a) ||
      !read_game_byte(descriptor + kCapabilityBOffset, capability_b) ||
      !read_game_word(descriptor + kModeListStart, start) || !read_game_word(descriptor + kModeListEnd, end))
    return refuse(reason, "MP2 native driver capabilities are unreadable.");
  resolution.capability_a = capability_a != 0 ? 1 : 0;
  resolution.capability_b = capability_b != 0 ? 1 : 0;
  const GameWord length = end - start;
  // The list must hold 1 to 4096 whole records: 366 bytes are two modes, 367 are refused.
  if (start == 0 || end < start || length == 0 || length % kModeSize != 0 || length >= kLongestModeList ||
      !memory_range_accessible(start, length, false))
    return refuse(reason, "MP2 native display-mode inventory is invalid.");

  bool matched = false;
  for (GameWord offset = 0; offset < length; offset += kModeSize) {
    const uintptr_t mode = start + offset;
    GameWord width = 0;
    GameWord height = 0;
    uint8_t bits = 0;
    if (!read_game_word(mode + kModeWidth, width) || !read_game_word(mode + kModeHeight, height) ||
        !read_game_byte(mode + kModeBits, bits))
      return refuse(reason, "MP2 native display mode is unreadable.");
    // A match does not end the loop: several records can share size and colour depth. Their sample
    // masks are united, and 32-bit texture support in one of them is enough.
    if (width != selection.width || height != selection.height || bits != selection.bits_per_pixel) continue;
    matched = true;
    if (!read_sample_mask(selection, mode, resolution.sample_mask, reason)) return false;
    if (!resolution.texture32 && engine.supports_32bit_textures(mode)) resolution.texture32 = 1;
  }
  // A selection of 0 samples needs no entry in the inventory. Otherwise its bit must be set: 4
  // samples test 0x10, which is present in 0x14.
  const bool samples_offered =
      selection.samples == 0 || (resolution.sample_mask & (GameWord{1} << selection.samples)) != 0;
  if (!matched || !samples_offered)
    return refuse(reason, "MP2 native selected mode or sample type is unavailable.");
  return true;
}

}  // namespace

// Each step feeds the next: the owner leads to the device, the device to both driver lists, the
// chosen driver to its levels, and the best level's descriptor to the modes. The functions in
// `state.engine` must be resolved beforehand. After a refusal `resolution` may be partly filled,
// so callers must go by the result.
bool resolve_native_selection(uintptr_t application, NativeHandoffResolution& resolution, std::string& reason) {
  const NativeHandoffState& state = handoff_state();
  const EngineInterface& engine = state.engine;
  GameWord dialog = 1;
  GameWord owner = 0;
  GameWord device = 0;
  if (application != state.application || !read_game_word(application + kLauncherDialogOffset, dialog) ||
      dialog != 0 || !read_game_word(application + kEngineOwnerOffset, owner) || owner == 0 ||
      !read_game_word(owner + kOwnerDeviceOffset, device) || device == 0)
    return refuse(reason,
                  "MP2 native launcher handoff: native engine owner is not ready or original dialog still exists.");
  // Cleared before filling, because the sample mask and the 32-bit texture flag only accumulate
  // and would otherwise keep bits of an earlier attempt.
  resolution = NativeHandoffResolution{};
  resolution.engine_owner = owner;

  uintptr_t driver = 0;
  if (!find_driver(engine, device, state.selection.adapter, driver, reason)) return false;
  resolution.driver_item = static_cast<GameWord>(driver + kDriverItemOffset);
  if (!valid_driver_name(driver))
    return refuse(reason, "MP2 native driver name is not a valid engine-owned string.");
  if (!find_cpu_driver(engine, device, resolution.cpu_driver_id, reason)) return false;
  uintptr_t descriptor = 0;
  if (!find_acceleration(engine, driver, resolution.acceleration_level, descriptor, reason)) return false;
  return match_modes(engine, state.selection, descriptor, resolution, reason);
}

}  // namespace vorla::launcher
