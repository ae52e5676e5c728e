/*
 * Runs the engine on a live XAudio2 graph and checks it three ways: by its own fields, by values
 * read back from voices, and by exact counts of log lines. Parameter and routing changes reach the
 * graph on a later pass, so those checks poll with wait_for_graph instead of reading once. The
 * tests that force refusals hold the engine's lock while they call the update functions
 * themselves, which keeps their failure counts exact. The engine count and the comparison mode are
 * shared beyond a single engine, so a test must leave no engine alive and put the mode back.
 */
#include "runtime/audio/audio_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/audio/audio_property_slots.h"
#include "runtime/audio/audio_shared_state_testing.h"
#include "runtime/audio/reverb_mapping.h"
#include "runtime/audio/source_mix.h"
#include "tests/audio/audio_engine_fixture.h"

namespace vorla::audio {
namespace {

using testing::AudioLog;
using testing::EngineTest;
using testing::TestBuffer;
using testing::wait_for_graph;

// DirectSound's DSDEVID_DefaultPlayback, which names a role and not one particular device, so it
// has to end at the same endpoint as no GUID at all.
constexpr GUID kDefaultPlayback = {0xdef00000, 0x9c6d, 0x47ed, {0xaa, 0xf1, 0x4d, 0xda, 0x8f, 0x2b, 0x5c, 0x03}};
constexpr GUID kUnknownDevice = {0x12345678, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};

TEST(AudioEngine, DefaultDevicesSelectTheDefaultEndpoint) {
  const GUID null_guid{};
  const GUID* devices[] = {nullptr, &null_guid, &kDefaultPlayback};
  for (const GUID* device : devices) {
    // A new log for each device, so the counts of 1 below cover the life of one engine.
    AudioLog log;
    {
      // The inner scope holds the only reference made here. Leaving it ends the engine, so the
      // count is back to 0 and the shutdown line is written before the checks that follow.
      auto engine = std::make_shared<Engine>();
      ASSERT_EQ(engine->initialize(device), S_OK) << log.text();
      EXPECT_EQ(audio_engine_count.load(), 1u);
      EXPECT_TRUE(engine->streaming_thread.joinable());
    }
    EXPECT_EQ(audio_engine_count.load(), 0u);
    EXPECT_EQ(log.count("Audio: software EAX 2 path ready; XAudio2 48 kHz float mix, stereo-to-stereo reverb, "
                        "separate dry/wet sends; endpoint=default"),
              1u)
        << log.text();
    EXPECT_EQ(log.count("Audio: comparison applied=ON client_EAX=1"), 1u) << log.text();
    // No buffer was made and nothing was played, so each total in the shutdown line is 0.
    EXPECT_EQ(log.count("Audio: shutdown; property_updates=0 wet_sources=0 underruns=0 failures=0"), 1u);
  }
}

TEST(AudioEngine, UnknownDeviceIsNotFound) {
  AudioLog log;
  // Starts non-empty so that the check below proves a failed lookup clears the output string.
  std::wstring id = L"stale";
  {
    // The direct lookup gets a COM apartment of its own, which ends before the engine initialises.
    const ComApartment apartment;
    // 0x80070490 is the Win32 error ERROR_NOT_FOUND (0x490) as an HRESULT. The engine must return
    // the same code, not fall back to the default endpoint.
    ASSERT_EQ(find_render_endpoint_id(&kUnknownDevice, id), static_cast<HRESULT>(0x80070490));
  }
  EXPECT_TRUE(id.empty());
  auto engine = std::make_shared<Engine>();
  EXPECT_EQ(engine->initialize(&kUnknownDevice), static_cast<HRESULT>(0x80070490));
  // A failed start leaves nothing behind: no streaming thread, no change to the count and no ready
  // line.
  EXPECT_FALSE(engine->streaming_thread.joinable());
  EXPECT_EQ(audio_engine_count.load(), 0u);
  EXPECT_EQ(log.count("path ready"), 0u);
}

TEST(AudioEngine, TwoEnginesAreCountedWhileTheyLive) {
  AudioLog log;
  auto first = std::make_shared<Engine>();
  auto second = std::make_shared<Engine>();
  ASSERT_EQ(first->initialize(nullptr), S_OK);
  ASSERT_EQ(second->initialize(nullptr), S_OK);
  EXPECT_EQ(audio_engine_count.load(), 2u);
  // Dropping one engine takes off exactly one: the count goes 2, 1, 0, whichever engine remains.
  first.reset();
  EXPECT_EQ(audio_engine_count.load(), 1u);
  second.reset();
  EXPECT_EQ(audio_engine_count.load(), 0u);
}

TEST_F(EngineTest, SourceVoicePlaysThroughTheGraph) {
  TestBuffer buffer(engine_, 1, 22050, 0);
  ASSERT_EQ(buffer.create_voice(), S_OK);
  // One second of mono sound, 44100 bytes, handed to XAudio2 directly and not through the engine's
  // streaming.
  std::vector<int16_t> tone(22050);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * static_cast<double>(i) / 22050));
  XAUDIO2_BUFFER submission{};
  submission.AudioBytes = static_cast<UINT32>(tone.size() * sizeof(int16_t));
  submission.pAudioData = reinterpret_cast<const BYTE*>(tone.data());
  ASSERT_EQ(buffer->voice->SubmitSourceBuffer(&submission), S_OK);
  ASSERT_EQ(buffer->voice->Start(0), S_OK);
  XAUDIO2_VOICE_STATE state{};
  EXPECT_TRUE(wait_for_graph([&] {
    buffer->voice->GetState(&state, 0);
    // 4410 samples are a fifth of the second submitted, so the wait can end long before the data
    // runs out. `state` lives outside the lambda so that a timeout can report the last count.
    return state.SamplesPlayed >= 4410;
  })) << "samples played: " << state.SamplesPlayed;
  EXPECT_EQ(engine_->failures.load(), 0u);
}

