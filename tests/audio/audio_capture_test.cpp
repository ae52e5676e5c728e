// The rolling capture over Wine's XAudio2: the taps in the reverb submix,
// the request check of the streaming pass and the writer's files.

#include "runtime/audio/audio_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "runtime/audio/audio_engine.h"
#include "runtime/audio/audio_property_slots.h"
#include "runtime/audio/audio_shared_state.h"
#include "runtime/core/log_setup.h"
#include "tests/audio/audio_engine_fixture.h"

namespace vorla::audio {
namespace {

using testing::AudioLog;
using testing::TestBuffer;
using testing::wait_for_graph;
using vorla::testing::read_file;

uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

std::vector<std::filesystem::path> files_ending(const std::filesystem::path& folder, const std::string& suffix) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(entry.path());
  }
  return found;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_comparison_mode.store(static_cast<uint32_t>(AudioComparisonMode::On));
    engine_ = std::make_shared<Engine>();
    ASSERT_EQ(engine_->initialize(nullptr), S_OK) << log_.text();
    ASSERT_NE(engine_->capture, nullptr);
  }
  void TearDown() override {
    engine_.reset();
    audio_capture_available.store(0);
  }
  // Presses the capture key `presses` times between two streaming passes and
  // waits until the writer has finished.
  void request(int presses) {
    {
      std::lock_guard guard(engine_->lock);
      for (int i = 0; i < presses; ++i) audio_capture_requests.fetch_add(1);
    }
    EXPECT_TRUE(wait_for_graph([&] {
      std::lock_guard guard(engine_->lock);
      return engine_->capture->last_seen_requests == audio_capture_requests.load() && !engine_->capture->busy.load();
    }));
  }
  uint32_t captures_started() {
    std::lock_guard guard(engine_->lock);
    return engine_->capture->captures_started;
  }

  AudioLog log_{"[Audio]\r\nDiagnosticCapture=1\r\n"};
  std::shared_ptr<Engine> engine_;
};

TEST_F(CaptureTest, RequestWritesTwoWaveFilesAndAnIndex) {
  EXPECT_EQ(audio_capture_available.load(), 1u);
  EXPECT_EQ(engine_->reverb_effect_index, 1u);
  EXPECT_EQ(log_.count("Audio: host-requested rolling capture enabled; last 8 seconds of game-only reverb "
                       "input/wet output, maximum 8 captures; no desktop audio"),
            1u);
  TestBuffer source(engine_, 1, 22050, 0);
  // Two seconds of the graph; it runs faster than real time here.
  ASSERT_TRUE(wait_for_graph([&] { return engine_->capture->input_tap->committed() >= 96000; }));
  request(2);
  EXPECT_EQ(captures_started(), 1u);

  const auto indexes = files_ending(log_.diagnostics(), ".jsonl");
  ASSERT_EQ(indexes.size(), 1u);
  std::istringstream lines(read_file(indexes[0]));
  std::string line;
  std::vector<nlohmann::json> records;
  while (std::getline(lines, line)) records.push_back(nlohmann::json::parse(line));
  ASSERT_FALSE(records.empty());
  const nlohmann::json& head = records.front();
  EXPECT_EQ(head.at("kind"), "capture");
  EXPECT_EQ(head.at("sample_rate"), 48000);
  ASSERT_TRUE(head.at("coherent").get<bool>());
  const uint64_t first = head.at("input_frames")[0];
  const uint64_t committed = head.at("input_frames")[1];
  EXPECT_GE(committed - first, 96000u);
  EXPECT_EQ(head.at("events_overwritten"), 0);
  size_t sources = 0, routing_on = 0, reverb = 0;
  for (const auto& r : records) {
    if (r.at("kind") == "source") ++sources;
    if (r.at("kind") == "event" && r.at("type") == 6) ++routing_on;
    if (r.at("kind") == "event" && r.at("type") == 0) ++reverb;
  }
  EXPECT_EQ(sources, 1u);
  EXPECT_EQ(routing_on, 1u);
  EXPECT_EQ(reverb, 1u);

  std::string base = indexes[0].string();
  base.resize(base.size() - 6);
  for (const char* suffix : {"-input.wav", "-wet.wav"}) {
    const std::string wave = read_file(base + suffix);
    ASSERT_GE(wave.size(), 56u) << suffix;
    EXPECT_EQ(wave.compare(0, 4, "RIFF"), 0);
    const uint32_t data = le32(wave, 52);
    EXPECT_EQ(le32(wave, 4), data + 48);
    EXPECT_EQ(wave.size(), 56u + data);
    EXPECT_EQ(le32(wave, 44), data / 8);  // frames of two float channels
  }
  const std::string input = read_file(base + "-input.wav");
  EXPECT_EQ(le32(input, 44), committed - first);
  // Nothing sends to the reverb without EAX: the input is silence.
  std::vector<float> samples((input.size() - 56) / 4);
  std::memcpy(samples.data(), input.data() + 56, samples.size() * 4);
  for (float s : samples) ASSERT_EQ(s, 0.0f);
  EXPECT_EQ(log_.count("Audio: diagnostic capture saved path="), 1u) << log_.text();
}

