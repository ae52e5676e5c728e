// Native discovery: over a scripted IDirect3D8 for what no real machine here
// gives (dozens of adapters, a failing capability query, overlong folders),
// and over Wine's own Direct3D 8 for the real thing.

#include <windows.h>

#include <d3d8.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/startup/discovery/discovery_validation.h"
#include "runtime/startup/discovery/native_discovery.h"
#include "runtime/startup/discovery/startup_discovery.h"
#include "tests/support/scratch.h"

namespace vorla::startup::discovery {
namespace {

// A system object that answers from a script: every check succeeds except
// the ones the script fails.
class ScriptedDirect3D final : public IDirect3D8 {
 public:
  // Defaults describe one healthy adapter with three modes; a test changes only the fields its
  // case is about.
  UINT adapters = 1;
  UINT modes = 3;
  std::vector<D3DFORMAT> mode_formats = {D3DFMT_X8R8G8B8};
  D3DFORMAT desktop_format = D3DFMT_X8R8G8B8;
  // No adapter count used in these tests reaches ~0u, so by default no capability query fails.
  UINT failing_caps_adapter = ~0u;
  bool driver_without_terminator = false;
  // Counts only the checks that pass through counted(). GetDeviceCaps and GetAdapterDisplayMode
  // are left out, which is why the matrix test adds 2 before comparing.
  UINT queries = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The object lives on a test's stack or in a global, so the reference counts are constants and
  // Release never deletes anything.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE RegisterSoftwareDevice(void*) override { return E_NOTIMPL; }
  UINT STDMETHODCALLTYPE GetAdapterCount() override { return adapters; }
  HRESULT STDMETHODCALLTYPE GetAdapterIdentifier(UINT, DWORD,
                                                 D3DADAPTER_IDENTIFIER8* out) override {
    std::memset(out, 0, sizeof *out);
    std::strcpy(out->Driver, "scripted.dll");
    std::strcpy(out->Description, "Scripted adapter");
    // Overwrites the whole array, including the terminator strcpy just wrote, so the driver name
    // has no end inside its field. Validation has to notice this without reading past the field.
    if (driver_without_terminator) std::memset(out->Driver, 'x', sizeof out->Driver);
    out->VendorId = 0x1234;
    return D3D_OK;
  }
  UINT STDMETHODCALLTYPE GetAdapterModeCount(UINT) override { return modes; }
  // Widths tell the modes apart (mode 0 is 640 wide, mode 1 is 641) and the formats repeat in
  // turn: with two formats, mode 2 gets the first one again. mode_formats must not be empty,
  // because its size is the divisor.
  HRESULT STDMETHODCALLTYPE EnumAdapterModes(UINT, UINT mode, D3DDISPLAYMODE* out) override {
    *out = {640 + mode, 480, 60, mode_formats[mode % mode_formats.size()]};
    return D3D_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAdapterDisplayMode(UINT, D3DDISPLAYMODE* out) override {
    *out = {1280, 720, 60, desktop_format};
    return D3D_OK;
  }
  HRESULT STDMETHODCALLTYPE CheckDeviceType(UINT, D3DDEVTYPE, D3DFORMAT, D3DFORMAT,
                                            BOOL) override {
    return counted(D3D_OK);
  }
  // Refusing every depth-stencil query puts failures among the answers, so a test can see that a
  // refusal is recorded as a result and does not stop the discovery.
  HRESULT STDMETHODCALLTYPE CheckDeviceFormat(UINT, D3DDEVTYPE, D3DFORMAT, DWORD usage,
                                              D3DRESOURCETYPE, D3DFORMAT) override {
    return counted(usage == D3DUSAGE_DEPTHSTENCIL ? D3DERR_NOTAVAILABLE : D3D_OK);
  }
  HRESULT STDMETHODCALLTYPE CheckDeviceMultiSampleType(UINT, D3DDEVTYPE, D3DFORMAT, BOOL,
                                                       D3DMULTISAMPLE_TYPE type) override {
    return counted(type == D3DMULTISAMPLE_NONE ? D3D_OK : D3DERR_NOTAVAILABLE);
  }
  HRESULT STDMETHODCALLTYPE CheckDepthStencilMatch(UINT, D3DDEVTYPE, D3DFORMAT, D3DFORMAT,
                                                   D3DFORMAT) override {
    return counted(D3D_OK);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS8* out) override {
    std::memset(out, 0, sizeof *out);
    // The structure is cleared before this check, so a failing query leaves zeros and not stale
    // bytes.
    if (adapter == failing_caps_adapter) return D3DERR_NOTAVAILABLE;
    out->DeviceType = type;
    out->AdapterOrdinal = adapter;
    out->MaxTextureWidth = 4096;
    return D3D_OK;
  }
  // Only adapter 0 has a monitor, and it is a real one, so its name can be looked up. The null
  // handle of the others makes that lookup fail.
  HMONITOR STDMETHODCALLTYPE GetAdapterMonitor(UINT adapter) override {
    return adapter == 0 ? MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY) : nullptr;
  }
  // No device can ever be created here, yet the tests expect available adapters: the discovery
  // must get by with queries alone.
  HRESULT STDMETHODCALLTYPE CreateDevice(UINT, D3DDEVTYPE, HWND, DWORD, D3DPRESENT_PARAMETERS*,
                                         IDirect3DDevice8** out) override {
    *out = nullptr;
    return D3DERR_NOTAVAILABLE;
  }

