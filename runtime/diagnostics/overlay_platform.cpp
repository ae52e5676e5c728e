/*
 * Supplies the Windows readings behind the two samplers and the short overloads that use them.
 * Each reader reports failure as false and writes its outputs only on success, so the samplers can
 * mark a value invalid instead of showing a wrong one. Binding ties a frame sampler to a thread
 * and must come before sampling, which ignores an unbound sampler; a last binding to 0 gives back
 * the handle and the log history.
 */
#include "runtime/core/qpc.h"
#include "runtime/diagnostics/overlay_platform.h"

#include <windows.h>

#include <psapi.h>

#include "runtime/core/log_setup.h"

namespace vorla {
namespace {

// Joins the two halves into one count of 100-nanosecond units; a high part of 1 and a low part of
// 0 give 4,294,967,296.
uint64_t from_filetime(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

class SystemThreadTimes final : public ThreadTimeReader {
 public:
  bool thread_cpu_time(void* thread, uint64_t& time_100ns) override {
    FILETIME creation{};
    FILETIME exit{};
    FILETIME kernel{};
    FILETIME user{};
    if (thread == nullptr || !GetThreadTimes(thread, &creation, &exit, &kernel, &user)) {
      return false;
    }
    // A thread that has ended keeps its last times; they no longer move.
    if (from_filetime(exit) != 0) return false;
    time_100ns = from_filetime(kernel) + from_filetime(user);
    return true;
  }
};

class SystemMemory final : public MemoryProbe {
 public:
  bool read_executable_image(uint64_t offset, void* out, size_t bytes) override {
    const auto base = reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
    if (base == 0) return false;
    // The count is compared with the request, so a partial read is a failure too.
    SIZE_T read = 0;
    // A process-memory read fails cleanly where a plain read would fault.
    return ReadProcessMemory(GetCurrentProcess(),
                             reinterpret_cast<const void*>(base + static_cast<uintptr_t>(offset)),
                             out, bytes, &read) &&
           read == bytes;
  }
  bool process_memory(uint64_t& working_set, uint64_t& private_usage) override {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(),
                                 reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                 sizeof counters)) {
      return false;
    }
    working_set = counters.WorkingSetSize;
    private_usage = counters.PrivateUsage;
    return true;
  }
  bool virtual_memory(uint64_t& total, uint64_t& available) override {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return false;
    total = status.ullTotalVirtual;
    available = status.ullAvailVirtual;
    return true;
  }
  uint64_t lowest_application_address() override {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return reinterpret_cast<uintptr_t>(info.lpMinimumApplicationAddress);
  }
  bool query_region(uint64_t address, MemoryRegion& out) override {
    // In a 32-bit process the cast below would cut off the upper half, and the query would answer
    // for an unrelated low address.
    if (address > UINTPTR_MAX) return false;
    MEMORY_BASIC_INFORMATION information{};
    if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), &information,
                     sizeof information) != sizeof information) {
      return false;
    }
    out.base = reinterpret_cast<uintptr_t>(information.BaseAddress);
    out.size = information.RegionSize;
    out.free = information.State == MEM_FREE;
    return true;
  }
  uint64_t now_microseconds() override {
    const uint64_t per_second = qpc_frequency();
    // With a clock stuck at 0 the scan's time slice never runs out, and the limit on regions per
    // step alone bounds the work.
    if (per_second == 0) return 0;
    const uint64_t ticks = qpc_now();
    // Whole seconds and the remainder are scaled apart, because ticks * 1000000 could overflow
    // after a long uptime. At 10,000,000 ticks per second, 25,000,000 ticks give 2,000,000 +
    // 500,000 microseconds.
    return ticks / per_second * 1000000 + ticks % per_second * 1000000 / per_second;
  }
};

}  // namespace

ThreadTimeReader& system_thread_time_reader() {
  static SystemThreadTimes reader;
  return reader;
}

MemoryProbe& system_memory_probe() {
  static SystemMemory probe;
  return probe;
}

void bind_thread_cpu_sampler(FrameSampler& sampler, uint32_t thread_id) {
  if (sampler.thread != nullptr) {
    CloseHandle(sampler.thread);
    sampler.thread = nullptr;
  }
  // Tests the old binding before it is overwritten, so each retain is matched by one release even
  // when a bound sampler is bound again.
  if (sampler.bound) release_log_history();
  sampler.bound = thread_id != 0 ? 1 : 0;
  if (sampler.bound) {
    retain_log_history();
    // This may fail and leave a null handle. The sampler stays bound all the same: frame times go
    // on, and only the CPU share is marked invalid.
    sampler.thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread_id);
  }
  reset_thread_cpu_sampler(sampler);
}

void sample_thread_cpu(FrameSampler& sampler, uint64_t qpc, uint64_t frequency) {
  sample_thread_cpu(sampler, qpc, frequency, system_thread_time_reader());
}

void sample_process_memory(MemorySampler& sampler, uint64_t now_ms) {
  sample_process_memory(sampler, now_ms, system_memory_probe());
}

void sample_address_space(MemorySampler& sampler, uint64_t now_ms) {
  sample_address_space(sampler, now_ms, system_memory_probe());
}

}  // namespace vorla
