/*
 * Decides whether a back-end reply may be accepted as the answer to one operation. validate_reply
 * first matches the headers and the status and error code, then hands a successful result to
 * check_payload, which selects a rule by the alternative the request holds. The rules look at the
 * result through std::get_if or std::holds_alternative, so a payload of the wrong type becomes a
 * refusal instead of an exception. They finish in the shared validators for references, resource
 * info, snapshots and readbacks. The first refusal is returned unchanged, and later checks count
 * on what earlier ones established.
 */
#include "runtime/ir/reply_validation.h"

#include "runtime/ir/checked_math.h"
#include "runtime/ir/shared_checks.h"

namespace vorla::ir {
namespace {

using namespace verdict_code;

constexpr std::int32_t kUnsetInterfaceWord = -1;

// Three patterns pass: nothing set, first and third set, or all set. For example {2, -1, 3}
// passes, {2, 3, -1} fails because first and third disagree, and {-1, 4, -1} fails because the
// second stands alone.
CommandVerdict check_receiver_normal_interface(const std::int32_t (&words)[3]) {
  const bool first = words[0] != kUnsetInterfaceWord;
  const bool second = words[1] != kUnsetInterfaceWord;
  const bool third = words[2] != kUnsetInterfaceWord;
  if (first != third || (second && !first))
    return refuse(kOutOfRange, "Program response receiver normal interface is incomplete");
  // Unset words must be skipped before the range test, since -1 cast to unsigned is far above 15.
  // The same cast lets one comparison reject every other negative word too, so set words lie in 0
  // to 15.
  for (std::int32_t word : words)
    if (word != kUnsetInterfaceWord && static_cast<std::uint32_t>(word) > 15)
      return refuse(kOutOfRange, "Program response receiver normal interface is invalid");
  return accept();
}

// Expects info.resource to be complete already, which validate_resource_info ensures before
// calling; the companion test below compares against its identity.
CommandVerdict check_program_interface(const ResourceInfo& info,
                                       const CommandValidationContext& context) {
  const ProgramInterface& program = info.program;
  std::uint64_t definition_bytes = 0;
  // The product is checked for overflow before it is compared, so a huge count cannot wrap to a
  // small size. At 20 bytes per definition, a budget of 100 admits five definitions and refuses a
  // sixth.
  if (!checked_mul(program.definitions.size(), sizeof(ProgramDefinition), definition_bytes) ||
      definition_bytes > context.capture_byte_budget)
    return refuse(kBudgetExceeded, "Program response definitions exceed byte budget");
  for (std::int32_t i = 0; i < 16; ++i) {
    const std::uint32_t location = program.input_locations[i];
    // The all-ones marker is exempt from the limit; used locations run from 0 to 31. The loop
    // index goes into the verdict so that the failing location can be told.
    if (location != kUnusedInterfaceWord && location > 31)
      return refuse(kOutOfRange, "Program response input location exceeds shader interface", i);
  }
  const CommandVerdict receiver = check_receiver_normal_interface(program.receiver_normal_interface);
  if (!receiver.accepted()) return receiver;
  const CommandVerdict companion =
      validate_service_resource_ref(program.companion, context, ResourceKind::Program, true);
  if (!companion.accepted()) return companion;
  // Only the identity is compared, so naming another generation or version of the same program is
  // refused as well. An empty companion skips this test.
  if (!is_empty(program.companion) && program.companion.identity == info.resource.identity)
    return refuse(kIncompleteIdentity, "Program companion cannot name the same logical program");
  // The admitted bits are the low ones without gaps, so a single greater-than comparison catches
  // any higher bit.
  if (program.sampler_metadata > kSamplerSlotMask)
    return refuse(kOutOfRange, "Program response sampler metadata exceeds twenty slots");
  if (program.direct_input != 0 && program.input_byte_extent == 0)
    return refuse(kOutOfRange, "Direct program input has no byte extent");
  return accept();
}

// Used to hold a created image to its request: a back end that rounds an extent or substitutes a
// format must not report the altered value here.
bool same_description(const ImageDescription& a, const ImageDescription& b) {
  return a.width == b.width && a.height == b.height && a.mip_levels == b.mip_levels &&
         a.image_type == b.image_type && a.format == b.format && a.usage == b.usage &&
         a.sample_count == b.sample_count;
}

// A creation or resource inspection: the info must name the resource asked
// for and be consistent in itself.
CommandVerdict check_named_info(const ReplyResult& result, const ResourceRef& expected,
                                std::string_view missing, const CommandValidationContext& context,
                                const ResourceInfo*& info) {
  // Set before any check, so info is non-null whenever the verdict accepts, and callers read it
  // only then. It points into result and lives no longer than the reply.
  info = std::get_if<ResourceInfo>(&result);
  if (info == nullptr) return refuse(kInconsistentForm, missing);
  // The reference is compared before the contents are examined, so an answer about the wrong
  // resource is reported as a mismatch and not as a flaw inside its info.
  const CommandVerdict same = compare_resource_refs(expected, info->resource);
  if (!same.accepted()) return same;
  return validate_resource_info(*info, context);
}

constexpr std::string_view kCreationWithoutInfo = "Creation reply has no resource information";

// Whether the request named a successor decides what passes. With one, the reply must carry info
// naming exactly that reference. Without one, the reply may carry nothing, or may announce a new
// version, which is then judged against the current reference.
CommandVerdict check_write_reply(const ResourceRef& current, const ResourceRef& successor,
                                 bool discard_allowed, const ReplyResult& result,
                                 const CommandValidationContext& context) {
  const auto* info = std::get_if<ResourceInfo>(&result);
  if (info == nullptr) {
    // A missing result is tolerated only when no successor was promised; any other payload type is
    // refused even then.
    if (is_empty(successor) && std::holds_alternative<std::monostate>(result)) return accept();
    return refuse(kInconsistentForm, "Write reply has no accepted output resource version");
  }
  const CommandVerdict valid = validate_resource_info(*info, context);
  if (!valid.accepted()) return valid;
  if (!is_empty(successor)) return compare_resource_refs(successor, info->resource);
  // discard_allowed matters on this path alone, because a named successor has already been
  // compared field by field.
  return validate_write_succession(current, info->resource, discard_allowed);
}

// Unlike check_snapshot, an absent result is accepted here, but a snapshot that is present must
// still be valid.
CommandVerdict check_snapshot_or_nothing(const ReplyResult& result,
                                         const CommandValidationContext& context) {
  if (std::holds_alternative<std::monostate>(result)) return accept();
  if (const auto* snapshot = std::get_if<RuntimeSnapshot>(&result))
    return validate_runtime_snapshot(*snapshot, context);
  return refuse(kInconsistentForm, "Lifecycle reply has unexpected payload");
}

CommandVerdict check_snapshot(const ReplyResult& result, std::string_view missing,
                              const CommandValidationContext& context) {
  if (const auto* snapshot = std::get_if<RuntimeSnapshot>(&result))
    return validate_runtime_snapshot(*snapshot, context);
  return refuse(kInconsistentForm, missing);
}

CommandVerdict check_nothing(const ReplyResult& result) {
  if (std::holds_alternative<std::monostate>(result)) return accept();
  return refuse(kInconsistentForm, "Status operation has unexpected response payload");
}

CommandVerdict check_inspection(const Inspect& request, const ReplyResult& result,
                                const CommandValidationContext& context) {
  switch (request.inspection) {
    case kInspectCapabilities: {
      const auto* capabilities = std::get_if<Capabilities>(&result);
      if (capabilities == nullptr)
        return refuse(kInconsistentForm, "Capability inspection reply has wrong payload");
      // Nine format bits and seven sample bits are known, so the largest accepted masks are 0x1FF
      // and 0x7F; bit 9 or bit 7 respectively is the first one refused.
      if (capabilities->format_bits >= (1u << 9) || capabilities->sample_bits >= (1u << 7))
        return refuse(kOutOfRange, "Capabilities expose unknown format/sample bits");
      return accept();
    }
    case kInspectRuntime:
      return check_snapshot(result, "Runtime inspection reply has wrong payload", context);
    case kInspectMemory:
      if (std::holds_alternative<MemoryValue>(result)) return accept();
      return refuse(kInconsistentForm, "Memory inspection reply has wrong payload");
    case kInspectResource: {
      const ResourceInfo* info = nullptr;
      return check_named_info(result, request.resource,
                              "Resource inspection reply has no typed resource metadata", context,
                              info);
    }
    // An inspection without a case of its own is accepted only with an empty result.
    default:
      return check_nothing(result);
  }
}

// The request holds exactly one alternative, so the order of these branches does not affect the
// outcome. Operations without a branch fall through to check_nothing, so one that starts returning
// a result needs a branch here or its replies are refused.
CommandVerdict check_payload(const Operation& request, const ReplyResult& result,
                             const CommandValidationContext& context) {
  if (const auto* transfer = std::get_if<Transfer>(&request))
    return check_write_reply(transfer->destination, transfer->destination_next, false, result,
                             context);
  if (const auto* upload = std::get_if<UploadBuffer>(&request))
    return check_write_reply(upload->resource, upload->resource_next,
                             upload->write_policy == kWritePolicyDiscard, result, context);
  // Image uploads and transfers pass false, so only a buffer upload with the discard policy can
  // ask for discard succession.
  if (const auto* upload = std::get_if<UploadImage>(&request))
    return check_write_reply(upload->resource, upload->resource_next, false, result, context);
  if (std::holds_alternative<Reset>(request) || std::holds_alternative<Recording>(request))
    return check_snapshot_or_nothing(result, context);
  if (std::holds_alternative<Initialize>(request) || std::holds_alternative<BindTargets>(request))
    return check_snapshot(result, "Initialization/binding reply has no runtime snapshot", context);
  if (const auto* create = std::get_if<CreateBuffer>(&request)) {
    const ResourceInfo* info = nullptr;
    const CommandVerdict named =
        check_named_info(result, create->resource, kCreationWithoutInfo, context, info);
    if (!named.accepted()) return named;
    // Equality is required, not sufficiency: a request for 100 bytes answered with 128 is refused,
    // so allocation padding must stay out of byte_extent.
    if (info->byte_extent != create->byte_size)
      return refuse(kEmptyOrUnfit, "Buffer reply changed logical byte extent");
    return accept();
  }
  if (const auto* create = std::get_if<CreateImage>(&request)) {
    const ResourceInfo* info = nullptr;
    const CommandVerdict named =
        check_named_info(result, create->resource, kCreationWithoutInfo, context, info);
    if (!named.accepted()) return named;
    if (!same_description(info->image, create->description))
      return refuse(kOutOfRange, "Image reply changed logical description");
    return accept();
  }
  if (const auto* create = std::get_if<CreateInputLayout>(&request)) {
    const ResourceInfo* info = nullptr;
    return check_named_info(result, create->resource, kCreationWithoutInfo, context, info);
  }
  if (const auto* create = std::get_if<CreateProgram>(&request)) {
    const ResourceInfo* info = nullptr;
    // The program's interface is still checked, because validate_resource_info branches on the
    // resource kind.
    return check_named_info(result, create->resource, kCreationWithoutInfo, context, info);
  }
  if (const auto* inspect = std::get_if<Inspect>(&request))
    return check_inspection(*inspect, result, context);
  if (const auto* readback = std::get_if<Readback>(&request))
    return validate_readback_output(*readback, result, context);
  return check_nothing(result);
}

}  // namespace

CommandVerdict compare_resource_refs(const ResourceRef& expected, const ResourceRef& actual) {
  // Completeness comes first so that two equally empty references do not count as a match.
  if (!is_complete(expected) || !is_complete(actual))
    return refuse(kIncompleteIdentity, "Resource identity/version is incomplete");
  if (actual.session != expected.session)
    return refuse(kForeignSession, "Resource belongs to another session");
  if (actual.identity != expected.identity) return refuse(kIncompleteIdentity, "Resource identity differs");
  if (actual.kind != expected.kind) return refuse(kKindMismatch, "Resource kind differs");
  // Tested before the version, so a reference differing in both reports the changed generation.
  if (actual.generation != expected.generation)
    return refuse(kGenerationChanged, "Resource generation differs");
  if (actual.version != expected.version)
    return refuse(kVersionNotAdvanced, "Resource contents changed after capture");
  return accept();
}

CommandVerdict validate_resource_info(const ResourceInfo& info, const CommandValidationContext& context) {
  if (!is_complete(info.resource))
    return refuse(kIncompleteIdentity, "Incomplete service resource identity/version");
  // Compared with the context and not with the request, which also catches a request whose own
  // reference is from another session.
  if (info.resource.session != context.session)
    return refuse(kForeignSession, "Service resource belongs to another session");
  switch (info.resource.kind) {
    case ResourceKind::Buffer:
      if (info.byte_extent == 0) return refuse(kEmptyOrUnfit, "Created buffer response has no byte extent");
      return accept();
    case ResourceKind::Image:
      return validate_image_description(info.image);
    case ResourceKind::Program:
      return check_program_interface(info, context);
    // Other kinds have no further metadata rules, so a complete reference of this session is
    // enough.
    default:
      return accept();
  }
}

CommandVerdict validate_runtime_snapshot(const RuntimeSnapshot& snapshot,
                                         const CommandValidationContext& context) {
  const CommandVerdict targets = validate_attachment_targets(snapshot.targets, context);
  if (!targets.accepted()) return targets;
  // A description is examined only when its target is bound; for an empty target its contents are
  // ignored, so defaults may stay there.
  if (!is_empty(snapshot.targets.color)) {
    const CommandVerdict color = validate_image_description(snapshot.color_description);
    if (!color.accepted()) return color;
  }
  if (!is_empty(snapshot.targets.depth_stencil)) {
    const CommandVerdict depth = validate_image_description(snapshot.depth_description);
    if (!depth.accepted()) return depth;
  }
  // The epoch is required only while recording; a leftover epoch on an idle snapshot passes.
  if (snapshot.recording != 0 && snapshot.recording_epoch == 0)
    return refuse(kOutOfRange, "Recording snapshot has no recording epoch");
  return accept();
}

CommandVerdict validate_readback_output(const Readback& request, const ReplyResult& result,
                                        const CommandValidationContext& context) {
  const auto* output = std::get_if<ReadbackOutput>(&result);
  if (output == nullptr) return refuse(kInconsistentForm, "Readback reply has no owned output");
  ImageLayout layout;
  // Fills layout with the tight row size and block row count that the pitch and window checks
  // below use, so it must be accepted first.
  const CommandVerdict shape = validate_image_layout(output->format, output->width, output->height, layout);
  if (!shape.accepted()) return shape;
  // A zero region width means the request fixed no extent, and the reply's own size is then taken
  // as it is.
  if (request.region.width != 0 &&
      (output->width != request.region.width || output->height != request.region.height))
    return refuse(kEmptyOrUnfit, "Readback reply changed the requested region extent");
  // The pitch may exceed the tight row size, which allows padded rows, but the row count must
  // match exactly and counts rows of blocks, not pixels.
  if (output->row_pitch < layout.row_bytes || output->row_count != layout.block_rows)
    return refuse(kEmptyOrUnfit, "Readback pitch/row layout is invalid");
  std::uint64_t leading = 0;
  std::uint64_t window = 0;
  // The last row needs only its tight bytes, not a full pitch. With 16 rows of 64 bytes at pitch
  // 80 the window is 15 * 80 + 64 = 1264, so storage of 1264 bytes passes although 16 * 80 is
  // 1280.
  if (!checked_mul(output->row_count - 1, output->row_pitch, leading) ||
      !checked_add(leading, layout.row_bytes, window))
    return refuse(kOverflow, "Readback byte window overflows");
  // An absent block counts as zero bytes, so it fails the window test instead of being
  // dereferenced.
  const std::uint64_t stored = output->bytes ? output->bytes->size() : 0;
  if (window > kU32Max || window > stored)
    return refuse(kEmptyOrUnfit, "Readback storage misses required rows");
  // The budgets are applied to the whole stored block, so surplus bytes after the last row count
  // against them too.
  if (stored > request.response_byte_budget || stored > context.capture_byte_budget)
    return refuse(kBudgetExceeded, "Readback output exceeds admitted byte budget");
  return accept();
}

CommandVerdict validate_reply(const Operation& request, const Reply& reply,
                              const CommandValidationContext& context) {
  const CommandHeader& asked = operation_header(request);
  if (asked.abi_version != kIrAbiVersion)
    return refuse(kUnsupportedAbi, "Reply request uses unsupported ABI");
  // The request's header is checked before the comparison; otherwise a zeroed request and a zeroed
  // reply would agree with each other.
  if (asked.session == 0 || asked.device_epoch == 0 || asked.command_sequence == 0)
    return refuse(kIncompleteHeader, "Reply request header is incomplete");
  const CommandHeader& answered = reply.request;
  if (answered.abi_version != kIrAbiVersion || answered.session != asked.session ||
      answered.device_epoch != asked.device_epoch ||
      answered.command_sequence != asked.command_sequence)
    return refuse(kIncompleteHeader, "Reply does not match its exact request header");
  // Both headers agree by now, so testing the answered one against the context covers the request
  // as well.
  if (answered.session != context.session)
    return refuse(kForeignSession, "Reply belongs to another session");
  if (answered.device_epoch != context.device_epoch)
    return refuse(kForeignEpoch, "Reply belongs to another device epoch");
  if (reply.status > kLargestReplyStatus || reply.error_code > kLargest)
    return refuse(kOutOfRange, "Reply status/error code is invalid");
  if (reply.status == kReplySuccess && reply.error_code != 0)
    return refuse(kOutOfRange, "Successful reply carries an error");
  // A failed operation must carry no result, so its payload rules are skipped. An error code of
  // zero is still accepted with a failure status.
  if (reply.status != kReplySuccess) {
    if (!std::holds_alternative<std::monostate>(reply.result))
      return refuse(kOutOfRange, "Unsuccessful reply exposes success payload");
    return accept();
  }
  return check_payload(request, reply.result, context);
}

}  // namespace vorla::ir
