/*
 * Drives a WsiPresenter against a fake Vulkan dispatch and a real but unshown Win32 window, so
 * surface, device and swapchain decisions can be checked without a driver. A test sets fields of
 * the fake first, then runs the presenter through instance attach, device acceptance, extension
 * preparation, device attach and swapchain creation, in that order. Results are read from returned
 * statuses, from counters and records kept by the fake, and from lines in a log file in a scratch
 * folder. The log settings are shared by the process, and the fake is reached through a static
 * pointer, so tests put both back. Work marked pending through the access struct must become
 * waitable before the presenter is destroyed, because an unproven retirement ends the process.
 */
#include "runtime/vk/wsi_presenter.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/vk/operation_error.h"
#include "runtime/vk/unproven_completion.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"
#include "tests/vk/fake_vulkan.h"

namespace vorla {

// Puts the presenter into states that only the per-frame present reaches.
struct WsiPresenterTestAccess {
  // Marks a copy slot as still in flight, so the next retirement has to wait for it. The index is
  // not checked here, unlike the at() used for the present records.
  static void copy_pending(WsiPresenter& p, size_t slot) { p.copy_slots_[slot].pending = true; }
  // Throws through at() if the image has no present record, so call it once a swapchain exists.
  static void present_fence_pending(WsiPresenter& p, size_t image) { p.present_records_.at(image).fence_pending = true; }
  // Stands for a present made without a present fence. Retirement then has to go through device
  // idle, because there is no fence to wait on.
  static void presented_since_idle(WsiPresenter& p) { p.legacy_presented_since_idle_ = true; }
  static bool exclusive_this_generation(const WsiPresenter& p) { return p.exclusive_this_generation_; }
  static void request_latest_frame(WsiPresenter& p) { p.latest_frame_requested_ = true; }
  static bool limiter_timer(const WsiPresenter& p) { return p.limiter_timer_ != nullptr; }
  static uint64_t limiter_period(const WsiPresenter& p) { return p.limiter_.interval(); }
};

namespace {

using testing::FakeVulkan;
using testing::ScratchFolder;
using testing::read_file;
using testing::write_file;
using Access = WsiPresenterTestAccess;

// Arbitrary, distinct, non-null handles with no Vulkan object behind them. They may be passed to
// the fake dispatch but not to a real driver.
const VkDevice kDevice = reinterpret_cast<VkDevice>(static_cast<uintptr_t>(0x51));
const VkQueue kQueue = reinterpret_cast<VkQueue>(static_cast<uintptr_t>(0x52));
const VkPhysicalDevice kPhysical = reinterpret_cast<VkPhysicalDevice>(static_cast<uintptr_t>(0x53));
const VkInstance kInstance = reinterpret_cast<VkInstance>(static_cast<uintptr_t>(0x54));

// Returns each line that contains the part, without its newline, so a size of 1 proves a message
// was logged exactly once. With text "ab\nb" and part "b", the first pass takes "ab" and moves
// start to 3, the second finds no newline, takes "b" up to the end and moves start past it, giving
// two lines. A trailing newline adds no empty line.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) found.push_back(line);
    start = end + 1;
  }
  return found;
}

// Width and height are those of the client area, which is what a surface covers. The window lacks
// WS_VISIBLE and is not shown, so tests run without anything appearing on screen.
HWND make_window(int width, int height) {
  // The static initialiser registers the class on the first call only. The class then stays for
  // the life of the process, since registering the same name again for each test would fail.
  static const wchar_t* kClass = [] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"VorlaPresenterTestWindow";
    RegisterClassW(&window_class);
    return L"VorlaPresenterTestWindow";
  }();
  RECT rect{0, 0, width, height};
  // Grows the rectangle outwards for frame and caption, so left and top become negative. The outer
  // size therefore has to be right minus left and bottom minus top, not right and bottom alone.
  AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, FALSE);
  return CreateWindowExW(0, kClass, L"presenter test", WS_OVERLAPPEDWINDOW, 0, 0, rect.right - rect.left,
                         rect.bottom - rect.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

class PresenterTest : public ::testing::Test {
 protected:
  // Logging is set up first so that everything a presenter does later lands in this test's own
  // file. No presenter is made here, because tests change the fake before attaching.
  void SetUp() override {
    configure("");
    fake_.fill(api_);
    window_ = make_window(640, 480);
    ASSERT_NE(window_, nullptr);
  }
  // The presenter goes first because its target still names the window and its teardown writes to
  // the log. Logging is reconfigured with null paths while folder_, a member, still exists.
  void TearDown() override {
    presenter_.reset();
    DestroyWindow(window_);
    configure_logging(nullptr, nullptr, nullptr);
  }
  // The given text is appended after the [Vulkan] header, so keys passed in belong to that section
  // and each needs its own line ending. LogLevel=4 is needed because some tests look for TRACE and
  // DEBUG lines. It returns void because the ASSERT macros require that.
  void configure(const std::string& vulkan_section) {
    write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=4\r\n[Vulkan]\r\n" + vulkan_section);
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
  }
  // A missing file counts as an empty log, which is the normal state right after clear_log. Checks
  // that expect no line then work without a special case.
  std::string log() const {
    return std::filesystem::exists(folder_ / "VORLA.log") ? read_file(folder_ / "VORLA.log") : std::string();
  }
  // Starts the count of log lines from zero for the next case. The next logged line makes the file
  // again.
  void clear_log() { std::filesystem::remove(folder_ / "VORLA.log"); }

  // The defaults are regular VSync, borderless and no frame limit. For vsync the tests use 0 for
  // Off, 1 for On and 2 for Fast.
  PresentationTarget target(uint32_t vsync = 1, bool exclusive = false, uint32_t fps_limit = 0) const {
    PresentationTarget t;
    t.window = window_;
    t.monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY);
    t.vsync = vsync;
    t.exclusive = exclusive;
    t.fps_limit = fps_limit;
    return t;
  }

  // Instance and device set-up on the stand-in driver; the presenter stays in presenter_.
  bool attach(const PresentationTarget& t, bool surface_maintenance1 = true) {
    // The new presenter is built before the assignment destroys the previous one. The old teardown
    // therefore runs against the fake's current settings, and its log lines fall after any
    // clear_log made before this call. Callers that loop must have successful wait results in
    // place by now if the old presenter still has pending work.
    presenter_ = std::make_unique<WsiPresenter>(api_);
    if (!presenter_->attach_instance(kInstance, t, surface_maintenance1)) return false;
    // Starting from a fresh structure keeps extension names and feature records of an earlier
    // attach out of this one. It is a member so tests can inspect the chain after attach has
    // returned.
    device_info_ = vk::make_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    if (!presenter_->accept_physical_device(kPhysical)) return false;
    if (!presenter_->prepare_device_extensions(kPhysical, device_info_)) return false;
    return presenter_->attach_device(kDevice, kQueue, 0);
  }
  // For tests that begin with a live generation. A failure prints the whole log, which names the
  // step that refused.
  void ready(const PresentationTarget& t, bool surface_maintenance1 = true) {
    ASSERT_TRUE(attach(t, surface_maintenance1)) << log();
    ASSERT_EQ(presenter_->create_swapchain(), PresentStatus::Presented) << log();
  }

  // Members are destroyed in reverse order, so presenter_ goes before the dispatch and the fake it
  // calls, and the folder with the log goes last. Keep that order when adding members.
  ScratchFolder folder_;
  FakeVulkan fake_;
  VulkanDispatch api_;
  HWND window_ = nullptr;
  std::unique_ptr<WsiPresenter> presenter_;
  VkDeviceCreateInfo device_info_{};
};

