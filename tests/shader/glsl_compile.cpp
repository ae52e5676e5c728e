/*
 * Turns GLSL source into SPIR-V words with one of two bodies, chosen by platform. On Windows it
 * asks the runtime's compiler owner in the same process; elsewhere it writes the source to a
 * scratch folder, runs glslangValidator through a pipe and reads the module back. Either way a
 * refusal leaves ok false and words empty, and the messages go to log.
 */
#include "tests/shader/glsl_compile.h"

#if defined(_WIN32)
#include <memory>

#include "runtime/vk/shader_compiler.h"
#else
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "tests/support/scratch.h"
#endif

namespace vorla::shader::testing {

#if defined(_WIN32)

GlslCompile compile_glsl(const std::string& source, GlslStage stage) {
  GlslCompile compiled;
  std::unique_ptr<vk::ShaderCompilerOwner> owner;
  vk::ShaderCompileDiagnostics diagnostics;
  vk::acquire_compiler_owner(owner, diagnostics);
  // The owner pointer, not a return value, decides whether a compiler is there; diagnostics says
  // why not.
  if (!owner) {
    compiled.log = std::string("compiler unavailable: ") + diagnostics.message;
    return compiled;
  }
  const uint32_t vk_stage = stage == GlslStage::Vertex ? vk::kShaderStageVertex : vk::kShaderStageFragment;
  const vk::ShaderCompileResult result =
      owner->compile_glsl_to_spirv(vk_stage, source.data(), source.size(), vk::ShaderCompileLimits{});
  compiled.ok = result.diagnostics.code == vk::kCompileOk && !result.words.empty();
  if (!compiled.ok) compiled.log = std::string(result.diagnostics.message) + "\n" + result.diagnostics.text;
  if (compiled.ok) compiled.words.assign(result.words.begin(), result.words.end());
  return compiled;
}

#else

GlslCompile compile_glsl(const std::string& source, GlslStage stage) {
  GlslCompile compiled;
  vorla::testing::ScratchFolder folder;
  const char* extension = stage == GlslStage::Vertex ? "vert" : "frag";
  const std::filesystem::path input = folder / (std::string("program.") + extension);
  const std::filesystem::path output = folder / "program.spv";
  vorla::testing::write_file(input, source);
  const std::string command = std::string("glslangValidator -V --target-env vulkan1.0 -S ") + extension + " -o '" +
                              output.string() + "' '" + input.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    compiled.log = "glslangValidator could not be started";
    return compiled;
  }
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) compiled.log.append(buffer, n);
  const int status = pclose(pipe);
  // The order matters: WEXITSTATUS means something only after a normal exit, and file_size throws
  // when the file is missing. A SPIR-V header alone is 20 bytes, so the module must hold more.
  compiled.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::exists(output) &&
                std::filesystem::file_size(output) > 20;
  if (compiled.ok) {
    const std::string binary = vorla::testing::read_file(output);
    // Bytes to 32-bit words: 400 bytes give 100. The vector needs its size before memcpy writes
    // into it.
    compiled.words.resize(binary.size() / 4);
    std::memcpy(compiled.words.data(), binary.data(), compiled.words.size() * 4);
  }
  return compiled;
}

#endif

}  // namespace vorla::shader::testing
