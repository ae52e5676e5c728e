// Allocation failures inside the vertex import and the GLSL emitter become
// refusals, whichever allocation fails. This program replaces the global
// operator new so that one chosen allocation throws.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "runtime/shader/vertex/semantic_vertex96.h"
#include "tests/shader/vertex/vertex_test_shaders.h"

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
// The replacement pair of the operator new above, which allocates with
// malloc; GCC cannot see that and flags the free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;

// Runs `operation` failing its first, second, ... allocation until it runs
// without an injected failure; `check` sees the status of every injected one.
void fail_each_allocation(const std::function<DecodeStatus()>& operation,
                          const std::function<void(const DecodeStatus&)>& check) {
  bool completed = false;
  for (long failing = 0; failing < 4096 && !completed; ++failing) {
    SCOPED_TRACE(failing);
    g_allocations_before_failure.store(failing);
    const DecodeStatus status = operation();
    completed = g_allocations_before_failure.load() != -1;
    g_allocations_before_failure.store(-1);
    if (completed)
      EXPECT_TRUE(status.ok) << status.reason;
    else
      check(status);
  }
  EXPECT_TRUE(completed);
}

ShaderTokens sample_program() {
  ShaderTokens vs(kVs11);
  vs.ins(op::kMov, {dst(kAddress, 0, kX), replicate(src(kInput, 1), 0)})
      .ins(op::kM4x4, {oPos(), src(kInput, 0), src(kConst, 0)})
      .ins(op::kMov, {dst(kColorOut, 0), src(kConst, 10).relative()})
      .ins(op::kMov, {dst(kTexcoordOut, 0), src(kInput, 1)})
      .end();
  return vs;
}

TEST(VertexAllocationFailure, ImportReportsOutOfMemory) {
  const ShaderTokens vs = sample_program();
  const DecodedShaderProgram program = decode_vs(vs);
  ASSERT_TRUE(program.status.ok);
  const VertexImportOptions options = init_vertex_import_options(0x0003);
  bool own_text_seen = false;
  fail_each_allocation([&] { return import_vertex_shader(program, options, false).status; },
                       [&](const DecodeStatus& status) {
                         EXPECT_FALSE(status.ok);
                         EXPECT_EQ(status.code, DecodeReason::OutOfMemory);
                         EXPECT_EQ(status.offset, 0u);
                         EXPECT_EQ(status.token, 0u);
                         // Failures inside the module builder carry its own text.
                         if (std::strcmp(status.reason, "allocation failed while importing vertex shader") == 0)
                           own_text_seen = true;
                       });
  EXPECT_TRUE(own_text_seen);
}

TEST(VertexAllocationFailure, EmitterReportsItsOwnReason) {
  const VertexImportResult imported = import_vs(sample_program(), 0x0003);
  ASSERT_TRUE(imported.status.ok) << imported.status.reason;
  SemanticVertex96Options options;
  options.available_attribute_mask = 0xFFFF;
  options.normal_register = 1;
  options.normal_constant_base = 4;
  fail_each_allocation([&] { return emit_semantic_vertex96_glsl(*imported.module, options, false).status; },
                       [&](const DecodeStatus& status) {
                         EXPECT_FALSE(status.ok);
                         EXPECT_EQ(status.code, DecodeReason::UnsupportedDeclaration);
                         const bool lowering =
                             std::strcmp(status.reason, "semantic vertex source allocation failed") == 0;
                         const bool emitter = std::strcmp(status.reason, "semantic vertex96 allocation failed") == 0;
                         EXPECT_TRUE(lowering || emitter) << status.reason;
                       });
}

}  // namespace
}  // namespace vorla::shader
