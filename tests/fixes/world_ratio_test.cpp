// The world ratio fix on fixture engine and object modules (the checked
// bytes and the six sites at their offsets, run-time type records of camera
// classes in the object image) and i686-shaped cameras below 4 GiB. The
// game's routines the hooks call are x86-64 stand-ins; the corrections the
// i686 stubs call are called directly (the stubs run in the emulator test).

#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fixes/engine_module.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/world_ratio.h"
#include "runtime/fixes/world_ratio_testing.h"
#include "tests/fixes/fix_log.h"
#include "tests/fixes/game_words.h"
#include "tests/support/fixtures/fixture_game_process.h"
#include "tests/support/low_memory.h"

namespace vorla::fixes {
namespace {

using testing::FixtureGameProcess;
using testing::LowMemory;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;

constexpr char kObjectDigest[] = "98823044e9ba0e9dfd61c0008c1831a2372cfccd7a287314cc93e50b30ae2628";
// Each image must reach past the highest offset the tests use in it: kWalkWord at 0x61254 here,
// and kLevelTable at 0x11B794 in the object image.
constexpr uint32_t kEngineSize = 0x62000;
constexpr uint32_t kObjectSize = 0x11C000;
constexpr uint32_t kLevelTable = 0x11B794;
constexpr uint32_t kWalkWord = 0x61254;

// One patched place: the module it lies in, its offset there, the bytes expected before the
// install and the first opcode expected after it. A call keeps its 0xE8 and only gets a new
// target, while the other places become 0xE9 jumps.
struct SiteBytes {
  bool engine;
  uint32_t offset;
  std::vector<uint8_t> bytes;
  uint8_t opcode;
};
// The order matters, because tests index this list: 0 to 2 lead to generated stubs, 3 to the
// mirror hook, 4 to the texture projection hook and 5 to the world-sphere hook.
const std::vector<SiteBytes> kSites{
    {true, 0x1505F, {0xD9, 0x9E, 0x10, 0x02, 0x00, 0x00}, 0xE9},
    {false, 0xAD4F, {0x8B, 0x8D, 0x28, 0x05, 0x00, 0x00}, 0xE9},
    {false, 0x5FE0, {0x8B, 0x87, 0x9C, 0x05, 0x00, 0x00}, 0xE9},
    {false, 0x1020C5, {0xE8, 0x76, 0xF7, 0xFF, 0xFF}, 0xE8},
    {false, 0x104DC2, {0xE8, 0x49, 0xD1, 0xFF, 0xFF}, 0xE8},
    {false, 0xA2560, {0x56, 0x8B, 0xF1, 0x83, 0x3E, 0x00}, 0xE9},
};

constexpr char kSkipped[] = "World aspect skipped: original engine modules are not loaded";
constexpr char kUnsupported[] = "World aspect refused: unsupported engine/object layout";
constexpr char kEngineBytes[] = "World aspect refused: camera validate bytes do not match original code";
// Ends before the address of the mismatch, as log_.count() looks for a piece of text. kWaiting
// stops at its number for the same reason, so a test can append the count it expects.
constexpr char kSiteMismatch[] = "World aspect refused: camera/portal instruction mismatch at ";
constexpr char kProtection[] = "World aspect refused: camera/portal code protection failed (5)";
constexpr char kInstalled[] = "World aspect hooks installed: original modules verified;";
constexpr char kTransaction[] =
    "World aspect camera/portal hook transaction: sites=6 protection_restored=1 cache_flushed=1";
constexpr char kWaiting[] = "World aspect waiting for a level camera: unmatched validations=";
constexpr char kCameraLine[] = "World camera correction active: camera=";

float float_at(const uint8_t* at) {
  float value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
void put_float(uint8_t* at, float value) { std::memcpy(at, &value, sizeof value); }

// Run-time type records of the object image: RVAs of the pieces each class
// needs, laid out in one page per class.
constexpr uint32_t kDerivedTable = 0x118010;   // derives from the level camera at displacement 0
// A base at another displacement than 0 is not at the start of the object, so this class must not
// be taken for a level camera although the name appears among its bases.
constexpr uint32_t kShiftedTable = 0x119010;   // derives from it at displacement 8
constexpr uint32_t kTwoDTable = 0x11A010;      // an unrelated 2D camera

// The game's routines.
std::vector<uint32_t> g_walk;
size_t g_walk_at = 0;
// Points into the current engine image and is set by load(). first_camera_stand_in() writes
// through it, so an engine must be loaded before any install that walks the cameras.
uint8_t* g_walk_word = nullptr;
bool g_endless_walk = false;
// Starts the scripted list again from its first entry, or answers 0 for an empty one. The value
// written to the engine's word is one no test expects, so finding 0x00C0FFEE there later proves
// that the install put it back.
uint32_t first_camera_stand_in() {
  g_walk_at = 0;
  write_game_word(g_walk_word, 0xBAD0BAD0);  // the walk moves the engine's word
  return g_walk.empty() ? 0 : g_walk[0];
}
// The game's walk faults once it reaches this entry of the list (as a list
// torn down under the walk would).
constexpr uint32_t kFaultingEntry = 0xFFFFFFFF;
// An address in the lowest 64 KiB, which Windows keeps unmapped. Being volatile, it is read at run
// time, so the compiler can neither foresee the fault nor drop the read.
volatile uintptr_t g_unmapped = 0x10;
// Advances through g_walk and answers 0 past its end, which finishes the walk. In endless mode it
// keeps answering the first entry, so g_walk must not be empty then. Reaching kFaultingEntry
// raises an access violation instead of returning.
uint32_t next_camera_stand_in() {
  if (g_endless_walk) return g_walk[0];
  const uint32_t member = ++g_walk_at < g_walk.size() ? g_walk[g_walk_at] : 0;
  if (member == kFaultingEntry) return *reinterpret_cast<volatile uint32_t*>(g_unmapped);
  return member;
}
std::vector<std::string> g_calls;
uint32_t VORLA_GAME_THISCALL mirror_stand_in(void*, float* value, uint32_t a2, uint32_t, uint32_t, uint32_t a5) {
  g_calls.push_back("mirror:" + std::to_string(a2) + "," + std::to_string(a5));
  if (value) *value = 2.0f;
  return 11;
}
uint32_t VORLA_GAME_THISCALL projection_stand_in(void*, float* value, uint32_t a2, uint32_t a3) {
  g_calls.push_back("projection:" + std::to_string(a2) + "," + std::to_string(a3));
  if (value) *value = 4.0f;
  return 12;
}
// During the world-sphere render the game validates its sky camera.
uint32_t g_sky_member = 0;
// Logs the sky camera that is in force while the routine runs, since the hook has cleared it again
// by the time the test could look. The validation made from in here is the one that has to count
// as sky.
uint32_t VORLA_GAME_THISCALL world_sphere_stand_in(void*, uint32_t, uint32_t, uint32_t) {
  g_calls.push_back("sphere:" + std::to_string(world_sphere_camera_for_testing()));
  if (g_sky_member) world_validate_correction(g_sky_member, g_sky_member + 0x20C, g_sky_member + 0x210);
  return 13;
}

// Public: the case tables arrange the fixture through it.
class WorldRatioTest : public ::testing::Test {
 public:
  // The camera memory is zeroed so that the flag byte at +0xEC starts at 0 and a 0x40 found there
  // later was set by the walk.
  void SetUp() override {
    forget_world_ratio_for_testing();
    g_walk.clear();
    g_endless_walk = false;
    g_calls.clear();
    g_sky_member = 0;
    ASSERT_TRUE(cameras_.ok());
    std::memset(cameras_.data(), 0, cameras_.size());
  }
  // The fixture's members, and with them the mapped images, are destroyed only after TearDown(),
  // so the hooks' state is dropped while those images still exist.
  void TearDown() override { forget_world_ratio_for_testing(); }

  // Builds fresh, unpatched images on each call, replacing earlier ones, and registers them under
  // the game's module names. Either half can be left out to play a missing module. The assertions
  // here only leave this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void load(bool engine = true, bool objects = true) {
    if (engine) {
      PeImageBuilder builder(PeFormat::Native, kEngineSize);
      // Two stretches of the validation routine are filled in, its entry and its end from the
      // patched instruction on. The install checks both: changing the byte at 0x15002 or the last
      // one at 0x1505F + 8 = 0x15067 makes it refuse.
      builder.put(0x15000, {0x51, 0x56, 0x8B, 0xF1})
          .put(0x1505F, {0xD9, 0x9E, 0x10, 0x02, 0x00, 0x00, 0x5E, 0x59, 0xC3});
      // The hook's address tells the image where to be near. A rel32 branch reaches about 2 GiB
      // either way, and game words hold 32-bit addresses, so the place has to satisfy both limits.
      engine_ = std::make_unique<MappedImage>(builder.bytes(), reinterpret_cast<const void*>(&world_sphere_hook));
      ASSERT_TRUE(engine_->ok()) << "no place below 4 GiB within reach of this program";
      const ModuleHandle module = process_.add_module(kEngineModuleName, *engine_);
      process_.accept_build(module, GameModuleKind::EngineCore, "retail 1.01");
      g_walk_word = engine_->base() + kWalkWord;
      put_image_word(*engine_, kWalkWord, 0x00C0FFEE);
      DWORD previous = 0;  // the engine's data page, writable as in the game
      ASSERT_TRUE(VirtualProtect(g_walk_word, 4, PAGE_READWRITE, &previous));
    }
    if (objects) {
      PeImageBuilder builder(PeFormat::Native, kObjectSize);
      for (const SiteBytes& site : kSites)
        if (!site.engine) builder.put(site.offset, site.bytes);
      objects_ = std::make_unique<MappedImage>(builder.bytes(), reinterpret_cast<const void*>(&world_sphere_hook));
      ASSERT_TRUE(objects_->ok());
      const ModuleHandle module = process_.add_module(L"X_GameObjectsMFC.dll", *objects_);
      process_.accept_digest(module, kObjectDigest);
      write_class(kDerivedTable, ".?AVX_DerivedCamera@@",
                  {{".?AVX_DerivedCamera@@", 0}, {".?AVX_LevelRuntimeCamera@@", 0}});
      write_class(kShiftedTable, ".?AVX_ShiftedCamera@@",
                  {{".?AVX_ShiftedCamera@@", 0}, {".?AVX_LevelRuntimeCamera@@", 8}});
      write_class(kTwoDTable, ".?AVX_Camera2D@@", {{".?AVX_Camera2D@@", 0}});
    }
  }
  void put_bytes(MappedImage& image, uint32_t rva, const std::vector<uint8_t>& bytes) { image.write(rva, bytes); }
  // Gives the absolute 32-bit address of an offset in the object image, the form in which the type
  // records and the cameras' table words point at each other.
  uint32_t object_word(uint32_t rva) const { return word_of(objects_->base() + rva); }

  // A class's records in the page below its table: locator, hierarchy,
  // base array, base descriptors and type descriptors.
  struct Base {
    const char* name;
    int32_t displacement;
  };
  // Chains the records as the Microsoft 32-bit ABI does: the word before the table points to the
  // locator, which leads to the type name and the hierarchy; that holds the base count and an
  // array of pointers to the base descriptors. The offsets give room for 21 bases, as 512 bytes
  // lie between the descriptors and the type names and each descriptor takes 24.
  void write_class(uint32_t table, const char* name, const std::vector<Base>& bases) {
    MappedImage& image = *objects_;
    const uint32_t page = table & ~0xFFFu;
    const uint32_t locator = page + 0x100, hierarchy = page + 0x120, array = page + 0x140;
    uint32_t descriptors = page + 0x200, types = page + 0x400;
    // Writes eight zero bytes and the terminated name, then moves on to the next multiple of 16:
    // ".?AVX_DerivedCamera@@" needs 8 + 21 + 1 = 30 bytes and takes 32. Each call makes a new
    // descriptor, even for a name used before, so equal classes can be recognised only by name and
    // not by address.
    const auto type_descriptor = [&](const char* type_name) {
      const uint32_t at = types;
      std::vector<uint8_t> bytes(8, 0);
      bytes.insert(bytes.end(), type_name, type_name + std::strlen(type_name) + 1);
      put_bytes(image, at, bytes);
      types += static_cast<uint32_t>((bytes.size() + 15) & ~size_t{15});
      return object_word(at);
    };
    put_image_word(image, table - 4, object_word(locator));
    put_image_word(image, locator + 12, type_descriptor(name));
    put_image_word(image, locator + 16, object_word(hierarchy));
    put_image_word(image, hierarchy + 8, static_cast<uint32_t>(bases.size()));
    put_image_word(image, hierarchy + 12, object_word(array));
    for (size_t i = 0; i < bases.size(); ++i) {
      put_image_word(image, array + 4 * static_cast<uint32_t>(i), object_word(descriptors));
      put_image_word(image, descriptors, type_descriptor(bases[i].name));
      put_image_word(image, descriptors + 8, static_cast<uint32_t>(bases[i].displacement));
      // In this ABI, -1 here marks a base that is not virtual, so the displacement written just
      // before is the whole offset.
      put_image_word(image, descriptors + 12, 0xFFFFFFFFu);
      descriptors += 24;
    }
  }

  // A camera of the class at `table` (an object-image RVA), its member's
  // tangents and logical rectangle set; answers the member's word.
  uint32_t camera(uint32_t table, float horizontal = 0.75f, float vertical = 0.5f) {
    uint8_t* object = cameras_.data() + 0x400 * used_++;
    write_game_word(object, object_word(table));
    uint8_t* member = object + 0x84;
    // The rectangle is stored as x0, x1, y0, y1, in the order the log prints it, and not as two
    // corner points.
    put_float(member + 0x1D0, 0.0f);
    put_float(member + 0x1D4, 640.0f);
    put_float(member + 0x1D8, 0.0f);
    put_float(member + 0x1DC, 480.0f);
    put_float(member + 0x20C, horizontal);
    put_float(member + 0x210, vertical);
    return word_of(member);
  }
  static uint8_t* at(uint32_t word) { return static_cast<uint8_t*>(game_pointer(word)); }
  static float horizontal(uint32_t member) { return float_at(at(member) + 0x20C); }
  // Passes the same three addresses as the validation stub does: the member and its own two
  // tangents at +0x20C and +0x210.
  static void validate(uint32_t member) { world_validate_correction(member, member + 0x20C, member + 0x210); }
  // The routines are replaced before the install because the install itself already walks the
  // cameras through them. The default size gives a scale of 1920 * 3 / (1080 * 4) = 4/3.
  void install(uint32_t width = 1920, uint32_t height = 1080) {
    ASSERT_NO_FATAL_FAILURE(load());
    set_world_ratio_routines_for_testing(
        {first_camera_stand_in, next_camera_stand_in, mirror_stand_in, projection_stand_in, world_sphere_stand_in});
    ASSERT_TRUE(install_world_ratio(width, height, 1));
  }
  uint8_t* site_address(const SiteBytes& site) const {
    return (site.engine ? engine_->base() : objects_->base()) + site.offset;
  }
  WorldRatioStatus status() const {
    WorldRatioStatus s;
    snapshot_world_ratio_status(s);
    return s;
  }

  testing::FixLog log_;
  FixtureGameProcess process_;
  std::unique_ptr<MappedImage> engine_;
  std::unique_ptr<MappedImage> objects_;
  LowMemory cameras_{0x8000};
  size_t used_ = 0;
};

// The target of the rel32 branch at `site`.
const uint8_t* branch_target(const uint8_t* site) {
  int32_t displacement;
  std::memcpy(&displacement, site + 1, 4);
  return site + 5 + displacement;
}

TEST_F(WorldRatioTest, InstallsTheSixSitesAndWidensByTheOutputsRatio) {
  ASSERT_NO_FATAL_FAILURE(install());
  for (const SiteBytes& site : kSites) {
    SCOPED_TRACE(site.offset);
    const uint8_t* code = site_address(site);
    EXPECT_EQ(code[0], site.opcode);
    // The jump fills five of the six bytes, and the last one must become a nop so that no
    // remainder of the old instruction is left. The five-byte calls are covered completely.
    if (site.bytes.size() == 6) {
      EXPECT_EQ(code[5], 0x90);
    }
  }
  // The jump stubs begin with the instruction they took the place of.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(std::memcmp(branch_target(site_address(kSites[i])), kSites[i].bytes.data(), 6), 0);
  // Calls and the world-sphere jump go straight to the hooks in this program; no stub lies between
  // them, unlike at the first three sites.
  EXPECT_EQ(branch_target(site_address(kSites[3])), reinterpret_cast<const uint8_t*>(&world_mirror_bounds_hook));
  EXPECT_EQ(branch_target(site_address(kSites[4])),
            reinterpret_cast<const uint8_t*>(&world_texture_projection_hook));
  EXPECT_EQ(branch_target(site_address(kSites[5])), reinterpret_cast<const uint8_t*>(&world_sphere_hook));
  EXPECT_EQ(log_.count("Camera engine compatibility profile: retail 1.01"), 1u);
  EXPECT_EQ(log_.count(kInstalled), 1u);
  EXPECT_EQ(log_.count(std::string("[INFO] ") + kTransaction), 1u) << log_.text();
  EXPECT_EQ(log_.count("World aspect output: 1920x1080 horizontal tangent scale=1.333333; vertical framing and "
                       "authored FOV preserved"),
            1u);
  const WorldRatioStatus s = status();
  EXPECT_EQ(s.installed, 1);
  EXPECT_EQ(s.horizontal_scale, 1.3333334f);
  EXPECT_EQ(process_.pins(), 2u);  // the two modules; the test program is no stand-in

  // The same size again logs nothing new; another size once.
  EXPECT_TRUE(install_world_ratio(1920, 1080, 1));
  EXPECT_EQ(log_.count("World aspect output:"), 1u);
  // 1024 * 3 / (768 * 4) is exactly 1, which shows that the scale follows a later size without the
  // hooks being installed again.
  EXPECT_TRUE(install_world_ratio(1024, 768, 1));
  EXPECT_TRUE(install_world_ratio(1024, 768, 1));
  EXPECT_EQ(log_.count("World aspect output: 1024x768 horizontal tangent scale=1.000000"), 1u);
  EXPECT_EQ(status().horizontal_scale, 1.0f);
  EXPECT_EQ(log_.count(kInstalled), 1u);
  // A zero last argument or a zero width answers false even while the hooks are in place.
  EXPECT_FALSE(install_world_ratio(1024, 768, 0));
  EXPECT_FALSE(install_world_ratio(0, 768, 1));
}

// A missing module is not a final answer. The second load() adds the object module beside the
// engine already there, and the next call installs, whereas a refusal is remembered.
TEST_F(WorldRatioTest, AMissingModuleIsSkippedAndALaterCallInstalls) {
  set_world_ratio_routines_for_testing({first_camera_stand_in, next_camera_stand_in, nullptr, nullptr, nullptr});
  ASSERT_NO_FATAL_FAILURE(load(true, false));
  EXPECT_FALSE(install_world_ratio(1920, 1080, 1));
  EXPECT_EQ(log_.count(std::string("[INFO] ") + kSkipped), 1u);
  ASSERT_NO_FATAL_FAILURE(load(false, true));
  EXPECT_TRUE(install_world_ratio(1920, 1080, 1));
  EXPECT_EQ(log_.count(kInstalled), 1u);
}

TEST_F(WorldRatioTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    void (*arrange)(WorldRatioTest&);
    const char* line;  // null: silent
  };
  // Adding a module again registers it without the acceptance load() gave it, so it is no longer
  // recognised. The changed site byte is the second one of its call, so the opcode alone would
  // still match. In the last case protection call 1 belongs to the code block and 2 to 7 to the
  // six sites, which makes 4 the third site.
  const Case cases[] = {
      {"unknown engine",
       [](WorldRatioTest& t) { t.process_.add_module(kEngineModuleName, *t.engine_); }, kUnsupported},
      {"object digest",
       [](WorldRatioTest& t) { t.process_.add_module(L"X_GameObjectsMFC.dll", *t.objects_); }, kUnsupported},
      {"validation entry", [](WorldRatioTest& t) { t.put_bytes(*t.engine_, 0x15002, {0x8B, 0xF0}); },
       kEngineBytes},
      {"validation tail", [](WorldRatioTest& t) { t.put_bytes(*t.engine_, 0x15067, {0xC2}); }, kEngineBytes},
      {"a site byte", [](WorldRatioTest& t) { t.put_bytes(*t.objects_, 0x104DC3, {0x48}); }, kSiteMismatch},
      {"pin refused", [](WorldRatioTest& t) { t.process_.refuse_pins(true); }, nullptr},
      {"protection of the third site", [](WorldRatioTest& t) { t.process_.refuse_protection_calls({4}); },
       kProtection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal is remembered for the process, so without forgetting it the later cases would
    // return false without checking anything.
    forget_world_ratio_for_testing();
    ASSERT_NO_FATAL_FAILURE(load());
    c.arrange(*this);
    // Taken after arrange(), because some cases change site bytes themselves. Six bytes are kept
    // for the five-byte calls too, which also guards the byte behind them.
    std::vector<std::vector<uint8_t>> before;
    std::vector<DWORD> protections;
    for (const SiteBytes& site : kSites) {
      before.emplace_back(site_address(site), site_address(site) + 6);
      MEMORY_BASIC_INFORMATION info{};
      VirtualQuery(site_address(site), &info, sizeof info);
      protections.push_back(info.Protect);
    }
    const size_t from = log_.size();
    EXPECT_FALSE(install_world_ratio(1920, 1080, 1));
    for (size_t i = 0; i < kSites.size(); ++i) {
      EXPECT_EQ(std::vector<uint8_t>(site_address(kSites[i]), site_address(kSites[i]) + 6), before[i]);
      MEMORY_BASIC_INFORMATION info{};
      VirtualQuery(site_address(kSites[i]), &info, sizeof info);
      // When the third site is refused, the protection of the two sites before it has already been
      // changed and must be put back.
      EXPECT_EQ(info.Protect, protections[i]) << "site " << i;
    }
    if (c.line) {
      EXPECT_EQ(log_.count(c.line, from), 1u) << log_.text().substr(from);
    }
    EXPECT_EQ(log_.count("World aspect hooks installed", from), 0u);
    EXPECT_EQ(status().installed, 0);
    process_.refuse_pins(false);
    process_.refuse_protection_calls({});
  }
}

TEST_F(WorldRatioTest, ARefusalIsDecidedOncePerProcess) {
  ASSERT_NO_FATAL_FAILURE(load());
  process_.add_module(L"X_GameObjectsMFC.dll", *objects_);  // its file's digest no longer matches
  EXPECT_FALSE(install_world_ratio(1920, 1080, 1));
  // The count is taken after the first refusal, so the comparison below shows that repeated calls
  // do not identify the modules again, even at another size.
  const size_t checks = process_.identity_checks();
  // The device's Resets install again; nothing is read or logged again.
  for (int reset = 0; reset < 3; ++reset) EXPECT_FALSE(install_world_ratio(1280, 720, 1));
  EXPECT_EQ(process_.identity_checks(), checks);
  EXPECT_EQ(log_.count(kUnsupported), 1u);
  EXPECT_EQ(status().installed, 0);
}

TEST_F(WorldRatioTest, AFaultInTheCameraWalkKeepsTheHooksAndIsLoggedOnce) {
  ASSERT_NO_FATAL_FAILURE(load());
  const uint32_t level = camera(kLevelTable);
  const uint32_t derived = camera(kDerivedTable, 0.75f);
  // The fault comes at the second entry: the first camera has been handled, the third is never
  // reached. The line must therefore say cameras=1.
  g_walk = {level, kFaultingEntry, derived};
  set_world_ratio_routines_for_testing({first_camera_stand_in, next_camera_stand_in, nullptr, nullptr, nullptr});
  ASSERT_TRUE(install_world_ratio(1920, 1080, 1));
  EXPECT_EQ(at(level)[0xEC], 0x40);  // flagged before the fault
  EXPECT_EQ(at(derived)[0xEC], 0x00);
  EXPECT_EQ(read_game_word(engine_->base() + kWalkWord), 0x00C0FFEEu);
  EXPECT_EQ(log_.count("World aspect camera walk faulted: exception=0xc0000005 cameras=1;"), 1u)
      << log_.text();
  EXPECT_EQ(status().installed, 1);

  // Another resolution walks and faults again, silently.
  ASSERT_TRUE(install_world_ratio(1280, 720, 1));
  EXPECT_EQ(log_.count("World aspect camera walk faulted"), 1u);
  EXPECT_EQ(read_game_word(engine_->base() + kWalkWord), 0x00C0FFEEu);
  // The game's validations are still corrected at the new ratio.
  validate(derived);
  // The third camera was missed by the walk but is still widened when validated: 1280 * 3 / (720 *
  // 4) = 4/3 takes 0.75 to 1.
  EXPECT_FLOAT_EQ(horizontal(derived), 0.75f * (1280.0f * 3.0f) / (720.0f * 4.0f));
}

TEST_F(WorldRatioTest, AFailedProtectionRestoreIsLoggedAndThePatchStands) {
  ASSERT_NO_FATAL_FAILURE(load());
  // One call for the code block and six for the sites make seven, so the eighth is the first
  // restore. By then the new bytes are written, and the install reports success while its line
  // says protection_restored=0 and is no longer an INFO line.
  process_.refuse_protection_calls({8});  // the first change back after writing (after the code block's)
  set_world_ratio_routines_for_testing({first_camera_stand_in, next_camera_stand_in, nullptr, nullptr, nullptr});
  EXPECT_TRUE(install_world_ratio(1920, 1080, 1));
  EXPECT_EQ(log_.count("World aspect camera/portal hook transaction: sites=6 protection_restored=0 cache_flushed=1"),
            1u)
      << log_.text();
  EXPECT_EQ(log_.count("[INFO] World aspect camera/portal hook transaction"), 0u);
  EXPECT_EQ(site_address(kSites[0])[0], 0xE9);
}

TEST_F(WorldRatioTest, LevelCamerasAndTheirDerivedClassesAreWidened) {
  ASSERT_NO_FATAL_FAILURE(install());
  const uint32_t level = camera(kLevelTable);
  const uint32_t derived = camera(kDerivedTable);
  const uint32_t shifted = camera(kShiftedTable);
  const uint32_t two_d = camera(kTwoDTable);
  EXPECT_TRUE(is_level_camera(level));
  EXPECT_TRUE(is_level_camera(derived));
  EXPECT_FALSE(is_level_camera(shifted));
  EXPECT_FALSE(is_level_camera(two_d));

  validate(two_d);
  update_world_ratio_status();
  validate(two_d);
  update_world_ratio_status();
  // The waiting line carries the count at its first update, 1; the second validation does not
  // bring it out again.
  EXPECT_EQ(log_.count(std::string(kWaiting) + "1;"), 1u) << log_.text();
  EXPECT_EQ(log_.count(kWaiting), 1u);
  EXPECT_EQ(horizontal(two_d), 0.75f);

  validate(level);
  validate(derived);
  validate(shifted);
  EXPECT_EQ(horizontal(level), 0.75f * 1.3333334f);
  EXPECT_EQ(horizontal(derived), 0.75f * 1.3333334f);
  EXPECT_EQ(horizontal(shifted), 0.75f);
  const WorldRatioStatus s = status();
  EXPECT_EQ(s.matched, 2u);
  // Two validations of the 2D camera and one of the shifted class. A camera of another class is
  // counted here and not as invalid, and its tangent stays as it was.
  EXPECT_EQ(s.other, 3u);
  EXPECT_EQ(s.invalid, 0u);

  update_world_ratio_status();
  update_world_ratio_status();
  EXPECT_EQ(log_.count(kCameraLine), 2u);
  char line[160];
  std::snprintf(line, sizeof line,
                "camera=%p logical=[0.000 640.000 0.000 480.000] tanH=0.750000 -> 1.000000 tanV=0.500000; "
                "validations matched=2 other=3 invalid=0",
                game_pointer(level));
  EXPECT_EQ(log_.count(line), 1u) << log_.text();
  // One type line per examined class, valid ones only.
  EXPECT_EQ(log_.count("type=.?AVX_DerivedCamera@@ level=1"), 1u);
  EXPECT_EQ(log_.count("type=.?AVX_Camera2D@@ level=0"), 1u);
  // Four classes were examined but only two are named: the level camera's own table has no type
  // records in the fixture, and the shifted class gets no line.
  EXPECT_EQ(log_.count("World camera owner type:"), 2u);

  // A new resolution lists the cameras again.
  ASSERT_TRUE(install_world_ratio(1280, 720, 1));
  validate(level);
  update_world_ratio_status();
  // The installed scale is still 4/3, yet the level camera is listed a second time, because the
  // list starts anew with the resolution and not with the ratio.
  EXPECT_EQ(log_.count(kCameraLine), 3u);
}

TEST_F(WorldRatioTest, ValuesThatCannotBeCorrectedStayAndCountInvalid) {
  ASSERT_NO_FATAL_FAILURE(install());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float horizontal, vertical;
    float rect[4];
  };
  // Each row breaks one condition. In the last, the inputs are finite but 3e38 * 4/3 = 4e38
  // exceeds the largest float, so the result has to be checked as well.
  const Case cases[] = {
      {"horizontal not finite", nan, 0.5f, {0, 640, 0, 480}},
      {"horizontal infinite", inf, 0.5f, {0, 640, 0, 480}},
      {"horizontal zero", 0.0f, 0.5f, {0, 640, 0, 480}},
      {"vertical negative", 0.75f, -0.5f, {0, 640, 0, 480}},
      {"x0 equals x1", 0.75f, 0.5f, {640, 640, 0, 480}},
      {"x0 above x1", 0.75f, 0.5f, {641, 640, 0, 480}},
      {"y0 above y1", 0.75f, 0.5f, {0, 640, 480, 0}},
      {"rectangle not finite", 0.75f, 0.5f, {0, inf, 0, 480}},
      {"widened not finite", 3e38f, 0.5f, {0, 640, 0, 480}},
  };
  uint32_t invalid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t member = camera(kLevelTable, c.horizontal, c.vertical);
    std::memcpy(at(member) + 0x1D0, c.rect, sizeof c.rect);
    validate(member);
    EXPECT_EQ(status().invalid, ++invalid);
    const float after = horizontal(member);
    // Compared as bytes, since a NaN never equals itself and the first case would fail even with
    // the tangent untouched.
    EXPECT_EQ(std::memcmp(&after, &c.horizontal, sizeof after), 0);
  }
  EXPECT_EQ(status().matched, 0u);
}

