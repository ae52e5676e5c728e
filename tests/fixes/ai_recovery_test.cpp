// The AI movement recovery's installation on a fixture executable (the
// stand-in code of movement_code_fixture.h in a mapped image, proved by a
// fixture contract table of the game's shape) and its hook over i686-shaped
// game objects, with x86-64 stand-ins for the game's movement function,
// collision query, route steering and frame time.

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/fixes/ai_recovery.h"
#include "runtime/fixes/ai_recovery_testing.h"
#include "runtime/fixes/game_word.h"
#include "tests/fixes/ai_movement_objects.h"
#include "tests/fixes/fix_log.h"
#include "tests/fixes/movement_code_fixture.h"
#include "tests/fixes/scripted_world.h"
#include "tests/support/fixtures/fixture_game_process.h"
#include "tests/support/fixtures/oracle_sha256.h"
#include "tests/support/low_memory.h"
#include "tests/support/scratch.h"

namespace vorla::fixes {
namespace {

using testing::advancing_log_clock;
namespace fx = movement_fixture;
namespace mo = movement_objects;
using testing::FixtureGameProcess;
using testing::LowMemory;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;
using testing_world::ScriptedWorld;

// The tests count these texts as parts of log lines, so a change of wording in the fix has to be
// made here as well.
constexpr char kRefused[] = "AI recovery refused: native binding validation/install failed; no recovery active";
constexpr char kRejected[] = "AI recovery binding rejected:";
constexpr char kContractLine[] =
    "AI recovery refused: movement/collision/steering code contract differs; native movement preserved";
// The three RVAs are spelled out in hex, so moving one of these functions in the fixture means
// changing this text too.
constexpr char kAbiLine[] =
    "AI recovery ABI verified: relocation-aware full function contracts and callee prefixes; "
    "movement_rva=1100 query_rva=1d00 steering_rva=1a00";
constexpr char kInstalled[] = "AI recovery installed:";
constexpr char kFrameTimeExport[] = "?getRelativeTime@X_TimeUpdate@@QBEMXZ";
// The entry lies inside the module, not at its base, so the export's address and the module's
// address differ. A refusal case below uses offset 0x20 as a function that is in the module but is
// not the export.
constexpr uint32_t kFrameTimeEntry = 0x10;

// The tick hook is a plain function that cannot carry state, so tests set the time through this
// global. It stands still until a test moves it.
uint64_t g_tick = 0;
uint64_t fake_tick() { return g_tick; }

std::string pointer_text(const void* pointer) {
  char text[32];
  // Expected log lines are built with the same %p text, and a null pointer goes through it too,
  // for a site reported as not found.
  std::snprintf(text, sizeof text, "%p", pointer);
  return text;
}

uint32_t word_of(const void* address) {
  const std::optional<uint32_t> word = game_word_of(address);
  EXPECT_TRUE(word.has_value()) << "fixture address above 4 GiB";
  // The 0 lets the caller finish after the EXPECT has already failed the test.
  return word.value_or(0);
}

// The fixture's contract rows: the movement function proves its called
// child, the query its pushed child and a data word; every other row is
// never reached.
constexpr ContractRelocation kMovementFields[] = {
    {fx::kMovementChildCall + 1, ContractRelocation::kRelative, kCodeSection, 1}};
// The last member names the contract row that the field's target must meet: 22 is the pushed
// child's row in build_contracts(). With -1 there is no row, and the tests show that just the
// section of the target counts.
constexpr ContractRelocation kQueryFields[] = {
    {fx::kQueryPushField, ContractRelocation::kAbsolute, kCodeSection, 22},
    {fx::kQueryDataField, ContractRelocation::kAbsolute, kReadOnlyDataSection, -1}};

// The game's world for the stand-ins.
struct Game {
  ScriptedWorld world = ScriptedWorld::open_ground();
  float dt = 0.25f;
  bool fault_in_query = false;
  bool nonfinite_steering = false;
  // The last movement call as the movement function saw it.
  std::array<const void*, 8> movement_arguments{};
  // The two integer arguments are kept apart from the pointers, which is why movement_arguments
  // holds null at the indexes 2 and 7.
  uint32_t movement_task = 0;
  uint32_t movement_pushed = 0;
  int movement_calls = 0;
};
Game* g_game = nullptr;

void VORLA_GAME_THISCALL movement_stand_in(void* system, void* time, uint32_t task, float* position, float* ground,
                                           void* goal, int32_t* mode, uint32_t pushed) {
  g_game->movement_arguments = {system, time, nullptr, position, ground, goal, mode, nullptr};
  g_game->movement_task = task;
  g_game->movement_pushed = pushed;
  ++g_game->movement_calls;
  // Last, so that nothing in this function can change the code again. The hook must hand this
  // value back although the recovery runs after it.
  SetLastError(77);
}
// One function answers both kinds of query, as the recovery calls it: mode 1 is the body query,
// and other modes are the floor query, which writes `hit` and `normal` only when it finds a floor.
uint32_t VORLA_GAME_THISCALL query_stand_in(void*, const float* start, const float* end, uint32_t mode,
                                            uint32_t filter, uint32_t, uint32_t, float* hit, float* normal) {
  EXPECT_EQ(filter, 9u);
  if (g_game->fault_in_query) {
    // The volatile qualifiers keep the compiler from dropping the write through null, so a real
    // access violation is raised inside the recovery's call.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  }
  const Vector3 a{start[0], start[1], start[2]};
  const Vector3 b{end[0], end[1], end[2]};
  if (mode == 1) return g_game->world.body_hit(a, b) ? 1 : 0;
  Vector3 position{};
  Vector3 facing{};
  if (!g_game->world.floor_hit(a, b, position, facing)) return 0;
  std::memcpy(hit, &position, sizeof position);
  std::memcpy(normal, &facing, sizeof facing);
  return 1;
}
float* VORLA_GAME_THISCALL steering_stand_in(void*, float* direction) {
  // Only x and z are written; y stays as the caller left it. The result is the caller's own
  // buffer.
  direction[0] = g_game->nonfinite_steering ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
  direction[2] = 1.0f;
  return direction;
}
float VORLA_GAME_THISCALL frame_time_stand_in(const void*) { return g_game->dt; }

// The order follows the members of AiRecoveryFunctions: movement, query, steering, frame time.
constexpr AiRecoveryFunctions kStandIns{movement_stand_in, query_stand_in, steering_stand_in, frame_time_stand_in};

// Writes game objects into low memory by their 4-byte addresses.
struct LowWriter {
  template <typename T>
  void put(uint32_t address, const T& value) {
    // A byte copy, because packed fields such as the one at 0x25 are not aligned for their type.
    std::memcpy(game_pointer(address), &value, sizeof value);
  }
};

// The fixture builds a small process: load() maps the executable and its contract table,
// ensure_ai_recovery() installs into it, and move() or frame() then drives the hook over the
// objects in low memory. The installation acts once until forget_ai_recovery_for_testing() is
// called, so tests that load several images call that first each time.
class AiRecoveryTest : public ::testing::Test {
 public:
  void SetUp() override {
    forget_ai_recovery_for_testing();
    set_log_clock_for_testing(advancing_log_clock);
    set_ai_recovery_tick_for_testing(fake_tick);
    g_tick = 0;
    // Level 3 is needed for the [DEBUG] lines, which the clearance and totals checks count.
    testing::write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), nullptr));
    ASSERT_TRUE(time_module_.ok() && objects_.ok());
    time_handle_ = process_.add_module(L"e2mfc.dll", time_module_.data(), static_cast<uint32_t>(time_module_.size()));
    // The export's address is also what load() writes into the time slot; the installation
    // succeeds only when the two agree.
    process_.add_export(time_handle_, kFrameTimeExport, time_module_.data() + kFrameTimeEntry);
    g_game = &game_;
  }
  void TearDown() override {
    // The members are destroyed after TearDown(), so the global pointers into them, the contract
    // table and g_game among them, are taken back here.
    set_ai_recovery_functions_for_testing(nullptr);
    set_ai_recovery_contracts_for_testing({});
    configure_logging(nullptr, nullptr, nullptr);
    set_log_clock_for_testing(nullptr);
    set_ai_recovery_tick_for_testing(nullptr);
    forget_ai_recovery_for_testing();
    g_game = nullptr;
  }

