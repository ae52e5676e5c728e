// The renderer request read from the configuration file, and the startup
// description made from it.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/entry/backend_selection.h"
#include "runtime/entry/renderer_request.h"
#include "runtime/entry/presentation/device_observer.h"
#include "runtime/entry/startup_services.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// Checks how the ini becomes the renderer request, and how that request fills the startup
// description. Most tests pass through read, which writes the file, points logging and
// configuration at it, runs read_renderer_backend and hands back what renderer_request holds. The
// backend choice is not checked on the request but through vulkan_backend_configured. Rejected
// values show only in the log, so tests with several cases call next_case to start each one with
// an empty file.
uint64_t g_now_ms = 0;
// Moves only in next_case and is not reset between tests, so it never runs backwards within a
// process.
uint64_t test_clock() { return g_now_ms; }

class RendererRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { set_log_clock_for_testing(test_clock); }
  void TearDown() override {
    set_log_clock_for_testing(nullptr);
    // Done before the scratch folder with the ini and the log is destroyed.
    configure_logging(nullptr, nullptr, nullptr);
  }
  // Starts a case with an empty log, past the window in which the log
  // suppresses an ERROR line identical to the previous one.
  void next_case() {
    // Without this a line left by an earlier case could satisfy a search made for a later one.
    std::filesystem::remove(log_);
    g_now_ms += 10000;
  }

  // Writes VORLA.ini, points the configuration at it and reads the request.
  const RendererRequest& read(const std::string& ini, HMODULE module = GetModuleHandleW(nullptr)) {
    // The order matters: the file has to be complete before it is configured, and configured
    // before the request is read.
    write_file(ini_, ini);
    EXPECT_TRUE(configure_logging(ini_.wstring().c_str(), log_.wstring().c_str(), nullptr));
    // Expected to be true for rejected values as well, so the return value does not report them.
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(read_renderer_backend(module));
    return renderer_request();
  }
  std::string log() const { return std::filesystem::exists(log_) ? read_file(log_) : ""; }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Declared first because the initializers of both paths use it.
  ScratchFolder folder_;
  std::filesystem::path ini_ = folder_ / "VORLA.ini";
  std::filesystem::path log_ = folder_ / "VORLA.log";
};

// With no keys at all the backend is Vulkan and execution runs on the worker; nothing counts as an
// error.
TEST_F(RendererRequestTest, DefaultsWithAnEmptyFile) {
  const RendererRequest& request = read("");
  EXPECT_TRUE(vulkan_backend_configured());
  EXPECT_EQ(request.gpu_preference, L"auto");
  EXPECT_TRUE(request.launcher_enabled);
  EXPECT_EQ(request.ir_host.execution_mode, kExecutionWorker);
  EXPECT_EQ(request.ir_host.profiling_mask(), 0u);
  EXPECT_TRUE(request.ir_host.profiling_output_directory.empty());

  wchar_t program[MAX_PATH];
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  // The endpoint is the path of the module passed to read, by default the test program itself,
  // which a null handle names in the call above.
  EXPECT_EQ(request.discovery_endpoint, program);
  EXPECT_TRUE(logged("MP2 common IR host: worker=1 renderer=Auto profiling_mask=0 "
                     "profiling_directory=0 restartRequiredForHostChanges=1"))
      << log();
  EXPECT_TRUE(logged("MP2 renderer request: backend=Vulkan CPU_ready=1 native_loading=lazy "
                     "Vulkan_discovery=isolated_helper"))
      << log();
  EXPECT_FALSE(logged("[ERROR]")) << log();
}

// A key that is present but empty or unknown selects Native and logs a line, whereas a missing key
// selects Vulkan, as the defaults test shows.
TEST_F(RendererRequestTest, BackendValues) {
  struct Case {
    const char* value;
    bool vulkan;
    bool rejected;
  };
  const Case cases[] = {
      {"Vulkan", true, false}, {"VULKAN", true, false},  {"Native", false, false},
      {"native", false, false}, {"Direct3D", false, true}, {"", false, true},
  };
  for (const Case& c : cases) {
    next_case();
    read(std::string("[Renderer]\r\nBackend=") + c.value + "\r\n");
    EXPECT_EQ(vulkan_backend_configured(), c.vulkan) << c.value;
    // Compared with the flag instead of simply expected, so accepted values must also leave no
    // such line.
    EXPECT_EQ(logged(std::string("Unknown renderer backend '") + c.value + "'; using Native"),
              c.rejected)
        << c.value << "\n"
        << log();
  }
}

