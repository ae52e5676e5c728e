// The factory's adapter list built from a pair of discovery results: the
// order of native and Vulkan adapters, the Vulkan road's identifier and
// modes, and the stage at which each kind of bad input is refused.

#include "runtime/d3d8vk/factory/catalog_import.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <string>

#include "runtime/core/log.h"
#include "runtime/startup/discovery/discovery_validation.h"
#include "runtime/startup/display/monitor_snapshot.h"
#include "tests/ir/stream/log_capture.h"
#include "tests/d3d8vk/factory/catalog_fixture.h"
#include "tests/startup/discovery/discovery_builder.h"

namespace vorla::vk {
namespace {

namespace discovery = startup::discovery;
namespace builder = startup::discovery::testing;

using testing::fake_monitor;
using testing::kGeneration;
using testing::kSdk;
using Fixture = testing::CatalogFixture;

// Builds an adapter list from a fixture's native and Vulkan catalogs and checks the resulting
// state, or the stage logged when the import is refused. Each test edits the fixture before
// building, and a display it adds needs an entry in the known monitors to be found. The state's
// adapters, Vulkan records and Vulkan modes run in parallel: one index names the same adapter in
// each, and the same bit in the Vulkan adapter mask. Native adapters come first, followed by
// displays known to Vulkan alone. A refused import returns null, so tests assert the state before
// reading it.
TEST(CatalogImport, VulkanOnlyDisplayFollowsTheNativeAdapters) {
  Fixture f;
  ASSERT_EQ(discovery::validate_discovery_result(f.vulkan), discovery::kDiscoveryAccepted);
  const auto state = f.build();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->epoch, 9u);
  EXPECT_EQ(state->generation, kGeneration);
  EXPECT_EQ(state->sdk_version, kSdk);
  // Two native adapters, the second a failed one that still keeps its slot, plus the Vulkan
  // display at index 2.
  ASSERT_EQ(state->adapters.size(), 3u);
  ASSERT_EQ(state->vulkan_records.size(), 3u);
  ASSERT_EQ(state->vulkan_modes.size(), 3u);
  EXPECT_EQ(state->gpu_id, builder::gpu_identifier(2));

  const ImportedAdapter& native = state->adapters[0];
  EXPECT_TRUE(native.native);
  EXPECT_EQ(native.monitor, fake_monitor(1));
  EXPECT_EQ(native.identifiers, f.native.adapters[0].identifiers);
  EXPECT_EQ(native.native_modes, f.native.adapters[0].modes);
  EXPECT_EQ(native.vulkan_display_mode_result, kImportNotAvailable);
  EXPECT_FALSE(state->vulkan_records[0].available);
  EXPECT_EQ(state->adapters[1].monitor, nullptr) << "the failed adapter's monitor is unknown";
  EXPECT_EQ(state->adapters[1].system_ordinal, 1u);

  const ImportedAdapter& added = state->adapters[2];
  EXPECT_FALSE(added.native);
  EXPECT_EQ(added.device_name, f.vulkan.selected_display.device_name);
  // No native result stands behind this adapter, so the native identifier and mode queries carry
  // an error while the Vulkan fields hold the data.
  EXPECT_EQ(added.identifier_results[0], kImportInvalidCall);
  EXPECT_EQ(added.identifier_results[1], kImportInvalidCall);
  EXPECT_EQ(added.display_mode_result, kImportInvalidCall);
  EXPECT_EQ(added.monitor, fake_monitor(2));
  EXPECT_EQ(added.vulkan_display_mode, (DisplayMode8{1920, 1080, 60, 22}));
  EXPECT_EQ(added.vulkan_display_mode_result, 0);
  EXPECT_STREQ(added.vulkan_identifier.driver, "VORLA Vulkan IR frontend");
  const std::wstring& name = f.vulkan.gpus[1].name;
  // Narrows each wide character by itself, which equals the code page conversion only for an ASCII
  // name.
  EXPECT_EQ(std::string(added.vulkan_identifier.description), std::string(name.begin(), name.end()));
  uint8_t guid[16];
  std::memcpy(guid, &added.vulkan_identifier.device_identifier, 16);
  const std::wstring id = builder::gpu_identifier(2);
  // The identifier's hex digits fill the GUID in memory order, two per byte: byte 3 comes from
  // digits 6 and 7. It isn't parsed field by field, which would reverse the bytes of the first
  // fields on a little-endian machine.
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(guid[i], std::stoul(std::wstring(id, 2 * i, 2), nullptr, 16)) << i;
  }
  EXPECT_EQ(added.vulkan_identifier.vendor_id, 0u);

