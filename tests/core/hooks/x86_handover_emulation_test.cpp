// The four patched sites of the launcher handoff executed as 32-bit x86 code
// in an emulated CPU, with stand-ins for the runtime's code.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime/core/hooks/x86_handover.h"
#include "runtime/core/hooks/x86_encoding.h"
#include "tests/core/hooks/game_getter_cpu.h"

namespace vorla {
namespace {

using testing::code_bytes;
using testing::GameGetterCpu;
using testing::kCaller;
using testing::kGameImage;
using testing::kRuntime;
using testing::kStack;

// The launcher handoff's sites at the game's RVAs, and where its code
// stands in.
constexpr uint32_t kStartupReachedSite = kGameImage + 0x3C4F;
constexpr uint32_t kSkippedSite = kGameImage + 0x3C81;
constexpr uint32_t kDialogRoutine = kGameImage + 0x1400;
constexpr uint32_t kHandoverSite = kGameImage + 0x2F64;
constexpr uint32_t kContinuation = kHandoverSite + 51;
constexpr uint32_t kImmediateReturn = kRuntime;
constexpr uint32_t kTrampoline = kRuntime + 0x10;
constexpr uint32_t kStandIn = kRuntime + 0x100;
constexpr uint32_t kStandInRecord = kRuntime + 0x800;

TEST(X86HandoffEmulation, TheStartupReachedCallRemovesItsTwoArguments) {
  GameGetterCpu cpu;
  ASSERT_TRUE(cpu.ok());
  // push 0x11; push 0x22; <site: call the runtime's entry>
  cpu.write(kStartupReachedSite - 4, {0x6A, 0x11, 0x6A, 0x22});
  cpu.write(kStartupReachedSite, code_bytes(encode_call_rel32(kStartupReachedSite, kStandIn)));
  // The entry as stdcall with two arguments: xor eax, eax; ret 8
  cpu.write(kStandIn, {0x31, 0xC0, 0xC2, 0x08, 0x00});
  const uint32_t esp = kStack - 0x100;
  cpu.set_reg(UC_X86_REG_ESP, esp);
  cpu.set_reg(UC_X86_REG_EAX, 0xFFFFFFFF);
  ASSERT_TRUE(cpu.run(kStartupReachedSite - 4, kStartupReachedSite + 5, 64));
  EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), esp);
  EXPECT_EQ(cpu.reg(UC_X86_REG_EAX), 0u);
}

TEST(X86HandoffEmulation, TheSkippedCallReturnsAtOnceLeavingItsArguments) {
  GameGetterCpu cpu;
  ASSERT_TRUE(cpu.ok());
  cpu.write(kSkippedSite - 4, {0x6A, 0x11, 0x6A, 0x22});
  cpu.write(kSkippedSite, code_bytes(encode_call_rel32(kSkippedSite, kImmediateReturn)));
  cpu.write(kImmediateReturn, {kX86Return});
  const uint32_t esp = kStack - 0x100;
  cpu.set_reg(UC_X86_REG_ESP, esp);
  ASSERT_TRUE(cpu.run(kSkippedSite - 4, kSkippedSite + 5, 64));
  EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), esp - 8);  // the game's caller removes them
  EXPECT_EQ(cpu.read_u32(esp - 8), 0x22u);
}

TEST(X86HandoffEmulation, TheDialogRoutineBecomesTheRuntimesMethod) {
  GameGetterCpu cpu;
  ASSERT_TRUE(cpu.ok());
  cpu.write(kCaller, code_bytes(encode_call_rel32(kCaller, kDialogRoutine)));
  cpu.write(kDialogRoutine, code_bytes(encode_jump_rel32(kDialogRoutine, kStandIn, 9)));
  // A thiscall method answering "accepted": mov al, 1; ret
  cpu.write(kStandIn, {0xB0, 0x01, 0xC3});
  const uint32_t esp = kStack - 0x100;
  cpu.set_reg(UC_X86_REG_ESP, esp);
  cpu.set_reg(UC_X86_REG_EAX, 0);
  ASSERT_TRUE(cpu.run(kCaller, kCaller + 5, 64));
  EXPECT_EQ(cpu.reg(UC_X86_REG_EAX) & 0xFF, 1u);
  EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), esp);
}

TEST(X86HandoffEmulation, TheHandoverTrampolineHandsEsiOnAndContinuesTheGame) {
  GameGetterCpu cpu;
  ASSERT_TRUE(cpu.ok());
  cpu.write(kHandoverSite, code_bytes(encode_jump_rel32(kHandoverSite, kTrampoline, 6)));
  const std::optional<X86Code> trampoline = encode_handover_trampoline(kTrampoline, kStandIn, kContinuation);
  ASSERT_TRUE(trampoline.has_value());
  cpu.write(kTrampoline, code_bytes(trampoline));
  // The handler as stdcall with one argument, clobbering what any call may:
  // mov eax, [esp+4]; mov [record], eax; mov ecx, 1; mov edx, 2; ret 4
  cpu.write(kStandIn, {0x8B, 0x44, 0x24, 0x04, 0xA3, 0x00, 0x08, 0x00, 0x6F, 0xB9, 0x01, 0x00, 0x00, 0x00,
                       0xBA, 0x02, 0x00, 0x00, 0x00, 0xC2, 0x04, 0x00});
  const uint32_t esp = kStack - 0x100;
  const std::pair<uc_x86_reg, uint32_t> kept[] = {
      {UC_X86_REG_EBX, 0x0B0B0B0B}, {UC_X86_REG_ESI, 0x00A1A1A0},
      {UC_X86_REG_EDI, 0x0D0D0D0D}, {UC_X86_REG_EBP, 0x0E0E0E0E},
      {UC_X86_REG_ESP, esp},
  };
  for (const auto& [id, value] : kept) cpu.set_reg(id, value);
  ASSERT_TRUE(cpu.run(kHandoverSite, kContinuation, 64));
  EXPECT_EQ(cpu.read_u32(kStandInRecord), 0x00A1A1A0u);  // the application object
  for (const auto& [id, value] : kept) EXPECT_EQ(cpu.reg(id), value) << id;
  EXPECT_EQ(cpu.reg(UC_X86_REG_EAX), 0x00A1A1A0u);  // the handler's result
}

}  // namespace
}  // namespace vorla
