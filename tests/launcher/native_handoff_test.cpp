// The native launcher handoff on a fixture game: an executable image mapped
// in this process with the game's startup bytes at the game's RVAs, the
// stand-ins of the class library, engine, driver and resource modules, and
// engine objects laid out in the image's data area (below 4 GiB, so that
// 32-bit words hold them). Everything but the environment is the
// production path; the patched code itself runs in the emulated CPU test.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/hooks/patch_transaction_testing.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/launcher/launcher_services.h"
#include "runtime/launcher/native_handoff.h"
#include "runtime/launcher/native_handoff_state.h"
#include "runtime/launcher/native_handoff_testing.h"
#include "runtime/launcher/settings/game_settings_backend.h"
#include "tests/launcher/handoff_fixture.h"
#include "tests/launcher/settings/registry_scratch.h"
#include "tests/launcher/settings/settings_request.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace vorla::launcher {
namespace {

namespace layout = testing::engine_fixture;
using testing::read_file;
using testing::ScratchFolder;

// These constants are offsets from the image base, and address() turns them into the 32-bit words
// the objects hold. The gaps between them limit the inventory: the drivers' area has room for
// (0x143000 - 0x142000) / 0x200 = 8 entries before it runs into the CPU drivers.
constexpr uint32_t kEngineOwner = 0x141000;
constexpr uint32_t kDevice = 0x141100;
constexpr uint32_t kDrivers = 0x142000;  // 0x200 apart
constexpr uint32_t kCpuDrivers = 0x143000;  // 0x20 apart
// Each driver owns a block of 0x100 here, so at most four levels fit before the next driver's
// block begins.
constexpr uint32_t kLevels = 0x143800;  // 0x40 apart
constexpr uint32_t kDescriptor = 0x144000;
constexpr uint32_t kModes = 0x145000;
constexpr uint32_t kSampleLists = 0x148000;  // 0x100 apart
// The eight-byte record the handoff fills: a sample mask in the first word, then four single
// bytes. Its last byte is at 0x156987, so the image must be at least 0x156988 bytes long.
constexpr uint32_t kCapabilities = 0x156980;

constexpr char kInvalidSelection[] =
    "MP2 native launcher handoff: invalid display, mode, sample type or catalog generation.";
constexpr char kLoadedCode[] =
    "MP2 native launcher handoff: loaded startup instructions are not the admitted contract.";
constexpr char kNotAMod[] = "MP2 custom game must be a root-folder mod basename.";

// The engine's inventory as the fixture lays it out.
struct ModeRow {
  // One display mode. An empty `samples` is laid out as two null words instead of an empty range,
  // and `texture32` ends up as the last byte of the capability record when this mode is selected.
  uint32_t width;
  uint32_t height;
  uint8_t bits;
  std::vector<GameWord> samples;
  uint8_t texture32 = 1;
};
// One hardware driver. The default levels put the best one, 5, in the middle, so neither the first
// nor the last entry gives the right answer.
struct DriverRow {
  GameWord adapter;
  bool direct3d = true;
  std::vector<GameWord> levels{3, 5, 4};
};
// One CPU driver. It matches only with the Direct3D marker and acceptable words after it; a zero
// in `third` is enough to rule it out.
struct CpuDriverRow {
  bool direct3d = true;
  GameWord second = 1;
  GameWord third = 1;
};
struct Inventory {
  // The first driver has adapter 1 and the second adapter 0, so the default selection of adapter 0
  // can be met only by comparing the stored number, not by list position.
  std::vector<DriverRow> drivers{{1}, {0}};
  // The first entry carries the other driver kind, which leaves exactly one match in the default
  // inventory.
  std::vector<CpuDriverRow> cpu_drivers{{false}, {}};
  std::vector<ModeRow> modes{{800, 600, 16, {2}}, {1024, 768, 32, {2, 4}}, {640, 480, 32, {}, 0}};
  // Added to the end pointer of the mode list. Three modes take 3 * 183 = 549 bytes; one extra
  // byte gives 550, which is no whole number of modes.
  uint32_t mode_list_extra_bytes = 0;
  // Deliberately neither 0 nor 1: the published record must hold 1 for it, which shows that the
  // value is reduced to a flag and not copied.
  uint8_t capability_a = 7;
  uint8_t capability_b = 0;
};

uint64_t advancing_clock() {
  // Ten seconds per line: no ERROR line is ever a repeat within a second.
  static uint64_t now = 0;
  return now += 10000;
}

// This selection fits the default inventory: its second mode is 1024x768 at 32 bits and offers 4
// samples, and its second driver has adapter 0. Tests start from it and change one thing, so a
// refusal can be traced to that change.
NativeLauncherSelection default_selection() {
  NativeLauncherSelection selection;
  selection.display_device_name = L"\\\\.\\DISPLAY1";
  selection.adapter = 0;
  selection.width = 1024;
  selection.height = 768;
  selection.samples = 4;
  selection.triple_buffering = 1;
  selection.catalog_generation = 7;
  return selection;
}

// Public: the case tables change the fixture through plain functions.
class NativeHandoffTest : public ::testing::Test, public testing::HandoffFixture {
 public:
  // Table tests call this again for each case, so it has to start from a reset handoff whatever
  // the previous case left. A failed ASSERT here returns from SetUp only; a test that calls it
  // directly carries on and must check the image itself.
  void SetUp() override {
    reset_native_handoff_for_testing();
    set_log_clock_for_testing(advancing_clock);
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), nullptr));
    prepare();
    ASSERT_TRUE(image_->ok());
    install();
  }
  void TearDown() override {
    uninstall();
    configure_logging(nullptr, nullptr, nullptr);
    set_log_clock_for_testing(nullptr);
  }

  // The engine objects of `inventory`, linked by 32-bit words.
  void lay_out(const Inventory& inventory) {
    const auto driver_base = reinterpret_cast<uintptr_t>(driver_.handle());
    put32(kEngineOwner + 8, address(kDevice));
    put32(kDevice + layout::kDeviceFirstDriver, inventory.drivers.empty() ? 0 : address(kDrivers));
    for (size_t i = 0; i < inventory.drivers.size(); ++i) {
      const DriverRow& entry = inventory.drivers[i];
      const uint32_t driver = kDrivers + static_cast<uint32_t>(i) * 0x200;
      // The first word is what tells the driver kinds apart: an address at a fixed offset in the
      // driver module. Any other offset, here 0x1000, makes the entry a foreign kind that the
      // search has to pass over.
      put32(driver, static_cast<GameWord>(driver_base + (entry.direct3d ? 0x5A41C : 0x1000)));
      put32(driver + 0xFC, entry.adapter);
      put32(driver + layout::kDriverNext, i + 1 < inventory.drivers.size() ? address(driver + 0x200) : 0);
      // The driver's name as inline text: ten characters and the terminator at 124, the length 10
      // at 140 and the capacity 15 at 144. The 16 bytes from 124 to 139 hold 15 characters and a
      // terminator. The item the engine receives starts four bytes earlier, at 120.
      std::memcpy(image_->base() + driver + 124, "Direct3D 8\0", 11);
      put32(driver + 140, 10);
      put32(driver + 144, 15);
      put32(driver + layout::kDriverFirstLevel, entry.levels.empty() ? 0 : address(kLevels + i * 0x100));
      for (size_t l = 0; l < entry.levels.size(); ++l) {
        // For the second driver's third level this gives 0x143800 + 0x100 + 0x80 = 0x143980.
        const uint32_t level = kLevels + static_cast<uint32_t>(i * 0x100 + l * 0x40);
        put32(level + 4, entry.levels[l]);
        // All levels point to the same descriptor, so every driver in the fixture offers the same
        // modes and capabilities.
        put32(level + 0x24, address(kDescriptor));
        put32(level + layout::kLevelNext, l + 1 < entry.levels.size() ? address(level + 0x40) : 0);
      }
    }
    put32(kDevice + layout::kDeviceFirstCpuDriver, inventory.cpu_drivers.empty() ? 0 : address(kCpuDrivers));
    for (size_t i = 0; i < inventory.cpu_drivers.size(); ++i) {
      const CpuDriverRow& entry = inventory.cpu_drivers[i];
      const uint32_t cpu = kCpuDrivers + static_cast<uint32_t>(i) * 0x20;
      put32(cpu, static_cast<GameWord>(driver_base + (entry.direct3d ? 0x595A4 : 0x2000)));
      put32(cpu + 4, entry.second);
      put32(cpu + 8, entry.third);
      put32(cpu + layout::kCpuDriverNext, i + 1 < inventory.cpu_drivers.size() ? address(cpu + 0x20) : 0);
    }
    // The descriptor holds the two capability bytes in the opposite order to the published record:
    // A at 110 and B at 109 here, A before B there.
    put8(kDescriptor + 110, inventory.capability_a);
    put8(kDescriptor + 109, inventory.capability_b);
    put32(kDescriptor + 320, address(kModes));
    // The list is given by its first address and the address just past its last mode, so its
    // length has to be worked out by dividing by the mode size of 183.
    put32(kDescriptor + 324,
          address(kModes + static_cast<uint32_t>(inventory.modes.size()) * 183 + inventory.mode_list_extra_bytes));
    for (size_t i = 0; i < inventory.modes.size(); ++i) {
      const ModeRow& entry = inventory.modes[i];
      // Since 183 is odd, the modes are not aligned: the second starts at 0x1450B7. Its words have
      // to be read and written as unaligned ones.
      const uint32_t mode = kModes + static_cast<uint32_t>(i) * 183;
      const uint32_t samples = kSampleLists + static_cast<uint32_t>(i) * 0x100;
      put32(mode + 0x44, entry.width);
      put32(mode + 0x48, entry.height);
      put8(mode + 0x58, entry.bits);
      put8(mode + layout::kModeTexture32, entry.texture32);
      for (size_t s = 0; s < entry.samples.size(); ++s) put32(samples + static_cast<uint32_t>(s) * 4, entry.samples[s]);
      // The sample list is a begin and end pair as well. Two entries give an end eight bytes past
      // the begin; a mode without samples has null in both words.
      put32(mode + 8, entry.samples.empty() ? 0 : address(samples));
      put32(mode + 12, entry.samples.empty() ? 0 : address(samples + static_cast<uint32_t>(entry.samples.size()) * 4));
    }
  }

  bool begin(const NativeLauncherSelection& selection = default_selection()) {
    return begin_native_launcher_handoff(selection, reason_);
  }
  int32_t state() const { return handoff_state().state.load(); }
  std::string log() const { return read_file(folder_ / "VORLA.log"); }
  // Whether an ERROR line carries `text`.
  bool logged_error(const std::string& text) const {
    const std::string all = log();
    // Every occurrence is tried, because the same text may stand first in a line of another level.
    // For each one, the part of the line before the text is searched for the level tag.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
      const size_t line = all.rfind('\n', at);
      if (all.substr(line == std::string::npos ? 0 : line, at - line).find("[ERROR]") != std::string::npos)
        return true;
    }
    return false;
  }

  // Armed, then the game's startup: the startup-reached call and the engine
  // owner the game built.
  void reach_handoff(const Inventory& inventory, const NativeLauncherSelection& selection = default_selection()) {
    ASSERT_TRUE(begin(selection)) << reason_;
    native_startup_reached(0, 0);
    ASSERT_EQ(state(), kHandoffStartupReached);
    lay_out(inventory);
    // The owner may be stored only after begin(): arming is refused once this word of the
    // application is no longer zero.
    put32(kApplication + 0xF2, address(kEngineOwner));
  }

  ScratchFolder folder_;
  std::string reason_;
};

