// Sequences that ordinary Direct3D 8 programs run and that must neither
// crash the Vulkan device nor corrupt memory: a texture's level bound as
// render target after the program released both, pointers that are not our
// objects, a texture chain filled through its first level, and the out
// pointers of refused calls.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/interfaces/resource8.h"
#include "tests/d3d8vk/device/device_fixture.h"
#include "tests/vk/reference_scenes.h"

namespace vorla::vk {
namespace {

using testing::Com;
using testing::primitive;
using testing::PrimitiveDeviceTest;

class DeviceSurvivalTest : public PrimitiveDeviceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrimitiveDeviceTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(create_windowed(device, 16, 16));
  }

  Com<IDirect3DTexture8> texture(UINT size, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool) {
    IDirect3DTexture8* created = nullptr;
    EXPECT_EQ(device->CreateTexture(size, size, levels, usage, format, pool, &created), D3D_OK) << log();
    return Com<IDirect3DTexture8>(created);
  }

  static uint64_t identity_of(IDirect3DTexture8* texture) {
    void* view = nullptr;
    if (FAILED(texture->QueryInterface(kIidResourceIdentity8, &view))) return 0;
    auto* identity = static_cast<ResourceIdentity8*>(view);
    ResourceIdentityRecord record{};
    identity->get_identity(&record);
    identity->Release();
    return record.identity;
  }

  bool alive(uint64_t id) const { return primitive(device.get()).resource_alive_for_testing(id); }

  Com<IDirect3DSurface8> back_buffer() {
    IDirect3DSurface8* back = nullptr;
    EXPECT_EQ(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &back), D3D_OK);
    return Com<IDirect3DSurface8>(back);
  }

  // Binds level 0 of a new render-target texture and releases both, as a
  // program that keeps only the device's binding does; the texture's
  // identity.
  uint64_t bind_released_texture_level() {
    Com<IDirect3DTexture8> target = texture(16, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT);
    if (!target) return 0;
    const uint64_t id = identity_of(target.get());
    IDirect3DSurface8* level = nullptr;
    EXPECT_EQ(target->GetSurfaceLevel(0, &level), D3D_OK);
    EXPECT_EQ(device->SetRenderTarget(level, nullptr), D3D_OK) << log();
    level->Release();
    target.reset();
    return id;
  }

  Com<IDirect3DDevice8> device;
};

// The device goes on using the level (clear, hand it back, describe it) and
// the texture lives exactly as long as the binding.
TEST_F(DeviceSurvivalTest, ABoundLevelKeepsItsReleasedTextureAliveUntilUnbound) {
  const uint64_t id = bind_released_texture_level();
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(alive(id)) << "the bound level's texture was destroyed";

  EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF336699u, 1.0f, 0), D3D_OK) << log();
  IDirect3DSurface8* bound = nullptr;
  ASSERT_EQ(device->GetRenderTarget(&bound), D3D_OK);
  Com<IDirect3DSurface8> held(bound);
  D3DSURFACE_DESC desc{};
  ASSERT_EQ(held->GetDesc(&desc), D3D_OK);
  EXPECT_EQ(desc.Width, 16u);
  EXPECT_EQ(desc.Usage, static_cast<DWORD>(D3DUSAGE_RENDERTARGET));
  void* container = nullptr;
  ASSERT_EQ(held->GetContainer(kIidDirect3DTexture8, &container), D3D_OK);
  EXPECT_EQ(static_cast<IDirect3DTexture8*>(container)->GetLevelCount(), 1u);
  static_cast<IDirect3DTexture8*>(container)->Release();

  const Com<IDirect3DSurface8> back = back_buffer();
  ASSERT_EQ(device->SetRenderTarget(back.get(), nullptr), D3D_OK) << log();
  EXPECT_TRUE(alive(id)) << "the program still holds the level it got back";
  held.reset();
  EXPECT_FALSE(alive(id)) << "the texture outlived its last reference";
}

TEST_F(DeviceSurvivalTest, ResetReleasesABoundLevelOfAReleasedTexture) {
  const uint64_t id = bind_released_texture_level();
  ASSERT_NE(id, 0u);
  D3DPRESENT_PARAMETERS parameters = testing::windowed_parameters(window.get());
  parameters.BackBufferWidth = 16;
  parameters.BackBufferHeight = 16;
  ASSERT_EQ(device->Reset(&parameters), D3D_OK) << log();
  EXPECT_FALSE(alive(id));
  EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0), D3D_OK) << log();
}

