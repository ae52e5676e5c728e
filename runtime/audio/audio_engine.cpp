/*
 * Builds and runs one XAudio2 graph: a stereo mastering voice fed by a reverb submix and a plain
 * submix. Engine::initialize creates the voices from the output inwards, writes the first reverb
 * settings and routing, and starts the streaming thread last. That thread wakes on an event or a
 * short timeout and, under the engine's lock, applies a changed comparison mode, applies a changed
 * environment, feeds the buffers and checks for capture requests. The destructor stops the thread
 * before any voice is destroyed.
 */
#include "runtime/audio/audio_engine.h"

#include <mmdeviceapi.h>
#include <propidl.h>

#include <cwchar>

#include "runtime/audio/audio_buffer.h"
#include "runtime/audio/reverb_mapping.h"
#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/settings.h"

namespace vorla::audio {
namespace {

// {DEF00000-9C6D-47ED-AAF1-4DDA8F2B5C03}: DirectSound's default playback device.
constexpr GUID kDefaultPlaybackGuid = {0xdef00000, 0x9c6d, 0x47ed, {0xaa, 0xf1, 0x4d, 0xda, 0x8f, 0x2b, 0x5c, 0x03}};
constexpr GUID kMmDeviceEnumeratorClsid = {0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
// The endpoint's DirectSound GUID, as a braced string.
constexpr PROPERTYKEY kEndpointDirectSoundGuid = {
    {0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 4};

constexpr UINT32 kMixRate = 48000;
constexpr UINT32 kMixChannels = 2;
constexpr XAUDIO2_PROCESSOR kXAudio2Processor = Processor1;
constexpr DWORD kXAudio2Version = 0x0A000010;
// A nonzero set number defers voice changes until CommitChanges is called with the same number.
constexpr UINT32 kRoutingOperationSet = 1;
constexpr uint64_t kStatusPeriodMs = 10000;
// The wait's timeout, so passes go on without a signal. At 48 kHz, 4 ms is 192 frames.
constexpr DWORD kStreamingWaitMs = 4;

// Owns the value filled in by a property store, so the string inside is freed on every way out of
// the endpoint loop, including its continue statements.
struct PropVariant {
  PROPVARIANT value;
  PropVariant() { PropVariantInit(&value); }
  ~PropVariant() { PropVariantClear(&value); }
  PropVariant(const PropVariant&) = delete;
  PropVariant& operator=(const PropVariant&) = delete;
};

// Frees the string that IMMDevice::GetId allocates. CoTaskMemFree accepts null, so a failed GetId
// needs no special case.
struct CoTaskString {
  wchar_t* text = nullptr;
  ~CoTaskString() { CoTaskMemFree(text); }
};

// The null pointer test must come first, since the two comparisons read through the pointer.
bool is_default_device(const GUID* device) {
  return device == nullptr || IsEqualGUID(*device, GUID_NULL) || IsEqualGUID(*device, kDefaultPlaybackGuid);
}

// Switching the game's EAX off overrides the chosen mode. A stored value above 3, such as 4, also
// counts as Off, so the cast never sees a value outside the range.
AudioComparisonMode effective_comparison_mode() {
  if (game_eax_enabled() == 0) return AudioComparisonMode::Off;
  const uint32_t mode = audio_comparison_mode.load();
  return mode <= 3 ? static_cast<AudioComparisonMode>(mode) : AudioComparisonMode::Off;
}

const char* mode_name(AudioComparisonMode mode) {
  return audio_comparison_name(static_cast<uint32_t>(mode));
}

void name_streaming_thread() {
  // Resolved by name: older systems lack it, and a missing name is harmless.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const auto set_description = reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) set_description(GetCurrentThread(), L"VORLA audio streaming");
}

// Takes the lock itself, and is called after the streaming pass has let go of it. The
// environmental count covers playing buffers only.
void log_status(Engine& engine) {
  std::lock_guard guard(engine.lock);
  unsigned playing = 0;
  unsigned environmental = 0;
  for (const Buffer* buffer : engine.buffers) {
    if (!buffer->playing) continue;
    ++playing;
    if (buffer->eax_active) ++environmental;
  }
  log_message(LogLevel::Debug,
              "Audio: buffers=%zu playing=%u environmental=%u EAX=%d sets=%llu underruns=%llu failures=%llu",
              engine.buffers.size(), playing, environmental, engine.eax_enabled ? 1 : 0,
              static_cast<unsigned long long>(engine.property_updates),
              static_cast<unsigned long long>(engine.underruns.load()),
              static_cast<unsigned long long>(engine.failures.load()));
}

}  // namespace

// The applied copy starts equal to the current environment, so comparing them would suggest
// nothing to write; reverb_set, still false, is what forces the first write.
Engine::Engine()
    : eax_listener(default_eax_listener_properties()),
      pending_eax_listener(default_eax_listener_properties()),
      reverb_applied(default_eax_listener_properties()) {}

// Also runs for an engine whose initialisation stopped halfway, hence the checks on the count, the
// event and the thread.
Engine::~Engine() {
  if (counted) audio_engine_count.fetch_sub(1);
  // The flag is set before the event, so the thread finds it set when it wakes.
  stop.store(true);
  if (streaming_event) SetEvent(streaming_event.get());
  // The streaming thread only borrows the engine, so it never runs this.
  if (streaming_thread.joinable()) streaming_thread.join();
  // XAudio2 cannot destroy a voice that others still send to, so the submixes go before the
  // mastering voice, and the XAudio2 object goes after them.
  plain_submix.reset();
  reverb_submix.reset();
  master.reset();
  audio.reset();
  streaming_event.reset();
  log_message(LogLevel::Info,
              "Audio: shutdown; property_updates=%llu wet_sources=%llu underruns=%llu failures=%llu",
              static_cast<unsigned long long>(property_updates),
              static_cast<unsigned long long>(wet_sources),
              static_cast<unsigned long long>(underruns.load()),
              static_cast<unsigned long long>(failures.load()));
  // Released after the reverb submix, whose effect chain uses the capture's taps. Its destructor
  // waits for the latest writer.
  capture.reset();
}

HRESULT Engine::initialize(const GUID* device) {
  // COM is needed on this thread for the endpoint search; the streaming thread opens an apartment
  // of its own.
  ComApartment apartment;

  std::wstring endpoint;
  HRESULT hr = find_render_endpoint_id(device, endpoint);
  if (FAILED(hr)) return hr;

  api = xaudio2_api(hr);
  if (api == nullptr) return hr;

  IXAudio2* created = nullptr;
  // The entry point that takes version information is used when the library has one, and the plain
  // one otherwise.
  hr = api->create_with_version_info != nullptr
           ? api->create_with_version_info(&created, 0, kXAudio2Processor, kXAudio2Version)
           : api->create(&created, 0, kXAudio2Processor);
  audio.reset(created);
  if (FAILED(hr)) return hr;

  IXAudio2MasteringVoice* mastering = nullptr;
  // A null endpoint id selects the default device. The mastering voice must exist before the
  // submixes, which are created without a send list and therefore output to it.
  hr = audio->CreateMasteringVoice(&mastering, kMixChannels, kMixRate, 0,
                                   endpoint.empty() ? nullptr : endpoint.c_str(), nullptr,
                                   AudioCategory_GameEffects);
  master.reset(mastering);
  if (FAILED(hr)) return hr;

  IUnknown* reverb_effect = nullptr;
  hr = api->create_audio_reverb(&reverb_effect);
  const ComRef<IUnknown> reverb(reverb_effect);
  if (FAILED(hr)) return hr;
  // Capture needs both a diagnostics folder and the setting. If it cannot be allocated, sound goes
  // on with the ordinary graph.
  if (!diagnostics_output_directory().empty() && read_setting_int(L"Audio", L"DiagnosticCapture", 0) != 0) {
    capture = create_audio_capture();
    if (capture) {
      // Starting from the present counter marks earlier requests as seen: if it stands at 5, those
      // five are not new to this engine.
      capture->last_seen_requests = audio_capture_requests.load();
    } else {
      log_message(LogLevel::Error, "Audio: diagnostic allocation failed; using ordinary reverb graph");
    }
  }
  IXAudio2SubmixVoice* submix = nullptr;
  if (capture) {
    // The order sets what each tap hears: the first sits before the reverb and the last after it.
    // This puts the reverb at index 1 instead of 0, and parameter writes depend on that index.
    XAUDIO2_EFFECT_DESCRIPTOR effects[3] = {{static_cast<IXAPO*>(capture->input_tap.get()), TRUE, kMixChannels},
                                            {reverb.get(), TRUE, kMixChannels},
                                            {static_cast<IXAPO*>(capture->wet_tap.get()), TRUE, kMixChannels}};
    const XAUDIO2_EFFECT_CHAIN taps{3, effects};
    hr = audio->CreateSubmixVoice(&submix, kMixChannels, kMixRate, 0, 0, nullptr, &taps);
    if (FAILED(hr)) {
      log_message(LogLevel::Error, "Audio: diagnostic graph rejected hr=0x%08lx; retrying ordinary reverb graph",
                  static_cast<unsigned long>(hr));
      capture.reset();
      submix = nullptr;
    }
  }
  // Reached when capture was not asked for, could not be allocated, or had its graph rejected
  // above. The same reverb object is used again.
  if (!capture) {
    XAUDIO2_EFFECT_DESCRIPTOR effect{reverb.get(), TRUE, kMixChannels};
    const XAUDIO2_EFFECT_CHAIN chain{1, &effect};
    hr = audio->CreateSubmixVoice(&submix, kMixChannels, kMixRate, 0, 0, nullptr, &chain);
  }
  reverb_submix.reset(submix);
  if (FAILED(hr)) return hr;
  // The input tap comes first when there is one.
  reverb_effect_index = capture ? 1 : 0;

  // The reverb submix already owns this pointer. Clearing it keeps a failed second creation from
  // leaving two owners of one voice.
  submix = nullptr;
  hr = audio->CreateSubmixVoice(&submix, kMixChannels, kMixRate, 0, 0, nullptr, nullptr);
  plain_submix.reset(submix);
  if (FAILED(hr)) return hr;

  if (capture) {
    audio_capture_available.store(1);
    log_message(LogLevel::Info,
                "Audio: host-requested rolling capture enabled; last 8 seconds of game-only reverb input/wet "
                "output, maximum 8 captures; no desktop audio");
  }

  listener = default_ds3d_listener();
  pending_listener = listener;

  // The speaker mask matches the two mix channels; 343.5 is the speed of sound in metres per
  // second.
  hr = api->x3daudio_initialize(SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT, 343.5f, positioner);
  if (FAILED(hr)) return hr;

  // Auto-reset and initially unsignalled, so a signal releases one wait and then clears itself.
  streaming_event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!streaming_event) return hresult_from_system_error(GetLastError());

  {
    std::lock_guard guard(lock);
    apply_reverb_parameters(*this);
    // Forced because the recorded mode starts as On: with On in effect, an unforced call would
    // return early and leave both submixes at their default output levels.
    apply_comparison_routing(*this, true);
  }

  // Started last, because the thread uses the voices, the event and the listener state at once. If
  // it cannot start, the exception leaves before the engine is counted, so the destructor does not
  // lower the count.
  streaming_thread = std::thread([this] { run_audio_streaming(*this); });

  audio_engine_count.fetch_add(1);
  counted = true;
  log_message(LogLevel::Info,
              "Audio: software EAX 2 path ready; XAudio2 48 kHz float mix, stereo-to-stereo reverb, "
              "separate dry/wet sends; endpoint=%ls",
              endpoint.empty() ? L"default" : endpoint.c_str());
  return S_OK;
}

HRESULT find_render_endpoint_id(const GUID* device, std::wstring& id) {
  id.clear();
  if (is_default_device(device)) return S_OK;

  IMMDeviceEnumerator* enumerator_raw = nullptr;
  HRESULT hr = CoCreateInstance(kMmDeviceEnumeratorClsid, nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator_raw));
  const ComRef<IMMDeviceEnumerator> enumerator(enumerator_raw);
  if (FAILED(hr)) return hr;
  IMMDeviceCollection* collection_raw = nullptr;
  // Active endpoints only, so a disabled or unplugged device ends in the not-found result and is
  // not replaced by the default.
  hr = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection_raw);
  const ComRef<IMMDeviceCollection> collection(collection_raw);
  if (FAILED(hr)) return hr;
  UINT count = 0;
  hr = collection->GetCount(&count);
  if (FAILED(hr)) return hr;

