// Which game texture an artwork draw shows: identities of Vulkan and native
// textures, their failures, and the ring of registered names.

#include "runtime/artwork/pack/source_identity.h"

#include <gtest/gtest.h>

#include <d3d8.h>

#include <cstring>

#include "runtime/core/log_setup.h"
#include "runtime/interfaces/resource8.h"
#include "tests/d3d8vk/device/device_fixture.h"
#include "tests/support/scratch.h"
#include "tests/support/system_direct3d.h"
#include "tests/support/test_window.h"

namespace vorla::artwork {
namespace {

using vorla::testing::Com;
using vorla::testing::read_file;
using vorla::testing::ScratchFolder;
using vorla::testing::write_file;

// The slots of a resource that the identity never calls.
class ResourceSlots : public IDirect3DResource8 {
 public:
  // QueryInterface, AddRef, Release, SetPrivateData and GetPrivateData stay pure virtual here, so
  // each fake has to answer them itself.
  HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice8**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FreePrivateData(REFGUID) override { return E_NOTIMPL; }
  DWORD STDMETHODCALLTYPE SetPriority(DWORD) override { return 0; }
  DWORD STDMETHODCALLTYPE GetPriority() override { return 0; }
  void STDMETHODCALLTYPE PreLoad() override {}
  D3DRESOURCETYPE STDMETHODCALLTYPE GetType() override { return D3DRTYPE_TEXTURE; }
};

// A resource with the private identity interface, whose answers the test
// sets.
class FakeResource final : public ResourceSlots, public ResourceIdentity8 {
 public:
  // Takes effect only for kIidResourceIdentity8; other interface ids get E_NOINTERFACE whatever is
  // set here.
  HRESULT query_result = S_OK;
  bool null_interface = false;
  uint64_t number = 0;
  HRESULT identity_result = S_OK;

  // ResourceIdentity8 is a second base class, so the cast moves the pointer to that base. Passing
  // plain `this` as void* would hand the caller the vtable of IDirect3DResource8 instead.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid != kIidResourceIdentity8) return E_NOINTERFACE;
    if (FAILED(query_result)) return query_result;
    *out = null_interface ? nullptr : static_cast<ResourceIdentity8*>(this);
    return S_OK;
  }
  // The fakes are locals or vector elements, so the count is a constant and Release never destroys
  // anything.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // The record is filled even when the result is a failure. A caller that ignored the HRESULT
  // would therefore take over the number, which the "identity call fails" row would catch.
  HRESULT STDMETHODCALLTYPE get_identity(ResourceIdentityRecord* out) override {
    out->identity = number;
    out->revision = 7;
    return identity_result;
  }
  // Private data fails with E_FAIL, so the E_ACCESSDENIED expected for a refused query can only be
  // the query's own result.
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, const void*, DWORD, DWORD) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, void*, DWORD*) override { return E_FAIL; }
};

// A fake with only the private interface's answer.
FakeResource numbered(uint64_t number) {
  FakeResource resource;
  resource.number = number;
  return resource;
}