TEST_F(DeviceSurvivalTest, ReleasingTheDeviceWithABoundLevelOfAReleasedTextureEndsCleanly) {
  ASSERT_NE(bind_released_texture_level(), 0u);
  device.reset();
  ASSERT_NO_FATAL_FAILURE(create_windowed(device, 16, 16));
  EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0), D3D_OK) << log();
}

// A page nobody may read: any look through a pointer into it faults.
class NoAccessPage {
 public:
  NoAccessPage() : page_(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS)) {}
  ~NoAccessPage() { VirtualFree(page_, 0, MEM_RELEASE); }
  NoAccessPage(const NoAccessPage&) = delete;
  NoAccessPage& operator=(const NoAccessPage&) = delete;
  template <typename Interface>
  Interface* as() const {
    return static_cast<Interface*>(page_);
  }

 private:
  void* page_;
};

// Each slot that takes one of our objects refuses a pointer that is none,
// without reading through it.
TEST_F(DeviceSurvivalTest, PointersThatAreNotOurObjectsAreRefusedWithoutBeingRead) {
  const NoAccessPage foreign;
  ASSERT_NE(foreign.as<void>(), nullptr);
  const Com<IDirect3DSurface8> back = back_buffer();
  const Com<IDirect3DTexture8> ours = texture(4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED);
  ASSERT_TRUE(back && ours);
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
  };
  const Case cases[] = {
      {"SetTexture", [&] { return device->SetTexture(0, foreign.as<IDirect3DBaseTexture8>()); }},
      {"SetStreamSource", [&] { return device->SetStreamSource(0, foreign.as<IDirect3DVertexBuffer8>(), 16); }},
      {"SetIndices", [&] { return device->SetIndices(foreign.as<IDirect3DIndexBuffer8>(), 0); }},
      {"SetRenderTarget colour", [&] { return device->SetRenderTarget(foreign.as<IDirect3DSurface8>(), nullptr); }},
      {"SetRenderTarget depth",
       [&] { return device->SetRenderTarget(back.get(), foreign.as<IDirect3DSurface8>()); }},
      {"CopyRects source",
       [&] { return device->CopyRects(foreign.as<IDirect3DSurface8>(), nullptr, 0, back.get(), nullptr); }},
      {"CopyRects destination",
       [&] { return device->CopyRects(back.get(), nullptr, 0, foreign.as<IDirect3DSurface8>(), nullptr); }},
      {"UpdateTexture", [&] { return device->UpdateTexture(ours.get(), foreign.as<IDirect3DBaseTexture8>()); }},
      {"GetFrontBuffer", [&] { return device->GetFrontBuffer(foreign.as<IDirect3DSurface8>()); }},
  };
  // GetFrontBuffer names its refusals at DEBUG.
  ASSERT_TRUE(set_log_level_no_save(3));
  for (const Case& c : cases) {
    const size_t lines = testing::occurrences(log(), "\n");
    EXPECT_EQ(c.call(), D3DERR_INVALIDCALL) << c.name;
    EXPECT_EQ(testing::occurrences(log(), "\n"), lines + 1) << c.name << " writes one line\n" << log();
  }
  // The device is untouched by what it refused.
  EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0), D3D_OK) << log();
}

// The first word of a COM object is its table; a program may write over it
// (to hook its methods, or by a stray write) and still hand the object back.
// Every slot that takes one of our objects finds it by its address, and none
// reads through the word: it points at a page nobody may read.
class OverwrittenFirstWord {
 public:
  OverwrittenFirstWord(void* object, const NoAccessPage& table)
      : word_(static_cast<void**>(object)), saved_(*word_) {
    *word_ = table.as<void>();
  }
  ~OverwrittenFirstWord() { *word_ = saved_; }
  OverwrittenFirstWord(const OverwrittenFirstWord&) = delete;
  OverwrittenFirstWord& operator=(const OverwrittenFirstWord&) = delete;

 private:
  void** word_;
  void* saved_;
};

