#pragma once
// Plain records of decoded Direct3D shader token streams: vertex shader
// declarations and shader programs of models 1.1 to 3.0. Every record owns its
// vectors; the imports and the analysis read them after the decoder accepted
// the stream (when `status.ok` is false the rest must not be read).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/shader/decode_status.h"

namespace vorla::shader {

enum class DecodeMode : uint32_t {
  Device = 0,    // a stream the Direct3D 8 device received
  Analysis = 1,  // model 2/3 analysis: VS 1.1 admits dcl and reaches c255
};

inline constexpr uint32_t kStageVertex = 0;
inline constexpr uint32_t kStagePixel = 1;

inline constexpr size_t kMaxDecodeTokens = 65536;
inline constexpr size_t kMaxDecodedInstructions = 4096;

inline constexpr uint32_t kEndToken = 0x0000FFFF;
inline constexpr uint16_t kPhaseOpcode = 0xFFFD;

struct RelativeAddress {
  uint8_t register_type = 0;
  uint16_t register_number = 0;
  uint8_t component = 0;
  uint8_t present = 0;
};

// One destination, source or predicate parameter.
struct DecodedParameter {
  uint8_t register_type = 0;
  uint16_t register_number = 0;
  // Destination: write mask, saturate, shift (a signed count stored as its
  // two's complement byte), partial precision. Source or predicate: the
  // swizzle selectors of x, y, z, w.
  std::array<uint8_t, 4> components{};
  // Destination: centroid. Source: the source modifier.
  uint8_t fifth = 0;
  uint8_t relative = 0;  // model 1 sources: c[a0.x + n]
  RelativeAddress relative_address{};

  uint8_t write_mask() const { return components[0]; }
  bool saturate() const { return components[1] != 0; }
  int8_t shift() const { return static_cast<int8_t>(components[2]); }
  bool partial_precision() const { return components[3] != 0; }
  bool centroid() const { return fifth != 0; }
  uint8_t swizzle(unsigned component) const { return components[component]; }
  uint8_t modifier() const { return fifth; }
};

struct DecodedInstruction {
  uint16_t opcode = 0;
  uint32_t token_offset = 0;
  uint8_t word_count = 0;
  uint8_t coissue = 0;
  DecodedParameter destination{};
  uint8_t has_destination = 0;
  std::array<DecodedParameter, 4> sources{};
  uint8_t source_count = 0;
  std::array<uint32_t, 4> literal{};
  uint8_t literal_count = 0;
  uint8_t control = 0;
  DecodedParameter predicate{};
  uint8_t predicated = 0;
  uint8_t declaration_usage = 0;
  uint8_t declaration_usage_index = 0;
  uint8_t declaration_texture_type = 0;
  uint8_t has_declaration = 0;
};

struct CommentSpan {
  uint32_t token_offset = 0;
  uint32_t payload_words = 0;
};

struct DecodedShaderProgram {
  uint32_t stage = kStageVertex;
  uint8_t minor_version = 0;
  std::vector<DecodedInstruction> instructions;
  std::vector<CommentSpan> comments;
  std::vector<uint32_t> tokens;  // the whole stream, version and END included
  uint8_t major_version = 0;
  DecodeMode mode = DecodeMode::Device;
  DecodeStatus status{};
};

struct DeclarationElement {
  uint8_t stream = 0;
  uint8_t input_register = 0;
  uint8_t type = 0;
  uint32_t offset = 0;
};

struct DeclarationConstant {
  uint8_t register_index = 0;
  std::array<uint32_t, 4> words{};
};

struct DecodedDeclaration {
  std::vector<DeclarationElement> elements;
  std::vector<DeclarationConstant> constants;
  std::array<uint32_t, 16> stream_extents{};
  uint16_t stream_mask = 0;
  uint16_t input_mask = 0;
  std::vector<uint32_t> tokens;  // the whole declaration, END included
  DecodeStatus status{};
};

// A token blob copied out of the game's memory, END included.
struct ApiShaderCapture {
  std::vector<uint32_t> words;
  DecodeStatus status{};
};

}  // namespace vorla::shader
