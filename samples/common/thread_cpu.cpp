#include "samples/common/thread_cpu.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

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

// The threads the Direct3D 8 implementation runs besides the game's: the
// runtime names its own "VORLA …" (the kernel keeps 15 characters), the
// system's Direct3D 8 calls its command-stream thread "wined3d_cs".
bool is_worker(const std::string& name) {
  return name.rfind("VORLA", 0) == 0 || name.rfind("wined3d_cs", 0) == 0;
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

struct LinuxThread {
  long pid = -1;
  long tid = -1;
};

// The calling thread's Linux process and thread ids. Wine opens files in its
// server, so /proc/self and /proc/thread-self are the server's: the thread
// gives itself a name no other thread has (Wine hands thread names to Linux)
// and is looked for among the processes named as this program.
std::optional<LinuxThread> find_own_linux_thread() {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto set = kernel != nullptr ? reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(
                                           GetProcAddress(kernel, "SetThreadDescription")))
                                     : nullptr;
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

}  // namespace

ThreadCpuMeter::ThreadCpuMeter() {
  const std::optional<LinuxThread> self = find_own_linux_thread();
  if (!self || self->tid <= 0) return;
  tasks_ = std::filesystem::path(L"Z:\\proc") / std::to_wstring(self->pid) / L"task";
  game_thread_ = self->tid;
  start_ = snapshot();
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

std::optional<ThreadCpuTotals> ThreadCpuMeter::since_start() const {
  if (!start_) return std::nullopt;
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
    else if (is_worker(sample.name))
      totals.worker_us += us;
    else
      totals.driver_us += us;
  }
  return totals;
}

void print_thread_cpu(const char* program, const std::optional<ThreadCpuTotals>& totals, double draws) {
  if (!totals || draws <= 0.0) return;
  std::printf("%s: threads game_us_per_draw=%.3f worker_us_per_draw=%.3f driver_us_per_draw=%.3f\n", program,
              totals->game_us / draws, totals->worker_us / draws, totals->driver_us / draws);
}

}  // namespace vorla::demo
