// The input probe over a stand-in of the game's input module: a fixture DLL
// exporting the game's decorated names, holding a keyboard object whose
// device's state query is a function of this test. The objects keep the
// game's 32-bit layout (4-byte pointers), so everything they point to lies
// below 4 GiB.

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/diagnostics/diagnostics_testing.h"
#include "runtime/diagnostics/input_probe.h"
#include "runtime/diagnostics/input_probe_sampler.h"
#include "tests/diagnostics/diagnostics_test_support.h"
#include "tests/support/fixtures/game_modules.h"

namespace vorla {
namespace {

using testing::DiagnosticsSettings;
using testing::HeldKeys;
using testing::SharedDesktop;
using testing::TestWindow;

// LogLevel is left out, so the tests using this text rely on the default level letting the probe's
// information lines through.
constexpr char kProbeOn[] = "[Diagnostics]\r\nMode=Diagnostics\r\nInputProbe=1\r\n";
constexpr char kEnabledLine[] =
    "Input probe enabled: foreground game thread only; interval_ms=250 duration_ms=600000 "
    "key_bits=W,A,S,D,Space,Esc; no acquisition or buffered-event consumption";
constexpr int32_t kInputLost = static_cast<int32_t>(0x8007001Eu);

// Time in milliseconds as the probe sees it. It moves when a test moves it, so intervals of
// minutes are checked exactly and without waiting.
std::atomic<uint64_t> g_now{0};
uint64_t test_clock() { return g_now.load(); }

// The game's objects hold 4-byte words: the fixture's objects, functions and
// the stand-in module lie below 4 GiB.
uint32_t word(const void* address) {
  // An address that does not fit fails the test, but the function still returns the truncated
  // value, as EXPECT does not leave it.
  const auto value = reinterpret_cast<uintptr_t>(address);
  EXPECT_LE(value, UINT32_MAX) << "fixture address above 4 GiB";
  return static_cast<uint32_t>(value);
}
template <typename Function>
uint32_t function_word(Function* function) {
  return word(reinterpret_cast<const void*>(function));
}

// A device interface: its function table's tenth entry is the state query.
struct FakeDevice {
  // The table word has to stay the first member: a device pointer is followed to its first word to
  // find the function table.
  uint32_t table;
  uint8_t keys[kKeyStateBytes] = {};
  int32_t result = 0;
  int calls = 0;
  bool buffer_was_zeroed = true;
  DWORD last_size = 0;
};

// Stands in for the device's state query. It records how it was called, then answers with the keys
// and result the test has set in the device.
HRESULT STDMETHODCALLTYPE fake_get_device_state(void* self, DWORD size, void* state) {
  auto* device = static_cast<FakeDevice*>(self);
  ++device->calls;
  device->last_size = size;
  const auto* bytes = static_cast<const uint8_t*>(state);
  // The buffer is inspected before the copy below overwrites it. The flag is sticky: one nonzero
  // byte in one call keeps it false until the device is reset.
  for (DWORD i = 0; i < size; ++i) device->buffer_was_zeroed &= bytes[i] == 0;
  // Filled even on failure: a failed query's buffer must not be read.
  std::memcpy(state, device->keys, size < kKeyStateBytes ? size : kKeyStateBytes);
  return device->result;
}

// Fills the other table entries, so a query through a wrong index gets a failure code and leaves
// the fake's call count untouched.
HRESULT STDMETHODCALLTYPE unexpected_slot(void*) { return E_UNEXPECTED; }

// A torn-down device: its query faults inside the game's own code.
HRESULT STDMETHODCALLTYPE faulting_get_device_state(void*, DWORD, void*) {
  *static_cast<volatile int*>(nullptr) = 0;
  return S_OK;
}

// Addresses inside the loaded fixture module, valid while module_ holds it. The first three point
// to variables the tests write through; the last is the address of the table itself.
struct FixtureExports {
  void** keyboard_slot;
  uint8_t* active_flag;
  HWND* window_slot;
  const void* keyboard_table;
};

// Builds the game's input objects out of plain arrays and links them by 4-byte words: keyboard
// slot to keyboard, keyboard to device, device to table, table to function. A test calls
// start_scenario(), applies settings, loads the module, brings a window to the front, and then
// either runs whole probe frames or takes single samples directly.
class InputProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(window_.get(), nullptr);
    // The description borrows the text of digest_, which therefore must not change or go away
    // while the description is in use.
    description_ = {L"X_Inputmfc.dll",
                    digest_.c_str(),
                    "?s_pKeyboard@X_Input@@0PAVX_InputDeviceKeyboard@@A",
                    "?s_bApplicationActive@X_Input@@0_NA",
                    "?sm_hWnd@X_InputDevice@@1PAUHWND__@@A",
                    "??_7X_InputDeviceKeyboard@@6B@"};
    set_input_probe_clock_for_testing(&test_clock);
  }