  const startup::VulkanCapabilities& record = state->vulkan_records[2];
  EXPECT_TRUE(record.available);
  // The caps carry the adapter's place in the combined list, so the ordinal must equal the
  // record's index.
  EXPECT_EQ(record.caps.adapter_ordinal, 2u);
  EXPECT_EQ(record.formats, f.vulkan.vulkan_formats);
  EXPECT_EQ(record.sample_counts, f.vulkan.vulkan_sample_counts);
  EXPECT_TRUE(record.depth24s8);
  EXPECT_EQ(state->vulkan_modes[2].size(), f.vulkan.selected_display.modes.size());
  EXPECT_EQ(state->result.imported, 1);
  EXPECT_EQ(state->result.vulkan_adapter_count, 1u);
  EXPECT_EQ(state->result.vulkan_adapter_mask, uint64_t{1} << 2);
}

TEST(CatalogImport, VulkanDisplayOfANativeAdapterFillsThatAdapter) {
  Fixture f;
  // The same display, named in other letter case.
  std::wstring upper = f.native.adapters[0].monitor_name;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  f.vulkan.selected_display.device_name = upper;
  f.vulkan.display_name = upper;
  // The resolver's map compares names exactly, so the upper-case spelling needs its own entry,
  // pointing to the same monitor 1.
  f.monitors.known[upper] = 1;
  const auto state = f.build();
  ASSERT_TRUE(state);
  // Two adapters instead of three: the display was merged into native adapter 0, which is why bit
  // 0 of the mask is set.
  ASSERT_EQ(state->adapters.size(), 2u);
  EXPECT_TRUE(state->adapters[0].native);
  EXPECT_EQ(state->result.vulkan_adapter_mask, 1u);
}

TEST(CatalogImport, GpuNameReachesTheGameInTheAnsiCodePage) {
  Fixture f;
  // "GPU " and the two escaped characters make 6, and 249 more give 255. With at most two bytes
  // for each character after the prefix, a double-byte code page needs up to 4 + 251 * 2 = 506
  // bytes, which stays below 512. UTF-8 would need 756.
  f.vulkan.gpus[1].name = L"GPU \u00E9\u4E2D" + std::wstring(249, wchar_t(0x4E2D));  // 255 in all
  const auto state = f.build();
  ASSERT_TRUE(state);
  const std::string description = state->adapters[2].vulkan_identifier.description;
  EXPECT_EQ(description, startup::narrow_from_wide(f.vulkan.gpus[1].name));
  EXPECT_EQ(description.rfind("GPU ", 0), 0u);
  EXPECT_LT(description.size(), 512u);
  EXPECT_EQ(description.find("\xE4\xB8\xAD"), std::string::npos) << "no UTF-8 sequences";
}

TEST(CatalogImport, NativeResultAloneImportsWithoutVulkanAdapters) {
  Fixture f;
  f.with_vulkan = false;
  const auto state = f.build();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->adapters.size(), 2u);
  // The GPU identifier comes from the Vulkan result, so it stays empty here although the import
  // itself succeeds.
  EXPECT_TRUE(state->gpu_id.empty());
  EXPECT_EQ(state->result.imported, 1);
  EXPECT_EQ(state->result.vulkan_adapter_count, 0u);
  EXPECT_EQ(state->result.vulkan_adapter_mask, 0u);
}

