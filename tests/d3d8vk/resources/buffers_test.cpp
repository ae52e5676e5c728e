// Vertex and index buffers over the real bridge and IR session.

#include "runtime/d3d8vk/resources/buffers.h"

#include "runtime/interfaces/resource8.h"

#include <cstring>

#include "tests/d3d8vk/resources/resource_fixture.h"

namespace vorla::vk::testing {
namespace {

using BufferTest = ResourceTest;
// The TEST_P cases run on the fixture's device_ and bridge_: a buffer is created, locked, perhaps
// written, and unlocked, and sent<T>() then shows which IR commands came out of it. forget_sent()
// drops what was recorded before, so a later count covers just the calls made after it.
// IndexRangeLookup at the end needs no device and drives an IndexRangeCache over plain memory.
VORLA_RESOURCE_TEST_MODES(BufferTest);

// The numeric values of D3DFMT_INDEX16 and D3DFMT_INDEX32. Their index sizes, two and four bytes,
// decide which buffer lengths CreationRules expects to be refused.
constexpr uint32_t kIndex16 = 101;
constexpr uint32_t kIndex32 = 102;
constexpr uint32_t kDynamic = D3DUSAGE_DYNAMIC;
constexpr uint32_t kWriteOnly = D3DUSAGE_WRITEONLY;

// Owns the one reference a create call hands back, so a test that leaves early through a failed
// ASSERT still releases its buffer. The pointer stays null when creation is refused, hence the
// check in the destructor.
template <typename Interface>
class BufferRef {
 public:
  ~BufferRef() {
    if (api != nullptr) api->Release();
  }
  Interface* api = nullptr;
};

TEST_P(BufferTest, CreationRules) {
  BufferRef<IDirect3DVertexBuffer8> vertices;
  BufferRef<IDirect3DIndexBuffer8> indices;
  EXPECT_EQ(create_vertex_buffer(&device_, *bridge_, 0, 0, 0, 0, &vertices.api), D3DERR_INVALIDCALL);
  // One byte more than 64 MiB (64 * 1024 * 1024 = 67108864).
  EXPECT_EQ(create_vertex_buffer(&device_, *bridge_, 67108865, 0, 0, 0, &vertices.api),
            D3DERR_INVALIDCALL);
  // Dynamic usage does not go with the managed pool (1); the same usage in the default pool is
  // accepted further down.
  EXPECT_EQ(create_vertex_buffer(&device_, *bridge_, 64, kDynamic, 0, 1, &vertices.api),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(create_vertex_buffer(&device_, *bridge_, 64, 0, 0, 3, &vertices.api),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(create_vertex_buffer(&device_, *bridge_, 64, D3DUSAGE_RENDERTARGET, 0, 0, &vertices.api),
            D3DERR_INVALIDCALL);
  // The length must be a whole number of indices: 6 bytes is one and a half 32-bit indices, and
  // the 7 bytes below are three and a half 16-bit ones. The format 100 between them is neither
  // index format.
  EXPECT_EQ(create_index_buffer(&device_, *bridge_, 6, 0, kIndex32, 0, &indices.api),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(create_index_buffer(&device_, *bridge_, 6, 0, 100, 0, &indices.api),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(create_index_buffer(&device_, *bridge_, 7, 0, kIndex16, 0, &indices.api),
            D3DERR_INVALIDCALL);
  // A refused creation must leave the out pointer null, or BufferRef would release something it
  // never received.
  EXPECT_EQ(indices.api, nullptr);
  EXPECT_EQ(create_vertex_buffer(&device_, *bridge_, 64, 0, 0, 0, nullptr), D3DERR_INVALIDCALL);

  forget_sent();
  ASSERT_EQ(create_vertex_buffer(&device_, *bridge_, 96, kWriteOnly | kDynamic, 0x142, 0,
                                 &vertices.api),
            S_OK);
  // The buffer's creation command goes out during the create call itself, without waiting for a
  // first lock or draw.
  const auto creations = sent<ir::CreateBuffer>();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].byte_size, 96u);
  D3DVERTEXBUFFER_DESC vd{};
  ASSERT_EQ(vertices.api->GetDesc(&vd), S_OK);
  EXPECT_EQ(vd.Format, D3DFMT_VERTEXDATA);
  EXPECT_EQ(vd.Type, D3DRTYPE_VERTEXBUFFER);
  EXPECT_EQ(vd.Usage, kWriteOnly | kDynamic);
  EXPECT_EQ(vd.Pool, D3DPOOL_DEFAULT);
  EXPECT_EQ(vd.Size, 96u);
  EXPECT_EQ(vd.FVF, 0x142u);
  EXPECT_EQ(vertices.api->GetDesc(nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(vertices.api->GetType(), D3DRTYPE_VERTEXBUFFER);

  ASSERT_EQ(create_index_buffer(&device_, *bridge_, 8, 0, kIndex32, 2, &indices.api), S_OK);
  D3DINDEXBUFFER_DESC id{};
  ASSERT_EQ(indices.api->GetDesc(&id), S_OK);
  EXPECT_EQ(id.Format, D3DFMT_INDEX32);
  EXPECT_EQ(id.Type, D3DRTYPE_INDEXBUFFER);
  EXPECT_EQ(id.Pool, D3DPOOL_SYSTEMMEM);
  // The count starts at the single reference from creation, so AddRef answers 2 and Release goes
  // back to 1.
  EXPECT_EQ(indices.api->AddRef(), 2u);
  EXPECT_EQ(indices.api->Release(), 1u);
  void* out = nullptr;
  EXPECT_EQ(indices.api->QueryInterface(kIidDirect3DVertexBuffer8, &out), E_NOINTERFACE);
  // A successful QueryInterface adds a reference of its own. It is dropped through out below,
  // which leaves BufferRef's release as the last one.
  ASSERT_EQ(indices.api->QueryInterface(kIidDirect3DIndexBuffer8, &out), S_OK);
  static_cast<IUnknown*>(out)->Release();
}

TEST_P(BufferTest, LockRangesAndFlagRules) {
  BufferRef<IDirect3DVertexBuffer8> plain;
  BufferRef<IDirect3DVertexBuffer8> dynamic;
  BufferRef<IDirect3DVertexBuffer8> write_only;
  ASSERT_EQ(create_vertex_buffer(&device_, *bridge_, 1000, 0, 0, 1, &plain.api), S_OK);
  ASSERT_EQ(create_vertex_buffer(&device_, *bridge_, 1000, kDynamic, 0, 0, &dynamic.api), S_OK);
  ASSERT_EQ(create_vertex_buffer(&device_, *bridge_, 1000, kWriteOnly, 0, 0, &write_only.api), S_OK);
  struct Case {
    IDirect3DVertexBuffer8* buffer;
    UINT offset, size;
    DWORD flags;
    HRESULT expected;
  };
  // Size 0 means up to the end, so {0, 0} covers all 1000 bytes. Offset 999 with size 1 is the
  // last valid byte. Offset 1000 is refused even with size 0, and 10 + 991 = 1001 is one byte too
  // far. The final row passes a bit that is none of the lock flags, and unlike a flag that merely
  // does not apply, it is refused.
  const Case cases[] = {
      {plain.api, 0, 0, 0, S_OK},
      {plain.api, 999, 1, 0, S_OK},
      {plain.api, 1000, 0, 0, D3DERR_INVALIDCALL},
      {plain.api, 10, 991, 0, D3DERR_INVALIDCALL},
      // Direct3D 8 takes these flags on any buffer and ignores what does
      // not apply to it.
      {plain.api, 0, 0, D3DLOCK_NOOVERWRITE, S_OK},
      {plain.api, 0, 0, D3DLOCK_DISCARD, S_OK},
      {plain.api, 0, 0, D3DLOCK_NO_DIRTY_UPDATE, S_OK},
      {plain.api, 0, 0, D3DLOCK_READONLY | D3DLOCK_NOSYSLOCK, S_OK},
      {dynamic.api, 0, 0, D3DLOCK_NOOVERWRITE, S_OK},
      {dynamic.api, 0, 0, D3DLOCK_DISCARD, S_OK},
      {dynamic.api, 0, 0, D3DLOCK_DISCARD | D3DLOCK_NOOVERWRITE, S_OK},
      {dynamic.api, 0, 0, D3DLOCK_READONLY | D3DLOCK_DISCARD, S_OK},
      {write_only.api, 0, 0, D3DLOCK_READONLY, S_OK},
      {write_only.api, 0, 0, 0, S_OK},
      {plain.api, 0, 0, 0x4, D3DERR_INVALIDCALL},
  };
  for (const Case& c : cases) {
    // Starts as a non-null dummy, so the null check in the refusal branch proves that a failed
    // Lock clears the pointer.
    BYTE* data = reinterpret_cast<BYTE*>(1);
    EXPECT_EQ(c.buffer->Lock(c.offset, c.size, &data, c.flags), c.expected)
        << c.offset << "+" << c.size << " flags " << c.flags;
    if (c.expected == S_OK) {
      EXPECT_NE(data, nullptr);
      // Locks nest, so each one is closed before the next case; otherwise the buffer would stay
      // locked through the rest of the table.
      EXPECT_EQ(c.buffer->Unlock(), S_OK);
    } else {
      EXPECT_EQ(data, nullptr);
    }
  }
}

TEST_P(BufferTest, UnlockSendsTheLockedRangeWithThePolicyOfItsFlags) {
  BufferRef<IDirect3DVertexBuffer8> buffer;
  ASSERT_EQ(create_vertex_buffer(&device_, *bridge_, 1000, kDynamic, 0, 0, &buffer.api), S_OK);
  // Finds the resource behind the interface pointer, because revision() and the stored contents
  // are not reachable through the Direct3D interface.
  BufferResource* object = find_vertex_buffer(bridge_->registry(), &device_, buffer.api);
  ASSERT_NE(object, nullptr);
  struct Case {
    UINT offset, size;
    DWORD flags;
    uint64_t sent_offset;
    uint32_t sent_bytes;
    uint8_t policy;
  };
  // The last column is the write policy: 0 for a plain lock, 1 for discard, 2 for no-overwrite.
  // When both hints are given, discard wins. Size 0 at offset 100 sends the remaining 1000 - 100 =
  // 900 bytes.
  const Case cases[] = {
      {0, 0, 0, 0, 1000, 0},
      {100, 0, D3DLOCK_DISCARD, 100, 900, 1},
      {40, 8, D3DLOCK_NOOVERWRITE, 40, 8, 2},
      {40, 8, D3DLOCK_DISCARD | D3DLOCK_NOOVERWRITE, 40, 8, 1},
  };
  for (const Case& c : cases) {
    forget_sent();
    const uint64_t revision = object->revision();
    BYTE* data = nullptr;
    ASSERT_EQ(buffer.api->Lock(c.offset, c.size, &data, c.flags), S_OK);
    // Lock hands out a pointer straight into the stored contents, so the program's writes land
    // there without a further copy.
    EXPECT_EQ(data, object->buffer()->contents.data() + c.offset);
    data[0] = 0xA5;
    // The upload follows the locked range, not the bytes that changed: one byte is written here,
    // yet the full range is sent. The static buffer test below gets its upload without writing at
    // all.
    ASSERT_EQ(buffer.api->Unlock(), S_OK);
    const auto uploads = sent<ir::UploadBuffer>();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].offset, c.sent_offset);
    EXPECT_EQ(uploads[0].byte_count, c.sent_bytes);
    EXPECT_EQ(uploads[0].write_policy, c.policy);
    EXPECT_EQ(object->revision(), revision + 1);
  }
  const irbridge::BufferStatistics& statistics = bridge_->buffer_statistics();
  // The counters run over the four cases: the second and fourth are discards, the third is the one
  // no-overwrite lock. The lock with both flags is counted as a discard only.
  EXPECT_EQ(statistics.discard_locks, 2u);
  EXPECT_EQ(statistics.no_overwrite_locks, 1u);
  EXPECT_EQ(statistics.rename_locks, 0u);

  // A read-only lock writes nothing.
  forget_sent();
  const uint64_t revision = object->revision();
  BYTE* data = nullptr;
  ASSERT_EQ(buffer.api->Lock(0, 4, &data, D3DLOCK_READONLY), S_OK);
  ASSERT_EQ(buffer.api->Unlock(), S_OK);
  EXPECT_TRUE(sent<ir::UploadBuffer>().empty());
  EXPECT_EQ(object->revision(), revision);
}

// On a static buffer the hints mean nothing: the upload keeps its order.
TEST_P(BufferTest, AStaticBufferIgnoresDiscardAndNoOverwrite) {
  BufferRef<IDirect3DVertexBuffer8> buffer;
  ASSERT_EQ(create_vertex_buffer(&device_, *bridge_, 64, 0, 0, 1, &buffer.api), S_OK);
  // Each hint is tried alone. Both uploads must carry policy 0, the value of a lock without flags,
  // and still cover just the locked bytes from 8 on.
  for (DWORD flags : {DWORD{D3DLOCK_DISCARD}, DWORD{D3DLOCK_NOOVERWRITE}}) {
    forget_sent();
    BYTE* data = nullptr;
    ASSERT_EQ(buffer.api->Lock(8, 8, &data, flags), S_OK);
    ASSERT_EQ(buffer.api->Unlock(), S_OK);
    const auto uploads = sent<ir::UploadBuffer>();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].offset, 8u);
    EXPECT_EQ(uploads[0].write_policy, 0) << flags;
  }
}

// Locks nest: the last Unlock sends the union of the locked ranges once,
// and only what every lock promised decides the policy.
TEST_P(BufferTest, NestedLocksSendTheirUnionWhenTheLastOneCloses) {
  BufferRef<IDirect3DVertexBuffer8> buffer;
  ASSERT_EQ(create_vertex_buffer(&device_, *bridge_, 1000, kDynamic, 0, 0, &buffer.api), S_OK);
  BufferResource* object = find_vertex_buffer(bridge_->registry(), &device_, buffer.api);
  ASSERT_NE(object, nullptr);
  forget_sent();
  BYTE* first = nullptr;
  BYTE* second = nullptr;
  // The ranges are 100 to 110 and 40 to 60, so the union runs from 40 to 110: 70 bytes, including
  // the gap from 60 to 100 that neither lock covered. Only the first lock promises no-overwrite,
  // so the policy falls back to 0.
  ASSERT_EQ(buffer.api->Lock(100, 10, &first, D3DLOCK_NOOVERWRITE), S_OK);
  ASSERT_EQ(buffer.api->Lock(40, 20, &second, 0), S_OK);
  EXPECT_EQ(first, object->buffer()->contents.data() + 100);
  EXPECT_EQ(second, object->buffer()->contents.data() + 40);
  // Closes one of two locks. The buffer still counts as locked and nothing may be sent yet, since
  // the program can still write through the other pointer.
  ASSERT_EQ(buffer.api->Unlock(), S_OK);
  EXPECT_TRUE(object->locked());
  EXPECT_TRUE(sent<ir::UploadBuffer>().empty());
  ASSERT_EQ(buffer.api->Unlock(), S_OK);
  EXPECT_FALSE(object->locked());
  const auto uploads = sent<ir::UploadBuffer>();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].offset, 40u);
  EXPECT_EQ(uploads[0].byte_count, 70u);
  EXPECT_EQ(uploads[0].write_policy, 0);

