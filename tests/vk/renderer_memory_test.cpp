// The renderer's memory layer on the machine's Vulkan driver: accounting by
// heap, host-visible buffers, the recycle cache and the texture-memory
// estimate. The device is made by the test and lent to the renderer as its
// session would.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/log_testing.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {

namespace {

using Access = PrimitiveRendererTestAccess;
using Buffer = PrimitiveRenderer::Buffer;
using testing::count_lines;

// Being 64 bits wide, it keeps products such as 16 * 1024 * kMiB from overflowing int.
constexpr uint64_t kMiB = 1024 * 1024;
// The largest 64-bit value, passed where a test sets no upper limit on the capacity of a reused
// buffer.
constexpr uint64_t kAnyCapacity = ~uint64_t{0};

using RendererMemoryTest = testing::RendererFixture;

TEST_F(RendererMemoryTest, RefusesEmptyAndOversizedBuffersWithoutALogLine) {
  ASSERT_NO_FATAL_FAILURE(lend_device());
  EXPECT_EQ(renderer_->allocate_buffer(0, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, PrimitiveRenderer::BufferHostAccess::Upload,
                                       false),
            nullptr);
  // One byte above 128 MiB. Both ways of making a buffer refuse it with a null result, not an
  // exception, just as they refuse zero bytes.
  EXPECT_EQ(renderer_->allocate_buffer(128 * kMiB + 1, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                       PrimitiveRenderer::BufferHostAccess::Upload, false),
            nullptr);
  EXPECT_EQ(renderer_->create_resident_buffer(0, kAnyCapacity), nullptr);
  EXPECT_EQ(renderer_->create_resident_buffer(128 * kMiB + 1, kAnyCapacity), nullptr);
  // 64 bytes would be a valid size, so this null comes from the renderer not being ready.
  Access::set_ready(*renderer_, false);
  EXPECT_EQ(renderer_->create_resident_buffer(64, kAnyCapacity), nullptr);
  EXPECT_EQ(count_lines(log(), "Vulkan buffer") + count_lines(log(), "resident allocation"), 0u) << log();
}

TEST_F(RendererMemoryTest, BuffersAreMappedAccountedByHeapAndFreed) {
  ASSERT_NO_FATAL_FAILURE(lend_device());
  // This points at the live counters, so the later sums see new values without fetching it again.
  // Summing over the heaps keeps the test independent of which heap the driver's memory type
  // belongs to.
  const uint64_t* usage = Access::heap_usage(*renderer_);
  const uint64_t before = std::accumulate(usage, usage + VK_MAX_MEMORY_HEAPS, uint64_t{0});
  std::shared_ptr<Buffer> first = renderer_->allocate_buffer(
      1000, VK_BUFFER_USAGE_TRANSFER_DST_BIT, PrimitiveRenderer::BufferHostAccess::ReadWrite, false);
  std::shared_ptr<Buffer> second = renderer_->allocate_buffer(
      1000, VK_BUFFER_USAGE_TRANSFER_DST_BIT, PrimitiveRenderer::BufferHostAccess::ReadWrite, false);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->mapped, nullptr);
  EXPECT_EQ(first->logical_bytes, 1000u);
  // The capacity stays at the requested 1000 bytes. The allocation may be larger, because the
  // driver decides size and alignment, and it is the allocation size that the heaps are charged
  // with.
  EXPECT_EQ(first->capacity_bytes, 1000u);
  EXPECT_GE(first->allocation_bytes, 1000u);
  EXPECT_EQ(first->session, 7u);
  EXPECT_EQ(second->serial, first->serial + 1);
  const uint64_t during = std::accumulate(usage, usage + VK_MAX_MEMORY_HEAPS, uint64_t{0});
  EXPECT_EQ(during - before, first->allocation_bytes + second->allocation_bytes);
  EXPECT_EQ(Access::tracked_blocks(*renderer_), 2u);
  static_cast<unsigned char*>(first->mapped)[999] = 0x5A;  // the whole block is writable

