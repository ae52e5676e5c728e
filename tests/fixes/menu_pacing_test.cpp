// The menu and comic frame pacing on a fixture executable (its imports of
// the menu render and the video interface getter, the menu mode render
// routine in its code and that routine's one table slot in read-only data)
// and fixture mode modules. The clock, the refresh rate and the timer are
// values the test sets; the game's routines are x86-64 stand-ins.

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fixes/game_word.h"
#include "runtime/fixes/menu_pacing.h"
#include "runtime/fixes/menu_pacing_testing.h"
#include "runtime/interfaces/forwarding.h"
#include "tests/entry/native/fake_factory.h"
#include "tests/fixes/fix_log.h"
#include "tests/fixes/game_words.h"
#include "tests/support/fixtures/fixture_game_process.h"

namespace vorla::fixes {
namespace {

using testing::FixtureGameProcess;
using testing::FixtureImport;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;

constexpr char kRenderModeExport[] = "?renderMode@X_MenuModeBase@@UAEXXZ";
constexpr char kGetterExport[] = "?getVideoInterface@X_ModeBase@@QBEPAVX_VideoInterface@@XZ";
// load gives this to the fixture as the digest of the basic modes module; without it the module
// counts as an unknown identity.
constexpr char kBasicModesDigest[] = "7812180685d6cc1821b94c71739226ecd461052e2c204e46b824b486bdaf6895";

constexpr uint32_t kImageSize = 0x5000;
constexpr uint32_t kCode = 0x2000;
constexpr uint32_t kReadOnly = 0x3000;
constexpr uint32_t kRoutineRva = kCode + 0x100;
// At 0x3010, in read-only data, while the routine it names is at 0x2100 in the code section.
constexpr uint32_t kTableSlotRva = kReadOnly + 0x10;

constexpr char kUnavailable[] =
    "MP2 menu render cap unavailable: unsupported native menu/executable identity; gameplay pacing unchanged";
constexpr char kComicInstalled[] =
    "MP2 comic render boundary: installed=1 original_render=1 artwork_option_independent=1";
constexpr char kMenuInstalled[] =
    "MP2 menu render boundary: installed=1 source=X_MenuModeBase::renderMode named_import=1; gameplay and input "
    "mode transitions unchanged";
// Only the end of the line, so it matches whatever the text before it says.
constexpr char kNoRefresh[] = "has no active refresh; gameplay pacing unchanged";
constexpr char kConfigurationFailed[] =
    "MP2 menu render cap disabled until device reconfiguration: timer configuration failed";
constexpr char kWaitFailed[] = "MP2 menu render cap disabled until device reconfiguration: timer wait failed";
constexpr char kThreadRefused[] =
    "MP2 menu render cap publication refused: presentation owner thread changed; original rendering retained";

// The menu mode render routine: 97 bytes, its operand at 5 written later.
std::vector<uint8_t> mode_render_routine() {
  return {0x51, 0x56, 0x57, 0x8B, 0x3D, 0x00, 0x00, 0x00, 0x00, 0x8B, 0xF1, 0xFF, 0xD7, 0x8B, 0x10, 0x8B, 0xC8,
          0xFF, 0x52, 0x04, 0x8B, 0xCE, 0xFF, 0xD7, 0x32, 0xC9, 0x88, 0x4C, 0x24, 0x0A, 0x88, 0x4C, 0x24, 0x09,
          0x88, 0x4C, 0x24, 0x08, 0x8D, 0x4C, 0x24, 0x08, 0x51, 0xC6, 0x44, 0x24, 0x0F, 0xFF, 0x8B, 0x10, 0x6A,
          0x03, 0x8B, 0xC8, 0xFF, 0x52, 0x08, 0x8B, 0xCE, 0xFF, 0xD7, 0x8B, 0x8E, 0xCA, 0x00, 0x00, 0x00, 0x8B,
          0x10, 0x51, 0x8B, 0x8E, 0xC6, 0x00, 0x00, 0x00, 0x51, 0x8B, 0xC8, 0xFF, 0x52, 0x0C, 0x8B, 0xCE, 0xFF,
          0xD7, 0x8B, 0x10, 0x8B, 0xC8, 0xFF, 0x52, 0x10, 0x5F, 0x5E, 0x59, 0xC3};
}

// What the game's routines and the fix did, in order.
std::vector<std::string> g_events;

void VORLA_GAME_THISCALL render_mode_stand_in(void* mode) {
  // The mode is written as a number, so a test can see that the same object pointer came through:
  // render_menu(7) gives render_mode:7.
  g_events.push_back("render_mode:" + std::to_string(reinterpret_cast<uintptr_t>(mode)));
}
// Leaves no event. Its address fills both the getter's import slot and its export in load.
uint32_t VORLA_GAME_THISCALL getter_stand_in(void*) { return 0; }
uint32_t VORLA_GAME_THISCALL mode_render_stand_in(void* mode) {
  g_events.push_back("mode_render:" + std::to_string(reinterpret_cast<uintptr_t>(mode)));
  // An answer that can be followed: 77 means the game's routine alone, 78 means comic_page wrapped
  // it.
  return 77;
}
uint32_t comic_page(void* mode, GameModeRender game_render) {
  g_events.push_back("comic_page");
  return game_render(mode) + 1;
}
// Exists to be a different callback from comic_page, so that a second registration can be refused.
uint32_t other_comic_page(void*, GameModeRender) { return 0; }

// The clock, monitor and timer the pacing sees. The counter runs at 10 MHz,
// so a due time in 100-ns units is a number of ticks; a wait moves the
// counter to the due time.
struct FakeSystem {
  int64_t counter = 1'000'000;
  int64_t frequency = 10'000'000;
  // Milliseconds, separate from the counter. Ageing the refresh rate takes tick, moving along the
  // frame schedule takes counter, and a test advances each by itself.
  uint64_t tick = 5000;
  RefreshRate rate{60, 1};
  // Two refusals leave no timer at all; one refusal still leaves the plain timer.
  int refused_timer_creations = 0;  // the next n creations fail
  bool refuse_set = false;
  // Any other answer leaves the counter where it is, as a wait that did not reach its due time.
  uint32_t wait_answer = WAIT_OBJECT_0;
  int creations = 0;
  int closes = 0;
  // The due times the timer accepted, in order. They are negative, which for a waitable timer
  // means relative to now.
  std::vector<int64_t> dues;
};
// Global because the functions in kFake capture nothing and take no argument that could carry the
// state.
FakeSystem g_fake;

// A non-null marker that the set call compares; the fake functions do not hand it to the system.
HANDLE fake_timer() { return reinterpret_cast<HANDLE>(uintptr_t{0x7150}); }
constexpr PacingSystem kFake{
    [] { return g_fake.counter; },
    [] { return g_fake.frequency; },
    [] { return g_fake.tick; },
    [](HMONITOR) { return g_fake.rate; },
    [](bool) -> HANDLE {
      // One call uses up one refusal, so a second try for the other kind of timer can succeed.
      if (g_fake.refused_timer_creations > 0) {
        --g_fake.refused_timer_creations;
        return nullptr;
      }
      ++g_fake.creations;
      return fake_timer();
    },
    [](HANDLE timer, int64_t due) {
      EXPECT_EQ(timer, fake_timer());
      if (g_fake.refuse_set) {
        // This code is 6, which the failure case expects to read in the log as error=6.
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      g_fake.dues.push_back(due);
      return true;
    },
    [](HANDLE, uint32_t timeout) {
      EXPECT_EQ(timeout, 2000u);
      // Negating the relative due time gives the ticks to move: -165,667 takes the counter from
      // 1,001,000 to 1,166,667. A set must have come first, because the last entry of dues is
      // read.
      if (g_fake.wait_answer == WAIT_OBJECT_0) g_fake.counter += -g_fake.dues.back();
      return g_fake.wait_answer;
    },
    [](HANDLE) { ++g_fake.closes; },
};

// Public: the case tables arrange the fixture through it.
class MenuPacingTest : public ::testing::Test {
 public:
  void SetUp() override {
    forget_menu_pacing_for_testing();
    g_fake = FakeSystem{};
    g_events.clear();
    set_pacing_system_for_testing(&kFake);
    set_menu_executable_known_for_testing(true);
    set_comic_game_render_for_testing(mode_render_stand_in);
  }
  void TearDown() override {
    forget_menu_pacing_for_testing();
    set_pacing_system_for_testing(nullptr);
    set_menu_executable_known_for_testing(std::nullopt);
    set_comic_game_render_for_testing(nullptr);
  }

  // The executable and the two mode modules, the basic one with its digest.
  void load(bool with_modes_module = true, bool accept_digest = true) {
    PeImageBuilder builder(PeFormat::Native, kImageSize);
    // The flags are the PE section flags: code that can be read and executed, then initialised
    // data that can only be read.
    builder.add_section(".text", kCode, 0x1000, 0x60000020)
        .add_section(".rdata", kReadOnly, 0x1000, 0x40000040)
        .add_import("X_BasicModesMFC.dll",
                    {{kRenderModeExport, 0, reinterpret_cast<uintptr_t>(&render_mode_stand_in)}})
        .add_import("X_ModesMFC.dll", {{kGetterExport, 0, reinterpret_cast<uintptr_t>(&getter_stand_in)}})
        .put(kRoutineRva, mode_render_routine());
    // The builder chooses where the import slots go, so they are asked for by the order in which
    // the imports were added.
    menu_slot_rva_ = builder.import_slot_rva(0, 0);
    const uint32_t getter_slot_rva = builder.import_slot_rva(1, 0);
    executable_ = std::make_unique<MappedImage>(builder.bytes(), reinterpret_cast<const void*>(&menu_render_boundary));
    ASSERT_TRUE(executable_->ok()) << "no place below 4 GiB within reach of this program";
    // These two words form a chain: the table slot leads to the routine, and the routine's operand
    // to the getter's import slot. Both are absolute addresses, so they can be written only once
    // the image is mapped.
    put_word(kRoutineRva + 5, word_of(executable_->base() + getter_slot_rva));
    put_word(kTableSlotRva, word_of(executable_->base() + kRoutineRva));
    process_.set_process_image(process_.add_module(L"maxpayne2.exe", *executable_));

    modules_ = std::make_unique<MappedImage>(PeImageBuilder(PeFormat::Native, 0x1000).bytes());
    ASSERT_TRUE(modules_->ok());
    const ModuleHandle basic = process_.add_module(L"X_BasicModesMFC.dll", *modules_);
    if (accept_digest) process_.accept_digest(basic, kBasicModesDigest);
    process_.add_export(basic, kRenderModeExport, reinterpret_cast<void*>(&render_mode_stand_in));
    // The executable still imports the getter; only its module is absent. That costs the comic
    // boundary but not the menu boundary.
    if (!with_modes_module) return;
    modes_ = std::make_unique<MappedImage>(PeImageBuilder(PeFormat::Native, 0x1000).bytes());
    ASSERT_TRUE(modes_->ok());
    const ModuleHandle modes = process_.add_module(L"X_ModesMFC.dll", *modes_);
    process_.add_export(modes, kGetterExport, reinterpret_cast<void*>(&getter_stand_in));
  }
  void install() {
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_TRUE(install_menu_pacing(nullptr));
  }
  void put_word(uint32_t rva, uint32_t value) { put_image_word(*executable_, rva, value); }
  uint32_t word_at(uint32_t rva) const { return read_game_word(executable_->base() + rva); }

  // Calls through the executable's slots, as the game does.
  void render_menu(uintptr_t mode = 7) {
    // The slot is read at each call, so this reaches the game's routine before installation and
    // the boundary after it.
    reinterpret_cast<GameMenuRender>(game_pointer(word_at(menu_slot_rva_)))(reinterpret_cast<void*>(mode));
  }
  uint32_t render_comic(uintptr_t mode = 9) {
    return reinterpret_cast<GameModeRender>(game_pointer(word_at(kTableSlotRva)))(reinterpret_cast<void*>(mode));
  }
  // One presented frame: its render, then the end of Present.
  uint8_t frame() {
    // An answer of 1 does not prove pacing: it also comes with no usable rate and on a thread that
    // is not the owner. The answer is 0 once a timer failure has turned the cap off.
    const uint8_t answer = pace_menu_render();
    // Without the end of Present the next render would still belong to this frame and would not
    // wait.
    end_menu_pacing_present();
    return answer;
  }
  uint64_t period() const { return menu_pacing_state_for_testing().period; }

  testing::FixLog log_;
  FixtureGameProcess process_;
  std::unique_ptr<MappedImage> executable_;
  std::unique_ptr<MappedImage> modules_;
  std::unique_ptr<MappedImage> modes_;
  uint32_t menu_slot_rva_ = 0;
};

TEST_F(MenuPacingTest, InstalledBoundariesHoldTheSlotsAndPaceBeforeTheGameRenders) {
  ASSERT_NO_FATAL_FAILURE(install());
  EXPECT_EQ(word_at(menu_slot_rva_), word_of(reinterpret_cast<const void*>(&menu_render_boundary)));
  EXPECT_EQ(word_at(kTableSlotRva), word_of(reinterpret_cast<const void*>(&comic_render_boundary)));
  EXPECT_EQ(log_.count(std::string("[INFO] ") + kComicInstalled), 1u) << log_.text();
  EXPECT_EQ(log_.count(std::string("[INFO] ") + kMenuInstalled), 1u);

  render_menu(7);
  ASSERT_EQ(g_events, std::vector<std::string>{"render_mode:7"});
  EXPECT_TRUE(menu_pacing_state_for_testing().deadline_set);  // paced before the game's render
  EXPECT_EQ(log_.count("MP2 menu render cap: refresh=60/1 Hz"), 1u);
  EXPECT_EQ(log_.count("[INFO] VORLA frame limiter: rate=60/1 Hz high_resolution_timer=1 ready=1"), 1u);
  g_events.clear();
  // With no comic page registered, the game's own answer comes back unchanged.
  EXPECT_EQ(render_comic(9), 77u);
  EXPECT_EQ(g_events, std::vector<std::string>{"mode_render:9"});

  // A second device on the same thread keeps the boundaries as they are.
  EXPECT_TRUE(install_menu_pacing(nullptr));
  EXPECT_EQ(log_.count("MP2 menu render boundary: installed"), 1u);
}

TEST_F(MenuPacingTest, TheComicBoundaryCarriesOneComicPageCallbackOnItsOwnerThread) {
  ASSERT_NO_FATAL_FAILURE(install());
  // Null is refused, the callback already held may be given again, and a different one is refused
  // while the first is held.
  EXPECT_FALSE(set_comic_render_callback(nullptr));
  EXPECT_TRUE(set_comic_render_callback(comic_page));
  EXPECT_TRUE(set_comic_render_callback(comic_page));
  EXPECT_FALSE(set_comic_render_callback(other_comic_page));
  // comic_page runs first, calls the routine it was handed and adds 1 to its 77.
  EXPECT_EQ(render_comic(9), 78u);
  EXPECT_EQ(g_events, (std::vector<std::string>{"comic_page", "mode_render:9"}));

  void* routine = nullptr;
  void* slot = nullptr;
  ASSERT_TRUE(current_menu_render_hook(&routine, &slot));
  EXPECT_EQ(routine, executable_->base() + kRoutineRva);
  EXPECT_EQ(slot, executable_->base() + kTableSlotRva);

  // Another thread: no hook, no registration, only the game's routine.
  end_menu_pacing_present();
  // Ending the frame first matters. Within a frame already paced, a render does not wait again
  // even on the owner thread, so an unchanged deadline would prove nothing about the other thread.
  const int64_t deadline = menu_pacing_state_for_testing().deadline;
  g_events.clear();
  std::thread([&] {
    void* other_routine = nullptr;
    EXPECT_FALSE(current_menu_render_hook(&other_routine, nullptr));
    EXPECT_FALSE(set_comic_render_callback(comic_page));
    EXPECT_EQ(render_comic(3), 77u);
  }).join();
  EXPECT_EQ(g_events, std::vector<std::string>{"mode_render:3"});
  EXPECT_EQ(menu_pacing_state_for_testing().deadline, deadline);  // not paced off the owner thread

  // A slot that no longer holds the boundary is no hook.
  put_word(kTableSlotRva, word_of(executable_->base() + kRoutineRva));
  EXPECT_FALSE(current_menu_render_hook(&routine, &slot));
}

TEST_F(MenuPacingTest, UnknownIdentitiesLeaveTheGameUnpaced) {
  struct Case {
    const char* name;
    bool known_executable;
    bool accept_digest;
  };
  const Case cases[] = {{"unknown executable", false, true}, {"basic modes digest", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fix's state outlives a case, so it has to go before the next one is arranged.
    forget_menu_pacing_for_testing();
    set_menu_executable_known_for_testing(c.known_executable);
    ASSERT_NO_FATAL_FAILURE(load(true, c.accept_digest));
    const size_t from = log_.size();
    EXPECT_FALSE(install_menu_pacing(nullptr));
    EXPECT_EQ(log_.count(kUnavailable, from), 1u);
    // Either unknown identity keeps both boundaries out, so both slots still hold the game's
    // addresses.
    EXPECT_EQ(word_at(menu_slot_rva_), word_of(reinterpret_cast<const void*>(&render_mode_stand_in)));
    EXPECT_EQ(word_at(kTableSlotRva), word_of(executable_->base() + kRoutineRva));
    EXPECT_FALSE(menu_pacing_state_for_testing().enabled);
    EXPECT_EQ(pace_menu_render(), 1);
    EXPECT_EQ(g_fake.creations, 0);
  }
}

TEST_F(MenuPacingTest, AMissingComicRoutineLeavesTheMenuBoundaryAlone) {
  ASSERT_NO_FATAL_FAILURE(load(false));
  EXPECT_TRUE(install_menu_pacing(nullptr));
  EXPECT_EQ(log_.count("MP2 comic render boundary: installed=0"), 1u);
  // The missing comic boundary is reported, but not at INFO level; the menu's line below still is.
  EXPECT_EQ(log_.count("[INFO] MP2 comic render boundary"), 0u);
  EXPECT_EQ(log_.count(std::string("[INFO] ") + kMenuInstalled), 1u);
  EXPECT_EQ(word_at(kTableSlotRva), word_of(executable_->base() + kRoutineRva));
  EXPECT_FALSE(current_menu_render_hook(nullptr, nullptr));
}

TEST_F(MenuPacingTest, PeriodFollowsTheMonitorsRate) {
  ASSERT_NO_FATAL_FAILURE(install());
  EXPECT_EQ(frame(), 1);
  // 10,000,000 / 60 is 166,666.67. Rounding up paces frames a little slower than the refresh
  // instead of a little faster.
  EXPECT_EQ(period(), 166'667u);  // ceil(10 MHz / 60)
  // The rate is read again a second later.
  g_fake.rate = {59940, 1000};
  // The rate was read at tick 5000. At 5999 the old period still holds although the monitor has
  // changed; at 6000 the rate is read again.
  g_fake.tick += 999;
  frame();
  EXPECT_EQ(period(), 166'667u);
  g_fake.tick += 1;
  // One second of counter time, to keep the counter in step with tick. It puts the frame far
  // behind its deadline, so this frame does not wait.
  g_fake.counter += 10'000'000;
  frame();
  EXPECT_EQ(period(), 166'834u);  // ceil(1000 × 10 MHz / 59940)
  // A changed rate makes a second timer and closes the first, so only one stays open.
  EXPECT_EQ(g_fake.creations, 2);
  EXPECT_EQ(g_fake.closes, 1);
  EXPECT_EQ(log_.count("MP2 menu render cap: refresh=59940/1000 Hz"), 1u);
}

TEST_F(MenuPacingTest, FramesWaitForTheirDeadlineAndALateFrameRestarts) {
  ASSERT_NO_FATAL_FAILURE(install());
  constexpr int64_t kPeriod = 166'667;
  // With the start at 1,000,000 the first deadline is 1,166,667.
  const int64_t start = g_fake.counter;
  frame();  // no deadline yet: no wait
  EXPECT_TRUE(g_fake.dues.empty());
  EXPECT_EQ(menu_pacing_state_for_testing().deadline, start + kPeriod);

  g_fake.counter += 1000;  // an early frame waits out the rest
  frame();
  // The counter stood at 1,001,000, so the due time is -165,667. The next deadline, 1,333,334, is
  // counted from the old deadline, so waits do not make the schedule drift.
  EXPECT_EQ(g_fake.dues, std::vector<int64_t>{-(kPeriod - 1000)});
  EXPECT_EQ(g_fake.counter, start + kPeriod);
  EXPECT_EQ(menu_pacing_state_for_testing().deadline, start + 2 * kPeriod);

  // The counter is 1,500,000, which is 166,666 past the deadline of 1,333,334. The schedule is
  // kept: the next deadline, 1,500,001, is only one tick ahead, so the following frame can make up
  // the lost time.
  g_fake.counter = start + 2 * kPeriod + kPeriod - 1;  // late by less than a period
  frame();
  EXPECT_EQ(g_fake.dues.size(), 1u);
  EXPECT_EQ(menu_pacing_state_for_testing().deadline, start + 3 * kPeriod);

  // The counter is 2,666,670, seven periods past the deadline. Adding one period at a time would
  // leave a run of deadlines already gone and a burst of frames without waits, so the next
  // deadline becomes 2,833,337, one period from now.
  g_fake.counter = start + 10 * kPeriod;  // far behind: a new schedule from now
  frame();
  EXPECT_EQ(g_fake.dues.size(), 1u);
  EXPECT_EQ(menu_pacing_state_for_testing().deadline, start + 11 * kPeriod);
}

TEST_F(MenuPacingTest, AFrameThroughBothBoundariesWaitsOnce) {
  ASSERT_NO_FATAL_FAILURE(install());
  // Sets the first deadline; without one the renders below would have nothing to wait for.
  frame();
  render_menu();
  // The menu boundary has already waited for this frame, so this render adds no second wait. After
  // the end of Present the same call does wait.
  render_comic();
  EXPECT_EQ(g_fake.dues.size(), 1u);
  end_menu_pacing_present();
  render_comic();
  EXPECT_EQ(g_fake.dues.size(), 2u);
}

TEST_F(MenuPacingTest, NoUsableRateLeavesMenusUnpacedWithOneLine) {
  ASSERT_NO_FATAL_FAILURE(install());
  // No rate at all, one that is too high and one with a zero denominator. The highest usable rate
  // lies close below the second: 1000/1 is accepted in the system timer test.
  for (const RefreshRate rate : {RefreshRate{0, 0}, RefreshRate{1001, 1}, RefreshRate{60, 0}}) {
    g_fake.rate = rate;
    EXPECT_EQ(frame(), 1);
    // A second later the rate is read again and is still unusable. Six such frames in the loop
    // give one line between them.
    g_fake.tick += 1000;
    EXPECT_EQ(frame(), 1);
    g_fake.tick += 1000;
  }
  EXPECT_EQ(log_.count(kNoRefresh), 1u);
  EXPECT_EQ(g_fake.creations, 0);
  EXPECT_FALSE(menu_pacing_state_for_testing().deadline_set);

  g_fake.rate = {60, 1};  // a usable rate again, then none: a new line
  frame();
  EXPECT_EQ(g_fake.creations, 1);
  g_fake.tick += 1000;
  // The usable rate in between ended the first spell, so this new loss is reported again.
  g_fake.rate = {0, 0};
  frame();
  EXPECT_EQ(log_.count(kNoRefresh), 2u);
}

TEST_F(MenuPacingTest, TimerFailuresTurnTheCapOffUntilTheNextBinding) {
  struct Case {
    const char* name;
    void (*arrange)();
    // Lines expected in the log. A null second line marks the case that is no failure, because a
    // plain timer is good enough.
    const char* lines[2];
  };
  const Case cases[] = {
      {"no timer", [] { g_fake.refused_timer_creations = 2; },
       {"[ERROR] [events=1 pattern_occurrences=1 suppressed=0] VORLA frame limiter: rate=60/1 Hz "
        "high_resolution_timer=0 ready=0",
        kConfigurationFailed}},
      {"only a plain timer", [] { g_fake.refused_timer_creations = 1; },
       {"[INFO] VORLA frame limiter: rate=60/1 Hz high_resolution_timer=0 ready=1", nullptr}},
      {"no counter frequency", [] { g_fake.frequency = 0; },
       {"VORLA frame limiter: rate=60/1 Hz high_resolution_timer=1 ready=0", kConfigurationFailed}},
      {"set refused", [] { g_fake.refuse_set = true; },
       {"VORLA frame limiter wait failed error=6", kWaitFailed}},
      {"wait timed out", [] { g_fake.wait_answer = WAIT_TIMEOUT; },
       {"VORLA frame limiter wait failed error=258", kWaitFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_menu_pacing_for_testing();
    g_fake = FakeSystem{};
    ASSERT_NO_FATAL_FAILURE(install());
    // Arranged after the installation and still effective, because the timer is created at the
    // first paced frame.
    c.arrange();
    const size_t from = log_.size();
    const bool fails = c.lines[1] != nullptr;
    // Compares addresses, not text. That works because the table holds a pointer to this same
    // array.
    const bool at_configuration = fails && c.lines[1] == kConfigurationFailed;
    // A failed set-up shows at once. A failed wait shows one frame later, because the first frame
    // has no deadline to wait for and still answers 1.
    EXPECT_EQ(frame(), at_configuration ? 0 : 1);
    // Ten ticks on is long before the deadline, so the next frame has to set the timer and wait on
    // it.
    g_fake.counter += 10;
    EXPECT_EQ(frame(), fails ? 0 : 1);
    EXPECT_EQ(frame(), fails ? 0 : 1);  // stays off
    for (const char* line : c.lines) {
      if (line) {
        EXPECT_EQ(log_.count(line, from), 1u) << log_.text().substr(from);
      }
    }
    EXPECT_EQ(menu_pacing_state_for_testing().disabled, fails);

    // The next binding turns it on again.
    g_fake = FakeSystem{};
    // Installing again is enough here; the state does not have to be forgotten first.
    ASSERT_TRUE(install_menu_pacing(nullptr));
    EXPECT_EQ(frame(), 1);
    EXPECT_FALSE(menu_pacing_state_for_testing().disabled);
  }
}

TEST_F(MenuPacingTest, ASecondDeviceOnAnotherThreadChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(install());
  frame();
  const MenuPacingSnapshot before = menu_pacing_state_for_testing();
  std::thread([] {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(install_menu_pacing(nullptr));
    EXPECT_EQ(pace_menu_render(), 1);  // not the owner: unpaced
    // Were this to take effect, the state read after the join would no longer be enabled.
    reset_menu_pacing();               // not the owner: nothing
  }).join();
  EXPECT_EQ(log_.count(kThreadRefused), 2u);  // thinned: the 1st, 2nd, 4th ...
  const MenuPacingSnapshot after = menu_pacing_state_for_testing();
  EXPECT_TRUE(after.enabled);
  EXPECT_EQ(after.deadline, before.deadline);

  // Released by its owner, the state binds to the next device's thread.
  reset_menu_pacing();
  EXPECT_FALSE(menu_pacing_state_for_testing().enabled);
  std::thread([] { EXPECT_TRUE(install_menu_pacing(nullptr)); }).join();
  EXPECT_TRUE(menu_pacing_state_for_testing().enabled);
  // The state is now bound to the thread that has just ended, so this thread is no longer the
  // owner: the call answers 1 and sets no deadline.
  EXPECT_EQ(pace_menu_render(), 1);
  EXPECT_FALSE(menu_pacing_state_for_testing().deadline_set);
}

// The system's high-resolution timer (or its plain one): created once and
// waited on when a frame comes early. The counter stays the test's.
int g_real_creations = 0;
int g_real_waits = 0;
PacingSystem real_timer_system() {
  // Keeps the fake counter, tick and rate; only the four timer calls are replaced below.
  PacingSystem system = kFake;
  system.create_timer = [](bool high_resolution) {
    const HANDLE timer = system_pacing_for_testing().create_timer(high_resolution);
    // Counts only timers that were really made, so falling back from the high-resolution timer to
    // the plain one still gives 1.
    if (timer) ++g_real_creations;
    return timer;
  };
  system.set_timer = [](HANDLE timer, int64_t due) {
    // Recorded because a real wait does not move the fake counter; the wait function below moves
    // it by this amount.
    g_fake.dues.push_back(due);
    return system_pacing_for_testing().set_timer(timer, due);
  };
  system.wait_timer = [](HANDLE timer, uint32_t timeout) {
    ++g_real_waits;
    const uint32_t answer = system_pacing_for_testing().wait_timer(timer, timeout);
    g_fake.counter += -g_fake.dues.back();
    return answer;
  };
  system.close_timer = system_pacing_for_testing().close_timer;
  return system;
}

TEST_F(MenuPacingTest, TheSystemTimerIsCreatedAndWaitedOn) {
  // Static because only its address is handed over, and TearDown runs after this body has ended.
  static const PacingSystem system = real_timer_system();
  set_pacing_system_for_testing(&system);
  // At 10 MHz that is 10,000 ticks. The first frame has no deadline, and the second follows at the
  // same counter value and waits the full period: one timer, one wait.
  g_fake.rate = {1000, 1};  // a period of 1 ms
  ASSERT_NO_FATAL_FAILURE(install());
  EXPECT_EQ(frame(), 1);
  EXPECT_EQ(frame(), 1);
  EXPECT_EQ(g_real_creations, 1);
  EXPECT_EQ(g_real_waits, 1);
  EXPECT_TRUE(menu_pacing_state_for_testing().has_timer);
  EXPECT_FALSE(menu_pacing_state_for_testing().disabled);
  EXPECT_EQ(log_.count("VORLA frame limiter wait failed"), 0u);
}

// A device created on `adapter` of `factory`; only those two questions answered.
class AdapterDevice final : public ForwardingDevice8<AdapterDevice, IDirect3DDevice8> {
 public:
  // The base is given no device of its own to forward to, so the overrides below are the questions
  // this object can answer.
  AdapterDevice(IDirect3D8* factory, UINT adapter) : ForwardingDevice8(nullptr), factory_(factory), adapter_(adapter) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // No counting: the object lives on the test's stack, so a Release must not delete it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* out) override {
    *out = {};
    out->AdapterOrdinal = adapter_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D8** out) override {
    // By the COM rule the caller receives a reference of its own and has to release it. The test
    // checks this by expecting the factory to end with one reference.
    factory_->AddRef();
    *out = factory_;
    return S_OK;
  }

 private:
  IDirect3D8* factory_;
  UINT adapter_;
};

TEST_F(MenuPacingTest, TheMonitorIsTheOneOfTheDevicesAdapter) {
  ASSERT_NO_FATAL_FAILURE(load());
  testing::FakeFactory factory;
  const auto second_monitor = reinterpret_cast<HMONITOR>(uintptr_t{0x10002});
  // The device reports adapter 1, so taking the first monitor by default would fail the check.
  factory.monitors = {reinterpret_cast<HMONITOR>(uintptr_t{0x10001}), second_monitor};
  AdapterDevice device(&factory, 1);
  ASSERT_TRUE(install_menu_pacing(&device));
  EXPECT_EQ(menu_pacing_state_for_testing().monitor, second_monitor);
  EXPECT_EQ(factory.references, 1u);  // the factory given back
  frame();
  char line[96];
  std::snprintf(line, sizeof line, "selected_monitor=%p producer_thread=%lu", static_cast<void*>(second_monitor),
                static_cast<unsigned long>(GetCurrentThreadId()));
  // The line names the monitor and the thread that installed and rendered, here the test's own,
  // and comes only once.
  EXPECT_EQ(log_.count(line), 1u) << log_.text();
}

}  // namespace
}  // namespace vorla::fixes
