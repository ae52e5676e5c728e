// Every notice of the configuration owner, in both launcher modes (with a
// settings backend, and over the game's own startup dialogs) and in both
// interface languages: each is provoked as the user, the game or discovery
// would provoke it and read back where the settings window reads it, and it
// must be the owner's text for the interface language of that moment. The
// startup session's reports in a discovery result read the same way,
// wherever the window shows them.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "runtime/launcher/language/discovery_texts.h"
#include "runtime/launcher/language/interface_texts.h"
#include "runtime/launcher/modern/display_choices.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "runtime/launcher/modern/page_row.h"
#include "runtime/launcher/owner/game_dialog_actions.h"
#include "runtime/launcher/owner/game_dialog_mirror.h"
#include "runtime/launcher/owner/launcher_snapshot.h"
#include "runtime/launcher/owner/owner_texts.h"
#include "tests/launcher/dialogs/modal_watch.h"
#include "tests/launcher/owner/game_dialog_fixture.h"

namespace vorla::launcher::testing {
namespace {

using startup::SnapshotRow;

bool has_cyrillic(const std::wstring& text) {
  for (const wchar_t c : text)
    if (c >= 0x0400 && c <= 0x04FF) return true;
  return false;
}

// Texts of the table that are no notice: labels, choices, values and the
// settings window's own captions, each shown where its row or button is.
constexpr OwnerText kNotNotices[] = {
    OwnerText::kGraphicsApi,        OwnerText::kVulkan,
    OwnerText::kNativeRenderer,     OwnerText::kDisplay,
    OwnerText::kRenderingGpu,       OwnerText::kAutomaticGpu,
    OwnerText::kUseAutomaticGpu,    OwnerText::kSelectFirstDisplay,
    OwnerText::kRetryGraphics,      OwnerText::kOpenOriginalSettings,
    OwnerText::kNoneSelected,       OwnerText::kSelect,
    OwnerText::kNoChoices,          OwnerText::kCancelChanges,
    OwnerText::kSave,               OwnerText::kPlay,
    OwnerText::kExit,               OwnerText::kPreparingGraphics,
};

// Notices no test here can provoke: the first two follow a message that
// could not be posted to a window of the owner's own thread, which does not
// happen while the window lives; the third stands on a choice row without a
// choice to offer, and the owner's own choice rows always have one.
constexpr OwnerText kNotProvoked[] = {
    OwnerText::kCouldNotOpenOriginal,
    OwnerText::kCouldNotConfirmOriginalSave,
    OwnerText::kWaitingForCapability,
};

bool listed(const OwnerText* begin, const OwnerText* end, OwnerText text) {
  for (const OwnerText* at = begin; at != end; ++at)
    if (*at == text) return true;
  return false;
}

bool provoked_here(OwnerText text) {
  return !listed(std::begin(kNotNotices), std::end(kNotNotices), text) &&
         !listed(std::begin(kNotProvoked), std::end(kNotProvoked), text);
}

bool refuse_language(uint32_t) { return false; }

// Entry `renderer` says `message`, as the startup session reports it: the
// text in English beside what it says.
void report(GraphicsStatusRecord& g, size_t renderer, uint8_t availability, DiscoveryMessage message) {
  g.renderer_status[renderer] = {availability, discovery_text(message, kLanguageEnglish)};
  g.renderer_messages[renderer] = message;
}

uint32_t other_language(uint32_t language) {
  return language == kLanguageRussian ? kLanguageEnglish : kLanguageRussian;
}

class LauncherNoticesTest : public GameDialogFixture {
 protected:
  // Each story makes its own owner.
  void SetUp() override {}

  // A notice as the settings window would show it.
  struct Shown {
    OwnerText text;
    std::wstring shown;
  };
  std::vector<Shown> shown_;
  // A report of the startup session as the settings window would show it.
  struct Reported {
    DiscoveryMessage message;
    std::wstring shown;
  };
  std::vector<Reported> reported_;
  uint32_t language_ = kLanguageEnglish;  // of the running story

