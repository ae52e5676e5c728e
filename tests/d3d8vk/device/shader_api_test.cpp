// The device's shader API: handles, current shaders, constants, token
// queries, deletion and state-block parts, over the real bridge, IR session
// and client with the recording back end of the command-stream tests.

#include "runtime/d3d8vk/device/shader_api.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/core/log_setup.h"
#include "tests/support/scratch.h"

namespace vorla::vk {
namespace {

constexpr uint32_t kFvfXyzDiffuse = D3DFVF_XYZ | D3DFVF_DIFFUSE;

// The log at trace level in a scratch folder.
class ShaderLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    vorla::testing::write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=4\r\n");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
  }
  std::string log() const { return vorla::testing::read_file(folder_ / "VORLA.log"); }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }

  vorla::testing::ScratchFolder folder_;
};

using ShaderApiFvfTest = ShaderLogFixture;

TEST_F(ShaderApiFvfTest, FvfCodesAndZeroAreKnownWithoutATableEntry) {
  ShaderApi api;
  EXPECT_TRUE(is_known_vertex_handle(api, 0));
  EXPECT_TRUE(is_known_vertex_handle(api, kFvfXyzDiffuse));
  EXPECT_TRUE(is_known_vertex_handle(api, D3DFVF_XYZRHW | D3DFVF_TEX1));
  EXPECT_FALSE(is_known_vertex_handle(api, 0x80000001)) << "a shader handle no table holds";
  EXPECT_FALSE(is_known_vertex_handle(api, D3DFVF_XYZ | D3DFVF_XYZRHW)) << "two position kinds";

  api.vertex_shaders.emplace(0x80000001, VertexShaderRecord{});
  EXPECT_TRUE(is_known_vertex_handle(api, 0x80000001));
}

TEST_F(ShaderApiFvfTest, SettingAnFvfCodeMakesItCurrentWithoutAShaderRecord) {
  ShaderApi api;
  ASSERT_EQ(shader_api_set_vertex_shader(api, kFvfXyzDiffuse, nullptr), D3D_OK);
  EXPECT_EQ(api.current_vertex_shader, kFvfXyzDiffuse);
  EXPECT_EQ(find_current_vertex_shader(api), nullptr) << "an FVF code has no shader record";
  EXPECT_TRUE(logged("Vulkan FVF: value=0x42 bytes=16 transformed=0 normal=0 diffuse=1 specular=0 texture_sets=0"))
      << log();
  EXPECT_TRUE(logged("Vulkan shader API bind: stage=vertex handle=0x42 recording=0 embedded_constants=0"));

  EXPECT_EQ(shader_api_set_vertex_shader(api, 0x80000003, nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(api.current_vertex_shader, kFvfXyzDiffuse) << "a refusal changes nothing";
  EXPECT_TRUE(logged("Vulkan shader API rejected: operation=set-vertex handle=0x80000003 "
                     "reason=unknown, stale or unsupported FVF handle"));

  ASSERT_EQ(shader_api_set_vertex_shader(api, 0, nullptr), D3D_OK);
  EXPECT_EQ(api.current_vertex_shader, 0u);
  ASSERT_EQ(shader_api_set_pixel_shader(api, 0, nullptr), D3D_OK);
  EXPECT_EQ(find_current_pixel_shader(api), nullptr);
  EXPECT_EQ(shader_api_set_pixel_shader(api, 0x80000005, nullptr), D3DERR_INVALIDCALL);
}

TEST_F(ShaderApiFvfTest, RecordingWritesTheBlockAndLeavesTheCurrentShader) {
  ShaderApi api;
  ShaderBlockState block;
  ASSERT_EQ(shader_api_set_vertex_shader(api, kFvfXyzDiffuse, &block), D3D_OK);
  EXPECT_EQ(block.vertex_shader, kFvfXyzDiffuse);
  EXPECT_TRUE(block.vertex_captured);
  EXPECT_EQ(api.current_vertex_shader, 0u);
  EXPECT_EQ(shader_api_set_vertex_shader(api, 1, &block), D3DERR_INVALIDCALL);
  EXPECT_EQ(block.vertex_shader, kFvfXyzDiffuse);
}

}  // namespace
}  // namespace vorla::vk