TEST_F(EngineTest, ReverbReceivesTheConvertedEnvironmentOnce) {
  // Converts the environment the way the engine is expected to, then polls until the effect
  // returns the same bytes. Reading once could still see the previous parameters.
  const auto reverb_holds = [&](const EaxListenerProperties& environment) {
    const ReverbParameters expected = convert_eax_listener_to_reverb(environment);
    return wait_for_graph([&] {
      ReverbParameters applied{};
      return engine_->reverb_submix->GetEffectParameters(0, &applied, sizeof(applied)) == S_OK &&
             std::memcmp(&applied, &expected, sizeof(expected)) == 0;
    });
  };
  // A new engine must load the default environment without being asked by any buffer.
  EXPECT_TRUE(reverb_holds(default_eax_listener_properties()));
  EXPECT_TRUE(engine_->reverb_set);
  EXPECT_EQ(engine_->failures.load(), 0u);

  TestBuffer buffer(engine_, 1, 22050, kBufferCtrl3d);
  EaxListenerProperties room = default_eax_listener_properties();
  // Only these two fields leave their defaults, so the other values in the log line below are the
  // default ones.
  room.decay_hf_ratio = 2.0f;
  room.environment = 5;
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(eax_set(*buffer, kEaxListenerPropertySet, 1, nullptr, 0, &room, sizeof(room)), S_OK);
  // The second set finds the reverb already holding this environment.
  EXPECT_EQ(log_.count("Audio: environment=5 room=-1000 HF=-100 decay=1.490 HF_ratio=2.000 size=7.50 "
                       "diffusion=1.00"),
            1u)
      << log_.text();
  EXPECT_TRUE(reverb_holds(room));
}

std::vector<float> submix_matrix(IXAudio2SubmixVoice* submix, IXAudio2Voice* master) {
  // Two source by two destination channels. The -1 fill keeps an entry that was not written from
  // passing as a silent 0.
  std::vector<float> levels(4, -1.0f);
  submix->GetOutputMatrix(master, 2, 2, levels.data());
  return levels;
}

