// Patched sites executed as 32-bit x86 code in an emulated CPU: a getter
// that now jumps to a stand-in for the runtime's getter, and a game call
// site that now calls a stand-in for a hook with the game's member-function
// convention (this in ECX, arguments on the stack, popped by the callee).

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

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
  uint32_t read_u32(uint32_t address) {
    uint32_t value = 0;
    EXPECT_EQ(uc_mem_read(uc_, address, &value, sizeof value), UC_ERR_OK);
    return value;
  }
  uint32_t reg(int which) {
    uint32_t value = 0;
    uc_reg_read(uc_, which, &value);
    return value;
  }
  void set_reg(int which, uint32_t value) { uc_reg_write(uc_, which, &value); }
  // Runs from `start` until EIP reaches `until`; false when it never does.
  bool run(uint32_t start, uint32_t until, size_t instructions) {
    return uc_emu_start(uc_, start, until, 0, instructions) == UC_ERR_OK && reg(UC_X86_REG_EIP) == until;
  }
  // Runs the caller until it returns past its call; the answer is AL.
  uint8_t call_getter_from_game() {
    // call kGetter; (end)
    const int32_t displacement = static_cast<int32_t>(kGetter - (kCaller + 5));
    std::vector<uint8_t> caller{0xE8, 0, 0, 0, 0};
    std::memcpy(caller.data() + 1, &displacement, 4);
    write(kCaller, caller);
    uint32_t eax = 0xFFFFFF00;  // AL must be set by the getter
    uint32_t esp = kStack - 0x100;
    uc_reg_write(uc_, UC_X86_REG_EAX, &eax);
    uc_reg_write(uc_, UC_X86_REG_ESP, &esp);
    EXPECT_EQ(uc_emu_start(uc_, kCaller, kCaller + 5, 0, 16), UC_ERR_OK);
    uint32_t eip = 0;
    uc_reg_read(uc_, UC_X86_REG_EIP, &eip);
    EXPECT_EQ(eip, kCaller + 5);
    uint32_t after = 0;
    uc_reg_read(uc_, UC_X86_REG_ESP, &after);
    EXPECT_EQ(after, esp);  // the stack is as the caller left it
    uc_reg_read(uc_, UC_X86_REG_EAX, &eax);
    return static_cast<uint8_t>(eax);
  }

 private:
  uc_engine* uc_ = nullptr;
  bool ok_ = false;
};

std::vector<uint8_t> bytes_of(const std::array<uint8_t, 6>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(X86JumpEmulation, TheOriginalGetterAnswersTheGamesFlag) {
  Cpu cpu;
  ASSERT_TRUE(cpu.ok());
  cpu.write(kGetter, bytes_of(*encode_load_byte_and_return(kFlag)));
  for (const uint8_t flag : {0, 1, 0x80}) {
    cpu.write(kFlag, {flag});
    EXPECT_EQ(cpu.call_getter_from_game(), flag);
  }
}

TEST(X86JumpEmulation, ThePatchedGetterAnswersWithTheRuntimesGetter) {
  Cpu cpu;
  ASSERT_TRUE(cpu.ok());
  cpu.write(kFlag, {0});
  // The stand-in answers a fixed "skip": mov al, 1; ret.
  cpu.write(kRuntime + 0x40, {0xB0, 0x01, 0xC3});
  const auto jump = encode_jump_rel32_padded(kGetter, kRuntime + 0x40);
  ASSERT_TRUE(jump.has_value());
  cpu.write(kGetter, bytes_of(*jump));
  EXPECT_EQ(cpu.call_getter_from_game(), 1);
}

void append(std::vector<uint8_t>& code, std::initializer_list<uint8_t> bytes) {
  code.insert(code.end(), bytes);
}
void append_u32(std::vector<uint8_t>& code, uint32_t value) {
  for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

constexpr uint32_t kThis = 0x0BADF00D;
constexpr uint32_t kArguments[7] = {0x11, 0x2222, 0x333333, 0x44444444, 0x55, 0x66, 0x77};
constexpr uint32_t kRecord = kRuntime + 0x800;  // where the stand-in stores what it got

// The stand-in hook: stores ECX and its seven stack arguments, then returns
// popping them as a callee-cleaned member function does.
std::vector<uint8_t> recording_hook() {
  std::vector<uint8_t> code;
  append(code, {0x89, 0x0D});  // mov [kRecord], ecx
  append_u32(code, kRecord);
  for (uint8_t i = 1; i <= 7; ++i) {
    append(code, {0x8B, 0x44, 0x24, static_cast<uint8_t>(4 * i)});  // mov eax, [esp + 4i]
    append(code, {0xA3});                                            // mov [kRecord + 4i], eax
    append_u32(code, kRecord + 4 * i);
  }
  append(code, {0xC2, 0x1C, 0x00});  // ret 0x1C
  return code;
}

TEST(X86JumpEmulation, APatchedCallSiteReachesTheHookWithThisAndSevenArguments) {
  Cpu cpu;
  ASSERT_TRUE(cpu.ok());
  // The game's caller: mov ecx, this; push the arguments last to first; then
  // the call site, which the patch points at the hook.
  std::vector<uint8_t> caller;
  append(caller, {0xB9});
  append_u32(caller, kThis);
  for (int i = 6; i >= 0; --i) {
    append(caller, {0x68});
    append_u32(caller, kArguments[i]);
  }
  const uint32_t site = kCaller + static_cast<uint32_t>(caller.size());
  append(caller, {0xE8, 0, 0, 0, 0});  // the game's own call, to be replaced
  cpu.write(kCaller, caller);
  const auto call = encode_call_rel32(site, kRuntime + 0x100);
  ASSERT_TRUE(call.has_value());
  cpu.write(site, {call->begin(), call->end()});
  cpu.write(kRuntime + 0x100, recording_hook());

  const uint32_t esp = kStack - 0x100;
  cpu.set_reg(UC_X86_REG_ESP, esp);
  ASSERT_TRUE(cpu.run(kCaller, site + 5, 64));  // lands after the call
  EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), esp);      // the callee popped its arguments
  EXPECT_EQ(cpu.read_u32(kRecord), kThis);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(cpu.read_u32(kRecord + 4 * (i + 1)), kArguments[i]) << i;
}

TEST(X86JumpEmulation, ASixByteJumpLandsOnItsTarget) {
  Cpu cpu;
  ASSERT_TRUE(cpu.ok());
  const auto jump = encode_jump_rel32_padded(kGetter, kRuntime + 0x200);
  ASSERT_TRUE(jump.has_value());
  cpu.write(kGetter, bytes_of(*jump));
  cpu.set_reg(UC_X86_REG_ESP, kStack - 0x100);
  EXPECT_TRUE(cpu.run(kGetter, kRuntime + 0x200, 1));
}

}  // namespace
}  // namespace vorla
