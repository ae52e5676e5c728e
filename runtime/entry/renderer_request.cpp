/*
 * Builds the process-wide renderer request from the settings file. read_renderer_backend is the
 * main path: it settles the backend, then fills g_request with the host options, the module's own
 * path, the GPU preference and the launcher switch. Text values go through read_text, and a helper
 * that rejects a value logs it and hands back something usable: the mode already chosen, auto, or
 * an empty path. Nothing here takes a lock, so filling must finish before other threads read the
 * request.
 */
#include "runtime/entry/renderer_request.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/profiling_settings.h"
#include "runtime/core/settings.h"
#include "runtime/entry/backend_selection.h"

namespace vorla {
namespace {

RendererRequest g_request;

constexpr DWORD kShortValueChars = 32;
constexpr DWORD kGpuValueChars = 64;
// Room for 32767 characters and the terminator, the longest path the wide-character Windows calls
// accept.
constexpr DWORD kPathChars = 32768;

struct ProfileText {
  std::wstring value;
  bool filled_buffer = false;  // the value may have been cut short
};

// A value of at most `capacity` - 1 characters; the default when there is
// no settings file.
ProfileText read_text(const std::wstring& settings, const wchar_t* section, const wchar_t* key,
                      const wchar_t* fallback, DWORD capacity) {
  if (settings.empty()) return {fallback, false};
  std::wstring buffer(capacity, L'\0');
  const DWORD length = GetPrivateProfileStringW(section, key, fallback, buffer.data(), capacity,
                                                settings.c_str());
  buffer.resize(length);
  // The call returns the count copied without the terminator, and capacity - 1 when it cuts the
  // value. With capacity 32, a 31-character value and a longer one both return 31, so an exact fit
  // is also flagged.
  return {std::move(buffer), length + 1 >= capacity};
}

bool equals_nocase(std::wstring_view a, const wchar_t* b) {
  // Ordinal comparison does not depend on the user's locale. A failed call returns 0, which is not
  // CSTR_EQUAL, so it reads as a mismatch.
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b, -1, TRUE) == CSTR_EQUAL;
}

void apply_execution_mode(const std::wstring& text, IrHostOptions& options) {
  const std::optional<int32_t> mode = parse_execution_mode(text);
  if (mode) {
    options.execution_mode = *mode;
  } else {
    log_message(LogLevel::Error,
                "Execution value rejected; expected Worker or Inline; retaining selected mode");
  }
}

// On becomes 1 and inherit 0; every other value, known or not, becomes 2.
int32_t category_state(uint32_t mode) {
  return mode == kProfilingOn ? 1 : mode == kProfilingInherit ? 0 : 2;
}

std::wstring accept_profiling_directory(const std::wstring& settings) {
  const ProfileText text =
      read_text(settings, L"Profiling", L"OutputDirectory", L"", kPathChars);
  if (text.value.empty()) return {};
  if (text.filled_buffer) {
    log_message(LogLevel::Error, "Profiling OutputDirectory rejected: path too long");
    return {};
  }
  if (!is_absolute_directory_text(text.value)) {
    log_message(LogLevel::Error, "Profiling OutputDirectory rejected: absolute path required");
    return {};
  }
  const std::filesystem::path folder(text.value);
  std::error_code error;
  // This error is not examined: the is_directory test below decides, so a folder that already
  // exists passes and a plain file at that path is refused.
  std::filesystem::create_directories(folder, error);
  if (!std::filesystem::is_directory(folder, error)) {
    log_message(LogLevel::Error, "Profiling OutputDirectory unavailable; capture disabled");
    return {};
  }
  return text.value;
}

std::wstring resolve_discovery_endpoint(HMODULE runtime_module) {
  // GetModuleFileNameW takes null to mean the process's executable, so a null handle would yield
  // the wrong path rather than an error.
  if (runtime_module == nullptr) {
    log_message(LogLevel::Error, "MP2 isolated discovery DLL endpoint refused: win32=%lu",
                static_cast<unsigned long>(ERROR_INVALID_HANDLE));
    return {};
  }
  std::wstring path(kPathChars, L'\0');
  const DWORD length = GetModuleFileNameW(runtime_module, path.data(), kPathChars);
  // A path that does not fit is cut and the return value equals the buffer size, so that case
  // supplies its own error code.
  if (length == 0 || length >= kPathChars) {
    const DWORD error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    log_message(LogLevel::Error,
                "MP2 isolated discovery DLL endpoint resolution failed: win32=%lu",
                static_cast<unsigned long>(error));
    return {};
  }
  path.resize(length);
  return path;
}

std::wstring read_gpu_preference(const std::wstring& settings) {
  const ProfileText text = read_text(settings, L"Renderer", L"GPU", L"auto", kGpuValueChars);
  std::optional<std::wstring> preference = normalize_gpu_preference(text.value);
  if (!preference) {
    log_message(LogLevel::Error,
                "MP2 renderer GPU preference invalid; selecting Auto for this session; "
                "INI_unchanged=1");
    return L"auto";
  }
  return std::move(*preference);
}

}  // namespace