// By plain character codes a lower-case "display1" would sort behind any name in capitals;
// ignoring case, it comes first. Both displays are usable, so bits 0 and 1 give a mask of 3.
TEST(CatalogImport, DisplaysAreOrderedIgnoringCase) {
  Fixture f;
  f.with_native = false;
  f.vulkan.displays = {builder::usable_display(L"\\\\.\\display1", 2)};
  f.monitors.known[L"\\\\.\\display1"] = 3;
  const auto state = f.build();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->adapters.size(), 2u);
  EXPECT_EQ(state->adapters[0].device_name, L"\\\\.\\display1");
  EXPECT_EQ(state->adapters[1].device_name, f.vulkan.selected_display.device_name);
  EXPECT_EQ(state->result.vulkan_adapter_mask, 3u);
}

TEST(CatalogImport, UnusableOtherDisplaysAreSkipped) {
  Fixture f;
  f.with_native = false;
  // Each of the two displays fails for one reason of its own: DISPLAY5 has a monitor but a 16-bit
  // desktop, DISPLAY6 a usable mode but no monitor. Neither stops the import, whereas the same
  // faults on the selected display refuse it.
  f.vulkan.displays = {builder::usable_display(L"\\\\.\\DISPLAY5", 1),
                       builder::usable_display(L"\\\\.\\DISPLAY6", 1)};
  f.vulkan.displays[0].current.bits_per_pixel = 16;  // a 16-bit desktop
  f.monitors.known[L"\\\\.\\DISPLAY5"] = 5;
  // DISPLAY6 has no monitor any more.
  ASSERT_EQ(discovery::validate_discovery_result(f.vulkan), discovery::kDiscoveryAccepted);
  const auto state = f.build();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->adapters.size(), 1u);
  EXPECT_EQ(state->adapters[0].device_name, f.vulkan.selected_display.device_name);
  EXPECT_EQ(state->result.vulkan_adapter_mask, 1u);
}

TEST(CatalogImport, ModesBeyondTheSizeLimitsAreLeftOut) {
  Fixture f;
  auto& modes = f.vulkan.selected_display.modes;
  // The first mode has the largest width allowed and 2^24 pixels, and is kept. The second is one
  // pixel too wide. The third is within the width limit but has 2^25 pixels, so the area is
  // limited too.
  modes[0].width = 16384, modes[0].height = 1024;
  modes[1].width = 16385, modes[1].height = 1;
  modes[2].width = 8192, modes[2].height = 4096;
  const auto state = f.build();
  ASSERT_TRUE(state);
  const std::vector<DisplayMode8> expected = {{16384, 1024, modes[0].frequency, 22}};
  EXPECT_EQ(state->vulkan_modes[2], expected);

  // An other display whose modes are all out is dropped, not refused.
  f.vulkan.displays = {builder::usable_display(L"\\\\.\\DISPLAY7", 1)};
  f.vulkan.displays[0].modes[0].width = 16385;
  f.monitors.known[L"\\\\.\\DISPLAY7"] = 7;
  const auto dropped = f.build();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->result.vulkan_adapter_count, 1u);
  // Dropped means without Vulkan, not removed: the display keeps the last place in the list, its
  // record is marked unavailable, and the count covers the selected display alone.
  EXPECT_FALSE(dropped->vulkan_records[dropped->adapters.size() - 1].available);
}

// Returns how often the refusal was logged for this stage. The expected text holds the fixture's
// SDK and generation (21474836487 is 0x500000007), so it suits fixtures that leave the request as
// it is.
uint64_t refused_at(const Fixture& f, uint32_t stage) {
  ir::stream_testing::LogCapture log;
  EXPECT_FALSE(f.build());
  return log.count("Startup factory catalog import refused: stage=" + std::to_string(stage) +
                   " SDK=220 generation=21474836487");
}

// Holds the expected stage and two edits: one for the catalogs and monitors, one for the finished
// request. Both are called without a null check, so a case that needs just one passes keep or
// keep_request for the other.
struct RefusalCase {
  const char* name;
  uint32_t stage;
  void (*edit)(Fixture&);
  void (*edit_request)(CatalogImportRequest&);
};

