// The window-message keyboard on a fixture input module (its exports, the
// class table whose slot 3 is the update), an i686-shaped keyboard instance
// below 4 GiB and a real test window in front. The game's update, record
// update and transition routines are x86-64 stand-ins recording every call;
// the tick count and message times are the test's.

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/diagnostics/input_probe_sampler.h"
#include "runtime/fixes/game_keyboard.h"
#include "runtime/fixes/game_keyboard_testing.h"
#include "runtime/fixes/game_word.h"
#include "tests/fixes/fix_log.h"
#include "tests/fixes/game_words.h"
#include "tests/support/desktop.h"
#include "tests/support/fixtures/fixture_game_process.h"
#include "tests/support/low_memory.h"
#include "tests/support/test_window.h"

namespace vorla::fixes {
namespace {

using testing::FixtureGameProcess;
using testing::LowMemory;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;
using testing::TestWindow;

constexpr char kDigest[] = "196dd65447d6614c7ede82fb6f4bf902712df1dbfe15df2589d99247dd69c27c";
constexpr char kKeyboardExport[] = "?s_pKeyboard@X_Input@@0PAVX_InputDeviceKeyboard@@A";
constexpr char kActiveExport[] = "?s_bApplicationActive@X_Input@@0_NA";
constexpr char kInputWindowExport[] = "?sm_hWnd@X_InputDevice@@1PAUHWND__@@A";
constexpr char kHeadExport[] = "?sm_head@X_InputDeviceKeyboard@@2HA";
constexpr char kVirtualHeadExport[] = "?sm_virtualHead@X_InputDeviceKeyboard@@2HA";
constexpr char kKeyboardTableExport[] = "??_7X_InputDeviceKeyboard@@6B@";
constexpr char kKeyboardUpdateExport[] = "?update@X_InputDeviceKeyboard@@UAEXM@Z";

// Offsets from the module base. They all lie in the page 0x1000 to 0x1FFF, the one load() makes
// writable; an offset outside it would need its own protection change. The class table has four
// 4-byte slots, 0x1100 to 0x110F.
constexpr uint32_t kKeyboardSlot = 0x1000, kKeyboardActive = 0x1010, kKeyboardWindowSlot = 0x1020, kHead = 0x1030,
                   kVirtualHead = 0x1040, kKeyboardClassTable = 0x1100;
// Only the fixed start of the line is matched, because the window handle after it differs from run
// to run.
constexpr char kKeyboardInstalled[] = "Game keyboard source=WindowMessages installed: window=";
constexpr char kDetached[] = "Game keyboard window detached: frames=";

// What the game's routines saw, in order.
struct KeyboardCall {
  std::string what;
  uint32_t record;  // index of the key record, or the instance word
  uint32_t pressed;
  uint32_t time;
  bool operator==(const KeyboardCall&) const = default;
};
std::vector<KeyboardCall> g_keyboard_calls;
uint8_t* g_key_records = nullptr;
// Turns a record's address back into its key position. Records are 15 bytes apart, so an address
// 450 bytes past the first is position 30, the scan code 0x1E used for 'A'.
uint32_t record_index(void* record) {
  return static_cast<uint32_t>((static_cast<uint8_t*>(record) - g_key_records) / 15);
}
void VORLA_GAME_THISCALL keyboard_update_stand_in(void* keyboard, float) {
  g_keyboard_calls.push_back({"update", word_of(keyboard), 0, 0});
}
// Counted instead of logged per call, since one replay updates 256 records and would bury the
// transitions.
uint32_t g_key_record_updates = 0;
void VORLA_GAME_THISCALL key_record_update_stand_in(void*, float) { ++g_key_record_updates; }
// The count must be exactly 256, not at least 256, so a test that expects transitions from a later
// update has to zero g_key_record_updates first.
void VORLA_GAME_THISCALL key_transition_stand_in(void* record, uint8_t pressed, uint32_t time) {
  g_keyboard_calls.push_back({"transition", record_index(record), pressed, time});
  EXPECT_EQ(g_key_record_updates, 256u) << "every record is updated before the transitions";
}
// The two clocks start far apart on purpose, so an expected time also shows its source: a press
// carries its message time, such as 1100, while a release the hook makes up itself carries the
// tick, 50000.
uint64_t g_keyboard_tick = 50'000;
uint32_t g_keyboard_message_time = 1000;
bool g_overlay_takes_keyboard = false;
bool overlay_stand_in() { return g_overlay_takes_keyboard; }

// Builds the lParam of a key message: repeat count 1 in the low word, the scan code from bit 16,
// the extended flag in bit 24. Right Ctrl, scan code 0x1D and extended, gives 0x011D0001.
uint32_t key_data(uint32_t scan_code, bool extended = false) {
  return (scan_code << 16) | (extended ? 1u << 24 : 0u) | 1u;
}

// Public: the case tables arrange the fixture through it.
class GameKeyboardTest : public ::testing::Test {
 public:
  void SetUp() override {
    // State left by an earlier test goes first; the seams are set after it, and the settings are
    // written before any test installs.
    forget_game_keyboard_for_testing();
    set_game_keyboard_seams_for_testing({keyboard_update_stand_in, key_record_update_stand_in, key_transition_stand_in,
                                         [] { return g_keyboard_tick; }, [] { return g_keyboard_message_time; }});
    g_keyboard_calls.clear();
    g_key_record_updates = 0;
    g_keyboard_tick = 50'000;
    g_keyboard_message_time = 1000;
    g_overlay_takes_keyboard = false;
    log_.write_settings("[Input]\r\nKeyboardBackend=windowmessages\r\n");
    ASSERT_TRUE(objects_.ok());
    std::memset(objects_.data(), 0, objects_.size());
    instance_ = objects_.data();
    g_key_records = objects_.data() + 0x200;
    write_game_word(instance_ + 0x109, word_of(g_key_records));
    ASSERT_TRUE(window_.get());
  }
  // Runs before the members are destroyed, so the hook lets go while the window, the instance and
  // the module image still exist.
  void TearDown() override { forget_game_keyboard_for_testing(); }

