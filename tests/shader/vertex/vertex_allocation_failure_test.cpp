// Allocation failures inside the vertex import and the GLSL emitter become
// refusals, whichever allocation fails. The test support makes one
// chosen allocation throw.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "runtime/shader/vertex/semantic_vertex96.h"
#include "tests/shader/vertex/vertex_test_shaders.h"
#include "tests/support/allocation_counter.h"

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;

// Runs `operation` failing its first, second, ... allocation until it runs
// without an injected failure; `check` sees the status of every injected one.
void fail_each_allocation(const std::function<DecodeStatus()>& operation,
                          const std::function<void(const DecodeStatus&)>& check) {
  bool completed = false;
  // Index 0 makes the first allocation fail, index 1 the second, and so on until the operation
  // gets through untouched. The bound of 4096 keeps an operation that never completes from looping
  // forever; the check after the loop then reports it.
  for (long failing = 0; failing < 4096 && !completed; ++failing) {
    SCOPED_TRACE(failing);
    // Armed after the trace message is built and cancelled before any expectation runs, so the
    // injected failure can hit only allocations made by the operation and not those of the test
    // framework.
    vorla::testing::fail_allocation_after(failing);
    const DecodeStatus status = operation();
    // A true result is taken to mean that the chosen allocation was never reached, which ends the
    // loop and requires the operation to have succeeded.
    completed = vorla::testing::cancel_allocation_failure();
    if (completed)
      EXPECT_TRUE(status.ok) << status.reason;
    else
      check(status);
  }
  EXPECT_TRUE(completed);
}

ShaderTokens sample_program() {
  ShaderTokens vs(kVs11);
  // The address register is loaded first because the relative constant read two instructions later
  // is refused without it. The program thus covers address, matrix and plain operations.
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
  // Bits 0 and 1 declare the two inputs the sample reads; a missing bit would give a refusal that
  // has nothing to do with allocation.
  const VertexImportOptions options = init_vertex_import_options(0x0003);
  bool own_text_seen = false;
  fail_each_allocation([&] { return import_vertex_shader(program, options, false).status; },
                       [&](const DecodeStatus& status) {
                         EXPECT_FALSE(status.ok);
                         EXPECT_EQ(status.code, DecodeReason::OutOfMemory);
                         // Running out of memory belongs to no instruction, so both offset and
                         // token stay zero.
                         EXPECT_EQ(status.offset, 0u);
                         EXPECT_EQ(status.token, 0u);
                         // Failures inside the module builder carry its own text.
                         if (std::strcmp(status.reason, "allocation failed while importing vertex shader") == 0)
                           own_text_seen = true;
                       });
  // Without this, the test would pass even if every failure carried the module builder's text and
  // the import's own handler were never reached.
  EXPECT_TRUE(own_text_seen);
}

TEST(VertexAllocationFailure, EmitterReportsItsOwnReason) {
  // Imported once, before any failure is injected, so the loop below exercises the emission alone.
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
                         // Which text appears depends on the allocation that fails, so either is
                         // accepted, and any other reason is printed.
                         const bool lowering =
                             std::strcmp(status.reason, "semantic vertex source allocation failed") == 0;
                         const bool emitter = std::strcmp(status.reason, "semantic vertex96 allocation failed") == 0;
                         EXPECT_TRUE(lowering || emitter) << status.reason;
                       });
}

}  // namespace
}  // namespace vorla::shader
