// Vertex and index buffers: creation, locks, uploads and the index range
// cache.

#include "runtime/d3d8vk/resources/buffers.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/d3d8vk/resources/resource_object.h"
#include "runtime/d3d8vk/resources/timed_call.h"
#include "runtime/interfaces/resource8.h"

namespace vorla::vk {
namespace {

// Puts Direct3D 8 vertex and index buffer interfaces on top of BufferResource, which holds the
// lock state and the host bytes. Creation checks the description, builds the object and returns
// its interface. A lock hands out a pointer into the host bytes, drops cached index ranges the
// write may touch and widens one pending range; the last unlock uploads that range and raises the
// revision. Index range queries read the same host bytes, so they are refused while a lock is
// open. The remaining functions translate between the game's pointers and these objects.
constexpr uint32_t kLargestBuffer = 67108864;  // 64 MiB
constexpr uint32_t kBufferUsages = D3DUSAGE_WRITEONLY | D3DUSAGE_SOFTWAREPROCESSING | D3DUSAGE_DYNAMIC;
constexpr uint32_t kBufferLockFlags = D3DLOCK_READONLY | D3DLOCK_NOSYSLOCK | D3DLOCK_NOOVERWRITE |
                                     D3DLOCK_DISCARD | D3DLOCK_NO_DIRTY_UPDATE;
constexpr uint32_t kFormatVertexData = 100;
constexpr uint32_t kFormatIndex16 = 101;
constexpr uint32_t kFormatIndex32 = 102;

// Whatever is not the 32-bit format counts as two bytes, so the format must be checked before the
// result means anything.
uint32_t index_size_of(uint32_t format) { return format == kFormatIndex32 ? 4 : 2; }

bool buffer_description_valid(uint32_t length, uint32_t usage, uint32_t pool) {
  // The upper bound on length also keeps the 32-bit offset sums in lock far from wrapping. A
  // dynamic buffer is refused in the managed pool, as Direct3D 8 requires.
  return length >= 1 && length <= kLargestBuffer && pool <= D3DPOOL_SYSTEMMEM &&
         (usage & ~kBufferUsages) == 0 &&
         !((usage & D3DUSAGE_DYNAMIC) != 0 && pool == D3DPOOL_MANAGED);
}

// What a buffer lock's flags mean, as Direct3D 8 takes them: DISCARD and
// NOOVERWRITE are hints that only a dynamic buffer heeds, a read-only lock
// has nothing to discard, and DISCARD outranks NOOVERWRITE.
uint32_t effective_lock_flags(uint32_t flags, uint32_t usage) {
  constexpr uint32_t kHints = D3DLOCK_DISCARD | D3DLOCK_NOOVERWRITE;
  // On a dynamic buffer DISCARD with NOOVERWRITE (0x3000) leaves this function as DISCARD
  // (0x2000); on a static buffer, or with READONLY added, both hints are gone.
  if ((usage & D3DUSAGE_DYNAMIC) == 0 || (flags & D3DLOCK_READONLY) != 0) flags &= ~kHints;
  if ((flags & D3DLOCK_DISCARD) != 0) flags &= ~D3DLOCK_NOOVERWRITE;
  return flags;
}

// One class per interface; they differ only in their description record.
template <typename Interface>
class Buffer : public ResourceObject<Interface, kBufferKind, BufferResource> {
 public:
  using ResourceObject<Interface, kBufferKind, BufferResource>::ResourceObject;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // The three entries yield the same pointer, so asking for IUnknown gives one stable identity,
    // which COM requires of an object.
    const InterfaceEntry accepted[] = {
        {&IID_IUnknown, static_cast<Interface*>(this)},
        {&kIidDirect3DResource8, static_cast<Interface*>(this)},
        {own_iid(), static_cast<Interface*>(this)},
    };
    return this->query_interface(iid, out, accepted);
  }
  DWORD STDMETHODCALLTYPE SetPriority(DWORD priority) override {
    // Direct3D returns the previous priority from this call, so the old value must be read before
    // it is replaced.
    return std::exchange(this->priority_, static_cast<uint32_t>(priority));
  }
  DWORD STDMETHODCALLTYPE GetPriority() override { return this->priority_; }
  void STDMETHODCALLTYPE PreLoad() override { this->preload(); }
  D3DRESOURCETYPE STDMETHODCALLTYPE GetType() override {
    return static_cast<D3DRESOURCETYPE>(this->type_);
  }
  HRESULT STDMETHODCALLTYPE Lock(UINT offset, UINT size, BYTE** data, DWORD flags) override {
    return this->lock(offset, size, data, flags);
  }
  HRESULT STDMETHODCALLTYPE Unlock() override { return this->unlock(); }

