#pragma once
// Decoding of one framed model 2/3 instruction, shared by the program decoder
// and by the VS 1.1 dcl form that the analysis admits.

#include <cstdint>

#include "runtime/shader/decoded_shader.h"
#include "runtime/shader/framing.h"

namespace vorla::shader {

// The register types of a parameter token. Type 3 is the address register
// of a vertex shader and a texture register of a pixel shader.
namespace register_types {
enum : uint8_t {
  kTemp = 0, kInput = 1, kConst = 2, kAddress = 3, kRasterOut = 4, kColorOut = 5, kTexcoordOut = 6,
  kConstInt = 7, kPixelColorOut = 8, kDepthOut = 9, kSampler = 10, kConstBank2 = 11, kConstBank4 = 13,
  kConstBool = 14, kLoop = 15, kHalfTemp = 16, kMiscInput = 17, kLabel = 18, kPredicate = 19,
};
}  // namespace register_types

// `words` holds the instruction's `n` tokens, the first at stream index
// `base`. Failures carry base + the position of the offending word.
DecodeStatus decode_model23_instruction(const uint32_t* words, uint32_t n, uint32_t base,
                                        const ShaderVersion& version,
                                        DecodedInstruction& instruction) noexcept;

}  // namespace vorla::shader
