// Finding the character step sites in a stand-in of the physics module's
// code, and refusing every variation of it that the fix was not written for.

#include <gtest/gtest.h>

#include <functional>

#include "runtime/fixes/character_step_sites.h"
#include "tests/fixes/physics_code_fixture.h"

namespace vorla::fixes {
namespace {

namespace fx = physics_fixture;

TEST(CharacterStepSites, FindsTheThreeSitesAndTheRoutines) {
  const std::vector<uint8_t> code = fx::physics_code(0x00400000);
  const std::optional<StepSites> sites = find_step_sites(code.data(), fx::kSize);
  ASSERT_TRUE(sites.has_value());
  EXPECT_EQ(sites->call_site_a, code.data() + fx::kStub + 26);
  EXPECT_EQ(sites->move_routine, code.data() + fx::kMove);
  EXPECT_EQ(sites->call_site_b, code.data() + fx::kMove + 57);
  EXPECT_EQ(sites->step_routine, code.data() + fx::kStep);
  EXPECT_EQ(sites->grounded_test, code.data() + fx::kGrounded);
  EXPECT_EQ(sites->shape_cast, code.data() + fx::kShapeCast);
}

// Every case starts from fresh code that the first test shows to be accepted, so a refusal can
// only come from the one change made.
TEST(CharacterStepSites, RefusesCodeItWasNotWrittenFor) {
  struct Case {
    const char* what;
    std::function<void(CodeBytes&, std::vector<uint8_t>&)> change;
  };
  // Doubles a piece of code elsewhere in the buffer. A pattern that matches twice is ambiguous,
  // and the search must refuse it instead of taking the first match.
  const auto copy = [](std::vector<uint8_t>& bytes, uint32_t from, uint32_t to, uint32_t length) {
    std::memmove(&bytes[to], &bytes[from], length);
  };
  // The two size cases sit one byte under the limit: a target at kSize - 63 leaves 63 bytes where
  // 64 are needed, and kSize - 31 leaves 31 of 32. The target 0xFFFFF000 is -0x1000 in 32 bits,
  // which puts it before the image.
  const Case cases[] = {
      {"the stub twice", [&](CodeBytes&, std::vector<uint8_t>& b) { copy(b, fx::kStub, 0x2000, 34); }},
      {"the shape cast twice", [&](CodeBytes&, std::vector<uint8_t>& b) { copy(b, fx::kShapeCast, 0x2400, 51); }},
      {"no shape cast", [](CodeBytes&, std::vector<uint8_t>& b) { b[fx::kShapeCast + 2] = 0xED; }},
      {"another move prologue", [](CodeBytes&, std::vector<uint8_t>& b) { b[fx::kMove + 8] = 0x88; }},
      {"other bytes at offset 50", [](CodeBytes&, std::vector<uint8_t>& b) { b[fx::kMove + 53] = 0x50; }},
      {"another step prologue", [](CodeBytes&, std::vector<uint8_t>& b) { b[fx::kStep + 18] = 0x85; }},
      {"another grounded entry", [](CodeBytes&, std::vector<uint8_t>& b) { b[fx::kGrounded + 1] = 0x52; }},
      {"a move routine outside the image",
       [](CodeBytes& c, std::vector<uint8_t>&) { c.call(fx::kStub + 26, fx::kSize + 0x100); }},
      {"a move routine without 64 bytes", [](CodeBytes& c, std::vector<uint8_t>&) { c.call(fx::kStub + 26, fx::kSize - 63); }},
      {"a step routine without 32 bytes", [](CodeBytes& c, std::vector<uint8_t>&) { c.call(fx::kMove + 57, fx::kSize - 31); }},
      {"a grounded test before the image",
       [](CodeBytes& c, std::vector<uint8_t>&) { c.call(fx::kStep + 13, 0xFFFFF000u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CodeBytes code(fx::kSize);
    code.bytes() = fx::physics_code(0x00400000);
    c.change(code, code.bytes());
    EXPECT_FALSE(find_step_sites(code.bytes().data(), fx::kSize).has_value());
  }
}

TEST(CharacterStepSites, TheTrampolineRunsTheEntryThenJumpsBack) {
  // The jump starts at 0x00500006 and ends at 0x0050000B, so its displacement is 0x00401306 -
  // 0x0050000B = 0xFFF012FB, stored low byte first as FB 12 F0 FF.
  const auto bytes = encode_step_trampoline(0x00500000, 0x00401306);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, (std::array<uint8_t, 11>{0x51, 0x53, 0x56, 0x57, 0x8B, 0xF9, 0xE9, 0xFB, 0x12, 0xF0, 0xFF}));
}

}  // namespace
}  // namespace vorla::fixes
