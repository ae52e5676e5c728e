// The settings window on its own thread, with the test as its owner: the
// test publishes snapshots to the bridge, drives the window with sent
// messages (clicks at design coordinates times the window's scale,
// characters, keys), takes the actions it sends and reads back what the
// user would see through the host's test accessor.

#include "runtime/launcher/startup/cpu_host.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "runtime/launcher/startup/cpu_host_testing.h"
#include "runtime/launcher/startup/cpu_host_state.h"
#include "runtime/launcher/startup/host_layout.h"
#include "runtime/launcher/startup/host_texts.h"
#include "tests/launcher/settings/settings_files.h"
#include "tests/launcher/launcher_pictures.h"

namespace vorla::launcher::startup::host {
namespace {

// Polls until `done` holds; false when it did not within a few seconds.
bool eventually(const std::function<bool()>& done) {
  // 500 rounds of 10 ms make about five seconds; the check after the loop covers the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    Sleep(10);
  }
  return done();
}

HostConfiguration configuration() {
  HostConfiguration c;
  c.presentation.title = L"VORLA test";
  c.presentation.default_hint = L"default hint";
  c.presentation.waiting_text = L"waiting for the owner";
  c.ui_face = L"Tahoma";
  // The window stays hidden; sent messages and WM_PRINTCLIENT work without it being on screen.
  c.show = false;
  return c;
}

// The tests raise `revision` with each snapshot given to the same bridge. `answered` is the serial
// of the action the snapshot answers, 0 for none.
std::shared_ptr<Snapshot> snapshot(uint64_t revision, uint64_t answered = 0) {
  auto s = std::make_shared<Snapshot>();
  s->epoch = 1;
  s->revision = revision;
  s->graphics_generation = 1;
  s->answered_serial = answered;
  s->state = 1;
  s->play_ready = 1;
  s->original_settings_override = 1;
  s->renderer_status[1].availability = 1;
  return s;
}

// Also the base for steppers and switches: callers replace `control` and keep the range.
SnapshotRow number_row(uint32_t id, int64_t minimum, int64_t maximum, int64_t step, int64_t value) {
  SnapshotRow row;
  row.id = id;
  row.control = kNumber;
  row.label = L"number " + std::to_wstring(id);
  row.minimum = minimum;
  row.maximum = maximum;
  row.step = step;
  row.value = value;
  row.enabled = 1;
  return row;
}

SnapshotRow choice_row(uint32_t id, size_t count, uint64_t selected_key) {
  SnapshotRow row;
  row.id = id;
  row.control = kDropDown;
  row.value_kind = 1;
  row.label = L"choice " + std::to_wstring(id);
  // Keys count from 1, so key k is the item at index k - 1. Item 2 alone is disabled, which gives
  // tests an unavailable value to click.
  for (uint64_t key = 1; key <= count; ++key)
    row.choices.push_back({key, L"item " + std::to_wstring(key), L"", static_cast<uint8_t>(key != 2)});
  row.selected_key = selected_key;
  row.enabled = 1;
  return row;
}

// Runs the window on its own thread for each test. SendMessageW returns only after that thread has
// handled the message, so a test can read the result of a click or key at once; what arrives
// through the bridge or the presentation mailbox is picked up later and needs eventually() or
// show().
class CpuHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = std::make_shared<Bridge>();
    StartedHost started = start_cpu_host_thread(configuration(), bridge_);
    window_ = std::move(started.window);
    // The window handle is asked for only after the thread reports state 1, running.
    ASSERT_TRUE(eventually([&] { return window_.status().thread_state == 1; }));
    host_ = host_window_for_testing(window_);
    ASSERT_NE(host_, nullptr);
  }

  void TearDown() override {
    window_.request_close();
    // Waits for state 2, so that no window thread runs on into the next test. A test that has
    // already ended its thread passes at the first look.
    eventually([&] { return window_.status().thread_state == 2; });
  }

  HostInteraction seen() {
    HostInteraction out;
    EXPECT_TRUE(read_host_interaction_for_testing(window_, out));
    return out;
  }

  // A left click at the design point (x, y).
  void click(int32_t x, int32_t y) {
    // Read for each click, since resizing or a DPI change may alter the scale.
    const float scale = seen().scale;
    SendMessageW(host_, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(to_pixels(x, scale), to_pixels(y, scale)));
  }
  // The middle of the value column of unpinned row `r`.
  void click_row(int32_t r, int32_t x = 800) { click(x, 150 + 52 * r + 23); }
  // Characters are sent as such, "\b" being a backspace. Enter and Escape go as WM_KEYDOWN
  // instead, because sent messages pass no message loop that would translate one into the other.
  void type(const std::wstring& text) {
    for (wchar_t c : text) SendMessageW(host_, WM_CHAR, c, 0);
  }

  // Publishes `s` and waits until the host shows it.
  void show(std::shared_ptr<Snapshot> s, bool first = true) {
    // Only a bridge's first snapshot is published; later ones replace it, so pass `first` as false
    // for them.
    ASSERT_EQ(first ? bridge_->publish_snapshot(s) : bridge_->replace_snapshot(s), kAccepted);
    // Waits for two more ticks, from 10 to 12 for instance: a tick already under way when the
    // count is read may have looked at the bridge before the snapshot was there.
    const uint64_t ticks = window_.status().ticks;
    ASSERT_TRUE(eventually([&] { return window_.status().ticks > ticks + 1; }));
  }

  std::shared_ptr<Bridge> bridge_;
  Window window_;
  HWND host_ = nullptr;
};

