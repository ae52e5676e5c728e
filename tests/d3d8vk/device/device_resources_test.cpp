// The device's resource creation and copy slots, through the game's
// interface on the machine's Vulkan driver: what they create answers to the
// game, and the copies carry the bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/interfaces/interface_ids.h"
#include "runtime/interfaces/device_front.h"
#include "tests/d3d8vk/counting_device.h"
#include "tests/d3d8vk/device/device_fixture.h"

namespace vorla::vk {
namespace {

using testing::Com;
using testing::occurrences;
using testing::PrimitiveDeviceTest;

// Checks resource creation, description, locking, copying and ownership on a small windowed
// Direct3D 8 device by comparing its answers with what was asked for. The two copy tests share one
// round trip: fill writes a pattern coded by coordinates through a lock, the device copies it, and
// read takes single texels out of a second lock. The fixture's SetUp has to make the device first,
// because the creation helpers call straight into it. Refusals are judged by their result code
// and, for some calls, by the line they leave in the log.
constexpr char kUpdateRefused[] = "Vulkan UpdateTexture rejected: missing, foreign or unsupported texture type";

// Packs x into bits 16 to 23 and y into bits 8 to 15, so the value names its own position while
// both stay below 256: texel(2, 3) is 0xFF02035A. The fixed alpha keeps it from ever being 0,
// which lets a cleared texel be told from a copied one.
uint32_t texel(uint32_t x, uint32_t y) { return 0xFF000000u | (x << 16) | (y << 8) | 0x5Au; }

// Writes texel(x, y) into every texel of a locked 32-bit rectangle.
void fill(const D3DLOCKED_RECT& locked, uint32_t width, uint32_t height) {
  for (uint32_t y = 0; y < height; ++y) {
    // Pitch counts bytes from one row to the next and may exceed width * 4, so the row start is
    // worked out on a byte pointer before the cast to texels.
    auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.pBits) + std::size_t{y} * locked.Pitch);
    for (uint32_t x = 0; x < width; ++x) row[x] = texel(x, y);
  }
}

// The surface must still be locked, and x and y must lie inside the locked rectangle, since
// nothing here checks them. The factor 4 is the size of one 32-bit texel, added to the byte offset
// of the row.
uint32_t read(const D3DLOCKED_RECT& locked, uint32_t x, uint32_t y) {
  uint32_t value = 0;
  std::memcpy(&value, static_cast<const uint8_t*>(locked.pBits) + std::size_t{y} * locked.Pitch + x * 4u, 4);
  return value;
}

class DeviceResourcesTest : public PrimitiveDeviceTest {
 protected:
  void SetUp() override {
    // A fatal assertion leaves only the function it stands in. The wrapper ends this SetUp as
    // well, so no device is created on a base fixture that failed to start.
    ASSERT_NO_FATAL_FAILURE(PrimitiveDeviceTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(create_windowed(device, 16, 16));
  }

  // Makes a square texture with a single level. The check is an EXPECT because gtest's ASSERT
  // macros need a function returning void; after a failure the holder wraps whatever the call left
  // in the pointer, which starts as null, so callers test it.
  Com<IDirect3DTexture8> texture(UINT size, DWORD usage, D3DPOOL pool) {
    IDirect3DTexture8* created = nullptr;
    EXPECT_EQ(device->CreateTexture(size, size, 1, usage, D3DFMT_A8R8G8B8, pool, &created), D3D_OK) << log();
    return Com<IDirect3DTexture8>(created);
  }
  Com<IDirect3DSurface8> image_surface(UINT size, D3DFORMAT format) {
    IDirect3DSurface8* created = nullptr;
    EXPECT_EQ(device->CreateImageSurface(size, size, format, &created), D3D_OK) << log();
    return Com<IDirect3DSurface8>(created);
  }

  // As a member of the derived class it is released before the members of the base fixture are
  // destroyed.
  Com<IDirect3DDevice8> device;
};

// The game's way of filling a texture: lock a system-memory texture, write
// it, and bring a default-pool texture up to date from it.
TEST_F(DeviceResourcesTest, ATextureFilledThroughItsLockReachesADefaultPoolTextureByUpdateTexture) {
  const Com<IDirect3DTexture8> source = texture(4, 0, D3DPOOL_SYSTEMMEM);
  // Direct3D 8 lets a default-pool texture be locked only when it has dynamic usage, and the test
  // reads the result through such a lock.
  const Com<IDirect3DTexture8> target = texture(4, D3DUSAGE_DYNAMIC, D3DPOOL_DEFAULT);
  ASSERT_TRUE(source && target);
  D3DSURFACE_DESC desc{};
  ASSERT_EQ(source->GetLevelDesc(0, &desc), D3D_OK);
  EXPECT_EQ(desc.Format, D3DFMT_A8R8G8B8);
  EXPECT_EQ(desc.Pool, D3DPOOL_SYSTEMMEM);
  EXPECT_EQ(desc.Width, 4u);

  D3DLOCKED_RECT locked{};
  ASSERT_EQ(source->LockRect(0, &locked, nullptr, 0), D3D_OK);
  fill(locked, 4, 4);
  // The source has to be unlocked before the device may copy from it.
  ASSERT_EQ(source->UnlockRect(0), D3D_OK);
  ASSERT_EQ(device->UpdateTexture(source.get(), target.get()), D3D_OK) << log();

  ASSERT_EQ(target->LockRect(0, &locked, nullptr, D3DLOCK_READONLY), D3D_OK) << log();
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(read(locked, x, y), texel(x, y)) << x << "," << y;
  }
  ASSERT_EQ(target->UnlockRect(0), D3D_OK);
}