  size_t count_in_log(const std::string& text) const {
    const std::string all = testing::read_file(folder_ / "VORLA.log");
    size_t count = 0;
    // The search goes on one character after each match, so several matches in a line all count.
    // The log is not emptied between the cases of one test, so loops compare with a count taken
    // before, or with a running total.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }

  // The executable mapped within reach of the hook, its absolute fields
  // set, its time slot naming the time module's export, and the contract
  // table over its code; `change` edits the code first, `placed` after.
  void load(const std::function<void(std::vector<uint8_t>&)>& change = {},
            const std::function<void()>& placed = {}) {
    // The edit goes into a copy of the code, while build_contracts() takes its digests from a new,
    // unedited one.
    std::vector<uint8_t> code = fx::movement_code();
    if (change) change(code);
    PeImageBuilder builder(PeFormat::Native, fx::kSize);
    builder.add_section(".text", fx::kCode, fx::kCodeSize, 0x60000020)
        .add_section(".rdata", fx::kReadOnly, fx::kReadOnlySize, 0x40000040);
    builder.put(fx::kCode, std::vector<uint8_t>(code.begin() + fx::kCode, code.end()));
    // The call's displacement is a signed 32-bit number, so the image must lie within 2 GiB of the
    // hook for the rewritten call to reach it.
    image_ = std::make_unique<MappedImage>(builder.bytes(), reinterpret_cast<const void*>(&ai_movement_hook));
    ASSERT_TRUE(image_->ok()) << "no place below 4 GiB within reach of this program";
    // In the fixture code these fields hold offsets in the image. Their addresses are known only
    // once it is mapped, so the base is added here, much as a loader relocates: with a base of
    // 0x10000000, a field holding 0x1D00 becomes 0x10001D00.
    for (const uint32_t field : fx::kAbsoluteFields) {
      const uint32_t offset = read_game_word(image_->base() + field);
      set_word(field, word_of(image_->base() + offset));
    }
    set_word(fx::kTimeSlot, word_of(time_module_.data() + kFrameTimeEntry));
    const ModuleHandle module = process_.add_module(L"maxpayne2.exe", *image_);
    process_.set_process_image(module);
    // Runs after the fields and the time slot are set, or they would overwrite what it changes.
    if (placed) placed();
    build_contracts();
  }
  void set_word(uint32_t rva, uint32_t value) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    image_->write(rva, bytes);
  }
  // Digests of the fixture's functions with their relocated fields masked,
  // taken from the unchanged code so that a changed byte shows.
  void build_contracts() {
    const std::vector<uint8_t> code = fx::movement_code();
    const auto digest = [&](uint32_t rva, uint32_t length, std::initializer_list<uint32_t> masked) {
      std::string bytes(reinterpret_cast<const char*>(code.data() + rva), length);
      // A masked field is four zero bytes at its offset from the function's start. Its value
      // depends on where the image is mapped or where a child lies, so it is proved by the field's
      // contract entry and not by the digest.
      for (const uint32_t field : masked) bytes.replace(field, 4, 4, '\0');
      return testing::oracle_sha256(bytes);
    };
    digests_[0] = digest(fx::kMovement, fx::kContractLength, {fx::kMovementChildCall + 1});
    digests_[1] = digest(fx::kCallChild, fx::kChildLength, {});
    digests_[2] = digest(fx::kQuery, fx::kContractLength, {fx::kQueryPushField, fx::kQueryDataField});
    digests_[3] = digest(fx::kAddressChild, fx::kChildLength, {});
    digests_[4] = digest(fx::kSteering, fx::kContractLength, {});
    const CodeContract child{fx::kChildLength, kCodeSection, digests_[1].c_str(), {}};
    // This row first fills the whole table, which gives row 1, the movement function's called
    // child, its contract. The rows set after it replace single entries.
    contracts_.fill(child);
    // The indexes must agree with the row numbers in the field tables: kMovementFields points to
    // row 1 and kQueryFields to row 22. Moving a row here without changing them would check a
    // child against the wrong digest.
    contracts_[0] = {fx::kContractLength, kCodeSection, digests_[0].c_str(), kMovementFields};
    contracts_[21] = {fx::kContractLength, kCodeSection, digests_[2].c_str(), kQueryFields};
    contracts_[22] = {fx::kChildLength, kCodeSection, digests_[3].c_str(), {}};
    contracts_[27] = {fx::kContractLength, kCodeSection, digests_[4].c_str(), {}};
    set_ai_recovery_contracts_for_testing(contracts_);
  }
  std::vector<uint8_t> call_site_bytes() const {
    const uint8_t* at = image_->base() + fx::kMovementSite + kMovementCall;
    // Five bytes are the whole call: the opcode 0xE8 and its 4-byte displacement.
    return {at, at + 5};
  }
  std::vector<uint8_t> original_call() const {
    // Taken from the unedited fixture code, so it equals the mapped bytes only while nothing has
    // rewritten the call.
    const std::vector<uint8_t> code = fx::movement_code();
    const auto* at = code.data() + fx::kMovementSite + kMovementCall;
    return {at, at + 5};
  }

