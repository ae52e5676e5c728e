#pragma once
// Framing: how many tokens the frame starting at one token spans, before its
// operands are read. Shared by the decoders and by the capture, which must
// know a blob's extent before it may copy it out of the game's memory.

#include <cstdint>

#include "runtime/shader/decoded_shader.h"

namespace vorla::shader {

struct ShaderVersion {
  uint32_t token = 0;
  uint32_t stage = kStageVertex;
  uint8_t major = 0;
  uint8_t minor = 0;
};

// VS 1.0 and 1.1, PS 1.1-1.4 and VS/PS 2.0, 2.x (minor 1) and 3.0; false otherwise.
bool parse_shader_version(uint32_t token, ShaderVersion& version) noexcept;

enum class FrameKind : uint8_t { End, Comment, Instruction };

struct Frame {
  FrameKind kind = FrameKind::Instruction;
  uint32_t words = 0;
  DecodeStatus status{};  // offset left 0: the caller knows where the token lies
};

// Model-1 framing; a model 2/3 version is framed by the model 2/3 rules.
Frame frame_program_token(uint32_t version, uint32_t token, DecodeMode mode) noexcept;
Frame frame_declaration_token(uint32_t token) noexcept;

}  // namespace vorla::shader
