#pragma once
// The presentation keys of the configuration file, shared by the native
// observer, the Vulkan presenter, the Vulkan factory and the launcher.

#include <cstdint>
#include <optional>

#include "runtime/core/window/presentation_rules.h"

namespace vorla {

struct VulkanPresentationSettings {
  bool exclusive_fullscreen = false;
  std::optional<uint32_t> vsync;  // absent: the game's own policy; 0 Off, 1 On, 2 Fast
  uint32_t fps_limit = 0;         // 0 unlimited, at most 1000
  uint32_t fps_preset = 144;      // one of 60, 90, 120, 144, 165, 240
};

// [Vulkan] FullscreenMode, VSync, FPSLimit and FPSLimitPreset; each invalid
// value logs one ERROR line and falls back to its default.
VulkanPresentationSettings read_vulkan_presentation_settings();

// The same settings with the VSync policy taken from [Native] VSync
// (On, Off, or absent for anything else).
VulkanPresentationSettings read_native_vsync_setting();

// [Native] VSync as the native observer applies it; an unknown value logs one
// ERROR line and keeps the game's policy.
NativeVsync read_native_vsync_override();

}  // namespace vorla