TEST_F(DeviceSurvivalTest, OurObjectsWhoseFirstWordTheProgramOverwroteAreFoundByTheirAddress) {
  const NoAccessPage table;
  const Com<IDirect3DTexture8> managed = texture(4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED);
  const Com<IDirect3DTexture8> system = texture(4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM);
  const Com<IDirect3DTexture8> target = texture(16, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT);
  const Com<IDirect3DTexture8> updated = texture(4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT);
  IDirect3DVertexBuffer8* vertices = nullptr;
  IDirect3DIndexBuffer8* indices = nullptr;
  IDirect3DSurface8* level = nullptr;
  IDirect3DSurface8* depth = nullptr;
  IDirect3DSurface8* image = nullptr;
  IDirect3DSurface8* front = nullptr;
  ASSERT_EQ(device->CreateVertexBuffer(3 * 20, 0, 0, D3DPOOL_MANAGED, &vertices), D3D_OK);
  ASSERT_EQ(device->CreateIndexBuffer(6, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED, &indices), D3D_OK);
  ASSERT_EQ(target->GetSurfaceLevel(0, &level), D3D_OK);
  ASSERT_EQ(device->CreateDepthStencilSurface(16, 16, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, &depth), D3D_OK);
  ASSERT_EQ(device->CreateImageSurface(16, 16, D3DFMT_A8R8G8B8, &image), D3D_OK);
  RECT desktop{};
  GetWindowRect(GetDesktopWindow(), &desktop);
  ASSERT_EQ(device->CreateImageSurface(desktop.right - desktop.left, desktop.bottom - desktop.top, D3DFMT_A8R8G8B8,
                                       &front),
            D3D_OK);
  const Com<IDirect3DVertexBuffer8> vertex_buffer(vertices);
  const Com<IDirect3DIndexBuffer8> index_buffer(indices);
  const Com<IDirect3DSurface8> target_level(level);
  const Com<IDirect3DSurface8> depth_surface(depth);
  const Com<IDirect3DSurface8> image_surface(image);
  const Com<IDirect3DSurface8> front_copy(front);
  const Com<IDirect3DSurface8> back = back_buffer();
  ASSERT_TRUE(managed && system && target && updated);
  const testing::reference::D3dVertex triangle[] = {{0, 0, 0.5f, 1, 0xFFFFFFFFu, 0, 0, 0},
                                                    {16, 0, 0.5f, 1, 0xFFFFFFFFu, 0, 1, 0},
                                                    {0, 16, 0.5f, 1, 0xFFFFFFFFu, 0, 0, 1}};
  IDirect3DBaseTexture8* bound = nullptr;
  IDirect3DVertexBuffer8* stream = nullptr;
  IDirect3DIndexBuffer8* index_source = nullptr;
  {
    const OverwrittenFirstWord overwritten[] = {
        {managed.get(), table},      {system.get(), table},       {updated.get(), table},
        {vertices, table},           {indices, table},            {level, table},
        {depth, table},              {image, table},              {front, table}};
    EXPECT_EQ(device->SetTexture(0, managed.get()), D3D_OK) << log();
    EXPECT_EQ(device->GetTexture(0, &bound), D3D_OK);
    EXPECT_EQ(bound, static_cast<IDirect3DBaseTexture8*>(managed.get()));
    EXPECT_EQ(device->SetStreamSource(0, vertices, 20), D3D_OK) << log();
    EXPECT_EQ(device->SetIndices(indices, 0), D3D_OK) << log();
    UINT stride = 0;
    EXPECT_EQ(device->GetStreamSource(0, &stream, &stride), D3D_OK);
    EXPECT_EQ(stream, vertices);
    UINT base = 0;
    EXPECT_EQ(device->GetIndices(&index_source, &base), D3D_OK);
    EXPECT_EQ(index_source, indices);

    EXPECT_EQ(device->BeginScene(), D3D_OK);
    device->SetVertexShader(testing::reference::kSceneFvf);
    EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, triangle, sizeof(triangle[0])), D3D_OK) << log();
    EXPECT_EQ(device->EndScene(), D3D_OK);
    EXPECT_EQ(device->ResourceManagerDiscardBytes(0), D3D_OK) << log();
    EXPECT_EQ(device->UpdateTexture(system.get(), updated.get()), D3D_OK) << log();
    EXPECT_EQ(device->SetRenderTarget(level, depth), D3D_OK) << log();
    EXPECT_EQ(device->CopyRects(level, nullptr, 0, image, nullptr), D3D_OK) << log();
    EXPECT_EQ(device->SetRenderTarget(back.get(), nullptr), D3D_OK) << log();
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
    EXPECT_EQ(device->GetFrontBuffer(front), D3D_OK) << log();
    device->SetTexture(0, nullptr);
    device->SetStreamSource(0, nullptr, 0);
    device->SetIndices(nullptr, 0);
  }
  // The references the getters took, given back with the tables restored.
  for (IUnknown* got : {static_cast<IUnknown*>(bound), static_cast<IUnknown*>(stream),
                        static_cast<IUnknown*>(index_source)}) {
    if (got != nullptr) got->Release();
  }
}

