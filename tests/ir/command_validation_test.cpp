/*
 * Checks the verdicts that command validation gives on a packet. Tests fill a record, wrap it as
 * an Operation with a header, and pass it with a context holding the expected session and epoch,
 * the asynchronous flag and the capture budget. The first refusal decides, in the order header,
 * asynchronous output, capture budget, missing addresses, then the record's own rules, so a case
 * aimed at a later step has to satisfy the earlier ones. Records point at their out-of-line
 * arrays, which therefore live in the test body until the checks are done.
 */
#include "runtime/ir/command_validation.h"

#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "runtime/ir/record_rules.h"
#include "runtime/ir/shader/module.h"
#include "tests/ir/ir_fixtures.h"

namespace vorla::ir {
namespace {

using namespace fixtures;

TEST(CommandHeaderCheck, HeaderCodesInOrder) {
  struct Case {
    const char* name;
    CommandHeader header;
    std::uint64_t session;
    std::uint64_t epoch;
    int code;
    const char* message;
  };
  const char* const incomplete = "IR session, epoch and command sequence must be nonzero";
  // Starts from a header that passes and changes what the case names, so the expected code has one
  // cause unless the row breaks two rules on purpose. The lambdas capture nothing, which lets them
  // convert to the plain function pointer.
  auto with = [](void (*change)(CommandHeader&)) {
    CommandHeader built = header(1);
    change(built);
    return built;
  };
  // Rows pin the order of the checks: ABI, then zero fields, then session, then epoch. A zero on
  // the expected side also gives 2, not the mismatch codes 3 or 4, so the zero test covers both
  // sides before they are compared.
  const Case cases[] = {
      {"matching header", header(1), kSession, kEpoch, 0, ""},
      {"ABI 0", with([](CommandHeader& h) { h.abi_version = 0; }), kSession, kEpoch, 1,
       "Unsupported IR ABI version"},
      {"ABI 2 wins over a zero session",
       with([](CommandHeader& h) {
         h.abi_version = 2;
         h.session = 0;
       }),
       kSession, kEpoch, 1, "Unsupported IR ABI version"},
      {"zero session", with([](CommandHeader& h) { h.session = 0; }), kSession, kEpoch, 2, incomplete},
      {"zero epoch", with([](CommandHeader& h) { h.device_epoch = 0; }), kSession, kEpoch, 2, incomplete},
      {"sequence 0 as built", with([](CommandHeader& h) { h.command_sequence = 0; }), kSession, kEpoch,
       2, incomplete},
      {"zero expected session", header(1), 0, kEpoch, 2, incomplete},
      {"zero expected epoch", header(1), kSession, 0, 2, incomplete},
      {"another session", header(1), kSession + 1, kEpoch, 3, "Command belongs to another session"},
      {"another epoch", header(1), kSession, kEpoch + 1, 4, "Command belongs to another device epoch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close close;
    close.header = c.header;
    EXPECT_VERDICT(validate_command_header(Operation{close}, c.session, c.epoch), c.code, c.message, -1);
    // The full validation must return the same verdict as the header check alone. Close carries no
    // data, so the later steps have nothing to refuse in the matching case.
    CommandValidationContext checked = context();
    checked.session = c.session;
    checked.device_epoch = c.epoch;
    EXPECT_VERDICT(validate_command(Operation{close}, checked), c.code, c.message, -1);
  }
}

TEST(CommandValidation, AsynchronousWritesMustNameTheirOutputVersion) {
  const char* const message = "Asynchronous write needs an exact output resource version";
  const char* const incomplete_successor = "Write predecessor/successor identity is incomplete";
  std::uint8_t bytes[4] = {};
  Transfer transfer;
  transfer.destination = ref(ResourceKind::Buffer);
  transfer.destination_range.size = 4;
  transfer.upload_bytes = 4;
  transfer.upload_data = bytes;
  UploadBuffer buffer;
  buffer.resource = ref(ResourceKind::Buffer);
  buffer.data = bytes;
  buffer.byte_count = 4;
  // One pixel in a 4-byte row with 4 bytes of data: consistent in itself, so the image passes once
  // the asynchronous rule is off.
  const ImageSubresourceUpload subresource = {0, 0, 0, 0, 1, 1, 4, 4, 0, bytes, 4};
  UploadImage image;
  image.resource = ref(ResourceKind::Image);
  image.subresources = &subresource;
  image.subresource_count = 1;
  ResourceRef only_version;
  only_version.version = 2;

  // Without the asynchronous rule the record's own rules decide.
  struct Case {
    const char* name;
    Operation operation;
    int asynchronous_code;
    int synchronous_code;
    const char* synchronous_message;
  };
  Transfer named_transfer = transfer;
  // Version 2 without the rest of the identity is enough for the asynchronous rule, which looks
  // for a nonzero word. The record's own rules then refuse the half-filled successor.
  named_transfer.destination_next = only_version;  // any nonzero word names it
  UploadBuffer named_buffer = buffer;
  named_buffer.resource_next = ref(ResourceKind::Buffer, 11, 2);
  const Case cases[] = {
      {"transfer without successor", operation_of(transfer), 5, 0, ""},
      {"buffer upload without successor", operation_of(buffer), 5, 0, ""},
      {"image upload without successor", operation_of(image), 5, 0, ""},
      {"transfer with a successor word", operation_of(named_transfer), 5, 5, incomplete_successor},
      {"buffer upload with successor", operation_of(named_buffer), 0, 0, ""},
      {"present is not a write", operation_of(Present{}), 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rules refuse with code 5, so the message tells them apart. The transfer with a
    // successor word has code 5 in both modes and must show the record's message, not the
    // asynchronous one.
    const bool refused_as_asynchronous = c.asynchronous_code != 0 && c.synchronous_code == 0;
    EXPECT_VERDICT(validate_command(c.operation, context(1)), c.asynchronous_code,
                   refused_as_asynchronous ? message : c.synchronous_message, -1);
    EXPECT_VERDICT(validate_command(c.operation, context(0)), c.synchronous_code, c.synchronous_message, -1);
  }
}

TEST(CommandValidation, CaptureBudgetIsInclusive) {
  struct Case {
    const char* name;
    Operation operation;
    std::uint64_t budget;
    int code;
  };
  // The charge for the clear is its rectangle list: 4 rectangles of 16 bytes make 64.
  Clear clear;
  clear.clear_color = 1;
  const ClearRect rects[4] = {};
  clear.rects = rects;
  clear.rect_count = 4;  // 64 packet bytes
  UploadBuffer upload;
  upload.resource = ref(ResourceKind::Buffer);
  std::uint8_t bytes[100] = {};
  upload.data = bytes;
  upload.byte_count = 100;
  Draw draw = valid_draw();
  std::uint8_t payload[40] = {};
  draw.parameters[0].schema = 1;
  draw.parameters[0].payload = payload;
  draw.parameters[0].payload_bytes = 40;
  ResourceAccess accesses[1] = {};
  accesses[0].resource = ref(ResourceKind::Buffer, 12);
  draw.accesses = accesses;
  draw.access_count = 1;  // 40 + 64: the parameter overhead is not part of the packet bytes
  // Each carrying record is tried at its exact size and one byte below. The draw needs 40 + 64 =
  // 104, so a budget of 104 passes and 103 gives 18. A record without data fits even a budget of
  // 0.
  const Case cases[] = {
      {"clear at the budget", operation_of(clear), 64, 0},
      {"clear one byte over", operation_of(clear), 63, 18},
      {"upload at the budget", operation_of(upload), 100, 0},
      {"upload one byte over", operation_of(upload), 99, 18},
      {"draw at the budget", operation_of(draw), 104, 0},
      {"draw one byte over", operation_of(draw), 103, 18},
      {"nothing carried, zero budget", operation_of(Close{}), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_VERDICT(validate_command(c.operation, context(0, c.budget)), c.code,
                   c.code != 0 ? "Packet exceeds the capture byte budget" : "", -1);
  }
}

TEST(CommandValidation, ProgramModulesAreChargedTheirOwnedBytes) {
  auto vertex = std::make_shared<shader::Module>();
  // The sizes are set by hand, so the charge comes from this field and not from the module's
  // contents, which are empty here. The two modules together cost 500 + 300 = 800.
  vertex->owned_bytes = 500;
  auto fragment = std::make_shared<shader::Module>();
  fragment->stage = shader::kStageFragment;
  fragment->owned_bytes = 300;
  CreateProgram modules;
  modules.resource = ref(ResourceKind::Program);
  modules.description.program_kind = 3;
  modules.description.vertex_module = vertex;
  modules.description.fragment_module = fragment;
  // A stage carries tokens or a module, never both: tokens stand for the
  // vertex stage here.
  CreateProgram tokens_and_module = modules;
  tokens_and_module.description.vertex_module = nullptr;
  // Three 4-byte tokens cost 12 bytes, which with the 300 of the fragment module gives 312.
  const std::uint32_t tokens[3] = {0xFFFE0101, 0, 0x0000FFFF};
  tokens_and_module.description.vertex_source.tokens = tokens;
  tokens_and_module.description.vertex_source.token_count = 3;
  struct Case {
    const char* name;
    Operation operation;
    std::uint64_t charged;
  };
  const Case cases[] = {
      {"two modules", operation_of(modules), 800},
      {"vertex tokens and a fragment module", operation_of(tokens_and_module), 312},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing at the charge and failing one byte below it pins the sum exactly; either check alone
    // would accept a wrong total on one side.
    EXPECT_VERDICT(validate_command(c.operation, context(0, c.charged)), 0, "", -1);
    EXPECT_VERDICT(validate_command(c.operation, context(0, c.charged - 1)), 18,
                   "Packet exceeds the capture byte budget", -1);
  }
}

TEST(CommandValidation, AccountingOverflowCodes) {
  std::uint8_t byte = 0;
  // Each entry claims 4294967295 bytes but points at a single one, so validation may add up the
  // counts and must not read the data.
  const ImageSubresourceUpload subresources[2] = {
      {0, 0, 0, 0, 1, 1, 1, 1, 0, &byte, 0xFFFFFFFF},
      {0, 0, 0, 0, 1, 1, 1, 1, 0, &byte, 0xFFFFFFFF},
  };
  UploadImage image;
  image.resource = ref(ResourceKind::Image);
  image.subresources = subresources;
  image.subresource_count = 2;
  // The service sum cannot reach 2^64 from 32-bit counts of one record, so a
  // module whose owned bytes are near the top stands in for the overflow.
  auto huge = std::make_shared<shader::Module>();
  // This is 2^64 - 11. One such module still fits in 64 bits, so the same module is used for both
  // stages to push the sum past the top.
  huge->owned_bytes = ~0ull - 10;
  CreateProgram program;
  program.description.vertex_module = huge;
  program.description.fragment_module = huge;

  EXPECT_VERDICT(validate_command(operation_of(program), context()), 12,
                 "Service capture byte accounting overflows", -1);
  // Large but summable: refused by the budget, not as an overflow.
  EXPECT_VERDICT(validate_command(operation_of(image), context()), 18,
                 "Packet exceeds the capture byte budget", -1);
  // The two uploads add up to 8589934590 bytes, which the largest possible budget covers, so
  // nothing but the budget stood in the way above.
  EXPECT_VERDICT(validate_command(operation_of(image), context(0, ~0ull)), 0, "", -1);
}

TEST(CommandValidation, CountsWithoutAddressesAreRefusedBeforeAnythingReadsThem) {
  const char* const message = "Out-of-line data has a count but no address";
  struct Case {
    const char* name;
    Operation operation;
    int index;
  };
  // The records are otherwise left mostly at their defaults. A default Draw is refused with 10 for
  // its geometry, so getting 11 here shows that the address check comes before the record's own
  // rules.
  Draw draw_stream;
  draw_stream.geometry.streams[3].captured_bytes = 12;
  Draw draw_pixel;
  draw_pixel.pixel_parameters.payload_bytes = 4;
  Clear clear;
  clear.rect_count = 1;
  UploadBuffer upload;
  upload.byte_count = 1;
  std::uint8_t byte = 0;
  const ImageSubresourceUpload subresources[2] = {
      {0, 0, 0, 0, 1, 1, 1, 1, 0, &byte, 1},
      {0, 0, 0, 0, 1, 1, 1, 1, 0, nullptr, 1},
  };
  UploadImage image;
  image.subresources = subresources;
  image.subresource_count = 2;
  UploadImage image_without_list;
  // The list itself is missing here, so there is no entry to name and the index is -1; the check
  // has to stop before it visits entry 0.
  image_without_list.subresource_count = 1;
  CreateProgram program;
  program.description.fragment_source.token_count = 2;
  const Case cases[] = {
      {"draw stream 3", operation_of(draw_stream), 3},
      {"pixel parameters", operation_of(draw_pixel), 5},
      {"clear rectangles", operation_of(clear), -1},
      {"buffer upload", operation_of(upload), -1},
      {"second image subresource", operation_of(image), 1},
      {"image upload list", operation_of(image_without_list), -1},
      {"fragment tokens", operation_of(program), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_VERDICT(validate_command(c.operation, context()), 11, message, c.index);
  }
}

TEST(CommandValidation, FrameAndServiceOperationsReachTheirRules) {
  EXPECT_VERDICT(validate_command(operation_of(Present{}), context()), 0, "", -1);
  EXPECT_VERDICT(validate_command(operation_of(Recording{}), context()), 0, "", -1);
  // Draw and Close are refused by type with 14, before their contents matter: the same empty Draw
  // gets 10 from validate_command below.
  EXPECT_VERDICT(validate_service_operation(operation_of(Draw{}), context()), 14,
                 "Packet is not a service operation", -1);
  EXPECT_VERDICT(validate_service_operation(operation_of(Close{}), context()), 14,
                 "Packet is not a service operation", -1);
  // Initialize is a service operation, so it gets past the type check and is refused by its own
  // rule for the extent it lacks. Code 11 is shared with missing addresses, so the message
  // matters.
  EXPECT_VERDICT(validate_service_operation(operation_of(Initialize{}), context()), 11,
                 "Initialization requires a render extent", -1);
  EXPECT_VERDICT(validate_command(operation_of(Draw{}), context()), 10,
                 "Invalid geometry kind, topology, count or stream mask", -1);
}

TEST(CommandValidation, FirstFailingStepDecides) {
  // An asynchronous buffer upload that breaks every step at once.
  std::uint8_t bytes[64] = {};
  UploadBuffer upload;
  upload.resource = ref(ResourceKind::Buffer);
  upload.byte_count = 64;  // over a 63-byte budget
  struct Case {
    const char* name;
    bool foreign_header;
    bool named_successor;
    int code;
    const char* message;
  };
  // Each row repairs the step that refused the row before it, and the next step then decides. The
  // missing data address stays in all of them and does not surface while an earlier step fails.
  const Case cases[] = {
      {"header first", true, false, 3, "Command belongs to another session"},
      {"then the asynchronous write", false, false, 5,
       "Asynchronous write needs an exact output resource version"},
      {"then the capture budget", false, true, 18, "Packet exceeds the capture byte budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadBuffer record = upload;
    if (c.named_successor) record.resource_next = ref(ResourceKind::Buffer, 11, 2);
    Operation operation = operation_of(record);
    // Changed on the finished operation, since the header belongs to it and the context keeps
    // expecting kSession.
    if (c.foreign_header) operation_header(operation).session = kSession + 1;
    EXPECT_VERDICT(validate_command(operation, context(1, 63)), c.code, c.message, -1);
  }
  // Within the budget, the missing bytes are what is left.
  UploadBuffer within = upload;
  // With a budget of 64 the 64 bytes just fit, so the null data pointer is reached; filling it in
  // below leaves nothing to refuse.
  within.resource_next = ref(ResourceKind::Buffer, 11, 2);
  EXPECT_VERDICT(validate_command(operation_of(within), context(1, 64)), 11,
                 "Out-of-line data has a count but no address", -1);
  within.data = bytes;
  EXPECT_VERDICT(validate_command(operation_of(within), context(1, 64)), 0, "", -1);
}

// A variant loses its value when an assignment that changes its type throws midway. Such an
// operation has no header or record to judge, so validation throws instead of returning a verdict,
// and callers cannot rely on a code for it.
TEST(CommandValidation, ValuelessOperationThrows) {
  const Operation operation = valueless_operation();
  ASSERT_TRUE(operation.valueless_by_exception());
  EXPECT_THROW(validate_command(operation, context()), std::bad_variant_access);
}

}  // namespace
}  // namespace vorla::ir
