// The configuration owner in backend mode on the test thread, which plays
// the game's main thread and the startup session: creation and its
// refusals, the session's queries, discovery results and retirement. The
// real settings window runs (hidden) on its own thread.

#include "runtime/launcher/launcher_configuration.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <thread>

#include "runtime/launcher/canvas/launcher_canvas.h"
#include "runtime/launcher/owner/launcher_owner.h"
#include "runtime/launcher/startup/cpu_host_testing.h"
#include "tests/launcher/owner/owner_fixture.h"

namespace vorla::launcher::testing {
namespace {

// Takes configuration owners from creation to retirement and checks the log, the queries and the
// backend's counters along the way. Creation runs in numbered stages, and a refusal at a later one
// must undo what the earlier ones made. Discovery results are let in by serial, display and
// generation. At the end launcher_configuration_result is 1 after a forwarded Play and 2 after a
// quit or a failure, and it stays readable on the owner thread once the context is gone.
std::unique_ptr<startup::SettingsBackend> no_backend() { return nullptr; }

// Runs `work` on a thread of its own and waits for it.
void on_other_thread(const std::function<void()>& work) { std::thread(work).join(); }

using RequestChange = void (*)(LauncherConfigurationRequest&);

// The change is made to a fresh request that is otherwise accepted, so a refusal can come only
// from that one edit; the name labels the case when it fails.
struct RequestCase {
  const char* name;
  RequestChange change;
};

const RequestCase kRefusedRequests[] = {
    {"epoch 0", [](LauncherConfigurationRequest& r) { r.epoch = 0; }},
    {"no display", [](LauncherConfigurationRequest& r) { r.display_choices.clear(); }},
    {"65 displays",
     [](LauncherConfigurationRequest& r) {
       r.display_choices.clear();
       // Names run from DISPLAY1 to DISPLAY65 and are all different, so the number of displays is
       // the fault and not a repeated name.
       for (int i = 0; i < 65; ++i)
         r.display_choices.push_back({L"\\\\.\\DISPLAY" + std::to_wstring(i + 1), L"Display", {0, 0, 32, 0}, {}});
     }},
    {"one device name twice", [](LauncherConfigurationRequest& r) { r.display_choices[1].device_name = kDisplay1; }},
    {"name of 257 characters",
     [](LauncherConfigurationRequest& r) { r.selection.display_device_name = std::wstring(257, L'D'); }},
    {"GPU preference of 129", [](LauncherConfigurationRequest& r) { r.selection.gpu_preference = std::wstring(129, L'a'); }},
    {"API 2", [](LauncherConfigurationRequest& r) { r.selection.api = 2; }},
    {"mode of 24 bits", [](LauncherConfigurationRequest& r) { r.display_choices[0].modes[0].bits_per_pixel = 24; }},
    {"a display at no known position",
     [](LauncherConfigurationRequest& r) { r.display_choices[1].position = static_cast<DisplayPosition>(6); }},
};

TEST_F(OwnerTest, RequestCheckRefusesOutOfBoundsRequests) {
  for (const RequestCase& c : kRefusedRequests) {
    SCOPED_TRACE(c.name);
    LauncherConfigurationRequest r = request();
    c.change(r);
    EXPECT_FALSE(create(std::move(r)));
    EXPECT_EQ(current_launcher_context(), nullptr);
  }
  // The count equals the number of cases: each bad request is logged once and stops at stage 1,
  // before a window exists.
  EXPECT_EQ(files_.count("Launcher CPU startup refused: stage=1 category=1 code=2 win32_valid=0 win32=0"),
            std::size(kRefusedRequests));
}

TEST_F(OwnerTest, CreationTakesTheSelectionWithItsDefaultsAndLogsEachStage) {
  ASSERT_TRUE(create());
  GraphicsSelection selection;
  ASSERT_TRUE(read_launcher_graphics_selection(selection));
  EXPECT_EQ(selection.serial, 1u);
  EXPECT_EQ(selection.gpu_preference, L"auto");
  EXPECT_EQ(selection.api, 1);
  EXPECT_EQ(selection.display_device_name, kDisplay1);
  EXPECT_EQ(launcher_configuration_result(), 0);
  EXPECT_FALSE(launcher_quit_requested());
  for (const char* line :
       {"Launcher CPU state allocation begin: epoch=7 displays=2 visible=0", "Launcher CPU state allocation complete",
        "Launcher CPU owner class begin", "Launcher CPU owner class complete", "Launcher CPU owner window begin",
        "Launcher CPU owner window complete", "Launcher CPU settings callback begin",
        "Launcher game-owned settings backend accepted: native_controls=0", "Launcher CPU initial snapshot begin",
        "Launcher CPU initial snapshot complete", "Launcher CPU presentation labels begin",
        "Launcher CPU presentation labels complete", "Launcher CPU font payload copy begin",
        "Launcher CPU font payload copy complete", "Launcher CPU icon copy begin", "Launcher CPU icon copy complete",
        "Launcher CPU host start begin", "Launcher CPU host start accepted", "Launcher CPU owner timer begin",
        "Launcher CPU owner timer complete", "Launcher CPU configuration started: epoch=7 serial=1"})
    EXPECT_EQ(files_.count(line), 1u) << line;
  // The owner window is hidden and carries the configuration's class.
  const std::wstring owner_class =
      L"VORLA.ModernLauncher.StartupOwner." + std::to_wstring(GetCurrentProcessId()) + L"." +
      std::to_wstring(GetCurrentThreadId()) + L".7";
  // The class name holds the process id, the thread id and the epoch, here 7, which keeps owners
  // of different threads or epochs apart. FindWindowW finds top-level windows even when hidden,
  // but not message-only ones.
  HWND owner = FindWindowW(owner_class.c_str(), L"VORLA launcher configuration owner");
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner, context().own_window);
  EXPECT_FALSE(IsWindowVisible(owner));
}

TEST_F(OwnerTest, SecondCreationIsRefusedAndLeavesTheFirst) {
  ASSERT_TRUE(create());
  LauncherContext* first = current_launcher_context();
  LauncherConfigurationRequest second = request();
  // The epoch and the display both differ from the first request, so if either overwrote the live
  // configuration the checks below would show it.
  second.epoch = 8;
  second.selection.display_device_name = kDisplay2;
  EXPECT_FALSE(create(std::move(second)));
  EXPECT_EQ(files_.count("Launcher CPU startup refused: stage=1 category=1 code=1 win32_valid=0 win32=0"), 1u);
  EXPECT_EQ(current_launcher_context(), first);
  GraphicsSelection selection;
  ASSERT_TRUE(read_launcher_graphics_selection(selection));
  EXPECT_EQ(selection.display_device_name, kDisplay1);
  EXPECT_EQ(configuration().epoch, 7u);
}

TEST_F(OwnerTest, FactoryWithoutBackendIsRefusedAtTheSettingsStage) {
  LauncherConfigurationRequest r = request();
  r.settings_backend_factory = &no_backend;
  EXPECT_FALSE(create(std::move(r)));
  // The owner window is made before the settings stage, so this refusal has to destroy it again.
  // The search below goes by title alone and would find a leftover of any class.
  EXPECT_EQ(files_.count("Launcher CPU startup refused: stage=5 category=3 code=2 win32_valid=0 win32=0"), 1u);
  EXPECT_EQ(current_launcher_context(), nullptr);
  EXPECT_EQ(FindWindowW(nullptr, L"VORLA launcher configuration owner"), nullptr);
}

TEST_F(OwnerTest, RefusedHostStartLeavesNothingBehind) {
  // A Windows font face name has room for 32 characters including the terminator, so 32 letters do
  // not fit; error 87 is ERROR_INVALID_PARAMETER. display_face points into this string, which must
  // outlive the create call.
  const std::wstring long_face(32, L'F');
  host_.display_face = long_face.c_str();
  EXPECT_FALSE(create());
  EXPECT_EQ(files_.count("Launcher CPU startup refused: stage=11 category=5 code=1 win32_valid=1 win32=87"), 1u);
  EXPECT_EQ(files_.count("Launcher CPU host start refused: phase=3 category=5 code=1 win32=87"), 1u);
  EXPECT_EQ(current_launcher_context(), nullptr);
  EXPECT_EQ(FindWindowW(nullptr, L"VORLA launcher configuration owner"), nullptr);
  // Nothing is left registered either: the same epoch starts again.
  host_.display_face = nullptr;
  EXPECT_TRUE(create());
}

// The queries are tied to the thread that created the owner. On another thread they answer as if
// there were no launcher, and retire_modern_launcher does nothing, so the context and its result
// must survive the calls made there.
TEST_F(OwnerTest, QueriesAnswerOnlyTheOwnerThread) {
  ASSERT_TRUE(create());
  context().configuration->result = 1;  // as if Play had been forwarded
  configuration().play_forwarded = 1;
  on_other_thread([] {
    GraphicsSelection selection;
    EXPECT_FALSE(read_launcher_graphics_selection(selection));
    EXPECT_EQ(launcher_configuration_result(), 0);
    EXPECT_FALSE(launcher_quit_requested());
    EXPECT_FALSE(apply_launcher_graphics_result(GraphicsStatusRecord{}));
    retire_modern_launcher();
  });
  ASSERT_NE(current_launcher_context(), nullptr);
  EXPECT_EQ(launcher_configuration_result(), 1);

  retire_all();
  EXPECT_EQ(current_launcher_context(), nullptr);
  // The result outlives the configuration that produced it, but still only for the owner thread.
  EXPECT_EQ(launcher_configuration_result(), 1);
  EXPECT_FALSE(launcher_quit_requested());
  on_other_thread([] { EXPECT_EQ(launcher_configuration_result(), 0); });
  EXPECT_EQ(script_.cancels, 0u);
}

TEST_F(OwnerTest, ClosingTheHostWindowIsAQuitUntilPlayWasForwarded) {
  ASSERT_TRUE(create());
  const startup::host::Window& host = configuration().host_window;
  HWND window = wait_for_host_window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(launcher_quit_requested());
  PostMessageW(window, WM_CLOSE, 0, 0);
  // The host window has its own thread, so the posted close is handled some time later; the wait
  // gives up after 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !host.status().close_requested; ++i) Sleep(10);
  EXPECT_TRUE(launcher_quit_requested());
  // A forwarded Play outranks the close request, which is still set, so the query flips back
  // without a step in between.
  configuration().play_forwarded = 1;
  EXPECT_FALSE(launcher_quit_requested());
}

// A canvas allocation that throws: the host's window procedure catches it
// and the host fails for good, as on any fault of its thread.
HDC __stdcall throwing_memory_context(HDC) { throw std::bad_alloc(); }

TEST_F(OwnerTest, AHostFailureAfterAcceptanceIsLoggedOnceAndEndsAsQuit) {
  ASSERT_TRUE(create());
  ASSERT_TRUE(apply(1));
  const startup::host::Window& host = configuration().host_window;
  HWND window = wait_for_host_window();
  ASSERT_NE(window, nullptr);
  CanvasAllocators throwing = system_canvas_allocators();
  throwing.create_compatible_dc = &throwing_memory_context;
  ASSERT_TRUE(startup::host::set_host_canvas_allocators_for_testing(host, throwing));
  HDC target = CreateCompatibleDC(nullptr);
  // WM_PRINTCLIENT makes the hidden window paint into the given context without waiting for a
  // paint request. SendMessageW returns after the window's thread has handled it, so the state can
  // be checked at once.
  SendMessageW(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(target), PRF_CLIENT);
  DeleteDC(target);
  ASSERT_EQ(host.status().thread_state, 3u);

  // Three steps run, yet the counts below stay at 1: once the failure is noticed and the owner
  // retired, a further step must find no context and do nothing.
  for (int i = 0; i < 3; ++i) run_launcher_configuration_step();
  EXPECT_EQ(current_launcher_context(), nullptr);
  // Windows error 8 is ERROR_NOT_ENOUGH_MEMORY, which the host reports for the bad_alloc thrown by
  // its canvas allocation.
  EXPECT_EQ(files_.count("Launcher CPU host failed: stage=10 win32=8"), 1u);
  EXPECT_EQ(files_.count("Launcher CPU host failed after acceptance: phase=3 category=5 code=10 win32=8 thread="), 1u)
      << files_.log();
  EXPECT_TRUE(launcher_quit_requested());
  EXPECT_EQ(launcher_configuration_result(), 2);
  EXPECT_EQ(script_.cancels, 1u);
}

TEST_F(OwnerTest, QuitRetiresAsCancelledAndTellsTheBackend) {
  ASSERT_TRUE(create());
  startup::HostAction quit = action_on(0, 0);
  quit.kind = startup::kQuit;
  act(quit);
  // The step finished the configuration and retired it at its end.
  EXPECT_EQ(current_launcher_context(), nullptr);
  EXPECT_EQ(script_.cancels, 1u);
  EXPECT_EQ(launcher_configuration_result(), 2);
  EXPECT_TRUE(launcher_quit_requested());
  EXPECT_EQ(files_.count("Launcher CPU configuration retiring: epoch=7 play_forwarded=0"), 1u);
}

using ResultChange = void (*)(GraphicsStatusRecord&);

struct ResultCase {
  const char* name;
  ResultChange change;
};

// Each change is made to a result that would otherwise be accepted as generation 5. In
// gpu_preference the word auto stands for the automatic choice, so no GPU may carry it as its
// identifier.
const ResultCase kRefusedResults[] = {
    {"another serial", [](GraphicsStatusRecord& g) { g.serial += 1; }},
    {"another display", [](GraphicsStatusRecord& g) { g.catalog_display_name = kDisplay2; }},
    {"generation 0", [](GraphicsStatusRecord& g) { g.generation = 0; }},
    {"catalog without a name", [](GraphicsStatusRecord& g) { g.catalog_display_name.clear(); }},
    {"257 GPUs",
     [](GraphicsStatusRecord& g) {
       g.gpus.clear();
       for (int i = 0; i < 257; ++i) g.gpus.push_back({L"gpu" + std::to_wstring(i), L"GPU"});
     }},
    {"a GPU named auto", [](GraphicsStatusRecord& g) { g.gpus[0].identifier = L"auto"; }},
    {"trilinear without capabilities",
     [](GraphicsStatusRecord& g) {
       g.capabilities.known = 0;
       // Capability flags mean something only when known is set, so a set flag beside known 0
       // contradicts itself.
       g.capabilities.trilinear = 1;
     }},
    {"a renderer report of no known text",
     [](GraphicsStatusRecord& g) { g.renderer_messages[kVulkanRenderer] = DiscoveryText::kCount; }},
    {"a binding report of no known text",
     [](GraphicsStatusRecord& g) { g.native_binding_message = static_cast<DiscoveryText>(200); }},
};

TEST_F(OwnerTest, GraphicsResultsMustMatchTheSelectionAndBeNewer) {
  ASSERT_TRUE(create());
  for (const ResultCase& c : kRefusedResults) {
    SCOPED_TRACE(c.name);
    GraphicsStatusRecord g = ready_result(5);
    c.change(g);
    EXPECT_FALSE(apply_launcher_graphics_result(std::move(g)));
  }
  // Generation is still 0 and the request still pending: a refused result must leave no part of
  // itself behind, or the valid generation 5 below would be turned away.
  EXPECT_EQ(configuration().graphics_status.generation, 0u);
  EXPECT_EQ(configuration().graphics_pending, 1);

  GraphicsStatusRecord other_case = ready_result(5);
  // Display device names are compared without regard to case.
  other_case.catalog_display_name = L"\\\\.\\display1";
  EXPECT_TRUE(apply_launcher_graphics_result(std::move(other_case)));
  EXPECT_EQ(configuration().graphics_pending, 0);
  // The generation must rise: 5 again is refused, while 6 is accepted even though nothing is
  // pending any more.
  EXPECT_FALSE(apply(5));
  EXPECT_TRUE(apply(6));
  EXPECT_EQ(current()->graphics_generation, 6u);
}

TEST_F(OwnerTest, BackendPlayForwardsAndRetires) {
  ASSERT_TRUE(create());
  ASSERT_TRUE(apply(1));
  ASSERT_EQ(current()->state, 1);
  startup::HostAction play = action_on(0, 0);
  play.kind = startup::kPlay;
  EXPECT_EQ(act(play), 0xFF);  // answered, then retired within the same step
  EXPECT_EQ(script_.plays, 1u);
  EXPECT_EQ(script_.cancels, 0u);
  EXPECT_EQ(current_launcher_context(), nullptr);
  EXPECT_EQ(launcher_configuration_result(), 1);
  EXPECT_FALSE(launcher_quit_requested());
  EXPECT_EQ(files_.count("Launcher game settings handoff accepted: epoch=7"), 1u);
}

TEST_F(OwnerTest, RefusedPlayKeepsTheLauncherAndWithholdsPlay) {
  ASSERT_TRUE(create());
  ASSERT_TRUE(apply(1));
  script_.play_result = 0;
  startup::HostAction play = action_on(0, 0);
  play.kind = startup::kPlay;
  // Taken at once, then refused within the same step: the latest answer says so.
  EXPECT_EQ(act(play), 4);
  ASSERT_NE(current_launcher_context(), nullptr);
  EXPECT_EQ(script_.plays, 1u);
  // The request must be withdrawn, or a later step would try the same Play again. The owner stays
  // alive and editable with Play withheld.
  EXPECT_EQ(configuration().play_requested, 0);
  EXPECT_EQ(current()->play_ready, 0);
  EXPECT_EQ(current()->notice, L"the game refused");
  EXPECT_EQ(current()->play_blocked_text, L"A setting could not be saved. Correct it before Play.");
  EXPECT_EQ(files_.count("Launcher game settings handoff refused; configuration remains editable"), 1u);
}

// An exception from the backend is caught inside the step and logged, so act returns normally. The
// launcher then ends like a cancel, with result 2.
TEST_F(OwnerTest, AFailingBackendEndsTheLauncherAsQuit) {
  ASSERT_TRUE(create());
  ASSERT_TRUE(apply(1));
  script_.apply_throws = true;
  startup::HostAction edit = action_on(0, 20);
  edit.value = 30;
  act(edit);
  EXPECT_EQ(files_.count("Launcher configuration action failed"), 1u);
  retire_all();
  EXPECT_EQ(current_launcher_context(), nullptr);
  EXPECT_TRUE(launcher_quit_requested());
  EXPECT_EQ(launcher_configuration_result(), 2);
}

TEST_F(OwnerTest, RetirementWaitsForTheOwnerWindowWhileAMessageIsHandled) {
  ASSERT_TRUE(create());
  LauncherContext* live = current_launcher_context();
  // A handler that ends while the configuration still runs changes nothing.
  ++configuration().busy_count;
  // The count falls from 1 to 0 here, but finished is 0, so leaving the section must not post the
  // retirement message.
  end_busy_section(live, live->configuration.get());
  pump_messages();
  ASSERT_EQ(current_launcher_context(), live);
  EXPECT_EQ(configuration().finished, 0);

  ++configuration().busy_count;  // a message handler of the owner is running
  // Retiring while a handler still runs only sets finished. The context must stay, because the
  // handler touches it again when it leaves through end_busy_section.
  retire_modern_launcher();
  ASSERT_EQ(current_launcher_context(), live);
  EXPECT_EQ(configuration().finished, 1);
  pump_messages();
  EXPECT_EQ(current_launcher_context(), live);
  // Lowering the count to 0 with finished set posts a message rather than freeing at once, so the
  // handler can return before the context goes; the next pump frees it.
  end_busy_section(live, live->configuration.get());
  EXPECT_EQ(current_launcher_context(), live);  // now 0x8524 is posted
  pump_messages();
  EXPECT_EQ(current_launcher_context(), nullptr);
  EXPECT_TRUE(launcher_quit_requested());
}

}  // namespace
}  // namespace vorla::launcher::testing
