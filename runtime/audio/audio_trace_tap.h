#pragma once
// A transparent XAPO effect that copies the 48 kHz stereo float audio passing
// through it into a rolling ring of 16 seconds, for the diagnostic capture.
// Process runs on XAudio2's thread and meets the capture's writer only
// through the begun and committed frame counters.

#include <windows.h>
#include <xapo.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace vorla::audio {

class AudioTraceTap final : public IXAPO {
 public:
  static constexpr uint32_t kChannels = 2;
  static constexpr uint32_t kCapacity = 768000;

  AudioTraceTap();
  ~AudioTraceTap() = default;  // through Release only

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetRegistrationProperties(XAPO_REGISTRATION_PROPERTIES** out) override;
  HRESULT STDMETHODCALLTYPE IsInputFormatSupported(const WAVEFORMATEX* output, const WAVEFORMATEX* input,
                                                   WAVEFORMATEX** supported) override;
  HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(const WAVEFORMATEX* input, const WAVEFORMATEX* output,
                                                    WAVEFORMATEX** supported) override;
  HRESULT STDMETHODCALLTYPE Initialize(const void*, UINT32) override { return S_OK; }
  void STDMETHODCALLTYPE Reset() override {}
  HRESULT STDMETHODCALLTYPE LockForProcess(UINT32 input_count, const XAPO_LOCKFORPROCESS_BUFFER_PARAMETERS* inputs,
                                           UINT32 output_count,
                                           const XAPO_LOCKFORPROCESS_BUFFER_PARAMETERS* outputs) override;
  void STDMETHODCALLTYPE UnlockForProcess() override {}
  void STDMETHODCALLTYPE Process(UINT32 input_count, const XAPO_PROCESS_BUFFER_PARAMETERS* inputs,
                                 UINT32 output_count, XAPO_PROCESS_BUFFER_PARAMETERS* outputs,
                                 WINBOOL enabled) override;
  UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 frames) override { return frames; }
  UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 frames) override { return frames; }

  uint64_t committed() const { return committed_.load(std::memory_order_acquire); }

  // Copies the newest frames (at most `limit`) into `samples`; `first` and
  // `last` are the frame numbers of the copy. False when the process thread
  // overwrote part of the range while it was copied.
  bool snapshot(std::vector<float>& samples, uint64_t& first, uint64_t& last, uint64_t limit) const;

 private:
  std::atomic<uint32_t> references_{1};
  std::vector<float> ring_;
  std::atomic<uint64_t> begun_{0};
  std::atomic<uint64_t> committed_{0};
};

}  // namespace vorla::audio
