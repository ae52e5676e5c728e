/*
 * Shorthand for writing token streams, with wrappers that decode such a stream and hand it to
 * import or sealing. Both wrappers decode afresh on each call, so a test that needs one program
 * for both steps calls decode_ps itself. Options default to the initialised set, and logging is
 * off unless requested.
 */
#pragma once
// Pixel shaders 1.x written as code and run through the decoder, for the
// import, sealing and emitter tests.

#include <cstdint>

#include "runtime/shader/pixel/pixel_import.h"
#include "runtime/shader/pixel/pixel_sealing.h"
#include "runtime/shader/token_decoder.h"
#include "tests/shader/token_builder.h"

namespace vorla::shader::testing {


namespace pop {
inline constexpr uint16_t kSub = 3, kLrp = 18, kTexcrd = 64, kTexld = 66, kTexbeml = 68, kTexreg2ar = 69,
                          kTexreg2gb = 70, kTexm3x2pad = 71, kTexm3x2tex = 72, kTexm3x3pad = 73, kTexm3x3tex = 74,
                          kTexdp3 = 85, kTexm3x3 = 86;
}  // namespace pop

inline constexpr uint32_t kBiasNegate = 3, kSignedScaleNegate = 5, kTimesTwoNegate = 8, kDivideByW = 10;

// Destinations take a write mask, all four components by default; sources get swizzles and
// modifiers through chained calls.
inline Param r(uint32_t n, uint32_t mask = kXyzw) { return dst(kTemp, n, mask); }
inline Param t(uint32_t n, uint32_t mask = kXyzw) { return dst(kTexture, n, mask); }
inline Param rs(uint32_t n) { return src(kTemp, n); }
inline Param ts(uint32_t n) { return src(kTexture, n); }
inline Param vs_(uint32_t n) { return src(kInput, n); }
inline Param cs(uint32_t n) { return src(kConst, n); }
// w fills both of the last two places, so component 3 holds the divisor for kDivideByW.
inline Param xyw(Param p) { return p.swizzle(0, 1, 3, 3); }
inline Param alpha(Param p) { return p.swizzle(3, 3, 3, 3); }

inline DecodedShaderProgram decode_ps(const ShaderTokens& tokens) {
  return decode_shader_program(tokens.data(), tokens.size(), false, DecodeMode::Device);
}

// Returned by value, so a test can change one field without affecting other tests.
inline PixelImportOptions default_pixel_options() {
  PixelImportOptions options;
  init_pixel_import_options(options);
  return options;
}

inline PixelImportResult import_ps(const ShaderTokens& tokens,
                                   const PixelImportOptions& options = default_pixel_options(), bool log = false) {
  return import_pixel_source(decode_ps(tokens), options, log);
}

inline PixelSealResult seal_ps(const ShaderTokens& tokens, const PixelImportOptions& options = default_pixel_options(),
                               bool log = false) {
  return seal_pixel_semantics(decode_ps(tokens), options, log);
}

}  // namespace vorla::shader::testing