  // Installed, with the stand-ins in place of the game's functions and one
  // character on a route of three nodes, 1.5 m before its waypoint.
  void install_with_character() {
    load();
    // A test may install more than once into the same log, so the check is for one line more than
    // before.
    const size_t installed = count_in_log(kInstalled);
    ensure_ai_recovery();
    ASSERT_EQ(count_in_log(kInstalled), installed + 1);
    // Set before the first move(): the image's functions are 32-bit code that this 64-bit program
    // cannot run.
    set_ai_recovery_functions_for_testing(&kStandIns);
    LowWriter writer;
    // Called again in the same test, this puts the cursor, position and mode back to their
    // starting values. Fields that lay_out() does not write keep what the last run left in them.
    mo::lay_out(writer, objects_.word(), {{0, 0, 0}, {0, 0, 5}, {0, 0, 10}}, 1, {0.0f, 0.0f, 3.5f});
  }
  // The same block seen through a normal pointer; objects_.word() is its address as the game's
  // 4-byte word.
  uint8_t* object(uint32_t offset) const { return objects_.data() + offset; }
  // One movement update of the character through the hook.
  void move() {
    ai_movement_hook(object(mo::kSystem), object(mo::kTime), 7, reinterpret_cast<float*>(object(mo::kPosition)),
                     reinterpret_cast<float*>(object(mo::kGround)), object(mo::kGoal),
                     reinterpret_cast<int32_t*>(object(mo::kMode)), 0x100);
  }
  // A frame: the movement update and the device's Present.
  void frame() {
    move();
    log_ai_recovery_totals();
  }

