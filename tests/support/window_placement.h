#pragma once
// A window's styles and placement, read and compared whole: what a window
// change must give back exactly when it is undone.

#include <windows.h>

#include <gtest/gtest.h>

namespace vorla::testing {

struct Placement {
  LONG style = 0;
  LONG exstyle = 0;
  RECT rect{};
  RECT normal{};  // the normal (restored) rectangle of the window placement
};

inline Placement placement_of(HWND window) {
  Placement placement;
  placement.style = GetWindowLongW(window, GWL_STYLE);
  placement.exstyle = GetWindowLongW(window, GWL_EXSTYLE);
  GetWindowRect(window, &placement.rect);
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  GetWindowPlacement(window, &wp);
  placement.normal = wp.rcNormalPosition;
  return placement;
}

inline void expect_same_placement(const Placement& actual, const Placement& expected) {
  EXPECT_EQ(actual.style, expected.style);
  EXPECT_EQ(actual.exstyle, expected.exstyle);
  EXPECT_TRUE(EqualRect(&actual.rect, &expected.rect))
      << actual.rect.left << "," << actual.rect.top << "," << actual.rect.right << "," << actual.rect.bottom;
  EXPECT_TRUE(EqualRect(&actual.normal, &expected.normal));
}

}  // namespace vorla::testing