// Direct3D 8 lays a lockable texture's levels out one after another, and
// programs fill the whole chain through level 0's pointer.
TEST_F(DeviceSurvivalTest, ALockableTexturesLevelsFollowOneAnotherInOneAllocation) {
  // A row of texels, or of 4x4 blocks for the block format, and its bytes.
  struct Format {
    D3DFORMAT format;
    uint32_t block;
    uint32_t block_bytes;
  };
  for (const Format& f : {Format{D3DFMT_A8R8G8B8, 1, 4}, Format{D3DFMT_DXT1, 4, 8}}) {
    SCOPED_TRACE(f.format);
    const auto pitch = [&](uint32_t level) { return std::max(1u, (16u >> level) / f.block) * f.block_bytes; };
    const auto size = [&](uint32_t level) { return size_t{pitch(level)} * std::max(1u, (16u >> level) / f.block); };
    const Com<IDirect3DTexture8> chain = texture(16, 0, 0, f.format, D3DPOOL_MANAGED);
    ASSERT_TRUE(chain);
    const DWORD levels = chain->GetLevelCount();
    ASSERT_EQ(levels, 5u);
    D3DLOCKED_RECT first{};
    ASSERT_EQ(chain->LockRect(0, &first, nullptr, 0), D3D_OK);
    auto* base = static_cast<uint8_t*>(first.pBits);
    size_t chain_bytes = 0;
    for (DWORD level = 0; level < levels; ++level) chain_bytes += size(level);
    // The whole chain through level 0's pointer.
    for (size_t i = 0; i < chain_bytes; ++i) base[i] = static_cast<uint8_t>(i * 7 + 1);
    size_t offset = 0;
    for (DWORD level = 1; level < levels; ++level) {
      offset += size(level - 1);
      D3DLOCKED_RECT locked{};
      ASSERT_EQ(chain->LockRect(level, &locked, nullptr, D3DLOCK_READONLY), D3D_OK) << level;
      EXPECT_EQ(static_cast<uint8_t*>(locked.pBits), base + offset) << "level " << level;
      EXPECT_EQ(static_cast<UINT>(locked.Pitch), pitch(level)) << "level " << level;
      EXPECT_EQ(*static_cast<uint8_t*>(locked.pBits), static_cast<uint8_t>(offset * 7 + 1)) << "level " << level;
      ASSERT_EQ(chain->UnlockRect(level), D3D_OK);
    }
    ASSERT_EQ(chain->UnlockRect(0), D3D_OK);
  }
}

