/*
 * Checks the arithmetic behind a source's mix with no audio engine: compute_source_mix takes one
 * input record and a positioner and returns the levels, filters, volume and pitch ratio for a
 * voice. The fixture holds the 3D and EAX records and the input points at them, so a test may edit
 * them until it asks for the mix. Sources without 3D run with a positioner that fails the test
 * when called; 3D ones get a scripted answer, which may be NaN or infinity. The EAX sends and the
 * small helper functions are also tested on their own.
 */
#include "runtime/audio/source_mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vorla::audio {
namespace {

// Sources without 3D never reach the positioner.
class NoPositioner final : public Positioner {
 public:
  PositionerResult calculate(const PositionerListener&, const PositionerEmitter&) override {
    ADD_FAILURE() << "a non-positional source asked for a position";
    return {};
  }
};

// Expected gains come from this formula and not from millibels_to_gain, so the two check each
// other: mb(-2500) is 10^-1.25, about 0.0562.
float mb(float millibels) { return std::pow(10.0f, millibels / 2000.0f); }

class SourceMixTest : public ::testing::Test {
 protected:
  // A stereo source played at its own rate, so its ratio is 1; mask 3 is front left and front
  // right. Pan, volume and buffer flags keep their initial values, which the tests below take as
  // centre, full volume and no 3D.
  SourceMixInput stereo() {
    SourceMixInput in{};
    in.channels = 2;
    in.channel_mask = 3;
    in.format_rate = 22050;
    in.frequency = 22050;
    in.buffer_3d = &buffer_3d_;
    in.listener = &listener_;
    in.eax = &eax_;
    in.eax_listener = &eax_listener_;
    in.comparison = AudioComparisonMode::On;
    return in;
  }
  SourceMixInput with_eax(SourceMixInput in) {
    in.engine_eax_enabled = true;
    in.source_eax_active = true;
    return in;
  }
  SourceMix mix(const SourceMixInput& in) { return compute_source_mix(in, positioner_); }

