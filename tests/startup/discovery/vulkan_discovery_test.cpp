// The Vulkan discovery of the probe: display descriptions over a scripted
// display-settings enumeration, the pairing of the capability answer with
// its GPU list over a scripted query, and the whole run on the Xvfb screen
// and the machine's Vulkan driver.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/startup/discovery/discovery_validation.h"
#include "runtime/startup/discovery/startup_discovery.h"
#include "runtime/startup/discovery/vulkan_discovery.h"
#include "runtime/vk/gpu_selection.h"
#include "runtime/startup/vulkan_capabilities.h"
#include "tests/support/scratch.h"

namespace vorla::startup::discovery {
namespace {

using vorla::testing::write_file;

// The scripted display: how many modes the enumeration gives (each fourth
// one at 16 bits), and whether and how the current settings fail.
struct ScriptedDisplay {
  // The tests fill this by position, as in {2, true, 0}, so the order of the fields matters.
  // Fields left out take their defaults.
  DWORD modes = 0;
  bool current_fails = false;
  DWORD current_error = 0;
  DWORD current_bits = 32;
};
ScriptedDisplay g_display;

// Has the signature of EnumDisplaySettingsExW and reads its script from g_display, since no
// context can be passed to it.
BOOL WINAPI scripted_settings(LPCWSTR, DWORD mode, DEVMODEW* settings, DWORD flags) {
  // Answers only a caller that set dmSize and passed no flags. Otherwise both the current settings
  // and the modes would appear to be missing.
  if (flags != 0 || settings->dmSize != sizeof(DEVMODEW)) return FALSE;
  // Must come before the range check: ENUM_CURRENT_SETTINGS is the largest DWORD and would
  // otherwise count as a mode past the end.
  if (mode == ENUM_CURRENT_SETTINGS) {
    if (g_display.current_fails) {
      // Set even when the scripted code is 0, so the test of a failure without an error code does
      // not see one left by an earlier call.
      SetLastError(g_display.current_error);
      return FALSE;
    }
    settings->dmPelsWidth = 1280;
    settings->dmPelsHeight = 720;
    settings->dmBitsPerPel = g_display.current_bits;
    settings->dmDisplayFrequency = 60;
    settings->dmPosition.x = -5;
    settings->dmDisplayFixedOutput = 0x31FB20;  // stale bytes of a member the mask does not name
    // The mask says which members are valid. Position is named here but not for the listed modes,
    // and the fixed output is never named.
    settings->dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL | DM_DISPLAYFREQUENCY | DM_POSITION;
    return TRUE;
  }
  // FALSE at the first index past the end is how the enumeration tells its caller to stop.
  if (mode >= g_display.modes) return FALSE;
  settings->dmPelsWidth = 640 + mode;
  settings->dmPelsHeight = 480;
  // Modes 3, 7, 11 and so on have 16 bits, so a quarter of a long list must be filtered out.
  settings->dmBitsPerPel = mode % 4 == 3 ? 16 : 32;
  settings->dmDisplayFrequency = 60;
  settings->dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL | DM_DISPLAYFREQUENCY;
  return TRUE;
}

TEST(DescribeDisplay, CurrentSettingsAndOnly32BitModesWithEveryModeCounted) {
  // Assigning a fresh object also resets the failure fields another test may have left set.
  g_display = ScriptedDisplay{8};
  const DiscoveryDisplayEntry entry = describe_display(L"\\\\.\\DISPLAY1", scripted_settings);
  EXPECT_TRUE(entry.present);
  EXPECT_EQ(entry.device_name, L"\\\\.\\DISPLAY1");
  EXPECT_EQ(entry.current_result, 0);
  // The current settings are no entry of the mode list, so they carry -1 where a listed mode has
  // its index.
  EXPECT_EQ(entry.current.number, -1);
  EXPECT_EQ(entry.current.width, 1280u);
  EXPECT_EQ(entry.current.bits_per_pixel, 32u);
  EXPECT_EQ(entry.current.position_x, -5);
  EXPECT_EQ(entry.current.frequency, 60u);
  EXPECT_EQ(entry.current.fixed_output, 0u) << "not named by the field mask";
  EXPECT_EQ(entry.modes_result, 0);
  // All 8 modes are counted, but 3 and 7 have 16 bits, so 6 are stored.
  EXPECT_EQ(entry.mode_count, 8u);
  ASSERT_EQ(entry.modes.size(), 6u);
  // A stored mode keeps the index of the enumeration, not its place in the vector: the fourth one
  // is mode 4, 640 + 4 = 644 wide.
  EXPECT_EQ(entry.modes[3].number, 4) << "mode 3 is a 16-bit mode";
  EXPECT_EQ(entry.modes[3].width, 644u);
  for (const DiscoveryDisplayMode& mode : entry.modes) EXPECT_EQ(mode.bits_per_pixel, 32u);
}

// The limit of 16384 applies to modes enumerated, not stored: of 16385 only about three quarters
// have 32 bits, yet the run reports an overflow. 0x8007006F is Win32 error 111 (0x6F) as an
// HRESULT. When the current settings fail, the error code becomes an HRESULT the same way, 5
// giving 0x80070005, while a code of 0 becomes E_FAIL (0x80004005) so that the failure can't look
// like success.
TEST(DescribeDisplay, ModeLimitAndCurrentSettingsFailures) {
  struct Case {
    ScriptedDisplay display;
    int32_t current_result;
    uint32_t current_error;
    int32_t modes_result;
    uint32_t modes_error;
    uint32_t mode_count;
  };
  for (const Case& c : {
           Case{{16384}, 0, 0, 0, 0, 16384},  // ends exactly at the limit
           Case{{16385}, 0, 0, static_cast<int32_t>(0x8007006F), 111, 16384},
           Case{{40000}, 0, 0, static_cast<int32_t>(0x8007006F), 111, 16384},
           Case{{2, true, 0}, static_cast<int32_t>(0x80004005), 0, 0, 0, 2},
           Case{{2, true, ERROR_ACCESS_DENIED}, static_cast<int32_t>(0x80070005), 5, 0, 0, 2},
       }) {
    g_display = c.display;
    const DiscoveryDisplayEntry entry = describe_display(L"\\\\.\\DISPLAY2", scripted_settings);
    SCOPED_TRACE(c.display.modes);
    EXPECT_EQ(entry.current_result, c.current_result);
    EXPECT_EQ(entry.current_error, c.current_error);
    // A failed query must leave the current settings at their defaults, with nothing half filled.
    // The modes are still listed, as the count of 2 in those cases shows.
    if (c.current_result != 0) {
      EXPECT_EQ(entry.current, DiscoveryDisplayMode{});
    }
    EXPECT_EQ(entry.modes_result, c.modes_result);
    EXPECT_EQ(entry.modes_error, c.modes_error);
    EXPECT_EQ(entry.mode_count, c.mode_count);
  }
  // An empty device name gives an untouched default entry, with no error recorded, even though the
  // scripted enumeration would have answered.
  EXPECT_FALSE(describe_display(L"", scripted_settings).present);
  EXPECT_EQ(describe_display(L"", scripted_settings), DiscoveryDisplayEntry{});
}

DiscoveryDisplayEntry named(const wchar_t* name) {
  DiscoveryDisplayEntry entry;
  entry.present = true;
  entry.device_name = name;
  return entry;
}

TEST(UniqueDisplayNames, KeepsTheFirstOfEachRunOfNamesEqualIgnoringCase) {
  std::vector<DiscoveryDisplayEntry> entries = {named(L"\\\\.\\DISPLAY1"), named(L"\\\\.\\display1"),
                                                named(L"\\\\.\\Display1"), named(L"\\\\.\\DISPLAY2"),
                                                named(L"\\\\.\\DISPLAY3"), named(L"\\\\.\\display3")};
  // Works like std::unique: it returns the new end and leaves the erasing to the caller. Only
  // neighbours are compared, so a list must be sorted before equal names are sure to meet.
  entries.erase(unique_display_names(entries.begin(), entries.end()), entries.end());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].device_name, L"\\\\.\\DISPLAY1");
  EXPECT_EQ(entries[1].device_name, L"\\\\.\\DISPLAY2");
  EXPECT_EQ(entries[2].device_name, L"\\\\.\\DISPLAY3");
  // An exact comparison would put the lower-case d after D and say false here.
  EXPECT_TRUE(display_name_less(L"\\\\.\\display1", L"\\\\.\\DISPLAY2"));
  // Names that differ only in case are equivalent in the order, so sorting with it brings them
  // together for unique_display_names.
  EXPECT_FALSE(display_name_less(L"\\\\.\\DISPLAY1", L"\\\\.\\display1"));
}

