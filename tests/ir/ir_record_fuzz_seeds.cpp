/*
 * Turns hand-built operations into the byte strings that InputReader decodes.
 * ir_record_fuzz_seeds() walks a table of builders and passes each result to encode_input(), which
 * writes the alternative and the flags and then lets the shared transcribe() functions drive an
 * InputWriter. The writer appends to one growing buffer, so its calls must come in the reader's
 * order. Single values go through ValueBytes, which copies named members at their host offsets. A
 * record goes out with its pointers erased, followed by the elements of its arrays. Vectors,
 * nested ones included, draw on one element budget that the writer counts down just as the reader
 * does.
 */
#include "tests/ir/ir_record_fuzz_seeds.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "runtime/ir/effect_command.h"
#include "runtime/ir/owned_command.h"
#include "tests/ir/effect_fixtures.h"
#include "tests/ir/ir_fixtures.h"
#include "tests/ir/ir_record_fuzz_input.h"
#include "tests/ir/transfer_fixtures.h"

namespace vorla::ir::fuzz {
namespace {

// The argument is tested after deduction from a const reference, which strips the const, so the
// plain std::array specialization is enough.
template <typename T>
inline constexpr bool kIsStdArray = false;
template <typename T, std::size_t N>
inline constexpr bool kIsStdArray<std::array<T, N>> = true;

// Copies the value bytes of one object into bytes that start zeroed, member
// by member, so that its padding stays zero: a seed then depends on the
// record's values alone. A class needs a layout() naming its members below.
class ValueBytes {
 public:
  // Both pointers mark the start of the same outermost object, once as it lies in memory and once
  // in the output. Nested members are measured from here too, not from their immediate parent.
  ValueBytes(const void* object, std::uint8_t* out) : object_(static_cast<const std::uint8_t*>(object)), out_(out) {}

  // The order of the arguments has no effect on the result, since each member lands at the offset
  // of its own address.
  template <typename... T>
  void members(const T&... values) {
    (member(values), ...);
  }
  template <typename T>
  void member(const T& value) {
    // Scalars include pointers, enums and bools. A pointer that reaches this branch is copied as
    // an address, which is why InputWriter::record() nulls span and array pointers first.
    if constexpr (std::is_scalar_v<T>) {
      const void* source = &value;
      // The distance from the object's start is the offset in the output: a 4-byte member 8 bytes
      // into the record fills output bytes 8 to 11, and a gap before or after it is not touched.
      std::memcpy(out_ + (static_cast<const std::uint8_t*>(source) - object_), source, sizeof(T));
    } else if constexpr (std::is_array_v<T> || kIsStdArray<T>) {
      // Elements are visited in place by reference. A copied element would have an address outside
      // the object and so a meaningless offset.
      for (const auto& element : value) member(element);
    } else if constexpr (requires { layout(*this, value); }) {
      // The overloads are declared after this class. They are still found because the call depends
      // on the type of value and ValueBytes brings this namespace into argument-dependent lookup.
      layout(*this, value);
    } else {
      // This has to be a run-time error: visiting an operation compiles this function for all its
      // alternatives, and some, such as Clear, have no layout below. A static assertion here would
      // stop the build even though no seed uses them.
      throw std::invalid_argument("a part of this record has no member layout for seeds");
    }
  }

