// The rolling capture over Wine's XAudio2: the taps in the reverb submix,
// the request check of the streaming pass and the writer's files.

#include "runtime/audio/audio_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "runtime/audio/audio_engine.h"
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