  // Each case runs as a scenario that may be run again when the shared
  // desktop moved the foreground under it, so each starts from scratch.
  void start_scenario() {
    // The slots are variables of the module, so they have to be cleared before the module is
    // released on the next line.
    clear_exports();
    module_.reset();
    settings_.clear_log();
    // The whole table is filled first and the query entry set afterwards; the other order would
    // overwrite the query.
    for (auto& slot : device_table_) slot = function_word(&unexpected_slot);
    device_table_[kDeviceStateQuerySlot] = function_word(&fake_get_device_state);
    device_ = FakeDevice{};
    device_.table = word(device_table_.data());
    keyboard_.fill(0);
    set_input_probe_module_for_testing(&description_);
    forget_input_probe_for_testing();
    g_now = 1000000;
  }
  // Can be called repeatedly: once the optional is empty the slots are left alone, so the module
  // need not be loaded.
  void clear_exports() {
    if (exports_) {
      *exports_->keyboard_slot = nullptr;
      *exports_->window_slot = nullptr;
    }
    exports_.reset();
  }
  void probe_frame() {
    // Checking on both sides of the call catches a foreground change that came before it as well
    // as one that came during it; either makes the run a disturbed one.
    desktop_.check();
    run_input_probe();
    desktop_.check();
  }
  bool sample_now(const InputProbeExports& game, InputProbeSample& sample) {
    desktop_.check();
    const bool taken = take_input_probe_sample(game, sample);
    desktop_.check();
    return taken;
  }
  void TearDown() override {
    // The hooks were given the address of a member of this fixture, so they are reset before the
    // fixture is destroyed.
    clear_exports();
    forget_input_probe_for_testing();
    set_input_probe_module_for_testing(nullptr);
    set_input_probe_clock_for_testing(nullptr);
  }

  // Loads the fixture module and builds a complete keyboard in the game's
  // shape: table, device, cached state, and the window.
  void load_game_input() {
    module_.emplace(testing::fixture_game_file("X_Inputmfc.dll"));
    ASSERT_NE(module_->handle(), nullptr);
    const auto resolve = [&](const char* name) {
      return reinterpret_cast<void*>(GetProcAddress(module_->handle(), name));
    };
    // The names come from the description, so the fixture module is resolved by the same names the
    // probe is told to look for.
    exports_ = FixtureExports{static_cast<void**>(resolve(description_.keyboard_export)),
                              static_cast<uint8_t*>(resolve(description_.active_export)),
                              static_cast<HWND*>(resolve(description_.window_export)),
                              resolve(description_.keyboard_table_export)};
    ASSERT_NE(exports_->keyboard_slot, nullptr);
    ASSERT_NE(exports_->active_flag, nullptr);
    ASSERT_NE(exports_->window_slot, nullptr);
    ASSERT_NE(exports_->keyboard_table, nullptr);
    set_keyboard_table(exports_->keyboard_table);
    set_keyboard_device(&device_);
    *exports_->keyboard_slot = keyboard_.data();
    *exports_->window_slot = window_.get();
    *exports_->active_flag = 1;
  }
  // The keyboard's first word is its table pointer. It is copied in bytewise because the keyboard
  // is a plain byte array with no promise of alignment.
  void set_keyboard_table(const void* table) {
    const uint32_t value = word(table);
    std::memcpy(keyboard_.data(), &value, sizeof value);
  }
  void set_keyboard_device(const void* device) {
    const uint32_t value = word(device);
    std::memcpy(keyboard_.data() + kKeyboardDeviceOffset, &value, sizeof value);
  }
  // Indexed by the same key codes as the device state, for example 0x1E for A, but counted from
  // the offset of the cached state inside the keyboard.
  uint8_t& cached_key(uint8_t code) { return keyboard_[kKeyboardCachedStateOffset + code]; }

