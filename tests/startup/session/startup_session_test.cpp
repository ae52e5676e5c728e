// The startup session on the game's thread: begin, the session steps and the
// application of discovery results. The launcher is scripted, and the
// supervisor's two session-facing operations are replaced where a test needs
// snapshots that real probes cannot produce here; factories, monitors and
// the supervisor thread are the real ones.

#include "runtime/startup/startup_session.h"

#include <windows.h>

#include <d3d8.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/launcher/language/discovery_texts.h"
#include "runtime/launcher/language/interface_texts.h"
#include "runtime/launcher/launcher_configuration.h"
#include "runtime/launcher/modern/display_choices.h"
#include "runtime/launcher/startup/settings_backend.h"
#include "runtime/startup/display/os_display_list.h"
#include "runtime/startup/display/os_displays.h"
#include "runtime/startup/startup_session_testing.h"
#include "tests/ir/stream/log_capture.h"
#include "tests/startup/discovery/discovery_builder.h"

namespace vorla::startup {
namespace {

namespace owner = launcher::discovery_owner;
namespace ui = ::vorla::launcher;
using discovery::Catalog;
using ir::stream_testing::LogCapture;

// Descriptions and catalogs are both built with this value, so a test's catalog agrees with its
// session. Begin refuses a description with 8 in its place, as a test below checks.
constexpr uint32_t kSdk = 220;

// Asked of the system rather than written out, because the session compares catalogs with the
// display it is really running on.
std::wstring primary_display() { return enumerate_os_monitors().primary_device_name; }

// What the supervisor reports before discovery has published anything. publish() later replaces
// both the result and the snapshot.
owner::OwnerStatus no_snapshot() {
  owner::OwnerStatus status;
  status.result = owner::kNoSnapshot;
  return status;
}

// The supervisor as a test scripts it: submission answers in turn (then
// accepted), and the status it reports.
struct FakeSupervisor {
  std::deque<uint32_t> submit_answers;
  // Holds every submission, also the ones answered busy or refused, because the request is
  // recorded before its answer is chosen. Tests count attempts here, not acceptances.
  std::vector<owner::Request> requests;
  owner::OwnerStatus status = no_snapshot();
  // Both callbacks capture this, so the object must stay where it is for as long as its channel is
  // installed.
  DiscoveryChannelForTesting channel{
      [this](owner::Request request) {
        requests.push_back(request);
        if (submit_answers.empty()) return owner::kAccepted;
        const uint32_t answer = submit_answers.front();
        submit_answers.pop_front();
        return answer;
      },
      [this] { return status; }};
};

// Records each backend choice the session makes, as a pair of the Vulkan flag and the adapter. The
// list is static because record() has no object to write to; the fixture's constructor clears it,
// so no test sees the calls of an earlier one. Returning true accepts the choice; refuse_backend
// below is the opposite case.
struct Selection {
  static inline std::vector<std::pair<bool, uint32_t>> calls;
  static bool record(bool vulkan, uint32_t adapter, uint64_t) {
    calls.emplace_back(vulkan, adapter);
    return true;
  }
};

// Gives no backend at all. Setting it as the description's settings authority is what puts the
// session in game adapter mode, where the factory is held back until the launcher is confirmed.
std::unique_ptr<ui::startup::SettingsBackend> no_settings_backend() { return nullptr; }

class StartupSessionTest : public ::testing::Test {
 protected:
  StartupSessionTest() {
    // Installed before any test body can begin a session, since begin already submits the first
    // request and would otherwise reach the real supervisor.
    use_discovery_channel_for_testing(&fake_.channel);
    Selection::calls.clear();
  }
  ~StartupSessionTest() override {
    // The session goes first, while the scripted channel and launcher are still installed, so its
    // teardown never meets the real ones. Only then are the two process-wide replacements
    // withdrawn for the next test.
    destroy_launcher_startup_session(holder_);
    use_discovery_channel_for_testing(nullptr);
    ui::script_launcher_for_testing(nullptr);
  }

  // The baseline that tests vary: Vulkan configured, launcher off, every backend choice accepted.
  // The runtime path need not exist, because the scripted channel only records it.
  static StartupDescription description() {
    StartupDescription d;
    d.sdk_version = kSdk;
    d.vulkan_configured = 1;
    d.discovery_endpoint = L"C:\\Games\\Max Payne 2\\d3d8.dll";
    d.gpu_preference = L"auto";
    d.launcher_enabled = 0;
    d.select_backend = Selection::record;
    return d;
  }

