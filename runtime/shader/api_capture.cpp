/*
 * Copies a token blob out of process memory by guarded reads instead of dereferencing it. The
 * capture functions differ only in the declaration flag and decode mode, and hand
 * capture_shader_tokens a reader that ends in read_api_tokens.
 */
#include "runtime/shader/api_capture.h"

#include <cstdint>

#include "runtime/core/hooks/readable_memory.h"
#include "runtime/shader/token_capture.h"

namespace vorla::shader {
namespace {

bool read_from_game(void*, const uint32_t* base, size_t index, uint32_t* destination, size_t count) {
  return read_api_tokens(base, index, destination, count);
}

}  // namespace

bool read_api_tokens(const uint32_t* base, size_t index, uint32_t* destination, size_t count) noexcept {
  if (base == nullptr) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(base);
  // Dividing keeps the test itself from wrapping; it passes only if `start + 4 * index` still fits
  // an address.
  if (index > (UINTPTR_MAX - start) / 4) return false;
  const uintptr_t address = start + 4 * index;
  if (address == 0 || count > SIZE_MAX / 4) return false;
  return read_memory(reinterpret_cast<const void*>(address), destination, 4 * count);
}

ApiShaderCapture capture_api_shader(const uint32_t* blob, bool is_declaration, bool log,
                                    DecodeMode mode) noexcept {
  const TokenReader reader{&read_from_game, nullptr};
  // Declarations are decoded in Device mode whatever `mode` says.
  return capture_shader_tokens(blob, is_declaration, log, is_declaration ? DecodeMode::Device : mode, reader);
}

ApiShaderCapture capture_api_declaration(const uint32_t* blob, bool log) noexcept {
  return capture_api_shader(blob, true, log, DecodeMode::Device);
}

ApiShaderCapture capture_api_program(const uint32_t* blob, bool log, DecodeMode mode) noexcept {
  return capture_api_shader(blob, false, log, mode);
}

}  // namespace vorla::shader
