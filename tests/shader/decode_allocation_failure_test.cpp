// Allocation failures inside the decoders and the capture become
// out_of_memory refusals, whichever allocation fails. The test support makes
// one chosen allocation throw.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "runtime/shader/token_capture.h"
#include "runtime/shader/token_decoder.h"
#include "tests/shader/token_builder.h"
#include "tests/support/allocation_counter.h"

namespace vorla::shader {
namespace {

using namespace testing;

// Runs `operation` failing its first, second, ... allocation until it runs
// without an injected failure; every injected failure must be reported.
void expect_every_failure_reported(const std::function<DecodeStatus()>& operation, const char* reason) {
  // Set once a run gets through without meeting the injected failure, which also ends the loop.
  bool completed = false;
  long injected = 0;
  // The bound of 64 stops an operation that keeps failing. The loop then ends with `completed`
  // false and the check after it reports that.
  for (long failing = 0; failing < 64 && !completed; ++failing) {
    SCOPED_TRACE(failing);
    // Armed after SCOPED_TRACE, whose own allocations would otherwise be counted.
    vorla::testing::fail_allocation_after(failing);
    const DecodeStatus status = operation();
    // Disarmed before the expectations, because gtest may allocate while it reports. The result is
    // true when the armed failure was not reached.
    completed = vorla::testing::cancel_allocation_failure();
    if (completed) {
      EXPECT_TRUE(status.ok) << status.reason;
    } else {
      ++injected;
      EXPECT_FALSE(status.ok);
      EXPECT_EQ(status.code, DecodeReason::OutOfMemory);
      // An allocation failure belongs to no word of the input, so offset and token stay 0.
      EXPECT_EQ(status.offset, 0u);
      EXPECT_EQ(status.token, 0u);
      EXPECT_STREQ(status.reason, reason);
    }
  }
  EXPECT_TRUE(completed);
  // Without this, an operation that allocated nothing would pass on its first run and prove
  // nothing.
  EXPECT_GT(injected, 0);
}

TEST(ShaderDecodeAllocationFailure, EveryAllocationOfEveryOperation) {
  ShaderTokens program(vs(3, 0));
  for (int i = 0; i < 40; ++i) program.ins2(op::kAdd, {dst(kTemp, 0), src(kTemp, 0), src(kConst, 1)});
  program.comment({1, 2}).end();
  expect_every_failure_reported(
      [&] { return decode_shader_program(program.data(), program.size(), false, DecodeMode::Device).status; },
      "allocation failed while decoding shader");

  DeclarationTokens declaration;
  declaration.stream(0);
  // Uses input registers 0 to 15 once each, as a repeated register would be refused before the
  // allocations under test.
  for (uint32_t r = 0; r < 16; ++r) declaration.element(r, kFloat4);
  declaration.constants(0, 15).constants(20, 15).end();
  expect_every_failure_reported(
      [&] { return decode_vertex_declaration(declaration.data(), declaration.size(), false).status; },
      "allocation failed while decoding declaration");

  ShaderTokens long_program(kVs11);
  long_program.nops(600).end();
  // Stands in for process memory: the words are found through `context`, and the address argument
  // is ignored.
  struct Memory {
    static bool read(void* context, const uint32_t*, size_t index, uint32_t* destination, size_t count) {
      const auto& words = *static_cast<const std::vector<uint32_t>*>(context);
      // Comparing `index` first keeps the subtraction from wrapping; with 602 words, index 600 and
      // count 3 are refused because only 2 remain.
      if (index > words.size() || count > words.size() - index) return false;
      for (size_t k = 0; k < count; ++k) destination[k] = words[index + k];
      return true;
    }
  };
  expect_every_failure_reported(
      [&] {
        return capture_shader_tokens(long_program.data(), false, false, DecodeMode::Device,
                                     TokenReader{&Memory::read, &long_program.tokens()})
            .status;
      },
      "shader capture allocation failed");
}

}  // namespace
}  // namespace vorla::shader
