/*
 * Sets up and tears down what the audio tests run against. AudioLog points logging at a scratch
 * folder and is the first member of both fixtures, so starting the engine or the device is already
 * logged and a failed start can print the log. TestBuffer works on an engine directly and reads
 * values back from its XAudio2 voice. DeviceTest goes through the DirectSound interfaces instead
 * and hands out buffers made by that device.
 */
#include <gtest/gtest.h>

#include "tests/audio/audio_engine_fixture.h"

#include <algorithm>
#include <cmath>

#include "runtime/audio/audio_device.h"
#include "runtime/audio/audio_shared_state.h"
#include "runtime/core/log_setup.h"

namespace vorla::audio::testing {

using vorla::testing::read_file;
using vorla::testing::write_file;

AudioLog::AudioLog(const std::string& settings) {
  std::filesystem::create_directory(diagnostics());
  // `settings` follows the LogLevel line, so bare keys land in [Diagnostics]; text for another
  // section must bring its own header.
  write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n" + settings);
  EXPECT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                (folder_ / "VORLA.log").wstring().c_str(), diagnostics().wstring().c_str()));
}

// Runs while the scratch folder still exists, because members are destroyed after this body.
AudioLog::~AudioLog() { configure_logging(nullptr, nullptr, nullptr); }

std::string AudioLog::text() const { return read_file(folder_ / "VORLA.log"); }

size_t AudioLog::count(const std::string& needle) const {
  const std::string all = text();
  size_t n = 0;
  // The search resumes after each match, so overlaps are not counted: "aa" is found twice in
  // "aaaa". The needle must not be empty, or the position would never advance.
  for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
  return n;
}

WAVEFORMATEXTENSIBLE pcm_format(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t channel_mask) {
  WAVEFORMATEXTENSIBLE format{};
  WAVEFORMATEX& f = format.Format;
  // A zero mask gives a plain PCM header with cbSize left at 0; any other mask selects the
  // extensible layout filled in below.
  f.wFormatTag = channel_mask != 0 ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  // Bytes per frame: 2 channels of 16 bits give 4, and at 22050 Hz that makes 88200 bytes per
  // second.
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  if (channel_mask != 0) {
    // The bytes that WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX: 40 - 18.
    f.cbSize = 22;
    format.Samples.wValidBitsPerSample = bits;
    format.dwChannelMask = channel_mask;
    format.SubFormat = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  }
  return format;
}

TestBuffer::TestBuffer(std::shared_ptr<Engine> engine, uint16_t channels, uint32_t rate, uint32_t flags,
                       uint32_t channel_mask, uint32_t bytes)
    : buffer_(create_sound_buffer(std::move(engine), flags, pcm_format(channels, rate, 16, channel_mask), bytes)) {}

TestBuffer::~TestBuffer() { buffer_->Release(); }

// Returns the result of creating the voice only; a mix that fails to apply does not show in it.
HRESULT TestBuffer::create_voice() {
  Engine& engine = *buffer_->engine;
  std::lock_guard guard(engine.lock);
  XAUDIO2_SEND_DESCRIPTOR sends[3] = {{XAUDIO2_SEND_USEFILTER, engine.master.get()},
                                      {XAUDIO2_SEND_USEFILTER, engine.reverb_submix.get()},
                                      {XAUDIO2_SEND_USEFILTER, engine.plain_submix.get()}};
  const XAUDIO2_VOICE_SENDS list{3, sends};
  IXAudio2SourceVoice* voice = nullptr;
  // The maximum frequency ratio is fixed when the voice is made, and XAudio2's default is only 2,
  // so 64 leaves room for large pitch changes.
  const HRESULT hr = engine.audio->CreateSourceVoice(&voice, &buffer_->format.Format, 0, 64.0f, nullptr, &list);
  buffer_->voice.reset(voice);
  if (SUCCEEDED(hr)) update_source_mix(*buffer_, XAUDIO2_COMMIT_NOW);
  return hr;
}

