/*
 * Checks how listener properties become the byte-packed reverb record: first the record's own
 * layout, then the full result for the default listener, then a table of single changes to it.
 * Each table row starts from a fresh default, edits it, converts it and checks just the fields
 * that the edit should move. The conversion takes and returns plain values, so the tests need no
 * audio device and may run in any order.
 */
#include "runtime/audio/reverb_mapping.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

namespace vorla::audio {
namespace {

// The record is byte-packed: its fields are read by value (unary +), never
// bound to references.
TEST(ReverbMapping, RecordLayoutIsThePackedWindows10One) {
  // Alignment padding would move these numbers: room_filter_freq, a float, sits at the odd offset
  // 21, and the record ends 4 bytes after the start of disable_late_field, 53 + 4 = 57.
  EXPECT_EQ(sizeof(ReverbParameters), 57u);
  EXPECT_EQ(offsetof(ReverbParameters, reverb_delay), 8u);
  EXPECT_EQ(offsetof(ReverbParameters, side_delay), 10u);
  EXPECT_EQ(offsetof(ReverbParameters, room_filter_freq), 21u);
  EXPECT_EQ(offsetof(ReverbParameters, disable_late_field), 53u);
}

TEST(ReverbMapping, DefaultEnvironment) {
  const ReverbParameters r = convert_eax_listener_to_reverb(default_eax_listener_properties());
  EXPECT_EQ(+r.wet_dry_mix, 100.0f);
  // Delays in the record are whole milliseconds: the table below turns 0.0849 s into 84.
  EXPECT_EQ(+r.reflections_delay, 7u);
  EXPECT_EQ(r.reverb_delay, 11u);
  EXPECT_EQ(r.rear_delay, 5u);
  EXPECT_EQ(r.side_delay, 5u);
  EXPECT_EQ(r.position_left, 6u);
  EXPECT_EQ(r.position_right, 6u);
  EXPECT_EQ(r.position_matrix_left, 27u);
  EXPECT_EQ(r.position_matrix_right, 27u);
  EXPECT_EQ(r.early_diffusion, 15u);
  EXPECT_EQ(r.late_diffusion, 15u);
  // HF ratio 0.83: 4 x log10(0.83) = -0.32 truncates to 0, a flat step.
  EXPECT_EQ(r.low_eq_gain, 8u);
  EXPECT_EQ(r.high_eq_gain, 8u);
  EXPECT_FLOAT_EQ(+r.decay_time, 1.49f);
  EXPECT_EQ(r.low_eq_cutoff, 4u);
  EXPECT_EQ(r.high_eq_cutoff, 6u);
  EXPECT_EQ(+r.room_filter_freq, 5000.0f);
  EXPECT_FLOAT_EQ(+r.room_filter_main, -10.0f);
  EXPECT_FLOAT_EQ(+r.room_filter_hf, -1.0f);
  // Levels come in hundredths of a decibel and go out in decibels, so -26.02 stands for -2602.
  EXPECT_FLOAT_EQ(+r.reflections_gain, -26.02f);
  EXPECT_FLOAT_EQ(+r.reverb_gain, 2.0f);
  EXPECT_EQ(+r.density, 100.0f);
  // Size 1 gives 3.28084, as the table below shows, so 24.6063 belongs to a size of 7.5.
  EXPECT_NEAR(+r.room_size, 24.6063f, 1e-4f);
  EXPECT_EQ(+r.disable_late_field, 0);
}

TEST(ReverbMapping, ConversionTable) {
  struct Case {
    const char* name;
    std::function<void(EaxListenerProperties&)> change;
    std::function<void(const ReverbParameters&)> check;
  };
  const Case cases[] = {
      {"HF ratio 2.0 tilts the low shelf and lengthens the decay",
       [](EaxListenerProperties& p) { p.decay_hf_ratio = 2.0f; },
       [](const ReverbParameters& r) {
         // 4 x log10(2) = 1.2 truncates to 1, taken off the flat step 8 to give 7. Above 1 the
         // ratio also multiplies the decay: 1.49 x 2 = 2.98.
         EXPECT_EQ(r.low_eq_gain, 7u);
         EXPECT_EQ(r.high_eq_gain, 8u);
         EXPECT_FLOAT_EQ(+r.decay_time, 2.98f);
       }},
      {"HF ratio 1.0 is flat", [](EaxListenerProperties& p) { p.decay_hf_ratio = 1.0f; },
       [](const ReverbParameters& r) {
         EXPECT_EQ(r.low_eq_gain, 8u);
         EXPECT_EQ(r.high_eq_gain, 8u);
       }},
      {"HF ratio 0.1 tilts the high shelf and keeps the decay",
       [](EaxListenerProperties& p) { p.decay_hf_ratio = 0.1f; },
       [](const ReverbParameters& r) {
         EXPECT_EQ(r.low_eq_gain, 8u);
         // 4 x log10(0.1) = -4 lowers the high shelf from 8 to 4. Below 1 the ratio leaves the
         // decay time alone.
         EXPECT_EQ(r.high_eq_gain, 4u);
         EXPECT_FLOAT_EQ(+r.decay_time, 1.49f);
       }},
      {"size 100 clamps the room", [](EaxListenerProperties& p) { p.environment_size = 100.0f; },
       [](const ReverbParameters& r) { EXPECT_EQ(+r.room_size, 100.0f); }},
      {"size 1", [](EaxListenerProperties& p) { p.environment_size = 1.0f; },
       [](const ReverbParameters& r) { EXPECT_FLOAT_EQ(+r.room_size, 3.28084f); }},
      {"reflections delay 0.3 stays below the reverb's limit",
       [](EaxListenerProperties& p) { p.reflections_delay = 0.3f; },
       [](const ReverbParameters& r) { EXPECT_EQ(+r.reflections_delay, 299u); }},
      {"reflections delay 0 is raised to 1 ms", [](EaxListenerProperties& p) { p.reflections_delay = 0.0f; },
       [](const ReverbParameters& r) { EXPECT_EQ(+r.reflections_delay, 1u); }},
      {"reverb delay 0.1 stays below the reverb's limit", [](EaxListenerProperties& p) { p.reverb_delay = 0.1f; },
       [](const ReverbParameters& r) { EXPECT_EQ(r.reverb_delay, 84u); }},
      {"reverb delay 0.0849 truncates", [](EaxListenerProperties& p) { p.reverb_delay = 0.0849f; },
       [](const ReverbParameters& r) { EXPECT_EQ(r.reverb_delay, 84u); }},
      {"diffusion 0.5 truncates", [](EaxListenerProperties& p) { p.environment_diffusion = 0.5f; },
       [](const ReverbParameters& r) {
         // Full diffusion is step 15, so 0.5 gives 7.5, which is cut to 7.
         EXPECT_EQ(r.early_diffusion, 7u);
         EXPECT_EQ(r.late_diffusion, 7u);
       }},
      {"levels in decibels", [](EaxListenerProperties& p) {
         p.room = -10000;
         // Dividing by 100 must keep the fraction: -550 becomes -5.5, which integer division would
         // cut to -5.
         p.room_hf = -550;
         p.reflections = 1000;
         p.reverb = -10000;
       },
       [](const ReverbParameters& r) {
         EXPECT_FLOAT_EQ(+r.room_filter_main, -100.0f);
         EXPECT_FLOAT_EQ(+r.room_filter_hf, -5.5f);
         EXPECT_FLOAT_EQ(+r.reflections_gain, 10.0f);
         EXPECT_FLOAT_EQ(+r.reverb_gain, -100.0f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EaxListenerProperties p = default_eax_listener_properties();
    c.change(p);
    c.check(convert_eax_listener_to_reverb(p));
  }
}

}  // namespace
}  // namespace vorla::audio