  // Hands over the slots' addresses, not their contents, so a copy made earlier still sees what a
  // test writes to the slots later.
  InputProbeExports sampler_exports() const {
    return {exports_->keyboard_slot, exports_->active_flag, exports_->window_slot,
            exports_->keyboard_table};
  }

  // The sample numbers of the probe's sample lines, in order.
  std::vector<unsigned> logged_samples() const {
    // Parsed back from the log text, so the numbers show which samples were written, while
    // device_.calls shows how many were taken.
    const std::string log = settings_.log();
    static const std::regex line(R"(Input probe: sample=(\d+) )");
    std::vector<unsigned> numbers;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
      numbers.push_back(static_cast<unsigned>(std::stoul((*it)[1].str())));
    return numbers;
  }

  DiagnosticsSettings settings_;
  TestWindow window_{L"game input", 200, 150};
  // Computed from the fixture file itself, so the probe's hash check accepts the module; one test
  // swaps in another digest to have it refused.
  std::string digest_ = testing::fixture_file_digest("X_Inputmfc.dll");
  InputProbeModuleDescription description_{};
  std::array<uint32_t, 12> device_table_{};
  FakeDevice device_{};
  // Just long enough to end with the last byte of the cached key state.
  std::array<uint8_t, kKeyboardCachedStateOffset + kKeyStateBytes> keyboard_{};
  std::optional<testing::LoadedFixture> module_;
  std::optional<FixtureExports> exports_;
  SharedDesktop desktop_;
};

// Faults are added from the last check towards the first and mostly left in place. A later step
// that still reported an older reason would show that the checks run in another order.
TEST_F(InputProbeTest, ReasonsAreTestedInOrder) {
  desktop_.run([&] {
    start_scenario();
    ASSERT_TRUE(settings_.apply(kProbeOn));
    load_game_input();
    ASSERT_TRUE(desktop_.bring_to_front(window_.get()));
    InputProbeSample sample;
    const InputProbeExports game = sampler_exports();
    ASSERT_TRUE(sample_now(game, sample));
    EXPECT_EQ(sample.reason, nullptr);

    // Each step breaks one more thing; the earliest broken thing names the reason.
    TestWindow other(L"other", 200, 150);
    ASSERT_NE(other.get(), nullptr);
    set_keyboard_device(nullptr);
    ASSERT_FALSE(sample_now(game, sample));
    EXPECT_STREQ(sample.reason, "keyboard device absent");
    // Any readable address other than the exported table will do here. The device is still absent,
    // so the new reason shows that the table is checked first.
    set_keyboard_table(&sample);
    ASSERT_FALSE(sample_now(game, sample));
    EXPECT_STREQ(sample.reason, "keyboard vtable mismatch");

    // A window of another thread, in front.
    std::mutex mutex;
    std::condition_variable changed;
    HWND foreign = nullptr;
    bool done = false;
    // The window has to be created on this second thread to belong to it, and the same thread must
    // keep pumping messages for as long as the window is being brought to the front.
    std::thread owner([&] {
      TestWindow window(L"other thread", 200, 150);
      {
        const std::lock_guard<std::mutex> lock(mutex);
        foreign = window.get();
      }
      changed.notify_all();
      std::unique_lock<std::mutex> lock(mutex);
      while (!done) {
        // The lock is released while messages are pumped, so the test thread can get in to set
        // done.
        lock.unlock();
        testing::pump_messages();
        Sleep(1);
        lock.lock();
      }
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return foreign != nullptr; });
    }
    // Results are kept in locals until the thread is joined. A failing ASSERT here would return
    // from the scenario with the thread still joinable, and destroying it in that state terminates
    // the process.
    const bool foreign_in_front = desktop_.bring_to_front(foreign);
    *exports_->window_slot = foreign;
    const bool taken_foreign = sample_now(game, sample);
    const std::string foreign_reason = sample.reason != nullptr ? sample.reason : "";
    {
      const std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    owner.join();
    ASSERT_TRUE(foreign_in_front);
    EXPECT_FALSE(taken_foreign);
    EXPECT_EQ(foreign_reason, "presentation thread differs from game input thread");

    *exports_->window_slot = window_.get();
    // The slot names a window of this thread again, so the thread reason no longer applies; the
    // table and device are still broken, yet the foreground is reported.
    ASSERT_TRUE(desktop_.bring_to_front(other.get()));
    ASSERT_FALSE(sample_now(game, sample));
    EXPECT_STREQ(sample.reason, "game input window not foreground");
    *exports_->window_slot = nullptr;
    ASSERT_FALSE(sample_now(game, sample));
    EXPECT_STREQ(sample.reason, "game input not constructed");
    *exports_->window_slot = window_.get();
    *exports_->keyboard_slot = nullptr;
    ASSERT_FALSE(sample_now(game, sample));
    EXPECT_STREQ(sample.reason, "game input not constructed");
    // The one call comes from the first sample, before anything was broken.
    EXPECT_EQ(device_.calls, 1) << "only the complete keyboard was queried";
  });
}

