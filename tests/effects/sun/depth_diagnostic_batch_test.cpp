/*
 * Pins down which fields of a depth diagnostic batch count in two comparisons. same_caster_batch
 * is the stricter one; same_caster_source ignores such things as poses, culling and alpha test
 * values. Every test starts from one fully identified batch, edits a copy and compares it with the
 * original or with itself. In each case tried here, a differing source also means a differing
 * batch.
 */
#include "runtime/effects/sun/depth_diagnostic_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace vorla::vk {
namespace {

using Batch = PrimitiveRenderer::DepthDiagnosticBatch;

// The identities are all non-zero, since a zero vertex or index identity would stop the batch from
// matching even itself. The two windows of three add up to the index count of six.
Batch identified_batch() {
  Batch b;
  b.vertex_buffer = std::make_shared<PrimitiveRenderer::Buffer>();
  b.index_buffer = std::make_shared<PrimitiveRenderer::Buffer>();
  b.vertex_identity_b = 1;
  b.index_identity_b = 2;
  b.vertex_identity_a = 3;
  b.index_identity_a = 4;
  b.source = 5;
  b.stride = 32;
  b.index_count = 6;
  b.windows = {{0, 3}, {3, 3}};
  b.poses.resize(2);
  b.poses[1].m[5] = 1.0f;
  b.alpha_image = std::make_shared<ImageResource>();
  b.alpha_scales = {1.0f, 0.5f};
  b.alpha_reference = 0.5f;
  b.alpha_function = 7;
  return b;
}

TEST(SunCasterBatchComparison, UnknownIdentityNeverMatches) {
  Batch a = identified_batch();
  EXPECT_TRUE(same_caster_batch(a, a));
  EXPECT_TRUE(same_caster_source(a, a));
  // Zero stands for an unknown identity: two unknowns are not taken as equal, even when the batch
  // is compared with itself.
  a.vertex_identity_b = 0;
  EXPECT_FALSE(same_caster_batch(a, a));
  EXPECT_FALSE(same_caster_source(a, a));
  a = identified_batch();
  a.index_identity_b = 0;
  EXPECT_FALSE(same_caster_batch(a, a));
}

TEST(SunCasterBatchComparison, NaNAlphaReferenceNeverMatches) {
  Batch a = identified_batch();
  a.alpha_reference = std::nanf("");
  // NaN is unequal to itself, so the batch comparison fails on one and the same object. The source
  // comparison does not look at the alpha reference.
  EXPECT_FALSE(same_caster_batch(a, a));
  EXPECT_TRUE(same_caster_source(a, a));
}

TEST(SunCasterBatchComparison, FieldsThatTakePartAndFieldsThatDoNot) {
  struct Case {
    const char* name;
    std::function<void(Batch&)> edit;
    bool same_batch;
    bool same_source;
  };
  // The presence of an alpha image or of bends belongs to the source, but which image is bound
  // does not. Dropping the image therefore changes both results, while swapping it changes only
  // the batch result.
  const Case cases[] = {
      {"normal source", [](Batch& b) { b.normal_source = std::make_shared<PrimitiveRenderer::Buffer>(); }, true,
       true},
      {"normal layout",
       [](Batch& b) {
         b.normal_identity = 9;
         b.normal_offset = 4;
         b.normal_stride = 12;
       },
       true, true},
      {"correction distance", [](Batch& b) { b.correction_distance = 0.5f; }, true, true},
      {"another vertex buffer", [](Batch& b) { b.vertex_buffer = std::make_shared<PrimitiveRenderer::Buffer>(); },
       false, false},
      {"source flags", [](Batch& b) { b.source_flags = 1; }, false, false},
      {"window", [](Batch& b) { b.windows[1].count = 6; }, false, false},
      {"base vertex", [](Batch& b) { b.base_vertex = -1; }, false, false},
      {"cull", [](Batch& b) { b.cull = 2; }, false, true},
      {"pose", [](Batch& b) { b.poses[0].m[12] = 1.0f; }, false, true},
      {"native clips", [](Batch& b) { b.native_clips.resize(2); }, false, true},
      {"bends added", [](Batch& b) { b.bends.resize(2); }, false, false},
      {"another alpha image", [](Batch& b) { b.alpha_image = std::make_shared<ImageResource>(); }, false, true},
      {"alpha image dropped", [](Batch& b) { b.alpha_image.reset(); }, false, false},
      {"alpha sampler", [](Batch& b) { b.alpha_sampler.mip_filter = 2; }, false, true},
      {"uv offset", [](Batch& b) { b.uv_offset = 12; }, false, false},
      {"alpha function", [](Batch& b) { b.alpha_function = 5; }, false, true},
      {"alpha scale", [](Batch& b) { b.alpha_scales[1] = 0.25f; }, false, true},
  };
  const Batch base = identified_batch();
  for (const Case& c : cases) {
    // The copy shares its buffers and image with the base, so they compare equal unless the edit
    // replaces them.
    Batch changed = base;
    c.edit(changed);
    EXPECT_EQ(same_caster_batch(base, changed), c.same_batch) << c.name;
    EXPECT_EQ(same_caster_source(base, changed), c.same_source) << c.name;
  }
}

TEST(SunCasterBatchComparison, BendValuesMatterOnlyToTheBatchComparison) {
  Batch a = identified_batch();
  a.bends = {{0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}};
  Batch b = a;
  // Both sides have two bends, so only a value differs, not their presence.
  b.bends[1].offset = 0.5f;
  EXPECT_FALSE(same_caster_batch(a, b));
  EXPECT_TRUE(same_caster_source(a, b));
}

}  // namespace
}  // namespace vorla::vk