TEST_F(DeviceResourcesTest, UpdateTextureRefusesWhatIsNotOneOfItsTextures) {
  const Com<IDirect3DTexture8> texture4 = texture(4, 0, D3DPOOL_SYSTEMMEM);
  IDirect3DVertexBuffer8* buffer = nullptr;
  ASSERT_EQ(device->CreateVertexBuffer(64, 0, 0, D3DPOOL_SYSTEMMEM, &buffer), D3D_OK) << log();
  const Com<IDirect3DVertexBuffer8> vertices(buffer);
  // A buffer handed in as a texture is a resource of this device, but no
  // texture.
  auto* not_a_texture = reinterpret_cast<IDirect3DBaseTexture8*>(vertices.get());
  // Each case pairs one null or wrongly typed argument with a real texture, so the source and the
  // target check are both reached.
  const struct {
    const char* name;
    IDirect3DBaseTexture8* source;
    IDirect3DBaseTexture8* target;
  } cases[] = {
      {"no source", nullptr, texture4.get()},
      {"no target", texture4.get(), nullptr},
      {"buffer source", not_a_texture, texture4.get()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device->UpdateTexture(c.source, c.target), D3DERR_INVALIDCALL) << c.name;
  }
  // The log folds a line repeated at once, so the three refusals may show
  // as one line.
  EXPECT_GE(occurrences(log(), kUpdateRefused), 1u) << log();
}

TEST_F(DeviceResourcesTest, CopyRectsCopiesARectangleBetweenImageSurfaces) {
  const Com<IDirect3DSurface8> source = image_surface(8, D3DFMT_A8R8G8B8);
  const Com<IDirect3DSurface8> target = image_surface(8, D3DFMT_A8R8G8B8);
  // Same size as the source and also 32 bits per texel, so the refusal near the end of the test
  // comes from the format alone.
  const Com<IDirect3DSurface8> other_format = image_surface(8, D3DFMT_X8R8G8B8);
  ASSERT_TRUE(source && target && other_format);
  D3DLOCKED_RECT locked{};
  ASSERT_EQ(source->LockRect(&locked, nullptr, 0), D3D_OK);
  fill(locked, 8, 8);
  ASSERT_EQ(source->UnlockRect(), D3D_OK);
  ASSERT_EQ(target->LockRect(&locked, nullptr, 0), D3D_OK);
  // Clearing the target first makes every texel outside the copied rectangle read as 0, a value
  // texel never returns. A copy that spills over its edges therefore shows.
  std::memset(locked.pBits, 0, std::size_t{8} * locked.Pitch);
  ASSERT_EQ(target->UnlockRect(), D3D_OK);

  // The right and bottom edges are exclusive, so this is 4 texels wide and 2 high. Placed at (1,
  // 0) it covers columns 1 to 4 of rows 0 and 1.
  const RECT rect{2, 3, 6, 5};
  const POINT to{1, 0};
  ASSERT_EQ(device->CopyRects(source.get(), &rect, 1, target.get(), &to), D3D_OK) << log();
  ASSERT_EQ(target->LockRect(&locked, nullptr, D3DLOCK_READONLY), D3D_OK);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const bool inside = x >= 1 && x < 5 && y < 2;
      // Going from source (2, 3) to target (1, 0) shifts by one column and three rows: target (1,
      // 0) must hold texel(2, 3) and target (4, 1) must hold texel(5, 4).
      EXPECT_EQ(read(locked, x, y), inside ? texel(x + 1, y + 3) : 0u) << x << "," << y;
    }
  }
  ASSERT_EQ(target->UnlockRect(), D3D_OK);

  // A null list with a count of 0 asks for the whole surface, so both calls are well formed apart
  // from the pair of surfaces: first two formats, then one surface as source and target.
  EXPECT_EQ(device->CopyRects(source.get(), nullptr, 0, other_format.get(), nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->CopyRects(source.get(), nullptr, 0, source.get(), nullptr), D3DERR_INVALIDCALL);
}