  // Maps a new module image and points the instance at its class table, undoing any earlier table
  // swap. It may be called repeatedly in one test; data() then refers to the newest image, so
  // addresses taken before the call are stale.
  void load(bool accept_digest = true, const char* missing_export = nullptr) {
    PeImageBuilder builder(PeFormat::Native, 0x3000);
    module_ = std::make_unique<MappedImage>(builder.bytes(), reinterpret_cast<const void*>(&keyboard_update_stand_in));
    ASSERT_TRUE(module_->ok());
    DWORD previous = 0;  // the module's data, writable as in the game
    ASSERT_TRUE(VirtualProtect(module_->base() + 0x1000, 0x1000, PAGE_READWRITE, &previous));
    const ModuleHandle module = process_.add_module(L"X_Inputmfc.dll", *module_);
    if (accept_digest) process_.accept_digest(module, kDigest);
    const std::pair<const char*, void*> exports[] = {
        {kKeyboardExport, data(kKeyboardSlot)},
        {kActiveExport, data(kKeyboardActive)},
        {kInputWindowExport, data(kKeyboardWindowSlot)},
        {kHeadExport, data(kHead)},
        {kVirtualHeadExport, data(kVirtualHead)},
        {kKeyboardTableExport, data(kKeyboardClassTable)},
        {kKeyboardUpdateExport, reinterpret_cast<void*>(&keyboard_update_stand_in)}};
    // Leaves out the one export named by missing_export, compared by its full decorated name; with
    // null, all seven are added.
    for (const auto& [name, address] : exports)
      if (!missing_export || std::strcmp(missing_export, name) != 0) process_.add_export(module, name, address);
    // Slots 0 to 2 get distinct values that are never called, so a test can tell whether a
    // replacement table carried them over. Slot 3, at byte 12, must hold the same address as the
    // exported update or the install is refused.
    for (uint32_t slot = 0; slot < 3; ++slot) write_game_word(data(kKeyboardClassTable + 4 * slot), 0x7000 + slot);
    write_game_word(data(kKeyboardClassTable + 12), word_of(reinterpret_cast<const void*>(&keyboard_update_stand_in)));
    write_game_word(data(kKeyboardSlot), word_of(instance_));
    write_game_word(instance_, word_of(data(kKeyboardClassTable)));
    set_window(window_.get());
    *data(kKeyboardActive) = 1;
    // An easily recognized value; the replay test expects to find it in the virtual head after an
    // update.
    write_game_word(data(kHead), 17);
  }
  uint8_t* data(uint32_t rva) const { return module_->base() + rva; }
  void set_window(HWND window) {
    // The game's slot is 4 bytes wide. Window handles have only 32 significant bits on 64-bit
    // Windows, so the cast loses nothing.
    write_game_word(data(kKeyboardWindowSlot), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)));
  }
  // A failed ASSERT here returns from this function only, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void attach() {
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_TRUE(testing::bring_to_front(window_.get()));
    // Counting from this point keeps the check valid when a test attaches more than once with the
    // same log.
    const size_t from = log_.size();
    install_game_keyboard();
    ASSERT_EQ(log_.count(kKeyboardInstalled, from), 1u) << log_.text();
  }
  const void* instance_table() const { return game_pointer(read_game_word(instance_)); }
  // The game's keyboard update, through slot 3 of the instance's table.
  void game_update(float delta = 0.016f) {
    const auto slot = static_cast<const uint8_t*>(instance_table()) + 12;
    reinterpret_cast<GameKeyboardUpdate>(game_pointer(read_game_word(slot)))(instance_, delta);
  }
  // The time is set before sending because the hook reads it through a seam while it handles the
  // message. SendMessageW returns after the window procedure has run, so the key has been handled
  // when this returns. It always targets the first window.
  void key(UINT message, uint32_t virtual_key, uint32_t data_bits, uint32_t time) {
    g_keyboard_message_time = time;
    SendMessageW(window_.get(), message, virtual_key, static_cast<LPARAM>(data_bits));
  }
  // Keeps only the replayed transitions, so the order of keys can be compared without the plain
  // update calls among them.
  std::vector<KeyboardCall> transitions() const {
    std::vector<KeyboardCall> found;
    for (const KeyboardCall& call : g_keyboard_calls)
      if (call.what == "transition") found.push_back(call);
    return found;
  }

  testing::FixLog log_;
  FixtureGameProcess process_;
  std::unique_ptr<MappedImage> module_;
  LowMemory objects_{0x2000};
  uint8_t* instance_ = nullptr;
  // Declared last, hence destroyed first, while the instance memory and the module image are still
  // mapped.
  TestWindow window_{L"keyboard", 64, 48};
};