  testing::ScratchFolder folder_;
  FixtureGameProcess process_;
  LowMemory time_module_{0x1000};
  // The objects refer to each other by 4-byte addresses, so the block has to lie below 4 GiB.
  LowMemory objects_{mo::kBlockSize};
  ModuleHandle time_handle_ = nullptr;
  std::unique_ptr<MappedImage> image_;
  // A member, so the strings whose c_str() goes into the contract rows outlive build_contracts().
  std::array<std::string, 5> digests_;
  std::array<CodeContract, kAiRecoveryContractRows> contracts_{};
  Game game_;
};

TEST_F(AiRecoveryTest, InstallsOnceAndRewritesTheMovementCallToTheHook) {
  load();
  ensure_ai_recovery();
  EXPECT_EQ(count_in_log(kAbiLine), 1u);
  uint8_t* site = image_->base() + fx::kMovementSite + kMovementCall;
  ASSERT_EQ(site[0], 0xE8);
  // Read as signed because the hook may lie below the image. The displacement counts from the end
  // of the five-byte call, hence site + 5 below.
  const auto displacement = static_cast<int32_t>(read_game_word(site + 1));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(site) + 5 + displacement, reinterpret_cast<uintptr_t>(&ai_movement_hook));
  const std::string line = std::string(kInstalled) + " call=" + pointer_text(site) +
                           " movement=" + pointer_text(image_->base() + fx::kMovement) +
                           " collision=" + pointer_text(image_->base() + fx::kQuery) +
                           " route_steering=" + pointer_text(image_->base() + fx::kSteering) +
                           " owner=" + std::to_string(GetCurrentThreadId()) +
                           "; 3s stall, 3 attempts, standing-envelope bypass and guarded route resumption";
  EXPECT_EQ(count_in_log(line), 1u);
  EXPECT_EQ(count_in_log(kRefused), 0u);

  // Only the first call does anything.
  ensure_ai_recovery();
  // The two lines are the ABI line and the installed line, both from the first call.
  EXPECT_EQ(count_in_log("AI recovery"), 2u);
}