// Every refused call that hands out an object or memory leaves its out
// pointer null, never the caller's value: programs release what they get.
TEST_F(DeviceSurvivalTest, RefusedCallsLeaveTheirOutPointersNull) {
  const Com<IDirect3DTexture8> managed = texture(4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED);
  const Com<IDirect3DTexture8> target = texture(4, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT);
  IDirect3DVertexBuffer8* created = nullptr;
  ASSERT_EQ(device->CreateVertexBuffer(64, 0, 0, D3DPOOL_MANAGED, &created), D3D_OK);
  const Com<IDirect3DVertexBuffer8> buffer(created);
  IDirect3DSurface8* level = nullptr;
  ASSERT_EQ(target->GetSurfaceLevel(0, &level), D3D_OK);
  const Com<IDirect3DSurface8> target_level(level);
  const Com<IDirect3DSurface8> back = back_buffer();
  ASSERT_EQ(device->SetRenderTarget(back.get(), nullptr), D3D_OK);

  constexpr GUID kUnknownIid{0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const char* name;
    std::function<HRESULT(void**)> call;
  };
  const auto as = [](void** out) { return reinterpret_cast<IDirect3DSurface8**>(out); };
  const Case cases[] = {
      {"CreateTexture", [&](void** out) {
         return device->CreateTexture(0, 0, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED,
                                      reinterpret_cast<IDirect3DTexture8**>(out));
       }},
      {"CreateVolumeTexture", [&](void** out) {
         return device->CreateVolumeTexture(4, 4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED,
                                            reinterpret_cast<IDirect3DVolumeTexture8**>(out));
       }},
      {"CreateCubeTexture", [&](void** out) {
         return device->CreateCubeTexture(4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED,
                                          reinterpret_cast<IDirect3DCubeTexture8**>(out));
       }},
      {"CreateAdditionalSwapChain", [&](void** out) {
         D3DPRESENT_PARAMETERS parameters = testing::windowed_parameters(window.get());
         return device->CreateAdditionalSwapChain(&parameters, reinterpret_cast<IDirect3DSwapChain8**>(out));
       }},
      {"CreateVertexBuffer", [&](void** out) {
         return device->CreateVertexBuffer(0, 0, 0, D3DPOOL_MANAGED, reinterpret_cast<IDirect3DVertexBuffer8**>(out));
       }},
      {"CreateIndexBuffer", [&](void** out) {
         return device->CreateIndexBuffer(0, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED,
                                          reinterpret_cast<IDirect3DIndexBuffer8**>(out));
       }},
      {"CreateRenderTarget",
       [&](void** out) { return device->CreateRenderTarget(0, 0, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, FALSE, as(out)); }},
      {"CreateDepthStencilSurface",
       [&](void** out) { return device->CreateDepthStencilSurface(0, 0, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, as(out)); }},
      {"CreateImageSurface", [&](void** out) { return device->CreateImageSurface(0, 0, D3DFMT_A8R8G8B8, as(out)); }},
      {"GetBackBuffer", [&](void** out) { return device->GetBackBuffer(7, D3DBACKBUFFER_TYPE_MONO, as(out)); }},
      {"GetDepthStencilSurface", [&](void** out) { return device->GetDepthStencilSurface(as(out)); }},
      {"GetTexture",
       [&](void** out) { return device->GetTexture(99, reinterpret_cast<IDirect3DBaseTexture8**>(out)); }},
      {"GetStreamSource", [&](void** out) {
         UINT stride = 0;
         return device->GetStreamSource(99, reinterpret_cast<IDirect3DVertexBuffer8**>(out), &stride);
       }},
      {"Device QueryInterface", [&](void** out) { return device->QueryInterface(kUnknownIid, out); }},
      {"Texture QueryInterface", [&](void** out) { return managed->QueryInterface(kUnknownIid, out); }},
      {"Texture GetSurfaceLevel", [&](void** out) { return managed->GetSurfaceLevel(9, as(out)); }},
      {"Texture LockRect", [&](void** out) {
         D3DLOCKED_RECT locked{};
         locked.pBits = *out;
         const HRESULT result = managed->LockRect(9, &locked, nullptr, 0);
         *out = locked.pBits;
         return result;
       }},
      {"Surface LockRect", [&](void** out) {
         D3DLOCKED_RECT locked{};
         locked.pBits = *out;
         const HRESULT result = target_level->LockRect(&locked, nullptr, 0);
         *out = locked.pBits;
         return result;
       }},
      {"Surface GetContainer", [&](void** out) { return target_level->GetContainer(kUnknownIid, out); }},
      {"Buffer Lock",
       [&](void** out) { return buffer->Lock(128, 16, reinterpret_cast<BYTE**>(out), 0); }},
  };
  for (const Case& c : cases) {
    void* out = reinterpret_cast<void*>(uintptr_t{0xBAADF00D});
    EXPECT_TRUE(FAILED(c.call(&out))) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
  }
}

