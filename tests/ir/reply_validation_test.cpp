/*
 * Checks the validation of replies against the requests they answer, and the handing over of a
 * reply's contents by move_reply. Most tests build a request, derive a matching reply with
 * reply_to, change one thing in it and compare the verdict of validate_reply. Others call the
 * narrower checks directly, for resource references, resource information, runtime snapshots and
 * readback output; the readback cases go through both ways and must agree. Where a reply breaks
 * several rules at once, the expected message fixes which rule is tried first. The cases build
 * their own data, so no test depends on another.
 */
#include "runtime/ir/reply_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "runtime/ir/byte_block.h"
#include "tests/ir/ir_fixtures.h"

namespace vorla::ir {
namespace {

using namespace fixtures;

// The header is copied from the request as it stands, faults included, so the two always match
// until a case changes the reply. Status and error code keep their defaults, which stand for
// success, and the result is empty unless one is given.
Reply reply_to(const Operation& request, ReplyResult result = {}) {
  Reply reply;
  reply.request = operation_header(request);
  reply.result = std::move(result);
  return reply;
}

// One filling for all kinds: a buffer's extent and an image's description are both present
// whatever the kind, and replies for other kinds are accepted with them. The 64 bytes and the
// description equal what the creation requests below ask for, so an unchanged result passes.
ResourceInfo info_for(const ResourceRef& resource) {
  ResourceInfo info;
  info.resource = resource;
  info.byte_extent = 64;
  info.image = image_description(16, 8, 2);
  return info;
}

// A request and the one edit that turns its matching reply into the case. The edit is a
// std::function so that lambdas of different types fit in one array.
struct ReplyCase {
  const char* name;
  Operation request;
  std::function<void(Reply&)> change;
  int code;
  const char* message;
};

void expect_reply_verdict(const ReplyCase& c) {
  SCOPED_TRACE(c.name);
  Reply reply = reply_to(c.request);
  // Runs after the reply has been built, so it can spoil the copied header without touching the
  // request it is compared with.
  c.change(reply);
  // The index is expected to be -1 throughout, even where the reply itself carries error_index 3:
  // the index in the verdict concerns the validation, not the error being reported.
  EXPECT_VERDICT(validate_reply(c.request, reply, context()), c.code, c.message, -1);
}

// Faults of the request are told apart from faults of the reply. A request with ABI 2 gives code 1
// although the reply repeats it, whereas ABI 0 in the reply alone is just a header mismatch with
// code 2.
TEST(ReplyHeader, RepliesAnswerExactlyTheirRequest) {
  // Sequence 5, so the reply changed to 6 names another command. The variants below start as
  // copies and differ from it in one header field.
  const Operation close = operation_of(Close{}, 5);
  Operation abi_two = close;
  // operation_header gives access to the header inside the operation, so assigning through it
  // changes abi_two and leaves close alone.
  operation_header(abi_two).abi_version = 2;
  Operation unsequenced = close;
  operation_header(unsequenced).command_sequence = 0;
  Operation foreign = close;
  operation_header(foreign).session = kSession + 1;
  Operation old_epoch = close;
  // Request and reply both carry the old epoch and so match each other; what refuses them is the
  // comparison with the context, code 4.
  operation_header(old_epoch).device_epoch = kEpoch - 1;
  const char* const mismatch = "Reply does not match its exact request header";
  const ReplyCase cases[] = {
      {"plain status reply", close, [](Reply&) {}, 0, ""},
      {"request ABI 2", abi_two, [](Reply&) {}, 1, "Reply request uses unsupported ABI"},
      {"request without a sequence", unsequenced, [](Reply&) {}, 2, "Reply request header is incomplete"},
      {"other sequence", close, [](Reply& r) { r.request.command_sequence = 6; }, 2, mismatch},
      {"other session", close, [](Reply& r) { r.request.session = kSession + 1; }, 2, mismatch},
      {"other epoch", close, [](Reply& r) { r.request.device_epoch = kEpoch + 1; }, 2, mismatch},
      {"reply ABI 0", close, [](Reply& r) { r.request.abi_version = 0; }, 2, mismatch},
      {"request of another session", foreign, [](Reply&) {}, 3, "Reply belongs to another session"},
      {"request of an old epoch", old_epoch, [](Reply&) {}, 4, "Reply belongs to another device epoch"},
      {"status 11", close, [](Reply& r) { r.status = 11; }, 9, "Reply status/error code is invalid"},
      {"error code 19", close,
       [](Reply& r) {
         // A status other than success, because a successful reply may not carry an error at all
         // and would be refused for that instead. Code 19 is then the first one past the accepted
         // range, which ends at 18.
         r.status = 4;
         r.error_code = 19;
       },
       9, "Reply status/error code is invalid"},
      {"success carrying an error", close, [](Reply& r) { r.error_code = 1; }, 9,
       "Successful reply carries an error"},
      {"refusal with error 18", close,
       [](Reply& r) {
         r.status = 4;
         r.error_code = 18;
         r.error_index = 3;
       },
       0, ""},
      {"back end refusal without payload", operation_of(CreateBuffer{}, 1),
       [](Reply& r) { r.status = 3; }, 0, ""},
      {"back end refusal with payload", operation_of(CreateBuffer{}, 1),
       [](Reply& r) {
         // A creation normally has to return this very information, but under an unsuccessful
         // status a payload is refused. The row above shows the reverse: without success the
         // payload may be missing.
         r.status = 3;
         r.result = info_for(ref(ResourceKind::Buffer));
       },
       9, "Unsuccessful reply exposes success payload"},
      {"status 10 with memory value", operation_of(Inspect{}, 1),
       [](Reply& r) {
         // The highest status in range, as 11 is refused. The payload has to be what fails here,
         // so 10 itself must have passed.
         r.status = 10;
         r.result = MemoryValue{4};
       },
       9, "Unsuccessful reply exposes success payload"},
  };
  for (const ReplyCase& c : cases) expect_reply_verdict(c);
}

// Each kind of request admits its own payload, and anything else, an empty result included where
// one is needed, gives code 13. Requests here are often left at their defaults, which works
// because validate_reply does not apply the record rules to them. Reset and recording are looser:
// an empty reply to a reset and a snapshot for a recording are both accepted.
TEST(ReplyPayload, PayloadMustBeTheOneTheRequestAdmits) {
  CreateBuffer buffer;
  buffer.resource = ref(ResourceKind::Buffer, 20);
  // Must equal the byte_extent set by info_for, or the plain "buffer created" row would be refused
  // as resized.
  buffer.byte_size = 64;
  CreateImage image;
  image.resource = ref(ResourceKind::Image, 21);
  // The same call as in info_for, since the reply has to repeat the requested description exactly.
  image.description = image_description(16, 8, 2);
  CreateProgram program;
  program.resource = ref(ResourceKind::Program, 22);
  CreateInputLayout layout;
  layout.resource = ref(ResourceKind::InputLayout, 23);
  Inspect capabilities;
  capabilities.inspection = kInspectCapabilities;
  Inspect runtime;
  runtime.inspection = kInspectRuntime;
  Inspect memory;
  memory.inspection = kInspectMemory;
  Inspect resource;
  resource.inspection = kInspectResource;
  // The inspection is answered with information for this same reference, identity 21, which the
  // created image uses as well.
  resource.resource = ref(ResourceKind::Image, 21);

  const char* const no_info = "Creation reply has no resource information";
  // Expected for present and release, which report a status and nothing more.
  const char* const status_payload = "Status operation has unexpected response payload";
  const ReplyCase cases[] = {
      {"buffer created", operation_of(buffer),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Buffer, 20)); }, 0, ""},
      {"buffer without info", operation_of(buffer), [](Reply&) {}, 13, no_info},
      {"buffer with a snapshot", operation_of(buffer), [](Reply& r) { r.result = RuntimeSnapshot{}; },
       13, no_info},
      {"buffer under another identity", operation_of(buffer),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Buffer, 99)); }, 5,
       "Resource identity differs"},
      {"buffer of another version", operation_of(buffer),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Buffer, 20, 2)); }, 7,
       "Resource contents changed after capture"},
      {"buffer resized", operation_of(buffer),
       [](Reply& r) {
         ResourceInfo info = info_for(ref(ResourceKind::Buffer, 20));
         // Twice the 64 bytes asked for. A larger buffer is refused just as a changed one, so the
         // reply cannot round the size up.
         info.byte_extent = 128;
         r.result = info;
       },
       11, "Buffer reply changed logical byte extent"},
      {"buffer without extent", operation_of(buffer),
       [](Reply& r) {
         ResourceInfo info = info_for(ref(ResourceKind::Buffer, 20));
         // Zero also differs from 64, but it has its own message: the missing extent is noticed
         // before the comparison with the request.
         info.byte_extent = 0;
         r.result = info;
       },
       11, "Created buffer response has no byte extent"},
      {"image created", operation_of(image),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Image, 21)); }, 0, ""},
      {"image with another usage", operation_of(image),
       [](Reply& r) {
         ResourceInfo info = info_for(ref(ResourceKind::Image, 21));
         // Still a valid description, but no longer the one requested, so the comparison refuses
         // it with code 9.
         info.image.usage = 3;
         r.result = info;
       },
       9, "Image reply changed logical description"},
      {"image with an invalid description", operation_of(image),
       [](Reply& r) {
         ResourceInfo info = info_for(ref(ResourceKind::Image, 21));
         // A 16 by 8 image has at most five levels (16, 8, 4, 2, 1), so 9 is impossible. It
         // differs from the request too, but the verdict is 11, as the description is checked by
         // itself before it is compared.
         info.image.mip_levels = 9;
         r.result = info;
       },
       11, "Image mip/sample shape is invalid"},
      {"image reported as a buffer", operation_of(image),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Buffer, 21)); }, 8, "Resource kind differs"},
      {"program created", operation_of(program),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Program, 22)); }, 0, ""},
      {"layout created", operation_of(layout),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::InputLayout, 23)); }, 0, ""},
      {"layout of another generation", operation_of(layout),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::InputLayout, 23, 1, 2)); }, 6,
       "Resource generation differs"},
      {"capabilities", operation_of(capabilities),
       [](Reply& r) { r.result = Capabilities{0x1FF, 0x7F}; }, 0, ""},
      {"unknown format bit", operation_of(capabilities),
       [](Reply& r) { r.result = Capabilities{0x200, 1}; }, 9,
       "Capabilities expose unknown format/sample bits"},
      {"unknown sample bit", operation_of(capabilities),
       [](Reply& r) { r.result = Capabilities{1, 0x80}; }, 9,
       "Capabilities expose unknown format/sample bits"},
      {"capabilities missing", operation_of(capabilities), [](Reply&) {}, 13,
       "Capability inspection reply has wrong payload"},
      {"runtime inspection", operation_of(runtime), [](Reply& r) { r.result = RuntimeSnapshot{}; }, 0, ""},
      {"runtime inspection with memory", operation_of(runtime),
       [](Reply& r) { r.result = MemoryValue{}; }, 13, "Runtime inspection reply has wrong payload"},
      {"memory inspection", operation_of(memory), [](Reply& r) { r.result = MemoryValue{1}; }, 0, ""},
      {"memory inspection empty", operation_of(memory), [](Reply&) {}, 13,
       "Memory inspection reply has wrong payload"},
      {"resource inspection", operation_of(resource),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Image, 21)); }, 0, ""},
      {"resource inspection empty", operation_of(resource), [](Reply&) {}, 13,
       "Resource inspection reply has no typed resource metadata"},
      {"initialisation with snapshot", operation_of(Initialize{}),
       [](Reply& r) { r.result = RuntimeSnapshot{}; }, 0, ""},
      {"initialisation without snapshot", operation_of(Initialize{}), [](Reply&) {}, 13,
       "Initialization/binding reply has no runtime snapshot"},
      {"binding without snapshot", operation_of(BindTargets{}), [](Reply&) {}, 13,
       "Initialization/binding reply has no runtime snapshot"},
      {"reset without payload", operation_of(Reset{}), [](Reply&) {}, 0, ""},
      {"recording with snapshot", operation_of(Recording{}),
       [](Reply& r) {
         RuntimeSnapshot snapshot;
         snapshot.recording = 1;
         // Any snapshot that says it is recording needs a nonzero epoch; the next row leaves it
         // out and is refused with code 9.
         snapshot.recording_epoch = 4;
         r.result = snapshot;
       },
       0, ""},
      {"recording without epoch", operation_of(Recording{}),
       [](Reply& r) {
         RuntimeSnapshot snapshot;
         snapshot.recording = 1;
         r.result = snapshot;
       },
       9, "Recording snapshot has no recording epoch"},
      {"reset with capabilities", operation_of(Reset{}), [](Reply& r) { r.result = Capabilities{}; },
       13, "Lifecycle reply has unexpected payload"},
      {"present with payload", operation_of(Present{}), [](Reply& r) { r.result = MemoryValue{}; }, 13,
       status_payload},
      {"release with info", operation_of(ReleaseResource{}),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Buffer)); }, 13, status_payload},
  };
  for (const ReplyCase& c : cases) expect_reply_verdict(c);
}