 private:
  // Wraps the answer of each matrix check, so the script's own count can be held against the
  // query_count the discovery reports.
  HRESULT counted(HRESULT result) {
    ++queries;
    return result;
  }
};

Catalog native_input() {
  Catalog input;
  input.backend = kBackendNative;
  // Must not be zero, since generation 0 is refused as invalid input. The value 5 is also looked
  // for in failed results.
  input.generation = 5;
  input.sdk_version = 220;
  input.gpu_preference = L"auto";
  return input;
}

// With n display formats the expected sizes are (2n + 2) * n device types, 339 * n device formats
// and 2 * n * n depth matches, plus a constant 204 multisample types and 2 further queries. For n
// = 2 that is 12 + 678 + 8 + 204 + 2 = 904. X8R8G8B8 alone already gives n = 2, R5G6B5 makes it 3,
// and the last row reaches 6 although its modes and desktop name only four formats.
TEST(NativeDiscovery, CapabilityMatrixGrowsWithTheDisplayFormatsSeen) {
  const struct {
    const char* name;
    std::vector<D3DFORMAT> modes;
    D3DFORMAT desktop;
    size_t device_types, device_formats, depth_matches;
    uint32_t query_count;
  } cases[] = {
      {"X8R8G8B8 only", {D3DFMT_X8R8G8B8}, D3DFMT_X8R8G8B8, 12, 678, 8, 904},
      {"R5G6B5 mode", {D3DFMT_X8R8G8B8, D3DFMT_R5G6B5}, D3DFMT_X8R8G8B8, 24, 1017, 18, 1265},
      {"non-display mode format ignored", {D3DFMT_X8R8G8B8, D3DFMT_A4R4G4B4}, D3DFMT_X8R8G8B8, 12,
       678, 8, 904},
      {"all six", {D3DFMT_R8G8B8, D3DFMT_R5G6B5, D3DFMT_X1R5G5B5}, D3DFMT_A1R5G5B5, 84, 2034, 72,
       (2 * 6 + 2) * 6 + 339 * 6 + 2 * 36 + 206},
  };
  for (const auto& c : cases) {
    ScriptedDirect3D system;
    system.mode_formats = c.modes;
    system.desktop_format = c.desktop;
    // Four modes are enough for the longest format list, three entries, to appear completely.
    system.modes = 4;
    Catalog out;
    discover_native_adapters(out, native_input(), &system);
    // Asserted, not just expected, because adapters[0] is read below and must exist.
    ASSERT_EQ(out.outcome, kOutcomeAvailable) << c.name;
    EXPECT_EQ(out.stage, kStageComplete) << c.name;
    ASSERT_EQ(out.adapters.size(), 1u) << c.name;
    const AdapterCapabilities& caps = out.adapters[0].capabilities;
    EXPECT_EQ(caps.device_types.size(), c.device_types) << c.name;
    EXPECT_EQ(caps.device_formats.size(), c.device_formats) << c.name;
    EXPECT_EQ(caps.multisample_types.size(), 204u) << c.name;
    EXPECT_EQ(caps.depth_stencil_matches.size(), c.depth_matches) << c.name;
    EXPECT_EQ(caps.query_count, c.query_count) << c.name;
    // The two queries outside the matrix: GetDeviceCaps and the desktop mode.
    EXPECT_EQ(system.queries + 2, c.query_count) << c.name;
    EXPECT_EQ(validate_discovery_result(out), kDiscoveryAccepted) << c.name;
  }
}

TEST(NativeDiscovery, RecordsEveryAnswerOfTheAdapter) {
  ScriptedDirect3D system;
  // Of the three default modes, 0 and 2 are X8R8G8B8 and 1 is A4R4G4B4. The raw mode list
  // therefore holds three entries and the display modes two.
  system.mode_formats = {D3DFMT_X8R8G8B8, D3DFMT_A4R4G4B4};
  Catalog out;
  discover_native_adapters(out, native_input(), &system);
  ASSERT_EQ(out.adapters.size(), 1u);
  const DiscoveryAdapterRecord& adapter = out.adapters[0];
  EXPECT_EQ(adapter.identifier_results[0], D3D_OK);
  EXPECT_STREQ(adapter.identifiers[1].description, "Scripted adapter");
  EXPECT_EQ(adapter.display_mode, (DisplayMode8{1280, 720, 60, kFormatX8R8G8B8}));
  EXPECT_EQ(adapter.caps_result, D3D_OK);
  EXPECT_EQ(adapter.capabilities.caps.max_texture_width, 4096u);
  EXPECT_EQ(adapter.monitor_result, 0);
  EXPECT_FALSE(adapter.monitor_name.empty());
  ASSERT_EQ(adapter.modes.size(), 3u);
  EXPECT_EQ(adapter.modes[1].mode.format, 26u);  // recorded, but no display mode
  EXPECT_EQ(adapter.capabilities.display_modes.size(), 2u);
  // Usage 2 is D3DUSAGE_DEPTHSTENCIL, which the script refuses, and resource type 1 is a surface.
  // at() throws when the key is missing, so this also proves that the combination was asked.
  EXPECT_EQ(adapter.capabilities.device_formats.at({kFormatX8R8G8B8, 2, 1, kFormatD24S8}),
            D3DERR_NOTAVAILABLE);
  // The last 0 is D3DMULTISAMPLE_NONE, the one sample type the script accepts.
  EXPECT_EQ(adapter.capabilities.multisample_types.at({kFormatD16, 1, 0}), D3D_OK);
}

TEST(NativeDiscovery, AFailingCapabilityQueryKeepsTheAdapterUnavailable) {
  ScriptedDirect3D system;
  system.adapters = 2;
  system.failing_caps_adapter = 1;
  Catalog out;
  discover_native_adapters(out, native_input(), &system);
  // One usable adapter is enough for an available outcome. The failed one stays in the list under
  // its own index, so positions still match the adapter numbers of Direct3D.
  ASSERT_EQ(out.outcome, kOutcomeAvailable);
  ASSERT_EQ(out.adapters.size(), 2u);
  const DiscoveryAdapterRecord& failed = out.adapters[1];
  EXPECT_EQ(failed.index, 1u);
  EXPECT_FALSE(failed.capabilities.available);
  EXPECT_EQ(failed.caps_result, D3DERR_NOTAVAILABLE);
  EXPECT_EQ(failed.capabilities.caps, Caps8{});
  // The one counted query is the failed GetDeviceCaps; the matrix is not asked after it.
  EXPECT_EQ(failed.capabilities.query_count, 1u);
  EXPECT_TRUE(failed.capabilities.device_formats.empty());
  // Adapter 1 has no monitor: the lookup's failure is recorded, not refused.
  EXPECT_TRUE(failed.monitor_name.empty());
  EXPECT_LT(failed.monitor_result, 0);
  EXPECT_EQ(validate_discovery_result(out), kDiscoveryAccepted);

  // Now the only adapter fails. The run still completes, because having no usable adapter is an
  // answer and not an error. The same catalog is reused, so nothing of the two-adapter result may
  // remain.
  system.adapters = 1;
  system.failing_caps_adapter = 0;
  discover_native_adapters(out, native_input(), &system);
  EXPECT_EQ(out.outcome, kOutcomeUnavailable);
  EXPECT_EQ(out.stage, kStageComplete);
  EXPECT_EQ(validate_discovery_result(out), kDiscoveryAccepted);
}

// 65 adapters and 16385 modes are each refused at the stage that counts them. The catalog is then
// emptied, not cut to the limit, so a caller can't take a shortened list for a full one.
TEST(NativeDiscovery, TooManyAdaptersOrModesFailWithoutPartialAdapters) {
  const struct {
    const char* name;
    UINT adapters;
    UINT modes;
    uint32_t stage;
  } cases[] = {
      {"65 adapters", 65, 1, kStageAdapters},
      {"16385 modes", 2, 16385, kStageModes},
  };
  for (const auto& c : cases) {
    ScriptedDirect3D system;
    system.adapters = c.adapters;
    system.modes = c.modes;
    Catalog out;
    discover_native_adapters(out, native_input(), &system);
    EXPECT_EQ(out.outcome, kOutcomeFailed) << c.name;
    EXPECT_EQ(out.stage, c.stage) << c.name;
    EXPECT_EQ(out.error, ERROR_BUFFER_OVERFLOW) << c.name;
    EXPECT_TRUE(out.adapters.empty()) << c.name;
    // The request's generation survives a failure, so a failed result can still be matched to its
    // request.
    EXPECT_EQ(out.generation, 5u) << c.name;
  }
  // The other side of the adapter limit: exactly 64 are accepted and all of them are kept.
  ScriptedDirect3D system;
  system.adapters = 64;
  system.modes = 1;
  Catalog out;
  discover_native_adapters(out, native_input(), &system);
  EXPECT_EQ(out.adapters.size(), 64u);
}

// The folder callback is a plain function with no context argument, so the script reaches it
// through this global. Set it before each run.
std::wstring g_folder;
// Follows the contract of GetSystemDirectoryW: on success the length without the terminator, on a
// short buffer the size needed with it. A folder of 260 characters offered a 260-unit buffer
// returns 261 and writes nothing, so the caller must compare the result with its size before using
// the buffer.
UINT WINAPI scripted_folder(LPWSTR buffer, UINT size) {
  if (g_folder.size() >= size) return static_cast<UINT>(g_folder.size() + 1);
  // One unit more than the length, so the terminator is copied too.
  std::memcpy(buffer, g_folder.c_str(), (g_folder.size() + 1) * sizeof(wchar_t));
  return static_cast<UINT>(g_folder.size());
}

TEST(NativeDiscovery, TheSystemLibraryMustBeReachable) {
  // Declared outside the loop so that the folder exists while its case runs. It holds no d3d8.dll,
  // and the expected error shows that the load does not fall back to a copy found elsewhere.
  vorla::testing::ScratchFolder empty;
  const struct {
    const char* name;
    std::wstring folder;
    int32_t error;
  } cases[] = {
      {"folder of 260 characters", L"C:\\" + std::wstring(257, L'f'), ERROR_INSUFFICIENT_BUFFER},
      {"folder without d3d8.dll", empty.path().wstring(), ERROR_MOD_NOT_FOUND},
  };
  for (const auto& c : cases) {
    g_folder = c.folder;
    Catalog out;
    // Both cases end in the library stage, and the error tells them apart: the folder did not fit,
    // or the module was not in it.
    run_native_discovery_with(out, native_input(), scripted_folder);
    EXPECT_EQ(out.outcome, kOutcomeFailed) << c.name;
    EXPECT_EQ(out.stage, kStageLoadLibrary) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
  }
}

TEST(StartupDiscovery, InputIsCheckedBeforeAnythingRuns) {
  // Each input differs from a valid one in a single field, so the outcome can only come from that
  // field.
  Catalog bad_generation = native_input();
  bad_generation.generation = 0;
  Catalog native_options = native_input();
  native_options.options = 1;
  Catalog vulkan_options = native_input();
  vulkan_options.backend = kBackendVulkan;
  vulkan_options.options = 2;
  const struct {
    const char* name;
    Catalog input;
    uint32_t outcome;
  } cases[] = {
      {"generation 0", bad_generation, kOutcomeInvalidInput},
      {"native options 1", native_options, kOutcomeUnsupportedOptions},
      {"Vulkan options 2", vulkan_options, kOutcomeUnsupportedOptions},
  };
  for (const auto& c : cases) {
    Catalog out;
    out.adapters.resize(3);  // whatever was there goes
    run_startup_discovery(out, c.input);
    EXPECT_EQ(out.outcome, c.outcome) << c.name;
    EXPECT_EQ(out.stage, kStageInputCheck) << c.name;
    // A refusal is told by outcome and stage; error stays 0 because no system call has failed.
    EXPECT_EQ(out.error, 0) << c.name;
    EXPECT_TRUE(out.adapters.empty()) << c.name;
    // Copied back even when it is the very value that was refused, 0 in the first case.
    EXPECT_EQ(out.generation, c.input.generation) << c.name;
  }
}

class DiscoveryLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file must exist before configure_logging reads it. LogLevel=3 lets through the [DEBUG]
    // lines these tests look for.
    vorla::testing::write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(),
                                  folder_.path().wstring().c_str()));
  }
  // gtest calls TearDown before the fixture's members are destroyed, so logging is configured anew
  // while folder_ still exists.
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }
  // Reads the file afresh on every call, so it shows only what was logged up to that moment.
  std::string log() const { return vorla::testing::read_file(folder_ / "VORLA.log"); }

  vorla::testing::ScratchFolder folder_;
};