  Ds3dBuffer buffer_3d_ = default_ds3d_buffer();
  Ds3dListener listener_ = default_ds3d_listener();
  EaxBufferProperties eax_ = default_eax_buffer_properties();
  EaxListenerProperties eax_listener_ = default_eax_listener_properties();
  NoPositioner positioner_;
};

TEST_F(SourceMixTest, PlainStereoAtCentreHasAnIdentityDryMatrixAndNoSendWithoutEax) {
  const SourceMix m = mix(stereo());
  ASSERT_EQ(m.channels, 2u);
  const float dry[] = {1, 0, 0, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(m.dry[i], dry[i]) << i;
    EXPECT_EQ(m.send[i], 0.0f) << i;
  }
  EXPECT_FLOAT_EQ(m.volume, 1.0f);
  EXPECT_FLOAT_EQ(m.frequency_ratio, 1.0f);
  EXPECT_EQ(m.direct_filter_frequency, 1.0f);
  EXPECT_EQ(m.send_filter_frequency, 1.0f);
}

TEST_F(SourceMixTest, SpeakerPlacementFollowsTheChannelMask) {
  struct Case {
    const char* name;
    uint32_t channels;
    uint32_t mask;
    std::vector<float> left;
    std::vector<float> right;
  };
  const float h = 0.70710677f;
  // Channels take the mask's set bits from the lowest up. In 0x700 that is back centre, side left,
  // side right, so the first feeds both outputs and the others one each. A channel without a bit
  // of its own, or with a bit that has no placement (0x800, top centre), is silent.
  const Case cases[] = {
      {"mono", 1, 0, {1}, {1}},
      {"5.1", 6, 0x3F, {1, 0, h, 0.5f, h, 0}, {0, 1, h, 0.5f, 0, h}},
      {"sides and back centre", 3, 0x700, {h, h, 0}, {h, 0, h}},
      {"mask with too few speakers", 3, 0x3, {1, 0, 0}, {0, 1, 0}},
      {"speaker without a placement", 2, 0x800 | 0x1, {1, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceMixInput in = stereo();
    in.channels = c.channels;
    in.channel_mask = c.mask;
    const SourceMix m = mix(in);
    ASSERT_EQ(m.channels, c.channels);
    for (uint32_t i = 0; i < c.channels; ++i) {
      EXPECT_FLOAT_EQ(m.dry[i], c.left[i]) << "left " << i;
      EXPECT_FLOAT_EQ(m.dry[c.channels + i], c.right[i]) << "right " << i;
    }
  }
}

TEST_F(SourceMixTest, PanLaw) {
  struct Case {
    int32_t pan;
    float left;
    float right;
  };
  // Pan lowers the side it moves away from and leaves the other at full gain: -600 gives the right
  // 10^-0.3, about 0.5. The end points must be silent, as mb(-10000), 0.00001, would miss the
  // tolerance.
  const Case cases[] = {{0, 1, 1}, {10000, 0, 1}, {-10000, 1, 0}, {-600, 1, std::pow(10.0f, -0.3f)},
                        {2000, mb(-2000), 1}};
  for (const auto& c : cases) {
    SourceMixInput in = stereo();
    in.channels = 1;
    in.pan = c.pan;
    const SourceMix m = mix(in);
    EXPECT_NEAR(m.dry[0], c.left, 1e-6f) << c.pan;
    EXPECT_NEAR(m.dry[1], c.right, 1e-6f) << c.pan;
  }
}

TEST_F(SourceMixTest, VolumeAndFrequencyRatio) {
  struct Case {
    int32_t volume;
    uint32_t frequency;
    uint32_t rate;
    float gain;
    float ratio;
  };
  // The ratio is playing frequency over format rate, held between 1/1024 and 64: 200000 / 1000 =
  // 200 drops to 64, and 100 / 200000 = 0.0005 rises to 1/1024.
  const Case cases[] = {
      {0, 22050, 22050, 1.0f, 1.0f},       {-10000, 22050, 22050, 0.0f, 1.0f},
      {-2000, 11025, 22050, 0.1f, 0.5f},   {0, 200000, 8000, 1.0f, 25.0f},
      {0, 200000, 1000, 1.0f, 64.0f},      {0, 100, 200000, 1.0f, 1.0f / 1024.0f},
  };
  for (const auto& c : cases) {
    SourceMixInput in = stereo();
    in.volume = c.volume;
    in.frequency = c.frequency;
    in.format_rate = c.rate;
    const SourceMix m = mix(in);
    EXPECT_NEAR(m.volume, c.gain, 1e-6f) << c.volume;
    EXPECT_FLOAT_EQ(m.frequency_ratio, c.ratio) << c.frequency << "/" << c.rate;
  }
}

TEST_F(SourceMixTest, OcclusionLowersDirectAndItsHighFrequencies) {
  eax_.occlusion = -10000;
  eax_.occlusion_lf_ratio = 0.25f;
  const EaxSends sends = compute_eax_sends(eax_, eax_listener_, 0.0f, 0.0f, true);
  // -10000 x 0.25 = -2500 for the whole direct path; the other three quarters, -7500, fall on its
  // high frequencies.
  EXPECT_NEAR(sends.direct, mb(-2500), 1e-6f);
  EXPECT_NEAR(sends.direct_hf, mb(-7500), 1e-7f);
  // Room: -10000 x 1.5 x 0.25 below the source's room level; room HF the rest.
  EXPECT_NEAR(sends.room, mb(-3750), 1e-6f);
  // -10000 x 1.5 x 0.75 = -11250 lies below the -10000 floor, so the gain is exactly 0.
  EXPECT_EQ(sends.room_hf, 0.0f);

  const SourceMix m = mix(with_eax(stereo()));
  EXPECT_NEAR(m.dry[0], mb(-2500), 1e-6f);
  EXPECT_NEAR(m.dry[3], mb(-2500), 1e-6f);
  // The stereo source's two channels share the send, so each gives half.
  EXPECT_NEAR(m.send[0], mb(-3750) / 2, 1e-6f);
  EXPECT_EQ(m.direct_filter_frequency, hf_gain_to_filter_frequency(mb(-7500), 22050));
  EXPECT_LT(m.direct_filter_frequency, 1.0f);
}

TEST_F(SourceMixTest, EaxSendsOverDistance) {
  eax_.obstruction = -2000;
  eax_.obstruction_lf_ratio = 0.5f;
  eax_.room_rolloff_factor = 1.0f;
  eax_listener_.room_rolloff_factor = 0.5f;
  // The two numbers are the distance in metres and the share of the cone's outside volume that
  // applies, from 0 to 1.
  const EaxSends sends = compute_eax_sends(eax_, eax_listener_, 10.0f, 0.5f, true);
  // Air: 1.0 x -5 mB/m x 10 m, on both automatic HF paths.
  EXPECT_NEAR(sends.direct, mb(-1000), 1e-6f);
  // Obstruction splits as occlusion does, -1000 and -1000, and the air takes another 5 x 10 = 50.
  EXPECT_NEAR(sends.direct_hf, mb(-1000 - 50), 1e-6f);
  // The two room rolloff factors add up, 1.0 + 0.5 = 1.5, so the gain is 1/16. Obstruction leaves
  // the room alone.
  EXPECT_NEAR(sends.room, 1.0f / (1.5f * 10 + 1), 1e-6f);
  EXPECT_NEAR(sends.room_hf, mb(-50), 1e-6f);

  // Clearing the flags ends the automatic parts, so the air loss goes from both paths. What joins
  // the obstruction's -1000 is half of the outside volume's -1000, by the cone share of 0.5.
  eax_.flags = 0;
  eax_.outside_volume_hf = -1000;
  const EaxSends manual = compute_eax_sends(eax_, eax_listener_, 10.0f, 0.5f, true);
  EXPECT_NEAR(manual.direct_hf, mb(-1000 - 500), 1e-6f);
  EXPECT_EQ(manual.room_hf, 1.0f);

  // Without active EAX the same obstructed source passes untouched: full direct gain, open
  // filters, no room.
  const EaxSends inactive = compute_eax_sends(eax_, eax_listener_, 10.0f, 0.5f, false);
  EXPECT_EQ(inactive.direct, 1.0f);
  EXPECT_EQ(inactive.room, 0.0f);
  EXPECT_EQ(inactive.direct_hf, 1.0f);
  EXPECT_EQ(inactive.room_hf, 1.0f);
}

TEST_F(SourceMixTest, ComparisonModesRouteDryAndSend) {
  struct Case {
    AudioComparisonMode mode;
    bool dry;
    bool send;
  };
  // In this mix Dry and Wet look alike: the send is open and the direct path silent.
  const Case cases[] = {{AudioComparisonMode::Off, true, false},
                        {AudioComparisonMode::On, true, true},
                        {AudioComparisonMode::Dry, false, true},
                        {AudioComparisonMode::Wet, false, true}};
  for (const auto& c : cases) {
    SourceMixInput in = with_eax(stereo());
    in.comparison = c.mode;
    const SourceMix m = mix(in);
    EXPECT_EQ(m.dry[0] > 0.0f, c.dry) << static_cast<int>(c.mode);
    EXPECT_EQ(m.dry[3] > 0.0f, c.dry) << static_cast<int>(c.mode);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.send[i] > 0.0f, c.send) << static_cast<int>(c.mode) << " " << i;
  }
}

TEST_F(SourceMixTest, EnvironmentalSendNeedsBothTheEngineAndTheSource) {
  for (const auto& [engine, source] : {std::pair{false, true}, std::pair{true, false}}) {
    SourceMixInput in = stereo();
    in.engine_eax_enabled = engine;
    in.source_eax_active = source;
    const SourceMix m = mix(in);
    EXPECT_EQ(m.send[0], 0.0f);
    EXPECT_EQ(m.direct_filter_frequency, 1.0f);
  }
}

// A positioner standing in for X3DAudio: it answers what it is told and
// keeps what it was given.
class ScriptedPositioner final : public Positioner {
 public:
  explicit ScriptedPositioner(PositionerResult answer) : answer_(answer) {}
  PositionerResult calculate(const PositionerListener& listener, const PositionerEmitter& emitter) override {
    listener_ = listener;
    emitter_ = emitter;
    return answer_;
  }
  PositionerListener listener_{};
  PositionerEmitter emitter_{};

 private:
  PositionerResult answer_;
};

bool finite(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Every value the voice would be given is a number in its range.
void expect_usable(const SourceMix& m, const std::string& what) {
  for (uint32_t i = 0; i < kOutputChannels * m.channels; ++i) {
    EXPECT_TRUE(std::isfinite(m.dry[i])) << what << " dry " << i;
    EXPECT_TRUE(std::isfinite(m.send[i])) << what << " send " << i;
  }
  EXPECT_TRUE(std::isfinite(m.volume)) << what;
  // NaN fails these comparisons too, so the range checks also prove that the value is a number.
  EXPECT_GE(m.frequency_ratio, 1.0f / 1024.0f) << what;
  EXPECT_LE(m.frequency_ratio, 64.0f) << what;
  EXPECT_GE(m.direct_filter_frequency, 0.0f) << what;
  EXPECT_LE(m.direct_filter_frequency, 1.0f) << what;
  EXPECT_GE(m.send_filter_frequency, 0.0f) << what;
  EXPECT_LE(m.send_filter_frequency, 1.0f) << what;
}

TEST_F(SourceMixTest, ExtremePlacesReachThePositionerAsNumbers) {
  constexpr float kHuge = std::numeric_limits<float>::max();
  // Times a million, the largest float overflows to infinity, so positions and speeds must be
  // bounded before the positioner sees them.
  listener_.distance_factor = 1e6f;
  listener_.position = {-kHuge, 0, kHuge};
  listener_.velocity = {kHuge, -kHuge, 0};
  listener_.front = {0, 0, kHuge};
  listener_.top = {0, kHuge, -kHuge};
  buffer_3d_.position = {kHuge, kHuge, -kHuge};
  buffer_3d_.velocity = {-kHuge, 0, kHuge};
  buffer_3d_.cone_orientation = {kHuge, 0, 0};
  SourceMixInput in = with_eax(stereo());
  in.channels = 1;
  in.buffer_flags = kBufferCtrl3d;
  ScriptedPositioner positioner({0.5f, 0.5f, 1.0f, 1e18f});
  const SourceMix m = compute_source_mix(in, positioner);
  for (const Vector3& v : {positioner.listener_.front, positioner.listener_.top, positioner.listener_.position,
                           positioner.listener_.velocity, positioner.emitter_.front, positioner.emitter_.position,
                           positioner.emitter_.velocity})
    EXPECT_TRUE(finite(v)) << v.x << " " << v.y << " " << v.z;
  // Huge directions keep their way.
  EXPECT_FLOAT_EQ(positioner.listener_.front.z, 1.0f);
  // The given top leans 45 degrees against the front. Scaling alone would leave y at 0.707; 1.0
  // means the part along the front was removed too.
  EXPECT_FLOAT_EQ(positioner.listener_.top.y, 1.0f);
  EXPECT_FLOAT_EQ(positioner.emitter_.front.x, 1.0f);
  expect_usable(m, "extreme places");
}

TEST_F(SourceMixTest, AnswersThePositionerCouldNotComputeLeaveTheMixUsable) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  // A side whose pan is not finite goes silent, a Doppler factor that is not finite counts as 1,
  // and an unusable distance silences the source through its mute flag.
  struct Case {
    const char* what;
    PositionerResult answer;
    float dry_left;
    float ratio;
  };
  // A 22050 Hz source played at 22050 Hz, without 3D motion: ratio 1.
  const Case cases[] = {
      {"no pan", {kNan, 0.5f, 1.0f, 1.0f}, 0.0f, 1.0f},
      {"endless pan", {kInfinity, 0.5f, 1.0f, 1.0f}, 0.0f, 1.0f},
      {"no Doppler", {0.5f, 0.5f, kNan, 1.0f}, 0.5f, 1.0f},
      {"endless Doppler", {0.5f, 0.5f, kInfinity, 1.0f}, 0.5f, 1.0f},
      {"no distance", {0.5f, 0.5f, 1.0f, kNan}, 0.0f, 1.0f},
      {"endless distance", {0.5f, 0.5f, 1.0f, kInfinity}, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SourceMixInput in = with_eax(stereo());
    in.channels = 1;
    // Muted at the maximum distance: a distance it cannot tell is the farthest.
    in.buffer_flags = kBufferCtrl3d | kBufferMute3dAtMaxDistance;
    // Edited after `in` was built: the input points at eax_, so the mix still sees the change.
    eax_.air_absorption_factor = 0.0f;  // 0 x an endless distance must not give NaN
    ScriptedPositioner positioner(c.answer);
    const SourceMix m = compute_source_mix(in, positioner);
    expect_usable(m, c.what);
    EXPECT_FLOAT_EQ(m.dry[0], c.dry_left) << c.what;
    EXPECT_FLOAT_EQ(m.frequency_ratio, c.ratio) << c.what;
  }
}

TEST(SourceMixMath, MillibelsToGain) {
  // -10000 and below is silence, not 10^-5; at the top the gain stops at 10, where 5000 would give
  // about 316.
  EXPECT_EQ(millibels_to_gain(-10000), 0.0f);
  EXPECT_EQ(millibels_to_gain(-20000), 0.0f);
  EXPECT_FLOAT_EQ(millibels_to_gain(0), 1.0f);
  EXPECT_FLOAT_EQ(millibels_to_gain(-2000), 0.1f);
  EXPECT_FLOAT_EQ(millibels_to_gain(5000), 10.0f);
}

TEST(SourceMixMath, HighFrequencyGainToFilter) {
  EXPECT_EQ(hf_gain_to_filter_frequency(0.9999f, 48000), 1.0f);
  // XAudio2 wants 2 x sin(pi x cutoff / rate), and a gain of 0.25 means a 2500 Hz cutoff.
  EXPECT_FLOAT_EQ(hf_gain_to_filter_frequency(0.25f, 48000), 2.0f * std::sin(3.14159265f * 2500.0f / 48000.0f));
  // The cutoff stays at least 20 Hz and at most a sixth of the rate.
  EXPECT_FLOAT_EQ(hf_gain_to_filter_frequency(0.0f, 48000), 2.0f * std::sin(3.14159265f * 20.0f / 48000.0f));
  // A sixth of 8000 is 1333 Hz, and 2 x sin(pi / 6) is 1.0, the top of the filter's range.
  EXPECT_FLOAT_EQ(hf_gain_to_filter_frequency(0.99f, 8000), 2.0f * std::sin(3.14159265f / 6.0f));
}

TEST(SourceMixMath, NormalizeOrDefault) {
  const Vector3 n = normalize_or_default({3, 0, 4}, {0, 0, 1});
  EXPECT_FLOAT_EQ(n.x, 0.6f);
  EXPECT_FLOAT_EQ(n.z, 0.8f);
  // A vector this short counts as having no direction, so the default is returned.
  const Vector3 d = normalize_or_default({0, 1e-9f, 0}, {0, 0, 1});
  EXPECT_EQ(d.z, 1.0f);
}

}  // namespace
}  // namespace vorla::audio
