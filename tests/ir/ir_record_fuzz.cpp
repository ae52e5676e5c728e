// Feeds arbitrary bytes through the IR checks as operation records and as
// replies; ir_record_fuzz_input.h lays the input out. A command the checks
// accept must be judged the same once owned, and every window of bytes it
// lets a reader touch (a draw's vertices and indices, an upload's rows) must
// lie inside the bytes it names, recomputed here in 128 bits.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/ir/command_cursor.h"
#include "runtime/ir/command_validation.h"
#include "runtime/ir/effect_command.h"
#include "runtime/ir/owned_command.h"
#include "runtime/ir/record_rules.h"
#include "runtime/ir/reply_validation.h"
#include "runtime/ir/shared_checks.h"
#include "tests/ir/ir_fixtures.h"
#include "tests/ir/ir_record_fuzz_input.h"

namespace vorla::ir {
namespace {

using fixtures::kEpoch;
using fixtures::kSession;
using fuzz::InputReader;
using Wide = unsigned __int128;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

Wide storage_of(std::uint32_t captured_bytes, std::uint64_t storage_bytes) {
  return captured_bytes != 0 ? captured_bytes : storage_bytes;
}

// The indices an accepted draw reads and the vertices they may name lie in
// the storage that the draw gives for them.
void check_admitted_windows(const Geometry& geometry) {
  Wide first = geometry.first_index;
  Wide count = geometry.element_count;
  if (geometry.index_format != 0) {
    const Wide index_bytes = geometry.index_format == 1 ? 2 : 4;
    const Wide end = Wide{geometry.index_offset} + (Wide{geometry.first_index} + geometry.element_count) * index_bytes;
    check(end <= storage_of(geometry.captured_index_bytes, geometry.index_storage_bytes));
    check(geometry.min_index <= geometry.max_index);
    const __int128 start = __int128{geometry.min_index} + geometry.base_vertex;
    check(start >= 0);
    first = static_cast<Wide>(start);
    count = Wide{geometry.max_index} - geometry.min_index + 1;
  }
  check(count != 0);
  for (std::uint32_t i = 0; i < kVertexStreamCount; ++i) {
    if ((geometry.stream_mask & (1u << i)) == 0) continue;
    const VertexStream& stream = geometry.streams[i];
    Wide extent = stream.attribute_extent;
    if (geometry.geometry_kind == kGeometryCanonicalFixed || geometry.geometry_kind == kGeometryLegacyCanonical)
      extent = stream.stride;
    else if (geometry.geometry_kind == kGeometryFixedLayout)
      extent = fixed_vertex_layout_bytes(geometry.fixed_layout);
    check(extent != 0);
    const Wide end = Wide{stream.base_offset} + (first + count - 1) * stream.stride + extent;
    check(end <= storage_of(stream.captured_bytes, stream.storage_bytes));
  }
}

// Rows of row_bytes, row_pitch apart, within the bytes of the payload.
void check_admitted_rows(std::uint32_t row_count, std::uint32_t height, std::uint32_t row_pitch,
                         std::uint32_t row_bytes, std::uint32_t payload_bytes) {
  const Wide rows = row_count != 0 ? row_count : height;
  check(rows != 0 && (rows - 1) * row_pitch + row_bytes <= payload_bytes);
}

// An owned draw of an effect payload is judged only where the payload says
// it carries one.
template <typename Payload>
const Draw* judged_draw(const Payload& payload) {
  if constexpr (std::is_same_v<Payload, ForwardCohort> || std::is_same_v<Payload, ProgramEffectDraw>)
    return std::get_if<Draw>(&payload.draw.operation);
  else if constexpr (std::is_same_v<Payload, ModelCohort>)
    return payload.carries_draw != 0 && payload.reset == 0 ? std::get_if<Draw>(&payload.draw.operation) : nullptr;
  else
    return nullptr;
}

void check_accepted(const Operation& operation) {
  if (const Draw* draw = std::get_if<Draw>(&operation)) {
    check_admitted_windows(draw->geometry);
  } else if (const Transfer* transfer = std::get_if<Transfer>(&operation)) {
    if (transfer->transfer_kind == kTransferBufferUpload)
      check(transfer->destination_range.size == transfer->upload_bytes);
    if (transfer->transfer_kind == kTransferImageUpload) {
      const ImageRegion& region = transfer->destination_region;
      check_admitted_rows(region.row_count, region.height, region.row_pitch, region.row_bytes, transfer->upload_bytes);
    }
  } else if (const UploadImage* upload = std::get_if<UploadImage>(&operation)) {
    for (std::uint32_t i = 0; i < upload->subresource_count; ++i) {
      const ImageSubresourceUpload& part = upload->subresources[i];
      check_admitted_rows(part.row_count, part.height, part.row_pitch, part.row_bytes, part.byte_count);
    }
  } else if (const Effect* effect = std::get_if<Effect>(&operation)) {
    const Draw* draw = std::visit([](const auto& payload) { return judged_draw(payload); }, effect->command->payload);
    if (draw != nullptr) check_admitted_windows(draw->geometry);
  }
}

ReplyResult read_result(InputReader& reader) {
  switch (reader.get<std::uint8_t>() % 8) {
    case 1: {
      ResourceInfo info;
      reader.field(info.resource);
      reader.field(info.byte_extent);
      reader.field(info.image);
      info.program.definitions.resize(reader.get<std::uint8_t>() % 16);
      reader.field(info.program.input_locations);
      reader.field(info.program.receiver_normal_interface);
      reader.field(info.program.sampler_metadata);
      reader.field(info.program.companion);
      reader.field(info.program.direct_input);
      reader.field(info.program.input_byte_extent);
      return info;
    }
    case 2: return reader.get<Capabilities>();
    case 3: return reader.get<RuntimeSnapshot>();
    case 4: return reader.get<MemoryValue>();
    case 5: {
      ReadbackOutput output;
      reader.field(output.format);
      reader.field(output.width);
      reader.field(output.height);
      reader.field(output.row_pitch);
      reader.field(output.row_count);
      const std::uint16_t size = reader.get<std::uint16_t>();
      if ((size & 1) != 0) output.bytes = make_owned_byte_storage(std::vector<std::uint8_t>(size));
      return output;
    }
    case 6: return QueryResult{};
    case 7: return std::shared_ptr<const EffectReply>{};
    default: return std::monostate{};
  }
}

// Every verdict: a message exactly when refused, a code of the shared code
// space, and an index that names an element or none.
void check_verdict(const CommandVerdict& verdict) {
  if (verdict.accepted() != verdict.message.empty() || verdict.code > verdict_code::kLargest ||
      verdict.index < -1)
    __builtin_trap();
}

void exercise_shared_checks(InputReader& reader, const CommandValidationContext& context) {
  (void)validate_image_description(reader.get<ImageDescription>());
  (void)validate_image_region(reader.get<ImageRegion>(), true);
  (void)validate_presentation_policy(reader.get<PresentationPolicy>(), context);
  (void)validate_execution_policy(reader.get<ExecutionPolicy>());
  (void)validate_write_succession(reader.get<ResourceRef>(), reader.get<ResourceRef>(), true);
  (void)validate_sample_binding(reader.get<SampleBinding>(), context);
  (void)validate_attachment_targets(reader.get<AttachmentTargets>(), context);
}

}  // namespace
}  // namespace vorla::ir

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorla::ir;
  if (size < 2) return 0;
  InputReader reader(data, size);
  fuzz::JudgedInput input = fuzz::read_judged_input(reader);
  const std::uint8_t flags = input.flags;
  Operation& operation = input.operation;
  const CommandValidationContext& context = input.context;

  const CommandVerdict verdict = validate_command(operation, context);
  check_verdict(verdict);
  // The record rules run whatever the header holds; a command the full check
  // accepts must satisfy them on their own too.
  const CommandVerdict rules = is_frame_alternative(operation.index())
                                   ? validate_frame_operation(operation, context)
                                   : validate_service_operation(operation, context);
  check_verdict(rules);
  if (verdict.accepted() && !rules.accepted()) __builtin_trap();

  std::uint64_t counter = reader.get<std::uint64_t>();
  const std::uint64_t before = counter;
  try {
    add_captured_bytes(counter, operation);
  } catch (const std::length_error&) {
    if (counter != before) __builtin_trap();
  }

  CommandCursor cursor;
  cursor.session = kSession;
  cursor.device_epoch = kEpoch;
  cursor.last_sequence = reader.get<std::uint8_t>();
  (void)cursor.commit(operation);
  cursor.record_failure(verdict);
  (void)cursor.advance_epoch(reader.get<std::uint64_t>());

  if (verdict.accepted()) {
    check_accepted(operation);
    // Retained, the block that the byte spans point into is held rather than
    // copied.
    const ByteBlock retained[] = {reader.span_bytes()};
    OwnedCommand owned =
        make_owned_command(operation, (flags & fuzz::kFlagRetainedBlock) != 0 ? retained : std::span<const ByteBlock>{});
    // The owned copy must judge exactly as the original did.
    if (validate_command(owned.operation, context).code != verdict.code) __builtin_trap();
    OwnedCommand moved;
    move_owned_command(moved, owned);
  }

  Reply reply;
  reply.request =
      (flags & fuzz::kFlagReplyToRequest) != 0 ? operation_header(operation) : reader.get<CommandHeader>();
  reply.status = reader.get<std::uint8_t>() % ((flags & fuzz::kFlagAnyStatus) != 0 ? 12 : 1);
  reply.error_code = reader.get<std::uint8_t>() % 20;
  reply.result = read_result(reader);
  const CommandVerdict answer = validate_reply(operation, reply, context);
  if (answer.accepted() != answer.message.empty()) __builtin_trap();
  Reply taken;
  move_reply(taken, reply);

  exercise_shared_checks(reader, context);
  return 0;
}
