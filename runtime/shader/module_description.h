#pragma once
// What the shader imports hand to the IR: a module description (header, six
// vectors) whose operation entries start from one canonical form, so that two
// descriptions of the same shader are equal field for field. The IR validates
// and freezes it (build_shader_module); its refusal codes become the shader
// layer's own reasons here.

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/ir/shader/module.h"
#include "runtime/shader/decode_status.h"

namespace vorla::shader {

using ModuleDescription = ir::shader::Module;
using InputRecord = ir::shader::Input;
using OutputRecord = ir::shader::Output;
using ConstantDefinition = ir::shader::UniformOverride;
using SamplerRecord = ir::shader::Sampler;
using OperationOperand = ir::shader::Operand;
using ShaderOperation = ir::shader::Operation;
using ModuleLimits = ir::shader::ModuleLimits;

// What an operation computes; the operands a, b, c are read as the operand
// records say.
enum class OperationKind : uint8_t {
  Move = 0,
  Add = 1,
  Subtract = 2,
  Multiply = 3,
  MultiplyAdd = 4,
  Minimum = 5,
  Maximum = 6,
  SetLess = 7,
  SetGreaterEqual = 8,
  Dot3 = 9,
  Dot4 = 10,
  Reciprocal = 11,
  ReciprocalSquareRoot = 12,
  Exponent2 = 13,
  Logarithm2 = 14,
  Fraction = 15,
  Lighting = 16,
  Distance = 17,
  PartialExponent2 = 18,
  PartialLogarithm2 = 19,
  Matrix = 20,
  AddressLoad = 21,
  Dot2 = 22,
  Interpolate = 23,
  Select = 24,
  BumpOffset = 25,
  BumpLuminance = 26,
  Project = 27,
  TextureKill = 28,
  Sample = 29,
  DepthRatio = 30,
};

struct OperationKindInfo {
  OperationKind kind;
  const char* name;
  uint8_t operands;  // Sample: 1, or 2 with the coordinate offset
  bool vertex;       // admitted in a vertex description
  bool fragment;     // admitted in a fragment description
};

inline constexpr size_t kOperationKindCount = 31;
inline constexpr std::array<OperationKindInfo, kOperationKindCount> kOperationKinds = {{
    {OperationKind::Move, "move", 1, true, true},
    {OperationKind::Add, "add", 2, true, true},
    {OperationKind::Subtract, "subtract", 2, true, true},
    {OperationKind::Multiply, "multiply", 2, true, true},
    {OperationKind::MultiplyAdd, "multiply_add", 3, true, true},
    {OperationKind::Minimum, "minimum", 2, true, true},
    {OperationKind::Maximum, "maximum", 2, true, true},
    {OperationKind::SetLess, "set_less", 2, true, true},
    {OperationKind::SetGreaterEqual, "set_greater_equal", 2, true, true},
    {OperationKind::Dot3, "dot3", 2, true, true},
    {OperationKind::Dot4, "dot4", 2, true, true},
    {OperationKind::Reciprocal, "reciprocal", 1, true, true},
    {OperationKind::ReciprocalSquareRoot, "reciprocal_square_root", 1, true, true},
    {OperationKind::Exponent2, "exponent2", 1, true, true},
    {OperationKind::Logarithm2, "logarithm2", 1, true, true},
    {OperationKind::Fraction, "fraction", 1, true, true},
    {OperationKind::Lighting, "lighting", 1, true, true},
    {OperationKind::Distance, "distance", 2, true, true},
    {OperationKind::PartialExponent2, "partial_exponent2", 1, true, true},
    {OperationKind::PartialLogarithm2, "partial_logarithm2", 1, true, true},
    {OperationKind::Matrix, "matrix", 2, true, false},
    {OperationKind::AddressLoad, "address_load", 1, true, false},
    {OperationKind::Dot2, "dot2", 2, false, true},
    {OperationKind::Interpolate, "interpolate", 3, false, true},
    {OperationKind::Select, "select", 3, false, true},
    {OperationKind::BumpOffset, "bump_offset", 3, false, true},
    {OperationKind::BumpLuminance, "bump_luminance", 3, false, true},
    {OperationKind::Project, "project", 1, false, true},
    {OperationKind::TextureKill, "texture_kill", 1, false, true},
    {OperationKind::Sample, "sample", 1, false, true},
    {OperationKind::DepthRatio, "depth_ratio", 1, false, true},
}};

constexpr bool operation_kinds_in_order() {
  for (size_t i = 0; i < kOperationKindCount; ++i) {
    if (static_cast<size_t>(kOperationKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(operation_kinds_in_order(), "the table is indexed by kind");

// Destination storages.
inline constexpr uint8_t kDestinationTemporary = ir::shader::kDestTemporary;
inline constexpr uint8_t kDestinationOutput = ir::shader::kDestOutput;
inline constexpr uint8_t kDestinationAddress = ir::shader::kDestAddress;

// Operand storages.
inline constexpr uint8_t kOperandTemporary = ir::shader::kOperandTemporary;
inline constexpr uint8_t kOperandInput = ir::shader::kOperandInput;
inline constexpr uint8_t kOperandUniform = ir::shader::kOperandUniform;
inline constexpr uint8_t kOperandLiteral = ir::shader::kOperandLiteral;
inline constexpr uint16_t kNoAddressRegister = ir::shader::kDirectRead;

// Input roles.
inline constexpr uint8_t kInputGeneric = 0;
inline constexpr uint8_t kInputFourComponent = 1;
inline constexpr uint8_t kInputColor = 2;
inline constexpr uint8_t kInputTexcoord = 3;
inline constexpr uint8_t kInputOneComponent = 6;

// Output roles.
inline constexpr uint8_t kOutputPosition = 1;
inline constexpr uint8_t kOutputColor = 2;
inline constexpr uint8_t kOutputTexcoord = 3;
inline constexpr uint8_t kOutputFog = 4;
inline constexpr uint8_t kOutputPointSize = 5;
inline constexpr uint8_t kOutputDepth = 6;

// Output initialisation kinds.
inline constexpr uint8_t kInitNone = 0;
inline constexpr uint8_t kInitZero = 1;
inline constexpr uint8_t kInitPointSize = 2;

// Output saturation kinds.
inline constexpr uint8_t kSaturateNone = 0;
inline constexpr uint8_t kSaturateClamp = 1;
inline constexpr uint8_t kSaturateClampQuantize = 2;

// Sampler kinds admitted (mask bits).
inline constexpr uint8_t kSamplerTwoDimensional = 1;
inline constexpr uint8_t kSamplerCube = 2;
inline constexpr uint8_t kSamplerDepthCompare = 4;

// Projection modes of Project and Sample.
inline constexpr uint8_t kProjectionNone = 0;
inline constexpr uint8_t kProjectionFromSignature = 1;
inline constexpr uint8_t kProjectionExplicit = 2;

// Selections of Select.
inline constexpr uint8_t kSelectAgainstHalf = 0;
inline constexpr uint8_t kSelectAgainstZero = 1;

// Temporary 0, swizzle xyzw, not negated, no address register, no scale or
// bias. Operand slots beyond an operation's operand count hold it.
OperationOperand canonical_operand() noexcept;

// Writes the canonical empty operation: Move to temporary 0, mask xyzw, three
// canonical operands, operand count 1, no matrix, no result exponent or
// saturation, selection 0, sampler 0, no projection (component w), no
// coordinate offset. Every producer starts each operation from it.
void init_shader_operation(ShaderOperation& operation) noexcept;

// Destroys the description's vectors (operations, samplers, constant
// definitions, literals, outputs, inputs) and releases their storage.
void destroy_shader_import_state(ModuleDescription& description) noexcept;

// The reason an import reports for a refusal code of build_shader_module.
DecodeReason module_failure_reason(uint8_t failure_code) noexcept;

}  // namespace vorla::shader
