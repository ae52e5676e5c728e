// Standalone surfaces over the real bridge and IR session.

#include "runtime/d3d8vk/resources/standalone_surface.h"

#include "tests/d3d8vk/resources/resource_fixture.h"

namespace vorla::vk::testing {
namespace {

using StandaloneSurfaceTest = ResourceTest;
// The alias gives these tests a suite name of their own on the shared fixture. GoogleTest expands
// parameters when the program starts, so the instantiation may stand before the tests.
VORLA_RESOURCE_TEST_MODES(StandaloneSurfaceTest);

constexpr uint32_t kD16 = 80;

// Releases the surface at scope exit. A test that calls Release itself must set api to null
// afterwards, or the reference would be given back twice.
class SurfaceRef {
 public:
  ~SurfaceRef() {
    if (api != nullptr) api->Release();
  }
  IDirect3DSurface8* api = nullptr;
};

// The table pins the rules one by one: a lockable target cannot be multisampled, sample counts 1,
// 3 and 32 are refused, an image surface takes neither samples nor the lockable flag, a depth
// surface is not lockable, and the format must suit the kind. The two S_OK rows show that the
// checks do not refuse valid requests.
TEST_P(StandaloneSurfaceTest, DescriptionsAreCheckedBeforeAnythingIsMade) {
  struct Case {
    SurfaceKind kind;
    uint32_t format, samples;
    bool lockable;
    HRESULT expected;
  };
  const Case cases[] = {
      {SurfaceKind::RenderTarget, kA8R8G8B8, 4, true, D3DERR_INVALIDCALL},
      {SurfaceKind::RenderTarget, kA8R8G8B8, 3, false, D3DERR_INVALIDCALL},
      {SurfaceKind::RenderTarget, kA8R8G8B8, 1, false, D3DERR_INVALIDCALL},
      {SurfaceKind::RenderTarget, kA8R8G8B8, 32, false, D3DERR_INVALIDCALL},
      {SurfaceKind::Image, kA8R8G8B8, 2, false, D3DERR_INVALIDCALL},
      {SurfaceKind::Image, kA8R8G8B8, 0, true, D3DERR_INVALIDCALL},
      {SurfaceKind::DepthStencil, kD24S8, 0, true, D3DERR_INVALIDCALL},
      {SurfaceKind::DepthStencil, kA8R8G8B8, 0, false, D3DERR_INVALIDCALL},
      {SurfaceKind::RenderTarget, kD16, 0, false, D3DERR_INVALIDCALL},
      {SurfaceKind::Image, kDxt1, 0, false, D3DERR_INVALIDCALL},
      {SurfaceKind::RenderTarget, kX8R8G8B8, 0, true, S_OK},
      {SurfaceKind::DepthStencil, kD16, 2, false, S_OK},
  };
  for (const Case& c : cases) {
    // A fresh reference per case: a surface that is made is released before the next case, and a
    // refused one leaves null, which the destructor skips.
    SurfaceRef surface;
    EXPECT_EQ(create_standalone_surface(&device_, *bridge_, c.kind, 16, 16, c.format, c.samples,
                                        c.lockable, &surface.api),
              c.expected)
        << static_cast<int>(c.kind) << " format " << c.format << " samples " << c.samples;
  }
  SurfaceRef surface;
  // One row too many: 16384 × 1024 is the largest area the extent rule accepts at this width.
  EXPECT_EQ(create_standalone_surface(&device_, *bridge_, SurfaceKind::Image, 16384, 1025,
                                      kA8R8G8B8, 0, false, &surface.api),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(create_standalone_surface(nullptr, *bridge_, SurfaceKind::Image, 4, 4, kA8R8G8B8, 0,
                                      false, &surface.api),
            D3DERR_INVALIDCALL);
  // With no place to store the surface, the call must fail rather than write through null.
  EXPECT_EQ(create_standalone_surface(&device_, *bridge_, SurfaceKind::Image, 4, 4, kA8R8G8B8, 0,
                                      false, nullptr),
            D3DERR_INVALIDCALL);
}

TEST_P(StandaloneSurfaceTest, MultisampledTargetsReportTheImagesSampleCount) {
  for (uint32_t samples : {2u, 4u, 8u, 16u}) {
    // Clears the previous pass's records, so the single creation counted below belongs to this
    // sample count.
    forget_sent();
    SurfaceRef surface;
    ASSERT_EQ(create_standalone_surface(&device_, *bridge_, SurfaceKind::RenderTarget, 32, 16,
                                        kA8R8G8B8, samples, false, &surface.api),
              S_OK);
    const auto creations = sent<ir::CreateImage>();
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0].description.sample_count, samples);
    EXPECT_EQ(creations[0].description.usage, 0x1A);
    D3DSURFACE_DESC d{};
    ASSERT_EQ(surface.api->GetDesc(&d), S_OK);
    // The cast works because Direct3D numbers its multisample types by their sample count: 4
    // samples is type 4.
    EXPECT_EQ(d.MultiSampleType, static_cast<D3DMULTISAMPLE_TYPE>(samples));
    EXPECT_EQ(d.Usage, static_cast<DWORD>(D3DUSAGE_RENDERTARGET));
    EXPECT_EQ(d.Pool, D3DPOOL_DEFAULT);
    EXPECT_EQ(d.Width, 32u);
    EXPECT_EQ(d.Size, 0u);
  }
  SurfaceRef depth;
  forget_sent();
  ASSERT_EQ(create_standalone_surface(&device_, *bridge_, SurfaceKind::DepthStencil, 32, 16, kD24S8,
                                      0, false, &depth.api),
            S_OK);
  const auto creations = sent<ir::CreateImage>();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].description.usage, 0x04);
  EXPECT_EQ(creations[0].description.format, ir::ImageFormat::D24S8);
  D3DLOCKED_RECT locked{};
  EXPECT_EQ(depth.api->LockRect(&locked, nullptr, 0), D3DERR_INVALIDCALL);  // never lockable
}