TEST_F(AiRecoveryTest, SitesMissingOrFoundTwiceRejectTheBindingAndPatchNothing) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    bool movement, collision, steering;  // which are reported found
  };
  // The tests copy a site into another part of the code section, so that the search finds its
  // pattern twice.
  const auto copy = [](std::vector<uint8_t>& code, uint32_t from, uint32_t to, uint32_t length) {
    std::memcpy(&code[to], &code[from], length);
  };
  const Case cases[] = {
      {"movement site twice", [&](auto& code) { copy(code, fx::kMovementSite, 0x2400, 80); }, false, true, true},
      {"collision site missing", [](auto& code) { code[fx::kCollisionSite + 3] ^= 1; }, true, false, true},
      {"steering site twice", [&](auto& code) { copy(code, fx::kSteeringSite, 0x2600, 48); }, true, true, false},
  };
  for (const Case& c : cases) {
    // Without this the second and third case would do nothing, since the installation is tried
    // once.
    forget_ai_recovery_for_testing();
    load(c.change);
    ensure_ai_recovery();
    // A site found twice is reported like a missing one, with a null pointer; the other two must
    // still show their true addresses.
    const auto shown = [&](bool found, uint32_t rva) {
      return pointer_text(found ? image_->base() + rva : nullptr);
    };
    const std::string line = std::string(kRejected) + " movement_site=" + shown(c.movement, fx::kMovementSite) +
                             " collision_site=" + shown(c.collision, fx::kCollisionSite) +
                             " steering_site=" + shown(c.steering, fx::kSteeringSite) +
                             " (requires unique audited instructions)";
    EXPECT_EQ(count_in_log(line), 1u) << c.what;
    EXPECT_EQ(call_site_bytes(), original_call()) << c.what;
  }
  EXPECT_EQ(count_in_log(kRefused), 3u);
  EXPECT_EQ(count_in_log(kInstalled), 0u);
}

