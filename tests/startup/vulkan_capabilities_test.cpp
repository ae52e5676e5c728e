// The Vulkan capability query: the capability table, the renderer
// requirement, and the query itself on the machine's Vulkan driver.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/startup/renderer_requirement.h"
#include "runtime/startup/vulkan_capabilities.h"
#include "runtime/vk/texture_formats.h"
#include "runtime/vk/vulkan_dispatch.h"
#include "tests/support/scratch.h"

namespace vorla::startup {
namespace {

using testing::read_file;
using testing::write_file;

// Sets just the two limits these tests vary and leaves the others zero.
VkPhysicalDeviceProperties device_limits(float anisotropy, uint32_t extent) {
  VkPhysicalDeviceProperties properties{};
  properties.limits.maxSamplerAnisotropy = anisotropy;
  properties.limits.maxImageDimension2D = extent;
  return properties;
}

// The device's anisotropy is cut to a whole number and capped at 16, so 4.7 gives 4 and 32 gives
// 16. A result of 1, from 1.5 or from the feature being off, also removes the anisotropy bits:
// 0x20000 from the raster caps and 0x04000400 from the filter caps. Image extents are capped at
// 4096, so 8192 gives 4096 while 2048 stays. Clip planes are six or none, and the pixel shader
// version is 1.4 or 1.1.
TEST(VulkanCapabilityTable, AnisotropyExtentClipPlanesAndPixelShaderFollowTheDevice) {
  struct Case {
    float anisotropy;
    bool sampler_anisotropy;
    uint32_t extent;
    bool clip_distance;
    bool pixel_shader14;
    uint32_t max_anisotropy, raster_caps, filter_caps, max_extent, clip_planes, pixel_shader;
  };
  for (const Case& c : {
           Case{1.5f, true, 4096, false, true, 1, 0x00712190, 0x03030300, 4096, 0, 0xFFFF0104},
           Case{16.0f, true, 16384, true, true, 16, 0x00732190, 0x07030700, 4096, 6, 0xFFFF0104},
           Case{32.0f, true, 2048, false, false, 16, 0x00732190, 0x07030700, 2048, 0, 0xFFFF0101},
           Case{4.7f, true, 8192, false, true, 4, 0x00732190, 0x07030700, 4096, 0, 0xFFFF0104},
           Case{16.0f, false, 4096, false, true, 1, 0x00712190, 0x03030300, 4096, 0, 0xFFFF0104},
       }) {
    VkPhysicalDeviceFeatures features{};
    features.samplerAnisotropy = c.sampler_anisotropy;
    features.shaderClipDistance = c.clip_distance;
    // The adapter number 3 is not looked up anywhere; it must simply come back in the caps.
    const Caps8 caps = make_vulkan_caps(3, device_limits(c.anisotropy, c.extent), features, c.pixel_shader14);
    SCOPED_TRACE(::testing::Message() << "anisotropy " << c.anisotropy << " extent " << c.extent);
    EXPECT_EQ(caps.max_anisotropy, c.max_anisotropy);
    EXPECT_EQ(caps.raster_caps, c.raster_caps);
    EXPECT_EQ(caps.texture_filter_caps, c.filter_caps);
    EXPECT_EQ(caps.max_texture_width, c.max_extent);
    EXPECT_EQ(caps.max_texture_height, c.max_extent);
    EXPECT_EQ(caps.max_texture_repeat, c.max_extent);
    EXPECT_EQ(caps.max_texture_aspect_ratio, c.max_extent);
    EXPECT_EQ(caps.max_user_clip_planes, c.clip_planes);
    EXPECT_EQ(caps.pixel_shader_version, c.pixel_shader);
    EXPECT_EQ(caps.adapter_ordinal, 3u);
  }
}

TEST(VulkanCapabilityTable, FixedEntriesMatchTheDirect3D8Record) {
  const Caps8 caps = make_vulkan_caps(0, device_limits(1.0f, 4096), VkPhysicalDeviceFeatures{}, true);
  // The copy below reads the table as the system's own structure, which works only while both have
  // the same size and field order. The field checks that follow cover the order.
  static_assert(sizeof(D3DCAPS8) == sizeof(Caps8));
  D3DCAPS8 d3d{};
  std::memcpy(&d3d, &caps, sizeof(d3d));
  EXPECT_EQ(d3d.DeviceType, D3DDEVTYPE_HAL);
  EXPECT_EQ(d3d.Caps2, static_cast<DWORD>(D3DCAPS2_DYNAMICTEXTURES));
  EXPECT_EQ(d3d.PresentationIntervals, static_cast<DWORD>(D3DPRESENT_INTERVAL_IMMEDIATE | D3DPRESENT_INTERVAL_ONE));
  EXPECT_EQ(d3d.DevCaps, 0x0009A6C0u);
  EXPECT_EQ(d3d.ZCmpCaps, 0xFFu);
  EXPECT_EQ(d3d.AlphaCmpCaps, 0xFFu);
  EXPECT_EQ(d3d.SrcBlendCaps, 0x7FFu);
  EXPECT_EQ(d3d.TextureAddressCaps, 0x1Fu);
  uint32_t max_vertex_w = 0;
  // Compares the bits rather than the value: 0x7F7FFFFF is the largest finite float.
  std::memcpy(&max_vertex_w, &d3d.MaxVertexW, 4);
  EXPECT_EQ(max_vertex_w, 0x7F7FFFFFu);
  EXPECT_EQ(d3d.FVFCaps, 0x00080008u);
  EXPECT_EQ(d3d.MaxTextureBlendStages, 8u);
  EXPECT_EQ(d3d.MaxSimultaneousTextures, 8u);
  EXPECT_EQ(d3d.MaxPrimitiveCount, 5461u);
  EXPECT_EQ(d3d.MaxVertexIndex, 0x00100000u);
  EXPECT_EQ(d3d.MaxStreams, 16u);
  EXPECT_EQ(d3d.MaxStreamStride, 2048u);
  EXPECT_EQ(d3d.VertexShaderVersion, static_cast<DWORD>(D3DVS_VERSION(1, 1)));
  EXPECT_EQ(d3d.MaxVertexShaderConst, 96u);
  EXPECT_EQ(d3d.PixelShaderVersion, static_cast<DWORD>(D3DPS_VERSION(1, 4)));
  EXPECT_EQ(d3d.MaxPixelShaderValue, 8.0f);
  EXPECT_EQ(d3d.CursorCaps, 0u);
  EXPECT_EQ(d3d.GuardBandLeft, 0.0f);
}

TEST(VulkanCapabilityTable, TextureFormatNeedsSampledLinearAndBlockCompressionForBlocks) {
  VkFormatProperties both{};
  // The sampled-image bit 0x1 together with the linear-filter bit 0x1000; a texture format needs
  // both.
  both.optimalTilingFeatures = 0x1001;
  VkFormatProperties sampled_only{};
  sampled_only.optimalTilingFeatures = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
  VkFormatProperties linear_tiling_only{};
  // The same bits under linear tiling do not count, because only the optimal tiling features are
  // consulted.
  linear_tiling_only.linearTilingFeatures = 0x1001;
  EXPECT_TRUE(vulkan_texture_format_usable(both, 1, false));
  EXPECT_FALSE(vulkan_texture_format_usable(sampled_only, 1, true));
  EXPECT_FALSE(vulkan_texture_format_usable(linear_tiling_only, 1, true));
  // The second argument tells block formats from plain ones: with 1 the missing block compression
  // did not matter above, with 4 it decides.
  EXPECT_FALSE(vulkan_texture_format_usable(both, 4, false)) << "DXT without textureCompressionBC";
  EXPECT_TRUE(vulkan_texture_format_usable(both, 4, true));
}

TEST(RendererRequirement, FollowsBackBufferDepthSurfaceAndCaps) {
  D3DCAPS8 caps{};
  caps.MaxTextureWidth = 4096;
  caps.MaxTextureHeight = 4096;
  // A stride of 0 means that the caps name no limit, and the requirement then uses 2048. The
  // second part sets 256 and gets exactly that.
  caps.MaxStreamStride = 0;
  D3DPRESENT_PARAMETERS parameters{};
  parameters.BackBufferWidth = 1920;
  parameters.BackBufferHeight = 1080;
  parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
  parameters.EnableAutoDepthStencil = TRUE;
  parameters.AutoDepthStencilFormat = D3DFMT_D16;
  parameters.MultiSampleType = D3DMULTISAMPLE_NONE;
  vk::irbridge::RendererCapabilities out{};
  make_renderer_requirement(out, caps, parameters);
  // The larger of the texture limits and the back buffer: 4096 against 1920 by 1080.
  EXPECT_EQ(out.largest_image, 4096u);
  EXPECT_EQ(out.largest_cube_image, 0u);
  EXPECT_EQ(out.largest_framebuffer_width, 1920u);
  EXPECT_EQ(out.largest_framebuffer_height, 1080u);
  EXPECT_EQ(out.largest_vertex_stride, 2048u);
  // The later cases show a base word of 0x81. The X8R8G8B8 back buffer and the D16 depth surface
  // add the bits 0x42 between them.
  EXPECT_EQ(out.texture_format_support, 0xC3u);
  // One sample is always in the mask. Four samples add the value 4, which gives the 5 expected
  // further down.
  EXPECT_EQ(out.sample_count_mask, 1u);
  EXPECT_EQ((std::vector<int>{out.user_clip_planes, out.occlusion_queries, out.line_rasterization, out.color_blit}),
            (std::vector<int>{0, 0, 0, 1}));

  // A back buffer larger than any texture, A8R8G8B8 without depth, 4 samples.
  caps.MaxStreamStride = 256;
  // As a signed number this would be negative and lose against 4096, so it shows that the
  // comparison is unsigned.
  parameters.BackBufferWidth = 0x80000000u;
  parameters.BackBufferFormat = D3DFMT_A8R8G8B8;
  parameters.EnableAutoDepthStencil = FALSE;
  parameters.MultiSampleType = D3DMULTISAMPLE_4_SAMPLES;
  // The same record is filled again, so the results must replace the earlier ones: the format word
  // falls from 0xC3 to 0x81 instead of keeping old bits.
  make_renderer_requirement(out, caps, parameters);
  EXPECT_EQ(out.largest_image, 0x80000000u) << "compared as unsigned";
  EXPECT_EQ(out.largest_vertex_stride, 256u);
  EXPECT_EQ(out.texture_format_support, 0x81u);
  EXPECT_EQ(out.sample_count_mask, 5u);
  // D24S8 as the automatic depth surface adds nothing beyond the base word.
  parameters.EnableAutoDepthStencil = TRUE;
  parameters.AutoDepthStencilFormat = D3DFMT_D24S8;
  EXPECT_EQ(make_renderer_requirement(out, caps, parameters).texture_format_support, 0x81u);
}

// The source has to end up like a fresh record, with index -1 and not 0, because 0 would still
// point at a GPU in a list that is now empty. The second half moves the inner capabilities on and
// expects the same of them, including the available flag.
TEST(VulkanCapabilityRecords, MovesTakeOverMapsAndListsAndLeaveTheSourceEmpty) {
  VulkanDiscoveryCapabilities from;
  from.capabilities.available = true;
  from.capabilities.formats[21] = true;
  from.capabilities.sample_counts[21] = 5;
  from.gpus.push_back({L"GPU", std::wstring(32, L'0')});
  from.chosen_identifier = std::wstring(32, L'0');
  from.chosen_index = 0;
  VulkanDiscoveryCapabilities to;
  move_assign_vulkan_discovery_capabilities(to, from);
  EXPECT_TRUE(to.capabilities.available);
  EXPECT_EQ(to.gpus.size(), 1u);
  EXPECT_EQ(to.chosen_index, 0);
  EXPECT_TRUE(from.capabilities.formats.empty());
  EXPECT_TRUE(from.gpus.empty());
  EXPECT_TRUE(from.chosen_identifier.empty());
  EXPECT_EQ(from.chosen_index, -1);
  VulkanCapabilities moved;
  move_vulkan_capabilities(moved, to.capabilities);
  EXPECT_EQ(moved.sample_counts.at(21), 5u);
  EXPECT_TRUE(to.capabilities.sample_counts.empty());
  EXPECT_FALSE(to.capabilities.available);
}

// The query on the machine's Vulkan driver (a CPU device here).
class VulkanCapabilityQuery : public ::testing::Test {
 protected:
  void TearDown() override {
    // The loader and the logging configuration belong to the process, so both are put back, or the
    // next test would run with this one's.
    set_vulkan_loader_for_testing(nullptr);
    configure_logging(nullptr, nullptr, nullptr);
  }
  // Has to be called before the query, because the Vulkan and renderer keys under test are read
  // from this file too. The log level is set high enough for the informational lines the tests
  // look for.
  void settings(const std::string& text) {
    write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n" + text);
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
  }
  std::string log() const { return read_file(folder_ / "VORLA.log"); }
  // The primary monitor has its corner at the origin of the desktop, so this point finds it.
  static HMONITOR primary() { return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY); }