 private:
  const std::uint8_t* object_;
  std::uint8_t* out_;
};

// In these lists a forgotten member raises no error: its bytes stay zero in the seed and the
// reader decodes zero. A member added to a record therefore has to be added to its list as well.
void layout(ValueBytes& v, const CommandHeader& h) {
  v.members(h.abi_version, h.session, h.device_epoch, h.command_sequence);
}
void layout(ValueBytes& v, const ResourceRef& r) { v.members(r.session, r.identity, r.generation, r.version, r.kind); }
void layout(ValueBytes& v, const ByteRange& r) { v.members(r.offset, r.size); }
void layout(ValueBytes& v, const ImageRegion& r) {
  v.members(r.mip, r.layer, r.x, r.y, r.width, r.height, r.row_bytes, r.row_pitch, r.row_count);
}
void layout(ValueBytes& v, const AttachmentTargets& t) {
  v.members(t.color, t.depth_stencil, t.color_mip, t.color_layer, t.depth_mip, t.depth_layer);
}
void layout(ValueBytes& v, const SampleBinding& s) {
  v.members(s.image, s.address_u, s.address_v, s.mag_filter, s.min_filter, s.mip_filter, s.border_color,
            s.max_mip_level, s.state_word, s.max_anisotropy, s.state_word2, s.state_word3, s.mip_lod_bias,
            s.state_flags, s.state_flag_byte, s.missing_image_fallback);
}
void layout(ValueBytes& v, const RasterState& r) {
  v.members(r.blend_enable, r.separate_alpha_blend, r.blend_flag, r.cull_mode, r.color_write_mask, r.src_blend,
            r.dest_blend, r.blend_op, r.src_blend_alpha, r.dest_blend_alpha, r.blend_op_alpha, r.blend_factor,
            r.depth_mode, r.depth_write, r.depth_func, r.stencil_enable, r.two_sided_stencil, r.stencil_fail,
            r.stencil_depth_fail, r.stencil_pass, r.stencil_func, r.back_stencil_fail, r.back_stencil_depth_fail,
            r.back_stencil_pass, r.back_stencil_func, r.scissor_enable, r.viewport_min_depth, r.viewport_max_depth,
            r.scissor, r.alpha_func, r.fog_active, r.fog_mode, r.fog_start, r.fog_end, r.fog_density,
            r.stencil_reference, r.stencil_read_mask, r.stencil_write_mask, r.alpha_reference,
            r.alpha_test_enable, r.texture_factor, r.fog_color, r.device_words);
}
void layout(ValueBytes& v, const FixedVertexLayout& f) {
  v.members(f.position_kind, f.has_normal, f.has_diffuse, f.has_specular, f.texcoord_count, f.texcoord_dimensions);
}
// captured_data is already null when a record gets here, while captured_bytes keeps its value, and
// that count is what the reader pairs with its own span bytes.
void layout(ValueBytes& v, const VertexStream& s) {
  v.members(s.buffer, s.captured_data, s.captured_bytes, s.storage_bytes, s.base_offset, s.stride,
            s.attribute_extent);
}
void layout(ValueBytes& v, const Geometry& g) {
  v.members(g.geometry_kind, g.topology, g.fixed_layout, g.streams, g.stream_mask, g.index_buffer,
            g.captured_index_data, g.captured_index_bytes, g.index_storage_bytes, g.index_offset, g.index_format,
            g.first_index, g.element_count, g.base_vertex, g.min_index, g.max_index, g.has_index_bounds,
            g.input_layout);
}
void layout(ValueBytes& v, const ProgramBinding& b) { v.members(b.program_kind, b.program); }
void layout(ValueBytes& v, const ParameterBlock& b) {
  v.members(b.schema, b.schema_version, b.payload, b.payload_bytes);
}
void layout(ValueBytes& v, const ResourceAccess& a) { v.members(a.resource, a.access_type, a.range); }
// accesses contributes only a null pointer here. The access_count beside it tells the reader how
// many ResourceAccess elements follow the draw.
void layout(ValueBytes& v, const Draw& d) {
  v.members(d.header, d.raster, d.geometry, d.vertex_program, d.pixel_program, d.linked_program, d.viewport,
            d.samples, d.sample_mask, d.targets, d.parameters, d.accesses, d.access_count, d.fallback_program,
            d.fallback_layout, d.fallback_family, d.fallback_policy, d.pixel_parameters);
}
void layout(ValueBytes& v, const Transfer& t) {
  v.members(t.header, t.transfer_kind, t.source, t.destination, t.source_range, t.destination_range,
            t.source_region, t.destination_region, t.filter, t.upload_bytes, t.upload_data, t.destination_next,
            t.fill_color);
}
void layout(ValueBytes& v, const Close& c) { v.members(c.header); }

// The effect types from here on either travel whole or are single fields of a larger payload.
// Types that hold vectors or owned commands, such as DepthBatch, have no layout because
// transcribe() splits them up before field() sees them.
void layout(ValueBytes& v, const EffectContextToken& t) { v.members(t.session, t.identity, t.epoch, t.kind); }
void layout(ValueBytes& v, const EffectCamera& c) {
  v.members(c.matrix, c.viewport, c.scales, c.offsets, c.depth_min, c.depth_max, c.epsilons, c.kind, c.view_count,
            c.reserved);
}
void layout(ValueBytes& v, const ValidatedCamera& c) { v.members(c.camera, c.origin, c.identity); }
void layout(ValueBytes& v, const EffectMetadata& m) {
  v.members(m.values, m.flags, m.scalar, m.first, m.second);
}
void layout(ValueBytes& v, const CohortKey& k) { v.members(k.words); }
void layout(ValueBytes& v, const EffectIndexRange& r) { v.members(r.first, r.count); }
void layout(ValueBytes& v, const WaterOptics& w) { v.members(w.first, w.second); }
void layout(ValueBytes& v, const ReceiverCommand& c) {
  v.members(c.action, c.context, c.color_target, c.depth_target, c.color_level, c.color_layer, c.depth_level,
            c.depth_layer, c.camera, c.mode, c.matrix, c.provenance_serial, c.provenance_key, c.expected_surface);
}
void layout(ValueBytes& v, const SceneDepthBoundary& b) {
  v.members(b.action, b.mode, b.frame, b.diagnostic_pixels, b.pixel_budget);
}
void layout(ValueBytes& v, const ForwardConsumer& c) { v.members(c.sun_maps, c.camera, c.matrix, c.value, c.values); }
void layout(ValueBytes& v, const ForwardBarrier& b) { v.members(b.reason); }
void layout(ValueBytes& v, const ForwardFlush& f) { v.members(f.forward_sun); }
void layout(ValueBytes& v, const ModelShadowPlan& p) {
  v.members(p.key, p.camera, p.first_matrix, p.second_matrix, p.triple, p.resolution, p.scale, p.value, p.option);
}
void layout(ValueBytes& v, const WorkerSunDepth& d) { v.members(d.metadata, d.frame); }
void layout(ValueBytes& v, const ReceiverDiagnostic& d) {
  v.members(d.source, d.readback, d.pixel_budget, d.action);
}
void layout(ValueBytes& v, const ReleaseEffectContext& r) { v.members(r.context); }

// Pointers of a record laid out: the reader re-points every one of them.
struct SpanEraser {
  // The count stays as it is, because the reader needs it to rebuild the span.
  void bytes(const std::uint8_t*& data, std::uint32_t&) { data = nullptr; }
  template <typename T>
  void array(const T*& data, std::uint32_t&) {
    // A host address left in place would differ from run to run, and the seed with it.
    data = nullptr;
  }
};

// The writing side of the transcriptions of ir_record_fuzz_input.h: it
// refuses what the reader would cut or read differently, so that every seed
// decodes to the record it was written from.
class InputWriter {
 public:
  // A field's bytes as the reader copies them, with its padding zero.
  template <typename T>
  void field(const T& value) {
    // The reader asserts the same before it copies raw bytes over the value, so a type holding a
    // vector or a shared pointer cannot slip through on either side.
    static_assert(std::is_trivially_copyable_v<T>);
    const std::size_t at = out_.size();
    // resize() fills the new bytes with zero, and that is what keeps the padding zero. It may also
    // move the buffer, so the output address is taken only afterwards.
    out_.resize(at + sizeof(T));
    ValueBytes bytes(&value, out_.data() + at);
    bytes.member(value);
  }
  // The fold over the comma runs from left to right. Here the order does matter, because each
  // field is appended behind the one before.
  template <typename... T>
  void fields(T&... values) {
    (field(values), ...);
  }