  first.reset();
  second.reset();
  EXPECT_EQ(std::accumulate(usage, usage + VK_MAX_MEMORY_HEAPS, uint64_t{0}), before);
  EXPECT_EQ(Access::tracked_blocks(*renderer_), 0u);
  EXPECT_EQ(Access::cached_count(*renderer_), 0u) << "a non-recyclable buffer is destroyed";
  EXPECT_EQ(count_lines(log(), "Vulkan buffer memory: session=7"), 1u) << "first use of a memory type, once\n"
                                                                       << log();
}

// Makes a buffer that goes back to the recycle cache when its last reference is dropped. EXPECT is
// used because the ASSERT macros need a function returning void.
std::shared_ptr<Buffer> resident(PrimitiveRenderer& renderer, uint32_t bytes) {
  std::shared_ptr<Buffer> buffer = renderer.create_resident_buffer(bytes, kAnyCapacity);
  EXPECT_NE(buffer, nullptr);
  return buffer;
}

struct FitCase {
  const char* label;
  std::vector<uint32_t> cached;  // capacities in slot order
  uint32_t request;
  // The largest cached capacity the request may take, which keeps a small request from tying up a
  // big buffer.
  uint64_t largest;
  int expected_slot;  // -1: a new buffer
};

TEST_F(RendererMemoryTest, RecycledBuffersAreReusedBestFitInSlotOrder) {
  ASSERT_NO_FATAL_FAILURE(lend_device());
  // In the first case 1024 fits 1000 more tightly than 4096, and slot 1 comes before its equal in
  // slot 2. In the last case 4096 would fit but lies above the limit of 2048, so a new buffer is
  // made.
  const FitCase cases[] = {
      {"smallest fitting capacity, earliest slot", {4096, 1024, 1024}, 1000, kAnyCapacity, 1},
      {"an exact capacity ends the search", {2048, 1000, 1000, 1001}, 1000, kAnyCapacity, 1},
      {"nothing large enough", {512, 256}, 1000, kAnyCapacity, -1},
      {"capacity above the acceptable largest", {4096}, 1000, 2048, -1},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::shared_ptr<Buffer>> made;
    // The buffers are all made before any is returned. Otherwise a request for 1024 could take the
    // 4096 buffer already in the cache, and the slots would not match the table.
    for (uint32_t capacity : c.cached) made.push_back(resident(*renderer_, capacity));
    for (auto& buffer : made) buffer.reset();  // returned in slot order
    // Taken before the request, because a hit removes the buffer from the cache. Expected slots
    // index into this copy.
    const std::vector<VkBuffer> cached = Access::cached_handles(*renderer_);
    ASSERT_EQ(cached.size(), c.cached.size());
    const uint64_t hits = Access::hits(*renderer_);
    std::shared_ptr<Buffer> taken = renderer_->create_resident_buffer(c.request, c.largest);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->logical_bytes, c.request);
    if (c.expected_slot < 0) {
      EXPECT_EQ(Access::hits(*renderer_), hits);
      // The cached buffers are still alive, so a handle that is not among theirs belongs to a new
      // buffer.
      EXPECT_EQ(std::count(cached.begin(), cached.end(), taken->handle), 0);
    } else {
      EXPECT_EQ(Access::hits(*renderer_), hits + 1);
      EXPECT_EQ(taken->handle, cached[c.expected_slot]);
    }
    // The buffer goes back to the cache first and the cache is then emptied, so the next case
    // starts with no slots filled.
    taken.reset();
    renderer_->release_recycled_buffers();
  }
}

