#pragma once
// Compiles generated vertex GLSL to SPIR-V with the real glslang: the
// runtime's compiler service in the Windows builds, Debian's glslangValidator
// on the host.

#include <string>

namespace vorla::shader::testing {

struct VertexCompile {
  bool ok = false;
  std::string log;  // the compiler's messages when it refused
};

VertexCompile compile_vertex_glsl(const std::string& source);

}  // namespace vorla::shader::testing