// Called the way EnumDisplayMonitors would call it, with the collection passed through the LPARAM.
// The handles are made-up numbers, which works because they are only stored. The 65th call returns
// FALSE to end the enumeration and leaves both the count and the array as they were.
TEST(CollectMonitor, HoldsSixtyFourAndStopsTheEnumerationAtTheNext) {
  MonitorCollection collection;
  for (uintptr_t i = 1; i <= 64; ++i)
    EXPECT_TRUE(collect_monitor(reinterpret_cast<HMONITOR>(i), nullptr, nullptr, reinterpret_cast<LPARAM>(&collection)));
  EXPECT_FALSE(collect_monitor(reinterpret_cast<HMONITOR>(65), nullptr, nullptr, reinterpret_cast<LPARAM>(&collection)));
  EXPECT_EQ(collection.count, 64u);
  EXPECT_EQ(collection.monitors[63], reinterpret_cast<HMONITOR>(64));
}

// The scripted capability answer.
VulkanDiscoveryCapabilities* g_answer = nullptr;
// Remembers the monitor of the last query. It is not cleared between runs, so check it straight
// after the run in question.
HMONITOR g_queried_monitor = nullptr;

// Needs g_answer to be set, which run() does around each call. The adapter number is checked on
// every query.
void scripted_query(VulkanDiscoveryCapabilities& out, uint32_t adapter, HMONITOR monitor) {
  EXPECT_EQ(adapter, 0u);
  g_queried_monitor = monitor;
  out = *g_answer;
}

