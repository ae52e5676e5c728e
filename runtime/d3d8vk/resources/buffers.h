#pragma once
// The Vulkan device's vertex and index buffers. Each owns an IR buffer whose
// host bytes are what Lock hands out; Unlock sends the locked range up as
// one IR upload whose write policy follows the lock flags. Index buffers
// also cache the smallest and largest index of the ranges draws ask about.

#include <array>
#include <cstdint>
#include <memory>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/d3d8vk/resource_lifetime.h"

namespace vorla::vk {

// 32 buckets of four {start, count, smallest, largest} entries, then one
// replacement counter per bucket. An entry with count 0 is empty.
struct IndexRangeCache {
  struct Entry {
    uint32_t start = 0;
    uint32_t count = 0;
    uint32_t smallest = 0;
    uint32_t largest = 0;
  };
  static constexpr uint32_t kBuckets = 32;
  static constexpr uint32_t kWays = 4;
  std::array<Entry, kBuckets * kWays> entries{};
  std::array<uint8_t, kBuckets> counters{};
};
static_assert(sizeof(IndexRangeCache) == 128 * 16 + 32);

// The smallest and largest of indices start .. start + count - 1 of
// `bytes`, from the cache when the same range was asked before (hit), else
// read and remembered. False for an index size other than 2 or 4, count 0
// or a range outside the bytes.
bool lookup_index_range(IndexRangeCache& cache, const uint8_t* bytes, uint32_t length,
                        uint32_t index_size, uint32_t start, uint32_t count, uint32_t& smallest,
                        uint32_t& largest, bool& hit);

class BufferResource : public ResourceLifetime {
 public:
  BufferResource(Device8* device, irbridge::Bridge& bridge, uint32_t bytes, uint32_t usage,
                 uint32_t pool, uint32_t format, uint32_t fvf, uint32_t type);
  ~BufferResource() override;

  const std::shared_ptr<execution::Buffer>& buffer() const { return buffer_; }
  uint64_t revision() const { return revision_; }
  bool locked() const { return lock_count_ != 0; }
  uint32_t format() const { return format_; }

  // The smallest and largest index of a range, for the device's indexed
  // draws; false while locked or when this is not an index buffer.
  bool index_range(uint32_t start, uint32_t count, uint32_t& smallest, uint32_t& largest);

 protected:
  HRESULT lock(UINT offset, UINT size, BYTE** data, DWORD flags);
  HRESULT unlock();
  void preload() const;

  uint32_t bytes_;
  uint32_t usage_;
  uint32_t pool_;
  uint32_t format_;
  uint32_t fvf_;
  uint32_t type_;
  uint32_t priority_ = 0;

 private:
  irbridge::Bridge* bridge_;
  std::shared_ptr<execution::Buffer> buffer_;
  std::unique_ptr<IndexRangeCache> index_ranges_;
  // Locks nest: the locked range is the union of every open lock's range,
  // sent up when the last one closes.
  uint32_t lock_count_ = 0;
  bool lock_writes_ = false;
  uint32_t lock_offset_ = 0;
  uint32_t lock_end_ = 0;
  uint32_t lock_flags_ = 0;
  uint64_t revision_ = 1;
};

HRESULT create_vertex_buffer(Device8* device, irbridge::Bridge& bridge, uint32_t length,
                             uint32_t usage, uint32_t fvf, uint32_t pool,
                             IDirect3DVertexBuffer8** out);
HRESULT create_index_buffer(Device8* device, irbridge::Bridge& bridge, uint32_t length,
                            uint32_t usage, uint32_t format, uint32_t pool,
                            IDirect3DIndexBuffer8** out);

// The vertex or index buffer of this device behind a pointer the game hands
// back, recognised by the pointer's value alone; none when it is not one.
BufferResource* find_vertex_buffer(const ResourceRegistry& registry, const Device8* device,
                                   const IDirect3DVertexBuffer8* buffer);
BufferResource* find_index_buffer(const ResourceRegistry& registry, const Device8* device,
                                  const IDirect3DIndexBuffer8* buffer);

// The game's interface of a buffer; none when the buffer is of the other kind.
IDirect3DVertexBuffer8* vertex_buffer_interface(const BufferResource& buffer);
IDirect3DIndexBuffer8* index_buffer_interface(const BufferResource& buffer);

}  // namespace vorla::vk