// A CPU device is slow, not hung: a frame far longer than a GPU's fence
// bound still completes. Small in pixels so that the test stays quick.
TEST_F(DeviceSurvivalTest, AFrameOfManyFullScreenQuadsCompletesOnACpuDevice) {
  EXPECT_EQ(testing::occurrences(log(), "Vulkan fence waits: unbounded reason=CPU device"), 1u) << log();
  struct Vertex {
    float x, y, z, rhw;
    D3DCOLOR diffuse;
  };
  constexpr UINT kQuads = 4096;
  std::vector<Vertex> vertices;
  vertices.reserve(size_t{kQuads} * 6);
  for (UINT quad = 0; quad < kQuads; ++quad) {
    const D3DCOLOR colour = 0xFF000000u | (quad & 0xFFu) << 16 | 0x40u;
    for (const auto& [x, y] : {std::pair{0.0f, 0.0f}, {16.0f, 0.0f}, {0.0f, 16.0f}, {16.0f, 0.0f}, {16.0f, 16.0f},
                               {0.0f, 16.0f}}) {
      vertices.push_back({x, y, 0.5f, 1.0f, colour});
    }
  }
  IDirect3DVertexBuffer8* created = nullptr;
  const UINT bytes = static_cast<UINT>(vertices.size() * sizeof(Vertex));
  ASSERT_EQ(device->CreateVertexBuffer(bytes, D3DUSAGE_WRITEONLY, 0, D3DPOOL_MANAGED, &created), D3D_OK) << log();
  const Com<IDirect3DVertexBuffer8> buffer(created);
  BYTE* data = nullptr;
  ASSERT_EQ(buffer->Lock(0, 0, &data, 0), D3D_OK);
  std::memcpy(data, vertices.data(), bytes);
  ASSERT_EQ(buffer->Unlock(), D3D_OK);

  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0), D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  device->SetRenderState(D3DRS_LIGHTING, FALSE);
  device->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
  device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
  device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
  device->SetStreamSource(0, buffer.get(), sizeof(Vertex));
  // One draw per quad, as a program that draws a few thousand sprites does.
  for (UINT quad = 0; quad < kQuads; ++quad) ASSERT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, quad * 6, 2), D3D_OK);
  ASSERT_EQ(device->EndScene(), D3D_OK);
  ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  EXPECT_EQ(device->TestCooperativeLevel(), D3D_OK);

  // The last quad is on top.
  testing::reference::Frame frame;
  const auto failure = testing::reference::read_back_frame(device.get(), frame, 16);
  ASSERT_FALSE(failure) << *failure << "\n" << log();
  EXPECT_EQ(frame[8 * 16 + 8] & 0xFFFFFFu, 0xFF0040u);
}

namespace reference = testing::reference;

// vs.1.1: mad oPos, v0, c0, c1 (pixels to clip space), nothing else.
constexpr DWORD kPositionOnlyShader[] = {
    0xFFFE0101u,                                                        //
    0x00000004u, 0xC00F0000u, 0x90E40000u, 0xA0E40000u, 0xA0E40001u,  //
    0x0000FFFFu};
// vs.1.1: the same and mov oD0, v1; no coordinates, no fog, no oD1.
constexpr DWORD kPositionAndColourShader[] = {
    0xFFFE0101u,                                                        //
    0x00000004u, 0xC00F0000u, 0x90E40000u, 0xA0E40000u, 0xA0E40001u,  //
    0x00000001u, 0xD00F0000u, 0x90E40001u,                            //
    0x0000FFFFu};
// ps.1.1: tex t0; mov r0, t0.
constexpr DWORD kSampleStage0Shader[] = {
    0xFFFF0101u,                                           //
    0x00000042u, 0xB00F0000u,                             //
    0x00000001u, 0x800F0000u, 0xB0E40000u,               //
    0x0000FFFFu};

// Four quads whose pixel side reads what the vertex shader never writes:
// the diffuse colour (opaque white, as for a vertex without one), a texture
// coordinate, the fog factor and the secondary colour (zero).
const reference::Scene kUnwrittenOutputsScene{"unwritten_vertex_outputs",
                                              0xFF203040u,
                                              {{2, 2, 14, 14, 0xFFC08040u, 0},
                                               {18, 2, 30, 14, 0xFF80C0FFu, 0},
                                               {2, 18, 14, 30, 0xFF4080C0u, 0},
                                               {18, 18, 30, 30, 0xFF408020u, 0}},
                                              {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu}};

