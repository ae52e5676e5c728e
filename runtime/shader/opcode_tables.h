#pragma once
// The two opcode tables of Direct3D shader tokens: model 1 (VS 1.1, PS 1.1 to
// 1.4), looked up by opcode, and models 2 and 3, indexed by opcode.

#include <cstdint>

namespace vorla::shader {

struct Model1Opcode {
  uint16_t opcode;
  const char* name;
  uint8_t sources;     // PS 1.4 texcoord/texld read one source more
  bool vertex;         // admitted by VS 1.1
  uint8_t pixel_min;   // lowest PS 1.x minor version admitting it, 0 for none
  uint8_t pixel_max;
};

struct Model23Opcode {
  const char* name;  // null for a slot that is not an opcode
  bool destination;
  uint8_t sources;
  uint8_t literal_words;
};

namespace opcode {
inline constexpr uint16_t kNop = 0;
inline constexpr uint16_t kMov = 1;
inline constexpr uint16_t kSinCos = 37;
inline constexpr uint16_t kDcl = 31;
inline constexpr uint16_t kIfc = 41;
inline constexpr uint16_t kBreakc = 45;
inline constexpr uint16_t kDefb = 47;
inline constexpr uint16_t kDefi = 48;
inline constexpr uint16_t kTexcoord = 64;
inline constexpr uint16_t kTex = 66;
inline constexpr uint16_t kDef = 81;
inline constexpr uint16_t kSetp = 94;
}  // namespace opcode

// Null when the opcode has no model-1 row.
const Model1Opcode* find_model1_opcode(uint16_t opcode) noexcept;
// Null for 97 and above and for empty slots.
const Model23Opcode* find_model23_opcode(uint16_t opcode) noexcept;
// The log name: the model-1 row's when there is one, else the model 2/3
// slot's, else "unknown".
const char* shader_opcode_name(uint16_t opcode) noexcept;

}  // namespace vorla::shader
