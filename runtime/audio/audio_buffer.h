#pragma once
// The emulated DirectSound buffer's state that the 3D and EAX properties and
// the source mix read and write: creation flags, the normalised format, the
// current and pending 3D and EAX records, volume, pan, frequency and the
// source voice. All of it is guarded by the engine's lock.

#include <windows.h>
#include <mmreg.h>
#include <xaudio2.h>

#include <cstdint>
#include <memory>

#include "runtime/audio/audio_engine.h"
#include "runtime/audio/audio_handles.h"
#include "runtime/audio/audio_properties.h"

namespace vorla::audio {

struct Buffer {
  std::shared_ptr<Engine> engine;
  uint32_t flags = 0;                 // DSBCAPS_* as created
  WAVEFORMATEXTENSIBLE format{};      // normalised; 40 bytes
  Ds3dBuffer params_3d = default_ds3d_buffer();
  Ds3dBuffer pending_params_3d = default_ds3d_buffer();
  bool params_3d_pending = false;
  EaxBufferProperties eax = default_eax_buffer_properties();
  EaxBufferProperties pending_eax = default_eax_buffer_properties();
  bool eax_pending = false;
  VoiceRef<IXAudio2SourceVoice> voice;
  uint32_t frequency = 0;             // Hz
  int32_t volume = 0;                 // hundredths of a decibel
  int32_t pan = 0;                    // -10000 (left) .. 10000 (right)
  bool playing = false;
  bool eax_active = false;            // the source has an environmental send
  bool eax_activation_pending = false;
  float frequency_ratio = 1.0f;       // last ratio given to the voice
};
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

// Recomputes the buffer's mix and applies it to its voice with XAudio2
// operation set `operation_set` (0: at once). Nothing without a voice.
// Lock held.
void update_source_mix(Buffer& buffer, UINT32 operation_set);

}  // namespace vorla::audio