  // A braced GUID string has 38 characters and a terminator, 39 in all, so 40 is enough.
  wchar_t wanted[40] = {};
  StringFromGUID2(*device, wanted, 40);
  for (UINT i = 0; i < count; ++i) {
    IMMDevice* endpoint_raw = nullptr;
    // An endpoint that cannot be read is skipped, so that one faulty device does not end the
    // search.
    if (FAILED(collection->Item(i, &endpoint_raw))) continue;
    const ComRef<IMMDevice> endpoint(endpoint_raw);
    IPropertyStore* store_raw = nullptr;
    if (FAILED(endpoint->OpenPropertyStore(STGM_READ, &store_raw))) continue;
    const ComRef<IPropertyStore> store(store_raw);
    PropVariant value;
    if (FAILED(store->GetValue(kEndpointDirectSoundGuid, &value.value))) continue;
    // The type is checked before the string is read, and letter case is ignored because the stored
    // text may differ from StringFromGUID2's capitals.
    if (value.value.vt != VT_LPWSTR || value.value.pwszVal == nullptr ||
        _wcsicmp(value.value.pwszVal, wanted) != 0)
      continue;
    CoTaskString endpoint_id;
    hr = endpoint->GetId(&endpoint_id.text);
    if (FAILED(hr)) return hr;
    id = endpoint_id.text;
    return S_OK;
  }
  return kNotFound;
}

