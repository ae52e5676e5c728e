#pragma once
// The rolling diagnostic capture of the software EAX environment: the audio
// entering and leaving the reverb (two taps), the environment changes, and
// the sound buffers' state at a request, written by a writer thread into
// two float WAVE files and a JSON-lines index in the diagnostics folder.

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/audio/audio_handles.h"
#include "runtime/audio/audio_properties.h"
#include "runtime/audio/audio_trace_tap.h"

namespace vorla::audio {

struct Engine;

struct AudioCaptureEvent {
  uint64_t tick = 0;
  uint32_t type = 0;  // 0 reverb applied, 3 muted, 4 resumed, 5..8 routing OFF, ON, DRY, WET
  EaxListenerProperties properties = default_eax_listener_properties();
};

inline constexpr uint32_t kCaptureEventSlots = 1024;
inline constexpr uint32_t kMaxCaptures = 8;

struct AudioSourceSnapshot {
  uint32_t id;
  uint32_t frequency;
  uint32_t cursor;
  uint32_t submit;
  uint32_t flags;
  int32_t volume;
  uint8_t playing;
  uint8_t looping;
  uint8_t suspended;
  uint8_t eax;
  EaxBufferProperties eax_properties;
};

struct AudioCapture {
  AudioCapture();
  ~AudioCapture();  // joins the latest writer
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  ComRef<AudioTraceTap> input_tap;
  ComRef<AudioTraceTap> wet_tap;
  std::array<AudioCaptureEvent, kCaptureEventSlots> events;
  uint32_t event_count = 0;
  uint32_t last_seen_requests = 0;
  uint32_t captures_started = 0;
  std::thread writer;
  std::atomic<bool> busy{false};
};

// Null when memory ran out.
std::unique_ptr<AudioCapture> create_audio_capture();

// Lock held.
void record_audio_event(AudioCapture& capture, uint32_t type, const EaxListenerProperties& properties);

// Starts a writer for the current rings, events and `sources`; false when a
// writer is busy, eight captures were started, or the writer could not start.
bool request_audio_capture(AudioCapture& capture, std::vector<AudioSourceSnapshot> sources, uint64_t underruns,
                           uint64_t failures);

// The streaming pass's request check. Lock held.
void check_audio_capture_request(Engine& engine);

// Writes a 48 kHz 32-bit float WAVE file; false on any open, write or close error.
bool write_float_wave_file(const std::wstring& path, uint16_t channels, const std::vector<float>& samples);

}  // namespace vorla::audio
