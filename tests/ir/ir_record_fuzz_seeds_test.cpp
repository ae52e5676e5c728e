#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/ir/command_validation.h"
#include "tests/ir/effect_fixtures.h"
#include "tests/ir/ir_fixtures.h"
#include "tests/ir/ir_record_fuzz_input.h"
#include "tests/ir/ir_record_fuzz_seeds.h"

namespace vorla::ir::fuzz {
namespace {

TEST(IrRecordFuzzSeeds, EverySeedReadsAsAnOperationEveryCheckAccepts) {
  const std::vector<RecordSeed> seeds = ir_record_fuzz_seeds();
  ASSERT_FALSE(seeds.empty());
  for (const RecordSeed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    InputReader reader(seed.bytes.data(), seed.bytes.size());
    const JudgedInput input = read_judged_input(reader);
    EXPECT_VERDICT(validate_command(input.operation, input.context), 0, "", -1);
    // Written again from what was read, a seed is the same bytes: the reader
    // lays every record out as the writer does.
    EXPECT_EQ(encode_input(input.operation, input.flags), seed.bytes);
  }
}

// The operation, written, read back and written again, gives the same bytes.
bool reads_back(const Operation& operation) {
  const std::vector<std::uint8_t> bytes = encode_input(operation, kFlagDefaultBudget);
  InputReader reader(bytes.data(), bytes.size());
  return encode_input(read_judged_input(reader).operation, kFlagDefaultBudget) == bytes;
}

Operation effect_operation(EffectCommand command) {
  Effect effect;
  effect.command = std::make_shared<const EffectCommand>(std::move(command));
  return fixtures::operation_of(std::move(effect));
}

TEST(IrRecordFuzzSeeds, RecordsAtTheInputsLimitsReadBackAndRecordsPastThemAreRefused) {
  using namespace fixtures;
  const ResourceAccess accesses[kMostArrayElements + 1] = {};
  Draw draw = valid_draw();
  draw.accesses = accesses;
  draw.access_count = kMostArrayElements;
  EXPECT_TRUE(reads_back(operation_of(draw)));
  draw.access_count = kMostArrayElements + 1;
  EXPECT_THROW(encode_input(operation_of(draw), 0), std::length_error);

  // One batch and its instances fill the vectors' shared limit.
  DepthDiagnostic many = diagnostic();
  many.batches[0].instances.resize(kMostVectorElements - 1);
  EXPECT_TRUE(reads_back(effect_operation(effect_command(many))));
  many.batches.push_back(batch());
  EXPECT_THROW(encode_input(effect_operation(effect_command(many)), 0), std::length_error);

  ForwardCohort cohort = forward_cohort();
  cohort.draw = make_owned_command(operation_of(Clear{}), {});
  EXPECT_THROW(encode_input(effect_operation(effect_command(std::move(cohort))), 0), std::invalid_argument);
}

// Default records built over bytes of 0x00 and over bytes of 0xFF: what
// the construction leaves of those bytes is padding.
TEST(IrRecordFuzzSeeds, SeedBytesDependOnTheRecordsValuesAlone) {
  alignas(Draw) std::uint8_t zeros[sizeof(Draw)];
  alignas(Draw) std::uint8_t ones[sizeof(Draw)];
  std::memset(zeros, 0x00, sizeof zeros);
  std::memset(ones, 0xFF, sizeof ones);
  const Draw* over_zeros = new (zeros) Draw;
  const Draw* over_ones = new (ones) Draw;
  EXPECT_EQ(encode_input(Operation{*over_zeros}, 0), encode_input(Operation{*over_ones}, 0));
}

}  // namespace
}  // namespace vorla::ir::fuzz