// The probe runs before begin() to show that asking leaves nothing behind that would keep the real
// arming from succeeding.
TEST_F(NativeHandoffTest, ACompleteContractIsProbedAndArmedWithFourSites) {
  EXPECT_TRUE(probe_native_launcher_handoff());
  ASSERT_TRUE(begin()) << reason_;
  EXPECT_EQ(state(), kHandoffArmed);
  EXPECT_TRUE(reason_.empty());
  expect_four_sites_armed();
}

// Each case spoils one thing in a freshly built fixture. The probe and begin() must both refuse,
// begin() must name the check that failed, and the state must stay at none, so that a later
// attempt is still possible.
TEST_F(NativeHandoffTest, EachBrokenCheckRefusesWithItsReason) {
  struct Case {
    const char* name;
    void (*breaks)(NativeHandoffTest&);
    const char* reason;
  };
  // The image size 0x156987 is one byte short of the end of the capability record, and it is
  // reported like changed code, not like unavailable storage.
  const Case cases[] = {
      {"no identity", [](NativeHandoffTest& t) { t.environment_.identity = nullptr; },
       "MP2 native launcher handoff: unsupported executable identity or load base."},
      {"another load base", [](NativeHandoffTest& t) { t.environment_.required_load_base += 0x10000; },
       "MP2 native launcher handoff: unsupported executable identity or load base."},
      {"unknown identity", [](NativeHandoffTest& t) { t.identity_.sha256 = "2222222222222222222222222222222222222222222222222222222222222222"; },
       "MP2 native launcher handoff: unknown executable identity."},
      {"startup-reached site", [](NativeHandoffTest& t) { t.patch_code(t.profile_.startup_reached_rva + 4, {0xFE}); }, kLoadedCode},
      {"skipped site", [](NativeHandoffTest& t) { t.patch_code(t.profile_.skipped_call_rva, {0xE9}); }, kLoadedCode},
      {"dialog routine", [](NativeHandoffTest& t) { t.patch_code(t.profile_.dialog_routine_rva + 8, {0x01}); }, kLoadedCode},
      {"hand-over site", [](NativeHandoffTest& t) { t.patch_code(t.profile_.handover_rva + 50, {0x02}); }, kLoadedCode},
      {"engine routine", [](NativeHandoffTest& t) { t.patch_code(t.profile_.engine_routine_rva + 15, {0xCC}); }, kLoadedCode},
      {"image too small", [](NativeHandoffTest& t) { t.map_image(0x156987); }, kLoadedCode},
      {"read-only capability record",
       [](NativeHandoffTest& t) {
         // Protection works on whole pages, so everything else in the page at 0x156000 becomes
         // read-only too, not just these eight bytes.
         DWORD previous = 0;
         VirtualProtect(t.image_->base() + kCapabilities, 8, PAGE_READONLY, &previous);
       },
       "MP2 native launcher handoff: native capability storage is unavailable."},
      {"class library digest", [](NativeHandoffTest& t) { t.environment_.class_library_digest = kFixtureDigest; },
       "MP2 native launcher handoff: unsupported MFC application ABI."},
      {"no class library", [](NativeHandoffTest& t) { t.environment_.class_library = nullptr; },
       "MP2 native launcher handoff: unsupported MFC application ABI."},
      {"import slot", [](NativeHandoffTest& t) { t.patch_code(t.profile_.module_state_slot_rva, {0, 0, 0, 0}); },
       "MP2 native launcher handoff: original application owner is unavailable."},
      {"no application", [](NativeHandoffTest& t) { t.module_state_record().application = 0; },
       "MP2 native launcher handoff: original application owner is unavailable."},
      {"launcher dialog built", [](NativeHandoffTest& t) { t.put32(kApplication + 0xA4, 0x1234); },
       "MP2 native launcher handoff was requested after original startup construction or from an unknown application."},
      {"engine owner built", [](NativeHandoffTest& t) { t.put32(kApplication + 0xF2, 0x1234); },
       "MP2 native launcher handoff was requested after original startup construction or from an unknown application."},
      {"another application", [](NativeHandoffTest& t) { t.put32(kApplication, 0x1234); },
       "MP2 native launcher handoff was requested after original startup construction or from an unknown application."},
  };
  for (const Case& c : cases) {
    SetUp();
    // An ASSERT that fails inside SetUp does not end this test, so the image is checked again
    // before the case writes into it.
    ASSERT_TRUE(image_->ok());
    c.breaks(*this);
    // Set once more after the case has made its change, so that the probe and begin() work on the
    // altered fixture.
    set_handoff_environment_for_testing(&environment_);
    EXPECT_FALSE(probe_native_launcher_handoff()) << c.name;
    EXPECT_FALSE(begin()) << c.name;
    EXPECT_EQ(reason_, c.reason) << c.name;
    EXPECT_EQ(state(), kHandoffNone) << c.name;
    TearDown();
  }
}

