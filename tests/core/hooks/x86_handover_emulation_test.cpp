// The four patched sites of the launcher handoff executed as 32-bit x86 code
// in an emulated CPU, with stand-ins for the runtime's code.

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime/core/hooks/x86_handover.h"
#include "runtime/core/hooks/x86_encoding.h"

namespace vorla {
namespace {

constexpr uint32_t kGameImage = 0x00400000;
constexpr uint32_t kGetter = kGameImage + 0x1230;
constexpr uint32_t kFlag = kGameImage + 0x8F00;
constexpr uint32_t kCaller = kGameImage + 0x2000;
constexpr uint32_t kRuntime = 0x6F000000;  // where the runtime's getter stands in
constexpr uint32_t kStack = 0x00200000;

class Cpu {
 public:
  Cpu() {
    ok_ = uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) == UC_ERR_OK &&
          uc_mem_map(uc_, kGameImage, 0x10000, UC_PROT_ALL) == UC_ERR_OK &&
          uc_mem_map(uc_, kRuntime, 0x1000, UC_PROT_ALL) == UC_ERR_OK &&
          uc_mem_map(uc_, kStack - 0x1000, 0x1000, UC_PROT_ALL) == UC_ERR_OK;
  }
  ~Cpu() {
    if (uc_) uc_close(uc_);
  }
  bool ok() const { return ok_; }
  void write(uint32_t address, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(uc_mem_write(uc_, address, bytes.data(), bytes.size()), UC_ERR_OK);
  }
  uint32_t reg(uc_x86_reg id) const {
    uint32_t value = 0;
    uc_reg_read(uc_, id, &value);
    return value;
  }
  void set_reg(uc_x86_reg id, uint32_t value) { uc_reg_write(uc_, id, &value); }
  uint32_t read32(uint32_t address) const {
    uint32_t value = 0;
    uc_mem_read(uc_, address, &value, sizeof value);
    return value;
  }
  // Runs from `from` until execution reaches `until`; true when it did.
  bool run(uint32_t from, uint32_t until, size_t instructions = 64) {
    return uc_emu_start(uc_, from, until, 0, instructions) == UC_ERR_OK && reg(UC_X86_REG_EIP) == until;
  }
  // Runs the caller until it returns past its call; the answer is AL.
  uint8_t call_getter_from_game() {
    write(kCaller, call_bytes(kCaller, kGetter));
    set_reg(UC_X86_REG_EAX, 0xFFFFFF00);  // AL must be set by the getter
    const uint32_t esp = kStack - 0x100;
    set_reg(UC_X86_REG_ESP, esp);
    EXPECT_TRUE(run(kCaller, kCaller + 5, 16));
    EXPECT_EQ(reg(UC_X86_REG_ESP), esp);  // the stack is as the caller left it
    return static_cast<uint8_t>(reg(UC_X86_REG_EAX));
  }
  static std::vector<uint8_t> call_bytes(uint32_t site, uint32_t target) {
    const std::optional<X86Code> call = encode_call_rel32(site, target);
    return call ? std::vector<uint8_t>(call->bytes.begin(), call->bytes.begin() + call->length)
                : std::vector<uint8_t>{};
  }

 private:
  uc_engine* uc_ = nullptr;
  bool ok_ = false;
};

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

std::vector<uint8_t> jump_bytes(uint32_t site, uint32_t target, uint32_t length) {
  const std::optional<X86Code> jump = encode_jump_rel32(site, target, length);
  return jump ? std::vector<uint8_t>(jump->bytes.begin(), jump->bytes.begin() + jump->length)
              : std::vector<uint8_t>{};
}

TEST(X86HandoffEmulation, TheStartupReachedCallRemovesItsTwoArguments) {
  Cpu cpu;
  ASSERT_TRUE(cpu.ok());
  // push 0x11; push 0x22; <site: call the runtime's entry>
  cpu.write(kStartupReachedSite - 4, {0x6A, 0x11, 0x6A, 0x22});
  cpu.write(kStartupReachedSite, Cpu::call_bytes(kStartupReachedSite, kStandIn));
  // The entry as stdcall with two arguments: xor eax, eax; ret 8
  cpu.write(kStandIn, {0x31, 0xC0, 0xC2, 0x08, 0x00});
  const uint32_t esp = kStack - 0x100;
  cpu.set_reg(UC_X86_REG_ESP, esp);
  cpu.set_reg(UC_X86_REG_EAX, 0xFFFFFFFF);
  ASSERT_TRUE(cpu.run(kStartupReachedSite - 4, kStartupReachedSite + 5));
  EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), esp);
  EXPECT_EQ(cpu.reg(UC_X86_REG_EAX), 0u);
}

TEST(X86HandoffEmulation, TheSkippedCallReturnsAtOnceLeavingItsArguments) {
  Cpu cpu;
  ASSERT_TRUE(cpu.ok());
  cpu.write(kSkippedSite - 4, {0x6A, 0x11, 0x6A, 0x22});
  cpu.write(kSkippedSite, Cpu::call_bytes(kSkippedSite, kImmediateReturn));
  cpu.write(kImmediateReturn, {kX86Return});
  const uint32_t esp = kStack - 0x100;
  cpu.set_reg(UC_X86_REG_ESP, esp);
  ASSERT_TRUE(cpu.run(kSkippedSite - 4, kSkippedSite + 5));
  EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), esp - 8);  // the game's caller removes them
  EXPECT_EQ(cpu.read32(esp - 8), 0x22u);
}

TEST(X86HandoffEmulation, TheDialogRoutineBecomesTheRuntimesMethod) {
  Cpu cpu;
  ASSERT_TRUE(cpu.ok());
  cpu.write(kCaller, Cpu::call_bytes(kCaller, kDialogRoutine));
  cpu.write(kDialogRoutine, jump_bytes(kDialogRoutine, kStandIn, 9));
  // A thiscall method answering "accepted": mov al, 1; ret
  cpu.write(kStandIn, {0xB0, 0x01, 0xC3});
  const uint32_t esp = kStack - 0x100;
  cpu.set_reg(UC_X86_REG_ESP, esp);
  cpu.set_reg(UC_X86_REG_EAX, 0);
  ASSERT_TRUE(cpu.run(kCaller, kCaller + 5));
  EXPECT_EQ(cpu.reg(UC_X86_REG_EAX) & 0xFF, 1u);
  EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), esp);
}

TEST(X86HandoffEmulation, TheHandoverTrampolineHandsEsiOnAndContinuesTheGame) {
  Cpu cpu;
  ASSERT_TRUE(cpu.ok());
  cpu.write(kHandoverSite, jump_bytes(kHandoverSite, kTrampoline, 6));
  const std::optional<X86Code> trampoline = encode_handover_trampoline(kTrampoline, kStandIn, kContinuation);
  ASSERT_TRUE(trampoline.has_value());
  cpu.write(kTrampoline, {trampoline->bytes.begin(), trampoline->bytes.begin() + trampoline->length});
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
  ASSERT_TRUE(cpu.run(kHandoverSite, kContinuation));
  EXPECT_EQ(cpu.read32(kStandInRecord), 0x00A1A1A0u);  // the application object
  for (const auto& [id, value] : kept) EXPECT_EQ(cpu.reg(id), value) << id;
  EXPECT_EQ(cpu.reg(UC_X86_REG_EAX), 0x00A1A1A0u);  // the handler's result
}

}  // namespace
}  // namespace vorla
