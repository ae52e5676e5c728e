// Arbitrary module descriptions through build_shader_module: no crash, leak
// or undefined behaviour, and every accepted module keeps its invariants.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/ir/shader/module.h"

namespace {

using namespace vorla::ir::shader;

// Turns the fuzzer's bytes into field values. Once the input runs out, every read gives 0, so even
// an empty input yields a complete description. The bytes are borrowed and must outlive the
// reader.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return offset_ < size_ ? data_[offset_++] : 0; }
  uint16_t u16() {
    // The low byte is read in its own statement because the operands of | have no fixed evaluation
    // order. Bytes 0x34, 0x12 give 0x1234.
    const uint8_t low = u8();
    return static_cast<uint16_t>(low | (u8() << 8));
  }
  uint32_t u32() {
    const uint16_t low = u16();
    return low | (uint32_t{u16()} << 16);
  }
  // Small values dominate so that the fuzzer reaches the deeper rules; a
  // high bit opens the whole range.
  uint16_t small16() {
    // For example, 0x45 has no high bit and gives 0x05, while 0x85 is dropped and the next two
    // bytes form the value.
    const uint8_t b = u8();
    return (b & 0x80) ? u16() : static_cast<uint16_t>(b & 0x3F);
  }
  // The bound is inclusive: count(18) gives 0 to 18.
  size_t count(size_t largest) { return u8() % (largest + 1); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

Operand read_operand(Reader& r) {
  Operand o;
  if ((r.u8() & 3) == 0) return o;  // often the canonical unused operand
  o.storage = r.u8() % 5;
  o.index = r.small16();
  // The remainder can be 4, one past the last component index, so bad swizzles are tried as well.
  for (uint8_t& s : o.swizzle) s = r.u8() % 5;
  o.flag = r.u8() % 3;
  o.relative = (r.u8() & 1) ? kDirectRead : r.small16();
  o.affine_a = static_cast<int8_t>(r.u8() % 9) - 4;
  o.affine_b = static_cast<int8_t>(r.u8() % 7) - 3;
  return o;
}

// The ranges run slightly past useful values: a mask modulo 17 can be 16, which lies outside the
// four component bits. The arity is read independently of the operands, so the two may disagree.
Operation read_operation(Reader& r) {
  Operation op;
  op.opcode = r.u8() % 33;
  op.dest_storage = r.u8() % 4;
  op.dest_index = r.small16();
  op.dest_mask = r.u8() % 17;
  for (Operand& operand : op.operands) operand = read_operand(r);
  op.arity = r.u8() % 4;
  op.matrix_rows = r.u8() % 6;
  op.matrix_columns = r.u8() % 6;
  op.result_scale = static_cast<int8_t>(r.u8() % 9) - 4;
  op.result_clamp = r.u8() % 3;
  op.selection_predicate = r.u8() % 3;
  op.sampler_slot = r.u8() % 10;
  op.projection = r.u8() % 4;
  op.projection_component = r.u8() % 5;
  op.planar_offset = r.u8() % 3;
  return op;
}

// Fills the limits as well, and does so last, because the usual operation limit depends on the
// stage read first.
Module read_module(Reader& r, ModuleLimits& limits) {
  Module m;
  m.stage = r.u8() % 3;
  m.temporary_count = r.small16();
  m.uniform_rows = r.small16();
  m.address_count = r.u8() % 3;
  m.temporaries_defined = r.u8() % 3;
  for (uint8_t& f : m.numeric_flags) f = r.u8() % 3;
  // Half of the byte values pick the widest accepted bound, since an arbitrary 32-bit number would
  // rarely fall in range and would hide the later rules.
  m.address_min = (r.u8() & 1) ? -65536 : static_cast<int32_t>(r.u32());
  m.address_max = (r.u8() & 1) ? 65536 : static_cast<int32_t>(r.u32());
  for (uint8_t& mode : m.numeric_modes) mode = r.u8() % 4;
  for (uint8_t& f : m.fragment_finish) f = r.u8() % 3;
  m.inputs.resize(r.count(18));
  // Braced initialisers are evaluated left to right, so the same input always gives the same
  // fields.
  for (Input& i : m.inputs) i = Input{r.small16(), r.u8(), static_cast<uint8_t>(r.u8() % 8),
                                      static_cast<uint8_t>(r.u8() % 10), static_cast<uint8_t>(r.u8() % 3),
                                      static_cast<uint8_t>(r.u8() % 3), r.u8()};
  m.outputs.resize(r.count(18));
  for (Output& o : m.outputs) o = Output{static_cast<uint8_t>(r.u8() % 8), static_cast<uint8_t>(r.u8() % 10),
                                         static_cast<uint8_t>(r.u8() % 17), static_cast<uint8_t>(r.u8() % 4),
                                         static_cast<uint8_t>(r.u8() % 4)};
  m.literals.resize(r.count(8));
  for (Literal& l : m.literals) l = Literal{r.u32(), r.u32(), r.u32(), r.u32()};
  m.uniform_overrides.resize(r.count(8));
  for (UniformOverride& o : m.uniform_overrides) o = UniformOverride{r.small16(), r.small16()};
  m.samplers.resize(r.count(10));
  for (Sampler& s : m.samplers) s = Sampler{static_cast<uint8_t>(r.u8() % 10), r.u8(), r.u8()};
  m.operations.resize(r.count(64));
  for (Operation& op : m.operations) op = read_operation(r);
  // Bit 0 and bit 1 choose separately between the regular limit and an arbitrary one, so either
  // limit can be tight alone.
  const uint8_t limit_choice = r.u8();
  limits.max_operations = (limit_choice & 1) ? (m.stage == 1 ? kMaxFragmentOperations : kMaxVertexOperations)
                                             : r.u16();
  limits.max_owned_bytes = (limit_choice & 2) ? kMaxOwnedBytes : r.u32();
  return m;
}

// Aborts instead of using assert, so the checks also run when NDEBUG is defined and the fuzzer
// sees a crash.
void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader reader(data, size);
  ModuleLimits limits;
  const Module description = read_module(reader, limits);
  // The analysis is public, so it must also survive descriptions that were
  // never validated.
  SampleSignature raw_signature;
  // The ranges include shape 3 and projection component 4, both of which a signature check has to
  // refuse.
  for (SampleEntry& entry : raw_signature.entries)
    entry = SampleEntry{static_cast<uint8_t>(reader.u8() % 4), static_cast<uint8_t>(reader.u8() % 2),
                        static_cast<uint8_t>(reader.u8() % 5)};
  ModuleSummary raw_summary{};
  // The result is ignored; the call only has to return without a fault.
  check_executed_fragment(description, &raw_signature, raw_summary);

  const ShaderModuleBuild build = build_shader_module(description, limits);
  require((build.module != nullptr) == (build.diagnostic.code == 0), "module present exactly on acceptance");
  require(build.diagnostic.message != nullptr, "message present");
  require(build.diagnostic.code <= 11, "code in range");
  if (!build.module) return 0;

  const Module& module = *build.module;
  // Inputs, samplers and uniform overrides are not compared here, because the build sorts them and
  // their order may differ from the description's.
  require(module.operations == description.operations && module.outputs == description.outputs,
          "operations and outputs are copied in order");
  require(module.hash == hash_shader_module(module), "stored hash is the module's hash");
  require(module_owned_bytes(module, CountBy::Capacity) == module.owned_bytes, "owned bytes by capacity");
  require(module.owned_bytes <= limits.max_owned_bytes, "owned bytes within the limit");
  // Sorting is idempotent, so rebuilding a built module changes nothing.
  const ShaderModuleBuild again = build_shader_module(module, limits);
  require(again.module && again.module->hash == module.hash && again.module->summary == module.summary,
          "rebuild is stable");

  SampleSignature signature;
  for (SampleEntry& entry : signature.entries)
    entry = SampleEntry{static_cast<uint8_t>(reader.u8() % 4), static_cast<uint8_t>(reader.u8() % 2),
                        static_cast<uint8_t>(reader.u8() % 5)};
  // The signature may be refused even for an accepted module, so both outcomes are checked:
  // success may change reads but not writes, and refusal must leave no partial result.
  const SamplerSpecialization special = specialize_fragment_samplers(module, signature);
  if (special.diagnostic.code == 0) {
    require(special.signature == signature, "signature echoed");
    require(special.summary.output_writes == module.summary.output_writes, "writes unchanged");
  } else {
    require(special.signature == SampleSignature{} && special.summary == ModuleSummary{}, "refusal is zero");
  }
  return 0;
}
