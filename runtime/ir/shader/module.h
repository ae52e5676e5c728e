#pragma once
// The validated form of one imported shader stage: a short list of register
// operations with its declared inputs, outputs and samplers. Modules are built
// once by build_shader_module and shared immutably by every program and cache
// that uses them. Pure computation on plain data: no thread, lock or platform call.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vorla::ir::shader {

inline constexpr uint8_t kStageVertex = 0;
inline constexpr uint8_t kStageFragment = 1;

// Destination storages.
inline constexpr uint8_t kDestTemporary = 0;
inline constexpr uint8_t kDestOutput = 1;
inline constexpr uint8_t kDestAddress = 2;

// Operand storages.
inline constexpr uint8_t kOperandTemporary = 0;
inline constexpr uint8_t kOperandInput = 1;
inline constexpr uint8_t kOperandUniform = 2;
inline constexpr uint8_t kOperandLiteral = 3;

inline constexpr uint16_t kDirectRead = 0xFFFF;

struct Input {
  uint16_t slot = 0;
  uint8_t mask = 0;
  uint8_t semantic = 0;
  uint8_t semantic_index = 0;
  uint8_t flag_a = 0;
  uint8_t flag_b = 0;
  uint8_t present = 0;
  bool operator==(const Input&) const = default;
};

struct Output {
  uint8_t role = 0;
  uint8_t role_index = 0;
  uint8_t mask = 0;
  uint8_t value_policy = 0;
  uint8_t mode = 0;
  bool operator==(const Output&) const = default;
};

// Four raw 32-bit words: compared bit for bit, so -0.0f and 0.0f differ.
using Literal = std::array<uint32_t, 4>;

struct UniformOverride {
  uint16_t row = 0;
  uint16_t literal = 0;
  bool operator==(const UniformOverride&) const = default;
};

struct Sampler {
  uint8_t slot = 0;
  uint8_t shapes = 0;  // bit 0 two-dimensional, bit 1 cube, bit 2 comparison
  uint8_t flagged = 0;
  bool operator==(const Sampler&) const = default;
};

struct Operand {
  uint8_t storage = 0;
  uint16_t index = 0;
  std::array<uint8_t, 4> swizzle{0, 1, 2, 3};
  uint8_t flag = 0;
  uint16_t relative = kDirectRead;
  int8_t affine_a = 0;
  int8_t affine_b = 0;
  bool operator==(const Operand&) const = default;
};

struct Operation {
  uint8_t opcode = 0;
  uint8_t dest_storage = 0;
  uint16_t dest_index = 0;
  uint8_t dest_mask = 0;
  std::array<Operand, 3> operands{};
  uint8_t arity = 0;
  uint8_t matrix_rows = 0;
  uint8_t matrix_columns = 0;
  int8_t result_scale = 0;
  uint8_t result_clamp = 0;
  uint8_t selection_predicate = 0;
  uint8_t sampler_slot = 0;
  uint8_t projection = 0;  // 0 none, 1 from the sample signature, 2 explicit component
  uint8_t projection_component = 3;
  uint8_t planar_offset = 0;
  bool operator==(const Operation&) const = default;
};

struct ModuleSummary {
  std::array<uint8_t, 16> input_reads{};
  std::array<uint8_t, 16> output_writes{};
  std::array<uint8_t, 16> output_defined{};
  uint32_t operation_count = 0;
  uint8_t uses_relative = 0;
  uint8_t writes_position = 0;
  uint8_t writes_role5 = 0;
  uint8_t writes_role4 = 0;
  uint8_t writes_depth = 0;
  uint8_t has_discard = 0;
  uint8_t sampled_slots = 0;
  uint8_t flagged_slots = 0;
  bool operator==(const ModuleSummary&) const = default;
};

struct ModuleHash {
  uint32_t version = 3;
  uint64_t lane_a = 0;
  uint64_t lane_b = 0;
  uint64_t byte_count = 0;
  bool operator==(const ModuleHash&) const = default;
};

struct ModuleLimits {
  uint32_t max_operations = 0;
  uint64_t max_owned_bytes = 0;
};

inline constexpr uint32_t kMaxVertexOperations = 4096;
inline constexpr uint32_t kMaxFragmentOperations = 8256;
inline constexpr uint64_t kMaxOwnedBytes = 1048576;

// The verdict of every check here. `message` is static text, "" on acceptance.
struct ModuleDiagnostic {
  uint8_t code = 0;
  int32_t operation = -1;
  uint32_t item = 0;
  const char* message = "";
};