  // Only installs the script and remembers the mode, so it has to be called before begin().
  // Without game_adapter it does not turn the launcher on; such tests set launcher_enabled in
  // their description themselves.
  void use_launcher(bool game_adapter = false) {
    ui::script_launcher_for_testing(&script_);
    game_adapter_ = game_adapter;
  }

  bool begin(StartupDescription d = description()) {
    // Game adapter mode makes no sense without a launcher, so the next line turns the launcher on
    // for it whatever the description says.
    if (game_adapter_) d.settings_authority = no_settings_backend;
    if (script_.created || game_adapter_ || d.launcher_enabled) d.launcher_enabled = 1;
    return begin_launcher_startup_session(holder_, std::move(d));
  }

  // Catalogs of generation `generation` whose adapter and displays are the
  // machine's primary display, unless `native_display` names another.
  Catalog native_catalog(uint64_t generation, const std::wstring& native_display = L"") const {
    // Starts from a complete catalog and overwrites what the session checks. With another
    // native_display only the adapter's monitor changes while the catalog still names the primary
    // display, which gives a valid catalog whose adapter is not on the selected display.
    Catalog catalog = discovery::testing::native_result();
    catalog.generation = generation;
    catalog.sdk_version = kSdk;
    catalog.display_name = display_;
    catalog.adapters[0].monitor_name = native_display.empty() ? display_ : native_display;
    return catalog;
  }
  Catalog vulkan_catalog(uint64_t generation) const {
    // Here the display is named by selected_display, not by an adapter's monitor, so there is no
    // parameter for a mismatch. A test that needs one changes the launcher's selection instead.
    Catalog catalog = discovery::testing::vulkan_result();
    catalog.generation = generation;
    catalog.sdk_version = kSdk;
    catalog.display_name = display_;
    catalog.selected_display.device_name = display_;
    return catalog;
  }

  // Only a pending status gets transport 1; each final one gets 2, whether it succeeded or not.
  // The catalog is copied, so a test's local catalog may change or go away afterwards.
  static owner::BackendDiscoveryStatus status(uint32_t value, const Catalog* catalog = nullptr) {
    owner::BackendDiscoveryStatus s;
    s.status = value;
    s.transport = value == owner::kStatusPending ? 1 : 2;
    if (catalog != nullptr) s.catalog = std::make_shared<const Catalog>(*catalog);
    return s;
  }

  void publish(uint64_t generation, owner::BackendDiscoveryStatus native,
               owner::BackendDiscoveryStatus vulkan) {
    // A fresh snapshot is built each time, so one the session may still hold is never altered
    // under it. Nothing is applied here: the session sees the snapshot at its next step. The
    // generation has to be that of the latest request, or the catalogs are not admitted.
    auto snapshot = std::make_shared<owner::Snapshot>();
    snapshot->generation = generation;
    snapshot->native = std::move(native);
    snapshot->vulkan = std::move(vulkan);
    fake_.status.result = owner::kAccepted;
    fake_.status.snapshot = std::move(snapshot);
  }

  void pump() { pump_launcher_startup_session(holder_); }

  // Takes the factory and releases it; whether there was one.
  bool factory_released() {
    // Taking the factory hands over a reference, which has to be released here. Null does not
    // prove that discovery failed: in game adapter mode the session is already in the
    // factory-ready state and still gives none until the launcher is confirmed.
    IDirect3D8* factory = take_startup_factory(holder_);
    if (factory == nullptr) return false;
    factory->Release();
    return true;
  }

