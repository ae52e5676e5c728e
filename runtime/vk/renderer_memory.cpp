// Device memory with accounting by heap, the renderer's host-visible
// buffers and the recycle cache of released vertex and index buffers. One
// memory block per buffer; no suballocation.

#include <algorithm>
#include <limits>
#include <new>

#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/renderer_internal.h"

namespace vorla::vk {
namespace {

// Vulkan memory and the host-visible buffers built on it are handed out, counted and taken back
// here. allocate_memory and free_memory keep the per-heap totals in step with the map of live
// blocks, and buffers allocate through that pair. Buffers travel as shared pointers whose deleter
// either destroys them or returns them to a bounded cache, which create_resident_buffer searches
// before it allocates. The cache is a packed array: its live entries fill the slots below
// recycle_cached_count_, and its byte total counts allocation sizes, not requested sizes. The heap
// totals also feed the texture memory estimate when the driver reports no budget.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// Reports failure through the result and lets no bad_alloc from the map escape, so callers can
// pass the result to check_vulkan. On success the block is both in the map and counted on its
// heap; on failure neither has changed.
VkResult PrimitiveRenderer::allocate_memory(const VkMemoryAllocateInfo& info, VkDeviceMemory& out) {
  const VkResult result = api_.vkAllocateMemory(device_, &info, nullptr, &out);
  if (result != VK_SUCCESS) return result;
  const uint32_t heap = memory_properties_.memoryTypes[info.memoryTypeIndex].heapIndex;
  // Inserting into the map can run out of host memory. The device memory is then given back at
  // once, since an unrecorded block could not be subtracted from its heap later. The heap total is
  // raised only after this point, so nothing needs undoing.
  try {
    memory_blocks_[out] = MemoryBlock{heap, info.allocationSize};
  } catch (const std::bad_alloc&) {
    api_.vkFreeMemory(device_, out, nullptr);
    out = VK_NULL_HANDLE;
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  heap_usage_[heap] += info.allocationSize;
  return VK_SUCCESS;
}

// Null is ignored. The size and heap come from the recorded block, because Vulkan's free call
// takes neither. A handle that is not in the map is logged and still freed, with the heap totals
// left alone.
void PrimitiveRenderer::free_memory(VkDeviceMemory memory) {
  if (memory == VK_NULL_HANDLE) return;
  auto block = memory_blocks_.find(memory);
  if (block == memory_blocks_.end()) {
    log_message(LogLevel::Error, "Vulkan memory accounting: freeing untracked allocation");
  } else {
    heap_usage_[block->second.heap] -= block->second.size;
    memory_blocks_.erase(block);
  }
  api_.vkFreeMemory(device_, memory, nullptr);
}

// Bit i of the allowed mask stands for memory type i. The first pass wants the preferred flags
// too, the second settles for the required ones, and the lowest matching index wins. With allowed
// 0b1010, types 1 and 3 both coherent and only 3 cached, a cached preference returns 3 and no
// preference returns 1. It throws when the second pass finds nothing.
uint32_t PrimitiveRenderer::find_memory_type(uint32_t allowed, VkMemoryPropertyFlags required,
                                             VkMemoryPropertyFlags preferred) const {
  for (VkMemoryPropertyFlags flags : {required | preferred, required}) {
    for (uint32_t i = 0; i < memory_properties_.memoryTypeCount; ++i) {
      if ((allowed & (1u << i)) != 0 && (memory_properties_.memoryTypes[i].propertyFlags & flags) == flags) return i;
    }
  }
  throw std::runtime_error("Required Vulkan memory type unavailable");
}

// Each step stores its handle in the buffer before the next can throw, so a failure leaves a
// partly built buffer that destroy_buffer can take apart. The caller must therefore already own
// the buffer through something that releases it.
void PrimitiveRenderer::create_buffer(Buffer& buffer, uint64_t bytes, VkBufferUsageFlags usage,
                                      BufferHostAccess access) {
  // The two sizes start equal but part on reuse: capacity stays what the Vulkan buffer was created
  // with, while the logical size follows the current request.
  buffer.capacity_bytes = buffer.logical_bytes = bytes;
  auto info = make_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  info.size = bytes;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  check_vulkan(api_.vkCreateBuffer(device_, &info, nullptr, &buffer.handle),
               "api_.vkCreateBuffer(device_, &info, nullptr, &buffer.handle)");
  VkMemoryRequirements requirements{};
  api_.vkGetBufferMemoryRequirements(device_, buffer.handle, &requirements);
  // The driver may ask for more than the requested bytes because of alignment. The recycle cache
  // charges this larger figure against its limit.
  buffer.allocation_bytes = requirements.size;
  // Buffers the CPU reads back prefer cached memory; every buffer needs
  // coherent memory because it is written through its mapping unflushed.
  const VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  const VkMemoryPropertyFlags preferred = access == BufferHostAccess::ReadWrite ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT : 0;
  const uint32_t type = find_memory_type(requirements.memoryTypeBits, coherent, preferred);
  auto allocation = make_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  allocation.allocationSize = requirements.size;
  allocation.memoryTypeIndex = type;
  check_vulkan(allocate_memory(allocation, buffer.memory), "allocate_memory(allocation, &buffer.memory)");
  ++buffer_memory_allocations_;
  check_vulkan(api_.vkBindBufferMemory(device_, buffer.handle, buffer.memory, 0),
               "api_.vkBindBufferMemory(device_, buffer.handle, buffer.memory, 0)");
  // The mapping stays open for the buffer's whole life, so writers use the pointer directly;
  // destroy_buffer closes it.
  check_vulkan(api_.vkMapMemory(device_, buffer.memory, 0, VK_WHOLE_SIZE, 0, &buffer.mapped),
               "api_.vkMapMemory(device_, buffer.memory, 0, VK_WHOLE_SIZE, 0, &buffer.mapped)");
  // One bit per memory type keeps this line to the first buffer placed in each type.
  if ((memory_type_first_use_ & (1u << type)) == 0) {
    memory_type_first_use_ |= 1u << type;
    const VkMemoryType& memory_type = memory_properties_.memoryTypes[type];
    log_message(LogLevel::Info,
                "Vulkan buffer memory: session=%llu type=%u heap=%u flags=0x%x host_cached=%d first_access=%s",
                static_cast<unsigned long long>(session_id_), type, memory_type.heapIndex,
                static_cast<unsigned>(memory_type.propertyFlags),
                (memory_type.propertyFlags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) != 0 ? 1 : 0,
                access == BufferHostAccess::ReadWrite ? "read-write" : "upload");
  }
}

// Every member is tested, so a buffer whose creation stopped halfway is handled as well. Resetting
// it at the end makes a second call harmless, but also wipes its sizes: callers that need them
// must read them first.
void PrimitiveRenderer::destroy_buffer(Buffer& buffer) {
  if (buffer.mapped != nullptr) api_.vkUnmapMemory(device_, buffer.memory);
  if (buffer.handle != VK_NULL_HANDLE) api_.vkDestroyBuffer(device_, buffer.handle, nullptr);
  if (buffer.memory != VK_NULL_HANDLE) {
    ++buffer_memory_frees_;
    free_memory(buffer.memory);
  }
  buffer = Buffer{};
}

void PrimitiveRenderer::BufferDeleter::operator()(Buffer* buffer) const noexcept {
  // destroy_buffer releases only the Vulkan objects; this owner deletes the Buffer object itself.
  // The deleter calls through a raw renderer pointer, so the renderer must outlive each buffer it
  // hands out.
  std::unique_ptr<Buffer> owned(buffer);
  if (recyclable) {
    renderer->recycle_buffer(std::move(owned));
  } else {
    renderer->destroy_buffer(*owned);
  }
}

// Callers must test for an empty pointer: it stands for a renderer that is not ready, a size of
// zero or above the limit, and any failure during creation, which is logged here instead of
// thrown.
std::shared_ptr<PrimitiveRenderer::Buffer> PrimitiveRenderer::allocate_buffer(uint32_t bytes, VkBufferUsageFlags usage,
                                                                             BufferHostAccess access,
                                                                             bool recyclable) {
  TimedScope timed(buffer_allocate_timer_);
  if (!ready_ || bytes == 0 || bytes > kMaxBufferBytes) return {};
  try {
    // The deleter is attached before creation starts, so an exception in create_buffer still
    // releases the handles made so far. A recyclable buffer that was never mapped is destroyed by
    // recycle_buffer, not cached.
    std::shared_ptr<Buffer> buffer(new Buffer{}, BufferDeleter{this, recyclable});
    create_buffer(*buffer, bytes, usage, access);
    buffer->session = session_id_;
    buffer->serial = buffer_serial_++;
    log_message(LogLevel::Debug, "Vulkan session=%llu resident allocation: bytes=%u",
                static_cast<unsigned long long>(session_id_), bytes);
    return buffer;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan buffer allocation: %s", error.what());
    return {};
  }
}

// Picks the smallest cached buffer that fits and is not above largest_capacity, which keeps a
// small request from tying up a huge buffer. For 1000 bytes with a bound of 2000 and cached
// capacities of 4000, 1500 and 1200, the first is passed over and 1200 wins over 1500. An exact
// match ends the search.
std::shared_ptr<PrimitiveRenderer::Buffer> PrimitiveRenderer::create_resident_buffer(uint32_t bytes,
                                                                                    uint64_t largest_capacity) {
  if (!ready_ || bytes == 0 || bytes > kMaxBufferBytes) return {};
  // The slot count itself means that nothing was found, as valid slots lie below it.
  size_t best = kRecycleSlots;
  for (size_t slot = 0; slot < recycle_cached_count_; ++slot) {
    const uint64_t capacity = recycle_slots_[slot]->capacity_bytes;
    if (capacity < bytes || capacity > largest_capacity) continue;
    if (best == kRecycleSlots || capacity < recycle_slots_[best]->capacity_bytes) best = slot;
    if (capacity == bytes) break;
  }
  if (best == kRecycleSlots) {
    ++recycle_misses_;
    // Both usages are requested whatever the caller needs, so that a buffer released as vertices
    // can come back as indices. The same fixed access mode lets cached buffers stand in for one
    // another.
    return allocate_buffer(bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                           BufferHostAccess::ReadWrite, true);
  }
  std::unique_ptr<Buffer> taken = std::move(recycle_slots_[best]);
  // The last entry fills the gap to keep the array packed. Slot order carries no meaning, since
  // age is read from the stamps.
  recycle_slots_[best] = std::move(recycle_slots_[recycle_cached_count_ - 1]);
  --recycle_cached_count_;
  recycle_cached_bytes_ -= taken->allocation_bytes;
  ++recycle_hits_;
  // Only the bookkeeping is renewed; the mapping still holds the bytes of the former use. The new
  // serial tells this use apart from the earlier one, although the Vulkan handle is the same.
  taken->logical_bytes = bytes;
  taken->retained_frame = 0;
  taken->session = session_id_;
  taken->serial = buffer_serial_++;
  log_message(LogLevel::Trace,
              "Vulkan buffer recycle hit: session=%llu logical_bytes=%u capacity_bytes=%llu allocation_bytes=%llu",
              static_cast<unsigned long long>(session_id_), bytes,
              static_cast<unsigned long long>(taken->capacity_bytes),
              static_cast<unsigned long long>(taken->allocation_bytes));
  return std::shared_ptr<Buffer>(taken.release(), BufferDeleter{this, true});
}

void PrimitiveRenderer::evict_recycled(size_t slot) noexcept {
  std::unique_ptr<Buffer> evicted = std::move(recycle_slots_[slot]);
  recycle_slots_[slot] = std::move(recycle_slots_[recycle_cached_count_ - 1]);
  --recycle_cached_count_;
  // The size has to be subtracted before destroy_buffer, which resets the buffer's fields.
  recycle_cached_bytes_ -= evicted->allocation_bytes;
  ++recycle_evictions_;
  destroy_buffer(*evicted);
}

void PrimitiveRenderer::recycle_buffer(std::unique_ptr<Buffer> buffer) noexcept {
  // Rejecting a buffer larger than the whole cache also guarantees that the loop below can make
  // room: once the cache is empty, whatever got past this test fits.
  if (!ready_ || buffer->mapped == nullptr || buffer->allocation_bytes > kRecycleCacheBytes) {
    ++recycle_evictions_;
    destroy_buffer(*buffer);
    return;
  }
  // Entries go until both a slot and enough bytes are free. For illustration, with a limit of 64
  // MB, 60 cached and 10 arriving, dropping a cold 8 MB entry leaves 52, and the total of 62 fits.
  while (recycle_cached_count_ != 0 &&
         (recycle_cached_count_ == kRecycleSlots ||
          recycle_cached_bytes_ + buffer->allocation_bytes > kRecycleCacheBytes)) {
    // Stamps come from a counter that rises with each return, so the lowest one marks the buffer
    // that has sat in the cache longest.
    size_t coldest = 0;
    for (size_t slot = 1; slot < recycle_cached_count_; ++slot)
      if (recycle_slots_[slot]->recycle_stamp < recycle_slots_[coldest]->recycle_stamp) coldest = slot;
    const Buffer& cold = *recycle_slots_[coldest];
    log_message(LogLevel::Trace,
                "Vulkan buffer recycle evict cold: session=%llu logical_bytes=%llu capacity_bytes=%llu "
                "allocation_bytes=%llu incoming_allocation_bytes=%llu",
                static_cast<unsigned long long>(session_id_), static_cast<unsigned long long>(cold.logical_bytes),
                static_cast<unsigned long long>(cold.capacity_bytes),
                static_cast<unsigned long long>(cold.allocation_bytes),
                static_cast<unsigned long long>(buffer->allocation_bytes));
    evict_recycled(coldest);
  }
  recycle_cached_bytes_ += buffer->allocation_bytes;
  buffer->recycle_stamp = ++recycle_returns_;
  recycle_slots_[recycle_cached_count_++] = std::move(buffer);
}

// Empties the cache without counting evictions. Popping from the end needs no gap filling, and the
// byte total is cleared once at the end.
void PrimitiveRenderer::release_recycled_buffers() {
  while (recycle_cached_count_ != 0) {
    std::unique_ptr<Buffer> buffer = std::move(recycle_slots_[--recycle_cached_count_]);
    destroy_buffer(*buffer);
  }
  recycle_cached_bytes_ = 0;
}

// Without the extension or its entry point the structure comes back with zero budgets, which
// callers can take as no answer.
void PrimitiveRenderer::query_memory_budget(VkPhysicalDeviceMemoryBudgetPropertiesEXT& budget) const {
  budget = make_struct<VkPhysicalDeviceMemoryBudgetPropertiesEXT>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT);
  if (!memory_budget_enabled_ || get_memory_properties2_ == nullptr) return;
  auto properties = make_struct<VkPhysicalDeviceMemoryProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2);
  properties.pNext = &budget;
  get_memory_properties2_(physical_, &properties);
}

uint32_t PrimitiveRenderer::available_texture_memory() {
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
  const bool driver_budget = memory_budget_enabled_ && get_memory_properties2_ != nullptr;
  if (driver_budget) {
    query_memory_budget(budget);
  } else if (!budget_warning_logged_) {
    budget_warning_logged_ = true;
    log_message(LogLevel::Info,
                "Vulkan texture memory: driver budget unavailable; estimating local heap capacity minus renderer "
                "allocations; external pressure and WSI allocations are unknown");
  }
  uint64_t sum = 0;
  for (uint32_t heap = 0; heap < memory_properties_.memoryHeapCount; ++heap) {
    const VkMemoryHeap& properties = memory_properties_.memoryHeaps[heap];
    if ((properties.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) == 0) continue;
    if (driver_budget) {
      // A heap contributes its budget, capped by its size, minus what is used: a 6 GiB budget on
      // an 8 GiB heap with 2 GiB used adds 4 GiB. A heap already over its limit adds nothing,
      // where an unsigned subtraction would wrap to a huge value.
      const uint64_t limit = std::min<uint64_t>(budget.heapBudget[heap], properties.size);
      if (budget.heapUsage[heap] < limit) sum = saturating_add(sum, limit - budget.heapUsage[heap]);
    } else if (properties.size > heap_usage_[heap]) {
      sum = saturating_add(sum, properties.size - heap_usage_[heap]);
    }
  }
  // The sum is capped to 32 bits and then rounded down to a whole MiB. A sum of 8 GiB becomes
  // 0xFFFFFFFF and then 0xFFF00000, or 4095 MiB; anything under 1 MiB reports zero.
  const uint32_t available =
      static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max())) & 0xFFF00000u;
  log_message(budget_line_logged_ ? LogLevel::Debug : LogLevel::Info,
              "Vulkan texture memory: session=%llu available_bytes=%u source=%s",
              static_cast<unsigned long long>(session_id_), available, driver_budget ? "driver-budget" : "heap-estimate");
  budget_line_logged_ = true;
  return available;
}

}  // namespace vorla::vk
