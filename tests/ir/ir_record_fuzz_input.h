#pragma once
// The input of the IR record fuzz target, shared with the writer of its
// seeds. An input is
//   byte 0    the operation's alternative, modulo the number of alternatives
//   byte 1    flags (kFlag... below)
//   record    the operation's record, as transcribe() below lays it out
//   the rest  what the target reads after the operation: the validation
//             context, the command cursor, a reply and shared sub-records
// Any bytes decode: a field past the end reads as zero, and counts are cut to
// their limits. A plain record is its own bytes, as the host lays it out,
// followed by the elements of its arrays; a program and an effect go field by
// field, since they hold shared parts and vectors. The writer leaves padding
// zero and pointers null, so that a seed depends on its record's values alone. Byte spans carry no bytes of their own: they
// point into a copy of the input, their counts cut to it, because the checks
// trust a producer's pairing of pointer and count and probe everything else.
//
// The transcriptions are written once for both directions: Io is the
// InputReader below, which builds records from bytes, or the seed writer,
// which lays records out as bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/ir/byte_block.h"
#include "runtime/ir/command_verdict.h"
#include "runtime/ir/effect_command.h"
#include "runtime/ir/operation.h"
#include "runtime/ir/owned_command.h"
#include "runtime/ir/shader/module.h"
#include "tests/ir/ir_fixtures.h"