TEST_F(PresenterTest, InstanceExtensionsRequireTheThreeAndAddSurfaceMaintenanceWhenOffered) {
  auto info = vk::make_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  // Starts as true so that the false checked below proves the call overwrites the flag, rather
  // than leaving it alone when the extension is not offered.
  bool maintenance = true;
  ASSERT_TRUE(prepare_wsi_instance_extensions(api_, info, maintenance));
  EXPECT_FALSE(maintenance);
  ASSERT_EQ(info.enabledExtensionCount, 3u);
  EXPECT_STREQ(info.ppEnabledExtensionNames[2], "VK_KHR_get_surface_capabilities2");

  // The same info structure is used again. A count of 4 rather than a growing list shows that each
  // call replaces the extension names.
  fake_.instance_extensions.push_back("VK_EXT_surface_maintenance1");
  ASSERT_TRUE(prepare_wsi_instance_extensions(api_, info, maintenance));
  EXPECT_TRUE(maintenance);
  ASSERT_EQ(info.enabledExtensionCount, 4u);
  EXPECT_STREQ(info.ppEnabledExtensionNames[3], "VK_EXT_surface_maintenance1");

  // One of the three required extensions is left out. The refusal line reports all three with 1 or
  // 0, so the gap can be read from a single line; process_bits=32 ties this expectation to a
  // 32-bit test build.
  fake_.instance_extensions = {"VK_KHR_surface", "VK_EXT_surface_maintenance1", "VK_KHR_get_surface_capabilities2"};
  EXPECT_FALSE(prepare_wsi_instance_extensions(api_, info, maintenance));
  EXPECT_EQ(lines_with(log(), "Vulkan WSI instance requirements unavailable: VK_KHR_surface=1 VK_KHR_win32_surface=0 "
                              "VK_KHR_get_surface_capabilities2=1 process_bits=32").size(), 1u) << log();
}

TEST_F(PresenterTest, AttachInstanceRefusesWithoutWindowOrMonitorAndNamesAMissingEntry) {
  PresentationTarget no_window = target();
  no_window.window = nullptr;
  // The same presenter takes both refusals, so a refused target does not by itself count as an
  // attached instance.
  WsiPresenter first(api_);
  EXPECT_FALSE(first.attach_instance(kInstance, no_window, false));
  PresentationTarget no_monitor = target();
  no_monitor.monitor = nullptr;
  EXPECT_FALSE(first.attach_instance(kInstance, no_monitor, false));

  // Two entries are missing, listed here with the formats query first. The single log line names
  // the capabilities query, so the presenter stops at the first gap in its own lookup order.
  fake_.missing_entries = {"vkGetPhysicalDeviceSurfaceFormats2KHR", "vkGetPhysicalDeviceSurfaceCapabilities2KHR"};
  WsiPresenter second(api_);
  EXPECT_FALSE(second.attach_instance(kInstance, target(), false));
  EXPECT_EQ(lines_with(log(), "Vulkan WSI: missing ").size(), 1u) << log();
  EXPECT_EQ(lines_with(log(), "Vulkan WSI: missing vkGetPhysicalDeviceSurfaceCapabilities2KHR").size(), 1u);

  // The present-modes query of the exclusive extension is optional.
  fake_.missing_entries = {"vkGetPhysicalDeviceSurfacePresentModes2EXT"};
  WsiPresenter third(api_);
  EXPECT_TRUE(third.attach_instance(kInstance, target(), false)) << log();
  // The log has not been cleared since the test began, so a count of one also proves that none of
  // the earlier refused attaches got as far as creating a surface.
  EXPECT_EQ(lines_with(log(), "Vulkan WSI: create surface window=").size(), 1u);
  EXPECT_FALSE(third.attach_instance(kInstance, target(), false)) << "a second instance is refused";
}

// Two independent gates are checked. AllowCpuDevice=1 lifts the refusal of CPU devices, but an API
// version of 1.0 is refused whatever the setting or device type, as the last two rows show.
TEST_F(PresenterTest, DeviceAcceptanceRefusesCpuDevicesUnlessAllowedAndAlwaysApiOneZero) {
  struct Case {
    VkPhysicalDeviceType type;
    uint32_t api;
    const char* setting;
    bool accepted;
    const char* reason;
  };
  for (const Case c : {Case{VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_API_VERSION_1_1, "", true, nullptr},
                       Case{VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_API_VERSION_1_3, "", true, nullptr},
                       Case{VK_PHYSICAL_DEVICE_TYPE_CPU, VK_API_VERSION_1_3, "", false, "CPU device"},
                       Case{VK_PHYSICAL_DEVICE_TYPE_CPU, VK_API_VERSION_1_3, "AllowCpuDevice=0\r\n", false, "CPU device"},
                       Case{VK_PHYSICAL_DEVICE_TYPE_CPU, VK_API_VERSION_1_3, "AllowCpuDevice=1\r\n", true, nullptr},
                       Case{VK_PHYSICAL_DEVICE_TYPE_CPU, VK_API_VERSION_1_0, "AllowCpuDevice=1\r\n", false, "API below 1.1"},
                       Case{VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_API_VERSION_1_0, "", false, "API below 1.1"}}) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.setting);
    // The setting is written before the presenter is constructed, so it applies whether it is read
    // at construction or at the device check.
    configure(c.setting);
    clear_log();
    fake_.device_type = c.type;
    fake_.api_version = c.api;
    WsiPresenter presenter(api_);
    ASSERT_TRUE(presenter.attach_instance(kInstance, target(), false));
    EXPECT_EQ(presenter.accept_physical_device(kPhysical), c.accepted);
    // The candidate line is expected for refused devices as well as accepted ones, so a log shows
    // which device was turned down.
    EXPECT_EQ(lines_with(log(), "Vulkan WSI: candidate=stand-in device LUID_valid=0 owns_display=0").size(), 1u) << log();
    if (c.reason != nullptr) {
      EXPECT_EQ(lines_with(log(), std::string("refused reason=") + c.reason).size(), 1u) << log();
    }
  }
}

