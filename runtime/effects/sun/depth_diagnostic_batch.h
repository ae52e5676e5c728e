#pragma once
// One captured caster draw of the sun passes: the effect executor fills
// these records from the game's draws, and the caster capture draws them
// into sun depth images from the sun's point of view. A plain value: copies
// share the buffers and the alpha image.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/effects/sun/caster_bend.h"
#include "runtime/effects/sun/caster_geometry.h"
#include "runtime/effects/sun/sun_vectors.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

struct PrimitiveRenderer::DepthDiagnosticBatch {
  std::shared_ptr<Buffer> vertex_buffer;  // its host bytes, size, session and generation are read
  std::shared_ptr<Buffer> index_buffer;   // 16-bit indices
  uint8_t source_flags = 0;               // opaque; part of every identity comparison
  // Identity words of the vertex source, the index source and the captured
  // draw, as the effect executor supplies them; 0 means unknown.
  uint64_t vertex_identity_b = 0;
  uint64_t index_identity_b = 0;
  uint64_t vertex_identity_a = 0;
  uint64_t index_identity_a = 0;
  uint64_t source = 0;
  uint32_t stride = 0;        // at most 256
  uint32_t vertex_start = 0;  // byte offset of vertex 0, also the binding offset
  uint32_t position_offset = 0;
  uint32_t first_index = 0;
  uint32_t index_count = 0;
  // Empty: the single window (first_index, index_count). Otherwise the draw
  // is made of these windows, the first starting at first_index.
  std::vector<sun::SourceWindow> windows;
  int32_t base_vertex = 0;
  uint32_t topology = 4;  // 4 triangle list, 5 triangle strip
  uint32_t cull = 1;      // Direct3D: 1 none, 2 clockwise, 3 counter-clockwise
  std::vector<Matrix8> poses;         // one object-to-world transform per instance
  std::vector<Matrix8> native_clips;  // empty, or one clip transform per instance
  std::vector<sun::BendParameters> bends;  // empty, or one per instance
  std::shared_ptr<ImageResource> alpha_image;  // empty without an alpha test
  SamplerKey alpha_sampler;
  uint32_t uv_offset = 0;
  float alpha_reference = 0.0f;   // 0 to 1
  uint32_t alpha_function = 0;    // Direct3D compare: 5 greater, 7 greater-equal
  uint32_t alpha_conversion = 0;  // 0 twelve-bit fixed point, 1 sixteen-bit rounding
  std::vector<float> alpha_scales;  // one per instance with an alpha image
  std::shared_ptr<Buffer> normal_source;  // per-vertex normals for receiver correction
  uint64_t normal_identity = 0;
  uint32_t normal_offset = 0;
  uint32_t normal_stride = 0;  // 1 to 256
  float correction_distance = 0.0f;  // the largest correction offset, 0 to 1
};

// Whether `batch` is unchanged against `saved` for the capture's cross-frame
// memo: never when `saved` lacks either identity-b word; the normal source
// and the correction distance take no part.
bool same_caster_batch(const PrimitiveRenderer::DepthDiagnosticBatch& saved,
                       const PrimitiveRenderer::DepthDiagnosticBatch& batch);

// Whether records derived from the source of `saved` (its joined indices,
// its correction mesh) still serve `batch`.
bool same_caster_source(const PrimitiveRenderer::DepthDiagnosticBatch& saved,
                        const PrimitiveRenderer::DepthDiagnosticBatch& batch);

}  // namespace vorla::vk
