// The character step sites rewritten as the fix writes them, run as 32-bit
// x86 in an emulated CPU over the stand-in physics code: the calls at sites
// A and B reach hook stand-ins with this and the arguments as the game
// pushed them, and the grounded test's entry reaches its hook, whose call
// through the trampoline runs the moved entry and the rest of the test.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/hooks/x86_encoding.h"
#include "runtime/fixes/character_step_sites.h"
#include "tests/fixes/emulated_layout.h"
#include "tests/fixes/physics_code_fixture.h"
#include "tests/support/emulated_cpu.h"

namespace vorla::fixes {
namespace {

using emulated_layout::kGameImage;
using emulated_layout::kRecord;
using emulated_layout::kRuntime;
using emulated_layout::kStack;

namespace fx = physics_fixture;

constexpr uint32_t kHookA = kRuntime + 0x100;
constexpr uint32_t kHookB = kRuntime + 0x200;
constexpr uint32_t kHookGrounded = kRuntime + 0x300;
constexpr uint32_t kTrampoline = kRuntime + 0x400;
constexpr uint32_t kCaller = kRuntime + 0x600;
constexpr uint32_t kController = 0x00300000;

using testing::append;
using testing::append_u32;

// The stand-in module, the runtime's page, the controller's record and a stack.
class StepCpu : public testing::EmulatedCpu {
 public:
  StepCpu() {
    map(kGameImage, fx::kSize);
    map(kRuntime, 0x1000);
    map(kController, 0x1000);
    map(kStack - 0x1000, 0x1000);
  }
  bool run(uint32_t start, uint32_t until) { return EmulatedCpu::run(start, until, 500); }
};

// The stand-in module with the three sites rewritten and the trampoline in place.
class PatchedPhysics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cpu_.ok());
    std::vector<uint8_t> code = fx::physics_code(kGameImage);
    ASSERT_TRUE(find_step_sites(code.data(), fx::kSize).has_value());
    const auto trampoline = encode_step_trampoline(kTrampoline, kGameImage + fx::kGrounded + 6);
    const auto site_a = encode_call_rel32(kGameImage + fx::kStub + 26, kHookA);
    const auto site_b = encode_call_rel32(kGameImage + fx::kMove + 57, kHookB);
    const auto entry = encode_jump_rel32_padded(kGameImage + fx::kGrounded, kHookGrounded);
    ASSERT_TRUE(trampoline && site_a && site_b && entry);
    std::copy(site_a->begin(), site_a->end(), code.begin() + fx::kStub + 26);
    std::copy(site_b->begin(), site_b->end(), code.begin() + fx::kMove + 57);
    std::copy(entry->begin(), entry->end(), code.begin() + fx::kGrounded);
    cpu_.write(kGameImage, code);
    cpu_.write(kTrampoline, *trampoline);
    cpu_.write(kHookA, testing::recording_member_hook(kRecord + 0x00, 4));
    cpu_.write(kHookB, testing::recording_member_hook(kRecord + 0x40, 1));
  }
  StepCpu cpu_;
};

TEST_F(PatchedPhysics, SiteAReachesTheMoveHookWithTheStubsArguments) {
  // The controller's move record: its object at 4 and its three flag bytes.
  cpu_.write(kController, std::vector<uint8_t>(0x20, 0));
  cpu_.write(kController + 0x04, {0x00, 0x01, 0x30, 0x00});  // the moved object 0x300100
  cpu_.write(kController + 0x0C, {0x01});
  cpu_.write(kController + 0x15, {0x02, 0x03});
  // push dt; mov ecx, controller; call stub
  std::vector<uint8_t> caller;
  append(caller, {0x68});
  append_u32(caller, 0x3C888889);  // 1/60 as a float
  append(caller, {0xB9});
  append_u32(caller, kController);
  const uint32_t call = kCaller + static_cast<uint32_t>(caller.size());
  append(caller, {0xE8});
  append_u32(caller, kGameImage + fx::kStub - (call + 5));
  cpu_.write(kCaller, caller);
  const uint32_t esp = kStack - 0x100;
  cpu_.set_reg(UC_X86_REG_ESP, esp);
  ASSERT_TRUE(cpu_.run(kCaller, call + 5));
  EXPECT_EQ(cpu_.reg(UC_X86_REG_ESP), esp);
  EXPECT_EQ(cpu_.read_u32(kRecord), 0x300100u);          // this: the move object
  EXPECT_EQ(cpu_.read_u32(kRecord + 4), 0x3C888889u);    // the frame time
  EXPECT_EQ(cpu_.read_u32(kRecord + 8), 2u);             // byte 0x15
  EXPECT_EQ(cpu_.read_u32(kRecord + 12), 1u);            // byte 0x0C
  EXPECT_EQ(cpu_.read_u32(kRecord + 16), 3u);            // byte 0x16
}