// Each row runs a full attach and follows an extension through three stages: offered by the
// device, asked about in the features query, and finally enabled with its feature record chained.
// Swapchain maintenance also depends on the instance flag, and present id and present wait are
// taken as a pair or not at all.
TEST_F(PresenterTest, DeviceExtensionsAndFeatureChainsFollowWhatIsOfferedAndReported) {
  using S = VkStructureType;
  const S maint = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SWAPCHAIN_MAINTENANCE_1_FEATURES_EXT;
  const S id = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR;
  const S wait = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR;
  struct Case {
    const char* name;
    bool surface_maintenance1;
    std::vector<std::string> offered;
    bool maintenance_feature, present_wait_feature;
    // The feature records the presenter chained into its query, in order. An extension that cannot
    // be used anyway is not asked about, which is why the row with present id alone expects just
    // the maintenance entry.
    std::vector<std::string> queried;
    // Structure types left in the device creation chain, in order. This can be shorter than the
    // queried list: with everything offered but present wait reported false, three features are
    // queried and only the maintenance record stays.
    std::vector<S> chain;
    std::vector<std::string> enabled;
    // True when swapchain maintenance did not get enabled. There are then no present fences, and
    // completion has to be proven through the copy fence instead.
    bool legacy;
  };
  const std::vector<std::string> all = {"VK_KHR_swapchain", "VK_EXT_swapchain_maintenance1", "VK_KHR_present_id",
                                        "VK_KHR_present_wait"};
  const std::vector<Case> cases = {
      {"everything", true, all, true, true, {"maintenance", "present_id", "present_wait"}, {maint, id, wait},
       {"VK_KHR_swapchain", "VK_EXT_swapchain_maintenance1", "VK_KHR_present_id", "VK_KHR_present_wait"}, false},
      {"instance without surface maintenance", false, all, true, true, {"present_id", "present_wait"}, {id, wait},
       {"VK_KHR_swapchain", "VK_KHR_present_id", "VK_KHR_present_wait"}, true},
      {"maintenance not reported", true, all, false, true, {"maintenance", "present_id", "present_wait"}, {id, wait},
       {"VK_KHR_swapchain", "VK_KHR_present_id", "VK_KHR_present_wait"}, true},
      {"present wait not reported", true, all, true, false, {"maintenance", "present_id", "present_wait"}, {maint},
       {"VK_KHR_swapchain", "VK_EXT_swapchain_maintenance1"}, false},
      {"present id without present wait", true, {"VK_KHR_swapchain", "VK_EXT_swapchain_maintenance1", "VK_KHR_present_id"},
       true, true, {"maintenance"}, {maint}, {"VK_KHR_swapchain", "VK_EXT_swapchain_maintenance1"}, false},
      {"swapchain only", true, {"VK_KHR_swapchain"}, true, true, {}, {}, {"VK_KHR_swapchain"}, true},
      {"display timing", false, {"VK_KHR_swapchain", "VK_GOOGLE_display_timing"}, true, true, {}, {},
       {"VK_KHR_swapchain", "VK_GOOGLE_display_timing"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.device_extensions = c.offered;
    fake_.maintenance_feature = c.maintenance_feature;
    // Kept true in each row, so a false present wait alone has to be enough to drop both the
    // present id and the present wait extension.
    fake_.present_id_feature = true;
    fake_.present_wait_feature = c.present_wait_feature;
    // Cleared so that the comparison covers the query of this case and nothing recorded for the
    // row before.
    fake_.features_chain.clear();
    clear_log();
    ASSERT_TRUE(attach(target(), c.surface_maintenance1)) << log();
    EXPECT_EQ(fake_.features_chain, c.queried);
    EXPECT_EQ(testing::chain_types(device_info_.pNext), c.chain);
    // Copies the C strings into std::string so that names are compared by content; comparing the
    // pointers would test addresses.
    std::vector<std::string> enabled(device_info_.ppEnabledExtensionNames,
                                     device_info_.ppEnabledExtensionNames + device_info_.enabledExtensionCount);
    EXPECT_EQ(enabled, c.enabled);
    EXPECT_EQ(presenter_->legacy_copy_fence(), c.legacy);
    EXPECT_EQ(lines_with(log(), c.legacy ? "present retirement=legacy copy fence before semaphore-free present"
                                         : "present retirement=native present fence").size(), 1u) << log();
    EXPECT_EQ(lines_with(log(), std::string("Vulkan WSI: device attached queue=0 vsync=On present_fences=") +
                                    (c.legacy ? "0" : "1")).size(), 1u) << log();
  }
}

TEST_F(PresenterTest, DeviceWithoutSwapchainIsRefused) {
  fake_.device_extensions = {"VK_KHR_present_id"};
  presenter_ = std::make_unique<WsiPresenter>(api_);
  // The device acceptance step is left out on purpose, so the refusal below can come from the
  // extension check alone.
  ASSERT_TRUE(presenter_->attach_instance(kInstance, target(), false));
  auto info = vk::make_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  EXPECT_FALSE(presenter_->prepare_device_extensions(kPhysical, info));
  EXPECT_EQ(lines_with(log(), "Vulkan WSI: candidate lacks required device extension: VK_KHR_swapchain").size(), 1u);
}

// The extension counts as available only with both the device extension and the surface present
// modes query. It is enabled even when exclusive is not requested, because the borderless policy
// uses it to disallow exclusive transitions.
TEST_F(PresenterTest, ExclusiveExtensionNeedsThePresentModesQueryAndTheTransitionPolicyIsLogged) {
  struct Case {
    bool modes2;
    bool requested;
    bool available;
    const char* policy;
  };
  for (const Case c : {Case{true, true, true, "exclusive application controlled"},
                       Case{true, false, true, "borderless, exclusive disallowed"},
                       Case{false, true, false, "driver default (exclusive extension unavailable)"}}) {
    SCOPED_TRACE(c.policy);
    fake_.device_extensions = {"VK_KHR_swapchain", "VK_EXT_full_screen_exclusive"};
    fake_.missing_entries.clear();
    if (!c.modes2) fake_.missing_entries.push_back("vkGetPhysicalDeviceSurfacePresentModes2EXT");
    clear_log();
    ASSERT_TRUE(attach(target(1, c.requested))) << log();
    EXPECT_EQ(presenter_->exclusive_available(), c.available);
    const auto& names = presenter_->device_extensions();
    // The list holds char pointers, so the predicate builds a string to compare the text. Finding
    // the name must agree with exclusive_available in each case.
    EXPECT_EQ(std::find_if(names.begin(), names.end(),
                           [](const char* n) { return std::string(n) == "VK_EXT_full_screen_exclusive"; }) != names.end(),
              c.available);
    EXPECT_EQ(lines_with(log(), std::string("Vulkan WSI: fullscreen transition policy=") + c.policy).size(), 1u);
  }
}

// Follows the exclusive choice from the capabilities query to the swapchain. In the unsupported
// row the first query asks for application control with the capability record chained, learns it
// is unsupported, and a second query with exclusive disallowed follows. The swapchain must carry
// the setting of the last query.
TEST_F(PresenterTest, ExclusiveGenerationsOnlyWhereRequestedOfferedSupportedAndNotLost) {
  // Means that no exclusive record was chained. Zero would not do, because it is the value of the
  // default full screen exclusive setting.
  constexpr int kNoRecord = -1;
  struct Case {
    const char* name;
    bool offered;
    bool requested;
    bool supported;
    std::vector<int> queries;  // exclusive setting of each capabilities query
    std::vector<int> capability_records;  // whether each query chained the exclusive capability record
    int swapchain_record;
    bool exclusive;
  };
  // Held as int so that real enum values and the no-record marker can share one vector.
  const int app = VK_FULL_SCREEN_EXCLUSIVE_APPLICATION_CONTROLLED_EXT;
  const int disallowed = VK_FULL_SCREEN_EXCLUSIVE_DISALLOWED_EXT;
  for (const Case& c : {Case{"requested and supported", true, true, true, {app}, {1}, app, true},
                        Case{"requested, unsupported", true, true, false, {app, disallowed}, {1, 0}, disallowed, false},
                        Case{"not requested", true, false, true, {disallowed}, {0}, disallowed, false},
                        Case{"extension not offered", false, true, true, {kNoRecord}, {0}, kNoRecord, false}}) {
    SCOPED_TRACE(c.name);
    fake_.device_extensions = {"VK_KHR_swapchain"};
    if (c.offered) fake_.device_extensions.push_back("VK_EXT_full_screen_exclusive");
    fake_.exclusive_supported = c.supported;
    // The fake outlives each case, so its recorded queries and counters have to be emptied by hand
    // before the next presenter uses it.
    fake_.exclusive_queries.clear();
    fake_.exclusive_capability_records.clear();
    fake_.modes2_used = false;
    fake_.swapchains_created = 0;
    clear_log();
    ready(target(1, c.requested));
    std::vector<int> queries(fake_.exclusive_queries.begin(), fake_.exclusive_queries.end());
    EXPECT_EQ(queries, c.queries);
    EXPECT_EQ(fake_.exclusive_capability_records, c.capability_records);
    // The extended present modes query follows the extension, not the request, so it is also used
    // for a borderless generation.
    EXPECT_EQ(fake_.modes2_used, c.offered);
    EXPECT_EQ(Access::exclusive_this_generation(*presenter_), c.exclusive);
    EXPECT_EQ(fake_.last_swapchain_exclusive, c.swapchain_record);
    EXPECT_EQ(lines_with(log(), "Vulkan exclusive unsupported on selected surface; using borderless composition").size(),
              c.requested && c.offered && !c.supported ? 1u : 0u);
    // A kept generation queries again but does not repeat the line.
    EXPECT_EQ(presenter_->create_swapchain(), PresentStatus::Presented);
    EXPECT_EQ(fake_.swapchains_created, 1);
    EXPECT_EQ(lines_with(log(), "Vulkan exclusive unsupported on selected surface").size(),
              c.requested && c.offered && !c.supported ? 1u : 0u);
  }
}

// A lost exclusive mode is recoverable: the presenter stays usable, rebuilds as borderless and
// keeps to that until a reset. This avoids asking for exclusive access again on each rebuild.
TEST_F(PresenterTest, ExclusiveLossFallsBackToBorderlessUntilReset) {
  fake_.device_extensions = {"VK_KHR_swapchain", "VK_EXT_full_screen_exclusive"};
  fake_.exclusive_supported = true;
  ready(target(1, true));
  ASSERT_TRUE(Access::exclusive_this_generation(*presenter_));
  EXPECT_EQ(presenter_->classify_result(VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT, "acquire"), PresentStatus::Rebuild);
  EXPECT_TRUE(presenter_->exclusive_lost());
  EXPECT_FALSE(presenter_->failed());
  EXPECT_EQ(lines_with(log(), "Vulkan exclusive access lost; rebuilding for borderless composition, retry on Reset").size(), 1u);

  fake_.exclusive_queries.clear();
  // A new generation is built although the extent has not changed, because the lost result marked
  // a rebuild.
  ASSERT_EQ(presenter_->create_swapchain(), PresentStatus::Presented);
  EXPECT_EQ(fake_.exclusive_queries, std::vector<VkFullScreenExclusiveEXT>{VK_FULL_SCREEN_EXCLUSIVE_DISALLOWED_EXT});
  EXPECT_FALSE(Access::exclusive_this_generation(*presenter_));

  // Reset clears the loss mark and takes the request anew, so the next generation asks for
  // application control once more.
  presenter_->reset(1, true);
  EXPECT_FALSE(presenter_->exclusive_lost());
  fake_.exclusive_queries.clear();
  ASSERT_EQ(presenter_->create_swapchain(), PresentStatus::Presented);
  EXPECT_EQ(fake_.exclusive_queries,
            std::vector<VkFullScreenExclusiveEXT>{VK_FULL_SCREEN_EXCLUSIVE_APPLICATION_CONTROLLED_EXT});
  EXPECT_TRUE(Access::exclusive_this_generation(*presenter_));
}

// Fast normally selects MAILBOX. Once the latest-frame scheduler is requested, the next generation
// uses FIFO and relies on present wait, and the log reports fallback=0 because Fast behaviour is
// still delivered.
TEST_F(PresenterTest, FastOnAnExclusivePresentWaitGenerationUsesTheLatestFrameScheduler) {
  fake_.device_extensions = {"VK_KHR_swapchain", "VK_EXT_full_screen_exclusive", "VK_KHR_present_id",
                             "VK_KHR_present_wait"};
  fake_.exclusive_supported = true;
  fake_.present_modes = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
  ready(target(2, true));
  EXPECT_EQ(presenter_->present_mode(), VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_FALSE(presenter_->latest_frame_active());

  // The present asks for it when exclusive acquisition of a Fast MAILBOX swapchain is refused.
  Access::request_latest_frame(*presenter_);
  // Used here just for its side effect of marking a rebuild. Without it the next create_swapchain
  // would keep the MAILBOX generation and the request would not take effect.
  presenter_->classify_result(VK_SUBOPTIMAL_KHR, "present");
  ASSERT_EQ(presenter_->create_swapchain(), PresentStatus::Presented);
  EXPECT_EQ(presenter_->present_mode(), VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_TRUE(presenter_->latest_frame_active());
  EXPECT_EQ(lines_with(log(), "requested=Fast selected=FIFO scheduler=latest-frame-present-wait fallback=0").size(), 1u)
      << log();
}

TEST_F(PresenterTest, GenerationTakesItsChoicesFromTheSurface) {
  fake_.device_extensions = {"VK_KHR_swapchain", "VK_EXT_swapchain_maintenance1"};
  // A single undefined format means the surface has no preference, so the presenter has to name
  // one itself; the expected choice is B8G8R8A8_UNORM, logged as format=44.
  fake_.formats = {{VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
  // This special extent means the swapchain decides the size. The presenter takes the window's
  // client area of 640x480 and clamps it to the maximum of 500x4096, giving 500x480.
  fake_.capabilities.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
  fake_.capabilities.maxImageExtent = {500, 4096};
  // The usual request is the minimum plus one, here 2 + 1 = 3. The maximum of 2 caps it, so two
  // images are requested.
  fake_.capabilities.minImageCount = 2;
  fake_.capabilities.maxImageCount = 2;
  fake_.present_modes = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
  fake_.swapchain_image_count = 2;
  ready(target(0));
  // Refers to the fake's record, which the next swapchain creation overwrites, so the checks
  // through it must come before the rebuild below.
  const VkSwapchainCreateInfoKHR& created = fake_.last_swapchain;
  EXPECT_EQ(created.imageFormat, VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(created.imageColorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
  EXPECT_EQ(created.imageExtent.width, 500u);
  EXPECT_EQ(created.imageExtent.height, 480u);
  EXPECT_EQ(created.minImageCount, 2u);
  // Off would prefer IMMEDIATE, which is not offered here. MAILBOX is the substitute, and the
  // policy line therefore reports fallback=1.
  EXPECT_EQ(created.presentMode, VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_EQ(created.imageUsage, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  EXPECT_EQ(created.compositeAlpha, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR);
  EXPECT_EQ(created.clipped, VK_TRUE);
  EXPECT_EQ(created.oldSwapchain, VK_NULL_HANDLE);
  const std::string text = log();
  EXPECT_EQ(lines_with(text, "Vulkan WSI policy: requested=Off selected=MAILBOX scheduler=native fallback=1 "
                             "min_images=2 max_images=2 requested_images=2 fps_limit=0").size(), 1u) << text;
  EXPECT_EQ(lines_with(text, "VSync Off: IMMEDIATE unavailable; MAILBOX permits rendering beyond refresh with "
                             "synchronized display").size(), 1u);
  EXPECT_EQ(lines_with(text, "Vulkan WSI: swapchain generation=1 extent=500x480 images=2 format=44 mode=1").size(), 1u);
  EXPECT_EQ(presenter_->generation(), 1u);
  EXPECT_FALSE(presenter_->rebuild_needed());
  // One semaphore for each of the two images. After the rebuild the count must be 2 again; a 4
  // would mean the old generation's semaphores were leaked.
  EXPECT_EQ(fake_.semaphores_alive, 2);

  // Unchanged extent and no rebuild: the generation is kept.
  EXPECT_EQ(presenter_->create_swapchain(), PresentStatus::Presented);
  EXPECT_EQ(fake_.swapchains_created, 1);

  // A rebuild retires the old generation first and frees its per-image objects.
  presenter_->classify_result(VK_ERROR_OUT_OF_DATE_KHR, "present");
  EXPECT_TRUE(presenter_->rebuild_needed());
  EXPECT_EQ(presenter_->create_swapchain(), PresentStatus::Presented);
  EXPECT_EQ(fake_.swapchains_created, 2);
  EXPECT_EQ(fake_.swapchains_destroyed, 1);
  EXPECT_EQ(fake_.semaphores_alive, 2);
  EXPECT_EQ(lines_with(log(), "Vulkan WSI: destroy swapchain generation=1").size(), 1u);
}

TEST_F(PresenterTest, FastWithoutMailboxFallsBackToFifoWithItsWarning) {
  // IMMEDIATE is offered but must not be chosen for Fast, since it can tear. FIFO is the mode each
  // surface has to support.
  fake_.present_modes = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR};
  ready(target(2));
  EXPECT_EQ(fake_.last_swapchain.presentMode, VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_EQ(fake_.last_swapchain.minImageCount, 3u) << "minimum 2 + 1";
  EXPECT_EQ(lines_with(log(), "requested=Fast selected=FIFO scheduler=native fallback=1").size(), 1u);
  EXPECT_EQ(lines_with(log(), "Fast VSync unavailable on this surface; using regular VSync (FIFO), which can limit "
                              "rendering to refresh rate").size(), 1u);
}

// Each row takes away one property that the copy into swapchain images needs. The presenter must
// refuse before creating a swapchain and become failed, with result -11, the Vulkan code for an
// unsupported format, used for all five cases.
TEST_F(PresenterTest, SurfacesThatCannotTakeTheCopyAreRefusedAsFailed) {
  struct Case {
    const char* operation;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(FakeVulkan&);
  };
  const Case cases[] = {
      {"surface transfer/identity requirements",
       [](FakeVulkan& f) { f.capabilities.supportedUsageFlags = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT; }},
      {"surface transfer/identity requirements",
       [](FakeVulkan& f) { f.capabilities.supportedTransforms = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR; }},
      {"UNORM surface format",
       [](FakeVulkan& f) { f.formats = {{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}}; }},
      {"surface blit requirements", [](FakeVulkan& f) { f.format_features = VK_FORMAT_FEATURE_BLIT_SRC_BIT; }},
      {"opaque presentation",
       [](FakeVulkan& f) { f.capabilities.supportedCompositeAlpha = VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // A new fake for each case keeps one spoiled property from carrying over to the next. The
    // dispatch has to be filled again so that the presenter made by attach works with this fake.
    FakeVulkan fresh;
    fresh.fill(api_);
    c.spoil(fresh);
    clear_log();
    ASSERT_TRUE(attach(target()));
    EXPECT_EQ(presenter_->create_swapchain(), PresentStatus::Failed);
    EXPECT_TRUE(presenter_->failed());
    EXPECT_EQ(fresh.swapchains_created, 0);
    const auto found = lines_with(log(), std::string("Vulkan WSI: generation=0 frame=0 operation=") + c.operation +
                                             " result=-11");
    ASSERT_EQ(found.size(), 1u) << log();
    EXPECT_NE(found[0].find("[ERROR]"), std::string::npos);
    // The presenter must be gone before fresh leaves scope, because its teardown still calls into
    // that fake.
    presenter_.reset();
  }
  // The fakes of the loop no longer exist. The static pointer has to lead back to the fixture's
  // own fake before anything else uses it.
  FakeVulkan::current = &fake_;
}

TEST_F(PresenterTest, MinimisedOrEmptyWindowWaitsForTheNextFrame) {
  ASSERT_TRUE(attach(target()));
  // A minimised Win32 window reports a zero extent, and a swapchain of that size is not allowed.
  // This is a passing state, so the answer is Retry and the presenter is not marked failed.
  fake_.capabilities.currentExtent = {0, 0};
  EXPECT_EQ(presenter_->create_swapchain(), PresentStatus::Retry);
  EXPECT_EQ(fake_.swapchains_created, 0);
  EXPECT_FALSE(presenter_->failed());
}

// Errors from the capabilities query and from swapchain creation go through the same
// classification. An out-of-date result stays recoverable, while lost devices, lost surfaces and
// lack of memory mark the presenter failed.
TEST_F(PresenterTest, CreationAndCapabilityResultsAreClassified) {
  struct Case {
    VkResult capabilities;
    VkResult create;
    PresentStatus status;
    bool failed;
    bool device_lost;
  };
  for (const Case c : {Case{VK_SUCCESS, VK_ERROR_OUT_OF_DATE_KHR, PresentStatus::Rebuild, false, false},
                       Case{VK_SUCCESS, VK_ERROR_DEVICE_LOST, PresentStatus::DeviceLost, true, true},
                       Case{VK_SUCCESS, VK_ERROR_OUT_OF_DEVICE_MEMORY, PresentStatus::Failed, true, false},
                       Case{VK_ERROR_SURFACE_LOST_KHR, VK_SUCCESS, PresentStatus::SurfaceLost, true, false}}) {
    SCOPED_TRACE(static_cast<int>(c.create) * 1000 + static_cast<int>(c.capabilities));
    fake_.create_swapchain_result = c.create;
    fake_.capabilities_result = c.capabilities;
    ASSERT_TRUE(attach(target()));
    EXPECT_EQ(presenter_->create_swapchain(), c.status);
    EXPECT_EQ(presenter_->failed(), c.failed);
    EXPECT_EQ(presenter_->device_lost(), c.device_lost);
    // The generation number counts successful creations, so it must still be 0 after a failure at
    // either step.
    EXPECT_EQ(presenter_->generation(), 0u);
  }
}

// Pins the status, the marks and the log level for each result. Losing exclusive mode is the odd
// one out: it is logged as an error yet leads to a rebuild and does not fail the presenter.
TEST_F(PresenterTest, ClassifyResultMapsEveryNamedResultAndSetsItsMarks) {
  struct Case {
    VkResult result;
    PresentStatus status;
    bool rebuild, failed, device_lost, exclusive_lost;
    const char* level;
  };
  for (const Case c : {Case{VK_SUCCESS, PresentStatus::Presented, false, false, false, false, "[TRACE]"},
                       Case{VK_NOT_READY, PresentStatus::Retry, false, false, false, false, "[DEBUG]"},
                       Case{VK_TIMEOUT, PresentStatus::Retry, false, false, false, false, "[DEBUG]"},
                       Case{VK_SUBOPTIMAL_KHR, PresentStatus::Rebuild, true, false, false, false, "[DEBUG]"},
                       Case{VK_ERROR_OUT_OF_DATE_KHR, PresentStatus::Rebuild, true, false, false, false, "[DEBUG]"},
                       Case{VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT, PresentStatus::Rebuild, true, false, false,
                            true, "[ERROR]"},
                       Case{VK_ERROR_SURFACE_LOST_KHR, PresentStatus::SurfaceLost, false, true, false, false, "[ERROR]"},
                       Case{VK_ERROR_DEVICE_LOST, PresentStatus::DeviceLost, false, true, true, false, "[ERROR]"},
                       Case{VK_ERROR_OUT_OF_HOST_MEMORY, PresentStatus::Failed, false, true, false, false, "[ERROR]"},
                       Case{VK_ERROR_UNKNOWN, PresentStatus::Failed, false, true, false, false, "[ERROR]"}}) {
    SCOPED_TRACE(static_cast<int>(c.result));
    // A new presenter for each case, because the failed mark is permanent and would spoil the rows
    // after it. It also keeps the logged generation at 1.
    ready(target());
    // Done after the swapchain is created, so that lines from the set-up are not counted with the
    // one expected below.
    clear_log();
    EXPECT_EQ(presenter_->classify_result(c.result, "present"), c.status);
    EXPECT_EQ(presenter_->rebuild_needed(), c.rebuild);
    EXPECT_EQ(presenter_->failed(), c.failed);
    EXPECT_EQ(presenter_->device_lost(), c.device_lost);
    EXPECT_EQ(presenter_->exclusive_lost(), c.exclusive_lost);
    // The result is matched as the start of a number, so -1 would also match a longer code such as
    // -13. The cleared log holds a single classified result, which keeps the match exact enough.
    const auto found = lines_with(log(), "Vulkan WSI: generation=1 frame=0 operation=present result=" +
                                             std::to_string(static_cast<int>(c.result)));
    ASSERT_EQ(found.size(), 1u) << log();
    EXPECT_NE(found[0].find(c.level), std::string::npos) << found[0];
  }
}

TEST_F(PresenterTest, ResetKeepsAFailedPresenterFailed) {
  ready(target(1));
  presenter_->classify_result(VK_ERROR_UNKNOWN, "present");
  ASSERT_TRUE(presenter_->failed());
  // Reset still does its work on a failed presenter: it takes the new VSync value, retires the
  // swapchain and asks for a rebuild. It does not clear the failure, which the log shows as
  // fatal=1.
  presenter_->reset(0, false);
  EXPECT_TRUE(presenter_->failed());
  EXPECT_TRUE(presenter_->rebuild_needed());
  EXPECT_EQ(presenter_->vsync(), 0u);
  EXPECT_EQ(presenter_->swapchain(), VK_NULL_HANDLE);
  EXPECT_EQ(fake_.swapchains_destroyed, 1);
  EXPECT_EQ(lines_with(log(), "Vulkan WSI: reset vsync=Off fatal=1").size(), 1u) << log();
}

// Reset has to retire old work before it adopts the new request. When that wait fails it throws
// and must leave VSync, the exclusive request and the swapchain as they were, which the values 2
// and false against the requested 0 and true make visible.
TEST_F(PresenterTest, ResetWhoseWaitFailsThrowsAndKeepsTheEarlierRequest) {
  struct Case {
    const char* operation;
    bool surface_maintenance1;
    // Marks one kind of unfinished work, so each row reaches a different wait: the copy slot
    // fence, the present fence, or device idle where there are no present fences.
    void (*pend)(WsiPresenter&);
  };
  const Case cases[] = {
      {"wait presentation copy slot", true, [](WsiPresenter& p) { Access::copy_pending(p, 1); }},
      {"wait presentation completion", true, [](WsiPresenter& p) { Access::present_fence_pending(p, 0); }},
      {"legacy cold presentation idle", false, [](WsiPresenter& p) { Access::presented_since_idle(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    fake_.device_extensions = {"VK_KHR_swapchain", "VK_EXT_swapchain_maintenance1"};
    // Must be set before ready, which destroys the presenter of the previous case while its work
    // is still marked pending. With failing waits that teardown would end the test process.
    fake_.wait_result = VK_SUCCESS;
    fake_.device_idle_result = VK_SUCCESS;
    ready(target(2, false), c.surface_maintenance1);
    c.pend(*presenter_);
    fake_.wait_result = VK_ERROR_UNKNOWN;
    fake_.device_idle_result = VK_ERROR_UNKNOWN;
    clear_log();
    try {
      presenter_->reset(0, true);
      ADD_FAILURE() << "reset returned";
    } catch (const vk::OperationError& error) {
      EXPECT_STREQ(error.what(), c.operation);
      EXPECT_EQ(error.result(), VK_ERROR_UNKNOWN);
    }
    EXPECT_EQ(presenter_->vsync(), 2u);
    EXPECT_FALSE(presenter_->exclusive_requested());
    EXPECT_NE(presenter_->swapchain(), VK_NULL_HANDLE);
    EXPECT_EQ(lines_with(log(), std::string("Vulkan WSI: ") + c.operation + " result=-13").size(), 1u) << log();
    // The reset line is written on success, so its absence confirms that the new request was not
    // taken over.
    EXPECT_TRUE(lines_with(log(), "Vulkan WSI: reset vsync=").empty());
    // Covers the last case, whose presenter is destroyed in TearDown.
    fake_.wait_result = VK_SUCCESS;
    fake_.device_idle_result = VK_SUCCESS;
  }
}

TEST_F(PresenterTest, ShutdownAfterAnIdleDeviceNeedsNoFenceWaits) {
  fake_.device_extensions = {"VK_KHR_swapchain", "VK_EXT_swapchain_maintenance1"};
  ready(target());
  Access::copy_pending(*presenter_, 0);
  Access::present_fence_pending(*presenter_, 1);
  // Any fence wait would now fail, and the unchanged wait counter confirms that none was tried. An
  // idle device already proves that the marked copy and present are finished.
  fake_.wait_result = VK_ERROR_UNKNOWN;
  const int waits_before = fake_.fence_waits;
  EXPECT_EQ(presenter_->retire_for_shutdown(false, true), VK_SUCCESS);
  EXPECT_EQ(fake_.fence_waits, waits_before);
  EXPECT_EQ(presenter_->swapchain(), VK_NULL_HANDLE);
  EXPECT_EQ(fake_.semaphores_alive, 0);

  // Without either proof the pending work is waited for, and a failed wait is returned.
  ready(target());
  Access::present_fence_pending(*presenter_, 2);
  EXPECT_EQ(presenter_->retire_for_shutdown(false, false), VK_ERROR_UNKNOWN);
  // Without proof of completion the images may still be in use, so the swapchain has to stay
  // alive.
  EXPECT_NE(presenter_->swapchain(), VK_NULL_HANDLE);
  EXPECT_EQ(lines_with(log(), "Vulkan WSI: retire present result=-13").size(), 1u);
  // Image 2 is still marked pending. TearDown destroys the presenter and needs this wait to
  // succeed.
  fake_.wait_result = VK_SUCCESS;
}

// A lost device will do no further work, so retirement may go on and destroy its objects. The call
// reports success, while the loss itself is kept in device_lost.
TEST_F(PresenterTest, DeviceLostDuringRetirementCountsAsProof) {
  ready(target());
  Access::copy_pending(*presenter_, 0);
  fake_.wait_result = VK_ERROR_DEVICE_LOST;
  EXPECT_EQ(presenter_->retire_generations(), VK_SUCCESS);
  EXPECT_TRUE(presenter_->device_lost());
  EXPECT_EQ(presenter_->swapchain(), VK_NULL_HANDLE);
  fake_.wait_result = VK_SUCCESS;
}

// A limit of 1000 is accepted, 1001 makes the device set-up fail, and 0 means no limiter, so no
// timer is created and attach succeeds.
TEST_F(PresenterTest, FrameLimiterAcceptsUpToOneThousand) {
  struct Case {
    uint32_t limit;
    bool attached;
    bool timer;
  };
  for (const Case c : {Case{1000, true, true}, Case{1001, false, false}, Case{60, true, true}, Case{0, true, false}}) {
    SCOPED_TRACE(c.limit);
    clear_log();
    EXPECT_EQ(attach(target(1, false, c.limit)), c.attached);
    // presenter_ exists even when attach returned false, so the refused case can be checked for a
    // missing timer too.
    EXPECT_EQ(Access::limiter_timer(*presenter_), c.timer);
    EXPECT_EQ(lines_with(log(), "VORLA frame limiter: rate=" + std::to_string(c.limit) + "/1 Hz").size(),
              c.timer ? 1u : 0u) << log();
    if (c.timer) {
      LARGE_INTEGER frequency;
      QueryPerformanceFrequency(&frequency);
      // The period is counted in performance counter ticks and rounded up, so that the rate does
      // not exceed the limit. At 10,000,000 ticks per second and a limit of 60 it is (10,000,000 +
      // 59) / 60 = 166,667, where plain division would give 166,666.
      EXPECT_EQ(Access::limiter_period(*presenter_), (static_cast<uint64_t>(frequency.QuadPart) + c.limit - 1) / c.limit);
    }
  }
}

// Timers are on by default. Pipeline=off turns them off, but an explicit Presentation value takes
// precedence over it, and inherit falls back to the pipeline value.
TEST_F(PresenterTest, CpuTimersFollowThePresentationProfilingSwitch) {
  struct Case {
    const char* profiling;
    bool enabled;
  };
  for (const Case c : {Case{"", true}, Case{"Presentation=off\r\n", false}, Case{"Pipeline=off\r\n", false},
                       Case{"Pipeline=off\r\nPresentation=on\r\n", true},
                       Case{"Presentation=inherit\r\n", true}}) {
    SCOPED_TRACE(c.profiling);
    // Written directly because configure puts its text under [Vulkan]. The path is the one given
    // to logging in SetUp, and a presenter constructed afterwards sees the new content.
    write_file(folder_ / "VORLA.ini", std::string("[Diagnostics]\r\nLogLevel=4\r\n[Profiling]\r\n") + c.profiling);
    EXPECT_EQ(WsiPresenter(api_).timers_enabled(), c.enabled);
  }
  // A configuration handed in decides instead of the file.
  ProfilerOptions handed;
  // The file still says Presentation=inherit from the last case, which would enable the timers.
  // The handed options say off for this module and must win.
  handed.pipeline = 1;
  handed.modules[static_cast<size_t>(ProfilerModule::Presentation)] = kProfilingOff;
  EXPECT_FALSE(WsiPresenter(api_, &handed).timers_enabled());
  // The reverse check: the file now says off, while the handed module setting is on and also
  // overrides the handed pipeline value of 0.
  handed.pipeline = 0;
  handed.modules[static_cast<size_t>(ProfilerModule::Presentation)] = kProfilingOn;
  write_file(folder_ / "VORLA.ini", "[Profiling]\r\nPresentation=off\r\n");
  EXPECT_TRUE(WsiPresenter(api_, &handed).timers_enabled());
}

// The failure inside attach_device must come back as false, not as an exception. Two lines are
// expected, one from the failing operation with its result of -2 and one from the attach that
// caught it.
TEST_F(PresenterTest, AttachDeviceFailureIsCaughtAndLoggedOnce) {
  fake_.create_fence_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  EXPECT_FALSE(attach(target()));
  EXPECT_EQ(lines_with(log(), "Vulkan WSI: create acquisition fence result=-2").size(), 1u) << log();
  EXPECT_EQ(lines_with(log(), "Vulkan WSI attach: create acquisition fence").size(), 1u) << log();
  fake_.create_fence_result = VK_SUCCESS;
}

// A presenter that got no further than the instance has no fences and nothing to wait for, but it
// does own a surface and has to release that.
TEST_F(PresenterTest, DestroyWithoutADeviceDestroysOnlyTheSurface) {
  presenter_ = std::make_unique<WsiPresenter>(api_);
  ASSERT_TRUE(presenter_->attach_instance(kInstance, target(), false));
  presenter_->destroy();
  EXPECT_EQ(fake_.surfaces_destroyed, 1);
  EXPECT_EQ(fake_.fence_waits, 0);
  EXPECT_EQ(fake_.fences_alive, 0);
  EXPECT_EQ(lines_with(log(), "Vulkan WSI: destroyed generations=0 frames=0").size(), 1u);
  presenter_.reset();  // the destructor does not destroy twice
  EXPECT_EQ(fake_.surfaces_destroyed, 1);
}

// Ends with each object counter of the fake at zero, so a fence, semaphore or command pool added
// to the presenter without a matching release fails here.
TEST_F(PresenterTest, DestroyAfterAGenerationFreesEverything) {
  fake_.device_extensions = {"VK_KHR_swapchain", "VK_EXT_swapchain_maintenance1"};
  ready(target());
  presenter_->destroy();
  EXPECT_EQ(fake_.fences_alive, 0);
  EXPECT_EQ(fake_.semaphores_alive, 0);
  EXPECT_EQ(fake_.pools_alive, 0);
  EXPECT_EQ(fake_.swapchains_destroyed, 1);
  EXPECT_EQ(fake_.surfaces_destroyed, 1);
  EXPECT_EQ(lines_with(log(), "Vulkan WSI: destroyed generations=1 frames=0").size(), 1u);
}

// Run only in a child: it ends its process.
TEST_F(PresenterTest, DISABLED_UnprovenRetirementEndsTheProcess) {
  // The parent passes its own folder because it reads the log after this process has ended. The
  // DISABLED_ prefix keeps the test out of ordinary runs.
  const char* folder = std::getenv("VORLA_PRESENTER_TEST_FOLDER");
  ASSERT_NE(folder, nullptr);
  write_file(std::filesystem::path(folder) / "VORLA.ini", "[Diagnostics]\r\nLogLevel=2\r\n");
  const std::wstring base = std::filesystem::path(folder).wstring();
  // Replaces the logging that SetUp pointed at the child's own scratch folder. LogLevel=2 is
  // enough here, as the expected line is an error.
  ASSERT_TRUE(configure_logging((base + L"\\VORLA.ini").c_str(), (base + L"\\VORLA.log").c_str(), base.c_str()));
  ready(target());
  Access::copy_pending(*presenter_, 1);
  fake_.wait_result = VK_ERROR_UNKNOWN;
  // The pending copy cannot be confirmed because the wait fails. Destroying objects that may be in
  // use is not an option, so this call ends the process and does not return.
  presenter_->destroy();
  ADD_FAILURE() << "destroy returned after an unproven retirement";
}

// Runs the disabled test in a child process and judges it from outside, by exit code and log file,
// since the behaviour under test would otherwise end the whole test run.
TEST(UnprovenCompletion, RetirementThatCannotBeProvenEndsTheProcessWith483) {
  ScratchFolder folder;
  const auto child = testing::run_test_in_child(
      "PresenterTest.DISABLED_UnprovenRetirementEndsTheProcess", {},
      {L"VORLA_PRESENTER_TEST_FOLDER=" + folder.path().wstring()});
  // The dedicated exit code separates the intended end from a crash or an ordinary test failure,
  // which would also stop the child.
  EXPECT_EQ(child.exit_code, vk::kUnprovenCompletionExitCode) << child.output;
  const std::string text = read_file(folder / "VORLA.log");
  const auto found = lines_with(text, "Vulkan terminal shutdown: presentation retirement result=-13; completion "
                                      "unproven, closing process before graphics destruction");
  // Reading this line after the child has gone also shows that the message reached the file before
  // the process closed.
  ASSERT_EQ(found.size(), 1u) << text;
  EXPECT_NE(found[0].find("[ERROR]"), std::string::npos);
  EXPECT_TRUE(lines_with(text, "Vulkan WSI: destroyed generations").empty()) << "nothing was destroyed";
}

}  // namespace
}  // namespace vorla
