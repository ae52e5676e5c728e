/*
 * Copies, moves and releases operations, reaches their headers and counts the bytes they carry
 * outside their records. Header access and counting go through std::visit, so the held alternative
 * selects the code and a valueless operation throws. Counting picks an add_record_bytes overload
 * by record type and gathers its sum in a CaptureSum. Releasing drops shared references but leaves
 * the alternative in place, and a move ends with that same release on its source.
 */
#include "runtime/ir/operation.h"

#include <array>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "runtime/ir/checked_math.h"

namespace vorla::ir {
namespace {

// Bytes per value, indexed by the numeric ValueType. The array would fill a missing entry with 0,
// so a new type needs its size added here in enum order.
constexpr std::array<std::uint32_t, kLargestValueType + 1> kValueTypeSizes = {
    4, 8, 12, 16, 4, 4, 4, 8, 4, 4, 8, 4, 8, 4, 8};
static_assert(kValueTypeSizes.size() == 15);

template <typename Record>
constexpr bool kPlainRecord = std::is_trivially_copyable_v<Record>;

// Every record but CreateProgram and Effect must stay plain data: the command stream and
// the owned commands copy them bit for bit.
static_assert(kPlainRecord<Draw> && kPlainRecord<Clear> && kPlainRecord<Transfer> &&
              kPlainRecord<Present> && kPlainRecord<Reset> && kPlainRecord<Close> &&
              kPlainRecord<Initialize> && kPlainRecord<Configure> &&
              kPlainRecord<CreateBuffer> && kPlainRecord<CreateImage> &&
              kPlainRecord<CreateInputLayout> && kPlainRecord<ReleaseResource> &&
              kPlainRecord<UploadBuffer> && kPlainRecord<UploadImage> &&
              kPlainRecord<BindTargets> && kPlainRecord<BindSamples> &&
              kPlainRecord<Recording> && kPlainRecord<Inspect> && kPlainRecord<Readback> &&
              kPlainRecord<Query> && kPlainRecord<EffectScope> && kPlainRecord<WriteBuffer>);

// Sums into a local total so that the caller's counter only ever sees a
// completed, overflow-free sum.
class CaptureSum {
 public:
  explicit CaptureSum(std::uint64_t start) : total_(start) {}

  void add(std::uint64_t bytes) {
    if (!checked_add(total_, bytes, total_)) overflow();
  }
  void add_product(std::uint64_t count, std::uint64_t unit) {
    std::uint64_t bytes = 0;
    if (!checked_mul(count, unit, bytes)) overflow();
    add(bytes);
  }
  std::uint64_t total() const { return total_; }

 private:
  [[noreturn]] static void overflow() { throw std::length_error("IR capture accounting overflow"); }
  std::uint64_t total_;
};

// Each parameter block costs a flat 32 bytes on top of its payload, even when the payload is
// empty. Streams are summed without regard to stream_mask.
void add_record_bytes(CaptureSum& sum, const Draw& draw) {
  for (const VertexStream& stream : draw.geometry.streams) sum.add(stream.captured_bytes);
  sum.add(draw.geometry.captured_index_bytes);
  for (const ParameterBlock& block : draw.parameters) {
    sum.add(block.payload_bytes);
    sum.add(32);
  }
  sum.add(draw.pixel_parameters.payload_bytes);
  sum.add(32);
  sum.add_product(draw.access_count, 64);
}
void add_record_bytes(CaptureSum& sum, const Clear& clear) { sum.add_product(clear.rect_count, 16); }
void add_record_bytes(CaptureSum& sum, const Transfer& transfer) { sum.add(transfer.upload_bytes); }
void add_record_bytes(CaptureSum& sum, const CreateBuffer& create) { sum.add(create.initial_bytes); }
void add_record_bytes(CaptureSum& sum, const CreateInputLayout& create) {
  sum.add_product(create.element_count, 8);
}
void add_record_bytes(CaptureSum& sum, const CreateProgram& create) {
  sum.add_product(create.description.vertex_source.token_count, 4);
  sum.add_product(create.description.fragment_source.token_count, 4);
}
void add_record_bytes(CaptureSum& sum, const UploadBuffer& upload) { sum.add(upload.byte_count); }
// The 44 bytes per entry are counted even when the list pointer is null; the payloads need the
// list. Two entries of 100 and 50 bytes give 88 + 132 + 82 = 302.
void add_record_bytes(CaptureSum& sum, const UploadImage& upload) {
  sum.add_product(upload.subresource_count, 44);
  if (upload.subresources == nullptr) return;
  for (std::uint32_t i = 0; i < upload.subresource_count; ++i) {
    sum.add(upload.subresources[i].byte_count);
    sum.add(32);
  }
}
// Records without an overload above land here and add nothing, Effect among them. A new record
// with outside data needs its own overload, or its bytes go uncounted without an error.
template <typename Record>
void add_record_bytes(CaptureSum&, const Record&) {}

}  // namespace

std::uint32_t ir_value_type_size(ValueType type) {
  const auto code = static_cast<std::uint8_t>(type);
  return code < kValueTypeSizes.size() ? kValueTypeSizes[code] : 0;
}

void copy_operation(Operation& destination, const Operation& source) { destination = source; }

void move_operation(Operation& destination, Operation& source) {
  // Without this test a self-move would go on to release the operation's own references.
  if (&destination == &source) return;
  destination = std::move(source);
  // Moved-from module references are empty already; clearing them states the
  // guarantee that callers copying the source again rely on.
  destroy_ir_operation(source);
}

// get_if yields null for other alternatives and for a valueless operation, so the call then does
// nothing; repeating it is harmless.
void destroy_ir_operation(Operation& operation) {
  if (auto* program = std::get_if<CreateProgram>(&operation)) {
    program->description.vertex_module.reset();
    program->description.fragment_module.reset();
  }
  if (auto* effect = std::get_if<Effect>(&operation)) effect->command.reset();
}

const CommandHeader& operation_header(const Operation& operation) {
  // The explicit return type is needed: a deduced one would copy the header and leave the result
  // referring to a temporary.
  return std::visit([](const auto& record) -> const CommandHeader& { return record.header; },
                    operation);
}

CommandHeader& operation_header(Operation& operation) {
  return std::visit([](auto& record) -> CommandHeader& { return record.header; }, operation);
}

void add_captured_bytes(std::uint64_t& counter, const Operation& operation) {
  // Starting from the counter's current value makes the overflow test cover the running total, not
  // just this operation's share.
  CaptureSum sum(counter);
  std::visit([&sum](const auto& record) { add_record_bytes(sum, record); }, operation);
  counter = sum.total();
}

}  // namespace vorla::ir
