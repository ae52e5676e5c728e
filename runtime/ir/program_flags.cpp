// The sample signature a program's masks describe, and the bytes its shader
// modules own.

#include "runtime/ir/program_modules.h"
#include "runtime/ir/shared_checks.h"
#include "runtime/ir/shader/module.h"

namespace vorla::ir {

shader::SampleSignature derive_program_flags(const ProgramDescription& description) {
  shader::SampleSignature signature;
  for (std::uint32_t slot = 0; slot < signature.entries.size(); ++slot) {
    const std::uint32_t bit = 1u << slot;
    shader::SampleEntry& entry = signature.entries[slot];
    // Comparison wins over cube when a slot has both bits, a mix check_samplers refuses only for
    // fragment modules. With comparison mask 1 and cube mask 3, slot 0 gets shape 2 and slot 1
    // shape 1.
    if ((description.comparison_sampler_mask & bit) != 0) entry.shape = 2;
    else if ((description.cube_sampler_mask & bit) != 0) entry.shape = 1;
    else entry.shape = 0;
    entry.projected = (description.projected_mask & bit) != 0 ? 1 : 0;
    // Copied for unprojected slots too, whose value check_samplers leaves unchecked.
    entry.projection_component = description.projected_components[slot];
  }
  return signature;
}

std::uint64_t module_capture_bytes(const shader::Module* module) {
  return module != nullptr ? module->owned_bytes : 0;
}

}  // namespace vorla::ir