// 32 equal digits, the same length as the identifiers in usable_answer().
std::wstring identifier(wchar_t digit) { return std::wstring(32, digit); }

// Builds an answer that pairs correctly, with the first GPU chosen by index and by identifier; the
// failure tests then spoil one field of it. Identifiers end in the hex digit of i % 16, so they
// are distinct for up to 16 GPUs and repeat in the answer with 65.
VulkanDiscoveryCapabilities usable_answer(size_t gpus, uint32_t pixel_shader) {
  VulkanDiscoveryCapabilities answer;
  for (size_t i = 0; i < gpus; ++i)
    answer.gpus.push_back({L"GPU " + std::to_wstring(i), std::wstring(31, L'0') + std::wstring(1, L"0123456789abcdef"[i % 16]) });
  answer.capabilities.available = gpus != 0;
  answer.capabilities.caps.max_texture_width = 4096;
  answer.capabilities.caps.max_texture_height = 4096;
  answer.capabilities.caps.pixel_shader_version = pixel_shader;
  for (uint32_t format : {21u, 22u, 60u, 0x31545844u, 0x33545844u, 0x35545844u}) answer.capabilities.formats[format] = true;
  for (uint32_t format : {21u, 22u, 75u, 80u}) answer.capabilities.sample_counts[format] = 5;
  answer.capabilities.depth16 = true;
  answer.capabilities.depth24s8 = true;
  // An empty list has no first GPU to read, so the chosen identifier and index keep their
  // defaults.
  if (gpus != 0) {
    answer.chosen_identifier = answer.gpus[0].identifier;
    answer.chosen_index = 0;
  }
  return answer;
}

class VulkanDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // AllowCpuDevice=1 is for the runs on the machine's own driver, which may offer only a CPU
    // device.
    write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n[Vulkan]\r\nAllowCpuDevice=1\r\n");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
  }
  void TearDown() override {
    g_answer = nullptr;
    configure_logging(nullptr, nullptr, nullptr);
  }
  static Catalog input(const std::wstring& display_name = L"", uint32_t options = 0) {
    Catalog request;
    request.backend = kBackendVulkan;
    request.generation = 7;
    request.sdk_version = 220;
    request.options = options;
    request.display_name = display_name;
    return request;
  }
  // Takes the answer by value and points g_answer at that parameter. The pointer is valid only
  // during the call, so the query must happen inside run_vulkan_discovery_with, and it is cleared
  // before returning.
  Catalog run(VulkanDiscoveryCapabilities answer, const Catalog& request) {
    g_answer = &answer;
    Catalog out;
    run_vulkan_discovery_with(out, request, scripted_query);
    g_answer = nullptr;
    return out;
  }
  static std::wstring primary_name() {
    MONITORINFOEXW info{};
    // GetMonitorInfoW fills szDevice only when cbSize announces the extended structure.
    info.cbSize = sizeof(info);
    GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
    return info.szDevice;
  }

  vorla::testing::ScratchFolder folder_;
};

