// Arbitrary token streams through the declaration decoder, the program
// decoder in every shader model and both modes, and the capture; pixel
// shaders 1.x go on through the source import, the sealing and the semantic
// fragment emitter, under import options, a sample signature and emitter
// options the input chooses (tests/shader/shader_decode_fuzz_input.h).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/shader/pixel/pixel_import.h"
#include "runtime/shader/pixel/pixel_sealing.h"
#include "runtime/shader/pixel/semantic_fragment.h"
#include "runtime/shader/token_capture.h"
#include "runtime/shader/token_decoder.h"
#include "tests/shader/shader_decode_fuzz_input.h"

namespace {

using namespace vorla::shader;
using fuzz::ShaderDecodeFuzzCase;

void check(bool condition) {
  // Aborting, unlike assert, still works in builds that define NDEBUG, and the fuzzing engine
  // records the abort as a crash along with the input that caused it.
  if (!condition) std::abort();
}

struct Memory {
  const std::vector<uint32_t>* words;
  static bool read(void* context, const uint32_t*, size_t index, uint32_t* destination, size_t count) {
    const auto& words = *static_cast<Memory*>(context)->words;
    // Testing index first keeps the subtraction from wrapping, while index + count could overflow.
    // With 5 words, index 5 with count 0 passes and index 4 with count 2 fails.
    if (index > words.size() || count > words.size() - index) return false;
    // An empty vector may have a null data pointer, and memcpy must not be given one even for zero
    // bytes.
    if (count != 0) std::memcpy(destination, words.data() + index, count * sizeof(uint32_t));
    return true;
  }
};

void check_status(const DecodeStatus& status, size_t count) {
  check(status.reason != nullptr);
  check(status.ok == (status.code == DecodeReason::None));
  check(status.ok == (status.reason[0] == '\0'));
  // An offset equal to count is allowed: it names the position just past the last word.
  if (!status.ok) check(status.offset <= count);
}

void check_capture(const std::vector<uint32_t>& words, bool is_declaration, DecodeMode mode, bool decoded) {
  Memory memory{&words};
  // The reader ignores the base pointer and reads by index through `memory`, which points at
  // `words`; both have to outlive this call.
  const ApiShaderCapture capture =
      capture_shader_tokens(words.data(), is_declaration, false, mode, TokenReader{&Memory::read, &memory});
  check_status(capture.status, words.size());
  check(capture.words.size() <= kMaxDecodeTokens);
  if (capture.status.ok) {
    // The capture may stop at END with input words left over, so a good capture has to be a prefix
    // of the input, not the whole of it.
    check(capture.words.size() <= words.size());
    check(std::memcmp(capture.words.data(), words.data(), capture.words.size() * sizeof(uint32_t)) == 0);
  } else {
    check(capture.words.empty());
  }
  // What decodes in full was framed frame by frame the same way.
  if (decoded) check(capture.status.ok && capture.words == words);
}

// A refusal inside the instruction walk names the instruction's opcode token.
void check_located(const DecodeStatus& status, const std::vector<uint32_t>& words) {
  // Offset 0 is the place of the version word, which is no instruction, so there is no opcode to
  // compare.
  if (status.ok || status.offset == 0) return;
  check(status.offset < words.size());
  // The status holds the low 16 bits alone. A token of 0x40000001, opcode 1 with bit 30 set, has
  // to be reported as 1.
  check((words[status.offset] & 0xFFFF) == status.token);
}

void check_emission(const std::shared_ptr<const vorla::ir::shader::Module>& module, const ShaderDecodeFuzzCase& input) {
  const PixelGlslOptions options = input.emitter_options();
  const vorla::ir::shader::SampleSignature signature = input.signature();
  const SemanticFragmentResult first = emit_semantic_fragment_glsl(module, signature, options, false);
  const SemanticFragmentResult second = emit_semantic_fragment_glsl(module, signature, options, false);
  check(first.status.reason != nullptr && first.status.ok == (first.status.code == DecodeReason::None));
  check(first.status.ok == second.status.ok && first.emission.source == second.emission.source);
  if (first.status.ok) {
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    check(first.emission.source.rfind("#version 450\n", 0) == 0);
    check(first.emission.source.size() <= 0x100000);
  } else {
    check(first.emission.source.empty());
  }
}

void check_pixel_path(const DecodedShaderProgram& program, const std::vector<uint32_t>& words,
                      const ShaderDecodeFuzzCase& input) {
  const PixelImportOptions& options = input.import;
  const PixelImportResult imported = import_pixel_source(program, options, false);
  check_status(imported.status, words.size());
  check_located(imported.status, words);
  // Sealing starts again from the decoded program and not from `imported`, so the two must reach
  // the same verdict on their own, given the same options.
  const PixelSealResult sealed = seal_pixel_semantics(program, options, false);
  // Whatever the import accepts, the sealing lowers.
  check(sealed.status.ok == imported.status.ok);
  if (!sealed.status.ok) {
    // A refusal leaves no module, so the emitter cannot run; the two stages must also agree on the
    // code.
    check(sealed.module == nullptr && sealed.status.code == imported.status.code);
    return;
  }
  check(sealed.module != nullptr);
  // The offsets run parallel to the operations, one for each, and each has to point into the token
  // stream.
  check(sealed.operation_token_offsets.size() == sealed.module->operations.size());
  for (uint32_t offset : sealed.operation_token_offsets) check(offset < words.size());
  check(sealed.summary.executable_instruction_count <= program.instructions.size());
  check_emission(sealed.module, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ShaderDecodeFuzzCase input = ShaderDecodeFuzzCase::decode(data, size);
  // For the dialects with a known version this vector already starts with the version word, so the
  // offsets checked below count from that word.
  const std::vector<uint32_t> words = input.stream();

  if (input.declaration()) {
    const DecodedDeclaration declaration = decode_vertex_declaration(words.data(), words.size(), false);
    check_status(declaration.status, words.size());
    if (declaration.status.ok) check(declaration.tokens == words);
    // If the decoder refused, the capture may still succeed or fail; if it accepted, the capture
    // must return the same words.
    check_capture(words, true, DecodeMode::Device, declaration.status.ok);
    return 0;
  }
  const DecodeMode mode = (input.flags & fuzz::kAnalysisMode) ? DecodeMode::Analysis : DecodeMode::Device;
  const DecodedShaderProgram program = decode_shader_program(words.data(), words.size(), false, mode);
  check_status(program.status, words.size());
  if (program.status.ok) {
    check(program.tokens == words);
    check(program.instructions.size() <= kMaxDecodedInstructions);
    // Word 0 is the version, so the first instruction can start at 1 at the earliest.
    uint32_t previous_end = 1;
    for (const DecodedInstruction& instruction : program.instructions) {
      // Instructions must run forward without overlap. Gaps are allowed, since comment tokens may
      // lie between them.
      check(instruction.token_offset >= previous_end);
      // The strict comparison leaves at least one word after the last instruction, where END
      // stands.
      check(instruction.word_count >= 1 && instruction.token_offset + instruction.word_count < words.size());
      check(instruction.source_count <= 4 && instruction.literal_count <= 4);
      previous_end = instruction.token_offset + instruction.word_count;
    }
    if (program.stage == kStagePixel && program.major_version == 1) check_pixel_path(program, words, input);
  }
  check_capture(words, false, mode, program.status.ok);
  return 0;
}
