// Throughput of the shader token decoder: tokens per second on streams at the
// 65,536-token budget, and the per-token cost of streams of 256, 1024 and
// 4096 instructions of one kind (flat when decoding is linear). Where the C
// library hands large freed blocks back to the system, every run of a large
// stream pays page faults for its fresh result memory, which shows as a step
// in the last column; keeping freed memory in the process removes it.
// Built and run by tools/bench-shader-decode; not a test.

#include <chrono>
#include <cstdio>
#include <vector>

#include "runtime/shader/token_decoder.h"
#include "tests/shader/token_builder.h"

namespace {

using namespace vorla::shader;
using namespace vorla::shader::testing;
using Clock = std::chrono::steady_clock;

// Fills the stream with comments up to exactly `total` tokens, END included.
void pad_to(ShaderTokens& program, size_t total) {
  while (program.size() + 1 < total) {
    const size_t payload = std::min<size_t>(total - program.size() - 2, 0x7FFF);
    program.word(0xFFFEu | static_cast<uint32_t>(payload) << 16);
    for (size_t i = 0; i < payload; ++i) program.word(0x12345678);
  }
  program.end();
}

ShaderTokens vs11_program(size_t instructions) {
  ShaderTokens program(kVs11);
  for (size_t i = 0; i < instructions; ++i) {
    program.ins(4, {dst(kTemp, i % 12), src(kInput, i % 16).modifier(kNegate), src(kConst, i % 96).relative(),
                    src(kTemp, (i + 1) % 12)});
  }
  return program;
}

ShaderTokens vs30_program(size_t instructions) {
  ShaderTokens program(vs(3, 0));
  for (size_t i = 0; i < instructions; ++i) {
    program.ins2(op::kAdd, {dst(kTemp, i % 32), src(kPredicate, 0), src(kConst, i % 2048).relative(),
                            a0_component(i % 4), src(kTemp, i % 32).modifier(kAbsolute)},
                 0, true);
  }
  return program;
}

// Nanoseconds per token, decoding repeatedly for at least a quarter second.
double nanoseconds_per_token(const std::vector<uint32_t>& tokens) {
  size_t runs = 0;
  const Clock::time_point start = Clock::now();
  Clock::duration elapsed{};
  do {
    const DecodedShaderProgram decoded = decode_shader_program(tokens.data(), tokens.size(), false, DecodeMode::Device);
    if (!decoded.status.ok) {
      std::fprintf(stderr, "stream refused: %s at %u\n", decoded.status.reason, decoded.status.offset);
      return 0;
    }
    ++runs;
    elapsed = Clock::now() - start;
  } while (elapsed < std::chrono::milliseconds(250));
  return std::chrono::duration<double, std::nano>(elapsed).count() / (static_cast<double>(runs) * tokens.size());
}

void report_budget_stream(const char* name, ShaderTokens program) {
  pad_to(program, 65536);
  const double ns = nanoseconds_per_token(program.tokens());
  std::printf("%-28s tokens=%zu  %.1f M tokens/s\n", name, program.size(), ns > 0 ? 1e3 / ns : 0.0);
}

void report_scaling(const char* name, ShaderTokens (*make)(size_t)) {
  std::printf("%s:", name);
  double first = 0;
  for (size_t instructions : {256, 1024, 4096}) {
    ShaderTokens program = make(instructions);
    program.end();
    const double ns = nanoseconds_per_token(program.tokens());
    if (first == 0) first = ns;
    std::printf("  %zu tokens %.1f ns/token (x%.2f)", program.size(), ns, first > 0 ? ns / first : 0.0);
  }
  std::printf("\n");
}

}  // namespace

int main() {
  report_budget_stream("vs_1_1, 4096 mad + comments", vs11_program(4096));
  report_budget_stream("vs_3_0, 4096 add + comments", vs30_program(4096));
  report_budget_stream("vs_1_1, comments only", ShaderTokens(kVs11));
  report_scaling("vs_1_1 mad", &vs11_program);
  report_scaling("vs_3_0 predicated add", &vs30_program);
  return 0;
}
