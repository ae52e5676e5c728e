#pragma once
// An initialised engine over Wine's XAudio2 (on the launcher's null sound
// device), sound buffers with real source voices, and the log of the run.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/audio/audio_buffer.h"
#include "runtime/audio/audio_engine.h"
#include "runtime/audio/audio_handles.h"
#include "tests/support/scratch.h"

namespace vorla::audio::testing {

// Waits on the audio graph's progress, never on the clock: XAudio2 applies
// effect parameters and committed operation sets on its next processing
// pass, and the null device runs the graph faster than real time while a
// loaded machine runs it slower.
template <class Done>
bool wait_for_graph(Done done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    Sleep(1);
  }
  return done();
}

// Logs at DEBUG into a scratch folder for the fixture's life.
// `settings` is added to the VORLA.ini of the run; the diagnostics folder
// is the "diagnostics" folder inside the scratch folder.
class AudioLog {
 public:
  explicit AudioLog(const std::string& settings = "");
  ~AudioLog();
  std::string text() const;
  size_t count(const std::string& needle) const;
  std::filesystem::path diagnostics() const { return folder_ / "diagnostics"; }

 private:
  vorla::testing::ScratchFolder folder_;
};

// A buffer made as the device makes them (registered in its engine's list),
// released on destruction.
class TestBuffer {
 public:
  TestBuffer(std::shared_ptr<Engine> engine, uint16_t channels, uint32_t rate, uint32_t flags,
             uint32_t channel_mask = 0, uint32_t bytes = 4096);
  ~TestBuffer();
  TestBuffer(const TestBuffer&) = delete;
  TestBuffer& operator=(const TestBuffer&) = delete;

  Buffer& operator*() { return *buffer_; }
  Buffer* operator->() { return buffer_; }

  // Creates a source voice with the three filtered sends, as Play does, but
  // without its callback or streaming, and applies the mix at once.
  HRESULT create_voice();

  // Reads back what the voice was given.
  std::vector<float> matrix(IXAudio2Voice* destination);
  XAUDIO2_FILTER_PARAMETERS filter(IXAudio2Voice* destination);
  float frequency_ratio();

 private:
  Buffer* buffer_;
};

// A PCM format as the game describes it.
WAVEFORMATEXTENSIBLE pcm_format(uint16_t channels, uint32_t rate, uint16_t bits = 16, uint32_t channel_mask = 0);

// Wine's XAudio2 with a fresh engine, initialised for the default endpoint.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  AudioLog log_;
  std::shared_ptr<Engine> engine_;
};

// The emulated DirectSound device as the game gets it, over Wine's own
// DirectSound as the native device the game's EAX library made.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ComRef<IDirectSoundBuffer> create(DWORD flags, const WAVEFORMATEXTENSIBLE* format, DWORD bytes,
                                    HRESULT expected = S_OK);
  // A buffer of `bytes` filled with a 440 Hz sine.
  ComRef<IDirectSoundBuffer> tone(DWORD flags, DWORD bytes, uint32_t rate = 22050);

  AudioLog log_;
  std::unique_ptr<ComApartment> apartment_;
  ComRef<IDirectSound> native_;
  ComRef<IDirectSound8> device_;
};

}  // namespace vorla::audio::testing
