/*
 * Checks an effect command against the rules of the alternative it holds and counts the bytes it
 * owns. validate_owned_effect_plan needs a usable context first, then compares the owned bytes
 * with the budget, and only then visits the payload, so a plan over budget is refused before its
 * batches are walked for validity. Overload resolution picks the check_payload of the held
 * alternative. These overloads are built on shared checks for tokens, resources, cameras, batches
 * and draws, and hand the first refusal straight back to the caller.
 */
#include "runtime/ir/effect_rules.h"

#include <cmath>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "runtime/ir/checked_math.h"
#include "runtime/ir/effect_camera.h"
#include "runtime/ir/record_rules.h"

namespace vorla::ir {
namespace {

using namespace verdict_code;

// An owned draw of any other geometry_kind is refused as unsupported before validate_draw sees it.
constexpr std::uint8_t kModernGeometry = 4;

// Leaves the enclosing function with the refusal unchanged, so its code, text and batch index
// reach the caller. The check is evaluated once, and the do-while makes the macro a single
// statement that can follow an if without braces, as the sun consumer check does.
#define VORLA_PASS(check)                    \
  do {                                       \
    const CommandVerdict verdict_ = (check); \
    if (!verdict_.accepted()) return verdict_; \
  } while (false)

// A float and a double overload let all_finite serve both element types.
bool finite(float value) { return std::isfinite(value); }
bool finite(double value) { return std::isfinite(value); }

// Callers spell out the element type because it cannot be deduced through the conversion from an
// array or vector to a span. An empty span passes.
template <typename Value>
bool all_finite(std::span<const Value> values) {
  for (const Value value : values) {
    if (!finite(value)) return false;
  }
  return true;
}

bool finite_matrix(const EffectMatrix& matrix) { return all_finite<float>(matrix); }

// An empty list passes, so optional per-instance lists need no test for presence before this call.
template <typename Element>
bool finite_elements(const std::vector<Element>& elements) {
  for (const Element& element : elements) {
    if (!all_finite<float>(element)) return false;
  }
  return true;
}

// Identity is tested before session and epoch, so an incomplete token is reported as incomplete
// and not as foreign or stale.
CommandVerdict check_token(const EffectContextToken& token, std::uint8_t kind, bool required,
                           const EffectValidationContext& context) {
  // An optional token may be left out, but not half filled: is_empty also looks at the kind, so a
  // token with three zero words and kind 2 is not empty and fails the next test.
  if (!required && is_empty(token)) return accept();
  if (!is_complete(token) || token.kind != kind) return refuse(kIncompleteIdentity, "Invalid effect context token");
  if (token.session != context.session) return refuse(kForeignSession, "Foreign effect context");
  if (token.epoch != context.epoch) return refuse(kForeignEpoch, "Stale effect context");
  return accept();
}

// Follows the order of the token check, except that a wrong kind has a code of its own and the
// reference is not compared with the context's epoch.
CommandVerdict check_resource(const ResourceRef& ref, ResourceKind kind, bool required,
                              const EffectValidationContext& context) {
  if (!required && is_empty(ref)) return accept();
  if (!is_complete(ref)) return refuse(kIncompleteIdentity, "Invalid effect resource");
  if (ref.kind != kind) return refuse(kKindMismatch, "Wrong effect resource kind");
  if (ref.session != context.session) return refuse(kForeignSession, "Foreign effect resource");
  return accept();
}

CommandVerdict check_camera(const ValidatedCamera& camera) {
  // check_effect_camera would refuse a non-finite matrix too; testing it here first gives that
  // case its own text.
  if (!finite_matrix(camera.camera.matrix)) return refuse(kOutOfRange, "Nonfinite effect camera rows");
  if (!check_effect_camera(camera.camera) || !all_finite<double>(camera.origin) || camera.identity == 0) {
    return refuse(kOutOfRange, "Invalid effect camera");
  }
  return accept();
}

// The three words must be non-zero and the floats finite, so default metadata is refused. The
// flags may hold any value.
CommandVerdict check_metadata(const EffectMetadata& metadata) {
  const bool values = metadata.values[0] != 0 && metadata.values[1] != 0 && metadata.values[2] != 0;
  if (!values || !finite(metadata.scalar) || !all_finite<float>(metadata.first) ||
      !all_finite<float>(metadata.second)) {
    return refuse(kOutOfRange, "Invalid effect metadata");
  }
  return accept();
}

// A zero in any of the seven words refuses the key, so a default key never passes.
CommandVerdict check_cohort_key(const CohortKey& key) {
  for (const std::uint64_t word : key.words) {
    if (word == 0) return refuse(kIncompleteIdentity, "Invalid effect cohort key");
  }
  return accept();
}

// The operation must be a Draw and must come with storage. Both are tested before the geometry is
// read, since get_if gives null for any other operation.
CommandVerdict check_owned_draw(const OwnedCommand& owned, const EffectValidationContext& context) {
  const Draw* draw = std::get_if<Draw>(&owned.operation);
  if (!owned.storage || draw == nullptr) return refuse(kInconsistentForm, "Effect draw is not an owned command");
  if (draw->geometry.geometry_kind != kModernGeometry) {
    return refuse(kUnsupportedOperation, "Effect requires a modern owned draw");
  }
  // The draw is held to the same session and epoch as the command around it. The budget passed on
  // is the whole owned budget, not what the rest of the command leaves of it.
  CommandValidationContext draw_context;
  draw_context.session = context.session;
  draw_context.device_epoch = context.epoch;
  draw_context.capture_byte_budget = context.owned_budget;
  return validate_draw(*draw, draw_context);
}

// The refusal has the batch's text because check_depth_batch returns this verdict as its own final
// answer.
CommandVerdict check_sampler_state(const SampleBinding& binding) {
  return binding.address_u <= 3 && binding.address_v <= 3 && binding.mag_filter <= 2 && binding.min_filter <= 2 &&
                 binding.mip_filter <= 2 && finite(binding.mip_lod_bias) && binding.max_anisotropy != 0 &&
                 binding.missing_image_fallback <= 2
             ? accept()
             : refuse(kOutOfRange, "Invalid effect depth batch");
}

// Goes from resources to layout, index ranges, per-instance lists and alpha state. The first
// broken rule decides the verdict, so moving a test changes which code is reported for a batch
// with several faults.
CommandVerdict check_depth_batch(const DepthBatch& batch, const EffectValidationContext& context) {
  VORLA_PASS(check_resource(batch.vertex_buffer, ResourceKind::Buffer, true, context));
  VORLA_PASS(check_resource(batch.index_buffer, ResourceKind::Buffer, true, context));
  VORLA_PASS(check_resource(batch.second_vertex_buffer, ResourceKind::Buffer, false, context));
  VORLA_PASS(check_resource(batch.alpha_texture, ResourceKind::Image, false, context));
  const CommandVerdict invalid = refuse(kOutOfRange, "Invalid effect depth batch");
  const bool second = !is_empty(batch.second_vertex_buffer);
  // The stride must be compared with 12 before the subtraction, which is unsigned: a stride of 8
  // would wrap to 4294967292 and let almost any offset through. With a stride of 32 the largest
  // accepted offset is 20. The second stride counts only when a second vertex buffer is named.
  if (batch.vertex_stride < 12 || batch.position_offset > batch.vertex_stride - 12 || batch.index_count == 0 ||
      batch.index_count > kEffectBatchIndexLimit || (second && batch.second_stride < 12) ||
      batch.primitive_kind > 5 || batch.mode > 2 || batch.comparison > 7 || batch.flag > 1) {
    return invalid;
  }
  if (batch.index_ranges.size() > 65536) return refuse(kOutOfRange, "Invalid effect index range");
  // A 64-bit sum cannot wrap here, as at most 65536 ranges of less than 2^32 indices stay below
  // 2^48. In 32 bits a wrapped sum could match index_count by chance.
  std::uint64_t range_total = 0;
  for (const EffectIndexRange& range : batch.index_ranges) {
    if (range.count == 0) return refuse(kOutOfRange, "Invalid effect index range");
    range_total += range.count;
  }
  // Without ranges there is nothing to compare. With them the counts must add up exactly: ranges
  // of 36 and 60 need an index_count of 96.
  if (!batch.index_ranges.empty() && range_total != batch.index_count) {
    return refuse(kInconsistentBinding, "Effect index ranges disagree with count");
  }
  const std::size_t instances = batch.instances.size();
  if (instances == 0 || instances > kEffectBatchInstanceLimit) return invalid;
  if (!finite_elements(batch.instances)) return refuse(kOutOfRange, "Nonfinite effect instance");
  // Clips, bends and alpha scales run parallel to the instances, so each list is either empty or
  // of the same length: a batch of 3 instances takes 0 or 3 bends.
  if (!batch.clips.empty() && batch.clips.size() != instances) return invalid;
  if (!finite_elements(batch.clips)) return refuse(kOutOfRange, "Nonfinite effect clip");
  if (!batch.bends.empty() && batch.bends.size() != instances) return invalid;
  if (!finite_elements(batch.bends)) return refuse(kOutOfRange, "Nonfinite effect bend");
  if (!batch.alpha_scales.empty() && batch.alpha_scales.size() != instances) return invalid;
  if (!all_finite<float>(batch.alpha_scales)) return refuse(kOutOfRange, "Nonfinite effect alpha scale");
  if (!finite(batch.alpha_scalar) || !finite(batch.alpha_reference) || batch.alpha_reference < 0.0f) return invalid;
  return check_sampler_state(batch.alpha_sampler);
}

// Running instance totals of one budget: a list, or every cascade of a sun
// map plan that shares the sun instance budget.
struct InstanceTotals {
  std::uint64_t instances = 0;
  // Index counts multiplied out by instances: a batch of 3 instances with 96 indices adds 288.
  std::uint64_t expanded = 0;
};

// The totals belong to the caller, who thereby chooses what one budget covers: a fresh object
// limits this list alone, while one passed again carries on from the lists before it.
CommandVerdict check_batch_list(const std::vector<DepthBatch>& batches, bool shared, InstanceTotals& totals,
                                const EffectValidationContext& context) {
  // A shared list needs no limit on its length, because each accepted batch has at least one
  // instance and the shared instance limit therefore bounds the batches too.
  if (!shared && batches.size() > kEffectBatchLimit) {
    return refuse(kBudgetExceeded, "Effect batch count outside budget");
  }
  for (std::size_t i = 0; i < batches.size(); ++i) {
    CommandVerdict verdict = check_depth_batch(batches[i], context);
    if (!verdict.accepted()) {
      // The index is the position within this list, so for a sun map plan it counts from the start
      // of the cascade. The budget refusals below concern the whole list and do not set it.
      verdict.index = static_cast<std::int32_t>(i);
      return verdict;
    }
    // Each batch adds at most 2048 instances of 2^22 indices: no wrap.
    totals.instances += batches[i].instances.size();
    totals.expanded += batches[i].instances.size() * std::uint64_t{batches[i].index_count};
  }
  // With a shared budget the total still includes the earlier cascades, so the limit applies to
  // their sum. The expanded index total is then gathered but not limited.
  if (shared) {
    if (totals.instances > kSharedSunInstanceLimit) {
      return refuse(kBudgetExceeded, "Owned Sun instance upload exceeds operation budget");
    }
  } else if (totals.instances > kEffectInstanceLimit || totals.expanded > kEffectExpandedIndexLimit) {
    return refuse(kBudgetExceeded, "Effect geometry exceeds operation budget");
  }
  return accept();
}

CommandVerdict check_batches(const std::vector<DepthBatch>& batches, const EffectValidationContext& context) {
  InstanceTotals totals;
  return check_batch_list(batches, false, totals, context);
}

CommandVerdict check_payload(const ReceiverCommand& command, const EffectValidationContext& context) {
  if (command.action > kReceiverRelease) return refuse(kOutOfRange, "Invalid receiver action");
  VORLA_PASS(check_token(command.context, kEffectContextReceiver, false, context));
  // The other actions are held to the token rule alone, so their targets, camera and provenance
  // can stay at their defaults. An empty token passes for begin as well.
  if (command.action != kReceiverBegin) return accept();
  VORLA_PASS(check_resource(command.color_target, ResourceKind::Image, true, context));
  VORLA_PASS(check_resource(command.depth_target, ResourceKind::Image, true, context));
  VORLA_PASS(check_camera(command.camera));
  if (command.mode > 1 || !finite_matrix(command.matrix)) return refuse(kOutOfRange, "Invalid receiver command");
  if (command.provenance_serial == 0 || command.provenance_key == 0) {
    return refuse(kIncompleteIdentity, "Invalid receiver provenance");
  }
  return accept();
}

// A frame is needed for begin alone, and diagnostic pixels may be asked for with inspect alone.
// The pixel budget must be in range for each action, even those that ask for no pixels.
CommandVerdict check_payload(const SceneDepthBoundary& command, const EffectValidationContext&) {
  const bool valid = command.action <= kSceneDepthInspect && command.mode <= 3 &&
                     (command.action != kSceneDepthBegin || command.frame != 0) && command.diagnostic_pixels <= 1 &&
                     (command.diagnostic_pixels == 0 || command.action == kSceneDepthInspect) &&
                     command.pixel_budget >= 1 && command.pixel_budget <= kEffectPixelBudgetLimit;
  return valid ? accept() : refuse(kOutOfRange, "Invalid scene depth boundary");
}

CommandVerdict check_payload(const SunMapPlan& plan, const EffectValidationContext& context) {
  // Any non-zero value reads as shared here, but values above 1 are refused just below, so the
  // loop sees 0 or 1. A shared budget also needs both plan values to be non-zero.
  const bool shared = plan.shared_budget != 0;
  if (plan.cascades.empty() || plan.cascades.size() > 4 || plan.frame == 0 || plan.mode > 2 ||
      plan.shared_budget > 1 || (shared && (plan.values[0] == 0 || plan.values[1] == 0))) {
    return refuse(kOutOfRange, "Invalid Sun map plan");
  }
  InstanceTotals shared_totals;
  for (const SunCascade& cascade : plan.cascades) {
    const float* depth = cascade.depth_range;
    const float* second = cascade.second_range;
    // A depth range must start at 0 or above and rise strictly, with 0 to 0 as the one exception:
    // 0.1 to 1 passes, 0.5 to 0.5 does not. The second range may be negative or have equal ends.
    const bool ranges = finite(depth[0]) && finite(depth[1]) && finite(second[0]) && finite(second[1]) &&
                        ((depth[0] >= 0.0f && depth[0] < depth[1]) || (depth[0] == 0.0f && depth[1] == 0.0f)) &&
                        second[0] <= second[1];
    if (!finite_matrix(cascade.matrix) || cascade.resolution == 0 || cascade.resolution > 4096 || !ranges) {
      return refuse(kOutOfRange, "Invalid Sun cascade");
    }
    // Made anew for each cascade, while shared_totals lives outside the loop. Cascades of 1000 and
    // 1500 instances are judged as 1000 and 1500 on their own, but as 1000 and then 2500 under a
    // shared budget.
    InstanceTotals own;
    VORLA_PASS(check_batch_list(cascade.batches, shared, shared ? shared_totals : own, context));
  }
  return accept();
}

CommandVerdict check_payload(const SunConsumer& consumer, const EffectValidationContext& context) {
  const CommandVerdict invalid = refuse(kOutOfRange, "Invalid Sun consumer");
  if (consumer.mode > kSunConsumerWithMaps) return invalid;
  VORLA_PASS(check_token(consumer.sun_maps, kEffectContextSunMaps, true, context));
  // The receiver is required on a receiver and optional in the other two modes, where a token that
  // is given must still be valid. The sun maps are required in all three.
  VORLA_PASS(check_token(consumer.receiver, kEffectContextReceiver, consumer.mode == kSunConsumerOnReceiver, context));
  VORLA_PASS(check_token(consumer.model_shadow, kEffectContextModelShadow, false, context));
  // Only the pass-local mode has this camera checked; the other modes may leave it at its default.
  if (consumer.mode == kSunConsumerPassLocal) VORLA_PASS(check_camera(consumer.camera));
  if (!finite_matrix(consumer.view) || !finite_matrix(consumer.second_matrix)) return invalid;
  // Batches are a must with maps and optional otherwise, yet a list that is present is checked in
  // every mode.
  if (consumer.mode == kSunConsumerWithMaps && consumer.batches.empty()) return invalid;
  if (!consumer.batches.empty()) VORLA_PASS(check_batches(consumer.batches, context));
  // The frame may be 0 only in the mode with maps.
  if (consumer.mode != kSunConsumerWithMaps && consumer.frame == 0) return invalid;
  if (!all_finite<float>(consumer.values) || consumer.has_water > 1 || consumer.has_second_camera > 1 ||
      consumer.readback > 1) {
    return invalid;
  }
  // Water values are looked at only when the flag is set, so unused ones may hold anything. The
  // second value of the first pair may not be negative; its neighbour may.
  if (consumer.has_water != 0 &&
      (!all_finite<float>(consumer.water.first) || !all_finite<float>(consumer.water.second) ||
       consumer.water.first[1] < 0.0f)) {
    return refuse(kOutOfRange, "Invalid water optics");
  }
  if (consumer.has_second_camera != 0) VORLA_PASS(check_camera(consumer.second_camera));
  return accept();
}

// Nothing is optional here: a default consumer already fails at its empty sun map token.
CommandVerdict check_payload(const ForwardConsumer& consumer, const EffectValidationContext& context) {
  VORLA_PASS(check_token(consumer.sun_maps, kEffectContextSunMaps, true, context));
  VORLA_PASS(check_camera(consumer.camera));
  if (!finite_matrix(consumer.matrix) || consumer.value == 0 || !all_finite<float>(consumer.values)) {
    return refuse(kOutOfRange, "Invalid forward consumer");
  }
  return accept();
}

CommandVerdict check_payload(const ForwardCohort& cohort, const EffectValidationContext& context) {
  VORLA_PASS(check_cohort_key(cohort.key));
  VORLA_PASS(check_owned_draw(cohort.draw, context));
  VORLA_PASS(check_token(cohort.forward_sun, kEffectContextForwardSun, false, context));
  // The check value must repeat the last key word, index 6. A proof of 0 needs the waiver, while a
  // non-zero proof passes with or without it.
  if (cohort.check != cohort.key.words[6] || cohort.proof_waived > 1 ||
      (cohort.proof == 0 && cohort.proof_waived == 0)) {
    return refuse(kInconsistentBinding, "Invalid forward cohort");
  }
  return accept();
}

CommandVerdict check_payload(const ForwardBarrier& barrier, const EffectValidationContext&) {
  return barrier.reason <= 8 ? accept() : refuse(kOutOfRange, "Invalid forward barrier");
}

CommandVerdict check_payload(const ForwardFlush& flush, const EffectValidationContext& context) {
  return check_token(flush.forward_sun, kEffectContextForwardSun, true, context);
}

CommandVerdict check_payload(const ModelCohort& cohort, const EffectValidationContext& context) {
  // Reset and a carried draw exclude each other; with neither, the cohort is just a key.
  if (cohort.carries_draw > 1 || cohort.reset > 1 || (cohort.reset != 0 && cohort.carries_draw != 0)) {
    return refuse(kInconsistentForm, "Invalid model cohort");
  }
  // A reset returns before the key is read, so the key may stay all zero.
  if (cohort.reset != 0) return accept();
  VORLA_PASS(check_cohort_key(cohort.key));
  // Without the flag the draw is not validated, though effect_owned_bytes counts it either way.
  if (cohort.carries_draw != 0) return check_owned_draw(cohort.draw, context);
  return accept();
}

CommandVerdict check_payload(const ModelShadowPlan& plan, const EffectValidationContext&) {
  VORLA_PASS(check_cohort_key(plan.key));
  VORLA_PASS(check_camera(plan.camera));
  // Both tests of the scale are needed: the comparison turns away NaN, zero and negative values,
  // but infinity would pass it.
  if (!finite_matrix(plan.first_matrix) || !finite_matrix(plan.second_matrix) || !all_finite<float>(plan.triple) ||
      plan.resolution == 0 || plan.resolution > 4096 || !(plan.scale > 0.0f) || !finite(plan.scale) ||
      !finite(plan.value)) {
    return refuse(kOutOfRange, "Invalid model shadow plan");
  }
  return accept();
}

CommandVerdict check_payload(const WorkerSunDepth& depth, const EffectValidationContext&) {
  VORLA_PASS(check_metadata(depth.metadata));
  // The frame is held twice and both copies must agree. The metadata check has already made its
  // copy non-zero.
  if (depth.frame == 0 || depth.frame != depth.metadata.values[0]) {
    return refuse(kInconsistentBinding, "Effect frame mismatch");
  }
  return accept();
}

CommandVerdict check_payload(const ProgramEffectDraw& draw, const EffectValidationContext& context) {
  VORLA_PASS(check_owned_draw(draw.draw, context));
  return check_metadata(draw.metadata);
}

CommandVerdict check_payload(const DepthDiagnostic& diagnostic, const EffectValidationContext& context) {
  // The batch list check accepts an empty list, so a diagnostic has to refuse one itself. It
  // answers with the same code and text as a list that is too long.
  if (diagnostic.batches.empty()) return refuse(kBudgetExceeded, "Effect batch count outside budget");
  VORLA_PASS(check_batches(diagnostic.batches, context));
  if (!finite_matrix(diagnostic.matrix) || diagnostic.plane_capture > 1 || diagnostic.corrections > 1) {
    return refuse(kOutOfRange, "Invalid depth diagnostic");
  }
  if (diagnostic.width == 0 || diagnostic.width > 4096 || diagnostic.height == 0 || diagnostic.height > 4096) {
    return refuse(kOutOfRange, "Invalid depth diagnostic extent");
  }
  // Plane capture may be asked for alone, but corrections may not.
  if (diagnostic.corrections != 0 && diagnostic.plane_capture == 0) {
    return refuse(kInconsistentForm, "Receiver corrections require plane capture");
  }
  return accept();
}

CommandVerdict check_payload(const ReceiverDiagnostic& diagnostic, const EffectValidationContext& context) {
  if (diagnostic.action > kReceiverDiagnosticRetained || diagnostic.readback > 1) {
    return refuse(kOutOfRange, "Invalid receiver diagnostic action");
  }
  if (diagnostic.pixel_budget == 0 || diagnostic.pixel_budget > kEffectPixelBudgetLimit) {
    return refuse(kOutOfRange, "Receiver diagnostic pixel budget is invalid");
  }
  // The retained action names a diagnostic context and the other three name a receiver, so a token
  // of the wrong kind is refused. An empty token passes for all four.
  const std::uint8_t kind = diagnostic.action == kReceiverDiagnosticRetained ? kEffectContextReceiverDiagnostic
                                                                              : kEffectContextReceiver;
  return check_token(diagnostic.source, kind, false, context);
}

CommandVerdict check_payload(const ReleaseEffectContext& release, const EffectValidationContext& context) {
  const EffectContextToken& token = release.context;
  // The epoch is not compared, unlike in check_token, so a context from another epoch can still be
  // released. All kinds up to the largest are accepted.
  if (!is_complete(token) || token.kind > kLargestEffectContextKind || token.session != context.session) {
    return refuse(kIncompleteIdentity, "Invalid released effect context");
  }
  return accept();
}

#undef VORLA_PASS

// Sums into a local total; the first step past 2^64 - 1 throws.
class OwnedSum {
 public:
  void add(std::uint64_t bytes) {
    if (!checked_add(total_, bytes, total_)) throw std::length_error("Effect owned byte accounting overflow");
  }
  // The product is checked before it is added, because a wrapped product would look like a small
  // and valid count.
  void add_product(std::uint64_t count, std::uint64_t unit) {
    std::uint64_t bytes = 0;
    if (!checked_mul(count, unit, bytes)) throw std::length_error("Effect owned byte accounting overflow");
    add(bytes);
  }
  template <typename Element>
  void add_vector(const std::vector<Element>& elements) {
    add_product(elements.size(), sizeof(Element));
  }
  // Each batch costs a fixed record plus the elements of its five vectors, by size and not
  // capacity. With 2 index ranges and 3 instances and no other elements, that is 2 * 8 + 3 * 64 =
  // 208 bytes on top of the record.
  void add_batches(const std::vector<DepthBatch>& batches) {
    add_product(batches.size(), kDepthBatchRecordBytes);
    for (const DepthBatch& batch : batches) {
      add_vector(batch.index_ranges);
      add_vector(batch.instances);
      add_vector(batch.clips);
      add_vector(batch.bends);
      add_vector(batch.alpha_scales);
    }
  }
  void add_draw(const OwnedCommand& owned) { add_captured_bytes(total_, owned.operation); }
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
};

// add_vector charges sizeof, so a change to one of these sizes would change which plans fit a
// given budget.
static_assert(sizeof(EffectIndexRange) == 8 && sizeof(EffectMatrix) == 64 && sizeof(std::array<float, 4>) == 16);

}  // namespace

// Alternatives without batches, cascades or a draw cost the fixed command record alone. Throws
// std::length_error when the count does not fit 64 bits.
std::uint64_t effect_owned_bytes(const EffectCommand& command) {
  OwnedSum sum;
  sum.add(kEffectCommandRecordBytes);
  std::visit(
      [&sum](const auto& payload) {
        using Payload = std::decay_t<decltype(payload)>;
        // The branches must be if constexpr: each names members that other alternatives lack, and
        // a plain if would not compile. A new alternative that owns vectors needs a branch here,
        // or its bytes go uncounted.
        if constexpr (std::is_same_v<Payload, SunMapPlan>) {
          sum.add_product(payload.cascades.size(), kSunCascadeRecordBytes);
          for (const SunCascade& cascade : payload.cascades) sum.add_batches(cascade.batches);
        } else if constexpr (std::is_same_v<Payload, SunConsumer> || std::is_same_v<Payload, DepthDiagnostic>) {
          sum.add_batches(payload.batches);
        } else if constexpr (std::is_same_v<Payload, ForwardCohort> || std::is_same_v<Payload, ModelCohort> ||
                             std::is_same_v<Payload, ProgramEffectDraw>) {
          sum.add_draw(payload.draw);
        }
      },
      command.payload);
  return sum.total();
}

CommandVerdict validate_owned_effect_plan(const EffectCommand& command, const EffectValidationContext& context) {
  // Tested before the context, so a command holding no alternative throws whatever the context is,
  // instead of giving a verdict.
  if (command.payload.valueless_by_exception()) throw std::bad_variant_access();
  if (context.session == 0 || context.epoch == 0) {
    return refuse(kIncompleteHeader, "Effect validation context unavailable");
  }
  std::uint64_t owned = 0;
  // A count too large for 64 bits gets the same refusal as one over the budget. Other exceptions
  // pass through to the caller.
  try {
    owned = effect_owned_bytes(command);
  } catch (const std::length_error&) {
    return refuse(kBudgetExceeded, "Owned effect plan exceeds capture budget");
  }
  // A plan of exactly the budget passes. A forward flush counts 3872 bytes, so a budget of 3871
  // refuses it before its token is looked at.
  if (owned > context.owned_budget) return refuse(kBudgetExceeded, "Owned effect plan exceeds capture budget");
  return std::visit([&context](const auto& payload) { return check_payload(payload, context); }, command.payload);
}

}  // namespace vorla::ir
