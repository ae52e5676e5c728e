#pragma once
// The emulated DirectSound buffer. The game writes PCM into it through Lock
// and Unlock as if it were sound-card memory; while it plays, the streaming
// thread turns its bytes into 10 ms submissions on one XAudio2 source voice
// at the buffer's own rate. The same object carries the buffer's 3D and EAX
// state and interfaces and, for a primary 3D buffer, the 3D listener. Every
// field is guarded by the engine's lock except those marked atomic.

#include <windows.h>
#include <mmreg.h>
#include <mmsystem.h>
#include <dsound.h>
#include <xaudio2.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/audio/audio_engine.h"
#include "runtime/audio/audio_handles.h"
#include "runtime/audio/audio_properties.h"

namespace vorla::audio {

struct Buffer;

// The bytes of a buffer, shared with its duplicates: the game writes the
// shadow (handed out by Lock) and Unlock copies the written spans to the
// live bytes that the streaming reads.
struct PcmStorage {
  std::vector<uint8_t> shadow;
  std::vector<uint8_t> live;
  bool locked = false;
  uint32_t lock_offset = 0;
  uint32_t locked_first = 0;
  uint32_t locked_second = 0;
};

// Submission memory: allocated once, reused while the buffer plays.
struct StreamChunk {
  std::vector<uint8_t> bytes;
  std::atomic<bool> in_use{false};  // set on submission, cleared by OnBufferEnd
};

// The IDirectSound3DListener of a primary 3D buffer; its IUnknown slots are
// the buffer's.
struct Listener final : IDirectSound3DListener {
  explicit Listener(Buffer& owner) : owner(owner) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetAllParameters(LPDS3DLISTENER out) override;
  HRESULT STDMETHODCALLTYPE GetDistanceFactor(D3DVALUE* out) override;
  HRESULT STDMETHODCALLTYPE GetDopplerFactor(D3DVALUE* out) override;
  HRESULT STDMETHODCALLTYPE GetOrientation(D3DVECTOR* front, D3DVECTOR* top) override;
  HRESULT STDMETHODCALLTYPE GetPosition(D3DVECTOR* out) override;
  HRESULT STDMETHODCALLTYPE GetRolloffFactor(D3DVALUE* out) override;
  HRESULT STDMETHODCALLTYPE GetVelocity(D3DVECTOR* out) override;
  HRESULT STDMETHODCALLTYPE SetAllParameters(LPCDS3DLISTENER parameters, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE SetDistanceFactor(D3DVALUE value, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE SetDopplerFactor(D3DVALUE value, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE SetOrientation(D3DVALUE fx, D3DVALUE fy, D3DVALUE fz, D3DVALUE tx, D3DVALUE ty,
                                           D3DVALUE tz, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE SetPosition(D3DVALUE x, D3DVALUE y, D3DVALUE z, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE SetRolloffFactor(D3DVALUE value, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE SetVelocity(D3DVALUE x, D3DVALUE y, D3DVALUE z, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE CommitDeferredSettings() override;

  Buffer& owner;
};

struct Buffer final : IDirectSoundBuffer8, IDirectSound3DBuffer, IKsPropertySet, IXAudio2VoiceCallback {
  // Made by create_sound_buffer; freed by the last Release.
  Buffer(std::shared_ptr<Engine> engine, uint32_t flags, const WAVEFORMATEXTENSIBLE& format, uint32_t bytes);
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // IUnknown, shared by every interface of the buffer and its listener.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IDirectSoundBuffer8
  HRESULT STDMETHODCALLTYPE GetCaps(LPDSBCAPS caps) override;
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(LPDWORD play, LPDWORD write) override;
  HRESULT STDMETHODCALLTYPE GetFormat(LPWAVEFORMATEX format, DWORD size, LPDWORD written) override;
  HRESULT STDMETHODCALLTYPE GetVolume(LPLONG volume) override;
  HRESULT STDMETHODCALLTYPE GetPan(LPLONG pan) override;
  HRESULT STDMETHODCALLTYPE GetFrequency(LPDWORD frequency) override;
  HRESULT STDMETHODCALLTYPE GetStatus(LPDWORD status) override;
  HRESULT STDMETHODCALLTYPE Initialize(LPDIRECTSOUND device, LPCDSBUFFERDESC description) override;
  HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, LPVOID* first, LPDWORD first_size, LPVOID* second,
                                 LPDWORD second_size, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE Play(DWORD reserved, DWORD priority, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE SetCurrentPosition(DWORD offset) override;
  HRESULT STDMETHODCALLTYPE SetFormat(LPCWAVEFORMATEX format) override;
  HRESULT STDMETHODCALLTYPE SetVolume(LONG volume) override;
  HRESULT STDMETHODCALLTYPE SetPan(LONG pan) override;
  HRESULT STDMETHODCALLTYPE SetFrequency(DWORD frequency) override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE Unlock(LPVOID first, DWORD first_size, LPVOID second, DWORD second_size) override;
  HRESULT STDMETHODCALLTYPE Restore() override;
  HRESULT STDMETHODCALLTYPE SetFX(DWORD count, LPDSEFFECTDESC effects, LPDWORD results) override;
  HRESULT STDMETHODCALLTYPE AcquireResources(DWORD flags, DWORD count, LPDWORD results) override;
  HRESULT STDMETHODCALLTYPE GetObjectInPath(REFGUID object, DWORD index, REFGUID iid, LPVOID* out) override;

  // IDirectSound3DBuffer
  HRESULT STDMETHODCALLTYPE GetAllParameters(LPDS3DBUFFER out) override;
  HRESULT STDMETHODCALLTYPE GetConeAngles(LPDWORD inside, LPDWORD outside) override;
  HRESULT STDMETHODCALLTYPE GetConeOrientation(D3DVECTOR* out) override;
  HRESULT STDMETHODCALLTYPE GetConeOutsideVolume(LPLONG out) override;
  HRESULT STDMETHODCALLTYPE GetMaxDistance(D3DVALUE* out) override;
  HRESULT STDMETHODCALLTYPE GetMinDistance(D3DVALUE* out) override;
  HRESULT STDMETHODCALLTYPE GetMode(LPDWORD out) override;
  HRESULT STDMETHODCALLTYPE GetPosition(D3DVECTOR* out) override;
  HRESULT STDMETHODCALLTYPE GetVelocity(D3DVECTOR* out) override;
  HRESULT STDMETHODCALLTYPE SetAllParameters(LPCDS3DBUFFER parameters, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE SetConeAngles(DWORD inside, DWORD outside, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE SetConeOrientation(D3DVALUE x, D3DVALUE y, D3DVALUE z, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE SetConeOutsideVolume(LONG volume, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE SetMaxDistance(D3DVALUE distance, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE SetMinDistance(D3DVALUE distance, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE SetMode(DWORD mode, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE SetPosition(D3DVALUE x, D3DVALUE y, D3DVALUE z, DWORD apply) override;
  HRESULT STDMETHODCALLTYPE SetVelocity(D3DVALUE x, D3DVALUE y, D3DVALUE z, DWORD apply) override;

  // IKsPropertySet
  HRESULT STDMETHODCALLTYPE Get(REFGUID set, ULONG id, LPVOID instance, ULONG instance_size, LPVOID data,
                                ULONG size, PULONG returned) override;
  HRESULT STDMETHODCALLTYPE Set(REFGUID set, ULONG id, LPVOID instance, ULONG instance_size, LPVOID data,
                                ULONG size) override;
  HRESULT STDMETHODCALLTYPE QuerySupport(REFGUID set, ULONG id, PULONG support) override;

  // IXAudio2VoiceCallback, on XAudio2's thread: touches only the atomics.
  void STDMETHODCALLTYPE OnVoiceProcessingPassStart(UINT32) override {}
  void STDMETHODCALLTYPE OnVoiceProcessingPassEnd() override {}
  void STDMETHODCALLTYPE OnStreamEnd() override {}
  void STDMETHODCALLTYPE OnBufferStart(void*) override {}
  void STDMETHODCALLTYPE OnBufferEnd(void* context) override;
  void STDMETHODCALLTYPE OnLoopEnd(void*) override {}
  void STDMETHODCALLTYPE OnVoiceError(void* context, HRESULT error) override;

  bool primary() const { return (flags & DSBCAPS_PRIMARYBUFFER) != 0; }
  uint32_t block_size() const { return format.Format.nBlockAlign; }
  uint32_t size() const { return pcm ? static_cast<uint32_t>(pcm->live.size()) : 0; }

  std::atomic<uint32_t> references{1};
  std::shared_ptr<Engine> engine;
  Listener listener{*this};
  uint32_t flags = 0;                 // DSBCAPS_* as created
  WAVEFORMATEXTENSIBLE format{};      // normalised; 40 bytes
  std::shared_ptr<PcmStorage> pcm;
  Ds3dBuffer params_3d = default_ds3d_buffer();
  Ds3dBuffer pending_params_3d = default_ds3d_buffer();
  bool params_3d_pending = false;
  EaxBufferProperties eax = default_eax_buffer_properties();
  EaxBufferProperties pending_eax = default_eax_buffer_properties();
  bool eax_pending = false;
  VoiceRef<IXAudio2SourceVoice> voice;
  std::array<StreamChunk, 4> chunks;
  uint32_t play_base = 0;             // byte offset where the current voice started
  uint32_t write_position = 0;        // byte offset of the next byte to submit
  uint32_t frequency = 0;             // Hz
  int32_t volume = 0;                 // hundredths of a decibel
  int32_t pan = 0;                    // -10000 (left) .. 10000 (right)
  bool playing = false;
  bool looping = false;
  bool end_submitted = false;
  bool suspended = false;
  bool eax_active = false;            // the source has an environmental send
  bool eax_activation_pending = false;
  bool submitted_since_check = false;
  float frequency_ratio = 1.0f;       // last ratio given to the voice
  std::atomic<int32_t> voice_error{0};
};
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

// The platform header declares IDirectSoundBuffer8 beside, not below,
// IDirectSoundBuffer; its table begins with every IDirectSoundBuffer slot in
// the same order, so the one table serves both.
inline IDirectSoundBuffer* as_sound_buffer(Buffer* buffer) {
  return reinterpret_cast<IDirectSoundBuffer*>(static_cast<IDirectSoundBuffer8*>(buffer));
}

// A buffer of `bytes` silent PCM bytes (none for a primary buffer), added to
// the engine's list. Null when memory ran out.
Buffer* create_sound_buffer(std::shared_ptr<Engine> engine, uint32_t flags, const WAVEFORMATEXTENSIBLE& format,
                            uint32_t bytes);

// Recomputes the buffer's mix and applies it to its voice with XAudio2
// operation set `operation_set` (0: at once). Nothing without a voice.
// Lock held.
void update_source_mix(Buffer& buffer, UINT32 operation_set);

// The streaming step of one buffer, run by every streaming pass: the failure
// that stopped the buffer, if this step stopped it. Lock held.
HRESULT stream_buffer(Buffer& buffer);

// DirectSound's play cursor in bytes. Lock held.
uint32_t play_cursor(Buffer& buffer);

// Destroys the voice and rewinds submission to the play base. Lock held.
void release_source_voice(Buffer& buffer);

}  // namespace vorla::audio