namespace vorla::ir::fuzz {

inline constexpr std::uint8_t kFlagValidHeader = 1;    // a valid header replaces the record's, sequence 1 + flags >> 6
inline constexpr std::uint8_t kFlagDefaultBudget = 2;  // else the capture budget is read after the record
inline constexpr std::uint8_t kFlagAsynchronous = 4;
inline constexpr std::uint8_t kFlagRetainedBlock = 8;   // an accepted command is owned holding the span bytes
inline constexpr std::uint8_t kFlagReplyToRequest = 16;  // the reply answers the operation's own header
inline constexpr std::uint8_t kFlagAnyStatus = 32;       // else the reply's status is 0

// Byte spans point into this many leading bytes of the input (zeros past its end).
inline constexpr std::size_t kSpanBytes = std::size_t{1} << 16;
inline constexpr std::uint32_t kMostArrayElements = 64;  // a record's array: its count modulo one more
inline constexpr std::uint32_t kMostShaderTokens = 32;
// All the vectors of one input together: enough for one list past each of
// the effect batch limits, few enough that a short input stays cheap.
inline constexpr std::size_t kMostVectorElements = 4096;
// A vector's length is one byte, or this byte and then 16 bits.
inline constexpr std::uint8_t kLongLength = 0xFF;

// What an owned command of an effect holds.
inline constexpr std::uint8_t kOwnedNothing = 0;  // no storage
inline constexpr std::uint8_t kOwnedDraw = 1;
inline constexpr std::uint8_t kOwnedClose = 2;  // an owned command that is not a draw
inline constexpr std::uint8_t kOwnedForms = 3;

// The effect command's form: a payload alternative, or this for none.
inline constexpr std::uint8_t kNoEffectCommand = std::variant_size_v<EffectPayload>;

// --- The byte spans and arrays of the records: Spans::bytes re-points or
// checks a byte span, Spans::array carries a record's array.

template <typename Spans>
void visit_spans(Draw& draw, Spans& spans) {
  for (VertexStream& stream : draw.geometry.streams) spans.bytes(stream.captured_data, stream.captured_bytes);
  spans.bytes(draw.geometry.captured_index_data, draw.geometry.captured_index_bytes);
  for (ParameterBlock& block : draw.parameters) spans.bytes(block.payload, block.payload_bytes);
  spans.bytes(draw.pixel_parameters.payload, draw.pixel_parameters.payload_bytes);
  spans.array(draw.accesses, draw.access_count);
}
template <typename Spans>
void visit_spans(Clear& clear, Spans& spans) {
  spans.array(clear.rects, clear.rect_count);
}
template <typename Spans>
void visit_spans(Transfer& transfer, Spans& spans) {
  spans.bytes(transfer.upload_data, transfer.upload_bytes);
}
template <typename Spans>
void visit_spans(CreateBuffer& create, Spans& spans) {
  spans.bytes(create.initial_data, create.initial_bytes);
}
template <typename Spans>
void visit_spans(CreateInputLayout& create, Spans& spans) {
  spans.array(create.elements, create.element_count);
}
template <typename Spans>
void visit_spans(UploadBuffer& upload, Spans& spans) {
  spans.bytes(upload.data, upload.byte_count);
}
template <typename Spans>
void visit_spans(UploadImage& upload, Spans& spans) {
  spans.array(upload.subresources, upload.subresource_count);
}
template <typename Spans>
void visit_spans(ImageSubresourceUpload& subresource, Spans& spans) {
  spans.bytes(subresource.data, subresource.byte_count);
}
template <typename Record, typename Spans>
void visit_spans(Record&, Spans&) {}

// --- The records and payloads that are not plain bytes, field by field.

template <typename Io>
void transcribe(Io& io, DepthBatch& batch) {
  io.fields(batch.vertex_buffer, batch.index_buffer, batch.second_vertex_buffer, batch.offsets, batch.value,
            batch.vertex_stride, batch.stride_value, batch.position_offset, batch.position_value, batch.index_count,
            batch.count_value, batch.second_stride, batch.second_value, batch.primitive_kind, batch.mode,
            batch.index_size);
  io.elements(batch.index_ranges);
  io.elements(batch.instances);
  io.elements(batch.clips);
  io.elements(batch.bends);
  io.fields(batch.alpha_texture, batch.alpha_sampler, batch.alpha_value, batch.alpha_scalar, batch.comparison,
            batch.flag);
  io.elements(batch.alpha_scales);
  io.field(batch.alpha_reference);
}

template <typename Io>
void transcribe(Io& io, SunCascade& cascade) {
  io.elements(cascade.batches);
  io.fields(cascade.matrix, cascade.resolution, cascade.depth_range, cascade.second_range);
}

template <typename Io>
void transcribe(Io& io, SunMapPlan& plan) {
  io.elements(plan.cascades);
  io.fields(plan.frame, plan.values, plan.mode, plan.shared_budget);
}

template <typename Io>
void transcribe(Io& io, SunConsumer& consumer) {
  io.fields(consumer.mode, consumer.sun_maps, consumer.receiver, consumer.model_shadow, consumer.camera,
            consumer.view, consumer.second_matrix);
  io.elements(consumer.batches);
  io.fields(consumer.frame, consumer.values, consumer.water, consumer.has_water, consumer.second_camera,
            consumer.has_second_camera, consumer.options, consumer.readback);
}

template <typename Io>
void transcribe(Io& io, ForwardCohort& cohort) {
  io.field(cohort.key);
  io.owned(cohort.draw);
  io.fields(cohort.forward_sun, cohort.check, cohort.proof, cohort.proof_waived);
}

template <typename Io>
void transcribe(Io& io, ModelCohort& cohort) {
  io.field(cohort.key);
  io.owned(cohort.draw);
  io.fields(cohort.carries_draw, cohort.reset);
}

template <typename Io>
void transcribe(Io& io, ProgramEffectDraw& draw) {
  io.owned(draw.draw);
  io.field(draw.metadata);
}

template <typename Io>
void transcribe(Io& io, DepthDiagnostic& diagnostic) {
  io.elements(diagnostic.batches);
  io.fields(diagnostic.matrix, diagnostic.width, diagnostic.height, diagnostic.plane_capture,
            diagnostic.corrections);
}

template <typename Io>
void transcribe(Io& io, CreateProgram& create) {
  io.fields(create.header, create.resource);
  ProgramDescription& d = create.description;
  io.field(d.program_kind);
  io.tokens(d.vertex_source);
  io.tokens(d.fragment_source);
  io.fields(d.input_layout, d.input_register_mask, d.authored_normal_register, d.authored_normal_base,
            d.projected_mask, d.projected_components, d.cube_sampler_mask, d.comparison_sampler_mask,
            d.receiver_output_policy, d.receiver_normal_declared, d.receiver_normal_register, d.sampler_mask,
            d.sampler_mask2);
  io.module(d.vertex_module);
  io.module(d.fragment_module);
  io.field(d.parameter_schema);
}

template <typename Io>
void transcribe(Io& io, Effect& effect) {
  io.field(effect.header);
  io.effect_command(effect.command);
}

// Every other record and payload is plain data.
template <typename Io, typename Record>
void transcribe(Io& io, Record& record) {
  io.record(record);
}

// A variant holding a default value of its alternative `index`.
template <typename Variant>
Variant variant_holding(std::size_t index) {
  return [index]<std::size_t... Indices>(std::index_sequence<Indices...>) {
    using Make = Variant (*)();
    constexpr Make makers[] = {[] { return Variant{std::in_place_index<Indices>}; }...};
    return makers[index]();
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// --- Decoding.

class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
    std::vector<std::uint8_t> prefix(kSpanBytes);
    std::memcpy(prefix.data(), data, size < kSpanBytes ? size : kSpanBytes);
    span_bytes_ = make_owned_byte_storage(std::move(prefix));
  }

  // The bytes every byte span points into.
  const ByteBlock& span_bytes() const { return span_bytes_; }

  template <typename T>
  void field(T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::size_t take = size_ < sizeof(T) ? size_ : sizeof(T);
    std::memcpy(static_cast<void*>(&value), data_, take);
    data_ += take;
    size_ -= take;
  }
  template <typename T>
  T get() {
    T value{};
    field(value);
    return value;
  }
  template <typename... T>
  void fields(T&... values) {
    (field(values), ...);
  }

  void bytes(const std::uint8_t*& data, std::uint32_t& count) {
    count %= kSpanBytes + 1;
    data = count != 0 || ((*span_bytes_)[0] & 1) != 0 ? span_bytes_->data() : nullptr;
  }
  template <typename T>
  void array(const T*& data, std::uint32_t& count) {
    count %= kMostArrayElements + 1;
    T* elements = keep<T>(count);
    for (std::uint32_t i = 0; i < count; ++i) record(elements[i]);
    data = elements;
  }
  template <typename Record>
  void record(Record& record) {
    field(record);
    visit_spans(record, *this);
  }

  template <typename T>
  void elements(std::vector<T>& values) {
    std::size_t count = get<std::uint8_t>();
    if (count == kLongLength) count = get<std::uint16_t>();
    if (count > elements_left_) count = elements_left_;
    elements_left_ -= count;
    values.resize(count);
    for (T& value : values) transcribe(*this, value);
  }

  void tokens(ShaderSource& source) {
    field(source.dialect);
    source.token_count = get<std::uint8_t>() % (kMostShaderTokens + 1);
    std::uint32_t* tokens = keep<std::uint32_t>(source.token_count);
    for (std::uint32_t i = 0; i < source.token_count; ++i) field(tokens[i]);
    source.tokens = source.token_count != 0 ? tokens : nullptr;
  }

  // Bit 0: present; bit 7: the stage.
  void module(std::shared_ptr<const shader::Module>& module) {
    const std::uint8_t present = get<std::uint8_t>();
    if ((present & 1) == 0) {
      module = nullptr;
      return;
    }
    auto built = std::make_shared<shader::Module>();
    built->stage = present >> 7;
    field(built->uniform_rows);
    field(built->owned_bytes);
    module = std::move(built);
  }

  void owned(OwnedCommand& owned) {
    switch (get<std::uint8_t>() % kOwnedForms) {
      case kOwnedDraw: {
        Draw draw;
        record(draw);
        owned = make_owned_command(Operation{draw}, {});
        break;
      }
      case kOwnedClose: {
        Close close;
        field(close);
        owned = make_owned_command(Operation{close}, {});
        break;
      }
      default:
        owned = OwnedCommand{};
        break;
    }
  }

  void effect_command(std::shared_ptr<const EffectCommand>& command) {
    const std::size_t form = get<std::uint8_t>() % (kNoEffectCommand + 1);
    if (form == kNoEffectCommand) {
      command = nullptr;
      return;
    }
    EffectCommand built{variant_holding<EffectPayload>(form)};
    std::visit([this](auto& payload) { transcribe(*this, payload); }, built.payload);
    command = std::make_shared<const EffectCommand>(std::move(built));
  }

  Operation operation(std::size_t alternative) {
    Operation operation = variant_holding<Operation>(alternative % std::variant_size_v<Operation>);
    std::visit([this](auto& record) { transcribe(*this, record); }, operation);
    return operation;
  }

 private:
  // Storage for what the records read point to; it lives as long as the
  // reader.
  template <typename T>
  T* keep(std::size_t count) {
    auto storage = std::make_shared<std::vector<T>>(count);
    T* data = storage->data();
    kept_.push_back(std::move(storage));
    return data;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  ByteBlock span_bytes_;
  std::vector<std::shared_ptr<void>> kept_;
  std::size_t elements_left_ = kMostVectorElements;
};

// What the target judges, read from the start of an input: the operation
// and the context of the IR tests' session and epoch that it is judged in.
struct JudgedInput {
  std::uint8_t flags = 0;
  Operation operation;
  CommandValidationContext context;
};

inline JudgedInput read_judged_input(InputReader& reader) {
  JudgedInput input;
  const std::uint8_t alternative = reader.get<std::uint8_t>();
  input.flags = reader.get<std::uint8_t>();
  input.operation = reader.operation(alternative);
  if ((input.flags & kFlagValidHeader) != 0)
    operation_header(input.operation) = fixtures::header(1 + (input.flags >> 6));
  input.context = fixtures::context((input.flags & kFlagAsynchronous) != 0 ? 1 : 0);
  if ((input.flags & kFlagDefaultBudget) == 0) input.context.capture_byte_budget = reader.get<std::uint64_t>();
  return input;
}

}  // namespace vorla::ir::fuzz
