// Building a module: validate the description, copy it into exactly sized
// arrays, put the declarations in canonical order, then measure and hash it.

#include <algorithm>
#include <new>
#include <stdexcept>

#include "runtime/ir/shader/module.h"

namespace vorla::ir::shader {
namespace {

// Accounted bytes: the module itself and each element of its six arrays.
constexpr uint64_t kModuleBytes = 208;
constexpr uint64_t kInputBytes = 8;
constexpr uint64_t kOutputBytes = 5;
constexpr uint64_t kLiteralBytes = 16;
constexpr uint64_t kOverrideBytes = 4;
constexpr uint64_t kSamplerBytes = 3;
constexpr uint64_t kOperationBytes = 60;

// Five element types are charged at their exact size, while an operation is charged a ceiling of
// 60 bytes; with the usual alignment it takes 58. A new field that breaks one of these checks
// needs a new charge, which also changes which modules fit the owned-byte limit.
static_assert(sizeof(Input) == kInputBytes);
static_assert(sizeof(Output) == kOutputBytes);
static_assert(sizeof(Literal) == kLiteralBytes);
static_assert(sizeof(UniformOverride) == kOverrideBytes);
static_assert(sizeof(Sampler) == kSamplerBytes);
static_assert(sizeof(Operation) <= kOperationBytes);

// Returns false when the product or the sum leaves 64 bits. The total is then meaningless and the
// caller must drop it.
bool add_elements(uint64_t& total, uint64_t count, uint64_t element_bytes) {
  uint64_t bytes = 0;
  return !__builtin_mul_overflow(count, element_bytes, &bytes) && !__builtin_add_overflow(total, bytes, &total);
}

// Size measures a description before it is copied, where spare capacity does not matter; capacity
// measures the finished copy.
template <typename T>
uint64_t counted(const std::vector<T>& array, CountBy count_by) {
  return count_by == CountBy::Size ? array.size() : array.capacity();
}

ModuleDiagnostic refuse(uint8_t code, const char* message) { return ModuleDiagnostic{code, -1, 0, message}; }

}  // namespace

std::optional<uint64_t> module_owned_bytes(const Module& m, CountBy count_by) noexcept {
  // Two inputs, one output and three operations come to 208 + 16 + 5 + 180 = 409 bytes. The chain
  // below stops at the first overflow.
  uint64_t total = kModuleBytes;
  if (!add_elements(total, counted(m.inputs, count_by), kInputBytes) ||
      !add_elements(total, counted(m.outputs, count_by), kOutputBytes) ||
      !add_elements(total, counted(m.literals, count_by), kLiteralBytes) ||
      !add_elements(total, counted(m.uniform_overrides, count_by), kOverrideBytes) ||
      !add_elements(total, counted(m.samplers, count_by), kSamplerBytes) ||
      !add_elements(total, counted(m.operations, count_by), kOperationBytes))
    return std::nullopt;
  return total;
}

ShaderModuleBuild build_shader_module(const Module& description, const ModuleLimits& limits) noexcept {
  ShaderModuleBuild build;
  // Validation ORs bits into the summary, so it has to start at zero.
  ModuleSummary summary{};
  build.diagnostic = validate_shader_module(description, limits, summary);
  if (build.diagnostic.code) return build;

  try {
    auto module = std::make_unique<Module>();
    // Copied field by field, so a summary, hash or byte count already present in the description
    // does not carry over.
    module->stage = description.stage;
    module->temporary_count = description.temporary_count;
    module->uniform_rows = description.uniform_rows;
    module->address_count = description.address_count;
    module->temporaries_defined = description.temporaries_defined;
    module->numeric_flags = description.numeric_flags;
    module->address_min = description.address_min;
    module->address_max = description.address_max;
    module->numeric_modes = description.numeric_modes;
    module->fragment_finish = description.fragment_finish;
    // Range construction allocates exactly the element count, so the owned
    // bytes measured by capacity equal the accounted ones.
    module->inputs = std::vector<Input>(description.inputs.begin(), description.inputs.end());
    module->outputs = std::vector<Output>(description.outputs.begin(), description.outputs.end());
    module->literals = std::vector<Literal>(description.literals.begin(), description.literals.end());
    module->uniform_overrides =
        std::vector<UniformOverride>(description.uniform_overrides.begin(), description.uniform_overrides.end());
    module->samplers = std::vector<Sampler>(description.samplers.begin(), description.samplers.end());
    module->operations = std::vector<Operation>(description.operations.begin(), description.operations.end());

    // Validation has refused repeated slots and rows, so these sorts meet no ties and the result
    // does not depend on the caller's order. Outputs, literals and operations keep their order:
    // operations name outputs and literals by position, and their own sequence is the program.
    std::sort(module->inputs.begin(), module->inputs.end(),
              [](const Input& a, const Input& b) { return a.slot < b.slot; });
    std::sort(module->samplers.begin(), module->samplers.end(),
              [](const Sampler& a, const Sampler& b) { return a.slot < b.slot; });
    std::sort(module->uniform_overrides.begin(), module->uniform_overrides.end(),
              [](const UniformOverride& a, const UniformOverride& b) { return a.row < b.row; });

    const std::optional<uint64_t> owned = module_owned_bytes(*module, CountBy::Capacity);
    if (!owned || *owned > limits.max_owned_bytes) {
      build.diagnostic = refuse(10, "Allocated module storage exceeds its owned-byte limit");
      return build;
    }
    // The summary was taken before sorting but stays true, because it is indexed by input slot and
    // output position. The hash must follow the sorts, or the same declarations in another order
    // would hash differently.
    module->summary = summary;
    module->hash = hash_shader_module(*module);
    module->owned_bytes = *owned;
    // Creating the shared owner can allocate, so it stays inside the try; if it throws, the
    // unique_ptr still frees the module.
    build.module = std::shared_ptr<const Module>(std::move(module));
    return build;
  } catch (const std::bad_alloc&) {
    build.diagnostic = refuse(11, "Shader module allocation failed");
  } catch (const std::length_error&) {
    build.diagnostic = refuse(10, "Shader module storage cannot be represented");
  }
  build.module.reset();
  return build;
}

}  // namespace vorla::ir::shader
