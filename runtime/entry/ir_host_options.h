#pragma once
// The execution host configuration handed on to the Vulkan factory, and the
// parsers of the renderer request's text values. Free of platform types.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/core/profiling_settings.h"

namespace vorla {

// Values of IrHostOptions::execution_mode.
inline constexpr int32_t kExecutionInline = 0;
inline constexpr int32_t kExecutionWorker = 1;

struct IrHostOptions {
  int32_t execution_mode = kExecutionWorker;
  bool profiling_default = false;
  // Per profiler module: 1 on, 0 inherit, anything else off.
  std::array<int32_t, kProfilerModuleCount> profiling_categories{};
  // Empty unless accepted: absolute and an existing folder.
  std::wstring profiling_output_directory;

  // Bit i set when category i resolves to on.
  uint32_t profiling_mask() const;
  // The same switches as the profiler's own record.
  ProfilerOptions profiler_options() const;
};

// "Worker" -> 1, "Inline" -> 0 (any case); nothing otherwise.
std::optional<int32_t> parse_execution_mode(std::wstring_view text);

// "auto" in any case -> "auto"; exactly 32 hexadecimal digits -> lower-cased;
// nothing otherwise.
std::optional<std::wstring> normalize_gpu_preference(std::wstring_view text);

// Drive letter, colon and separator, or a root name ("\\server", "\\?\...").
bool is_absolute_directory_text(std::wstring_view path);

}  // namespace vorla
