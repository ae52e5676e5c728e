// The world ratio fix's i686 code run in an emulated CPU: each jump stub
// over its site's bytes reaches a stand-in correction with the camera member
// and the two tangent addresses, and leaves every register, the flags, the
// x87 state and XMM0 exactly as the game's replaced instruction alone
// would (each run is compared with a run of the unpatched site); the
// world-sphere trampoline runs the renderer's entry and continues after it.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "runtime/core/hooks/x86_encoding.h"
#include "runtime/fixes/world_ratio_code.h"
#include "tests/fixes/emulated_layout.h"
#include "tests/support/emulated_cpu.h"

namespace vorla::fixes {
namespace {

using emulated_layout::kObjects;
using emulated_layout::kRecord;
using emulated_layout::kRuntime;
using emulated_layout::kStack;

using testing::append_u32;

constexpr uint32_t kGame = 0x10000000;         // the site
constexpr uint32_t kStackLoader = 0x10000800;  // loads the x87 stack, then jumps to the site
constexpr uint32_t kStub = kRuntime;
constexpr uint32_t kCorrection = kRuntime + 0x400;
constexpr uint32_t kSphereTrampoline = kRuntime + 0x600;
constexpr uint32_t kSiteEsp = kStack - 0x200;


// Records its three arguments, then spoils what a careless callee could:
// the scratch registers, the flags, the x87 stack and XMM0.
std::vector<uint8_t> spoiling_correction() {
  std::vector<uint8_t> code;
  for (uint8_t i = 0; i < 3; ++i) {
    code.insert(code.end(),
                {0x8B, 0x44, 0x24, static_cast<uint8_t>(4 + 4 * i), 0xA3});  // mov eax, [esp+n]; mov [rec], eax
    append_u32(code, kRecord + 4 * i);
  }
  code.insert(code.end(), {0xB8, 0x11, 0x11, 0x11, 0x11,   // mov eax, 0x11111111
                           0xB9, 0x22, 0x22, 0x22, 0x22,   // mov ecx
                           0xBA, 0x33, 0x33, 0x33, 0x33,   // mov edx
                           0x31, 0xC0,                     // xor eax, eax (flags)
                           0xD9, 0xE8, 0xD9, 0xEE,         // fld1; fldz
                           0xD9, 0x7C, 0x24, 0xFC,         // fnstcw [esp-4]
                           0x0F, 0x57, 0xC0,               // xorps xmm0, xmm0
                           0xF9,                           // stc
                           0xC3});
  return code;
}

struct Snapshot {
  std::array<uint32_t, 9> general;  // EAX ECX EDX EBX ESP EBP ESI EDI EFLAGS
  uint32_t eip;
  uint16_t fpsw, fpcw, fptag;
  std::array<uint8_t, 16> xmm0;
  std::array<std::array<uint8_t, 10>, 8> st;
  bool operator==(const Snapshot& other) const {
    return general == other.general && eip == other.eip && fpsw == other.fpsw && fpcw == other.fpcw &&
           fptag == other.fptag && xmm0 == other.xmm0 && st == other.st;
  }
};

// The machine of these tests: the site, the runtime's code, objects and a
// stack, with SSE state enabled in FXSAVE (CR4.OSFXSR) as the system does.
class RatioCpu : public testing::EmulatedCpu {
 public:
  RatioCpu() {
    map(kGame, 0x1000);
    map(kRuntime, 0x1000);
    map(kObjects, 0x1000);
    map(kStack - 0x2000, 0x2000);
    uint64_t cr4 = 0;
    sse_ = ok() && uc_reg_read(engine(), UC_X86_REG_CR4, &cr4) == UC_ERR_OK;
    cr4 |= 0x200;
    sse_ = sse_ && uc_reg_write(engine(), UC_X86_REG_CR4, &cr4) == UC_ERR_OK;
  }
  bool ready() const { return sse_; }
  void set_xmm0(const std::array<uint8_t, 16>& value) { uc_reg_write(engine(), UC_X86_REG_XMM0, value.data()); }
  Snapshot snapshot() {
    Snapshot s{};
    const int general[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX, UC_X86_REG_ESP,
                           UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EFLAGS};
    for (size_t i = 0; i < s.general.size(); ++i) s.general[i] = reg(general[i]);
    s.eip = reg(UC_X86_REG_EIP);
    s.fpsw = static_cast<uint16_t>(reg(UC_X86_REG_FPSW));
    s.fpcw = static_cast<uint16_t>(reg(UC_X86_REG_FPCW));
    s.fptag = static_cast<uint16_t>(reg(UC_X86_REG_FPTAG));
    uc_reg_read(engine(), UC_X86_REG_XMM0, s.xmm0.data());
    for (int i = 0; i < 8; ++i) {
      uint8_t value[16] = {};  // an 80-bit register: mantissa, then sign and exponent
      uc_reg_read(engine(), UC_X86_REG_ST0 + i, value);
      std::memcpy(s.st[i].data(), value, 10);
    }
    return s;
  }