  // Nothing is written, as the count already went out with the record. The reader takes it modulo
  // 65537, so 65536 comes back unchanged but 65537 would come back as 0.
  void bytes(const std::uint8_t*&, std::uint32_t& count) {
    if (count > kSpanBytes) throw std::length_error("byte span past the input's span bytes");
  }
  template <typename T>
  void array(const T*& data, std::uint32_t& count) {
    // The reader takes the count modulo 65: 64 survives, 65 would decode as an empty array and 66
    // as a single element.
    if (count > kMostArrayElements) throw std::length_error("record array past its element limit");
    for (std::uint32_t i = 0; i < count; ++i) {
      // record() wants a mutable reference and the array is const, so each element is copied.
      // Going through record() also erases and checks the spans of the element itself.
      T element = data[i];
      record(element);
    }
  }
  template <typename Record>
  void record(Record& record) {
    // Only the copy loses its pointers. The original keeps them, since the last step reads the
    // array elements through them.
    Record laid_out = record;
    SpanEraser eraser;
    visit_spans(laid_out, eraser);
    field(laid_out);
    // This must follow the fixed bytes: the reader first copies the whole record, learns its
    // counts from it, and only then reads the elements.
    visit_spans(record, *this);
  }

  template <typename T>
  void elements(std::vector<T>& values) {
    const std::size_t count = values.size();
    // The reader would silently shorten a list past the budget. The count is taken off before the
    // elements are written, so a list of 4 batches leaves 4092 elements for the lists inside them
    // and whatever comes later.
    if (count > elements_left_) throw std::length_error("vectors past the input's element limit");
    elements_left_ -= count;
    // A count of 254 takes one byte. A count of 255 already needs the long form, the byte 0xFF and
    // then 255 in 16 bits, because the reader takes 0xFF as the marker. The budget of 4096 keeps
    // the count within 16 bits.
    if (count < kLongLength) {
      field(static_cast<std::uint8_t>(count));
    } else {
      field(kLongLength);
      field(static_cast<std::uint16_t>(count));
    }
    for (T& value : values) transcribe(*this, value);
  }

