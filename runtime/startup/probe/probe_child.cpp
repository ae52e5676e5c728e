#include "runtime/startup/probe/probe_child.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/core/bootstrap_configuration.h"
#include "runtime/core/last_error.h"
#include "runtime/core/log.h"
#include "runtime/startup/discovery/discovery_codec.h"
#include "runtime/startup/discovery/discovery_validation.h"
#include "runtime/startup/discovery/startup_discovery.h"

namespace vorla::startup::probe {
namespace {

constexpr DWORD kImagePathChars = 260;
constexpr DWORD kMaxSystemFolder = 246;
constexpr DWORD kMaxModulePath = 32767;
constexpr size_t kMaxCommandLine = 32767;
constexpr char kHostArgument[] = "vorla-dll-probe";
constexpr DWORD kUnhandledException = 574;  // ERROR_UNHANDLED_EXCEPTION, not in every SDK

bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

HMODULE this_module() {
  HMODULE module = nullptr;
  const BOOL found = GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&this_module), &module);
  return found ? module : nullptr;
}

// This process's own system folder: the 32-bit one for a 32-bit process on a
// 64-bit system.
std::wstring own_system_folder() {
  BOOL wow64 = FALSE;
  wchar_t folder[kMaxSystemFolder + 1];
  UINT length = 0;
  if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) {
    length = GetSystemWow64DirectoryW(folder, kMaxSystemFolder + 1);
  } else {
    length = GetSystemDirectoryW(folder, kMaxSystemFolder + 1);
  }
  if (length == 0 || length > kMaxSystemFolder) return {};
  return std::wstring(folder, length);
}

std::wstring module_path(HMODULE module, DWORD limit) {
  std::wstring path(limit + 1, L'\0');
  const DWORD length = GetModuleFileNameW(module, path.data(), limit + 1);
  if (length == 0 || length > limit) return {};
  path.resize(length);
  return path;
}

bool command_line_names_probe(std::wstring_view image) {
  const HMODULE library = this_module();
  if (library == nullptr) return false;
  const std::wstring library_path = module_path(library, kMaxModulePath);
  if (library_path.empty()) return false;

  const wchar_t* line = GetCommandLineW();
  if (line == nullptr || wcsnlen(line, kMaxCommandLine) >= kMaxCommandLine) return false;
  const wchar_t* cursor = line;
  if (!quoted_path_matches(cursor, image) || *cursor++ != L' ') return false;
  if (!quoted_path_matches(cursor, library_path)) return false;
  const std::wstring_view tail = L",VorlaGraphicsProbe --vorla-graphics-probe-v1 ";
  if (std::wstring_view(cursor).substr(0, tail.size()) != tail) return false;
  return decimal_handle_token_ok(std::wstring_view(cursor + tail.size()));
}

}  // namespace

ProbeChannel::~ProbeChannel() { close_probe_channel(*this); }

void close_probe_channel(ProbeChannel& channel) {
  if (channel.view != nullptr) UnmapViewOfFile(channel.view);
  if (channel.mapping != nullptr) CloseHandle(channel.mapping);
  channel.view = nullptr;
  channel.mapping = nullptr;
}

bool open_probe_channel(ProbeChannel& channel, int argc, const char* const* argv) {
  uint32_t value = 0;
  if (argc != 3 || argv == nullptr || argv[1] == nullptr || argv[2] == nullptr ||
      std::strcmp(argv[1], kProbeSwitch) != 0 || !decimal_handle_token_ok(argv[2], &value)) {
    return false;
  }
  // Handle values are 32-bit on every Windows; a 64-bit process widens them.
  channel.mapping = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  if (SetHandleInformation(channel.mapping, HANDLE_FLAG_INHERIT, 0)) {
    channel.view = static_cast<uint8_t*>(
        MapViewOfFile(channel.mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kMappingSize));
  }
  if (channel.view != nullptr) {
    std::memcpy(&channel.request, channel.view + kRequestOffset, sizeof channel.request);
    if (validate_probe_request(channel.request)) return true;
  }
  close_probe_channel(channel);
  return false;
}