TEST_F(AiRecoveryTest, EveryOtherCheckRefusesWithTheCallersLineOnly) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    std::function<void(AiRecoveryTest&)> placed;
    bool after_abi_line;
  };
  const auto call = [](std::vector<uint8_t>& code, uint32_t at, uint32_t target) {
    code[at] = 0xE8;
    // The displacement is relative to the instruction after the call: from 0x1000 to 0x1D00 it is
    // 0x1D00 - 0x1005 = 0xCFB.
    write_game_word(&code[at + 1], target - (at + 5));
  };
  const auto move_block = [](std::vector<uint8_t>& code, uint32_t from, uint32_t to, uint32_t length) {
    // The block is copied out before its old place is filled with 0xCC. That keeps the pattern
    // unique after the move, so the case fails for its place and not for being found twice.
    std::vector<uint8_t> block(code.begin() + from, code.begin() + from + length);
    std::fill(code.begin() + from, code.begin() + from + length, 0xCC);
    std::copy(block.begin(), block.end(), code.begin() + to);
  };
  // Edits to the code are made before mapping, while the time slot cases act on the mapped image
  // because they need its base. A slot at the image's size less 3 has three bytes inside and its
  // fourth just outside, the closest miss at the upper end; 4 below the base is the same at the
  // lower end.
  const Case cases[] = {
      {"movement prologue", [](auto& code) { code[fx::kMovement + 5] ^= 1; }, {}, false},
      {"query prologue", [](auto& code) { code[fx::kQuery + 44] ^= 1; }, {}, false},
      {"steering prologue", [](auto& code) { code[fx::kSteering + 37] ^= 1; }, {}, false},
      {"second query call elsewhere",
       [&](auto& code) { call(code, fx::kCollisionSite + kSecondQueryCall, fx::kQuery + 0x10); }, {}, false},
      {"steering site 1536 bytes in",
       [&](auto& code) {
         move_block(code, fx::kSteeringSite, fx::kMovement + kSteeringSiteReach, 48);
         // A moved relative call would point elsewhere, so it is aimed at the steering function
         // again. The distance from the movement function is then the one thing wrong.
         call(code, fx::kMovement + kSteeringSiteReach + kSteeringCall, fx::kSteering);
       },
       {}, false},
      {"second query call past the code section",
       [&](auto& code) {
         // The last 48 bytes of the code section hold the start of the site, and its second query
         // call falls behind the section's end.
         const uint32_t site = fx::kCode + fx::kCodeSize - 48;
         move_block(code, fx::kCollisionSite, site, 48);
         call(code, site + kFirstQueryCall, fx::kQuery);
         call(code, site + kSecondQueryCall, fx::kQuery);  // in the data section's first bytes
       },
       {}, false},
      {"route reset twice",
       [](auto& code) { std::memcpy(&code[0x2100], &code[fx::kRouteReset], 18); }, {}, false},
      {"route reset missing", [](auto& code) { code[fx::kRouteReset] = 0x90; }, {}, false},
      {"time slot past the image",
       {}, [](AiRecoveryTest& t) { t.set_word(fx::kMovementSite + kTimeCall + 2, word_of(t.image_->base() + fx::kSize - 3)); },
       true},
      {"time slot below the image",
       {}, [](AiRecoveryTest& t) { t.set_word(fx::kMovementSite + kTimeCall + 2, word_of(t.image_->base()) - 4); },
       true},
      {"time function not the export",
       {}, [](AiRecoveryTest& t) { t.set_word(fx::kTimeSlot, word_of(t.time_module_.data() + 0x20)); }, true},
      {"time function in no module",
       {}, [](AiRecoveryTest& t) { t.set_word(fx::kTimeSlot, word_of(t.objects_.data())); }, true},
  };
  // The ABI line stays in the log from case to case, so the expected number is summed up as the
  // loop goes.
  size_t abi_lines = 0;
  for (const Case& c : cases) {
    forget_ai_recovery_for_testing();
    const size_t refusals = count_in_log(kRefused);
    const size_t lines = count_in_log("AI recovery");
    // The case's function takes the fixture and load() wants one without arguments, so it is
    // wrapped. A case without one must pass an empty function, since load() tests for that and
    // calling an empty std::function throws.
    load(c.change, c.placed ? std::function<void()>([&] { c.placed(*this); }) : std::function<void()>());
    ensure_ai_recovery();
    EXPECT_EQ(count_in_log(kRefused), refusals + 1) << c.what;
    abi_lines += c.after_abi_line ? 1 : 0;
    EXPECT_EQ(count_in_log("AI recovery ABI verified"), abi_lines) << c.what;
    // Exactly one refusal line, plus the ABI line where the case gets that far, so no other
    // message may appear.
    EXPECT_EQ(count_in_log("AI recovery"), lines + 1 + (c.after_abi_line ? 1 : 0)) << c.what;
    EXPECT_EQ(call_site_bytes(), original_call()) << c.what;
  }
}

TEST_F(AiRecoveryTest, ContractsProveTheFunctionsAndTheirChildren) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    bool installs;
  };
  // Words are written as image offsets because load() adds the base afterwards. Both data cases
  // change a masked field, so the query's digest still matches and the section of the new target
  // decides: the data section installs, the code section is refused.
  const Case cases[] = {
      {"movement byte outside its fields", [](auto& code) { code[fx::kMovement + 50] ^= 1; }, false},
      {"steering byte outside its fields", [](auto& code) { code[fx::kSteering + 60] ^= 1; }, false},
      {"called child changed", [](auto& code) { code[fx::kCallChild + 1] ^= 1; }, false},
      {"call to another child",
       [](auto& code) {
         // The displacement is masked in the digest, so the movement function itself still
         // matches. The refusal comes from the child, which is checked against row 1 while the
         // call now leads to the child of row 22.
         write_game_word(&code[fx::kMovement + fx::kMovementChildCall + 1],
                         fx::kAddressChild - (fx::kMovement + fx::kMovementChildCall + 5));
       },
       false},
      {"data field elsewhere in the data section",
       [](auto& code) { write_game_word(&code[fx::kQuery + fx::kQueryDataField], fx::kDataWord + 0x40); }, true},
      {"data field into the code section",
       [](auto& code) { write_game_word(&code[fx::kQuery + fx::kQueryDataField], fx::kCallChild); }, false},
  };
  for (const Case& c : cases) {
    forget_ai_recovery_for_testing();
    const size_t contract_lines = count_in_log(kContractLine);
    const size_t installed = count_in_log(kInstalled);
    load(c.change);
    ensure_ai_recovery();
    EXPECT_EQ(count_in_log(kInstalled), installed + (c.installs ? 1 : 0)) << c.what;
    // The checks below describe a refusal; an installed case has rewritten the call and has no
    // contract line.
    if (c.installs) continue;
    EXPECT_EQ(count_in_log(kContractLine), contract_lines + 1) << c.what;
    EXPECT_EQ(call_site_bytes(), original_call()) << c.what;
  }
}

