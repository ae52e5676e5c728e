/*
 * Compares two captured draws at two levels of strictness. same_source_words is the stage both
 * share: identity words, buffers and window layout must all match. same_caster_batch then adds
 * what shapes the drawn depth, such as poses, bends and alpha state, while same_caster_source adds
 * a few coarse conditions, so a caster that only moved still passes it.
 */
#include "runtime/effects/sun/depth_diagnostic_batch.h"

#include <cstring>

namespace vorla::vk {
namespace {

using Batch = PrimitiveRenderer::DepthDiagnosticBatch;

template <typename T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
  // The size test keeps memcmp within both arrays, and the empty test keeps null data() pointers
  // away from it. As bytes, 0.0f and -0.0f differ while identical NaNs match.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Identity, buffers and window layout: what both comparisons share.
bool same_source_words(const Batch& a, const Batch& b) {
  // Two unknown sources would otherwise compare equal as 0 == 0. Testing `a` is enough, since the
  // equalities below then force the same non-zero words on `b`.
  if (a.vertex_identity_b == 0 || a.index_identity_b == 0) return false;
  return a.vertex_identity_b == b.vertex_identity_b && a.index_identity_b == b.index_identity_b &&
         a.vertex_identity_a == b.vertex_identity_a && a.index_identity_a == b.index_identity_a &&
         a.source == b.source && a.vertex_buffer == b.vertex_buffer && a.index_buffer == b.index_buffer &&
         a.source_flags == b.source_flags && a.stride == b.stride && a.vertex_start == b.vertex_start &&
         a.position_offset == b.position_offset && a.first_index == b.first_index && a.index_count == b.index_count &&
         a.base_vertex == b.base_vertex && a.windows == b.windows;
}

}  // namespace

bool same_caster_batch(const Batch& a, const Batch& b) {
  // A NaN reference never matches: compared as a number, not as bytes.
  return same_source_words(a, b) && a.topology == b.topology && a.cull == b.cull && same_bytes(a.poses, b.poses) &&
         same_bytes(a.native_clips, b.native_clips) && same_bytes(a.bends, b.bends) &&
         a.alpha_image == b.alpha_image && compare_sampler_keys(a.alpha_sampler, b.alpha_sampler) == 0 &&
         a.uv_offset == b.uv_offset && a.alpha_reference == b.alpha_reference &&
         a.alpha_function == b.alpha_function && a.alpha_conversion == b.alpha_conversion &&
         same_bytes(a.alpha_scales, b.alpha_scales);
}

bool same_caster_source(const Batch& saved, const Batch& batch) {
  if (!same_source_words(saved, batch)) return false;
  // Gaining or losing bends fails; changed bend values pass.
  if (saved.bends.empty() != batch.bends.empty()) return false;
  if ((saved.alpha_image != nullptr) != (batch.alpha_image != nullptr)) return false;
  // With an alpha image on both sides, another image still passes if the UV offset is unchanged.
  return saved.alpha_image == nullptr || saved.uv_offset == batch.uv_offset;
}

}  // namespace vorla::vk
