// The lifetime base of the resources the Vulkan device hands out: summed
// public and internal counts, the owner's one reference, the registry of
// live resources, the shared QueryInterface and the identity interface.

#include "runtime/d3d8vk/resource_lifetime.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/interfaces/resource8.h"
#include "tests/d3d8vk/counting_device.h"

namespace vorla {
namespace {

using testing::CountingDevice;

// A vertex buffer that also answers the identity interface, so that one
// table shows both kinds of entry; it notes its destruction.
class TestBuffer final : public VertexBuffer8, public ResourceIdentity8, public ResourceLifetime {
 public:
  TestBuffer(CountingDevice& device, IUnknown* owner, ResourceRegistry* registry, int& destroyed)
      : ResourceLifetime(&device, owner, registry, true), destroyed_(destroyed) {
    publish_interface(static_cast<VertexBuffer8*>(this), InterfaceKind::VertexBuffer);
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    const InterfaceEntry accepted[] = {
        {&IID_IUnknown, static_cast<VertexBuffer8*>(this)},
        {&kIidDirect3DResource8, static_cast<VertexBuffer8*>(this)},
        {&kIidDirect3DVertexBuffer8, static_cast<VertexBuffer8*>(this)},
        {&kIidResourceIdentity8, static_cast<ResourceIdentity8*>(this)},
    };
    return query_interface(iid, out, accepted);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return add_public_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release_public_ref(); }
  HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice8** out) override { return get_device(out); }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, const void*, DWORD, DWORD) override {
    return refuse_private_data("buffer", id());
  }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, void*, DWORD*) override {
    return private_data_not_found();
  }
  HRESULT STDMETHODCALLTYPE FreePrivateData(REFGUID) override { return private_data_not_found(); }
  DWORD STDMETHODCALLTYPE SetPriority(DWORD) override { return 0; }
  DWORD STDMETHODCALLTYPE GetPriority() override { return 0; }
  void STDMETHODCALLTYPE PreLoad() override {}
  D3DRESOURCETYPE STDMETHODCALLTYPE GetType() override { return D3DRTYPE_VERTEXBUFFER; }
  HRESULT STDMETHODCALLTYPE Lock(UINT, UINT, BYTE**, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unlock() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDesc(D3DVERTEXBUFFER_DESC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_identity(ResourceIdentityRecord* out) override {
    if (out == nullptr) return E_POINTER;
    *out = {id(), 7};
    return S_OK;
  }

 private:
  ~TestBuffer() override { ++destroyed_; }
  int& destroyed_;
};

class ResourceLifetimeTest : public ::testing::Test {
 protected:
  TestBuffer* make(IUnknown* owner = nullptr) {
    return new TestBuffer(device_, owner, &registry_, destroyed_);
  }

  CountingDevice device_;
  ResourceRegistry registry_;
  int destroyed_ = 0;
};

TEST_F(ResourceLifetimeTest, PublicCountsHoldTheDeviceOnce) {
  TestBuffer* buffer = make();
  EXPECT_EQ(device_.references, 2u);
  EXPECT_EQ(buffer->AddRef(), 2u);
  EXPECT_EQ(buffer->Release(), 1u);
  EXPECT_EQ(device_.references, 2u);
  EXPECT_EQ(buffer->Release(), 0u);
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(device_.references, 1u);
}

TEST_F(ResourceLifetimeTest, InternalReferencesCountButNeverTouchTheOwner) {
  TestBuffer* buffer = make();
  buffer->add_internal_ref();
  // One public and one internal: AddRef answers the sum.
  EXPECT_EQ(buffer->AddRef(), 3u);
  EXPECT_EQ(buffer->Release(), 2u);
  // The game's last reference releases the owner exactly once and keeps the
  // object for its internal holder.
  EXPECT_EQ(buffer->Release(), 1u);
  EXPECT_EQ(destroyed_, 0);
  EXPECT_EQ(device_.references, 1u);
  // The game takes it back: the owner is referenced again.
  EXPECT_EQ(buffer->AddRef(), 2u);
  EXPECT_EQ(device_.references, 2u);
  EXPECT_EQ(buffer->Release(), 1u);
  EXPECT_EQ(device_.references, 1u);
  buffer->release_internal_ref();
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(device_.references, 1u);
  EXPECT_EQ(registry_.newest, nullptr);
}

TEST_F(ResourceLifetimeTest, AGivenOwnerIsHeldInsteadOfTheDevice) {
  CountingDevice owner;
  TestBuffer* buffer = make(&owner);
  EXPECT_EQ(owner.references, 2u);
  EXPECT_EQ(device_.references, 1u);
  IDirect3DDevice8* answered = nullptr;
  ASSERT_EQ(buffer->GetDevice(&answered), S_OK);
  EXPECT_EQ(answered, platform_interface(static_cast<Device8*>(&device_)));
  EXPECT_EQ(device_.references, 2u);
  answered->Release();
  EXPECT_EQ(buffer->GetDevice(nullptr), D3DERR_INVALIDCALL);
  buffer->Release();
  EXPECT_EQ(owner.references, 1u);
}

TEST_F(ResourceLifetimeTest, QueryInterfaceFollowsTheTable) {
  TestBuffer* buffer = make();
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(buffer->QueryInterface(kIidDirect3DTexture8, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(buffer->QueryInterface(kIidDirect3DVertexBuffer8, nullptr), E_POINTER);

  ASSERT_EQ(buffer->QueryInterface(kIidDirect3DResource8, &out), S_OK);
  EXPECT_EQ(out, static_cast<VertexBuffer8*>(buffer));
  EXPECT_EQ(buffer->public_refs(), 2);

  // The identity interface by its identifier.
  ASSERT_EQ(buffer->QueryInterface(kIidResourceIdentity8, &out), S_OK);
  auto* identity = static_cast<ResourceIdentity8*>(out);
  ResourceIdentityRecord record{};
  ASSERT_EQ(identity->get_identity(&record), S_OK);
  EXPECT_EQ(record.identity, buffer->id());
  EXPECT_EQ(record.revision, 7u);
  EXPECT_EQ(identity->get_identity(nullptr), E_POINTER);
  identity->Release();
  buffer->Release();
  buffer->Release();
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(ResourceLifetimeTest, PrivateDataSlotsAnswerAsTheDeviceDoes) {
  TestBuffer* buffer = make();
  DWORD size = 0;
  EXPECT_EQ(buffer->GetPrivateData(kIidDirect3DResource8, nullptr, &size), D3DERR_NOTFOUND);
  EXPECT_EQ(buffer->FreePrivateData(kIidDirect3DResource8), D3DERR_NOTFOUND);
  EXPECT_EQ(buffer->SetPrivateData(kIidDirect3DResource8, nullptr, 0, 0), D3DERR_INVALIDCALL);
  buffer->Release();
}

TEST_F(ResourceLifetimeTest, TheRegistrySeesEveryLiveResourceNewestFirst) {
  TestBuffer* first = make();
  TestBuffer* second = make();
  TestBuffer* third = make();
  EXPECT_GT(second->id(), first->id());
  EXPECT_GT(third->id(), second->id());
  EXPECT_EQ(registry_.newest, static_cast<ResourceLifetime*>(third));
  EXPECT_EQ(registry_.find(second->id()), static_cast<ResourceLifetime*>(second));

  // Unlinked from the middle, then from the head.
  const uint64_t second_id = second->id();
  second->Release();
  EXPECT_EQ(registry_.find(second_id), nullptr);
  EXPECT_EQ(third->older(), static_cast<ResourceLifetime*>(first));
  third->Release();
  EXPECT_EQ(registry_.newest, static_cast<ResourceLifetime*>(first));
  EXPECT_EQ(registry_.find(first->id()), static_cast<ResourceLifetime*>(first));
  first->Release();
  EXPECT_EQ(registry_.newest, nullptr);
}

// A pointer the program hands back is found by its value and the kind of
// interface it was handed out as, and only while its object lives.
TEST_F(ResourceLifetimeTest, TheRegistryFindsAnInterfaceByItsAddressAndKind) {
  std::vector<TestBuffer*> buffers;
  for (int i = 0; i < 64; ++i) buffers.push_back(make());
  for (TestBuffer* buffer : buffers) {
    const void* address = static_cast<VertexBuffer8*>(buffer);
    EXPECT_EQ(registry_.find_interface(address, InterfaceKind::VertexBuffer), static_cast<ResourceLifetime*>(buffer));
    EXPECT_EQ(registry_.find_interface(address, InterfaceKind::IndexBuffer), nullptr);
    // Its other interface is not what the program was handed.
    EXPECT_EQ(registry_.find_interface(static_cast<ResourceIdentity8*>(buffer), InterfaceKind::VertexBuffer), nullptr);
  }
  EXPECT_EQ(registry_.find_interface(nullptr, InterfaceKind::VertexBuffer), nullptr);
  // Released from the middle of the chains: the others stay found.
  const void* gone = static_cast<VertexBuffer8*>(buffers[20]);
  buffers[20]->Release();
  buffers.erase(buffers.begin() + 20);
  EXPECT_EQ(registry_.find_interface(gone, InterfaceKind::VertexBuffer), nullptr);
  for (TestBuffer* buffer : buffers) {
    EXPECT_EQ(registry_.find_interface(static_cast<VertexBuffer8*>(buffer), InterfaceKind::VertexBuffer),
              static_cast<ResourceLifetime*>(buffer));
    buffer->Release();
  }
  for (const auto* bucket : registry_.address_buckets) EXPECT_EQ(bucket, nullptr);
}

TEST_F(ResourceLifetimeTest, AResourceOutlivingItsRegistryIsDetachedFromIt) {
  auto registry = std::make_unique<ResourceRegistry>();
  TestBuffer* buffer = new TestBuffer(device_, nullptr, registry.get(), destroyed_);
  registry.reset();
  // Its destruction must not write into the registry that is gone.
  buffer->Release();
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(ResourceLifetimeTest, ResourcesSharingABucketAreFoundAndUnlinked) {
  // Identities kRegistryBucketCount apart share a bucket: make enough
  // resources that one pair does.
  std::vector<TestBuffer*> buffers;
  for (std::size_t i = 0; i <= kRegistryBucketCount; ++i) buffers.push_back(make());
  TestBuffer* front = buffers.front();
  TestBuffer* back = buffers.back();
  ASSERT_EQ(front->id() % kRegistryBucketCount, back->id() % kRegistryBucketCount);
  const uint64_t back_id = back->id();
  back->Release();
  buffers.pop_back();
  EXPECT_EQ(registry_.find(back_id), nullptr);
  EXPECT_EQ(registry_.find(front->id()), static_cast<ResourceLifetime*>(front));
  for (TestBuffer* buffer : buffers) buffer->Release();
  EXPECT_EQ(registry_.newest, nullptr);
  for (const auto* bucket : registry_.buckets) EXPECT_EQ(bucket, nullptr);
}

}  // namespace
}  // namespace vorla
