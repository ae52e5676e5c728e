// The raw mouse on fixture game modules: an input module (its exports, the
// class table whose slot 3 is the update, the button record routines at
// their offsets), the basic modes module, the executable with its imports,
// the two slider setter bodies and the comic update routine, an i686-shaped
// mouse instance below 4 GiB and a real test window in front. The game's
// members are x86-64 stand-ins recording every call; raw packets are fed
// through the packet read seam, registrations and subclasses are real.

#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fixes/game_keyboard.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/input_module.h"
#include "runtime/fixes/raw_mouse.h"
#include "runtime/fixes/raw_mouse_exports.h"
#include "runtime/fixes/raw_mouse_testing.h"
#include "tests/fixes/fix_log.h"
#include "tests/fixes/game_words.h"
#include "tests/support/desktop.h"
#include "tests/support/fixtures/fixture_game_process.h"
#include "tests/support/low_memory.h"
#include "tests/support/test_window.h"

namespace vorla::fixes {
namespace {

using testing::FixtureGameProcess;
using testing::FixtureImport;
using testing::LowMemory;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;
using testing::TestWindow;

// load_input and load_modes have these accepted for their modules. Leaving the input module's out
// is enough to make the whole fix refuse.
constexpr char kInputDigest[] = "196dd65447d6614c7ede82fb6f4bf902712df1dbfe15df2589d99247dd69c27c";
constexpr char kBasicDigest[] = "7812180685d6cc1821b94c71739226ecd461052e2c204e46b824b486bdaf6895";
// The names the game's modules export, as the fix looks them up.
using namespace raw_mouse_exports;
using input_module::kApplicationActiveExport;
using input_module::kWindowExport;

// These are beginnings of lines as well as whole lines: kInstalled stops before the DPI, and
// kVerified stops before the slider storage flag, so that a test can append the 1 or 0 it expects.
constexpr char kRefused[] = "Raw mouse refused: module/import/slider validation failed; native mouse retained";
constexpr char kInstalled[] = "Raw mouse installed: dpi=";
constexpr char kVerified[] = "Mouse imports verified: native relative getters=3 setters=2 slider_storage=";

// The input module's data page.
constexpr uint32_t kInstanceSlot = 0x1000, kActive = 0x1010, kWindowSlot = 0x1020, kClassTable = 0x1100;
// The executable: code, writable data and read-only data sections.
constexpr uint32_t kCode = 0x2000, kSetterX = 0x2000, kSetterY = 0x2040, kComic = 0x2100;
// The slider storages lie in the writable section, as the fix demands when the axes are locked.
// The Build flags move X out of it or make both the same.
constexpr uint32_t kData = 0x3000, kStorageX = 0x3000, kStorageY = 0x3004;
// kComicSlot holds the address of the comic routine. This word, not an import, is what the fix
// swaps to get hold of the comic mode's update.
constexpr uint32_t kReadOnly = 0x4000, kComicSlot = 0x4010;
// The instance and the objects around it, in the test's low memory.
constexpr uint32_t kRecords = 0x200, kDevice = 0x300, kDeviceTable = 0x340, kMenu = 0x400, kComicMode = 0x500,
                   kMenuCursor = 0x800, kComicCursor = 0xC00;

struct Call {
  std::string what;
  uint32_t a;  // an object word or record index
  uint32_t b;  // pressed, time
  float value;
  bool operator==(const Call&) const = default;
};
// Calls are kept in order, and several tests compare the whole list, so an additional call fails
// them just as a missing one does.
std::vector<Call> g_calls;
// Five button records of 15 bytes each, inside the instance's memory. Null between tests.
uint8_t* g_records = nullptr;
// Counted apart from g_calls, so the five record updates of each mouse update do not turn up in
// the tests that compare the complete call list.
uint32_t g_record_updates = 0;
// The seams read this tick and the message time below afresh on every call, so a test moves time
// by assigning to them.
uint64_t g_tick = 80'000;
uint32_t g_message_time = 2000;
float g_dt = 0.02f;
// When set, the device's release also removes the process's mouse registration, as it must before
// the fix can register its own.
bool g_device_release_frees_mouse = false;
bool g_overlay_keyboard = false;
bool g_overlay_mouse = false;
MouseVector g_during_mode{-1, -1};  // what the no-invert getter answered inside a mode update
// The packets fed so far. A packet's place in here, counted from one, is the handle that its
// window message carries.
std::vector<RAWINPUT> g_packets;

void update_stand_in(void* mouse, float delta) { g_calls.push_back({"update", word_of(mouse), 0, delta}); }
// The answers 11 and 22, and 33 and 44 in the next getter, occur nowhere else, so a test can tell
// from the value alone whether the game's getter or a hook answered.
MouseVector* relative_stand_in(const void* mouse, MouseVector* result) {
  g_calls.push_back({"relative", word_of(mouse), 0, 0});
  *result = {11, 22};
  return result;
}
MouseVector* no_invert_stand_in(const void* mouse, MouseVector* result) {
  g_calls.push_back({"no invert", word_of(mouse), 0, 0});
  *result = {33, 44};
  return result;
}
// Stores the value where the instance keeps its X sensitivity, so a later update sees it. The
// field lies at the odd offset 0x53, hence the copy by bytes.
void set_x_stand_in(void* mouse, float value) {
  g_calls.push_back({"set x", word_of(mouse), 0, value});
  std::memcpy(static_cast<uint8_t*>(mouse) + 0x53, &value, 4);
}
void set_y_stand_in(void* mouse, float value) {
  g_calls.push_back({"set y", word_of(mouse), 0, value});
  std::memcpy(static_cast<uint8_t*>(mouse) + 0x57, &value, 4);
}
void* get_mouse_stand_in() { return &g_calls; }
float get_x_stand_in(const void*) { return 1.0f; }
float get_y_stand_in(const void*) { return 2.0f; }
void slot1_stand_in(void* mouse) { g_calls.push_back({"slot 1", word_of(mouse), 0, 0}); }
void slot2_stand_in(void* mouse) { g_calls.push_back({"slot 2", word_of(mouse), 0, 0}); }
void record_update_stand_in(void*, float) { ++g_record_updates; }
// Turns the record's address back into a button number: the record 60 bytes in is 60 / 15 = 4. The
// time goes into the float field, which holds the small times used here exactly.
void transition_stand_in(void* record, uint8_t pressed, uint32_t time) {
  g_calls.push_back({"transition", static_cast<uint32_t>((static_cast<uint8_t*>(record) - g_records) / 15),
                     pressed, static_cast<float>(time)});
}
long device_release_stand_in(void* device) {
  g_calls.push_back({"device release", word_of(device), 0, 0});
  if (g_device_release_frees_mouse) {
    // Usage page 1 with usage 2 is the mouse. A removal has to be given a null window, otherwise
    // Windows refuses it.
    const RAWINPUTDEVICE removal{1, 2, RIDEV_REMOVE, nullptr};
    RegisterRawInputDevices(&removal, 1, sizeof removal);
  }
  return 0;
}
// A mode's update asks the no-invert getter, as the game's cursor code does.
void mode_update(const char* what, void* mode, float delta) {
  g_calls.push_back({what, word_of(mode), 0, delta});
  // The records lie at a fixed distance inside the instance, so its address is found by stepping
  // back. Without records the hook is asked about instance zero.
  const uint32_t instance = g_records ? word_of(g_records - kRecords) : 0;
  MouseVector answer{};
  // Asking from within the update is the point: the hook answers with the way to the desktop
  // cursor only while a mode's update runs, and with the raw motion otherwise.
  mouse_relative_noinvert_hook(game_pointer(instance), &answer);
  g_during_mode = answer;
}
void menu_update_stand_in(void* mode, float delta) { mode_update("menu update", mode, delta); }
void comic_update_stand_in(void* mode, float delta) { mode_update("comic update", mode, delta); }
void base_update_stand_in(void*, float) {}
// Only the address matters: relative_time_stand_in checks that the fix hands on exactly what the
// time update getter returned.
uint8_t g_time_update[4];
const void* time_update_stand_in(const void*) { return g_time_update; }
float relative_time_stand_in(const void* time_update) {
  EXPECT_EQ(time_update, g_time_update);
  return g_dt;
}
bool overlay_keyboard_stand_in() { return g_overlay_keyboard; }
bool overlay_mouse_stand_in() { return g_overlay_mouse; }

uint32_t raw_input_data_stand_in(void* handle, void* buffer, uint32_t* size) {
  // The handle is an index counted from one, so zero, as in a message without a packet, is always
  // unreadable and takes the failing path.
  const auto index = reinterpret_cast<uintptr_t>(handle);
  if (index == 0 || index > g_packets.size() || *size < sizeof(RAWINPUT)) {
    *size = sizeof(RAWINPUT);
    // ERROR_INVALID_HANDLE is 6, the number the rejection line is expected to show.
    SetLastError(ERROR_INVALID_HANDLE);
    return UINT32_MAX;
  }
  std::memcpy(buffer, &g_packets[index - 1], sizeof(RAWINPUT));
  return sizeof(RAWINPUT);
}

void* address(auto function) { return reinterpret_cast<void*>(function); }

void append_word(std::vector<uint8_t>& bytes, uint32_t word) {
  // Lowest byte first, as x86 stores an address: 0x00403000 becomes 00 30 40 00.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
}

// The options' slider setter: calls through the three slots and stores the
// slider's float.
std::vector<uint8_t> setter_body(uint32_t get_mouse_slot, uint32_t set_slot, uint32_t get_slot, uint32_t storage) {
  // The body gets the mouse through ESI, calls the setter, gets the mouse again, calls the getter
  // and pops the float into storage. It is compared by the fix and not run. It takes 42 bytes, so
  // it fits the 64 between kSetterX and kSetterY.
  std::vector<uint8_t> bytes{0x8B, 0x44, 0x24, 0x04, 0x56, 0x8B, 0x35};
  append_word(bytes, get_mouse_slot);
  bytes.insert(bytes.end(), {0x50, 0xFF, 0xD6, 0x8B, 0xC8, 0xFF, 0x15});
  append_word(bytes, set_slot);
  bytes.insert(bytes.end(), {0xFF, 0xD6, 0x8B, 0xC8, 0xFF, 0x15});
  append_word(bytes, get_slot);
  bytes.insert(bytes.end(), {0xD9, 0x1D});
  append_word(bytes, storage);
  bytes.insert(bytes.end(), {0x5E, 0xC2, 0x04, 0x00});
  return bytes;
}

// Overwrites in place and does not grow the vector, so the offset plus the length has to stay
// within the routine.
void put_bytes(std::vector<uint8_t>& routine, uint32_t at, std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), routine.begin() + at);
}
void put_word(std::vector<uint8_t>& routine, uint32_t at, uint32_t word) {
  for (int i = 0; i < 4; ++i) routine[at + i] = static_cast<uint8_t>(word >> (8 * i));
}

