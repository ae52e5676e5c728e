#pragma once
// Decoding of one framed model 2/3 instruction, shared by the program decoder
// and by the VS 1.1 dcl form that the analysis admits.

#include <cstdint>

#include "runtime/shader/decoded_shader.h"
#include "runtime/shader/framing.h"

namespace vorla::shader {

// `words` holds the instruction's `n` tokens, the first at stream index
// `base`. Failures carry base + the position of the offending word.
DecodeStatus decode_model23_instruction(const uint32_t* words, uint32_t n, uint32_t base,
                                        const ShaderVersion& version,
                                        DecodedInstruction& instruction) noexcept;

}  // namespace vorla::shader
