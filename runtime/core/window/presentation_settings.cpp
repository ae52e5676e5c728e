/*
 * Reads the presentation keys from the configuration and turns them into typed settings. Text
 * values are cut to a fixed length and compared without regard to case; unknown ones leave the
 * default in place. The native variant starts from the complete Vulkan read and then replaces only
 * the VSync policy, while the override reader returns the native choice as an enum.
 */
#include "runtime/core/window/presentation_settings.h"

#include <cwctype>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/settings.h"

namespace vorla {
namespace {

// The loop stops at the end of the shorter string, so the last line must check that both ended:
// "On" against "One" matches for two characters and is still unequal.
bool equals_ignoring_case(const std::wstring& value, const wchar_t* expected) {
  size_t i = 0;
  for (; i < value.size() && expected[i] != L'\0'; ++i)
    if (std::towlower(value[i]) != std::towlower(expected[i])) return false;
  return i == value.size() && expected[i] == L'\0';
}

// Configuration values are short; longer ones are cut as the reader's
// buffer of that many characters would.
std::wstring read_limited(const wchar_t* section, const wchar_t* key, const wchar_t* fallback,
                          size_t characters) {
  std::wstring value = read_setting_string(section, key, fallback);
  // One character is set aside for the terminator, so a limit of 64 keeps 63. The limit must be at
  // least 1, or the subtraction wraps.
  if (value.size() > characters - 1) value.resize(characters - 1);
  return value;
}

}  // namespace

VulkanPresentationSettings read_vulkan_presentation_settings() {
  VulkanPresentationSettings settings;
  const std::wstring mode = read_limited(L"Vulkan", L"FullscreenMode", L"Borderless", 64);
  if (equals_ignoring_case(mode, L"Exclusive")) {
    settings.exclusive_fullscreen = true;
  } else if (!equals_ignoring_case(mode, L"Borderless")) {
    // The default is already Borderless, so logging is all that is left to do here.
    log_message(LogLevel::Error, "Unknown Vulkan FullscreenMode '%ls'; using Borderless",
                mode.c_str());
  }

  const std::wstring vsync = read_limited(L"Vulkan", L"VSync", L"Game", 64);
  if (equals_ignoring_case(vsync, L"On")) {
    settings.vsync = 1;
  } else if (equals_ignoring_case(vsync, L"Off")) {
    settings.vsync = 0;
  } else if (equals_ignoring_case(vsync, L"Fast")) {
    settings.vsync = 2;
  } else if (!equals_ignoring_case(vsync, L"Game")) {
    log_message(LogLevel::Error, "Unknown Vulkan VSync policy '%ls'; using Game", vsync.c_str());
  }

  const std::wstring limit = read_limited(L"Vulkan", L"FPSLimit", L"0", 64);
  if (const std::optional<uint32_t> parsed = parse_fps_limit(limit)) {
    settings.fps_limit = *parsed;
  } else {
    log_message(LogLevel::Error,
                "Invalid Vulkan FPSLimit '%ls'; using unlimited (range 0-1000)", limit.c_str());
  }

  // A nonzero limit decides the preset and the preset key is not read: a limit of 100 gives 90.
  // With a limit of 0 the key is used, and its value is also rounded down to a listed preset.
  const uint32_t source =
      settings.fps_limit != 0
          ? settings.fps_limit
          : static_cast<uint32_t>(read_setting_int(L"Vulkan", L"FPSLimitPreset", 144));
  settings.fps_preset = fps_preset_for(source);
  return settings;
}

VulkanPresentationSettings read_native_vsync_setting() {
  // This reads the Vulkan VSync key too, so a bad value there is still logged although the policy
  // is replaced below.
  VulkanPresentationSettings settings = read_vulkan_presentation_settings();
  const std::wstring vsync = read_limited(L"Native", L"VSync", L"Game", 32);
  // Drops the Vulkan policy first; otherwise a native value of Game or an unknown one would let it
  // show through.
  settings.vsync.reset();
  if (equals_ignoring_case(vsync, L"On")) settings.vsync = 1;
  if (equals_ignoring_case(vsync, L"Off")) settings.vsync = 0;
  return settings;
}

NativeVsync read_native_vsync_override() {
  const std::wstring vsync = read_limited(L"Native", L"VSync", L"Game", 32);
  if (equals_ignoring_case(vsync, L"On")) return NativeVsync::On;
  if (equals_ignoring_case(vsync, L"Off")) return NativeVsync::Off;
  // Game and unknown values give the same result; only the unknown ones are logged.
  if (!equals_ignoring_case(vsync, L"Game"))
    log_message(LogLevel::Error, "Native D3D8 VSync invalid; preserving game policy");
  return NativeVsync::Game;
}

}  // namespace vorla
