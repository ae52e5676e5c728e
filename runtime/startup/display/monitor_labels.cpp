/*
 * Builds adapter labels in three steps that feed each other: friendly monitor names are joined for
 * a GDI device, a display number or adapter ordinal is added, and the narrow form is told apart
 * from earlier entries. The functions keep no state, so the caller passes in the names and the
 * entries made so far.
 */
#include "runtime/startup/display/monitor_labels.h"

#include <algorithm>
#include <string_view>

namespace vorla::startup {
namespace {

constexpr std::wstring_view kGdiDisplayPrefix = L"\\\\.\\DISPLAY";

// Folds only a to z; other letters, accented ones included, must match exactly.
wchar_t fold_ascii(wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; }

bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
  // Sizes are compared first because std::equal here takes no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return fold_ascii(x) == fold_ascii(y); });
}

std::string ordinal_tag(uint32_t ordinal) { return "[D3D " + std::to_string(ordinal) + "]"; }

}  // namespace

std::wstring monitor_label_for(const std::wstring& gdi_name,
                               const std::vector<DisplayConfigName>& names) {
  std::wstring label;
  if (!gdi_name.empty()) {
    for (const DisplayConfigName& name : names) {
      if (!equal_ignoring_case(name.gdi_name, gdi_name)) continue;
      if (!label.empty()) label += L" / ";
      label += name.friendly_name;
    }
  }
  return label.empty() ? gdi_name : label;
}

std::wstring wide_adapter_label(const std::wstring& gdi_name, const std::wstring& monitor_label,
                                uint32_t ordinal) {
  const std::wstring_view name = gdi_name;
  // The name must be longer than the prefix, since all_of accepts an empty number. "\\.\DISPLAY12"
  // with the label "Desk" gives "#12 - Desk"; a suffix with anything but digits falls through to
  // the ordinal form.
  if (name.size() > kGdiDisplayPrefix.size() && name.substr(0, kGdiDisplayPrefix.size()) ==
                                                    kGdiDisplayPrefix) {
    const std::wstring_view number = name.substr(kGdiDisplayPrefix.size());
    if (std::all_of(number.begin(), number.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
      std::wstring label(L"#");
      label.append(number).append(L" - ").append(monitor_label);
      return label;
    }
  }
  std::wstring label(monitor_label);
  label.append(L" [D3D ").append(std::to_wstring(ordinal)).append(L"]");
  return label;
}

std::string distinct_adapter_label(std::string narrow_label, uint32_t ordinal,
                                   const std::vector<MonitorSnapshotEntry>& earlier) {
  // The fallback comes before the comparison, so the bare tag is checked against earlier labels as
  // well. With ordinal 2, a "Desk" already in use becomes "Desk [D3D 2]".
  if (narrow_label.empty()) narrow_label = ordinal_tag(ordinal);
  const bool taken = std::any_of(earlier.begin(), earlier.end(), [&](const MonitorSnapshotEntry& e) {
    return e.adapter_label == narrow_label;
  });
  if (taken) narrow_label.append(" ").append(ordinal_tag(ordinal));
  return narrow_label;
}

}  // namespace vorla::startup
