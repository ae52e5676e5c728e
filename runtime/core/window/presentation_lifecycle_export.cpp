/*
 * Writes the recorder's events, and the window trace's records when a trace is given, as text
 * lines into a newly created file. The data is copied out first, so no recorder or trace lock is
 * held during file work. A fresh name is then claimed, and the header, the events and the window
 * records go through one writer that stops at its first error. That error, or one from closing the
 * file, decides between keeping and deleting it. The recorder must have been enabled through its
 * init beforehand, which here happens only at debug log level.
 */
#include "runtime/core/qpc.h"
#include "runtime/core/window/presentation_lifecycle_export.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/window/lifecycle_export_lines.h"
#include "runtime/core/window/window_lifecycle_trace.h"

namespace vorla {
namespace {

// Number of the last file name tried, so ids start at 1. Both domains draw from it, which keeps
// their names apart within one process.
std::atomic<uint64_t> g_export_files{0};

constexpr size_t kFolderLimit = 32668;
constexpr int kNameAttempts = 16;

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using FileHandle = std::unique_ptr<void, HandleCloser>;

// Writes whole lines until the first error, which it keeps.
class LineWriter {
 public:
  explicit LineWriter(HANDLE file) : file_(file) {}
  void write(const char* line, size_t length) {
    if (error_ != 0) return;
    // A length of zero is taken as a line that did not fit the buffer, and it fails the export
    // instead of leaving a gap.
    if (length == 0) {
      error_ = ERROR_INSUFFICIENT_BUFFER;
      return;
    }
    // Checked before writing, so the file never grows past the cap and no line is cut to fit it.
    if (bytes_ + length > kExportFileCap) {
      error_ = ERROR_FILE_TOO_LARGE;
      return;
    }
    DWORD written = 0;
    if (!WriteFile(file_, line, static_cast<DWORD>(length), &written, nullptr)) {
      error_ = GetLastError();
      // Zero means success in this class, so a failed write that left no error code still needs a
      // nonzero one.
      if (error_ == 0) error_ = ERROR_WRITE_FAULT;
      return;
    }
    bytes_ += written;
    if (written != length) error_ = ERROR_WRITE_FAULT;
  }
  DWORD error() const { return error_; }
  uint64_t bytes() const { return bytes_; }

 private:
  HANDLE file_;
  DWORD error_ = 0;
  uint64_t bytes_ = 0;
};

ExportHeader header_for(uint32_t domain) {
  ExportHeader header{};
  header.domain = domain;
  header.process = GetCurrentProcessId();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    // The creation time comes as two 32-bit halves; the high one is shifted up to form a single
    // 64-bit number.
    header.process_created =
        (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    header.process_created_valid = 1;
  }
  HMODULE module = nullptr;
  // Looks up the module by an address inside this very code, so it finds the right one whether
  // that is a DLL or the executable. The reference count is left unchanged, so there is nothing to
  // free.
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&header_for), &module)) {
    header.module_base = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(module));
    header.module_valid = 1;
  }
  return header;
}

}  // namespace

bool performance_counter_now(int64_t* out) {
  *out = static_cast<int64_t>(qpc_now());
  return true;
}

void init_presentation_lifecycle(PresentationLifecycle& recorder) {
  const bool debug = log_level_enabled(LogLevel::Debug);
  // Without debug logging the frequency stays 0, and the condition passed to init is then false.
  const int64_t frequency = debug ? static_cast<int64_t>(qpc_frequency()) : 0;
  recorder.init(performance_counter_now, frequency > 0, frequency);
}

bool export_presentation_lifecycle(const PresentationLifecycle& recorder,
                                   const WindowLifecycleTrace* trace, uint32_t domain) {
  if (!recorder.enabled()) return false;
  const std::wstring folder = diagnostics_output_directory();
  if (folder.empty()) return false;

  // Large copies: kept off the stack of a game thread that may be shallow.
  auto events = std::make_unique<LifecycleEventsCopy>();
  recorder.copy_events(*events);
  auto records = std::make_unique<std::array<WindowTraceRecord, kWindowTraceRingSize>>();
  WindowTraceCounters window{};
  if (trace != nullptr)
    window = copy_window_trace_records(*trace, records->data(), kWindowTraceRingSize);
  if (events->copied == 0) return false;
  if (folder.size() >= kFolderLimit) return false;

  const wchar_t* separator =
      (folder.back() == L'\\' || folder.back() == L'/') ? L"" : L"\\";
  const unsigned long process = GetCurrentProcessId();
  FileHandle file;
  std::wstring path;
  uint64_t file_id = 0;
  DWORD error = 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // Each attempt uses up an id, even when the name is taken: if ids 1 and 2 exist on disk from
    // an earlier process with the same number, the file gets id 3.
    file_id = g_export_files.fetch_add(1) + 1;
    wchar_t name[64];
    std::swprintf(name, 64, L"presentation-%lu-%llu.jsonl", process,
                  static_cast<unsigned long long>(file_id));
    path = folder + separator + name;
    // CREATE_NEW fails on an existing file instead of overwriting it. Others may read the file
    // while it is being written.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      file.reset(handle);
      error = 0;
      break;
    }
    error = GetLastError();
    // Only a taken name is worth another attempt; a missing folder or denied access would fail the
    // same way again.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  if (!file) {
    log_message(LogLevel::Error,
                "Presentation lifecycle export failed: domain=%u file_id=%llu error=%lu",
                domain, static_cast<unsigned long long>(file_id),
                static_cast<unsigned long>(error));
    return false;
  }
  LineWriter writer(file.get());
  char line[kExportLineCapacity];
  writer.write(line, format_export_header(line, sizeof line, header_for(domain), *events,
                                          window));
  for (size_t i = 0; i < events->copied; ++i)
    writer.write(line, format_present_line(line, sizeof line, events->events[i], domain));
  for (uint32_t i = 0; i < window.copied; ++i)
    writer.write(line, format_window_line(line, sizeof line, (*records)[i]));

  DWORD result = writer.error();
  // Ownership is released before closing so that the handle is not closed twice. A close error
  // counts only when no earlier error is held.
  if (!CloseHandle(file.release()) && result == 0) result = GetLastError();
  // Deletion has to follow the close, because the file was opened without delete sharing.
  if (result != 0) DeleteFileW(path.c_str());
  const bool complete = result == 0;
  log_message(complete ? LogLevel::Debug : LogLevel::Error,
              "Presentation lifecycle export: domain=%u file_id=%llu process=%lu cohort=%llu "
              "bytes=%u complete=%u error=%lu",
              domain, static_cast<unsigned long long>(file_id), process,
              static_cast<unsigned long long>(events->cohort),
              static_cast<unsigned>(writer.bytes()), complete ? 1u : 0u,
              static_cast<unsigned long>(result));
  return complete;
}

}  // namespace vorla