bool write_probe_response(ProbeChannel& channel, uint32_t status, uint32_t stage, uint32_t error,
                          const uint8_t* payload, size_t length) {
  if (channel.view == nullptr || channel.reply_written || length > kMaxPayloadLength ||
      (length != 0 && payload == nullptr)) {
    return false;
  }
  ProbeReplyHeader header = initial_reply_header();
  header.kind = channel.request.kind;
  header.generation = channel.request.generation;
  header.status = status;
  header.stage = stage;
  header.error = error;
  header.codec = status == kReplyResult ? channel.request.codec : 0;
  header.payload_length = static_cast<uint32_t>(length);
  ProbeRequestBlock in_mapping;
  std::memcpy(&in_mapping, channel.view + kRequestOffset, sizeof in_mapping);
  if (validate_probe_response(channel.request, in_mapping, header) != kReplyValid) return false;
  // The header goes last: it is what makes the payload count.
  if (length != 0) std::memcpy(channel.view + kPayloadOffset, payload, length);
  std::memcpy(channel.view + kReplyOffset, &header, sizeof header);
  channel.reply_written = true;
  return true;
}

uint32_t write_probe_failure(ProbeChannel& channel, uint32_t stage, uint32_t error) {
  log_message(LogLevel::Error, "Graphics probe failed: kind=%u generation=%llu stage=%u error=%u",
              channel.request.kind, static_cast<unsigned long long>(channel.request.generation),
              stage, error);
  return write_probe_response(channel, kReplyFailed, stage, error, nullptr, 0)
             ? kExitReplied
             : kExitFailureUnwritten;
}

bool prepare_probe_settings(HMODULE runtime_module) {
  if (!load_bootstrap_configuration(runtime_module)) return false;
  // Only errors: the probe shares the game's log.
  return set_log_level_no_save(static_cast<int>(LogLevel::Error));
}

uint32_t run_graphics_probe(int argc, const char* const* argv, HMODULE runtime_module) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  ProbeChannel channel;
  if (!open_probe_channel(channel, argc, argv)) return kExitRefused;

  bool discovering = false;
  uint32_t exit_code = kExitReplied;
  try {
    if (!prepare_probe_settings(runtime_module)) {
      return write_probe_failure(channel, kChildSettings, ERROR_INVALID_DATA);
    }
    const discovery::Catalog input = make_discovery_input(channel.request);
    if (!discovery::validate_discovery_input(input)) {
      return write_probe_failure(channel, kChildInput, ERROR_INVALID_PARAMETER);
    }
    discovering = true;
    discovery::Catalog result;
    discovery::run_startup_discovery(result, input);
    std::vector<uint8_t> block;
    if (const uint32_t code = discovery::write_discovery_result(result, block); code != 0) {
      return write_probe_failure(channel, kChildEncoding, code);
    }
    exit_code = write_probe_response(channel, kReplyResult, kChildComplete, 0, block.data(),
                                     block.size())
                    ? kExitReplied
                    : kExitResultUnwritten;
  } catch (const std::bad_alloc&) {
    exit_code = write_probe_failure(channel, discovering ? kChildDiscovery : kChildSettings,
                                    ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    exit_code = write_probe_failure(channel, discovering ? kChildDiscovery : kChildSettings,
                                    kUnhandledException);
  }
  return exit_code;
}

bool quoted_path_matches(const wchar_t*& cursor, std::wstring_view path) {
  const wchar_t* at = cursor;
  if (*at++ != L'"') return false;
  const size_t length = wcsnlen(at, path.size() + 1);
  if (length < path.size() || !equal_ignoring_case(std::wstring_view(at, path.size()), path) ||
      at[path.size()] != L'"') {
    return false;
  }
  cursor = at + path.size() + 1;
  return true;
}

bool probe_entry_command_line_ok() {
  const LastErrorKeeper keeper;
  try {
    const std::wstring image = module_path(nullptr, kImagePathChars - 1);
    const std::wstring folder = own_system_folder();
    if (image.empty() || folder.empty()) return false;
    if (!equal_ignoring_case(image, folder + L"\\rundll32.exe")) return false;
    return command_line_names_probe(image);
  } catch (...) {
    return false;
  }
}

void graphics_probe_entry(const char* command_tail) noexcept {
  if (!probe_entry_command_line_ok()) return;
  uint32_t handle = 0;
  const HMODULE runtime = this_module();
  if (command_tail == nullptr || !probe_tail_ok(command_tail, &handle) || runtime == nullptr) {
    ExitProcess(kExitRefused);
  }
  char digits[16];
  std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(handle));
  const char* const arguments[] = {kHostArgument, kProbeSwitch, digits};
  const uint32_t exit_code = run_graphics_probe(3, arguments, runtime);
  if (exit_code != kExitReplied) ExitProcess(exit_code);
}

}  // namespace vorla::startup::probe