TEST(CpuHostStart, InvalidConfigurationsStartNoThread) {
  // Each case spoils one field of a valid configuration, so the refusal can only come from that
  // field. A GDI face name has 32 characters including its terminator, which makes 32 letters one
  // too many.
  const struct {
    const char* name;
    std::function<void(HostConfiguration&)> change;
  } cases[] = {
      {"639 wide", [](HostConfiguration& c) { c.width = 639; }},
      {"face of 32 characters", [](HostConfiguration& c) { c.heading_face.assign(32, L'F'); }},
      {"17 font payloads", [](HostConfiguration& c) { c.font_payloads.assign(17, std::vector<uint8_t>(4, 1)); }},
      {"empty title", [](HostConfiguration& c) { c.presentation.title.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostConfiguration refused = configuration();
    c.change(refused);
    const StartedHost started = start_cpu_host_thread(std::move(refused), std::make_shared<Bridge>());
    // State 3 with stage 1 is a start that failed on its arguments: 87 is ERROR_INVALID_PARAMETER,
    // and the thread id of 0 shows that no thread was made.
    EXPECT_EQ(started.status.thread_state, 3u);
    EXPECT_EQ(started.status.failure_stage, 1u);
    EXPECT_EQ(started.status.failure_code, 87u);
    EXPECT_EQ(started.window.status().thread_id, 0u);
  }
  const StartedHost without_bridge = start_cpu_host_thread(configuration(), nullptr);
  EXPECT_EQ(without_bridge.status.failure_stage, 1u);
  // A handle that never had a thread reports state 0, not the failed state 3.
  EXPECT_EQ(Window().status().thread_state, 0u);
}

TEST_F(CpuHostTest, WaitsForItsFirstSnapshotAndKeepsItsMinimumSize) {
  MINMAXINFO limits{};
  SendMessageW(host_, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, 640);
  EXPECT_EQ(limits.ptMinTrackSize.y, 448);
  EXPECT_EQ(seen().status_line, L"default hint");
  // Play before any snapshot: the waiting text, nothing sent.
  const uint64_t feedback = window_.status().feedback;
  click(850, 650);
  EXPECT_EQ(seen().status_line, L"waiting for the owner");
  EXPECT_EQ(window_.status().feedback, feedback + 1);
  EXPECT_EQ(window_.status().actions_accepted, 0u);
}

TEST_F(CpuHostTest, ClosingSnapshotEndsTheThreadAndRetiresItsEpoch) {
  show(snapshot(1));
  auto closing = snapshot(2);
  // State 3 is the owner's order to close; the test itself calls nothing on the window.
  closing->state = 3;
  ASSERT_EQ(bridge_->replace_snapshot(closing), kAccepted);
  ASSERT_TRUE(eventually([&] { return window_.status().thread_state == 2; }));
  EXPECT_EQ(window_.status().close_requested, 1);
  std::shared_ptr<const Snapshot> left;
  // The host takes the closing snapshot out of the bridge as it ends, so nothing is left for a
  // later reader.
  EXPECT_EQ(bridge_->current_snapshot(left), kQueueEmpty);
}

TEST_F(CpuHostTest, LaterPresentationWinsAndRefusalsChangeNothing) {
  auto first = std::make_shared<Presentation>(configuration().presentation);
  first->title = L"first";
  auto second = std::make_shared<Presentation>(configuration().presentation);
  second->title = L"second";
  // Both updates are accepted without waiting for the host in between. Whether or not it shows the
  // first for a moment, it has to end up with the second.
  EXPECT_TRUE(window_.update_presentation(first));
  EXPECT_TRUE(window_.update_presentation(second));
  ASSERT_TRUE(eventually([&] { return seen().title == L"second"; }));
  wchar_t title[64] = L"";
  // The real window caption has to follow as well, not just the host's own record of the title.
  GetWindowTextW(host_, title, 64);
  EXPECT_STREQ(title, L"second");

  auto no_tab = std::make_shared<Presentation>(configuration().presentation);
  // One empty tab label is enough to refuse the whole presentation.
  no_tab->tab_labels[3].clear();
  EXPECT_FALSE(window_.update_presentation(no_tab));
  EXPECT_FALSE(window_.update_presentation(nullptr));
  window_.request_close();
  // `first` was accepted above, so it is the close request that refuses it now.
  EXPECT_FALSE(window_.update_presentation(first));
}

TEST_F(CpuHostTest, NumberEntryTakesDigitsAndCommitsOnlyValuesOnTheStep) {
  auto s = snapshot(1);
  // The first row takes only 0, 5 and 10; the second differs in allowing negative values.
  s->rows = {number_row(1, 0, 10, 5, 5), number_row(2, -10, 10, 1, 0)};
  show(s);

  click_row(0);
  EXPECT_TRUE(seen().focused);
  type(L"12a-");
  // "a" is no digit, and "-" is refused because the row's minimum is 0.
  EXPECT_EQ(seen().edit_text, L"12");
  // Escape drops the text but keeps the focus, so the typing below starts a new entry without
  // another click.
  SendMessageW(host_, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_FALSE(seen().editing);
  EXPECT_EQ(seen().edit_text, L"");
  EXPECT_TRUE(seen().focused);

  // 7 is within 0 to 10 but off the step of 5, so Enter must refuse it and keep the entry open.
  type(L"7");
  SendMessageW(host_, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_EQ(seen().status_line, L"Enter a value within this setting's range and step");
  // A tab click with the bad value keeps the page.
  click(100, 150 + 54 * 2 + 20);
  // Tabs are 54 apart from y = 150, so the click at 278 was on the third tab; page 0 stays because
  // the entry could not be committed.
  EXPECT_EQ(window_.status().page, 0u);
  // The backspace removes the refused 7, which is still in the field; 10 is two steps from the
  // minimum.
  type(L"\b10");
  SendMessageW(host_, WM_KEYDOWN, VK_RETURN, 0);
  HostAction sent;
  ASSERT_EQ(bridge_->take_action(sent), kAccepted);
  EXPECT_EQ(sent.kind, kSetValue);
  EXPECT_EQ(sent.row_id, 1u);
  EXPECT_EQ(sent.value, 10);
  EXPECT_FALSE(seen().editing);

  // A negative minimum lets "-" start the text, once.
  click_row(1);
  type(L"-");
  type(L"-");
  type(L"3");
  EXPECT_EQ(seen().edit_text, L"-3");
  // "-3" and 30 nines would be 32 characters. The entry stops at 20, the length of the smallest
  // 64-bit integer with its sign.
  type(std::wstring(30, L'9'));
  EXPECT_EQ(seen().edit_text.size(), 20u);
}

TEST_F(CpuHostTest, RowsExplainWhyTheyCannotChange) {
  auto s = snapshot(1);
  SnapshotRow locked = number_row(1, 0, 10, 1, 1);
  locked.control = kStepper;
  locked.enabled = 0;
  locked.unavailable_text = L"Needs the Vulkan renderer";
  // Neither enabled nor given an unavailable_text, so the window has to fall back on its general
  // notice.
  SnapshotRow plain;
  plain.id = 2;
  plain.control = kButton;
  plain.label = L"button";
  s->rows = {locked, plain, choice_row(3, 20, 12)};
  show(s);

  click_row(0);
  EXPECT_EQ(seen().status_line, L"Needs the Vulkan renderer");
  EXPECT_EQ(seen().info_text, L"Needs the Vulkan renderer");
  click_row(1);
  EXPECT_EQ(seen().status_line, L"This setting is unavailable");

  // The drop-down opens three above its selection; item 2 is unavailable.
  click_row(2);
  HostInteraction opened = seen();
  EXPECT_EQ(opened.open_dropdown, 2);
  // Key 12 is the item at index 11, and three above it is 8.
  EXPECT_EQ(opened.dropdown_first, 8u);
  // The wheel never moves the list past either end.
  SendMessageW(host_, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120 * 9)), 0);
  // Nine notches down stop at 12, so 20 - 12 = 8 items are in view at the end of the list.
  EXPECT_EQ(seen().dropdown_first, 12u);
  // Five notches up would go beyond the top from 12, and the list stops at 0.
  SendMessageW(host_, WM_MOUSEWHEEL, MAKEWPARAM(0, 120 * 5), 0);
  EXPECT_EQ(seen().dropdown_first, 0u);
  // Rows are 52 apart and 46 high, so row 2 ends at 300. The list starts 2 below that with items
  // 32 high, which puts the middle of the second item at 350.
  const int32_t list_top = 196 + 52 * 2;  // the row's bottom
  click(700, list_top + 2 + 32 + 16);     // the second item
  EXPECT_EQ(seen().status_line, L"This value is unavailable for the selected renderer");
  HostAction sent;
  // Covers every click above: a disabled row or value only explains itself.
  EXPECT_EQ(bridge_->take_action(sent), kQueueEmpty);
}

TEST_F(CpuHostTest, BridgeRefusalsShowTheirStatusText) {
  auto s = snapshot(1);
  s->rows = {number_row(1, 0, 10, 5, 10)};
  s->rows[0].control = kStepper;
  show(s);
  {
    // With the lock held here, the window's thread gets a busy answer instead of waiting. The
    // scope ends the hold before the next click, which has to get through.
    auto held = bridge_->hold_lock_for_testing();
    click_row(0, 900);  // a step up
    EXPECT_EQ(seen().status_line, L"Settings owner is busy; please retry");
  }
  click_row(0, 900);  // at its maximum the unchanged value is sent
  HostAction sent;
  ASSERT_EQ(bridge_->take_action(sent), kAccepted);
  EXPECT_EQ(sent.value, 10);
  // Play while the action is unanswered waits for the answer.
  click(850, 650);
  EXPECT_TRUE(seen().play_requested);
  // The answer names the action by its serial and brings the rows again, as the new snapshot takes
  // the place of the whole old one.
  auto answered = snapshot(2, sent.serial);
  answered->rows = s->rows;
  answered->last_result = kRowDisabled;
  ASSERT_EQ(bridge_->answer_action(sent.serial, answered), kAccepted);
  ASSERT_TRUE(eventually([&] { return seen().status_line == L"This setting is currently unavailable"; }));
  EXPECT_FALSE(seen().play_requested) << "a refusal drops the Play request";
}

TEST_F(CpuHostTest, PaintsTheSidePanelTheCurrentTabsAccentAndADisabledPlay) {
  const float scale = seen().scale;
  const uint64_t paints = window_.status().paints;
  // WM_PRINTCLIENT has the window paint into the test's own device context, and this counts as a
  // paint like any other.
  const demo::Image capture = testing::capture_client(host_, WM_PRINTCLIENT, PRF_CLIENT);
  ASSERT_GT(capture.width, 0u);
  EXPECT_GT(window_.status().paints, paints);
  auto pixel = [&](int32_t x, int32_t y) {
    // Pixels lie row by row, and the mask drops the top byte. What remains has red highest, while
    // a GDI colour reference has blue highest, so 0x3742D7 reads as 0xD74237 here.
    return capture.pixels[size_t(to_pixels(y, scale)) * capture.width + size_t(to_pixels(x, scale))] & 0xFFFFFF;
  };
  // Written as GDI colour references 0x110E0C, 0x3742D7 and 0x2B2B43.
  EXPECT_EQ(pixel(100, 120), 0x0C0E11u);  // side panel
  EXPECT_EQ(pixel(17, 172), 0xD74237u);   // accent bar of page 0
  EXPECT_EQ(pixel(765, 640), 0x432B2Bu);  // Play without a snapshot
}

// One row of every control on page 0 (one with a description, so the
// information panel shows), a pinned row and enough rows for a scroll bar.
std::shared_ptr<Snapshot> every_control(bool russian) {
  auto s = snapshot(1);
  auto text = [&](const wchar_t* english, const wchar_t* other) { return std::wstring(russian ? other : english); };
  // Stays the first row, because the picture test opens its list with click_row(0).
  SnapshotRow list = choice_row(1, 3, 1);
  list.label = text(L"Display", L"Монитор");
  list.description = text(L"The monitor the game starts on.", L"Монитор, на котором запускается игра.");
  // A switch is a number row with the range 0 to 1.
  SnapshotRow toggle = number_row(2, 0, 1, 1, 1);
  toggle.control = kSwitch;
  toggle.label = text(L"Skip startup movies", L"Пропускать стартовые ролики");
  SnapshotRow once = number_row(3, 0, 1, 1, 0);
  once.control = kOnSwitch;
  once.label = text(L"Ragdoll collisions", L"Столкновения тел");
  SnapshotRow stepper = number_row(4, 0, 10, 1, 5);
  stepper.control = kStepper;
  stepper.label = text(L"Sensitivity", L"Чувствительность");
  SnapshotRow number = number_row(5, -100, 100, 1, -42);
  number.label = text(L"Offset", L"Смещение");
  SnapshotRow button;
  button.id = 6;
  button.control = kButton;
  button.label = text(L"Use native resolution", L"Родное разрешение");
  button.enabled = 1;
  SnapshotRow line;
  line.id = 7;
  line.control = kInformation;
  line.label = text(L"Renderer", L"Отрисовка");
  SnapshotRow cycling = choice_row(8, 3, 3);
  cycling.control = kCyclingChoice;
  cycling.label = text(L"VSync", L"Вертикальная синхронизация");
  SnapshotRow disabled = number_row(9, 0, 10, 1, 3);
  disabled.enabled = 0;
  disabled.label = text(L"Unavailable", L"Недоступно");
  // The selected key is 1, so this item's label is the text the closed pinned row shows.
  SnapshotRow pinned = choice_row(10, 3, 1);
  pinned.pinned = 1;
  pinned.choices[0].label = text(L"English", L"Русский");
  s->rows = {list, toggle, once, stepper, number, button, line, cycling, disabled, pinned};
  return s;
}

TEST_F(CpuHostTest, PicturesMatchTheirReferences) {
  for (const bool russian : {false, true}) {
    SCOPED_TRACE(russian ? "Russian" : "English");
    auto texts = std::make_shared<Presentation>(configuration().presentation);
    if (russian) {
      texts->title = L"VORLA тест";
      texts->tab_labels = {L"Игра", L"Графика", L"Звук", L"Экран", L"Улучшения", L"Ввод"};
      texts->play_label = L"Играть";
      texts->exit_label = L"Выход";
    }
    ASSERT_TRUE(window_.update_presentation(texts));
    // One fixed size for both languages, since a picture can only match a reference taken at the
    // same size.
    SetWindowPos(host_, nullptr, 0, 0, 600, 420, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    auto scene = every_control(russian);
    // The second pass uses the same bridge, so its snapshot needs a higher revision and goes in as
    // a replacement.
    scene->revision = russian ? 2 : 1;
    show(scene, !russian);
    click_row(0);  // opens the drop-down
    ASSERT_EQ(seen().open_dropdown, 0);
    // The texts come by the mailbox and the opening list is animated; a capture before both have
    // settled could show a state in between.
    ASSERT_TRUE(eventually([&] { return !seen().animating && seen().title == texts->title; }));
    EXPECT_TRUE(testing::matches_reference(testing::capture_client(host_, WM_PRINTCLIENT, PRF_CLIENT),
                                           russian ? "cpu_host_ru" : "cpu_host_en"));
    // Without this the next pass's click_row(0) would meet an open list.
    click(100, 20);  // closes the list again
  }
}

TEST_F(CpuHostTest, PresentationWaitsWhileTheHostHoldsTheMailbox) {
  auto texts = std::make_shared<Presentation>(configuration().presentation);
  texts->title = L"later";
  {
    auto held = window_.hold_presentation_lock_for_testing();
    // A held mailbox means an immediate refusal, not a wait, and the refused texts are not kept:
    // the caller has to offer them again, as the test does below.
    EXPECT_FALSE(window_.update_presentation(texts));
  }
  Sleep(100);  // several ticks: nothing was posted
  EXPECT_EQ(seen().title, L"VORLA test");
  EXPECT_TRUE(window_.update_presentation(texts));
  EXPECT_TRUE(eventually([&] { return seen().title == L"later"; }));
}

TEST(CpuHostLifetime, DroppingTheHandleAtOnceEndsTheThreadWithoutFailure) {
  // Shares the window's state beyond the handle's life, as the status can no longer be read
  // through the handle once it is gone.
  std::shared_ptr<Window::State> state;
  {
    StartedHost started = start_cpu_host_thread(configuration(), std::make_shared<Bridge>());
    state = started.window.share_state_for_testing();
  }
  // Dropping the handle may catch the thread before its window exists, and it must still end in
  // state 2 with the close request set and no failure stage.
  ASSERT_TRUE(eventually([&] { return status_of_state_for_testing(*state).thread_state == 2; }));
  EXPECT_EQ(status_of_state_for_testing(*state).close_requested, 1);
  EXPECT_EQ(status_of_state_for_testing(*state).failure_stage, 0u);
}

// Fails as CreateCompatibleBitmap would when memory runs out. The error set here is 8, the win32
// value expected in the log line.
HBITMAP __stdcall failing_bitmap(HDC, int, int) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

TEST_F(CpuHostTest, FailingBackBufferPaintsTheSamePictureDirectlyAndLogsOnce) {
  // Made before the failure is provoked, so that the log line lands in this folder.
  testing::SettingsFiles files;
  SetWindowPos(host_, nullptr, 0, 0, 300, 210, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The comparison picture is taken after resizing and before the allocator is replaced, so the
  // two captures differ only in how they are painted.
  const demo::Image buffered = testing::capture_client(host_, WM_PRINTCLIENT, PRF_CLIENT);
  CanvasAllocators failing = system_canvas_allocators();
  failing.create_compatible_bitmap = failing_bitmap;
  ASSERT_TRUE(set_host_canvas_allocators_for_testing(window_, failing));
  const demo::Image direct = testing::capture_client(host_, WM_PRINTCLIENT, PRF_CLIENT);
  // A third capture, the second to fail, so that a count of 1 below proves the failure is not
  // logged at every paint.
  testing::capture_client(host_, WM_PRINTCLIENT, PRF_CLIENT);
  ASSERT_EQ(direct.pixels.size(), buffered.pixels.size());
  EXPECT_TRUE(direct.pixels == buffered.pixels);
  EXPECT_EQ(files.count("Launcher CPU canvas allocation failed: stage=2 win32=8 direct_gdi=1"), 1u) << files.log();
}

TEST_F(CpuHostTest, DpiChangePublishesTheNewDpi) {
  RECT suggested{0, 0, 800, 560};
  // Both words of WPARAM carry the DPI, 144 being 150 percent. The pointer to the local rectangle
  // is valid throughout, because the call returns only after the window has handled it.
  SendMessageW(host_, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  EXPECT_EQ(window_.status().dpi, 144u);
  // A DPI of 0 cannot be scaled by, so the window takes the standard 96.
  SendMessageW(host_, WM_DPICHANGED, 0, reinterpret_cast<LPARAM>(&suggested));
  EXPECT_EQ(window_.status().dpi, 96u);
  EXPECT_GE(seen().scale, 0.1f);
}

TEST_F(CpuHostTest, LanguageRowSendsItsOwnKind) {
  auto s = snapshot(1);
  // Nothing but its id, 6, marks this drop-down as the language row; the window then sends
  // kSetLanguage with the chosen key.
  SnapshotRow language = choice_row(6, 3, 1);
  s->rows = {language};
  show(s);
  click_row(0);
  ASSERT_EQ(seen().open_dropdown, 0);
  click(700, 196 + 2 + 64 + 16);  // the third item
  HostAction sent;
  ASSERT_EQ(bridge_->take_action(sent), kAccepted);
  EXPECT_EQ(sent.kind, kSetLanguage);
  EXPECT_EQ(sent.choice_key, 3u);
  // -1 means that no list is open: choosing an item closes it.
  EXPECT_EQ(seen().open_dropdown, -1);
}

TEST_F(CpuHostTest, ExitSetsTheCloseRequest) {
  show(snapshot(1));
  // Exit is on the same line as Play, at 650 against 850. The click alone has to end the thread.
  click(650, 650);
  ASSERT_TRUE(eventually([&] { return window_.status().thread_state == 2; }));
  EXPECT_EQ(window_.status().close_requested, 1);
}

TEST_F(CpuHostTest, CloseGlyphSetsTheCloseRequest) {
  // Sent without any snapshot: closing the window must not depend on the owner having published
  // one.
  click(967, 30);
  ASSERT_TRUE(eventually([&] { return window_.status().thread_state == 2; }));
  EXPECT_EQ(window_.status().close_requested, 1);
  EXPECT_EQ(window_.status().failure_stage, 0u);
}

bool has_cyrillic(const std::wstring& text) {
  // One letter from U+0400 to U+04FF is enough, so text that mixes in Latin names still counts.
  for (const wchar_t c : text)
    if (c >= 0x0400 && c <= 0x04FF) return true;
  return false;
}

// Every notice the window makes itself is the text table's in the interface
// language of the moment it is made: the answer to each result the owner can
// give, and its refusals of input it cannot send.
TEST_F(CpuHostTest, ItsOwnNoticesFollowTheInterfaceLanguage) {
  testing::SettingsFiles files;
  // The interface language is shared by the whole process. A destructor resets it even when a
  // failed ASSERT leaves the test early.
  struct Reset {
    ~Reset() { launcher::reset_language_state_for_testing(); }
  } reset;
  auto s = snapshot(1);
  SnapshotRow stepper = number_row(1, 0, 10, 1, 5);
  stepper.control = kStepper;
  SnapshotRow button;
  button.id = 2;
  button.control = kButton;
  button.label = L"button";
  SnapshotRow number = number_row(4, 0, 10, 5, 5);
  // click_row goes by position here, not by id: 0 is the stepper, 1 the button, 2 the drop-down
  // and 3 the number.
  s->rows = {stepper, button, choice_row(3, 3, 1), number};
  show(s);
  // Each tick is sent rather than waited for: the answer is shown when it returns.
  auto tick = [&] { SendMessageW(host_, WM_TIMER, kTickTimer, 0); };

  uint64_t revision = 1;
  // Indexed by the result code itself, hence the size of the last code plus one.
  std::wstring english[kKindRefused + 1];
  // English has to come first, as the Russian pass compares its notices with the ones stored here.
  for (const uint32_t language : {launcher::kLanguageEnglish, launcher::kLanguageRussian}) {
    SCOPED_TRACE(language);
    files.write_ini(language == launcher::kLanguageRussian ? "[Interface]\nLanguage=ru\n"
                                                          : "[Interface]\nLanguage=en\n");
    // Only the process's language changes; the window is not told, so it must look the language up
    // each time it makes a notice.
    launcher::read_interface_language(files.ini().wstring().c_str(), nullptr, launcher::GameLanguageDetection{});
    ASSERT_EQ(launcher::current_ui_language(), language);

    for (uint8_t code = kBusy; code <= kKindRefused; ++code) {
      SCOPED_TRACE(int{code});
      click_row(0, 900);
      HostAction sent;
      ASSERT_EQ(bridge_->take_action(sent), kAccepted);
      // The revision runs on through both languages: the first answer is 2, after the snapshot
      // published as 1. With the same rows each time, the stepper is back at 5 for the next click.
      auto answer = snapshot(++revision, sent.serial);
      answer->rows = s->rows;
      answer->last_result = code;
      ASSERT_EQ(bridge_->answer_action(sent.serial, answer), kAccepted);
      tick();
      const std::wstring shown = seen().status_line;
      EXPECT_EQ(shown, host_result_text(code, language));
      if (language == launcher::kLanguageEnglish) {
        english[code] = shown;
      } else {
        EXPECT_TRUE(has_cyrillic(shown));
        EXPECT_NE(shown, english[code]);
      }
    }

    // The order matters: the second entry leaves the drop-down open, and the third closes it
    // before it types.
    const struct {
      HostText text;
      std::function<void()> provoke;
    } refusals[] = {
        {HostText::kSettingUnavailable, [&] { click_row(1); }},
        {HostText::kValueUnavailable,
         [&] {
           click_row(2);
           click(700, 196 + 52 * 2 + 2 + 32 + 16);  // the second item, unavailable
         }},
        {HostText::kEnterValueInRange,
         [&] {
           click(100, 20);  // closes the list
           click_row(3);
           type(L"7");
           SendMessageW(host_, WM_KEYDOWN, VK_RETURN, 0);
         }},
    };
    for (const auto& refusal : refusals) {
      SCOPED_TRACE(static_cast<int>(refusal.text));
      refusal.provoke();
      const std::wstring shown = seen().status_line;
      EXPECT_EQ(shown, host_text(refusal.text, language));
      // Checked both ways: Russian notices must contain Cyrillic letters and English ones none.
      EXPECT_EQ(has_cyrillic(shown), language == launcher::kLanguageRussian);
    }
    // Drops the refused 7 still being edited, so that the next language starts without an open
    // entry.
    SendMessageW(host_, WM_KEYDOWN, VK_ESCAPE, 0);
  }
  HostAction none;
  EXPECT_EQ(bridge_->take_action(none), kQueueEmpty);  // no refusal sent anything
}

TEST(CpuHostTexts, EveryBridgeCodeHasItsStatusText) {
  // Accepted has no text, as there is nothing to explain. 200 stands for a code the table does not
  // know and gets the general refusal, so the user never sees an empty notice for it.
  const struct {
    uint8_t code;
    const wchar_t* text;
  } cases[] = {
      {kAccepted, L""},
      {kBusy, L"Settings owner is busy; please retry"},
      {kQueueFull, L"Settings queue is full; please wait"},
      {kNotReady, L"Graphics configuration is not ready"},
      {kRevisionMismatch, L"Settings changed; please retry"},
      {kRowDisabled, L"This setting is currently unavailable"},
      {kEarlierActionsPending, L"Waiting for earlier settings changes"},
      {kActionInFlight, L"Waiting for the settings owner"},
      {kKindRefused, L"This action could not be applied"},
      {200, L"This action could not be applied"},
  };
  for (const auto& c : cases) EXPECT_STREQ(host_result_text(c.code), c.text) << int{c.code};
}

}  // namespace
}  // namespace vorla::launcher::startup::host
