/*
 * Loads the raw mouse keys into a MouseSettings, turning the two switches into 0 or 1 and
 * replacing an unusable DPI and percent pair with the defaults.
 */
#include "runtime/fixes/mouse_settings.h"

#include "runtime/core/log.h"
#include "runtime/core/settings.h"

namespace vorla::fixes {

void read_mouse_settings(MouseSettings& settings) {
  // Out-of-range integers (negative ones too) become invalid values, never
  // wrapped valid ones.
  const auto unsigned_value = [](int value) { return value < 0 ? 0u : static_cast<uint32_t>(value); };
  settings.enabled = read_setting_int(L"Input", L"RawMouse", 0) != 0 ? 1 : 0;
  // A value of -5 becomes 0, which is below both minimums (100 DPI, 1 percent) and so fails the
  // check below.
  settings.dpi = unsigned_value(read_setting_int(L"Input", L"MouseDPI", kDefaultMouseDpi));
  settings.sensitivity_percent =
      unsigned_value(read_setting_int(L"Input", L"MouseSensitivityPercent", kDefaultMouseSensitivityPercent));
  settings.lock_axes = read_setting_int(L"Input", L"LockMouseAxes", 1) != 0 ? 1 : 0;
  if (mouse_settings_valid(settings)) return;
  log_message(LogLevel::Error, "Invalid mouse DPI/sensitivity; using 800 DPI and 100 percent");
  settings.dpi = kDefaultMouseDpi;
  settings.sensitivity_percent = kDefaultMouseSensitivityPercent;
}

}  // namespace vorla::fixes
