// The overlay's samplers as arithmetic: frame-time statistics, the thread
// CPU share at its quarter-second cadence and the memory sampler's cadence,
// image header and address-space scan, over readings the tests supply.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "runtime/diagnostics/overlay_frame_sampler.h"
#include "runtime/diagnostics/overlay_memory_sampler.h"

namespace vorla {
namespace {

void feed(FrameTimeStats& stats, double frame_ms, int count) {
  for (int i = 0; i < count; ++i) add_frame_time(stats, frame_ms);
}

TEST(FrameTimeStats, FirstThirtyFramesBuildAPlainMean) {
  FrameTimeStats stats;
  double sum = 0.0;
  for (int i = 1; i <= 30; ++i) {
    add_frame_time(stats, i);
    sum += i;
  }
  EXPECT_EQ(stats.warmup, 30u);
  EXPECT_NEAR(stats.average_ms, sum / 30, 1e-9);
  // No frame of the warm-up counts as a drop, however long.
  EXPECT_EQ(stats.readout.drop_peaks_ms[0], 0.0);

  // From then on the average moves by a twentieth of the difference.
  add_frame_time(stats, 16.0);
  EXPECT_NEAR(stats.average_ms, 15.5 + (16.0 - 15.5) * 0.05, 1e-9);
}

TEST(FrameTimeStats, DropsStartAboveTheThresholdAndEndAfterThreeNormalFrames) {
  FrameTimeStats stats;
  feed(stats, 16.0, 30);
  // Threshold: the larger of 16 + 2 and 16 x 1.5.
  add_frame_time(stats, 24.0);
  EXPECT_FALSE(stats.in_drop) << "24 ms is not above 24";
  const double average = stats.average_ms;
  add_frame_time(stats, 40.0);
  EXPECT_TRUE(stats.in_drop);
  EXPECT_EQ(stats.readout.drop_peaks_ms[0], 40.0);
  EXPECT_EQ(stats.average_ms, average) << "drops stay out of the average";
  add_frame_time(stats, 45.0);
  add_frame_time(stats, 42.0);
  EXPECT_EQ(stats.readout.drop_peaks_ms[0], 45.0) << "one drop keeps its highest frame";
  EXPECT_EQ(stats.readout.drop_peaks_ms[1], 0.0);

  feed(stats, 16.0, 2);
  EXPECT_TRUE(stats.in_drop);
  add_frame_time(stats, 50.0);  // a slow frame before the third normal one starts settling again
  feed(stats, 16.0, 2);
  EXPECT_TRUE(stats.in_drop);
  add_frame_time(stats, 16.0);
  EXPECT_FALSE(stats.in_drop);
  EXPECT_EQ(stats.readout.drop_peaks_ms[0], 50.0);
  EXPECT_EQ(stats.readout.drop_peaks_ms[1], 0.0);

  // Newest first: a second and third drop push the first one back; a fourth
  // lets it fall off.
  for (const double peak : {60.0, 70.0, 80.0}) {
    add_frame_time(stats, peak);
    feed(stats, 16.0, 3);
  }
  EXPECT_EQ(stats.readout.drop_peaks_ms[0], 80.0);
  EXPECT_EQ(stats.readout.drop_peaks_ms[1], 70.0);
  EXPECT_EQ(stats.readout.drop_peaks_ms[2], 60.0);
}

TEST(FrameTimeStats, RateNeedsAQuarterSecondOfFrames) {
  FrameTimeStats stats;
  feed(stats, 16.0, 15);  // 240 ms
  EXPECT_FALSE(stats.readout.fps_valid);
  EXPECT_EQ(stats.readout.last_ms, 16.0);
  add_frame_time(stats, 16.0);  // 256 ms
  EXPECT_TRUE(stats.readout.fps_valid);
  EXPECT_DOUBLE_EQ(stats.readout.fps, 16 * 1000.0 / 256);
  EXPECT_EQ(stats.window_frames, 0u);
  EXPECT_EQ(stats.window_ms, 0.0);
  // The next window shows only its own frames.
  feed(stats, 50.0, 5);
  EXPECT_DOUBLE_EQ(stats.readout.fps, 20.0);
}

TEST(FrameTimeStats, StallsClearEverythingAndNonsenseIsIgnored) {
  FrameTimeStats stats;
  feed(stats, 16.0, 30);
  add_frame_time(stats, 40.0);
  ASSERT_TRUE(stats.readout.fps_valid);
  const FrameTimeStats before = stats;
  for (const double nonsense : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    add_frame_time(stats, nonsense);
    EXPECT_EQ(std::memcmp(&stats, &before, sizeof stats), 0) << nonsense;
  }
  add_frame_time(stats, 2000.0);  // the limit itself is still a frame
  EXPECT_EQ(stats.readout.last_ms, 2000.0);
  add_frame_time(stats, 2500.0);
  EXPECT_EQ(stats.warmup, 0u);
  EXPECT_EQ(stats.average_ms, 0.0);
  EXPECT_EQ(stats.in_drop, 0);
  EXPECT_FALSE(stats.readout.fps_valid);
  EXPECT_EQ(stats.readout.last_ms, 0.0);
  EXPECT_EQ(stats.readout.drop_peaks_ms[0], 0.0);
}

// Thread times from a script; counts its readings.
class ScriptedThreadTimes final : public ThreadTimeReader {
 public:
  bool thread_cpu_time(void*, uint64_t& time_100ns) override {
    ++readings;
    time_100ns = time;
    return ok;
  }
  uint64_t time = 0;
  bool ok = true;
  int readings = 0;
};

constexpr uint64_t kFrequency = 1000;  // counter ticks are milliseconds here
int g_thread_stand_in;

FrameSampler bound_sampler() {
  FrameSampler sampler;
  sampler.bound = 1;
  sampler.thread = &g_thread_stand_in;
  return sampler;
}

TEST(ThreadCpuSampler, ShareOfOneCoreEveryQuarterSecond) {
  FrameSampler sampler = bound_sampler();
  ScriptedThreadTimes times;
  times.time = 5'000'000;
  sample_thread_cpu(sampler, 10'000, kFrequency, times);
  EXPECT_EQ(times.readings, 1);
  EXPECT_FALSE(sampler.stats.readout.cpu_valid) << "the first reading is only a baseline";

  // Frames every 100 ms: the thread is read only once 250 ms have passed.
  times.time += 1'250'000;  // 125 ms of CPU
  sample_thread_cpu(sampler, 10'100, kFrequency, times);
  sample_thread_cpu(sampler, 10'200, kFrequency, times);
  EXPECT_EQ(times.readings, 1);
  sample_thread_cpu(sampler, 10'250, kFrequency, times);
  EXPECT_EQ(times.readings, 2);
  EXPECT_TRUE(sampler.stats.readout.cpu_valid);
  EXPECT_NEAR(sampler.stats.readout.cpu_percent, 50.0, 1e-9);
  EXPECT_EQ(sampler.stats.readout.last_ms, 50.0);

  // More CPU than wall time (another core's work in the figures) is held at 100.
  times.time += 10'000'000;
  sample_thread_cpu(sampler, 10'500, kFrequency, times);
  EXPECT_EQ(sampler.stats.readout.cpu_percent, 100.0);
  // A thread time that went backwards gives no share but a new baseline.
  times.time -= 1;
  sample_thread_cpu(sampler, 10'750, kFrequency, times);
  EXPECT_EQ(sampler.stats.readout.cpu_percent, 100.0);
  times.time += 250'000;
  sample_thread_cpu(sampler, 11'000, kFrequency, times);
  EXPECT_NEAR(sampler.stats.readout.cpu_percent, 10.0, 1e-9);
}

TEST(ThreadCpuSampler, FailuresStallsAndBackwardCountersDropTheBaseline) {
  FrameSampler sampler = bound_sampler();
  ScriptedThreadTimes times;
  sample_thread_cpu(sampler, 1'000, kFrequency, times);
  times.time = 500'000;
  sample_thread_cpu(sampler, 1'250, kFrequency, times);
  ASSERT_TRUE(sampler.stats.readout.cpu_valid);

  times.ok = false;  // a failed read, or a thread that has ended
  sample_thread_cpu(sampler, 1'500, kFrequency, times);
  EXPECT_FALSE(sampler.stats.readout.cpu_valid);
  EXPECT_FALSE(sampler.cpu_baseline_valid);
  times.ok = true;
  sample_thread_cpu(sampler, 1'750, kFrequency, times);
  EXPECT_FALSE(sampler.stats.readout.cpu_valid) << "a new baseline first";
  EXPECT_TRUE(sampler.cpu_baseline_valid);

  // A frame over two seconds forgets the baseline and the statistics.
  sample_thread_cpu(sampler, 5'000, kFrequency, times);
  EXPECT_EQ(sampler.stats.readout.last_ms, 0.0);
  EXPECT_EQ(sampler.stats.warmup, 0u);
  EXPECT_TRUE(sampler.cpu_baseline_valid) << "read again at once, as a new baseline";
  EXPECT_FALSE(sampler.stats.readout.cpu_valid);

  // A counter below the previous present starts over.
  sample_thread_cpu(sampler, 5'016, kFrequency, times);
  ASSERT_EQ(sampler.stats.readout.last_ms, 16.0);
  sample_thread_cpu(sampler, 4'000, kFrequency, times);
  EXPECT_EQ(sampler.stats.readout.last_ms, 0.0);
  EXPECT_EQ(sampler.previous_present_qpc, 4'000u);
  EXPECT_TRUE(sampler.has_previous);

  // Without a handle the share is unknown.
  times.time += 250'000;
  sample_thread_cpu(sampler, 4'250, kFrequency, times);
  ASSERT_TRUE(sampler.stats.readout.cpu_valid);
  sampler.thread = nullptr;
  sample_thread_cpu(sampler, 4'500, kFrequency, times);
  EXPECT_FALSE(sampler.stats.readout.cpu_valid);
}

TEST(ThreadCpuSampler, UnboundOrWithoutFrequencyDoesNothing) {
  ScriptedThreadTimes times;
  FrameSampler unbound;
  sample_thread_cpu(unbound, 100, kFrequency, times);
  sample_thread_cpu(unbound, 200, kFrequency, times);
  EXPECT_FALSE(unbound.has_previous);
  FrameSampler sampler = bound_sampler();
  sample_thread_cpu(sampler, 100, 0, times);
  EXPECT_FALSE(sampler.has_previous);
  EXPECT_EQ(times.readings, 0);

  // A reset keeps the binding.
  sample_thread_cpu(sampler, 100, kFrequency, times);
  sample_thread_cpu(sampler, 116, kFrequency, times);
  reset_thread_cpu_sampler(sampler);
  EXPECT_TRUE(sampler.bound);
  EXPECT_EQ(sampler.thread, &g_thread_stand_in);
  EXPECT_FALSE(sampler.has_previous);
  EXPECT_EQ(sampler.cpu_sample_qpc, 0u);
  EXPECT_EQ(sampler.stats.readout.last_ms, 0.0);
}

// Memory readings from a script, with an image header and a region map.
class ScriptedMemory final : public MemoryProbe {
 public:
  bool read_executable_image(uint64_t offset, void* out, size_t bytes) override {
    ++image_reads;
    if (offset + bytes > image.size()) return false;
    std::memcpy(out, image.data() + offset, bytes);
    return true;
  }
  bool process_memory(uint64_t& working_set, uint64_t& private_usage) override {
    ++process_reads;
    working_set = working_set_;
    private_usage = private_usage_;
    return process_ok;
  }
  bool virtual_memory(uint64_t& total, uint64_t& available) override {
    total = total_;
    available = available_;
    return virtual_ok;
  }
  uint64_t lowest_application_address() override { return lowest; }
  bool query_region(uint64_t address, MemoryRegion& out) override {
    ++queries;
    if (fail_at_query != 0 && queries == fail_at_query) return false;
    if (stuck && !regions.empty()) {
      out = regions[0];
      return true;
    }
    for (const MemoryRegion& region : regions) {
      if (address >= region.base && address < region.base + region.size) {
        out = region;
        return true;
      }
    }
    return false;
  }
  uint64_t now_microseconds() override {
    const uint64_t now = microseconds;
    microseconds += microseconds_per_reading;
    return now;
  }

  // A PE32 image whose characteristics carry `characteristics`.
  void set_image(uint16_t characteristics, uint32_t header_offset = 0x80) {
    image.assign(header_offset + 24 + 224, 0);
    image[0] = 'M';
    image[1] = 'Z';
    std::memcpy(&image[0x3C], &header_offset, 4);
    image[header_offset] = 'P';
    image[header_offset + 1] = 'E';
    const uint16_t optional_size = 224;
    std::memcpy(&image[header_offset + 20], &optional_size, 2);
    std::memcpy(&image[header_offset + 22], &characteristics, 2);
    const uint16_t magic = 0x10B;
    std::memcpy(&image[header_offset + 24], &magic, 2);
    const uint32_t directories = 16;
    std::memcpy(&image[header_offset + 24 + 92], &directories, 4);
  }
  // `count` regions of `size` bytes from `lowest`, alternating busy and
  // free, with one larger free region at index `large`.
  void set_regions(int count, uint64_t size, int large, uint64_t large_size) {
    regions.clear();
    uint64_t base = lowest;
    for (int i = 0; i < count; ++i) {
      const uint64_t region_size = i == large ? large_size : size;
      regions.push_back({base, region_size, i % 2 == 1 || i == large});
      base += region_size;
    }
  }

  std::vector<unsigned char> image;
  uint64_t working_set_ = 100 << 20;
  uint64_t private_usage_ = 80 << 20;
  uint64_t total_ = uint64_t{2} << 30;
  uint64_t available_ = uint64_t{1} << 30;
  bool process_ok = true;
  bool virtual_ok = true;
  uint64_t lowest = 0x10000;
  std::vector<MemoryRegion> regions;
  int fail_at_query = 0;
  bool stuck = false;  // every query answers the first region
  uint64_t microseconds = 0;
  uint64_t microseconds_per_reading = 0;
  int image_reads = 0;
  int process_reads = 0;
  int queries = 0;
};

TEST(MemorySampler, ProcessMemoryAtMostOncePerSecond) {
  MemorySampler sampler;
  ScriptedMemory memory;
  memory.set_image(0x0022);
  sample_process_memory(sampler, 5'000, memory);
  const int header_reads = memory.image_reads;
  EXPECT_GT(header_reads, 0);
  EXPECT_EQ(memory.process_reads, 1);
  EXPECT_TRUE(sampler.process_valid);
  EXPECT_EQ(sampler.working_set, uint64_t{100} << 20);
  EXPECT_EQ(sampler.private_commit, uint64_t{80} << 20);
  EXPECT_TRUE(sampler.virtual_valid);
  EXPECT_EQ(sampler.virtual_available, uint64_t{1} << 30);

  memory.working_set_ = 200 << 20;
  sample_process_memory(sampler, 5'999, memory);
  EXPECT_EQ(memory.process_reads, 1);
  EXPECT_EQ(sampler.working_set, uint64_t{100} << 20);
  sample_process_memory(sampler, 6'000, memory);
  EXPECT_EQ(memory.process_reads, 2);
  EXPECT_EQ(sampler.working_set, uint64_t{200} << 20);
  EXPECT_EQ(memory.image_reads, header_reads) << "the image header is read on the first call only";

  // Failures clear their flags; more available than total is held to the total.
  memory.process_ok = false;
  memory.available_ = memory.total_ + 1;
  sample_process_memory(sampler, 7'000, memory);
  EXPECT_FALSE(sampler.process_valid);
  EXPECT_EQ(sampler.virtual_available, sampler.virtual_total);
  memory.virtual_ok = false;
  sample_process_memory(sampler, 8'000, memory);
  EXPECT_FALSE(sampler.virtual_valid);

  // A reset reads everything again, the header included.
  reset_memory_sampler(sampler);
  sample_process_memory(sampler, 8'001, memory);
  EXPECT_EQ(memory.process_reads, 5);
  EXPECT_EQ(memory.image_reads, 2 * header_reads);
}

TEST(MemorySampler, LargeAddressAwareFlagFromTheImageHeader) {
  struct Case {
    const char* name;
    uint16_t characteristics;
    uint32_t header_offset;
    int damage;  // 0 none, 1 no MZ, 2 no PE
    uint8_t known, laa;
  };
  const Case cases[] = {
      {"large address aware", 0x0022, 0x80, 0, 1, 1},
      {"not large address aware", 0x0002, 0x80, 0, 1, 0},
      // The headers must lie within the first page.
      {"headers past the first page", 0x0022, 4096 - 24 - 224 + 4, 0, 0, 0},
      {"headers ending the first page", 0x0022, 4096 - 24 - 224, 0, 1, 1},
      {"no MZ", 0x0022, 0x80, 1, 0, 0},
      {"no PE", 0x0022, 0x80, 2, 0, 0},
  };
  for (const Case& c : cases) {
    ScriptedMemory memory;
    memory.set_image(c.characteristics, c.header_offset);
    if (c.damage == 1) memory.image[0] = 'N';
    if (c.damage == 2) memory.image[c.header_offset + 1] = 'X';
    MemorySampler sampler;
    sample_process_memory(sampler, 1, memory);
    EXPECT_EQ(sampler.laa_known, c.known) << c.name;
    EXPECT_EQ(sampler.laa, c.laa) << c.name;
  }
}

constexpr uint64_t kPage = 0x10000;

TEST(MemorySampler, AddressScanFindsTheLargestFreeRangeOverSeveralCalls) {
  MemorySampler sampler;
  ScriptedMemory memory;
  memory.total_ = 300 * kPage;
  memory.set_regions(300, kPage, 201, 5 * kPage);
  sample_address_space(sampler, 10'000, memory);
  EXPECT_TRUE(sampler.scanning);
  EXPECT_EQ(memory.queries, 128) << "at most 128 regions per call";
  EXPECT_FALSE(sampler.largest_valid);
  EXPECT_EQ(memory_readout(sampler).sampling, 1);
  sample_address_space(sampler, 10'016, memory);
  EXPECT_EQ(memory.queries, 256);
  // The scan ends at lowest + total, after 296 of the regions.
  sample_address_space(sampler, 10'032, memory);
  EXPECT_FALSE(sampler.scanning);
  EXPECT_TRUE(sampler.largest_valid);
  EXPECT_EQ(sampler.largest_free, 5 * kPage);
  EXPECT_EQ(sampler.largest_age_ms, 0u);
  EXPECT_EQ(memory_readout(sampler).sampling, 0);

  // The result ages; no new scan until a second has passed.
  const int queries = memory.queries;
  sample_address_space(sampler, 11'031, memory);
  EXPECT_EQ(sampler.largest_age_ms, 999u);
  EXPECT_EQ(memory.queries, queries);
  sample_address_space(sampler, 11'032, memory);
  EXPECT_TRUE(sampler.scanning);
  EXPECT_GT(memory.queries, queries);
}

TEST(MemorySampler, AddressScanCountsOnlyThePartBelowItsEnd) {
  MemorySampler sampler;
  ScriptedMemory memory;
  memory.total_ = 10 * kPage;
  // Busy, free, then one free region of 100 pages that runs far past the end.
  memory.regions = {{memory.lowest, kPage, false},
                    {memory.lowest + kPage, 2 * kPage, true},
                    {memory.lowest + 3 * kPage, 100 * kPage, true}};
  sample_address_space(sampler, 1'000, memory);
  ASSERT_TRUE(sampler.largest_valid);
  EXPECT_EQ(sampler.largest_free, 7 * kPage);
}

TEST(MemorySampler, AddressScanStopsAfterHalfAMillisecondOrGivesUp) {
  MemorySampler sampler;
  ScriptedMemory memory;
  memory.total_ = 300 * kPage;
  memory.set_regions(300, kPage, 3, 2 * kPage);
  memory.microseconds_per_reading = 600;
  sample_address_space(sampler, 1'000, memory);
  EXPECT_EQ(memory.queries, 8) << "the clock is read every eight regions";

  // A scan that runs for more than ten seconds is abandoned.
  memory.microseconds_per_reading = 0;
  sample_address_space(sampler, 11'001, memory);
  EXPECT_FALSE(sampler.scanning);
  EXPECT_FALSE(sampler.largest_valid);
  EXPECT_EQ(sampler.last_scan_end_ms, 11'001u);

  // A failed query abandons it as well.
  memory.fail_at_query = memory.queries + 3;
  sample_address_space(sampler, 12'001, memory);
  EXPECT_FALSE(sampler.scanning);
  EXPECT_FALSE(sampler.largest_valid);
  EXPECT_EQ(sampler.last_scan_end_ms, 12'001u);

  // A region that does not move the cursor on, or has no size, too.
  memory.fail_at_query = 0;
  memory.stuck = true;
  memory.regions = {{memory.lowest, kPage, true}};
  const int before_stuck = memory.queries;
  sample_address_space(sampler, 13'001, memory);
  EXPECT_FALSE(sampler.scanning);
  EXPECT_FALSE(sampler.largest_valid);
  EXPECT_EQ(memory.queries, before_stuck + 2);
  memory.regions = {{memory.lowest, 0, true}};
  sample_address_space(sampler, 14'001, memory);
  EXPECT_FALSE(sampler.scanning);
  EXPECT_EQ(memory.queries, before_stuck + 3);

  // Without virtual memory figures no scan starts.
  MemorySampler fresh;
  ScriptedMemory no_figures;
  no_figures.virtual_ok = false;
  sample_address_space(fresh, 1'000, no_figures);
  EXPECT_FALSE(fresh.scanning);
  EXPECT_EQ(no_figures.queries, 0);
}

}  // namespace
}  // namespace vorla