std::vector<float> TestBuffer::matrix(IXAudio2Voice* destination) {
  const UINT32 channels = buffer_->format.Format.nChannels;
  // GetOutputMatrix returns nothing, so the -1 fill makes an entry it did not write stand out.
  // Both kinds of destination are read as stereo: a mono voice has 2 levels, a stereo one 4.
  std::vector<float> levels(channels * 2, -1.0f);
  buffer_->voice->GetOutputMatrix(destination, channels, 2, levels.data());
  return levels;
}

XAUDIO2_FILTER_PARAMETERS TestBuffer::filter(IXAudio2Voice* destination) {
  XAUDIO2_FILTER_PARAMETERS parameters{};
  buffer_->voice->GetOutputFilterParameters(destination, &parameters);
  return parameters;
}

float TestBuffer::frequency_ratio() {
  float ratio = 0.0f;
  buffer_->voice->GetFrequencyRatio(&ratio);
  return ratio;
}

void EngineTest::SetUp() {
  // Set before the engine starts, so a mode left by an earlier test does not carry over.
  audio_comparison_mode.store(static_cast<uint32_t>(AudioComparisonMode::On));
  engine_ = std::make_shared<Engine>();
  ASSERT_EQ(engine_->initialize(nullptr), S_OK) << log_.text();
}

void EngineTest::TearDown() { engine_.reset(); }

void DeviceTest::SetUp() {
  apartment_ = std::make_unique<ComApartment>();
  IDirectSound* native = nullptr;
  ASSERT_EQ(DirectSoundCreate(nullptr, &native, nullptr), S_OK);
  native_.reset(native);
  IDirectSound* device = nullptr;
  ASSERT_EQ(create_software_audio_device(native_.get(), nullptr, &device), S_OK) << log_.text();
  // Owns the reference from creation until the end of this function; the one QueryInterface adds
  // is kept in device_.
  const ComRef<IDirectSound> created(device);
  IDirectSound8* device8 = nullptr;
  ASSERT_EQ(device->QueryInterface(IID_IDirectSound8, reinterpret_cast<void**>(&device8)), S_OK);
  device_.reset(device8);
}

// The emulated device was built on the native one, so it goes first. The COM apartment is declared
// before both and outlives them.
void DeviceTest::TearDown() {
  device_.reset();
  native_.reset();
}

ComRef<IDirectSoundBuffer> DeviceTest::create(DWORD flags, const WAVEFORMATEXTENSIBLE* format, DWORD bytes,
                                              HRESULT expected) {
  DSBUFFERDESC description{};
  description.dwSize = sizeof(description);
  description.dwFlags = flags;
  description.dwBufferBytes = bytes;
  description.lpwfxFormat = format != nullptr ? const_cast<WAVEFORMATEX*>(&format->Format) : nullptr;
  IDirectSoundBuffer* buffer = nullptr;
  // A mismatch is recorded without ending the test, so a caller that expects a refusal gets the
  // handle back and can go on.
  EXPECT_EQ(device_->CreateSoundBuffer(&description, &buffer, nullptr), expected) << std::hex << flags;
  return ComRef<IDirectSoundBuffer>(buffer);
}

ComRef<IDirectSoundBuffer> DeviceTest::tone(DWORD flags, DWORD bytes, uint32_t rate) {
  const WAVEFORMATEXTENSIBLE format = pcm_format(1, rate);
  ComRef<IDirectSoundBuffer> buffer = create(flags, &format, bytes);
  void* data = nullptr;
  DWORD size = 0;
  // DSBLOCK_ENTIREBUFFER makes DirectSound ignore the byte count. Locking from offset 0 cannot
  // wrap, so no second region is asked for.
  EXPECT_EQ(buffer->Lock(0, 0, &data, &size, nullptr, nullptr, DSBLOCK_ENTIREBUFFER), S_OK);
  auto* samples = static_cast<int16_t*>(data);
  // Two bytes per mono sample; at 22050 Hz one cycle of the sine takes about 50 samples.
  for (DWORD i = 0; i < size / 2; ++i)
    samples[i] = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * i / static_cast<double>(rate)));
  EXPECT_EQ(buffer->Unlock(data, size, nullptr, 0), S_OK);
  return buffer;
}

}  // namespace vorla::audio::testing