// Each source is given different keys, so a mix-up between them would show in the masks: W and
// Space from Windows give 0x11, A from the cache 0x02, D and Esc from the device 0x28.
TEST_F(InputProbeTest, MasksComeFromWindowsTheGameCacheAndTheDevice) {
  desktop_.run([&] {
    start_scenario();
    ASSERT_TRUE(settings_.apply(kProbeOn));
    load_game_input();
    ASSERT_TRUE(desktop_.bring_to_front(window_.get()));
    HeldKeys keys;
    keys.press('W');
    keys.press(VK_SPACE);
    cached_key(0x1E) = 0x80;  // A
    cached_key(0x1F) = 0x7F;  // S: high bit clear, not down
    device_.keys[0x20] = 0x80;  // D
    device_.keys[0x01] = 0xFF;  // Esc
    *exports_->active_flag = 0;

    InputProbeSample sample;
    ASSERT_TRUE(sample_now(sampler_exports(), sample));
    EXPECT_EQ(sample.windows_bits, (1u << 0) | (1u << 4));
    EXPECT_EQ(sample.cached_bits, 1u << 1);
    EXPECT_EQ(sample.device_bits, (1u << 3) | (1u << 5));
    EXPECT_EQ(sample.result, 0);
    // An inactive application is recorded in the sample and does not prevent it from being taken.
    EXPECT_EQ(sample.active, 0);
    EXPECT_EQ(sample.device, &device_);
    EXPECT_EQ(sample.method, reinterpret_cast<const void*>(&fake_get_device_state));
    EXPECT_EQ(device_.last_size, kKeyStateBytes);
    EXPECT_TRUE(device_.buffer_was_zeroed);

    // A failed query is still a sample, with its result and no device keys.
    device_.result = kInputLost;
    ASSERT_TRUE(sample_now(sampler_exports(), sample));
    EXPECT_EQ(sample.result, kInputLost);
    // The fake has filled the buffer with D and Esc again, so zero bits show that the buffer of a
    // failed query was ignored.
    EXPECT_EQ(sample.device_bits, 0u);
    EXPECT_EQ(sample.cached_bits, 1u << 1);
    keys.release('W');
    keys.release(VK_SPACE);
    ASSERT_TRUE(sample_now(sampler_exports(), sample));
    EXPECT_EQ(sample.windows_bits, 0u);
  });
}

