// Feeds arbitrary index, vertex and normal bytes and layouts through window
// joining and triangle collection. The spans are exact-size heap copies, so
// any read past them is caught by the address sanitiser.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/effects/sun/caster_geometry.h"
#include "tests/effects/sun/fuzz_reader.h"

namespace {

using vorla::vk::sun::CasterSourceView;
using vorla::vk::sun::CasterVertex;
using vorla::vk::sun::SourceWindow;

}  // namespace

// Layout fields are read before the byte runs, so the first bytes of an input choose the shapes
// and later ones fill them. Both results are dropped, because a refusal is as good an outcome as
// success.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorla::testing::FuzzReader in(data, size);
  // Gives 4, 5 or 6: a list, a strip, or a topology that joining refuses.
  const uint32_t topology = in.take<uint8_t>() % 3 + 4;
  std::vector<SourceWindow> windows(in.take<uint8_t>() % 5);
  for (SourceWindow& window : windows) {
    window.first = in.take<uint8_t>();
    window.count = in.take<uint8_t>();
  }
  CasterSourceView view;
  view.stride = in.take<uint16_t>() % 300;
  view.vertex_start = in.take<uint8_t>();
  view.position_offset = in.take<uint8_t>();
  view.uv_offset = in.take<uint8_t>();
  view.normal_stride = in.take<uint16_t>() % 300;
  view.normal_offset = in.take<uint8_t>();
  view.first_index = in.take<uint8_t>();
  view.index_count = in.take<uint8_t>();
  // Signed, so base vertices below zero are tried too.
  view.base_vertex = in.take<int16_t>();
  view.has_uv = (in.take<uint8_t>() & 1) != 0;
  view.topology = topology;
  const uint64_t budget = in.take<uint16_t>() * 8u;
  // At most 510 bytes, chosen apart from index_count, so the view may claim more indices than
  // exist.
  const std::vector<uint8_t> indices = in.bytes(in.take<uint8_t>() * 2u);
  const std::vector<uint8_t> normals = in.bytes(in.take<uint8_t>() * 4u);
  // The input's full size is never less than what is left, so this takes the whole remainder.
  const std::vector<uint8_t> vertices = in.bytes(size);

  std::vector<uint16_t> joined;
  (void)vorla::vk::sun::join_window_indices(indices, windows, topology, joined, in.take<uint16_t>());

  view.vertices = vertices;
  view.indices = indices;
  view.normals = normals;
  std::vector<CasterVertex> triangles;
  (void)vorla::vk::sun::collect_caster_triangles(view, triangles, budget);
  return 0;
}
