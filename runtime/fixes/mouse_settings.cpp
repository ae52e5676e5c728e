#include "runtime/fixes/mouse_settings.h"

#include "runtime/core/log.h"
#include "runtime/core/settings.h"

namespace vorla {

bool mouse_settings_valid(const MouseSettings& settings) {
  return settings.dpi >= 100 && settings.dpi <= 64000 && settings.sensitivity >= 1 && settings.sensitivity <= 1000;
}

MouseSettings read_mouse_settings() {
  MouseSettings settings;
  settings.enabled = read_setting_int(L"Input", L"RawMouse", 0) != 0 ? 1 : 0;
  settings.dpi = static_cast<uint32_t>(read_setting_int(L"Input", L"MouseDPI", 800));
  settings.sensitivity = static_cast<uint32_t>(read_setting_int(L"Input", L"MouseSensitivityPercent", 100));
  settings.lock_axes = read_setting_int(L"Input", L"LockMouseAxes", 1) != 0 ? 1 : 0;
  if (!mouse_settings_valid(settings)) {
    settings.dpi = 800;
    settings.sensitivity = 100;
    log_message(LogLevel::Error, "Invalid mouse DPI/sensitivity; using 800 DPI and 100 percent");
  }
  return settings;
}

}  // namespace vorla