TEST_F(RendererMemoryTest, The257thReturnEvictsTheColdestBuffer) {
  ASSERT_NO_FATAL_FAILURE(lend_device());
  std::vector<std::shared_ptr<Buffer>> made;
  // 257 buffers of 256 bytes come to about 64 KiB, far below the byte limit, so it is the limit of
  // 256 entries that forces the eviction.
  for (int i = 0; i < 257; ++i) made.push_back(resident(*renderer_, 256));
  // The handles are copied now because the owning pointers are empty after the loop. Returning in
  // creation order makes the first buffer the coldest.
  const VkBuffer coldest = made[0]->handle;
  const VkBuffer second = made[1]->handle;
  for (auto& buffer : made) buffer.reset();
  const std::vector<VkBuffer> cached = Access::cached_handles(*renderer_);
  EXPECT_EQ(cached.size(), 256u);
  EXPECT_EQ(Access::evictions(*renderer_), 1u);
  EXPECT_EQ(std::count(cached.begin(), cached.end(), coldest), 0);
  EXPECT_EQ(std::count(cached.begin(), cached.end(), second), 1);
}

TEST_F(RendererMemoryTest, CacheKeepsAtMost64MiBAndNeverHoldsALargerBuffer) {
  ASSERT_NO_FATAL_FAILURE(lend_device());
  {
    // Leaving this scope returns the three buffers, so 30 MiB are cached.
    std::vector<std::shared_ptr<Buffer>> made;
    for (int i = 0; i < 3; ++i) made.push_back(resident(*renderer_, 10 * kMiB));
  }
  ASSERT_EQ(Access::cached_count(*renderer_), 3u);
  resident(*renderer_, 40 * kMiB + 1).reset();  // 70 MiB would be cached: the coldest 10 MiB goes
  // The new buffer takes the place of the evicted one: 10 + 10 + 40 MiB and one byte stay cached,
  // within 64 MiB.
  EXPECT_EQ(Access::cached_count(*renderer_), 3u);
  EXPECT_EQ(Access::evictions(*renderer_), 1u);
  EXPECT_LE(Access::cached_bytes(*renderer_), 64 * kMiB);

  const size_t blocks = Access::tracked_blocks(*renderer_);
  // 65 MiB is within the 128 MiB creation limit but larger than the whole cache.
  resident(*renderer_, 65 * kMiB).reset();  // destroyed at once
  // The oversized buffer itself counts as the second eviction. The three cached ones stay, since
  // emptying the cache could not make room for it.
  EXPECT_EQ(Access::evictions(*renderer_), 2u);
  EXPECT_EQ(Access::cached_count(*renderer_), 3u);
  EXPECT_EQ(Access::tracked_blocks(*renderer_), blocks);
}

TEST_F(RendererMemoryTest, BufferReleasedAfterTheSessionStoppedIsDestroyed) {
  ASSERT_NO_FATAL_FAILURE(lend_device());
  std::shared_ptr<Buffer> buffer = resident(*renderer_, 4096);
  // Readiness is checked when the buffer is released, not when it was made. The same 4096 bytes
  // would otherwise have gone into the cache.
  Access::set_ready(*renderer_, false);
  buffer.reset();
  EXPECT_EQ(Access::cached_count(*renderer_), 0u);
  EXPECT_EQ(Access::tracked_blocks(*renderer_), 0u);
}

// At namespace scope, so that the clock lambda needs no capture. Each reading moves the time on by
// 60000 ms.
uint64_t g_log_clock_ms = 0;

TEST_F(RendererMemoryTest, FreeingUntrackedMemoryLogsAndStillFrees) {
  ASSERT_NO_FATAL_FAILURE(lend_device());
  // Far apart in time, so that the log's repeat limiter writes both lines.
  set_log_clock_for_testing([] { return g_log_clock_ms += 60000; });
  auto info = make_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  info.allocationSize = 4096;
  // A Vulkan device has at least one memory type, so index 0 exists on any machine.
  info.memoryTypeIndex = 0;
  for (int i = 0; i < 2; ++i) {
    VkDeviceMemory untracked = VK_NULL_HANDLE;
    // Allocated straight from the driver, past the renderer's accounting, so free_memory finds no
    // record of the block.
    ASSERT_EQ(api().vkAllocateMemory(device_, &info, nullptr, &untracked), VK_SUCCESS);
    renderer_->free_memory(untracked);
  }
  // A null handle is ignored without a log line, which keeps the count below at 2.
  renderer_->free_memory(VK_NULL_HANDLE);
  set_log_clock_for_testing(nullptr);
  EXPECT_EQ(count_lines(log(), "Vulkan memory accounting: freeing untracked allocation"), 2u) << log();
}

