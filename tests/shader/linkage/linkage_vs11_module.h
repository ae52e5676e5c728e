#pragma once
// The sealed vertex shader 1.1 module the semantic linkage tests link.

#include <gtest/gtest.h>

#include "runtime/shader/linkage/stage_results.h"
#include "tests/shader/vertex/vertex_test_shaders.h"

namespace vorla::shader::testing {

// vs_1_1: position from v0, oD0 from v1, oT0.xy and oT2.xy from v0.
inline ShaderModuleRef vs11_module() {
  ShaderTokens t(kVs11);
  t.ins(op::kMov, {oPos(), src(kInput, 0)})
      .ins(op::kMov, {dst(kColorOut, 0), src(kInput, 1)})
      .ins(op::kMov, {dst(kTexcoordOut, 0, kXy), src(kInput, 0)})
      .ins(op::kMov, {dst(kTexcoordOut, 2, kXy), src(kInput, 0)})
      .end();
  const VertexImportResult imported = import_vs(t);
  EXPECT_TRUE(imported.status.ok) << imported.status.reason;
  return imported.module;
}

}  // namespace vorla::shader::testing