  // A new owner with the scripted settings backend, made from the request
  // after `change`.
  void start_backend(void (*change)(LauncherConfigurationRequest&) = nullptr) {
    LauncherConfigurationRequest r = request();
    if (change) change(r);
    ASSERT_TRUE(create(std::move(r)));
  }
  void note(OwnerText text, const std::wstring& shown) { shown_.push_back({text, shown}); }
  void note(DiscoveryMessage message, const std::wstring& shown) { reported_.push_back({message, shown}); }
  // The displays the session offered, labelled in the language of the
  // moment.
  void expect_display_labels() {
    const SnapshotRow* displays = row(0, kDisplayRow);
    ASSERT_NE(displays, nullptr);
    ASSERT_EQ(displays->choices.size(), 2u);
    EXPECT_EQ(displays->choices[0].label, os_display_label(1, DisplayPosition::kLeft, language_));
    EXPECT_EQ(displays->choices[1].label, os_display_label(2, DisplayPosition::kRight, language_));
    if (language_ == kLanguageRussian) {
      EXPECT_TRUE(has_cyrillic(displays->choices[1].label));
    }
  }
  // The user switches the interface language: every report shown from now
  // on is in the other language, though discovery made it before.
  void switch_language() {
    language_ = other_language(language_);
    use_interface_language(language_ == kLanguageRussian ? L"ru" : L"en");
    republish();
  }
  void republish() {
    configuration().snapshot_dirty = 1;
    republish_launcher_snapshot(context());
  }
  // A folder where the configuration file should be fails every write.
  void break_configuration_file() {
    std::filesystem::remove(files_.ini());
    std::filesystem::create_directory(files_.ini());
  }
  void mend_configuration_file() {
    std::filesystem::remove(files_.ini());
    files_.write_ini("");
  }
  startup::HostAction press(uint32_t id) const {
    startup::HostAction action = action_on(0, id);
    action.kind = startup::kPress;
    return action;
  }
  startup::HostAction open_original_settings_action() const {
    startup::HostAction open = action_on(2, kOpenOriginalSettingsRow + 1);
    open.kind = startup::kOpenOriginalSettings;
    return open;
  }
  // A window that takes whatever the owner posts, where the game's original
  // settings dialog would be; the owner only posts to it.
  HWND plain_window() {
    HWND window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    dialogs_.push_back(window);
    return window;
  }
  void hold_original_settings(HWND dialog) {
    context().original_settings_dialog = dialog;
    context().original_settings_phase = kOriginalOpen;
  }
  // Original settings the game has already destroyed, as the launcher still
  // holds them: nothing can be posted to them.
  void hold_destroyed_original_settings() {
    HWND gone = plain_window();
    DestroyWindow(gone);
    hold_original_settings(gone);
  }

