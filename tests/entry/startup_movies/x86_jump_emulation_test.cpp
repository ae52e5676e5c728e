// The patched getter executed as 32-bit x86 code in an emulated CPU: the
// game's caller calls its getter, which now jumps to a stand-in for the
// runtime's getter, whose answer comes back in AL.

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/entry/startup_movies/x86_jump.h"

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

}  // namespace
}  // namespace vorla