void apply_comparison_routing(Engine& engine, bool force) {
  const AudioComparisonMode mode = effective_comparison_mode();
  if (!force && mode == engine.comparison_applied) return;
  // Stored before the voices are touched, so a failure is counted and logged once, not on every
  // pass.
  engine.comparison_applied = mode;
  // On and Wet open the reverb return, Dry opens the plain one, and Off closes both. On and Wet
  // get the same matrices here, so any audible difference between them must come from the
  // per-source update.
  const float wet = mode == AudioComparisonMode::On || mode == AudioComparisonMode::Wet ? 1.0f : 0.0f;
  const float dry = mode == AudioComparisonMode::Dry ? 1.0f : 0.0f;
  // Left feeds left and right feeds right, with no crossfeed: the zeros are the cross terms of the
  // 2 by 2 matrix.
  const float wet_matrix[4] = {wet, 0.0f, 0.0f, wet};
  const float dry_matrix[4] = {dry, 0.0f, 0.0f, dry};

  // One operation set, so every source and both returns change in the same
  // audio frame.
  const HRESULT wet_hr = engine.reverb_submix->SetOutputMatrix(engine.master.get(), kMixChannels, kMixChannels,
                                                               wet_matrix, kRoutingOperationSet);
  const HRESULT dry_hr = engine.plain_submix->SetOutputMatrix(engine.master.get(), kMixChannels, kMixChannels,
                                                              dry_matrix, kRoutingOperationSet);
  for (Buffer* buffer : engine.buffers) update_source_mix(*buffer, kRoutingOperationSet);
  const HRESULT commit_hr = engine.audio->CommitChanges(kRoutingOperationSet);
  if (FAILED(wet_hr) || FAILED(dry_hr) || FAILED(commit_hr)) {
    engine.failures.fetch_add(1);
    log_message(LogLevel::Error, "Audio: comparison routing failed mode=%s wet=0x%08lx dry=0x%08lx commit=0x%08lx",
                mode_name(mode), static_cast<unsigned long>(wet_hr), static_cast<unsigned long>(dry_hr),
                static_cast<unsigned long>(commit_hr));
  }
  // Gives event types 5 to 8 for modes 0 to 3, matching the list beside AudioCaptureEvent.
  if (engine.capture) record_audio_event(*engine.capture, 5 + static_cast<uint32_t>(mode), engine.eax_listener);
  log_message(LogLevel::Info,
              "Audio: comparison applied=%s client_EAX=%u; DRY=pre-reverb send, WET=effect return; "
              "source playback retained",
              mode_name(mode), static_cast<unsigned>(game_eax_enabled()));
}

