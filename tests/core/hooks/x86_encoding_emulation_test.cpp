// Patched sites executed as 32-bit x86 code in an emulated CPU: a getter
// that now jumps to a stand-in for the runtime's getter, and a game call
// site that now calls a stand-in for a hook with the game's member-function
// convention (this in ECX, arguments on the stack, popped by the callee).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/core/hooks/x86_encoding.h"
#include "tests/core/hooks/game_getter_cpu.h"

namespace vorla {
namespace {

using testing::GameGetterCpu;
using testing::kCaller;
using testing::kFlag;
using testing::kGetter;
using testing::kRuntime;
using testing::kStack;

TEST(X86JumpEmulation, TheOriginalGetterAnswersTheGamesFlag) {
  GameGetterCpu cpu;
  ASSERT_TRUE(cpu.ok());
  cpu.write(kGetter, *encode_load_byte_and_return(kFlag));
  for (const uint8_t flag : {0, 1, 0x80}) {
    cpu.write(kFlag, {flag});
    EXPECT_EQ(cpu.call_getter_from_game(), flag);
  }
}

TEST(X86JumpEmulation, ThePatchedGetterAnswersWithTheRuntimesGetter) {
  GameGetterCpu cpu;
  ASSERT_TRUE(cpu.ok());
  cpu.write(kFlag, {0});
  // The stand-in answers a fixed "skip": mov al, 1; ret.
  cpu.write(kRuntime + 0x40, {0xB0, 0x01, 0xC3});
  const auto jump = encode_jump_rel32_padded(kGetter, kRuntime + 0x40);
  ASSERT_TRUE(jump.has_value());
  cpu.write(kGetter, *jump);
  EXPECT_EQ(cpu.call_getter_from_game(), 1);
}

constexpr uint32_t kThis = 0x0BADF00D;
constexpr uint32_t kArguments[7] = {0x11, 0x2222, 0x333333, 0x44444444, 0x55, 0x66, 0x77};
constexpr uint32_t kRecord = kRuntime + 0x800;  // where the stand-in stores what it got

TEST(X86JumpEmulation, APatchedCallSiteReachesTheHookWithThisAndSevenArguments) {
  GameGetterCpu cpu;
  ASSERT_TRUE(cpu.ok());
  // The game's caller: mov ecx, this; push the arguments last to first; then
  // the call site, which the patch points at the hook.
  std::vector<uint8_t> caller;
  testing::append(caller, {0xB9});
  testing::append_u32(caller, kThis);
  for (int i = 6; i >= 0; --i) {
    testing::append(caller, {0x68});
    testing::append_u32(caller, kArguments[i]);
  }
  const uint32_t site = kCaller + static_cast<uint32_t>(caller.size());
  testing::append(caller, {0xE8, 0, 0, 0, 0});  // the game's own call, to be replaced
  cpu.write(kCaller, caller);
  const auto call = encode_call_rel32(site, kRuntime + 0x100);
  ASSERT_TRUE(call.has_value());
  cpu.write(site, *call);
  cpu.write(kRuntime + 0x100, testing::recording_member_hook(kRecord, 7));

  const uint32_t esp = kStack - 0x100;
  cpu.set_reg(UC_X86_REG_ESP, esp);
  ASSERT_TRUE(cpu.run(kCaller, site + 5, 64));  // lands after the call
  EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), esp);      // the callee popped its arguments
  EXPECT_EQ(cpu.read_u32(kRecord), kThis);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(cpu.read_u32(kRecord + 4 * (i + 1)), kArguments[i]) << i;
}

TEST(X86JumpEmulation, ASixByteJumpLandsOnItsTarget) {
  GameGetterCpu cpu;
  ASSERT_TRUE(cpu.ok());
  const auto jump = encode_jump_rel32_padded(kGetter, kRuntime + 0x200);
  ASSERT_TRUE(jump.has_value());
  cpu.write(kGetter, *jump);
  cpu.set_reg(UC_X86_REG_ESP, kStack - 0x100);
  EXPECT_TRUE(cpu.run(kGetter, kRuntime + 0x200, 1));
}

}  // namespace
}  // namespace vorla