TEST_F(AiRecoveryTest, AFailedProtectionChangeFlushOrRestoreLeavesTheCallAsItWas) {
  // Refusing protection call 1 stops the installation before the write and refusing call 2 when
  // the protection is put back; the third case refuses the flush of the instruction cache. After
  // the last two the original bytes must have been written back.
  const std::vector<std::function<void()>> failures = {
      [&] { process_.refuse_protection_calls({1}); },
      [&] { process_.refuse_protection_calls({2}); },
      [&] { process_.refuse_flushes(true); },
  };
  for (size_t i = 0; i < failures.size(); ++i) {
    forget_ai_recovery_for_testing();
    load();
    // Switched on after load() and off again before the next one, so that the failure strikes the
    // installation and not the building of an image.
    failures[i]();
    ensure_ai_recovery();
    process_.refuse_protection_calls({});
    process_.refuse_flushes(false);
    EXPECT_EQ(call_site_bytes(), original_call()) << i;
    EXPECT_EQ(count_in_log(kRefused), i + 1) << i;
  }
  EXPECT_EQ(count_in_log(kInstalled), 0u);
}

TEST_F(AiRecoveryTest, TheHookRunsTheGamesMovementFirstAndKeepsTheLastError) {
  install_with_character();
  SetLastError(5);
  move();
  EXPECT_EQ(GetLastError(), 77u);  // what the movement function left
  ASSERT_EQ(game_.movement_calls, 1);
  const std::array<const void*, 8> expected = {
      object(mo::kSystem), object(mo::kTime), nullptr,         object(mo::kPosition),
      object(mo::kGround), object(mo::kGoal), object(mo::kMode), nullptr};
  EXPECT_EQ(game_.movement_arguments, expected);
  EXPECT_EQ(game_.movement_task, 7u);
  EXPECT_EQ(game_.movement_pushed, 0x100u);
  // The single movement call and this total together show that the recovery ran after the game's
  // function and did not replace it.
  EXPECT_EQ(ai_recovery_totals_for_testing().calls, 1u);

  // On another thread only the game's movement runs.
  std::thread([&] { move(); }).join();
  EXPECT_EQ(game_.movement_calls, 2);
  EXPECT_EQ(ai_recovery_totals_for_testing().calls, 1u);
}

TEST_F(AiRecoveryTest, AStalledCharacterStartsADetourThroughTheHook) {
  install_with_character();
  // The first frame binds the character and 12 more of 0.25 s make up the 3 s of the stall.
  for (int i = 0; i < 13; ++i) frame();
  EXPECT_EQ(count_in_log("AI recovery: stalled actor_movement=" + pointer_text(object(mo::kSystem))), 1u);
  for (int i = 0; i < 4; ++i) frame();
  EXPECT_EQ(count_in_log("AI recovery: detour-start "), 1u);
  // The four frames each probe once: the first three write a clearance line, and the fourth writes
  // the detour's start instead.
  EXPECT_EQ(count_in_log("AI recovery clearance: "), 3u);  // the DEBUG lines of the probes before it
  Vector3 steering{};
  std::memcpy(&steering, object(mo::kActor + 0x26), sizeof steering);
  EXPECT_LT(steering.x, 0.0f);  // toward the first point, to the side of the route
  EXPECT_EQ(read_game_word(object(mo::kMode)), 1u);
  EXPECT_EQ(ai_recovery_totals_for_testing().detours, 1u);
}