TEST_F(DeviceResourcesTest, SurfacesAndBuffersAreCreatedAsAsked) {
  IDirect3DSurface8* created = nullptr;
  ASSERT_EQ(device->CreateRenderTarget(8, 4, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, TRUE, &created), D3D_OK)
      << log();
  const Com<IDirect3DSurface8> target(created);
  // The out pointer is reused. The assertion ends the test on failure, before a second holder
  // could take the pointer already owned by the first.
  ASSERT_EQ(device->CreateDepthStencilSurface(8, 4, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, &created), D3D_OK)
      << log();
  const Com<IDirect3DSurface8> depth(created);
  const Com<IDirect3DSurface8> image = image_surface(2, D3DFMT_X8R8G8B8);
  // The creation calls take no usage and no pool, so these columns state what each kind of surface
  // must report by itself.
  const struct {
    IDirect3DSurface8* surface;
    UINT width;
    D3DFORMAT format;
    DWORD usage;
    D3DPOOL pool;
  } surfaces[] = {
      {target.get(), 8, D3DFMT_A8R8G8B8, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT},
      {depth.get(), 8, D3DFMT_D24S8, D3DUSAGE_DEPTHSTENCIL, D3DPOOL_DEFAULT},
      {image.get(), 2, D3DFMT_X8R8G8B8, 0, D3DPOOL_SYSTEMMEM},
  };
  for (const auto& s : surfaces) {
    ASSERT_NE(s.surface, nullptr);
    D3DSURFACE_DESC desc{};
    ASSERT_EQ(s.surface->GetDesc(&desc), D3D_OK);
    EXPECT_EQ(desc.Width, s.width) << s.format;
    EXPECT_EQ(desc.Format, s.format);
    EXPECT_EQ(desc.Usage, s.usage) << s.format;
    EXPECT_EQ(desc.Pool, s.pool) << s.format;
  }
  created = reinterpret_cast<IDirect3DSurface8*>(1);
  EXPECT_EQ(device->CreateDepthStencilSurface(8, 4, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, &created),
            D3DERR_INVALIDCALL)
      << "a colour format is no depth format";

  IDirect3DVertexBuffer8* vertices = nullptr;
  ASSERT_EQ(device->CreateVertexBuffer(96, D3DUSAGE_WRITEONLY, D3DFVF_XYZ, D3DPOOL_DEFAULT, &vertices), D3D_OK);
  const Com<IDirect3DVertexBuffer8> vertex_buffer(vertices);
  D3DVERTEXBUFFER_DESC vertex_desc{};
  ASSERT_EQ(vertex_buffer->GetDesc(&vertex_desc), D3D_OK);
  // 96 bytes are eight vertices of D3DFVF_XYZ, at three floats or 12 bytes each.
  EXPECT_EQ(vertex_desc.Size, 96u);
  EXPECT_EQ(vertex_desc.FVF, static_cast<DWORD>(D3DFVF_XYZ));
  IDirect3DIndexBuffer8* indices = nullptr;
  ASSERT_EQ(device->CreateIndexBuffer(12, 0, D3DFMT_INDEX16, D3DPOOL_DEFAULT, &indices), D3D_OK);
  const Com<IDirect3DIndexBuffer8> index_buffer(indices);
  D3DINDEXBUFFER_DESC index_desc{};
  ASSERT_EQ(index_buffer->GetDesc(&index_desc), D3D_OK);
  EXPECT_EQ(index_desc.Size, 12u);
  EXPECT_EQ(index_desc.Format, D3DFMT_INDEX16);
  BYTE* bytes = nullptr;
  ASSERT_EQ(index_buffer->Lock(0, 12, &bytes, 0), D3D_OK);
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(index_buffer->Unlock(), D3D_OK);
  indices = reinterpret_cast<IDirect3DIndexBuffer8*>(1);
  EXPECT_EQ(device->CreateIndexBuffer(12, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &indices), D3DERR_INVALIDCALL);
}