  std::wstring display_ = primary_display();
  FakeSupervisor fake_;
  ui::LauncherScript script_;
  bool game_adapter_ = false;
  // Declared last and therefore destroyed first, before the script and the fake supervisor that
  // its session works with.
  StartupSession holder_;
};

// With the launcher off, begin submits the request itself, without waiting for a step. The display
// comes from the system and the remaining values from the description, and each backend has its
// own time limit: 15 s for Native, 10 s for Vulkan.
TEST_F(StartupSessionTest, TheFirstRequestCarriesGenerationOneAndTheSessionsValues) {
  ASSERT_FALSE(display_.empty());
  ASSERT_TRUE(begin());
  EXPECT_EQ(startup_session_state(holder_), kSessionRunning);
  ASSERT_EQ(fake_.requests.size(), 1u);
  const owner::Request& request = fake_.requests[0];
  EXPECT_EQ(request.generation, 1u);
  EXPECT_EQ(request.sdk_version, kSdk);
  EXPECT_EQ(request.runtime_path, L"C:\\Games\\Max Payne 2\\d3d8.dll");
  EXPECT_EQ(request.display_device_name, display_);
  EXPECT_EQ(request.gpu_preference, L"auto");
  EXPECT_EQ(request.vulkan_options, 0u);
  EXPECT_EQ(request.native_timeout_ms, 15000u);
  EXPECT_EQ(request.vulkan_timeout_ms, 10000u);
  EXPECT_EQ(request.host_mode, 1u);
  // The same selection is never submitted twice.
  pump();
  pump();
  EXPECT_EQ(fake_.requests.size(), 1u);
  EXPECT_FALSE(launcher_owns_current_thread(holder_));
}

// The two refusals differ in their code: 1 for a holder that already has a session, 2 for the SDK
// version. Neither does damage: the running session keeps running, and the refused holder stays
// without a session.
TEST_F(StartupSessionTest, ASecondBeginAndAnUnknownSdkAreRefused) {
  LogCapture log;
  ASSERT_TRUE(begin());
  EXPECT_FALSE(begin());
  EXPECT_EQ(log.count("Launcher startup session refused: stage=1 category=1 code=1 SDK=220"), 1u);

  StartupSession other;
  StartupDescription d = description();
  d.sdk_version = 8;
  EXPECT_FALSE(begin_launcher_startup_session(other, d));
  EXPECT_EQ(log.count("Launcher startup session refused: stage=1 category=1 code=2 SDK=8"), 1u);
  EXPECT_EQ(startup_session_state(other), kSessionNone);
  EXPECT_EQ(startup_session_state(holder_), kSessionRunning);
}

// Case is folded and an empty value silently means auto. Anything else must be exactly 32
// hexadecimal digits: 31 digits, 33 digits or a final g each fall back to auto with one logged
// error. The fixture is not used, because every case needs a session and a log of its own.
TEST(StartupSessionPreference, SavedGpuPreferenceIsNormalised) {
  const std::wstring hex = L"0123456789abcdef0123456789abcdef";
  const struct {
    std::wstring saved;
    std::wstring used;
    uint64_t errors;
  } cases[] = {
      {L"AUTO", L"auto", 0},
      {L"", L"auto", 0},
      {L"0123456789ABCDEF0123456789ABCDEF", hex, 0},
      {hex, hex, 0},
      {hex.substr(0, 31), L"auto", 1},
      {hex + L"0", L"auto", 1},
      {L"0123456789abcdef0123456789abcdeg", L"auto", 1},
  };
  for (const auto& c : cases) {
    FakeSupervisor fake;
    use_discovery_channel_for_testing(&fake.channel);
    LogCapture log;
    StartupSession holder;
    StartupDescription d;
    d.sdk_version = kSdk;
    d.discovery_endpoint = L"C:\\Games\\d3d8.dll";
    d.gpu_preference = c.saved;
    d.launcher_enabled = 0;
    ASSERT_TRUE(begin_launcher_startup_session(holder, d));
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.requests[0].gpu_preference, c.used);
    EXPECT_EQ(log.count("Invalid saved GPU preference; session uses Auto INI_unchanged=1"), c.errors);
    // Both have to happen before the loop body ends, because the channel belongs to this case's
    // local fake. The session goes before the channel it was begun with.
    destroy_launcher_startup_session(holder);
    use_discovery_channel_for_testing(nullptr);
  }
}

TEST_F(StartupSessionTest, ABusySupervisorConsumesNoGeneration) {
  // Two busy answers and then, with the queue empty, acceptance. Begin and two steps therefore
  // make three submissions, all for generation 1, since a busy answer does not use the number up.
  // The fourth attempt never comes, because the third was accepted.
  fake_.submit_answers = {owner::kBusy, owner::kBusy};
  ASSERT_TRUE(begin());
  pump();
  pump();
  ASSERT_EQ(fake_.requests.size(), 3u);
  for (const owner::Request& request : fake_.requests) EXPECT_EQ(request.generation, 1u);
  pump();
  EXPECT_EQ(fake_.requests.size(), 3u);
}

TEST_F(StartupSessionTest, ASnapshotWithAPendingResultIsNotApplied) {
  LogCapture log;
  ASSERT_TRUE(begin());
  const Catalog native = native_catalog(1);
  // Native is final and usable, but Vulkan could still turn out better, so the session must wait
  // rather than settle for Native. No catalog line is logged and no factory is offered.
  publish(1, status(owner::kStatusAvailable, &native), status(owner::kStatusPending));
  pump();
  EXPECT_EQ(startup_session_state(holder_), kSessionRunning);
  EXPECT_EQ(log.count("Launcher startup catalog:"), 0u);
  EXPECT_FALSE(factory_released());
}

// Vulkan is the configured back end, so this is the fallback: a failed Vulkan result leaves the
// choice to Native. The failure is final, which makes the snapshot complete and lets one step
// apply it.
TEST_F(StartupSessionTest, VulkanFailedAndNativeAvailableSelectsNative) {
  LogCapture log;
  ASSERT_TRUE(begin());
  const Catalog native = native_catalog(1);
  publish(1, status(owner::kStatusAvailable, &native), status(owner::kStatusFailed));
  pump();
  EXPECT_EQ(startup_session_state(holder_), kSessionFactoryReady);
  EXPECT_EQ(log.count("Launcher startup catalog: SDK=220 generation=1 Native=1 Vulkan=0 "
                      "selected=Native factory=1"),
            1u);
  // The owner of the back end is told exactly once, with false for Native and adapter 0, the one
  // whose monitor is the selected display.
  ASSERT_EQ(Selection::calls.size(), 1u);
  EXPECT_FALSE(Selection::calls[0].first);
  EXPECT_EQ(Selection::calls[0].second, 0u);
  EXPECT_TRUE(factory_released());
  // Each generation is applied once.
  pump();
  EXPECT_EQ(log.count("Launcher startup catalog:"), 1u);
}

// The fallback works in one direction only. Configured Native is not replaced by Vulkan, although
// Vulkan is available here; the session ends without a back end, and the launcher stays open so
// that the user can choose another.
TEST_F(StartupSessionTest, ConfiguredNativeWithoutItsDisplayEndsWithTheFactoryButNoBackend) {
  use_launcher();
  LogCapture log;
  // The display choices outlive a session, so they are emptied first. Otherwise the check below
  // that they are not empty could pass on what an earlier test left.
  ui::reset_display_choices_for_testing();
  StartupDescription d = description();
  d.vulkan_configured = 0;
  d.launcher_enabled = 1;
  ASSERT_TRUE(begin(d));
  ASSERT_TRUE(script_.created);
  EXPECT_TRUE(launcher_owns_current_thread(holder_));
  ASSERT_EQ(fake_.requests.size(), 1u);

  // The adapter sits on a display other than the primary one, so Native counts as unavailable even
  // though its own discovery succeeded.
  const Catalog native = native_catalog(1, L"\\\\.\\DISPLAY9");
  const Catalog vulkan = vulkan_catalog(1);
  publish(1, status(owner::kStatusAvailable, &native), status(owner::kStatusAvailable, &vulkan));
  pump();
  EXPECT_EQ(startup_session_state(holder_), kSessionEndedWithoutFactory);
  // The log can say factory=1 while the state says there is none: a factory was made to build the
  // display choices, but with no back end selected it is not offered to the game.
  EXPECT_EQ(log.count("Native=0 Vulkan=1 selected=Native factory=1"), 1u);
  EXPECT_FALSE(factory_released());
  EXPECT_FALSE(ui::display_choices().empty()) << "built for the session's new factory";

  pump();  // the record reaches the launcher at the next step
  ASSERT_EQ(script_.applied.size(), 1u);
  const ui::GraphicsStatusRecord& record = script_.applied[0];
  EXPECT_EQ(record.generation, 1u);
  EXPECT_EQ(record.serial, 1u);
  EXPECT_EQ(record.renderer_status[ui::kNativeRenderer].availability, ui::kBackendUnavailable);
  EXPECT_EQ(record.renderer_status[ui::kNativeRenderer].text, L"Native D3D8 is unavailable on the selected display.");
  // Vulkan is still shown as ready, with its GPUs listed, so the user can see which choice would
  // work.
  EXPECT_EQ(record.renderer_status[ui::kVulkanRenderer].availability, ui::kBackendReady);
  EXPECT_EQ(record.effective_renderer_known, 0u);  // the session selected none
  EXPECT_EQ(record.has_catalog, 0u);
  // No adapter matches the selected display, so there is no index to give; 0 would name a real
  // adapter.
  EXPECT_EQ(record.native_index, -1);
  ASSERT_EQ(record.gpus.size(), vulkan.gpus.size());
  if (!record.gpus.empty()) {
    EXPECT_EQ(record.gpus[0].identifier, vulkan.gpus[0].identifier);
  }

  // A new selection in the launcher starts generation 2 and runs again.
  script_.selection.serial = 2;
  // Together with the new serial this asks for Vulkan. The serial marks the selection as a new
  // one, and the ended session submits again under the next generation.
  script_.selection.api = 1;
  pump();
  ASSERT_EQ(fake_.requests.size(), 2u);
  EXPECT_EQ(fake_.requests[1].generation, 2u);
  EXPECT_EQ(startup_session_state(holder_), kSessionRunning);
  // The old catalogs answered generation 1, so the new request needs a catalog stamped 2. Native
  // is unavailable this time, and the session still ends ready, because Vulkan is now the chosen
  // renderer.
  const Catalog vulkan2 = vulkan_catalog(2);
  publish(2, status(owner::kStatusUnavailable), status(owner::kStatusAvailable, &vulkan2));
  pump();
  EXPECT_EQ(startup_session_state(holder_), kSessionFactoryReady);
  EXPECT_EQ(log.count("generation=2 Native=0 Vulkan=1 selected=Vulkan factory=1"), 1u);
}

TEST_F(StartupSessionTest, QuittingInTheLauncherStopsTheSession) {
  use_launcher();
  StartupDescription d = description();
  d.launcher_enabled = 1;
  ASSERT_TRUE(begin(d));
  // The request to quit is only a flag in the launcher; the session notices it at its next step.
  script_.quit_requested = true;
  pump();
  EXPECT_EQ(startup_session_state(holder_), kSessionUserQuit);
  // Quitting a session that has already ended through the launcher keeps its state, and over both
  // calls the launcher is retired exactly once.
  quit_launcher_startup_session(holder_);
  EXPECT_EQ(script_.retired, 1u);
  EXPECT_EQ(startup_session_state(holder_), kSessionUserQuit);
}

TEST_F(StartupSessionTest, GameAdapterModeReleasesTheFactoryOnlyAfterConfirmation) {
  use_launcher(true);
  ASSERT_TRUE(begin());
  const Catalog native = native_catalog(1);
  const Catalog vulkan = vulkan_catalog(1);
  publish(1, status(owner::kStatusAvailable, &native), status(owner::kStatusAvailable, &vulkan));
  pump();
  EXPECT_EQ(startup_session_state(holder_), kSessionFactoryReady);
  // The factory exists, as the state says, but the launcher still owns the thread. Handing it out
  // now would let the game go on before the user has confirmed the settings.
  EXPECT_FALSE(factory_released());
  EXPECT_TRUE(launcher_owns_current_thread(holder_));

  pump();
  ASSERT_EQ(script_.applied.size(), 1u);
  const ui::GraphicsStatusRecord& record = script_.applied[0];
  // Both back ends are available and Vulkan is the configured one, so the effective renderer is 1.
  // The record still carries the Native adapter's index, which is 0 because that adapter's monitor
  // is the selected display.
  EXPECT_EQ(record.effective_renderer, 1u);
  EXPECT_EQ(record.effective_renderer_known, 1u);
  EXPECT_EQ(record.catalog_display_name, display_);
  EXPECT_EQ(record.native_index, 0);
  EXPECT_EQ(record.has_catalog, 1u);
  EXPECT_FALSE(record.modes.empty());
  EXPECT_EQ(record.capabilities.known, 1u);
  EXPECT_EQ(record.capabilities.multisample[ui::kFullscreenMultisample].listed & 1u, 1u);

  // One step is enough after confirmation: it retires the launcher, gives the thread back and
  // releases the hold on the factory.
  script_.configuration_result = ui::kLauncherConfirmed;
  pump();
  EXPECT_EQ(script_.retired, 1u);
  EXPECT_FALSE(launcher_owns_current_thread(holder_));
  EXPECT_TRUE(factory_released());
}

TEST_F(StartupSessionTest, ALauncherConfirmingAtOnceGetsTheFirstCompleteResult) {
  use_launcher(true);
  // Set before begin, so the launcher is confirmed and retired inside begin itself, before any
  // discovery result exists. The session keeps running without it and waits for its request.
  script_.configuration_result = ui::kLauncherConfirmed;
  ASSERT_TRUE(begin());
  EXPECT_EQ(script_.retired, 1u);
  EXPECT_FALSE(launcher_owns_current_thread(holder_));
  ASSERT_EQ(fake_.requests.size(), 1u);
  EXPECT_EQ(startup_session_state(holder_), kSessionRunning);

  const Catalog native = native_catalog(1);
  // A timeout is a final result too, so this snapshot is complete. The configured Vulkan is out
  // and Native is taken, with no second confirmation needed.
  publish(1, status(owner::kStatusAvailable, &native), status(owner::kStatusTimedOut));
  pump();
  EXPECT_EQ(startup_session_state(holder_), kSessionFactoryReady);
  EXPECT_TRUE(factory_released());
}

// The two failures come by different ways: the first is the answer to the submission itself, the
// second is read from the supervisor's status after an accepted submission. Both must end in the
// same state, each with its own line logged once.
TEST_F(StartupSessionTest, SupervisorFailuresEndInStateFive) {
  const struct {
    const char* name;
    uint32_t submit_answer;
    uint32_t read_result;
    const char* line;
  } cases[] = {
      {"refused request", owner::kInvalidRequest, owner::kNoSnapshot,
       "Launcher discovery request refused: generation=1 result=3"},
      {"stopped supervisor", owner::kAccepted, owner::kStopped,
       "Launcher discovery supervisor failed: result=6"},
  };
  for (const auto& c : cases) {
    // Each case replaces the fixture's channel with its own and uses its own session, so the
    // failed state of the first case cannot carry over into the second.
    FakeSupervisor fake;
    fake.submit_answers = {c.submit_answer};
    fake.status.result = c.read_result;
    fake.status.phase = owner::kPhaseFailed;
    use_discovery_channel_for_testing(&fake.channel);
    LogCapture log;
    StartupSession holder;
    begin_launcher_startup_session(holder, description());
    pump_launcher_startup_session(holder);
    EXPECT_EQ(startup_session_state(holder), kSessionFailedWithoutFactory) << c.name;
    EXPECT_EQ(log.count(c.line), 1u) << c.name;
    destroy_launcher_startup_session(holder);
  }
}

// The request is refused during begin, yet begin succeeds, because the launcher is open and has to
// show the reason. The second step must not hand over the same record again, so one record with
// serial 1 is expected.
TEST_F(StartupSessionTest, AFailureReachesTheLauncherWithBothRenderersFailed) {
  use_launcher();
  fake_.submit_answers = {owner::kInvalidRequest};
  StartupDescription d = description();
  d.launcher_enabled = 1;
  ASSERT_TRUE(begin(d));
  pump();
  pump();
  EXPECT_EQ(startup_session_state(holder_), kSessionFailedWithoutFactory);
  ASSERT_EQ(script_.applied.size(), 1u);
  const ui::GraphicsStatusRecord& record = script_.applied[0];
  EXPECT_EQ(record.serial, 1u);
  EXPECT_EQ(record.effective_renderer_known, 0u);
  for (const ui::RendererStatus& status : record.renderer_status) {
    EXPECT_EQ(status.availability, ui::kBackendFailed);
    EXPECT_EQ(status.text, L"Graphics discovery could not accept this request.");
  }
}

// Any one character from U+0400 to U+04FF is enough, since the translated texts may also contain
// digits or Latin names. It tells a real translation from English text passed through.
bool has_cyrillic(const std::wstring& text) {
  for (const wchar_t c : text)
    if (c >= 0x0400 && c <= 0x04FF) return true;
  return false;
}

bool refuse_backend(bool, uint32_t, uint64_t) { return false; }

// Texts of the session that no story here provokes: discovery results are
// applied only once both are final, so none is still being checked; and the
// supervisor fails to start only when Windows refuses it an event, a module
// reference or a thread.
constexpr ui::DiscoveryText kNotProvoked[] = {ui::DiscoveryText::kCheckingSupport,
                                              ui::DiscoveryText::kWorkerNotStarted};

// Every text the session reports, provoked through its own steps as
// discovery or the supervisor would provoke it: the record the launcher is
// handed carries the English text for every reader of the record, and the
// launcher reads it as the text of its interface language.
TEST_F(StartupSessionTest, EveryReportedTextReadsInBothInterfaceLanguages) {
  using ui::DiscoveryText;
  // The text the record must carry, next to the message that the launcher translates. A failure
  // message also has two arguments, the stage and the error.
  struct Expected {
    const wchar_t* english;
    ui::DiscoveryMessage message;
  };
  const Expected unavailable{L"This renderer is unavailable on the selected display.",
                             DiscoveryText::kUnavailableOnDisplay};
  // Expected as the binding text wherever discovery results were applied, even if they were all
  // failures. When the request was refused or the supervisor stopped, the binding text stays
  // empty.
  const Expected waiting{L"Waiting for the original game configuration handlers.",
                         DiscoveryText::kWaitingForConfigurationHandlers};
  const Expected no_text{L"", DiscoveryText::kNone};
  auto both = [](const wchar_t* english, DiscoveryText text) { return Expected{english, text}; };
  struct Story {
    const char* name;
    // Runs before begin, since begin already submits the first request. It may change the
    // description, the launcher's selection or the fake supervisor's answers.
    std::function<void(StartupDescription&)> provoke;
    Expected native;
    Expected vulkan;
    Expected binding;
  };
  const Story stories[] = {
      {"both unavailable",
       [&](StartupDescription&) { publish(1, status(owner::kStatusUnavailable), status(owner::kStatusUnavailable)); },
       unavailable, unavailable, waiting},
      {"timed out and cancelled",
       [&](StartupDescription&) { publish(1, status(owner::kStatusTimedOut), status(owner::kStatusCancelled)); },
       {L"Graphics discovery timed out. Other launcher settings remain available.", DiscoveryText::kTimedOut},
       {L"Graphics discovery was cancelled.", DiscoveryText::kCancelled}, waiting},
      {"failed probes",
       [&](StartupDescription&) {
         owner::BackendDiscoveryStatus native = status(owner::kStatusFailed);
         native.stage = 7;
         native.error = -5;
         native.win32 = 87;  // the probe's own error comes first
         // The value 9 has no text of its own and reads as a failure. The error is left unset
         // here, so the Windows code 1450 is shown in its place, whereas Native above shows -5 and
         // not 87.
         owner::BackendDiscoveryStatus vulkan = status(9);
         vulkan.stage = 2;
         vulkan.win32 = 1450;
         publish(1, native, vulkan);
       },
       {L"Graphics discovery failed (stage 7, error -5).", {DiscoveryText::kFailed, 7, -5}},
       {L"Graphics discovery failed (stage 2, error 1450).", {DiscoveryText::kFailed, 2, 1450}}, waiting},
      {"native catalog of another display",
       [&](StartupDescription&) {
         const Catalog native = native_catalog(1, L"\\\\.\\DISPLAY9");
         publish(1, status(owner::kStatusAvailable, &native), status(owner::kStatusUnavailable));
       },
       {L"Native D3D8 is unavailable on the selected display.", DiscoveryText::kNativeUnavailableOnDisplay},
       unavailable, waiting},
      {"catalog of another generation",
       [&](StartupDescription&) {
         // The session's first request has generation 1, so a catalog stamped 2 is not admitted.
         // The whole result is rejected: Vulkan gets the same text, although its own status was
         // plainly unavailable.
         const Catalog native = native_catalog(2);
         publish(1, status(owner::kStatusAvailable, &native), status(owner::kStatusUnavailable));
       },
       both(L"The graphics catalog could not be admitted. Change a graphics setting to retry.",
            DiscoveryText::kCatalogNotAdmitted),
       both(L"The graphics catalog could not be admitted. Change a graphics setting to retry.",
            DiscoveryText::kCatalogNotAdmitted),
       waiting},
      {"display without an adapter",
       [&](StartupDescription&) {
         // The launcher selects a display that this machine does not have, so no Direct3D adapter
         // can be matched to it, and both renderers report that instead of their own results.
         script_.selection = {1, 1, L"\\\\.\\DISPLAY9", L"auto"};
         const Catalog vulkan = vulkan_catalog(1);
         publish(1, status(owner::kStatusUnavailable), status(owner::kStatusAvailable, &vulkan));
       },
       both(L"The selected OS display has no matching frontend adapter.", DiscoveryText::kNoFrontendAdapter),
       both(L"The selected OS display has no matching frontend adapter.", DiscoveryText::kNoFrontendAdapter),
       waiting},
      {"selection refused",
       [&](StartupDescription& d) {
         d.select_backend = refuse_backend;
         const Catalog native = native_catalog(1);
         publish(1, status(owner::kStatusAvailable, &native), status(owner::kStatusUnavailable));
       },
       both(L"Renderer selection was refused by its owner.", DiscoveryText::kSelectionRefused),
       both(L"Renderer selection was refused by its owner.", DiscoveryText::kSelectionRefused), waiting},
      {"request refused", [&](StartupDescription&) { fake_.submit_answers = {owner::kInvalidRequest}; },
       both(L"Graphics discovery could not accept this request.", DiscoveryText::kRequestRefused),
       both(L"Graphics discovery could not accept this request.", DiscoveryText::kRequestRefused), no_text},
      {"supervisor stopped",
       [&](StartupDescription&) {
         fake_.status.result = owner::kStopped;
         fake_.status.phase = owner::kPhaseFailed;
       },
       both(L"The graphics discovery worker stopped unexpectedly.", DiscoveryText::kWorkerStopped),
       both(L"The graphics discovery worker stopped unexpectedly.", DiscoveryText::kWorkerStopped), no_text},
  };

  // Collects the messages actually reported, not the expected ones, so the count after the stories
  // shows which texts the session really produced.
  std::set<DiscoveryText> walked;
  auto check = [&](const char* what, const std::wstring& text, const ui::DiscoveryMessage& message,
                   const Expected& expected) {
    SCOPED_TRACE(what);
    walked.insert(message.text);
    EXPECT_EQ(text, expected.english);
    EXPECT_EQ(ui::shown_discovery_text(text, message, ui::kLanguageEnglish), expected.english);
    const std::wstring russian = ui::shown_discovery_text(text, message, ui::kLanguageRussian);
    EXPECT_EQ(russian, ui::discovery_text(expected.message, ui::kLanguageRussian));
    // The empty message has no translation, so only real texts must contain Cyrillic letters and
    // differ from the English.
    if (expected.message.text != DiscoveryText::kNone) {
      EXPECT_TRUE(has_cyrillic(russian));
      EXPECT_NE(russian, expected.english);
    }
  };
  for (const Story& story : stories) {
    SCOPED_TRACE(story.name);
    // The previous story's session is destroyed before its fake answers and script are reset
    // beneath it. In the first story the holder is still empty.
    destroy_launcher_startup_session(holder_);
    fake_.submit_answers.clear();
    fake_.status = no_snapshot();
    script_ = ui::LauncherScript{};
    use_launcher();
    StartupDescription d = description();
    d.launcher_enabled = 1;
    story.provoke(d);
    begin(d);
    // A result is applied in one step and handed to the launcher in the next. Three steps leave
    // room for that, and stopping at the first record keeps the count at one.
    for (int step = 0; step < 3 && script_.applied.empty(); ++step) pump();
    ASSERT_EQ(script_.applied.size(), 1u);
    const ui::GraphicsStatusRecord& record = script_.applied[0];
    check("native", record.renderer_status[ui::kNativeRenderer].text, record.renderer_messages[ui::kNativeRenderer],
          story.native);
    check("vulkan", record.renderer_status[ui::kVulkanRenderer].text, record.renderer_messages[ui::kVulkanRenderer],
          story.vulkan);
    check("binding", record.native_binding_text, record.native_binding_message, story.binding);
  }
  // Starts at 1 to skip the empty message. The comparison works both ways: a new text that no
  // story provokes fails, and so does a text listed as not provoked that turns up after all.
  for (size_t n = 1; n < static_cast<size_t>(DiscoveryText::kCount); ++n) {
    const auto text = static_cast<DiscoveryText>(n);
    const bool unprovoked = std::find(std::begin(kNotProvoked), std::end(kNotProvoked), text) != std::end(kNotProvoked);
    EXPECT_EQ(walked.count(text) != 0, !unprovoked) << "discovery text " << n;
  }
}

// The displays the launcher is offered say their number and position, so
// that it labels them in the interface language of the moment.
TEST_F(StartupSessionTest, TheOfferedDisplaysReadInBothInterfaceLanguages) {
  use_launcher();
  StartupDescription d = description();
  d.launcher_enabled = 1;
  ASSERT_TRUE(begin(d));
  ASSERT_TRUE(script_.created);
  const std::vector<OsDisplayRecord>& offered = script_.startup.display_choices;
  ASSERT_EQ(offered.size(), 1u);  // Wine's one screen
  // The number is read from the device name instead of being assumed to be 1, because the label
  // has to match whatever the system calls its screen.
  const std::wstring number = std::to_wstring(display_number_of(offered[0].device_name));
  EXPECT_EQ(offered[0].label, L"Display " + number + L" (Only)");
  // The stored label is already the English one; the Russian one is made from the record's number
  // and position, not by translating that string.
  EXPECT_EQ(shown_display_label(offered[0], ui::kLanguageEnglish), offered[0].label);
  EXPECT_EQ(shown_display_label(offered[0], ui::kLanguageRussian), L"Монитор " + number + L" (единственный)");
}

TEST_F(StartupSessionTest, ARealSupervisorRunsTheFirstRequest) {
  // Without the stand-in the session's first request reaches the real
  // supervisor, whose rundll32 probes cannot load this path and fail.
  use_discovery_channel_for_testing(nullptr);
  LogCapture log;
  StartupDescription d = description();
  d.discovery_endpoint = L"C:\\no-such-folder\\d3d8.dll";
  ASSERT_TRUE(begin(d));
  // At 10 ms a round the loop allows at least 60 s, well beyond the 15 s and 10 s limits of the
  // two probes, and it stops as soon as the session leaves the running state.
  for (int attempt = 0; attempt < 6000 && startup_session_state(holder_) == kSessionRunning;
       ++attempt) {
    Sleep(10);
    pump();
  }
  // Not the failed state: the supervisor did its work and delivered two final results, only
  // neither of them was usable.
  EXPECT_EQ(startup_session_state(holder_), kSessionEndedWithoutFactory);
  EXPECT_EQ(log.count("Launcher startup catalog: SDK=220 generation=1 Native=0 Vulkan=0"), 1u);
}

}  // namespace
}  // namespace vorla::startup