  void tokens(ShaderSource& source) {
    // The reader takes the count byte modulo 33, so 33 tokens would decode as none. The limit also
    // makes the narrowing to one byte lossless.
    if (source.token_count > kMostShaderTokens) throw std::length_error("shader source past its token limit");
    field(source.dialect);
    field(static_cast<std::uint8_t>(source.token_count));
    for (std::uint32_t i = 0; i < source.token_count; ++i) field(source.tokens[i]);
  }

  void module(std::shared_ptr<const shader::Module>& module) {
    if (!module) {
      field(std::uint8_t{0});
      return;
    }
    // The stage travels in bit 7 above the presence bit: stage 1 gives 0x81, which the reader
    // shifts right by 7 to get 1 again. A larger stage would lose its upper bits in the cast.
    if (module->stage > 1) throw std::invalid_argument("module stage past the input's one bit");
    field(static_cast<std::uint8_t>(1 | module->stage << 7));
    // The reader fills a default module with the stage and these two fields, so nothing else in a
    // module reaches the decoded record.
    field(module->uniform_rows);
    field(module->owned_bytes);
  }

  void owned(OwnedCommand& owned) {
    // Storage decides, not the operation: a command without it is written as nothing, even if its
    // operation holds a draw, and decodes as a default OwnedCommand.
    if (!owned.storage) {
      field(kOwnedNothing);
    } else if (const Draw* draw = std::get_if<Draw>(&owned.operation)) {
      field(kOwnedDraw);
      Draw copy = *draw;
      record(copy);
    } else if (const Close* close = std::get_if<Close>(&owned.operation)) {
      field(kOwnedClose);
      // A close has no spans, so it goes out as a bare field, just as the reader takes it.
      field(*close);
    } else {
      throw std::invalid_argument("an effect's owned command is a draw or a close");
    }
  }

  void effect_command(std::shared_ptr<const EffectCommand>& command) {
    if (!command) {
      // This value is one past the last payload alternative. The reader's modulo is one larger
      // still, so it stays distinct from the real alternatives.
      field(kNoEffectCommand);
      return;
    }
    // Checked before the visit below, because std::visit throws std::bad_variant_access on a
    // variant without a value.
    if (command->index() == kEffectValueless) throw std::invalid_argument("effect command holds no payload");
    // The shared command is const, while transcribe() takes mutable references for the reader's
    // sake.
    EffectCommand copy = *command;
    field(copy.index());
    std::visit([this](auto& payload) { transcribe(*this, payload); }, copy.payload);
  }

