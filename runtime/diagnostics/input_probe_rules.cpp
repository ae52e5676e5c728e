/*
 * Packs the watched keys of a key-state array into a mask and picks the samples worth a log line.
 */
#include "runtime/diagnostics/input_probe_rules.h"

namespace vorla {

uint32_t key_state_bits(const uint8_t (&state)[kKeyStateBytes]) {
  uint32_t bits = 0;
  for (size_t i = 0; i < sizeof(kProbeKeys) / sizeof(kProbeKeys[0]); ++i) {
    // The row number is the bit number: W (row 0) and D (row 3) held together give 0x9.
    if ((state[kProbeKeys[i].direct_input_code] & 0x80) != 0) bits |= 1u << i;
  }
  return bits;
}

bool input_probe_sample_is_logged(uint32_t number, const InputProbeSample* previous,
                                  const InputProbeSample& sample) {
  if (number == 1 || previous == nullptr) return true;
  if (number % kInputProbeSteadyLogEvery == 0) return true;
  return sample.result != previous->result || sample.windows_bits != previous->windows_bits ||
         sample.cached_bits != previous->cached_bits ||
         sample.device_bits != previous->device_bits || sample.active != previous->active;
}

}  // namespace vorla
