// The raw mouse's settings range and its conversion of counts into motion.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/fixes/mouse_motion.h"

namespace vorla::fixes {
namespace {

// Checks the accepted DPI and percent ranges, then the conversion of raw counts into motion. Both
// limits are inclusive: 100 to 64000 DPI and 1 to 1000 percent. The conversion cases each start
// from one reference setting and change a few fields, so the expected numbers can be compared with
// the reference's 0.8 per count.
TEST(MouseMotion, SettingsAreValidInsideTheirRanges) {
  struct Case {
    uint32_t dpi, percent;
    bool valid;
  };
  const Case cases[] = {{800, 100, true},  {100, 1, true},    {64000, 1000, true}, {99, 100, false},
                        {64001, 100, false}, {800, 0, false}, {800, 1001, false},  {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dpi << " DPI, " << c.percent << "%");
    EXPECT_EQ(mouse_settings_valid(MouseSettings{1, c.dpi, c.percent, 1}), c.valid);
  }
}

constexpr MouseConversion kReference{0.0025, 800, 100, 0.5f, 0.5f, 1.0f, false, false};

TEST(MouseMotion, OneCountAtTheReferenceIsTheSlidersFactor) {
  struct Case {
    const char* name;
    MouseConversion conversion;
    int64_t x, y;
    float expected_x, expected_y;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  MouseConversion double_dpi = kReference;
  double_dpi.dpi = 1600;
  MouseConversion inverted = kReference;
  inverted.invert = true;
  MouseConversion no_invert = kReference;
  no_invert.no_invert_form = true;
  no_invert.invert = true;
  no_invert.sensitivity_x = 0.0f;
  MouseConversion slow_frame = kReference;
  slow_frame.time = 0.005;
  MouseConversion percent = kReference;
  percent.sensitivity_percent = 250;
  percent.scale = 2.0f;
  MouseConversion sliders = kReference;
  sliders.sensitivity_x = 0.0f;
  sliders.sensitivity_y = 1.0f;
  // A slider at 0 gives 0.1 per count, at 0.5 it gives 0.8 and at 1 it gives 1.5, so ten counts at
  // the ends make 1 and 15. Motion falls as DPI or time grows: at 0.005 two counts are needed for
  // 0.8. With 250 percent and scale 2, the factor is 2.5 * 2 = 5.
  const Case cases[] = {
      {"reference", kReference, 1, 1, 0.8f, 0.8f},
      {"1600 DPI halves", double_dpi, 1, 1, 0.4f, 0.4f},
      {"inverted Y", inverted, 1, 1, 0.8f, -0.8f},
      {"no-invert form ignores sensitivity and inversion", no_invert, 3, -2, 3.0f, -2.0f},
      {"a longer time gives less per count", slow_frame, 2, 0, 0.8f, 0.0f},
      {"percent and scale multiply", percent, 1, 0, 0.8f * 5.0f, 0.0f},
      {"slider ends", sliders, 10, 10, 1.0f, 15.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MouseMotion motion = convert_mouse_counts(c.x, c.y, c.conversion);
    EXPECT_FLOAT_EQ(motion.x, c.expected_x);
    EXPECT_FLOAT_EQ(motion.y, c.expected_y);
  }

  // Each entry spoils one field. Motion must be zero on both axes, even where only the X
  // sensitivity is not a number and Y could still be computed.
  MouseConversion broken[6] = {kReference, kReference, kReference, kReference, kReference, kReference};
  broken[0].time = 0.0;
  broken[1].time = -0.0025;
  broken[2].time = std::nan("");
  broken[3].dpi = 99;
  broken[4].sensitivity_x = nan;
  broken[5].scale = std::numeric_limits<float>::infinity();
  for (const MouseConversion& conversion : broken) {
    const MouseMotion motion = convert_mouse_counts(5, 5, conversion);
    EXPECT_EQ(motion.x, 0.0f);
    EXPECT_EQ(motion.y, 0.0f);
  }
}

}  // namespace
}  // namespace vorla::fixes