// With this digest the profile is chosen by comparing code, not by identity. The first profile
// differs in one byte of the dialog routine, so the second has to be found and named in the log,
// with conditional_layout=1 where the ordinary identity logs 0.
TEST_F(NativeHandoffTest, TheRussianEditionTakesAnyProfileWhoseCodeMatches) {
  identity_.sha256 = kRussianEditionDigest.data();
  LauncherHandoffProfile elsewhere = profile_;
  elsewhere.name = "elsewhere";
  elsewhere.dialog_routine_bytes[0] = 0x55;
  profiles_ = {elsewhere, profile_};
  // The steps below change profiles_ without assigning it here again, so they count on the
  // environment seeing the vector's own elements. Replacing two entries by two keeps the vector's
  // storage in place.
  environment_.profiles = profiles_;
  EXPECT_TRUE(probe_native_launcher_handoff());

  // No profile's code: the first failing check is the one named, even when
  // a later profile fails another.
  profiles_ = {elsewhere, profile_};
  // Now neither profile's code matches, and the class library digest is wrong as well. The code
  // mismatch comes first in the order of checks and is the reason reported.
  profiles_[1].dialog_routine_bytes[8] = 0x77;
  environment_.class_library_digest = kFixtureDigest;
  EXPECT_FALSE(probe_native_launcher_handoff());
  EXPECT_FALSE(begin());
  EXPECT_EQ(reason_, kLoadedCode);
  // The first profile's code matches again, so its first failing check is now the class library.
  // That reason is reported although the second profile still fails earlier, at its code.
  profiles_[0] = profile_;
  EXPECT_FALSE(begin());
  EXPECT_EQ(reason_, "MP2 native launcher handoff: unsupported MFC application ABI.");

  profiles_ = {elsewhere, profile_};
  environment_.class_library_digest = class_library_digest_.c_str();
  Inventory inventory;
  reach_handoff(inventory);
  EXPECT_EQ(run_static_launcher_handoff(application()), 1);
  EXPECT_NE(log().find("MP2 static launcher native handoff: profile=steam-12150 conditional_layout=1 "),
            std::string::npos);
}

