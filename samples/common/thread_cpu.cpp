#include "samples/common/thread_cpu.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace vorla::demo {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The first field of schedstat: nanoseconds spent running.
std::optional<uint64_t> running_ns(const std::filesystem::path& task) {
  const std::optional<std::string> text = read_text(task / L"schedstat");
  if (!text) return std::nullopt;
  unsigned long long ns = 0;
  if (std::sscanf(text->c_str(), "%llu", &ns) != 1) return std::nullopt;
  return ns;
}

long whole_number(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0' ? value : -1;
}

std::optional<std::string> read_name(const std::filesystem::path& folder) {
  std::optional<std::string> name = read_text(folder / L"comm");
  while (name && !name->empty() && (name->back() == '\n' || name->back() == '\r')) name->pop_back();
  return name;
}

// Thread names are a Windows 10 addition, resolved at run time.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename Function>
Function kernel_function(const char* name) {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return kernel != nullptr ? reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, name)))
                           : nullptr;
}

struct LinuxThread {
  long pid = -1;
  long tid = -1;
};

// The calling thread's Linux process and thread ids. Wine opens files in its
// server, so /proc/self and /proc/thread-self are the server's: the thread
// gives itself a name no other thread has (Wine hands thread names to Linux)
// and is looked for among the processes named as this program.
std::optional<LinuxThread> find_own_linux_thread() {
  const auto set = kernel_function<SetDescription>("SetThreadDescription");
  if (set == nullptr) return std::nullopt;
  char marker[16];
  std::snprintf(marker, sizeof marker, "game %lx", GetCurrentProcessId());
  if (FAILED(set(GetCurrentThread(), std::filesystem::path(marker).wstring().c_str()))) return std::nullopt;
  std::wstring module(32768, L'\0');
  module.resize(GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size())));
  // The kernel keeps a name's first 15 bytes.
  const std::string program = std::filesystem::path(module).filename().string().substr(0, 15);

  std::optional<LinuxThread> found;
  std::error_code error;
  for (const std::filesystem::directory_entry& process : std::filesystem::directory_iterator(L"Z:\\proc", error)) {
    // A process bears its first thread's name, which the marker may be.
    const long pid = whole_number(process.path().filename().string());
    const std::optional<std::string> name = pid > 0 ? read_name(process.path()) : std::nullopt;
    if (name != program && name != marker) continue;
    std::error_code task_error;
    for (const std::filesystem::directory_entry& task :
         std::filesystem::directory_iterator(process.path() / L"task", task_error)) {
      if (read_name(task.path()) != marker) continue;
      // Two such threads: neither can be told apart.
      if (found) return std::nullopt;
      found = LinuxThread{pid, whole_number(task.path().filename().string())};
    }
  }
  return found;
}

// The implementation's command worker: the runtime's and the system's.
bool is_worker(const std::wstring& description) {
  return description.rfind(L"VORLA command worker", 0) == 0 || description.rfind(L"wined3d_cs", 0) == 0;
}

struct WindowsThread {
  HANDLE handle = nullptr;
  std::wstring description;
  std::string marker;

  WindowsThread() = default;
  WindowsThread(WindowsThread&& other) noexcept
      : handle(std::exchange(other.handle, nullptr)),
        description(std::move(other.description)),
        marker(std::move(other.marker)) {}
  WindowsThread(const WindowsThread&) = delete;
  WindowsThread& operator=(const WindowsThread&) = delete;
  ~WindowsThread() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

// The process's Windows threads but the calling one, each with its name and a
// marker name of its own.
std::vector<WindowsThread> windows_threads(GetDescription get) {
  std::vector<WindowsThread> threads;
  const HANDLE list = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (list == INVALID_HANDLE_VALUE) return threads;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(list, &entry); more; more = Thread32Next(list, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == GetCurrentThreadId()) continue;
    WindowsThread thread;
    thread.handle =
        OpenThread(THREAD_QUERY_LIMITED_INFORMATION | THREAD_SET_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread.handle == nullptr) continue;
    PWSTR description = nullptr;
    if (SUCCEEDED(get(thread.handle, &description)) && description != nullptr) thread.description = description;
    LocalFree(description);
    char marker[16];
    std::snprintf(marker, sizeof marker, "meter %zu", threads.size());
    thread.marker = marker;
    threads.push_back(std::move(thread));
  }
  CloseHandle(list);
  return threads;
}

}  // namespace