  // A template because the vertex and index description structures are unrelated types that share
  // these field names.
  template <typename Description>
  HRESULT describe(Description* description) {
    if (description == nullptr) return D3DERR_INVALIDCALL;
    description->Format = static_cast<D3DFORMAT>(this->format_);
    description->Type = static_cast<D3DRESOURCETYPE>(this->type_);
    description->Usage = this->usage_;
    description->Pool = static_cast<D3DPOOL>(this->pool_);
    description->Size = this->bytes_;
    // The index description has no FVF field, so this must be a compile-time branch; a plain if
    // would not compile for index buffers.
    if constexpr (std::is_same_v<Description, D3DVERTEXBUFFER_DESC>) description->FVF = this->fvf_;
    return S_OK;
  }

 private:
  static const GUID* own_iid() {
    if constexpr (std::is_same_v<Interface, VertexBuffer8>) return &kIidDirect3DVertexBuffer8;
    else return &kIidDirect3DIndexBuffer8;
  }
};

class VertexBuffer final : public Buffer<VertexBuffer8> {
 public:
  using Buffer::Buffer;
  // GetDesc sits in the final classes because its parameter type differs between the two
  // interfaces; the shared work is in describe.
  HRESULT STDMETHODCALLTYPE GetDesc(D3DVERTEXBUFFER_DESC* description) override {
    return describe(description);
  }
};

class IndexBuffer final : public Buffer<IndexBuffer8> {
 public:
  using Buffer::Buffer;
  HRESULT STDMETHODCALLTYPE GetDesc(D3DINDEXBUFFER_DESC* description) override {
    return describe(description);
  }
};

}  // namespace

// Entries are keyed by start and count alone, not by content or index size. A cache must therefore
// serve one buffer, and whoever changes the bytes must clear the entries they touch, as lock does.
bool lookup_index_range(IndexRangeCache& cache, const uint8_t* bytes, uint32_t length,
                        uint32_t index_size, uint32_t start, uint32_t count, uint32_t& smallest,
                        uint32_t& largest, bool& hit) {
  hit = false;
  if (index_size != 2 && index_size != 4) return false;
  // Rounds down, so trailing bytes too short for a whole index are out of range.
  const uint32_t indices = length / index_size;
  // Compares by subtraction because start + count could wrap. With 12 bytes of 16-bit indices
  // there are 6: start 4 and count 3 fails, since 3 exceeds 6 - 4.
  if (count == 0 || start > indices || count > indices - start) return false;
  // The unsigned products wrap by design. Folding the high half into the low half lets the upper
  // bits influence the bucket, and the mask works as a remainder only while kBuckets is a power of
  // two.
  const uint32_t h = (count * 0x85EBCA6Bu) ^ (start * 0x9E3779B9u);
  const uint32_t bucket = (h ^ (h >> 16)) & (IndexRangeCache::kBuckets - 1);
  IndexRangeCache::Entry* ways = &cache.entries[bucket * IndexRangeCache::kWays];
  for (uint32_t way = 0; way < IndexRangeCache::kWays; ++way) {
    if (ways[way].count != 0 && ways[way].start == start && ways[way].count == count) {
      smallest = ways[way].smallest;
      largest = ways[way].largest;
      hit = true;
      return true;
    }
  }
  // count is at least 1 here, so the loop replaces both starting values and they cannot leak out
  // as a result.
  uint32_t low = std::numeric_limits<uint32_t>::max();
  uint32_t high = 0;
  const uint8_t* at = bytes + size_t(start) * index_size;
  for (uint32_t i = 0; i < count; ++i, at += index_size) {
    uint32_t value = 0;
    // Builds the index byte by byte, lowest first, so neither alignment nor host byte order
    // matters: bytes 34 12 give 0x1234.
    for (uint32_t b = 0; b < index_size; ++b) value |= uint32_t{at[b]} << (8 * b);
    low = std::min(low, value);
    high = std::max(high, value);
  }
  uint8_t& counter = cache.counters[bucket];
  // Replaces the ways in turn: a counter of 5 picks way 1. The byte counter may wrap from 255 to 0
  // without upsetting the turn, because 256 is a multiple of kWays.
  ways[counter & (IndexRangeCache::kWays - 1)] = {start, count, low, high};
  ++counter;
  smallest = low;
  largest = high;
  return true;
}