 public:
  // The stories, with a settings backend.
  void backend_edits() {
    start_backend();
    ASSERT_TRUE(apply(1));
    startup::HostAction edit = action_on(0, 20);
    edit.value = 30;
    ASSERT_EQ(act(edit), 0);
    note(OwnerText::kSettingsSaved, current()->notice);
    script_.apply_result = startup::kNotReady;
    edit = action_on(0, 20);
    edit.value = 40;
    ASSERT_EQ(act(edit), startup::kNotReady);
    note(OwnerText::kCouldNotSaveSettings, current()->notice);
    note(OwnerText::kSettingNotSaved, current()->play_blocked_text);
  }
  void backend_graphics_saves() {
    start_backend([](LauncherConfigurationRequest& r) {
      r.display_choices[1].device_name = L"\\\\.\\DISPLAY2\nInjected=1";  // a name that cannot be saved
      r.selection.gpu_preference = L"0000";                                 // a GPU discovery does not list
    });
    ASSERT_EQ(act(action_on(0, kDisplayRow, 2)), startup::kNotReady);
    note(OwnerText::kCouldNotSaveGraphics, current()->notice);

    configuration().selection.display_device_name = L"\\\\.\\DISPLAY9";  // a display that is gone
    ASSERT_TRUE(apply(1));
    ASSERT_NE(row(0, kAutomaticGpuAction), nullptr);
    ASSERT_NE(row(0, kFirstDisplayAction), nullptr);
    break_configuration_file();
    ASSERT_EQ(act(press(kAutomaticGpuAction)), startup::kNotReady);
    note(OwnerText::kCouldNotSaveAutomaticGpu, current()->notice);
    ASSERT_EQ(act(press(kFirstDisplayAction)), startup::kNotReady);
    note(OwnerText::kCouldNotSaveDisplay, current()->notice);
    mend_configuration_file();
  }
  void backend_discovery() {
    start_backend();
    ASSERT_TRUE(apply(1));
    ASSERT_EQ(act(action_on(0, kDisplayRow, 2)), 0);  // staged again: discovery runs
    note(OwnerText::kChecking, current()->renderer_status[kVulkanRenderer].text);

    GraphicsStatusRecord unusable = ready_result(3);
    unusable.renderer_status[kVulkanRenderer] = {3, L""};
    unusable.effective_renderer_known = 0;
    ASSERT_TRUE(apply_launcher_graphics_result(std::move(unusable)));
    ASSERT_NE(row(0, kApiRow), nullptr);
    note(OwnerText::kRendererUnavailable, row(0, kApiRow)->unavailable_text);
    note(OwnerText::kRendererUnavailable, current()->play_blocked_text);

    GraphicsStatusRecord fallback = ready_result(4);
    fallback.effective_renderer = 0;
    fallback.renderer_status[kVulkanRenderer] = {3, L"No Vulkan device."};
    ASSERT_TRUE(apply_launcher_graphics_result(std::move(fallback)));
    note(OwnerText::kUsingNative, current()->notice);

    GraphicsStatusRecord without_catalog = ready_result(5);
    without_catalog.has_catalog = 0;
    without_catalog.catalog_display_name.clear();
    without_catalog.native_index = -1;
    ASSERT_TRUE(apply_launcher_graphics_result(std::move(without_catalog)));
    note(OwnerText::kNoMatchingCatalog, current()->play_blocked_text);
    backend_session_reports();
  }
  // The startup session's reports in the result, then the user switches
  // the interface language.
  void backend_session_reports() {
    GraphicsStatusRecord failed = ready_result(6);
    const DiscoveryMessage probe_failed{DiscoveryText::kFailed, 7, -5};
    report(failed, kNativeRenderer, kBackendUnavailable, DiscoveryText::kNativeUnavailableOnDisplay);
    report(failed, kVulkanRenderer, kBackendFailed, probe_failed);
    failed.effective_renderer_known = 0;
    ASSERT_TRUE(apply_launcher_graphics_result(std::move(failed)));
    ASSERT_NE(row(0, kApiRow), nullptr);
    note(probe_failed, row(0, kApiRow)->unavailable_text);
    note(probe_failed, current()->play_blocked_text);
    note(probe_failed, current()->renderer_status[kVulkanRenderer].text);
    note(DiscoveryText::kNativeUnavailableOnDisplay, current()->renderer_status[kNativeRenderer].text);
    // The backend reads what the session reported, in English whatever the
    // user reads.
    EXPECT_EQ(script_.last_request.renderer_status[kVulkanRenderer].text,
              L"Graphics discovery failed (stage 7, error -5).");

    expect_display_labels();

    switch_language();
    expect_display_labels();
    EXPECT_EQ(row(0, kApiRow)->unavailable_text, discovery_text(probe_failed, language_));
    EXPECT_EQ(current()->play_blocked_text, discovery_text(probe_failed, language_));
    EXPECT_EQ(current()->renderer_status[kNativeRenderer].text,
              discovery_text(DiscoveryText::kNativeUnavailableOnDisplay, language_));
  }
  void backend_play() {
    start_backend();
    ASSERT_TRUE(apply(1));
    script_.rows[0].selected_key = 0;  // the backend's resolution row without a selection
    republish();
    note(OwnerText::kChooseResolution, current()->play_blocked_text);
    script_.rows[0].selected_key = 2;
    republish();
    script_.play_result = 0;
    script_.play_message.clear();
    ASSERT_EQ(act(of_kind(startup::kPlay)), startup::kNotReady);
    note(OwnerText::kCouldNotApplyPlay, current()->notice);
  }

