// The four patched sites of the launcher handoff executed as 32-bit x86 code
// in an emulated CPU: the runtime's code by stand-ins, except at the
// hand-over site, where the trampoline the runtime emits calls a handler of
// the runtime's declared type built by the i686 cross compiler.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "runtime/core/hooks/x86_handover.h"
#include "runtime/core/hooks/x86_encoding.h"
#include "tests/core/hooks/game_getter_cpu.h"
#include "tests/core/hooks/handover_fixture.h"

namespace vorla {
namespace {

namespace handover = testing::handover_fixture;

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

// The game's 51 bytes at the hand-over site: three engine getters, called
// on the launcher dialog's object, leave the acceleration level in EBX, the
// CPU driver id in EDI and the driver item in EAX; the engine routine is
// then called on the engine owner with the three.
constexpr uint8_t kHandoverBytes[handover::kSiteLength] = {
    0x8B, 0x8E, 0xA4, 0x00, 0x00, 0x00,  // mov ecx, [esi+0xA4]
    0xE8, 0xD1, 0x72, 0x00, 0x00,        // call level getter
    0x8B, 0x8E, 0xA4, 0x00, 0x00, 0x00,  // mov ecx, [esi+0xA4]
    0x8B, 0xD8,                          // mov ebx, eax
    0xE8, 0xB4, 0x72, 0x00, 0x00,        // call CPU driver getter
    0x8B, 0x8E, 0xA4, 0x00, 0x00, 0x00,  // mov ecx, [esi+0xA4]
    0x8B, 0xF8,                          // mov edi, eax
    0xE8, 0x67, 0x72, 0x00, 0x00,        // call driver item getter
    0x8B, 0x8E, 0xF2, 0x00, 0x00, 0x00,  // mov ecx, [esi+0xF2]
    0x53, 0x57, 0x50,                    // push ebx; push edi; push eax
    0xE8, 0xF9, 0x02, 0x01, 0x00,        // call engine routine
};

constexpr uint32_t kApplication = kGameImage + 0x8000;
constexpr uint32_t kEngineOwner = 0x00E0E0E0;
constexpr uint32_t kEngineRecord = kStandInRecord;  // this and the three arguments
constexpr uint32_t kEngineResult = 0x600D;

// What the game's code after the site finds.
struct SiteExit {
  uint32_t eax, ebx, edi, esi, ebp, esp;
  uint32_t engine_call[4];
};

// The game at the hand-over site: its bytes, the engine's getters and
// routine, the application object; with `program`, the site patched as the
// runtime patches it, its trampoline leading to the program's handler.
SiteExit run_handover_site(const testing::I686Program* program) {
  GameGetterCpu cpu;
  cpu.map(handover::kEngineRoutine & ~0xFFFu, 0x1000);
  cpu.write(handover::kSite, kHandoverBytes, sizeof kHandoverBytes);
  const auto answer = [](uint32_t value) {
    std::vector<uint8_t> code;
    testing::append(code, {0xB8});  // mov eax, value; ret
    testing::append_u32(code, value);
    testing::append(code, {0xC3});
    return code;
  };
  cpu.write(handover::kLevelGetter, answer(handover::kAccelerationLevel));
  cpu.write(handover::kCpuDriverGetter, answer(handover::kCpuDriverId));
  cpu.write(handover::kDriverItemGetter, answer(handover::kDriverItem));
  std::vector<uint8_t> engine = testing::recording_member_hook(kEngineRecord, 3);
  engine.resize(engine.size() - 3);  // before its "ret 12": mov eax, result
  testing::append(engine, {0xB8});
  testing::append_u32(engine, kEngineResult);
  testing::append(engine, {0xC2, 0x0C, 0x00});
  cpu.write(handover::kEngineRoutine, engine);
  cpu.write_u32(kApplication + 0xA4, kGameImage + 0x9000);  // the launcher dialog's object
  cpu.write_u32(kApplication + handover::kEngineOwnerOffset, kEngineOwner);
  if (program) {
    cpu.load(*program);
    const std::optional<X86Code> trampoline =
        encode_handover_trampoline(kTrampoline, program->symbols.at("_hand_over@8"), handover::kContinuation);
    EXPECT_TRUE(trampoline.has_value());
    cpu.write(kTrampoline, code_bytes(trampoline));
    cpu.write(handover::kSite, code_bytes(encode_jump_rel32(handover::kSite, kTrampoline, 6)));
  }
  const uint32_t esp = kStack - 0x100;
  const std::pair<uc_x86_reg, uint32_t> entry[] = {
      {UC_X86_REG_EAX, 0xA0A0A0A0}, {UC_X86_REG_EBX, 0x0B0B0B0B}, {UC_X86_REG_EDI, 0x0D0D0D0D},
      {UC_X86_REG_ESI, kApplication}, {UC_X86_REG_EBP, 0x0E0E0E0E}, {UC_X86_REG_ESP, esp},
  };
  for (const auto& [id, value] : entry) cpu.set_reg(id, value);
  EXPECT_TRUE(cpu.run(handover::kSite, handover::kContinuation, 200));
  SiteExit exit{cpu.reg(UC_X86_REG_EAX), cpu.reg(UC_X86_REG_EBX), cpu.reg(UC_X86_REG_EDI),
                cpu.reg(UC_X86_REG_ESI), cpu.reg(UC_X86_REG_EBP), cpu.reg(UC_X86_REG_ESP), {}};
  for (uint32_t i = 0; i < 4; ++i) exit.engine_call[i] = cpu.read_u32(kEngineRecord + 4 * i);
  return exit;
}

TEST(X86HandoffEmulation, TheHandoverTrampolineLeavesTheRegistersTheGamesCodeWould) {
  const testing::I686Program program = testing::read_i686_program(VORLA_I686_CORE_BIN, VORLA_I686_CORE_SYMBOLS);
  ASSERT_TRUE(program.symbols.count("_hand_over@8"));
  const SiteExit game = run_handover_site(nullptr);
  const SiteExit patched = run_handover_site(&program);

  // The game's own code, as the continuation expects it.
  EXPECT_EQ(game.ebx, handover::kAccelerationLevel);
  EXPECT_EQ(game.edi, handover::kCpuDriverId);
  EXPECT_EQ(game.eax, kEngineResult);
  EXPECT_EQ(game.esi, kApplication);
  EXPECT_EQ(game.ebp, 0x0E0E0E0Eu);
  EXPECT_EQ(game.esp, kStack - 0x100);
  const uint32_t engine_call[] = {kEngineOwner, handover::kDriverItem, handover::kCpuDriverId,
                                  handover::kAccelerationLevel};
  EXPECT_TRUE(std::equal(std::begin(engine_call), std::end(engine_call), game.engine_call));

  // The patched site leaves the same behind.
  EXPECT_EQ(patched.ebx, game.ebx);
  EXPECT_EQ(patched.edi, game.edi);
  EXPECT_EQ(patched.eax, game.eax);
  EXPECT_EQ(patched.esi, game.esi);
  EXPECT_EQ(patched.ebp, game.ebp);
  EXPECT_EQ(patched.esp, game.esp);
  EXPECT_TRUE(std::equal(std::begin(engine_call), std::end(engine_call), patched.engine_call));
}

}  // namespace
}  // namespace vorla
