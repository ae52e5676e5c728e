// The Windows log: VORLA.log in the diagnostics folder plus the debugger
// output. Three slim reader/writer locks, never held together: the error lock
// (counters, pattern table, repeat limiter), the recent lock and the file lock.
// Nothing on the logging path allocates; buffers are fixed and on the stack.
//
// Other processes append to the same file (the graphics probes configure the
// log from the same settings), so every write also holds a named mutex of
// that file: the size check, the restart at 1 MiB, the banner and the line
// are one step that no other process can split, which keeps every line whole
// and loses none to another process's restart.

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/log_format.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/core/path_utils.h"
#include "runtime/core/qpc.h"
#include "runtime/core/repeat_limiter.h"
#include "runtime/core/settings.h"
#include "runtime/core/srw_lock.h"

namespace vorla {
namespace {

constexpr size_t kMaxPath = 32767;
constexpr uint64_t kRepeatWindowMs = 1000;
// How long a line waits for another process's write. A writer that holds the
// lock longer is stalled (a crashed writer abandons it, which frees it), and
// lines are then written without waiting until the lock is free again.
constexpr DWORD kWriterWaitMs = 1000;

struct ErrorState {
  SRWLOCK lock = SRWLOCK_INIT;
  ErrorLogCounters counters;
  RepeatLimiter limiter;
};
ErrorState g_errors;

struct RecentState {
  SRWLOCK lock = SRWLOCK_INIT;
  RecentLogLines lines;
};
RecentState g_recent;
std::atomic<uint32_t> g_history_users{0};

std::atomic<uint64_t> g_error_lines{0};
std::atomic<uint64_t> g_error_ticks{0};

// Paths, the banner flags and the executable name are guarded by the file lock.
struct FileState {
  SRWLOCK lock = SRWLOCK_INIT;
  std::wstring settings_path;
  std::wstring log_path;
  std::wstring folder;
  bool header_written = false;
  bool any_banner_written = false;
  bool executable_known = false;
  char executable[1024];
  HANDLE writers = nullptr;  // the named mutex of log_path, shared by every process
  bool writers_stalled = false;
};
FileState g_file;

// One name per log file, whatever letter case a process spells it in.
std::wstring writers_lock_name(const std::wstring& log_path) {
  std::wstring upper = log_path;
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (const wchar_t unit : upper) {
    hash = (hash ^ static_cast<uint16_t>(unit)) * 0x100000001b3ull;
  }
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\VORLA.log.%016llx", static_cast<unsigned long long>(hash));
  return name;
}

// Called with the file lock held when the log path changes.
void open_writers_lock() {
  if (g_file.writers != nullptr) CloseHandle(g_file.writers);
  g_file.writers = nullptr;
  g_file.writers_stalled = false;
  if (!g_file.log_path.empty()) {
    g_file.writers = CreateMutexW(nullptr, FALSE, writers_lock_name(g_file.log_path).c_str());
  }
}

// Holds the named mutex, when there is one and it came free in time.
class WritersLock {
 public:
  WritersLock() {
    if (g_file.writers == nullptr) return;
    const DWORD wait =
        WaitForSingleObject(g_file.writers, g_file.writers_stalled ? 0 : kWriterWaitMs);
    owned_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    g_file.writers_stalled = !owned_;
  }
  ~WritersLock() {
    if (owned_) ReleaseMutex(g_file.writers);
  }
  WritersLock(const WritersLock&) = delete;
  WritersLock& operator=(const WritersLock&) = delete;

 private:
  bool owned_ = false;
};

uint64_t (*g_clock)() = [] { return static_cast<uint64_t>(GetTickCount64()); };

int64_t performance_counter() { return static_cast<int64_t>(qpc_now()); }

int64_t performance_frequency() { return static_cast<int64_t>(qpc_frequency()); }


UtcTime utc_now() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
          now.wMilliseconds};
}

// Given, non-empty paths must be absolute and shorter than `limit`.
bool acceptable_path(const wchar_t* path, size_t limit) {
  if (path == nullptr || path[0] == L'\0') return true;
  return std::wcslen(path) < limit && is_absolute_path(path);
}

