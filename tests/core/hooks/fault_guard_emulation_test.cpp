// The fault guard as the deliverable's compiler builds it, run in an
// emulated 32-bit CPU whose FS segment is a stand-in thread block, over a
// stand-in of the system calls it makes. Game code under the guard
// registers an exception frame of its own and faults; the fault is offered
// to the guard's vectored handler as the system offers it, and the thread
// resumes where the handler says. The guard then answers the fault, and
// the thread's chain of exception registrations is what it was before the
// call: the game's frame lived on the stack the resume left.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

#include "tests/core/hooks/emulated_thread.h"
#include "tests/core/hooks/system_i686.h"
#include "tests/support/emulated_cpu.h"

namespace vorla {
namespace {

using emulated_thread::kOuterHead;
using emulated_thread::kReturn;
using emulated_thread::kStack;
using emulated_thread::kThreadBlock;

constexpr uint32_t kRun = 0x00310000;       // {completed, fault code}
constexpr uint32_t kResume = kRun + 0x100;  // the thread's control registers
constexpr uint32_t kUnmapped = 0x00000010;  // what the game code reads
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kContinueExecution = 0xFFFFFFFF;

TEST(FaultGuardI686, AResumedFaultPutsTheThreadsExceptionChainBack) {
  const testing::I686Program program = testing::read_i686_program(VORLA_I686_CORE_BIN, VORLA_I686_CORE_SYMBOLS);
  ASSERT_FALSE(program.image.empty());
  const auto symbol = [&](const char* name) { return program.symbols.at(name); };
  ASSERT_TRUE(program.symbols.count("_run_guarded") && program.symbols.count("_offer_fault") &&
              program.symbols.count("_game_call_with_frame"));
  testing::EmulatedCpu cpu;
  cpu.load(program);
  cpu.map(kThreadBlock, 0x1000);
  cpu.map(kRun, 0x1000);
  cpu.map(kStack - 0x4000, 0x4000);
  cpu.map(kReturn, 0x1000);
  cpu.set_fs_base(kThreadBlock);
  ASSERT_TRUE(cpu.ok());
  cpu.write_u32(kThreadBlock, kOuterHead);

  // The game code faults inside the guard, its own frame registered.
  const uint32_t esp = kStack - 0x100;
  EXPECT_FALSE(cpu.call(symbol("_run_guarded"), esp, {symbol("_game_call_with_frame"), kUnmapped, kRun}, kReturn,
                        1000));
  const uint32_t eip = cpu.reg(UC_X86_REG_EIP);
  ASSERT_GE(eip, symbol("_game_call_with_frame"));
  ASSERT_LT(eip, symbol("_game_call_with_frame") + 32);
  ASSERT_NE(cpu.read_u32(kThreadBlock), kOuterHead);
  ASSERT_NE(cpu.read_u32(symbol("_system_vectored_handler")), 0u);

  // The system offers the fault below the faulting stack; the registers
  // the handler does not set resume as the fault left them.
  constexpr uc_x86_reg kKept[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX,
                                  UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI};
  uint32_t kept[std::size(kKept)];
  for (size_t i = 0; i < std::size(kKept); ++i) kept[i] = cpu.reg(kKept[i]);
  const SystemResume thread{eip, cpu.reg(UC_X86_REG_ESP), cpu.reg(UC_X86_REG_EBP)};
  cpu.write(kResume, &thread, sizeof thread);
  ASSERT_TRUE(cpu.call(symbol("_offer_fault"), thread.esp - 0x1000, {kAccessViolation, kResume}, kReturn, 2000));
  ASSERT_EQ(cpu.reg(UC_X86_REG_EAX), kContinueExecution);
  for (size_t i = 0; i < std::size(kKept); ++i) cpu.set_reg(kKept[i], kept[i]);
  cpu.set_reg(UC_X86_REG_ESP, cpu.read_u32(kResume + 4));
  cpu.set_reg(UC_X86_REG_EBP, cpu.read_u32(kResume + 8));
  ASSERT_TRUE(cpu.run(cpu.read_u32(kResume), kReturn, 1000));

  EXPECT_EQ(cpu.read_u32(kRun), 0u);  // the call did not complete
  EXPECT_EQ(cpu.read_u32(kRun + 4), kAccessViolation);
  EXPECT_EQ(cpu.read_u32(kThreadBlock), kOuterHead);
  EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), esp + 4);
  // The guard took its recovery point and its handler away again.
  EXPECT_EQ(cpu.read_u32(symbol("_system_tls_slots")), 0u);
  EXPECT_EQ(cpu.read_u32(symbol("_system_vectored_handler")), 0u);
}

}  // namespace
}  // namespace vorla
