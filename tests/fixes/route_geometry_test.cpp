// The ground-plane geometry of route checks.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/fixes/route_geometry.h"

namespace vorla::fixes {
namespace {

TEST(RouteGeometry, HorizontalDirectionIgnoresHeightAndVanishesForNearPoints) {
  // A 3-4-5 triangle on the ground: the height difference of 9 is dropped before normalising, so x
  // is 3/5 and z is 4/5. Were height counted, the length would be about 10.3 and x about 0.29.
  const Vector3 direction = horizontal_direction({0, 0, 0}, {3, 9, 4});
  EXPECT_FLOAT_EQ(direction.x, 0.6f);
  EXPECT_EQ(direction.y, 0.0f);
  EXPECT_FLOAT_EQ(direction.z, 0.8f);

  const Vector3 from{10.0f, 1.0f, -4.0f};
  // One point is 0.0005 away on the ground, the other straight above. Neither gives a usable
  // heading, so the answer must be exactly zero.
  for (const Vector3& to : {Vector3{10.0005f, 1.0f, -4.0f}, Vector3{10.0f, 7.0f, -4.0f}}) {
    const Vector3 none = horizontal_direction(from, to);
    EXPECT_EQ(none.x, 0.0f);
    EXPECT_EQ(none.y, 0.0f);
    EXPECT_EQ(none.z, 0.0f);
  }
  // Comparisons with NaN are false, so a plain "too short" test would let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Vector3 broken = horizontal_direction(from, {nan, 0.0f, 0.0f});
  EXPECT_EQ(broken.x, 0.0f);
  EXPECT_EQ(broken.z, 0.0f);
}

TEST(RouteGeometry, SameRoutePointWithinToleranceHorizontallyAndInHeight) {
  const Vector3 a{5.0f, 2.0f, 5.0f};
  struct Case {
    Vector3 b;
    bool same;
  };
  // The tolerance lies between 0.024 and 0.026. The last row fails although 0.02 passes on either
  // axis alone: the ground distance is Euclidean.
  const Case cases[] = {
      {{5.024f, 2.0f, 5.0f}, true},
      {{5.026f, 2.0f, 5.0f}, false},
      {{5.0f, 2.0f, 4.974f}, false},
      {{5.0f, 2.024f, 5.0f}, true},
      {{5.0f, 2.026f, 5.0f}, false},
      {{5.0f, 1.974f, 5.0f}, false},
      {{5.015f, 2.0f, 5.015f}, true},   // 0.0212 apart diagonally
      {{5.02f, 2.0f, 5.02f}, false},    // 0.0283 apart diagonally
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.b.x << "," << c.b.y << "," << c.b.z);
    EXPECT_EQ(same_route_point(a, c.b), c.same);
  }
}

TEST(RouteGeometry, FiniteOnlyWithoutNaNOrInfinity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The square of -1e30 overflows a float, yet the value itself is finite and must pass.
  EXPECT_TRUE(floats_all_finite3(0.0f, -1e30f, 3.5f));
  EXPECT_FALSE(floats_all_finite3(nan, 0.0f, 0.0f));
  EXPECT_FALSE(floats_all_finite3(0.0f, inf, 0.0f));
  EXPECT_FALSE(floats_all_finite3(0.0f, 0.0f, -inf));
}

}  // namespace
}  // namespace vorla::fixes
