/*
 * Runs a command through a chain of checks that stops at the first refusal and hands what passes
 * to the rules for its record. Draws take a path of their own, where field widths bound the byte
 * sum; for the other operations, two tallies with overflow tests are added up and compared with
 * the budget. The byte counts are judged before the pointers that go with them, so code in the
 * counting stage must not assume that a span is present.
 */
#include "runtime/ir/command_validation.h"

#include <type_traits>

#include "runtime/ir/checked_math.h"
#include "runtime/ir/program_modules.h"
#include "runtime/ir/record_rule_support.h"
#include "runtime/ir/record_rules.h"

namespace vorla::ir {
namespace {

using namespace verdict_code;

// A running 64-bit sum that remembers whether any step would have passed
// 2^64 - 1; once overflowed it stays overflowed.
class ByteTally {
 public:
  // A failed checked_add leaves total_ at the last sum that fitted, so total() means something
  // only while ok() is true.
  void add(std::uint64_t bytes) {
    if (ok_ && !checked_add(total_, bytes, total_)) ok_ = false;
  }
  void add_product(std::uint64_t count, std::uint64_t unit) {
    std::uint64_t bytes = 0;
    // On overflow bytes stays 0 and ok_ is already false, so the add below changes nothing.
    if (ok_ && !checked_mul(count, unit, bytes)) ok_ = false;
    add(bytes);
  }
  bool ok() const { return ok_; }
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
  bool ok_ = true;
};

// A draw's captured bytes: 23 spans of 32-bit lengths and 64 bytes for each
// of a 32-bit count of accesses, whose sum cannot pass 2^64 - 1.
std::uint64_t draw_packet_bytes(const Draw& draw) {
  // The 23 spans are 1 for indices, 16 streams, 5 parameter blocks and 1 pixel block. With the
  // accesses the sum stays below 87 * 2^32, which is less than 2^39, so plain additions are
  // enough. A new 64-bit length here would end that guarantee.
  std::uint64_t total = draw.geometry.captured_index_bytes;
  for (const VertexStream& stream : draw.geometry.streams) total += stream.captured_bytes;
  for (const ParameterBlock& block : draw.parameters) total += block.payload_bytes;
  total += draw.pixel_parameters.payload_bytes;
  // 64 is sizeof(ResourceAccess). The count is widened before multiplying, because in 32 bits a
  // count of 2^26 would give 0.
  return total + std::uint64_t{draw.access_count} * 64;
}

// The packet bytes of the operations other than a draw.
void tally_packet_bytes(ByteTally& tally, const Operation& operation) {
  if (const auto* clear = std::get_if<Clear>(&operation)) {
    tally.add_product(clear->rect_count, 16);
  } else if (const auto* transfer = std::get_if<Transfer>(&operation)) {
    tally.add(transfer->upload_bytes);
  }
}

// Counts what the create and upload operations carry outside their records; an operation without a
// branch here adds nothing. For example, an input layout of 3 elements adds 24 bytes, and a
// program with 100 vertex and 50 fragment tokens adds 600 plus its modules.
void tally_service_bytes(ByteTally& tally, const Operation& operation) {
  if (const auto* create = std::get_if<CreateBuffer>(&operation)) {
    tally.add(create->initial_bytes);
  } else if (const auto* layout = std::get_if<CreateInputLayout>(&operation)) {
    tally.add_product(layout->element_count, 8);
  } else if (const auto* program = std::get_if<CreateProgram>(&operation)) {
    const ProgramDescription& description = program->description;
    tally.add_product(description.vertex_source.token_count, 4);
    tally.add_product(description.fragment_source.token_count, 4);
    tally.add(module_capture_bytes(description.vertex_module.get()));
    tally.add(module_capture_bytes(description.fragment_module.get()));
  } else if (const auto* upload = std::get_if<UploadBuffer>(&operation)) {
    tally.add(upload->byte_count);
  } else if (const auto* image = std::get_if<UploadImage>(&operation)) {
    // Each subresource costs 44 bytes for its entry plus its own data: two of 1000 bytes each come
    // to 88 + 2000 = 2088.
    tally.add_product(image->subresource_count, 44);
    // This runs before check_spans, so a nonzero count may still come with a null pointer, which
    // must not be followed.
    if (image->subresources != nullptr)
      for (std::uint32_t i = 0; i < image->subresource_count; ++i)
        tally.add(image->subresources[i].byte_count);
  }
}

// Overflow is looked for in three places: within each tally and in the sum of the two. Service
// overflow is tested first and has its own message. A total equal to the budget passes, so the
// default budget admits 134217728 bytes and refuses one more.
CommandVerdict check_capture(const Operation& operation, const CommandValidationContext& context) {
  ByteTally packet;
  tally_packet_bytes(packet, operation);
  ByteTally service;
  tally_service_bytes(service, operation);
  if (!service.ok()) return refuse(kOverflow, "Service capture byte accounting overflows");
  std::uint64_t total = 0;
  if (!packet.ok() || !checked_add(packet.total(), service.total(), total))
    return refuse(kOverflow, "Captured packet byte accounting overflows");
  if (total > context.capture_byte_budget)
    return refuse(kBudgetExceeded, "Packet exceeds the capture byte budget");
  return accept();
}

using rules::kMissingSpan;
using rules::span_missing;

// The verdict's index counts within the array being walked: 0 to 15 for streams, 0 to 4 for
// parameter blocks. The index data and the access list are single spans and keep the default of
// -1.
CommandVerdict check_draw_spans(const Draw& draw) {
  const Geometry& geometry = draw.geometry;
  for (std::uint32_t i = 0; i < kVertexStreamCount; ++i)
    if (span_missing(geometry.streams[i].captured_data, geometry.streams[i].captured_bytes))
      return refuse(kEmptyOrUnfit, kMissingSpan, static_cast<std::int32_t>(i));
  if (span_missing(geometry.captured_index_data, geometry.captured_index_bytes))
    return refuse(kEmptyOrUnfit, kMissingSpan);
  for (std::uint32_t i = 0; i < kParameterBlockCount; ++i)
    if (span_missing(draw.parameters[i].payload, draw.parameters[i].payload_bytes))
      return refuse(kEmptyOrUnfit, kMissingSpan, static_cast<std::int32_t>(i));
  // The pixel block is reported as 5, the first number after the parameter blocks;
  // check_parameters numbers it the same way.
  if (span_missing(draw.pixel_parameters.payload, draw.pixel_parameters.payload_bytes))
    return refuse(kEmptyOrUnfit, kMissingSpan, static_cast<std::int32_t>(kParameterBlockCount));
  if (span_missing(draw.accesses, draw.access_count)) return refuse(kEmptyOrUnfit, kMissingSpan);
  return accept();
}

CommandVerdict check_spans(const Operation& operation) {
  // The branch is chosen at compile time because each record type has different fields. A type
  // without a branch falls through to accept(), so a new record with a span needs a branch here.
  // The return type is spelled out since std::visit needs the same one from every instantiation.
  return std::visit(
      [](const auto& record) -> CommandVerdict {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, Draw>) {
          return check_draw_spans(record);
        } else if constexpr (std::is_same_v<Record, Clear>) {
          if (span_missing(record.rects, record.rect_count)) return refuse(kEmptyOrUnfit, kMissingSpan);
        } else if constexpr (std::is_same_v<Record, Transfer>) {
          if (span_missing(record.upload_data, record.upload_bytes))
            return refuse(kEmptyOrUnfit, kMissingSpan);
        } else if constexpr (std::is_same_v<Record, CreateBuffer>) {
          if (span_missing(record.initial_data, record.initial_bytes))
            return refuse(kEmptyOrUnfit, kMissingSpan);
        } else if constexpr (std::is_same_v<Record, CreateInputLayout>) {
          if (span_missing(record.elements, record.element_count))
            return refuse(kEmptyOrUnfit, kMissingSpan);
        } else if constexpr (std::is_same_v<Record, CreateProgram>) {
          const ProgramDescription& description = record.description;
          // Index 0 stands for the vertex source and 1 for the fragment source.
          if (span_missing(description.vertex_source.tokens, description.vertex_source.token_count))
            return refuse(kEmptyOrUnfit, kMissingSpan, 0);
          if (span_missing(description.fragment_source.tokens, description.fragment_source.token_count))
            return refuse(kEmptyOrUnfit, kMissingSpan, 1);
        } else if constexpr (std::is_same_v<Record, UploadBuffer>) {
          if (span_missing(record.data, record.byte_count)) return refuse(kEmptyOrUnfit, kMissingSpan);
        } else if constexpr (std::is_same_v<Record, UploadImage>) {
          if (span_missing(record.subresources, record.subresource_count))
            return refuse(kEmptyOrUnfit, kMissingSpan);
          // The array pointer has to be tested before this loop reads entries through it; the
          // index then names the subresource.
          for (std::uint32_t i = 0; i < record.subresource_count; ++i)
            if (span_missing(record.subresources[i].data, record.subresources[i].byte_count))
              return refuse(kEmptyOrUnfit, kMissingSpan, static_cast<std::int32_t>(i));
        }
        return accept();
      },
      operation);
}

// Nobody waits for an asynchronous write, so it must say which version it
// produces: a later command can only name that version if it is fixed now.
CommandVerdict check_asynchronous_write(const Operation& operation) {
  // Stays null for operations other than these three, which then pass.
  const ResourceRef* produced = nullptr;
  if (const auto* transfer = std::get_if<Transfer>(&operation)) produced = &transfer->destination_next;
  else if (const auto* buffer = std::get_if<UploadBuffer>(&operation)) produced = &buffer->resource_next;
  else if (const auto* image = std::get_if<UploadImage>(&operation)) produced = &image->resource_next;
  // Only a reference with all four words zero is refused here. One that has just its session set
  // passes this test.
  if (produced != nullptr && is_empty(*produced))
    return refuse(kIncompleteIdentity, "Asynchronous write needs an exact output resource version");
  return accept();
}

CommandVerdict check_header(const CommandHeader& header, std::uint64_t session, std::uint64_t device_epoch) {
  if (header.abi_version != kIrAbiVersion) return refuse(kUnsupportedAbi, "Unsupported IR ABI version");
  // Zero is refused on both sides before anything is compared; otherwise a header with session 0
  // would match a context whose session was never set. The sequence number only has to be nonzero
  // here, as its order is the business of CommandCursor::admit.
  if (header.session == 0 || header.device_epoch == 0 || header.command_sequence == 0 ||
      session == 0 || device_epoch == 0)
    return refuse(kIncompleteHeader, "IR session, epoch and command sequence must be nonzero");
  if (header.session != session) return refuse(kForeignSession, "Command belongs to another session");
  if (header.device_epoch != device_epoch)
    return refuse(kForeignEpoch, "Command belongs to another device epoch");
  return accept();
}

}  // namespace

