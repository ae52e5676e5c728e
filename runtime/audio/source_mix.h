#pragma once
// One source's mix: DirectSound's pan and volume laws, DirectSound 3D's
// distance rolloff and sound cones, and EAX 2.0's direct, room, obstruction,
// occlusion and air absorption behaviour, computed as plain numbers. The
// stereo panning and Doppler of a positional source come from a Positioner
// (X3DAudio in the engine), everything else is computed here.

#include <cstdint>

#include "runtime/audio/audio_properties.h"
#include "runtime/audio/audio_shared_state.h"

namespace vorla::audio {

inline constexpr uint32_t kMaxMixChannels = 8;
inline constexpr uint32_t kOutputChannels = 2;

// DirectSound buffer flags the mix reads.
inline constexpr uint32_t kBufferCtrl3d = 0x10;
inline constexpr uint32_t kBufferMute3dAtMaxDistance = 0x20000;

// The positioner's view of one listener and one single-channel emitter.
struct PositionerListener {
  Vector3 front;
  Vector3 top;
  Vector3 position;
  Vector3 velocity;
};

struct PositionerEmitter {
  Vector3 front;
  Vector3 top;
  Vector3 position;
  Vector3 velocity;
  float doppler_scaler;
};

struct PositionerResult {
  float left;
  float right;
  float doppler;
  float distance;
};

class Positioner {
 public:
  virtual PositionerResult calculate(const PositionerListener& listener,
                                     const PositionerEmitter& emitter) = 0;

 protected:
  ~Positioner() = default;
};

struct EaxSends {
  float direct;
  float room;
  float direct_hf;
  float room_hf;
};

// Everything one computation reads; the records are the current ones.
struct SourceMixInput {
  uint32_t buffer_flags;
  uint32_t channels;
  uint32_t channel_mask;  // speaker positions of a multichannel format (plain stereo: 3)
  uint32_t format_rate;
  uint32_t frequency;
  int32_t volume;
  int32_t pan;
  const Ds3dBuffer* buffer_3d;
  const Ds3dListener* listener;
  const EaxBufferProperties* eax;
  const EaxListenerProperties* eax_listener;
  bool engine_eax_enabled;
  bool source_eax_active;
  AudioComparisonMode comparison;
};

// Matrices laid out as XAudio2's output matrices: [output * channels + input],
// output 0 left, 1 right.
struct SourceMix {
  uint32_t channels;
  float dry[kOutputChannels * kMaxMixChannels];
  float send[kOutputChannels * kMaxMixChannels];
  float volume;
  float frequency_ratio;
  float direct_filter_frequency;
  float send_filter_frequency;
};

// 0 at -10000 or less, else 10^(min(mb, 2000) / 2000).
float millibels_to_gain(float millibels);
Vector3 normalize_or_default(const Vector3& v, const Vector3& fallback);
// The low-pass coefficient that lets `gain` of the high frequencies through;
// 1.0 (open) for a gain of 0.9999 or more.
float hf_gain_to_filter_frequency(float gain, uint32_t sample_rate);
EaxSends compute_eax_sends(const EaxBufferProperties& source, const EaxListenerProperties& listener,
                           float distance, float cone_factor, bool active);

// Needs `positioner` only for a positional source (DSBCAPS_CTRL3D, mode not
// disabled). Allocation-free.
SourceMix compute_source_mix(const SourceMixInput& input, Positioner& positioner);

}  // namespace vorla::audio