// What reaches the reverb's input, left channel, over `frames` frames that
// all lie after `after` frames had passed the tap.
std::vector<float> reverb_input_after(AudioCapture& capture, uint64_t after, uint64_t frames) {
  EXPECT_TRUE(wait_for_graph([&] { return capture.input_tap->committed() >= after + frames; }));
  std::vector<float> samples;
  uint64_t first = 0, last = 0;
  EXPECT_TRUE(capture.input_tap->snapshot(samples, first, last, frames));
  EXPECT_GE(first, after);
  std::vector<float> left;
  for (size_t i = 0; i < samples.size(); i += AudioTraceTap::kChannels) left.push_back(samples[i]);
  return left;
}

TEST_F(CaptureTest, ALoopedSineSentToTheEnvironmentArrivesWithItsFrequencyLevelAndNoSeam) {
  // 480 Hz at 48 kHz is 100 samples a period: a 1,000-sample loop holds ten
  // whole periods, so the loop itself has no seam to hide. The source runs at
  // the mix's rate so that no resampling stands between it and the capture.
  constexpr double kFrequency = 480.0;
  constexpr double kAmplitude = 8000.0 / 32768.0;
  TestBuffer source(engine_, 1, 48000, DSBCAPS_GLOBALFOCUS, 0, 2000);
  void* data = nullptr;
  DWORD size = 0;
  ASSERT_EQ(source->Lock(0, 0, &data, &size, nullptr, nullptr, DSBLOCK_ENTIREBUFFER), S_OK);
  auto* pcm = static_cast<int16_t*>(data);
  // A quarter-sample phase keeps every sample off zero: exact zeros in the
  // capture then mean silence.
  for (DWORD i = 0; i < size / 2; ++i)
    pcm[i] = static_cast<int16_t>(
        std::lround(8000 * std::sin(2 * 3.14159265358979 * kFrequency * (i + 0.25) / 48000)));
  ASSERT_EQ(source->Unlock(data, size, nullptr, 0), S_OK);
  const EaxListenerProperties room = default_eax_listener_properties();
  const EaxBufferProperties wet = default_eax_buffer_properties();
  ASSERT_EQ(source->Set(kEaxListenerPropertySet, 1, nullptr, 0, const_cast<EaxListenerProperties*>(&room),
                        sizeof(room)),
            S_OK);
  ASSERT_EQ(source->Set(kEaxBufferPropertySet, 1, nullptr, 0, const_cast<EaxBufferProperties*>(&wet), sizeof(wet)),
            S_OK);
  const uint64_t before = engine_->capture->input_tap->committed();
  ASSERT_EQ(source->Play(0, 0, DSBPLAY_LOOPING), S_OK);
  float send = 0.0f;
  {
    std::lock_guard guard(engine_->lock);
    send = source.matrix(engine_->reverb_submix.get())[0];
  }
  ASSERT_GT(send, 0.0f) << "the source has no environmental send";

  // Half a second of the capture's 48 kHz, beginning a quarter second in.
  // On a loaded machine the streaming thread may starve the voice, which
  // then adds exact silence: the loop is judged where it sounds, between
  // such gaps, where a wrong wrap (a skipped or repeated stretch) would show
  // as a jump.
  const std::vector<float> input = reverb_input_after(*engine_->capture, before + 12000, 24000);
  ASSERT_EQ(input.size(), 24000u);
  size_t sounding = 0;
  size_t crossings = 0;
  float peak = 0.0f;
  float largest_step = 0.0f;
  for (size_t i = 1; i < input.size(); ++i) {
    peak = std::max(peak, std::abs(input[i]));
    if (input[i - 1] == 0.0f || input[i] == 0.0f) continue;
    ++sounding;
    if ((input[i - 1] < 0.0f) != (input[i] < 0.0f)) ++crossings;
    largest_step = std::max(largest_step, std::abs(input[i] - input[i - 1]));
  }
  ASSERT_GT(sounding, input.size() / 2) << "the source was silent for most of the window";
  // Two crossings a period.
  EXPECT_NEAR(static_cast<double>(crossings) / 2.0 / (static_cast<double>(sounding) / 48000), kFrequency,
              kFrequency * 0.02);
  // The level is the source's times the send the engine gave its voice; the
  // resampler and the send's filter may round off a few percent.
  EXPECT_NEAR(peak, kAmplitude * send, kAmplitude * send * 0.1);
  // A sine at 48 kHz moves at most 2*pi*f/48000 of its amplitude a sample.
  EXPECT_LT(largest_step, 1.5 * 2 * 3.14159265358979 * kFrequency / 48000 * kAmplitude * send);
}