  testing::ScratchFolder folder_;
};

TEST_F(VulkanCapabilityQuery, MissingLoaderIsARuntimeSetupFailure) {
  settings("[Vulkan]\r\nAllowCpuDevice=1\r\n");
  set_vulkan_loader_for_testing([](VulkanDispatch&) { return false; });
  VulkanDiscoveryCapabilities discovery;
  // Leftover values from an earlier query, put in on purpose: a failed query must clear its output
  // and not leave old GPUs to be offered.
  discovery.chosen_index = 5;
  discovery.gpus.push_back({L"stale", L""});
  query_vulkan_discovery_capabilities(discovery, 2, primary());
  EXPECT_FALSE(discovery.capabilities.available);
  EXPECT_TRUE(discovery.gpus.empty());
  EXPECT_EQ(discovery.chosen_index, -1);
  EXPECT_NE(log().find("Vulkan capability query failed: adapter=2 reason=capability runtime setup"),
            std::string::npos)
      << log();
  // Other test processes may hold a query window of their own: look at this thread's only.
  int windows = 0;
  // The counter travels through the LPARAM because the callback cannot capture anything. It
  // returns TRUE each time, since FALSE would stop the enumeration at the first window.
  EnumThreadWindows(
      GetCurrentThreadId(), [](HWND, LPARAM count) { return ++*reinterpret_cast<int*>(count), TRUE; },
      reinterpret_cast<LPARAM>(&windows));
  EXPECT_EQ(windows, 0) << "the hidden window is destroyed";
}

// Having no device that may be used is an ordinary answer, not an error: the outputs are empty and
// no failure is logged, unlike with the missing loader above. The launcher's shorter list must
// apply the same refusal.
TEST_F(VulkanCapabilityQuery, CpuDeviceIsRefusedWithoutTheKey) {
  settings("[Vulkan]\r\nAllowCpuDevice=0\r\n");
  VulkanDiscoveryCapabilities discovery;
  query_vulkan_discovery_capabilities(discovery, 0, primary());
  EXPECT_FALSE(discovery.capabilities.available);
  EXPECT_TRUE(discovery.gpus.empty());
  EXPECT_EQ(discovery.chosen_index, -1);
  EXPECT_EQ(log().find("Vulkan capability query failed"), std::string::npos) << log();
  std::vector<DiscoveryGpuRecord> list;
  query_launcher_gpu_list(list, primary());
  EXPECT_TRUE(list.empty());
}

TEST_F(VulkanCapabilityQuery, CpuDeviceWithTheKeyAnswersEveryRecord) {
  // PixelShader14=0 lowers the reported version to 1.1 whatever the driver can do, which the check
  // of 0xFFFF0101 relies on.
  settings("[Vulkan]\r\nAllowCpuDevice=1\r\n[Renderer]\r\nPixelShader14=0\r\n");
  VulkanCapabilities caps;
  query_vulkan_capabilities(caps, 1, primary());
  ASSERT_TRUE(caps.available) << log();
  EXPECT_EQ(caps.caps.adapter_ordinal, 1u);
  EXPECT_EQ(caps.caps.pixel_shader_version, 0xFFFF0101u);
  EXPECT_LE(caps.caps.max_texture_width, 4096u);
  EXPECT_EQ(caps.formats.size(), 6u);
  EXPECT_TRUE(caps.formats.at(vk::kD3dFormatA8R8G8B8));
  EXPECT_TRUE(caps.formats.at(vk::kD3dFormatDxt5)) << "the driver offers BC formats";
  EXPECT_TRUE(caps.depth24s8);
  ASSERT_EQ(caps.sample_counts.size(), 4u);
  // Every format must offer at least one sample, and no bit may lie above 0x10, the bit for 16
  // samples.
  for (const auto& [format, mask] : caps.sample_counts) {
    EXPECT_NE(mask & 1u, 0u) << format;
    EXPECT_EQ(mask & ~0x1Fu, 0u) << format;
  }
  EXPECT_NE(log().find("[INFO] Vulkan capabilities: adapter=1 GPU="), std::string::npos) << log();
  EXPECT_NE(log().find("Vulkan MSAA capability: adapter=1 format=75 sample_counts=0x"), std::string::npos) << log();

  VulkanDiscoveryCapabilities discovery;
  query_vulkan_discovery_capabilities(discovery, 0, primary());
  ASSERT_TRUE(discovery.capabilities.available) << log();
  ASSERT_FALSE(discovery.gpus.empty());
  // Index and identifier must name the same entry, so a reader may use either. The identifier is
  // 32 lower-case hexadecimal digits, the form in which a session passes on a saved GPU
  // preference.
  EXPECT_EQ(discovery.chosen_index, 0);
  EXPECT_EQ(discovery.chosen_identifier, discovery.gpus[0].identifier);
  EXPECT_EQ(discovery.chosen_identifier.size(), 32u);
  EXPECT_EQ(discovery.chosen_identifier.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
  EXPECT_FALSE(discovery.gpus[0].name.empty());
  // The first query was made for adapter 1 and this one for adapter 0, so that field is made equal
  // before the whole tables are compared.
  caps.caps.adapter_ordinal = 0;
  EXPECT_EQ(discovery.capabilities.caps, caps.caps) << "adapter aside, the same device answers the same";

  std::vector<DiscoveryGpuRecord> list;
  // The launcher's list takes a route of its own, but must give the same GPUs in the same order as
  // full discovery, or an index from one would be wrong in the other.
  query_launcher_gpu_list(list, primary());
  EXPECT_EQ(list, discovery.gpus);
}

}  // namespace
}  // namespace vorla::startup
