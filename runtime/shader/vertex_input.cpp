// Vertex declarations to input layouts, and the CPU conversion of vertices.

#include "runtime/shader/vertex_input.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/core/log.h"
#include "runtime/shader/token_decoder.h"

namespace vorla::shader {
namespace {

// Turns a decoded vertex declaration into a checked input layout, then uses that layout to expand
// raw stream bytes into four floats per input register. Building the layout validates elements,
// stream extents and constants and records, per stream, how far its elements reach. The sequential
// and indexed converters share that layout: they check the output span, the index arithmetic and
// each stream that is read, and only then write vertices, so the inner conversion does no bounds
// checks. Failures travel back as values carrying a numeric code, and the public functions log
// them when asked.
constexpr size_t kMaxElements = 16;
constexpr size_t kMaxConstantWrites = 16384;
constexpr size_t kMaxSourceTokens = 65536;
constexpr size_t kMaxOutputVertices = 0xFFFFFF;
constexpr size_t kMaxIndices = 0x3FFFFFFF;
constexpr float kInverse255 = 0.003921569f;

// The stream and register defaults mark a failure tied to neither; the vertex field is zero unless
// the caller has one to report.
VertexInputFailure failure(uint32_t code, const char* error, uint32_t stream = kVertexInputNone,
                           uint32_t input_register = kVertexInputNone, uint64_t vertex = 0) {
  return VertexInputFailure{code, error, stream, input_register, vertex};
}

// Hands the result back unchanged, so a caller can log and return in one expression.
VertexInputFailure logged(VertexInputFailure result, bool log) {
  if (log && !result.ok()) {
    log_message(LogLevel::Error, "Vertex declaration input failed: code=%u stream=%u input=%u vertex=%llu error=%s",
                result.code, result.stream, result.input_register, static_cast<unsigned long long>(result.vertex),
                result.error.c_str());
  }
  return result;
}

// Compares against the remaining space instead of adding, so the test itself cannot wrap. An end
// exactly at UINTPTR_MAX is accepted.
bool add_overflows(uintptr_t a, uint64_t b) { return b > UINTPTR_MAX - a; }

// Half-open ranges: one ending at 148 does not overlap one starting at 148. Both ends must already
// have passed add_overflows, since a wrapped sum would give a wrong answer.
bool ranges_overlap(uintptr_t a, uint64_t a_size, uintptr_t b, uint64_t b_size) {
  return a < b + b_size && b < a + a_size;
}

// The decoder's verdict on the declaration's own tokens, as a layout code.
VertexInputFailure decoder_failure(const DecodeStatus& status) {
  const uint32_t code = status.code == DecodeReason::UnsupportedDeclaration ? 2
                        : status.code == DecodeReason::OutOfMemory          ? 11
                                                                            : 1;
  return failure(code, status.reason);
}

// Compares field by field and in order, so the same elements or constant writes in another order
// count as different.
bool same_declaration(const DecodedDeclaration& a, const DecodedDeclaration& b) {
  if (a.stream_mask != b.stream_mask || a.input_mask != b.input_mask || a.stream_extents != b.stream_extents ||
      a.elements.size() != b.elements.size() || a.constants.size() != b.constants.size())
    return false;
  for (size_t i = 0; i < a.elements.size(); ++i) {
    const DeclarationElement& x = a.elements[i];
    const DeclarationElement& y = b.elements[i];
    if (x.stream != y.stream || x.input_register != y.input_register || x.type != y.type || x.offset != y.offset)
      return false;
  }
  for (size_t i = 0; i < a.constants.size(); ++i) {
    if (a.constants[i].register_index != b.constants[i].register_index || a.constants[i].words != b.constants[i].words)
      return false;
  }
  return true;
}

// Decodes the tokens again and demands the same result, which catches a declaration whose fields
// were changed after decoding. The allocation failure is caught here because the public caller is
// noexcept and an escaping exception would end the process.
VertexInputFailure check_source_tokens(const DecodedDeclaration& declaration) {
  try {
    const DecodedDeclaration decoded =
        decode_vertex_declaration(declaration.tokens.data(), declaration.tokens.size(), false);
    if (!decoded.status.ok) return decoder_failure(decoded.status);
    if (!same_declaration(decoded, declaration)) return failure(3, "Declaration IR does not match its source tokens");
  } catch (const std::bad_alloc&) {
    return failure(11, "Allocation failed validating declaration source tokens");
  }
  return {};
}

// Fills the layout while validating, so after a failure it is left half built;
// convert_vertex_declaration discards it in that case.
VertexInputFailure build_layout(const DecodedDeclaration& declaration, bool log, VertexInputLayout& layout) {
  if (declaration.elements.size() > kMaxElements || declaration.constants.size() > kMaxConstantWrites ||
      declaration.tokens.size() > kMaxSourceTokens)
    return failure(1, "Declaration exceeds bounded element/constant/token counts");
  // A declaration without tokens skips the comparison and depends on the checks below alone.
  if (!declaration.tokens.empty()) {
    VertexInputFailure source = check_source_tokens(declaration);
    if (!source.ok()) return source;
  }
  layout.declared_stream_mask = declaration.stream_mask;
  layout.stream_extents = declaration.stream_extents;

  uint32_t previous_stream = kVertexInputNone;
  for (const DeclarationElement& element : declaration.elements) {
    const uint32_t stream = element.stream;
    const uint32_t reg = element.input_register;
    // Must come first: these values serve as shift counts and array indices in the lines that
    // follow.
    if (stream >= kVertexInputStreams || reg >= kVertexInputRegisters || element.type >= kVertexTypeBytes.size())
      return failure(2, "Invalid stream/register/type or unsupported tessellation element", stream, reg);
    if (layout.input_mask & (1u << reg)) return failure(2, "Duplicate input register is unsupported", stream, reg);
    // Elements of one stream must sit together. Streams 0, 1, 0 fail at the third element, because
    // bit 0 is already set while the previous stream is 1.
    if (stream != previous_stream && (layout.read_stream_mask & (1u << stream)))
      return failure(2, "Repeated noncontiguous stream block is unsupported", stream, reg);
    const uint32_t bytes = kVertexTypeBytes[element.type];
    // The used extent is the end of the stream's previous element, so offsets must rise, though
    // gaps are allowed. After a 12-byte element at 0, offset 8 is refused and 16 is accepted. The
    // last test keeps the sum below from wrapping.
    if (element.offset % 4 != 0 || element.offset < layout.stream_used_extents[stream] ||
        element.offset > UINT32_MAX - bytes)
      return failure(1, "Element offset is unaligned, overlapping, or overflowing", stream, reg);
    const uint32_t end = element.offset + bytes;
    // An element may end exactly at the declared extent: with an extent of 32, four bytes at
    // offset 28 fit, eight do not.
    if ((declaration.stream_mask & (1u << stream)) == 0 || end > declaration.stream_extents[stream])
      return failure(3, "Element lies outside declared stream extent/mask", stream, reg);
    layout.elements[layout.element_count++] =
        VertexInputElement{static_cast<uint8_t>(stream), static_cast<uint8_t>(reg), element.type, element.offset};
    layout.input_mask |= static_cast<uint16_t>(1u << reg);
    layout.read_stream_mask |= static_cast<uint16_t>(1u << stream);
    layout.stream_used_extents[stream] = end;
    previous_stream = stream;
    if (log) {
      log_message(LogLevel::Trace, "Vertex declaration input element: stream=%u register=%u type=%u offset=%u bytes=%u",
                  stream, reg, static_cast<unsigned>(element.type), element.offset, bytes);
    }
  }
  if (layout.input_mask != declaration.input_mask)
    return failure(3, "Input mask does not match declaration elements");
  // Covers streams that no element reads as well. A selected stream may have a zero extent, but a
  // nonzero extent needs its mask bit.
  for (uint32_t stream = 0; stream < kVertexInputStreams; ++stream) {
    const uint32_t extent = declaration.stream_extents[stream];
    if (extent % 4 != 0 || (extent != 0 && (declaration.stream_mask & (1u << stream)) == 0))
      return failure(3, "Stream extent is unaligned or has no selected stream", stream);
  }

  // A later write to a register replaces an earlier one.
  std::array<const DeclarationConstant*, kVertexInputConstants> last{};
  for (const DeclarationConstant& constant : declaration.constants) {
    if (constant.register_index >= kVertexInputConstants)
      return failure(4, "Declaration constant index exceeds c95", kVertexInputNone, constant.register_index);
    last[constant.register_index] = &constant;
  }
  // Walking by register emits each constant once in ascending order. Writes to c5, c2, c5 give two
  // entries, c2 and then c5 with the value of the third write.
  for (uint32_t reg = 0; reg < kVertexInputConstants; ++reg) {
    if (last[reg] == nullptr) continue;
    VertexInputConstant& out = layout.constants[layout.constant_count++];
    out.register_index = static_cast<uint8_t>(reg);
    std::memcpy(out.value, last[reg]->words.data(), sizeof(out.value));
  }
  if (log) {
    log_message(LogLevel::Debug,
                "Vertex declaration input prepared: elements=%zu inputs=%04x declaredStreams=%04x readStreams=%04x "
                "constantWrites=%zu finalConstants=%zu",
                static_cast<size_t>(layout.element_count), static_cast<unsigned>(layout.input_mask),
                static_cast<unsigned>(layout.declared_stream_mask), static_cast<unsigned>(layout.read_stream_mask),
                declaration.constants.size(), static_cast<size_t>(layout.constant_count));
  }
  return {};
}

// A null output is accepted only for zero vertices. Passing this check is what makes the later
// overlap tests on the output range valid.
VertexInputFailure check_output(const void* output, size_t count) {
  if (count > kMaxOutputVertices || (count != 0 && output == nullptr) ||
      add_overflows(reinterpret_cast<uintptr_t>(output), uint64_t{kConvertedVertexBytes} * count))
    return failure(9, "Output span address or byte size overflows");
  return {};
}

// `highest` is the largest source vertex any output vertex reads.
VertexInputFailure check_streams(const VertexInputLayout& layout, const VertexStreamSpans& streams, uint64_t highest,
                                 const void* output, size_t count) {
  const uintptr_t out = reinterpret_cast<uintptr_t>(output);
  const uint64_t out_bytes = uint64_t{kConvertedVertexBytes} * count;
  for (uint32_t s = 0; s < kVertexInputStreams; ++s) {
    // Streams that no element reads are not inspected, so their spans may hold anything.
    if ((layout.read_stream_mask & (1u << s)) == 0) continue;
    const VertexStreamSpan& span = streams[s];
    const uintptr_t address = reinterpret_cast<uintptr_t>(span.address);
    if ((span.size != 0 && address == 0) || add_overflows(address, span.size))
      return failure(5, "Stream span address overflows or is null", s);
    // Keeps the subtraction below from wrapping; the extent test after it does the same for the
    // division.
    if (span.base > span.size) return failure(6, "Stream base byte offset exceeds span", s, kVertexInputNone, highest);
    const uint32_t room = span.size - span.base;
    if (layout.stream_used_extents[s] > room)
      return failure(6, "Vertex attributes exceed supplied stream span", s, kVertexInputNone, highest);
    // Divides so that no product can overflow. With size 100, base 4, used extent 20 and stride
    // 24, room is 96 and (96 - 20) / 24 = 3, so vertex 3 is the last that fits. With stride zero
    // every vertex reads the same bytes, and the room test above is enough.
    if (span.stride != 0 && (room - layout.stream_used_extents[s]) / span.stride < highest)
      return failure(6, "Vertex attributes exceed supplied stream span", s, kVertexInputNone, highest);
    // Tests the whole span, including bytes before the base and between elements, because writing
    // output there could change source data not yet read.
    if (count != 0 && span.size != 0 && ranges_overlap(address, span.size, out, out_bytes))
      return failure(10, "Output overlaps a referenced input stream", s);
  }
  return {};
}

// Copies bytes because a span address or base may leave the value unaligned, where a direct load
// through a cast pointer would be undefined.
template <typename T>
T read_unaligned(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Writes only the components the type supplies; the others keep the defaults set by
// convert_vertex.
void convert_element(uint8_t type, const uint8_t* bytes, float (&out)[4]) {
  switch (type) {
    case 0:
    case 1:
    case 2:
    case 3:
      std::memcpy(out, bytes, kVertexTypeBytes[type]);
      break;
    case 4:  // D3DCOLOR: B, G, R, A in memory
      // Swaps blue and red into register order and scales to 0..1, so a byte of 128 becomes about
      // 0.502.
      out[0] = bytes[2] * kInverse255;
      out[1] = bytes[1] * kInverse255;
      out[2] = bytes[0] * kInverse255;
      out[3] = bytes[3] * kInverse255;
      break;
    case 5:
      // Bytes stay unscaled: 255 becomes 255.0.
      for (int c = 0; c < 4; ++c) out[c] = static_cast<float>(bytes[c]);
      break;
    case 6:
    case 7:
      // Signed and unscaled, so -32768 becomes -32768.0. Type 6 fills two components and leaves z
      // at 0 and w at 1.
      for (int c = 0; c < (type == 6 ? 2 : 4); ++c) out[c] = read_unaligned<int16_t>(bytes + 2 * c);
      break;
  }
}

// Checked before: every element of `source` lies inside its stream span.
void convert_vertex(const VertexInputLayout& layout, const VertexStreamSpans& streams, uint64_t source,
                    uint8_t* output) {
  // Registers that no element feeds are output as (0, 0, 0, 1), and short types inherit the same
  // missing components.
  float registers[kVertexInputRegisters][4];
  for (auto& r : registers) {
    r[0] = r[1] = r[2] = 0.0f;
    r[3] = 1.0f;
  }
  for (uint32_t e = 0; e < layout.element_count; ++e) {
    const VertexInputElement& element = layout.elements[e];
    const VertexStreamSpan& span = streams[element.stream];
    // The 64-bit source index keeps the product from wrapping at 32 bits. Base 16, vertex 3,
    // stride 24 and offset 12 read at byte 100.
    const uint8_t* bytes =
        static_cast<const uint8_t*>(span.address) + span.base + source * span.stride + element.offset;
    convert_element(element.type, bytes, registers[element.input_register]);
  }
  std::memcpy(output, registers, sizeof(registers));
}

}  // namespace

// On failure the caller gets a default layout with only the status filled in, never a partial one.
VertexInputLayout convert_vertex_declaration(const DecodedDeclaration& declaration, bool log) noexcept {
  VertexInputLayout layout;
  VertexInputFailure result = build_layout(declaration, log, layout);
  if (!result.ok()) {
    layout = VertexInputLayout{};
    layout.status = logged(std::move(result), log);
  }
  return layout;
}

VertexInputFailure convert_vertex_input_sequential(const VertexInputLayout& layout, const VertexStreamSpans& streams,
                                                   uint32_t first, void* output, size_t count, bool log) noexcept {
  VertexInputFailure checked = check_output(output, count);
  if (!checked.ok()) return logged(std::move(checked), log);
  // Returns before the streams are examined, so an empty request succeeds whatever they hold; it
  // also keeps count - 1 below from wrapping.
  if (count == 0) return {};
  // The last index may equal UINT32_MAX: from first 4294967290, six vertices pass and seven fail.
  if (count - 1 > UINT32_MAX - first)
    return logged(failure(7, "Sequential vertex range exceeds unsigned D3D8 index space"), log);
  // The last vertex is the highest one read, so checking it covers the whole run before any output
  // is written.
  checked = check_streams(layout, streams, uint64_t{first} + count - 1, output, count);
  if (!checked.ok()) return logged(std::move(checked), log);
  uint8_t* out = static_cast<uint8_t*>(output);
  for (size_t i = 0; i < count; ++i) convert_vertex(layout, streams, uint64_t{first} + i, out + i * kConvertedVertexBytes);
  if (log) {
    log_message(LogLevel::Trace, "Vertex declaration input converted: indexed=0 first=%u count=%zu streams=%04x inputs=%04x bytes=%zu",
                first, count, static_cast<unsigned>(layout.read_stream_mask), static_cast<unsigned>(layout.input_mask),
                count * kConvertedVertexBytes);
  }
  return {};
}

VertexInputFailure convert_vertex_input_indexed(const VertexInputLayout& layout, const VertexStreamSpans& streams,
                                                const uint32_t* indices, size_t index_count, uint32_t base,
                                                void* output, size_t count, bool log) noexcept {
  VertexInputFailure checked = check_output(output, count);
  if (!checked.ok()) return logged(std::move(checked), log);
  // The loops below rely on this equality: one bounds itself by index_count, the other by count.
  if (index_count != count) return logged(failure(8, "Index count must equal output vertex count"), log);
  const uintptr_t index_address = reinterpret_cast<uintptr_t>(indices);
  const uint64_t index_bytes = uint64_t{4} * index_count;
  if (index_count > kMaxIndices || (index_count != 0 && indices == nullptr) || add_overflows(index_address, index_bytes))
    return logged(failure(7, "Index span address or byte size overflows"), log);
  if (count == 0) return {};
  // Writing a vertex over the list would change indices that later iterations still have to read.
  if (ranges_overlap(reinterpret_cast<uintptr_t>(output), uint64_t{kConvertedVertexBytes} * count, index_address,
                     index_bytes))
    return logged(failure(10, "Output overlaps its index list"), log);
  // Only the largest sum needs a stream check. Base 100 with indices 7, 2, 7 gives 107; the
  // repeated index is simply converted twice.
  uint32_t highest = 0;
  for (size_t i = 0; i < index_count; ++i) {
    // The failure reports the raw index, without the base, as its vertex.
    if (indices[i] > UINT32_MAX - base)
      return logged(failure(7, "Base vertex plus index overflows unsigned D3D8 index space", kVertexInputNone,
                            kVertexInputNone, indices[i]),
                    log);
    highest = std::max(highest, base + indices[i]);
  }
  checked = check_streams(layout, streams, highest, output, count);
  if (!checked.ok()) return logged(std::move(checked), log);
  uint8_t* out = static_cast<uint8_t*>(output);
  // The 32-bit sum cannot wrap here, since the scan above refused every index that would exceed
  // the range.
  for (size_t i = 0; i < count; ++i) convert_vertex(layout, streams, base + indices[i], out + i * kConvertedVertexBytes);
  if (log) {
    log_message(LogLevel::Trace,
                "Vertex declaration input converted: indexed=1 base=%u count=%zu maxIndex=%u streams=%04x inputs=%04x "
                "bytes=%zu",
                base, count, highest, static_cast<unsigned>(layout.read_stream_mask),
                static_cast<unsigned>(layout.input_mask), count * kConvertedVertexBytes);
  }
  return {};
}

}  // namespace vorla::shader