// Global because the back end is passed as a lambda without captures, which could not reach a
// local object.
ScriptedDirect3D g_unterminated_driver;

TEST_F(DiscoveryLog, AResultThatFailsValidationBecomesAStage11Failure) {
  g_unterminated_driver.driver_without_terminator = true;
  const auto native = [](Catalog& out, const Catalog& input) {
    discover_native_adapters(out, input, &g_unterminated_driver);
  };
  // Stands in for the Vulkan back end; being called at all fails the test, which proves that the
  // backend field picks the callback.
  const auto unused = [](Catalog&, const Catalog&) { FAIL() << "wrong back end"; };
  Catalog out;
  run_startup_discovery_with(out, native_input(), native, unused);
  EXPECT_EQ(out.outcome, kOutcomeFailed);
  EXPECT_EQ(out.stage, kStageValidation);
  // For this stage error holds the validator's own code, 5 in the log line below, and not a
  // Windows error.
  EXPECT_EQ(out.error, static_cast<int32_t>(kDiscoveryBadString));
  EXPECT_TRUE(out.adapters.empty());
  // Logged after validation: the line reports the replaced result, with 0 adapters, although the
  // back end had found one.
  EXPECT_NE(log().find("[DEBUG] Startup discovery result: backend=1 stage=11 outcome=3 "
                       "adapters=0 GPUs=0 error=5\r\n"),
            std::string::npos)
      << log();
}

