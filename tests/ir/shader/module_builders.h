/*
 * Builds operands, operations and one minimal module per stage, along with the limits that suit a
 * module's stage. Results are returned by value, so a test can alter its module without affecting
 * another's.
 */
#pragma once
// Small valid module descriptions that the tests bend one field at a time.

#include <initializer_list>

#include "runtime/ir/shader/module.h"

namespace vorla::ir::shader::testing {

inline Operand reg(uint8_t storage, uint16_t index, std::array<uint8_t, 4> swizzle = {0, 1, 2, 3}) {
  Operand operand;
  operand.storage = storage;
  operand.index = index;
  operand.swizzle = swizzle;
  return operand;
}

// The arity is the length of the list, and operands past it keep their defaults. The list must fit
// the operation's operand array, because the copy does not check.
inline Operation op(uint8_t opcode, uint8_t dest_storage, uint16_t dest_index, uint8_t dest_mask,
                    std::initializer_list<Operand> operands) {
  Operation operation;
  operation.opcode = opcode;
  operation.dest_storage = dest_storage;
  operation.dest_index = dest_index;
  operation.dest_mask = dest_mask;
  unsigned k = 0;
  for (const Operand& operand : operands) operation.operands[k++] = operand;
  operation.arity = static_cast<uint8_t>(k);
  return operation;
}

// Sample from sampler `slot` into temporary `dest` with coordinates from `coords`.
inline Operation sample(uint16_t dest, uint8_t slot, Operand coords) {
  Operation operation = op(29, kDestTemporary, dest, 0xF, {coords});
  operation.sampler_slot = slot;
  return operation;
}

// position = input 0
inline Module vertex_module() {
  Module m;
  m.stage = kStageVertex;
  m.temporary_count = 1;
  m.inputs = {Input{0, 0xF, 0, 0, 0, 0, 1}};
  // The value policy, fourth here, is 0, so the output counts as defined only if an operation
  // writes it.
  m.outputs = {Output{1, 0, 0xF, 0, 0}};
  m.operations = {op(0, kDestOutput, 0, 0xF, {reg(kOperandInput, 0)})};
  return m;
}

// color = sample(sampler 0, texture coordinate 0)
inline Module fragment_module() {
  Module m;
  m.stage = kStageFragment;
  m.temporary_count = 1;
  m.inputs = {Input{0, 0xF, 3, 0, 0, 0, 1}};
  m.outputs = {Output{2, 0, 0xF, 0, 0}};
  m.samplers = {Sampler{0, 1, 0}};
  // The sample must come first because the move reads temporary 0. Tests also rely on
  // operations[1] being the move.
  m.operations = {sample(0, 0, reg(kOperandInput, 0)), op(0, kDestOutput, 0, 0xF, {reg(kOperandTemporary, 0)})};
  return m;
}

inline ModuleLimits limits_for(const Module& m) {
  return ModuleLimits{m.stage == kStageVertex ? kMaxVertexOperations : kMaxFragmentOperations, kMaxOwnedBytes};
}

}  // namespace vorla::ir::shader::testing
