#include "runtime/startup/display/os_display_list.h"

#include <algorithm>
#include <array>
#include <cwctype>

#include "runtime/core/log.h"
#include "runtime/launcher/language/text_pair.h"

namespace vorla::startup {

namespace {

using ::vorla::launcher::IdText;
using ::vorla::launcher::TextPair;

constexpr TextPair kDisplayWord{L"Display ", L"Монитор "};
constexpr std::array<IdText<DisplayPosition>, 6> kPositionWords{{
    {DisplayPosition::kOnly, L"Only", L"единственный"},
    {DisplayPosition::kLeft, L"Left", L"слева"},
    {DisplayPosition::kRight, L"Right", L"справа"},
    {DisplayPosition::kTop, L"Top", L"сверху"},
    {DisplayPosition::kBottom, L"Bottom", L"снизу"},
    {DisplayPosition::kCenter, L"Center", L"по центру"},
}};

static_assert(::vorla::launcher::indexed_by_id(kPositionWords), "the table is indexed by the position");

bool equal_ignoring_case(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towupper(static_cast<wint_t>(x)) == std::towupper(static_cast<wint_t>(y));
         });
}

}  // namespace

bool os_monitor_less(const MonitorEntry& a, const MonitorEntry& b) {
  if (a.left != b.left) return a.left < b.left;
  if (a.top != b.top) return a.top < b.top;
  // Code unit by code unit as unsigned 16-bit values, whatever wchar_t is.
  return std::lexicographical_compare(
      a.device_name.begin(), a.device_name.end(), b.device_name.begin(), b.device_name.end(),
      [](wchar_t x, wchar_t y) { return static_cast<uint32_t>(x) < static_cast<uint32_t>(y); });
}

uint32_t display_number_of(const std::wstring& device_name) {
  const size_t y = device_name.rfind(L'Y');
  if (y == std::wstring::npos || y + 1 == device_name.size()) return 0;
  uint64_t number = 0;
  for (size_t i = y + 1; i < device_name.size(); ++i) {
    const wchar_t c = device_name[i];
    if (c < L'0' || c > L'9') return 0;
    number = number * 10 + static_cast<uint32_t>(c - L'0');
    if (number > UINT32_MAX) return 0;  // no display is numbered beyond u32
  }
  return static_cast<uint32_t>(number);
}

std::vector<OsDisplayRecord> label_os_displays(const MonitorList& monitors) {
  const std::vector<MonitorEntry>& entries = monitors.entries;
  std::vector<const MonitorEntry*> sorted;
  sorted.reserve(entries.size());
  for (const MonitorEntry& entry : entries) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const MonitorEntry* a, const MonitorEntry* b) { return os_monitor_less(*a, *b); });

  std::vector<OsDisplayRecord> choices;
  choices.reserve(entries.size());
  for (const MonitorEntry& entry : entries) {
    const size_t position =
        static_cast<size_t>(std::find(sorted.begin(), sorted.end(), &entry) - sorted.begin());
    uint32_t number = display_number_of(entry.device_name);
    if (number == 0) number = static_cast<uint32_t>(position + 1);

    DisplayPosition where = DisplayPosition::kCenter;
    if (entries.size() == 1) {
      where = DisplayPosition::kOnly;
    } else {
      const bool side_by_side = sorted.front()->left != sorted.back()->left;
      if (position == 0) {
        where = side_by_side ? DisplayPosition::kLeft : DisplayPosition::kTop;
      } else if (position + 1 == sorted.size()) {
        where = side_by_side ? DisplayPosition::kRight : DisplayPosition::kBottom;
      }
    }

    OsDisplayRecord choice;
    choice.device_name = entry.device_name;
    choice.label = os_display_label(number, where, ::vorla::launcher::kLanguageEnglish);
    choice.number = number;
    choice.position = where;
    choices.push_back(std::move(choice));
  }
  return choices;
}

std::wstring os_display_label(uint32_t number, DisplayPosition position, uint32_t language) {
  size_t index = static_cast<size_t>(position);
  if (index >= kPositionWords.size()) index = static_cast<size_t>(DisplayPosition::kCenter);
  return kDisplayWord.in(language) + std::to_wstring(number) + L" (" + kPositionWords[index].in(language) + L")";
}

std::wstring shown_display_label(const OsDisplayRecord& display, uint32_t language) {
  if (display.number == 0) return display.label;
  return os_display_label(display.number, display.position, language);
}

std::wstring choose_display_from_saved(const MonitorList& monitors,
                                       const std::wstring& saved_device_name,
                                       bool game_adapter_mode) {
  for (const MonitorEntry& entry : monitors.entries) {
    if (!saved_device_name.empty() && equal_ignoring_case(entry.device_name, saved_device_name)) {
      return entry.device_name;
    }
  }
  if (saved_device_name.empty()) return monitors.primary_device_name;
  if (game_adapter_mode) {
    log_message(LogLevel::Info,
                "Launcher saved display is unavailable; explicit display selection required");
    return saved_device_name;
  }
  log_message(LogLevel::Info, "Launcher saved display is unavailable; current primary retained");
  return monitors.primary_device_name;
}

void add_display_choice_mode(std::vector<DisplayModeRecord>& modes,
                             const DisplayModeRecord& mode) {
  if (mode.width == 0 || mode.height == 0) return;
  if (mode.bits_per_pixel != 16 && mode.bits_per_pixel != 32) return;
  if (mode.refresh > 10000) return;
  if (std::find(modes.begin(), modes.end(), mode) != modes.end()) return;
  modes.push_back(mode);
}

}  // namespace vorla::startup