TEST_F(WorldRatioTest, AtFourByThreeValidationsCountAndNoTangentIsWritten) {
  ASSERT_NO_FATAL_FAILURE(install(1024, 768));
  const uint32_t level = camera(kLevelTable);
  validate(level);
  EXPECT_EQ(horizontal(level), 0.75f);
  EXPECT_EQ(status().matched, 1u);
}

TEST_F(WorldRatioTest, OnlyEightCamerasAreListedPerResolution) {
  ASSERT_NO_FATAL_FAILURE(install());
  std::vector<uint32_t> members;
  for (int i = 0; i < 9; ++i) members.push_back(camera(kLevelTable));
  for (const uint32_t member : members) validate(member);
  validate(members[0]);
  update_world_ratio_status();
  // The limit applies to the listing only: all nine cameras and the repeated validation of the
  // first are counted.
  EXPECT_EQ(status().matched, 10u);
  EXPECT_EQ(log_.count(kCameraLine), 8u);
}

TEST_F(WorldRatioTest, DerivedViewsAreNarrowedAfterTheGamesRoutine) {
  ASSERT_NO_FATAL_FAILURE(install(1600, 900));  // scale 4/3
  float bounds = 0.0f;
  EXPECT_EQ(world_mirror_bounds_hook(nullptr, &bounds, 2, 3, 4, 5), 11u);
  // The game's 2.0 is divided by 4800 / 3600, giving 1.5. Had the hook corrected before calling
  // the routine, the routine's value would have replaced the result.
  EXPECT_EQ(bounds, 2.0f / (1600.0f * 3.0f / (900.0f * 4.0f)));
  float projection = 0.0f;
  EXPECT_EQ(world_texture_projection_hook(nullptr, &projection, 6, 7), 12u);
  EXPECT_EQ(projection, 4.0f / (1600.0f * 3.0f / (900.0f * 4.0f)));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mirror:2,5", "projection:6,7"}));
  // With a null output the routine is still called and its answer passed on. The call counts as
  // invalid, and the bounds counter stays at 1 from the call before.
  EXPECT_EQ(world_mirror_bounds_hook(nullptr, nullptr, 0, 0, 0, 0), 11u);
  EXPECT_EQ(status().invalid, 1u);
  EXPECT_EQ(world_ratio_counters_for_testing().bounds, 1u);
  EXPECT_EQ(world_ratio_counters_for_testing().projection, 1u);
  update_world_ratio_status();
  update_world_ratio_status();
  EXPECT_EQ(log_.count("World mirror correction active: bounds=1 texture_projection=1 horizontal_scale=1.333333"),
            1u);
}