// One case per test, so each runs in a process of its own and its refusal is
// the first of the thinned log pattern.
class CatalogImportRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CatalogImportRefusal, RefusedAtItsStage) {
  const RefusalCase& c = GetParam();
  Fixture f;
  // Must come before request(), which copies the catalogs into shared objects; a later edit to the
  // fixture's catalogs wouldn't reach the import.
  c.edit(f);
  CatalogImportRequest request = f.request();
  c.edit_request(request);
  ir::stream_testing::LogCapture log;
  EXPECT_FALSE(build_imported_state(f.monitors.resolver(), request));
  char expected[128];
  // Taken from the request after its edit, because some cases change the very SDK or generation
  // that the log line prints.
  std::snprintf(expected, sizeof(expected),
                "Startup factory catalog import refused: stage=%u SDK=%u generation=%llu", c.stage,
                request.sdk_version, static_cast<unsigned long long>(request.generation));
  EXPECT_EQ(log.count(expected), 1u);
}

void keep(Fixture&) {}
void keep_request(CatalogImportRequest&) {}

// Lower stages are checked on the request and on each catalog, later ones on the combined
// adapters. Each case spoils one thing in an otherwise valid fixture, so the stage shows which
// check refused it.
const RefusalCase kRefusals[] = {
    {"EpochZero", 1, keep, [](CatalogImportRequest& r) { r.epoch = 0; }},
    {"GenerationZero", 1, keep, [](CatalogImportRequest& r) { r.generation = 0; }},
    {"OtherSdk", 1, keep, [](CatalogImportRequest& r) { r.sdk_version = 100; }},
    {"NoResults", 1, [](Fixture& f) { f.with_native = f.with_vulkan = false; }, keep_request},
    {"AnotherGeneration", 2, [](Fixture& f) { f.vulkan.generation = kGeneration + 1; },
     keep_request},
    {"NativeResultAsVulkan", 2, [](Fixture& f) { f.vulkan = f.native; }, keep_request},
    {"InvalidResult", 2, [](Fixture& f) { f.native.adapters[1].index = 5; }, keep_request},
    // The validator already rejects a usable Vulkan result without a GPU or
    // with a 16-bit selected display, so these never reach the later checks.
    {"SelectedGpuMinusOne", 2, [](Fixture& f) { f.vulkan.selected_gpu = -1; }, keep_request},
    {"SixteenBitSelectedDisplay", 2,
     [](Fixture& f) { f.vulkan.selected_display.current.bits_per_pixel = 16; }, keep_request},
    {"NoMonitorForSelectedDisplay", 4,
     [](Fixture& f) { f.monitors.known.erase(f.vulkan.selected_display.device_name); },
     keep_request},
    {"NothingUsable", 7,
     [](Fixture& f) {
       // Native adapters alone, and no name resolves to a monitor. A single unknown monitor is
       // tolerated, but with none left there is nothing to import.
       f.with_vulkan = false;
       f.monitors.known.clear();
     },
     keep_request},
    {"NoUsableModeOnSelectedDisplay", 8,
     [](Fixture& f) {
       // One pixel above the largest width kept. On another display this merely drops the display;
       // on the selected one it refuses the import.
       for (auto& mode : f.vulkan.selected_display.modes) mode.width = 16385;
     },
     keep_request},
};

INSTANTIATE_TEST_SUITE_P(Stages, CatalogImportRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           // Becomes part of the test's name, so case names must be unique and
                           // made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST(CatalogImport, SixtyFifthAdapterEntryRefused) {
  Fixture f;
  // Keeps the working adapter and adds 63 failed ones, each with its own position as index, since
  // the validator refuses an index that doesn't match. The native list alone, 64 entries, is
  // accepted; the Vulkan display would be the 65th, and the import stops at stage 5.
  f.native.adapters.resize(1);
  for (uint32_t i = 1; i < 64; ++i) f.native.adapters.push_back(builder::failed_adapter(i));
  ASSERT_EQ(discovery::validate_discovery_result(f.native), discovery::kDiscoveryAccepted);
  EXPECT_EQ(refused_at(f, 5), 1u);
}

}  // namespace
}  // namespace vorla::vk
