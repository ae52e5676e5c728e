#pragma once
// Sealing of Direct3D 8 pixel shaders 1.1 to 1.4 into immutable fragment
// modules: after the source import accepted the program, legacy texture
// registers, texture matrices, bump mapping, co-issued pairs, texkill,
// texdepth and the PS 1.4 phase become plain module operations on a fixed
// fragment interface. Never throws; a refusal is the result's status.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/ir/shader/module.h"
#include "runtime/shader/decode_status.h"
#include "runtime/shader/decoded_shader.h"
#include "runtime/shader/pixel/pixel_import.h"

namespace vorla::shader {

struct PixelSealResult {
  std::shared_ptr<const ir::shader::Module> module;  // empty on failure
  PixelSourceSummary summary{};
  // Per module operation, the token offset of the instruction it came from.
  std::vector<uint32_t> operation_token_offsets;
  DecodeStatus status{};
};

// Module registers of the lowered program.
namespace sealed {
inline constexpr uint16_t kFirstLegacyTexture = 6;  // t0-t3 of PS 1.1-1.3 used as registers
inline constexpr uint16_t kCoissueFirst = 10;
inline constexpr uint16_t kCoissueSecond = 11;
inline constexpr uint16_t kMatrixPad = 12;  // 12 and 13
inline constexpr uint16_t kMatrixFinal = 14;
inline constexpr uint16_t kBumpOffset = 14;
inline constexpr uint16_t kScratch = 15;  // 3x2 matrix coordinate, bump luminance
inline constexpr uint16_t kFirstCoordinateInput = 2;
inline constexpr uint16_t kBumpMatrixUniform = 8;
inline constexpr uint16_t kBumpLuminanceUniform = 16;
inline constexpr uint16_t kTemporaryCount = 16;
inline constexpr uint16_t kUniformExtent = 24;
}  // namespace sealed

// `log` writes the refusals of the import and of sealing at ERROR.
PixelSealResult seal_pixel_semantics(const DecodedShaderProgram& program, const PixelImportOptions& options,
                                     bool log) noexcept;

}  // namespace vorla::shader