CommandVerdict validate_command_header(const Operation& operation, std::uint64_t session,
                                       std::uint64_t device_epoch) {
  return check_header(operation_header(operation), session, device_epoch);
}

// A draw writes no resource version of its own, so the asynchronous-write
// rule has nothing to ask of it; every other step is validate_command's.
CommandVerdict validate_draw_command(const CommandHeader& header, const Draw& draw,
                                     const CommandValidationContext& context) {
  // The header passed in is the one that counts; draw.header is not read on this path.
  CommandVerdict verdict = check_header(header, context.session, context.device_epoch);
  if (!verdict.accepted()) return verdict;
  if (draw_packet_bytes(draw) > context.capture_byte_budget)
    return refuse(kBudgetExceeded, "Packet exceeds the capture byte budget");
  verdict = check_draw_spans(draw);
  if (!verdict.accepted()) return verdict;
  return validate_draw(draw, context);
}

CommandVerdict validate_command(const Operation& operation, const CommandValidationContext& context) {
  // Draws leave here before the asynchronous test, so the remaining steps deal with other
  // operations only.
  if (const Draw* draw = std::get_if<Draw>(&operation)) return validate_draw_command(draw->header, *draw, context);
  CommandVerdict verdict = validate_command_header(operation, context.session, context.device_epoch);
  if (!verdict.accepted()) return verdict;
  if (context.asynchronous != 0) {
    verdict = check_asynchronous_write(operation);
    if (!verdict.accepted()) return verdict;
  }
  verdict = check_capture(operation, context);
  if (!verdict.accepted()) return verdict;
  verdict = check_spans(operation);
  if (!verdict.accepted()) return verdict;
  // The position of the held alternative in the variant decides which rule set applies, so
  // reordering the alternatives affects this choice.
  return is_frame_alternative(operation.index()) ? validate_frame_operation(operation, context)
                                                 : validate_service_operation(operation, context);
}

}  // namespace vorla::ir
