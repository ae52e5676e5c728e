// The parameters a Vulkan device accepts, judged against the startup
// factory's own answers (display mode, multisample checks) over a catalog
// built here, with a real window for the client-area defaults; and the
// admission of a renderer against its requirement.

#include "runtime/d3d8vk/device/presentation_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "runtime/core/log.h"
#include "runtime/d3d8vk/factory/vulkan_factory.h"
#include "tests/d3d8vk/factory/catalog_fixture.h"
#include "tests/ir/stream/log_capture.h"
#include "tests/support/system_direct3d.h"
#include "tests/support/test_window.h"

namespace vorla::vk {
namespace {

using testing::CatalogFixture;
using vorla::testing::Com;
using vorla::testing::TestWindow;

// Checks what is settled before a device exists: whether its parameters can be presented, and
// whether the renderer is able enough. The PresentationRules tests build a factory from the
// catalog and call validate_presentation_parameters directly, then send some of the same refusals
// through CreateDevice to see the error code, the cleared pointer and the log line. The
// RendererAdmission tests need neither factory nor window: they compare two capability records and
// read back a code, the two figures and a reason.
constexpr UINT kVulkanAdapter = 2;
constexpr DWORD kSoftware = D3DCREATE_SOFTWARE_VERTEXPROCESSING;
constexpr DWORD kHardware = D3DCREATE_HARDWARE_VERTEXPROCESSING;

// Each test gets its own catalog, factory and window. Members are destroyed in reverse order, so
// the factory goes before the catalog whose request and monitor resolver it was given; keep the
// catalog declared first.
struct PresentationRules : ::testing::Test {
  void SetUp() override {
    // Every sample count the record can hold, so that only the device's
    // own rules refuse multisampling.
    for (auto& [format, mask] : catalog.vulkan.vulkan_sample_counts) mask = 31;
    // Has to follow the loop above, since request() is what passes the catalog to the factory. The
    // mask 31 sets bits 0 to 4, the Vulkan flags for 1, 2, 4, 8 and 16 samples.
    factory.reset(create_vulkan_factory(catalog.request(), nullptr, nullptr, BackendChoice{},
                                        DeviceSettings{}, nullptr, catalog.monitors.resolver()));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use factory and
    // window without checking them again.
    ASSERT_TRUE(factory);
    ASSERT_NE(window.get(), nullptr);
  }

  // The starting point of the cases, accepted as it stands with kSoftware. Its back buffer is 64
  // wide, not the window's 200, so a given size can be told from a defaulted one.
  D3DPRESENT_PARAMETERS windowed() const { return testing::windowed_parameters(window.get()); }

  // Asks the rules with the test window as focus window. The adjusted copy goes to out whatever
  // the verdict, so a caller should read it only after a true result.
  bool validate(const D3DPRESENT_PARAMETERS& p, DWORD flags, D3DPRESENT_PARAMETERS* out = nullptr) {
    DeviceCreationRequest request{kVulkanAdapter, D3DDEVTYPE_HAL, window.get(), flags};
    D3DPRESENT_PARAMETERS adjusted{};
    const bool accepted = validate_presentation_parameters(factory.get(), request, &p, adjusted);
    if (out != nullptr) *out = adjusted;
    return accepted;
  }