TEST_F(WorldRatioTest, ConeAndRectangleCorrectTheStackTangentsOfTheMember) {
  ASSERT_NO_FATAL_FAILURE(install());
  const uint32_t level = camera(kLevelTable);
  // The corrections take 32-bit addresses, so the pretended stack has to lie in low memory. The
  // offsets 0x14 and 0x1C are those the cone stub passes.
  LowMemory stack(0x100);
  ASSERT_TRUE(stack.ok());
  put_float(stack.data() + 0x14, 0.8f);
  put_float(stack.data() + 0x1C, 0.6f);
  world_cone_correction(level, stack.word() + 0x14, stack.word() + 0x1C);
  EXPECT_EQ(float_at(stack.data() + 0x14), 0.8f * 1.3333334f);
  EXPECT_EQ(horizontal(level), 0.75f);  // the member's own tangent is the validation's
  update_world_ratio_status();
  EXPECT_EQ(log_.count("World portal correction active"), 0u);  // needs the rectangle too
  // Works on the value the cone call has already widened; only the counters and the line that
  // needs both corrections are checked afterwards.
  world_rectangle_correction(level, stack.word() + 0x14, stack.word() + 0x1C);
  update_world_ratio_status();
  update_world_ratio_status();
  EXPECT_EQ(log_.count("World portal correction active: cone=1 rectangle=1 horizontal_scale=1.333333"), 1u);
  EXPECT_EQ(status().cone, 1u);
  EXPECT_EQ(status().rectangle, 1u);
}

