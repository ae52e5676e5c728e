// The render capture as the game meets it: settings read from the
// configuration file beside the runtime, a capture started when the device
// proxy is made, and the game's calls through the proxy over the system
// Direct3D 8 written to the diagnostics folder.

#include <windows.h>

#include <d3d8.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/core/bootstrap_configuration.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/settings.h"
#include "runtime/entry/device_proxy.h"
#include "tests/diagnostics/capture_fixtures.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using nlohmann::json;
using testing::capture_lines;
using testing::Com;
using testing::kDeclaration;
using testing::kFunction;
using testing::kTriangle;
using testing::kVertexFormat;
using testing::program_file_name;
using testing::ScratchFolder;
using testing::SystemDirect3D;
using testing::TestWindow;
using testing::Vertex;
using testing::write_file;

class RenderCaptureProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture module stands in for the runtime beside the game.
    std::filesystem::copy_file(testing::test_program_folder() / "vorla_fixture_module.dll",
                               game_ / "vorla_fixture_module.dll");
    write_file(game_ / "VORLA.ini",
               "[Diagnostics]\r\nMode=Diagnostics\r\nTraceOnCreate=1\r\nCaptureShaders=1\r\n");
    const HMODULE module = LoadLibraryW((game_ / "vorla_fixture_module.dll").wstring().c_str());
    ASSERT_NE(module, nullptr);
    load_bootstrap_configuration(module);
    FreeLibrary(module);
    ASSERT_TRUE(trace_on_create_enabled());
    ASSERT_TRUE(capture_shaders_enabled());

    ASSERT_NE(window_.get(), nullptr);
    ASSERT_NE(direct3d_.factory(), nullptr);
    Com<IDirect3DDevice8> inner;
    ASSERT_EQ(direct3d_.create_device(window_.get(), {}, inner), D3D_OK);
    // The proxy takes over the inner device's reference.
    device_.reset(create_device_proxy(inner.release(), direct3d_.factory(), window_.get()));
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    device_.reset();
    configure_logging(nullptr, nullptr, nullptr);
  }

  DWORD create_vertex_shader() {
    DWORD handle = 0;
    EXPECT_EQ(device_->CreateVertexShader(kDeclaration, kFunction, &handle, 0), D3D_OK);
    return handle;
  }
  void draw(DWORD vertex_shader) {
    ASSERT_EQ(device_->SetVertexShader(vertex_shader), D3D_OK);
    EXPECT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, kTriangle, sizeof(Vertex)), D3D_OK);
  }

  ScratchFolder game_;
  TestWindow window_{L"game", 320, 240};
  SystemDirect3D direct3d_;
  Com<IDirect3DDevice8> device_;
};

TEST_F(RenderCaptureProxyTest, ACaptureStartedAtCreationRecordsTheGamesCallsAndShaders) {
  // Frame 0: a shader, then the same handle deleted and made again.
  EXPECT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
  EXPECT_EQ(device_->BeginScene(), D3D_OK);
  const DWORD shader = create_vertex_shader();
  draw(shader);
  ASSERT_EQ(device_->SetVertexShader(kVertexFormat), D3D_OK);
  ASSERT_EQ(device_->DeleteVertexShader(shader), D3D_OK);
  ASSERT_EQ(create_vertex_shader(), shader);
  draw(shader);
  draw(kVertexFormat);
  EXPECT_EQ(device_->EndScene(), D3D_OK);
  EXPECT_EQ(device_->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
  // Frames 1 and 2 end the capture; frame 3 is not recorded.
  for (int frame = 1; frame <= 3; ++frame) {
    EXPECT_EQ(device_->BeginScene(), D3D_OK);
    draw(kVertexFormat);
    EXPECT_EQ(device_->EndScene(), D3D_OK);
    EXPECT_EQ(device_->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
  }
  ASSERT_EQ(device_->SetVertexShader(kVertexFormat), D3D_OK);
  EXPECT_EQ(device_->DeleteVertexShader(shader), D3D_OK);

  const auto files = testing::capture_files(diagnostics_output_directory(), ".jsonl");
  ASSERT_EQ(files.size(), 1u);
  const std::vector<json> lines = capture_lines(files[0]);
  // Header, metadata, two shaders, 7 events in frame 0 and 4 in frames 1 and 2.
  ASSERT_EQ(lines.size(), 4u + 7u + 8u);
  EXPECT_EQ(lines[0]["schema"], 2);
  EXPECT_EQ(lines[0]["reason"], "complete");
  EXPECT_EQ(lines[0]["events"], 15);
  EXPECT_EQ(lines[1]["count"], 2);
  EXPECT_EQ(lines[2]["handle"], shader);
  EXPECT_EQ(lines[3]["handle"], shader);
  EXPECT_EQ(lines[3]["declaration"].size(), std::size(kDeclaration));

  const char* kinds[] = {"clear",     "begin_scene",  "primitive_up", "primitive_up",
                         "primitive_up", "end_scene", "present"};
  const uint32_t vs_captures[] = {0, 0, 1, 2, 0, 0, 0};
  for (size_t i = 0; i < 7; ++i) {
    const json& event = lines[4 + i];
    SCOPED_TRACE(event.dump());
    EXPECT_EQ(event["kind"], kinds[i]);
    EXPECT_EQ(event["frame"], 0);
    EXPECT_EQ(event["vs_capture"], vs_captures[i]);
    // The caller is the game's code that called the proxy.
    EXPECT_EQ(event["caller_module"], program_file_name());
    EXPECT_NE(event["caller_rva"], 0);
    // The stack starts past the capture's own frames, so the game's call
    // site is within it.
    bool caller_in_stack = false;
    for (const json& frame : event["stack"])
      caller_in_stack |= frame["module"] == event["caller_module"] &&
                         frame["rva"] == event["caller_rva"];
    EXPECT_TRUE(caller_in_stack);
  }
  EXPECT_EQ(lines[4]["args"], json::parse("[0,1,4278190080,0]"));
  EXPECT_EQ(lines[6]["args"], json::parse("[4,1,20,0]"));
  EXPECT_EQ(lines.back()["kind"], "present");
  EXPECT_EQ(lines.back()["frame"], 2);
}

}  // namespace
}  // namespace vorla