BufferResource::BufferResource(Device8* device, irbridge::Bridge& bridge, uint32_t bytes,
                               uint32_t usage, uint32_t pool, uint32_t format, uint32_t fvf,
                               uint32_t type)
    : ResourceLifetime(device, nullptr, &bridge.registry(), pool == 0),
      bytes_(bytes),
      usage_(usage),
      pool_(pool),
      format_(format),
      fvf_(fvf),
      type_(type),
      bridge_(&bridge) {
  buffer_ = bridge.create_buffer(bytes);
  // Lock hands out pointers anywhere within bytes_, so a host store smaller than that is treated
  // as a failed allocation. The create functions turn the exception into E_OUTOFMEMORY.
  if (buffer_ == nullptr || buffer_->contents.size() < bytes) throw std::bad_alloc();
  // Vertex buffers keep a null cache, and lock and index_range use that null to tell the two kinds
  // apart.
  if (format != kFormatVertexData) index_ranges_ = std::make_unique<IndexRangeCache>();
  log_message(LogLevel::Debug,
              "Vulkan buffer create: id=%llu type=%lu bytes=%u usage=0x%lx pool=%lu format=%lu "
              "fvf=0x%lx",
              ull(id()), static_cast<unsigned long>(type), bytes,
              static_cast<unsigned long>(usage), static_cast<unsigned long>(pool),
              static_cast<unsigned long>(format), static_cast<unsigned long>(fvf));
}

BufferResource::~BufferResource() {
  // bridge_ is a plain pointer that is used here, so the bridge must outlive the buffers made from
  // it.
  bridge_->release_image_or_buffer(buffer_);
  log_message(LogLevel::Debug, "Vulkan buffer destroy: id=%llu", ull(id()));
}

void BufferResource::preload() const {
  log_message(LogLevel::Trace, "Vulkan buffer preload: id=%llu already resident", ull(id()));
}

