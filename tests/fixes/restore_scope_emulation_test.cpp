// The restore scope of the hooks as the deliverable's compiler builds it,
// run in an emulated 32-bit CPU whose FS segment is a stand-in thread
// block. The hook registers a frame in the thread's exception chain while
// it runs; when one of the game's own exceptions unwinds through the hook,
// the system's unwind pass calls that frame's handler, which puts the game
// state back (the compiler's destructors do not run then).

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/fixes/emulated_layout.h"
#include "tests/support/emulated_cpu.h"

namespace vorla::fixes {
namespace {

using emulated_layout::kReturn;
using emulated_layout::kStack;

constexpr uint32_t kThreadBlock = 0x00300000;
constexpr uint32_t kState = 0x00310000;                // {value, restores}
constexpr uint32_t kExceptionRecord = kState + 0x100;  // the record the system passes
constexpr uint32_t kGameCode = 0x00400000;             // the game's code the hook calls
constexpr uint32_t kOuterHead = 0x0012FF70;            // frames registered before the hook ran

// Exception flags of the system's two passes.
constexpr uint32_t kSearchPass = 0;
constexpr uint32_t kUnwinding = 0x2;
constexpr uint32_t kContinueSearch = 1;

class ScopeCpu : public testing::EmulatedCpu {
 public:
  explicit ScopeCpu(const testing::I686Program& program) : hook_(program.symbols.at("_run_hook_with_scope")) {
    load(program);
    map(kThreadBlock, 0x1000);
    map(kState, 0x1000);
    map(kGameCode, 0x1000);
    map(kReturn, 0x1000);
    map(kStack - 0x4000, 0x4000);
    set_fs_base(kThreadBlock);
    write_u32(kThreadBlock, kOuterHead);
    write(kState, {0x01, 0, 0, 0, 0, 0, 0, 0});
    write(kGameCode, {0xC3});  // ret
  }
  uint32_t head() { return read_u32(kThreadBlock); }
  uint32_t value() { return read_u32(kState); }
  uint32_t restores() { return read_u32(kState + 4); }
  // Runs the hook from its entry until it calls the game's code, or until
  // `until`.
  bool run_hook(uint32_t until) { return call(hook_, kStack - 0x100, {kState, kGameCode}, until, 500); }
  // Calls the handler of the registration at `frame` as the system's
  // dispatcher does, below the stack of the code that raised; its answer.
  uint32_t dispatch(uint32_t frame, uint32_t flags, uint32_t esp) {
    write_u32(kExceptionRecord, 0xE06D7363);  // the game's C++ exception
    write_u32(kExceptionRecord + 4, flags);
    EXPECT_TRUE(call(read_u32(frame + 4), esp - 0x1000, {kExceptionRecord, frame, 0, 0}, kReturn, 500));
    return reg(UC_X86_REG_EAX);
  }

 private:
  uint32_t hook_;
};

class RestoreScopeI686 : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testing::read_i686_program(VORLA_I686_FIXES_BIN, VORLA_I686_FIXES_SYMBOLS);
    ASSERT_FALSE(program_.image.empty());
    ASSERT_TRUE(program_.symbols.count("_run_hook_with_scope"));
  }
  testing::I686Program program_;
};

TEST_F(RestoreScopeI686, OnReturnTheStateIsRestoredOnceAndTheFrameLeavesTheChain) {
  ScopeCpu cpu(program_);
  ASSERT_TRUE(cpu.ok());
  ASSERT_TRUE(cpu.run_hook(kReturn));
  EXPECT_EQ(cpu.value(), 1u);
  EXPECT_EQ(cpu.restores(), 1u);
  EXPECT_EQ(cpu.head(), kOuterHead);
}

TEST_F(RestoreScopeI686, TheGamesExceptionUnwindingThroughTheHookRestoresTheState) {
  ScopeCpu cpu(program_);
  ASSERT_TRUE(cpu.ok());
  // The hook has changed the state and called the game, which raises.
  ASSERT_TRUE(cpu.run_hook(kGameCode));
  ASSERT_EQ(cpu.value(), 2u);
  const uint32_t frame = cpu.head();
  ASSERT_NE(frame, kOuterHead);
  EXPECT_EQ(cpu.read_u32(frame), kOuterHead);  // the hook's frame is linked in front
  const uint32_t esp = cpu.reg(UC_X86_REG_ESP);

  // The search pass asks every frame; the hook's never handles and
  // changes nothing.
  EXPECT_EQ(cpu.dispatch(frame, kSearchPass, esp), kContinueSearch);
  EXPECT_EQ(cpu.value(), 2u);
  EXPECT_EQ(cpu.restores(), 0u);

  // A handler further out takes the exception; its unwind passes the hook.
  EXPECT_EQ(cpu.dispatch(frame, kUnwinding, esp), kContinueSearch);
  EXPECT_EQ(cpu.value(), 1u);
  EXPECT_EQ(cpu.restores(), 1u);
}

}  // namespace
}  // namespace vorla::fixes
