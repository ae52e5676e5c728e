// Arbitrary token streams through the declaration decoder, the program
// decoder in every shader model and both modes, and the capture. The first
// byte picks the dialect; the version token is supplied so that the fuzzer
// spends its time inside the instruction rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/shader/token_capture.h"
#include "runtime/shader/token_decoder.h"

namespace {

using namespace vorla::shader;

constexpr uint32_t kVersions[] = {0xFFFE0101, 0xFFFF0101, 0xFFFF0102, 0xFFFF0103, 0xFFFF0104, 0xFFFE0200, 0xFFFE0201,
                                  0xFFFE0300, 0xFFFF0200, 0xFFFF0201, 0xFFFF0300};
constexpr size_t kVersionCount = sizeof kVersions / sizeof kVersions[0];

void check(bool condition) {
  if (!condition) std::abort();
}

struct Memory {
  const std::vector<uint32_t>* words;
  static bool read(void* context, const uint32_t*, size_t index, uint32_t* destination, size_t count) {
    const auto& words = *static_cast<Memory*>(context)->words;
    if (index > words.size() || count > words.size() - index) return false;
    if (count != 0) std::memcpy(destination, words.data() + index, count * sizeof(uint32_t));
    return true;
  }
};

void check_status(const DecodeStatus& status, size_t count) {
  check(status.reason != nullptr);
  check(status.ok == (status.code == DecodeReason::None));
  check(status.ok == (status.reason[0] == '\0'));
  if (!status.ok) check(status.offset <= count);
}

void check_capture(const std::vector<uint32_t>& words, bool is_declaration, DecodeMode mode, bool decoded) {
  Memory memory{&words};
  const ApiShaderCapture capture =
      capture_shader_tokens(words.data(), is_declaration, false, mode, TokenReader{&Memory::read, &memory});
  check_status(capture.status, words.size());
  check(capture.words.size() <= kMaxDecodeTokens);
  if (capture.status.ok) {
    check(capture.words.size() <= words.size());
    check(std::memcmp(capture.words.data(), words.data(), capture.words.size() * sizeof(uint32_t)) == 0);
  } else {
    check(capture.words.empty());
  }
  // What decodes in full was framed frame by frame the same way.
  if (decoded) check(capture.status.ok && capture.words == words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  std::vector<uint32_t> words((size - 1) / 4);
  if (!words.empty()) std::memcpy(words.data(), data + 1, words.size() * sizeof(uint32_t));

  if (selector % (kVersionCount + 2) == kVersionCount + 1) {
    const DecodedDeclaration declaration = decode_vertex_declaration(words.data(), words.size(), false);
    check_status(declaration.status, words.size());
    if (declaration.status.ok) check(declaration.tokens == words);
    check_capture(words, true, DecodeMode::Device, declaration.status.ok);
    return 0;
  }
  // Otherwise a program; the raw variant keeps the fuzzer's own version word.
  if (selector % (kVersionCount + 2) < kVersionCount) {
    words.insert(words.begin(), kVersions[selector % (kVersionCount + 2)]);
  }
  const DecodeMode mode = (selector & 0x80) ? DecodeMode::Analysis : DecodeMode::Device;
  const DecodedShaderProgram program = decode_shader_program(words.data(), words.size(), false, mode);
  check_status(program.status, words.size());
  if (program.status.ok) {
    check(program.tokens == words);
    check(program.instructions.size() <= kMaxDecodedInstructions);
    uint32_t previous_end = 1;
    for (const DecodedInstruction& instruction : program.instructions) {
      check(instruction.token_offset >= previous_end);
      check(instruction.word_count >= 1 && instruction.token_offset + instruction.word_count < words.size());
      check(instruction.source_count <= 4 && instruction.literal_count <= 4);
      previous_end = instruction.token_offset + instruction.word_count;
    }
  }
  check_capture(words, false, mode, program.status.ok);
  return 0;
}