TEST_F(WorldRatioTest, TheWorldSphereCameraIsTheSkyForTheRendersDuration) {
  ASSERT_NO_FATAL_FAILURE(install());
  g_sky_member = camera(kTwoDTable);  // any class: it is the sky while attached
  LowMemory renderer(0x10);
  ASSERT_TRUE(renderer.ok());
  // The first word says whether a camera is attached, and the second holds its member.
  write_game_word(renderer.data(), 1);
  write_game_word(renderer.data() + 4, g_sky_member);
  EXPECT_EQ(world_sphere_hook(renderer.data(), 1, 2, 3), 13u);
  EXPECT_EQ(g_calls, std::vector<std::string>{"sphere:" + std::to_string(g_sky_member)});
  // The hook must clear the sky camera after the render, or later validations of the same member
  // would go on counting as sky.
  EXPECT_EQ(world_sphere_camera_for_testing(), 0u);
  EXPECT_EQ(world_ratio_counters_for_testing().sky, 1u);
  EXPECT_EQ(horizontal(g_sky_member), 0.75f * 1.3333334f);
  EXPECT_EQ(status().matched, 0u);
  update_world_ratio_status();
  update_world_ratio_status();
  EXPECT_EQ(log_.count("World sky correction active: validations=1 horizontal_scale=1.333333"), 1u);

  // No camera attached: nothing is the sky.
  write_game_word(renderer.data(), 0);
  g_calls.clear();
  world_sphere_hook(renderer.data(), 1, 2, 3);
  EXPECT_EQ(g_calls, std::vector<std::string>{"sphere:0"});
}