// A refused module: the code, why, and where (-1: not at one operation).
inline ModuleDiagnostic refusal(uint8_t code, const char* message, int32_t operation = -1,
                                uint32_t item = 0) {
  return ModuleDiagnostic{code, operation, item, message};
}

// Codes of ModuleDiagnostic.
enum ModuleCode : uint8_t {
  kModuleAccepted = 0,
  kModuleBadEnumeration = 1,
  kModuleBadLimits = 2,
  kModuleNotCanonical = 3,
  kModuleIndexOutOfRange = 4,
  kModuleBadMask = 5,
  kModuleInconsistentDeclaration = 6,
  kModuleUndefinedComponent = 7,
  kModuleBadOverride = 8,
  kModuleOperationLimit = 9,
  kModuleOwnedByteLimit = 10,
  kModuleAllocationFailed = 11,
};

class Module {
 public:
  // Description, filled by the importer.
  uint8_t stage = kStageVertex;
  uint16_t temporary_count = 0;
  uint16_t uniform_rows = 0;
  uint16_t address_count = 0;
  uint8_t temporaries_defined = 1;
  std::array<uint8_t, 5> numeric_flags{};
  int32_t address_min = -65536;
  int32_t address_max = 65536;
  std::array<uint8_t, 4> numeric_modes{1, 0, 2, 1};
  std::array<uint8_t, 2> fragment_finish{};
  std::vector<Input> inputs;
  std::vector<Output> outputs;
  std::vector<Literal> literals;
  std::vector<UniformOverride> uniform_overrides;
  std::vector<Sampler> samplers;
  std::vector<Operation> operations;
  // Set by build_shader_module.
  ModuleSummary summary{};
  ModuleHash hash{};
  uint64_t owned_bytes = 0;
};

struct ShaderModuleBuild {
  std::shared_ptr<const Module> module;
  ModuleDiagnostic diagnostic;
};

struct SampleEntry {
  uint8_t shape = 0;  // 0 two-dimensional, 1 cube, 2 comparison
  uint8_t projected = 0;
  uint8_t projection_component = 3;
  bool operator==(const SampleEntry&) const = default;
};

// How a program samples each of the eight sampler slots.
struct SampleSignature {
  std::array<SampleEntry, 8> entries{};
  bool operator==(const SampleSignature&) const = default;
};

struct SamplerSpecialization {
  ModuleSummary summary{};
  SampleSignature signature{};
  ModuleDiagnostic diagnostic;
};

// Validates the description (only read), copies it into a module whose arrays
// are sized exactly, sorts inputs, samplers and overrides, measures and hashes
// it. Never throws; a refusal carries no module.
ShaderModuleBuild build_shader_module(const Module& description, const ModuleLimits& limits) noexcept;

// Checks the description against the schema and fills `summary`, which must be
// zero on entry. Allocates nothing.
ModuleDiagnostic validate_shader_module(const Module& description, const ModuleLimits& limits,
                                        ModuleSummary& summary) noexcept;

// The executed-fragment analysis: what a fragment program really samples and
// reads when it runs under `signature` (or, without one, each sampler's lowest
// admitted shape). Updates input_reads, has_discard, sampled_slots and
// flagged_slots of `summary`.
ModuleDiagnostic check_executed_fragment(const Module& module, const SampleSignature* signature,
                                         ModuleSummary& summary) noexcept;

SamplerSpecialization specialize_fragment_samplers(const Module& module,
                                                   const SampleSignature& signature) noexcept;

ModuleHash hash_shader_module(const Module& module) noexcept;

// Same object, or equal descriptions; summary, hash and owned bytes are not compared.
bool equal_shader_modules(const Module& a, const Module& b) noexcept;

enum class CountBy { Size, Capacity };
// The bytes a module accounts for; empty when the sum overflows 64 bits.
std::optional<uint64_t> module_owned_bytes(const Module& module, CountBy count_by) noexcept;

// The opcode table.
uint8_t operation_arity(uint8_t opcode) noexcept;

// Sampler shape and signature entry an opcode 27 or 29 reads through.
struct SamplingView {
  uint8_t shape = 0;
  SampleEntry entry{};
};

// Components of operand `operand_index` (before swizzle) that `operation`
// reads when it writes `written`. Opcodes 27 and 29 follow the sampling rule
// and need `sampling`; without one they read as a two-dimensional,
// unprojected sample.
uint8_t operand_components(const Operation& operation, unsigned operand_index, uint8_t written,
                           const SamplingView* sampling = nullptr) noexcept;

// The source components `components` name through the operand's swizzle.
uint8_t operand_read_mask(const Operand& operand, uint8_t components) noexcept;

}  // namespace vorla::ir::shader
