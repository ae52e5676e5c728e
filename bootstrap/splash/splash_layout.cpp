/*
 * Pure geometry for the splash, with no state: the caller turns elapsed time into a phase, the
 * phase into rectangles in design units, and those into pixels through scaled.
 */
#include "bootstrap/splash/splash_layout.h"

#include <algorithm>

namespace vorla::splash {
namespace {

constexpr int kBarLeft = 227;
constexpr int kBarSpan = 255;
constexpr int kSegmentLength = 45;
constexpr uint64_t kStepMs = 12;

}  // namespace

int scaled(int value, float scale) { return static_cast<int>(static_cast<float>(value) * scale + 0.5f); }

Rect scaled(const Rect& design, float scale) {
  return {scaled(design.left, scale), scaled(design.top, scale), scaled(design.right, scale),
          scaled(design.bottom, scale)};
}

Rect centred_window(const Rect& work_area, float scale) {
  const int width = scaled(kDesignWidth, scale);
  const int height = scaled(kDesignHeight, scale);
  // With a work area of 1920 x 1040 at the origin and scale 1, left is (1920 - 510) / 2 = 705 and
  // top is (1040 - 302) / 2 = 369.
  const int left = work_area.left + (work_area.right - width - work_area.left) / 2;
  const int top = work_area.top + (work_area.bottom - height - work_area.top) / 2;
  return {left, top, left + width, top + height};
}

uint32_t progress_phase(uint64_t elapsed_ms) {
  return static_cast<uint32_t>((elapsed_ms / kStepMs) % kBarSpan);
}

ProgressSegments progress_segments(uint32_t phase) {
  const int p = static_cast<int>(phase % kBarSpan);
  ProgressSegments out{};
  out.track = {kBarLeft, 236, kBarLeft + kBarSpan, 239};
  out.segment = {kBarLeft + p, 235, kBarLeft + std::min(p + kSegmentLength, kBarSpan), 240};
  // At phase 210 the segment just touches the right end and does not wrap. At phase 230, 25 units
  // remain on the right and 230 + 45 - 255 = 20 re-enter at the left.
  out.wraps = p + kSegmentLength > kBarSpan;
  if (out.wraps) out.wrapped = {kBarLeft, 235, kBarLeft + (p + kSegmentLength - kBarSpan), 240};
  return out;
}

}  // namespace vorla::splash
