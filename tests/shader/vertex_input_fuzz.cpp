// Vertex layouts on arbitrary input: a flexible vertex format code's layout,
// and a declaration's tokens decoded into an input layout that converts the
// game's vertex streams on the CPU, in order and through indices. Layouts
// keep their promises, and a conversion either refuses or reads only inside
// the streams and writes only its output (both exact-size copies under the
// sanitiser). The input is laid out in vertex_input_fuzz_input.h.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/core/fvf_layout.h"
#include "runtime/shader/token_decoder.h"
#include "runtime/shader/vertex_input.h"
#include "tests/shader/vertex_input_fuzz_input.h"

namespace {

using namespace vorla::shader;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void check_fvf_layout(uint32_t fvf) {
  const vorla::FvfLayout layout = vorla::decode_fvf_layout(fvf);
  if (!layout.valid) {
    check(layout.stride == 0 && layout.texture_set_count == 0);
    return;
  }
  check(layout.texture_set_count <= 8);
  for (const int32_t offset : {layout.normal_offset, layout.diffuse_offset, layout.specular_offset})
    check(offset < 0 || static_cast<uint32_t>(offset) < layout.stride);
  for (uint32_t i = 0; i < layout.texture_set_count; ++i) {
    check(layout.texture_sizes[i] >= 1 && layout.texture_sizes[i] <= 4);
    check(layout.texture_offsets[i] + 4 * layout.texture_sizes[i] <= layout.stride);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::VertexInputFuzzCase input = fuzz::VertexInputFuzzCase::decode(data, size);
  check_fvf_layout(input.fvf);

  const DecodedDeclaration declaration = decode_vertex_declaration(input.tokens.data(), input.tokens.size(), false);
  const VertexInputLayout layout = convert_vertex_declaration(declaration, false);
  if (!layout.ok()) return 0;
  check(layout.element_count <= kVertexInputRegisters && layout.constant_count <= kVertexInputConstants);

  // The streams share one exact-size copy of the bytes.
  const std::vector<uint8_t> bytes = input.bytes;
  VertexStreamSpans streams{};
  for (uint32_t s = 0; s < kVertexInputStreams; ++s)
    streams[s] = {bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()), input.strides[s],
                  input.bases[s]};
  std::vector<uint8_t> output(size_t{kConvertedVertexBytes} * input.count);
  convert_vertex_input_sequential(layout, streams, input.first, output.data(), input.count, false);
  const std::vector<uint32_t> indices(input.indices.begin(), input.indices.end());
  convert_vertex_input_indexed(layout, streams, indices.data(), indices.size(), input.index_base, output.data(),
                               input.count, false);
  return 0;
}