const RendererRequest& renderer_request() { return g_request; }

IrHostOptions read_ir_host_options(const wchar_t* key_name) {
  IrHostOptions options;
  const std::wstring settings = settings_file_path();
  if (settings.empty()) return options;
  try {
    apply_execution_mode(
        read_text(settings, L"Execution", L"Mode", L"Worker", kShortValueChars).value, options);
    const std::wstring override_mode =
        read_text(settings, L"Execution", key_name, L"Inherit", kShortValueChars).value;
    // The per-API key is applied after Mode so that it wins: Mode=Inline with D3D8=Worker gives
    // Worker. An unrecognised key value leaves what Mode chose.
    if (!equals_nocase(override_mode, L"Inherit")) apply_execution_mode(override_mode, options);

    ProfilerOptions profiler;
    read_profiling_settings(profiler, settings.c_str(), false);
    options.profiling_default = profiler.pipeline != 0;
    for (std::size_t i = 0; i < kProfilerModuleCount; ++i) {
      options.profiling_categories[i] = category_state(profiler.modules[i]);
    }
    // The folder is looked up and created only when the mask is nonzero, so an unused
    // OutputDirectory leaves no directory behind.
    if (options.profiling_mask() != 0) {
      options.profiling_output_directory = accept_profiling_directory(settings);
    }
  } catch (...) {
    log_message(LogLevel::Error, "Profiling host configuration failed; capture disabled");
    // Options set before the exception stay; only the directory is dropped.
    options.profiling_output_directory.clear();
  }
  return options;
}

bool read_renderer_backend(HMODULE runtime_module) {
  const std::wstring settings = settings_file_path();
  g_request.runtime_module = runtime_module;

  const std::wstring backend =
      read_text(settings, L"Renderer", L"Backend", L"Vulkan", kShortValueChars).value;
  const bool vulkan = equals_nocase(backend, L"Vulkan");
  // Set for unknown names too: anything but Vulkan stores false, so a misspelt name ends up as
  // Native.
  set_vulkan_backend_configured(vulkan);
  if (!vulkan && !equals_nocase(backend, L"Native")) {
    log_message(LogLevel::Error, "Unknown renderer backend '%ls'; using Native", backend.c_str());
  }

  g_request.ir_host = read_ir_host_options(L"D3D8");
  g_request.discovery_endpoint = resolve_discovery_endpoint(runtime_module);
  g_request.gpu_preference = read_gpu_preference(settings);
  g_request.launcher_enabled = read_setting_int(L"Launcher", L"Enabled", 1) != 0;

  const IrHostOptions& host = g_request.ir_host;
  log_message(LogLevel::Info,
              "MP2 common IR host: worker=%u renderer=Auto profiling_mask=%u "
              "profiling_directory=%u restartRequiredForHostChanges=1",
              host.execution_mode == kExecutionWorker ? 1u : 0u, host.profiling_mask(),
              host.profiling_output_directory.empty() ? 0u : 1u);
  if (g_request.discovery_endpoint.empty()) {
    log_message(LogLevel::Error,
                "MP2 isolated discovery DLL endpoint unavailable; graphics discovery will "
                "report failure");
  }
  log_message(LogLevel::Info,
              "MP2 renderer request: backend=%ls CPU_ready=1 native_loading=lazy "
              "Vulkan_discovery=isolated_helper",
              backend.c_str());
  return true;
}

}  // namespace vorla