HRESULT BufferResource::lock(UINT offset, UINT size, BYTE** data, DWORD flags) {
  TimedCall timed(*bridge_, kTimingBuffers);
  // Past this check the output is cleared first, so a refused lock leaves the caller with null
  // rather than an old pointer.
  if (data == nullptr) return D3DERR_INVALIDCALL;
  *data = nullptr;
  // An offset equal to the buffer size is refused even with size 0. The lock count is stopped at
  // its maximum, because wrapping to 0 would make a locked buffer look unlocked.
  if (offset >= bytes_ || size > bytes_ - offset || (flags & ~kBufferLockFlags) != 0 ||
      lock_count_ == std::numeric_limits<uint32_t>::max()) {
    log_message(LogLevel::Error,
                "Vulkan buffer lock rejected: id=%llu offset=%u bytes=%u flags=0x%lx locked=%u",
                ull(id()), offset, size, static_cast<unsigned long>(flags), lock_count_);
    return D3DERR_INVALIDCALL;
  }
  const uint32_t effective = effective_lock_flags(flags, usage_);
  const bool writes = (effective & D3DLOCK_READONLY) == 0;
  // Refused here rather than at unlock, so that a write lock, once granted, can still raise the
  // revision.
  if (writes && revision_ == std::numeric_limits<uint64_t>::max()) return D3DERR_INVALIDCALL;
  // A nested lock cannot discard what the open one handed out.
  const bool discard = lock_count_ == 0 && (effective & D3DLOCK_DISCARD) != 0;
  const bool no_overwrite = (effective & D3DLOCK_NOOVERWRITE) != 0;
  bridge_->record_buffer_lock(0, no_overwrite ? 1 : 0, discard ? 1 : 0, 0);
  // Size 0 means up to the end: offset 64 in a 256-byte buffer locks 192 bytes.
  const uint32_t length = size != 0 ? size : bytes_ - offset;
  // Stale ranges are dropped when the lock opens. None can be added back before the last unlock,
  // since index_range refuses a locked buffer.
  if (writes && index_ranges_ != nullptr) {
    const uint64_t index_size = index_size_of(format_);
    for (IndexRangeCache::Entry& entry : index_ranges_->entries) {
      if (entry.count == 0) continue;
      const uint64_t first = entry.start * index_size;
      const uint64_t end = (uint64_t{entry.start} + entry.count) * index_size;
      // Half-open ranges that merely touch do not overlap. With 16-bit indices, start 10 and count
      // 6 cover bytes 20 to 32, so a lock from byte 32 keeps the entry and one from 30 clears it.
      // A discard clears them regardless.
      if (discard || (first < uint64_t{offset} + length && offset < end)) entry = {};
    }
  }
  if (lock_count_ == 0) {
    lock_writes_ = writes;
    lock_offset_ = offset;
    lock_end_ = offset + length;
    lock_flags_ = effective & (D3DLOCK_DISCARD | D3DLOCK_NOOVERWRITE);
  } else {
    lock_writes_ = lock_writes_ || writes;
    // The union may include bytes no lock covered: 0 to 16 and 64 to 80 upload as 0 to 80. A
    // nested read-only lock widens it too.
    lock_offset_ = std::min(lock_offset_, offset);
    lock_end_ = std::max(lock_end_, offset + length);
    // The upload may skip ordering only when every lock promised it.
    if (!no_overwrite) lock_flags_ &= ~static_cast<uint32_t>(D3DLOCK_NOOVERWRITE);
  }
  ++lock_count_;
  *data = buffer_->contents.data() + offset;
  log_message(LogLevel::Trace,
              "Vulkan buffer lock: id=%llu offset=%u bytes=%u flags=0x%lx renamed=%d", ull(id()),
              offset, length, static_cast<unsigned long>(flags), 0);
  return S_OK;
}

HRESULT BufferResource::unlock() {
  TimedCall timed(*bridge_, kTimingBuffers);
  if (lock_count_ == 0) {
    log_message(LogLevel::Error, "Vulkan buffer unlock without lock: id=%llu", ull(id()));
    return D3DERR_INVALIDCALL;
  }
  // Inner unlocks just count down; the upload waits for the last, when no handed-out pointer is in
  // use.
  if (lock_count_ > 1) {
    --lock_count_;
    return S_OK;
  }
  if (lock_writes_) {
    // A failed upload keeps the lock: the game may unlock again.
    if (!bridge_->upload_buffer(buffer_, lock_offset_, lock_end_ - lock_offset_, lock_flags_)) {
      return D3DERR_INVALIDCALL;
    }
    // Raised after a successful upload only, so read-only locks leave the revision unchanged.
    ++revision_;
  }
  // The range and flags need no reset, because the next first lock overwrites them.
  lock_count_ = 0;
  lock_writes_ = false;
  log_message(LogLevel::Trace, "Vulkan buffer unlock: id=%llu revision=%llu", ull(id()),
              ull(revision_));
  return S_OK;
}

bool BufferResource::index_range(uint32_t start, uint32_t count, uint32_t& smallest,
                                 uint32_t& largest) {
  // While a lock is open the game may be changing the indices, so an answer could be wrong and
  // would stay in the cache.
  if (lock_count_ != 0 || index_ranges_ == nullptr || buffer_ == nullptr) return false;
  bool hit = false;
  if (!lookup_index_range(*index_ranges_, buffer_->contents.data(), bytes_,
                          index_size_of(format_), start, count, smallest, largest, hit)) {
    return false;
  }
  bridge_->record_index_range_lookup(hit, hit ? 0 : count);
  return true;
}