// The comic mode's update routine, 1314 bytes, with the calls through the
// four slots.
std::vector<uint8_t> comic_routine(uint32_t mode_update_slot, uint32_t time_update_slot, uint32_t relative_time_slot,
                                   uint32_t no_invert_slot) {
  // Everything between the known pieces is filled with NOPs. Each FF 15 is an indirect call whose
  // slot address follows two bytes later, for instance the call at 1096 with its word at 1098. The
  // last stores go to 0x1A0 and 0x1A4, where the tests place the cursor's position.
  std::vector<uint8_t> routine(1314, 0x90);
  put_bytes(routine, 0, {0x8B, 0x44, 0x24, 0x04, 0x83, 0xEC, 0x34, 0x53, 0x55, 0x56, 0x57, 0x50, 0x8B, 0xF1, 0xFF, 0x15});
  put_word(routine, 16, mode_update_slot);
  put_bytes(routine, 1058, {0x8B, 0x86, 0x07, 0x01, 0x00, 0x00});
  put_bytes(routine, 1096, {0xFF, 0x15});
  put_word(routine, 1098, time_update_slot);
  put_bytes(routine, 1104, {0xFF, 0x15});
  put_word(routine, 1106, relative_time_slot);
  put_bytes(routine, 1129, {0xFF, 0x15});
  put_word(routine, 1131, no_invert_slot);
  put_bytes(routine, 1170, {0x68, 0x00, 0x00, 0xC8, 0x43});
  put_bytes(routine, 1301, {0x89, 0x82, 0xA0, 0x01, 0x00, 0x00, 0x89, 0x8A, 0xA4, 0x01, 0x00, 0x00});
  return routine;
}

// x86-64 absolute jump (jmp [rip+0]; the target), for the record routines
// at their fixed offsets of the input module.
std::vector<uint8_t> jump_to(void* target) {
  std::vector<uint8_t> bytes{0xFF, 0x25, 0, 0, 0, 0};
  const auto value = reinterpret_cast<uint64_t>(target);
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

float float_at(const uint8_t* at) {
  float value;
  // Copied, because the instance's floats lie at odd offsets such as 0x53 and 0x5B.
  std::memcpy(&value, at, 4);
  return value;
}
void put_float(uint8_t* at, float value) { std::memcpy(at, &value, 4); }

// Whether this rectangle is the cursor clip in force.
bool clip_is(const RECT& rect) {
  RECT clip{};
  // False as well when the clip cannot be read. Both rectangles are in screen coordinates.
  return GetClipCursor(&clip) && EqualRect(&clip, &rect);
}
RECT screen_client(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  // A rectangle is two points, so mapping two of them moves both corners. The null target means
  // the screen, which is what ClipCursor works in.
  MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2);
  return client;
}

// How the executable's fixture differs from the game's.
struct Build {
  // A default Build passes every check. Each flag spoils a single one, so a test's outcome can be
  // traced to that flag.
  bool input_digest = true;
  bool second_setter_x = false;   // the X setter body twice
  bool storage_outside = false;   // X stores into the read-only data
  // Both setters then store into kStorageX, although each body is valid by itself.
  bool equal_storages = false;
  bool comic = true;              // the comic routine present
  bool comic_time_import = true;  // the executable imports getTimeUpdate
};

