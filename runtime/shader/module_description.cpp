/*
 * Builds the canonical operation that shader imports start from, frees a description's vectors and
 * translates the IR's refusal codes into decode reasons. An import initialises each operation,
 * then overwrites the fields its instruction needs; whatever it leaves alone keeps the same value
 * in every description, which makes field-for-field comparison meaningful.
 */
#include "runtime/shader/module_description.h"

#include <vector>

namespace vorla::shader {
namespace {

// Swapping with an empty vector gives the storage back; clear() would keep it.
template <typename T>
void release(std::vector<T>& values) noexcept {
  std::vector<T>().swap(values);
}
}  // namespace

OperationOperand canonical_operand() noexcept {
  OperationOperand operand;
  operand.storage = kOperandTemporary;
  operand.index = 0;
  operand.swizzle = {0, 1, 2, 3};
  operand.flag = 0;
  operand.relative = kNoAddressRegister;
  operand.affine_a = 0;
  operand.affine_b = 0;
  return operand;
}

void init_shader_operation(ShaderOperation& operation) noexcept {
  operation.opcode = static_cast<uint8_t>(OperationKind::Move);
  operation.dest_storage = kDestinationTemporary;
  operation.dest_index = 0;
  operation.dest_mask = 0xF;
  // All three slots are filled although Move reads one, so a slot beyond the arity never carries
  // leftovers from an earlier use of the same object.
  operation.operands = {canonical_operand(), canonical_operand(), canonical_operand()};
  operation.arity = 1;
  operation.matrix_rows = 0;
  operation.matrix_columns = 0;
  operation.result_scale = 0;
  operation.result_clamp = 0;
  operation.selection_predicate = kSelectAgainstHalf;
  operation.sampler_slot = 0;
  operation.projection = kProjectionNone;
  operation.projection_component = 3;
  operation.planar_offset = 0;
}

// Leaves six empty vectors behind and touches no other field of the description.
void destroy_shader_import_state(ModuleDescription& description) noexcept {
  release(description.operations);
  release(description.samplers);
  release(description.uniform_overrides);
  release(description.literals);
  release(description.outputs);
  release(description.inputs);
}

DecodeReason module_failure_reason(uint8_t failure_code) noexcept {
  switch (failure_code) {
    case ir::shader::kModuleIndexOutOfRange:
      return DecodeReason::InvalidRegister;
    case ir::shader::kModuleInconsistentDeclaration:
      return DecodeReason::InvalidDeclaration;
    case ir::shader::kModuleOperationLimit:
      return DecodeReason::InstructionLimit;
    case ir::shader::kModuleOwnedByteLimit:
      return DecodeReason::SourceLimit;
    case ir::shader::kModuleAllocationFailed:
      return DecodeReason::OutOfMemory;
    // Every code without its own case, including one added to the IR later, is reported as
    // InvalidOperand.
    default:
      return DecodeReason::InvalidOperand;
  }
}

}  // namespace vorla::shader