bool is_power_of_two(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Called with the file lock held.
const char* executable_utf8() {
  if (!g_file.executable_known) {
    static wchar_t wide[kMaxPath + 1];
    const DWORD length = GetModuleFileNameW(nullptr, wide, kMaxPath + 1);
    g_file.executable[0] = '\0';
    if (length > 0 && length <= kMaxPath) {
      const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length),
                                            g_file.executable, sizeof g_file.executable - 1,
                                            nullptr, nullptr);
      g_file.executable[bytes > 0 ? bytes : 0] = '\0';
    }
    g_file.executable_known = true;
  }
  return g_file.executable;
}

bool write_all(HANDLE file, const char* bytes, size_t length) {
  DWORD written = 0;
  return WriteFile(file, bytes, static_cast<DWORD>(length), &written, nullptr) &&
         written == length;
}

void add_error_cost(int64_t start) {
  const int64_t elapsed = performance_counter() - start;
  if (elapsed >= 0) g_error_ticks.fetch_add(static_cast<uint64_t>(elapsed));
  g_error_lines.fetch_add(1);
}

void log_core(LogLevel level, const char* pattern, bool thinned, const char* format,
              va_list arguments) {
  if (!log_level_enabled(level)) return;
  const int value = static_cast<int>(level);

  char message[kLogMessageBytes];
  char prefix[kLogPrefixBytes] = "";
  const bool error = level == LogLevel::Error;
  const int64_t start = error ? performance_counter() : 0;
  bool write = true;

  if (error) {
    ExclusiveLock lock(g_errors.lock);
    ErrorLogCounters& counters = g_errors.counters;
    ErrorPatternEntry* entry = count_error_event(counters, pattern);
    const uint64_t occurrence = entry ? entry->occurrences : counters.error_events;
    if (thinned && !is_power_of_two(occurrence)) {
      copy_truncated(counters.last_error_text, kLogRecordText,
                     entry ? entry->last_text : pattern);
      write = false;
    } else {
      std::vsnprintf(message, sizeof message, format, arguments);
      copy_truncated(counters.last_error_text, kLogRecordText, message);
      if (entry) copy_truncated(entry->last_text, kLogRecordText, message);
      uint64_t suppressed = 0;
      if (!thinned) {
        const RepeatLimiter::Decision decision = g_errors.limiter.lookup(
            message, g_clock(), current_log_level() == 4, kRepeatWindowMs,
            "");
        write = decision.write;
        suppressed = decision.suppressed;
      }
      format_error_prefix(prefix, counters.error_events, counters.last_pattern_occurrences,
                          suppressed);
    }
  } else {
    std::vsnprintf(message, sizeof message, format, arguments);
  }

  if (write) {
    if (g_history_users.load() > 0) {
      ExclusiveLock lock(g_recent.lock);
      add_recent_log_line(g_recent.lines, value, message);
    }
    char line[kLogLineBytes];
    format_log_line(line, utc_now(), GetCurrentProcessId(), GetCurrentThreadId(),
                    log_level_name(level), prefix, message);
    OutputDebugStringA(line);
    write_log_file(line);
  }
  if (error) add_error_cost(start);
}

}  // namespace

void log_message(LogLevel level, const char* format, ...) {
  if (!log_level_enabled(level)) return;
  va_list arguments;
  va_start(arguments, format);
  log_core(level, format, false, format, arguments);
  va_end(arguments);
}

void log_error_thinned(const char* pattern, const char* format, ...) {
  if (!log_level_enabled(LogLevel::Error)) return;
  va_list arguments;
  va_start(arguments, format);
  log_core(LogLevel::Error, pattern, true, format, arguments);
  va_end(arguments);
}

bool set_log_level(int level) {
  if (level < 0 || level > 4) return false;
  const wchar_t digit[2] = {static_cast<wchar_t>(L'0' + level), L'\0'};
  if (!save_shared_setting(L"Diagnostics", L"LogLevel", digit)) return false;
  const int previous = current_log_level();
  set_log_level_no_save(level);
  log_message(LogLevel::Info, "VORLA logging level changed: previous=%d current=%d", previous,
              level);
  return true;
}