class SourceIdentityTest : public ::testing::Test {
 protected:
  // The ring is reached through free functions and outlives the fixture, so it is emptied before
  // and after each test. Level 3 lets the association lines into the log that the tests count.
  void SetUp() override {
    write_file(logs_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n");
    ASSERT_TRUE(configure_logging((logs_ / "VORLA.ini").wstring().c_str(),
                                  (logs_ / "VORLA.log").wstring().c_str(), logs_.path().wstring().c_str()));
    reset_artwork_identity_ring();
  }
  // The folder is a member and is destroyed only after TearDown, so logging is reconfigured while
  // the log's folder still exists.
  void TearDown() override {
    reset_artwork_identity_ring();
    configure_logging(nullptr, nullptr, nullptr);
  }
  std::string log() const { return read_file(logs_ / "VORLA.log"); }
  // Counts over the whole log file, so the number is a running total within a test and emptying
  // the ring does not lower it.
  size_t associations() const { return vk::testing::occurrences(log(), "Artwork native source associated"); }

  ScratchFolder logs_;
};

TEST_F(SourceIdentityTest, FailuresOfTheResourceGiveNoIdentity) {
  struct Row {
    const char* what;
    FakeResource resource;
    HRESULT expected;
  };
  // Here both calls succeed and only the number is 0, which stands for no identity and so must
  // become E_FAIL.
  FakeResource zero = numbered(0);
  FakeResource failing = numbered(5);
  failing.identity_result = E_OUTOFMEMORY;
  FakeResource null_interface = numbered(5);
  null_interface.null_interface = true;
  FakeResource refused = numbered(5);
  refused.query_result = E_ACCESSDENIED;
  const std::vector<Row> table = {
      {"identity 0", zero, E_FAIL},
      {"identity call fails", failing, E_OUTOFMEMORY},
      {"success with a null interface", null_interface, E_FAIL},
      {"query refused", refused, E_ACCESSDENIED},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    // The rows are const and the query takes a mutable resource, so each row works on a copy.
    FakeResource resource = row.resource;
    ArtworkResourceIdentity identity;
    // Preset to a non-zero number, so empty() below proves that a failure clears the output and
    // does not merely leave it alone.
    identity.number = 99;
    EXPECT_EQ(query_resource_identity(&resource, &identity), row.expected);
    EXPECT_TRUE(identity.empty());
  }
  ArtworkResourceIdentity identity;
  EXPECT_EQ(query_resource_identity(nullptr, &identity), E_INVALIDARG);
  FakeResource good = numbered(41);
  EXPECT_EQ(query_resource_identity(&good, nullptr), E_POINTER);
}

// A resource without the private interface whose private data answers a
// GUID of a given size.
class NativeFake final : public ResourceSlots {
 public:
  DWORD size_answer = 16;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, const void*, DWORD, DWORD) override { return S_OK; }
  // Fills as many bytes as the caller offers, then reports size_answer whatever was written, so
  // only the reported size can reveal a wrong answer. With all bytes equal, the expected GUID text
  // does not depend on the byte order of its fields.
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, void* data, DWORD* size) override {
    std::memset(data, 0x5A, *size);
    *size = size_answer;
    return S_OK;
  }
};

TEST_F(SourceIdentityTest, PrivateDataOfAnotherSizeIsRefused) {
  NativeFake resource;
  // A GUID has 16 bytes. With 15 reported the call still returns S_OK, so the query must check the
  // size as well as the result.
  resource.size_answer = 15;
  ArtworkResourceIdentity identity;
  EXPECT_EQ(query_resource_identity(&resource, &identity), E_FAIL);
  EXPECT_TRUE(identity.empty());
  resource.size_answer = 16;
  EXPECT_EQ(query_resource_identity(&resource, &identity), S_OK);
  EXPECT_EQ(identity.number, 0u);
  wchar_t text[kIdentityTextChars];
  EXPECT_STREQ(format_resource_identity(text, identity), L"{5A5A5A5A-5A5A-5A5A-5A5A-5A5A5A5A5A5A}");
}

TEST_F(SourceIdentityTest, IdentityTextIsTheNumberOrTheBracedGuid) {
  wchar_t text[kIdentityTextChars];
  ArtworkResourceIdentity identity;
  EXPECT_STREQ(format_resource_identity(text, identity), L"");
  // The largest 64-bit value takes 20 digits. The braced GUID is the longer form, with 38
  // characters and the terminator, so it sets the least size of the buffer.
  identity.number = 18446744073709551615ull;
  EXPECT_STREQ(format_resource_identity(text, identity), L"18446744073709551615");
  identity = ArtworkResourceIdentity{0, kArtworkIdentityPrivateDataTag};
  EXPECT_STREQ(format_resource_identity(text, identity), L"{57CD234E-19AF-49D8-A175-6E0B90F0C8D2}");
}

TEST_F(SourceIdentityTest, RegistrationRemembersAndReplacesNames) {
  FakeResource texture = numbered(41);
  // This name and the next have the same canonical form, data/textures/menu.dds. The second call
  // therefore changes nothing and logs nothing, and the count stays at 1.
  register_artwork_source_name(&texture, "x_as: TEXTURES\\Menu.DDS w/alpha");
  register_artwork_source_name(&texture, "data/textures/menu.dds");
  EXPECT_EQ(find_artwork_source_name({41, {}}), "data/textures/menu.dds");
  EXPECT_EQ(associations(), 1u);
  EXPECT_NE(log().find("Artwork native source associated: identity=41 source=data/textures/menu.dds"),
            std::string::npos)
      << log();

  // A different name for the same identity replaces the stored one and counts as a new
  // association, so the log now holds two.
  register_artwork_source_name(&texture, "data/comics/page1.dds");
  EXPECT_EQ(find_artwork_source_name({41, {}}), "data/comics/page1.dds");
  EXPECT_EQ(associations(), 2u);

  // Names without a canonical form and textures without identity are ignored.
  register_artwork_source_name(&texture, "data/a.png");
  FakeResource anonymous = numbered(0);
  register_artwork_source_name(&anonymous, "data/b.dds");
  EXPECT_EQ(find_artwork_source_name({41, {}}), "data/comics/page1.dds");
  EXPECT_EQ(find_artwork_source_name({}), "");
  EXPECT_EQ(associations(), 2u);
  // 0x80004005 is E_FAIL, the result that the failure table expects for identity 0.
  EXPECT_NE(log().find("Artwork resource lifetime identity unavailable: 0x80004005; native image retained"),
            std::string::npos);
}

