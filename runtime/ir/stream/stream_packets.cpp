/*
 * Packs the byte arrays a draw points at into one block and later points a draw record at the
 * copies. The span list gives the arrays in a fixed order, from which the block is sized and
 * filled; repointing then walks the record's own byte counts. Offsets are stored nowhere: copying
 * and repointing each work them out, so both must keep the same order, the same rounding to 16 and
 * the same skipping of empty arrays.
 */
#include "runtime/ir/stream/stream_packets.h"

#include <cstring>

#include "runtime/ir/stream/command_stream.h"

namespace vorla::ir::packets {

DrawSpans draw_spans(const Draw& draw) {
  DrawSpans spans;
  std::size_t n = 0;
  for (const VertexStream& stream : draw.geometry.streams) {
    spans[n++] = {stream.captured_data, stream.captured_bytes};
  }
  spans[n++] = {draw.geometry.captured_index_data, draw.geometry.captured_index_bytes};
  for (const ParameterBlock& block : draw.parameters) spans[n++] = {block.payload, block.payload_bytes};
  spans[n++] = {draw.pixel_parameters.payload, draw.pixel_parameters.payload_bytes};
  spans[n++] = {draw.accesses, std::size_t{draw.access_count} * sizeof(ResourceAccess)};
  return spans;
}

std::uint64_t draw_span_bytes(const DrawSpans& spans) {
  std::uint64_t total = 0;
  for (const DrawSpan& span : spans) total += round_up_16(span.bytes);
  return total;
}

void copy_draw_spans(const DrawSpans& spans, std::uint8_t* blocks) {
  std::size_t offset = 0;
  for (const DrawSpan& span : spans) {
    if (span.bytes == 0) continue;
    std::memcpy(blocks + offset, span.data, span.bytes);
    // Spans of 20, 0 and 8 bytes put the first at 0 and the third at 32, 48 bytes in all, as
    // draw_span_bytes counts them.
    offset += round_up_16(span.bytes);
  }
}

void repoint_draw_spans(Draw& draw, const std::uint8_t* blocks) {
  std::size_t offset = 0;
  auto next = [&](std::size_t bytes) -> const std::uint8_t* {
    if (bytes == 0) return nullptr;
    const std::uint8_t* copy = blocks + offset;
    offset += round_up_16(bytes);
    return copy;
  };
  for (VertexStream& stream : draw.geometry.streams) {
    stream.captured_data = next(stream.captured_bytes);
  }
  draw.geometry.captured_index_data = next(draw.geometry.captured_index_bytes);
  for (ParameterBlock& block : draw.parameters) block.payload = next(block.payload_bytes);
  draw.pixel_parameters.payload = next(draw.pixel_parameters.payload_bytes);
  draw.accesses =
      reinterpret_cast<const ResourceAccess*>(next(std::size_t{draw.access_count} * sizeof(ResourceAccess)));
}

}  // namespace vorla::ir::packets
