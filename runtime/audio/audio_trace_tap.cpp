/*
 * Passes audio through unaltered while copying it into a ring that another thread reads without a
 * lock. XAudio2 negotiates the format, calls LockForProcess and then Process for each block of
 * audio. Process raises begun_ before it touches the ring and committed_ once the frames are in
 * place. snapshot copies the frames that end at committed_, then consults begun_ to learn whether
 * the writer reached its range in the meantime.
 */
#include "runtime/audio/audio_trace_tap.h"

#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "runtime/audio/float_wave.h"

namespace vorla::audio {
namespace {

// {F7450C6D-4C65-4CB4-B28D-74EE18DAB917}
constexpr CLSID kTapClass = {0xf7450c6d, 0x4c65, 0x4cb4, {0xb2, 0x8d, 0x74, 0xee, 0x18, 0xda, 0xb9, 0x17}};
constexpr HRESULT kFormatUnsupported = static_cast<HRESULT>(0x88970001);  // XAPO_E_FORMAT_UNSUPPORTED
// Channels, frame rate, bits per sample and buffer count must match; in place supported.
constexpr UINT32 kTapFlags = 0x1F;

static_assert(sizeof(XAPO_REGISTRATION_PROPERTIES) == 1068);

bool tap_format(const WAVEFORMATEX* f) {
  return f != nullptr && f->nChannels == AudioTraceTap::kChannels && f->nSamplesPerSec == kCaptureRate &&
         f->wBitsPerSample == 32 && (f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT || f->wFormatTag == WAVE_FORMAT_EXTENSIBLE);
}

}  // namespace

// The ring gets its full 1,536,000 floats here, so that Process never has to allocate; 768,000
// frames at 48,000 per second make the 16 seconds.
AudioTraceTap::AudioTraceTap() : ring_(static_cast<size_t>(kCapacity) * kChannels, 0.0f) {}

HRESULT AudioTraceTap::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, __uuidof(IXAPO))) return E_NOINTERFACE;
  *out = static_cast<IXAPO*>(this);
  AddRef();
  return S_OK;
}

ULONG AudioTraceTap::AddRef() { return references_.fetch_add(1) + 1; }

// fetch_sub answers the count before the decrement, hence the extra minus one. At zero the
// temporary owner deletes the object at the end of its statement, so the return may use the local
// count but no member.
ULONG AudioTraceTap::Release() {
  const uint32_t left = references_.fetch_sub(1) - 1;
  if (left == 0) std::unique_ptr<AudioTraceTap> owned(this);
  return left;
}

// The record comes from the COM task allocator and passes to the caller, who frees it. On a failed
// allocation the out pointer is already null.
HRESULT AudioTraceTap::GetRegistrationProperties(XAPO_REGISTRATION_PROPERTIES** out) {
  if (out == nullptr) return E_POINTER;
  auto* properties = static_cast<XAPO_REGISTRATION_PROPERTIES*>(CoTaskMemAlloc(sizeof(XAPO_REGISTRATION_PROPERTIES)));
  *out = properties;
  if (properties == nullptr) return E_OUTOFMEMORY;
  std::memset(properties, 0, sizeof(*properties));
  properties->clsid = kTapClass;
  const wchar_t name[] = L"VORLA transparent audio diagnostic tap";
  std::memcpy(properties->FriendlyName, name, sizeof(name));
  properties->MajorVersion = 1;
  properties->MinorVersion = 0;
  properties->Flags = kTapFlags;
  properties->MinInputBufferCount = properties->MaxInputBufferCount = 1;
  properties->MinOutputBufferCount = properties->MaxOutputBufferCount = 1;
  return S_OK;
}

HRESULT AudioTraceTap::IsInputFormatSupported(const WAVEFORMATEX* output, const WAVEFORMATEX* input,
                                              WAVEFORMATEX**) {
  return tap_format(output) && tap_format(input) ? S_OK : kFormatUnsupported;
}

