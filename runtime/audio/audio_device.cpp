/*
 * Answers DirectSound device calls in software: calls that concern the system go to a wrapped
 * native device, while sound buffers are made on a shared Engine. The factory at the end builds
 * and initialises that engine before the device exists, so a returned device has a running audio
 * graph behind it. CreateSoundBuffer validates a description and makes a new buffer;
 * DuplicateSoundBuffer looks up an existing one in the engine's list and copies its state. Engine
 * fields touched here are read and written under the engine's lock, because the streaming thread
 * uses the same lock.
 */
#include "runtime/audio/audio_device.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "runtime/audio/audio_buffer.h"
#include "runtime/audio/audio_engine.h"
#include "runtime/audio/pcm_format.h"
#include "runtime/core/log.h"

namespace vorla::audio {
namespace {

constexpr DWORD kDescriptionSize = sizeof(DSBUFFERDESC);
// The older description layout ends before the 3D algorithm GUID. CreateSoundBuffer accepts both
// sizes because the fields it reads lie in the part they share.
constexpr DWORD kShortDescriptionSize = sizeof(DSBUFFERDESC1);
constexpr DWORD kMinBufferBytes = 4;
// The limit is 268,435,455 bytes, but whole blocks are also required, so with a 4-byte block the
// largest accepted size is 268,435,452.
constexpr DWORD kMaxBufferBytes = 0x0FFFFFFF;
constexpr DWORD kUnsupportedFlags = DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_CTRLFX;
constexpr DWORD kSoftwareCapsFlags = 0xF1F;

// Holds one reference to the native device and a share of the engine. Dropping the device does not
// by itself end the engine while something else still shares it.
struct Device final : IDirectSound8 {
  Device(IDirectSound* native_device, std::shared_ptr<Engine> shared) : engine(std::move(shared)), native(native_device) {
    // The native member takes over a pointer without adding a reference, so this AddRef supplies
    // the one it will give back; the caller's own reference stays untouched.
    native->AddRef();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The three accepted interfaces are answered with the same pointer, which keeps COM identity
    // intact for callers that compare IUnknown pointers.
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDirectSound) && !IsEqualIID(iid, IID_IDirectSound8))
      return E_NOINTERFACE;
    *out = static_cast<IDirectSound8*>(this);
    AddRef();
    return S_OK;
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return references.fetch_add(1) + 1; }

  ULONG STDMETHODCALLTYPE Release() override {
    const uint32_t left = references.fetch_sub(1) - 1;
    // The temporary owner deletes the object at the end of this statement. Nothing after it may
    // touch a member, which is why the returned count is a local.
    if (left == 0) std::unique_ptr<Device> owned(this);
    return left;
  }

  HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC description, LPDIRECTSOUNDBUFFER* out,
                                              LPUNKNOWN outer) override;

  HRESULT STDMETHODCALLTYPE GetCaps(LPDSCAPS caps) override {
    if (caps == nullptr || caps->dwSize != sizeof(DSCAPS)) return E_INVALIDARG;
    // The native call comes first so that its failure is passed on and the fields not replaced
    // below keep the native values.
    const HRESULT hr = native->GetCaps(caps);
    if (FAILED(hr)) return hr;
    caps->dwFlags = kSoftwareCapsFlags;
    caps->dwMinSecondarySampleRate = 100;
    caps->dwMaxSecondarySampleRate = 200000;
    // Zero hardware buffers are reported, whatever the card offers, because mixing happens in
    // software.
    caps->dwMaxHwMixingAllBuffers = caps->dwMaxHwMixingStaticBuffers = caps->dwMaxHwMixingStreamingBuffers = 0;
    caps->dwFreeHwMixingAllBuffers = caps->dwFreeHwMixingStaticBuffers = caps->dwFreeHwMixingStreamingBuffers = 0;
    caps->dwMaxHw3DAllBuffers = caps->dwMaxHw3DStaticBuffers = caps->dwMaxHw3DStreamingBuffers = 0;
    caps->dwFreeHw3DAllBuffers = caps->dwFreeHw3DStaticBuffers = caps->dwFreeHw3DStreamingBuffers = 0;
    return hr;
  }

  HRESULT STDMETHODCALLTYPE DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER source, LPDIRECTSOUNDBUFFER* out) override;

  HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD level) override {
    // The window is recorded only once the native device has accepted the level, so a refused call
    // leaves the previous window in place.
    const HRESULT hr = native->SetCooperativeLevel(window, level);
    if (FAILED(hr)) return hr;
    std::lock_guard guard(engine->lock);
    engine->cooperative_window = window;
    return hr;
  }

  HRESULT STDMETHODCALLTYPE Compact() override { return S_OK; }

  HRESULT STDMETHODCALLTYPE GetSpeakerConfig(LPDWORD out) override {
    if (out == nullptr) return E_POINTER;
    *out = DSSPEAKER_STEREO;
    return S_OK;
  }

  // Recorded without being forwarded to the native device. GetSpeakerConfig keeps answering stereo
  // whatever was set here.
  HRESULT STDMETHODCALLTYPE SetSpeakerConfig(DWORD config) override {
    std::lock_guard guard(engine->lock);
    engine->speaker_configuration = config;
    log_message(LogLevel::Debug, "Audio: game speaker configuration=%lu; software output remains stereo",
                static_cast<unsigned long>(config));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Initialize(LPCGUID) override {
    std::lock_guard guard(lock);
    return DSERR_ALREADYINITIALIZED;
  }

  HRESULT STDMETHODCALLTYPE VerifyCertification(LPDWORD out) override {
    if (out == nullptr) return E_POINTER;
    *out = DS_UNCERTIFIED;
    return S_OK;
  }

  std::atomic<uint32_t> references{1};
  std::shared_ptr<Engine> engine;
  ComRef<IDirectSound> native;
  std::mutex lock;
};

// Each message is written once per engine, with the flags kept in the engine, so its lock must be
// held. A 6-channel secondary buffer with CTRL3D triggers both messages, a stereo one only the
// second.
void log_multichannel(Engine& engine, const WAVEFORMATEXTENSIBLE& format, DWORD flags) {
  const unsigned channels = format.Format.nChannels;
  if (channels > 2 && !engine.multichannel_logged) {
    engine.multichannel_logged = true;
    log_message(LogLevel::Info,
                "Audio: multichannel PCM accepted channels=%u mask=%08lx rate=%lu; stereo downmix preserves "
                "center/surround/LFE",
                channels, static_cast<unsigned long>(format.dwChannelMask),
                static_cast<unsigned long>(format.Format.nSamplesPerSec));
  }
  if ((flags & DSBCAPS_PRIMARYBUFFER) == 0 && (flags & DSBCAPS_CTRL3D) != 0 && channels > 1 &&
      !engine.multichannel_3d_logged) {
    engine.multichannel_3d_logged = true;
    log_message(LogLevel::Info,
                "Audio: multichannel CTRL3D accepted channels=%u; averaged point emitter with original byte cursors",
                channels);
  }
}

