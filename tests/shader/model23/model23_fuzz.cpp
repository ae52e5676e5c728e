// Arbitrary model 2/3 token streams through the preparation and the GLSL23
// emitter. The first byte picks the version and a few options; the version
// token is supplied so that the fuzzer spends its time inside the rules.
// Every verdict must be well formed, and emission must be repeatable.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/shader/model23/glsl23_emitter.h"
#include "runtime/shader/model23/prepared_program.h"

namespace {

using namespace vorla::shader;

constexpr uint32_t kVersions[] = {0xFFFE0200, 0xFFFE0201, 0xFFFE0300, 0xFFFF0200,
                                  0xFFFF0201, 0xFFFF0300, 0xFFFF0104, 0xFFFF0101};

// Names the failed check's line before aborting, so a crash report says which invariant broke.
void check_at(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "model23 fuzz check failed at line %d\n", line);
  std::abort();
}
#define check(condition) check_at((condition), __LINE__)

void check_status(const DecodeStatus& status) {
  check(status.reason != nullptr);
  check(status.ok == (status.code == DecodeReason::None));
  check(status.ok == (status.reason[0] == '\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  std::vector<uint32_t> words{kVersions[selector & 7]};
  const size_t count = (size - 1) / 4;
  words.resize(1 + count);
  if (count != 0) std::memcpy(words.data() + 1, data + 1, count * 4);

  const Prepared23Result prepared = prepare_program23(words.data(), words.size(), false);
  check_status(prepared.status);
  if (!prepared.status.ok) {
    check(prepared.status.offset <= words.size());
    return 0;
  }
  const PreparedProgram23& program = prepared.prepared;
  if (program.program.major_version != 1) {
    check(program.control.size() == program.program.instructions.size());
    check(!program.functions.empty());
    for (const FunctionRecord23& function : program.functions) check(function.first <= function.end);
  }
  if (program.program.stage == kStagePixel) {
    const Specialized23Interface specialized = specialize_program23_samplers(
        program, static_cast<uint8_t>(selector >> 3), 0, static_cast<uint16_t>(selector >> 5));
    check_status(specialized.status);
  }
  Glsl23Options options;
  options.soft_shadow = (selector >> 3) & 1;
  options.shadow_sampler_mask = static_cast<uint16_t>((selector >> 4) & 3);
  options.resident_sampler_mask = static_cast<uint16_t>((selector >> 6) & 3) << 2;
  const Glsl23Result first = emit_glsl23(program, options, false);
  const Glsl23Result second = emit_glsl23(program, options, false);
  check_status(first.status);
  check(first.emission.has_value() == second.emission.has_value());
  if (first.emission) {
    check(first.emission->text == second.emission->text);
  }
  return 0;
}
