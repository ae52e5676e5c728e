/*
 * Drives the per-record validation rules for frame and service operations through tables of
 * hand-built records, comparing the code, message and index of each verdict with the expected
 * ones. A row starts from a default or known good record, with() changes a copy and wraps it as an
 * Operation, and expect_operation_verdicts sends it both through the entry for its alternative and
 * through validate_command. Many rows sit in pairs on either side of a limit, so that a shifted
 * comparison fails one of them. The last two tests leave the tables and call the entries directly.
 * The tests share constants and builders but no changing state, so their order does not matter.
 */
#include "runtime/ir/record_rules.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/ir/command_validation.h"
#include "tests/ir/ir_fixtures.h"

namespace vorla::ir {
namespace {

using namespace fixtures;

// One row: an operation and the whole verdict expected for it. Acceptance is written as code 0, an
// empty message and index -1. The index is zero or more only where a rule points at one element,
// as with the inverted third rectangle, which gives 2.
struct OperationCase {
  const char* name;
  Operation operation;
  int code;
  const char* message;
  int index;
};

// Frame alternatives go through validate_frame_operation, the others through
// validate_service_operation; validate_command must agree with both.
void expect_operation_verdicts(const OperationCase* begin, const OperationCase* end) {
  for (const OperationCase* c = begin; c != end; ++c) {
    // The rows share the two checks below, so a failure would show the same source line for each
    // of them; the trace adds the row's name.
    SCOPED_TRACE(c->name);
    // The variant index of the operation picks the entry. The choice matters because each entry
    // refuses the other's alternatives with code 14, which would hide the verdict the row is
    // about.
    const CommandVerdict verdict = is_frame_alternative(c->operation.index())
                                       ? validate_frame_operation(c->operation, context())
                                       : validate_service_operation(c->operation, context());
    EXPECT_VERDICT(verdict, c->code, c->message, c->index);
    // The second run guards the dispatch: a rule that works when called directly but is not
    // reached from validate_command, or is answered there by an earlier check, fails here.
    EXPECT_VERDICT(validate_command(c->operation, context()), c->code, c->message, c->index);
  }
}

// The record is taken by value, so a change works on this row's own copy and cannot leak into
// another row. Change is called with a Record&, which is why the lambdas name the concrete type.
template <typename Record, typename Change>
Operation with(Record record, Change change) {
  change(record);
  // Out-of-line data travels as a bare address, so arrays a lambda points at must outlive the
  // lambda and the table. That is why they have static storage here.
  return operation_of(std::move(record));
}

// The numbers are edges, not sizes: {5, 5, 5, 5} is an empty rectangle and passes. The third runs
// from -4 back to -8 on one axis and is refused. The order matters, since a count of 2 must take
// in the good ones alone and a count of 3 must give index 2.
const ClearRect kRects[3] = {{0, 0, 10, 10}, {5, 5, 5, 5}, {-4, -4, -8, 2}};

// Selects the depth aspect with a value inside 0 to 1, so a row that changes something else is not
// stopped by the rules on aspects or depth.
Clear depth_clear() {
  Clear clear;
  clear.clear_depth = 1;
  clear.depth = 0.25f;
  return clear;
}

// Depth is judged only when the depth aspect is selected: 2.0 or NaN passes with stencil or colour
// alone, and is refused once clear_depth is set. Extents of present and reset must be given with
// both sides or neither, so a width of 640 without a height is refused with code 11.
TEST(FrameRules, ClearPresentResetAndCloseTable) {
  const char* const depth = "Invalid clear depth";
  // Depth format, sample count and interval share one message, so a failing row cannot tell which
  // of the three was refused. Each refused row therefore changes just one of them and leaves the
  // others at their accepted defaults.
  const char* const reset_ranges = "Invalid reset depth format, sample count or presentation interval";
  const OperationCase cases[] = {
      {"nothing to clear", operation_of(Clear{}), 9, "Clear has no selected aspect", -1},
      {"stencil alone with depth 2.0", with(Clear{}, [](Clear& c) { c.clear_stencil = 1; c.depth = 2.0f; }), 0, "", -1},
      {"colour alone with a NaN depth", with(Clear{}, [](Clear& c) { c.clear_color = 1; c.depth = kNan; }), 0, "", -1},
      {"depth 2.0", with(depth_clear(), [](Clear& c) { c.depth = 2.0f; }), 9, depth, -1},
      {"depth -0.5", with(depth_clear(), [](Clear& c) { c.depth = -0.5f; }), 9, depth, -1},
      {"NaN depth", with(depth_clear(), [](Clear& c) { c.depth = kNan; }), 9, depth, -1},
      {"depth 0 and 1 are inside",
       with(depth_clear(), [](Clear& c) { c.depth = 1.0f; c.clear_stencil = 1; }), 0, "", -1},
      {"first two rectangles, one of them empty",
       with(depth_clear(), [](Clear& c) { c.rects = kRects; c.rect_count = 2; }), 0, "", -1},
      {"inverted third rectangle",
       with(depth_clear(), [](Clear& c) { c.rects = kRects; c.rect_count = 3; }), 11, "Invalid clear rectangle", 2},
      {"depth layer without a target", with(depth_clear(), [](Clear& c) { c.targets.depth_layer = 1; }), 5,
       "Depth/stencil attachment subresource has no target identity", -1},
      {"colour target of the wrong kind",
       with(depth_clear(), [](Clear& c) { c.targets.color = ref(ResourceKind::Buffer); }), 8,
       "Resource kind does not match its use", -1},
      {"present without an image", operation_of(Present{}), 0, "", -1},
      {"present with width alone", with(Present{}, [](Present& p) { p.width = 640; }), 11,
       "Incomplete presentation extent", -1},
      {"present with both sides",
       with(Present{}, [](Present& p) { p.width = 640; p.height = 480; p.image = ref(ResourceKind::Image); }), 0, "",
       -1},
      {"present of a buffer", with(Present{}, [](Present& p) { p.image = ref(ResourceKind::Buffer); }), 8,
       "Resource kind does not match its use", -1},
      {"reset to the next epoch", with(Reset{}, [](Reset& r) { r.next_device_epoch = kEpoch + 1; }), 0, "", -1},
      {"reset to the same epoch", with(Reset{}, [](Reset& r) { r.next_device_epoch = kEpoch; }), 4,
       "Reset does not advance the device epoch", -1},
      {"reset backbuffer format 2",
       with(Reset{}, [](Reset& r) { r.next_device_epoch = kEpoch + 1; r.backbuffer_format = 2; }), 9,
       "Invalid reset backbuffer color format", -1},
      {"reset depth format 4",
       with(Reset{}, [](Reset& r) { r.next_device_epoch = kEpoch + 1; r.depth_format = 4; }), 9, reset_ranges, -1},
      {"reset with 3 samples",
       with(Reset{}, [](Reset& r) { r.next_device_epoch = kEpoch + 1; r.sample_count = 3; }), 9, reset_ranges, -1},
      {"reset with 32 samples",
       with(Reset{}, [](Reset& r) { r.next_device_epoch = kEpoch + 1; r.sample_count = 32; }), 9, reset_ranges, -1},
      {"reset with no samples",
       with(Reset{}, [](Reset& r) { r.next_device_epoch = kEpoch + 1; r.sample_count = 0; }), 9, reset_ranges, -1},
      {"reset with 16 samples, depth 3, interval 1",
       with(Reset{},
            [](Reset& r) {
              // Reset rows about other fields move the epoch to kEpoch + 1, because a reset that
              // stays on the current epoch is refused with code 4 whatever else it holds.
              r.next_device_epoch = kEpoch + 1;
              // Upper ends of the accepted values, taken together: 16 samples pass while 0, 3 and
              // 32 do not, depth format 3 passes while 4 does not, and interval 1 passes while 2
              // does not.
              r.sample_count = 16;
              r.depth_format = 3;
              r.presentation_interval = 1;
            }),
       0, "", -1},
      {"reset interval 2",
       with(Reset{}, [](Reset& r) { r.next_device_epoch = kEpoch + 1; r.presentation_interval = 2; }), 9, reset_ranges,
       -1},
      {"reset with height alone",
       with(Reset{}, [](Reset& r) { r.next_device_epoch = kEpoch + 1; r.height = 600; }), 11, "Incomplete reset extent",
       -1},
      {"bad policy ignored without presentation",
       with(Reset{}, [](Reset& r) { r.next_device_epoch = kEpoch + 1; r.presentation.present_policy = 3; }), 0, "", -1},
      {"bad policy with presentation",
       with(Reset{},
            [](Reset& r) {
              r.next_device_epoch = kEpoch + 1;
              // The flag is what brings the policy under the rules. The row before this one has
              // the same policy value 3 without the flag and is accepted.
              r.has_presentation = 1;
              r.presentation.present_policy = 3;
            }),
       9, "Invalid presentation policy", -1},
      {"close", operation_of(Close{}), 0, "", -1},
  };
  expect_operation_verdicts(std::begin(cases), std::end(cases));
}

// Base for the initialize and configure rows, accepted as it stands. Rows spoil one field of it,
// such as a divisor of 3 or an attachment count of 0, so the message can be traced to that field.
ExecutionPolicy valid_policy() {
  ExecutionPolicy policy;
  policy.ao_resolution_divisor = 1;
  policy.ao_denoise_passes = 1;
  policy.ao_neighborhood_radius = 1;
  policy.ao_radius = 1.0f;
  // 0x20000000 is 536,870,912 bytes, or 512 MiB.
  policy.attachment_budget_bytes = 0x20000000u;
  policy.attachment_budget_count = 128;
  return policy;
}

// Carries both the extent and the execution policy, since initialization is checked for each.
// Setting the height to 0 is enough to have the extent refused, even with the width still at 800.
Initialize valid_initialize() {
  Initialize initialize;
  initialize.width = 800;
  initialize.height = 600;
  initialize.execution_policy = valid_policy();
  return initialize;
}

// Creation rows first need a complete reference of the right kind in the current session: a
// missing one gives 5, a foreign session 3 and a wrong kind 8. Release accepts a Query as well,
// but kind value 6 counts as an incomplete identity and gives 5, not a kind mismatch.
TEST(ServiceRules, InitializeConfigureAndCreationTable) {
  const OperationCase cases[] = {
      {"initialize", operation_of(valid_initialize()), 0, "", -1},
      {"initialize without height", with(valid_initialize(), [](Initialize& i) { i.height = 0; }), 11,
       "Initialization requires a render extent", -1},
      {"initialize backbuffer format 2", with(valid_initialize(), [](Initialize& i) { i.backbuffer_format = 2; }), 9,
       "Invalid initialization backbuffer color format", -1},
      {"initialize exclusive without a surface",
       with(valid_initialize(), [](Initialize& i) { i.presentation.exclusive = 1; }), 9,
       "Exclusive presentation requires a registered host surface", -1},
      {"initialize with no attachment budget",
       with(valid_initialize(), [](Initialize& i) { i.execution_policy.attachment_budget_count = 0; }), 9,
       "Invalid attachment allocation budget", -1},
      {"configure", with(Configure{}, [](Configure& c) { c.execution_policy = valid_policy(); }), 0, "", -1},
      {"configure divisor 3",
       with(Configure{},
            [](Configure& c) {
              c.execution_policy = valid_policy();
              // The whole policy is filled in first, so the divisor is the one field that can
              // cause the refusal.
              c.execution_policy.ao_resolution_divisor = 3;
            }),
       9, "Invalid ambient occlusion policy", -1},
      {"buffer", with(CreateBuffer{}, [](CreateBuffer& b) { b.resource = ref(ResourceKind::Buffer); b.byte_size = 4; }),
       0, "", -1},
      {"buffer without a resource", with(CreateBuffer{}, [](CreateBuffer& b) { b.byte_size = 4; }), 5,
       "Incomplete service resource identity/version", -1},
      {"buffer named as an image",
       with(CreateBuffer{}, [](CreateBuffer& b) { b.resource = ref(ResourceKind::Image); b.byte_size = 4; }), 8,
       "Service resource kind does not match operation", -1},
      {"buffer of no bytes", with(CreateBuffer{}, [](CreateBuffer& b) { b.resource = ref(ResourceKind::Buffer); }), 11,
       "Buffer creation extent/payload is invalid", -1},
      {"buffer smaller than its initial bytes",
       with(CreateBuffer{},
            [](CreateBuffer& b) {
              // Static, because the record keeps the address after the lambda has returned.
              static const std::uint8_t bytes[8] = {};
              b.resource = ref(ResourceKind::Buffer);
              // One byte less than the 8 initial bytes below, the smallest shortfall there is. It
              // shares its message with a buffer of no bytes.
              b.byte_size = 7;
              b.initial_data = bytes;
              b.initial_bytes = 8;
            }),
       11, "Buffer creation extent/payload is invalid", -1},
      {"image",
       with(CreateImage{},
            [](CreateImage& i) {
              i.resource = ref(ResourceKind::Image);
              // Both sides are needed for an image: the row that leaves them at their defaults is
              // refused with code 9.
              i.description.width = i.description.height = 16;
            }),
       0, "", -1},
      {"image of another session",
       with(CreateImage{},
            [](CreateImage& i) {
              // After the kind, ref takes identity, version, generation and session, in that
              // order. Only the session is off here, so the extent is filled in to keep the
              // description rule from answering instead.
              i.resource = ref(ResourceKind::Image, 11, 1, 1, kSession + 1);
              i.description.width = i.description.height = 16;
            }),
       3, "Service resource belongs to another session", -1},
      {"image without extent", with(CreateImage{}, [](CreateImage& i) { i.resource = ref(ResourceKind::Image); }), 9,
       "Invalid semantic image description", -1},
      {"program without stages", with(CreateProgram{}, [](CreateProgram& p) { p.resource = ref(ResourceKind::Program); }),
       0, "", -1},
      {"program named as a layout",
       with(CreateProgram{}, [](CreateProgram& p) { p.resource = ref(ResourceKind::InputLayout); }), 8,
       "Service resource kind does not match operation", -1},
      {"release of any kind",
       with(ReleaseResource{}, [](ReleaseResource& r) { r.resource = ref(ResourceKind::Query); }), 0, "", -1},
      {"release of kind 6",
       with(ReleaseResource{}, [](ReleaseResource& r) { r.resource = ref(ResourceKind{6}); }), 5,
       "Incomplete service resource identity/version", -1},
      {"release of nothing", operation_of(ReleaseResource{}), 5, "Incomplete service resource identity/version", -1},
      {"release of another session's resource",
       with(ReleaseResource{}, [](ReleaseResource& r) { r.resource = ref(ResourceKind::Image, 4, 1, 1, 99); }), 3,
       "Service resource belongs to another session", -1},
  };
  expect_operation_verdicts(std::begin(cases), std::end(cases));
}

// A write of 16 bytes that moves identity 60 from version 4 to version 5 within generation 2. Rows
// change the offset, the policy or the named successor from here.
UploadBuffer valid_upload() {
  static const std::uint8_t bytes[16] = {};
  UploadBuffer upload;
  upload.resource = ref(ResourceKind::Buffer, 60, 4, 2);
  upload.data = bytes;
  // The overflow rows depend on this count. An offset of ~0ull - 16 ends at 2^64 - 1 and passes,
  // while ~0ull - 15 ends at 2^64 and is refused with code 12.
  upload.byte_count = 16;
  upload.resource_next = ref(ResourceKind::Buffer, 60, 5, 2);
  return upload;
}

// Covers buffer writes with the successor they name, attachment bindings and the sample slot mask.
// A mip or layer set on an attachment needs a target to belong to, so a colour layer without an
// image gives code 5.
TEST(ServiceRules, UploadsAndBindingsTable) {
  const char* const generation = "Write successor changes ownership generation without discard policy";
  const char* const sampler = "Invalid typed sampler state";
  const OperationCase cases[] = {
      {"buffer upload", operation_of(valid_upload()), 0, "", -1},
      {"upload into an image", with(valid_upload(), [](UploadBuffer& u) { u.resource.kind = ResourceKind::Image; }), 8,
       "Service resource kind does not match operation", -1},
      {"write policy 3", with(valid_upload(), [](UploadBuffer& u) { u.write_policy = 3; }), 9,
       "Invalid buffer write policy", -1},
      {"empty write",
       with(valid_upload(),
            [](UploadBuffer& u) {
              // The address is cleared with the count, so what is refused is an empty range and
              // not a count without an address, which has its own message.
              u.byte_count = 0;
              u.data = nullptr;
            }),
       11, "Buffer write range is empty", -1},
      {"write past 64 bits", with(valid_upload(), [](UploadBuffer& u) { u.offset = ~0ull - 15; }), 12,
       "Buffer write range overflows", -1},
      {"write ending at the top of 64 bits", with(valid_upload(), [](UploadBuffer& u) { u.offset = ~0ull - 16; }), 0,
       "", -1},
      {"new generation with discard",
       with(valid_upload(),
            [](UploadBuffer& u) {
              // Policy 1 is the one that lets the generation change. The version may then fall
              // from 4 to 1, because it starts over under generation 3.
              u.write_policy = 1;
              u.resource_next = ref(ResourceKind::Buffer, 60, 1, 3);
            }),
       0, "", -1},
      {"new generation under policy 0",
       with(valid_upload(), [](UploadBuffer& u) { u.resource_next = ref(ResourceKind::Buffer, 60, 1, 3); }), 6,
       generation, -1},
      {"new generation under policy 2",
       with(valid_upload(),
            [](UploadBuffer& u) {
              // Policy 2 is in range, unlike 3, but does not discard, so the same successor that
              // passes under policy 1 is refused here with code 6.
              u.write_policy = 2;
              u.resource_next = ref(ResourceKind::Buffer, 60, 1, 3);
            }),
       6, generation, -1},
      {"bind colour target",
       with(BindTargets{}, [](BindTargets& b) { b.targets.color = ref(ResourceKind::Image); b.targets.color_mip = 2; }),
       0, "", -1},
      {"bind colour layer without a target", with(BindTargets{}, [](BindTargets& b) { b.targets.color_layer = 1; }), 5,
       "Color attachment subresource has no target identity", -1},
      {"all twenty slots", with(BindSamples{}, [](BindSamples& b) { b.slot_mask = 0xFFFFF; }), 0, "", -1},
      {"slot mask 0x100000", with(BindSamples{}, [](BindSamples& b) { b.slot_mask = 0x100000; }), 9,
       "Sample binding mask exceeds twenty slots", -1},
      {"first bad slot is named",
       with(BindSamples{},
            [](BindSamples& b) {
              // Bits 0 to 19, so each of the twenty slots is looked at. Slot 17 is altered before
              // slot 9, yet the verdict names 9: the lowest slot is reported, not the first one
              // changed.
              b.slot_mask = 0xFFFFF;
              b.samples[17].min_filter = 3;
              b.samples[9].state_word3 = 0;
            }),
       9, sampler, 9},
      {"bad slot outside the mask",
       with(BindSamples{},
            [](BindSamples& b) {
              // 0xFFFFF without bit 9 (0x200). The same state word that is refused in the row
              // above is now ignored, as slots outside the mask are not read.
              b.slot_mask = 0xFFDFF;
              b.samples[9].state_word3 = 0;
            }),
       0, "", -1},
      {"slot image of the wrong kind",
       with(BindSamples{},
            [](BindSamples& b) {
              // The highest slot the mask allows, which also shows that the index in the verdict
              // is the slot number itself, not a count of the bits set.
              b.slot_mask = 1u << 19;
              b.samples[19].image = ref(ResourceKind::Buffer);
            }),
       8, "Resource kind does not match its use", 19},
  };
  expect_operation_verdicts(std::begin(cases), std::end(cases));
}

// An 8 by 8 region of a named image with the largest budget the rule accepts; one byte more, or a
// budget of 0, gives code 18. The size of 8 also sets the 32-bit edge: y = 0xFFFFFFF7 ends at
// 0xFFFFFFFF and passes, while x = 0xFFFFFFF9 ends past it and is refused with 12.
Readback named_readback() {
  Readback readback;
  readback.image = ref(ResourceKind::Image, 70);
  readback.region.width = 8;
  readback.region.height = 8;
  readback.response_byte_budget = kDefaultCaptureByteBudget;
  return readback;
}

// An action, inspection or source value above 3, 3 and 2 respectively gives code 14. A region with
// neither side set asks for the whole image, but one side alone is refused.
TEST(ServiceRules, RecordingInspectAndReadbackTable) {
  const char* const budget = "Readback exceeds explicit response byte budget";
  // Expected even when a single word of the reference is set, such as the version or the kind: an
  // inspection of memory or runtime must leave the whole reference empty.
  const char* const nonresource = "Nonresource inspection cannot name a resource";
  const OperationCase cases[] = {
      {"recording action 3", with(Recording{}, [](Recording& r) { r.action = 3; }), 0, "", -1},
      {"recording action 4", with(Recording{}, [](Recording& r) { r.action = 4; }), 14, "Invalid recording action", -1},
      {"capabilities", operation_of(Inspect{}), 0, "", -1},
      {"inspection 4", with(Inspect{}, [](Inspect& i) { i.inspection = 4; }), 14, "Invalid inspection kind", -1},
      {"memory inspection naming a resource",
       with(Inspect{}, [](Inspect& i) { i.inspection = 2; i.resource = ref(ResourceKind::Buffer); }), 5, nonresource,
       -1},
      {"runtime inspection with a stray version word",
       with(Inspect{}, [](Inspect& i) { i.inspection = 1; i.resource.version = 1; }), 5, nonresource, -1},
      {"runtime inspection with a stray kind",
       with(Inspect{}, [](Inspect& i) { i.inspection = 1; i.resource.kind = ResourceKind::Image; }), 5, nonresource, -1},
      {"resource inspection",
       with(Inspect{}, [](Inspect& i) { i.inspection = 3; i.resource = ref(ResourceKind::Program); }), 0, "", -1},
      {"resource inspection of nothing", with(Inspect{}, [](Inspect& i) { i.inspection = 3; }), 5,
       "Incomplete service resource identity/version", -1},
      {"readback of a named image", operation_of(named_readback()), 0, "", -1},
      {"readback source 3", with(named_readback(), [](Readback& r) { r.source = 3; }), 14, "Invalid readback source", -1},
      {"readback one byte over the budget",
       with(named_readback(), [](Readback& r) { r.response_byte_budget = kDefaultCaptureByteBudget + 1; }), 18, budget,
       -1},
      {"readback with no budget", with(named_readback(), [](Readback& r) { r.response_byte_budget = 0; }), 18, budget,
       -1},
      {"named readback without an image", with(named_readback(), [](Readback& r) { r.image = ResourceRef{}; }), 5,
       "Incomplete service resource identity/version", -1},
      {"readback of a buffer", with(named_readback(), [](Readback& r) { r.image.kind = ResourceKind::Buffer; }), 8,
       "Service resource kind does not match operation", -1},
      {"implicit source naming an image", with(named_readback(), [](Readback& r) { r.source = 1; }), 5,
       "Implicit readback source must not name an image", -1},
      {"implicit source 2",
       with(named_readback(), [](Readback& r) { r.source = 2; r.image = ResourceRef{}; }), 0, "", -1},
      {"implicit source naming an incomplete image",
       with(named_readback(),
            [](Readback& r) {
              r.source = 1;
              // A reference with one word missing is not taken for an empty one. Completeness is
              // judged before the rule against naming an image, hence the message differs from
              // that of the row with a whole reference.
              r.image.generation = 0;
            }),
       5, "Incomplete service resource identity/version", -1},
      {"whole-image readback", with(named_readback(), [](Readback& r) { r.region = ImageRegion{}; }), 0, "", -1},
      {"region with width alone", with(named_readback(), [](Readback& r) { r.region.height = 0; }), 11,
       "Incomplete readback region", -1},
      {"region past 32 bits", with(named_readback(), [](Readback& r) { r.region.x = 0xFFFFFFF9u; }), 12,
       "Readback region overflows", -1},
      {"region ending at the 32-bit edge", with(named_readback(), [](Readback& r) { r.region.y = 0xFFFFFFF7u; }), 0, "",
       -1},
  };
  expect_operation_verdicts(std::begin(cases), std::end(cases));
}

TEST(RecordRules, EachEntryKeepsToItsOwnAlternatives) {
  // Close and draws belong to the frame entry. Code 14 here means the alternative itself was
  // refused, before any of its fields could matter.
  EXPECT_VERDICT(validate_service_operation(operation_of(Close{}), context()), 14,
                 "Packet is not a service operation", -1);
  EXPECT_VERDICT(validate_service_operation(operation_of(valid_draw()), context()), 14,
                 "Packet is not a service operation", -1);
  EXPECT_VERDICT(validate_frame_operation(operation_of(Recording{}), context()), 14,
                 "Packet is not a frame operation", -1);
  // Alternatives no producer builds carry nothing a rule reads.
  EXPECT_VERDICT(validate_service_operation(operation_of(Query{}), context()), 0, "", -1);
  EXPECT_VERDICT(validate_service_operation(operation_of(WriteBuffer{}), context()), 0, "", -1);
}

}  // namespace
}  // namespace vorla::ir