TEST_F(CaptureTest, AnIndexThatCannotBeOpenedClearsBusy) {
  std::filesystem::remove_all(log_.diagnostics());
  request(1);
  EXPECT_EQ(log_.count("Audio: diagnostic capture failed; playback continues"), 1u) << log_.text();
  std::filesystem::create_directory(log_.diagnostics());
  request(1);
  EXPECT_EQ(log_.count("Audio: diagnostic capture saved path="), 1u) << log_.text();
  EXPECT_EQ(captures_started(), 2u);
}

TEST_F(CaptureTest, RequestsAfterEightCapturesAreSkipped) {
  for (int i = 0; i < 8; ++i) request(1);
  EXPECT_EQ(captures_started(), 8u);
  EXPECT_EQ(log_.count("Audio: capture skipped"), 0u);
  request(1);
  EXPECT_EQ(captures_started(), 8u);
  EXPECT_EQ(log_.count("[INFO] Audio: capture skipped; writer busy or session limit reached"), 1u);
  EXPECT_EQ(files_ending(log_.diagnostics(), ".jsonl").size(), 8u);
}

TEST(AudioCaptureSettings, WithoutADiagnosticsFolderThereIsNoCapture) {
  vorla::testing::ScratchFolder folder;
  vorla::testing::write_file(folder / "VORLA.ini", "[Audio]\r\nDiagnosticCapture=1\r\n");
  ASSERT_TRUE(configure_logging((folder / "VORLA.ini").wstring().c_str(), (folder / "VORLA.log").wstring().c_str(),
                                nullptr));
  {
    auto engine = std::make_shared<Engine>();
    ASSERT_EQ(engine->initialize(nullptr), S_OK);
    EXPECT_EQ(engine->capture, nullptr);
    EXPECT_EQ(engine->reverb_effect_index, 0u);
    EXPECT_EQ(audio_capture_available.load(), 0u);
  }
  configure_logging(nullptr, nullptr, nullptr);
}

TEST(AudioCaptureWave, ZeroFramesHaveACorrectHeader) {
  vorla::testing::ScratchFolder folder;
  ASSERT_TRUE(write_float_wave_file((folder / "empty.wav").wstring(), 2, {}));
  const std::string wave = read_file(folder / "empty.wav");
  ASSERT_EQ(wave.size(), 56u);
  EXPECT_EQ(wave.compare(0, 16, std::string("RIFF\x30\0\0\0WAVEfmt ", 16)), 0);
  EXPECT_EQ(le32(wave, 44), 0u);
  EXPECT_EQ(le32(wave, 52), 0u);
  EXPECT_FALSE(write_float_wave_file((folder / "missing" / "x.wav").wstring(), 2, {}));
}

}  // namespace
}  // namespace vorla::audio