HRESULT Device::CreateSoundBuffer(LPCDSBUFFERDESC description, LPDIRECTSOUNDBUFFER* out, LPUNKNOWN outer) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return DSERR_NOAGGREGATION;
  if (description == nullptr ||
      (description->dwSize != kDescriptionSize && description->dwSize != kShortDescriptionSize))
    return E_INVALIDARG;
  const DWORD flags = description->dwFlags;
  const bool primary = (flags & DSBCAPS_PRIMARYBUFFER) != 0;
  WAVEFORMATEXTENSIBLE format{};
  DWORD bytes = 0;
  if (primary) {
    // A primary buffer must come without a format or a size; the default format is filled in
    // instead.
    if (description->lpwfxFormat != nullptr || description->dwBufferBytes != 0) return E_INVALIDARG;
    format = default_primary_format();
  } else {
    const WAVEFORMATEX* requested = description->lpwfxFormat;
    if (requested == nullptr) return E_INVALIDARG;
    bytes = description->dwBufferBytes;
    // The order matters: the format starts zeroed, so the block size may be used as a divisor only
    // after normalisation has succeeded. For 16-bit stereo the block is 4 bytes: 4408 bytes pass,
    // while 4410 leave a remainder of 2 and are rejected.
    const bool accepted = normalize_pcm_format(requested, format) && bytes >= kMinBufferBytes &&
                          bytes <= kMaxBufferBytes && bytes % format.Format.nBlockAlign == 0;
    if (!accepted) {
      // A plain PCM description may be a 16-byte PCMWAVEFORMAT, which ends
      // before cbSize.
      const unsigned extra = requested->wFormatTag == WAVE_FORMAT_PCM ? 0u : requested->cbSize;
      log_message(LogLevel::Error,
                  "Audio: buffer format rejected tag=%u channels=%u rate=%lu bits=%u cb=%u bytes=%lu flags=%08lx",
                  requested->wFormatTag, requested->nChannels, static_cast<unsigned long>(requested->nSamplesPerSec),
                  requested->wBitsPerSample, extra, static_cast<unsigned long>(bytes),
                  static_cast<unsigned long>(flags));
      return DSERR_BADFORMAT;
    }
  }
  // Checked after the format, so a request that fails on both counts gets DSERR_BADFORMAT.
  if ((flags & kUnsupportedFlags) != 0) {
    log_message(LogLevel::Error, "Audio: unsupported buffer capabilities flags=%08lx",
                static_cast<unsigned long>(flags));
    return DSERR_CONTROLUNAVAIL;
  }
  Buffer* buffer = create_sound_buffer(engine, flags, format, bytes);
  if (buffer == nullptr) return E_OUTOFMEMORY;
  {
    std::lock_guard guard(engine->lock);
    log_multichannel(*engine, format, flags);
  }
  log_message(LogLevel::Debug, "Audio: create buffer primary=%d channels=%u rate=%lu bits=%u bytes=%lu flags=%08lx",
              primary ? 1 : 0, format.Format.nChannels, static_cast<unsigned long>(format.Format.nSamplesPerSec),
              format.Format.wBitsPerSample, static_cast<unsigned long>(bytes), static_cast<unsigned long>(flags));
  *out = as_sound_buffer(buffer);
  return S_OK;
}

HRESULT Device::DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER source_interface, LPDIRECTSOUNDBUFFER* out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Held to the end, so the source cannot leave the list while it is being copied. The mutex is
  // recursive, so code called from here may take it again on this thread.
  std::lock_guard guard(engine->lock);
  // Only a pointer found in this engine's list is ever treated as a Buffer.
  const auto& list = engine->buffers;
  const auto found = std::find_if(list.begin(), list.end(), [&](Buffer* b) {
    return as_sound_buffer(b) == source_interface;
  });
  if (source_interface == nullptr || found == list.end() || (*found)->primary()) return E_INVALIDARG;
  Buffer& source = **found;
  // The size is 0 because the sample data is assigned from the source just below.
  Buffer* copy = create_sound_buffer(engine, source.flags, source.format, 0);
  if (copy == nullptr) return E_OUTOFMEMORY;
  copy->pcm = source.pcm;
  copy->params_3d = source.params_3d;
  copy->pending_params_3d = source.params_3d;
  copy->eax = source.eax;
  copy->pending_eax = source.pending_eax;
  copy->eax_pending = source.eax_pending;
  copy->eax_active = source.eax_active;
  copy->volume = source.volume;
  copy->pan = source.pan;
  copy->frequency = source.frequency;
  *out = as_sound_buffer(copy);
  return S_OK;
}

}  // namespace

HRESULT create_software_audio_device(IDirectSound* native, const GUID* device, IDirectSound** out) {
  if (native == nullptr || out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  try {
    auto engine = std::make_shared<Engine>();
    // On failure the engine's last share ends here, and its destructor takes down whatever had
    // been built.
    const HRESULT hr = engine->initialize(device);
    if (FAILED(hr)) return hr;
    // The device starts with a count of one, and release() hands that reference to the caller.
    auto created = std::make_unique<Device>(native, std::move(engine));
    // IDirectSound8's table begins with IDirectSound's slots in the same order.
    *out = reinterpret_cast<IDirectSound*>(static_cast<IDirectSound8*>(created.release()));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::system_error&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace vorla::audio