  ir::stream_testing::LogCapture log;
  // Both locks are closed by now, so a third Unlock has no partner: it is refused and leaves one
  // log line.
  EXPECT_EQ(buffer.api->Unlock(), D3DERR_INVALIDCALL);
  EXPECT_EQ(log.count("Vulkan buffer unlock without lock: id="), 1u);
}

TEST_P(BufferTest, IndexRangesAreCachedUntilAWriteOverlapsThem) {
  BufferRef<IDirect3DIndexBuffer8> buffer;
  ASSERT_EQ(create_index_buffer(&device_, *bridge_, 8, 0, kIndex16, 1, &buffer.api), S_OK);
  BufferResource* object = find_index_buffer(bridge_->registry(), &device_, buffer.api);
  ASSERT_NE(object, nullptr);
  const uint16_t indices[] = {7, 2, 9, 4};
  BYTE* data = nullptr;
  ASSERT_EQ(buffer.api->Lock(0, 0, &data, 0), S_OK);
  std::memcpy(data, indices, sizeof indices);
  uint32_t smallest = 0;
  uint32_t largest = 0;
  EXPECT_FALSE(object->index_range(0, 3, smallest, largest));  // locked
  ASSERT_EQ(buffer.api->Unlock(), S_OK);

  // A reference, not a copy: the counts checked below move with each later lookup.
  const irbridge::BufferStatistics& statistics = bridge_->buffer_statistics();
  ASSERT_TRUE(object->index_range(0, 3, smallest, largest));
  EXPECT_EQ(smallest, 2u);
  EXPECT_EQ(largest, 9u);
  // The lookup refused while the buffer was locked was not counted, so this is the first miss. It
  // scanned the three indices 7, 2 and 9.
  EXPECT_EQ(statistics.index_range_misses, 1u);
  EXPECT_EQ(statistics.indices_scanned, 3u);
  ASSERT_TRUE(object->index_range(0, 3, smallest, largest));
  EXPECT_EQ(statistics.index_range_hits, 1u);

  // A write far from the range keeps it; one over it empties it.
  ASSERT_EQ(buffer.api->Lock(6, 2, &data, 0), S_OK);
  ASSERT_EQ(buffer.api->Unlock(), S_OK);
  ASSERT_TRUE(object->index_range(0, 3, smallest, largest));
  EXPECT_EQ(statistics.index_range_hits, 2u);
  // Bytes 0 to 2 hold the first index. Setting its low byte turns 7 into 1, so a fresh scan of 1,
  // 2 and 9 must answer 1, where a stale entry would still say 2.
  ASSERT_EQ(buffer.api->Lock(0, 2, &data, 0), S_OK);
  data[0] = 1;
  ASSERT_EQ(buffer.api->Unlock(), S_OK);
  ASSERT_TRUE(object->index_range(0, 3, smallest, largest));
  EXPECT_EQ(statistics.index_range_misses, 2u);
  EXPECT_EQ(smallest, 1u);

  EXPECT_FALSE(object->index_range(2, 3, smallest, largest));  // past the end
  EXPECT_FALSE(object->index_range(0, 0, smallest, largest));

  // A vertex buffer holds no indices, so it refuses the query even for a range that lies within
  // its bytes.
  BufferRef<IDirect3DVertexBuffer8> vertices;
  ASSERT_EQ(create_vertex_buffer(&device_, *bridge_, 8, 0, 0, 0, &vertices.api), S_OK);
  EXPECT_FALSE(find_vertex_buffer(bridge_->registry(), &device_, vertices.api)
                   ->index_range(0, 1, smallest, largest));
}

