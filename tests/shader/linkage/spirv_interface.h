#pragma once
// The located interface of a SPIR-V module, component by component: which
// (location, component) pairs its Input and Output variables cover. The
// compiler does not check one stage against the other when it links, so the
// tests compare the two modules here.

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace vorla::shader::testing {

struct SpirvInterface {
  std::map<uint32_t, uint8_t> inputs;   // location -> component mask
  std::map<uint32_t, uint8_t> outputs;  // location -> component mask
};

// Throws std::runtime_error on a malformed stream.
SpirvInterface read_spirv_interface(std::span<const uint32_t> words);

// Empty when every component the fragment reads is written by the vertex
// stage at the same location and component; else the first one missing.
std::string check_stage_interface(const SpirvInterface& vertex, const SpirvInterface& fragment);

}  // namespace vorla::shader::testing