// The cases stand on both sides of the limits: a name of 1 to 128 characters, a width of 640 to
// 65535, and either no samples or 2 to 16. No inventory exists yet, so a width of 65535 passes
// here even though the fixture has no such mode; that is found out only when the handoff runs.
TEST_F(NativeHandoffTest, TheSelectionIsCheckedBeforeAnythingElse) {
  struct Case {
    const char* name;
    void (*change)(NativeLauncherSelection&);
    bool accepted;
  };
  const Case cases[] = {
      {"generation 0", [](NativeLauncherSelection& s) { s.catalog_generation = 0; }, false},
      {"empty name", [](NativeLauncherSelection& s) { s.display_device_name.clear(); }, false},
      {"129 characters", [](NativeLauncherSelection& s) { s.display_device_name.assign(129, L'D'); }, false},
      {"128 characters", [](NativeLauncherSelection& s) { s.display_device_name.assign(128, L'D'); }, true},
      {"adapter 256", [](NativeLauncherSelection& s) { s.adapter = 256; }, false},
      {"width 639", [](NativeLauncherSelection& s) { s.width = 639; }, false},
      {"width 65536", [](NativeLauncherSelection& s) { s.width = 65536; }, false},
      {"width 65535", [](NativeLauncherSelection& s) { s.width = 65535; }, true},
      {"height 479", [](NativeLauncherSelection& s) { s.height = 479; }, false},
      {"16 bits", [](NativeLauncherSelection& s) { s.bits_per_pixel = 16; }, false},
      {"1 sample", [](NativeLauncherSelection& s) { s.samples = 1; }, false},
      {"17 samples", [](NativeLauncherSelection& s) { s.samples = 17; }, false},
      {"16 samples", [](NativeLauncherSelection& s) { s.samples = 16; }, true},
      {"no samples", [](NativeLauncherSelection& s) { s.samples = 0; }, true},
  };
  for (const Case& c : cases) {
    NativeLauncherSelection selection = default_selection();
    c.change(selection);
    EXPECT_EQ(begin(selection), c.accepted) << c.name << ": " << reason_;
    if (c.accepted) {
      // An accepted selection leaves the handoff armed. It is taken back so that the next case
      // starts from none and is not treated as a second Play.
      cancel_native_launcher_handoff();
    } else {
      EXPECT_EQ(reason_, kInvalidSelection) << c.name;
    }
    EXPECT_EQ(state(), kHandoffNone) << c.name;
  }
}