// Calls the snapshot check directly. A description is judged only together with its target, so the
// same bad width is accepted or refused depending on whether the target is named.
TEST(ReplyPayload, RuntimeSnapshotChecksBoundTargets) {
  RuntimeSnapshot snapshot;
  snapshot.targets.color = ref(ResourceKind::Image, 1);
  snapshot.color_description = image_description(16, 8, 2);
  EXPECT_VERDICT(validate_runtime_snapshot(snapshot, context()), 0, "", -1);
  // The target stays bound, so a width of 0 now makes its description invalid.
  snapshot.color_description.width = 0;
  EXPECT_VERDICT(validate_runtime_snapshot(snapshot, context()), 9, "Invalid semantic image description", -1);
  // An unbound target's description is not looked at.
  RuntimeSnapshot unbound;
  unbound.depth_description.width = 0;
  EXPECT_VERDICT(validate_runtime_snapshot(unbound, context()), 0, "", -1);
  // Nothing but the target changes: the zero width tolerated a moment ago is refused once a depth
  // target is there to use it.
  unbound.targets.depth_stencil = ref(ResourceKind::Image, 2);
  EXPECT_VERDICT(validate_runtime_snapshot(unbound, context()), 9, "Invalid semantic image description", -1);
  RuntimeSnapshot foreign;
  // The last argument of ref is the session. A target from another session gives code 3 even
  // though the snapshot is otherwise untouched.
  foreign.targets.color = ref(ResourceKind::Image, 1, 1, 1, kSession + 1);
  EXPECT_VERDICT(validate_runtime_snapshot(foreign, context()), 3, "Resource belongs to another session", -1);
}

