// Feeds arbitrary bytes through the IR checks as operation records and as
// replies. Out-of-line pointers are re-pointed into a scratch area with counts
// clamped to it: the checks trust a producer's pointer and count pairing, and
// the fuzzer probes everything else.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/ir/command_cursor.h"
#include "runtime/ir/command_validation.h"
#include "runtime/ir/owned_command.h"
#include "runtime/ir/record_rules.h"
#include "runtime/ir/effect_command.h"
#include "runtime/ir/reply_validation.h"
#include "runtime/ir/shader/module.h"
#include "runtime/ir/shared_checks.h"

namespace vorla::ir {
namespace {

constexpr std::uint64_t kSession = 3;
constexpr std::uint64_t kEpoch = 2;

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  template <typename T>
  void fill(T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::size_t take = size_ < sizeof(T) ? size_ : sizeof(T);
    std::memcpy(static_cast<void*>(&value), data_, take);
    data_ += take;
    size_ -= take;
  }
  template <typename T>
  T get() {
    T value{};
    fill(value);
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// Backing store for every out-of-line span of one input.
struct Scratch {
  static constexpr std::size_t kBytes = 1 << 16;
  alignas(8) std::array<std::uint8_t, kBytes> bytes{};
  std::vector<ClearRect> rects;
  std::vector<ResourceAccess> accesses;
  std::vector<InputElement> elements;
  std::vector<std::uint32_t> vertex_tokens;
  std::vector<std::uint32_t> fragment_tokens;
  std::vector<ImageSubresourceUpload> uploads;

  void bytes_span(const std::uint8_t*& data, std::uint32_t& count) {
    count %= kBytes + 1;
    data = count != 0 || (bytes[0] & 1) != 0 ? bytes.data() : nullptr;
  }
  template <typename T>
  void array_span(ByteReader& reader, const T*& data, std::uint32_t& count, std::vector<T>& into) {
    count %= 65;
    into.resize(count);
    for (T& element : into) reader.fill(element);
    data = into.data();
  }
};

void sanitise(Draw& draw, ByteReader& reader, Scratch& scratch) {
  for (VertexStream& stream : draw.geometry.streams)
    scratch.bytes_span(stream.captured_data, stream.captured_bytes);
  scratch.bytes_span(draw.geometry.captured_index_data, draw.geometry.captured_index_bytes);
  for (ParameterBlock& block : draw.parameters) scratch.bytes_span(block.payload, block.payload_bytes);
  scratch.bytes_span(draw.pixel_parameters.payload, draw.pixel_parameters.payload_bytes);
  scratch.array_span(reader, draw.accesses, draw.access_count, scratch.accesses);
}
void sanitise(Clear& clear, ByteReader& reader, Scratch& scratch) {
  scratch.array_span(reader, clear.rects, clear.rect_count, scratch.rects);
}
void sanitise(Transfer& transfer, ByteReader&, Scratch& scratch) {
  scratch.bytes_span(transfer.upload_data, transfer.upload_bytes);
}
void sanitise(CreateBuffer& create, ByteReader&, Scratch& scratch) {
  scratch.bytes_span(create.initial_data, create.initial_bytes);
}
void sanitise(CreateInputLayout& create, ByteReader& reader, Scratch& scratch) {
  scratch.array_span(reader, create.elements, create.element_count, scratch.elements);
}
void sanitise(UploadBuffer& upload, ByteReader&, Scratch& scratch) {
  scratch.bytes_span(upload.data, upload.byte_count);
}
void sanitise(UploadImage& upload, ByteReader& reader, Scratch& scratch) {
  scratch.array_span(reader, upload.subresources, upload.subresource_count, scratch.uploads);
  for (ImageSubresourceUpload& subresource : scratch.uploads)
    scratch.bytes_span(subresource.data, subresource.byte_count);
}
template <typename Record>
void sanitise(Record&, ByteReader&, Scratch&) {}

template <typename Record>
Operation read_plain(ByteReader& reader, Scratch& scratch) {
  Record record{};
  reader.fill(record);
  sanitise(record, reader, scratch);
  return Operation{record};
}

ShaderSource read_source(ByteReader& reader, std::vector<std::uint32_t>& tokens) {
  ShaderSource source;
  source.dialect = reader.get<std::uint32_t>();
  tokens.resize(reader.get<std::uint8_t>() % 33);
  for (std::uint32_t& token : tokens) reader.fill(token);
  source.tokens = tokens.empty() && (source.dialect & 1) == 0 ? nullptr : tokens.data();
  source.token_count = static_cast<std::uint32_t>(tokens.size());
  return source;
}

std::shared_ptr<const shader::Module> read_module(ByteReader& reader) {
  const std::uint8_t present = reader.get<std::uint8_t>();
  if ((present & 1) == 0) return nullptr;
  auto module = std::make_shared<shader::Module>();
  module->stage = present >> 7;
  module->uniform_rows = reader.get<std::uint16_t>();
  module->owned_bytes = reader.get<std::uint64_t>();
  return module;
}

Operation read_program(ByteReader& reader, Scratch& scratch) {
  CreateProgram create;
  reader.fill(create.header);
  reader.fill(create.resource);
  ProgramDescription& d = create.description;
  reader.fill(d.program_kind);
  d.vertex_source = read_source(reader, scratch.vertex_tokens);
  d.fragment_source = read_source(reader, scratch.fragment_tokens);
  reader.fill(d.input_layout);
  reader.fill(d.input_register_mask);
  reader.fill(d.authored_normal_register);
  reader.fill(d.authored_normal_base);
  reader.fill(d.projected_mask);
  reader.fill(d.projected_components);
  reader.fill(d.cube_sampler_mask);
  reader.fill(d.comparison_sampler_mask);
  reader.fill(d.receiver_output_policy);
  reader.fill(d.receiver_normal_declared);
  reader.fill(d.receiver_normal_register);
  reader.fill(d.sampler_mask);
  reader.fill(d.sampler_mask2);
  d.vertex_module = read_module(reader);
  d.fragment_module = read_module(reader);
  reader.fill(d.parameter_schema);
  return Operation{std::move(create)};
}

// An effect operation without a command, or with one of the effect payloads
// that are plain data.
Operation read_effect(ByteReader& reader) {
  Effect effect;
  reader.fill(effect.header);
  const auto share = [&effect](auto payload) {
    effect.command = std::make_shared<const EffectCommand>(EffectCommand{EffectPayload{payload}});
  };
  switch (reader.get<std::uint8_t>() % 4) {
    case 1: {
      ForwardBarrier barrier;
      reader.fill(barrier);
      share(barrier);
      break;
    }
    case 2: {
      ReleaseEffectContext release;
      reader.fill(release);
      share(release);
      break;
    }
    case 3: {
      SceneDepthBoundary boundary;
      reader.fill(boundary);
      share(boundary);
      break;
    }
    default:
      break;
  }
  return Operation{std::move(effect)};
}

template <std::size_t... Indices>
Operation read_operation(std::size_t index, ByteReader& reader, Scratch& scratch,
                         std::index_sequence<Indices...>) {
  using Reader = Operation (*)(ByteReader&, Scratch&);
  constexpr Reader readers[] = {[](ByteReader& r, Scratch& s) -> Operation {
    using Record = std::variant_alternative_t<Indices, Operation>;
    if constexpr (std::is_same_v<Record, CreateProgram>) return read_program(r, s);
    else if constexpr (std::is_same_v<Record, Effect>) return read_effect(r);
    else return read_plain<Record>(r, s);
  }...};
  return readers[index](reader, scratch);
}

ReplyResult read_result(ByteReader& reader) {
  switch (reader.get<std::uint8_t>() % 8) {
    case 1: {
      ResourceInfo info;
      reader.fill(info.resource);
      reader.fill(info.byte_extent);
      reader.fill(info.image);
      info.program.definitions.resize(reader.get<std::uint8_t>() % 16);
      reader.fill(info.program.input_locations);
      reader.fill(info.program.receiver_normal_interface);
      reader.fill(info.program.sampler_metadata);
      reader.fill(info.program.companion);
      reader.fill(info.program.direct_input);
      reader.fill(info.program.input_byte_extent);
      return info;
    }
    case 2: return reader.get<Capabilities>();
    case 3: return reader.get<RuntimeSnapshot>();
    case 4: return reader.get<MemoryValue>();
    case 5: {
      ReadbackOutput output;
      reader.fill(output.format);
      reader.fill(output.width);
      reader.fill(output.height);
      reader.fill(output.row_pitch);
      reader.fill(output.row_count);
      const std::uint16_t size = reader.get<std::uint16_t>();
      if ((size & 1) != 0) output.bytes = make_owned_byte_storage(std::vector<std::uint8_t>(size));
      return output;
    }
    case 6: return QueryResult{};
    case 7: return std::shared_ptr<const EffectReply>{};
    default: return std::monostate{};
  }
}

CommandHeader valid_header(std::uint64_t sequence) {
  CommandHeader header;
  header.abi_version = kIrAbiVersion;
  header.session = kSession;
  header.device_epoch = kEpoch;
  header.command_sequence = sequence;
  return header;
}

// Every verdict: a message exactly when refused, a code of the shared code
// space, and an index that names an element or none.
void check_verdict(const CommandVerdict& verdict) {
  if (verdict.accepted() != verdict.message.empty() || verdict.code > verdict_code::kLargest ||
      verdict.index < -1)
    __builtin_trap();
}

void exercise_shared_checks(ByteReader& reader, const CommandValidationContext& context) {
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
  const std::size_t alternative = data[0] % std::variant_size_v<Operation>;
  const std::uint8_t flags = data[1];
  ByteReader reader(data + 2, size - 2);
  auto scratch = std::make_unique<Scratch>();
  std::memcpy(scratch->bytes.data(), data, size < Scratch::kBytes ? size : Scratch::kBytes);

  Operation operation = read_operation(alternative, reader, *scratch,
                                       std::make_index_sequence<std::variant_size_v<Operation>>{});
  if ((flags & 1) != 0) operation_header(operation) = valid_header(1 + (flags >> 6));

  CommandValidationContext context;
  context.session = kSession;
  context.device_epoch = kEpoch;
  context.capture_byte_budget = (flags & 2) != 0 ? kDefaultCaptureByteBudget : reader.get<std::uint64_t>();
  context.asynchronous = (flags >> 2) & 1;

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
    const ByteBlock retained[] = {make_owned_byte_storage(
        std::vector<std::uint8_t>(scratch->bytes.begin(), scratch->bytes.begin() + 256))};
    OwnedCommand owned = make_owned_command(operation, (flags & 8) != 0 ? retained : std::span<const ByteBlock>{});
    // The owned copy must judge exactly as the original did.
    if (validate_command(owned.operation, context).code != verdict.code) __builtin_trap();
    OwnedCommand moved;
    move_owned_command(moved, owned);
  }

  Reply reply;
  reply.request = (flags & 16) != 0 ? operation_header(operation) : reader.get<CommandHeader>();
  reply.status = reader.get<std::uint8_t>() % ((flags & 32) != 0 ? 12 : 1);
  reply.error_code = reader.get<std::uint8_t>() % 20;
  reply.result = read_result(reader);
  const CommandVerdict answer = validate_reply(operation, reply, context);
  if (answer.accepted() != answer.message.empty()) __builtin_trap();
  Reply taken;
  move_reply(taken, reply);

  exercise_shared_checks(reader, context);
  return 0;
}
