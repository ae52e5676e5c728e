// The game's comic control hit test with its entry rewritten as the hooks
// write it, run as 32-bit x86 in an emulated CPU: a call with ECX = control
// and a point on the stack reaches a stand-in for the runtime's mapping,
// which calls the game's test through the trampoline; the game's answer
// comes back and the stack is balanced.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/artwork/pages/comic_hit_test.h"
#include "runtime/core/hooks/x86_encoding.h"
#include "tests/artwork/pages/hit_test_bytes.h"
#include "tests/support/emulated_cpu.h"

namespace vorla::artwork {
namespace {

constexpr uint32_t kCode = 0x00401000;
constexpr uint32_t kSite = kCode + 0x100;
constexpr uint32_t kSizeAdder = kCode + 0x400;  // the engine call inside the test
constexpr uint32_t kRuntime = 0x6F000000;
constexpr uint32_t kStandIn = kRuntime + 0x100;
constexpr uint32_t kTrampoline = kRuntime + 0x200;
constexpr uint32_t kCaller = kRuntime + 0x300;
constexpr uint32_t kRecord = kRuntime + 0x800;
constexpr uint32_t kControl = 0x00300000;
constexpr uint32_t kPoint = 0x00300800;
constexpr uint32_t kStack = 0x00200000;

using testing::append;
using testing::append_u32;

// The runtime's mapping as the game meets it: records ECX and the point,
// then calls the game's test through the trampoline with the same point.
std::vector<uint8_t> mapping_stand_in() {
  std::vector<uint8_t> code;
  append(code, {0x89, 0x0D});  // mov [kRecord], ecx
  append_u32(code, kRecord);
  append(code, {0x8B, 0x44, 0x24, 0x04, 0xA3});  // mov eax, [esp + 4]; mov [kRecord + 4], eax
  append_u32(code, kRecord + 4);
  append(code, {0xFF, 0x74, 0x24, 0x04});  // push dword [esp + 4]
  const auto call = encode_call_rel32(kStandIn + code.size(), kTrampoline);
  EXPECT_TRUE(call.has_value());
  code.insert(code.end(), call->begin(), call->end());
  append(code, {0xC2, 0x04, 0x00});  // ret 4
  return code;
}

// The engine call the test makes: grows the rectangle's far corner (ECX) by
// the control's size (the pushed pointer).
const std::vector<uint8_t> kSizeAdderCode{
    0x8B, 0x44, 0x24, 0x04,  // mov eax, [esp + 4]
    0xD9, 0x01, 0xD8, 0x00, 0xD9, 0x19,              // fld [ecx]; fadd [eax]; fstp [ecx]
    0xD9, 0x41, 0x04, 0xD8, 0x40, 0x04, 0xD9, 0x59, 0x04,  // the same at + 4
    0xC2, 0x04, 0x00};

class PatchedHitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_.map(kCode, 0x1000);
    cpu_.map(kRuntime, 0x1000);
    cpu_.map(kControl, 0x1000);
    cpu_.map(kStack - 0x1000, 0x1000);
    ASSERT_TRUE(cpu_.ok());
    std::vector<uint8_t> hit_test = test::hit_test_bytes();
    ASSERT_TRUE(comic_hit_test_matches(hit_test.data()));
    const auto engine_call = encode_call_rel32(kSite + test::kCallDisplacement - 1, kSizeAdder);
    const auto entry = encode_jump_rel32_padded(kSite, kStandIn);
    const auto trampoline = encode_comic_hit_trampoline(kTrampoline, kSite + kComicHitTestEntry.size());
    ASSERT_TRUE(engine_call && entry && trampoline);
    std::copy(engine_call->begin(), engine_call->end(), hit_test.begin() + test::kCallDisplacement - 1);
    std::copy(entry->begin(), entry->end(), hit_test.begin());
    cpu_.write(kSite, hit_test);
    cpu_.write(kSizeAdder, kSizeAdderCode);
    cpu_.write(kStandIn, mapping_stand_in());
    cpu_.write(kTrampoline, *trampoline);

    // A control at (100, 400), 80 x 30, enabled.
    cpu_.write(kControl, std::vector<uint8_t>(0x800, 0));
    cpu_.write(kControl + 0x709, {1});
    write_float(kControl + 0x1A0, 100.0f);
    write_float(kControl + 0x1A4, 400.0f);
    write_float(kControl + 0x15C, 80.0f);
    write_float(kControl + 0x160, 30.0f);

    // The game's call: ECX = control, the point's address pushed.
    std::vector<uint8_t> caller;
    append(caller, {0xB9});
    append_u32(caller, kControl);
    append(caller, {0x68});
    append_u32(caller, kPoint);
    const auto call = encode_call_rel32(kCaller + caller.size(), kSite);
    ASSERT_TRUE(call.has_value());
    caller.insert(caller.end(), call->begin(), call->end());
    return_address_ = kCaller + static_cast<uint32_t>(caller.size());
    caller.push_back(0xF4);  // hlt, never reached
    cpu_.write(kCaller, caller);
  }

  // The hit test's answer (AL) for a point; ESP must come back balanced.
  uint32_t hit(float x, float y) {
    write_float(kPoint, x);
    write_float(kPoint + 4, y);
    cpu_.write(kRecord, std::vector<uint8_t>(8, 0));
    cpu_.set_reg(UC_X86_REG_ESP, kStack - 0x100);
    cpu_.set_reg(UC_X86_REG_EAX, 0xFFFFFFFF);
    EXPECT_TRUE(cpu_.run(kCaller, return_address_, 2000));
    EXPECT_EQ(cpu_.reg(UC_X86_REG_ESP), kStack - 0x100) << "the test's ret 4 pops the point";
    EXPECT_EQ(cpu_.read_u32(kRecord), kControl) << "the stand-in saw the control in ECX";
    EXPECT_EQ(cpu_.read_u32(kRecord + 4), kPoint) << "the stand-in saw the point";
    return cpu_.reg(UC_X86_REG_EAX) & 0xFF;
  }

  void write_float(uint32_t at, float value) { cpu_.write(at, &value, sizeof value); }

  testing::EmulatedCpu cpu_;
  uint32_t return_address_ = 0;
};

TEST_F(PatchedHitTest, PointOnTheControlAnswersOneThroughTheTrampoline) {
  EXPECT_EQ(hit(120.0f, 410.0f), 1u);
  EXPECT_EQ(hit(100.0f, 400.0f), 1u) << "the near corner";
  EXPECT_EQ(hit(180.0f, 430.0f), 1u) << "the far corner";
}

TEST_F(PatchedHitTest, PointOffTheControlAnswersZero) {
  EXPECT_EQ(hit(99.0f, 410.0f), 0u);
  EXPECT_EQ(hit(181.0f, 410.0f), 0u);
  EXPECT_EQ(hit(120.0f, 399.0f), 0u);
  EXPECT_EQ(hit(120.0f, 431.0f), 0u);
}

TEST_F(PatchedHitTest, DisabledControlAnswersZeroFromTheMovedLoad) {
  cpu_.write(kControl + 0x709, {0});
  EXPECT_EQ(hit(120.0f, 410.0f), 0u);
}

}  // namespace
}  // namespace vorla::artwork