// An identifier is exactly 32 hexadecimal digits and is kept in lower case.
TEST_F(RendererRequestTest, GpuPreferenceIsLoweredOrFallsBackToAuto) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  EXPECT_EQ(read("[Renderer]\r\nGPU=" + upper + "\r\n").gpu_preference,
            L"0123456789abcdef0123456789abcdef");
  EXPECT_EQ(read("[Renderer]\r\nGPU=AUTO\r\n").gpu_preference, L"auto");
  EXPECT_FALSE(logged("GPU preference invalid")) << log();
  // Three ways to miss the format: 31 digits, 33 digits, and 32 characters of which the last is
  // not hexadecimal.
  for (const std::string& bad : {upper.substr(1), upper + "0", upper.substr(1) + "g"}) {
    next_case();
    EXPECT_EQ(read("[Renderer]\r\nGPU=" + bad + "\r\n").gpu_preference, L"auto") << bad;
    EXPECT_TRUE(logged("MP2 renderer GPU preference invalid; selecting Auto for this session; "
                       "INI_unchanged=1"))
        << bad;
  }
  // The fallback holds for the session only: the last rejected value, ending in g, must still be
  // in the file.
  EXPECT_NE(read_file(ini_).find(upper.substr(1) + "g"), std::string::npos)
      << "the file is not changed";
}

// The D3D8 key wins over Mode, and Inherit passes the choice back to Mode. A bad value keeps what
// was selected so far: Threads for Mode leaves the default Worker, while Threads for D3D8 leaves
// the Inline that Mode had set.
TEST_F(RendererRequestTest, ExecutionModeAndItsApiOverride) {
  struct Case {
    const char* ini;
    int32_t mode;
    bool rejected;
  };
  const Case cases[] = {
      {"[Execution]\r\nMode=Inline\r\n", kExecutionInline, false},
      {"[Execution]\r\nMode=Inline\r\nD3D8=Worker\r\n", kExecutionWorker, false},
      {"[Execution]\r\nMode=Worker\r\nD3D8=inline\r\n", kExecutionInline, false},
      {"[Execution]\r\nMode=Inline\r\nD3D8=Inherit\r\n", kExecutionInline, false},
      {"[Execution]\r\nMode=Threads\r\n", kExecutionWorker, true},
      {"[Execution]\r\nMode=Inline\r\nD3D8=Threads\r\n", kExecutionInline, true},
  };
  for (const Case& c : cases) {
    next_case();
    EXPECT_EQ(read(c.ini).ir_host.execution_mode, c.mode) << c.ini;
    EXPECT_EQ(logged("Execution value rejected; expected Worker or Inline; retaining selected "
                     "mode"),
              c.rejected)
        << c.ini;
  }
}

TEST_F(RendererRequestTest, ProfilingDirectoryIsAcceptedOnlyWhenSomethingProfiles) {
  // Two levels that do not exist yet, so creation has to make the parent as well.
  const std::filesystem::path wanted = folder_ / "profiles" / "nested";
  const std::string directory = "OutputDirectory=" + wanted.string() + "\r\n";

  // Nothing enabled: the directory is not even looked at.
  EXPECT_TRUE(read("[Profiling]\r\n" + directory).ir_host.profiling_output_directory.empty());
  EXPECT_FALSE(std::filesystem::exists(wanted));

  const RendererRequest& request = read("[Profiling]\r\nIR=on\r\n" + directory);
  // IR alone sets the second bit, which the log line below prints as the decimal 2.
  EXPECT_EQ(request.ir_host.profiling_mask(), 0b10u);
  EXPECT_EQ(request.ir_host.profiling_output_directory, wanted.wstring());
  EXPECT_TRUE(std::filesystem::is_directory(wanted)) << "created with its parents";
  EXPECT_TRUE(logged("profiling_mask=2 profiling_directory=1")) << log();
}

TEST_F(RendererRequestTest, ProfilingDirectoryRefusals) {
  const std::filesystem::path file = folder_ / "a-file";
  // An ordinary file occupies this path, so it is absolute and well formed but cannot become a
  // directory.
  write_file(file, "x");
  struct Case {
    std::string directory;
    const char* line;
  };
  // The second path starts at a root but names no drive, so it is not absolute on Windows. The
  // last exceeds the 32767 characters that Windows allows in a path.
  const Case cases[] = {
      {"relative\\profiles", "Profiling OutputDirectory rejected: absolute path required"},
      {"\\rooted-without-drive", "Profiling OutputDirectory rejected: absolute path required"},
      {file.string(), "Profiling OutputDirectory unavailable; capture disabled"},
      {"C:\\" + std::string(33000, 'p'), "Profiling OutputDirectory rejected: path too long"},
  };
  for (const Case& c : cases) {
    // The first two rows expect the same line, so the second would pass on the first one's text if
    // the log were not emptied.
    next_case();
    const RendererRequest& request =
        read("[Profiling]\r\nPipeline=on\r\nOutputDirectory=" + c.directory + "\r\n");
    // A refused directory does not switch profiling off: Pipeline=on still sets all seven bits,
    // and only the path is dropped.
    EXPECT_EQ(request.ir_host.profiling_mask(), 0x7Fu);
    EXPECT_TRUE(request.ir_host.profiling_output_directory.empty()) << c.line;
    EXPECT_TRUE(logged(c.line)) << c.line << "\n" << log();
  }
}

