#pragma once
// Capture of the token blobs the game hands to the device: the blob's length
// is not given, and its memory may end or be unreadable before END, so every
// word is read through a guarded read that fails instead of faulting.

#include <cstddef>
#include <cstdint>

#include "runtime/shader/decoded_shader.h"

namespace vorla::shader {

// Reads `count` words at `base` + `index` words from this process's memory,
// only from committed, readable, unguarded pages. Count 0 reads nothing and
// succeeds; a null base or an address computation that wraps fails.
bool read_api_tokens(const uint32_t* base, size_t index, uint32_t* destination, size_t count) noexcept;

ApiShaderCapture capture_api_shader(const uint32_t* blob, bool is_declaration, bool log,
                                    DecodeMode mode) noexcept;
ApiShaderCapture capture_api_declaration(const uint32_t* blob, bool log) noexcept;
ApiShaderCapture capture_api_program(const uint32_t* blob, bool log, DecodeMode mode) noexcept;

}  // namespace vorla::shader