namespace vorla::ir {
namespace {

// The record checks may be called on their own, without the span check of
// validate_command in front of them: a count without an address must still be
// refused rather than read.
TEST(RecordRules, RecordChecksRefuseCountsWithoutAddresses) {
  const char* const message = "Out-of-line data has a count but no address";
  Clear clear;
  // An aspect is selected so that the clear is not refused for having nothing to clear; the count
  // of 2 without rectangles is then what is left to refuse.
  clear.clear_color = 1;
  clear.rect_count = 2;
  Draw draw = valid_draw();
  draw.access_count = 1;
  UploadImage upload;
  // The reference is complete and of the right kind, for the layout below as well, so the identity
  // rules have nothing to refuse and the missing address decides.
  upload.resource = ref(ResourceKind::Image);
  upload.subresource_count = 1;
  CreateInputLayout layout;
  layout.resource = ref(ResourceKind::InputLayout);
  layout.element_count = 1;
  ShaderSource tokens;
  tokens.token_count = 2;
  EXPECT_VERDICT(validate_frame_operation(operation_of(clear), context()), 11, message, -1);
  EXPECT_VERDICT(validate_draw(draw, context()), 11, message, -1);
  EXPECT_VERDICT(validate_image_upload(upload, context()), 11, message, -1);
  EXPECT_VERDICT(validate_input_layout(layout, context()), 11, message, -1);
  // The stage is passed beside the source, as this check takes it as an argument of its own.
  EXPECT_VERDICT(validate_shader_source(tokens, kShaderStageVertex), 11, message, -1);
}

}  // namespace
}  // namespace vorla::ir
