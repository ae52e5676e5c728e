#include "runtime/diagnostics/input_probe_sampler.h"

#include <windows.h>

#include <cstring>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/fixes/game_fixes.h"
#include "runtime/fixes/game_word.h"

namespace vorla {
namespace {

using DeviceStateQuery = HRESULT(STDMETHODCALLTYPE*)(void* device, DWORD size, void* state);

// The game's objects are not ours: every read may fail, and the fields are
// copied byte-wise because the game packs them unaligned. Its pointers are
// 4-byte words.
bool read_pointer(const void* address, const void*& value) {
  uint32_t word = 0;
  const bool read = read_value(address, word);
  value = fixes::game_pointer(word);
  return read;
}

const uint8_t* at(const void* base, size_t offset) {
  return static_cast<const uint8_t*>(base) + offset;
}

bool is_executable(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  if (address == nullptr || VirtualQuery(address, &region, sizeof region) != sizeof region)
    return false;
  constexpr DWORD kExecutable =
      PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return region.State == MEM_COMMIT && (region.Protect & kExecutable) != 0 &&
         (region.Protect & PAGE_GUARD) == 0;
}

uint32_t windows_key_bits() {
  uint32_t bits = 0;
  for (size_t i = 0; i < sizeof(kProbeKeys) / sizeof(kProbeKeys[0]); ++i) {
    if ((static_cast<uint16_t>(GetAsyncKeyState(kProbeKeys[i].virtual_key)) & 0x8000u) != 0)
      bits |= 1u << i;
  }
  return bits;
}

bool refuse(InputProbeSample& sample, const char* reason) {
  sample.reason = reason;
  return false;
}

// What a fault inside the query would have left: a sample with the fault's
// result and whatever was read before it.
bool faulted(InputProbeSample& sample) {
  sample.result = kDeviceQueryFaultResult;
  return true;
}

}  // namespace

bool take_input_probe_sample(const InputProbeExports& game, InputProbeSample& sample) {
  sample = InputProbeSample{};
  const void* keyboard = nullptr;
  const void* window_value = nullptr;
  if (!read_pointer(game.keyboard_slot, keyboard) || keyboard == nullptr ||
      !read_pointer(game.window_slot, window_value) || window_value == nullptr)
    return refuse(sample, "game input not constructed");
  const HWND window = static_cast<HWND>(const_cast<void*>(window_value));
  if (GetForegroundWindow() != window) return refuse(sample, "game input window not foreground");
  if (GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId())
    return refuse(sample, "presentation thread differs from game input thread");

  // One copy of the whole object: its header tells what it is, and the
  // cached state read later is the one of this same moment.
  uint8_t object[kKeyboardCachedStateOffset + kKeyStateBytes];
  if (!read_memory(keyboard, object, sizeof object)) return faulted(sample);
  const void* table = fixes::game_pointer(fixes::read_game_word(object));
  if (table != game.keyboard_table && !fixes::is_game_keyboard_hooked(keyboard, table))
    return refuse(sample, "keyboard vtable mismatch");
  const void* device = fixes::game_pointer(fixes::read_game_word(at(object, kKeyboardDeviceOffset)));
  if (device == nullptr) return refuse(sample, "keyboard device absent");

  sample.device = device;
  const void* device_table = nullptr;
  if (!read_pointer(device, device_table) || device_table == nullptr ||
      !read_pointer(at(device_table, kDeviceStateQuerySlot * sizeof(uint32_t)), sample.method)) {
    sample.method = nullptr;
    return faulted(sample);
  }
  if (game.active_flag != nullptr) read_memory(game.active_flag, &sample.active, 1);
  uint8_t cached[kKeyStateBytes];
  std::memcpy(cached, at(object, kKeyboardCachedStateOffset), sizeof cached);
  sample.cached_bits = key_state_bits(cached);
  sample.windows_bits = windows_key_bits();

  // Only executable memory is called (the game may run without execution
  // prevention, where data would run as code); a torn-down device can still
  // fault inside the call, which the guard turns into the fault result.
  if (!is_executable(sample.method)) return faulted(sample);
  uint8_t state[kKeyStateBytes] = {};
  DeviceStateQuery query;
  std::memcpy(&query, &sample.method, sizeof query);
  HRESULT result = E_FAIL;
  const bool returned = call_guarded([&] {
    result = query(const_cast<void*>(device), static_cast<DWORD>(sizeof state), state);
  });
  if (!returned) return faulted(sample);
  sample.result = static_cast<int32_t>(result);
  if (SUCCEEDED(sample.result)) sample.device_bits = key_state_bits(state);
  return true;
}

}  // namespace vorla