// GetModuleFileNameW takes a null handle to mean the running program, so the endpoint must be
// refused here instead of quietly naming the test program. Reading the request still succeeds.
TEST_F(RendererRequestTest, WithoutAModuleTheDiscoveryEndpointIsEmpty) {
  const RendererRequest& request = read("", nullptr);
  EXPECT_TRUE(request.discovery_endpoint.empty());
  EXPECT_TRUE(logged("MP2 isolated discovery DLL endpoint refused: win32=6")) << log();
  EXPECT_TRUE(logged("MP2 isolated discovery DLL endpoint unavailable; graphics discovery will "
                     "report failure"))
      << log();
}

TEST_F(RendererRequestTest, StartupDescriptionCarriesTheRequest) {
  const std::filesystem::path profiles = folder_ / "profiles";
  read("[Renderer]\r\nBackend=Native\r\nGPU=00112233445566778899AABBCCDDEEFF\r\n"
       "[Launcher]\r\nEnabled=0\r\n[Execution]\r\nMode=Inline\r\n"
       "[Profiling]\r\nVulkan=on\r\nRules=off\r\nOutputDirectory=" +
       profiles.string() + "\r\n");
  StartupDescription description;
  // Filled in beforehand so that the check below proves the field is cleared, not merely left
  // empty.
  description.session_pump = [] {};
  // The SDK version is passed in by the caller; the other fields checked below do not depend on
  // it.
  fill_startup_description(description, 220);

  EXPECT_EQ(description.sdk_version, 220u);
  EXPECT_EQ(description.vulkan_configured, 0);
  EXPECT_EQ(description.discovery_endpoint, renderer_request().discovery_endpoint);
  EXPECT_EQ(description.gpu_preference, L"00112233445566778899aabbccddeeff");
  EXPECT_EQ(description.profiling_output_directory, profiles.wstring());
  EXPECT_NE(description.render_profile_factory, nullptr);
  EXPECT_EQ(description.presentation_observer_factory, &native::create_presentation_observer);
  EXPECT_EQ(description.reserved_callback_a, nullptr);
  EXPECT_EQ(description.reserved_callback_b, nullptr);
  EXPECT_EQ(description.session_pump, nullptr) << "the startup export sets it";
  EXPECT_EQ(description.settings_authority, nullptr);
  EXPECT_EQ(description.launcher_enabled, 0);
  EXPECT_EQ(description.fixed_flag, 1);
  EXPECT_EQ(description.fixed_word, 1u);
  // Must hold before the lines below look inside the optional.
  ASSERT_TRUE(description.execution_host.has_value());
  EXPECT_EQ(description.execution_host->reserved_word, 0u);
  // Mode=Inline arrives here as 0.
  EXPECT_EQ(description.execution_host->execution_mode, 0u);
  EXPECT_EQ(description.execution_host->reserved_flag, 0);
  // Vulkan=on appears at index 5 and Rules=off at index 3. Off is stored as a value of its own,
  // while Pipeline, absent from the ini, stays 0.
  EXPECT_EQ(description.execution_host->profiler.modules[5], kProfilingOn);
  EXPECT_EQ(description.execution_host->profiler.modules[3], kProfilingOff);
  EXPECT_EQ(description.execution_host->profiler.pipeline, 0);

  // The selection callbacks act on the process-wide selection.
  ASSERT_NE(description.select_backend, nullptr);
  ASSERT_NE(description.select_native_adapter, nullptr);
  ASSERT_NE(description.native_selected, nullptr);
  // The two calls differ only in the last argument: with 1 as the second, 0b01 is refused and 0b10
  // accepted, as for a mask in which bit 1 must be set.
  EXPECT_FALSE(description.select_backend(true, 1, 0b01));
  EXPECT_TRUE(description.select_backend(true, 1, 0b10));
  // Order matters from here: the accepted Vulkan choice is read first, then the native adapter
  // replaces it and the same query turns true.
  EXPECT_FALSE(description.native_selected());
  EXPECT_TRUE(description.select_native_adapter(0));
  EXPECT_TRUE(description.native_selected());
}

}  // namespace
}  // namespace vorla
