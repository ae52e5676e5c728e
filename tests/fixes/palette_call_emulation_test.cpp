// The palette call in KF2MFC.dll rewritten as the shoulder seam writes it,
// run as 32-bit x86 in an emulated CPU: the game's move of ESI into ECX
// and the call reach a hook stand-in with the vertex animation as this,
// and its return leaves the stack as it was.

#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/hooks/x86_encoding.h"
#include "tests/fixes/emulated_layout.h"
#include "tests/support/emulated_cpu.h"

namespace vorla::fixes {
namespace {

using emulated_layout::kRecord;
using emulated_layout::kRuntime;
using emulated_layout::kStack;

using testing::EmulatedCpu;
using testing::recording_member_hook;

constexpr uint32_t kDllImage = 0x10000000;
constexpr uint32_t kDllImageSize = 0x1E000;
constexpr uint32_t kCallSite = 0x1D4BD;
constexpr uint32_t kPaletteHook = kRuntime + 0x100;
constexpr uint32_t kVertex = 0x00345678;

TEST(PatchedPaletteCall, TheGameReachesTheHookWithTheVertexAnimation) {
  EmulatedCpu cpu;
  cpu.map(kDllImage, kDllImageSize);
  cpu.map(kRuntime, 0x1000);
  cpu.map(kStack - 0x1000, 0x1000);
  ASSERT_TRUE(cpu.ok());
  const auto call = encode_call_rel32(kDllImage + kCallSite, kPaletteHook);
  ASSERT_TRUE(call.has_value());
  std::vector<uint8_t> site = {0x8B, 0xCE};  // mov ecx, esi
  site.insert(site.end(), call->begin(), call->end());
  cpu.write(kDllImage + kCallSite - 2, site);
  cpu.write(kPaletteHook, recording_member_hook(kRecord, 0));
  const uint32_t esp = kStack - 0x100;
  cpu.set_reg(UC_X86_REG_ESP, esp);
  cpu.set_reg(UC_X86_REG_ESI, kVertex);
  ASSERT_TRUE(cpu.run(kDllImage + kCallSite - 2, kDllImage + kCallSite + 5, 100));
  EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), esp);
  EXPECT_EQ(cpu.read_u32(kRecord), kVertex);
}

}  // namespace
}  // namespace vorla::fixes
