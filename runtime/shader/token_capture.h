#pragma once
// Copying a token blob of unknown length out of memory that may not be
// readable: each frame's extent is learnt from its first token before the
// rest is read, so nothing past END is touched. The reader decides how memory
// is read; the game's memory is read through api_capture.h.

#include <cstddef>
#include <cstdint>

#include "runtime/shader/decoded_shader.h"

namespace vorla::shader {

// Copies `count` words starting `index` words after `base` into
// `destination`; false when any of them cannot be read.
struct TokenReader {
  bool (*read)(void* context, const uint32_t* base, size_t index, uint32_t* destination, size_t count) = nullptr;
  void* context = nullptr;
};

// A declaration is framed without a version and captured with mode Device.
ApiShaderCapture capture_shader_tokens(const uint32_t* blob, bool is_declaration, bool log,
                                       DecodeMode mode, const TokenReader& reader) noexcept;

}  // namespace vorla::shader