HRESULT AudioTraceTap::IsOutputFormatSupported(const WAVEFORMATEX* input, const WAVEFORMATEX* output,
                                               WAVEFORMATEX**) {
  return tap_format(output) && tap_format(input) ? S_OK : kFormatUnsupported;
}

HRESULT AudioTraceTap::LockForProcess(UINT32 input_count, const XAPO_LOCKFORPROCESS_BUFFER_PARAMETERS* inputs,
                                      UINT32 output_count, const XAPO_LOCKFORPROCESS_BUFFER_PARAMETERS* outputs) {
  if (input_count != 1 || output_count != 1 || inputs == nullptr || outputs == nullptr ||
      !tap_format(inputs[0].pFormat) || !tap_format(outputs[0].pFormat))
    return E_INVALIDARG;
  return S_OK;
}

void AudioTraceTap::Process(UINT32, const XAPO_PROCESS_BUFFER_PARAMETERS* inputs, UINT32,
                            XAPO_PROCESS_BUFFER_PARAMETERS* outputs, WINBOOL enabled) {
  const XAPO_PROCESS_BUFFER_PARAMETERS& in = inputs[0];
  XAPO_PROCESS_BUFFER_PARAMETERS& out = outputs[0];
  const uint32_t frames = in.ValidFrameCount;
  const bool silent = in.BufferFlags == XAPO_BUFFER_SILENT;
  const auto* samples = static_cast<const float*>(in.pBuffer);
  if (enabled) {
    // No allocation and no lock: XAudio2's processing thread.
    const uint64_t c = committed_.load(std::memory_order_relaxed);
    // The claim must be visible before the first ring write. A reader that picked up one of the
    // new samples then finds the raised counter after its own fence; raised after the loop, it
    // would let a half-overwritten copy pass as good.
    begun_.store(c + frames, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (uint32_t i = 0; i < frames; ++i) {
      float* slot = &ring_[static_cast<size_t>((c + i) % kCapacity) * kChannels];
      // A buffer flagged silent need not hold zeros, so zeros are written in its place; the
      // silence still takes up its frames, which keeps the recording's timing right.
      for (uint32_t j = 0; j < kChannels; ++j) slot[j] = silent ? 0.0f : samples[i * kChannels + j];
    }
    // Release pairs with the acquire loads in snapshot and committed(), so a reader that sees the
    // new count also sees the samples below it.
    committed_.store(c + frames, std::memory_order_release);
  }
  // When the effect runs in place both pointers are equal and nothing needs to move. Silent input
  // needs no copy either, because the flag is handed on below.
  if (!silent && in.pBuffer != out.pBuffer)
    std::memcpy(out.pBuffer, in.pBuffer, static_cast<size_t>(frames) * kChannels * sizeof(float));
  out.BufferFlags = in.BufferFlags;
  out.ValidFrameCount = in.ValidFrameCount;
}

bool AudioTraceTap::snapshot(std::vector<float>& samples, uint64_t& first, uint64_t& last, uint64_t limit) const {
  const uint64_t committed = committed_.load(std::memory_order_acquire);
  const uint64_t n = std::min({limit, static_cast<uint64_t>(kCapacity), committed});
  first = committed - n;
  last = committed;
  samples.resize(static_cast<size_t>(n) * kChannels);
  for (uint64_t k = 0; k < n; ++k) {
    const float* slot = &ring_[static_cast<size_t>((first + k) % kCapacity) * kChannels];
    std::copy(slot, slot + kChannels, &samples[static_cast<size_t>(k) * kChannels]);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Frame f shares its slot with frame f + 768000, so the copy is intact while begun_ is at most
  // first + 768000. With committed at 1,000,000 and a 480-frame block begun during the copy, a
  // limit of 480,000 gives 480,480 and passes; a full-ring copy gives 768,480 and fails.
  return begun_.load(std::memory_order_relaxed) - first <= kCapacity;
}

}  // namespace vorla::audio
