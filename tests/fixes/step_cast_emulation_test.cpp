// The step lookahead's shape cast as the deliverable's compiler builds it,
// run in an emulated 32-bit CPU against a stand-in of the game's cast. The
// game calls the character step hooks on a stack aligned to 4 bytes only;
// whatever the alignment on entry, the origin and the result record the
// game's cast receives are 16-byte aligned, and the record has room for
// what the cast writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "tests/fixes/emulated_layout.h"
#include "tests/support/emulated_cpu.h"

namespace vorla::fixes {
namespace {

using emulated_layout::kReturn;
using emulated_layout::kStack;

constexpr uint32_t kProbe = 0x00300000;   // the probe, then the result
constexpr uint32_t kResult = kProbe + 0x40;
constexpr uint32_t kPhantom = 0x00345678;

uint32_t bits(float value) {
  uint32_t word;
  std::memcpy(&word, &value, sizeof word);
  return word;
}

TEST(StepCastI686, TheGamesCastGetsAlignedBuffersOnAnyIncomingStack) {
  const testing::I686Program program = testing::read_i686_program(VORLA_I686_FIXES_BIN, VORLA_I686_FIXES_SYMBOLS);
  ASSERT_FALSE(program.image.empty());
  const auto symbol = [&](const char* name) { return program.symbols.at(name); };
  ASSERT_TRUE(program.symbols.count("_run_step_cast") && program.symbols.count("_game_cast"));

  // ESP on entry, modulo 16: 12 is what a 16-byte aligned caller leaves;
  // the game's code leaves any multiple of 4.
  for (const uint32_t residue : {4u, 0u, 8u, 12u}) {
    SCOPED_TRACE(residue);
    testing::EmulatedCpu cpu;
    cpu.load(program);
    cpu.map(kStack - 0x1000, 0x1000);
    cpu.map(kProbe, 0x1000);
    cpu.map(kReturn, 0x1000);
    ASSERT_TRUE(cpu.ok());
    // The probe: origin (1, 2, 3), length 0.5, mask 0xA0004.
    const uint32_t probe[] = {bits(1.0f), bits(2.0f), bits(3.0f), bits(0.5f), 0xA0004};
    cpu.write(kProbe, probe, sizeof probe);

    const uint32_t esp = kStack - 0x400 + residue;
    ASSERT_TRUE(cpu.call(symbol("_run_step_cast"), esp, {symbol("_game_cast"), kPhantom, kProbe, kResult}, kReturn,
                         1000));
    EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), esp + 4);

    const uint32_t record = cpu.read_u32(symbol("_cast_record"));
    const uint32_t origin = cpu.read_u32(symbol("_cast_origin"));
    EXPECT_EQ(record % 16, 0u) << std::hex << record;
    EXPECT_EQ(origin % 16, 0u) << std::hex << origin;
    EXPECT_EQ(cpu.read_u32(origin), bits(1.0f));
    EXPECT_EQ(cpu.read_u32(origin + 4), bits(2.0f));
    EXPECT_EQ(cpu.read_u32(origin + 8), bits(3.0f));
    EXPECT_EQ(cpu.read_u32(origin + 12), 0u);
    EXPECT_EQ(cpu.read_u32(symbol("_cast_length")), bits(0.5f));
    EXPECT_EQ(cpu.read_u32(symbol("_cast_mask")), 0xA0004u);
    EXPECT_EQ(cpu.read_u32(symbol("_cast_phantom")), kPhantom);

    // The hit as the lookahead reads it: body, normal, distance.
    EXPECT_EQ(cpu.read_u32(kResult), 0x00300100u);
    EXPECT_EQ(cpu.read_u32(kResult + 4), 0u);
    EXPECT_EQ(cpu.read_u32(kResult + 8), bits(1.0f));
    EXPECT_EQ(cpu.read_u32(kResult + 12), 0u);
    EXPECT_EQ(cpu.read_u32(kResult + 16), bits(0.25f));
  }
}

}  // namespace
}  // namespace vorla::fixes
