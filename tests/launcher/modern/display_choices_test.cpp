// The display choices over a factory whose adapters sit on Wine's one
// monitor, the lookups by list row, and the modern launcher's GPU list over
// lavapipe.

#include "runtime/launcher/modern/display_choices.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/launcher/host_description.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "runtime/launcher/launcher_context.h"
#include "runtime/launcher/modern/control_operations.h"
#include "runtime/startup/display/monitor_snapshot.h"
#include "runtime/startup/vulkan_capabilities.h"
#include "tests/entry/native/fake_factory.h"
#include "tests/launcher/modern/combo_rows.h"
#include "tests/launcher/settings/settings_files.h"

namespace vorla::launcher {
namespace {

// The primary monitor's top left corner is the origin of the desktop, so this point finds it.
HMONITOR primary_monitor() { return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY); }

std::wstring primary_device_name() {
  MONITORINFOEXW info{};
  // The size tells GetMonitorInfoW that this is the extended structure, the one with room for
  // szDevice.
  info.cbSize = sizeof(info);
  EXPECT_TRUE(GetMonitorInfoW(primary_monitor(), &info));
  return info.szDevice;
}

// A global because the host record takes a plain function pointer, which cannot carry state. SetUp
// sets it back to true for each test.
bool g_vulkan_active = true;
bool vulkan_active_for_test() { return g_vulkan_active; }

class DisplayChoicesTest : public ::testing::Test {
 protected:
  // Starts from the real host description and overrides what the tests depend on. The choices live
  // outside the fixture, so they are reset here as well as in TearDown.
  void SetUp() override {
    host_ = launcher_host_description();
    host_.preferred_mode = 0;  // the factory's display mode stays in the label
    host_.resolution_picker = 0;
    host_.vulkan_backend_selected = &vulkan_active_for_test;
    g_vulkan_active = true;
    // Installed by pointer, so a test can still change host_ in its body and the code under test
    // sees the new values.
    set_launcher_host_description_for_testing(&host_);
    reset_display_choices_for_testing();
    factory_.adapter_count = 2;
    // Both adapters report the same monitor, so their choices differ in adapter_index alone.
    factory_.monitors = {primary_monitor(), primary_monitor()};
  }
  void TearDown() override {
    // Taken out before the fixture, and host_ with it, is destroyed; otherwise the global pointer
    // would dangle.
    set_launcher_host_description_for_testing(nullptr);
    reset_display_choices_for_testing();
    reset_language_state_for_testing();
  }

  LauncherHostDescription host_{};
  testing::FakeFactory factory_;
};

// Checks the long label form, which is used while the resolution picker is off. For display 1 it
// reads "#1", the monitor's label, "1024×768" from the factory's display mode and "(Primary)",
// separated by dashes.
TEST_F(DisplayChoicesTest, OneLabelledChoicePerAdapterRebuiltForEachFactory) {
  const std::wstring device = primary_device_name();
  const uint32_t number = display_number_from_device_name(device);
  ASSERT_NE(number, 0u) << "Wine names its displays \\\\.\\DISPLAYn";
  // Taken from the monitor snapshot and not written out, since the label depends on the machine
  // running the test.
  const std::wstring monitor_label = ::vorla::startup::build_monitor_snapshot(&factory_)[0].monitor_label;

  build_display_choices(&factory_);
  const std::vector<DisplayChoice>& choices = display_choices();
  ASSERT_EQ(choices.size(), 2u);
  const std::wstring expected =
      L"#" + std::to_wstring(number) + L" \u2014 " + monitor_label + L" \u2014 1024\u00D7768 (Primary)";
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(choices[i].adapter_index, i);
    EXPECT_EQ(choices[i].monitor, primary_monitor());
    EXPECT_EQ(choices[i].device_name, device);
    EXPECT_EQ(choices[i].display_number, number);
    EXPECT_EQ(choices[i].primary, 1);
    EXPECT_EQ(choices[i].label, expected);
    EXPECT_TRUE(choices[i].position_word.empty());
  }
  RECT screen{};
  GetWindowRect(GetDesktopWindow(), &screen);
  // The monitor's width equals the desktop window's because there is a single monitor.
  EXPECT_EQ(choices[0].right - choices[0].left, screen.right - screen.left);

  // One adapter after two: a build that appended to the old list would give 3 choices here.
  factory_.adapter_count = 1;
  build_display_choices(&factory_);
  EXPECT_EQ(display_choices().size(), 1u) << "the list is emptied before each build";
}

