#pragma once
// Vertex declarations of Direct3D 8 vertex shaders: a decoded declaration
// becomes a validated input layout, and the layout converts the game's
// stream bytes into the renderer's programmable vertices (sixteen registers
// of four floats). Every address and range is checked once per call, before
// a byte is read or written; the per-vertex loop has no checks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/shader/decoded_shader.h"

namespace vorla::shader {

inline constexpr uint32_t kVertexInputNone = 0xFFFFFFFFu;
inline constexpr uint32_t kVertexInputStreams = 16;
inline constexpr uint32_t kVertexInputRegisters = 16;
inline constexpr uint32_t kVertexInputConstants = 96;
inline constexpr uint32_t kConvertedVertexBytes = kVertexInputRegisters * 16;

// Direct3D 8 vertex data types 0-7: FLOAT1-4, D3DCOLOR, UBYTE4, SHORT2, SHORT4.
inline constexpr std::array<uint32_t, 8> kVertexTypeBytes = {4, 8, 12, 16, 4, 4, 4, 8};

struct VertexInputElement {
  uint8_t stream = 0;
  uint8_t input_register = 0;
  uint8_t type = 0;
  uint32_t offset = 0;
};

struct VertexInputConstant {
  uint8_t register_index = 0;
  float value[4] = {};
};

// The verdict of a declaration or a conversion; `code` 0 is success.
struct VertexInputFailure {
  uint32_t code = 0;
  std::string error;
  uint32_t stream = kVertexInputNone;
  uint32_t input_register = kVertexInputNone;
  uint64_t vertex = 0;
  bool ok() const { return code == 0; }
};

struct VertexInputLayout {
  std::array<VertexInputElement, kVertexInputRegisters> elements{};  // declaration order
  std::array<VertexInputConstant, kVertexInputConstants> constants{};  // ascending register
  std::array<uint32_t, kVertexInputStreams> stream_extents{};
  std::array<uint32_t, kVertexInputStreams> stream_used_extents{};  // end of each stream's last element
  uint32_t element_count = 0;
  uint32_t constant_count = 0;
  uint16_t input_mask = 0;
  uint16_t declared_stream_mask = 0;
  uint16_t read_stream_mask = 0;
  VertexInputFailure status;
  bool ok() const { return status.ok(); }
};

// One of the game's vertex streams as the conversion reads it: element e of
// vertex v is at address + base + v * stride + e.offset.
struct VertexStreamSpan {
  const void* address = nullptr;
  uint32_t size = 0;
  uint32_t stride = 0;
  uint32_t base = 0;
};

using VertexStreamSpans = std::array<VertexStreamSpan, kVertexInputStreams>;

// With `log`, a failure writes one ERROR line and a success DEBUG/TRACE lines.
VertexInputLayout convert_vertex_declaration(const DecodedDeclaration& declaration, bool log) noexcept;

// Output vertex i is source vertex first + i; `output` receives
// 256 * `count` bytes, and is untouched on failure.
VertexInputFailure convert_vertex_input_sequential(const VertexInputLayout& layout, const VertexStreamSpans& streams,
                                                   uint32_t first, void* output, size_t count, bool log) noexcept;

// Output vertex i is source vertex base + indices[i].
VertexInputFailure convert_vertex_input_indexed(const VertexInputLayout& layout, const VertexStreamSpans& streams,
                                                const uint32_t* indices, size_t index_count, uint32_t base,
                                                void* output, size_t count, bool log) noexcept;

}  // namespace vorla::shader