TEST_F(AiRecoveryTest, TheRouteResumesBehindTheDetourAndNonFiniteSteeringStopsTheFix) {
  // The finite pass comes first, so the disabled line is expected 0 times and then once in the
  // same log, and the second pass has to start again from a forgotten state.
  for (const bool nonfinite : {false, true}) {
    forget_ai_recovery_for_testing();
    install_with_character();
    game_.nonfinite_steering = nonfinite;
    // 13 frames to the stall and 4 to the start of the detour; the three places after that are the
    // ends of its legs.
    for (int i = 0; i < 17; ++i) frame();
    ASSERT_EQ(ai_recovery_totals_for_testing().detours, 1u);
    LowWriter writer;
    for (const Vector3& at : {Vector3{-0.9f, 0.0f, 3.3f}, Vector3{-0.9f, 0.0f, 6.4f}, Vector3{0.0f, 0.0f, 6.4f}}) {
      writer.put(objects_.word() + mo::kPosition, at);
      writer.put(objects_.word() + mo::kGround, at);
      frame();
    }
    // Expected in both passes: the cursor is already written when the NaN steering stops the fix.
    EXPECT_EQ(read_game_word(object(mo::kSystem + 0x31)), 2u);  // the cursor moved past the blocked point
    EXPECT_EQ(ai_recovery_disabled_for_testing(), nonfinite);
    EXPECT_EQ(count_in_log("AI recovery disabled: native resumed steering is nonfinite actor_movement="),
              nonfinite ? 1u : 0u);
    const uint64_t calls = ai_recovery_totals_for_testing().calls;
    frame();
    // Once disabled, the hook no longer counts a call, while the finite pass goes on counting.
    EXPECT_EQ(ai_recovery_totals_for_testing().calls, calls + (nonfinite ? 0 : 1));
  }
  EXPECT_EQ(count_in_log("AI recovery resume-route: "), 1u);
}

TEST_F(AiRecoveryTest, AFaultInTheRecoveryDisablesItAndTheGamesMovementGoesOn) {
  install_with_character();
  for (int i = 0; i < 13; ++i) frame();
  // Turned on only after the stall, because the search that follows is what makes the collision
  // queries.
  game_.fault_in_query = true;
  frame();
  EXPECT_EQ(count_in_log("AI recovery disabled after native-layout/query exception=c0000005; original movement "
                         "remains active"),
            1u);
  EXPECT_TRUE(ai_recovery_disabled_for_testing());
  const uint64_t calls = ai_recovery_totals_for_testing().calls;
  for (int i = 0; i < 4; ++i) frame();
  // 13 frames to the stall, 1 with the fault and 4 after it: the game's movement ran in all 18.
  EXPECT_EQ(game_.movement_calls, 18);
  EXPECT_EQ(ai_recovery_totals_for_testing().calls, calls);
  EXPECT_EQ(count_in_log("AI recovery disabled"), 1u);
  // The totals were already logged at tick 0, so the clock must move at least 10000 on before the
  // next line can show the changed flag.
  g_tick = 20000;
  log_ai_recovery_totals();
  EXPECT_EQ(count_in_log("disabled_after_fault=1"), 1u);
}

TEST_F(AiRecoveryTest, UnreadableGameObjectsDisableTheRecovery) {
  install_with_character();
  // The word before the virtual table leads to the type descriptor. Address 0x10 is not mapped, so
  // following it raises the access violation c0000005 while the object is being recognised.
  write_game_word(object(mo::kVirtualTable - 4), 0x10);  // a type chain into nothing
  move();
  EXPECT_EQ(count_in_log("AI recovery disabled after native-layout/query exception=c0000005"), 1u);
  EXPECT_EQ(game_.movement_calls, 1);
}

TEST_F(AiRecoveryTest, TotalsAreLoggedAtTheFirstFrameAndEveryTenSecondsOnTheOwnerThread) {
  log_ai_recovery_totals();  // not installed
  EXPECT_EQ(count_in_log("AI recovery totals"), 0u);
  install_with_character();
  move();
  log_ai_recovery_totals();
  EXPECT_EQ(count_in_log("[DEBUG] AI recovery totals: calls=1 queries=0 detours=0 reached=0 failures=0 "
                         "disabled_after_fault=0"),
            1u);
  // One tick short of the ten seconds since the line at tick 0, so no second line may appear.
  g_tick = 9999;
  log_ai_recovery_totals();
  std::thread([] { log_ai_recovery_totals(); }).join();
  EXPECT_EQ(count_in_log("AI recovery totals"), 1u);
  // Exactly 10000 after the first line is enough; the limit itself counts as reached.
  g_tick = 10000;
  log_ai_recovery_totals();
  EXPECT_EQ(count_in_log("AI recovery totals"), 2u);
}

}  // namespace
}  // namespace vorla::fixes