std::optional<std::string> issue_unwritten_outputs(IDirect3DDevice8* device, const reference::Scene& scene,
                                                   reference::Frame& out) {
  Com<IDirect3DTexture8> texture;
  if (auto failure = reference::make_texture(device, scene.texels, texture)) return failure;
  DWORD position_only = 0;
  DWORD with_colour = 0;
  if (FAILED(device->CreateVertexShader(reference::kShaderSceneDeclaration, kPositionOnlyShader, &position_only, 0)) ||
      FAILED(device->CreateVertexShader(reference::kShaderSceneDeclaration, kPositionAndColourShader, &with_colour, 0)))
    return "CreateVertexShader failed";
  const float transform[2][4] = {{2.0f / reference::kSize, -2.0f / reference::kSize, 1, 1}, {-1, 1, 0, 0}};
  device->Clear(0, nullptr, D3DCLEAR_TARGET, scene.clear, 1.0f, 0);
  device->BeginScene();
  device->SetRenderState(D3DRS_LIGHTING, FALSE);
  device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  device->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
  device->SetRenderState(D3DRS_FOGCOLOR, 0xFF00FF00u);
  device->SetRenderState(D3DRS_FOGTABLEMODE, D3DFOG_NONE);
  device->SetVertexShaderConstant(0, transform, 2);
  device->SetTextureStageState(0, D3DTSS_MAGFILTER, D3DTEXF_POINT);
  device->SetTextureStageState(0, D3DTSS_MINFILTER, D3DTEXF_POINT);
  device->SetTextureStageState(0, D3DTSS_MIPFILTER, D3DTEXF_NONE);
  device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE);
  device->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
  struct Step {
    DWORD shader;
    DWORD colour_argument;
    BOOL fog;
    BOOL specular;
  };
  const Step steps[] = {
      {position_only, D3DTA_DIFFUSE, FALSE, FALSE},  // no oD0
      {with_colour, D3DTA_TEXTURE, FALSE, FALSE},    // no oT0: the texel at 0, 0
      {with_colour, D3DTA_DIFFUSE, TRUE, FALSE},     // no oFog: all fog
      {with_colour, D3DTA_DIFFUSE, FALSE, TRUE},     // no oD1: nothing added
  };
  std::optional<std::string> failure;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    device->SetVertexShader(step.shader);
    device->SetTexture(0, step.colour_argument == D3DTA_TEXTURE ? texture.get() : nullptr);
    device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    device->SetTextureStageState(0, D3DTSS_COLORARG1, step.colour_argument);
    device->SetRenderState(D3DRS_FOGENABLE, step.fog);
    device->SetRenderState(D3DRS_SPECULARENABLE, step.specular);
    const auto quad = reference::corners<reference::ShaderSceneVertex>(
        scene.quads[i], [](float x, float y, float u, float v, const reference::QuadRecord& r) {
          return reference::ShaderSceneVertex{x, y, 0.5f, r.diffuse, u, v};
        });
    if (!failure && FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, quad.data(),
                                                   sizeof(reference::ShaderSceneVertex))))
      failure = "DrawPrimitiveUP failed";
  }
  device->EndScene();
  device->SetTexture(0, nullptr);
  device->SetVertexShader(reference::kSceneFvf);
  device->DeleteVertexShader(position_only);
  device->DeleteVertexShader(with_colour);
  if (failure) return failure;
  return reference::read_back_frame(device, out);
}

class DeviceSurvivalReferenceTest : public PrimitiveDeviceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrimitiveDeviceTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(create_windowed(device, reference::kSize, reference::kSize));
  }
  void TearDown() override { device.reset(); }

  Com<IDirect3DDevice8> device;
};

TEST_F(DeviceSurvivalReferenceTest, UnwrittenVertexOutputsDrawAsTheSystemDirect3D8DrawsThem) {
  reference::Frame theirs;
  if (const auto failure =
          reference::draw_with_system_direct3d(kUnwrittenOutputsScene, theirs, issue_unwritten_outputs))
    FAIL() << "the system Direct3D 8 did not draw: " << *failure;
  reference::Frame ours;
  const auto failure = issue_unwritten_outputs(device.get(), kUnwrittenOutputsScene, ours);
  ASSERT_FALSE(failure) << *failure << "\n" << log();
  reference::expect_frames_agree(kUnwrittenOutputsScene, ours, theirs);
}

// A draw the device refuses (a pixel shader sampling a stage with no
// texture) is lost on its own: the frame presents, and the next frame
// matches the system's Direct3D 8.
TEST_F(DeviceSurvivalReferenceTest, ADeviceThatRefusedADrawDrawsTheNextFrame) {
  DWORD pixel_shader = 0;
  ASSERT_EQ(device->CreatePixelShader(kSampleStage0Shader, &pixel_shader), D3D_OK) << log();
  const reference::D3dVertex quad[] = {{4, 4, 0.5f, 1, 0xFFFFFFFFu, 0, 0, 0},  {28, 4, 0.5f, 1, 0xFFFFFFFFu, 0, 1, 0},
                                       {4, 28, 0.5f, 1, 0xFFFFFFFFu, 0, 0, 1}};
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0), D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  device->SetVertexShader(reference::kSceneFvf);
  device->SetTexture(0, nullptr);
  device->SetPixelShader(pixel_shader);
  device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, quad, sizeof(reference::D3dVertex));
  device->SetPixelShader(0);
  ASSERT_EQ(device->EndScene(), D3D_OK) << log();
  ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  ASSERT_EQ(device->DeletePixelShader(pixel_shader), D3D_OK);
  EXPECT_EQ(testing::occurrences(log(), "Vulkan pixel shader missing texture: stage=0"), 1u) << log();

  for (const reference::Scene& scene : reference::kScenes) {
    SCOPED_TRACE(scene.name);
    reference::Frame theirs;
    if (const auto failure = reference::draw_with_system_direct3d(scene, theirs))
      FAIL() << "the system Direct3D 8 did not draw: " << *failure;
    reference::Frame ours;
    const auto failure = reference::issue_scene(device.get(), scene, ours);
    ASSERT_FALSE(failure) << *failure << "\n" << log();
    reference::expect_frames_agree(scene, ours, theirs);
  }
  EXPECT_EQ(device->TestCooperativeLevel(), D3D_OK);
}

