// The fault guard's i686 access to the head of the thread's exception
// registrations, as the deliverable's compiler builds it, run in an emulated
// 32-bit CPU whose FS segment is a stand-in thread block: the head read at
// the guard's entry is the thread block's first word, and a resume puts it
// back over whatever the faulting code registered.

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/core/hooks/emulated_thread.h"
#include "tests/support/emulated_cpu.h"

namespace vorla {
namespace {

using emulated_thread::kOuterHead;
using emulated_thread::kReturn;
using emulated_thread::kStack;
using emulated_thread::kThreadBlock;

constexpr uint32_t kGameFrame = 0x0012F800;  // a frame the game code registered

class RegistrationCpu : public testing::EmulatedCpu {
 public:
  explicit RegistrationCpu(const testing::I686Program& program) {
    load(program);
    map(kThreadBlock, 0x1000);
    map(kStack - 0x1000, 0x1000);
    map(kReturn, 0x1000);
    set_fs_base(kThreadBlock);
  }
  // Calls `function(argument)` as cdecl and returns EAX.
  uint32_t call(uint32_t function, uint32_t argument) {
    const uint32_t esp = kStack - 0x100;
    write(esp, &kReturn, 4);
    write(esp + 4, &argument, 4);
    set_reg(UC_X86_REG_ESP, esp);
    EXPECT_TRUE(run(function, kReturn, 64));
    return reg(UC_X86_REG_EAX);
  }
};

TEST(ExceptionRegistrationI686, TheHeadIsReadAndPutBackAtTheThreadBlocksFirstWord) {
  const testing::I686Program program =
      testing::read_i686_program(VORLA_I686_CORE_BIN, VORLA_I686_CORE_SYMBOLS);
  ASSERT_FALSE(program.image.empty());
  ASSERT_TRUE(program.symbols.count("_read_registration_head") && program.symbols.count("_write_registration_head"));
  RegistrationCpu cpu(program);
  ASSERT_TRUE(cpu.ok());

  cpu.write(kThreadBlock, &kOuterHead, 4);
  const uint32_t saved = cpu.call(program.symbols.at("_read_registration_head"), 0);
  EXPECT_EQ(saved, kOuterHead);

  // The game code registers a frame of its own, then faults; the resume
  // writes the saved head back.
  cpu.write(kThreadBlock, &kGameFrame, 4);
  cpu.call(program.symbols.at("_write_registration_head"), saved);
  EXPECT_EQ(cpu.read_u32(kThreadBlock), kOuterHead);
  EXPECT_EQ(cpu.read_u32(kThreadBlock + 4), 0u);  // nothing beside the head
}

}  // namespace
}  // namespace vorla