// Each case sets the tester's request and the game's switch, then waits first for the engine to
// record the effective mode and then for both submixes to show it. `wet` is the expected gain of
// the reverb submix into the master and `dry` that of the plain one. For example, a Wet request
// with game_eax 0 must end as Off, with both matrices all zero.
TEST_F(EngineTest, ComparisonModesRouteTheSubmixes) {
  struct Case {
    AudioComparisonMode requested;
    uint8_t game_eax;
    AudioComparisonMode effective;
    float wet;
    float dry;
  };
  const Case cases[] = {
      {AudioComparisonMode::Dry, 1, AudioComparisonMode::Dry, 0, 1},
      {AudioComparisonMode::Wet, 1, AudioComparisonMode::Wet, 1, 0},
      {AudioComparisonMode::Off, 1, AudioComparisonMode::Off, 0, 0},
      {AudioComparisonMode::On, 1, AudioComparisonMode::On, 1, 0},
      // The game's own EAX switch wins over the tester's request.
      {AudioComparisonMode::Wet, 0, AudioComparisonMode::Off, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(audio_comparison_name(static_cast<uint32_t>(c.requested)));
    set_game_eax_enabled_for_testing(c.game_eax);
    audio_comparison_mode.store(static_cast<uint32_t>(c.requested));
    // The streaming thread applies the change on its next pass.
    EXPECT_TRUE(wait_for_graph([&] {
      // The streaming thread writes this field, so it is read under the lock, which is released
      // between polls to let that thread make its pass.
      std::lock_guard guard(engine_->lock);
      return engine_->comparison_applied == c.effective;
    }));
    // XAudio2 applies the committed operation set on its next pass.
    EXPECT_TRUE(wait_for_graph([&] {
      // Gain only on the diagonal: left feeds left and right feeds right, with nothing crossing
      // over. On expects the same 1 and 0 as Wet, so the matrices alone cannot tell those two
      // apart; the wait above does.
      return submix_matrix(engine_->reverb_submix.get(), engine_->master.get()) ==
                 std::vector<float>{c.wet, 0, 0, c.wet} &&
             submix_matrix(engine_->plain_submix.get(), engine_->master.get()) ==
                 std::vector<float>{c.dry, 0, 0, c.dry};
    }));
  }
  // Both values outlive this engine, so they are put back for later tests. The loop uses only
  // EXPECT, so a failed case still reaches this point.
  set_game_eax_enabled_for_testing(1);
  audio_comparison_mode.store(static_cast<uint32_t>(AudioComparisonMode::On));
  EXPECT_EQ(log_.count("Audio: comparison applied=DRY client_EAX=1; DRY=pre-reverb send, WET=effect return; "
                       "source playback retained"),
            1u)
      << log_.text();
  EXPECT_EQ(log_.count("Audio: comparison applied=OFF client_EAX=0"), 1u);
  EXPECT_EQ(engine_->failures.load(), 0u);
}

// A submix whose effect refuses every parameter update. Wine's XAudio2 has no
// refusal to offer here (an effect index it does not have crashes inside it),
// so this stands in for a reverb that will not take the environment.
class RefusingSubmix final : public IXAudio2SubmixVoice {
 public:
  // Apart from SetEffectParameters the methods are inert: those with a result return E_NOTIMPL and
  // the others leave their output untouched. Code that starts to need another call on the submix
  // will have to be given an answer here.
  void STDMETHODCALLTYPE GetVoiceDetails(XAUDIO2_VOICE_DETAILS*) override {}
  HRESULT STDMETHODCALLTYPE SetOutputVoices(const XAUDIO2_VOICE_SENDS*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetEffectChain(const XAUDIO2_EFFECT_CHAIN*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnableEffect(UINT32, UINT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DisableEffect(UINT32, UINT32) override { return E_NOTIMPL; }
  void STDMETHODCALLTYPE GetEffectState(UINT32, WINBOOL*) override {}
  // Counts before refusing, so the test can see that each pass tried again.
  HRESULT STDMETHODCALLTYPE SetEffectParameters(UINT32, const void*, UINT32, UINT32) override {
    ++updates;
    return kRefusal;
  }
  HRESULT STDMETHODCALLTYPE GetEffectParameters(UINT32, void*, UINT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFilterParameters(const XAUDIO2_FILTER_PARAMETERS*, UINT32) override {
    return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE GetFilterParameters(XAUDIO2_FILTER_PARAMETERS*) override {}
  HRESULT STDMETHODCALLTYPE SetOutputFilterParameters(IXAudio2Voice*, const XAUDIO2_FILTER_PARAMETERS*,
                                                      UINT32) override {
    return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE GetOutputFilterParameters(IXAudio2Voice*, XAUDIO2_FILTER_PARAMETERS*) override {}
  HRESULT STDMETHODCALLTYPE SetVolume(float, UINT32) override { return E_NOTIMPL; }
  void STDMETHODCALLTYPE GetVolume(float*) override {}
  HRESULT STDMETHODCALLTYPE SetChannelVolumes(UINT32, const float*, UINT32) override { return E_NOTIMPL; }
  void STDMETHODCALLTYPE GetChannelVolumes(UINT32, float*) override {}
  HRESULT STDMETHODCALLTYPE SetOutputMatrix(IXAudio2Voice*, UINT32, UINT32, const float*, UINT32) override {
    return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE GetOutputMatrix(IXAudio2Voice*, UINT32, UINT32, float*) override {}
  // Must not delete anything, since the object lives on the test's stack.
  void STDMETHODCALLTYPE DestroyVoice() override {}

  static constexpr HRESULT kRefusal = static_cast<HRESULT>(0x88960001);  // XAUDIO2_E_INVALID_CALL
  int updates = 0;
};

TEST_F(EngineTest, RefusedReverbUpdateIsRetriedAndItsLineThinned) {
  // The lock keeps the streaming thread's passes out while the stand-in is in.
  std::lock_guard guard(engine_->lock);
  RefusingSubmix refusing;
  // release() takes the real reverb out of its handle without destroying it, so it can be put back
  // after the refusals.
  IXAudio2SubmixVoice* const reverb = engine_->reverb_submix.release();
  engine_->reverb_submix.reset(&refusing);
  // Differs from the environment already applied, so each pass has something to send.
  engine_->eax_listener.environment = 12;
  // A refused update must not be recorded as applied. If it were, the second pass would find
  // nothing to do and `updates` would stop at 1 instead of 5.
  for (int pass = 0; pass < 5; ++pass) apply_reverb_parameters(*engine_);
  engine_->reverb_submix.release();
  engine_->reverb_submix.reset(reverb);
  EXPECT_EQ(refusing.updates, 5);
  EXPECT_EQ(engine_->failures.load(), 5u);
  EXPECT_EQ(engine_->reverb_applied.environment, 0u);
  // The 1st, 2nd and 4th occurrences are written.
  EXPECT_EQ(log_.count("Audio: reverb parameter update failed hr=0x88960001"), 3u) << log_.text();

  // The real reverb accepts the same environment: it is now recorded as applied, the failure total
  // stays at 5, and the environment line appears once, since the refused passes did not write it.
  apply_reverb_parameters(*engine_);
  EXPECT_EQ(engine_->failures.load(), 5u);
  EXPECT_EQ(engine_->reverb_applied.environment, 12u);
  EXPECT_EQ(log_.count("Audio: environment=12 "), 1u);
}

TEST_F(EngineTest, RefusedSourceMixIsCountedAndItsLineThinned) {
  TestBuffer buffer(engine_, 1, 22050, 0);
  // A voice that sends only to the mastering voice: XAudio2 refuses a matrix
  // for the submixes it does not feed.
  IXAudio2SourceVoice* voice = nullptr;
  // With no send list XAudio2 routes a voice to the mastering voice alone, unlike create_voice,
  // which names all three destinations.
  ASSERT_EQ(engine_->audio->CreateSourceVoice(&voice, &buffer->format.Format, 0, 64.0f), S_OK);
  buffer->voice.reset(voice);
  std::lock_guard guard(engine_->lock);
  // One failure is counted for each call, 4 in all, while the log line is written for the 1st, 2nd
  // and 4th, which gives 3.
  for (int i = 0; i < 4; ++i) update_source_mix(*buffer, XAUDIO2_COMMIT_NOW);
  EXPECT_EQ(engine_->failures.load(), 4u);
  EXPECT_EQ(log_.count("Audio: source mix update failed hr=0x"), 3u) << log_.text();
  // The ratio is kept for the voice's next mix even when applying failed.
  buffer->frequency = 44100;
  // 44100 over the buffer's own 22050 is exactly 2, so the floats can be compared for equality.
  // This call is refused too, yet the ratio must be stored.
  update_source_mix(*buffer, XAUDIO2_COMMIT_NOW);
  EXPECT_EQ(buffer->frequency_ratio, 2.0f);
}

}  // namespace
}  // namespace vorla::audio