  CatalogFixture catalog;
  Com<Direct3D8> factory;
  TestWindow window{L"presentation rules", 200, 150};
};

TEST_F(PresentationRules, BehaviourAndPresentationTable) {
  const struct {
    const char* name;
    DWORD flags;
    // Left null when only the behaviour flags matter.
    std::function<void(D3DPRESENT_PARAMETERS&)> change;
    bool accepted;
  } cases[] = {
      {"software vertex processing", kSoftware, nullptr, true},
      {"FPU preserve with hardware", kHardware | D3DCREATE_FPU_PRESERVE, nullptr, true},
      {"mixed vertex processing", D3DCREATE_MIXED_VERTEXPROCESSING, nullptr, true},
      {"pure device", kHardware | D3DCREATE_PUREDEVICE, nullptr, false},
      {"multithreaded", kSoftware | D3DCREATE_MULTITHREADED, nullptr, false},
      {"two vertex processing modes", kSoftware | kHardware, nullptr, false},
      {"no vertex processing mode", 0, nullptr, false},
      {"flip", kSoftware, [](auto& p) { p.SwapEffect = D3DSWAPEFFECT_FLIP; }, false},
      {"copy windowed", kSoftware, [](auto& p) { p.SwapEffect = D3DSWAPEFFECT_COPY; }, true},
      {"copy with multisampling", kSoftware,
       [](auto& p) {
         // Neither setting is refused alone: COPY passes in the row before, and four samples pass
         // with DISCARD in the row after. Only the pair fails.
         p.SwapEffect = D3DSWAPEFFECT_COPY;
         p.MultiSampleType = D3DMULTISAMPLE_4_SAMPLES;
       },
       false},
      {"discard with multisampling", kSoftware,
       [](auto& p) { p.MultiSampleType = D3DMULTISAMPLE_4_SAMPLES; }, true},
      {"copy with two back buffers", kSoftware,
       [](auto& p) {
         // COPY goes with a single back buffer in Direct3D 8. The count itself is no obstacle,
         // since three buffers pass in the next row and four are the first refused.
         p.SwapEffect = D3DSWAPEFFECT_COPY;
         p.BackBufferCount = 2;
       },
       false},
      {"three back buffers", kSoftware, [](auto& p) { p.BackBufferCount = 3; }, true},
      {"four back buffers", kSoftware, [](auto& p) { p.BackBufferCount = 4; }, false},
      {"lockable back buffer", kSoftware,
       [](auto& p) { p.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER; }, false},
      {"windowed refresh rate", kSoftware, [](auto& p) { p.FullScreen_RefreshRateInHz = 60; }, false},
      {"interval two", kSoftware,
       [](auto& p) { p.FullScreen_PresentationInterval = D3DPRESENT_INTERVAL_TWO; }, false},
      {"interval immediate", kSoftware,
       [](auto& p) { p.FullScreen_PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE; }, true},
      {"auto depth D24S8", kSoftware,
       [](auto& p) {
         p.EnableAutoDepthStencil = TRUE;
         p.AutoDepthStencilFormat = D3DFMT_D24S8;
       },
       true},
      {"auto depth D32", kSoftware,
       [](auto& p) {
         // Same switch as the D24S8 row, so it is the format that decides.
         p.EnableAutoDepthStencil = TRUE;
         p.AutoDepthStencilFormat = D3DFMT_D32;
       },
       false},
      {"16-bit back buffer", kSoftware, [](auto& p) { p.BackBufferFormat = D3DFMT_R5G6B5; }, false},
      {"multisample type 3", kSoftware,
       [](auto& p) { p.MultiSampleType = D3DMULTISAMPLE_3_SAMPLES; }, false},
      {"fullscreen with zero width", kSoftware,
       [](auto& p) {
         // Fullscreen has no client area to borrow a size from, so a zero width is refused here
         // although a windowed device would have it filled in. The next row keeps its width and
         // passes.
         p.Windowed = FALSE;
         p.BackBufferWidth = 0;
       },
       false},
      {"fullscreen sized", kSoftware, [](auto& p) { p.Windowed = FALSE; }, true},
      {"too large", kSoftware, [](auto& p) { p.BackBufferWidth = 16385; }, false},
      {"not a window", kSoftware,
       [](auto& p) { p.hDeviceWindow = reinterpret_cast<HWND>(0x7ff0); }, false},
      {"desktop window, windowed", kSoftware, [](auto& p) { p.hDeviceWindow = GetDesktopWindow(); }, true},
      {"desktop window, fullscreen", kSoftware,
       [](auto& p) {
         // The desktop window is accepted while windowed, as the row before shows; going
         // fullscreen on it is what fails.
         p.hDeviceWindow = GetDesktopWindow();
         p.Windowed = FALSE;
       },
       false},
  };
  for (const auto& c : cases) {
    // Rebuilt for each row, so one row's change cannot leak into the next.
    D3DPRESENT_PARAMETERS p = windowed();
    // Calling an empty std::function throws, so rows with a null change must skip the call.
    if (c.change) c.change(p);
    EXPECT_EQ(validate(p, c.flags), c.accepted) << c.name;
  }
}

TEST_F(PresentationRules, TheAdjustedCopyFillsTheDefaults) {
  D3DPRESENT_PARAMETERS p = windowed();
  p.hDeviceWindow = nullptr;  // the focus window
  p.BackBufferWidth = 0;
  p.BackBufferHeight = 0;
  p.BackBufferCount = 0;
  p.BackBufferFormat = D3DFMT_UNKNOWN;  // the desktop's
  // Taken after the fields are cleared, so the comparison below covers exactly what validate was
  // given.
  const D3DPRESENT_PARAMETERS before = p;
  D3DPRESENT_PARAMETERS adjusted{};
  ASSERT_TRUE(validate(p, kSoftware, &adjusted));
  EXPECT_EQ(std::memcmp(&p, &before, sizeof(p)), 0) << "the game's copy is only read";
  // Each default has its own source: the window comes from the request's focus window, the size
  // from that window's 200 by 150 client area, and a count of 0 becomes 1.
  EXPECT_EQ(adjusted.hDeviceWindow, window.get());
  EXPECT_EQ(adjusted.BackBufferWidth, 200u);
  EXPECT_EQ(adjusted.BackBufferHeight, 150u);
  EXPECT_EQ(adjusted.BackBufferCount, 1u);
  EXPECT_EQ(adjusted.BackBufferFormat, D3DFMT_X8R8G8B8);

  // Only the zero side takes the client's.
  p = windowed();
  p.BackBufferHeight = 0;
  ASSERT_TRUE(validate(p, kSoftware, &adjusted));
  EXPECT_EQ(adjusted.BackBufferWidth, 64u);
  EXPECT_EQ(adjusted.BackBufferHeight, 150u);
}

TEST_F(PresentationRules, NoFactoryParametersOrHalRefuse) {
  D3DPRESENT_PARAMETERS p = windowed();
  D3DPRESENT_PARAMETERS adjusted{};
  // The focus window is null in all four calls, so in the last one, where the device window is
  // cleared too, no window is left to present to.
  DeviceCreationRequest request{kVulkanAdapter, D3DDEVTYPE_HAL, nullptr, kSoftware};
  EXPECT_FALSE(validate_presentation_parameters(nullptr, request, &p, adjusted));
  EXPECT_FALSE(validate_presentation_parameters(factory.get(), request, nullptr, adjusted));
  // One field is changed at a time. The type goes back to HAL before the last call, so that
  // refusal cannot be put down to the device type.
  request.device_type = D3DDEVTYPE_REF;
  EXPECT_FALSE(validate_presentation_parameters(factory.get(), request, &p, adjusted));
  // No device window and no focus window.
  request.device_type = D3DDEVTYPE_HAL;
  p.hDeviceWindow = nullptr;
  EXPECT_FALSE(validate_presentation_parameters(factory.get(), request, &p, adjusted));
}

// The factory's CreateDevice asks the same rules: a refusal is INVALIDCALL
// with the rejection line, and leaves the game's parameters and out pointer
// cleared of any device.
TEST_F(PresentationRules, CreateDeviceRefusesWhatTheDeviceCannotPresent) {
  // The rejection line is counted below, so the level is fixed before the first refusal.
  ASSERT_TRUE(set_log_level_no_save(2));
  const struct {
    const char* name;
    DWORD flags;
    D3DSWAPEFFECT swap;
    D3DMULTISAMPLE_TYPE samples;
    DWORD present_flags;
  } refused[] = {
      {"pure device", kHardware | D3DCREATE_PUREDEVICE, D3DSWAPEFFECT_DISCARD, D3DMULTISAMPLE_NONE, 0},
      {"multithreaded", kSoftware | D3DCREATE_MULTITHREADED, D3DSWAPEFFECT_DISCARD,
       D3DMULTISAMPLE_NONE, 0},
      {"two vertex processing modes", kSoftware | kHardware, D3DSWAPEFFECT_DISCARD,
       D3DMULTISAMPLE_NONE, 0},
      {"flip", kSoftware, D3DSWAPEFFECT_FLIP, D3DMULTISAMPLE_NONE, 0},
      {"copy with multisampling", kSoftware, D3DSWAPEFFECT_COPY, D3DMULTISAMPLE_2_SAMPLES, 0},
      {"lockable back buffer", kSoftware, D3DSWAPEFFECT_DISCARD, D3DMULTISAMPLE_NONE,
       D3DPRESENTFLAG_LOCKABLE_BACKBUFFER},
  };
  for (const auto& c : refused) {
    vorla::ir::stream_testing::LogCapture log;
    D3DPRESENT_PARAMETERS p = windowed();
    p.SwapEffect = c.swap;
    p.MultiSampleType = c.samples;
    p.Flags = c.present_flags;
    const D3DPRESENT_PARAMETERS before = p;
    // A non-null marker that is never dereferenced. Starting from nullptr, the check below could
    // not tell a cleared pointer from an untouched one.
    IDirect3DDevice8* device = reinterpret_cast<IDirect3DDevice8*>(1);
    EXPECT_EQ(factory->CreateDevice(kVulkanAdapter, D3DDEVTYPE_HAL, window.get(), c.flags, &p, &device),
              D3DERR_INVALIDCALL)
        << c.name;
    EXPECT_EQ(device, nullptr) << c.name;
    // A refusal must not write the adjusted values back: the parameters stay as they were, byte
    // for byte.
    EXPECT_EQ(std::memcmp(&p, &before, sizeof(p)), 0) << c.name;
    // The log thins a line repeated at once: only the first refusal writes it.
    if (&c == &refused[0]) {
      // The loop variable is a reference into the table, so its address identifies the first row.
      // Taken by value it would never match, and this check would silently stop running.
      EXPECT_EQ(log.count("Vulkan device creation rejected: unsupported presentation/behavior "
                          "parameters"),
                1u);
    }
  }
}

// Serves both as the requirement and as the base from which each row below takes something away. A
// new capability that admission compares belongs here too, or the table cannot show it falling
// short.
irbridge::RendererCapabilities ample() {
  irbridge::RendererCapabilities c;
  c.largest_image = c.largest_cube_image = 16384;
  c.largest_framebuffer_width = c.largest_framebuffer_height = 16384;
  c.largest_vertex_stride = 2048;
  c.texture_format_support = 0xFF;
  c.sample_count_mask = 0x1F;
  c.user_clip_planes = c.occlusion_queries = c.line_rasterization = c.color_blit = 1;
  return c;
}

TEST(RendererAdmission, FirstShortfallInOrder) {
  const irbridge::RendererCapabilities need = ample();
  const struct {
    std::function<void(irbridge::RendererCapabilities&)> lack;
    // For a limit these are the two numbers, for a feature 1 and 0, and for a mask the whole
    // masks. With formats 0xFF needed and 0x7D present, 0x7D is reported, not the missing bits
    // 0x82.
    uint32_t code, required, available;
    const char* reason;
  } cases[] = {
      {[](auto& c) { c.largest_image = 4096; }, 1, 16384, 4096,
       "Renderer 2D image limit is below requirement"},
      {[](auto& c) { c.largest_cube_image = 0; }, 2, 16384, 0,
       "Renderer cube image limit is below requirement"},
      {[](auto& c) { c.largest_framebuffer_width = 100; }, 3, 16384, 100,
       "Renderer framebuffer width limit is below requirement"},
      {[](auto& c) { c.largest_framebuffer_height = 100; }, 4, 16384, 100,
       "Renderer framebuffer height limit is below requirement"},
      {[](auto& c) { c.largest_vertex_stride = 256; }, 5, 2048, 256,
       "Renderer vertex stride limit is below requirement"},
      {[](auto& c) { c.texture_format_support = 0x7D; }, 6, 0xFF, 0x7D,
       "Renderer is missing a required image format"},
      {[](auto& c) { c.sample_count_mask = 0x01; }, 7, 0x1F, 0x01,
       "Renderer is missing a required sample count"},
      {[](auto& c) { c.user_clip_planes = 0; }, 8, 1, 0, "Renderer user clipping is required"},
      {[](auto& c) { c.occlusion_queries = 0; }, 9, 1, 0, "Renderer occlusion queries are required"},
      {[](auto& c) { c.line_rasterization = 0; }, 10, 1, 0,
       "Renderer line rasterization is required"},
      {[](auto& c) { c.color_blit = 0; }, 11, 1, 0, "Renderer color blit is required"},
      // Two shortfalls: the earlier check is the one reported.
      {[](auto& c) {
         // Codes 11 and 4 both apply here, and 4 is expected because the framebuffer height is
         // checked before the colour blit.
         c.color_blit = 0;
         c.largest_framebuffer_height = 1;
       },
       4, 16384, 1, "Renderer framebuffer height limit is below requirement"},
  };
  for (const auto& c : cases) {
    // Starts from a full record each time, so a row lacks only what its own function removes.
    irbridge::RendererCapabilities have = ample();
    c.lack(have);
    const RendererAdmission a = check_renderer_admission(have, need);
    EXPECT_EQ(a.code, c.code) << c.reason;
    EXPECT_EQ(a.required, c.required) << c.reason;
    EXPECT_EQ(a.available, c.available) << c.reason;
    // Compares the text; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(a.reason, c.reason);
  }
}

TEST(RendererAdmission, EnoughOrMoreIsAdmitted) {
  // Zeroed, so whatever is not set below asks for nothing.
  irbridge::RendererCapabilities need{};
  need.largest_image = 0x80000000u;  // compared unsigned
  need.texture_format_support = 0x83;
  need.sample_count_mask = 0x05;
  need.color_blit = 1;
  irbridge::RendererCapabilities have = ample();
  // The 16384 from ample would fall short of 0x80000000. Setting the same figure shows that
  // equality is enough.
  have.largest_image = 0x80000000u;
  have.occlusion_queries = 0;  // not required
  const RendererAdmission a = check_renderer_admission(have, need);
  // Code 0 means admitted, and the reason is still a readable sentence rather than null.
  EXPECT_EQ(a.code, 0u);
  EXPECT_STREQ(a.reason, "Renderer capabilities satisfy requirements");

  // Every required bit must be present: 0x03 and 0x05 share only bit 0. Having two sample counts,
  // as many as are required, does not help.
  have.sample_count_mask = 0x03;  // bit 2 (four samples) missing
  EXPECT_EQ(check_renderer_admission(have, need).code, 7u);
}

}  // namespace
}  // namespace vorla::vk
