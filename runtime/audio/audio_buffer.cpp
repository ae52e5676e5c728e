/*
 * Plays DirectSound buffers through XAudio2 source voices. The game writes into a shadow copy
 * between Lock and Unlock, and Unlock moves the bytes to the live ring. While a buffer plays,
 * short chunks are copied from that ring and queued on its voice; a finished chunk is marked free
 * and the streaming event is signalled so that `stream_buffer` can refill the queue. Playback
 * state changes under the engine lock, while the voice callbacks touch only atomics and the event.
 * A voice lasts for one stretch of playback, and `play_base` carries the position from one voice
 * to the next.
 */
#include "runtime/audio/audio_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <span>

#include "runtime/audio/pcm_format.h"
#include "runtime/audio/ring_copy.h"
#include "runtime/audio/source_mix.h"
#include "runtime/core/log.h"

namespace vorla::audio {
namespace {

constexpr uint32_t kChunkFrames = 8000;
// At 10 ms per chunk this queues about 30 ms ahead, which is how late a refill may come before the
// voice runs dry.
constexpr uint32_t kQueuedSubmissions = 3;
constexpr DWORD kLockFlags = DSBLOCK_FROMWRITECURSOR | DSBLOCK_ENTIREBUFFER;
constexpr DWORD kPlayFlags = 0x3F;
constexpr LONG kMinVolume = -10000;
constexpr LONG kMaxPan = 10000;
constexpr DWORD kMinFrequency = 100;
constexpr DWORD kMaxFrequency = 200000;
constexpr UINT32 kSendUseFilter = 0x80;

// A buffer without global focus falls silent while another process's window
// is in front, once the game has named its window.
bool muted_by_background(const Buffer& buffer) {
  if ((buffer.flags & DSBCAPS_GLOBALFOCUS) != 0 || buffer.engine->cooperative_window == nullptr) return false;
  const HWND foreground = GetForegroundWindow();
  // With no foreground window this stays 0, which doesn't match the game's process id, so the
  // buffer counts as muted.
  DWORD process = 0;
  if (foreground != nullptr) GetWindowThreadProcessId(foreground, &process);
  return process != GetCurrentProcessId();
}

// The one-shot's last chunk has played: the buffer stops at 0.
void end_one_shot(Buffer& buffer) {
  buffer.playing = false;
  // Set before the release, which copies `play_base` into the write position.
  buffer.play_base = 0;
  release_source_voice(buffer);
}

// Ends a one-shot whose last chunk has played before the streaming pass
// comes round to it, for the game's calls that must not see it playing.
void end_one_shot_if_played(Buffer& buffer) {
  // An empty queue means the end only once the last chunk has been submitted; before that it's an
  // underrun.
  if (!buffer.voice || !buffer.playing || !buffer.end_submitted) return;
  XAUDIO2_VOICE_STATE state{};
  buffer.voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
  if (state.BuffersQueued == 0) end_one_shot(buffer);
}

HRESULT create_source_voice(Buffer& buffer) {
  Engine& engine = *buffer.engine;
  XAUDIO2_SEND_DESCRIPTOR sends[3] = {{kSendUseFilter, engine.master.get()},
                                      {kSendUseFilter, engine.reverb_submix.get()},
                                      {kSendUseFilter, engine.plain_submix.get()}};
  const XAUDIO2_VOICE_SENDS list{3, sends};
  IXAudio2SourceVoice* voice = nullptr;
  // An error reported by an earlier voice says nothing about the new one.
  buffer.voice_error.store(0);
  // The buffer is its own callback object, so it must outlive the voice; Release drops the voice
  // before it frees the buffer.
  const HRESULT hr = engine.audio->CreateSourceVoice(&voice, &buffer.format.Format, 0, 64.0f,
                                                     static_cast<IXAudio2VoiceCallback*>(&buffer), &list);
  if (FAILED(hr)) {
    log_message(LogLevel::Error, "Audio: CreateSourceVoice rejected PCM channels=%u rate=%lu bits=%u hr=0x%08lx",
                buffer.format.Format.nChannels, static_cast<unsigned long>(buffer.format.Format.nSamplesPerSec),
                buffer.format.Format.wBitsPerSample, static_cast<unsigned long>(hr));
    return hr;
  }
  buffer.voice.reset(voice);
  // The new voice reads on from where the previous one left off.
  buffer.write_position = buffer.play_base;
  buffer.end_submitted = false;
  buffer.submitted_since_check = false;
  // The mix is applied before Play starts the voice, so the first samples already have the right
  // volume and pan.
  update_source_mix(buffer, XAUDIO2_COMMIT_NOW);
  return S_OK;
}

#if defined(VORLA_TEST_SEAMS)
// XAudio2 under Wine never refuses a well-formed submission.
std::atomic<HRESULT> refused_submission{S_OK};
#endif

HRESULT submit_source_buffer(IXAudio2SourceVoice& voice, const XAUDIO2_BUFFER& submission) {
#if defined(VORLA_TEST_SEAMS)
  if (const HRESULT refused = refused_submission.load(); FAILED(refused)) return refused;
#endif
  return voice.SubmitSourceBuffer(&submission);
}

// Keeps up to kQueuedSubmissions submissions queued on the voice. A refused
// submission stops the buffer and is answered.
HRESULT submit_chunks(Buffer& buffer, UINT32 queued) {
  Engine& engine = *buffer.engine;
  const uint32_t size = buffer.size();
  const uint32_t block = buffer.block_size();
  const std::span<const uint8_t> live(buffer.pcm->live);
  // Stops at a full queue or, for a one-shot, once its last chunk has gone out.
  while (queued < kQueuedSubmissions && !buffer.end_submitted) {
    // XAudio2 reads a submitted chunk in place, so its bytes mustn't be rewritten until
    // OnBufferEnd has cleared `in_use`.
    auto chunk = std::find_if(buffer.chunks.begin(), buffer.chunks.end(),
                              [](const StreamChunk& c) { return !c.in_use.load(); });
    if (chunk == buffer.chunks.end()) return S_OK;
    // 10 ms of source material at the current speed.
    const double frames = std::ceil(static_cast<double>(buffer.format.Format.nSamplesPerSec) *
                                    buffer.frequency_ratio * 0.01);
    // Whole frames only, and at least one, so the loop always moves forward. Mono 16-bit at 22050
    // Hz and ratio 1 needs 220.5 frames, rounded up to 221, or 442 bytes.
    uint32_t bytes = std::max<uint32_t>(1, static_cast<uint32_t>(frames)) * block;
    bytes = std::min<uint32_t>(bytes, static_cast<uint32_t>(chunk->bytes.size()));
    // A one-shot's chunk is cut at the end of the ring so that it doesn't wrap round to the start;
    // a looping buffer is meant to wrap.
    if (!buffer.looping) bytes = std::min(bytes, size - buffer.write_position);
    const uint32_t next_position =
        copy_from_ring(live, buffer.write_position, std::span<uint8_t>(chunk->bytes.data(), bytes));

    XAUDIO2_BUFFER submission{};
    submission.AudioBytes = bytes;
    submission.pAudioData = chunk->bytes.data();
    // OnBufferEnd gets this pointer back and uses it to free the right chunk.
    submission.pContext = &*chunk;
    // Marked before the submission because the callback may come before the call returns; marking
    // it afterwards could leave a finished chunk in use for good.
    chunk->in_use.store(true);
    const HRESULT hr = submit_source_buffer(*buffer.voice, submission);
    if (FAILED(hr)) {
      chunk->in_use.store(false);
      engine.failures.fetch_add(1);
      log_message(LogLevel::Error, "Audio: streaming submission failed hr=0x%08lx", static_cast<unsigned long>(hr));
      buffer.playing = false;
      return hr;
    }
    buffer.write_position = next_position;
    // Lets `stream_buffer` count a dry queue as one underrun instead of again on each pass.
    buffer.submitted_since_check = true;
    // Each chunk holds at least one frame, so a position of 0 after the copy means that the ring's
    // end was reached.
    if (!buffer.looping && buffer.write_position == 0) buffer.end_submitted = true;
    ++queued;
  }
  return S_OK;
}

}  // namespace

Buffer::Buffer(std::shared_ptr<Engine> shared_engine, uint32_t creation_flags, const WAVEFORMATEXTENSIBLE& pcm_format,
               uint32_t bytes)
    : engine(std::move(shared_engine)), flags(creation_flags), format(pcm_format) {
  frequency = format.Format.nSamplesPerSec;
  if (!primary()) {
    pcm = std::make_shared<PcmStorage>();
    // 8-bit PCM is unsigned with its midpoint at 0x80, while wider samples are signed and rest at
    // 0.
    const uint8_t silence = format.Format.wBitsPerSample == 8 ? 0x80 : 0;
    pcm->live.assign(bytes, silence);
    // The shadow has the same size as the live data, so a lock offset is valid in both.
    pcm->shadow = pcm->live;
  }
  // 8000 frames is far more than 10 ms at ordinary rates, which is 480 frames at 48 kHz; the room
  // is there for raised playback speeds.
  const uint32_t frames = std::max<uint32_t>(kChunkFrames, format.Format.nSamplesPerSec / 100);
  for (StreamChunk& chunk : chunks) chunk.bytes.resize(static_cast<size_t>(frames) * block_size());
}

Buffer* create_sound_buffer(std::shared_ptr<Engine> engine, uint32_t flags, const WAVEFORMATEXTENSIBLE& format,
                            uint32_t bytes) {
  try {
    // The reference is taken before `engine` is moved into the buffer, since the pointer is empty
    // after that.
    Engine& owner = *engine;
    std::lock_guard guard(owner.lock);
    auto buffer = std::make_unique<Buffer>(std::move(engine), flags, format, bytes);
    // Listed while the unique_ptr still owns the buffer, so a failed allocation here frees it
    // again.
    owner.buffers.push_back(buffer.get());
    return buffer.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

HRESULT Buffer::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Secondary buffers offer the 3D buffer and property set interfaces, the primary one the
  // listener, and both only when created with 3D control.
  const bool secondary_3d = !primary() && (flags & DSBCAPS_CTRL3D) != 0;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDirectSoundBuffer) ||
      IsEqualIID(iid, IID_IDirectSoundBuffer8)) {
    *out = static_cast<IDirectSoundBuffer8*>(this);
  } else if (IsEqualIID(iid, IID_IDirectSound3DBuffer) && secondary_3d) {
    *out = static_cast<IDirectSound3DBuffer*>(this);
  } else if (IsEqualIID(iid, IID_IDirectSound3DListener) && primary() && (flags & DSBCAPS_CTRL3D) != 0) {
    *out = static_cast<IDirectSound3DListener*>(&listener);
  } else if (IsEqualIID(iid, IID_IKsPropertySet) && secondary_3d) {
    *out = static_cast<IKsPropertySet*>(this);
  } else {
    log_message(LogLevel::Debug, "Audio: unsupported buffer interface %08lx", static_cast<unsigned long>(iid.Data1));
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG Buffer::AddRef() { return references.fetch_add(1) + 1; }

ULONG Buffer::Release() {
  const uint32_t left = references.fetch_sub(1) - 1;
  if (left != 0) return left;
  {
    // The inner scope ends before the buffer is deleted. Otherwise the last engine share could go,
    // and the streaming thread be joined, with the engine's lock still held.
    std::lock_guard guard(engine->lock);
    auto& list = engine->buffers;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    voice.reset();
  }
  // The engine share goes with the buffer; the last one joins the streaming
  // thread, which no longer sees this buffer.
  std::unique_ptr<Buffer> owned(this);
  return 0;
}

HRESULT Buffer::GetCaps(LPDSBCAPS caps) {
  if (caps == nullptr || caps->dwSize != sizeof(DSBCAPS)) return E_INVALIDARG;
  std::lock_guard guard(engine->lock);
  // Reported as a software buffer whatever the creation flags asked for.
  caps->dwFlags = (flags & ~DSBCAPS_LOCHARDWARE) | DSBCAPS_LOCSOFTWARE;
  caps->dwBufferBytes = size();
  caps->dwUnlockTransferRate = 0;
  caps->dwPlayCpuOverhead = 0;
  return S_OK;
}

HRESULT Buffer::GetCurrentPosition(LPDWORD play, LPDWORD write) {
  std::lock_guard guard(engine->lock);
  if (primary()) return DSERR_INVALIDCALL;
  const uint32_t cursor = play_cursor(*this);
  if (play != nullptr) *play = cursor;
  // While playing, the write cursor is the next byte to be copied into a chunk. Bytes between the
  // two cursors are already queued, so changing them no longer affects this pass.
  if (write != nullptr) *write = playing ? write_position : cursor;
  return S_OK;
}

HRESULT Buffer::GetFormat(LPWAVEFORMATEX out, DWORD allocated, LPDWORD written) {
  std::lock_guard guard(engine->lock);
  // Only the extensible form needs the larger structure. A caller may pass a null `out` to learn
  // the size first.
  const DWORD bytes = format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE)
                                                                         : sizeof(WAVEFORMATEX);
  if (out != nullptr) {
    if (allocated < bytes) return E_INVALIDARG;
    std::memcpy(out, &format, bytes);
  } else if (written == nullptr) {
    return E_INVALIDARG;
  }
  if (written != nullptr) *written = bytes;
  return S_OK;
}

HRESULT Buffer::GetVolume(LPLONG out) {
  if (out == nullptr) return E_INVALIDARG;
  std::lock_guard guard(engine->lock);
  *out = volume;
  return S_OK;
}

HRESULT Buffer::GetPan(LPLONG out) {
  if (out == nullptr) return E_INVALIDARG;
  std::lock_guard guard(engine->lock);
  *out = pan;
  return S_OK;
}

HRESULT Buffer::GetFrequency(LPDWORD out) {
  if (out == nullptr) return E_INVALIDARG;
  std::lock_guard guard(engine->lock);
  *out = frequency;
  return S_OK;
}

HRESULT Buffer::GetStatus(LPDWORD status) {
  if (status == nullptr) return E_INVALIDARG;
  std::lock_guard guard(engine->lock);
  // Without this a finished one-shot would be reported as playing until the next streaming pass.
  end_one_shot_if_played(*this);
  *status = playing ? DSBSTATUS_PLAYING | (looping ? DSBSTATUS_LOOPING : 0) : 0;
  return S_OK;
}

HRESULT Buffer::Initialize(LPDIRECTSOUND, LPCDSBUFFERDESC) { return DSERR_ALREADYINITIALIZED; }

HRESULT Buffer::Lock(DWORD offset, DWORD bytes, LPVOID* first, LPDWORD first_size, LPVOID* second,
                     LPDWORD second_size, DWORD lock_flags) {
  if (first == nullptr || first_size == nullptr || (second == nullptr) != (second_size == nullptr))
    return E_INVALIDARG;
  *first = nullptr;
  *first_size = 0;
  if (second != nullptr) {
    *second = nullptr;
    *second_size = 0;
  }
  std::lock_guard guard(engine->lock);
  // Only one lock can be open at a time, because a single set of offsets is kept for Unlock.
  if (primary() || size() == 0 || pcm->locked) return DSERR_INVALIDCALL;
  if ((lock_flags & ~kLockFlags) != 0) return E_INVALIDARG;
  const uint32_t total = size();
  uint32_t start = offset;
  if ((lock_flags & DSBLOCK_FROMWRITECURSOR) != 0) start = playing ? write_position : play_cursor(*this);
  uint32_t length = bytes;
  // This flag comes last and so overrides both the offset and the write cursor.
  if ((lock_flags & DSBLOCK_ENTIREBUFFER) != 0) {
    start = 0;
    length = total;
  }
  if (start >= total || length == 0 || length > total) return E_INVALIDARG;
  // A range that wraps needs the second pointer pair to describe its other half.
  if (length > total - start && second == nullptr) return E_INVALIDARG;
  // In a ring of 1000 bytes, a lock of 300 at 900 gives 100 bytes at 900 and 200 at the start.
  const uint32_t first_span = std::min(length, total - start);
  const uint32_t second_span = length - first_span;
  PcmStorage& store = *pcm;
  // The shadow is refreshed from the live data, so bytes the game leaves alone are written back
  // unchanged. The game can then fill it without the engine lock while streaming goes on reading
  // the live copy.
  std::memcpy(store.shadow.data() + start, store.live.data() + start, first_span);
  std::memcpy(store.shadow.data(), store.live.data(), second_span);
  *first = store.shadow.data() + start;
  *first_size = first_span;
  if (second != nullptr) {
    *second = second_span != 0 ? store.shadow.data() : nullptr;
    *second_size = second_span;
  }
  store.locked = true;
  store.lock_offset = start;
  store.locked_first = first_span;
  store.locked_second = second_span;
  return S_OK;
}

HRESULT Buffer::Unlock(LPVOID first, DWORD first_size, LPVOID second, DWORD second_size) {
  std::lock_guard guard(engine->lock);
  if (!pcm || !pcm->locked) return E_INVALIDARG;
  PcmStorage& store = *pcm;
  // The pointers must be the ones Lock gave out, but the sizes may be smaller, and only that many
  // bytes become audible. A refused call leaves the lock open, so it can be tried again.
  if (first != store.shadow.data() + store.lock_offset || first_size > store.locked_first ||
      second_size > store.locked_second || (second_size != 0 && second != store.shadow.data()))
    return E_INVALIDARG;
  std::memcpy(store.live.data() + store.lock_offset, first, first_size);
  if (second_size != 0) std::memcpy(store.live.data(), second, second_size);
  store.locked = false;
  return S_OK;
}

HRESULT Buffer::Play(DWORD reserved, DWORD, DWORD play_flags) {
  if (reserved != 0 || play_flags > kPlayFlags) return E_INVALIDARG;
  std::lock_guard guard(engine->lock);
  const bool loop = (play_flags & DSBPLAY_LOOPING) != 0;
  if (primary()) {
    playing = true;
    looping = true;
    return S_OK;
  }
  // A one-shot that has played out is started again, not taken as playing.
  end_one_shot_if_played(*this);
  // Playing again in the same mode changes nothing. A change of loop mode goes on below with a new
  // voice at the current position.
  if (playing && looping == loop) return S_OK;
  if (voice) {
    // The cursor is read before the release, as it depends on the voice's sample count, and before
    // `looping` changes, as that decides whether it wraps.
    play_base = play_cursor(*this);
    release_source_voice(*this);
  }
  looping = loop;
  const HRESULT created = create_source_voice(*this);
  if (FAILED(created)) return created;
  // Must be set before streaming, because `stream_buffer` does nothing for a stopped buffer.
  playing = true;
  // Fills the queue before the voice starts, so playback doesn't open with an underrun.
  const HRESULT streamed = stream_buffer(*this);
  if (FAILED(streamed)) return streamed;
  HRESULT hr = S_OK;
  // A buffer muted by the background isn't started here; `stream_buffer` starts it when the game's
  // window comes back to the front.
  if (playing && !suspended && voice) hr = voice->Start(0, XAUDIO2_COMMIT_NOW);
  SetEvent(engine->streaming_event.get());
  return hr;
}

HRESULT Buffer::SetCurrentPosition(DWORD offset) {
  std::lock_guard guard(engine->lock);
  const uint32_t block = block_size();
  // An offset inside a frame would shift samples between channels or split their bytes, so only
  // whole blocks are accepted.
  if (primary() || !pcm || offset >= size() || block == 0 || offset % block != 0) return E_INVALIDARG;
  const bool was_playing = playing;
  // Cleared first, or Play would see the buffer as already playing and return without making a new
  // voice.
  playing = false;
  release_source_voice(*this);
  play_base = offset;
  write_position = offset;
  suspended = false;
  // Play takes the engine lock again while it is held here, so that lock has to be recursive.
  if (was_playing) return Play(0, 0, looping ? DSBPLAY_LOOPING : 0);
  return S_OK;
}

HRESULT Buffer::SetFormat(LPCWAVEFORMATEX requested) {
  if (requested == nullptr) return E_INVALIDARG;
  std::lock_guard guard(engine->lock);
  if (!primary()) return DSERR_INVALIDCALL;
  WAVEFORMATEXTENSIBLE normalized{};
  if (!normalize_pcm_format(requested, normalized) || normalized.Format.nChannels != 2) return DSERR_BADFORMAT;
  // Recorded only: the mix stays 48 kHz stereo.
  format = normalized;
  frequency = normalized.Format.nSamplesPerSec;
  return S_OK;
}

HRESULT Buffer::SetVolume(LONG value) {
  if (value < kMinVolume || value > 0) return E_INVALIDARG;
  std::lock_guard guard(engine->lock);
  volume = value;
  // The primary buffer has no voice of its own, so its volume acts on the whole mix.
  if (primary()) return engine->master->SetVolume(millibels_to_gain(static_cast<float>(value)), XAUDIO2_COMMIT_NOW);
  update_source_mix(*this, XAUDIO2_COMMIT_NOW);
  return S_OK;
}

HRESULT Buffer::SetPan(LONG value) {
  if (value < -kMaxPan || value > kMaxPan) return E_INVALIDARG;
  // Panning is refused on 3D buffers.
  if ((flags & DSBCAPS_CTRL3D) != 0) return DSERR_CONTROLUNAVAIL;
  std::lock_guard guard(engine->lock);
  pan = value;
  update_source_mix(*this, XAUDIO2_COMMIT_NOW);
  return S_OK;
}

HRESULT Buffer::SetFrequency(DWORD value) {
  std::lock_guard guard(engine->lock);
  // 0 asks for the format's own rate, which then goes through the same range check as any other
  // value.
  if (value == 0) value = format.Format.nSamplesPerSec;
  if (value < kMinFrequency || value > kMaxFrequency) return E_INVALIDARG;
  frequency = value;
  update_source_mix(*this, XAUDIO2_COMMIT_NOW);
  return S_OK;
}

HRESULT Buffer::Stop() {
  std::lock_guard guard(engine->lock);
  // Read while the voice still exists, so that a later Play resumes here; a one-shot that has
  // played out gives 0.
  play_base = play_cursor(*this);
  playing = false;
  suspended = false;
  release_source_voice(*this);
  return S_OK;
}

HRESULT Buffer::Restore() { return S_OK; }
HRESULT Buffer::SetFX(DWORD, LPDSEFFECTDESC, LPDWORD) { return DSERR_CONTROLUNAVAIL; }
HRESULT Buffer::AcquireResources(DWORD, DWORD, LPDWORD) { return DSERR_CONTROLUNAVAIL; }

HRESULT Buffer::GetObjectInPath(REFGUID, DWORD, REFGUID, LPVOID* out) {
  if (out != nullptr) *out = nullptr;
  return E_NOINTERFACE;
}

void Buffer::OnBufferEnd(void* context) {
  // Runs on XAudio2's thread and takes no engine lock. The voice is destroyed under that lock, and
  // its destruction can wait for the audio thread.
  static_cast<StreamChunk*>(context)->in_use.store(false);
  SetEvent(engine->streaming_event.get());
}

void Buffer::OnVoiceError(void*, HRESULT error) {
  // Only recorded here; the next `stream_buffer` pass logs it and stops the buffer.
  voice_error.exchange(error);
  SetEvent(engine->streaming_event.get());
}

uint32_t play_cursor(Buffer& buffer) {
  const uint32_t total = buffer.size();
  if (!buffer.voice || total == 0) return buffer.play_base;
  XAUDIO2_VOICE_STATE state{};
  buffer.voice->GetState(&state, 0);
  // A one-shot that has played to its end reads as back at the start.
  if (!buffer.looping && buffer.end_submitted && state.BuffersQueued == 0) return 0;
  // `SamplesPlayed` counts frames since this voice began at `play_base`. With a base of 400 and
  // 100 frames of 4 bytes the position is 800, which a looping 600-byte ring reports as 200.
  const uint64_t position = buffer.play_base + state.SamplesPlayed * buffer.block_size();
  if (buffer.looping) return static_cast<uint32_t>(position % total);
  // The cursor of a one-shot is held on the last frame, inside the buffer, until its end is
  // detected.
  return static_cast<uint32_t>(std::min<uint64_t>(position, total - buffer.block_size()));
}

void release_source_voice(Buffer& buffer) {
  buffer.voice.reset();
  // With the voice gone nothing reads the chunks any more, so they can be freed without waiting
  // for their callbacks.
  for (StreamChunk& chunk : buffer.chunks) chunk.in_use.store(false);
  // Callers that want to keep the position must update `play_base` before the release.
  buffer.write_position = buffer.play_base;
  buffer.end_submitted = false;
  buffer.submitted_since_check = false;
}

HRESULT stream_buffer(Buffer& buffer) {
  if (!buffer.voice || !buffer.playing) return S_OK;
  Engine& engine = *buffer.engine;
  // The exchange clears the error as it reads it, so each one is counted and logged once.
  const int32_t error = buffer.voice_error.exchange(0);
  if (error < 0) {
    engine.failures.fetch_add(1);
    log_message(LogLevel::Error, "Audio: XAudio source callback failed hr=0x%08lx", static_cast<unsigned long>(error));
    buffer.playing = false;
    return error;
  }
  const bool suspend = muted_by_background(buffer);
  // Acts only when the state changes, so the voice isn't stopped or started again on each pass.
  if (suspend != buffer.suspended) {
    if (engine.capture) record_audio_event(*engine.capture, suspend ? 3 : 4, engine.eax_listener);
    if (suspend) {
      // Stopping the voice keeps its queue and sample count, so playback resumes at the same
      // place.
      buffer.voice->Stop(0, XAUDIO2_COMMIT_NOW);
    } else {
      buffer.voice->Start(0, XAUDIO2_COMMIT_NOW);
    }
    buffer.suspended = suspend;
  }
  if (buffer.suspended) return S_OK;

  XAUDIO2_VOICE_STATE state{};
  buffer.voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
  if (state.BuffersQueued == 0) {
    if (buffer.end_submitted) {
      end_one_shot(buffer);
      return S_OK;
    }
    // A dry queue with no end submitted is an underrun. The flag is false on a new voice, so the
    // first fill isn't counted as one.
    if (buffer.submitted_since_check) {
      engine.underruns.fetch_add(1);
      buffer.submitted_since_check = false;
    }
  }
  return submit_chunks(buffer, state.BuffersQueued);
}

#if defined(VORLA_TEST_SEAMS)
void refuse_submissions_for_testing(HRESULT result) { refused_submission.store(result); }

Buffer& buffer_for_testing(IDirectSoundBuffer* sound_buffer) {
  // The cast back to Buffer is valid only for pointers handed out as IDirectSoundBuffer8, as
  // QueryInterface does.
  return *static_cast<Buffer*>(reinterpret_cast<IDirectSoundBuffer8*>(sound_buffer));
}

uint64_t samples_played_for_testing(IDirectSoundBuffer* sound_buffer) {
  Buffer& buffer = buffer_for_testing(sound_buffer);
  std::lock_guard guard(buffer.engine->lock);
  // The count belongs to the voice, so it reads 0 without one and starts afresh after a stop or
  // seek.
  if (!buffer.voice) return 0;
  XAUDIO2_VOICE_STATE state{};
  buffer.voice->GetState(&state, 0);
  return state.SamplesPlayed;
}

void hold_streaming_for_testing(IDirectSoundBuffer* sound_buffer, DWORD milliseconds) {
  std::lock_guard guard(buffer_for_testing(sound_buffer).engine->lock);
  // Sleeping with the lock held blocks whatever needs it, so a playing voice can use up its queued
  // chunks.
  Sleep(milliseconds);
}

uint64_t underruns_for_testing(IDirectSoundBuffer* sound_buffer) {
  return buffer_for_testing(sound_buffer).engine->underruns.load();
}
#endif

}  // namespace vorla::audio