  // The stories over the game's startup dialogs. Each owner goes through
  // several notices in turn: making one takes longer than all it shows.
  void game_dialog_unbound() {
    create_game_dialog_mode();
    note(OwnerText::kWaitingForOriginalLauncher, current()->original_settings_text);
    note(OwnerText::kSettingsAvailableMeanwhile, current()->play_blocked_text);
    show_game_dialog();  // before discovery has answered
    pump_messages();
    republish();
    note(OwnerText::kDiscoveryPending, current()->play_blocked_text);

    // A control of the game's dialogs that holds no value a row can take.
    HWND edit = CreateWindowExW(0, L"EDIT", L"12a", WS_CHILD, 0, 0, 1, 1, context().own_window, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    startup::Snapshot mirrored;
    mirror_native_control(context(), mirrored, PageRow{L"Number", edit, kRowNumber}, 3, 0);
    DestroyWindow(edit);
    ASSERT_EQ(mirrored.rows.size(), 1u);
    note(OwnerText::kUnavailableHere, mirrored.rows[0].unavailable_text);

    // The original settings refuse a Save.
    hold_original_settings(plain_window());
    ASSERT_TRUE(request_original_settings_save(context(), false));
    republish();
    note(OwnerText::kSavingOriginal, current()->notice);
    note(OwnerText::kWaitingForOriginalSave, current()->play_blocked_text);
    SendMessageW(context().own_window, kOriginalSaveReportMessage,
                 static_cast<WPARAM>(context().original_save_sequence), 0);
    run_launcher_configuration_step();
    note(OwnerText::kOriginalNotSaved, current()->notice);
    note(OwnerText::kSettingNotSaved, current()->play_blocked_text);

    context().original_settings_dialog = nullptr;
    ASSERT_EQ(act(of_kind(startup::kDiscard)), 0);
    note(OwnerText::kChangesDiscarded, current()->notice);
    hold_destroyed_original_settings();
    ASSERT_EQ(act(of_kind(startup::kDiscard)), startup::kNotReady);
    note(OwnerText::kCouldNotDiscardOriginal, current()->notice);
    ASSERT_FALSE(request_original_settings_save(context(), false));
    republish();
    note(OwnerText::kCouldNotRequestOriginalSave, current()->notice);
    context().original_settings_dialog = nullptr;
  }
  void game_dialog_binding() {
    create_game_dialog_mode();
    show_game_dialog();
    pump_messages();
    reset_display_choices_for_testing();  // no factory offers the selected display any more
    ASSERT_TRUE(apply(1));
    pump_messages();
    run_launcher_configuration_step();
    note(OwnerText::kDisplayUnavailable, current()->notice);

    // Offered again, the display's renderer is refused; then the next try
    // runs out of memory.
    build_display_choices(&factory_);
    g_selection_answer = SelectionAnswer::kRefuse;
    run_launcher_configuration_step();
    note(OwnerText::kRendererNotApplied, current()->notice);
    g_selection_answer = SelectionAnswer::kRunOutOfMemory;
    run_launcher_configuration_step();
    EXPECT_GE(files_.count("Launcher renderer binding failed: std::bad_alloc"), 1u);
    note(OwnerText::kRendererNotApplied, current()->notice);

    // Accepted at last, but none of the game's adapter rows stands for the
    // selected display.
    g_selection_answer = SelectionAnswer::kAccept;
    auto& choices = const_cast<std::vector<DisplayChoice>&>(display_choices());
    const DisplayChoice selected = choices[0];
    for (DisplayChoice& other : choices) other.device_name = L"\\\\.\\DISPLAY9";
    choices.push_back(selected);
    run_launcher_configuration_step();
    note(OwnerText::kNoDisplayBinding, current()->notice);
    note(OwnerText::kWaitingForOriginalGraphics, current()->play_blocked_text);
    game_dialog_session_reports();
  }
  // The startup session's reports in the next result, then the user
  // switches the interface language.
  void game_dialog_session_reports() {
    GraphicsStatusRecord timed_out = ready_result(2);
    report(timed_out, kVulkanRenderer, kBackendTimedOut, DiscoveryText::kTimedOut);
    report(timed_out, kNativeRenderer, kBackendReady, DiscoveryText::kNone);
    timed_out.effective_renderer_known = 0;
    // A binding the session could not make tells why in place of the
    // original settings.
    timed_out.native_binding_state = kBackendFailed;
    timed_out.native_binding_message = DiscoveryText::kWaitingForConfigurationHandlers;
    timed_out.native_binding_text = discovery_text(timed_out.native_binding_message, kLanguageEnglish);
    ASSERT_TRUE(apply_launcher_graphics_result(std::move(timed_out)));
    ASSERT_NE(row(0, kApiRow), nullptr);
    note(DiscoveryText::kTimedOut, row(0, kApiRow)->unavailable_text);
    note(DiscoveryText::kTimedOut, current()->play_blocked_text);
    note(DiscoveryText::kWaitingForConfigurationHandlers, current()->original_settings_text);
    EXPECT_EQ(current()->renderer_status[kNativeRenderer].text, L"");

    switch_language();
    EXPECT_EQ(current()->play_blocked_text, discovery_text(DiscoveryText::kTimedOut, language_));
    EXPECT_EQ(current()->original_settings_text,
              discovery_text(DiscoveryText::kWaitingForConfigurationHandlers, language_));
  }
  void game_dialog_bound() {
    create_game_dialog_mode();
    bound_game_dialog();
    // Play while the launcher still holds original settings the game has
    // destroyed: they cannot be saved first.
    hold_destroyed_original_settings();
    republish();
    act(of_kind(startup::kPlay));
    note(OwnerText::kCouldNotSaveOriginalForPlay, current()->notice);
    context().original_settings_dialog = nullptr;
    context().original_settings_phase = kOriginalNone;

    // The original settings open, the form takes in their rows, and the user
    // cancels before the game has taken a Save; once the dialog is gone the
    // form shows those rows again, disabled.
    ASSERT_TRUE(visit_original_settings(
        [&](HWND settings) {
          run_launcher_configuration_step();
          ASSERT_TRUE(request_original_settings_save(context(), false));
          SendMessageW(settings, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
          note(OwnerText::kOriginalSaveCancelled, context().status_text);
        },
        IDCANCEL));
    republish();
    const SnapshotRow* cached = nullptr;
    for (const SnapshotRow& r : current()->rows)
      if (r.group == 2 && r.id < kOpenOriginalSettingsRow) cached = &r;
    ASSERT_NE(cached, nullptr);
    note(OwnerText::kRestoringOriginal, cached->unavailable_text);

    ASSERT_EQ(act(of_kind(startup::kSave)), 0);
    note(OwnerText::kSettingsSaved, current()->notice);

    host_.save_language = &refuse_language;
    const SnapshotRow* language = row(0, kLanguageRow);
    ASSERT_NE(language, nullptr);
    ASSERT_GE(language->choices.size(), 2u);
    const uint64_t other = language->selected_key == 1 ? 2 : 1;
    ASSERT_EQ(act(action_on(0, kLanguageRow, other)), startup::kNotReady);
    note(OwnerText::kCouldNotSaveLanguage, current()->notice);

    break_configuration_file();
    EXPECT_FALSE(save_texture_filtering(context(), 2, 1));
    note(OwnerText::kCouldNotSaveFiltering, context().status_text);
    mend_configuration_file();

    // The game's Setup shows its settings dialog, but no hook takes it.
    ASSERT_EQ(act(open_original_settings_action()), 0);
    vorla::testing::ModalWatch unattached(nullptr, IDCANCEL);
    for (int i = 0; i < 50 && unattached.seen() == 0; ++i) {
      pump_messages();
      Sleep(10);
    }
    pump_messages();
    ASSERT_EQ(unattached.seen(), 1);
    run_launcher_configuration_step();
    note(OwnerText::kOriginalNotAttached, current()->notice);
  }
};

struct Story {
  const char* name;
  void (LauncherNoticesTest::*run)();
};

TEST_F(LauncherNoticesTest, EveryNoticeOfBothModesIsInTheInterfaceLanguage) {
  const Story stories[] = {
      {"backend edits", &LauncherNoticesTest::backend_edits},
      {"backend graphics saves", &LauncherNoticesTest::backend_graphics_saves},
      {"backend discovery", &LauncherNoticesTest::backend_discovery},
      {"backend play", &LauncherNoticesTest::backend_play},
      {"game dialog unbound", &LauncherNoticesTest::game_dialog_unbound},
      {"game dialog binding", &LauncherNoticesTest::game_dialog_binding},
      {"game dialog bound", &LauncherNoticesTest::game_dialog_bound},
  };
  const LauncherHostDescription record = host_;
  std::set<OwnerText> walked;
  for (const uint32_t language : {kLanguageEnglish, kLanguageRussian}) {
    SCOPED_TRACE(language_code(language));
    for (const Story& story : stories) {
      SCOPED_TRACE(story.name);
      close_all();
      host_ = record;
      script_ = BackendScript{};
      script_.rows = {resolution_row(), number_row(20, 60)};
      shown_.clear();
      reported_.clear();
      prepare();
      language_ = language;
      use_interface_language(language == kLanguageRussian ? L"ru" : L"en");
      (this->*story.run)();
      for (const Shown& s : shown_) {
        SCOPED_TRACE(static_cast<int>(s.text));
        walked.insert(s.text);
        EXPECT_EQ(s.shown, owner_text(s.text, language));
        if (language == kLanguageRussian) {
          EXPECT_TRUE(has_cyrillic(s.shown));
          EXPECT_NE(s.shown, owner_text(s.text, kLanguageEnglish));
        }
      }
      for (const Reported& r : reported_) {
        SCOPED_TRACE(static_cast<int>(r.message.text));
        EXPECT_EQ(r.shown, discovery_text(r.message, language));
        if (language == kLanguageRussian) {
          EXPECT_TRUE(has_cyrillic(r.shown));
          EXPECT_NE(r.shown, discovery_text(r.message, kLanguageEnglish));
        }
      }
    }
  }
  for (size_t n = 0; n < static_cast<size_t>(OwnerText::kCount); ++n) {
    const auto text = static_cast<OwnerText>(n);
    EXPECT_EQ(walked.count(text) != 0, provoked_here(text)) << "owner text " << n;
  }
}

// The table itself: every text of the owner has its Russian beside it, and
// only the renderer names stay the same.
TEST(OwnerTexts, EveryTextHasItsRussian) {
  for (size_t n = 0; n < static_cast<size_t>(OwnerText::kCount); ++n) {
    SCOPED_TRACE(n);
    const auto text = static_cast<OwnerText>(n);
    const std::wstring english = owner_text(text, kLanguageEnglish);
    const std::wstring russian = owner_text(text, kLanguageRussian);
    EXPECT_FALSE(english.empty());
    EXPECT_FALSE(has_cyrillic(english));
    EXPECT_EQ(owner_text(text, 7), english);
    if (text == OwnerText::kVulkan || text == OwnerText::kNativeRenderer) {
      EXPECT_EQ(russian, english);
    } else {
      EXPECT_TRUE(has_cyrillic(russian));
    }
  }
}

}  // namespace
}  // namespace vorla::launcher::testing