// With no monitors and a failing display mode call, an adapter is still listed, with zeros for
// what could not be read. Keeping the entry keeps the list's indices in step with the adapter
// indices.
TEST_F(DisplayChoicesTest, FailingAdapterCallsStillGiveAZeroSizedChoiceEach) {
  factory_.monitors.clear();
  factory_.display_mode_result = E_FAIL;
  build_display_choices(&factory_);
  const std::vector<DisplayChoice>& choices = display_choices();
  ASSERT_EQ(choices.size(), 2u);
  for (const DisplayChoice& choice : choices) {
    EXPECT_EQ(choice.width, 0u);
    EXPECT_EQ(choice.height, 0u);
    EXPECT_EQ(choice.display_number, 0u);
    EXPECT_EQ(choice.primary, 0);
    // Searching backwards from position 0 can match at position 0 alone, so this is a test for the
    // prefix.
    EXPECT_EQ(choice.label.rfind(L"#0 \u2014 ", 0), 0u);
    EXPECT_NE(choice.label.find(L" \u2014 0\u00D70"), std::wstring::npos);
    EXPECT_EQ(choice.label.find(L"(Primary)"), std::wstring::npos);
  }
}

// With the resolution picker on, the label is the short form, such as "Display 1 (Only)", and
// position_word is filled. The factory offers one adapter so that "Only" is the expected position.
TEST_F(DisplayChoicesTest, PreferredModeAndPositionLabelsFollowTheHostRecord) {
  host_.resolution_picker = 1;
  host_.preferred_mode = 1;
  factory_.adapter_count = 1;
  build_display_choices(&factory_);
  ASSERT_EQ(display_choices().size(), 1u);
  const DisplayChoice& only = display_choices()[0];
  EXPECT_EQ(only.label, L"Display " + std::to_wstring(only.display_number) + L" (Only)");
  EXPECT_EQ(only.position_word, L"Only");
  // Wine may or may not answer the preferred mode; either way the size is
  // a real one, never a mix of the two.
  const bool display_mode = only.width == 1024 && only.height == 768;
  const bool monitor_mode = only.width == static_cast<uint32_t>(only.right - only.left) &&
                            only.height == static_cast<uint32_t>(only.bottom - only.top);
  EXPECT_TRUE(display_mode || monitor_mode) << only.width << "x" << only.height;
}

// A dialog with an adapter list (1000) holding `rows`.
struct AdapterDialog {
  // A STATIC window stands in for the dialog. The list has no CBS_SORT style, so rows keep the
  // order of `rows` and their indices can be used in the tests.
  explicit AdapterDialog(const std::vector<std::wstring>& rows) {
    window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    // For a child window the menu argument is its control id, here 1000.
    list = CreateWindowExW(0, L"COMBOBOX", L"", WS_CHILD | CBS_DROPDOWNLIST, 0, 0, 100, 100, window,
                           reinterpret_cast<HMENU>(1000), nullptr, nullptr);
    for (const std::wstring& row : rows) SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.c_str()));
  }
  // Destroying the parent destroys the list with it.
  ~AdapterDialog() { DestroyWindow(window); }
  void select(int row) { SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(row), 0); }
  HWND window = nullptr;
  HWND list = nullptr;
};

// A row text of the form "#n" is looked up by display number and other texts by the row's index.
// Six rows stand against three choices, so both lookups can also miss.
TEST_F(DisplayChoicesTest, RowsNameADisplayNumberOrTheirIndex) {
  factory_.adapter_count = 3;
  build_display_choices(&factory_);
  // The choices as a multi-monitor machine would have them.
  auto& choices = const_cast<std::vector<DisplayChoice>&>(display_choices());
  // The choices at indices 0, 1 and 2 get the numbers 1, 2 and 3, so a lookup by number and one by
  // index never agree by chance.
  for (uint32_t i = 0; i < 3; ++i) choices[i].display_number = i + 1;

  AdapterDialog dialog({L"#3", L"Monitor", L"#7", L"Second monitor", L"Third", L"Fourth"});
  EXPECT_EQ(display_choice_for_row(dialog.list, 0), &choices[2]) << "#3 names display 3, not row 0";
  EXPECT_EQ(display_choice_for_row(dialog.list, 1), &choices[1]) << "no number: by index";
  // Row 2 would be a valid index, but a number that matches no display does not fall back to it.
  EXPECT_EQ(display_choice_for_row(dialog.list, 2), nullptr) << "no display 7";
  EXPECT_EQ(display_choice_for_row(dialog.list, 4), nullptr) << "index past the choices";
  // -1 is also what CB_GETCURSEL gives when nothing is selected, so it has to be accepted.
  EXPECT_EQ(display_choice_for_row(dialog.list, -1), nullptr);

  auto context = create_launcher_context();
  EXPECT_EQ(selected_game_adapter_index(*context), -1) << "no game dialog";
  context->game_dialog = dialog.window;
  EXPECT_EQ(selected_game_adapter_index(*context), -1) << "nothing selected";
  dialog.select(0);
  // Row 0 reads "#3", which is the choice at index 2, whose adapter_index is 2.
  EXPECT_EQ(selected_game_adapter_index(*context), 2);
  dialog.select(3);
  // Row 3 has no number and its index lies past the three choices, so a selected row can still
  // give -1.
  EXPECT_EQ(selected_game_adapter_index(*context), -1);
  context->game_dialog = nullptr;
}


