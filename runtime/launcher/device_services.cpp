// The game settings and thread services of the Vulkan device.

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "runtime/core/settings.h"
#include "runtime/core/window/window_state_manager.h"
#include "runtime/launcher/launcher_services.h"

namespace vorla::launcher {
namespace {

// Read as unsigned, so that a negative entry takes the upper bound.
uint32_t read_unsigned(const wchar_t* section, const wchar_t* key, uint32_t default_value) {
  return static_cast<uint32_t>(read_setting_int(section, key, static_cast<int>(default_value)));
}

// An entry of -1 reads as 4294967295, so `Quality` becomes 3 and not 0.
uint32_t read_bounded(const wchar_t* key, uint32_t default_value, uint32_t low, uint32_t high) {
  return std::clamp(read_unsigned(L"GTAO", key, default_value), low, high);
}

uint8_t read_flag(const wchar_t* section, const wchar_t* key, uint32_t default_value) {
  return read_unsigned(section, key, default_value) != 0 ? 1 : 0;
}

}  // namespace

// The values are collected in a local and assigned at the end, so a field not read here gets its
// default from `GtaoSettings` and not what `out` held before.
void read_gtao_settings(GtaoSettings& out) {
  GtaoSettings settings;
  settings.enabled = read_flag(L"Overhaul", L"GTAO", 0);
  const uint32_t divisor = read_unsigned(L"GTAO", L"ResolutionDivisor", 2);
  // Only 1, 2 and 4 are accepted. Another value is not moved to the nearest bound but replaced by
  // 2, so 3 and 8 both give 2.
  settings.resolution_divisor = divisor == 1 || divisor == 2 || divisor == 4 ? divisor : 2;
  settings.quality = read_bounded(L"Quality", 2, 0, 3);
  settings.allow_fogged_composition = read_flag(L"GTAO", L"AllowFoggedComposition", 0);
  settings.denoise_passes = read_bounded(L"DenoisePasses", 3, 1, 3);
  settings.smooth_radius = read_bounded(L"SmoothRadius", 1, 0, 3);
  settings.authored_normals = read_flag(L"GTAO", L"AuthoredNormals", 1);
  settings.temporal = read_flag(L"GTAO", L"Temporal", 0);
  settings.temporal_variance_clamp = read_flag(L"GTAO", L"TemporalCurrentVarianceClamp", 1);
  settings.neighborhood_radius = read_bounded(L"TemporalCurrentNeighborhoodRadius", 2, 1, 2);
  settings.view = read_bounded(L"View", 5, 0, 5);
  // Settings are integers, so fractions are stored in hundredths: the default 50 gives 0.5, and
  // the bounds give 0.01 to 500. Strength works the same way, from 0 to 1 with 0.75 as the
  // default.
  settings.radius = static_cast<float>(read_bounded(L"RadiusHundredths", 50, 1, 50000)) / 100.0f;
  settings.strength = static_cast<float>(read_bounded(L"Strength", 75, 0, 100)) / 100.0f;
  out = settings;
}

void restore_thread_dpi_context(PerMonitorDpiScope& scope) { scope.restore(); }

}  // namespace vorla::launcher
