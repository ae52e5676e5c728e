// Allocation failures inside the decoders and the capture become
// out_of_memory refusals, whichever allocation fails. This program replaces
// the global operator new so that one chosen allocation throws.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "runtime/shader/token_capture.h"
#include "runtime/shader/token_decoder.h"
#include "tests/shader/token_builder.h"

namespace {

// -1: allocations succeed. n >= 0: n more succeed, then one throws.
std::atomic<long> g_allocations_before_failure{-1};

}  // namespace

void* operator new(std::size_t size) {
  long left = g_allocations_before_failure.load();
  if (left == 0) {
    g_allocations_before_failure.store(-1);
    throw std::bad_alloc();
  }
  if (left > 0) g_allocations_before_failure.store(left - 1);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// These are the replacement pair of the operator new above, which allocates
// with malloc; GCC cannot see that and flags the free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace vorla::shader {
namespace {

using namespace testing;

// Runs `operation` failing its first, second, ... allocation until it runs
// without an injected failure; every injected failure must be reported.
void expect_every_failure_reported(const std::function<DecodeStatus()>& operation, const char* reason) {
  bool completed = false;
  long injected = 0;
  for (long failing = 0; failing < 64 && !completed; ++failing) {
    SCOPED_TRACE(failing);
    g_allocations_before_failure.store(failing);
    const DecodeStatus status = operation();
    completed = g_allocations_before_failure.load() != -1;
    g_allocations_before_failure.store(-1);
    if (completed) {
      EXPECT_TRUE(status.ok) << status.reason;
    } else {
      ++injected;
      EXPECT_FALSE(status.ok);
      EXPECT_EQ(status.code, DecodeReason::OutOfMemory);
      EXPECT_EQ(status.offset, 0u);
      EXPECT_EQ(status.token, 0u);
      EXPECT_STREQ(status.reason, reason);
    }
  }
  EXPECT_TRUE(completed);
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
  for (uint32_t r = 0; r < 16; ++r) declaration.element(r, kFloat4);
  declaration.constants(0, 15).constants(20, 15).end();
  expect_every_failure_reported(
      [&] { return decode_vertex_declaration(declaration.data(), declaration.size(), false).status; },
      "allocation failed while decoding declaration");

  ShaderTokens long_program(kVs11);
  long_program.nops(600).end();
  struct Memory {
    static bool read(void* context, const uint32_t*, size_t index, uint32_t* destination, size_t count) {
      const auto& words = *static_cast<const std::vector<uint32_t>*>(context);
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