TEST_F(DiscoveryLog, RefusedInputIsNotLogged) {
  Catalog input = native_input();
  input.generation = 0;
  Catalog out;
  run_startup_discovery(out, input);
  // Searches only for the start of the line, so a refusal logged with whatever outcome would be
  // caught.
  EXPECT_EQ(log().find("Startup discovery result"), std::string::npos);
}

// Wine's own Direct3D 8, reached from the system folder as in the probe.
TEST_F(DiscoveryLog, SystemDirect3DGivesAValidAvailableCatalogAndOneLogLine) {
  Catalog out;
  run_startup_discovery(out, native_input());

  EXPECT_EQ(out.outcome, kOutcomeAvailable);
  EXPECT_EQ(out.stage, kStageComplete);
  ASSERT_FALSE(out.adapters.empty());
  EXPECT_TRUE(out.adapters[0].capabilities.available);
  EXPECT_EQ(validate_discovery_result(out), kDiscoveryAccepted);
  // The adapter count depends on the machine, so it is taken from the result; the other numbers
  // are fixed. A native run lists no GPUs.
  const std::string line = "[DEBUG] Startup discovery result: backend=1 stage=12 outcome=1 adapters=" +
                           std::to_string(out.adapters.size()) + " GPUs=0 error=0\r\n";
  EXPECT_NE(log().find(line), std::string::npos) << log();
}

}  // namespace
}  // namespace vorla::startup::discovery