// Public: the case tables arrange the fixture through it.
class RawMouseTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The fix keeps its state for the process. Forgetting comes first, and every forget in these
    // tests is followed by seams() again, so a test that restarts the fix has to keep the pair.
    forget_raw_mouse_for_testing();
    seams();
    g_calls.clear();
    g_record_updates = 0;
    g_tick = 80'000;
    g_message_time = 2000;
    g_dt = 0.02f;
    g_device_release_frees_mouse = false;
    g_overlay_keyboard = g_overlay_mouse = false;
    g_during_mode = {-1, -1};
    g_packets.clear();
    log_.write_settings("[Input]\r\nRawMouse=1\r\n");
    ASSERT_TRUE(objects_.ok());
    // The tests rely on zeroed memory: motion, position and button states that write_instance does
    // not set are expected to start at 0.
    std::memset(objects_.data(), 0, objects_.size());
    instance_ = objects_.data();
    g_records = instance_ + kRecords;
    ASSERT_TRUE(window_.get());
    // The cursor clip belongs to the whole desktop, so one left from an earlier test would upset
    // the comparisons.
    ClipCursor(nullptr);
  }
  void TearDown() override {
    // Runs while the window, the modules and the instance still exist, since the members are
    // destroyed only after TearDown.
    forget_raw_mouse_for_testing();
    ClipCursor(nullptr);
    g_records = nullptr;
  }
  static void seams() {
    set_raw_mouse_seams_for_testing({[] { return g_tick; }, [] { return g_message_time; },
                                     raw_input_data_stand_in, comic_update_stand_in});
  }

  void load(const Build& build = {}) {
    // The instance is written last, because its first word is the address of the class table
    // inside the input module's image.
    load_input(build.input_digest);
    load_modes();
    load_executable(build);
    write_instance();
  }
  void load_input(bool digest) {
    PeImageBuilder builder(PeFormat::Native, 0x4000);
    input_ = std::make_unique<MappedImage>(builder.bytes(), address(&update_stand_in));
    ASSERT_TRUE(input_->ok());
    DWORD previous = 0;
    // The fixture writes the table, the instance slot and the flags straight into this page, so it
    // has to be writable first.
    ASSERT_TRUE(VirtualProtect(input_->base() + 0x1000, 0x1000, PAGE_READWRITE, &previous));
    // The two record routines are not exports: the fix finds them by offset, so real code that can
    // be called has to stand at 0x2F30 and 0x3000.
    input_->write(0x2F30, jump_to(address(&transition_stand_in)));
    input_->write(0x3000, jump_to(address(&record_update_stand_in)));
    const ModuleHandle module = process_.add_module(L"X_Inputmfc.dll", *input_);
    if (digest) process_.accept_digest(module, kInputDigest);
    const std::pair<const char*, void*> exports[] = {
        {kInstanceExport, input_data(kInstanceSlot)}, {kWindowExport, input_data(kWindowSlot)},
        {kApplicationActiveExport, input_data(kActive)}, {kClassTableExport, input_data(kClassTable)},
        {kUpdateExport, address(&update_stand_in)},   {kRelativeExport, address(&relative_stand_in)},
        {kNoInvertExport, address(&no_invert_stand_in)}, {kSetXExport, address(&set_x_stand_in)},
        {kSetYExport, address(&set_y_stand_in)},      {kGetMouseExport, address(&get_mouse_stand_in)},
        {kGetXExport, address(&get_x_stand_in)},      {kGetYExport, address(&get_y_stand_in)}};
    for (const auto& [name, at] : exports) process_.add_export(module, name, at);
    // Slot 0 holds a value that is no function, which lets a test see that this entry is carried
    // over unchanged. Slot 3 must be the exported update or the fix refuses.
    write_game_word(input_data(kClassTable), 0x7000);
    write_game_word(input_data(kClassTable + 4), word_of(address(&slot1_stand_in)));
    write_game_word(input_data(kClassTable + 8), word_of(address(&slot2_stand_in)));
    write_game_word(input_data(kClassTable + 12), word_of(address(&update_stand_in)));
    // The export is the address of a pointer, not the instance itself, so a test can put another
    // instance there later.
    write_game_word(input_data(kInstanceSlot), word_of(instance_));
    set_window(window_.get());
    *input_data(kActive) = 1;
  }
  void load_modes() {
    PeImageBuilder builder(PeFormat::Native, 0x3000);
    builder.add_import("X_Inputmfc.dll", {{kNoInvertExport, 1, reinterpret_cast<uintptr_t>(&no_invert_stand_in)}});
    basic_ = std::make_unique<MappedImage>(builder.bytes(), address(&update_stand_in));
    ASSERT_TRUE(basic_->ok());
    // Kept because the fix swaps this slot too: the menu code in this module asks the getter
    // through its own import and not through the executable's.
    basic_no_invert_rva_ = builder.import_slot_rva(0, 0);
    const ModuleHandle basic = process_.add_module(L"X_BasicModesMFC.dll", *basic_);
    process_.accept_digest(basic, kBasicDigest);
    process_.add_export(basic, kMenuUpdateExport, address(&menu_update_stand_in));
    // These two modules are only looked up for exports, so bare memory with a name is enough.
    const ModuleHandle modes = process_.add_module(L"X_ModesMFC.dll", modes_.data(), 0x1000);
    process_.add_export(modes, kTimeUpdateExport, address(&time_update_stand_in));
    process_.add_export(modes, kModeUpdateExport, address(&base_update_stand_in));
    const ModuleHandle helpers = process_.add_module(L"X_HelpersMFC.dll", helpers_.data(), 0x1000);
    process_.add_export(helpers, kRelativeTimeExport, address(&relative_time_stand_in));
  }
  void load_executable(const Build& build) {
    PeImageBuilder builder(PeFormat::Native, 0x5000);
    // The section flags count: .data is readable and writable, .rdata only readable, and the
    // storage_outside build depends on that difference.
    builder.add_section(".text", kCode, 0x1000, 0x60000020)
        .add_section(".data", kData, 0x1000, 0xC0000040)
        .add_section(".rdata", kReadOnly, 0x1000, 0x40000040);
    const auto bound = [](auto function) { return reinterpret_cast<uintptr_t>(function); };
    // The order fixes the numbers in input_slots_: 0 and 1 are the getters, 2 and 3 the setters,
    // and 4 to 6 are only used to recognise the slider code.
    builder.add_import("X_Inputmfc.dll", {{kRelativeExport, 1, bound(&relative_stand_in)},
                                          {kNoInvertExport, 2, bound(&no_invert_stand_in)},
                                          {kSetXExport, 3, bound(&set_x_stand_in)},
                                          {kSetYExport, 4, bound(&set_y_stand_in)},
                                          {kGetMouseExport, 5, bound(&get_mouse_stand_in)},
                                          {kGetXExport, 6, bound(&get_x_stand_in)},
                                          {kGetYExport, 7, bound(&get_y_stand_in)}});
    builder.add_import("X_BasicModesMFC.dll", {{kMenuUpdateExport, 1, bound(&menu_update_stand_in)}});
    std::vector<FixtureImport> modes{{kModeUpdateExport, 2, bound(&base_update_stand_in)}};
    // Added behind the mode update, so that one stays at index 0 whether or not the time import is
    // present.
    if (build.comic_time_import) modes.push_back({kTimeUpdateExport, 1, bound(&time_update_stand_in)});
    builder.add_import("X_ModesMFC.dll", modes);
    builder.add_import("X_HelpersMFC.dll", {{kRelativeTimeExport, 1, bound(&relative_time_stand_in)}});
    const std::vector<uint8_t> bytes = builder.bytes();
    for (uint32_t i = 0; i < 7; ++i) input_slots_[i] = builder.import_slot_rva(0, i);
    menu_slot_ = builder.import_slot_rva(1, 0);
    exe_ = std::make_unique<MappedImage>(bytes, address(&update_stand_in));
    ASSERT_TRUE(exe_->ok());
    DWORD previous = 0;
    ASSERT_TRUE(VirtualProtect(exe_->base() + kData, 0x1000, PAGE_READWRITE, &previous));
    // The setters contain absolute addresses, so they can be composed only now that the image has
    // its base.
    const uint32_t get_mouse = exe_word(input_slots_[4]);
    const uint32_t storage_x = exe_word(build.storage_outside ? kReadOnly : kStorageX);
    const uint32_t storage_y = exe_word(build.equal_storages ? kStorageX : kStorageY);
    exe_->write(kSetterX, setter_body(get_mouse, exe_word(input_slots_[2]), exe_word(input_slots_[5]), storage_x));
    exe_->write(kSetterY, setter_body(get_mouse, exe_word(input_slots_[3]), exe_word(input_slots_[6]), storage_y));
    // A second match leaves it open which setter belongs to the X slider, so the fix must not
    // choose one.
    if (build.second_setter_x)
      exe_->write(kCode + 0x80, setter_body(get_mouse, exe_word(input_slots_[2]), exe_word(input_slots_[5]), storage_x));
    if (build.comic) {
      // Without the import there is no slot to name, and the routine gets a zero in its place.
      const uint32_t time_slot = build.comic_time_import ? exe_word(builder.import_slot_rva(2, 1)) : 0;
      exe_->write(kComic, comic_routine(exe_word(builder.import_slot_rva(2, 0)), time_slot,
                                        exe_word(builder.import_slot_rva(3, 0)), exe_word(input_slots_[1])));
      // The routine alone is not enough: the fix also needs this read-only word pointing to it,
      // since that is the word it replaces.
      put_image_word(*exe_, kComicSlot, exe_word(kComic));
    }
    // Makes this module the program the fix runs in, whose imports it goes through.
    process_.set_process_image(process_.add_module(L"maxpayne2.exe", *exe_));
  }
  void write_instance() {
    // The offsets are the ones the fix reads: the device at 5, the number of buttons at 0x2D, the
    // records at 0x49, the sensitivities at 0x53 and 0x57 and the wheel position at 0x7B.
    write_game_word(instance_, word_of(input_data(kClassTable)));
    write_game_word(instance_ + 5, word_of(instance_ + kDevice));
    write_game_word(instance_ + 0x2D, 5);
    write_game_word(instance_ + 0x49, word_of(g_records));
    put_float(instance_ + 0x53, 0.5f);
    put_float(instance_ + 0x57, 0.25f);
    put_float(instance_ + 0x87, 1.0f);
    put_float(instance_ + 0x7B, 3.0f);
    write_game_word(instance_ + kDevice, word_of(instance_ + kDeviceTable));
    // Byte 32 of a table of 4-byte words is slot 8, through which the fix makes the game's device
    // let go of the mouse.
    write_game_word(instance_ + kDeviceTable + 32, word_of(address(&device_release_stand_in)));
    // The menu and comic modes hold their cursor at different offsets, 189 and 263, and the
    // cursors are separate objects.
    write_game_word(instance_ + kMenu + 189, word_of(instance_ + kMenuCursor));
    write_game_word(instance_ + kComicMode + 263, word_of(instance_ + kComicCursor));
  }

  uint8_t* input_data(uint32_t rva) const { return input_->base() + rva; }
  uint32_t exe_word(uint32_t rva) const { return word_of(exe_->base() + rva); }
  uint32_t exe_slot(uint32_t rva) const { return read_game_word(exe_->base() + rva); }
  void set_window(HWND window) {
    // Window handles carry only 32 significant bits even in a 64-bit program, so nothing is lost
    // here.
    write_game_word(input_data(kWindowSlot), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)));
  }
  void attach(const Build& build = {}) {
    ASSERT_NO_FATAL_FAILURE(load(build));
    // The window has to be in front for the mouse to be taken, so attachment would not come about
    // behind another window.
    ASSERT_TRUE(testing::bring_to_front(window_.get()));
    const size_t from = log_.size();
    ensure_raw_mouse();
    ASSERT_EQ(log_.count(kInstalled, from), 1u) << log_.text().substr(from);
    // Attaching calls the device release and, with locked axes, a setter. Clearing the list lets a
    // test compare only what it causes itself.
    g_calls.clear();
  }
  // Read anew each time: attaching replaces the instance's first word with the address of the
  // fix's own table, while the game's table stays as it was.
  const uint8_t* instance_table() const { return static_cast<const uint8_t*>(game_pointer(read_game_word(instance_))); }
  // The game's calls through the instance's table.
  void table_call(uint32_t slot) {
    reinterpret_cast<GameMouseSlot>(game_pointer(read_game_word(instance_table() + 4 * slot)))(instance_);
  }
  void game_update(float delta = 0.016f) {
    reinterpret_cast<GameMouseUpdate>(game_pointer(read_game_word(instance_table() + 12)))(instance_, delta);
  }
  // The executable's calls through its import slots.
  MouseVector getter(uint32_t slot_rva, const void* mouse) const {
    // Starts at -1, so an answer that was never written does not pass for zero motion.
    MouseVector answer{-1, -1};
    reinterpret_cast<GameMouseRelative>(game_pointer(exe_slot(slot_rva)))(mouse, &answer);
    return answer;
  }
  MouseVector relative(const void* mouse) const { return getter(input_slots_[0], mouse); }
  MouseVector no_invert(const void* mouse) const { return getter(input_slots_[1], mouse); }
  void set_sensitivity(bool x, float value) {
    reinterpret_cast<GameMouseSetter>(game_pointer(exe_slot(input_slots_[x ? 2 : 3])))(instance_, value);
  }
  void menu(float delta = 0.016f) {
    reinterpret_cast<GameModeUpdate>(game_pointer(exe_slot(menu_slot_)))(instance_ + kMenu, delta);
  }
  void packet(USHORT flags, USHORT buttons, SHORT wheel, LONG x, LONG y, HWND window = nullptr) {
    RAWINPUT input{};
    input.header.dwType = RIM_TYPEMOUSE;
    input.header.dwSize = sizeof input;
    input.data.mouse.usFlags = flags;
    input.data.mouse.usButtonFlags = buttons;
    // The wheel field is unsigned although its value has a sign. The cast keeps the bits, so -120
    // can be read back as -120.
    input.data.mouse.usButtonData = static_cast<USHORT>(wheel);
    input.data.mouse.lLastX = x;
    input.data.mouse.lLastY = y;
    g_packets.push_back(input);
    // SendMessage returns only after the window has handled the message, so the packet is fully
    // counted when this helper returns. The packet must be stored first, since the handle is its
    // number.
    SendMessageW(window ? window : window_.get(), WM_INPUT, RIM_INPUT, static_cast<LPARAM>(g_packets.size()));
  }
  std::vector<Call> calls(const std::string& what) const {
    std::vector<Call> found;
    for (const Call& call : g_calls)
      if (call.what == what) found.push_back(call);
    return found;
  }
  float storage(uint32_t rva) const { return float_at(exe_->base() + rva); }

  testing::FixLog log_;
  FixtureGameProcess process_;
  std::unique_ptr<MappedImage> input_;
  std::unique_ptr<MappedImage> basic_;
  std::unique_ptr<MappedImage> exe_;
  LowMemory modes_{0x1000};
  LowMemory helpers_{0x1000};
  LowMemory objects_{0x2000};
  uint8_t* instance_ = nullptr;
  uint32_t basic_no_invert_rva_ = 0;
  uint32_t input_slots_[7]{};  // relative, no invert, set x, set y, get mouse, get x, get y
  uint32_t menu_slot_ = 0;
  // Declared last and therefore destroyed first, while the images and the instance its messages
  // may lead to still exist.
  TestWindow window_{L"mouse", 128, 48};
};