void apply_reverb_parameters(Engine& engine) {
  // The comparison is on raw bytes, against the last environment that XAudio2 accepted.
  if (engine.reverb_set && same_bytes(engine.eax_listener, engine.reverb_applied)) return;
  const EaxListenerProperties& eax = engine.eax_listener;
  const ReverbParameters parameters = convert_eax_listener_to_reverb(eax);
  const HRESULT hr = engine.reverb_submix->SetEffectParameters(engine.reverb_effect_index, &parameters,
                                                               sizeof(parameters), XAUDIO2_COMMIT_NOW);
  if (FAILED(hr)) {
    // Retried on every streaming pass until it works: thinned, or it would
    // write a line a second for as long as the reverb refuses.
    engine.failures.fetch_add(1);
    log_error_thinned("audio-reverb-parameters", "Audio: reverb parameter update failed hr=0x%08lx",
                      static_cast<unsigned long>(hr));
    return;
  }
  // Updated only after success, so a refused write still differs, or is still unset, and is tried
  // again on the next pass.
  engine.reverb_applied = eax;
  engine.reverb_set = true;
  if (engine.capture) record_audio_event(*engine.capture, 0, eax);
  log_message(LogLevel::Debug,
              "Audio: environment=%u room=%d HF=%d decay=%.3f HF_ratio=%.3f size=%.2f diffusion=%.2f",
              eax.environment, eax.room, eax.room_hf, eax.decay_time, eax.decay_hf_ratio, eax.environment_size,
              eax.environment_diffusion);
}

// Returns once stop is set. The flag is tested before the wait to avoid a needless one, and after
// it because the destructor signals the event to wake the thread.
void run_audio_streaming(Engine& engine) {
  name_streaming_thread();
  ComApartment apartment;
  uint64_t status_due = GetTickCount64() + kStatusPeriodMs;
  for (;;) {
    if (engine.stop.load()) break;
    WaitForSingleObject(engine.streaming_event.get(), kStreamingWaitMs);
    if (engine.stop.load()) break;
    {
      // One lock covers the whole pass. The buffer list holds plain pointers that buffers remove
      // on release, so it must not change during the loop.
      std::lock_guard guard(engine.lock);
      apply_comparison_routing(engine, false);
      apply_reverb_parameters(engine);
      for (Buffer* buffer : engine.buffers) stream_buffer(*buffer);
      if (engine.capture) check_audio_capture_request(engine);
    }
    const uint64_t now = GetTickCount64();
    // The next report is timed from this one, so a delayed pass does not cause a burst of catch-up
    // reports.
    if (now >= status_due) {
      log_status(engine);
      status_due = now + kStatusPeriodMs;
    }
  }
}

}  // namespace vorla::audio