ThreadCpuMeter::ThreadCpuMeter() {
  const std::optional<LinuxThread> self = find_own_linux_thread();
  if (!self || self->tid <= 0) return;
  tasks_ = std::filesystem::path(L"Z:\\proc") / std::to_wstring(self->pid) / L"task";
  game_thread_ = self->tid;
  identify_windows_threads();
  start_ = snapshot();
}

// Each Windows thread is given its marker for a moment (Wine hands a thread's
// name to Linux), found among the process's Linux threads, and given its name
// back.
void ThreadCpuMeter::identify_windows_threads() {
  const auto set = kernel_function<SetDescription>("SetThreadDescription");
  const auto get = kernel_function<GetDescription>("GetThreadDescription");
  if (set == nullptr || get == nullptr) return;
  std::vector<WindowsThread> threads = windows_threads(get);
  const std::optional<Snapshot> before = snapshot();
  for (const WindowsThread& thread : threads) {
    set(thread.handle, std::filesystem::path(thread.marker).wstring().c_str());
  }
  const std::optional<Snapshot> marked = snapshot();
  for (const WindowsThread& thread : threads) {
    std::wstring name = thread.description;
    const auto named = [&](const auto& entry) { return entry.second.name == thread.marker; };
    const auto found = marked ? std::find_if(marked->begin(), marked->end(), named) : Snapshot::const_iterator{};
    if (marked && found != marked->end()) {
      const long tid = found->first;
      windows_threads_.insert(tid);
      if (is_worker(thread.description)) workers_.insert(tid);
      // A thread without a Windows name keeps the Linux name it had.
      const auto old = before ? before->find(tid) : Snapshot::const_iterator{};
      if (name.empty() && before && old != before->end()) name = std::filesystem::path(old->second.name).wstring();
    }
    set(thread.handle, name.c_str());
  }
}

std::optional<ThreadCpuMeter::Snapshot> ThreadCpuMeter::snapshot() const {
  std::error_code error;
  std::filesystem::directory_iterator tasks(tasks_, error);
  if (error) return std::nullopt;
  Snapshot threads;
  for (const std::filesystem::directory_entry& entry : tasks) {
    const long tid = whole_number(entry.path().filename().string());
    if (tid <= 0) continue;
    // A thread may end between the listing and the read: it is skipped.
    const std::optional<uint64_t> ns = running_ns(entry.path());
    std::optional<std::string> name = read_name(entry.path());
    if (!ns || !name) continue;
    threads[tid] = {std::move(*name), *ns};
  }
  if (threads.empty()) return std::nullopt;
  return threads;
}

std::optional<ThreadCpuTotals> ThreadCpuMeter::since_start() {
  if (!start_) return std::nullopt;
  // Threads started since the first snapshot are sorted too.
  identify_windows_threads();
  const std::optional<Snapshot> now = snapshot();
  if (!now || now->find(game_thread_) == now->end()) return std::nullopt;
  ThreadCpuTotals totals;
  for (const auto& [tid, sample] : *now) {
    // A thread started after the first snapshot counts from zero.
    const auto before = start_->find(tid);
    const uint64_t start_ns = before != start_->end() ? before->second.cpu_ns : 0;
    const double us = static_cast<double>(sample.cpu_ns - std::min(sample.cpu_ns, start_ns)) / 1000.0;
    if (tid == game_thread_)
      totals.game_us += us;
    else if (workers_.count(tid) != 0)
      totals.worker_us += us;
    else if (windows_threads_.count(tid) != 0)
      totals.other_us += us;
    else
      totals.driver_us += us;
  }
  return totals;
}

void print_thread_cpu(const char* program, const std::optional<ThreadCpuTotals>& totals, double draws) {
  if (!totals || draws <= 0.0) return;
  std::printf(
      "%s: threads game_us_per_draw=%.3f worker_us_per_draw=%.3f driver_us_per_draw=%.3f other_us_per_draw=%.3f\n",
      program, totals->game_us / draws, totals->worker_us / draws, totals->driver_us / draws,
      totals->other_us / draws);
}

}  // namespace vorla::demo
