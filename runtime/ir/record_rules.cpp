// The two entries of the record rules, and the rules of the small records:
// clear, present, reset and the service records without a unit of their own.

#include "runtime/ir/record_rules.h"

#include <type_traits>

#include "runtime/ir/effect_rules.h"
#include "runtime/ir/record_rule_support.h"
#include "runtime/ir/shared_checks.h"

namespace vorla::ir {
namespace {

using namespace verdict_code;
using rules::at_index;

CommandVerdict check_clear(const Clear& clear, const CommandValidationContext& context) {
  if (clear.clear_color == 0 && clear.clear_depth == 0 && clear.clear_stencil == 0)
    return refuse(kOutOfRange, "Clear has no selected aspect");
  // The depth value means nothing unless depth is cleared: a stencil-only
  // clear may carry any value there.
  if (clear.clear_depth != 0 && !rules::unit_interval(clear.depth))
    return refuse(kOutOfRange, "Invalid clear depth");
  // Must come before the loop, which reads as many entries of rects as rect_count says.
  if (rules::span_missing(clear.rects, clear.rect_count))
    return refuse(kEmptyOrUnfit, rules::kMissingSpan);
  // Edges may coincide, so an empty rectangle passes: left 10 with right 10 is accepted, right 9
  // is refused. With no rectangles the loop does not run.
  for (std::uint32_t i = 0; i < clear.rect_count; ++i) {
    const ClearRect& rect = clear.rects[i];
    if (rect.right < rect.left || rect.bottom < rect.top)
      return refuse(kEmptyOrUnfit, "Invalid clear rectangle", static_cast<std::int32_t>(i));
  }
  return validate_attachment_targets(clear.targets, context);
}

CommandVerdict check_present(const Present& present, const CommandValidationContext& context) {
  // A 0 by 0 extent counts as left out and passes this test; 1280 by 0 is half an extent and is
  // refused.
  if (!rules::complete_or_absent_extent(present.width, present.height))
    return refuse(kEmptyOrUnfit, "Incomplete presentation extent");
  return validate_resource_ref(present.image, context, ResourceKind::Image, true);
}

constexpr bool power_of_two_up_to(std::uint32_t value, std::uint32_t largest) {
  // Zero needs its own test because it would pass the bit test. Clearing the lowest set bit of 8
  // gives 8 & 7 = 0, so it passes; 6 & 5 = 4, so 6 fails.
  return value != 0 && value <= largest && (value & (value - 1)) == 0;
}

CommandVerdict check_reset(const Reset& reset, const CommandValidationContext& context) {
  // The new epoch must be strictly greater than the one in the header; repeating it is refused.
  if (reset.next_device_epoch <= reset.header.device_epoch)
    return refuse(kForeignEpoch, "Reset does not advance the device epoch");
  if (reset.backbuffer_format > 1) return refuse(kOutOfRange, "Invalid reset backbuffer color format");
  // The sample counts this admits are 1, 2, 4, 8 and 16.
  if (reset.depth_format > 3 || !power_of_two_up_to(reset.sample_count, 16) ||
      reset.presentation_interval > 1)
    return refuse(kOutOfRange, "Invalid reset depth format, sample count or presentation interval");
  if (!rules::complete_or_absent_extent(reset.width, reset.height))
    return refuse(kEmptyOrUnfit, "Incomplete reset extent");
  // The policy's contents are looked at only when the flag says one is present, so they may be
  // anything otherwise.
  if (reset.has_presentation != 0) return validate_presentation_policy(reset.presentation, context);
  return accept();
}

CommandVerdict check_initialize(const Initialize& initialize, const CommandValidationContext& context) {
  // Unlike a reset or a present, whose extent may be 0 by 0, initialization needs both sides.
  if (initialize.width == 0 || initialize.height == 0)
    return refuse(kEmptyOrUnfit, "Initialization requires a render extent");
  if (initialize.backbuffer_format > 1)
    return refuse(kOutOfRange, "Invalid initialization backbuffer color format");
  const CommandVerdict presentation = validate_presentation_policy(initialize.presentation, context);
  if (!presentation.accepted()) return presentation;
  return validate_execution_policy(initialize.execution_policy);
}

// Shared by the buffer, image and program creations, which check the identity of the new resource
// before its contents.
CommandVerdict check_created(const ResourceRef& resource, const CommandValidationContext& context,
                             ResourceKind kind) {
  return validate_service_resource_ref(resource, context, kind, false);
}

CommandVerdict check_create_buffer(const CreateBuffer& create, const CommandValidationContext& context) {
  const CommandVerdict created = check_created(create.resource, context, ResourceKind::Buffer);
  if (!created.accepted()) return created;
  // The initial bytes may fill the buffer partly or not at all, but not exceed it: a size of 64
  // takes up to 64 initial bytes, and 65 are refused.
  if (create.byte_size == 0 || create.byte_size < create.initial_bytes)
    return refuse(kEmptyOrUnfit, "Buffer creation extent/payload is invalid");
  return accept();
}

CommandVerdict check_create_image(const CreateImage& create, const CommandValidationContext& context) {
  const CommandVerdict created = check_created(create.resource, context, ResourceKind::Image);
  if (!created.accepted()) return created;
  return validate_image_description(create.description);
}

CommandVerdict check_create_program(const CreateProgram& create, const CommandValidationContext& context) {
  const CommandVerdict created = check_created(create.resource, context, ResourceKind::Program);
  if (!created.accepted()) return created;
  return validate_program_description(create.description, context);
}

// Any kind may be released or inspected, but only a whole reference of this
// session names something the back end holds.
CommandVerdict check_named_resource(const ResourceRef& resource, const CommandValidationContext& context) {
  // A partial reference is reported as incomplete even if its session is foreign too.
  if (!is_complete(resource)) return refuse(kIncompleteIdentity, "Incomplete service resource identity/version");
  if (resource.session != context.session)
    return refuse(kForeignSession, "Service resource belongs to another session");
  return accept();
}

CommandVerdict check_upload_buffer(const UploadBuffer& upload, const CommandValidationContext& context) {
  const CommandVerdict resource =
      validate_service_resource_ref(upload.resource, context, ResourceKind::Buffer, false);
  if (!resource.accepted()) return resource;
  if (upload.write_policy > 2) return refuse(kOutOfRange, "Invalid buffer write policy");
  if (upload.byte_count == 0) return refuse(kEmptyOrUnfit, "Buffer write range is empty");
  std::uint64_t end = 0;
  // Only the success of the 64-bit addition counts here; end is not read afterwards.
  if (!checked_add(upload.offset, upload.byte_count, end))
    return refuse(kOverflow, "Buffer write range overflows");
  // The succession check learns only whether the policy is discard, not which other policy it is.
  return validate_write_succession(upload.resource, upload.resource_next,
                                   upload.write_policy == kWritePolicyDiscard);
}

CommandVerdict check_bind_samples(const BindSamples& bind, const CommandValidationContext& context) {
  // The loop stops at the last slot, so a bit beyond it would be ignored silently if it were not
  // refused here.
  if ((bind.slot_mask & ~kSamplerSlotMask) != 0)
    return refuse(kOutOfRange, "Sample binding mask exceeds twenty slots");
  for (std::uint32_t slot = 0; slot < kSamplerSlotCount; ++slot) {
    // Samples in unselected slots are not examined and may hold anything.
    if ((bind.slot_mask & (1u << slot)) == 0) continue;
    const CommandVerdict binding = validate_sample_binding(bind.samples[slot], context);
    // Puts the slot number in the verdict, replacing any index the binding check set.
    if (!binding.accepted()) return at_index(binding, slot);
  }
  return accept();
}

CommandVerdict check_inspect(const Inspect& inspect, const CommandValidationContext& context) {
  if (inspect.inspection > kInspectResource) return refuse(kUnsupportedOperation, "Invalid inspection kind");
  if (inspect.inspection == kInspectResource) return check_named_resource(inspect.resource, context);
  // Only the inspection kinds below kInspectResource get here. Their reference must be empty and
  // its kind field must also be Buffer, so an empty reference of another kind is refused.
  if (!is_empty(inspect.resource) || inspect.resource.kind != ResourceKind::Buffer)
    return refuse(kIncompleteIdentity, "Nonresource inspection cannot name a resource");
  return accept();
}

CommandVerdict check_readback(const Readback& readback, const CommandValidationContext& context) {
  if (readback.source > 2) return refuse(kUnsupportedOperation, "Invalid readback source");
  // The budget must be stated and may at most equal the context's capture budget: under a limit of
  // 1000, 1000 passes while 0 and 1001 are refused.
  if (readback.response_byte_budget == 0 || readback.response_byte_budget > context.capture_byte_budget)
    return refuse(kBudgetExceeded, "Readback exceeds explicit response byte budget");
  const bool implicit = readback.source != kReadbackNamedImage;
  const CommandVerdict image =
      validate_service_resource_ref(readback.image, context, ResourceKind::Image, implicit);
  if (!image.accepted()) return image;
  // For an implicit source even a reference that passed the check above is refused unless it is
  // empty.
  if (implicit && !is_empty(readback.image))
    return refuse(kIncompleteIdentity, "Implicit readback source must not name an image");
  const ImageRegion& region = readback.region;
  // Width and height both zero pass this test as a region left out.
  if (!rules::complete_or_absent_extent(region.width, region.height))
    return refuse(kEmptyOrUnfit, "Incomplete readback region");
  // Two 32-bit values cannot overflow a 64-bit sum.
  const std::uint64_t right = std::uint64_t{region.x} + region.width;
  const std::uint64_t bottom = std::uint64_t{region.y} + region.height;
  // The far edges must still fit in 32 bits: x 4294967290 with width 10 gives 4294967300 and is
  // refused, where a 32-bit sum would have wrapped to 4.
  if (right > kU32Max || bottom > kU32Max) return refuse(kOverflow, "Readback region overflows");
  return accept();
}

}  // namespace

// Picks the check by record type at compile time. Service records match none of the named types
// and reach the final refusal, so a new frame record needs a branch of its own to be accepted.
CommandVerdict validate_frame_operation(const Operation& operation,
                                        const CommandValidationContext& context) {
  return std::visit(
      [&context](const auto& record) -> CommandVerdict {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, Draw>) return validate_draw(record, context);
        else if constexpr (std::is_same_v<Record, Clear>) return check_clear(record, context);
        else if constexpr (std::is_same_v<Record, Transfer>) return validate_transfer(record, context);
        else if constexpr (std::is_same_v<Record, Present>) return check_present(record, context);
        else if constexpr (std::is_same_v<Record, Reset>) return check_reset(record, context);
        else if constexpr (std::is_same_v<Record, Close>) return accept();
        else return refuse(kUnsupportedOperation, "Packet is not a frame operation");
      },
      operation);
}