  // Moves the buffer out, so this is the last call on a writer.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  std::size_t elements_left_ = kMostVectorElements;
};

using namespace fixtures;

template <typename Record>
Operation op(Record record) {
  return operation_of(std::move(record));
}

Operation effect_of(EffectCommand command) {
  Effect effect;
  effect.command = std::make_shared<const EffectCommand>(std::move(command));
  return op(std::move(effect));
}

template <typename Payload>
Operation effect_of(Payload payload) {
  // For an EffectCommand argument the overload above wins, as a non-template does on an equal
  // match, so this does not call itself.
  return effect_of(effect_command(std::move(payload)));
}

// The bytes an operation's spans point at are never written into a seed;
// these only give its spans an address.
const std::uint8_t kSpanSource[3 * kVertex] = {};

// Sampling every slot, two of them from images, with parameter payloads,
// both targets and an access of each resource kind.
Operation draw_with_every_binding() {
  // Static because the draw keeps only a pointer to the array, and encode_input() reads through it
  // after this function has returned.
  static const ResourceAccess accesses[] = {
      access(0, ref(ResourceKind::Buffer, 70), {0, 64}), access(2, ref(ResourceKind::Image, 71)),
      access(6, ref(ResourceKind::Buffer, 72)), access(7, ref(ResourceKind::Image, 73))};
  // The mask has its low 20 bits set, for slots 0 to 19, so the two images below go to the first
  // and the last slot.
  Draw draw = sampling(0xFFFFF);
  draw.samples[0].image = ref(ResourceKind::Image, 60);
  draw.samples[19].image = ref(ResourceKind::Image, 61);
  draw.samples[19].missing_image_fallback = 2;
  draw.parameters[0] = {7, 1, kSpanSource, 16};
  draw.parameters[4] = {2, 1, kSpanSource, 64};
  draw.pixel_parameters = {3, 1, kSpanSource, 16};
  draw.targets.color = ref(ResourceKind::Image, 62);
  draw.targets.depth_stencil = ref(ResourceKind::Image, 63);
  draw.accesses = accesses;
  draw.access_count = std::size(accesses);
  return op(draw);
}

// An indexed triangle whose indices and vertices came with the command.
Operation draw_of_captured_bytes() {
  Draw draw = valid_draw();
  draw.geometry = indexed_triangle();
  draw.geometry.captured_index_data = kSpanSource;
  draw.geometry.captured_index_bytes = 6;
  // With its buffer reference and storage size cleared, this stream has the captured span as its
  // one source of vertices.
  VertexStream& stream = draw.geometry.streams[0];
  stream.buffer = ResourceRef{};
  stream.storage_bytes = 0;
  stream.captured_data = kSpanSource;
  stream.captured_bytes = sizeof kSpanSource;
  return op(draw);
}

Operation legacy_draw() {
  Draw draw = modern_draw();
  draw.geometry = legacy_two_streams();
  draw.vertex_program.program_kind = 1;
  draw.vertex_program.program = ref(ResourceKind::Program, 53);
  return op(draw);
}

Operation draw_of(Geometry geometry) {
  Draw draw = valid_draw();
  draw.geometry = geometry;
  return op(draw);
}

Operation forward_consumer() {
  ForwardConsumer consumer;
  consumer.sun_maps = token(kEffectContextSunMaps);
  consumer.camera = camera();
  consumer.matrix = identity_matrix();
  consumer.value = 1;
  return effect_of(consumer);
}

Operation model_cohort_with_draw() {
  ModelCohort cohort;
  cohort.key = key();
  // The draw must be owned with storage, or the writer would encode it as nothing beside a
  // carries_draw of 1.
  cohort.draw = owned_draw(fallback_draw());
  cohort.carries_draw = 1;
  return effect_of(std::move(cohort));
}

Operation depth_diagnostic_with_every_list() {
  DepthDiagnostic built = diagnostic();
  // Added to the batches diagnostic() already has, so that the seed also carries the lists nested
  // in a batch.
  built.batches.push_back(batch_with_every_list());
  built.plane_capture = 1;
  built.corrections = 1;
  return effect_of(std::move(built));
}

Operation scene_depth_inspection() {
  SceneDepthBoundary boundary;
  boundary.action = kSceneDepthInspect;
  boundary.diagnostic_pixels = 1;
  return effect_of(boundary);
}

Operation retained_receiver_diagnostic() {
  ReceiverDiagnostic built;
  built.source = token(kEffectContextReceiverDiagnostic);
  built.action = kReceiverDiagnosticRetained;
  return effect_of(built);
}

// A blit that names the version it produces, sent without waiting.
Operation blit_with_successor() {
  Transfer transfer = blit();
  transfer.destination_next = ref(ResourceKind::Image, 81, 2);
  return op(transfer);
}

struct SeedCase {
  const char* name;
  Operation (*build)();
  // encode_input() writes nothing after the record. Without this flag the reader would look for a
  // capture budget there and get 0.
  std::uint8_t flags = kFlagDefaultBudget;
};

// None of these sets kFlagValidHeader, so each operation is judged with the header its builder
// gave it. A new case needs a layout() for the plain types it writes, or building the seeds
// throws.
const SeedCase kSeeds[] = {
    {"draw_canonical_point", [] { return op(valid_draw()); }},
    {"draw_indexed_below_base_vertex", [] { return draw_of(indexed_triangle_at(-1, 1, 3)); }},
    {"draw_fixed_layout", [] { return draw_of(fixed_layout(48, 48)); }},
    {"draw_legacy_two_streams", legacy_draw},
    {"draw_modern_with_fallback", [] { return op(fallback_draw()); }},
    {"draw_every_binding", draw_with_every_binding},
    {"draw_captured_bytes", draw_of_captured_bytes, kFlagDefaultBudget | kFlagRetainedBlock},
    {"transfer_buffer_upload", [] { return op(buffer_upload()); }},
    {"transfer_buffer_copy", [] { return op(buffer_copy()); }},
    {"transfer_image_upload", [] { return op(image_upload()); }},
    {"transfer_blit", [] { return op(blit()); }},
    {"transfer_blit_asynchronous", blit_with_successor, kFlagDefaultBudget | kFlagAsynchronous},
    {"transfer_image_to_buffer", [] { return op(image_to_buffer()); }},
    {"transfer_fill", [] { return op(fill()); }},
    {"effect_receiver_begin", [] { return effect_of(receiver_begin()); }},
    {"effect_scene_depth_diagnostic_pixels", scene_depth_inspection},
    {"effect_sun_map_plan", [] { return effect_of(sun_plan()); }},
    {"effect_sun_consumer", [] { return effect_of(sun_consumer()); }},
    {"effect_sun_consumer_with_maps", [] { return effect_of(sun_consumer_with_maps()); }},
    {"effect_forward_consumer", forward_consumer},
    {"effect_forward_cohort", [] { return effect_of(forward_cohort()); }},
    {"effect_forward_barrier", [] { return effect_of(ForwardBarrier{8}); }},
    {"effect_forward_flush", [] { return effect_of(ForwardFlush{token(kEffectContextForwardSun)}); }},
    {"effect_model_cohort_with_draw", model_cohort_with_draw},
    {"effect_model_shadow_plan", [] { return effect_of(model_plan()); }},
    {"effect_worker_sun_depth", [] { return effect_of(WorkerSunDepth{metadata(), 4}); }},
    {"effect_program_draw", [] { return effect_of(ProgramEffectDraw{owned_draw(), metadata()}); }},
    {"effect_depth_diagnostic_every_list", depth_diagnostic_with_every_list},
    {"effect_receiver_diagnostic", retained_receiver_diagnostic},
    {"effect_release_context", [] { return effect_of(ReleaseEffectContext{token(kEffectContextSunMaps)}); }},
};

}  // namespace

std::vector<std::uint8_t> encode_input(const Operation& operation, std::uint8_t flags) {
  InputWriter writer;
  // The reader takes this byte modulo the number of alternatives, which leaves a valid index as it
  // is.
  writer.field(static_cast<std::uint8_t>(operation.index()));
  writer.field(flags);
  // The copy is shallow: its spans and arrays still point at the caller's memory, which has to
  // stay alive during the call.
  Operation copy = operation;
  std::visit([&writer](auto& record) { transcribe(writer, record); }, copy);
  return writer.take();
}

std::vector<RecordSeed> ir_record_fuzz_seeds() {
  std::vector<RecordSeed> seeds;
  // An exception from one case leaves the function, so a single record that cannot be encoded
  // yields no seeds at all.
  for (const SeedCase& seed : kSeeds) seeds.push_back({seed.name, encode_input(seed.build(), seed.flags)});
  return seeds;
}

}  // namespace vorla::ir::fuzz