// A launcher context without a configuration, with a hidden window to hold the GPU list. Each
// instance starts with no GPU list, so one test can fill several independently.
struct OwnWindow {
  OwnWindow() : context(create_launcher_context()) {
    context->own_window =
        CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  }
  // The body runs before the members are destroyed, so the context is still valid here. The GPU
  // list is a child of this window and goes with it.
  ~OwnWindow() { DestroyWindow(context->own_window); }
  int selection() const { return static_cast<int>(SendMessageW(context->gpu_combo, CB_GETCURSEL, 0, 0)); }
  std::unique_ptr<LauncherContext> context;
};

// The expected rows come from the same GPU query that the launcher uses, so the test does not
// depend on device names. It then covers a saved GPU, a second fill and a saved GPU that is not
// present.
TEST_F(DisplayChoicesTest, GpuListOffersAutomaticThenEveryUsableGpu) {
  testing::SettingsFiles files;
  // Written before the query, because AllowCpuDevice=1 is what lets a software device such as
  // lavapipe be listed.
  files.write_ini("[Vulkan]\r\nAllowCpuDevice=1\r\n");
  std::vector<::vorla::startup::DiscoveryGpuRecord> gpus;
  ::vorla::startup::query_launcher_gpu_list(gpus, primary_monitor());
  ASSERT_FALSE(gpus.empty()) << "lavapipe with AllowCpuDevice=1";

  // Each wide character is narrowed by itself, which keeps the text intact as long as identifiers
  // are ASCII. The whole file is rewritten, so AllowCpuDevice has to be repeated.
  files.write_ini("[Vulkan]\r\nAllowCpuDevice=1\r\n[Renderer]\r\nGPU=" +
                  std::string(gpus[0].identifier.begin(), gpus[0].identifier.end()) + "\r\n");
  OwnWindow saved;
  fill_modern_gpu_list(*saved.context);
  ASSERT_NE(saved.context->gpu_combo, nullptr);
  EXPECT_EQ(GetDlgCtrlID(saved.context->gpu_combo), kGpuList);
  EXPECT_EQ(GetParent(saved.context->gpu_combo), saved.context->own_window);
  EXPECT_FALSE(IsWindowVisible(saved.context->gpu_combo));
  std::vector<std::wstring> expected_rows{L"Automatic (high performance)"};
  // Identifiers run parallel to the rows, with "auto" for row 0, so a selected row can be turned
  // back into the value to save.
  std::vector<std::wstring> expected_ids{L"auto"};
  for (const auto& gpu : gpus) {
    expected_rows.push_back(gpu.name);
    expected_ids.push_back(gpu.identifier);
  }
  EXPECT_EQ(testing::combo_rows(saved.context->gpu_combo), expected_rows);
  EXPECT_EQ(saved.context->gpu_identifiers, expected_ids);
  // Automatic takes row 0, so gpus[0] is at row 1.
  EXPECT_EQ(saved.selection(), 1) << "the saved GPU's row";

  HWND first = saved.context->gpu_combo;
  // A second fill has to keep the same control and add no rows.
  fill_modern_gpu_list(*saved.context);
  EXPECT_EQ(saved.context->gpu_combo, first);
  EXPECT_EQ(testing::combo_rows(first).size(), expected_rows.size()) << "filled once";

  files.write_ini("[Vulkan]\r\nAllowCpuDevice=1\r\n[Renderer]\r\nGPU=0123456789abcdef0123456789abcdef\r\n"
                  "[Interface]\r\nLanguage=ru\r\n");
  // Writing the file does not change the language by itself; it takes effect when read. The
  // language is global state, which TearDown resets.
  read_interface_language(files.ini().wstring().c_str(), nullptr, GameLanguageDetection{});
  ASSERT_EQ(current_ui_language(), kLanguageRussian);
  OwnWindow unknown;
  fill_modern_gpu_list(*unknown.context);
  ASSERT_NE(unknown.context->gpu_combo, nullptr);
  EXPECT_EQ(testing::combo_rows(unknown.context->gpu_combo)[0], L"Авто (высокая производительность)");
  EXPECT_EQ(unknown.selection(), 0) << "an unknown saved GPU leaves Automatic";
  EXPECT_EQ(files.count("Launcher GPU list unavailable"), 0u);
}

