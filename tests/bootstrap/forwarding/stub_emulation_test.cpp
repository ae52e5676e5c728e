// The i686 forwarding stubs, as the deliverable's compiler produces them, run
// in an emulated 32-bit CPU against a fake resolver: the target must be
// entered with the caller's stack, return address, arguments, registers and
// flags, and the resolver must be asked for the stub's own index on an
// aligned stack.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/emulated_cpu.h"

namespace vorla::bootstrap {
namespace {

constexpr uint32_t kStackBase = 0x00200000;
constexpr uint32_t kStackSize = 0x10000;
constexpr uint32_t kCallerEsp = kStackBase + 0x8000;
constexpr uint32_t kReturnAddress = 0x00abcdef;

TEST(ForwardingStubI686, EntersTargetWithTheCallersFrameAndRegisters) {
  const testing::I686Program program = testing::read_i686_program(VORLA_I686_STUBS_BIN, VORLA_I686_STUBS_SYMBOLS);
  const auto& symbols = program.symbols;
  ASSERT_FALSE(program.image.empty());
  ASSERT_TRUE(symbols.count("_forward_winmm_export_0") && symbols.count("_fake_target"));
  const uint32_t target = symbols.at("_fake_target");
  const uint32_t index_word = symbols.at("_resolver_index");
  const uint32_t esp_word = symbols.at("_resolver_esp");

  struct Register {
    int id;
    const char* name;
    uint32_t value;
  };
  const Register kCallerRegisters[] = {
      {UC_X86_REG_EBX, "ebx", 0x11111111}, {UC_X86_REG_ECX, "ecx", 0x22222222},
      {UC_X86_REG_EDX, "edx", 0x33333333}, {UC_X86_REG_ESI, "esi", 0x44444444},
      {UC_X86_REG_EDI, "edi", 0x55555555}, {UC_X86_REG_EBP, "ebp", 0x66666666},
  };
  // CF, PF, ZF and SF set: the fake resolver's xor leaves them otherwise.
  constexpr uint32_t kCallerFlags = 0x2 | 0x1 | 0x4 | 0x40 | 0x80;
  const uint32_t kArguments[] = {0xa0a0a0a0, 0xb1b1b1b1, 0xc2c2c2c2, 0xd3d3d3d3, 0xe4e4e4e4};

  // Indices whose pushed constant is a byte or a full word, first and last.
  for (const uint32_t index : {0u, 1u, 127u, 128u, 149u, 192u}) {
    SCOPED_TRACE(index);
    const std::string stub = "_forward_winmm_export_" + std::to_string(index);
    ASSERT_TRUE(symbols.count(stub));

    testing::EmulatedCpu cpu;
    cpu.load(program);
    cpu.map(kStackBase, kStackSize);

    // The caller's frame: return address on top, then stack arguments.
    std::vector<uint32_t> frame{kReturnAddress};
    frame.insert(frame.end(), std::begin(kArguments), std::end(kArguments));
    cpu.write(kCallerEsp, frame.data(), frame.size() * 4);
    // Words just below the caller's stack pointer are the stub's scratch
    // space; words above the frame belong to the caller and must survive.
    const uint32_t above = kCallerEsp + static_cast<uint32_t>(frame.size()) * 4;
    const uint32_t canary = 0x5afe5afe;
    cpu.write(above, &canary, 4);

    for (const Register& r : kCallerRegisters) cpu.set_reg(r.id, r.value);
    cpu.set_reg(UC_X86_REG_EAX, 0x77777777);
    cpu.set_reg(UC_X86_REG_EFLAGS, kCallerFlags);
    cpu.set_reg(UC_X86_REG_ESP, kCallerEsp);

    ASSERT_TRUE(cpu.run(symbols.at(stub), target, 10000))
        << "stopped at eip=" << std::hex << cpu.reg(UC_X86_REG_EIP)
        << " esp=" << cpu.reg(UC_X86_REG_ESP);
    EXPECT_EQ(cpu.read_u32(index_word), index) << "resolver asked for another stub";
    EXPECT_EQ((cpu.read_u32(esp_word) + 4) % 16, 0u) << "resolver called on a misaligned stack";

    EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), kCallerEsp);
    EXPECT_EQ(cpu.reg(UC_X86_REG_EAX), target);
    for (const Register& r : kCallerRegisters) EXPECT_EQ(cpu.reg(r.id), r.value) << r.name;
    EXPECT_EQ(cpu.reg(UC_X86_REG_EFLAGS) & 0xfff, kCallerFlags);
    for (size_t i = 0; i < frame.size(); ++i) {
      EXPECT_EQ(cpu.read_u32(kCallerEsp + static_cast<uint32_t>(i) * 4), frame[i]) << "word " << i;
    }
    EXPECT_EQ(cpu.read_u32(above), canary);
  }
}

}  // namespace
}  // namespace vorla::bootstrap