HRESULT create_vertex_buffer(Device8* device, irbridge::Bridge& bridge, uint32_t length,
                             uint32_t usage, uint32_t fvf, uint32_t pool,
                             IDirect3DVertexBuffer8** out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  *out = nullptr;
  if (!buffer_description_valid(length, usage, pool)) {
    log_message(LogLevel::Error, "Vulkan CreateVertexBuffer rejected: bytes=%u usage=0x%lx pool=%lu",
                length, static_cast<unsigned long>(usage), static_cast<unsigned long>(pool));
    return D3DERR_INVALIDCALL;
  }
  try {
    // The vertex data format marks this as a non-index buffer, so the constructor makes no range
    // cache.
    auto* buffer = new VertexBuffer(device, bridge, length, usage, pool, kFormatVertexData, fvf,
                                    D3DRTYPE_VERTEXBUFFER);
    *out = platform_interface(static_cast<VertexBuffer8*>(buffer));
    return S_OK;
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan CreateVertexBuffer allocation failed: bytes=%u", length);
    return E_OUTOFMEMORY;
  }
}

HRESULT create_index_buffer(Device8* device, irbridge::Bridge& bridge, uint32_t length,
                            uint32_t usage, uint32_t format, uint32_t pool,
                            IDirect3DIndexBuffer8** out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  *out = nullptr;
  const bool index_format = format == kFormatIndex16 || format == kFormatIndex32;
  // The format test comes before the remainder, because index_size_of would take an unknown format
  // as 16-bit. A length must hold whole indices: 6 bytes pass for 16-bit and fail for 32-bit.
  if (!buffer_description_valid(length, usage, pool) || !index_format ||
      length % index_size_of(format) != 0) {
    log_message(LogLevel::Error,
                "Vulkan CreateIndexBuffer rejected: bytes=%u usage=0x%lx pool=%lu format=%lu",
                length, static_cast<unsigned long>(usage), static_cast<unsigned long>(pool),
                static_cast<unsigned long>(format));
    return D3DERR_INVALIDCALL;
  }
  try {
    auto* buffer =
        new IndexBuffer(device, bridge, length, usage, pool, format, 0, D3DRTYPE_INDEXBUFFER);
    *out = platform_interface(static_cast<IndexBuffer8*>(buffer));
    return S_OK;
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan CreateIndexBuffer allocation failed: bytes=%u", length);
    return E_OUTOFMEMORY;
  }
}

namespace {

// Only buffers publish interfaces of these kinds.
BufferResource* find_buffer(const ResourceRegistry& registry, const Device8* device, const void* buffer,
                            InterfaceKind kind) {
  ResourceLifetime* found = registry.find_interface(buffer, kind);
  // The cast relies on the requested kind, so callers must pass a buffer kind. A buffer of another
  // device yields null, like an unknown pointer.
  return found != nullptr && found->device() == device ? static_cast<BufferResource*>(found) : nullptr;
}

}  // namespace

BufferResource* find_vertex_buffer(const ResourceRegistry& registry, const Device8* device,
                                   const IDirect3DVertexBuffer8* buffer) {
  return find_buffer(registry, device, buffer, InterfaceKind::VertexBuffer);
}

BufferResource* find_index_buffer(const ResourceRegistry& registry, const Device8* device,
                                  const IDirect3DIndexBuffer8* buffer) {
  return find_buffer(registry, device, buffer, InterfaceKind::IndexBuffer);
}

IDirect3DVertexBuffer8* vertex_buffer_interface(const BufferResource& buffer) {
  // The kind must be tested first: the address is untyped, and casting it to the other interface
  // would give a pointer with the wrong method table.
  if (buffer.interface_kind() != InterfaceKind::VertexBuffer) return nullptr;
  return static_cast<IDirect3DVertexBuffer8*>(const_cast<void*>(buffer.interface_address()));
}

IDirect3DIndexBuffer8* index_buffer_interface(const BufferResource& buffer) {
  if (buffer.interface_kind() != InterfaceKind::IndexBuffer) return nullptr;
  return static_cast<IDirect3DIndexBuffer8*>(const_cast<void*>(buffer.interface_address()));
}

}  // namespace vorla::vk