uint16_t x87_control() {
  uint16_t control = 0;
  __asm__ __volatile__("fnstcw %0" : "=m"(control));
  return control;
}
void load_x87_control(uint16_t control) { __asm__ __volatile__("fldcw %0" : : "m"(control)); }

// Direct3D 8 leaves a device's thread in single precision unless the
// program asks it to keep its own set-up.
TEST_F(PrimitiveDeviceTest, CreatingADeviceSetsSinglePrecisionUnlessAskedToPreserveIt) {
  const uint16_t saved = x87_control();
  // Double precision, rounding down, every exception masked.
  constexpr uint16_t kProgramControl = 0x067F;
  for (const DWORD preserve : {DWORD{0}, DWORD{D3DCREATE_FPU_PRESERVE}}) {
    SCOPED_TRACE(preserve);
    D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window.get());
    p.BackBufferWidth = p.BackBufferHeight = 16;
    IDirect3DDevice8* created = nullptr;
    load_x87_control(kProgramControl);
    ASSERT_EQ(factory->CreateDevice(testing::kVulkanAdapter, D3DDEVTYPE_HAL, window.get(),
                                    D3DCREATE_SOFTWARE_VERTEXPROCESSING | preserve, &p, &created),
              D3D_OK)
        << log();
    const uint16_t after = x87_control();
    load_x87_control(saved);
    created->Release();
    EXPECT_EQ(after, preserve != 0 ? kProgramControl : uint16_t{0x003F | (kProgramControl & 0xF0C0)});
  }
}

// Filter NONE is Direct3D 8's own value: stored, captured by state blocks,
// and drawn as POINT.
TEST_F(DeviceSurvivalTest, FilterNoneIsStoredAndDrawn) {
  const Com<IDirect3DTexture8> sampled = texture(2, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED);
  ASSERT_TRUE(sampled);
  ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_MAGFILTER, D3DTEXF_NONE), D3D_OK) << log();
  ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_MINFILTER, D3DTEXF_NONE), D3D_OK) << log();
  DWORD block = 0;
  ASSERT_EQ(device->CreateStateBlock(D3DSBT_ALL, &block), D3D_OK) << log();
  ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_MAGFILTER, D3DTEXF_POINT), D3D_OK);
  ASSERT_EQ(device->ApplyStateBlock(block), D3D_OK);
  DWORD value = 7;
  ASSERT_EQ(device->GetTextureStageState(0, D3DTSS_MAGFILTER, &value), D3D_OK);
  EXPECT_EQ(value, static_cast<DWORD>(D3DTEXF_NONE));
  ASSERT_EQ(device->DeleteStateBlock(block), D3D_OK);

  const reference::D3dVertex triangle[] = {{0, 0, 0.5f, 1, 0xFFFFFFFFu, 0, 0, 0},
                                           {16, 0, 0.5f, 1, 0xFFFFFFFFu, 0, 1, 0},
                                           {0, 16, 0.5f, 1, 0xFFFFFFFFu, 0, 0, 1}};
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  device->SetRenderState(D3DRS_LIGHTING, FALSE);
  device->SetVertexShader(reference::kSceneFvf);
  device->SetTexture(0, sampled.get());
  EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, triangle, sizeof(reference::D3dVertex)), D3D_OK)
      << log();
  device->SetTexture(0, nullptr);
  ASSERT_EQ(device->EndScene(), D3D_OK);
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
}

}  // namespace
}  // namespace vorla::vk