// A write may name the version it will produce or leave it open. A named successor must come back
// exactly, so version 6 is refused where 5 was named. An open one may be missing, or be any later
// version of the same generation: from 4, 9 passes and 4 does not. A new generation needs the
// discard policy.
TEST(WriteReply, SuccessorRulesForTransfersAndUploads) {
  UploadBuffer upload;
  // Version 4 of generation 1. Leaving resource_next empty is what makes this the open form.
  upload.resource = ref(ResourceKind::Buffer, 30, 4, 1);
  UploadBuffer named = upload;
  named.resource_next = ref(ResourceKind::Buffer, 30, 5, 1);
  UploadBuffer discard = upload;
  // With discard, generation 2 at version 1 is accepted, though the version is lower than the 4 it
  // replaces.
  discard.write_policy = kWritePolicyDiscard;
  Transfer transfer;
  // A transfer keeps its successor in destination_next, but the cases expect the same code and
  // message as for buffer uploads.
  transfer.destination = ref(ResourceKind::Image, 31, 2, 1);
  transfer.destination_next = ref(ResourceKind::Image, 31, 3, 1);
  UploadImage image;
  // Shows that an image upload also refuses a generation change, here from 1 to 2 at an unchanged
  // version, with the generation message and not the one about contents standing still.
  image.resource = ref(ResourceKind::Image, 32, 1, 1);
  const char* const no_version = "Write reply has no accepted output resource version";
  const ReplyCase cases[] = {
      {"no successor, no result", operation_of(upload), [](Reply&) {}, 0, ""},
      {"successor named, no result", operation_of(named), [](Reply&) {}, 13, no_version},
      {"no successor, snapshot", operation_of(upload), [](Reply& r) { r.result = RuntimeSnapshot{}; },
       13, no_version},
      {"named successor produced", operation_of(named),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Buffer, 30, 5, 1)); }, 0, ""},
      {"another version than named", operation_of(named),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Buffer, 30, 6, 1)); }, 7,
       "Resource contents changed after capture"},
      {"unnamed successor advances", operation_of(upload),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Buffer, 30, 9, 1)); }, 0, ""},
      {"unnamed successor stands still", operation_of(upload),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Buffer, 30, 4, 1)); }, 7,
       "Write successor does not advance contents"},
      {"new generation without discard", operation_of(upload),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Buffer, 30, 1, 2)); }, 6,
       "Write successor changes ownership generation without discard policy"},
      {"new generation under discard", operation_of(discard),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Buffer, 30, 1, 2)); }, 0, ""},
      {"info of another session", operation_of(upload),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Buffer, 30, 5, 1, kSession + 1)); }, 3,
       "Service resource belongs to another session"},
      {"transfer produced its successor", operation_of(transfer),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Image, 31, 3, 1)); }, 0, ""},
      {"transfer named a successor, none came", operation_of(transfer), [](Reply&) {}, 13, no_version},
      {"image upload under a new generation", operation_of(image),
       [](Reply& r) { r.result = info_for(ref(ResourceKind::Image, 32, 1, 2)); }, 6,
       "Write successor changes ownership generation without discard policy"},
  };
  for (const ReplyCase& c : cases) expect_reply_verdict(c);
}

