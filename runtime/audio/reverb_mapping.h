#pragma once
// The EAX 2.0 environment expressed as the parameters of XAudio2's reverb
// effect. The platform headers have no declaration of that record, so it is
// declared here from the public documentation: the Windows 10 layout with a
// side delay, byte-packed.

#include <cstdint>

#include "runtime/audio/audio_properties.h"

namespace vorla::audio {

#pragma pack(push, 1)
struct ReverbParameters {
  float wet_dry_mix;
  uint32_t reflections_delay;  // ms
  uint8_t reverb_delay;        // ms
  uint8_t rear_delay;
  uint8_t side_delay;
  uint8_t position_left;
  uint8_t position_right;
  uint8_t position_matrix_left;
  uint8_t position_matrix_right;
  uint8_t early_diffusion;
  uint8_t late_diffusion;
  uint8_t low_eq_gain;
  uint8_t low_eq_cutoff;
  uint8_t high_eq_gain;
  uint8_t high_eq_cutoff;
  float room_filter_freq;
  float room_filter_main;
  float room_filter_hf;
  float reflections_gain;
  float reverb_gain;
  float decay_time;
  float density;
  float room_size;
  int32_t disable_late_field;  // a Windows BOOL
};
#pragma pack(pop)
static_assert(sizeof(ReverbParameters) == 57);

ReverbParameters convert_eax_listener_to_reverb(const EaxListenerProperties& eax);

}  // namespace vorla::audio
