// Arbitrary vertex shader 1.1 token streams through the decoder, the import
// and the GLSL emitter. The first two bytes are the declared input mask; the
// version token is supplied so that the fuzzer spends its time inside the
// import's rules. Every verdict must be well formed, and emission must be
// repeatable byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/shader/token_decoder.h"
#include "runtime/shader/vertex/semantic_vertex96.h"
#include "runtime/shader/vertex/vertex_import.h"

namespace {

using namespace vorla::shader;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_status(const DecodeStatus& status) {
  check(status.reason != nullptr);
  check(status.ok == (status.code == DecodeReason::None));
  check(status.ok == (status.reason[0] == '\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint16_t declared = 0;
  std::memcpy(&declared, data, sizeof declared);
  data += 2;
  size -= 2;
  std::vector<uint32_t> tokens{0xFFFE0101};
  const size_t words = size / 4;
  tokens.resize(1 + words);
  if (words != 0) std::memcpy(tokens.data() + 1, data, words * 4);
  tokens.push_back(0x0000FFFF);

  const DecodedShaderProgram program = decode_shader_program(tokens.data(), tokens.size(), false, DecodeMode::Device);
  if (!program.status.ok) return 0;
  const VertexImportResult imported = import_vertex_shader(program, init_vertex_import_options(declared), false);
  check_status(imported.status);
  if (!imported.status.ok) {
    check(imported.module == nullptr);
    // A refusal at an instruction names that instruction's opcode token.
    if (imported.status.offset != 0) {
      check(imported.status.offset < tokens.size());
      check((tokens[imported.status.offset] & 0xFFFF) == imported.status.token);
    }
    return 0;
  }
  check(imported.module != nullptr);
  const auto& offsets = imported.operation_token_offsets;
  check(offsets.size() == imported.module->operations.size());
  check(imported.executable_instruction_count == offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i)
    check(offsets[i] < tokens.size() && (i == 0 || offsets[i - 1] < offsets[i]));
  check((imported.input_mask & ~declared) == 0);

  SemanticVertex96Options options;
  options.available_attribute_mask = declared;
  options.normal_register = declared & 15;
  options.normal_constant_base = (declared >> 4) & 127;
  options.user_clip = (declared >> 11) & 1;
  const SemanticVertex96Program first = emit_semantic_vertex96_glsl(*imported.module, options, false);
  const SemanticVertex96Program second = emit_semantic_vertex96_glsl(*imported.module, options, false);
  check_status(first.status);
  check(first.status.ok == second.status.ok && first.source == second.source);
  if (first.status.ok) {
    check(first.input_mask == imported.input_mask);
    check(first.source.rfind("#version 450\n", 0) == 0);
    check(first.source.size() >= 2 && first.source.compare(first.source.size() - 2, 2, "}\n") == 0);
  } else {
    check(first.source.empty());
    check(first.status.code == DecodeReason::UnsupportedDeclaration);
  }
  return 0;
}
