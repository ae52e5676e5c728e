/*
 * Maps the memory of an emulated game and runs its call of the flag getter, whose code and flag a
 * test writes beforehand.
 */
#include "tests/core/hooks/game_getter_cpu.h"

#include <gtest/gtest.h>


namespace vorla::testing {

std::vector<uint8_t> code_bytes(const std::optional<X86Code>& code) {
  return code ? std::vector<uint8_t>(code->bytes.begin(), code->bytes.begin() + code->length) : std::vector<uint8_t>{};
}

GameGetterCpu::GameGetterCpu() {
  map(kGameImage, 0x10000);
  map(kRuntime, 0x1000);
  // The stack grows down, so the mapped page lies below kStack.
  map(kStack - 0x1000, 0x1000);
}

uint8_t GameGetterCpu::call_getter_from_game() {
  const std::vector<uint8_t> call = code_bytes(encode_call_rel32(kCaller, kGetter));
  EXPECT_FALSE(call.empty());
  write(kCaller, call);
  set_reg(UC_X86_REG_EAX, 0xFFFFFF00);  // AL must be set by the getter
  const uint32_t esp = kStack - 0x100;
  set_reg(UC_X86_REG_ESP, esp);
  EXPECT_TRUE(run(kCaller, kCaller + static_cast<uint32_t>(call.size()), 16));
  // An unchanged ESP shows that the getter popped its return address and nothing more.
  EXPECT_EQ(reg(UC_X86_REG_ESP), esp);
  return static_cast<uint8_t>(reg(UC_X86_REG_EAX));
}

}  // namespace vorla::testing
