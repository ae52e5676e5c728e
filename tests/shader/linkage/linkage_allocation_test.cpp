// A failed allocation anywhere inside a linkage route refuses that program
// (code 16) and never escapes as an exception.

#include <gtest/gtest.h>

#include <string>

#include "runtime/shader/linkage/fixed_pixel.h"
#include "runtime/shader/linkage/program23_linkage.h"
#include "runtime/shader/linkage/semantic_fragment256.h"
#include "runtime/shader/linkage/semantic_vertex256.h"
#include "runtime/shader/pixel/pixel_sealing.h"
#include "runtime/shader/token_decoder.h"
#include "runtime/shader/vertex/vertex_import.h"
#include "tests/shader/token_builder.h"
#include "tests/support/allocation_counter.h"

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;

// Checks that the linkage routes turn a failed allocation into a refused Program23Linkage. Each
// test builds its shaders first, while allocation still works, then hands a lambda to
// expect_refusal_on_every_failure, which runs it again and again with a later allocation failing
// each time, until a run gets through untouched. Source routes take token words from vertex() and
// pixel(); semantic routes take the sealed modules that vertex_module() and pixel_module() make
// from 1.1 programs.
ShaderTokens vertex() {
  ShaderTokens t(vs(2, 0));
  t.ins2(op::kDcl, {dcl_usage(0), dst(kInput, 0)})
      .ins2(op::kM4x4, {dst(kRasterOut, 0), src(kInput, 0), src(kConst, 0)})
      .ins2(op::kMov, {dst(kTexcoordOut, 0), src(kInput, 0)});
  return t.end();
}

// Reads t0, which vertex() writes in full, so the pair links when no allocation fails.
ShaderTokens pixel() {
  ShaderTokens t(ps(2, 0));
  t.ins2(op::kDcl, {0x80000000u, dst(kTexture, 0)}).ins2(op::kMov, {dst(kPixelColorOut, 0), src(kTexture, 0)});
  return t.end();
}

// Fails each allocation of `route` in turn until one run completes untouched.
// Every failure is a refusal: out of memory (16), or the verdict a generator
// gives its own allocation failures (15).
template <typename Route>
void expect_refusal_on_every_failure(Route route) {
  long refusals = 0;
  // There is no upper bound: the loop ends when n reaches the number of allocations the route
  // makes. With three, runs 0 to 2 fail and run 3 finishes untouched.
  for (long n = 0;; ++n) {
    vorla::testing::fail_allocation_after(n);
    const Program23Linkage linkage = route();
    // Cancelled before the checks, because the expectations and the string below allocate too.
    // True means the run never reached the failure.
    const bool untouched = vorla::testing::cancel_allocation_failure();
    if (untouched) {
      EXPECT_TRUE(linkage.status.ok) << linkage.status.reason;
      break;
    }
    if (linkage.status.ok) continue;  // the failed allocation was one the route could do without
    ++refusals;
    const std::string reason = linkage.status.reason;
    // These three reasons carry the generators' own code, so the text decides which code to
    // expect; a reason not listed must come with OutOfMemory.
    if (reason == "fixed pixel source generation failed" || reason == "semantic256 source allocation failed" ||
        reason == "semantic vertex source allocation failed")
      EXPECT_EQ(linkage.status.code, DecodeReason::UnsupportedDeclaration);
    else
      EXPECT_EQ(linkage.status.code, DecodeReason::OutOfMemory) << n << ": " << reason;
    EXPECT_TRUE(linkage.vertex.text.empty() && linkage.fragment.text.empty());
  }
  // Guards against a pass that proves nothing, as when the failure hook never fires and run 0 ends
  // the loop.
  EXPECT_GT(refusals, 0);
}

TEST(LinkageAllocation, SourceVertexRouteRefusesWithCode16) {
  const ShaderTokens v = vertex(), p = pixel();
  Program23LinkRequest request;
  request.log = false;
  expect_refusal_on_every_failure(
      [&] { return link_program23_source_vertex(v.data(), v.size(), p.data(), p.size(), request); });
}

TEST(LinkageAllocation, FixedPixelRouteRefusesEveryFailure) {
  const ShaderTokens v = vertex();
  expect_refusal_on_every_failure(
      [&] { return link_program23_source_fixed_pixel(v.data(), v.size(), false, 0, {}); });
}

ShaderModuleRef vertex_module() {
  ShaderTokens t(kVs11);
  t.ins(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)}).ins(op::kMov, {dst(kTexcoordOut, 0), src(kInput, 0)}).end();
  const DecodedShaderProgram decoded = decode_shader_program(t.data(), t.size(), false, DecodeMode::Device);
  const VertexImportResult imported = import_vertex_shader(decoded, init_vertex_import_options(0xFFFF), false);
  // Uses EXPECT because gtest's ASSERT needs a void function; callers check the returned module
  // themselves before linking.
  EXPECT_TRUE(imported.status.ok) << imported.status.reason;
  return imported.module;
}

// ps_1_1: tex t0.
ShaderModuleRef pixel_module() {
  ShaderTokens t(0xFFFF0101);
  t.ins(op::kTex, {dst(kTexture, 0)}).ins(op::kMov, {dst(kTemp, 0), src(kTexture, 0)}).end();
  PixelImportOptions options;
  init_pixel_import_options(options);
  const PixelSealResult sealed =
      seal_pixel_semantics(decode_shader_program(t.data(), t.size(), false, DecodeMode::Device), options, false);
  EXPECT_TRUE(sealed.status.ok) << sealed.status.reason;
  return sealed.module;
}

TEST(LinkageAllocation, SemanticVertexRoutesRefuseEveryFailure) {
  // Built outside the lambdas, so the failures hit the linking and not the import.
  const ShaderModuleRef module = vertex_module();
  ASSERT_TRUE(module);
  const ShaderTokens p = pixel();
  Program23LinkRequest request;
  request.log = false;
  expect_refusal_on_every_failure(
      [&] { return link_program23_semantic_vertex(module, p.data(), p.size(), request); });
  expect_refusal_on_every_failure([&] { return link_program23_semantic_fixed_pixel(module, false, 0, {}); });
}

TEST(LinkageAllocation, SemanticPixelRoutesRefuseEveryFailure) {
  const ShaderModuleRef module = vertex_module();
  const ShaderModuleRef pixel = pixel_module();
  ASSERT_TRUE(module && pixel);
  const ShaderTokens v = vertex();
  Program23LinkRequest request;
  request.log = false;
  expect_refusal_on_every_failure([&] { return link_program23_semantic_pair(module, pixel, request); });
  expect_refusal_on_every_failure([&] { return link_program23_source_pair(v.data(), v.size(), pixel, request); });
  // The fragment route on its own, as variant re-emission runs it.
  Glsl23Options options;
  // Inputs 0 to 9 go to the locations of the same number, as no link plan is there to assign them.
  for (int32_t i = 0; i < 10; ++i) options.input_locations[i] = i;
  options.constant_schema = 4;
  expect_refusal_on_every_failure([&] {
    // The harness reads a Program23Linkage, so the fragment's status is copied into one; the
    // vertex text stays empty.
    Program23Linkage linkage;
    linkage.fragment = emit_semantic_fragment256(pixel, default_sample_signature(), options, false);
    linkage.status = linkage.fragment.status;
    return linkage;
  });
}

}  // namespace
}  // namespace vorla::shader