TEST(IndexRangeLookup, ThirtyTwoBitIndicesAndReplacementWithinABucket) {
  IndexRangeCache cache;
  const uint32_t indices[] = {70000, 5, 123456, 8};
  const auto* bytes = reinterpret_cast<const uint8_t*>(indices);
  uint32_t smallest = 0;
  uint32_t largest = 0;
  // Starts as true, so the first lookup has to write false itself.
  bool hit = true;
  // 16 bytes of four-byte indices, starting at index 1 for three: 5, 123456 and 8. The 70000 in
  // front is left out, and the largest value would not fit in 16 bits.
  ASSERT_TRUE(lookup_index_range(cache, bytes, 16, 4, 1, 3, smallest, largest, hit));
  EXPECT_FALSE(hit);
  EXPECT_EQ(smallest, 5u);
  EXPECT_EQ(largest, 123456u);
  // Refused in turn: an index size of 3, a range that starts right at the end, and a start already
  // past it.
  EXPECT_FALSE(lookup_index_range(cache, bytes, 16, 3, 0, 1, smallest, largest, hit));
  EXPECT_FALSE(lookup_index_range(cache, bytes, 16, 4, 4, 1, smallest, largest, hit));
  EXPECT_FALSE(lookup_index_range(cache, bytes, 16, 4, 5, 1, smallest, largest, hit));

  // Ranges whose hash lands in one bucket replace its four entries in turn.
  std::vector<uint8_t> many(4096, 0);
  // Has to match the hash inside lookup_index_range. If the two differ, the starts may spread over
  // several buckets, and the first one might never be pushed out.
  const auto bucket_of = [](uint32_t start, uint32_t count) {
    const uint32_t h = (count * 0x85EBCA6Bu) ^ (start * 0x9E3779B9u);
    return (h ^ (h >> 16)) & 31;
  };
  std::vector<uint32_t> starts;
  // Collects five starts, one more than a bucket holds. The first is 0, which trivially matches
  // its own bucket.
  for (uint32_t start = 0; starts.size() < 5; ++start) {
    if (bucket_of(start, 1) == bucket_of(0, 1)) starts.push_back(start);
  }
  for (uint32_t start : starts) {
    ASSERT_TRUE(lookup_index_range(cache, many.data(), 4096, 2, start, 1, smallest, largest, hit));
    EXPECT_FALSE(hit);
  }
  ASSERT_TRUE(lookup_index_range(cache, many.data(), 4096, 2, starts[4], 1, smallest, largest, hit));
  EXPECT_TRUE(hit);
  ASSERT_TRUE(lookup_index_range(cache, many.data(), 4096, 2, starts[0], 1, smallest, largest, hit));
  EXPECT_FALSE(hit);  // the fifth took the first one's place
}

}  // namespace
}  // namespace vorla::vk::testing