TEST_F(WorldRatioTest, OtherThreadsOnlyForward) {
  ASSERT_NO_FATAL_FAILURE(install());
  const uint32_t level = camera(kLevelTable);
  // Runs on a thread other than the installing one. The mirror hook still calls the game's
  // routine, so bounds is its plain 2.0, but nothing is divided or counted. The join comes before
  // the checks below, so they read finished values.
  std::thread([&] {
    validate(level);
    float bounds = 0.0f;
    world_mirror_bounds_hook(nullptr, &bounds, 1, 2, 3, 4);
    EXPECT_EQ(bounds, 2.0f);
  }).join();
  EXPECT_EQ(horizontal(level), 0.75f);
  EXPECT_EQ(status().matched, 0u);
  EXPECT_EQ(world_ratio_counters_for_testing().bounds, 0u);
}

TEST_F(WorldRatioTest, TheResolutionWalkFlagsLevelCamerasAndPutsTheEnginesWordBack) {
  ASSERT_NO_FATAL_FAILURE(load());
  const uint32_t level = camera(kLevelTable);
  const uint32_t derived = camera(kDerivedTable);
  const uint32_t two_d = camera(kTwoDTable);
  // The 2D camera stands between the two level cameras, so the walk must pass over it and not stop
  // there.
  g_walk = {level, two_d, derived};
  set_world_ratio_routines_for_testing({first_camera_stand_in, next_camera_stand_in, nullptr, nullptr, nullptr});
  ASSERT_TRUE(install_world_ratio(1920, 1080, 1));
  EXPECT_EQ(at(level)[0xEC], 0x40);
  EXPECT_EQ(at(derived)[0xEC], 0x40);
  EXPECT_EQ(at(two_d)[0xEC], 0x00);
  EXPECT_EQ(read_game_word(engine_->base() + kWalkWord), 0x00C0FFEEu);

  g_endless_walk = true;
  // The size has to differ from the last one for the cameras to be walked again. The list never
  // ends now, so the install relies on its own limit, and it must put the word back on that way
  // out too.
  ASSERT_TRUE(install_world_ratio(1280, 1024, 1));
  EXPECT_EQ(log_.count("Camera instance traversal limit reached during resolution update"), 1u);
  EXPECT_EQ(read_game_word(engine_->base() + kWalkWord), 0x00C0FFEEu);
}

}  // namespace
}  // namespace vorla::fixes