 private:
  bool sse_ = false;
};

constexpr uint32_t kObject = kObjects + 0x100;
constexpr uint32_t kOne = kObjects;  // the float 1.75 for the x87 stack

// One machine at the moment before the site: registers, a float on the x87
// stack, XMM0 and the flags set to recognisable values, the caller ready to
// jump to the site.
void prepare(RatioCpu& cpu) {
  cpu.write(kObjects, std::vector<uint8_t>(0x1000, 0));
  cpu.write_u32(kOne, 0x3FE00000u);              // 1.75f
  cpu.write_u32(kObject + 0x528, 0xC0FFEE01u);   // the visibility site's load
  cpu.write_u32(kObject + 0x59C, 0xC0FFEE02u);   // the portal site's load
  std::vector<uint8_t> caller{0xD9, 0x05};       // fld dword [kOne]
  append_u32(caller, kOne);
  caller.push_back(0xE9);                        // jmp site
  append_u32(caller, kGame - (kStackLoader + static_cast<uint32_t>(caller.size()) + 4));
  cpu.write(kStackLoader, caller);
  const std::array<uint32_t, 8> values{0xA0A0A0A0, 0xC1C1C1C1, 0xD2D2D2D2, 0xB3B3B3B3, kSiteEsp, kObject, kObject,
                                       kObject};
  const int regs[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                      UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
  for (size_t i = 0; i < values.size(); ++i) cpu.set_reg(regs[i], values[i]);
  cpu.set_reg(UC_X86_REG_EFLAGS, 0x8D7);  // CF PF AF ZF SF OF
  cpu.set_xmm0({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
}

struct StubCase {
  const char* name;
  const RatioStubLayout* layout;
  uint32_t member;
  uint32_t horizontal;
  uint32_t vertical;
};

TEST(WorldRatioStubs, EachStubReachesItsCorrectionAndLeavesTheGamesStateAsTheInstructionAlone) {
  const StubCase cases[] = {
      {"validate", &kValidateStub, kObject, kObject + 0x20C, kObject + 0x210},
      {"visibility cone", &kConeStub, kObject + 0x84, kSiteEsp + 0x14, kSiteEsp + 0x1C},
      {"portal rectangle", &kRectangleStub, kObject + 0x84, kSiteEsp + 0x8, kSiteEsp + 0xC},
  };
  for (const StubCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The game's own site: the instruction, then whatever follows.
    RatioCpu original;
    ASSERT_TRUE(original.ready());
    prepare(original);
    original.write(kGame, c.layout->replaced);
    ASSERT_TRUE(original.run(kStackLoader, kGame + 6, 1000));
    const Snapshot expected = original.snapshot();

    RatioCpu patched;
    ASSERT_TRUE(patched.ready());
    prepare(patched);
    const auto jump = encode_jump_rel32_padded(kGame, kStub);
    const auto stub = encode_ratio_stub(*c.layout, kStub, kGame, kCorrection);
    ASSERT_TRUE(jump && stub);
    patched.write(kGame, *jump);
    patched.write(kStub, *stub);
    patched.write(kCorrection, spoiling_correction());
    ASSERT_TRUE(patched.run(kStackLoader, kGame + 6, 1000));
    EXPECT_EQ(patched.read_u32(kRecord), c.member);
    EXPECT_EQ(patched.read_u32(kRecord + 4), c.horizontal);
    EXPECT_EQ(patched.read_u32(kRecord + 8), c.vertical);
    const Snapshot actual = patched.snapshot();
    EXPECT_EQ(actual.general, expected.general);
    EXPECT_TRUE(actual == expected);
    EXPECT_EQ(patched.read_u32(kObject + 0x210), original.read_u32(kObject + 0x210));
  }
}

TEST(WorldRatioStubs, TheValidateStubStoresTheTangentBeforeTheCorrectionRuns) {
  RatioCpu cpu;
  ASSERT_TRUE(cpu.ready());
  prepare(cpu);
  const auto jump = encode_jump_rel32_padded(kGame, kStub);
  const auto stub = encode_ratio_stub(kValidateStub, kStub, kGame, kCorrection);
  ASSERT_TRUE(jump && stub);
  cpu.write(kGame, *jump);
  cpu.write(kStub, *stub);
  // The correction copies the stored vertical tangent to the record.
  std::vector<uint8_t> correction{0xA1};
  append_u32(correction, kObject + 0x210);
  correction.push_back(0xA3);
  append_u32(correction, kRecord);
  correction.push_back(0xC3);
  cpu.write(kCorrection, correction);
  ASSERT_TRUE(cpu.run(kStackLoader, kGame + 6, 1000));
  EXPECT_EQ(cpu.read_u32(kRecord), 0x3FE00000u);
  EXPECT_EQ(cpu.read_u32(kObject + 0x210), 0x3FE00000u);
}

TEST(WorldRatioStubs, TheWorldSphereTrampolineRunsTheEntryAndContinuesAfterIt) {
  for (const uint32_t attached : {0u, kObject + 0x84}) {
    SCOPED_TRACE(attached);
    RatioCpu cpu;
    ASSERT_TRUE(cpu.ready());
    cpu.write(kObjects, std::vector<uint8_t>(0x1000, 0));
    cpu.write_u32(kObject, attached);
    const auto trampoline = encode_world_sphere_trampoline(kSphereTrampoline, kGame);
    ASSERT_TRUE(trampoline);
    cpu.write(kSphereTrampoline, *trampoline);
    cpu.set_reg(UC_X86_REG_ECX, kObject);
    cpu.set_reg(UC_X86_REG_ESI, 0x5E5E5E5E);
    cpu.set_reg(UC_X86_REG_ESP, kSiteEsp);
    ASSERT_TRUE(cpu.run(kSphereTrampoline, kGame + 6, 1000));
    EXPECT_EQ(cpu.reg(UC_X86_REG_ESI), kObject);
    EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), kSiteEsp - 4);
    EXPECT_EQ(cpu.read_u32(kSiteEsp - 4), 0x5E5E5E5Eu);
    EXPECT_EQ((cpu.reg(UC_X86_REG_EFLAGS) & 0x40) != 0, attached == 0);  // ZF
  }
}

TEST(WorldRatioStubs, BranchesOutOfReachAreRefused) {
  EXPECT_TRUE(encode_ratio_stub(kConeStub, 0x70000000, 0x10000000, 0x70001000).has_value());
  EXPECT_TRUE(encode_world_sphere_trampoline(0x70000000, 0x10000000).has_value());
}

}  // namespace
}  // namespace vorla::fixes