bool configure_logging(const wchar_t* settings_path, const wchar_t* log_path,
                       const wchar_t* diagnostics_folder) {
  if (!acceptable_path(settings_path, kMaxPath + 1) || !acceptable_path(log_path, kMaxPath + 1) ||
      !acceptable_path(diagnostics_folder, kMaxPath - 1)) {
    return false;
  }
  {
    ExclusiveLock lock(g_file.lock);
    g_file.settings_path = settings_path ? settings_path : L"";
    const std::wstring new_log = log_path ? log_path : L"";
    const bool changed = CompareStringOrdinal(new_log.c_str(), -1, g_file.log_path.c_str(), -1,
                                              TRUE) != CSTR_EQUAL;
    g_file.log_path = new_log;
    if (changed) {
      g_file.header_written = false;
      open_writers_lock();
    }
    g_file.folder = diagnostics_folder ? diagnostics_folder : L"";
    if (!g_file.folder.empty() && g_file.folder.back() != L'\\' && g_file.folder.back() != L'/')
      g_file.folder.push_back(L'\\');
  }
  unsigned level = static_cast<unsigned>(read_setting_int(L"Diagnostics", L"LogLevel", 2));
  if (level > 4) level = 2;
  set_log_level_no_save(static_cast<int>(level));
  if (level >= 2) write_log_file(nullptr);
  return true;
}

std::wstring settings_file_path() {
  SharedLock lock(g_file.lock);
  return g_file.settings_path;
}

std::wstring diagnostics_output_directory() {
  SharedLock lock(g_file.lock);
  return g_file.folder;
}

void write_log_file(const char* line) {
  ExclusiveLock lock(g_file.lock);
  if (g_file.log_path.empty()) return;
  const WritersLock writers;
  const wchar_t* path = g_file.log_path.c_str();
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    CloseHandle(file);
    return;
  }
  const uint64_t length = line ? std::strlen(line) : 0;
  const uint64_t reserve = g_file.header_written ? 0 : kLogBannerReserve;
  bool recreated = false;
  if (static_cast<uint64_t>(size.QuadPart) + length + reserve > kLogFileCap) {
    CloseHandle(file);
    file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    recreated = true;
  }
  if (!g_file.header_written || recreated) {
    char banner[kLogBannerReserve];
    const size_t banner_length =
        format_log_banner(banner, recreated && g_file.any_banner_written, utc_now(),
                          GetCurrentProcessId(), executable_utf8(), current_log_level());
    if (write_all(file, banner, banner_length)) {
      g_file.header_written = true;
      g_file.any_banner_written = true;
    }
  }
  if (line) write_all(file, line, length);
  CloseHandle(file);
}

ErrorLogCost error_log_cost() {
  const uint64_t ticks = g_error_ticks.load();
  const int64_t frequency = performance_frequency();
  return {g_error_lines.load(),
          frequency > 0 ? ticks * 1000 / static_cast<uint64_t>(frequency) : 0};
}

void error_log_counters_snapshot(ErrorLogCounters& out) {
  SharedLock lock(g_errors.lock);
  out = g_errors.counters;
}

void recent_log_lines_snapshot(RecentLogLines& out) {
  SharedLock lock(g_recent.lock);
  out = g_recent.lines;
}

void retain_log_history() { g_history_users.fetch_add(1); }

void release_log_history() {
  uint32_t users = g_history_users.load();
  while (users > 0 && !g_history_users.compare_exchange_weak(users, users - 1)) {
  }
}

#if defined(VORLA_TEST_SEAMS)
void set_log_clock_for_testing(uint64_t (*now_ms)()) {
  g_clock = now_ms ? now_ms : [] { return static_cast<uint64_t>(GetTickCount64()); };
}

void reset_log_memory_for_testing() {
  {
    ExclusiveLock lock(g_errors.lock);
    g_errors.counters = ErrorLogCounters{};
    // In place: the limiter is too large for a temporary on the stack.
    std::construct_at(&g_errors.limiter);
  }
  ExclusiveLock lock(g_recent.lock);
  g_recent.lines = RecentLogLines{};
}
#endif

}  // namespace vorla
