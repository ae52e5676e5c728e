// The mix as the source voice receives it, with Wine's X3DAudio as the
// positioner of 3D sources.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "runtime/audio/audio_property_slots.h"
#include "runtime/audio/source_mix.h"
#include "tests/audio/audio_engine_fixture.h"

namespace vorla::audio {
namespace {

using testing::EngineTest;
using testing::TestBuffer;
using testing::wait_for_graph;

// Turns hundredths of a decibel into a linear gain: 2000 of them are 20 dB, a factor of ten, so
// mb(-2000) is 0.1. It has no floor, so mb(-10000) is 0.00001 and not 0.
float mb(float millibels) { return std::pow(10.0f, millibels / 2000.0f); }

// Base for tests that run a source through a live engine and read back what its voice holds. A
// source feeds three destinations: the master for the direct path, and the reverb and plain
// submixes for the send. Levels and filter are read separately for each destination.
class SourceMixApplyTest : public EngineTest {
 protected:
  // Turns the game's EAX on for the engine and one source.
  void enable_eax(Buffer& buffer, const EaxBufferProperties& source) {
    const EaxListenerProperties room = default_eax_listener_properties();
    ASSERT_EQ(eax_set(buffer, kEaxListenerPropertySet, 1, nullptr, 0, &room, sizeof(room)), S_OK);
    ASSERT_EQ(eax_set(buffer, kEaxBufferPropertySet, 1, nullptr, 0, &source, sizeof(source)), S_OK);
  }
  IXAudio2Voice* master() { return engine_->master.get(); }
  IXAudio2Voice* reverb() { return engine_->reverb_submix.get(); }
  IXAudio2Voice* plain() { return engine_->plain_submix.get(); }
};

TEST_F(SourceMixApplyTest, PlainStereoVoiceGetsTheIdentityAndNoSend) {
  TestBuffer buffer(engine_, 2, 44100, 0);
  ASSERT_EQ(buffer.create_voice(), S_OK);
  // XAudio2 orders a level matrix by output: the left output's gain for each source channel, then
  // the right's.
  EXPECT_EQ(buffer.matrix(master()), (std::vector<float>{1, 0, 0, 1}));
  EXPECT_EQ(buffer.matrix(reverb()), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(buffer.matrix(plain()), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(buffer.filter(master()).Frequency, 1.0f);
  EXPECT_EQ(buffer.filter(master()).Type, LowPassFilter);
  EXPECT_EQ(buffer.frequency_ratio(), 1.0f);
  EXPECT_EQ(engine_->failures.load(), 0u);
}

TEST_F(SourceMixApplyTest, SurroundSourceFoldsDownByItsChannelMask) {
  TestBuffer buffer(engine_, 6, 48000, 0, 0x3F);
  ASSERT_EQ(buffer.create_voice(), S_OK);
  const float h = 0.70710677f;
  // Mask 0x3F orders the channels front left, front right, centre, LFE, back left, back right. The
  // first six gains feed the left output, the last six the right; h is -3 dB, 1/sqrt(2).
  const std::vector<float> expected{1, 0, h, 0.5f, h, 0, 0, 1, h, 0.5f, 0, h};
  const std::vector<float> got = buffer.matrix(master());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(got[i], expected[i]) << i;
}

TEST_F(SourceMixApplyTest, PanVolumeAndFrequencyReachTheVoice) {
  TestBuffer buffer(engine_, 1, 8000, 0);
  ASSERT_EQ(buffer.create_voice(), S_OK);
  // The fields are written directly here, not through a setter, so the test takes the engine lock
  // itself and then asks for the update.
  std::lock_guard guard(engine_->lock);
  buffer->pan = 10000;
  buffer->volume = -2000;
  buffer->frequency = 200000;
  update_source_mix(*buffer, XAUDIO2_COMMIT_NOW);
  EXPECT_EQ(buffer.matrix(master()), (std::vector<float>{0, 1}));
  float volume = 0;
  buffer->voice->GetVolume(&volume);
  EXPECT_FLOAT_EQ(volume, 0.1f);
  // 200000 / 8000 = 25, both on the voice and in the buffer's own copy.
  EXPECT_FLOAT_EQ(buffer.frequency_ratio(), 25.0f);
  EXPECT_FLOAT_EQ(buffer->frequency_ratio, 25.0f);
}

TEST_F(SourceMixApplyTest, OcclusionLowersTheDirectPathAndClosesItsFilter) {
  TestBuffer buffer(engine_, 1, 22050, 0);
  ASSERT_EQ(buffer.create_voice(), S_OK);
  EaxBufferProperties occluded = default_eax_buffer_properties();
  occluded.occlusion = -10000;
  occluded.occlusion_lf_ratio = 0.25f;
  enable_eax(*buffer, occluded);
  const std::vector<float> dry = buffer.matrix(master());
  // The low-frequency ratio splits the occlusion: -10000 x 0.25 = -2500 lowers the matrix, and the
  // remaining -7500 closes the low-pass filter.
  EXPECT_NEAR(dry[0], mb(-2500), 1e-6f);
  EXPECT_NEAR(dry[1], mb(-2500), 1e-6f);
  EXPECT_FLOAT_EQ(buffer.filter(master()).Frequency, hf_gain_to_filter_frequency(mb(-7500), 22050));
  // The send loses 10000 x 1.5 x 0.25 = 3750. Both submixes must get the same levels, so a
  // comparison between them differs only in what each submix does.
  EXPECT_NEAR(buffer.matrix(reverb())[0], mb(-3750), 1e-6f);
  EXPECT_EQ(buffer.matrix(reverb()), buffer.matrix(plain()));
}

TEST_F(SourceMixApplyTest, DryAndWetComparisonSilenceTheDirectPathOnly) {
  TestBuffer buffer(engine_, 1, 22050, 0);
  ASSERT_EQ(buffer.create_voice(), S_OK);
  enable_eax(*buffer, default_eax_buffer_properties());
  const std::vector<float> send = buffer.matrix(reverb());
  EXPECT_GT(send[0], 0.0f);
  // Routing changes go out as one operation set, which XAudio2 applies on
  // its next pass.
  const auto route = [&](AudioComparisonMode mode) {
    std::lock_guard guard(engine_->lock);
    audio_comparison_mode.store(static_cast<uint32_t>(mode));
    apply_comparison_routing(*engine_, false);
  };
  for (const auto mode : {AudioComparisonMode::Dry, AudioComparisonMode::Wet}) {
    SCOPED_TRACE(audio_comparison_name(static_cast<uint32_t>(mode)));
    route(mode);
    // The wait ends once the direct path reads zero; the sends belong to the same operation set
    // and can then be compared at once.
    EXPECT_TRUE(wait_for_graph([&] { return buffer.matrix(master()) == std::vector<float>{0, 0}; }));
    EXPECT_EQ(buffer.matrix(reverb()), send);
    EXPECT_EQ(buffer.matrix(plain()), send);
  }
  route(AudioComparisonMode::Off);
  EXPECT_TRUE(wait_for_graph([&] { return buffer.matrix(reverb()) == std::vector<float>{0, 0}; }));
  EXPECT_EQ(buffer.filter(master()).Frequency, 1.0f);
  EXPECT_GT(buffer.matrix(master())[0], 0.0f);
  // Puts the stored mode back to On, so that Off does not outlast the test.
  route(AudioComparisonMode::On);
}

// A mono 3D source in front of the default listener at `position` metres.
class PositionalTest : public SourceMixApplyTest {
 protected:
  void SetUp() override {
    SourceMixApplyTest::SetUp();
    buffer_ = std::make_unique<TestBuffer>(engine_, 1, 22050, kBufferCtrl3d | kBufferMute3dAtMaxDistance);
    ASSERT_EQ(buffer_->create_voice(), S_OK);
  }
  void TearDown() override {
    // The buffer goes before the engine it was made from.
    buffer_.reset();
    SourceMixApplyTest::TearDown();
  }
  // Edits the stored 3D properties through `change`, applies them and returns the sum of both
  // outputs' direct gains. Properties that `change` leaves alone keep their values from earlier
  // calls, and later steps rely on that. Tests compare ratios of the result, so the pan law
  // cancels out while the direction stays the same.
  template <class Change>
  float total_dry(Change change) {
    // Not an ASSERT: those return from the function without a value, which a function returning
    // float cannot do.
    EXPECT_EQ(set_buffer_3d(**buffer_, kApplyImmediate, change), S_OK);
    const std::vector<float> dry = buffer_->matrix(master());
    return dry[0] + dry[1];
  }

  std::unique_ptr<TestBuffer> buffer_;
};

TEST_F(PositionalTest, ConeAttenuatesByTheListenersAngle) {
  const float open = total_dry([](Ds3dBuffer& p) { p.position = {0, 0, 1}; });
  ASSERT_GT(open, 0.5f);
  // The listener, at the origin, sits 67.5 degrees off the cone's axis: a
  // full cone angle of 135, halfway between the inside 90 and outside 180.
  const float off_axis = total_dry([](Ds3dBuffer& p) {
    const float a = 67.5f * 3.14159265f / 180.0f;
    // The source is at z = 1, so the listener lies along -z; turning that by 67.5 degrees towards
    // +x gives the axis.
    p.cone_orientation = {std::sin(a), 0, -std::cos(a)};
    p.inside_cone_angle = 90;
    p.outside_cone_angle = 180;
    p.cone_outside_volume = -2000;
  });
  // The outside volume is blended in hundredths of a decibel: (135 - 90) / (180 - 90) = 0.5 of
  // -2000 is -1000, a gain of about 0.316.
  EXPECT_NEAR(off_axis / open, mb(-1000), 1e-3f);
}

TEST_F(PositionalTest, SourceAtTheListenerCountsAsStraightAhead) {
  // With both at one point there is no direction to measure. An inside angle of 0 and an outside
  // one of 360 spread the fade over every angle, so the two opposite axes give its ends: full
  // level for +z, the whole -2000 for -z.
  const auto facing = [](float z) {
    return [z](Ds3dBuffer& p) {
      p.position = {0, 0, 0};
      p.cone_orientation = {0, 0, z};
      p.inside_cone_angle = 0;
      p.outside_cone_angle = 360;
      p.cone_outside_volume = -2000;
    };
  };
  const float toward = total_dry(facing(1));
  const float away = total_dry(facing(-1));
  ASSERT_GT(toward, 0.0f);
  EXPECT_NEAR(away / toward, mb(-2000), 1e-3f);
}

TEST_F(PositionalTest, DistanceRolloffInTheListenersUnits) {
  const float near_dry = total_dry([](Ds3dBuffer& p) { p.position = {0, 0, 1}; });
  const float far_dry = total_dry([](Ds3dBuffer& p) { p.position = {0, 0, 10}; });
  // Gain is minimum distance over distance: at 1 the source is at its minimum and has full gain,
  // at 10 it has a tenth.
  EXPECT_NEAR(far_dry / near_dry, 0.1f, 1e-4f);
  // In feet: 32.8084 ft are 10 m and the 1 ft minimum is 0.3048 m.
  ASSERT_EQ(set_listener_3d(*engine_, kApplyImmediate, [](Ds3dListener& l) { l.distance_factor = 0.3048f; }), S_OK);
  const float feet = total_dry([](Ds3dBuffer& p) { p.position = {0, 0, 32.8084f}; });
  // The unit scales position and minimum alike, so the gain is 1 / 32.8084 = 0.03048.
  EXPECT_NEAR(feet / near_dry, 0.3048f / 10.0f, 1e-4f);
}

TEST_F(PositionalTest, BeyondTheMaximumDistanceIsSilentWhenMuted) {
  EaxBufferProperties source = default_eax_buffer_properties();
  enable_eax(**buffer_, source);
  const float inside = total_dry([](Ds3dBuffer& p) {
    p.position = {0, 0, 5};
    p.max_distance = 10;
  });
  EXPECT_GT(inside, 0.0f);
  EXPECT_GT(buffer_->matrix(reverb())[0], 0.0f);
  // Only the position changes; the maximum of 10 set above still holds, so 20 lies beyond it.
  EXPECT_EQ(total_dry([](Ds3dBuffer& p) { p.position = {0, 0, 20}; }), 0.0f);
  // Room automatic follows the direct path's distance gain.
  EXPECT_EQ(buffer_->matrix(reverb()), (std::vector<float>{0, 0}));
}

TEST_F(SourceMixApplyTest, ExtremePlacesAndMotionGiveTheVoiceNumbersInRange) {
  constexpr float kHuge = std::numeric_limits<float>::max();
  TestBuffer buffer(engine_, 1, 22050, kBufferCtrl3d | kBufferMute3dAtMaxDistance);
  ASSERT_EQ(buffer.create_voice(), S_OK);
  EaxBufferProperties source = default_eax_buffer_properties();
  source.air_absorption_factor = 0.0f;  // 0 x a distance beyond single precision
  enable_eax(*buffer, source);
  struct Case {
    const char* what;
    void (*listener)(Ds3dListener&);
    void (*source)(Ds3dBuffer&);
  };
  const Case cases[] = {
      {"far apart, scaled by a million",
       [](Ds3dListener& l) {
         // A million times the largest float overflows to infinity unless the code bounds it.
         l.distance_factor = 1e6f;
         l.position = {-kHuge, 0, kHuge};
       },
       [](Ds3dBuffer& b) { b.position = {kHuge, kHuge, -kHuge}; }},
      {"approaching at the largest speeds",
       [](Ds3dListener& l) {
         l.distance_factor = 1e6f;
         l.doppler_factor = 10.0f;
         l.velocity = {0, 0, kHuge};
       },
       [](Ds3dBuffer& b) {
         b.position = {0, 0, 10};
         b.velocity = {0, 0, -kHuge};
       }},
      {"receding at the largest speeds",
       [](Ds3dListener& l) {
         l.distance_factor = 1e6f;
         l.doppler_factor = 10.0f;
         l.velocity = {0, 0, -kHuge};
       },
       [](Ds3dBuffer& b) {
         b.position = {0, 0, 10};
         b.velocity = {0, 0, kHuge};
       }},
      {"longest directions",
       [](Ds3dListener& l) {
         // Squaring such components overflows a float, so a plain length would be infinite.
         l.front = {kHuge, 0, -kHuge};
         l.top = {0, 1, 0};
       },
       [](Ds3dBuffer& b) {
         b.position = {0, 0, 1};
         b.cone_orientation = {kHuge, -kHuge, kHuge};
         b.inside_cone_angle = 90;
         b.outside_cone_angle = 180;
         b.cone_outside_volume = -2000;
       }},
      {"largest distances and rolloff",
       [](Ds3dListener& l) {
         l.distance_factor = 1e6f;
         l.rolloff_factor = 10.0f;
       },
       [](Ds3dBuffer& b) {
         // 1e15 x 1e6 = 1e21 still fits a float, but its square does not.
         b.min_distance = 1e15f;
         b.max_distance = 1e15f;
         b.position = {kHuge, -kHuge, kHuge};
       }},
  };
  const Ds3dListener default_listener = default_ds3d_listener();
  const Ds3dBuffer default_source = default_ds3d_buffer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Back to defaults first, so a case does not inherit the units, speeds or cone of the one
    // before.
    ASSERT_EQ(set_all_listener_3d(*engine_, &default_listener, kApplyImmediate), S_OK);
    ASSERT_EQ(set_all_buffer_3d(*buffer, &default_source, kApplyImmediate), S_OK);
    ASSERT_EQ(set_listener_3d(*engine_, kApplyImmediate, c.listener), S_OK);
    ASSERT_EQ(set_buffer_3d(*buffer, kApplyImmediate, c.source), S_OK);
    for (IXAudio2Voice* destination : {master(), reverb(), plain()}) {
      for (const float level : buffer.matrix(destination)) EXPECT_TRUE(std::isfinite(level)) << level;
      const float frequency = buffer.filter(destination).Frequency;
      // Comparisons with NaN are false, so this range check rejects NaN as well.
      EXPECT_TRUE(frequency >= 0.0f && frequency <= 1.0f) << frequency;
    }
    float volume = 0;
    buffer->voice->GetVolume(&volume);
    EXPECT_TRUE(std::isfinite(volume)) << volume;
    const float ratio = buffer.frequency_ratio();
    EXPECT_TRUE(ratio >= 1.0f / 1024.0f && ratio <= 64.0f) << ratio;
  }
  EXPECT_EQ(engine_->failures.load(), 0u);
}

TEST_F(PositionalTest, DirectionsOfAnyLengthPointTheSameWay) {
  // A source to the listener's right, heard through a cone turned away.
  const auto heard = [&](float front, float top, float cone) {
    EXPECT_EQ(set_listener_3d(*engine_, kApplyImmediate,
                              [&](Ds3dListener& l) {
                                l.front = {0, 0, front};
                                l.top = {0, top, 0};
                              }),
              S_OK);
    EXPECT_EQ(set_buffer_3d(**buffer_, kApplyImmediate,
                            [&](Ds3dBuffer& b) {
                              b.position = {1, 0, 0};
                              // The listener lies along -x, 135 degrees off this axis: a full
                              // angle of 270, two thirds of the way from 90 to 360. The level is
                              // thus partly faded, and a wrong axis would show.
                              b.cone_orientation = {cone, 0, cone};
                              b.inside_cone_angle = 90;
                              b.outside_cone_angle = 360;
                              b.cone_outside_volume = -2000;
                            }),
              S_OK);
    return buffer_->matrix(master());
  };
  const std::vector<float> unit = heard(1, 1, 1);
  // Without a louder right side, the comparison below could not show that front and top still
  // steer the pan.
  ASSERT_GT(unit[1], unit[0]);
  constexpr float kHuge = std::numeric_limits<float>::max();
  for (const auto& [front, top, cone] : {std::tuple{kHuge, 1.0f, 1.0f}, std::tuple{1.0f, kHuge, 1.0f},
                                         std::tuple{1.0f, 1.0f, kHuge}}) {
    const std::vector<float> longest = heard(front, top, cone);
    ASSERT_EQ(longest.size(), unit.size());
    for (size_t i = 0; i < unit.size(); ++i)
      EXPECT_NEAR(longest[i], unit[i], 1e-5f) << front << " " << top << " " << cone << ": " << i;
  }
}

TEST_F(SourceMixApplyTest, DopplerRaisesTheRatioUpToTheLimit) {
  TestBuffer buffer(engine_, 1, 8000, kBufferCtrl3d);
  ASSERT_EQ(buffer.create_voice(), S_OK);
  // Written directly; it reaches the voice with the 3D change below, as 200000 / 8000 = 25.
  buffer->frequency = 200000;
  ASSERT_EQ(set_buffer_3d(*buffer, kApplyImmediate, [](Ds3dBuffer& p) { p.position = {0, 0, 10}; }), S_OK);
  EXPECT_FLOAT_EQ(buffer.frequency_ratio(), 25.0f);
  // Approaching at 300 m/s raises the pitch past the voice's limit.
  ASSERT_EQ(set_buffer_3d(*buffer, kApplyImmediate, [](Ds3dBuffer& p) { p.velocity = {0, 0, -300}; }), S_OK);
  // From 25, a Doppler factor of 2.56 already reaches 64, the cap for both the voice and the
  // stored ratio.
  EXPECT_EQ(buffer.frequency_ratio(), 64.0f);
  EXPECT_EQ(buffer->frequency_ratio, 64.0f);
}

}  // namespace
}  // namespace vorla::audio
