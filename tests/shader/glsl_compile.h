#pragma once
// Compiles generated GLSL to SPIR-V with the real glslang: the runtime's
// compiler service in the Windows builds, Debian's glslangValidator on the
// host.

#include <cstdint>
#include <string>
#include <vector>

namespace vorla::shader::testing {

enum class GlslStage { Vertex, Fragment };

struct GlslCompile {
  bool ok = false;
  std::string log;  // the compiler's messages when it refused
  std::vector<uint32_t> words;  // the SPIR-V module when it compiled
};

GlslCompile compile_glsl(const std::string& source, GlslStage stage);

}  // namespace vorla::shader::testing