TEST_F(RawMouseTest, WaitsForTheModulesAndIsOffByDefault) {
  ensure_raw_mouse();  // no game module loaded yet: tried again
  EXPECT_EQ(log_.count("Raw mouse"), 0u);
  ASSERT_NO_FATAL_FAILURE(attach());

  forget_raw_mouse_for_testing();
  seams();
  // Other mouse settings alone do not switch the fix on; without the RawMouse key it stays off.
  log_.write_settings("[Input]\r\nMouseDPI=1600\r\n");
  ASSERT_NO_FATAL_FAILURE(load());
  const size_t from = log_.size();
  ensure_raw_mouse();
  EXPECT_EQ(exe_slot(input_slots_[0]), word_of(address(&relative_stand_in)));
  EXPECT_EQ(read_game_word(instance_), word_of(input_data(kClassTable)));
  // The shortened word matches both "Mouse" and "mouse", so this rules out any line about it.
  EXPECT_EQ(log_.count("ouse", from), 0u);
}

TEST_F(RawMouseTest, VerificationSwapsEveryHookAndAttachmentWritesTheTable) {
  // Verification swaps the import slots and the comic slot in the modules; attachment then gives
  // this one instance a new table. The test checks both results in that order.
  ASSERT_NO_FATAL_FAILURE(attach());
  EXPECT_EQ(log_.count(std::string(kVerified) + "1 executable_rvas=0 menu_source=WindowsDesktop menu_update=1 "
                                                "comic_update=1"),
            1u)
      << log_.text();
  EXPECT_EQ(exe_slot(input_slots_[0]), word_of(address(&mouse_relative_hook)));
  EXPECT_EQ(exe_slot(input_slots_[1]), word_of(address(&mouse_relative_noinvert_hook)));
  EXPECT_EQ(read_game_word(basic_->base() + basic_no_invert_rva_), word_of(address(&mouse_relative_noinvert_hook)));
  EXPECT_EQ(exe_slot(input_slots_[2]), word_of(address(&sensitivity_x_hook)));
  EXPECT_EQ(exe_slot(input_slots_[3]), word_of(address(&sensitivity_y_hook)));
  EXPECT_EQ(exe_slot(menu_slot_), word_of(address(&menu_update_hook)));
  EXPECT_EQ(exe_slot(kComicSlot), word_of(address(&comic_update_hook)));
  EXPECT_EQ(exe_slot(input_slots_[4]), word_of(address(&get_mouse_stand_in))) << "only looked up";
  // The first entry comes from the game's table; only slots 1 to 3 are replaced.
  EXPECT_EQ(read_game_word(instance_table()), 0x7000u);
  EXPECT_EQ(read_game_word(instance_table() + 4), word_of(address(&mouse_release_hook)));
  EXPECT_EQ(read_game_word(instance_table() + 8), word_of(address(&mouse_take_hook)));
  EXPECT_EQ(read_game_word(instance_table() + 12), word_of(address(&raw_mouse_update)));
  EXPECT_EQ(log_.count("Raw mouse installed: dpi=800 sensitivity_percent=100 lock_axes=1 "
                       "native_mouse_update_bypassed=1 smoothing=0 fractional_motion=1"),
            1u);
  EXPECT_TRUE(mouse_input_accepted());
  ensure_raw_mouse();  // the same instance and window: nothing more
  EXPECT_EQ(log_.count(kInstalled), 1u);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(RawMouseTest, SliderStoragesAreRequiredOnlyWithAxisLocking) {
  struct Case {
    const char* name;
    Build build;
  };
  const Case cases[] = {
      {"setter body twice", {.second_setter_x = true}},
      {"storage outside writable data", {.storage_outside = true}},
      {"equal storages", {.equal_storages = true}},
  };
  for (const Case& c : cases) {
    // Each broken build is tried both ways: with locking it refuses the whole fix, and without it
    // the storages are not needed and the rest installs.
    for (const bool lock : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (lock ? " locked" : " unlocked"));
      forget_raw_mouse_for_testing();
      seams();
      log_.write_settings(std::string("[Input]\r\nRawMouse=1\r\nLockMouseAxes=") + (lock ? "1" : "0") + "\r\n");
      ASSERT_NO_FATAL_FAILURE(load(c.build));
      ASSERT_TRUE(testing::bring_to_front(window_.get()));
      const size_t from = log_.size();
      ensure_raw_mouse();
      // The second call shows that the refusal is remembered and not logged again.
      ensure_raw_mouse();
      if (lock) {
        EXPECT_EQ(log_.count(kRefused, from), 1u) << log_.text().substr(from);
        EXPECT_EQ(exe_slot(input_slots_[0]), word_of(address(&relative_stand_in)));
        EXPECT_EQ(read_game_word(instance_), word_of(input_data(kClassTable)));
      } else {
        // The trailing space closes the flag, so "0 " says that no slider storage was found and
        // that this was accepted.
        EXPECT_EQ(log_.count(std::string(kVerified) + "0 ", from), 1u) << log_.text().substr(from);
        EXPECT_EQ(log_.count(kInstalled, from), 1u);
      }
    }
  }
}