// Stands for a machine where Vulkan cannot be loaded, which makes the GPU query fail.
bool failing_loader(VulkanDispatch&) { return false; }

// Three cases in order: no list at all while the native back end is selected, a list filled from
// the configuration, and a failed query. The log is shared by all three, so it is checked before
// the last one.
TEST_F(DisplayChoicesTest, NoQueriedGpuListOnTheNativeBackEndInConfigurationModeOrWhenTheQueryFails) {
  testing::SettingsFiles files;
  files.write_ini("[Vulkan]\r\nAllowCpuDevice=1\r\n");

  g_vulkan_active = false;
  OwnWindow native;
  fill_modern_gpu_list(*native.context);
  EXPECT_EQ(native.context->gpu_combo, nullptr);
  // Set back at once, since the cases below need the Vulkan back end to be active.
  g_vulkan_active = true;

  // A configuration lists the GPUs of its last discovery result instead of
  // asking Vulkan, the preference selected.
  OwnWindow configured;
  configured.context->configuration = std::make_unique<LauncherConfiguration>();
  LauncherConfiguration& c = *configured.context->configuration;
  c.selection.gpu_preference = L"gpu-b";
  c.graphics_status.gpus = {{L"gpu-a", L"First"}, {L"gpu-b", L"Second"}};
  ::vorla::startup::set_vulkan_loader_for_testing(&failing_loader);
  // The failing loader is in place during this call, so a list that is filled all the same cannot
  // have come from a Vulkan query.
  fill_modern_gpu_list(*configured.context);
  ::vorla::startup::set_vulkan_loader_for_testing(nullptr);
  ASSERT_NE(configured.context->gpu_combo, nullptr);
  EXPECT_EQ(GetDlgCtrlID(configured.context->gpu_combo), kGpuList);
  EXPECT_EQ(configured.context->gpu_identifiers, (std::vector<std::wstring>{L"auto", L"gpu-a", L"gpu-b"}));
  EXPECT_EQ(read_combo_row_text(configured.context->gpu_combo, 0), L"Automatic (high performance)");
  EXPECT_EQ(read_combo_row_text(configured.context->gpu_combo, 2), L"Second");
  // "gpu-b" is third in the identifiers after "auto" and "gpu-a", hence row 2.
  EXPECT_EQ(SendMessageW(configured.context->gpu_combo, CB_GETCURSEL, 0, 0), 2);
  c.selection.gpu_preference = L"gone";
  // In configuration mode a repeated fill still leaves three rows but applies the changed
  // preference. Unlike the list without a configuration, it does not fall back to Automatic when
  // the GPU is unknown.
  fill_modern_gpu_list(*configured.context);
  EXPECT_EQ(SendMessageW(configured.context->gpu_combo, CB_GETCOUNT, 0, 0), 3);
  EXPECT_EQ(SendMessageW(configured.context->gpu_combo, CB_GETCURSEL, 0, 0), CB_ERR) << "an unknown GPU selects none";
  // Neither the native back end nor a configuration counts as a failure, so nothing is logged so
  // far and the single entry expected below belongs to the failed query.
  EXPECT_EQ(files.count("Launcher GPU list unavailable"), 0u);

  ::vorla::startup::set_vulkan_loader_for_testing(&failing_loader);
  OwnWindow failed;
  fill_modern_gpu_list(*failed.context);
  ::vorla::startup::set_vulkan_loader_for_testing(nullptr);
  // A failed query leaves no control behind, not even one with just the Automatic row, and no
  // identifiers.
  EXPECT_EQ(failed.context->gpu_combo, nullptr);
  EXPECT_TRUE(failed.context->gpu_identifiers.empty());
  EXPECT_EQ(files.count("Launcher GPU list unavailable: no usable Vulkan GPU; automatic selection retained"), 1u)
      << files.log();
}

}  // namespace
}  // namespace vorla::launcher