TEST_F(SourceIdentityTest, RingOverwritesItsOldestSlotAndLogsOnly32Associations) {
  // All the fakes are created before the first is registered, so the vector no longer grows while
  // their addresses are in use.
  std::vector<FakeResource> textures;
  // One more than the 128 slots: identity 1 is overwritten while 2, the next oldest, remains.
  for (uint64_t i = 1; i <= 129; ++i) textures.push_back(numbered(i));
  for (uint64_t i = 1; i <= 129; ++i)
    register_artwork_source_name(&textures[i - 1], "data/t" + std::to_string(i) + ".dds");
  // The 129th took slot 0 from the first.
  EXPECT_EQ(find_artwork_source_name({1, {}}), "");
  EXPECT_EQ(find_artwork_source_name({2, {}}), "data/t2.dds");
  EXPECT_EQ(find_artwork_source_name({129, {}}), "data/t129.dds");
  EXPECT_EQ(associations(), 32u);

  // The reset forgets the names and also restarts the limit on logged associations. The file keeps
  // its earlier lines, so one more registration gives 32 + 1 = 33.
  reset_artwork_identity_ring();
  EXPECT_EQ(find_artwork_source_name({129, {}}), "");
  register_artwork_source_name(&textures[0], "data/t1.dds");
  EXPECT_EQ(associations(), 33u);
}

TEST_F(SourceIdentityTest, AssociationsAreLoggedOnlyAtDebugLevel) {
  // Replaces the level 3 that SetUp configured. The name must still be stored at level 2; only its
  // log line is dropped.
  write_file(logs_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=2\r\n");
  ASSERT_TRUE(configure_logging((logs_ / "VORLA.ini").wstring().c_str(),
                                (logs_ / "VORLA.log").wstring().c_str(), logs_.path().wstring().c_str()));
  FakeResource texture = numbered(3);
  register_artwork_source_name(&texture, "data/a.dds");
  EXPECT_EQ(find_artwork_source_name({3, {}}), "data/a.dds");
  EXPECT_EQ(associations(), 0u);
}

// The identity of a new texture of `device`, asked twice: the same both times.
ArtworkResourceIdentity stable_identity(IDirect3DDevice8* device) {
  IDirect3DTexture8* created = nullptr;
  EXPECT_EQ(device->CreateTexture(64, 64, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &created), D3D_OK);
  // ASSERT macros cannot be used in a function that returns a value, so a failed creation returns
  // an empty identity, which both callers then reject.
  if (created == nullptr) return {};
  Com<IDirect3DTexture8> texture(created);
  ArtworkResourceIdentity first;
  EXPECT_EQ(query_resource_identity(texture.get(), &first), S_OK);
  ArtworkResourceIdentity again;
  EXPECT_EQ(query_resource_identity(texture.get(), &again), S_OK);
  EXPECT_EQ(again, first);
  return first;
}

// The identities the two back ends give their textures.
class DeviceIdentityTest : public vk::testing::PrimitiveDeviceTest {};

TEST_F(DeviceIdentityTest, VulkanTextureAnswersItsNumber) {
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device));
  const ArtworkResourceIdentity identity = stable_identity(device.get());
  EXPECT_NE(identity.number, 0u);
  // Comparing with an identity built from the number alone shows that the GUID part stays empty.
  EXPECT_EQ(identity, (ArtworkResourceIdentity{identity.number, {}}));
}

TEST(NativeIdentity, NativeTextureKeepsOneGuidInItsPrivateData) {
  vorla::testing::SystemDirect3D system;
  ASSERT_NE(system.factory(), nullptr) << "the system Direct3D 8 is not available";
  vorla::testing::TestWindow window(L"artwork identity", 64, 64);
  Com<IDirect3DDevice8> device;
  const HRESULT created_device = system.create_device(window.get(), {64, 64}, device);
  ASSERT_EQ(created_device, D3D_OK) << "the system Direct3D 8 cannot create a device";
  const ArtworkResourceIdentity identity = stable_identity(device.get());
  // The reverse of the Vulkan case: the number is 0, so an identity that is not empty must come
  // from the GUID.
  EXPECT_EQ(identity.number, 0u);
  EXPECT_FALSE(identity.empty());
}

}  // namespace
}  // namespace vorla::artwork
