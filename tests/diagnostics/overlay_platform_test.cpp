// The overlay samplers' Windows readings: this process's memory, its own
// image header, the address-space walk and a real thread's times.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/core/log.h"
#include "runtime/core/log_records.h"
#include "runtime/core/log_setup.h"
#include "runtime/diagnostics/overlay_platform.h"

namespace vorla {
namespace {

TEST(OverlayPlatform, ProcessMemoryAndTheImagesOwnLargeAddressFlag) {
  MemorySampler sampler;
  sample_process_memory(sampler, 1'000);
  EXPECT_TRUE(sampler.process_valid);
  EXPECT_GT(sampler.working_set, 0u);
  // Wine reports no private usage, so only the working set is checked.
  EXPECT_TRUE(sampler.virtual_valid);
  EXPECT_GT(sampler.virtual_total, 0u);
  EXPECT_LE(sampler.virtual_available, sampler.virtual_total);
  EXPECT_EQ(sampler.address_bits, sizeof(void*) * 8);

  const auto* image = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  ASSERT_TRUE(sampler.laa_known);
  EXPECT_EQ(sampler.laa != 0,
            (nt->FileHeader.Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE) != 0);
}

TEST(OverlayPlatform, AddressScanFinishesWithAFreeRangeBelowFourGiB) {
  MemorySampler sampler;
  uint64_t now = 1'000;
  for (int call = 0; call < 100'000 && !sampler.largest_valid; ++call) {
    sample_address_space(sampler, now);
    ASSERT_TRUE(sampler.scanning || sampler.largest_valid) << "abandoned at call " << call;
    ++now;  // well inside the ten seconds a scan may take
  }
  ASSERT_TRUE(sampler.largest_valid);
  EXPECT_GT(sampler.largest_free, 0u);
  EXPECT_LE(sampler.largest_free, uint64_t{1} << 32);
  EXPECT_FALSE(memory_readout(sampler).sampling);
}

TEST(OverlayPlatform, BoundSamplerReadsItsThreadAndHoldsTheLogHistory) {
  FrameSampler sampler;
  bind_thread_cpu_sampler(sampler, GetCurrentThreadId());
  ASSERT_TRUE(sampler.bound);
  ASSERT_NE(sampler.thread, nullptr);

  // The counter values are the test's; the thread times are real.
  const uint64_t frequency = 1'000'000;
  sample_thread_cpu(sampler, 10'000'000, frequency);
  EXPECT_TRUE(sampler.cpu_baseline_valid);
  sample_thread_cpu(sampler, 10'300'000, frequency);
  EXPECT_TRUE(sampler.stats.readout.cpu_valid);
  EXPECT_GE(sampler.stats.readout.cpu_percent, 0.0);
  EXPECT_LE(sampler.stats.readout.cpu_percent, 100.0);

  // The log keeps its recent lines while the sampler is bound, and stops
  // once it is unbound.
  log_message(LogLevel::Info, "line while bound");
  RecentLogLines recent{};
  recent_log_lines_snapshot(recent);
  EXPECT_STREQ(recent.lines[0].text, "line while bound");
  bind_thread_cpu_sampler(sampler, 0);
  EXPECT_FALSE(sampler.bound);
  EXPECT_EQ(sampler.thread, nullptr);
  log_message(LogLevel::Info, "line after unbinding");
  recent_log_lines_snapshot(recent);
  EXPECT_STREQ(recent.lines[0].text, "line while bound");
}

TEST(OverlayPlatform, AThreadThatHasEndedGivesNoCpuShare) {
  std::atomic<bool> release{false};
  std::atomic<DWORD> worker_id{0};
  std::thread worker([&] {
    worker_id = GetCurrentThreadId();
    while (!release.load()) SwitchToThread();
  });
  while (worker_id.load() == 0) SwitchToThread();
  const DWORD id = worker_id.load();
  FrameSampler sampler;
  bind_thread_cpu_sampler(sampler, id);
  ASSERT_NE(sampler.thread, nullptr);
  sample_thread_cpu(sampler, 1'000, 1'000);
  EXPECT_TRUE(sampler.cpu_baseline_valid);
  release = true;
  worker.join();
  sample_thread_cpu(sampler, 1'300, 1'000);
  EXPECT_FALSE(sampler.stats.readout.cpu_valid);
  EXPECT_FALSE(sampler.cpu_baseline_valid);
  bind_thread_cpu_sampler(sampler, 0);
}

}  // namespace
}  // namespace vorla
