#pragma once
// The profiling switches of the configuration file: a master switch for the
// pipeline and one inherit/on/off mode per module. Every component that
// honours them reads them through read_profiling_settings with its own
// default for the master switch.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorla {

// The switchable modules, in the order of ProfilerOptions::modules.
enum class ProfilerModule : uint32_t {
  Frontend = 0,
  IR = 1,
  Resources = 2,
  Rules = 3,
  Scheduler = 4,
  Vulkan = 5,
  Presentation = 6,
};
inline constexpr std::size_t kProfilerModuleCount = 7;

// Values of ProfilerOptions::modules.
inline constexpr uint32_t kProfilingInherit = 0;
inline constexpr uint32_t kProfilingOn = 1;
inline constexpr uint32_t kProfilingOff = 2;

struct ProfilerOptions {
  uint8_t pipeline = 0;  // master switch, boolean
  std::array<uint32_t, kProfilerModuleCount> modules{};

  // On when set on, or when inherited from a pipeline that is on.
  bool enabled(ProfilerModule module) const {
    const uint32_t mode = modules[static_cast<std::size_t>(module)];
    return mode == kProfilingOn || (mode == kProfilingInherit && pipeline != 0);
  }
};

// The configuration key of a module in section [Profiling].
const wchar_t* profiler_module_key(ProfilerModule module);

// Empty or "inherit" -> inherit; "on", "true", "1" -> on; "off", "false",
// "0" -> off (words in any ASCII case); nothing for anything else.
std::optional<uint32_t> parse_profiling_switch(std::string_view text);

// Fills `out` from [Profiling] of `settings_path` (null: the configuration
// file). Without a configuration file the defaults come back unread:
// pipeline = default_pipeline, every module inherit. Rejected values are
// logged and leave their default.
void read_profiling_settings(ProfilerOptions& out, const wchar_t* settings_path,
                             bool default_pipeline);

}  // namespace vorla
