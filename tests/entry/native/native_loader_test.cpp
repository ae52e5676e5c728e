// Loading the system's Direct3D 8 runtime: from the system folder only,
// once, never the runtime itself, with its entry points and its ready line.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/entry/native/system_d3d8.h"
#include "runtime/entry/native_host.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace vorla::native {
namespace {

using testing::read_file;
using testing::ScratchFolder;

std::filesystem::path system_folder() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return std::filesystem::path(std::wstring(folder, length));
}

std::filesystem::path module_path(HMODULE module) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, length));
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return CompareStringOrdinal(a.wstring().c_str(), -1, b.wstring().c_str(), -1, TRUE) ==
         CSTR_EQUAL;
}

class SystemRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(),
                                  folder_.path().wstring().c_str()));
  }
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }
  std::string log() const {
    return std::filesystem::exists(folder_ / "VORLA.log") ? read_file(folder_ / "VORLA.log")
                                                          : std::string();
  }
  ScratchFolder folder_;
};

TEST_F(SystemRuntimeTest, LoadsFromTheSystemFolderOnceWithItsEntryPoints) {
  SystemD3D8 system;
  EXPECT_EQ(system.state(), kSystemNotLoaded);
  ASSERT_EQ(system.load(nullptr), kSystemReady);
  EXPECT_TRUE(same_folder(module_path(system.module()).parent_path(), system_folder()))
      << module_path(system.module());
  EXPECT_NE(system.create(), nullptr);
  EXPECT_NE(system.debug_set_mute(), nullptr);
  EXPECT_NE(system.validate_pixel_shader(), nullptr);
  EXPECT_NE(system.validate_vertex_shader(), nullptr);

  const HMODULE first = system.module();
  EXPECT_EQ(system.load(nullptr), kSystemReady);
  EXPECT_EQ(system.module(), first);
  const std::string text = log();
  EXPECT_NE(text.find("Backend native ready: path='"), std::string::npos) << text;
  EXPECT_NE(text.find("create=1 mute=1 pixel=1 vertex=1"), std::string::npos) << text;
  EXPECT_EQ(text.find("Backend native ready", text.find("Backend native ready") + 1),
            std::string::npos)
      << "loaded once: " << text;
}

TEST_F(SystemRuntimeTest, TheRuntimeItselfIsRefusedForGood) {
  // Stand in for the case where the system folder hands back this runtime:
  // the loader is told the system module is its own.
  const std::wstring path = (system_folder() / "d3d8.dll").wstring();
  HMODULE system_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(system_module, nullptr);

  SystemD3D8 system;
  EXPECT_EQ(system.load(system_module), kSystemFailed);
  EXPECT_EQ(system.error(), static_cast<DWORD>(ERROR_INVALID_DLL));
  EXPECT_EQ(system.refusal_error(), static_cast<DWORD>(ERROR_INVALID_DLL));
  EXPECT_EQ(system.create(), nullptr);
  // Never retried, even when the reason has gone.
  EXPECT_EQ(system.load(nullptr), kSystemFailed);
  EXPECT_NE(log().find("[ERROR] "), std::string::npos);
  EXPECT_NE(log().find("Backend native: cannot load system D3D8; error=1154"),
            std::string::npos)
      << log();
  // The loader's own reference was given back; ours still holds the module.
  EXPECT_TRUE(FreeLibrary(system_module));
}

std::string text_of(const char* errors) { return errors != nullptr ? errors : "<null>"; }

TEST_F(SystemRuntimeTest, ForwardedValidatorsAnswerWhatTheSystemAnswers) {
  SystemD3D8 system;
  ASSERT_EQ(system.load(nullptr), kSystemReady);
  const std::vector<std::vector<DWORD>> pixel_shaders = {
      {0xFFFF0101, 0x0000FFFF},  // ps.1.1, empty
      {0xFFFF0104, 0x0000FFFF},  // ps.1.4, empty
      {0xFFFF0300, 0x0000FFFF},  // a version Direct3D 8 does not know
      {0xFFFE0101, 0x0000FFFF},  // a vertex shader token
  };
  for (const std::vector<DWORD>& shader : pixel_shaders) {
    for (BOOL want_errors : {FALSE, TRUE}) {
      char* ours = nullptr;
      char* theirs = nullptr;
      EXPECT_EQ(native_validate_pixel_shader(shader.data(), nullptr, want_errors, &ours),
                system.validate_pixel_shader()(shader.data(), nullptr, want_errors, &theirs))
          << std::hex << shader[0];
      EXPECT_EQ(text_of(ours), text_of(theirs)) << std::hex << shader[0];
    }
  }
  const std::vector<std::vector<DWORD>> vertex_shaders = {
      {0xFFFE0101, 0x0000FFFF},
      {0xFFFF0101, 0x0000FFFF},
  };
  for (const std::vector<DWORD>& shader : vertex_shaders) {
    char* ours = nullptr;
    char* theirs = nullptr;
    EXPECT_EQ(native_validate_vertex_shader(shader.data(), nullptr, nullptr, TRUE, &ours),
              system.validate_vertex_shader()(shader.data(), nullptr, nullptr, TRUE, &theirs))
        << std::hex << shader[0];
    EXPECT_EQ(text_of(ours), text_of(theirs)) << std::hex << shader[0];
  }
  // Without an error pointer the answer is the same.
  EXPECT_EQ(native_validate_pixel_shader(pixel_shaders[2].data(), nullptr, TRUE, nullptr),
            system.validate_pixel_shader()(pixel_shaders[2].data(), nullptr, TRUE, nullptr));
}

// Child side: runs as a copy of this program in a folder that also holds a
// stand-in named d3d8.dll, which is also the current folder and the DLL
// folder, so that any search by name would find it first.
TEST(SystemRuntimeChild, DISABLED_StandInBesideTheProgram) {
  const std::filesystem::path program_folder = testing::test_program_folder();
  ASSERT_TRUE(std::filesystem::exists(program_folder / "d3d8.dll"));
  ASSERT_TRUE(SetCurrentDirectoryW(program_folder.wstring().c_str()));
  ASSERT_TRUE(SetDllDirectoryW(program_folder.wstring().c_str()));

  SystemD3D8 system;
  ASSERT_EQ(system.load(nullptr), kSystemReady);
  EXPECT_EQ(GetProcAddress(system.module(), "vorla_stand_in_marker"), nullptr);
  EXPECT_TRUE(same_folder(module_path(system.module()).parent_path(), system_folder()))
      << module_path(system.module());
  IDirect3D8* factory = system.create()(D3D_SDK_VERSION);
  ASSERT_NE(factory, nullptr);
  EXPECT_NE(factory, reinterpret_cast<IDirect3D8*>(0x5EE5));
  factory->Release();
  std::puts("[stand-in refused]");
}

TEST(SystemRuntime, StandInBesideTheProgramIsNeverLoaded) {
  ScratchFolder folder;
  std::filesystem::copy_file(testing::test_program_folder() / "native_stand_in_d3d8.dll",
                             folder / "d3d8.dll");
  const testing::ChildResult result = testing::run_test_in_child(
      "SystemRuntimeChild.DISABLED_StandInBesideTheProgram", folder / "native_loader_child.exe");
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_NE(result.output.find("[stand-in refused]"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace vorla::native