namespace {

CommandVerdict check_effect(const Effect& effect, const CommandValidationContext& context) {
  // The command is dereferenced right below, so a missing one must be refused first.
  if (!effect.command) return refuse(kInconsistentForm, "Effect operation carries no command");
  // The effect rules take a context of their own, filled with the session, device epoch and
  // capture budget of this one.
  return validate_owned_effect_plan(*effect.command,
                                    EffectValidationContext{context.session, context.device_epoch,
                                                            context.capture_byte_budget});
}

}  // namespace

CommandVerdict validate_service_operation(const Operation& operation,
                                          const CommandValidationContext& context) {
  // Frame records have to be turned away before the visit, because its last branch accepts every
  // type it does not name: a Draw would otherwise pass unchecked.
  if (is_frame_alternative(operation.index()))
    return refuse(kUnsupportedOperation, "Packet is not a service operation");
  return std::visit(
      [&context](const auto& record) -> CommandVerdict {
        using Record = std::decay_t<decltype(record)>;
        // The order of the branches does not matter, as the types differ. A new service record
        // without a branch would be accepted by the last one without any check, so one with rules
        // needs its entry here.
        if constexpr (std::is_same_v<Record, Initialize>) return check_initialize(record, context);
        else if constexpr (std::is_same_v<Record, Configure>)
          return validate_execution_policy(record.execution_policy);
        else if constexpr (std::is_same_v<Record, CreateBuffer>) return check_create_buffer(record, context);
        else if constexpr (std::is_same_v<Record, CreateImage>) return check_create_image(record, context);
        else if constexpr (std::is_same_v<Record, CreateInputLayout>)
          return validate_input_layout(record, context);
        else if constexpr (std::is_same_v<Record, CreateProgram>) return check_create_program(record, context);
        else if constexpr (std::is_same_v<Record, ReleaseResource>)
          return check_named_resource(record.resource, context);
        else if constexpr (std::is_same_v<Record, UploadBuffer>) return check_upload_buffer(record, context);
        else if constexpr (std::is_same_v<Record, UploadImage>) return validate_image_upload(record, context);
        else if constexpr (std::is_same_v<Record, BindTargets>)
          return validate_attachment_targets(record.targets, context);
        else if constexpr (std::is_same_v<Record, BindSamples>) return check_bind_samples(record, context);
        else if constexpr (std::is_same_v<Record, Recording>)
          return record.action < 4 ? accept() : refuse(kUnsupportedOperation, "Invalid recording action");
        else if constexpr (std::is_same_v<Record, Inspect>) return check_inspect(record, context);
        else if constexpr (std::is_same_v<Record, Readback>) return check_readback(record, context);
        else if constexpr (std::is_same_v<Record, EffectScope>) return validate_effect_scope(record, context);
        else if constexpr (std::is_same_v<Record, Effect>) return check_effect(record, context);
        // Query and WriteBuffer keep their places but carry nothing a rule
        // reads.
        else return accept();
      },
      operation);
}

}  // namespace vorla::ir