TEST_F(VulkanDiscovery, AvailableDevicePairsWithItsGpuAndPassesValidation) {
  const Catalog out = run(usable_answer(3, 0xFFFF0104), input());
  EXPECT_EQ(out.outcome, kOutcomeAvailable);
  EXPECT_EQ(out.stage, kStageComplete);
  EXPECT_EQ(out.selected_gpu, 0);
  EXPECT_EQ(out.gpus.size(), 3u);
  EXPECT_TRUE(out.vulkan_available);
  EXPECT_EQ(out.vulkan_caps.pixel_shader_version, 0xFFFF0104u);
  EXPECT_EQ(out.vulkan_sample_counts.at(75), 5u);
  EXPECT_EQ(out.generation, 7u);
  // The request named no display, so the query must have received the primary monitor.
  EXPECT_EQ(g_queried_monitor, MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
  EXPECT_TRUE(out.selected_display.present);
  EXPECT_EQ(out.selected_display.device_name, primary_name());
  EXPECT_EQ(out.selected_display.modes_result, 0);
  EXPECT_FALSE(out.selected_display.modes.empty());
  for (const DiscoveryDisplayMode& mode : out.selected_display.modes) EXPECT_EQ(mode.bits_per_pixel, 32u);
  // The selected display has its own field and must not appear a second time among the others.
  for (const DiscoveryDisplayEntry& display : out.displays)
    EXPECT_FALSE(display_names_equal(display.device_name, out.selected_display.device_name));
  EXPECT_EQ(validate_discovery_result(out), kDiscoveryAccepted);
  EXPECT_EQ(read_renderer_gpu_preference(), L"auto") << "an empty preference stages \"auto\"";
}

TEST_F(VulkanDiscovery, DisplayNameIsFoundIgnoringCaseAndAnUnknownOneIsStageSeven) {
  std::wstring lower = primary_name();
  // Changes only the case of the name. The result must still carry the system's spelling, not the
  // one requested.
  for (wchar_t& unit : lower) unit = static_cast<wchar_t>(towlower(unit));
  const Catalog found = run(usable_answer(1, 0xFFFF0104), input(lower));
  EXPECT_EQ(found.outcome, kOutcomeAvailable);
  EXPECT_EQ(found.selected_display.device_name, primary_name());
  EXPECT_EQ(validate_discovery_result(found), kDiscoveryAccepted);

  const Catalog missing = run(usable_answer(1, 0xFFFF0104), input(L"\\\\.\\DISPLAY99"));
  EXPECT_EQ(missing.outcome, kOutcomeFailed);
  EXPECT_EQ(missing.stage, kStageFindMonitor);
  // 1168 is ERROR_NOT_FOUND. An unknown name is a failure and is not replaced by the primary
  // monitor.
  EXPECT_EQ(missing.error, 1168);
  EXPECT_FALSE(missing.selected_display.present);
  EXPECT_EQ(validate_discovery_result(missing), kDiscoveryAccepted);
}

TEST_F(VulkanDiscovery, PairingFailuresAndEmptyGpuListBecomeResults) {
  struct Case {
    const char* what;
    VulkanDiscoveryCapabilities answer;
    uint32_t outcome, stage;
    int32_t error;
  };
  // The index still says 0 while the identifier is that of GPU 1, so each is valid alone and only
  // their agreement fails.
  VulkanDiscoveryCapabilities wrong_identifier = usable_answer(2, 0xFFFF0104);
  wrong_identifier.chosen_identifier = wrong_identifier.gpus[1].identifier;
  VulkanDiscoveryCapabilities no_index = usable_answer(2, 0xFFFF0104);
  no_index.chosen_index = -1;
  VulkanDiscoveryCapabilities index_past_end = usable_answer(2, 0xFFFF0104);
  // With two GPUs the valid indexes are 0 and 1, so 2 is the first one past the end.
  index_past_end.chosen_index = 2;
  VulkanDiscoveryCapabilities shorter_identifier = usable_answer(1, 0xFFFF0104);
  // 31 of the 32 digits still match from the start, so a comparison of prefixes would wrongly
  // accept it.
  shorter_identifier.chosen_identifier.pop_back();
  // Error 13 is ERROR_INVALID_DATA, for an answer that contradicts itself; 111 is
  // ERROR_BUFFER_OVERFLOW, for too many GPUs. An empty list is neither: the run completes and
  // reports unavailable.
  for (const Case& c : {
           Case{"identifier of another GPU", wrong_identifier, kOutcomeFailed, kStagePairGpu, 13},
           Case{"index -1", no_index, kOutcomeFailed, kStagePairGpu, 13},
           Case{"index past the list", index_past_end, kOutcomeFailed, kStagePairGpu, 13},
           Case{"identifier one digit short", shorter_identifier, kOutcomeFailed, kStagePairGpu, 13},
           Case{"65 GPUs", usable_answer(65, 0xFFFF0104), kOutcomeFailed, kStageVulkanQuery, 111},
           Case{"no GPU", usable_answer(0, 0xFFFF0104), kOutcomeUnavailable, kStageComplete, 0},
       }) {
    const Catalog out = run(c.answer, input());
    SCOPED_TRACE(c.what);
    EXPECT_EQ(out.outcome, c.outcome);
    EXPECT_EQ(out.stage, c.stage);
    EXPECT_EQ(out.error, c.error);
    // The spoiled answers still claim to be available, so the discovery must not pass that flag on
    // once pairing has failed.
    EXPECT_FALSE(out.vulkan_available);
    EXPECT_EQ(out.selected_gpu, -1);
    EXPECT_EQ(validate_discovery_result(out), kDiscoveryAccepted);
  }
  const Catalog none = run(usable_answer(0, 0xFFFF0104), input());
  EXPECT_TRUE(none.selected_display.present) << "no GPU still describes the displays";
  EXPECT_TRUE(none.gpus.empty());
}

TEST_F(VulkanDiscovery, PixelShader13OptionLowersOnly14) {
  EXPECT_EQ(run(usable_answer(1, 0xFFFF0104), input(L"", kOptionPixelShader13)).vulkan_caps.pixel_shader_version,
            0xFFFF0103u);
  EXPECT_EQ(run(usable_answer(1, 0xFFFF0101), input(L"", kOptionPixelShader13)).vulkan_caps.pixel_shader_version,
            0xFFFF0101u);
  EXPECT_EQ(run(usable_answer(1, 0xFFFF0104), input()).vulkan_caps.pixel_shader_version, 0xFFFF0104u);
}

TEST_F(VulkanDiscovery, StagesTheRequestedPreference) {
  Catalog request = input();
  // Differs from the identifier of the only GPU, which is all zeros, so the preference is staged
  // as requested and not taken from the answer.
  request.gpu_preference = identifier(L'7');
  run(usable_answer(1, 0xFFFF0104), request);
  EXPECT_EQ(read_renderer_gpu_preference(), identifier(L'7'));
}

// The whole run through the startup discovery, on the machine's driver.
TEST_F(VulkanDiscovery, RealRunOnTheCpuDeviceWithTheKeyIsAvailable) {
  Catalog out;
  run_startup_discovery(out, input());
  EXPECT_EQ(out.outcome, kOutcomeAvailable) << "stage=" << out.stage << " error=" << out.error;
  EXPECT_EQ(out.stage, kStageComplete);
  ASSERT_FALSE(out.gpus.empty());
  // Index 0 must agree with the GPU list here too, since the real answer passes through the same
  // pairing.
  EXPECT_EQ(out.selected_gpu, 0);
  EXPECT_TRUE(out.vulkan_depth24s8);
  EXPECT_EQ(out.vulkan_formats.size(), 6u);
  EXPECT_EQ(out.selected_display.modes_result, 0);
  EXPECT_EQ(validate_discovery_result(out), kDiscoveryAccepted);
}

TEST_F(VulkanDiscovery, RealRunWithoutTheKeyIsUnavailable) {
  // Rewritten after SetUp has configured logging, so the expected outcome depends on the key being
  // read during the run and not remembered from before.
  write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n[Vulkan]\r\nAllowCpuDevice=0\r\n");
  Catalog out;
  run_startup_discovery(out, input());
  EXPECT_EQ(out.outcome, kOutcomeUnavailable);
  EXPECT_EQ(out.stage, kStageComplete);
  EXPECT_FALSE(out.vulkan_available);
  // The refused CPU device is not listed at all, so this ends like a machine without a GPU:
  // complete, but unavailable.
  EXPECT_TRUE(out.gpus.empty());
  EXPECT_EQ(validate_discovery_result(out), kDiscoveryAccepted);
}

}  // namespace
}  // namespace vorla::startup::discovery
