#pragma once
// The input probe's plain data: one sample, the six keys it watches in
// three masks, and when a sample deserves a log line.

#include <cstddef>
#include <cstdint>

namespace vorla {

struct InputProbeSample {
  int32_t result = 0;  // HRESULT of the device's state query
  uint32_t windows_bits = 0;
  uint32_t cached_bits = 0;
  uint32_t device_bits = 0;
  uint8_t active = 0;  // the game's application-active flag
  const void* device = nullptr;  // the keyboard's device interface
  const void* method = nullptr;  // its state query
  const char* reason = nullptr;  // why no sample was taken
};

// Bit i of every mask is the key of row i.
struct ProbeKey {
  const char* name;
  uint8_t virtual_key;
  uint8_t direct_input_code;
};
inline constexpr ProbeKey kProbeKeys[] = {
    {"W", 0x57, 0x11},     {"A", 0x41, 0x1E},    {"S", 0x53, 0x1F},
    {"D", 0x44, 0x20},     {"Space", 0x20, 0x39}, {"Esc", 0x1B, 0x01},
};
static_assert(sizeof(kProbeKeys) / sizeof(kProbeKeys[0]) == 6);

inline constexpr size_t kKeyStateBytes = 256;

// A key is down when the high bit of its byte in a key-state array is set.
uint32_t key_state_bits(const uint8_t (&state)[kKeyStateBytes]);

// Whether a taken sample is logged: the first, any that differs from the
// previous one in what it observed, and every 40th.
bool input_probe_sample_is_logged(uint32_t number, const InputProbeSample* previous,
                                  const InputProbeSample& sample);

inline constexpr uint32_t kInputProbeIntervalMs = 250;
inline constexpr uint64_t kInputProbeDurationMs = 600000;
inline constexpr uint64_t kInputProbeWaitingLogMs = 10000;
inline constexpr uint32_t kInputProbeSteadyLogEvery = 40;

}  // namespace vorla
