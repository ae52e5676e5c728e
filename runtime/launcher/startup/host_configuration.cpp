/*
 * Checks the settings window's start values and computes its first rectangle. The configuration
 * check runs the presentation check first, then counts the texts again together with the face
 * names, since both share one character limit. Placement is separate from the checks: it picks a
 * scale, derives the size from it and then fits the position to the work area.
 */
#include "runtime/launcher/startup/host_configuration.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace vorla::launcher::startup::host {
namespace {

// With its terminating NUL such a name takes 32 characters.
constexpr size_t kMostFaceCharacters = 31;

bool has_nul(std::wstring_view text) { return text.find(L'\0') != std::wstring_view::npos; }

// The 28 texts in their order.
template <typename Visit>
void for_each_text(const Presentation& presentation, Visit visit) {
  // Both the NUL check and the character count go through this list, so a text added to
  // Presentation must be added here or it escapes both.
  visit(presentation.title);
  visit(presentation.subtitle);
  visit(presentation.default_hint);
  for (const std::wstring& text : presentation.tab_labels) visit(text);
  for (const std::wstring& text : presentation.page_subtitles) visit(text);
  for (const std::wstring& text : presentation.page_hints) visit(text);
  visit(presentation.discard_label);
  visit(presentation.credit_caption);
  visit(presentation.credit_target);
  visit(presentation.save_label);
  visit(presentation.play_label);
  visit(presentation.exit_label);
  visit(presentation.waiting_text);
}

size_t presentation_characters(const Presentation& presentation) {
  size_t total = 0;
  for_each_text(presentation, [&](const std::wstring& text) { total += text.size(); });
  return total;
}

}  // namespace

bool validate_presentation(const Presentation& presentation) {
  // Only these five texts and the tab labels are required; subtitles, hints, the credit texts and
  // the waiting text may be empty.
  if (presentation.title.empty() || presentation.discard_label.empty() || presentation.save_label.empty() ||
      presentation.play_label.empty() || presentation.exit_label.empty())
    return false;
  for (const std::wstring& label : presentation.tab_labels)
    if (label.empty()) return false;
  bool nul = false;
  for_each_text(presentation, [&](const std::wstring& text) { nul = nul || has_nul(text); });
  return !nul && presentation_characters(presentation) <= kMostPresentationCharacters;
}

bool validate_host_configuration(const HostConfiguration& configuration) {
  if (!validate_presentation(configuration.presentation)) return false;
  if (configuration.width < 640 || configuration.width > 8192 || configuration.height < 480 ||
      configuration.height > 8192)
    return false;
  if (configuration.font_payloads.size() > kMostFontPayloads) return false;
  size_t characters = presentation_characters(configuration.presentation);
  for (const std::wstring* face : {&configuration.ui_face, &configuration.title_face, &configuration.heading_face,
                                   &configuration.secondary_face}) {
    if (face->size() > kMostFaceCharacters || has_nul(*face)) return false;
    // Texts of 8190 characters pass alone, but fail here once the face names add more than 2.
    characters += face->size();
  }
  if (characters > kMostPresentationCharacters) return false;
  size_t bytes = 0;
  for (const std::vector<uint8_t>& payload : configuration.font_payloads) {
    if (payload.empty()) return false;
    bytes += payload.size();
  }
  return bytes <= kMostFontPayloadBytes;
}

// At 96 DPI a 1000 x 700 window in a 1920 x 1040 work area gets scale 1 and, centred, starts at
// 460, 170. At 144 DPI the preferred 1.5 is cut to (1040 - 32) / 700 = 1.44, giving 1440 x 1008.
Rect place_host_window(const Rect& work_area, int32_t x, int32_t y, uint32_t dpi, uint32_t width, uint32_t height) {
  // 64-bit arithmetic keeps the differences and sums of extreme 32-bit coordinates from
  // overflowing.
  const int64_t work_width = int64_t{work_area.right} - work_area.left;
  const int64_t work_height = int64_t{work_area.bottom} - work_area.top;
  const double usable_width = static_cast<double>(std::max<int64_t>(work_width - 32, 100));
  const double usable_height = static_cast<double>(std::max<int64_t>(work_height - 32, 70));
  // The smaller ratio keeps the design's proportions, so a preferred size of another shape is not
  // matched on both sides.
  const double preferred = dpi * std::min(height / double{kDesignHeight}, width / double{kDesignWidth}) / 96.0;
  const double scale = std::max({std::min({preferred, usable_width / kDesignWidth, usable_height / kDesignHeight}),
                                 double{kSmallestScale}});
  const int64_t window_width = std::llround(kDesignWidth * scale);
  const int64_t window_height = std::llround(kDesignHeight * scale);

  constexpr int32_t kCentred = std::numeric_limits<int32_t>::min();
  int64_t left = x == kCentred ? work_area.left + (work_width - window_width) / 2 : int64_t{x};
  int64_t top = y == kCentred ? work_area.top + (work_height - window_height) / 2 : int64_t{y};
  // End inside the work area where the window fits; start inside it always.
  left = std::min(left, int64_t{work_area.right} - window_width);
  top = std::min(top, int64_t{work_area.bottom} - window_height);
  // These come after the end limits on purpose: a window larger than the work area then keeps its
  // top left corner inside and runs over the far edges.
  left = std::max(left, int64_t{work_area.left});
  top = std::max(top, int64_t{work_area.top});
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(left + window_width),
          static_cast<int32_t>(top + window_height)};
}

}  // namespace vorla::launcher::startup::host