TEST_F(GameKeyboardTest, TheNativeChoiceChangesNothing) {
  // The last two names are one letter short and one letter too long, which shows that the whole
  // word must match; a prefix comparison would accept one of them. Letter case does not matter,
  // since SetUp writes the name in lower case and the other tests attach with it.
  for (const char* choice : {"", "Native", "WindowMessage", "WindowMessagesX"}) {
    SCOPED_TRACE(choice);
    forget_game_keyboard_for_testing();
    log_.write_settings(std::string("[Input]\r\nKeyboardBackend=") + choice + "\r\n");
    ASSERT_NO_FATAL_FAILURE(load(false));  // would be refused if it were read
    install_game_keyboard();
    EXPECT_EQ(instance_table(), data(kKeyboardClassTable));
    EXPECT_EQ(log_.count("Game keyboard"), 0u);
  }
}

TEST_F(GameKeyboardTest, BindsOnceTheModuleIsLoaded) {
  install_game_keyboard();  // no module yet
  EXPECT_EQ(log_.count("Game keyboard"), 0u);
  ASSERT_NO_FATAL_FAILURE(attach());
  // Both the instance and its table have to match: the module's own table or a different instance
  // address is not reported as hooked.
  EXPECT_TRUE(is_game_keyboard_hooked(instance_, instance_table()));
  EXPECT_FALSE(is_game_keyboard_hooked(instance_, data(kKeyboardClassTable)));
  EXPECT_FALSE(is_game_keyboard_hooked(instance_ + 0x100, instance_table()));
  const auto* table = static_cast<const uint8_t*>(instance_table());
  // The replacement table keeps the game's other slots and differs in slot 3, so other virtual
  // calls on the instance still reach the game.
  EXPECT_EQ(read_game_word(table), 0x7000u);
  EXPECT_EQ(read_game_word(table + 8), 0x7002u);
  EXPECT_EQ(read_game_word(table + 12), word_of(reinterpret_cast<const void*>(&game_keyboard_update)));
  install_game_keyboard();  // the same instance and window: nothing more
  EXPECT_EQ(log_.count(kKeyboardInstalled), 1u);
}