// Follows an image surface through its locks. Its bytes live only in CPU memory, so the test ends
// by checking that no image was created.
TEST_P(StandaloneSurfaceTest, AnImageSurfaceIsItsCpuBytes) {
  SurfaceRef surface;
  ASSERT_EQ(create_standalone_surface(&device_, *bridge_, SurfaceKind::Image, 2, 3, kX8R8G8B8, 0,
                                      false, &surface.api),
            S_OK);
  D3DSURFACE_DESC d{};
  ASSERT_EQ(surface.api->GetDesc(&d), S_OK);
  EXPECT_EQ(d.Pool, D3DPOOL_SYSTEMMEM);
  // Three rows of two 4-byte texels: 3 * 8 = 24.
  EXPECT_EQ(d.Size, 24u);
  EXPECT_EQ(d.Format, static_cast<D3DFORMAT>(kX8R8G8B8));
  D3DLOCKED_RECT locked{};
  ASSERT_EQ(surface.api->LockRect(&locked, nullptr, 0), S_OK);
  EXPECT_EQ(locked.Pitch, 8);
  // Row 1 at pitch 8, then one 4-byte texel in: byte 12, the index read back after the unlock.
  static_cast<uint8_t*>(locked.pBits)[8 + 4] = 0x5A;
  SurfaceAccess* access = find_surface(bridge_->registry(), &device_, surface.api);
  ASSERT_NE(access, nullptr);
  EXPECT_TRUE(access->is_locked());
  // The CPU bytes are withheld while the caller may be writing them, and come back after
  // UnlockRect.
  EXPECT_EQ(access->cpu_level(), nullptr);  // locked
  EXPECT_EQ(surface.api->LockRect(&locked, nullptr, 0), D3DERR_INVALIDCALL);
  ASSERT_EQ(surface.api->UnlockRect(), S_OK);
  ASSERT_NE(access->cpu_level(), nullptr);
  EXPECT_EQ(access->cpu_level()->bytes[12], 0x5A);
  EXPECT_EQ(access->system_memory_level(), access->cpu_level());
  EXPECT_EQ(access->gpu_image().image, nullptr);
  EXPECT_EQ(access->container_lifetime(), nullptr);
  EXPECT_EQ(surface.api->UnlockRect(), D3DERR_INVALIDCALL);

  // The pointer starts at the rectangle's texel.
  uint8_t* const bytes = access->cpu_level()->bytes.data();
  // Right and bottom are exclusive, so this covers column 1 of rows 1 and 2 and starts at byte 8 +
  // 4 = 12. The base pointer was taken before the lock, since cpu_level() gives null during it.
  const RECT second_row{1, 1, 2, 3};
  ASSERT_EQ(surface.api->LockRect(&locked, &second_row, D3DLOCK_READONLY), S_OK);
  EXPECT_EQ(static_cast<uint8_t*>(locked.pBits), bytes + 8 + 4);
  ASSERT_EQ(surface.api->UnlockRect(), S_OK);

  // The right edge 3 lies beyond the width of 2, and the rectangle is refused rather than clipped.
  const RECT outside{0, 0, 3, 1};
  EXPECT_EQ(surface.api->LockRect(&locked, &outside, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(surface.api->LockRect(&locked, nullptr, D3DLOCK_DISCARD), D3DERR_INVALIDCALL);
  EXPECT_TRUE(sent<ir::CreateImage>().empty());
}

// The lock flags decide the traffic: both locks read the image back, but only the one without
// D3DLOCK_READONLY uploads at unlock.
TEST_P(StandaloneSurfaceTest, ALockableTargetIsReadBackAtLockAndUploadedAfterAWrite) {
  SurfaceRef surface;
  ASSERT_EQ(create_standalone_surface(&device_, *bridge_, SurfaceKind::RenderTarget, 4, 2,
                                      kA8R8G8B8, 0, true, &surface.api),
            S_OK);
  // Drops the operations of the creation, so the counts below cover the locks alone.
  forget_sent();
  D3DLOCKED_RECT locked{};
  ASSERT_EQ(surface.api->LockRect(&locked, nullptr, D3DLOCK_READONLY), S_OK);
  EXPECT_EQ(locked.Pitch, 16);
  // The recording back end answers with each byte's index.
  EXPECT_EQ(static_cast<uint8_t*>(locked.pBits)[17], 17);
  ASSERT_EQ(surface.api->UnlockRect(), S_OK);
  EXPECT_EQ(sent<ir::Readback>().size(), 1u);
  EXPECT_TRUE(sent<ir::UploadImage>().empty());

  const RECT texel{1, 1, 2, 2};
  ASSERT_EQ(surface.api->LockRect(&locked, &texel, 0), S_OK);
  // The rectangle starts at row 1, texel 1. At pitch 16 that is byte 20, and the recorder fills
  // each byte with its own index.
  EXPECT_EQ(static_cast<uint8_t*>(locked.pBits)[0], 16 + 4);
  ASSERT_EQ(surface.api->UnlockRect(), S_OK);
  // The records were not cleared in between, so this is the first lock's readback plus the
  // second's.
  EXPECT_EQ(sent<ir::Readback>().size(), 2u);
  // The upload follows from the writable lock itself: the test never changes a byte.
  ASSERT_EQ(uploaded_mips_.size(), 1u);
}

TEST_P(StandaloneSurfaceTest, ATargetThatIsNotLockableRefusesLocks) {
  SurfaceRef surface;
  ASSERT_EQ(create_standalone_surface(&device_, *bridge_, SurfaceKind::RenderTarget, 4, 4,
                                      kA8R8G8B8, 0, false, &surface.api),
            S_OK);
  D3DLOCKED_RECT locked{};
  // Must exist before the refused lock, so that it catches the line.
  ir::stream_testing::LogCapture log;
  EXPECT_EQ(surface.api->LockRect(&locked, nullptr, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(log.count("Vulkan surface lock rejected: id="), 1u);
  // A null rectangle is logged as the whole 4 × 4 surface.
  EXPECT_EQ(log.count("pool=0 flags=0x0 locked=0 rect=0,0,4,4"), 1u);
}

TEST_P(StandaloneSurfaceTest, TheContainerIsTheDeviceAndTheImageGoesWithTheSurface) {
  SurfaceRef surface;
  ASSERT_EQ(create_standalone_surface(&device_, *bridge_, SurfaceKind::RenderTarget, 4, 4,
                                      kA8R8G8B8, 0, false, &surface.api),
            S_OK);
  void* container = nullptr;
  ASSERT_EQ(surface.api->GetContainer(native::kIidDirect3DDevice8, &container), S_OK);
  // Compared as Device8*, because converting to a base class may change the address.
  EXPECT_EQ(container, static_cast<void*>(static_cast<Device8*>(&device_)));
  // GetContainer adds a reference for the caller, which has to be given back.
  static_cast<IUnknown*>(container)->Release();
  // Read before forget_sent drops the creation record; it ties the later release to this very
  // image.
  const uint64_t identity = sent<ir::CreateImage>().back().resource.identity;
  forget_sent();
  // This is the last reference, so the image's release must be sent now, and exactly once.
  surface.api->Release();
  surface.api = nullptr;
  const auto releases = sent<ir::ReleaseResource>();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].resource.identity, identity);
}

// Wrapping makes a surface over an image that already exists, so its description comes from that
// image: the 64 reported below is the width of color_.
TEST_P(StandaloneSurfaceTest, WrappingNeedsAnImageWithAnExtent) {
  SurfaceRef surface;
  // An empty reference has no image to take an extent from.
  EXPECT_EQ(wrap_attachment_surface(&device_, *bridge_, {}, kA8R8G8B8, D3DUSAGE_RENDERTARGET,
                                    &surface.api, false),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(wrap_attachment_surface(&device_, *bridge_, {color_, 3, 0}, kA8R8G8B8,
                                    D3DUSAGE_RENDERTARGET, &surface.api, false),
            D3DERR_INVALIDCALL);  // level beyond the image
  ASSERT_EQ(wrap_attachment_surface(&device_, *bridge_, {color_, 0, 0}, kX8R8G8B8,
                                    D3DUSAGE_RENDERTARGET, &surface.api, false),
            S_OK);
  D3DSURFACE_DESC d{};
  ASSERT_EQ(surface.api->GetDesc(&d), S_OK);
  EXPECT_EQ(d.Width, 64u);
  EXPECT_EQ(d.MultiSampleType, D3DMULTISAMPLE_NONE);
  // The device still holds the attachment: no release goes to the IR.
  forget_sent();
  surface.api->Release();
  surface.api = nullptr;
  EXPECT_TRUE(sent<ir::ReleaseResource>().empty());
}

}  // namespace
}  // namespace vorla::vk::testing
