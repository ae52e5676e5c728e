// Built modules: limits per stage, canonical order and hash, owned bytes,
// executed-fragment liveness, sampler specialisation and equality.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cstdlib>
#include <new>
#include <vector>

#include "runtime/ir/shader/module.h"
#include "tests/ir/shader/module_builders.h"

// Counts allocations and can make them fail, to show that validation
// allocates nothing and that an allocation failure becomes a code. The
// replacements pair malloc with free, which GCC cannot see through inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
// Atomics with constant initial values are ready before any dynamic initialiser runs, so
// allocations made before main are counted correctly too.
std::atomic<uint64_t> g_allocations{0};
std::atomic<bool> g_fail_allocations{false};
}  // namespace

// Replaces the allocator for the whole test program, so GoogleTest's own allocations are counted
// and can fail as well. Tests must therefore keep the measured stretch free of assertions. The
// count goes up before the failure check, so refused attempts are included.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1);
  if (g_fail_allocations.load()) throw std::bad_alloc();
  // malloc may return null for zero bytes, but operator new must return a usable pointer, so an
  // empty request asks for one byte.
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
// The sized form is replaced too, so that whichever form the compiler picks, the block goes back
// to the malloc it came from.
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace vorla::ir::shader {
namespace {

using testing::fragment_module;
using testing::limits_for;
using testing::op;
using testing::reg;
using testing::sample;
using testing::vertex_module;

// Bit 0 is x and bit 3 is w, so a read of z alone shows up as 0x4.
constexpr uint8_t kXyzw = 0xF;

// A vertex module of `count` operations, each writing the position.
Module vertex_with_operations(size_t count) {
  Module m = vertex_module();
  m.operations.assign(count, m.operations[0]);
  return m;
}

// Each stage is tried at its exact limit and one operation above it. The operations are copies of
// valid ones, so only the count can cause the refusal with code 9.
TEST(ModuleLimitsTest, OperationCountIsBoundedPerStage) {
  const ModuleLimits vertex_limits{kMaxVertexOperations, kMaxOwnedBytes};
  EXPECT_EQ(build_shader_module(vertex_with_operations(4096), vertex_limits).diagnostic.code, 0);
  const ShaderModuleBuild over = build_shader_module(vertex_with_operations(4097), vertex_limits);
  EXPECT_EQ(over.diagnostic.code, 9);
  EXPECT_EQ(over.module, nullptr);

  Module fragment = fragment_module();
  // One sample followed by 8255 copies of the move makes 8256 operations. The push_back below adds
  // the one that is too many.
  fragment.operations.resize(8256, fragment.operations[1]);
  const ModuleLimits fragment_limits{kMaxFragmentOperations, kMaxOwnedBytes};
  const ShaderModuleBuild built = build_shader_module(fragment, fragment_limits);
  ASSERT_EQ(built.diagnostic.code, 0) << built.diagnostic.message;
  EXPECT_EQ(built.module->summary.operation_count, 8256u);
  fragment.operations.push_back(fragment.operations[1]);
  EXPECT_EQ(build_shader_module(fragment, fragment_limits).diagnostic.code, 9);
}

TEST(ModuleLimitsTest, OwnedByteLimitIsInclusive) {
  const Module m = vertex_module();
  // A fixed 208 bytes for the module, then 8 for its input, 5 for its output and 60 for its
  // operation: 281 in all. A limit of 281 is accepted and 280 is refused with code 10.
  const uint64_t accounted = 208 + 8 + 5 + 60;
  EXPECT_EQ(module_owned_bytes(m, CountBy::Size), accounted);
  const ShaderModuleBuild exact = build_shader_module(m, ModuleLimits{4096, accounted});
  ASSERT_EQ(exact.diagnostic.code, 0);
  EXPECT_EQ(exact.module->owned_bytes, accounted);
  EXPECT_EQ(build_shader_module(m, ModuleLimits{4096, accounted - 1}).diagnostic.code, 10);
}

TEST(ModuleAcceptance, OutputWithValuePolicyNeedsNoWrite) {
  Module m = vertex_module();
  m.operations.clear();
  // A value policy of 1 defines the output without a write. The summary keeps the two apart: all
  // four components are defined, none is written, and writes_position follows the writes.
  m.outputs[0].value_policy = 1;
  const ShaderModuleBuild built = build_shader_module(m, limits_for(m));
  ASSERT_EQ(built.diagnostic.code, 0) << built.diagnostic.message;
  EXPECT_STREQ(built.diagnostic.message, "");
  EXPECT_EQ(built.module->summary.output_defined[0], kXyzw);
  EXPECT_EQ(built.module->summary.output_writes[0], 0);
  EXPECT_EQ(built.module->summary.writes_position, 0);

  m.outputs[0].value_policy = 0;
  const ShaderModuleBuild refused = build_shader_module(m, limits_for(m));
  EXPECT_EQ(refused.diagnostic.code, 7);
  EXPECT_STREQ(refused.diagnostic.message, "Exported output component is undefined");
}

TEST(ModuleAcceptance, WidestAddressBoundsAndTemporaryPolicy) {
  Module m = vertex_module();
  m.address_min = -65536;
  m.address_max = 65536;
  // Position now reads a temporary that no operation has written. This passes while
  // temporaries_defined keeps its default and is refused once it is 0.
  m.operations[0].operands[0] = reg(kOperandTemporary, 0);
  EXPECT_EQ(build_shader_module(m, limits_for(m)).diagnostic.code, 0);
  m.temporaries_defined = 0;
  EXPECT_EQ(build_shader_module(m, limits_for(m)).diagnostic.code, 7);
}

// Inputs are addressed by slot and outputs by position in the array. The second input is therefore
// read as index 3, while role 4, the third output declared, is written as index 2.
TEST(ModuleSummaryTest, VertexSummaryNamesReadsWritesAndIndirection) {
  Module m = vertex_module();
  m.address_count = 1;
  m.uniform_rows = 8;
  m.inputs.push_back(Input{3, 0xF, 0, 0, 0, 0, 1});
  m.outputs.push_back(Output{5, 0, 1, 2, 0});  // defined by its value policy
  m.outputs.push_back(Output{4, 0, 1, 0, 0});
  m.operations = {
      op(21, kDestAddress, 0, 1, {reg(kOperandInput, 3, {2, 2, 2, 2})}),
      op(0, kDestOutput, 0, kXyzw, {reg(kOperandInput, 0)}),
      op(1, kDestOutput, 2, 1, {reg(kOperandUniform, 1), reg(kOperandInput, 0, {1, 1, 1, 1})}),
  };
  // Turns the uniform read of the last operation into a relative one, which is what uses_relative
  // reports. The first operation has already written address 0.
  m.operations[2].operands[0].relative = 0;
  const ShaderModuleBuild built = build_shader_module(m, limits_for(m));
  ASSERT_EQ(built.diagnostic.code, 0) << built.diagnostic.message;
  const ModuleSummary& s = built.module->summary;
  EXPECT_EQ(s.input_reads[0], kXyzw);  // the move reads all, the add only y
  EXPECT_EQ(s.input_reads[3], 0x4);        // the conversion reads x through swizzle z
  EXPECT_EQ(s.output_writes[0], kXyzw);
  EXPECT_EQ(s.output_writes[1], 0);
  EXPECT_EQ(s.output_defined[1], 1);
  EXPECT_EQ(s.output_writes[2], 1);
  EXPECT_EQ(s.uses_relative, 1);
  EXPECT_EQ(s.writes_position, 1);
  EXPECT_EQ(s.writes_role4, 1);
  // The role 5 output is defined by its policy alone, so it does not count as written.
  EXPECT_EQ(s.writes_role5, 0);
  EXPECT_EQ(s.operation_count, 3u);
}

TEST(BuiltModule, ArraysAreExactSortedAndHashed) {
  Module m = fragment_module();
  // Inputs, samplers and overrides are all declared in descending order, so the checks below fail
  // if the build leaves them unsorted.
  m.inputs = {Input{7, kXyzw, 3, 1, 0, 0, 1}, Input{0, kXyzw, 3, 0, 0, 0, 1}};
  m.samplers = {Sampler{5, 1, 1}, Sampler{0, 1, 0}};
  m.literals = {Literal{1, 2, 3, 4}, Literal{5, 6, 7, 8}};
  m.uniform_rows = 10;
  m.uniform_overrides = {UniformOverride{9, 1}, UniformOverride{2, 0}};
  m.inputs.reserve(64);  // spare capacity in the description must not be copied
  const ShaderModuleBuild built = build_shader_module(m, limits_for(m));
  ASSERT_EQ(built.diagnostic.code, 0) << built.diagnostic.message;
  const Module& module = *built.module;
  // Released with the last reference through the plain deleter.
  EXPECT_NE(std::get_deleter<std::default_delete<Module>>(built.module), nullptr);

  EXPECT_EQ(module.inputs[0].slot, 0);
  EXPECT_EQ(module.inputs[1].slot, 7);
  EXPECT_EQ(module.samplers[0].slot, 0);
  EXPECT_EQ(module.uniform_overrides[0].row, 2);
  EXPECT_EQ(module.inputs.capacity(), module.inputs.size());
  EXPECT_EQ(module.operations.capacity(), module.operations.size());
  EXPECT_EQ(module.literals.capacity(), module.literals.size());
  // Adds up to 395: 208 fixed, 16 for inputs, 5 for the output, 32 for literals, 8 for overrides,
  // 6 for samplers and 120 for operations.
  EXPECT_EQ(module.owned_bytes, 208u + 2 * 8 + 1 * 5 + 2 * 16 + 2 * 4 + 2 * 3 + 2 * 60);
  EXPECT_EQ(module.owned_bytes, module_owned_bytes(module, CountBy::Capacity));
  EXPECT_EQ(module.hash, hash_shader_module(module));
  EXPECT_EQ(module.hash.version, 3u);
  // Both masks hold one bit per sampler slot. Slot 5 is flagged by the last field of its
  // declaration but never sampled, and slot 0 is the reverse.
  EXPECT_EQ(module.summary.flagged_slots, 1u << 5);
  EXPECT_EQ(module.summary.sampled_slots, 1u);
  EXPECT_TRUE(equal_shader_modules(module, module));
}

// The byte stream the hash covers, written out independently for a module
// without literals, overrides or samplers.
std::vector<uint8_t> hash_stream_of_vertex(const Module& m) {
  std::vector<uint8_t> bytes;
  auto u8 = [&](uint8_t v) { bytes.push_back(v); };
  auto u16 = [&](uint16_t v) { u8(v & 0xFF), u8(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  u32(3), u8(m.stage), u16(m.temporary_count), u16(m.uniform_rows), u16(m.address_count);
  u8(m.temporaries_defined);
  for (uint8_t b : m.fragment_finish) u8(b);
  for (uint8_t b : m.numeric_flags) u8(b);
  u32(static_cast<uint32_t>(m.address_min)), u32(static_cast<uint32_t>(m.address_max));
  for (uint8_t b : m.numeric_modes) u8(b);
  u32(static_cast<uint32_t>(m.inputs.size()));
  for (const Input& i : m.inputs) u16(i.slot), u8(i.mask), u8(i.semantic), u8(i.semantic_index), u8(i.flag_a),
      u8(i.flag_b), u8(i.present ? 1 : 0);
  u32(static_cast<uint32_t>(m.outputs.size()));
  for (const Output& o : m.outputs) u8(o.role), u8(o.role_index), u8(o.mask), u8(o.value_policy), u8(o.mode);
  // Three zero counts for the absent literals, overrides and samplers. A module that has any of
  // them would need their contents here too.
  u32(0), u32(0), u32(0);
  u32(static_cast<uint32_t>(m.operations.size()));
  for (const Operation& o : m.operations) {
    u8(o.opcode), u8(o.dest_storage), u16(o.dest_index), u8(o.dest_mask), u8(o.arity), u8(o.matrix_rows);
    u8(o.matrix_columns), u8(static_cast<uint8_t>(o.result_scale)), u8(o.result_clamp ? 1 : 0);
    u8(o.selection_predicate), u8(o.sampler_slot), u8(o.projection), u8(o.projection_component);
    u8(o.planar_offset ? 1 : 0);
    // Every operand position is fed, including those beyond the arity, so unused operands also
    // affect the hash.
    for (const Operand& p : o.operands) {
      u8(p.storage), u16(p.index);
      for (uint8_t s : p.swizzle) u8(s);
      u8(p.flag ? 1 : 0), u16(p.relative), u8(static_cast<uint8_t>(p.affine_a)), u8(static_cast<uint8_t>(p.affine_b));
    }
  }
  return bytes;
}

TEST(ModuleHashTest, LanesFollowTheFixedByteOrder) {
  Module m = vertex_module();
  m.inputs[0].present = 5;  // booleans are fed as 0 or 1
  // A negative bound checks the signed conversion: -3 enters the stream as FD FF FF FF.
  m.address_min = -3;
  const std::vector<uint8_t> stream = hash_stream_of_vertex(m);
  // Two FNV-1a style lanes run over the same bytes. The first uses the standard 64-bit offset
  // basis and prime; the second starts from that basis with its halves swapped and has its own
  // multiplier. The products wrap modulo 2^64, as unsigned arithmetic does.
  uint64_t a = 0xCBF29CE484222325ull, b = 0x84222325CBF29CE4ull;
  for (uint8_t byte : stream) {
    a = (a ^ byte) * 0x00000100000001B3ull;
    b = (b ^ byte) * 0x9E3779B185EBCA87ull;
  }
  const ModuleHash hash = hash_shader_module(m);
  EXPECT_EQ(hash.version, 3u);
  EXPECT_EQ(hash.byte_count, stream.size());
  EXPECT_EQ(hash.lane_a, a);
  EXPECT_EQ(hash.lane_b, b);
}

TEST(ModuleHashTest, DeclarationOrderDoesNotChangeTheBuiltHash) {
  Module sorted = fragment_module();
  sorted.inputs = {Input{0, kXyzw, 3, 0, 0, 0, 1}, Input{4, 1, 6, 0, 0, 0, 1}};
  sorted.samplers = {Sampler{0, 1, 0}, Sampler{3, 2, 1}};
  sorted.literals = {Literal{1, 0, 0, 0}, Literal{2, 0, 0, 0}};
  sorted.uniform_rows = 4;
  sorted.uniform_overrides = {UniformOverride{1, 1}, UniformOverride{3, 0}};
  Module reversed = sorted;
  std::swap(reversed.inputs[0], reversed.inputs[1]);
  std::swap(reversed.samplers[0], reversed.samplers[1]);
  std::swap(reversed.uniform_overrides[0], reversed.uniform_overrides[1]);
  // The hash function itself follows the declared order. Only the sorting done by the build makes
  // the two hashes agree, so hashes of unbuilt descriptions must not be used to compare them.
  EXPECT_NE(hash_shader_module(sorted), hash_shader_module(reversed));

  const ShaderModuleBuild a = build_shader_module(sorted, limits_for(sorted));
  const ShaderModuleBuild b = build_shader_module(reversed, limits_for(reversed));
  ASSERT_EQ(a.diagnostic.code, 0) << a.diagnostic.message;
  ASSERT_EQ(b.diagnostic.code, 0) << b.diagnostic.message;
  EXPECT_EQ(a.module->hash, b.module->hash);
  EXPECT_TRUE(equal_shader_modules(*a.module, *b.module));

  // Operation order does matter.
  Module other = sorted;
  // Goes between the sample and the move, so temporary 0 is already written when it is copied onto
  // itself. The color stays the same, yet both lanes must change.
  other.operations.insert(other.operations.begin() + 1, op(0, kDestTemporary, 0, 1, {reg(kOperandTemporary, 0)}));
  const ShaderModuleBuild c = build_shader_module(other, limits_for(other));
  ASSERT_EQ(c.diagnostic.code, 0) << c.diagnostic.message;
  EXPECT_NE(a.module->hash.lane_a, c.module->hash.lane_a);
  EXPECT_NE(a.module->hash.lane_b, c.module->hash.lane_b);
}

TEST(ModuleEquality, ComparesDescriptionsBitForBit) {
  Module a = vertex_module();
  a.literals = {Literal{0x00000000u, 0, 0, 0}};
  Module b = a;
  EXPECT_TRUE(equal_shader_modules(a, b));
  // As floats the two zeros would compare equal; as stored words they differ, and the words are
  // what counts.
  b.literals[0][0] = 0x80000000u;  // -0.0f
  EXPECT_FALSE(equal_shader_modules(a, b));

  // The summary, hash and owned bytes are derived from the description, so changing them must not
  // affect equality.
  Module c = a;
  c.summary.operation_count = 99;
  c.hash.lane_a = 1;
  c.owned_bytes = 12;
  EXPECT_TRUE(equal_shader_modules(a, c));

  Module d = a;
  d.inputs[0].present = 2;  // hashes like 1 but is another description
  // Equal hashes do not prove equal modules: any non-zero present is hashed as 1, while equality
  // compares the stored value.
  EXPECT_EQ(hash_shader_module(a), hash_shader_module(d));
  EXPECT_FALSE(equal_shader_modules(a, d));

  Module e = a;
  e.operations.push_back(e.operations[0]);
  EXPECT_FALSE(equal_shader_modules(a, e));
}

// color = sample(t0 from input 0); a dead temporary write reads input 1.y.
Module fragment_with_dead_read() {
  Module m = fragment_module();
  m.temporary_count = 2;
  // Only x and y are declared (mask 0x3), which lets a later test read z as an undeclared
  // component.
  m.inputs.push_back(Input{1, 0x3, 3, 1, 0, 0, 1});
  m.operations.insert(m.operations.begin(),
                      op(0, kDestTemporary, 1, 1, {reg(kOperandInput, 1, {1, 1, 1, 1})}));
  return m;
}

TEST(ExecutedFragment, DeadReadsDoNotReachInputReads) {
  const Module m = fragment_with_dead_read();
  const ShaderModuleBuild built = build_shader_module(m, limits_for(m));
  ASSERT_EQ(built.diagnostic.code, 0) << built.diagnostic.message;
  EXPECT_EQ(built.module->summary.input_reads[0], 0x3);  // a two-dimensional sample reads x and y
  EXPECT_EQ(built.module->summary.input_reads[1], 0);

  // Once the temporary feeds the color, its read is live.
  Module live = m;
  // Only x of temporary 1 was written, so the swizzle repeats x for all four components. That
  // makes the earlier read of input 1.y live, hence 0x2.
  live.operations.back() = op(1, kDestOutput, 0, kXyzw,
                              {reg(kOperandTemporary, 0), reg(kOperandTemporary, 1, {0, 0, 0, 0})});
  const ShaderModuleBuild live_built = build_shader_module(live, limits_for(live));
  ASSERT_EQ(live_built.diagnostic.code, 0) << live_built.diagnostic.message;
  EXPECT_EQ(live_built.module->summary.input_reads[1], 0x2);
}

// Liveness decides what the summary reports, not what is checked: a read whose result is never
// used must still name a declared component.
TEST(ExecutedFragment, DeadReadOfUndeclaredComponentIsStillRefused) {
  Module m = fragment_with_dead_read();
  m.operations[0].operands[0].swizzle = {2, 2, 2, 2};  // z is not declared on input 1
  const ShaderModuleBuild built = build_shader_module(m, limits_for(m));
  EXPECT_EQ(built.diagnostic.code, 7);
  EXPECT_STREQ(built.diagnostic.message, "Executed fragment input component is undeclared");
  EXPECT_EQ(built.diagnostic.operation, 0);
}

TEST(ExecutedFragment, DiscardAndSampleStayLiveWithoutLiveWrites) {
  Module m = fragment_module();
  m.temporary_count = 2;
  m.inputs.push_back(Input{2, kXyzw, 3, 2, 0, 0, 1});
  m.samplers.push_back(Sampler{1, 1, 0});
  // A sample whose result nobody uses, and a discard on input 2.
  m.operations.insert(m.operations.begin(), sample(1, 1, reg(kOperandInput, 2, {3, 2, 1, 0})));
  Operation discard = op(28, kDestTemporary, 0, 0xF, {reg(kOperandInput, 0, {3, 3, 3, 3})});
  // Both inserts go to the front, so the final order is discard, unused sample, color sample,
  // move.
  m.operations.insert(m.operations.begin(), discard);
  const ShaderModuleBuild built = build_shader_module(m, limits_for(m));
  ASSERT_EQ(built.diagnostic.code, 0) << built.diagnostic.message;
  const ModuleSummary& s = built.module->summary;
  EXPECT_EQ(s.has_discard, 1);
  EXPECT_EQ(s.sampled_slots, 0x3);
  // The sample needs its first two coordinates, which the swizzle takes from w and z, giving 0xC.
  EXPECT_EQ(s.input_reads[2], 0x8 | 0x4);  // x, y through swizzle w, z
  EXPECT_EQ(s.input_reads[0], 0x8 | 0x3);  // discard's w plus the color sample's x, y
}

TEST(ExecutedFragment, CubeSamplerReadsThreeCoordinates) {
  Module m = fragment_module();
  // Bit n of shapes admits compile shape n, so 2 allows only the cube shape, which needs x, y and
  // z.
  m.samplers[0].shapes = 2;
  const ShaderModuleBuild built = build_shader_module(m, limits_for(m));
  ASSERT_EQ(built.diagnostic.code, 0) << built.diagnostic.message;
  EXPECT_EQ(built.module->summary.input_reads[0], 0x7);
}

TEST(SamplerSpecializationTest, SignatureShapesAndProjectionChangeReads) {
  Module m = fragment_module();
  // Admits shapes 0, 1 and 2, so the refusal at the end comes from combining a cube with
  // projection and not from the shape alone.
  m.samplers[0].shapes = 0x7;
  m.operations[0].projection = 1;
  const ShaderModuleBuild built = build_shader_module(m, limits_for(m));
  ASSERT_EQ(built.diagnostic.code, 0) << built.diagnostic.message;
  // The build does not count the projection component; only a signature that turns projection on
  // adds it.
  EXPECT_EQ(built.module->summary.input_reads[0], 0x3);

  SampleSignature projected;
  // Shape 0, projected, with component 3 as the divisor: 0x3 for x and y plus 0x8 for w gives 0xB.
  projected.entries[0] = SampleEntry{0, 1, 3};
  const SamplerSpecialization a = specialize_fragment_samplers(*built.module, projected);
  ASSERT_EQ(a.diagnostic.code, 0) << a.diagnostic.message;
  EXPECT_EQ(a.summary.input_reads[0], 0xB);  // x, y and the projection's w
  EXPECT_EQ(a.signature, projected);
  EXPECT_EQ(a.summary.output_writes, built.module->summary.output_writes);

  SampleSignature comparison;
  comparison.entries[0] = SampleEntry{2, 0, 3};
  const SamplerSpecialization b = specialize_fragment_samplers(*built.module, comparison);
  ASSERT_EQ(b.diagnostic.code, 0) << b.diagnostic.message;
  EXPECT_EQ(b.summary.input_reads[0], 0x7);

  SampleSignature projected_cube;
  projected_cube.entries[0] = SampleEntry{1, 1, 3};
  const SamplerSpecialization c = specialize_fragment_samplers(*built.module, projected_cube);
  EXPECT_EQ(c.diagnostic.code, 6);
  EXPECT_STREQ(c.diagnostic.message, "Projected cube coordinates are not admitted");
  EXPECT_EQ(c.summary, ModuleSummary{});
  EXPECT_EQ(c.signature, SampleSignature{});
}

// One signature entry to change and the refusal expected for it. The operation is -1 when the
// entry is bad by itself, and item is the sampler slot.
struct SignatureCase {
  const char* name;
  uint8_t entry;
  SampleEntry value;
  uint8_t code;
  const char* message;
  int32_t operation;
  uint32_t item;
};

// The range cases use slots 5 and 7, which the module does not declare, so entries are checked
// even when no operation samples them.
const SignatureCase kSignatureCases[] = {
    {"shape_range", 5, SampleEntry{3, 0, 3}, 1, "Invalid sampler compile shape", -1, 5},
    {"component_range", 7, SampleEntry{0, 1, 4}, 4, "Sampler projection component exceeds vec4", -1, 7},
    {"shape_not_declared", 0, SampleEntry{1, 0, 3}, 6, "Sampler dimensionality is not admitted by this operation", 1,
     0},
};

class SignatureRules : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureRules, RefuseWithCodeAndItem) {
  const SignatureCase& c = GetParam();
  Module m = fragment_module();
  m.inputs.push_back(Input{1, 3, 3, 1, 0, 0, 1});
  // Moves the sample from index 0 to 1, so the expected operation index cannot be matched by a
  // zero default.
  m.operations.insert(m.operations.begin(), op(0, kDestTemporary, 0, 1, {reg(kOperandInput, 1)}));
  const ShaderModuleBuild built = build_shader_module(m, limits_for(m));
  ASSERT_EQ(built.diagnostic.code, 0) << built.diagnostic.message;
  SampleSignature signature;
  signature.entries[c.entry] = c.value;
  const SamplerSpecialization result = specialize_fragment_samplers(*built.module, signature);
  EXPECT_EQ(result.diagnostic.code, c.code);
  EXPECT_STREQ(result.diagnostic.message, c.message);
  EXPECT_EQ(result.diagnostic.operation, c.operation);
  EXPECT_EQ(result.diagnostic.item, c.item);
  EXPECT_EQ(result.signature, SampleSignature{});
}

// The case name becomes part of the test name, so it must be unique and contain only characters
// allowed there.
INSTANTIATE_TEST_SUITE_P(Signatures, SignatureRules, ::testing::ValuesIn(kSignatureCases),
                         [](const ::testing::TestParamInfo<SignatureCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(SamplerSpecializationTest, VertexModuleHasNoSpecialization) {
  const Module m = vertex_module();
  const ShaderModuleBuild built = build_shader_module(m, limits_for(m));
  ASSERT_EQ(built.diagnostic.code, 0);
  SampleSignature signature;
  // The entry is not the default, so the zero signature expected below shows that a refusal does
  // not echo its input.
  signature.entries[2] = SampleEntry{1, 0, 3};
  const SamplerSpecialization result = specialize_fragment_samplers(*built.module, signature);
  EXPECT_EQ(result.diagnostic.code, 6);
  EXPECT_STREQ(result.diagnostic.message, "Only a fragment module has sampler specialization");
  EXPECT_EQ(result.signature, SampleSignature{});
  EXPECT_EQ(result.summary, ModuleSummary{});
}

TEST(OpcodeTable, ReadComponentsFollowTheWrittenOnes) {
  // Given the destination components that are written, reads is the mask of components the operand
  // must supply, before its swizzle is applied.
  struct Row {
    uint8_t opcode;
    unsigned operand;
    uint8_t written;
    uint8_t reads;
  };
  // In the first row, writing x and z needs x and z. Opcode 9 needs three components for one
  // written and none for none, while opcode 28 reads three even with nothing written.
  const Row rows[] = {
      {0, 0, 0x5, 0x5},  {9, 1, 0x1, 0x7},  {9, 0, 0x0, 0x0},  {10, 0, 0x2, 0xF}, {11, 0, 0x4, 0x1},
      {16, 0, 0x4, 0xB}, {16, 0, 0x2, 0x1}, {16, 0, 0x9, 0x0}, {17, 0, 0xF, 0x6}, {17, 1, 0xF, 0xA},
      {22, 1, 0x8, 0x3}, {25, 0, 0xF, 0x3}, {25, 1, 0x4, 0x0}, {25, 1, 0x2, 0x3}, {25, 2, 0x1, 0x5},
      {25, 2, 0x2, 0xA}, {28, 0, 0x0, 0x7}, {30, 0, 0x1, 0x3}, {27, 0, 0xC, 0x0}, {27, 0, 0x1, 0x3},
  };
  for (const Row& row : rows) {
    Operation operation;
    operation.opcode = row.opcode;
    EXPECT_EQ(operand_components(operation, row.operand, row.written), row.reads)
        << "opcode " << int(row.opcode) << " operand " << row.operand;
  }
  Operation matrix;
  matrix.opcode = 20;
  matrix.matrix_columns = 3;
  // Three columns mean the first three components, so the mask is 0x7 although only x is written.
  EXPECT_EQ(operand_components(matrix, 1, 0x1), 0x7);
  Operand operand = reg(kOperandInput, 0, {3, 3, 0, 1});
  // x and y both come from w, so two components collapse into the single bit 0x8. The other half,
  // 0xC, maps to x and y and gives 0x3.
  EXPECT_EQ(operand_read_mask(operand, 0x3), 0x8);
  EXPECT_EQ(operand_read_mask(operand, 0xC), 0x3);
}

TEST(ModuleAllocation, ValidationAllocatesNothing) {
  Module m = fragment_with_dead_read();
  const ModuleLimits limits = limits_for(m);
  ModuleSummary summary{};
  // The module and its limits are built before the counter is read, and the counter is compared
  // right after the call, so only the validation is measured.
  const uint64_t before = g_allocations.load();
  const ModuleDiagnostic d = validate_shader_module(m, limits, summary);
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_EQ(d.code, 0) << d.message;
}

TEST(ModuleAllocation, AllocationFailureIsCodeEleven) {
  const Module m = vertex_module();
  const ModuleLimits limits = limits_for(m);
  // Only the build may run while allocations fail. Assertions can allocate, so the flag is cleared
  // before the first of them.
  g_fail_allocations.store(true);
  const ShaderModuleBuild built = build_shader_module(m, limits);
  g_fail_allocations.store(false);
  EXPECT_EQ(built.diagnostic.code, 11);
  EXPECT_STREQ(built.diagnostic.message, "Shader module allocation failed");
  EXPECT_EQ(built.module, nullptr);
}

}  // namespace
}  // namespace vorla::ir::shader
