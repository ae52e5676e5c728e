#pragma once
// Small register-model programs for the linkage tests, the check that a
// linked pair compiles and meets at every component, and a search of the
// generated text.

#include <gtest/gtest.h>

#include <string>

#include "runtime/shader/linkage/stage_results.h"
#include "tests/shader/glsl_compile.h"
#include "tests/shader/linkage/spirv_interface.h"
#include "tests/shader/token_builder.h"

namespace vorla::shader::testing {

inline constexpr uint16_t kOpTexld = 66;

inline bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}
inline constexpr uint32_t kUsagePosition = 0, kUsageTexcoord = 5, kUsageColor = 10, kTwoD = 2;

// vs_2_0: position, oD0 from v1, oT0.xy and oT3.xyzw.
inline ShaderTokens vertex2() {
  ShaderTokens t(vs(2, 0));
  t.ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kInput, 0)})
      .ins2(op::kDcl, {dcl_usage(kUsageColor), dst(kInput, 1)})
      .ins2(op::kM4x4, {dst(kRasterOut, 0), src(kInput, 0), src(kConst, 0)})
      .ins2(op::kMov, {dst(kColorOut, 0), src(kInput, 1)})
      .ins2(op::kMov, {dst(kTexcoordOut, 0, 3), src(kInput, 0)})
      .ins2(op::kMov, {dst(kTexcoordOut, 3), src(kInput, 0)});
  return t.end();
}

// vs_2_0 writing only position and oT3.xy: no colour at all.
inline ShaderTokens vertex2_without_color() {
  ShaderTokens t(vs(2, 0));
  t.ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kInput, 0)})
      .ins2(op::kM4x4, {dst(kRasterOut, 0), src(kInput, 0), src(kConst, 0)})
      .ins2(op::kMov, {dst(kTexcoordOut, 3, 3), src(kInput, 0)});
  return t.end();
}

// ps_2_0: colour v0 and a texture at t0.
inline ShaderTokens pixel2() {
  ShaderTokens t(ps(2, 0));
  t.ins2(op::kDcl, {0x80000000u, dst(kInput, 0)})
      .ins2(op::kDcl, {0x80000000u, dst(kTexture, 0, 3)})
      .ins2(op::kDcl, {dcl_texture(kTwoD), dst(kSampler, 0)})
      .ins2(kOpTexld, {dst(kTemp, 0), src(kTexture, 0), src(kSampler, 0)})
      .ins2(op::kMul, {dst(kPixelColorOut, 0), src(kTemp, 0), src(kInput, 0)});
  return t.end();
}

// ps_2_0 reading only t3 (all four components).
inline ShaderTokens pixel2_t3_only() {
  ShaderTokens t(ps(2, 0));
  t.ins2(op::kDcl, {0x80000000u, dst(kTexture, 3)}).ins2(op::kMov, {dst(kPixelColorOut, 0), src(kTexture, 3)});
  return t.end();
}

// vs_3_0: position in o0, colour in o1, texture coordinate 2 (xy) in o4.
inline ShaderTokens vertex3() {
  ShaderTokens t(vs(3, 0));
  t.ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kInput, 0)})
      .ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kTexcoordOut, 0)})
      .ins2(op::kDcl, {dcl_usage(kUsageColor), dst(kTexcoordOut, 1)})
      .ins2(op::kDcl, {dcl_usage(kUsageTexcoord, 2), dst(kTexcoordOut, 4, 3)})
      .ins2(op::kM4x4, {dst(kTexcoordOut, 0), src(kInput, 0), src(kConst, 0)})
      .ins2(op::kMov, {dst(kTexcoordOut, 1), src(kInput, 0)})
      .ins2(op::kMov, {dst(kTexcoordOut, 4, 3), src(kInput, 0)});
  return t.end();
}

// ps_3_0: texture coordinate 2 (xy) in v3, colour in v0.
inline ShaderTokens pixel3() {
  ShaderTokens t(ps(3, 0));
  t.ins2(op::kDcl, {dcl_usage(kUsageTexcoord, 2), dst(kInput, 3, 3)})
      .ins2(op::kDcl, {dcl_usage(kUsageColor), dst(kInput, 0)})
      .ins2(op::kDcl, {dcl_texture(kTwoD), dst(kSampler, 1)})
      .ins2(kOpTexld, {dst(kTemp, 0), src(kInput, 3), src(kSampler, 1)})
      .ins2(op::kMul, {dst(kPixelColorOut, 0), src(kTemp, 0), src(kInput, 0)});
  return t.end();
}

inline SpirvInterface compiled_interface(const std::string& text, GlslStage stage) {
  const GlslCompile compiled = compile_glsl(text, stage);
  EXPECT_TRUE(compiled.ok) << compiled.log << "\n" << text;
  if (!compiled.ok) return {};
  return read_spirv_interface(compiled.words);
}

// Both stages compile and every fragment input component is a vertex output
// at the same location and component.
inline void expect_stages_meet(const std::string& vertex, const std::string& fragment) {
  const SpirvInterface written = compiled_interface(vertex, GlslStage::Vertex);
  const SpirvInterface read = compiled_interface(fragment, GlslStage::Fragment);
  EXPECT_EQ(check_stage_interface(written, read), "");
}

}  // namespace vorla::shader::testing