TEST_F(RendererMemoryTest, MemoryTypeChoicePrefersThenFallsBack) {
  // No device is lent here. The three types are written by hand, so the choice does not depend on
  // the machine.
  VkPhysicalDeviceMemoryProperties& properties = Access::memory_properties(*renderer_);
  properties.memoryTypeCount = 3;
  properties.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  properties.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  properties.memoryTypes[2].propertyFlags =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  const VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // The arguments are a mask of allowed types, the required flags and the preferred flags. Types 1
  // and 2 both meet the requirement, and the cached flag decides for 2. With mask 0b011 type 2 is
  // not allowed, so the preference is dropped and 1 is taken.
  EXPECT_EQ(renderer_->find_memory_type(0b111, coherent, VK_MEMORY_PROPERTY_HOST_CACHED_BIT), 2u);
  EXPECT_EQ(renderer_->find_memory_type(0b011, coherent, VK_MEMORY_PROPERTY_HOST_CACHED_BIT), 1u);
  EXPECT_EQ(renderer_->find_memory_type(0b111, 0, 0), 0u);
  try {
    // The mask allows type 0 alone, which is not host visible. Required flags are not relaxed as
    // preferred ones are, so the call throws.
    renderer_->find_memory_type(0b001, coherent, 0);
    ADD_FAILURE() << "no coherent type is allowed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Required Vulkan memory type unavailable");
  }
}

TEST_F(RendererMemoryTest, TextureMemoryEstimateSaturatesAndRoundsToWholeMiB) {
  VkPhysicalDeviceMemoryProperties& properties = Access::memory_properties(*renderer_);
  properties.memoryHeapCount = 3;
  properties.memoryHeaps[0] = {6 * 1024 * kMiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  properties.memoryHeaps[1] = {6 * 1024 * kMiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  properties.memoryHeaps[2] = {16 * 1024 * kMiB, 0};  // host memory does not count
  // The two device-local heaps add up to 12 GiB, more than 32 bits can hold. The result stops at
  // 4095 MiB, the largest whole number of MiB below 4 GiB.
  EXPECT_EQ(renderer_->available_texture_memory(), 0xFFF00000u);

  properties.memoryHeapCount = 2;
  properties.memoryHeaps[0] = {300 * kMiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  properties.memoryHeaps[1] = {100 * kMiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  Access::heap_usage(*renderer_)[0] = 50 * kMiB + 12345;
  Access::heap_usage(*renderer_)[1] = 200 * kMiB;  // more than the heap: counts 0
  // Heap 0 has 300 - 50 = 250 MiB less 12345 bytes free, which rounds down to 249 MiB. Heap 1 must
  // add 0, since an unsigned 100 - 200 would wrap to a huge value.
  EXPECT_EQ(renderer_->available_texture_memory(), 249 * kMiB);
  Access::heap_usage(*renderer_)[0] = 0;
  Access::heap_usage(*renderer_)[1] = 0;

  const std::string text = log();
  EXPECT_EQ(count_lines(text, "driver budget unavailable"), 1u) << text;
  // The first estimate is logged at INFO and the second at DEBUG, so repeated queries stay out of
  // the normal log. The session is 0 because no device was lent.
  EXPECT_EQ(count_lines(text, "[INFO] Vulkan texture memory: session=0 available_bytes=4293918720 source=heap-estimate"),
            1u)
      << text;
  EXPECT_EQ(count_lines(text, "[DEBUG] Vulkan texture memory: session=0 available_bytes=261095424 source=heap-estimate"),
            1u)
      << text;
}

}  // namespace
}  // namespace vorla::vk