TEST_F(RawMouseTest, WithoutTheComicRoutineTheRestInstalls) {
  struct Case {
    const char* name;
    Build build;
    const char* presence;
  };
  // The presence list tells the cases apart: with the routine gone all four imports are there,
  // while the build without the time import shows a zero in the second place. Either way only the
  // comic cursor is lost.
  const Case cases[] = {
      {"routine absent", {.comic = false}, "[1 1 1 1]"},
      {"time import absent", {.comic_time_import = false}, "[1 0 1 1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_raw_mouse_for_testing();
    seams();
    const size_t from = log_.size();
    ASSERT_NO_FATAL_FAILURE(load(c.build));
    ASSERT_TRUE(testing::bring_to_front(window_.get()));
    ensure_raw_mouse();
    EXPECT_EQ(log_.count(std::string("Desktop comic cursor unavailable: import_presence=") + c.presence +
                             " update signature/vtable validation failed; menu and raw aiming retained",
                         from),
              1u)
        << log_.text().substr(from);
    EXPECT_EQ(log_.count("comic_update=0", from), 1u);
    EXPECT_EQ(log_.count(kInstalled, from), 1u);
    EXPECT_EQ(exe_slot(input_slots_[0]), word_of(address(&mouse_relative_hook)));
  }
}

TEST_F(RawMouseTest, AnyVerificationFailureSwapsNone) {
  struct Case {
    const char* name;
    Build build;
    // Applied after loading and before the first attempt. Null where the Build flag alone does the
    // damage.
    void (*arrange)(RawMouseTest&);
  };
  // The fourth protection call is refused instead of the first, so work has already been done by
  // then. The checks below still expect the game's own words in the slots, which a half finished
  // swap would not leave.
  const Case cases[] = {
      {"input module digest", {.input_digest = false}, nullptr},
      {"basic modes import rebound", {},
       [](RawMouseTest& t) { put_image_word(*t.basic_, t.basic_no_invert_rva_, 0x1234); }},
      {"class slot 3 not the update", {},
       [](RawMouseTest& t) { write_game_word(t.input_data(kClassTable + 12), 0x1234); }},
      {"a slot's protection refused", {}, [](RawMouseTest& t) { t.process_.refuse_protection_calls({4}); }},
      {"module pin refused", {}, [](RawMouseTest& t) { t.process_.refuse_pins(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_raw_mouse_for_testing();
    seams();
    ASSERT_NO_FATAL_FAILURE(load(c.build));
    if (c.arrange) c.arrange(*this);
    const size_t from = log_.size();
    ensure_raw_mouse();
    ensure_raw_mouse();
    // process_ serves all cases, so the refusal is lifted before the next one loads.
    process_.refuse_pins(false);
    EXPECT_EQ(log_.count(kRefused, from), 1u) << log_.text().substr(from);
    EXPECT_EQ(log_.count("Raw mouse", from), 1u);
    EXPECT_EQ(exe_slot(input_slots_[0]), word_of(address(&relative_stand_in)));
    EXPECT_EQ(exe_slot(menu_slot_), word_of(address(&menu_update_stand_in)));
    // The comic slot must again hold the address of the game's routine.
    EXPECT_EQ(exe_slot(kComicSlot), exe_word(kComic));
  }
}

TEST_F(RawMouseTest, AnInaccessibleInstanceRefuses) {
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_TRUE(testing::bring_to_front(window_.get()));
  void* reserved = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);  // reading it faults
  ASSERT_NE(reserved, nullptr);
  write_game_word(input_data(kInstanceSlot), word_of(reserved));
  ensure_raw_mouse();
  write_game_word(input_data(kInstanceSlot), word_of(instance_));
  ensure_raw_mouse();  // refused for good
  EXPECT_EQ(log_.count("Raw mouse installation refused: inaccessible native state"), 1u) << log_.text();
  EXPECT_EQ(log_.count(kInstalled), 0u);
  VirtualFree(reserved, 0, MEM_RELEASE);
}

TEST_F(RawMouseTest, TheGamesDeviceGivesUpTheMouseBeforeTheRegistrationQuery) {
  TestWindow other(L"other", 16, 16);
  // Usage page 1 and usage 2 name the mouse, registered here for another window as the game's
  // device would have left it.
  const RAWINPUTDEVICE theirs{1, 2, 0, other.get()};
  ASSERT_TRUE(RegisterRawInputDevices(&theirs, 1, sizeof theirs));
  g_device_release_frees_mouse = true;
  ASSERT_NO_FATAL_FAILURE(attach());
  EXPECT_EQ(log_.count("existing mouse registration"), 0u);
}

TEST_F(RawMouseTest, AnExistingMouseRegistrationRefusesBeforeAnySubclass) {
  TestWindow other(L"other", 16, 16);
  const RAWINPUTDEVICE theirs{1, 2, 0, other.get()};
  ASSERT_TRUE(RegisterRawInputDevices(&theirs, 1, sizeof theirs));
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_TRUE(testing::bring_to_front(window_.get()));
  ensure_raw_mouse();
  char line[160];
  std::snprintf(line, sizeof line, "Raw mouse refused: existing mouse registration target=%p flags=0",
                static_cast<void*>(other.get()));
  EXPECT_EQ(log_.count(line), 1u) << log_.text();
  // The device was asked to let go once, but here that did not free the mouse, so the registration
  // found afterwards is someone else's and is left alone.
  EXPECT_EQ(calls("device release").size(), 1u);
  EXPECT_EQ(read_game_word(instance_), word_of(input_data(kClassTable)));
  // Raw input registrations belong to the process. Left in place, this one would make the next
  // test's attachment refuse.
  const RAWINPUTDEVICE removal{1, 2, RIDEV_REMOVE, nullptr};
  RegisterRawInputDevices(&removal, 1, sizeof removal);
}

TEST_F(RawMouseTest, AttachingClipsLocksTheAxesAndDestroyingDetaches) {
  // A window of its own, because the test destroys it halfway through and needs window_ for the
  // second attachment.
  auto window = std::make_unique<TestWindow>(L"mouse 2", 64, 48);
  ASSERT_NO_FATAL_FAILURE(load());
  set_window(window->get());
  ASSERT_TRUE(testing::bring_to_front(window->get()));
  // Patterns in the records and the state bytes make visible exactly which bytes attachment
  // clears.
  std::memset(g_records, 0x5A, 5 * 15);
  std::memset(instance_ + 0x15, 0x80, 8);
  ensure_raw_mouse();
  ASSERT_EQ(log_.count(kInstalled), 1u) << log_.text();
  EXPECT_EQ(g_records[0], 0);
  EXPECT_EQ(g_records[4 * 15 + 13], 0);
  // Of each 15-byte record the first 14 are cleared and the last is kept.
  EXPECT_EQ(g_records[4 * 15 + 14], 0x5A);
  EXPECT_EQ(instance_[0x15 + 7], 0);
  // The previous wheel position is set to the current one, so attaching does not look like a turn
  // of the wheel.
  EXPECT_EQ(float_at(instance_ + 0x7F), 3.0f);
  EXPECT_TRUE(clip_is(screen_client(window->get())));
  // X is the leading axis at attachment: Y goes from 0.25 to X's 0.5, and both storages follow.
  EXPECT_EQ(calls("set y"), (std::vector<Call>{{"set y", word_of(instance_), 0, 0.5f}}));
  EXPECT_EQ(storage(kStorageX), 0.5f);
  EXPECT_EQ(storage(kStorageY), 0.5f);

  // Moving the X slider later sets Y and both storages; Y alone does too.
  g_calls.clear();
  set_sensitivity(true, 0.75f);
  EXPECT_EQ(g_calls, (std::vector<Call>{{"set x", word_of(instance_), 0, 0.75f},
                                        {"set y", word_of(instance_), 0, 0.75f}}));
  EXPECT_EQ(storage(kStorageY), 0.75f);
  EXPECT_EQ(log_.count("Mouse axes synchronized: source=X sensitivity=0.750000"), 1u);
  g_calls.clear();
  set_sensitivity(false, NAN);  // not synchronized
  // The game's own setter still gets the value, but NaN is not copied to the other axis or to the
  // storages.
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(storage(kStorageX), 0.75f);

  packet(0, 0, 0, 1, 1, window->get());
  const RAWINPUTDEVICE keyboard{1, 6, 0, window_.get()};  // not ours: stays
  ASSERT_TRUE(RegisterRawInputDevices(&keyboard, 1, sizeof keyboard));
  window.reset();
  // No update has run, so there are no frames, and the single packet shows that the window's
  // messages did arrive.
  EXPECT_EQ(log_.count("Raw mouse detached: frames=0 packets=1"), 1u) << log_.text();
  RAWINPUTDEVICE devices[8];
  UINT room = 8;
  // Only the mouse registration may go. The keyboard's, made for another window, must be the one
  // that remains.
  ASSERT_EQ(GetRegisteredRawInputDevices(devices, &room, sizeof(RAWINPUTDEVICE)), 1u) << "our registration removed";
  EXPECT_EQ(devices[0].usUsage, 6);
  // Removed by the test itself, since registrations outlive the window and the fixture.
  const RAWINPUTDEVICE keyboard_removal{1, 6, RIDEV_REMOVE, nullptr};
  RegisterRawInputDevices(&keyboard_removal, 1, sizeof keyboard_removal);
  EXPECT_FALSE(mouse_input_accepted());
  // The instance is still ours, but detached: the game's update runs.
  game_update(0.5f);
  EXPECT_EQ(calls("update"), (std::vector<Call>{{"update", word_of(instance_), 0, 0.5f}}));

  // The next window is attached at the next Present.
  ASSERT_TRUE(testing::bring_to_front(window_.get()));
  set_window(window_.get());
  ensure_raw_mouse();
  EXPECT_EQ(log_.count(kInstalled), 2u) << log_.text();
}

TEST_F(RawMouseTest, SlidersFollowEachOtherOnlyForTheAttachedInstanceWithLocking) {
  struct Case {
    const char* name;
    bool lock;
    uint32_t instance_offset;
    // How many setter calls one move of the Y slider causes: the game's own, plus one for the
    // other axis when it follows.
    size_t calls;
  };
  const Case cases[] = {
      {"locked, attached instance", true, 0, 2},
      {"unlocked", false, 0, 1},
      {"another instance", true, 0x100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_raw_mouse_for_testing();
    seams();
    log_.write_settings(std::string("[Input]\r\nRawMouse=1\r\nLockMouseAxes=") + (c.lock ? "1" : "0") + "\r\n");
    ASSERT_NO_FATAL_FAILURE(attach());
    // Attaching with locked axes has already written this storage, so it is zeroed to show whether
    // the slider call writes it.
    put_float(exe_->base() + kStorageX, 0);
    const size_t from = log_.size();
    reinterpret_cast<GameMouseSetter>(game_pointer(exe_slot(input_slots_[3])))(instance_ + c.instance_offset, 0.125f);
    ASSERT_EQ(g_calls.size(), c.calls);
    EXPECT_EQ(g_calls[0], (Call{"set y", word_of(instance_ + c.instance_offset), 0, 0.125f}));
    if (c.calls == 2) {
      EXPECT_EQ(g_calls[1], (Call{"set x", word_of(instance_), 0, 0.125f}));
    }
    EXPECT_EQ(storage(kStorageX), c.calls == 2 ? 0.125f : 0.0f);
    EXPECT_EQ(log_.count("Mouse axes synchronized: source=Y sensitivity=0.125000", from), c.calls == 2 ? 1u : 0u);
  }
}

TEST_F(RawMouseTest, ANewWindowTakesOverTheRegistration) {
  ASSERT_NO_FATAL_FAILURE(attach());
  TestWindow second(L"mouse 2", 64, 48);
  set_window(second.get());
  ASSERT_TRUE(testing::bring_to_front(second.get()));
  ensure_raw_mouse();
  EXPECT_EQ(log_.count(kInstalled), 2u) << log_.text();
  packet(0, 0, 0, 7, 7);  // the first window's subclass is gone: not counted
  // The same packet again, by its number, now to the window that took over. One counted packet in
  // the line below means the first message had no effect.
  SendMessageW(second.get(), WM_INPUT, RIM_INPUT, static_cast<LPARAM>(g_packets.size()));
  game_update();
  EXPECT_EQ(log_.count("Raw mouse: frames=1 packets=1 "), 1u) << log_.text();
}

TEST_F(RawMouseTest, CountsBecomeFractionalMotionAtTheNextUpdate) {
  struct Case {
    const char* settings;
    float sensitivity_y;
    float expected_x;
    float expected_y;
  };
  // One count at sensitivity 0.5: (0.5 × 1.4 + 0.1) = 0.8 at 800 DPI.
  const Case cases[] = {
      {"", 0.5f, 0.8f, -1.6f},
      {"MouseDPI=1600\r\n", 0.5f, 0.4f, -0.8f},
      {"MouseSensitivityPercent=200\r\n", 0.0f, 1.6f, -0.4f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    forget_raw_mouse_for_testing();
    seams();
    log_.write_settings(std::string("[Input]\r\nRawMouse=1\r\nLockMouseAxes=0\r\n") + c.settings);
    ASSERT_NO_FATAL_FAILURE(attach());
    put_float(instance_ + 0x57, c.sensitivity_y);
    // A position other than zero shows that motion is added to it and does not replace it.
    put_float(instance_ + 0x5B, 10.0f);
    put_float(instance_ + 0x5F, 0.0f);
    // Two packets before one update: their counts are summed, giving 1 in x and -2 in y.
    packet(0, 0, 0, 1, -1);
    packet(0, 0, 0, 0, -1);
    game_update();
    EXPECT_FLOAT_EQ(float_at(instance_ + 0x5B), 10.0f + c.expected_x);
    EXPECT_FLOAT_EQ(float_at(instance_ + 0x5F), c.expected_y);
    // 0x63 keeps the position before the update, so it trails 0x5B by one update and catches up
    // once nothing new arrives.
    EXPECT_EQ(float_at(instance_ + 0x63), 10.0f);
    game_update();  // nothing new
    EXPECT_FLOAT_EQ(float_at(instance_ + 0x5B), 10.0f + c.expected_x);
    EXPECT_FLOAT_EQ(float_at(instance_ + 0x63), 10.0f + c.expected_x);
    EXPECT_TRUE(calls("update").empty()) << "the game's own update does not run";
  }
}

TEST_F(RawMouseTest, PacketsWheelAndButtons) {
  ASSERT_NO_FATAL_FAILURE(attach());
  packet(MOUSE_MOVE_ABSOLUTE, 0, 0, 500, 500);  // only counted
  g_message_time = 2001;
  // 240 is two notches, of which an update takes one: the wheel position goes from 3 to 4 now and
  // to 5 at the next update.
  packet(0, RI_MOUSE_LEFT_BUTTON_DOWN | RI_MOUSE_WHEEL, 240, 0, 0);
  g_message_time = 2002;
  packet(0, RI_MOUSE_BUTTON_5_DOWN | RI_MOUSE_LEFT_BUTTON_UP, 0, 0, 0);
  g_message_time = 2003;
  packet(0, RI_MOUSE_LEFT_BUTTON_DOWN, 0, 0, 0);
  SendMessageW(window_.get(), WM_INPUT, RIM_INPUT, 0);  // unreadable
  game_update();
  EXPECT_EQ(float_at(instance_ + 0x5B), 0.0f);
  EXPECT_EQ(float_at(instance_ + 0x7B), 4.0f);
  EXPECT_EQ(float_at(instance_ + 0x7F), 3.0f);
  EXPECT_EQ(g_record_updates, 5u);
  // Each transition carries the time of its own message and not of the update. Within the packet
  // at 2002 the left button's release comes before the fifth button's press.
  EXPECT_EQ(calls("transition"), (std::vector<Call>{{"transition", 0, 1, 2001},
                                                   {"transition", 0, 0, 2002},
                                                   {"transition", 4, 1, 2002},
                                                   {"transition", 0, 1, 2003}}));
  EXPECT_EQ(instance_[0x15], 0x80);
  EXPECT_EQ(instance_[0x15 + 4], 0x80);
  EXPECT_EQ(log_.count("Raw mouse packet rejected: error=6 size="), 1u);
  // Four packets: the absolute one is included, the unreadable one is not.
  EXPECT_EQ(log_.count("Raw mouse: frames=1 packets=4 absolute_ignored=1 active=1 delta=[0 0] dpi=800 "
                       "sensitivity=100 axes=[0.5000 0.5000] queue_overflows=0 clip_repairs=0 "
                       "desktop_menu_updates=0 desktop_comic_updates=0"),
            1u)
      << log_.text();
  g_calls.clear();
  game_update();  // the second notch; the counter line waits 10 s
  EXPECT_EQ(float_at(instance_ + 0x7B), 5.0f);
  game_update();
  EXPECT_EQ(float_at(instance_ + 0x7B), 5.0f);
  EXPECT_TRUE(calls("transition").empty());
  EXPECT_EQ(log_.count("Raw mouse: frames="), 1u);
  // Ten seconds after the first line the next is due, and it counts all four updates, including
  // those that logged nothing.
  g_tick += 10'000;
  game_update();
  EXPECT_EQ(log_.count("Raw mouse: frames=4 "), 1u);
}

TEST_F(RawMouseTest, AnOverflowClearsTheRecordsAndReplaysHeldButtons) {
  ASSERT_NO_FATAL_FAILURE(attach());
  std::memset(g_records, 0x5A, 5 * 15);
  packet(0, RI_MOUSE_RIGHT_BUTTON_DOWN, 0, 0, 0);
  // With the right button this makes 258 changes, more than the queue takes. The last one has i =
  // 256, an even number, so the left button ends up held.
  for (uint32_t i = 0; i < 257; ++i)
    packet(0, i % 2 == 0 ? RI_MOUSE_LEFT_BUTTON_DOWN : RI_MOUSE_LEFT_BUTTON_UP, 0, 0, 0);
  game_update();
  // In this update the records are not advanced as usual: they are cleared, and the held buttons
  // are pressed again with the current tick, as the lost changes cannot be replayed.
  EXPECT_EQ(g_record_updates, 0u);
  EXPECT_EQ(calls("transition"), (std::vector<Call>{{"transition", 0, 1, static_cast<float>(g_tick)},
                                                   {"transition", 1, 1, static_cast<float>(g_tick)}}));
  EXPECT_EQ(g_records[2 * 15], 0);
  EXPECT_EQ(g_records[2 * 15 + 14], 0x5A);
  EXPECT_EQ(log_.count("Raw mouse button queue overflow: count=1 state_resynchronized=1"), 1u);
}

TEST_F(RawMouseTest, LosingTheMouseReleasesButtonsClearsMotionAndRemovesOurClipOnly) {
  struct Case {
    const char* name;
    void (*lose)(RawMouseTest&);
    bool our_clip_removed;
  };
  const Case cases[] = {
      {"focus lost", [](RawMouseTest& t) { SendMessageW(t.window_.get(), WM_KILLFOCUS, 0, 0); }, true},
      {"deactivated", [](RawMouseTest& t) { SendMessageW(t.window_.get(), WM_ACTIVATE, WA_INACTIVE, 0); }, true},
      {"application deactivated",
       [](RawMouseTest& t) { SendMessageW(t.window_.get(), WM_ACTIVATEAPP, FALSE, 0); }, true},
      {"slot 1", [](RawMouseTest& t) { t.table_call(1); }, true},
      {"someone else's clip",
       [](RawMouseTest& t) {
         const RECT theirs{1, 1, 9, 9};
         ClipCursor(&theirs);
         SendMessageW(t.window_.get(), WM_KILLFOCUS, 0, 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_raw_mouse_for_testing();
    seams();
    ASSERT_NO_FATAL_FAILURE(attach());
    const RECT ours = screen_client(window_.get());
    ASSERT_TRUE(clip_is(ours));
    // A held button and motion that no update has taken yet, so the loss has both to clear away.
    packet(0, RI_MOUSE_LEFT_BUTTON_DOWN, 0, 4, 4);
    c.lose(*this);
    EXPECT_FALSE(mouse_input_accepted());
    EXPECT_FALSE(clip_is(ours));
    const RECT theirs{1, 1, 9, 9};
    // A clip set by someone else in the meantime must survive: the fix may remove only the
    // rectangle it set itself.
    EXPECT_EQ(clip_is(theirs), !c.our_clip_removed);
    // The position starts from a known 0, so any leftover of the 4 counts would show after the
    // update.
    put_float(instance_ + 0x5B, 0);
    game_update();
    EXPECT_EQ(float_at(instance_ + 0x5B), 0.0f) << "motion cleared";
    EXPECT_EQ(instance_[0x15], 0);
    EXPECT_EQ(relative(instance_).x, 0.0f);
    ClipCursor(nullptr);
  }
  // Slot 2 takes the mouse again and clips; other instances reach the game's slots.
  forget_raw_mouse_for_testing();
  seams();
  ASSERT_NO_FATAL_FAILURE(attach());
  table_call(1);
  table_call(2);
  EXPECT_TRUE(mouse_input_accepted());
  const RECT ours = screen_client(window_.get());
  EXPECT_TRUE(clip_is(ours));
  // Another instance can arrive at the hooks as well. It goes on to the game's slots, while the
  // calls for the attached one above left no entry in the list.
  mouse_release_hook(instance_ + 0x100);
  mouse_take_hook(instance_ + 0x100);
  EXPECT_EQ(g_calls, (std::vector<Call>{{"slot 1", word_of(instance_ + 0x100), 0, 0},
                                        {"slot 2", word_of(instance_ + 0x100), 0, 0}}));
  // Focus regained clips again; a clip taken from us is repaired at the next mouse move.
  SendMessageW(window_.get(), WM_KILLFOCUS, 0, 0);
  SendMessageW(window_.get(), WM_SETFOCUS, 0, 0);
  EXPECT_TRUE(clip_is(ours));
  const RECT theirs{1, 1, 9, 9};
  ClipCursor(&theirs);
  // The repair happens on a mouse move and not at once. Only this one is counted; clipping again
  // with the focus is not a repair.
  SendMessageW(window_.get(), WM_MOUSEMOVE, 0, 0);
  EXPECT_TRUE(clip_is(ours));
  game_update();
  EXPECT_EQ(log_.count("queue_overflows=0 clip_repairs=1 "), 1u) << log_.text();
}

TEST_F(RawMouseTest, TheGettersAnswerTheLastUpdatesMotion) {
  log_.write_settings("[Input]\r\nRawMouse=1\r\nLockMouseAxes=0\r\n");
  ASSERT_NO_FATAL_FAILURE(attach());
  instance_[0x51] = 1;  // inverted
  packet(0, 0, 0, 4, 2);
  game_update(0.005f);  // twice the reference step: half the motion per count
  const MouseVector relative_answer = relative(instance_);
  // Four counts, times 0.5 for the step, times 0.8 for a sensitivity of 0.5, make 1.6. Y has its
  // own sensitivity of 0.25 and the sign turned by the invert flag.
  EXPECT_FLOAT_EQ(relative_answer.x, 4 * 0.5f * 0.8f);
  EXPECT_FLOAT_EQ(relative_answer.y, -2 * 0.5f * (0.25f * 1.4f + 0.1f));
  const MouseVector no_invert_answer = no_invert(instance_);
  // This getter leaves out both the sensitivity and the inversion: 4 × 0.5 = 2 and 2 × 0.5 = 1.
  EXPECT_FLOAT_EQ(no_invert_answer.x, 2.0f);
  EXPECT_FLOAT_EQ(no_invert_answer.y, 1.0f);
  MouseVector through_basic{};
  reinterpret_cast<GameMouseRelative>(game_pointer(read_game_word(basic_->base() + basic_no_invert_rva_)))(instance_, &through_basic);
  EXPECT_FLOAT_EQ(through_basic.x, 2.0f);

  // The Steam overlay taking the mouse stops the motion; loaded again at
  // another handle it is asked again.
  LowMemory overlay_one(0x1000), overlay_two(0x1000);
  ASSERT_TRUE(overlay_one.ok() && overlay_two.ok());
  const ModuleHandle one = process_.add_module(L"gameoverlayrenderer.dll", overlay_one.data(), 0x1000);
  process_.add_export(one, "SteamOverlayIsUsingKeyboard", address(&overlay_keyboard_stand_in));
  process_.add_export(one, "SteamOverlayIsUsingMouse", address(&overlay_mouse_stand_in));
  g_overlay_mouse = true;
  EXPECT_EQ(relative(instance_).x, 0.0f);
  EXPECT_EQ(relative(instance_).y, 0.0f);
  g_overlay_mouse = false;
  // The motion is held back and not dropped: once the overlay lets go, the last update's answer is
  // there again without a new packet.
  EXPECT_FLOAT_EQ(relative(instance_).x, 1.6f);
  const ModuleHandle two = process_.add_module(L"gameoverlayrenderer.dll", overlay_two.data(), 0x1000);
  process_.add_export(two, "SteamOverlayIsUsingMouse", address(&overlay_mouse_stand_in));
  // The exports must be looked up again for the new handle. The keyboard function remembered from
  // the first one must not be used, and without it input is not accepted.
  EXPECT_FALSE(mouse_input_accepted()) << "no keyboard export at the new handle";

  // Other instances and threads reach the game's getters and update.
  g_calls.clear();
  EXPECT_EQ(relative(instance_ + 0x100).x, 11.0f);
  EXPECT_EQ(no_invert(instance_ + 0x100).y, 44.0f);
  // The hooks serve only the thread that attached the mouse. From any other thread even the
  // attached instance gets the game's answer.
  std::thread([&] {
    EXPECT_EQ(relative(instance_).x, 11.0f);
    game_update(0.25f);
  }).join();
  EXPECT_EQ(g_calls, (std::vector<Call>{{"relative", word_of(instance_ + 0x100), 0, 0},
                                        {"no invert", word_of(instance_ + 0x100), 0, 0},
                                        {"relative", word_of(instance_), 0, 0},
                                        {"update", word_of(instance_), 0, 0.25f}}));
}

TEST_F(RawMouseTest, AChangedButtonLayoutHandsTheMouseBackToTheGame) {
  ASSERT_NO_FATAL_FAILURE(attach());
  packet(0, 0, 0, 3, 3);
  game_update();
  // The fix works with five records, so any other number means that the record memory is not laid
  // out as it expects.
  write_game_word(instance_ + 0x2D, 9);
  game_update(0.5f);
  game_update(0.25f);
  // Logged once, although both updates run into it. Each is passed on to the game with its own
  // time step.
  EXPECT_EQ(log_.count("Raw mouse button layout changed; update disabled"), 1u);
  EXPECT_EQ(calls("update"), (std::vector<Call>{{"update", word_of(instance_), 0, 0.5f},
                                               {"update", word_of(instance_), 0, 0.25f}}));
  EXPECT_EQ(relative(instance_).x, 11.0f) << "the game's getter, not the last snapshot";
  table_call(1);
  EXPECT_EQ(calls("slot 1").size(), 1u);
  // Giving up is final: a new call at the next frame does not attach again.
  ensure_raw_mouse();
  EXPECT_EQ(log_.count(kInstalled), 1u);
}

TEST_F(RawMouseTest, TheMenuCursorFollowsTheDesktopCursor) {
  TestWindow wide(L"wide", 128, 48);
  ASSERT_NO_FATAL_FAILURE(load());
  set_window(wide.get());
  ASSERT_TRUE(testing::bring_to_front(wide.get()));
  ensure_raw_mouse();
  ASSERT_EQ(log_.count(kInstalled), 1u);
  // Fitted to 2:1 in a 128 × 48 client: the canvas is 96 × 48 from x = 16;
  // the menu cursor sits 13.333335 units lower on the desktop.
  set_desktop_cursor_fit(true, 2.0f);
  // In units of 640 × 480, x = 320 is half the canvas, 16 + 48 = 64 pixels. For y, 226.666665 +
  // 13.333335 = 240 is again the middle, 24 pixels.
  put_float(instance_ + kMenuCursor + 0x1A0, 320.0f);
  put_float(instance_ + kMenuCursor + 0x1A4, 226.666665f);
  // Stands for a new frame; the fix tells from these calls whether the menu was updated in the
  // frame before.
  ensure_raw_mouse();
  menu();
  POINT expected{16 + 48, 24};
  ClientToScreen(wide.get(), &expected);
  POINT cursor{};
  ASSERT_TRUE(GetCursorPos(&cursor));
  EXPECT_EQ(cursor.x, expected.x);
  EXPECT_EQ(cursor.y, expected.y);
  EXPECT_EQ(log_.count("Desktop UI cursor activated: mode=menu fitted=1 canvas=[16.0 0.0 96.0 48.0]"), 1u)
      << log_.text();
  EXPECT_NEAR(g_during_mode.x, 0.0f, 1e-3f) << "the game's cursor is on the desktop cursor";
  EXPECT_NEAR(g_during_mode.y, 0.0f, 1e-3f);
  // The clip narrows from the whole client to the canvas, 16 to 16 + 96 = 112, so the cursor
  // cannot enter the bars.
  RECT canvas{16, 0, 112, 48};
  MapWindowPoints(wide.get(), nullptr, reinterpret_cast<POINT*>(&canvas), 2);
  EXPECT_TRUE(clip_is(canvas));

  // The desktop cursor moves 12 pixels right: 80 canvas units; the game's
  // integration (500 units/s × 0.02 s) gets there in one update.
  SetCursorPos(expected.x + 12, expected.y);
  ensure_raw_mouse();
  menu();
  // 12 pixels × 640 / 96 = 80 units. The game moves 500 × 0.02 = 10 units for each unit answered,
  // so the answer has to be 8.
  EXPECT_NEAR(g_during_mode.x, 80.0f / 10.0f, 1e-3f);
  EXPECT_NEAR(g_during_mode.y, 0.0f, 1e-3f);
  EXPECT_EQ(log_.count("Desktop UI cursor activated"), 1u);
  // Outside a mode update the no-invert getter answers the raw motion again.
  EXPECT_EQ(no_invert(instance_).x, 0.0f);

  // After two frames without the menu it is placed again.
  ensure_raw_mouse();
  ensure_raw_mouse();
  menu();
  EXPECT_EQ(log_.count("Desktop UI cursor activated"), 2u);
  ASSERT_TRUE(GetCursorPos(&cursor));
  // The desktop cursor was 12 pixels further right. Being placed again brings it back to where the
  // menu's own cursor is.
  EXPECT_EQ(cursor.x, expected.x);
  // A zero time delta moves nothing.
  g_dt = 0;
  SetCursorPos(expected.x + 12, expected.y);
  menu();
  // The answer is a distance divided by speed times the time step, so a step of zero has to give 0
  // and not a division by zero.
  EXPECT_EQ(g_during_mode.x, 0.0f);
  g_dt = 0.02f;
  ClipCursor(nullptr);
}

TEST_F(RawMouseTest, TheComicCursorFollowsTheDesktopCursor) {
  ASSERT_NO_FATAL_FAILURE(attach());
  // The canvas is the whole 128 × 48 client here: 100 × 128 / 640 = 20 and 240 × 48 / 480 = 24
  // pixels.
  put_float(instance_ + kComicCursor + 0x1A0, 100.0f);
  put_float(instance_ + kComicCursor + 0x1A4, 240.0f);
  // Called through the word in the read-only section, as the game would, so the swapped slot is
  // part of what is tested.
  const auto comic = [&] {
    reinterpret_cast<GameModeUpdate>(game_pointer(exe_slot(kComicSlot)))(instance_ + kComicMode, 0.016f);
  };
  ensure_raw_mouse();
  comic();
  POINT expected{20, 24};  // no offset for comic pages
  ClientToScreen(window_.get(), &expected);
  POINT cursor{};
  ASSERT_TRUE(GetCursorPos(&cursor));
  EXPECT_EQ(cursor.x, expected.x);
  EXPECT_EQ(cursor.y, expected.y);
  EXPECT_EQ(log_.count("Desktop UI cursor activated: mode=comic fitted=0 canvas=[0.0 0.0 128.0 48.0]"), 1u)
      << log_.text();
  // 8 pixels right are 40 units; 400 units/s × 0.02 s.
  SetCursorPos(expected.x + 8, expected.y);
  comic();
  // 8 pixels × 640 / 128 = 40 units, divided by 400 × 0.02 = 8 units a step, gives 5.
  EXPECT_NEAR(g_during_mode.x, 5.0f, 1e-3f);
  EXPECT_NEAR(g_during_mode.y, 0.0f, 1e-3f);
  EXPECT_EQ(calls("comic update").size(), 2u);
  // Without accepted input the mode runs untouched.
  SendMessageW(window_.get(), WM_KILLFOCUS, 0, 0);
  comic();
  // The mode still gets its update, the third, but its question is answered with no motion, so its
  // cursor stays where it is.
  EXPECT_EQ(g_during_mode.x, 0.0f);
  EXPECT_EQ(calls("comic update").size(), 3u);
  // Frames are counted by the mouse update, which this test never calls, so mode updates alone
  // must not bring out the counter line.
  EXPECT_EQ(log_.count("Raw mouse: frames="), 0u);
  ClipCursor(nullptr);
}

}  // namespace
}  // namespace vorla::fixes
