#pragma once
// The smallest shader model 2 pair the shader model 2/3 draw tests use:
// positions and colours passed through.

#include "tests/shader/linkage/linkage_test_programs.h"

namespace vorla::shader::testing {

// vs_2_0: position from v0, colour from v1.
inline ShaderTokens pass_through_vertex() {
  ShaderTokens t(vs(2, 0));
  t.ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kInput, 0)})
      .ins2(op::kDcl, {dcl_usage(kUsageColor), dst(kInput, 1)})
      .ins2(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)})
      .ins2(op::kMov, {dst(kColorOut, 0), src(kInput, 1)});
  return t.end();
}

// ps_2_0: the interpolated colour.
inline ShaderTokens colour_pixel() {
  ShaderTokens t(ps(2, 0));
  t.ins2(op::kDcl, {0x80000000u, dst(kInput, 0)}).ins2(op::kMov, {dst(kPixelColorOut, 0), src(kInput, 0)});
  return t.end();
}

}  // namespace vorla::shader::testing
