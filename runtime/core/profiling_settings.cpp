/*
 * Loads the profiling switches from the [Profiling] section of an INI file into ProfilerOptions.
 * Defaults are set first; each value is then read as narrow text, parsed by parse_profiling_switch
 * and stored only if accepted, so a bad value costs a log line and nothing else.
 */
#include "runtime/core/profiling_settings.h"

#include <windows.h>

#include <iterator>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"

namespace vorla {
namespace {

constexpr const wchar_t* kSection = L"Profiling";

struct ModuleKey {
  ProfilerModule module;
  const wchar_t* key;
};
// Keep the entries in enum order: profiler_module_key indexes this table by module value, and the
// assertion below checks only the count.
constexpr ModuleKey kModuleKeys[] = {
    {ProfilerModule::Frontend, L"Frontend"},   {ProfilerModule::IR, L"IR"},
    {ProfilerModule::Resources, L"Resources"}, {ProfilerModule::Rules, L"Rules"},
    {ProfilerModule::Scheduler, L"Scheduler"}, {ProfilerModule::Vulkan, L"Vulkan"},
    {ProfilerModule::Presentation, L"Presentation"},
};
static_assert(std::size(kModuleKeys) == kProfilerModuleCount);

// At most 31 characters; anything outside ASCII becomes '?' so that the
// value can be compared and logged as narrow text.
std::string read_switch(const wchar_t* path, const wchar_t* key, const wchar_t* fallback) {
  wchar_t buffer[32] = {};
  // An absent key yields the fallback. The length excludes the terminator, and longer values are
  // cut to 31 characters.
  const DWORD length = GetPrivateProfileStringW(kSection, key, fallback, buffer, 32, path);
  std::string narrow;
  narrow.reserve(length);
  for (DWORD i = 0; i < length && i < 31; ++i) {
    const wchar_t c = buffer[i];
    narrow.push_back(c < 128 ? static_cast<char>(c) : '?');
  }
  return narrow;
}

std::string narrow_key(const wchar_t* key) {
  std::string out;
  for (; *key != 0; ++key) out.push_back(*key < 128 ? static_cast<char>(*key) : '?');
  return out;
}

}  // namespace

const wchar_t* profiler_module_key(ProfilerModule module) {
  const auto index = static_cast<std::size_t>(module);
  return index < kProfilerModuleCount ? kModuleKeys[index].key : L"";
}

void read_profiling_settings(ProfilerOptions& out, const wchar_t* settings_path,
                             bool default_pipeline) {
  out = ProfilerOptions{};
  out.pipeline = default_pipeline ? 1 : 0;

  // Declared outside the branch because settings_path may point into it until the function
  // returns.
  std::wstring configured;
  if (settings_path == nullptr) {
    configured = settings_file_path();
    settings_path = configured.c_str();
  }
  if (settings_path[0] == 0) return;

  // The default is passed as the fallback word, so a missing key parses back to the default
  // already set.
  const std::string pipeline =
      read_switch(settings_path, L"Pipeline", default_pipeline ? L"on" : L"off");
  const std::optional<uint32_t> pipeline_mode = parse_profiling_switch(pipeline);
  // An empty optional equals neither mode, so unknown words reach the error branch. So do an empty
  // value and "inherit", which parse but mean nothing for the master switch.
  if (pipeline_mode == kProfilingOn) {
    out.pipeline = 1;
  } else if (pipeline_mode == kProfilingOff) {
    out.pipeline = 0;
  } else {
    log_message(LogLevel::Error, "Profiling Pipeline value rejected; expected on or off");
  }

  for (const ModuleKey& entry : kModuleKeys) {
    const std::string value = read_switch(settings_path, entry.key, L"inherit");
    const std::optional<uint32_t> mode = parse_profiling_switch(value);
    if (mode) {
      out.modules[static_cast<std::size_t>(entry.module)] = *mode;
    } else {
      const std::string key = narrow_key(entry.key);
      log_message(LogLevel::Error,
                  "Profiling module value rejected: %.*s; expected inherit, on or off",
                  static_cast<int>(key.size()), key.c_str());
    }
  }
}

}  // namespace vorla