TEST_F(DeviceResourcesTest, VolumeAndCubeTexturesAreUnsupported) {
  IDirect3DVolumeTexture8* volume = nullptr;
  IDirect3DCubeTexture8* cube = nullptr;
  EXPECT_EQ(device->CreateVolumeTexture(4, 4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &volume),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(device->CreateCubeTexture(4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &cube), D3DERR_INVALIDCALL);
  for (const char* method : {"CreateVolumeTexture", "CreateCubeTexture"}) {
    // Both calls above were made once, so the line naming each method must appear exactly once.
    EXPECT_EQ(occurrences(log(), std::string("Vulkan primitive experiment: unsupported Device8::") + method), 1u)
        << method;
  }
}

// A device wrapped by a front answers its resources' GetDevice and a
// surface's GetContainer with the front, the device the program holds, and
// with itself again once the front lets go.
TEST_F(DeviceResourcesTest, ResourcesAnswerWithTheDeviceTheProgramHolds) {
  // The front is a local, while the device belongs to the fixture and lives longer. The link is
  // taken back at the end of the test so that the device does not keep a pointer to a dead object.
  vorla::testing::CountingDevice front;
  IDirect3DDevice8* front_interface = platform_interface(&front);
  Com<IDirect3DSurface8> surface = image_surface(4, D3DFMT_A8R8G8B8);
  Com<IDirect3DTexture8> managed = texture(4, 0, D3DPOOL_MANAGED);
  ASSERT_TRUE(surface && managed);
  const auto container = [&]() -> void* {
    void* answer = nullptr;
    EXPECT_EQ(surface->GetContainer(native::kIidDirect3DDevice8, &answer), D3D_OK);
    // GetContainer hands out a reference, which is dropped at once. The pointer is returned only
    // to be compared, not used.
    if (answer != nullptr) static_cast<IUnknown*>(answer)->Release();
    return answer;
  };
  // Takes any holder, because the surface and the texture are different interfaces that share the
  // GetDevice call.
  const auto owner = [&](auto& resource) -> void* {
    IDirect3DDevice8* answer = nullptr;
    EXPECT_EQ(resource->GetDevice(&answer), D3D_OK);
    if (answer != nullptr) answer->Release();
    return answer;
  };
  EXPECT_EQ(container(), device.get());
  EXPECT_EQ(owner(managed), device.get());

  link_device_front(device.get(), front_interface);
  EXPECT_EQ(container(), front_interface);
  EXPECT_EQ(owner(surface), front_interface);
  EXPECT_EQ(owner(managed), front_interface);
  // Three answers came from the front so far, one container and two owners. A count other than 1
  // means that one of them was not balanced or that linking itself kept a reference.
  EXPECT_EQ(front.references, 1u) << "every answer took one reference, each released";
  void* texture_container = nullptr;
  IDirect3DSurface8* level = nullptr;
  ASSERT_EQ(managed->GetSurfaceLevel(0, &level), D3D_OK);
  EXPECT_EQ(level->GetContainer(native::kIidDirect3DDevice8, &texture_container), E_NOINTERFACE)
      << "a level's container is its texture";
  EXPECT_EQ(texture_container, nullptr);
  level->Release();

  link_device_front(device.get(), nullptr);
  EXPECT_EQ(container(), device.get());
}

}  // namespace
}  // namespace vorla::vk
