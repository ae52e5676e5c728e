// The module schema: every validation rule refuses with its own code,
// message, operation and item, and the first failing rule decides.

#include <gtest/gtest.h>

#include <string>

#include "runtime/ir/shader/module.h"
#include "tests/ir/shader/module_builders.h"

namespace vorla::ir::shader {
namespace {

using testing::fragment_module;
using testing::limits_for;
using testing::op;
using testing::reg;
using testing::sample;
using testing::vertex_module;

// Checks that a shader module with one deliberate fault is refused with an exact diagnostic. Table
// rows pair a starting module, vertex or fragment, with a function that damages it and the
// diagnostic expected back. One parameterized test body serves the whole table: it builds the
// untouched module first, requires success, applies the damage to the same module and limits, then
// builds again and compares. Since validation reports a single diagnostic, a row must stay valid
// under the rules that run before its target, which is why many rows add storage, literals or
// registers besides the fault itself.
constexpr uint8_t V = kStageVertex;
constexpr uint8_t F = kStageFragment;

// Rows are plain data and share no state. A row describes the change and the expected refusal,
// while building and comparing is left to the test body.
struct RuleCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  uint8_t stage;  // which small valid module the case starts from
  // A plain function pointer, so the lambdas in the table cannot capture and can work only on
  // their two arguments. It runs after the limits were taken from the unbent module; a row that
  // needs other limits has to change them itself.
  void (*bend)(Module&, ModuleLimits&);
  // Codes are shared between rules: 3, for example, covers address bounds, storage counts and
  // arity. The message is what separates rules with the same code.
  uint8_t code;
  const char* message;
  // Index of the refused operation, counted after the bend, or -1 when the refusal belongs to no
  // operation. A row that inserts at the front therefore expects 0 for the new operation and 1 for
  // the one that used to be first.
  int32_t operation;
  // Index within the list the rule walks, such as inputs, outputs, samplers, overrides or
  // operands. It is also 0 for rules without an item, so 0 alone does not say that a first element
  // was at fault. Duplicates are reported at the later entry.
  uint32_t item;
};

// A vertex module with one address register written by a conversion.
void with_address(Module& m) {
  // The conversion goes in at the front so that address register 0 is written before anything can
  // use it. This moves the module's original operations up by one, so callers must reach the
  // former first operation as operations[1].
  m.address_count = 1;
  m.uniform_rows = 4;
  m.operations.insert(m.operations.begin(), op(21, kDestAddress, 0, 1, {reg(kOperandInput, 0)}));
}

// Rows follow the order of the rule groups, and their expectations depend on that order: a fault
// that also breaks an earlier rule would be reported under that rule instead. Numeric rows often
// use a value just past a bound, such as 33 temporaries or 257 literals. The owned-byte row allows
// 208 + 8 + 5 + 60 - 1 = 280 bytes, so it depends on the size of what the vertex module owns.
const RuleCase kRules[] = {
    // Module-wide rules, in their order.
    {"stage", V, [](Module& m, ModuleLimits&) { m.stage = 2; }, 1, "Invalid module stage", -1, 0},
    {"finish_policy_range", F, [](Module& m, ModuleLimits&) { m.fragment_finish[1] = 2; }, 1,
     "Invalid fragment finish policy", -1, 0},
    {"vertex_finish_policy", V, [](Module& m, ModuleLimits&) { m.fragment_finish[0] = 1; }, 3,
     "Vertex module requires canonical unused fragment finish policy", -1, 0},
    {"zero_operation_limit_before_later_rules", V,
     [](Module& m, ModuleLimits& l) {
       // Three faults at once: a zero limit, an initialization value out of range and no outputs.
       // The last two have rows of their own with other messages, so getting the limits message
       // here proves that limits are checked before both.
       l.max_operations = 0;
       m.temporaries_defined = 7;
       m.outputs.clear();
     },
     2, "Shader module limits are zero or exceed the schema", -1, 0},
    {"vertex_operation_limit_above_schema", V, [](Module&, ModuleLimits& l) { l.max_operations = 4097; }, 2,
     "Shader module limits are zero or exceed the schema", -1, 0},
    {"fragment_operation_limit_above_schema", F, [](Module&, ModuleLimits& l) { l.max_operations = 8257; }, 2,
     "Shader module limits are zero or exceed the schema", -1, 0},
    {"zero_byte_limit", V, [](Module&, ModuleLimits& l) { l.max_owned_bytes = 0; }, 2,
     "Shader module limits are zero or exceed the schema", -1, 0},
    {"byte_limit_above_schema", V, [](Module&, ModuleLimits& l) { l.max_owned_bytes = 1048577; }, 2,
     "Shader module limits are zero or exceed the schema", -1, 0},
    {"temporaries_defined_range", V, [](Module& m, ModuleLimits&) { m.temporaries_defined = 2; }, 1,
     "Invalid module stage or initialization", -1, 0},
    {"numeric_flag_range", V, [](Module& m, ModuleLimits&) { m.numeric_flags[4] = 2; }, 1,
     "Invalid shader numeric policy", -1, 0},
    {"first_numeric_mode_range", V, [](Module& m, ModuleLimits&) { m.numeric_modes[0] = 2; }, 1,
     "Invalid shader numeric policy", -1, 0},
    {"last_numeric_mode_range", V, [](Module& m, ModuleLimits&) { m.numeric_modes[3] = 3; }, 1,
     "Invalid shader numeric policy", -1, 0},
    {"address_bounds_equal", V, [](Module& m, ModuleLimits&) { m.address_min = m.address_max = 0; }, 3,
     "Address conversion bounds exceed the exact integer domain", -1, 0},
    {"address_min_below_domain", V, [](Module& m, ModuleLimits&) { m.address_min = -65537; }, 3,
     "Address conversion bounds exceed the exact integer domain", -1, 0},
    {"address_max_above_domain", V, [](Module& m, ModuleLimits&) { m.address_max = 65537; }, 3,
     "Address conversion bounds exceed the exact integer domain", -1, 0},
    {"address_range_excludes_zero", V,
     [](Module& m, ModuleLimits&) {
       // The bounds are in order and both lie well inside the domain, so neither the equality row
       // nor the two domain rows explain this refusal. What is wrong is that the range 1 to 5
       // leaves out zero.
       m.address_min = 1;
       m.address_max = 5;
     },
     3, "Address conversion bounds exceed the exact integer domain", -1, 0},
    {"too_many_temporaries", V, [](Module& m, ModuleLimits&) { m.temporary_count = 33; }, 3,
     "Shader module storage cardinality exceeds the schema", -1, 0},
    {"no_outputs", V, [](Module& m, ModuleLimits&) { m.outputs.clear(); }, 3,
     "Shader module storage cardinality exceeds the schema", -1, 0},
    {"too_many_literals", V, [](Module& m, ModuleLimits&) { m.literals.resize(257); }, 3,
     "Shader module storage cardinality exceeds the schema", -1, 0},
    {"too_many_samplers", F, [](Module& m, ModuleLimits&) { m.samplers.resize(9); }, 3,
     "Shader module storage cardinality exceeds the schema", -1, 0},
    {"fragment_address_register", F, [](Module& m, ModuleLimits&) { m.address_count = 1; }, 3,
     "Stage cannot own this sampler or address storage", -1, 0},
    {"vertex_sampler", V, [](Module& m, ModuleLimits&) { m.samplers = {Sampler{0, 1, 0}}; }, 3,
     "Stage cannot own this sampler or address storage", -1, 0},
    {"operation_limit", V,
     [](Module& m, ModuleLimits& l) {
       // One is still a legal limit, so the zero-limit rule stays quiet and the operation count
       // decides.
       l.max_operations = 1;
       // Appending a copy guarantees at least two operations against the limit of one. Pushing a
       // vector's own element is well defined even if the vector has to reallocate.
       m.operations.push_back(m.operations[0]);
     },
     9, "Shader operation limit exceeded", -1, 0},
    {"owned_byte_limit", V, [](Module&, ModuleLimits& l) { l.max_owned_bytes = 208 + 8 + 5 + 60 - 1; }, 10,
     "Shader module owned-byte limit exceeded", -1, 0},

    // Inputs (item = input index).
    {"input_slot", V, [](Module& m, ModuleLimits&) { m.inputs[0].slot = 16; }, 4, "Input slot exceeds the schema",
     -1, 0},
    {"input_mask_empty", V, [](Module& m, ModuleLimits&) { m.inputs[0].mask = 0; }, 5, "Invalid input component mask",
     -1, 0},
    {"input_mask_wide", V, [](Module& m, ModuleLimits&) { m.inputs[0].mask = 0x1F; }, 5,
     "Invalid input component mask", -1, 0},
    {"input_slot_duplicate", V, [](Module& m, ModuleLimits&) { m.inputs.push_back(m.inputs[0]); }, 6,
     "Duplicate shader input slot", -1, 1},
    {"input_semantic_range", V, [](Module& m, ModuleLimits&) { m.inputs[0].semantic = 7; }, 1,
     "Invalid shader input policy", -1, 0},
    {"input_flag_range", F, [](Module& m, ModuleLimits&) { m.inputs[0].flag_b = 2; }, 1,
     "Invalid shader input policy", -1, 0},
    {"fragment_input_generic", F, [](Module& m, ModuleLimits&) { m.inputs[0].semantic = 0; }, 6,
     "Fragment input semantic or shape is inconsistent", -1, 0},
    {"fragment_input_semantic1_mask", F,
     [](Module& m, ModuleLimits&) {
       // Mask 7 is neither empty nor wider than four components, so the general mask rule lets it
       // through. The refusal comes from combining it with semantic 1.
       m.inputs[0].semantic = 1;
       m.inputs[0].mask = 7;
     },
     6, "Fragment input semantic or shape is inconsistent", -1, 0},
    {"fragment_input_semantic3_index", F, [](Module& m, ModuleLimits&) { m.inputs[0].semantic_index = 8; }, 6,
     "Fragment input semantic or shape is inconsistent", -1, 0},
    {"fragment_input_semantic6_mask", F,
     [](Module& m, ModuleLimits&) { m.inputs.push_back(Input{1, 3, 6, 0, 0, 0, 1}); }, 6,
     "Fragment input semantic or shape is inconsistent", -1, 1},
    {"fragment_input_role_duplicate", F,
     [](Module& m, ModuleLimits&) { m.inputs.push_back(Input{5, 0xF, 3, 0, 0, 0, 1}); }, 6,
     "Duplicate fragment input role", -1, 1},
    {"vertex_input_semantic", V, [](Module& m, ModuleLimits&) { m.inputs[0].semantic = 2; }, 6,
     "Vertex inputs retain generic attribute semantics", -1, 0},
    {"vertex_input_absent", V, [](Module& m, ModuleLimits&) { m.inputs[0].present = 0; }, 6,
     "Vertex inputs retain generic attribute semantics", -1, 0},
    {"vertex_input_flag", V, [](Module& m, ModuleLimits&) { m.inputs[0].flag_a = 1; }, 6,
     "Vertex inputs retain generic attribute semantics", -1, 0},

    // Outputs (item = output index).
    {"output_role_range", V, [](Module& m, ModuleLimits&) { m.outputs[0].role = 7; }, 1,
     "Invalid shader output policy", -1, 0},
    {"output_policy_range", V, [](Module& m, ModuleLimits&) { m.outputs[0].value_policy = 3; }, 1,
     "Invalid shader output policy", -1, 0},
    {"output_mode_range", V, [](Module& m, ModuleLimits&) { m.outputs[0].mode = 3; }, 1,
     "Invalid shader output policy", -1, 0},
    {"output_mask_empty", V, [](Module& m, ModuleLimits&) { m.outputs[0].mask = 0; }, 5,
     "Invalid output component mask", -1, 0},
    {"output_role_zero", V, [](Module& m, ModuleLimits&) { m.outputs.push_back(Output{0, 0, 1, 0, 0}); }, 6,
     "Shader output role or component shape is inconsistent", -1, 1},
    {"position_mask", V, [](Module& m, ModuleLimits&) { m.outputs[0].mask = 7; }, 6,
     "Shader output role or component shape is inconsistent", -1, 0},
    {"position_mode", V, [](Module& m, ModuleLimits&) { m.outputs[0].mode = 1; }, 6,
     "Shader output role or component shape is inconsistent", -1, 0},
    {"policy2_off_role5", V, [](Module& m, ModuleLimits&) { m.outputs.push_back(Output{3, 0, 3, 2, 0}); }, 6,
     "Shader output role or component shape is inconsistent", -1, 1},
    {"role4_mask", V, [](Module& m, ModuleLimits&) { m.outputs.push_back(Output{4, 0, 3, 1, 0}); }, 6,
     "Shader output role or component shape is inconsistent", -1, 1},
    {"color_index", V, [](Module& m, ModuleLimits&) { m.outputs.push_back(Output{2, 2, 0xF, 1, 0}); }, 6,
     "Shader output role or component shape is inconsistent", -1, 1},
    {"vertex_depth", V, [](Module& m, ModuleLimits&) { m.outputs.push_back(Output{6, 0, 1, 1, 0}); }, 6,
     "Shader output role or component shape is inconsistent", -1, 1},
    {"output_role_duplicate", V,
     [](Module& m, ModuleLimits&) {
       // This first added output is acceptable by itself; it is there for the next one to collide
       // with.
       m.outputs.push_back(Output{3, 2, 3, 1, 0});
       // Same role 3 and index 2 as the output before it, but mask 1 instead of 3. Different masks
       // do not make two outputs distinct, and the later one is reported, hence item 2.
       m.outputs.push_back(Output{3, 2, 1, 1, 0});
     },
     6, "Duplicate shader output role", -1, 2},
    {"fragment_texcoord_output", F, [](Module& m, ModuleLimits&) { m.outputs.push_back(Output{3, 0, 0xF, 1, 0}); },
     6, "Fragment output must be color0 RGBA or depth0 scalar", -1, 1},
    {"fragment_color1", F, [](Module& m, ModuleLimits&) { m.outputs.push_back(Output{2, 1, 0xF, 1, 0}); }, 6,
     "Fragment output must be color0 RGBA or depth0 scalar", -1, 1},
    {"fragment_depth_mode", F, [](Module& m, ModuleLimits&) { m.outputs.push_back(Output{6, 0, 1, 1, 1}); }, 6,
     "Fragment output must be color0 RGBA or depth0 scalar", -1, 1},
    {"fragment_depth_index", F, [](Module& m, ModuleLimits&) { m.outputs.push_back(Output{6, 9, 1, 1, 0}); }, 6,
     "Fragment output must be color0 RGBA or depth0 scalar", -1, 1},
    {"no_position", V, [](Module& m, ModuleLimits&) { m.outputs[0].role = 3; }, 6,
     "Stage needs exactly one position or color output", -1, 0},

    // Samplers and overrides.
    {"sampler_slot", F, [](Module& m, ModuleLimits&) { m.samplers.push_back(Sampler{8, 1, 0}); }, 4,
     "Sampler logical slot exceeds schema", -1, 1},
    {"sampler_shapes_empty", F, [](Module& m, ModuleLimits&) { m.samplers[0].shapes = 0; }, 6,
     "Duplicate or invalid sampler declaration", -1, 0},
    {"sampler_shapes_wide", F, [](Module& m, ModuleLimits&) { m.samplers[0].shapes = 8; }, 6,
     "Duplicate or invalid sampler declaration", -1, 0},
    {"sampler_duplicate", F, [](Module& m, ModuleLimits&) { m.samplers.push_back(Sampler{0, 2, 0}); }, 6,
     "Duplicate or invalid sampler declaration", -1, 1},
    {"override_row", V,
     [](Module& m, ModuleLimits&) {
       // Four rows are numbered 0 to 3, so the override of row 4 is the first one out of range.
       // The single literal makes literal index 0 valid and leaves the row as the only fault.
       m.uniform_rows = 4;
       m.literals.resize(1);
       m.uniform_overrides = {UniformOverride{4, 0}};
     },
     8, "Invalid or duplicate uniform override", -1, 0},
    {"override_literal", V,
     [](Module& m, ModuleLimits&) {
       // The first override is valid and the second names literal 1 when only literal 0 exists.
       // Having the fault in second place shows that the item follows the position in the list.
       m.uniform_rows = 4;
       m.literals.resize(1);
       m.uniform_overrides = {UniformOverride{1, 0}, UniformOverride{2, 1}};
     },
     8, "Invalid or duplicate uniform override", -1, 1},
    {"override_duplicate", V,
     [](Module& m, ModuleLimits&) {
       // Row 3 is the last valid row and literal 0 exists, so both overrides are fine alone. Only
       // the repeated row is refused, at the second entry.
       m.uniform_rows = 4;
       m.literals.resize(1);
       m.uniform_overrides = {UniformOverride{3, 0}, UniformOverride{3, 0}};
     },
     8, "Invalid or duplicate uniform override", -1, 1},

    // Operations (operation = its index).
    {"opcode_range", V, [](Module& m, ModuleLimits&) { m.operations[0].opcode = 31; }, 1,
     "Invalid shader operation or destination", 0, 0},
    {"destination_storage_range", V, [](Module& m, ModuleLimits&) { m.operations[0].dest_storage = 3; }, 1,
     "Invalid shader operation or destination", 0, 0},
    {"fragment_matrix", F, [](Module& m, ModuleLimits&) { m.operations[1].opcode = 20; }, 3,
     "Operation is not admitted by this execution stage", 1, 0},
    {"vertex_fragment_opcode", V, [](Module& m, ModuleLimits&) { m.operations[0].opcode = 22; }, 3,
     "Operation is not admitted by this execution stage", 0, 0},
    {"predicate_range", F, [](Module& m, ModuleLimits&) { m.operations[1].selection_predicate = 2; }, 1,
     "Invalid operation predicate or projection", 1, 0},
    {"projection_range", F, [](Module& m, ModuleLimits&) { m.operations[0].projection = 3; }, 1,
     "Invalid operation predicate or projection", 0, 0},
    {"result_scale_range", F, [](Module& m, ModuleLimits&) { m.operations[1].result_scale = -4; }, 3,
     "Result scaling exceeds bounded power-of-two domain", 1, 0},
    {"predicate_off_selection", F, [](Module& m, ModuleLimits&) { m.operations[1].selection_predicate = 1; }, 3,
     "Unused selection predicate is not canonical", 1, 0},
    {"projection_component_range", F, [](Module& m, ModuleLimits&) { m.operations[0].projection_component = 4; }, 4,
     "Operation projection component exceeds vec4", 0, 0},
    {"projection_component_unused", F,
     [](Module& m, ModuleLimits&) { m.operations[0].projection_component = 2; }, 3,
     "Unused projection component is not canonical", 0, 0},
    {"sample_undeclared_slot", F, [](Module& m, ModuleLimits&) { m.operations[0].sampler_slot = 3; }, 4,
     "Operation sampler logical slot is absent", 0, 0},
    {"project_with_planar_offset", F,
     [](Module& m, ModuleLimits&) {
       // Slot 0 is declared by the fragment module, so the absent-slot rule cannot answer first
       // and the planar offset is left as the fault.
       m.operations[0].opcode = 27;
       m.operations[0].sampler_slot = 0;
       m.operations[0].planar_offset = 1;
     },
     3, "Project operation has unused sampling fields", 0, 0},
    {"project_unprojected_slot", F,
     [](Module& m, ModuleLimits&) {
       // Slot 2 is declared here so that the lookup succeeds. Without this sampler the row would
       // get the code 4 refusal for an absent slot and never reach the rule on project operations.
       m.samplers.push_back(Sampler{2, 1, 0});
       m.operations[0].opcode = 27;
       m.operations[0].sampler_slot = 2;
     },
     3, "Project operation has unused sampling fields", 0, 0},
    {"sampling_fields_on_move", F, [](Module& m, ModuleLimits&) { m.operations[1].sampler_slot = 1; }, 3,
     "Unused sampling fields are not canonical", 1, 0},
    {"sampling_fields_on_selection", F,
     [](Module& m, ModuleLimits&) {
       // Replaces the whole operation with opcode 24 and three operands, because a nonzero
       // predicate on the original move is refused by an earlier rule, as the
       // predicate_off_selection row shows.
       m.operations[1] = op(24, kDestOutput, 0, 0xF,
                            {reg(kOperandTemporary, 0), reg(kOperandTemporary, 0), reg(kOperandTemporary, 0)});
       m.operations[1].selection_predicate = 1;
       // Zero is refused as well, so an unused projection component is not marked by 0. Clearing
       // the field to zero is not the same as leaving it unused.
       m.operations[1].projection_component = 0;
     },
     3, "Unused sampling fields are not canonical", 1, 0},
    {"vertex_result_clamp", V, [](Module& m, ModuleLimits&) { m.operations[0].result_clamp = 1; }, 3,
     "Vertex operation transform is outside the existing contract", 0, 0},
    {"arity_disagrees", V, [](Module& m, ModuleLimits&) { m.operations[0].arity = 2; }, 3,
     "Shader operation arity disagrees", 0, 0},
    {"planar_offset_needs_second_operand", F, [](Module& m, ModuleLimits&) { m.operations[0].planar_offset = 1; },
     3, "Shader operation arity disagrees", 0, 0},
    {"matrix_rows_range", V,
     [](Module& m, ModuleLimits&) {
       // Eight uniform rows are enough for five matrix rows starting at row 0, which keeps the
       // bank check out of the way. The four columns are legal, so the row count of 5 is what
       // breaks the two-to-four range.
       m.uniform_rows = 8;
       m.operations[0] = op(20, kDestOutput, 0, 0xF, {reg(kOperandInput, 0), reg(kOperandUniform, 0)});
       m.operations[0].matrix_rows = 5;
       m.operations[0].matrix_columns = 4;
     },
     3, "Matrix dimensions must be between two and four", 0, 0},
    {"nonmatrix_dimensions", V, [](Module& m, ModuleLimits&) { m.operations[0].matrix_columns = 2; }, 3,
     "Nonmatrix operation has matrix dimensions", 0, 0},
    {"discard_destination", F,
     [](Module& m, ModuleLimits&) {
       // A discard that names a temporary and writes one component. It is placed first, so the
       // expected operation index is 0.
       m.operations.insert(m.operations.begin(), op(28, kDestTemporary, 0, 1, {reg(kOperandInput, 0)}));
     },
     3, "Discard requires canonical empty destination and result transform", 0, 0},
    {"discard_mask_empty", F,
     [](Module& m, ModuleLimits&) {
       // An empty mask alone does not make the destination canonical, as the storage still names a
       // temporary. Code 3 rather than 5 also shows that the discard rule comes before the general
       // check for an empty destination mask.
       m.operations.insert(m.operations.begin(), op(28, kDestTemporary, 0, 0, {reg(kOperandInput, 0)}));
     },
     3, "Discard requires canonical empty destination and result transform", 0, 0},
    {"destination_mask_empty", V, [](Module& m, ModuleLimits&) { m.operations[0].dest_mask = 0; }, 5,
     "Invalid destination component mask", 0, 0},
    {"depth_ratio_to_color", F,
     [](Module& m, ModuleLimits&) {
       // The mask is scalar, but output 0 is the color output, not a depth output. Appended after
       // the module's two operations, it is reported as operation 2.
       m.operations.push_back(op(30, kDestOutput, 0, 1, {reg(kOperandTemporary, 0)}));
     },
     3, "Depth ratio requires scalar depth output and intrinsic unit clamp", 2, 0},
    {"address_conversion_to_temporary", V,
     [](Module& m, ModuleLimits&) {
       // The address register is declared so that the conversion could have had a valid target.
       // What is wrong is only the kind of destination it writes.
       m.address_count = 1;
       m.operations.insert(m.operations.begin(), op(21, kDestTemporary, 0, 1, {reg(kOperandInput, 0)}));
     },
     3, "Address conversion needs a scalar address destination", 0, 0},
    {"move_to_address", V,
     [](Module& m, ModuleLimits&) {
       // The counterpart of the row above: the destination is a declared address register with a
       // scalar mask, but the opcode is a plain move.
       m.address_count = 1;
       m.operations.insert(m.operations.begin(), op(0, kDestAddress, 0, 1, {reg(kOperandInput, 0)}));
     },
     3, "Only explicit conversion writes an address", 0, 0},
    {"destination_temporary_index", V,
     [](Module& m, ModuleLimits&) {
       // The vertex module has one temporary, index 0, so index 1 is the first outside storage.
       m.operations.insert(m.operations.begin(), op(0, kDestTemporary, 1, 0xF, {reg(kOperandInput, 0)}));
     },
     4, "Destination is outside module storage", 0, 0},
    {"destination_output_index", V, [](Module& m, ModuleLimits&) { m.operations[0].dest_index = 1; }, 4,
     "Destination is outside module storage", 0, 0},
    {"destination_undeclared_component", V,
     [](Module& m, ModuleLimits&) {
       // Declares only the first two components, mask 3, of a new output at index 1.
       m.outputs.push_back(Output{3, 0, 3, 0, 0});
       // Writes mask 7 to that output. Component 2 is in 7 but not in 3, so the write is refused
       // although the output index itself is valid.
       m.operations.push_back(op(0, kDestOutput, 1, 7, {reg(kOperandInput, 0)}));
     },
     5, "Destination writes an undeclared output component", 1, 0},

    // Operands (item = operand index).
    {"operand_storage", V, [](Module& m, ModuleLimits&) { m.operations[0].operands[0].storage = 4; }, 1,
     "Invalid operand storage", 0, 0},
    {"unused_operand_storage", V, [](Module& m, ModuleLimits&) { m.operations[0].operands[2].storage = 4; }, 1,
     "Invalid operand storage", 0, 2},
    {"operand_swizzle", V, [](Module& m, ModuleLimits&) { m.operations[0].operands[0].swizzle[3] = 4; }, 4,
     "Operand swizzle exceeds vec4", 0, 0},
    {"fragment_affine_range", F, [](Module& m, ModuleLimits&) { m.operations[1].operands[0].affine_b = 3; }, 3,
     "Operand affine transform exceeds its bounded domain", 1, 0},
    {"vertex_affine", V, [](Module& m, ModuleLimits&) { m.operations[0].operands[0].affine_a = 1; }, 3,
     "Vertex affine operands are outside the existing contract", 0, 0},
    {"indirect_input", V,
     [](Module& m, ModuleLimits&) {
       // Declares and writes address register 0 first, so that neither a missing nor an undefined
       // address can be the reason for the refusal.
       with_address(m);
       // Operation 1 is the original first operation after the insertion. Setting relative to 0
       // selects address register 0 and does not mean "no address"; the operand is still an input,
       // which may not be indirect.
       m.operations[1].operands[0].relative = 0;
     },
     3, "Only uniform reads may be indirect", 1, 0},
    {"indirect_without_address", V,
     [](Module& m, ModuleLimits&) {
       // Uniform row 0 exists, but no address register is declared, so the index fails against
       // storage with code 4.
       m.uniform_rows = 4;
       m.operations[0].operands[0] = reg(kOperandUniform, 0);
       m.operations[0].operands[0].relative = 0;
     },
     4, "Operand address exceeds module storage", 0, 0},
    {"indirect_before_conversion", V,
     [](Module& m, ModuleLimits&) {
       // Unlike the row above, the register exists but no operation writes it. The refusal changes
       // from code 4, outside storage, to code 7, read before definition.
       m.address_count = 1;
       m.uniform_rows = 4;
       m.operations[0].operands[0] = reg(kOperandUniform, 0);
       m.operations[0].operands[0].relative = 0;
     },
     7, "Address read before definition", 0, 0},
    {"temporary_operand_index", V, [](Module& m, ModuleLimits&) { m.operations[0].operands[0] = reg(0, 1); }, 4,
     "Temporary operand exceeds module storage", 0, 0},
    {"temporary_read_before_write", V,
     [](Module& m, ModuleLimits&) {
       // The rows that expect an undefined temporary all clear this field first. Temporary 0 is
       // declared, so the read passes the index check and fails because nothing has written it.
       m.temporaries_defined = 0;
       m.operations[0].operands[0] = reg(kOperandTemporary, 0);
     },
     7, "Temporary component read before definition", 0, 0},
    {"temporary_partly_written", V,
     [](Module& m, ModuleLimits&) {
       // Definition is tracked per component. The inserted move writes mask 7, components 0 to 2,
       // and the original operation, now at index 1, then also reads component 3, which is still
       // undefined.
       m.temporaries_defined = 0;
       m.operations.insert(m.operations.begin(), op(0, kDestTemporary, 0, 7, {reg(kOperandInput, 0)}));
       m.operations[1].operands[0] = reg(kOperandTemporary, 0);
     },
     7, "Temporary component read before definition", 1, 0},
    {"input_operand_absent", V, [](Module& m, ModuleLimits&) { m.operations[0].operands[0].index = 3; }, 4,
     "Operand input slot is absent", 0, 0},
    {"input_component_undeclared", V, [](Module& m, ModuleLimits&) { m.inputs[0].mask = 7; }, 7,
     "Operand input component is undeclared", 0, 0},
    {"uniform_base_row", V,
     [](Module& m, ModuleLimits&) {
       // Rows run from 0 to 3, so base row 4 is the first outside the bank.
       m.uniform_rows = 4;
       m.operations[0].operands[0] = reg(kOperandUniform, 4);
     },
     4, "Uniform operand base/absolute row exceeds bank", 0, 0},
    {"matrix_last_row", V,
     [](Module& m, ModuleLimits&) {
       // The base row 2 is inside the bank of five, but four matrix rows read rows 2, 3, 4 and 5,
       // and row 5 does not exist. The check has to cover the last row read, not just the base.
       // The matrix is the second operand, hence item 1.
       m.uniform_rows = 5;
       m.operations[0] = op(20, kDestOutput, 0, 0xF, {reg(kOperandInput, 0), reg(kOperandUniform, 2)});
       m.operations[0].matrix_rows = 4;
       m.operations[0].matrix_columns = 4;
     },
     4, "Uniform operand base/absolute row exceeds bank", 0, 1},
    {"literal_operand", V, [](Module& m, ModuleLimits&) { m.operations[0].operands[0] = reg(kOperandLiteral, 0); },
     4, "Literal operand exceeds module storage", 0, 0},
    {"unused_operand_not_canonical", V, [](Module& m, ModuleLimits&) { m.operations[0].operands[1].flag = 1; }, 3,
     "Unused operand is not canonical", 0, 1},

    // After the operations.
    {"output_component_undefined", V, [](Module& m, ModuleLimits&) { m.operations[0].dest_mask = 7; }, 7,
     "Exported output component is undefined", -1, 0},

    // The executed-fragment analysis under each sampler's lowest admitted shape.
    {"cube_with_planar_offset", F,
     [](Module& m, ModuleLimits&) {
       // Leaves 2 as the only admitted shape, so the analysis has to treat the image as a cube.
       m.samplers[0].shapes = 2;
       // Supplies the offset coordinates. Slot 1 and semantic index 1 differ from those of the
       // existing input, which avoids both duplicate rules.
       m.inputs.push_back(Input{1, 3, 3, 1, 0, 0, 1});
       m.operations[0].planar_offset = 1;
       // A planar offset needs a second operand. With arity left as it was, the arity rule would
       // refuse the module before the shape is looked at.
       m.operations[0].arity = 2;
       m.operations[0].operands[1] = reg(kOperandInput, 1);
     },
     6, "A planar coordinate offset requires a two-dimensional image", 0, 0},
    {"cube_explicit_projection", F,
     [](Module& m, ModuleLimits&) {
       // Projection 2 and component 3 are each in range and belong together, so the field checks
       // pass. Only the cube shape makes the projection inadmissible.
       m.samplers[0].shapes = 2;
       m.operations[0].projection = 2;
       m.operations[0].projection_component = 3;
     },
     6, "Projected cube coordinates are not admitted", 0, 0},
    {"cube_reads_z_of_coordinates", F,
     [](Module& m, ModuleLimits&) {
       // A cube lookup needs three coordinates, while mask 3 declares only components 0 and 1. The
       // message is not the one the vertex row for an undeclared input component gets, because
       // here the analysis of executed operations finds the fault.
       m.samplers[0].shapes = 2;
       m.inputs[0].mask = 3;
     },
     7, "Executed fragment input component is undeclared", 0, 0},
    {"fragment_temporary_read_before_write", F,
     [](Module& m, ModuleLimits&) {
       // The same fault as the vertex row temporary_read_before_write, but the fragment analysis
       // reports it with a message of its own.
       m.temporaries_defined = 0;
       m.operations[0].operands[0] = reg(kOperandTemporary, 0);
     },
     7, "Executed fragment temporary component read before definition", 0, 0},
};

// Holds nothing itself. GoogleTest creates a new instance for each row, so a bend cannot leak into
// the next test.
class ModuleRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ModuleRules, RefusesWithCodeMessageOperationAndItem) {
  const RuleCase& rule = GetParam();
  // Any stage other than V selects the fragment module, so a mistyped stage in a row would not be
  // noticed here.
  Module m = rule.stage == V ? vertex_module() : fragment_module();
  // Taken before the bend, so a bend that enlarges the module does not raise its own limits.
  ModuleLimits limits = limits_for(m);
  {
    // The unbent module must pass, or the case proves nothing.
    const ShaderModuleBuild base = build_shader_module(m, limits);
    // An ASSERT leaves the test at once, so a broken starting module is shown with its own message
    // instead of as a confusing mismatch with the row.
    ASSERT_EQ(base.diagnostic.code, 0) << base.diagnostic.message;
  }
  rule.bend(m, limits);
  const ShaderModuleBuild build = build_shader_module(m, limits);
  // These checks are EXPECT, so one run shows every field that differs. That helps when a
  // reordered rule changes code, message and position together.
  EXPECT_EQ(build.diagnostic.code, rule.code);
  // Compares the text, not the pointers, so any change of wording in a diagnostic must be repeated
  // in the table.
  EXPECT_STREQ(build.diagnostic.message, rule.message);
  EXPECT_EQ(build.diagnostic.operation, rule.operation);
  EXPECT_EQ(build.diagnostic.item, rule.item);
  // A refusal must hand back no module at all, not a partly built one beside the diagnostic.
  EXPECT_EQ(build.module, nullptr);
}

// Creates one test per row, so a new row runs without further registration. The lambda turns the
// row's name into the test suffix in place of GoogleTest's default index.
INSTANTIATE_TEST_SUITE_P(AllRules, ModuleRules, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorla::ir::shader