// The suffix is added unless the name already ends in it, in whatever case: "mod.Mp2M" stays as it
// is, while "mp2m" has no dot and becomes "mp2m.MP2M". An empty name means no custom game and
// stays empty.
TEST(NativeHandoffNames, CustomGamesBecomeRootFolderArchiveNames) {
  struct Case {
    std::wstring custom_game;
    const char* name;  // null: refused with `reason`
    const char* reason;
  };
  // A case with both pointers null is the longest accepted name, whose expected result is built
  // below: 240 characters plus the five of the suffix make 245.
  const Case cases[] = {
      {L"", "", nullptr},
      {L"Mod", "Mod.MP2M", nullptr},
      {L"mod.Mp2M", "mod.Mp2M", nullptr},
      {L".mp2m", ".mp2m", nullptr},
      {L"mp2m", "mp2m.MP2M", nullptr},
      {std::wstring(240, L'm'), nullptr, nullptr},
      {std::wstring(241, L'm'), nullptr, kNotAMod},
      {L"a\\b", nullptr, kNotAMod},
      {L"a/b", nullptr, kNotAMod},
      {L"c:mod", nullptr, kNotAMod},
      {L".", nullptr, kNotAMod},
      {L"..", nullptr, kNotAMod},
      {L"tab\there", nullptr, kNotAMod},
      {L"\x4E2D\x6587", nullptr,
       "MP2 custom-game filename cannot be represented by the native resource API."},
  };
  for (const Case& c : cases) {
    // The output starts with old text, so a refusal that forgot to clear it would show.
    std::string name = "stale";
    std::string reason;
    const bool accepted = make_custom_game_archive_name(c.custom_game, name, reason);
    if (c.name) {
      EXPECT_TRUE(accepted) << c.name << ": " << reason;
      EXPECT_EQ(name, c.name);
    } else if (c.reason) {
      EXPECT_FALSE(accepted) << c.reason;
      EXPECT_EQ(reason, c.reason);
      EXPECT_TRUE(name.empty());
    } else {
      // 240 characters and the suffix: accepted.
      EXPECT_TRUE(accepted) << reason;
      EXPECT_EQ(name, std::string(240, 'm') + ".MP2M");
    }
  }
}

// While armed, a selection of the same or a higher generation replaces the stored one: 7 after 7
// and 8 after 7 are taken. Generation 6 after 8 is refused and the stored 8 stays.
TEST_F(NativeHandoffTest, APlayAgainReplacesTheSelectionOnlyWithANewerCatalog) {
  ASSERT_TRUE(begin());
  const std::vector<uint8_t> armed = bytes_at(profile_.startup_reached_rva, 5);
  NativeLauncherSelection selection = default_selection();
  selection.width = 640;
  selection.height = 480;
  EXPECT_TRUE(begin(selection)) << reason_;  // same generation
  EXPECT_EQ(handoff_state().selection.width, 640u);
  selection.catalog_generation = 8;
  selection.samples = 0;
  EXPECT_TRUE(begin(selection)) << reason_;
  EXPECT_EQ(handoff_state().selection.samples, 0u);
  selection.catalog_generation = 6;
  EXPECT_FALSE(begin(selection));
  EXPECT_EQ(reason_, "MP2 native launcher handoff is already owned by a native startup.");
  EXPECT_EQ(handoff_state().selection.catalog_generation, 8u);
  EXPECT_EQ(state(), kHandoffArmed);
  // The site has the same bytes as after the first begin(), so replacing the selection did not
  // patch the code a second time.
  EXPECT_EQ(bytes_at(profile_.startup_reached_rva, 5), armed);

  // Another executable cannot take over an armed handoff.
  identity_.sha256 = kRussianEditionDigest.data();
  EXPECT_FALSE(begin());
  EXPECT_EQ(reason_, "MP2 native launcher handoff: a different executable already owns startup.");
  EXPECT_FALSE(probe_native_launcher_handoff());
}

