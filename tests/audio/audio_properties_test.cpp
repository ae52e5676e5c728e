/*
 * Pins the limits of the four audio property records: 3D buffer, 3D listener, EAX listener and EAX
 * buffer. Each range test walks a table; a row takes a default record, applies its change and
 * compares the validator's verdict with the expected one. The rows lean on the first test: were a
 * default record itself invalid, the refusal rows would pass for the wrong reason.
 */
#include "runtime/audio/audio_properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace vorla::audio {
namespace {

// Ordered comparisons with NaN are false, so a check written as below-minimum or above-maximum
// would let it through; the NaN rows catch that.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Infinity does compare, so it slips past a field that has no upper limit unless finiteness is
// tested as such.
constexpr float kInf = std::numeric_limits<float>::infinity();

template <class Record>
struct Case {
  const char* name;
  std::function<void(Record&)> change;
  bool valid;
};

// The baseline for the range tests below. The flag defaults, 0x3F and 7, are also the highest flag
// values that the EAX tables show as valid.
TEST(AudioProperties, DefaultsAreValidAndMatchThePublishedOnes) {
  const Ds3dBuffer b = default_ds3d_buffer();
  EXPECT_TRUE(valid_ds3d_buffer(b));
  EXPECT_EQ(b.inside_cone_angle, 360u);
  EXPECT_EQ(b.max_distance, 1e9f);
  const Ds3dListener l = default_ds3d_listener();
  EXPECT_TRUE(valid_ds3d_listener(l));
  EXPECT_EQ(l.front.z, 1.0f);
  EXPECT_EQ(l.top.y, 1.0f);
  const EaxListenerProperties el = default_eax_listener_properties();
  EXPECT_TRUE(valid_eax_listener_properties(el));
  EXPECT_EQ(el.room, -1000);
  EXPECT_EQ(el.reflections, -2602);
  EXPECT_EQ(el.environment_size, 7.5f);
  EXPECT_EQ(el.flags, 0x3Fu);
  const EaxBufferProperties eb = default_eax_buffer_properties();
  EXPECT_TRUE(valid_eax_buffer_properties(eb));
  EXPECT_EQ(eb.occlusion_lf_ratio, 0.25f);
  EXPECT_EQ(eb.occlusion_room_ratio, 1.5f);
  EXPECT_EQ(eb.flags, 7u);
}

// The outside angle may equal the inside one but not be smaller: 90 and 90 pass, 200 and 100 do
// not. The distances follow the same rule. With 90 and 400 the order holds, so it takes the upper
// limit of the angle to refuse the row.
TEST(AudioProperties, BufferRecordRanges) {
  const Case<Ds3dBuffer> cases[] = {
      {"size 60", [](Ds3dBuffer& p) { p.size = 60; }, false},
      {"NaN position", [](Ds3dBuffer& p) { p.position.y = kNaN; }, false},
      {"infinite velocity", [](Ds3dBuffer& p) { p.velocity.x = kInf; }, false},
      {"inside 200 outside 100", [](Ds3dBuffer& p) { p.inside_cone_angle = 200; p.outside_cone_angle = 100; }, false},
      {"outside 400", [](Ds3dBuffer& p) { p.inside_cone_angle = 90; p.outside_cone_angle = 400; }, false},
      {"inside equals outside", [](Ds3dBuffer& p) { p.inside_cone_angle = 90; p.outside_cone_angle = 90; }, true},
      {"zero cone orientation", [](Ds3dBuffer& p) { p.cone_orientation = {0, 0, 0}; }, true},
      {"outside volume -10000", [](Ds3dBuffer& p) { p.cone_outside_volume = -10000; }, true},
      {"outside volume -10001", [](Ds3dBuffer& p) { p.cone_outside_volume = -10001; }, false},
      {"outside volume 1", [](Ds3dBuffer& p) { p.cone_outside_volume = 1; }, false},
      {"min distance 1e-7", [](Ds3dBuffer& p) { p.min_distance = 1e-7f; }, false},
      {"min above max", [](Ds3dBuffer& p) { p.min_distance = 10; p.max_distance = 5; }, false},
      {"max equals min", [](Ds3dBuffer& p) { p.min_distance = 5; p.max_distance = 5; }, true},
      {"max 1e16", [](Ds3dBuffer& p) { p.max_distance = 1e16f; }, false},
      {"mode disabled", [](Ds3dBuffer& p) { p.mode = 2; }, true},
      {"mode 3", [](Ds3dBuffer& p) { p.mode = 3; }, false},
  };
  // A fresh default for each row keeps one row's change from leaking into the next; the name in
  // the message tells which row failed.
  for (const auto& c : cases) {
    Ds3dBuffer p = default_ds3d_buffer();
    c.change(p);
    EXPECT_EQ(valid_ds3d_buffer(p), c.valid) << c.name;
  }
}

// Front and top need a usable length and must not be parallel, but need not be unit vectors. The
// default top points along y, so a front of {0, 2, 0} is parallel to it, while {0, 0, 5} and {3,
// 0, 0} have a dot product of 0 and pass.
TEST(AudioProperties, ListenerRecordRanges) {
  const Case<Ds3dListener> cases[] = {
      {"size 0", [](Ds3dListener& p) { p.size = 0; }, false},
      {"zero front", [](Ds3dListener& p) { p.front = {0, 0, 0}; }, false},
      {"tiny top", [](Ds3dListener& p) { p.top = {0, 1e-7f, 0}; }, false},
      {"parallel front and top", [](Ds3dListener& p) { p.front = {0, 2, 0}; }, false},
      {"unnormalised orthogonal", [](Ds3dListener& p) { p.front = {0, 0, 5}; p.top = {3, 0, 0}; }, true},
      {"NaN top", [](Ds3dListener& p) { p.top.x = kNaN; }, false},
      {"distance factor 0.3048", [](Ds3dListener& p) { p.distance_factor = 0.3048f; }, true},
      {"distance factor 0", [](Ds3dListener& p) { p.distance_factor = 0; }, false},
      {"distance factor 2e6", [](Ds3dListener& p) { p.distance_factor = 2e6f; }, false},
      {"rolloff 10", [](Ds3dListener& p) { p.rolloff_factor = 10; }, true},
      {"rolloff 10.5", [](Ds3dListener& p) { p.rolloff_factor = 10.5f; }, false},
      {"Doppler 0", [](Ds3dListener& p) { p.doppler_factor = 0; }, true},
      {"Doppler -1", [](Ds3dListener& p) { p.doppler_factor = -1; }, false},
  };
  for (const auto& c : cases) {
    Ds3dListener p = default_ds3d_listener();
    c.change(p);
    EXPECT_EQ(valid_ds3d_listener(p), c.valid) << c.name;
  }
}

// Limits are inclusive: a decay HF ratio of 2.0 passes and 2.1 does not. Flags are a mask of six
// bits, so 63 (0x3F) is the highest valid value and 64 sets the first bit outside it.
TEST(AudioProperties, EaxListenerRanges) {
  const Case<EaxListenerProperties> cases[] = {
      {"room 1", [](EaxListenerProperties& p) { p.room = 1; }, false},
      {"room -10000", [](EaxListenerProperties& p) { p.room = -10000; }, true},
      {"decay 25", [](EaxListenerProperties& p) { p.decay_time = 25; }, false},
      {"decay 0.1", [](EaxListenerProperties& p) { p.decay_time = 0.1f; }, true},
      {"HF ratio 2.0", [](EaxListenerProperties& p) { p.decay_hf_ratio = 2.0f; }, true},
      {"HF ratio 2.1", [](EaxListenerProperties& p) { p.decay_hf_ratio = 2.1f; }, false},
      {"reflections 1000", [](EaxListenerProperties& p) { p.reflections = 1000; }, true},
      {"reflections 1001", [](EaxListenerProperties& p) { p.reflections = 1001; }, false},
      {"reflections delay 0.31", [](EaxListenerProperties& p) { p.reflections_delay = 0.31f; }, false},
      {"reverb 2000", [](EaxListenerProperties& p) { p.reverb = 2000; }, true},
      {"reverb delay NaN", [](EaxListenerProperties& p) { p.reverb_delay = kNaN; }, false},
      {"environment 25", [](EaxListenerProperties& p) { p.environment = 25; }, true},
      {"environment 26", [](EaxListenerProperties& p) { p.environment = 26; }, false},
      {"size 0.5", [](EaxListenerProperties& p) { p.environment_size = 0.5f; }, false},
      {"diffusion 1.5", [](EaxListenerProperties& p) { p.environment_diffusion = 1.5f; }, false},
      {"air -100", [](EaxListenerProperties& p) { p.air_absorption_hf = -100; }, true},
      {"air 1", [](EaxListenerProperties& p) { p.air_absorption_hf = 1; }, false},
      {"flags 63", [](EaxListenerProperties& p) { p.flags = 63; }, true},
      {"flags 64", [](EaxListenerProperties& p) { p.flags = 64; }, false},
  };
  for (const auto& c : cases) {
    EaxListenerProperties p = default_eax_listener_properties();
    c.change(p);
    EXPECT_EQ(valid_eax_listener_properties(p), c.valid) << c.name;
  }
}

// Three flag bits are valid here, so 7 passes and 8 does not. The direct level may rise to 1000,
// while its HF part is refused at 1.
TEST(AudioProperties, EaxBufferRanges) {
  const Case<EaxBufferProperties> cases[] = {
      {"direct 1000", [](EaxBufferProperties& p) { p.direct = 1000; }, true},
      {"direct 1001", [](EaxBufferProperties& p) { p.direct = 1001; }, false},
      {"direct HF 1", [](EaxBufferProperties& p) { p.direct_hf = 1; }, false},
      {"room -10001", [](EaxBufferProperties& p) { p.room = -10001; }, false},
      {"obstruction -10000", [](EaxBufferProperties& p) { p.obstruction = -10000; }, true},
      {"obstruction LF 1.1", [](EaxBufferProperties& p) { p.obstruction_lf_ratio = 1.1f; }, false},
      {"occlusion room 10", [](EaxBufferProperties& p) { p.occlusion_room_ratio = 10; }, true},
      {"occlusion room 11", [](EaxBufferProperties& p) { p.occlusion_room_ratio = 11; }, false},
      {"outside HF 1", [](EaxBufferProperties& p) { p.outside_volume_hf = 1; }, false},
      {"air factor inf", [](EaxBufferProperties& p) { p.air_absorption_factor = kInf; }, false},
      {"flags 7", [](EaxBufferProperties& p) { p.flags = 7; }, true},
      {"flags 8", [](EaxBufferProperties& p) { p.flags = 8; }, false},
  };
  for (const auto& c : cases) {
    EaxBufferProperties p = default_eax_buffer_properties();
    c.change(p);
    EXPECT_EQ(valid_eax_buffer_properties(p), c.valid) << c.name;
  }
}

// The length limit lies between 1e-7 and 1e-5, so a vector can be refused without being exactly
// zero. Both ends of a range count as inside, as 0 in 0 to 0 shows, and NaN is refused even
// between minus and plus infinity.
TEST(AudioProperties, DirectionNeedsFiniteNonZeroLength) {
  EXPECT_TRUE(usable_direction(0, 0, 1e-5f));
  EXPECT_FALSE(usable_direction(0, 0, 1e-7f));
  EXPECT_FALSE(usable_direction(kNaN, 0, 1));
  EXPECT_TRUE(finite_in_range(0.0f, 0.0f, 0.0f));
  EXPECT_FALSE(finite_in_range(kNaN, -kInf, kInf));
}

}  // namespace
}  // namespace vorla::audio
