#pragma once
// GLSL 450 vertex shaders on the 96-constant ABI: the game's c0-c95 and three
// renderer vectors in the uniform block VorlaVertexConstants, the read input
// registers as attributes at their own locations, and the Direct3D outputs as
// one fixed set of varyings for the pixel side. Writes text only; the
// renderer compiles it.

#include <array>
#include <cstdint>
#include <string>

#include "runtime/ir/shader/module.h"
#include "runtime/shader/decode_status.h"

namespace vorla::shader {

// Byte layout of the std140 block VorlaVertexConstants.
inline constexpr uint32_t kVertexConstantsOffsetC = 0;
inline constexpr uint32_t kVertexConstantsOffsetClipScaleBias = 1536;
inline constexpr uint32_t kVertexConstantsOffsetPointSize = 1552;
inline constexpr uint32_t kVertexConstantsOffsetDepthRange = 1568;
inline constexpr uint32_t kVertexConstantsBytes = 1584;
static_assert(kVertexConstantsOffsetClipScaleBias == 96 * 16 &&
              kVertexConstantsBytes == kVertexConstantsOffsetDepthRange + 16);

// The user clip window on the fixed-function constant buffer at binding 1.
inline constexpr uint32_t kUserClipBinding = 1;
inline constexpr uint32_t kUserClipPlanesOffset = 2112;
inline constexpr uint32_t kUserClipMaskOffset = 2208;
static_assert(kUserClipMaskOffset == kUserClipPlanesOffset + 6 * 16);

inline constexpr uint32_t kNoNormalRegister = 16;        // this or more: no authored normal
inline constexpr uint32_t kLastNormalConstantBase = 93;  // above: no authored normal

struct SemanticVertex96Options {
  uint32_t descriptor_set = 0;
  uint32_t constants_binding = 2;
  uint16_t available_attribute_mask = 0;  // bit N: the input layout feeds vN
  uint32_t normal_register = kNoNormalRegister;
  uint32_t normal_constant_base = kLastNormalConstantBase + 1;
  uint8_t user_clip = 0;
};

struct SemanticVertex96Program {
  std::string source;
  uint16_t input_mask = 0;
  std::array<uint8_t, 2> color_export_masks{};
  std::array<uint8_t, 8> texcoord_export_masks{};
  bool fog_written = false;
  bool point_size_written = false;
  uint8_t relative_addressing = 0;
  uint32_t creator_argument = 0;  // left zero here; the program creator's own value
  uint32_t operation_count = 0;
  DecodeStatus status{};
};

// Never throws; with `log` a refusal writes one ERROR line and a success one
// DEBUG line.
SemanticVertex96Program emit_semantic_vertex96_glsl(const ir::shader::Module& module,
                                                    const SemanticVertex96Options& options, bool log) noexcept;

}  // namespace vorla::shader