TEST_F(PatchedPhysics, SiteBReachesTheUpdateHookWithTheDesiredVelocity) {
  // The move routine's own instructions from offset 50: lea ecx, [esp+0x60];
  // push ecx; mov ecx, esi; call (site B).
  const uint32_t esp = kStack - 0x200;
  cpu_.set_reg(UC_X86_REG_ESP, esp);
  cpu_.set_reg(UC_X86_REG_ESI, kController);
  ASSERT_TRUE(cpu_.run(kGameImage + fx::kMove + 50, kGameImage + fx::kMove + 62));
  EXPECT_EQ(cpu_.reg(UC_X86_REG_ESP), esp);  // the hook popped its argument
  EXPECT_EQ(cpu_.read_u32(kRecord + 0x40), kController);
  EXPECT_EQ(cpu_.read_u32(kRecord + 0x44), esp + 0x60);
}

TEST_F(PatchedPhysics, TheGroundedHookCallsTheGameTestThroughTheTrampoline) {
  // The hook stand-in: record this, call the game's test through the
  // trampoline, record its answer, return.
  std::vector<uint8_t> hook;
  append(hook, {0x89, 0x0D});
  append_u32(hook, kRecord + 0x80);
  append(hook, {0xE8});
  append_u32(hook, kTrampoline - (kHookGrounded + 6 + 5));
  append(hook, {0xA3});
  append_u32(hook, kRecord + 0x84);
  append(hook, {0xC3});
  cpu_.write(kHookGrounded, hook);
  cpu_.write(kRecord + 0x84, {0xFF, 0xFF, 0xFF, 0xFF});

  // mov ecx, controller; call grounded test
  std::vector<uint8_t> caller;
  append(caller, {0xB9});
  append_u32(caller, kController);
  append(caller, {0xE8});
  append_u32(caller, kGameImage + fx::kGrounded - (kCaller + 10));
  cpu_.write(kCaller, caller);
  const uint32_t esp = kStack - 0x100;
  cpu_.set_reg(UC_X86_REG_ESP, esp);
  cpu_.set_reg(UC_X86_REG_EBX, 0xB0B0B0B0);
  cpu_.set_reg(UC_X86_REG_EDI, 0xD0D0D0D0);
  ASSERT_TRUE(cpu_.run(kCaller, kCaller + 10));
  EXPECT_EQ(cpu_.reg(UC_X86_REG_ESP), esp);
  EXPECT_EQ(cpu_.read_u32(kRecord + 0x80), kController);
  EXPECT_EQ(cpu_.read_u32(kRecord + 0x84) & 0xFF, 0u);        // the game's answer
  EXPECT_EQ(cpu_.read_u32(kGameImage + fx::kEdiRecord), kController);  // mov edi, ecx ran
  EXPECT_EQ(cpu_.reg(UC_X86_REG_EBX), 0xB0B0B0B0u);           // the saved pushes were popped
  EXPECT_EQ(cpu_.reg(UC_X86_REG_EDI), 0xD0D0D0D0u);
}

}  // namespace
}  // namespace vorla::fixes