// Stands in for the call that changes page protection and fails as the system would, with a last
// error set. Without it the transaction cannot make the code writable.
bool refuse_protection(void*, size_t, uint32_t, uint32_t*) {
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

// A refused patch must be undone completely: no state, no changed byte, and the next begin() with
// the system's services succeeds.
TEST_F(NativeHandoffTest, ARefusedTransactionLeavesNoHandoffBehind) {
  const PatchMemoryServices refusing{&refuse_protection, system_patch_memory_services().flush_instruction_cache};
  set_patch_memory_services_for_testing(&refusing);
  const std::vector<uint8_t> original = code_bytes();
  EXPECT_FALSE(begin());
  EXPECT_EQ(reason_, "MP2 native launcher handoff patch transaction was refused.");
  EXPECT_EQ(state(), kHandoffNone);
  EXPECT_EQ(code_bytes(), original);
  // The services are a local of this test, so the pointer to them has to be withdrawn before the
  // test returns.
  set_patch_memory_services_for_testing(nullptr);
  EXPECT_TRUE(begin()) << reason_;
  EXPECT_EQ(state(), kHandoffArmed);
}

// Two conditions must hold before a cancel restores the code: it comes from the thread that armed
// the handoff, and the startup has not been reached. A cancel from another thread changes nothing.
TEST_F(NativeHandoffTest, CancelTakesBackOnlyAnUnreachedPatch) {
  const std::vector<uint8_t> original = code_bytes();
  ASSERT_TRUE(begin());
  std::thread([] { cancel_native_launcher_handoff(); }).join();  // not the owner
  EXPECT_EQ(state(), kHandoffArmed);
  cancel_native_launcher_handoff();
  EXPECT_EQ(state(), kHandoffNone);
  EXPECT_EQ(code_bytes(), original);

  ASSERT_TRUE(begin());
  const std::vector<uint8_t> armed = code_bytes();
  EXPECT_EQ(native_startup_reached(1, 2), 0u);
  // The patched startup has already run, so the code cannot be put back any more. The cancel
  // leaves the four sites as they are and marks the handoff failed instead.
  cancel_native_launcher_handoff();
  EXPECT_EQ(state(), kHandoffFailed);
  EXPECT_EQ(code_bytes(), armed);
  // Failed is final.
  EXPECT_EQ(run_static_launcher_handoff(application()), 0);
  EXPECT_EQ(state(), kHandoffFailed);
}

// The game settings backend's Play on the fixture game: armed with the
// selection, and its cancel takes the patch back.
TEST_F(NativeHandoffTest, TheSettingsBackendPlaysThroughTheHandoff) {
  testing::ScratchRegistryKey key;
  auto backend = create_game_settings_backend_for_testing(key.path(), folder_.path().wstring());
  const startup::SettingsDescribeRequest request = testing::finished_request();
  const std::vector<uint8_t> original = code_bytes();
  std::wstring message;
  ASSERT_EQ(backend->play(request, message), 1) << std::string(message.begin(), message.end()) << log();
  EXPECT_EQ(state(), kHandoffArmed);
  const NativeLauncherSelection& selection = handoff_state().selection;
  EXPECT_EQ(selection.display_device_name, request.display_name);
  EXPECT_EQ(selection.width, 1920u);
  EXPECT_EQ(selection.height, 1080u);
  EXPECT_EQ(selection.samples, 0u);
  EXPECT_EQ(selection.catalog_generation, 7u);
  EXPECT_NE(log().find("[INFO] MP2 declarative Play accepted: adapter=0 extent=1920x1080 bits=32 generation=7"),
            std::string::npos);

  // The cancel comes from the thread that played and before the startup is reached, so it restores
  // every code byte.
  backend->cancel();
  EXPECT_EQ(state(), kHandoffNone);
  EXPECT_EQ(code_bytes(), original);
}

// The patch is made with the system's services and only its removal is refused. The sites then
// stay patched, so the state must be failed, not none: none would claim that the code is back to
// normal.
TEST_F(NativeHandoffTest, ARefusedCancelFailsTheHandoffForGood) {
  ASSERT_TRUE(begin());
  const std::vector<uint8_t> armed = code_bytes();
  const PatchMemoryServices refusing{&refuse_protection, system_patch_memory_services().flush_instruction_cache};
  set_patch_memory_services_for_testing(&refusing);
  cancel_native_launcher_handoff();
  set_patch_memory_services_for_testing(nullptr);
  EXPECT_EQ(state(), kHandoffFailed);
  EXPECT_EQ(code_bytes(), armed);

  // The game then runs its patched startup: nothing moves on, nothing is
  // written.
  native_startup_reached(0, 0);
  EXPECT_EQ(state(), kHandoffFailed);
  lay_out(Inventory{});
  // The engine owner is in place, so the failed state alone is what makes the handoff return 0.
  put32(kApplication + 0xF2, address(kEngineOwner));
  // A copy of the whole data area up to the end of the image, so that a write to any engine
  // object, the application or the capability record would be noticed.
  const std::vector<uint8_t> data = bytes_at(kDataRva, kImageSize - kDataRva);
  EXPECT_EQ(run_static_launcher_handoff(application()), 0);
  EXPECT_EQ(bytes_at(kDataRva, kImageSize - kDataRva), data);
  EXPECT_EQ(log().find("MP2 static launcher native handoff"), std::string::npos);
}

// Follows a handoff through its two steps. The first checks the inventory, publishes the
// capability record and the application's settings, and moves to handed over; the second calls the
// engine with the driver, CPU driver and level found, and moves to done.
TEST_F(NativeHandoffTest, TheHandoffPublishesTheSelectionAndStartsTheEngine) {
  reach_handoff(Inventory{});
  EXPECT_EQ(run_static_launcher_handoff(application()), 1);
  EXPECT_EQ(state(), kHandoffHandedOver);

  // Capability record: sample mask (2 and 4), 1, A, B, 32-bit textures.
  EXPECT_EQ(get32(kCapabilities), (1u << 2) | (1u << 4));
  EXPECT_EQ(bytes_at(kCapabilities + 4, 4), (std::vector<uint8_t>{1, 1, 0, 1}));
  EXPECT_EQ(get32(kApplication + 0xF6), 1024u);
  EXPECT_EQ(get32(kApplication + 0xFA), 768u);
  EXPECT_EQ(get32(kApplication + 0xFE), 32u);
  // Triple buffering is stored as a number of buffers: 3 when it is on, 2 when it is off.
  EXPECT_EQ(get32(kApplication + 0x102), 3u);
  EXPECT_EQ(get32(kApplication + 0x106), 4u);
  EXPECT_EQ(get32(kApplication + 0x10A), 0u);  // nothing past the five words
  EXPECT_EQ(archive_call().calls, 0u);
  EXPECT_NE(log().find("[INFO] MP2 static launcher native handoff: profile=steam-12150 conditional_layout=0 "
                       "generation=7 frontend_adapter=0 mode=1024x768x32 buffers=3 msaa=4 cpu_id=1 "
                       "hardware_id=5 original_dialog=0"),
            std::string::npos);

  // The second driver in the list drives adapter 0; the best level is 5.
  HandoverRegisters registers{};
  EXPECT_EQ(hand_over_engine_selection(application(), &registers), 0x600Du);
  EXPECT_EQ(state(), kHandoffDone);
  EXPECT_EQ(registers.ebx, 5u);  // as the game's own code leaves them
  EXPECT_EQ(registers.edi, 1u);
  EXPECT_EQ(engine_call().calls, 1);
  EXPECT_EQ(engine_call().owner, address(kEngineOwner));
  // The engine gets the address of the item inside the driver, not of the driver itself: offset
  // 0x142000 + 0x200 + 120 = 0x142278.
  EXPECT_EQ(engine_call().driver_item, address(kDrivers + 0x200 + 120));
  EXPECT_EQ(engine_call().cpu_driver_id, 1u);
  EXPECT_EQ(engine_call().level, 5u);
}

TEST_F(NativeHandoffTest, ACustomGameEnablesItsArchiveFirst) {
  // The call record is cleared first, so that the count of 1 below belongs to this handoff alone.
  archive_call() = {};
  NativeLauncherSelection selection = default_selection();
  selection.custom_game = L"Bullet Time";
  reach_handoff(Inventory{}, selection);
  EXPECT_EQ(run_static_launcher_handoff(application()), 1);
  EXPECT_EQ(archive_call().calls, 1u);
  EXPECT_EQ(archive_call().file_object, address(kFileObject));
  EXPECT_STREQ(archive_call().name, "Bullet Time.MP2M");
}

// A missing resource library does not matter without a custom game. With one, an unknown digest of
// that library fails the handoff.
TEST_F(NativeHandoffTest, TheResourceLibraryIsCheckedOnlyForACustomGame) {
  environment_.resources = nullptr;
  reach_handoff(Inventory{});
  EXPECT_EQ(run_static_launcher_handoff(application()), 1);

  // Starts the second half from a reset handoff. Without this, begin() would meet the state the
  // first half has reached.
  SetUp();
  environment_.resources_digest = kFixtureDigest;
  NativeLauncherSelection selection = default_selection();
  selection.custom_game = L"Mod";
  reach_handoff(Inventory{}, selection);
  EXPECT_EQ(run_static_launcher_handoff(application()), 0);
  EXPECT_EQ(state(), kHandoffFailed);
  EXPECT_TRUE(logged_error("MP2 native launcher handoff: unsupported resource API."));
}

// Each case leaves the selection valid in itself but without exactly one fitting entry in the
// engine's lists. The handoff then gives up with the matching reason instead of picking the
// nearest entry.
TEST_F(NativeHandoffTest, AnInventoryWithoutAnUnambiguousMatchFailsTheHandoff) {
  struct Case {
    const char* name;
    void (*change)(Inventory&, NativeLauncherSelection&);
    const char* reason;
  };
  // Only levels 3 to 5 count, so a driver with 1, 2 and 6 has none, although 6 is higher than the
  // best level of the default inventory.
  const Case cases[] = {
      {"adapter on two drivers", [](Inventory& i, NativeLauncherSelection&) { i.drivers.push_back({0}); },
       "MP2 native frontend adapter is ambiguous."},
      {"adapter on none", [](Inventory&, NativeLauncherSelection& s) { s.adapter = 2; },
       "MP2 native selected frontend adapter was not found."},
      {"adapter only on another driver kind",
       [](Inventory& i, NativeLauncherSelection&) { i.drivers[1].direct3d = false; },
       "MP2 native selected frontend adapter was not found."},
      {"two CPU drivers", [](Inventory& i, NativeLauncherSelection&) { i.cpu_drivers.push_back({}); },
       "MP2 native D3D CPU-driver identity is ambiguous."},
      {"no matching CPU driver", [](Inventory& i, NativeLauncherSelection&) { i.cpu_drivers[1].third = 0; },
       "MP2 native D3D CPU driver is unavailable."},
      {"no level 3 to 5", [](Inventory& i, NativeLauncherSelection&) { i.drivers[1].levels = {1, 2, 6}; },
       "MP2 native hardware acceleration is unavailable."},
      {"mode list not whole modes", [](Inventory& i, NativeLauncherSelection&) { i.mode_list_extra_bytes = 1; },
       "MP2 native display-mode inventory is invalid."},
      {"sample entry 17", [](Inventory& i, NativeLauncherSelection&) { i.modes[1].samples = {2, 17}; },
       "MP2 native sample inventory is outside the admitted engine contract."},
      {"sample count not offered", [](Inventory&, NativeLauncherSelection& s) { s.samples = 8; },
       "MP2 native selected mode or sample type is unavailable."},
      {"no samples but no mode", [](Inventory&, NativeLauncherSelection& s) {
         // With no samples asked for, the sample lists cannot be the cause; what is missing is a
         // mode 1280 wide.
         s.samples = 0;
         s.width = 1280;
       },
       "MP2 native selected mode or sample type is unavailable."},
      {"mode of other bits", [](Inventory&, NativeLauncherSelection& s) {
         s.samples = 0;
         // The inventory has 800x600, but only at 16 bits, so size alone must not be enough for a
         // match.
         s.width = 800;
         s.height = 600;
       },
       "MP2 native selected mode or sample type is unavailable."},
  };
  for (const Case& c : cases) {
    SetUp();
    Inventory inventory;
    NativeLauncherSelection selection = default_selection();
    c.change(inventory, selection);
    reach_handoff(inventory, selection);
    // Taken just before the call, to show that a refused inventory leaves the capability record
    // untouched and not half filled.
    const std::vector<uint8_t> capabilities = bytes_at(kCapabilities, 8);
    EXPECT_EQ(run_static_launcher_handoff(application()), 0) << c.name;
    EXPECT_EQ(state(), kHandoffFailed) << c.name;
    EXPECT_TRUE(logged_error(c.reason)) << c.name;
    EXPECT_EQ(bytes_at(kCapabilities, 8), capabilities) << c.name;
    TearDown();
  }
  // The loop has ended with a TearDown, and the test framework will run its own after this test.
  // This puts the fixture back in place for it.
  SetUp();
}

TEST_F(NativeHandoffTest, ASampleEntryOutsideTheEngineRangeIsLogged) {
  Inventory inventory;
  // The list no longer holds the selected 4 either, yet the bad entry is what gets reported: 17 is
  // 0x11 and stands at index 1, counted from 0, of two entries.
  inventory.modes[1].samples = {2, 17};
  reach_handoff(inventory);
  EXPECT_EQ(run_static_launcher_handoff(application()), 0);
  EXPECT_NE(log().find("MP2 native sample inventory refused: adapter=0 mode=1024x768x32 index=1 raw=0x00000011 "
                       "entries=2 selected_msaa=4 expected_engine_range=1..16"),
            std::string::npos);
}

// The 640x480 mode has no sample list at all, which must be accepted when no samples are wanted.
// The mask is then 0.
TEST_F(NativeHandoffTest, NoSamplesNeedOnlyAMatchingMode) {
  NativeLauncherSelection selection = default_selection();
  selection.samples = 0;
  selection.width = 640;
  selection.height = 480;
  selection.triple_buffering = 0;
  reach_handoff(Inventory{}, selection);
  EXPECT_EQ(run_static_launcher_handoff(application()), 1);
  EXPECT_EQ(get32(kCapabilities), 0u);
  EXPECT_EQ(image_->base()[kCapabilities + 7], 0);  // that mode has no 32-bit textures
  EXPECT_EQ(get32(kApplication + 0x102), 2u);
}

// The engine owner's word is left at zero. The call does not stay pending until it is filled: it
// returns 0 and the handoff is failed from then on.
TEST_F(NativeHandoffTest, TheHandoffWaitsForTheEngineOwner) {
  ASSERT_TRUE(begin());
  native_startup_reached(0, 0);
  lay_out(Inventory{});
  EXPECT_EQ(run_static_launcher_handoff(application()), 0);  // no engine owner yet
  EXPECT_EQ(state(), kHandoffFailed);
  EXPECT_NE(log().find("native engine owner is not ready or original dialog still exists."), std::string::npos);
}

TEST_F(NativeHandoffTest, AnExceptionInTheHandoffFailsItAndReturnsToTheGame) {
  ASSERT_TRUE(begin());
  native_startup_reached(0, 0);
  lay_out(Inventory{});  // no engine owner yet: the refusal's reason is allocated
  // Set after all the preparation, so that 0, meaning the very next allocation, hits the handoff
  // and not the fixture.
  vorla::testing::fail_allocation_after(0);
  EXPECT_EQ(run_static_launcher_handoff(application()), 0);
  // A false result means that the planned failure is no longer pending, so it did happen.
  // Otherwise the 0 above could come from the ordinary refusal.
  EXPECT_FALSE(vorla::testing::cancel_allocation_failure()) << "the handoff allocated and failed";
  EXPECT_EQ(state(), kHandoffFailed);
  EXPECT_NE(log().find("MP2 native launcher handoff failed: std::bad_alloc"), std::string::npos) << log();
}

// Ends the process with the exception's code when it is raised
// non-continuable (and with 1 when it is not), sparing the run Wine's
// debugger for an unhandled exception.
LONG WINAPI exit_with_exception_code(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  // ExitProcess does not return, so no verdict for the exception is ever given and no later
  // handler sees it.
  ExitProcess((record.ExceptionFlags & EXCEPTION_NONCONTINUABLE) ? record.ExceptionCode : 1);
}

// The prefix keeps the test framework from running this in an ordinary run, where it would end the
// whole process. The test below starts it in a child process.
TEST_F(NativeHandoffTest, DISABLED_HandOverOutsideItsStateEndsTheProcess) {
  AddVectoredExceptionHandler(1, &exit_with_exception_code);
  HandoverRegisters registers{};
  // Nothing has been armed, so the state is still none, and the call must raise its exception
  // instead of returning.
  hand_over_engine_selection(application(), &registers);
}

TEST_F(NativeHandoffTest, HandOverOutsideItsStateRaisesTheHandoffException) {
  const auto child = testing::run_test_in_child("NativeHandoffTest.DISABLED_HandOverOutsideItsStateEndsTheProcess");
  // The handler passes the code on only for a non-continuable exception and exits with 1
  // otherwise, so this one number confirms both the code and the kind.
  EXPECT_EQ(child.exit_code, 0xE04D5032ul) << child.output;
}

}  // namespace
}  // namespace vorla::launcher