TEST_F(GameKeyboardTest, TheInputProbeStillAcceptsTheAttachedInstance) {
  ASSERT_NO_FATAL_FAILURE(attach());
  // A device whose function table cannot be read: the probe's sample is
  // then taken with its fault result, after the instance was accepted.
  write_game_word(instance_ + 5, word_of(objects_.data() + 0x1F00));
  const InputProbeExports exports{data(kKeyboardSlot), data(kKeyboardActive), data(kKeyboardWindowSlot),
                                  data(kKeyboardClassTable)};
  InputProbeSample sample;
  EXPECT_TRUE(take_input_probe_sample(exports, sample));
  EXPECT_EQ(sample.reason, nullptr);
  EXPECT_EQ(sample.device, objects_.data() + 0x1F00);
  // Another table is still refused.
  write_game_word(instance_, 0x4444);
  EXPECT_FALSE(take_input_probe_sample(exports, sample));
  EXPECT_STREQ(sample.reason, "keyboard vtable mismatch");
}

TEST_F(GameKeyboardTest, RefusalsAreFinal) {
  // One way for the install to fail, with the single log line it must produce. The arrange step
  // runs after load(), which would otherwise overwrite what it changes.
  struct Case {
    const char* name;
    bool digest;
    const char* missing;
    void (*arrange)(GameKeyboardTest&);
    const char* line;
  };
  const Case cases[] = {
      {"digest", false, nullptr, nullptr, "Game keyboard refused: unsupported input module hash"},
      {"export", true, kHeadExport, nullptr, "Game keyboard refused: required exports absent"},
      {"update slot", true, nullptr,
       [](GameKeyboardTest& t) { write_game_word(t.data(kKeyboardClassTable + 12), 0x1234); },
       "Game keyboard refused: update slot mismatch"},
      {"pin", true, nullptr, [](GameKeyboardTest& t) { t.process_.refuse_pins(true); },
       "Game keyboard refused: module pin failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal outlasts a reload of the module, so without this the second case would be stopped
    // by the first one's refusal.
    forget_game_keyboard_for_testing();
    set_game_keyboard_seams_for_testing({keyboard_update_stand_in, key_record_update_stand_in, key_transition_stand_in,
                                         [] { return g_keyboard_tick; }, [] { return g_keyboard_message_time; }});
    ASSERT_NO_FATAL_FAILURE(load(c.digest, c.missing));
    if (c.arrange) c.arrange(*this);
    const size_t from = log_.size();
    install_game_keyboard();
    // Pins must work again before the second try, or the pin case would fail for its old reason
    // and prove nothing about finality.
    process_.refuse_pins(false);
    ASSERT_NO_FATAL_FAILURE(load());  // everything in order now: still refused
    install_game_keyboard();
    EXPECT_EQ(log_.count(c.line, from), 1u) << log_.text().substr(from);
    // A single line in all: the second install neither succeeds nor repeats the refusal.
    EXPECT_EQ(log_.count("Game keyboard", from), 1u);
    EXPECT_EQ(instance_table(), data(kKeyboardClassTable));
  }
}

TEST_F(GameKeyboardTest, AnUnexpectedTableIsRefusedUntilItHolds) {
  ASSERT_NO_FATAL_FAILURE(load());
  write_game_word(instance_, 0x4444);
  for (int i = 0; i < 3; ++i) install_game_keyboard();
  EXPECT_EQ(log_.count("Game keyboard refused: unexpected instance vtable"), 2u);  // thinned: 1st, 2nd, 4th ...
  // Unlike the refusals above, this one is checked again on each install, so putting the right
  // table back lets the next call attach.
  write_game_word(instance_, word_of(data(kKeyboardClassTable)));
  install_game_keyboard();
  EXPECT_EQ(log_.count(kKeyboardInstalled), 1u);
}

TEST_F(GameKeyboardTest, KeyMessagesAreReplayedInOrderAtTheGamesUpdate) {
  ASSERT_NO_FATAL_FAILURE(attach());
  key(WM_KEYDOWN, 'A', key_data(0x1E), 1001);
  key(WM_KEYDOWN, 'A', key_data(0x1E), 1002);  // a repeat
  // An extended key's position is its scan code plus 0x80, so 0x1D becomes 0x9D.
  key(WM_KEYDOWN, VK_CONTROL, key_data(0x1D, true), 1003);
  // Pause is recognized by its virtual key and gets position 197 even with no scan code. Sending
  // it as a system key message also covers that message type.
  key(WM_SYSKEYDOWN, VK_PAUSE, 0, 1004);
  key(WM_KEYUP, 'A', key_data(0x1E), 1005);
  key(WM_KEYDOWN, 'B', key_data(0x80), 1006);  // no position
  game_update();
  EXPECT_EQ(read_game_word(data(kVirtualHead)), 17u);
  EXPECT_EQ(transitions(), (std::vector<KeyboardCall>{{"transition", 0x1E, 1, 1001},
                                                      {"transition", 0x9D, 1, 1003},
                                                      {"transition", 197, 1, 1004},
                                                      {"transition", 0x1E, 0, 1005}}));
  // State bytes start at offset 9 of the instance, indexed by position: 0x80 while a key is down,
  // 0 once it is up. Of the six messages the repeat and the key without a position leave no event,
  // hence events=4.
  EXPECT_EQ(instance_[9 + 0x9D], 0x80);
  EXPECT_EQ(instance_[9 + 197], 0x80);
  EXPECT_EQ(instance_[9 + 0x1E], 0);
  EXPECT_EQ(log_.count("Game keyboard messages: frames=1 events=4 overflows=0 accepting=1"), 1u) << log_.text();

  // The next update replays nothing new; the totals line waits 10 s.
  g_keyboard_calls.clear();
  g_key_record_updates = 0;
  // The first update logged at once. At 9999 ms later the line is still held back, and one more
  // millisecond reaches the 10 s limit; frames=3 shows that the silent update was counted too.
  g_keyboard_tick += 9'999;
  game_update();
  EXPECT_TRUE(transitions().empty());
  EXPECT_EQ(log_.count("Game keyboard messages:"), 1u);
  g_keyboard_tick += 1;
  game_update();
  EXPECT_EQ(log_.count("Game keyboard messages: frames=3 events=4"), 1u);
}

TEST_F(GameKeyboardTest, HeldKeysAreReleasedWhenTheGameLosesTheKeyboard) {
  struct Case {
    // The lose step receives the fixture as an argument because a lambda with captures would not
    // convert to a function pointer.
    const char* name;
    void (*lose)(GameKeyboardTest&);
  };
  const Case cases[] = {
      {"focus lost", [](GameKeyboardTest& t) { SendMessageW(t.window_.get(), WM_KILLFOCUS, 0, 0); }},
      {"application deactivated", [](GameKeyboardTest& t) { SendMessageW(t.window_.get(), WM_ACTIVATEAPP, FALSE, 0); }},
      {"game inactive", [](GameKeyboardTest& t) { *t.data(kKeyboardActive) = 0; }},
      {"overlay uses the keyboard",
       [](GameKeyboardTest& t) {
         g_overlay_takes_keyboard = true;
         t.key(WM_KEYDOWN, 'C', key_data(0x2E), 1200);  // releases instead of queueing
       }},
  };
  LowMemory overlay_image(0x1000);
  ASSERT_TRUE(overlay_image.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_game_keyboard_for_testing();
    set_game_keyboard_seams_for_testing({keyboard_update_stand_in, key_record_update_stand_in, key_transition_stand_in,
                                         [] { return g_keyboard_tick; }, [] { return g_keyboard_message_time; }});
    g_overlay_takes_keyboard = false;
    ASSERT_NO_FATAL_FAILURE(attach());
    const ModuleHandle overlay = process_.add_module(L"gameoverlayrenderer.dll", overlay_image.data(), 0x1000);
    process_.add_export(overlay, "SteamOverlayIsUsingKeyboard", reinterpret_cast<void*>(&overlay_stand_in));
    key(WM_KEYDOWN, 'A', key_data(0x1E), 1100);
    c.lose(*this);
    g_keyboard_calls.clear();
    g_key_record_updates = 0;
    game_update();
    // All four cases end alike: the press is still replayed with its message time, followed by a
    // release stamped with the tick. In the overlay case 'C' must not appear at all.
    EXPECT_EQ(transitions(),
              (std::vector<KeyboardCall>{{"transition", 0x1E, 1, 1100},
                                         {"transition", 0x1E, 0, static_cast<uint32_t>(g_keyboard_tick)}}));
    EXPECT_EQ(instance_[9 + 0x1E], 0);
  }
}

TEST_F(GameKeyboardTest, AQueueOverflowReplaysTheHeldKeysAsPresses) {
  ASSERT_NO_FATAL_FAILURE(attach());
  std::memset(g_key_records, 0x5A, 256 * 15);
  key(WM_KEYDOWN, 'Z', key_data(0x2C), 900);
  // Every message is a real change, because even steps press and odd ones release; step 256 is a
  // press, so 'A' ends held. With 'Z' that makes 258 changes for a queue of 256.
  for (uint32_t i = 0; i < 257; ++i) key(i % 2 == 0 ? WM_KEYDOWN : WM_KEYUP, 'A', key_data(0x1E), 1000 + i);
  game_update();
  // 'Z' held, 'A' released by the last message? 257 messages end pressed.
  EXPECT_EQ(transitions(),
            (std::vector<KeyboardCall>{{"transition", 0x1E, 1, static_cast<uint32_t>(g_keyboard_tick)},
                                       {"transition", 0x2C, 1, static_cast<uint32_t>(g_keyboard_tick)}}));
  // Bytes 0 and 13 of each record must be cleared and byte 14 left alone, which also shows that
  // clearing does not run into the next record.
  for (uint32_t record = 0; record < 256; ++record) {
    EXPECT_EQ(g_key_records[record * 15], 0) << record;
    EXPECT_EQ(g_key_records[record * 15 + 13], 0) << record;
    EXPECT_EQ(g_key_records[record * 15 + 14], 0x5A) << record;
  }
  // The count is 1 although two changes did not fit, so it counts overflows handled at an update,
  // not lost transitions.
  EXPECT_EQ(log_.count("Game keyboard queue overflow: count=1 transition history resynchronized"), 1u);
}

TEST_F(GameKeyboardTest, AnInstanceWithoutKeyRecordsRunsNeitherUpdate) {
  ASSERT_NO_FATAL_FAILURE(attach());
  // With no record array there is nothing to update or replay into, so the hook must return
  // without calling the game's update either.
  write_game_word(instance_ + 0x109, 0);
  game_update();
  game_update();
  game_update();
  EXPECT_EQ(g_key_record_updates, 0u);
  EXPECT_TRUE(g_keyboard_calls.empty());
  EXPECT_EQ(log_.count("Game keyboard update refused: button records absent"), 2u);  // thinned
}

TEST_F(GameKeyboardTest, OtherInstancesAndThreadsReachTheGamesUpdate) {
  ASSERT_NO_FATAL_FAILURE(attach());
  // An instance that was not attached goes to the game's own update with its pointer unchanged.
  game_keyboard_update(instance_ + 0x100, 0.5f);
  // The attached instance on another thread also takes the game's path, leaving the queue alone.
  // Joining before the comparison matters, as the recorded calls are not guarded by a lock.
  std::thread([&] { game_keyboard_update(instance_, 0.5f); }).join();
  EXPECT_EQ(g_keyboard_calls, (std::vector<KeyboardCall>{{"update", word_of(instance_ + 0x100), 0, 0},
                                                         {"update", word_of(instance_), 0, 0}}));
  EXPECT_EQ(g_key_record_updates, 0u);
}

TEST_F(GameKeyboardTest, ANewWindowIsAttachedAndADestroyedOneDetaches) {
  ASSERT_NO_FATAL_FAILURE(attach());
  auto second = std::make_unique<TestWindow>(L"keyboard 2", 64, 48);
  ASSERT_TRUE(second->get());
  set_window(second->get());
  ASSERT_TRUE(testing::bring_to_front(second->get()));
  install_game_keyboard();
  EXPECT_EQ(log_.count(kKeyboardInstalled), 2u);
  // The first window no longer feeds the queue.
  key(WM_KEYDOWN, 'A', key_data(0x1E), 1300);
  // The message is sent by hand because key() would address the first window.
  g_keyboard_message_time = 1301;
  SendMessageW(second->get(), WM_KEYDOWN, 'S', static_cast<LPARAM>(key_data(0x1F)));
  // Destroying the window must release 'S' by itself, since no key-up can arrive afterwards. The
  // release is queued, not delivered, until the next update.
  second.reset();  // destroyed while 'S' is held: released
  EXPECT_EQ(log_.count(kDetached), 1u);
  // The instance is still ours; its next update replays the press and the release.
  game_update();
  EXPECT_EQ(transitions(),
            (std::vector<KeyboardCall>{{"transition", 0x1F, 1, 1301},
                                       {"transition", 0x1F, 0, static_cast<uint32_t>(g_keyboard_tick)}}));
}

}  // namespace
}  // namespace vorla::fixes