// A device that faults still yields a sample with the fault result and no reason, which sets it
// apart from the conditions the probe waits on.
TEST_F(InputProbeTest, ADeviceThatCannotBeCalledGivesTheFaultResult) {
  desktop_.run([&] {
    start_scenario();
    ASSERT_TRUE(settings_.apply(kProbeOn));
    load_game_input();
    ASSERT_TRUE(desktop_.bring_to_front(window_.get()));
    // Memory reserved but never committed: reading it would fault.
    void* reserved = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(reserved, nullptr);
    // Readable data but not executable, so the table entry looks like a valid address until it is
    // called.
    static const uint8_t not_code[16] = {};
    struct Case {
      const char* name;
      std::function<void()> break_device;
    };
    // This device can be read itself; it is the table it points to that cannot.
    FakeDevice unreadable_table{};
    unreadable_table.table = word(reserved);
    const Case cases[] = {
        {"state query in data memory",
         [&] { device_table_[kDeviceStateQuerySlot] = word(not_code); }},
        {"state query null", [&] { device_table_[kDeviceStateQuerySlot] = 0; }},
        {"state query faults",
         [&] {
           device_table_[kDeviceStateQuerySlot] = function_word(&faulting_get_device_state);
         }},
        {"table unreadable", [&] { set_keyboard_device(&unreadable_table); }},
        {"device unreadable", [&] { set_keyboard_device(reserved); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.break_device();
      InputProbeSample sample;
      EXPECT_TRUE(sample_now(sampler_exports(), sample));
      EXPECT_EQ(sample.result, kDeviceQueryFaultResult);
      EXPECT_EQ(sample.reason, nullptr);
      // Both the table entry and the device pointer are put back, whichever the case changed, so
      // that the next case breaks one thing alone.
      device_table_[kDeviceStateQuerySlot] = function_word(&fake_get_device_state);
      set_keyboard_device(&device_);
    }
    // A keyboard object that cannot be read at all faults the same way.
    *exports_->keyboard_slot = reserved;
    InputProbeSample sample;
    EXPECT_TRUE(sample_now(sampler_exports(), sample));
    EXPECT_EQ(sample.result, kDeviceQueryFaultResult);
    // None of the broken paths reached the counting fake, and the faulting query does not count
    // itself.
    EXPECT_EQ(device_.calls, 0);
    *exports_->keyboard_slot = keyboard_.data();
    // Released after the slot points back to the real keyboard, so it is not left holding a freed
    // address.
    VirtualFree(reserved, 0, MEM_RELEASE);
  });
}

TEST_F(InputProbeTest, LogsTheFirstSampleEveryChangeAndEvery40thThenEndsAfterTenMinutes) {
  desktop_.run([&] {
    start_scenario();
    ASSERT_TRUE(settings_.apply(kProbeOn));
    ASSERT_TRUE(desktop_.bring_to_front(window_.get()));
    probe_frame();
    EXPECT_EQ(settings_.count("Input probe"), 0u) << "waits for the module, quietly";
    load_game_input();
    // The ten minutes at the end of this test are measured from here, the time of the first
    // sample.
    const uint64_t start = g_now;
    probe_frame();
    EXPECT_EQ(settings_.count(kEnabledLine), 1u) << settings_.log();
    EXPECT_EQ(device_.calls, 1);
    // Frames closer than 250 ms take no sample.
    g_now += 249;
    probe_frame();
    EXPECT_EQ(device_.calls, 1);
    // 249 + 1 makes exactly 250 ms since the first sample, which is enough: the interval is
    // inclusive.
    g_now += 1;
    probe_frame();
    EXPECT_EQ(device_.calls, 2);
    // Two samples so far and 78 more make 80, so the unchanged state is logged at 40 and 80 and
    // nowhere else after the first.
    for (int frame = 0; frame < 78; ++frame) {
      g_now += 250;
      probe_frame();
    }
    ASSERT_EQ(device_.calls, 80);
    EXPECT_EQ(logged_samples(), (std::vector<unsigned>{1, 40, 80}));
    const std::string first_line =
        "Input probe: sample=1 active=1 GetDeviceState=0x00000000 windows=0x0 cached=0x0 "
        "device=0x0 interface=";
    EXPECT_EQ(settings_.count(first_line), 1u) << settings_.log();

    // A change is logged when it appears and when it goes.
    cached_key(0x39) = 0x80;
    // Samples 81 to 83 all carry the cached Space bit; 81 differs from its predecessor and is
    // logged, 82 and 83 repeat it and are not.
    for (int frame = 0; frame < 3; ++frame) {
      g_now += 250;
      probe_frame();
    }
    // Two fields change between samples 83 and 84, and they share one log line.
    cached_key(0x39) = 0;
    device_.result = kInputLost;
    g_now += 250;
    probe_frame();
    EXPECT_EQ(logged_samples(), (std::vector<unsigned>{1, 40, 80, 81, 84}));
    EXPECT_EQ(settings_.count("sample=81 active=1 GetDeviceState=0x00000000 windows=0x0 "
                              "cached=0x10 device=0x0"),
              1u);
    EXPECT_EQ(settings_.count("sample=84 active=1 GetDeviceState=0x8007001e windows=0x0 "
                              "cached=0x0 device=0x0"),
              1u)
        << settings_.log();

    // Ten minutes after the start the probe ends, whatever the sampling did.
    g_now = start + kInputProbeDurationMs - 1;
    // One millisecond before the end the probe still samples: this frame takes number 85, which
    // the closing line then counts.
    probe_frame();
    EXPECT_EQ(settings_.count("Input probe finished"), 0u);
    g_now = start + kInputProbeDurationMs;
    // The frame that reaches the limit writes the closing line and takes no sample of its own, so
    // the total stays at 85.
    probe_frame();
    EXPECT_EQ(settings_.count("Input probe finished: samples=85"), 1u) << settings_.log();
    const int calls = device_.calls;
    const std::string ended = settings_.log();
    for (int frame = 0; frame < 3; ++frame) {
      g_now += 250;
      probe_frame();
    }
    // Once finished, the probe neither queries the device nor writes to the log, although full
    // intervals keep passing.
    EXPECT_EQ(device_.calls, calls);
    EXPECT_EQ(settings_.log(), ended);
  });
}

TEST_F(InputProbeTest, WaitingIsLoggedWithItsReasonAtMostEveryTenSeconds) {
  desktop_.run([&] {
    start_scenario();
    ASSERT_TRUE(settings_.apply(kProbeOn));
    load_game_input();
    TestWindow other(L"other", 200, 150);
    ASSERT_TRUE(desktop_.bring_to_front(other.get()));
    const std::string waiting = "Input probe waiting: reason=game input window not foreground";
    probe_frame();
    EXPECT_EQ(settings_.count(waiting), 1u) << settings_.log();
    // 39 frames of 250 ms reach 9,750 ms, still inside the ten seconds, so the first line remains
    // the only one.
    for (int frame = 0; frame < 39; ++frame) {
      g_now += 250;
      probe_frame();
    }
    EXPECT_EQ(settings_.count(waiting), 1u);
    g_now += 250;  // 10,000 ms after the first line
    probe_frame();
    EXPECT_EQ(settings_.count(waiting), 2u);
    ASSERT_TRUE(desktop_.bring_to_front(window_.get()));
    g_now += 250;
    probe_frame();
    // The 41 waiting frames used up no sample numbers: the first sample taken is number 1.
    EXPECT_EQ(logged_samples(), std::vector<unsigned>{1});
  });
}

TEST_F(InputProbeTest, AForeignModuleOrAMissingExportRefusesTheProbeOnce) {
  desktop_.run([&] {
    start_scenario();
    // A null digest or window export means that the case keeps the fixture's own value, so each
    // case spoils one part of the description.
    const struct {
      const char* name;
      const char* digest;
      const char* window_export;
      const char* line;
    } cases[] = {
        {"foreign digest", "196dd65447d6614c7ede82fb6f4bf902712df1dbfe15df2589d99247dd69c27c",
         nullptr, "Input probe refused: unsupported game input module hash"},
        {"missing export", nullptr, "?sm_hWnd@X_InputDevice@@1PAUHWND__@@B",
         "Input probe refused: required game exports absent"},
    };
    ASSERT_TRUE(settings_.apply(kProbeOn));
    load_game_input();
    ASSERT_TRUE(desktop_.bring_to_front(window_.get()));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      settings_.clear_log();
      InputProbeModuleDescription changed = description_;
      if (c.digest != nullptr) changed.digest = c.digest;
      if (c.window_export != nullptr) changed.window_export = c.window_export;
      set_input_probe_module_for_testing(&changed);
      // The refusal lasts for the rest of the probe's run, so its state has to be forgotten before
      // the next case can be judged.
      forget_input_probe_for_testing();
      for (int frame = 0; frame < 3; ++frame) {
        probe_frame();
        g_now += 250;
      }
      EXPECT_EQ(settings_.count(c.line), 1u) << settings_.log();
      // Counting the common prefix shows that the refusal is the probe's sole line: it was not
      // enabled first, and three frames did not repeat it.
      EXPECT_EQ(settings_.count("Input probe"), 1u) << settings_.log();
      EXPECT_EQ(device_.calls, 0);
    }
    // The loop's last changed copy is gone by now, so the hook is set back to the fixture's
    // description.
    set_input_probe_module_for_testing(&description_);
  });
}

// The probe needs three things at once: an open gate, its own switch, and a log level that lets
// information through. InputProbe=1 does not open the gate by itself, but another diagnostic
// switch such as ScriptTrace does when the mode is missing.
TEST_F(InputProbeTest, TheGateTheSwitchAndTheLogLevelKeepTheProbeOff) {
  desktop_.run([&] {
    start_scenario();
    const struct {
      const char* name;
      const char* ini;
      bool runs;
    } cases[] = {
        {"Mode None", "[Diagnostics]\r\nMode=None\r\nInputProbe=1\r\n", false},
        {"only the switch", "[Diagnostics]\r\nInputProbe=1\r\n", false},
        {"switch off", "[Diagnostics]\r\nMode=Diagnostics\r\nInputProbe=0\r\n", false},
        {"errors only", "[Diagnostics]\r\nMode=Diagnostics\r\nInputProbe=1\r\nLogLevel=1\r\n",
         false},
        {"nothing logged", "[Diagnostics]\r\nMode=Diagnostics\r\nInputProbe=1\r\nLogLevel=0\r\n",
         false},
        {"older switch opens the gate", "[Diagnostics]\r\nScriptTrace=1\r\nInputProbe=1\r\n", true},
        {"information", kProbeOn, true},
    };
    load_game_input();
    ASSERT_TRUE(desktop_.bring_to_front(window_.get()));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      settings_.clear_log();
      ASSERT_TRUE(settings_.apply(c.ini));
      // apply() makes the gate decide again, and this call resets the probe; both are needed, or a
      // case would inherit the outcome of the one before.
      forget_input_probe_for_testing();
      device_.calls = 0;
      for (int frame = 0; frame < 3; ++frame) {
        probe_frame();
        g_now += 250;
      }
      // Three frames 250 ms apart give three samples when the probe runs; when it is off the
      // device is not touched at all.
      EXPECT_EQ(device_.calls, c.runs ? 3 : 0);
      EXPECT_EQ(settings_.count(kEnabledLine), c.runs ? 1u : 0u);
      // Two lines are the enabling line and sample 1. Samples 2 and 3 are taken but unchanged, so
      // they are not logged.
      EXPECT_EQ(settings_.count("Input probe"), c.runs ? 2u : 0u) << settings_.log();
    }
  });
}

}  // namespace
}  // namespace vorla
