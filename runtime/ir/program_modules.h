#pragma once
// What the IR needs to know of a shader module without seeing its definition.

#include <cstdint>

namespace vorla::ir {

namespace shader {
class Module;
}

// The bytes a module owns, which a program creation carrying it is charged
// for; 0 for no module.
std::uint64_t module_capture_bytes(const shader::Module* module);

}  // namespace vorla::ir