// Rows differ in two respects at a time, and the expected message is that of the first one
// compared. The order that follows is session, identity, kind, generation and version, after both
// references have been found complete.
TEST(ResourceComparison, DifferencesInOrder) {
  struct Case {
    const char* name;
    ResourceRef actual;
    int code;
    const char* message;
  };
  // Version 3 of generation 2. Against it, version 4 of generation 1 is reported as a generation
  // difference with code 6, and version 4 of generation 2 as changed contents with code 7.
  const ResourceRef expected = ref(ResourceKind::Image, 40, 3, 2);
  const Case cases[] = {
      {"identical", expected, 0, ""},
      {"empty", ResourceRef{}, 5, "Resource identity/version is incomplete"},
      {"another session and identity", ref(ResourceKind::Image, 41, 3, 2, kSession + 1), 3,
       "Resource belongs to another session"},
      {"another identity and kind", ref(ResourceKind::Buffer, 41, 3, 2), 5, "Resource identity differs"},
      {"another kind and generation", ref(ResourceKind::Buffer, 40, 3, 1), 8, "Resource kind differs"},
      {"another generation and version", ref(ResourceKind::Image, 40, 4, 1), 6,
       "Resource generation differs"},
      {"another version", ref(ResourceKind::Image, 40, 4, 2), 7, "Resource contents changed after capture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_VERDICT(compare_resource_refs(expected, c.actual), c.code, c.message, -1);
  }
  // The expected side is checked for completeness too, so an empty reference cannot match by
  // accident.
  EXPECT_VERDICT(compare_resource_refs(ResourceRef{}, expected), 5,
                 "Resource identity/version is incomplete", -1);
}

// Feeds program information to validate_resource_info with one part of the interface changed. The
// index is used for input locations alone, where it gives the entry at fault. Sampler metadata may
// use bits 0 to 19, so bit 20 is refused.
TEST(ResourceInfoCheck, ProgramInterfaceRules) {
  struct Case {
    const char* name;
    std::function<void(ProgramInterface&)> change;
    int code;
    const char* message;
    int index;
  };
  // Two messages keep apart which words are present and what they hold: incomplete when the first
  // or third is missing, invalid when a value is out of range.
  const char* const incomplete = "Program response receiver normal interface is incomplete";
  const char* const invalid = "Program response receiver normal interface is invalid";
  const Case cases[] = {
      {"default interface", [](ProgramInterface&) {}, 0, "", -1},
      {"locations in range",
       [](ProgramInterface& p) {
         p.input_locations[0] = 0;
         // The last of the sixteen entries with the highest location allowed; 32 in entry 6 is
         // refused with index 6.
         p.input_locations[15] = 31;
       },
       0, "", -1},
      {"location 32", [](ProgramInterface& p) { p.input_locations[6] = 32; }, 9,
       "Program response input location exceeds shader interface", 6},
      {"receiver first and third", [](ProgramInterface& p) {
         // The first and third words are enough together, and the second is optional. Any one of
         // the three alone is refused as incomplete, the second included.
         p.receiver_normal_interface[0] = 3;
         p.receiver_normal_interface[2] = 15;
       }, 0, "", -1},
      {"receiver all three", [](ProgramInterface& p) {
         p.receiver_normal_interface[0] = 0;
         p.receiver_normal_interface[1] = 1;
         p.receiver_normal_interface[2] = 2;
       }, 0, "", -1},
      {"receiver first alone", [](ProgramInterface& p) { p.receiver_normal_interface[0] = 3; }, 9,
       incomplete, -1},
      {"receiver second alone", [](ProgramInterface& p) { p.receiver_normal_interface[1] = 3; }, 9,
       incomplete, -1},
      {"receiver third alone", [](ProgramInterface& p) { p.receiver_normal_interface[2] = 3; }, 9,
       incomplete, -1},
      {"receiver word 16", [](ProgramInterface& p) {
         // One above the highest accepted word, 15. The third word is set as well, so that the
         // pair is complete and the range is what fails.
         p.receiver_normal_interface[0] = 16;
         p.receiver_normal_interface[2] = 1;
       }, 9, invalid, -1},
      {"receiver word -2", [](ProgramInterface& p) {
         p.receiver_normal_interface[0] = 1;
         // A negative word other than the default is not read as "not set": it counts as present
         // and fails the range check.
         p.receiver_normal_interface[2] = -2;
       }, 9, invalid, -1},
      {"companion program", [](ProgramInterface& p) { p.companion = ref(ResourceKind::Program, 60); },
       0, "", -1},
      {"companion is a buffer", [](ProgramInterface& p) { p.companion = ref(ResourceKind::Buffer, 60); },
       8, "Service resource kind does not match operation", -1},
      {"companion is itself", [](ProgramInterface& p) { p.companion = ref(ResourceKind::Program, 50, 7); },
       5, "Program companion cannot name the same logical program", -1},
      {"sampler metadata bit 20", [](ProgramInterface& p) { p.sampler_metadata = 1u << 20; }, 9,
       "Program response sampler metadata exceeds twenty slots", -1},
      {"direct input without extent", [](ProgramInterface& p) { p.direct_input = 1; }, 9,
       "Direct program input has no byte extent", -1},
      {"direct input with extent", [](ProgramInterface& p) {
         p.direct_input = 1;
         // The extent is required only by the direct_input flag; with the flag alone the interface
         // is refused.
         p.input_byte_extent = 32;
       }, 0, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Identity 50 matters to the companion row: a companion with identity 50 and version 7 is
    // refused as the same program, so the comparison looks at identity and ignores the version.
    ResourceInfo info = info_for(ref(ResourceKind::Program, 50));
    // Edits the interface inside info, which the check below then sees.
    c.change(info.program);
    EXPECT_VERDICT(validate_resource_info(info, context()), c.code, c.message, c.index);
  }
}

TEST(ResourceInfoCheck, DefinitionsAreChargedAgainstTheBudget) {
  ResourceInfo info = info_for(ref(ResourceKind::Program, 50));
  // Five definitions fit a budget of 100 bytes and not one of 99, so they are charged 20 bytes
  // each and reaching the budget exactly is allowed.
  info.program.definitions.resize(5);
  EXPECT_VERDICT(validate_resource_info(info, context(0, 100)), 0, "", -1);
  EXPECT_VERDICT(validate_resource_info(info, context(0, 99)), 18,
                 "Program response definitions exceed byte budget", -1);
  // Kinds without rules of their own pass once complete and in session.
  EXPECT_VERDICT(validate_resource_info(info_for(ref(ResourceKind::Query)), context()), 0, "", -1);
  // With an empty reference the kind is not settled either, so the refusal is for the incomplete
  // identity.
  EXPECT_VERDICT(validate_resource_info(info_for(ResourceRef{}), context()), 5,
                 "Incomplete service resource identity/version", -1);
}

// Width and height 0 leave the region open, in which case the output may have any extent. The
// default budget of 1 << 20 bytes is far above the sizes used here, so it plays no part unless a
// row lowers it.
Readback readback_request(std::uint32_t width, std::uint32_t height, std::uint64_t budget = 1 << 20) {
  Readback request;
  // Set here because these requests are wrapped directly in an Operation further down, and
  // validate_reply refuses a header without a sequence.
  request.header = header(1);
  request.image = ref(ResourceKind::Image);
  request.region.width = width;
  request.region.height = height;
  request.response_byte_budget = budget;
  return request;
}

// Pitch, row count and byte count are taken as given and not worked out from the format, so that
// rows can make them contradict each other.
ReadbackOutput output_of(ImageFormat format, std::uint32_t width, std::uint32_t height,
                         std::uint64_t pitch, std::uint64_t rows, std::size_t bytes) {
  ReadbackOutput output;
  output.format = format;
  output.width = width;
  output.height = height;
  output.row_pitch = pitch;
  output.row_count = rows;
  // The vector holds that many zero bytes; the checks look at its size, so the contents do not
  // matter.
  output.bytes = make_owned_byte_storage(std::vector<std::uint8_t>(bytes));
  return output;
}

// The bytes needed are pitch * (rows - 1) plus one unpadded row. Four A8R8G8B8 pixels take 16
// bytes, so two rows at pitch 20 need 20 + 16 = 36. Block formats count rows of blocks: a 6 by 6
// Dxt1 image is two rows of two 8-byte blocks, pitch 16, 32 bytes in all. An 8 by 8 Dxt5 output
// with 8 rows is therefore refused.
TEST(ReadbackReply, RowsPitchAndBudgets) {
  struct Case {
    const char* name;
    Readback request;
    ReplyResult result;
    // The limit of the context, which holds beside the request's own: the smaller one decides.
    // What counts is the size of the storage, so 33 bytes exceed a budget of 32 although the rows
    // need just 32.
    std::uint64_t context_budget;
    int code;
    const char* message;
  };
  const char* const layout = "Readback pitch/row layout is invalid";
  // Also expected for a pitch of 2^32 with 32 bytes of storage. Cut to 32 bits that pitch would be
  // 0 and the window would seem to fit, so the sum must be kept in 64 bits; a pitch of ~0ull
  // overflows even that and gives code 12.
  const char* const missing = "Readback storage misses required rows";
  const char* const budget = "Readback output exceeds admitted byte budget";
  ReadbackOutput without_bytes = output_of(ImageFormat::A8R8G8B8, 4, 2, 16, 2, 0);
  // Drops the storage altogether, which must be handled like storage that is too short and not be
  // read.
  without_bytes.bytes.reset();
  const Case cases[] = {
      {"tight rows", readback_request(4, 2), output_of(ImageFormat::A8R8G8B8, 4, 2, 16, 2, 32), 1 << 20, 0, ""},
      {"one trailing byte", readback_request(4, 2), output_of(ImageFormat::A8R8G8B8, 4, 2, 16, 2, 33), 1 << 20,
       0, ""},
      {"padded pitch, last row unpadded", readback_request(4, 2),
       output_of(ImageFormat::A8R8G8B8, 4, 2, 20, 2, 36), 1 << 20, 0, ""},
      {"implicit region takes any extent", readback_request(0, 0),
       output_of(ImageFormat::Dxt1, 6, 6, 16, 2, 32), 1 << 20, 0, ""},
      {"not a readback output", readback_request(4, 2), MemoryValue{}, 1 << 20, 13,
       "Readback reply has no owned output"},
      {"unknown format", readback_request(4, 2), output_of(static_cast<ImageFormat>(12), 4, 2, 16, 2, 32),
       1 << 20, 11, "Invalid image format or extent"},
      {"changed extent", readback_request(4, 2), output_of(ImageFormat::A8R8G8B8, 4, 3, 16, 3, 48), 1 << 20,
       11, "Readback reply changed the requested region extent"},
      {"pitch below a row", readback_request(4, 2), output_of(ImageFormat::A8R8G8B8, 4, 2, 15, 2, 32),
       1 << 20, 11, layout},
      {"rows of pixels for a block format", readback_request(8, 8),
       output_of(ImageFormat::Dxt5, 8, 8, 32, 8, 256), 1 << 20, 11, layout},
      {"one byte short", readback_request(4, 2), output_of(ImageFormat::A8R8G8B8, 4, 2, 16, 2, 31), 1 << 20,
       11, missing},
      {"no byte storage", readback_request(4, 2), without_bytes, 1 << 20, 11, missing},
      {"window past 32 bits", readback_request(4, 2),
       output_of(ImageFormat::A8R8G8B8, 4, 2, 0x100000000ull, 2, 32), 1 << 20, 11, missing},
      {"window overflows", readback_request(4, 2),
       output_of(ImageFormat::A8R8G8B8, 4, 2, ~0ull, 2, 32), 1 << 20, 12, "Readback byte window overflows"},
      {"over the request's budget", readback_request(4, 2, 32),
       output_of(ImageFormat::A8R8G8B8, 4, 2, 16, 2, 33), 1 << 20, 18, budget},
      {"at the request's budget", readback_request(4, 2, 33),
       output_of(ImageFormat::A8R8G8B8, 4, 2, 16, 2, 33), 33, 0, ""},
      {"over the context's budget", readback_request(4, 2),
       output_of(ImageFormat::A8R8G8B8, 4, 2, 16, 2, 33), 32, 18, budget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_VERDICT(validate_readback_output(c.request, c.result, context(0, c.context_budget)), c.code,
                   c.message, -1);
    // The second run takes the way through validate_reply, which must reach the same verdict as
    // the direct call above, with the context budget passed on.
    const Operation request{c.request};
    Reply reply = reply_to(request, c.result);
    EXPECT_VERDICT(validate_reply(request, reply, context(0, c.context_budget)), c.code, c.message, -1);
  }
}

// A moved reply must leave nothing shared behind: definitions, output handles and readback bytes
// end up in the destination alone, while plain fields such as status and sequence are carried
// over.
TEST(ReplyMove, DefinitionsBytesAndOutputsChangeHands) {
  Reply source;
  source.request = header(3);
  source.status = 3;
  ResourceInfo info = info_for(ref(ResourceKind::Program, 50));
  info.program.definitions.resize(4);
  source.result = info;
  auto output = std::make_shared<int>(5);
  // Slot 1 and not 0, so that a move that handles just the first output would be noticed.
  source.outputs[1] = output;
  Reply destination;
  move_reply(destination, source);
  EXPECT_EQ(destination.request.command_sequence, 3u);
  EXPECT_EQ(destination.status, 3);
  EXPECT_EQ(std::get<ResourceInfo>(destination.result).program.definitions.size(), 4u);
  // The source still holds a ResourceInfo after the move, or std::get would throw; it is the
  // definitions in it that are gone.
  EXPECT_TRUE(std::get<ResourceInfo>(source.result).program.definitions.empty());
  EXPECT_EQ(destination.outputs[1], output);
  // The local output still owns the object, so a null slot shows that the source let go of its own
  // handle.
  EXPECT_EQ(source.outputs[1], nullptr);

  Reply readback;
  ReadbackOutput bytes = output_of(ImageFormat::A8R8G8B8, 1, 1, 4, 1, 4);
  // A second handle to the same storage, kept to show below that the block itself was passed on
  // and not a copy of its four bytes.
  const ByteBlock block = bytes.bytes;
  readback.result = bytes;
  // The destination still holds the ResourceInfo from the first move, so this also covers
  // replacing one kind of result with another.
  move_reply(destination, readback);
  EXPECT_EQ(std::get<ReadbackOutput>(destination.result).bytes, block);
  // A null handle, not an empty block: the source no longer refers to any storage.
  EXPECT_EQ(std::get<ReadbackOutput>(readback.result).bytes, nullptr);
}

}  // namespace
}  // namespace vorla::ir
