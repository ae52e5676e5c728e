// The movement call rewritten as the AI recovery writes it, run as 32-bit
// x86 in an emulated CPU over the stand-in executable code: the game's own
// instructions before the call load the movement system into ECX and push
// the last two arguments, and the call reaches a hook stand-in with ECX and
// the seven arguments as the game pushed them; its ret 0x1C leaves the
// stack balanced.

#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/hooks/x86_encoding.h"
#include "runtime/fixes/ai_recovery_sites.h"
#include "tests/fixes/emulated_layout.h"
#include "tests/fixes/movement_code_fixture.h"
#include "tests/support/emulated_cpu.h"

namespace vorla::fixes {
namespace {

using emulated_layout::kGameImage;
using emulated_layout::kObjects;
using emulated_layout::kRecord;
using emulated_layout::kRuntime;
using emulated_layout::kStack;

using testing::EmulatedCpu;
using testing::recording_member_hook;

constexpr uint32_t kMovementHook = kRuntime + 0x100;
constexpr uint32_t kOwner = kObjects;  // the object whose word at 0x0D is the movement system
constexpr uint32_t kMovementSystem = kObjects + 0x100;

TEST(PatchedMovementCall, TheGameReachesTheHookWithTheMovementSystemAndSevenArguments) {
  EmulatedCpu cpu;
  cpu.map(kGameImage, movement_fixture::kSize);
  cpu.map(kRuntime, 0x1000);
  cpu.map(kObjects, 0x1000);
  cpu.map(kStack - 0x1000, 0x1000);
  ASSERT_TRUE(cpu.ok());
  std::vector<uint8_t> code = movement_fixture::movement_code();
  const uint32_t site = movement_fixture::kMovementSite + kMovementCall;
  const auto call = encode_call_rel32(kGameImage + site, kMovementHook);
  ASSERT_TRUE(call.has_value());
  std::copy(call->begin(), call->end(), code.begin() + site);
  cpu.write(kGameImage, code);
  cpu.write(kMovementHook, recording_member_hook(kRecord, 7));
  cpu.write(kOwner + 0x0D, {0x00, 0x01, 0x30, 0x00});  // kMovementSystem

  // The five arguments the site pushed before, then its own instructions:
  // mov ecx, [esi+0Dh]; push eax; push ebx; call.
  const uint32_t esp = kStack - 0x100;
  const uint32_t pushed[5] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555};  // the 3rd to the 7th argument
  std::vector<uint8_t> stack;
  for (const uint32_t word : pushed) testing::append_u32(stack, word);
  cpu.write(esp - 20, stack);
  cpu.set_reg(UC_X86_REG_ESP, esp - 20);
  cpu.set_reg(UC_X86_REG_ESI, kOwner);
  cpu.set_reg(UC_X86_REG_EAX, 0xAAAA);  // the second argument
  cpu.set_reg(UC_X86_REG_EBX, 0xBBBB);  // pushed last: the first argument
  ASSERT_TRUE(cpu.run(kGameImage + movement_fixture::kMovementSite + 46, kGameImage + site + kCallLength, 100));
  EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), esp);  // ret 0x1C popped all seven
  EXPECT_EQ(cpu.read_u32(kRecord), kMovementSystem);
  const uint32_t expected[7] = {0xBBBB, 0xAAAA, 0x1111, 0x2222, 0x3333, 0x4444, 0x5555};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(cpu.read_u32(kRecord + 4 * (i + 1)), expected[i]) << i;
}

}  // namespace
}  // namespace vorla::fixes
