/*
 * Checks the rules for effect commands, the byte count they are charged, and the camera tests they
 * rely on. Commands come from the fixtures in an accepted state, and a builder then changes what
 * the case is about. effect_verdict calls the plan validator directly, while operation_verdict
 * wraps the command in an Effect operation, and the main table must give the same answer by both
 * routes. Later tests probe limits from both sides: batch and instance counts, expanded indices,
 * owned bytes and viewport edges. Session and epoch come from the shared fixture constants, so
 * tokens and contexts match unless a case alters them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <variant>

#include "runtime/ir/command_validation.h"
#include "runtime/ir/effect_camera.h"
#include "runtime/ir/effect_rules.h"
#include "tests/ir/effect_fixtures.h"
#include "tests/ir/ir_fixtures.h"
#include "tests/ir/rule_table.h"

namespace vorla::ir {
namespace {

using namespace fixtures;

// 128 MiB. The byte test also derives a draw size from it and casts that to 32 bits, so a much
// larger budget would break that sum.
constexpr std::uint64_t kBudget = 134217728;

// Uses the session and epoch that token() puts in its tokens, so an unchanged token is neither
// foreign nor stale. Only the byte test passes another budget.
EffectValidationContext effect_context(std::uint64_t budget = kBudget) { return {kSession, kEpoch, budget}; }

// One command whose single batch is changed by `change`.
template <typename Change>
EffectCommand diagnostic_with(Change change) {
  // diagnostic() holds exactly one batch, so batches[0] exists and a refusal of that batch carries
  // index 0.
  DepthDiagnostic built = diagnostic();
  // The batch is passed by reference, so a change may edit fields or assign a whole new batch, as
  // the rows built on batch_with_every_list() do.
  change(built.batches[0]);
  return effect_command(built);
}

CommandVerdict effect_verdict(const EffectCommand& built) {
  return validate_owned_effect_plan(built, effect_context());
}

// The same command inside the Effect operation that carries it.
CommandVerdict operation_verdict(const EffectCommand& built) {
  Effect effect;
  // The Effect holds its command through a shared pointer to const, so the builder's command is
  // copied into shared storage and the caller's object is left alone.
  effect.command = std::make_shared<const EffectCommand>(built);
  return validate_command(operation_of(effect), context());
}

using EffectCase = RuleCase<EffectCommand>;

// Runs each row twice, directly and through the operation that carries it. The rows leave out the
// index column and rely on RuleCase's default for it.
TEST(EffectRules, EveryAlternativeAndEveryRefusal) {
  // Accepted commands come first, then refusals after the gap. The codes separate the causes: for
  // example 3 for another session, 4 for an old epoch, 5 for an incomplete identity, 8 for the
  // wrong resource kind and 9 for a bad value.
  const EffectCase cases[] = {
      {"receiver begin", [] { return effect_command(receiver_begin()); }, 0, ""},
      {"receiver release of the current receiver", [] {
         ReceiverCommand c;
         // No targets, camera or provenance are set. A release is accepted without them, although
         // a begin is refused when its provenance key is 0.
         c.action = kReceiverRelease;
         return effect_command(c);
       }, 0, ""},
      {"scene depth inspection", [] {
         SceneDepthBoundary c;
         c.action = kSceneDepthInspect;
         // Diagnostic pixels are allowed for an inspection. The same count on a winner end is
         // refused further down, so the field depends on the action.
         c.diagnostic_pixels = 1;
         return effect_command(c);
       }, 0, ""},
      {"sun map plan", [] { return effect_command(sun_plan()); }, 0, ""},
      {"sun consumer", [] { return effect_command(sun_consumer()); }, 0, ""},
      {"sun consumer drawing its casters over water with a second camera",
       [] { return effect_command(sun_consumer_with_maps()); }, 0, ""},
      {"forward cohort", [] { return effect_command(forward_cohort()); }, 0, ""},
      {"forward flush", [] { return effect_command(ForwardFlush{token(kEffectContextForwardSun)}); }, 0, ""},
      {"model cohort reset", [] {
         ModelCohort c;
         // A reset is accepted with nothing but the flag; adding a draw to it is refused in a
         // later row.
         c.reset = 1;
         return effect_command(c);
       }, 0, ""},
      {"model shadow plan", [] { return effect_command(model_plan()); }, 0, ""},
      {"worker sun depth", [] { return effect_command(WorkerSunDepth{metadata(), 4}); }, 0, ""},
      {"program effect draw", [] { return effect_command(ProgramEffectDraw{owned_draw(), metadata()}); }, 0, ""},
      {"depth diagnostic", [] { return effect_command(diagnostic()); }, 0, ""},
      {"depth diagnostic of a batch with every list", [] {
         DepthDiagnostic d = diagnostic();
         d.batches.push_back(batch_with_every_list());
         return effect_command(d);
       }, 0, ""},
      {"release of a context from before a reset", [] {
         EffectContextToken t = token(kEffectContextForwardSun);
         // Release is the exception to the epoch rule: a context made before a reset must still be
         // releasable afterwards. The same old token in a ForwardFlush is refused with code 4.
         t.epoch = kEpoch - 1;
         return effect_command(ReleaseEffectContext{t});
       }, 0, ""},

      {"token of another session", [] {
         EffectContextToken t = token(kEffectContextForwardSun);
         t.session = kSession + 1;
         return effect_command(ForwardFlush{t});
       }, 3, "Foreign effect context"},
      {"token of an earlier epoch", [] {
         EffectContextToken t = token(kEffectContextForwardSun);
         t.epoch = kEpoch - 1;
         return effect_command(ForwardFlush{t});
       }, 4, "Stale effect context"},
      {"token of another kind", [] { return effect_command(ForwardFlush{token(kEffectContextSunMaps)}); }, 5,
       "Invalid effect context token"},
      {"empty required token", [] { return effect_command(ForwardFlush{}); }, 5, "Invalid effect context token"},
      {"release of another session", [] {
         EffectContextToken t = token(kEffectContextSunMaps);
         // For a release, a foreign session is reported as an invalid released context with code
         // 5, not as the code 3 that other commands give.
         t.session = kSession + 1;
         return effect_command(ReleaseEffectContext{t});
       }, 5, "Invalid released effect context"},
      {"release of kind 5", [] { return effect_command(ReleaseEffectContext{token(5)}); }, 5,
       "Invalid released effect context"},
      {"incomplete resource", [] {
         ReceiverCommand c = receiver_begin();
         // A version of 0 makes the reference incomplete, even though its kind, identity and
         // session are still filled in.
         c.color_target.version = 0;
         return effect_command(c);
       }, 5, "Invalid effect resource"},
      {"buffer as a target", [] {
         ReceiverCommand c = receiver_begin();
         c.depth_target.kind = ResourceKind::Buffer;
         return effect_command(c);
       }, 8, "Wrong effect resource kind"},
      {"resource of another session", [] {
         ReceiverCommand c = receiver_begin();
         c.color_target.session = kSession + 1;
         return effect_command(c);
       }, 3, "Foreign effect resource"},
      {"camera with a NaN row", [] {
         ReceiverCommand c = receiver_begin();
         // A nonfinite matrix has a message of its own, apart from the general camera refusal in
         // the next row.
         c.camera.camera.matrix[5] = kNan;
         return effect_command(c);
       }, 9, "Nonfinite effect camera rows"},
      {"camera without identity", [] {
         ReceiverCommand c = receiver_begin();
         c.camera.identity = 0;
         return effect_command(c);
       }, 9, "Invalid effect camera"},
      {"receiver action 6", [] {
         ReceiverCommand c;
         c.action = 6;
         return effect_command(c);
       }, 9, "Invalid receiver action"},
      {"receiver without provenance key", [] {
         ReceiverCommand c = receiver_begin();
         c.provenance_key = 0;
         return effect_command(c);
       }, 5, "Invalid receiver provenance"},
      {"receiver mode 2", [] {
         ReceiverCommand c = receiver_begin();
         c.mode = 2;
         return effect_command(c);
       }, 9, "Invalid receiver command"},
      {"winner begin without frame", [] { return effect_command(SceneDepthBoundary{}); }, 9,
       "Invalid scene depth boundary"},
      {"diagnostic pixels on a winner end", [] {
         SceneDepthBoundary c;
         c.action = kSceneDepthEnd;
         c.diagnostic_pixels = 1;
         return effect_command(c);
       }, 9, "Invalid scene depth boundary"},
      {"five cascades", [] {
         SunMapPlan p = sun_plan();
         // The added cascades are copies of an accepted one, so their number is the only fault.
         p.cascades.resize(5, p.cascades[0]);
         return effect_command(p);
       }, 9, "Invalid Sun map plan"},
      {"shared budget without its values", [] {
         SunMapPlan p = sun_plan();
         // Sharing the budget requires values that sun_plan() leaves unset. The budget test below
         // sets the first two and is accepted.
         p.shared_budget = 1;
         return effect_command(p);
       }, 9, "Invalid Sun map plan"},
      {"cascade of 4097 texels", [] {
         SunMapPlan p = sun_plan();
         p.cascades[0].resolution = 4097;
         return effect_command(p);
       }, 9, "Invalid Sun cascade"},
      {"cascade depth range reversed", [] {
         SunMapPlan p = sun_plan();
         // The range runs from 2 down to 1. The lower end is element 0, so the pair is reversed
         // although both numbers are finite.
         p.cascades[0].depth_range[0] = 2.0f;
         p.cascades[0].depth_range[1] = 1.0f;
         return effect_command(p);
       }, 9, "Invalid Sun cascade"},
      {"sun consumer mode 3", [] {
         SunConsumer c = sun_consumer();
         c.mode = 3;
         return effect_command(c);
       }, 9, "Invalid Sun consumer"},
      {"sun consumer with maps but no batches", [] {
         SunConsumer c = sun_consumer();
         // Selecting the mode that draws casters makes batches compulsory; the plain consumer has
         // none and passes in its own mode.
         c.mode = kSunConsumerWithMaps;
         return effect_command(c);
       }, 9, "Invalid Sun consumer"},
      {"second camera refused", [] {
         SunConsumer c = sun_consumer_with_maps();
         // The second camera is held to the same rules as the first. A view count of 2 is refused
         // here just as in the camera admission test.
         c.second_camera.camera.view_count = 2;
         return effect_command(c);
       }, 9, "Invalid effect camera"},
      {"water with a negative second value", [] {
         SunConsumer c = sun_consumer();
         // The flag is what brings the optics under the check, so it has to be set for the
         // negative value to matter.
         c.has_water = 1;
         c.water.first[1] = -1.0f;
         return effect_command(c);
       }, 9, "Invalid water optics"},
      {"forward consumer without value", [] {
         ForwardConsumer c;
         // Token and camera are both valid, which leaves the consumer's own unset value as the
         // reason for the refusal.
         c.sun_maps = token(kEffectContextSunMaps);
         c.camera = camera();
         return effect_command(c);
       }, 9, "Invalid forward consumer"},
      {"cohort key with a zero word", [] {
         ForwardCohort c = forward_cohort();
         // One zero word is enough to refuse the key, even with the other six filled in.
         c.key.words[2] = 0;
         return effect_command(c);
       }, 5, "Invalid effect cohort key"},
      {"cohort check other than key word 7", [] {
         ForwardCohort c = forward_cohort();
         // The check must repeat the last key word. key() ends in 7 and forward_cohort() stores 7,
         // so 6 is a mismatch.
         c.check = 6;
         return effect_command(c);
       }, 10, "Invalid forward cohort"},
      {"cohort without proof", [] {
         ForwardCohort c = forward_cohort();
         c.proof = 0;
         return effect_command(c);
       }, 10, "Invalid forward cohort"},
      {"draw that is not owned", [] {
         ForwardCohort c = forward_cohort();
         // The operation is still a modern draw, but nothing owns its data any more. The next row
         // does the reverse: storage stays and the operation is no longer a draw. Both give code
         // 13.
         c.draw.storage.reset();
         return effect_command(c);
       }, 13, "Effect draw is not an owned command"},
      {"owned clear", [] {
         ForwardCohort c = forward_cohort();
         c.draw.operation = Clear{};
         return effect_command(c);
       }, 13, "Effect draw is not an owned command"},
      {"fixed-function owned draw",
       [] { return effect_command(ProgramEffectDraw{owned_draw(valid_draw()), metadata()}); }, 14,
       "Effect requires a modern owned draw"},
      {"owned draw breaking a draw rule", [] {
         Draw d = modern_draw();
         // The draw rules run on the owned draw, and their code and message come through unchanged
         // instead of being replaced by an effect message.
         d.linked_program.program.session = kSession + 1;
         return effect_command(ProgramEffectDraw{owned_draw(d), metadata()});
       }, 3, "Resource belongs to another session"},
      {"forward barrier reason 9", [] { return effect_command(ForwardBarrier{9}); }, 9, "Invalid forward barrier"},
      {"model cohort reset carrying a draw", [] {
         ModelCohort c;
         c.reset = 1;
         // A reset and a draw exclude each other; the reset alone was accepted above.
         c.carries_draw = 1;
         return effect_command(c);
       }, 13, "Invalid model cohort"},
      {"model shadow of 0 texels", [] {
         ModelShadowPlan p = model_plan();
         p.resolution = 0;
         return effect_command(p);
       }, 9, "Invalid model shadow plan"},
      {"metadata without its third value", [] {
         EffectMetadata m = metadata();
         m.values[2] = 0;
         return effect_command(ProgramEffectDraw{owned_draw(), m});
       }, 9, "Invalid effect metadata"},
      {"worker frame other than the metadata's", [] { return effect_command(WorkerSunDepth{metadata(4), 5}); }, 10,
       "Effect frame mismatch"},
      {"diagnostic of 4097 columns", [] {
         DepthDiagnostic d = diagnostic();
         d.width = 4097;
         return effect_command(d);
       }, 9, "Invalid depth diagnostic extent"},
      {"corrections without planes", [] {
         DepthDiagnostic d = diagnostic();
         // Corrections depend on plane capture, which is not switched on here, so the combination
         // is refused with 13 rather than as a bad value.
         d.corrections = 1;
         return effect_command(d);
       }, 13, "Receiver corrections require plane capture"},
      {"diagnostic without batches", [] { return effect_command(DepthDiagnostic{}); }, 18,
       "Effect batch count outside budget"},
      {"receiver diagnostic action 4", [] {
         ReceiverDiagnostic d;
         d.action = 4;
         return effect_command(d);
       }, 9, "Invalid receiver diagnostic action"},
      {"receiver diagnostic without pixel budget", [] {
         ReceiverDiagnostic d;
         d.pixel_budget = 0;
         return effect_command(d);
       }, 9, "Receiver diagnostic pixel budget is invalid"},
  };
  // Passing both functions checks that wrapping a command in an operation neither hides nor alters
  // a verdict.
  expect_verdicts(cases, effect_verdict, operation_verdict);
}

TEST(EffectRules, DepthBatchRefusalsCarryTheBatchIndex) {
  // The last column is the position of the refused batch. The position offset is judged against
  // the stride: offset 0 fits a stride of 12, offset 4 does not, and the fixture's offset 8 fits a
  // stride of 20.
  const EffectCase cases[] = {
      {"stride 11", [] { return diagnostic_with([](DepthBatch& b) { b.vertex_stride = 11; }); }, 9,
       "Invalid effect depth batch", 0},
      {"position past the stride",
       [] { return diagnostic_with([](DepthBatch& b) { b.position_offset = 4; }); }, 9,
       "Invalid effect depth batch", 0},
      {"no instances", [] { return diagnostic_with([](DepthBatch& b) { b.instances.clear(); }); }, 9,
       "Invalid effect depth batch", 0},
      {"one clip for two instances", [] {
         return diagnostic_with([](DepthBatch& b) {
           // Two instances and one clip. Optional lists are either empty or hold one entry per
           // instance, and the alpha scale row below checks the same rule.
           b.instances.push_back(identity_matrix());
           b.clips.push_back(identity_matrix());
         });
       }, 9, "Invalid effect depth batch", 0},
      {"second stream stride 11", [] {
         return diagnostic_with([](DepthBatch& b) {
           // Replaces the plain batch entirely, because the second stride matters only when there
           // is a second vertex buffer.
           b = batch_with_every_list();
           b.second_stride = 11;
         });
       }, 9, "Invalid effect depth batch", 0},
      {"alpha scale for one of two instances", [] {
         return diagnostic_with([](DepthBatch& b) {
           b = batch_with_every_list();
           b.alpha_scales.pop_back();
         });
       }, 9, "Invalid effect depth batch", 0},
      {"negative alpha reference", [] {
         return diagnostic_with([](DepthBatch& b) {
           b = batch_with_every_list();
           b.alpha_reference = -0.5f;
         });
       }, 9, "Invalid effect depth batch", 0},
      {"empty index range",
       [] { return diagnostic_with([](DepthBatch& b) { b.index_ranges = {{0, 3}, {3, 0}}; }); }, 9,
       "Invalid effect index range", 0},
      {"65,537 index ranges", [] {
         return diagnostic_with([](DepthBatch& b) {
           // The count is raised to match the 65,537 ranges of one index each, so the number of
           // ranges is refused and not a difference in the sum.
           b.index_count = 65537;
           b.index_ranges.assign(65537, {0, 1});
         });
       }, 9, "Invalid effect index range", 0},
      {"ranges of 4 indices for 3", [] {
         // The ranges add up to 3 + 1 = 4 while the batch still declares 3 indices. Each range is
         // valid alone, so this is a disagreement (10), not a bad range (9).
         return diagnostic_with([](DepthBatch& b) { b.index_ranges = {{0, 3}, {6, 1}}; });
       }, 10, "Effect index ranges disagree with count", 0},
      {"infinite instance",
       [] { return diagnostic_with([](DepthBatch& b) { b.instances[0][12] = kInfinity; }); }, 9,
       "Nonfinite effect instance", 0},
      {"NaN clip", [] {
         return diagnostic_with([](DepthBatch& b) {
           // One clip for the single instance satisfies the list-length rule, so the NaN written
           // next is what gets refused.
           b.clips.push_back(identity_matrix());
           b.clips[0][3] = kNan;
         });
       }, 9, "Nonfinite effect clip", 0},
      {"NaN bend", [] { return diagnostic_with([](DepthBatch& b) { b.bends.push_back({kNan, 0, 0, 0}); }); }, 9,
       "Nonfinite effect bend", 0},
      {"NaN alpha scale", [] { return diagnostic_with([](DepthBatch& b) { b.alpha_scales.push_back(kNan); }); },
       9, "Nonfinite effect alpha scale", 0},
      {"second batch without index buffer", [] {
         DepthDiagnostic d = diagnostic();
         // The first batch is accepted, so the expected index 1 shows that the position is counted
         // and not fixed at 0.
         d.batches.push_back(batch());
         d.batches[1].index_buffer = {};
         return effect_command(d);
       }, 5, "Invalid effect resource", 1},
  };
  expect_verdicts(cases, effect_verdict);
}

TEST(EffectRules, BatchListsStayWithinTheirBudgets) {
  // 1025 batches; 16 batches of 2048 instances plus one more instance; the
  // shared sun budget over two cascades.
  DepthDiagnostic many = diagnostic();
  // The extra batches are valid copies, and the refusal concerns the list as a whole, hence -1 and
  // no batch index.
  many.batches.resize(kEffectBatchLimit + 1, batch());
  EXPECT_VERDICT(effect_verdict(effect_command(many)), 18, "Effect batch count outside budget", -1);

  DepthBatch wide = batch();
  wide.instances.resize(kEffectBatchInstanceLimit, identity_matrix());
  DepthDiagnostic instances = diagnostic();
  // 16 batches of 2048 instances make 32,768, which is accepted as the full budget. The single
  // instance added next brings 32,769 and is refused, although no batch breaks its own limit.
  instances.batches.assign(16, wide);
  EXPECT_VERDICT(effect_verdict(effect_command(instances)), 0, "", -1);
  instances.batches.push_back(batch());
  EXPECT_VERDICT(effect_verdict(effect_command(instances)), 18, "Effect geometry exceeds operation budget", -1);

  // 65,536 index ranges are the most one batch may carry (65,537 are refused
  // with the batch's other refusals).
  DepthBatch ranged = batch();
  // The count equals the sum of the ranges, 65,536 times 1, because any other value would be
  // refused as a disagreement.
  ranged.index_count = 65536;
  ranged.index_ranges.assign(65536, {0, 1});
  DepthDiagnostic most_ranges = diagnostic();
  most_ranges.batches.assign(1, ranged);
  EXPECT_VERDICT(effect_verdict(effect_command(most_ranges)), 0, "", -1);

  DepthBatch deep = batch();
  deep.index_count = kEffectBatchIndexLimit;
  // Indices are charged once per instance. A batch at the index limit drawn by 8 instances uses up
  // the budget exactly, so the small batch added next, 3 indices for one instance, is over it.
  deep.instances.resize(8, identity_matrix());
  DepthDiagnostic expanded = diagnostic();
  expanded.batches.assign(1, deep);
  EXPECT_VERDICT(effect_verdict(effect_command(expanded)), 0, "", -1);
  expanded.batches.push_back(batch());
  EXPECT_VERDICT(effect_verdict(effect_command(expanded)), 18, "Effect geometry exceeds operation budget", -1);

  // A plan sharing the sun budget lifts the list limits and counts every
  // cascade against 399457 instances.
  SunMapPlan shared = sun_plan();
  shared.shared_budget = 1;
  // Both values must be nonzero for a plan that shares the budget; otherwise it is refused as an
  // invalid plan before the instances matter.
  shared.values[0] = 1;
  shared.values[1] = 2;
  shared.cascades[0].batches.assign(98, wide);  // 200704 instances
  // The copy doubles the load: 2 x 200,704 = 401,408 instances, above 399,457. Each cascade alone
  // would fit, so the refusal proves that they are added up.
  shared.cascades.push_back(shared.cascades[0]);
  EXPECT_VERDICT(effect_verdict(effect_command(shared)), 18, "Owned Sun instance upload exceeds operation budget", -1);
  // Dropping one batch of 2048 from the second cascade leaves 200,704 + 198,656 = 399,360, which
  // is 97 below the limit. One more wide batch would exceed it, so this is the nearest accepted
  // total that whole batches allow.
  shared.cascades[1].batches.resize(97);  // 399360 in all
  EXPECT_VERDICT(effect_verdict(effect_command(shared)), 0, "", -1);
}

TEST(EffectRules, OwnedBytesAgainstTheBudget) {
  // An epoch of 0 marks the context as unavailable. That is reported with code 2, whatever the
  // command holds.
  const EffectValidationContext unavailable{kSession, 0, kBudget};
  EXPECT_VERDICT(validate_owned_effect_plan(effect_command(ForwardBarrier{}), unavailable), 2,
                 "Effect validation context unavailable", -1);

  // The record, one batch record, three index ranges and one instance.
  DepthDiagnostic d = diagnostic();
  // Three ranges of one index add up to the fixture's count of 3, so the batch remains valid while
  // its range list takes up bytes.
  d.batches[0].index_ranges = {{0, 1}, {1, 1}, {2, 1}};
  // A range is charged 8 bytes and an instance 64, the size of a matrix of sixteen 4-byte floats.
  // On top of the two fixed record sizes the lists add 24 + 64 = 88 bytes.
  const std::uint64_t owned = kEffectCommandRecordBytes + kDepthBatchRecordBytes + 3 * 8 + 64;
  EXPECT_EQ(effect_owned_bytes(effect_command(d)), owned);
  // A budget equal to the owned size is enough; one byte less is refused in the next check. The
  // limit is therefore inclusive.
  EXPECT_VERDICT(validate_owned_effect_plan(effect_command(d), effect_context(owned)), 0, "", -1);
  EXPECT_VERDICT(validate_owned_effect_plan(effect_command(d), effect_context(owned - 1)), 18,
                 "Owned effect plan exceeds capture budget", -1);

  // An owned draw counts the bytes it carries: 128 MiB + 1 in all.
  Draw draw = modern_draw();
  const std::uint64_t draw_overhead = 6 * 32;  // one per parameter block and the pixel block
  // Solves for the index bytes that bring the sum to one byte over the budget: record, 192 bytes
  // of block overhead and this amount make kBudget + 1. Only the declared size is raised, so the
  // test needs no buffer that large.
  draw.geometry.captured_index_bytes =
      static_cast<std::uint32_t>(kBudget + 1 - kEffectCommandRecordBytes - draw_overhead);
  ProgramEffectDraw large{OwnedCommand{}, metadata()};
  // The draw is put in directly and not through make_owned_command. Expecting the budget message
  // instead of the ownership refusal shows that the size is checked first.
  large.draw.operation = draw;
  EXPECT_EQ(effect_owned_bytes(effect_command(large)), kBudget + 1);
  EXPECT_VERDICT(effect_verdict(effect_command(large)), 18, "Owned effect plan exceeds capture budget", -1);
}

TEST(EffectRules, ValuelessCommandsAndOperationsWithoutCommandsAreRefused) {
  // Its conversion to SunMapPlan throws, which is how the test interrupts the construction of a
  // variant alternative.
  struct Failing {
    operator SunMapPlan() const { throw std::runtime_error("no plan"); }
  };
  EffectCommand valueless = effect_command(ForwardBarrier{});
  try {
    // emplace destroys the barrier before it builds the plan. The conversion then throws, so
    // neither value exists and the variant is left valueless.
    valueless.payload.emplace<SunMapPlan>(Failing{});
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(valueless.index(), kEffectValueless);
  // A valueless command has no alternative to judge, so the validator throws instead of returning
  // a verdict. An Effect with no command, checked next, is an ordinary refusal with code 13.
  EXPECT_THROW(validate_owned_effect_plan(valueless, effect_context()), std::bad_variant_access);
  EXPECT_VERDICT(validate_command(operation_of(Effect{}), context()), 13, "Effect operation carries no command", -1);
}

// Each row makes its change to a fresh fixture camera, so the result depends on that change alone.
// check_effect_camera answers only yes or no, and the row name shown by SCOPED_TRACE is what
// identifies a failure.
TEST(EffectCamera, AdmissionRules) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; one with a capture
    // would not convert.
    void (*change)(EffectCamera&);
    bool admitted;
  };
  const Row rows[] = {
      {"defaults with a viewport", [](EffectCamera&) {}, true},
      {"kind 3", [](EffectCamera& c) { c.kind = 3; }, false},
      {"two views", [](EffectCamera& c) { c.view_count = 2; }, false},
      {"reserved word", [](EffectCamera& c) { c.reserved[1] = 1; }, false},
      {"NaN offset", [](EffectCamera& c) { c.offsets[0] = kNan; }, false},
      {"kind 2 invertible", [](EffectCamera& c) { c.kind = 2; }, true},
      {"kind 2 singular", [](EffectCamera& c) {
         c.kind = 2;
         // Element 10 is the only nonzero entry in the third row of the identity matrix, so
         // clearing it makes the matrix singular.
         c.matrix[10] = 0.0f;
       }, false},
      {"kind 1 singular", [](EffectCamera& c) {
         c.kind = 1;
         // The same singular matrix is admitted for kind 1, so the demand for an inverse belongs
         // to kind 2.
         c.matrix[10] = 0.0f;
       }, true},
      {"negative viewport x", [](EffectCamera& c) { c.viewport[0] = -1.0f; }, false},
      {"zero height", [](EffectCamera& c) { c.viewport[3] = 0.0f; }, false},
      {"zero scale", [](EffectCamera& c) { c.scales[1] = 0.0f; }, false},
      {"depth maximum at the minimum", [](EffectCamera& c) { c.depth_max = 0.0f; }, false},
      {"depth maximum past 1", [](EffectCamera& c) { c.depth_max = 1.5f; }, false},
      {"zero epsilon", [](EffectCamera& c) { c.epsilons[0] = 0.0f; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixture supplies a 16 x 16 viewport, which the rows need because a zero height is
    // refused.
    EffectCamera built = camera().camera;
    row.change(built);
    EXPECT_EQ(check_effect_camera(built), row.admitted);
  }
}

// A receiver camera has to pass the plain camera rules and also keep its viewport within the
// target, whose size is handed to the check separately.
TEST(EffectCamera, ReceiverCamerasStayInsideTheirTarget) {
  struct Row {
    const char* name;
    void (*change)(ReceiverCamera&);
    bool admitted;
  };
  // The viewport starts as large as the target, so any shift or growth leaves it: x = 1 with width
  // 16 ends at 17, and a height of 17 does the same at the bottom.
  const Row rows[] = {
      {"the whole 16 x 16 target", [](ReceiverCamera&) {}, true},
      {"mode 1", [](ReceiverCamera& c) { c.mode = 1; }, true},
      {"mode 2", [](ReceiverCamera& c) { c.mode = 2; }, false},
      {"no identity", [](ReceiverCamera& c) { c.identity = 0; }, false},
      {"reserved word", [](ReceiverCamera& c) { c.reserved[2] = 1; }, false},
      {"infinite origin", [](ReceiverCamera& c) { c.origin[1] = std::numeric_limits<double>::infinity(); }, false},
      {"camera refused", [](ReceiverCamera& c) { c.camera.view_count = 0; }, false},
      {"one pixel past the right edge", [](ReceiverCamera& c) { c.camera.viewport[0] = 1.0f; }, false},
      {"one pixel past the bottom", [](ReceiverCamera& c) { c.camera.viewport[3] = 17.0f; }, false},
      {"a smaller viewport moved inside", [](ReceiverCamera& c) {
         // Origin and width are changed together: 8 + 8 = 16 ends exactly on the right edge, which
         // still counts as inside.
         c.camera.viewport[0] = 8.0f;
         c.camera.viewport[2] = 8.0f;
       }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReceiverCamera built;
    built.camera = camera().camera;
    // An identity of 0 is refused, so a nonzero one is needed before the other fields can decide
    // the result.
    built.identity = 4;
    row.change(built);
    EXPECT_EQ(check_receiver_camera(built, 16, 16), row.admitted);
  }
}

TEST(EffectCamera, InvertibilityPivotsOnTheLargestEntry) {
  EffectCamera permuted;
  // The identity with rows 1 and 2 swapped, and rows 3 and 4 as well. It is invertible, but its
  // first entry is 0, so elimination works only if it exchanges rows.
  permuted.matrix = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};
  EXPECT_TRUE(matrix_invertible(permuted));
  // A small leading entry that naive elimination would divide by.
  permuted.matrix[0] = 1e-30f;
  // Choosing the 1 in the second row as pivot keeps the elimination factor at 1e-30. Starting from
  // the tiny entry would make it 1e30 and swamp the other values.
  EXPECT_TRUE(matrix_invertible(permuted));
  EffectCamera dependent;
  // The second row is twice the first, so elimination cancels it to zeros and finds no pivot. The
  // matrix has no inverse although no single row or column is empty.
  dependent.matrix = {1, 2, 3, 4, 2, 4, 6, 8, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_FALSE(matrix_invertible(dependent));
  // The infinity breaks the proportion between the first two rows, so dependence no longer
  // explains the result. A nonfinite entry must be refused by itself.
  dependent.matrix[3] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(matrix_invertible(dependent));
}

}  // namespace
}  // namespace vorla::ir
