// The x86 encodings the runtime writes into game code, byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>
#include <cstdint>

#include "runtime/core/hooks/x86_encoding.h"
#include "runtime/core/hooks/x86_handover.h"

namespace vorla {
namespace {

using Bytes = std::array<uint8_t, 6>;

// The displacement is the target minus the address just after the five-byte jump. From 0x00401000
// to 0x10001000 that is 0x10001000 - 0x00401005 = 0x0FBFFFFB, stored low byte first as FB FF BF
// 0F. A jump to itself therefore holds -5. The sixth byte is a nop that fills up the padded form.
TEST(X86Jump, TheDisplacementCountsFromTheEndOfTheJump) {
  struct Case {
    uintptr_t site;
    uintptr_t target;
    Bytes bytes;
  };
  const Case cases[] = {
      {0x00401000, 0x10001000, {0xE9, 0xFB, 0xFF, 0xBF, 0x0F, 0x90}},  // forward
      {0x10001000, 0x00401000, {0xE9, 0xFB, 0xFF, 0x3F, 0xF0, 0x90}},  // backward
      {0x00401000, 0x00401005, {0xE9, 0x00, 0x00, 0x00, 0x00, 0x90}},  // next instruction
      {0x00401000, 0x00401000, {0xE9, 0xFB, 0xFF, 0xFF, 0xFF, 0x90}},  // itself
  };
  for (const Case& c : cases) {
    const auto bytes = encode_jump_rel32_padded(c.site, c.target);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c.bytes) << std::hex << c.site << " -> " << c.target;
  }
}

TEST(X86Jump, TargetsBeyondTwoGibibytesAreRefusedWhereAddressesAreWider) {
  if constexpr (sizeof(uintptr_t) == 8) {
    const uint64_t site = 0x140001000;
    // The limits are measured from site + 5, not from site. A signed 32-bit displacement reaches
    // 0x7FFFFFFF forward but 0x80000000 backward, so each accepted distance here is one byte short
    // of a refused one.
    EXPECT_TRUE(encode_jump_rel32_padded(site, site + 5 + 0x7FFFFFFF).has_value());
    EXPECT_FALSE(encode_jump_rel32_padded(site, site + 5 + 0x80000000).has_value());
    EXPECT_TRUE(encode_jump_rel32_padded(site, site + 5 - 0x80000000).has_value());
    EXPECT_FALSE(encode_jump_rel32_padded(site, site + 5 - 0x80000001).has_value());
  } else {
    // A 32-bit displacement wraps around the whole 32-bit address space.
    const auto bytes = encode_jump_rel32_padded(0x00401000, 0xF0000000);
    ASSERT_TRUE(bytes.has_value());
    // 0xF0000000 - 0x00401005 is 0xEFBFEFFB. As a signed number it points backward, yet the
    // addition modulo 2^32 still lands on the target.
    EXPECT_EQ(*bytes, (Bytes{0xE9, 0xFB, 0xEF, 0xBF, 0xEF, 0x90}));
  }
}

TEST(X86Jump, NearCallsAndJumpsDifferOnlyInTheirOpcode) {
  const auto call = encode_call_rel32(0x00401000, 0x10001000);
  const auto jump = encode_jump_rel32(0x00401000, 0x10001000);
  ASSERT_TRUE(call.has_value());
  ASSERT_TRUE(jump.has_value());
  EXPECT_EQ(*call, (NearBranch{0xE8, 0xFB, 0xFF, 0xBF, 0x0F}));
  EXPECT_EQ(*jump, (NearBranch{0xE9, 0xFB, 0xFF, 0xBF, 0x0F}));
  EXPECT_EQ(*encode_call_rel32(0x10001000, 0x00401000), (NearBranch{0xE8, 0xFB, 0xFF, 0x3F, 0xF0}));
  if constexpr (sizeof(uintptr_t) == 8) {
    const uint64_t site = 0x140001000;
    EXPECT_TRUE(encode_call_rel32(site, site + 5 + 0x7FFFFFFF).has_value());
    EXPECT_FALSE(encode_call_rel32(site, site + 5 + 0x80000000).has_value());
    EXPECT_FALSE(encode_jump_rel32(site, site + 5 - 0x80000001).has_value());
    EXPECT_FALSE(encode_call_rel32(0x00401000, 0x7FF700001000).has_value());
  }
}

// A0 loads AL from the absolute address in the next four bytes and C3 returns. The address must
// fit those four bytes, so 0xFFFFFFFF is the last one accepted and 0x100000000 the first refused.
TEST(X86Jump, TheGettersLoadOfAnAbsoluteByte) {
  EXPECT_EQ(encode_load_byte_and_return(0x0052A0F4), (Bytes{0xA0, 0xF4, 0xA0, 0x52, 0x00, 0xC3}));
  EXPECT_EQ(encode_load_byte_and_return(0xFFFFFFFF), (Bytes{0xA0, 0xFF, 0xFF, 0xFF, 0xFF, 0xC3}));
  if constexpr (sizeof(uintptr_t) == 8) {
    EXPECT_FALSE(encode_load_byte_and_return(static_cast<uintptr_t>(0x100000000ull)).has_value());
  }
}

// A refused encoding becomes an empty vector, so comparing it with expected bytes fails the test
// instead of reading an empty optional. Only the first length bytes of the array count as code.
std::vector<uint8_t> code_bytes(const std::optional<X86Code>& code) {
  if (!code) return {};
  return {code->bytes.begin(), code->bytes.begin() + code->length};
}

TEST(X86Jump, CallsAndPaddedJumpsOfEveryLength) {
  EXPECT_EQ(code_bytes(encode_call_rel32(0x00403C4F, 0x00402D40)),
            (std::vector<uint8_t>{0xE8, 0xEC, 0xF0, 0xFF, 0xFF}));
  EXPECT_EQ(code_bytes(encode_jump_rel32(0x00401400, 0x00401405, 5)),
            (std::vector<uint8_t>{0xE9, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(code_bytes(encode_jump_rel32(0x00401400, 0x00401000, 9)),
            (std::vector<uint8_t>{0xE9, 0xFB, 0xFB, 0xFF, 0xFF, 0x90, 0x90, 0x90, 0x90}));
  // Sixteen is the longest length accepted: five bytes of jump and eleven nops. Four bytes cannot
  // hold the opcode and its displacement.
  const std::vector<uint8_t> longest = code_bytes(encode_jump_rel32(0x00401400, 0x00401405, 16));
  ASSERT_EQ(longest.size(), 16u);
  EXPECT_EQ(std::count(longest.begin() + 5, longest.end(), 0x90), 11);
  EXPECT_FALSE(encode_jump_rel32(0x00401400, 0x00401405, 4).has_value());
  EXPECT_FALSE(encode_jump_rel32(0x00401400, 0x00401405, 17).has_value());
}

// The two push eax make room for a record of two words, push esp passes its address and push esi
// the other argument. The handler must remove both arguments itself, because the pops right after
// the call take the record into EBX and EDI. EAX passes through as the handler left it. The call
// ends at 0x6F000019, so its displacement is 0x6F001000 - 0x6F000019 = 0x0FE7.
TEST(X86Jump, TheHandoverTrampolineCallsWithARecordAndContinues) {
  // push eax; push eax; push esp; push esi; call 0x6F001000; pop ebx; pop edi;
  // jmp 0x00402F97, placed at 0x6F000010.
  EXPECT_EQ(code_bytes(encode_handover_trampoline(0x6F000010, 0x6F001000, 0x00402F97)),
            (std::vector<uint8_t>{0x50, 0x50, 0x54, 0x56, 0xE8, 0xE7, 0x0F, 0x00, 0x00, 0x5B, 0x5F, 0xE9, 0x77,
                                  0x2F, 0x40, 0x91}));
  if constexpr (sizeof(uintptr_t) == 8) {
    // The handler lies more than 2 GiB from the call, and one unreachable branch refuses the whole
    // trampoline.
    EXPECT_FALSE(encode_handover_trampoline(0x6F000010, 0x16F001000, 0x00402F97).has_value());
  }
}

}  // namespace
}  // namespace vorla
