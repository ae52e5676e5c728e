#pragma once
// The shared heart of the software DirectSound device: one XAudio2 instance
// with a 48 kHz stereo mastering voice on the game's endpoint, a stereo
// reverb submix carrying the EAX 2.0 environment, a plain submix carrying the
// same send without the effect, an X3DAudio positioner, the 3D and EAX
// listener state, the live sound buffers, the one lock every DirectSound call
// and streaming pass takes, and the "VORLA audio streaming" thread.

#include <windows.h>
#include <xaudio2.h>

#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/audio/audio_capture.h"
#include "runtime/audio/audio_handles.h"
#include "runtime/audio/audio_properties.h"
#include "runtime/audio/audio_shared_state.h"
#include "runtime/audio/xaudio2_api.h"

namespace vorla::audio {

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): no such endpoint, property or
// property set.
inline constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);

struct Buffer;

// Made with std::make_shared and never copied; the device and every buffer
// share it. The lock guards every field except `stop`, the event, the two
// atomic counters and the process-wide words.
struct Engine {
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Builds the graph and starts the streaming thread; called once, right
  // after construction. Failures are returned; objects made before the
  // failing step are destroyed with the engine. A thread that cannot start
  // surfaces as std::system_error.
  HRESULT initialize(const GUID* device);

  std::recursive_mutex lock;
  const XAudio2Api* api = nullptr;
  ComRef<IXAudio2> audio;
  VoiceRef<IXAudio2MasteringVoice> master;
  VoiceRef<IXAudio2SubmixVoice> reverb_submix;
  VoiceRef<IXAudio2SubmixVoice> plain_submix;
  X3dHandle positioner{};
  Ds3dListener listener{};
  Ds3dListener pending_listener{};
  bool listener_pending = false;
  EaxListenerProperties eax_listener;
  EaxListenerProperties pending_eax_listener;
  bool eax_listener_pending = false;
  // Set by the game's first immediate listener set or the commit after a
  // deferred one; gates every environmental send.
  bool eax_enabled = false;
  bool eax_enable_pending = false;
  EaxListenerProperties reverb_applied;
  bool reverb_set = false;
  // The reverb's place in the reverb submix's effect chain.
  uint32_t reverb_effect_index = 0;
  std::vector<Buffer*> buffers;  // not owning; a buffer removes itself on release
  std::thread streaming_thread;
  std::atomic<bool> stop{false};
  EventHandle streaming_event;
  HWND cooperative_window = nullptr;
  uint32_t speaker_configuration = 4;  // stereo; recorded only
  std::atomic<uint64_t> underruns{0};
  std::atomic<uint64_t> failures{0};
  uint64_t property_updates = 0;
  uint64_t wet_sources = 0;
  bool multichannel_logged = false;
  bool multichannel_3d_logged = false;
  AudioComparisonMode comparison_applied = AudioComparisonMode::On;
  bool counted = false;
  std::unique_ptr<AudioCapture> capture;  // with [Audio] DiagnosticCapture and a diagnostics folder
};

// S_OK with an empty id (the default endpoint) for a null GUID, the null GUID
// and the DirectSound default playback GUID; otherwise the id of the active
// render endpoint whose DirectSound GUID is `device`, or 0x80070490. COM
// must be initialised on the calling thread.
HRESULT find_render_endpoint_id(const GUID* device, std::wstring& id);

// Routes the submixes to the effective comparison mode and recomputes every
// source; without `force` only when the mode changed. Lock held.
void apply_comparison_routing(Engine& engine, bool force);

// Writes the current EAX environment to the reverb when it changed since the
// last successful write. Lock held.
void apply_reverb_parameters(Engine& engine);

// The streaming thread's body.
void run_audio_streaming(Engine& engine);

}  // namespace vorla::audio
