// Draw operations on the renderer: resolution of the draw's resources, the
// byte-range checks over the bytes the operation owns, and the five geometry
// families. Every range is computed in 64 bits before anything is read.

#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/vk/block_copy.h"
#include "runtime/vk/execution/native_executor.h"
#include "runtime/vk/program_records.h"
#include "runtime/vk/receiver_uniforms.h"
#include "runtime/vk/shader23_resources.h"

namespace vorla::execution {

namespace {

// The families differ in where geometry may come from. The two canonical ones need vertices owned
// by the operation, as triangle lists; direct legacy needs resident buffers; raw fixed and modern
// accept either.
constexpr std::uint8_t kCanonicalFixed = 0;
constexpr std::uint8_t kRawFixed = 1;
constexpr std::uint8_t kCanonicalLegacy = 2;
constexpr std::uint8_t kDirectLegacy = 3;
constexpr std::uint8_t kModern = 4;
constexpr std::uint8_t kTriangleList = 3;  // semantic primitive kind

// Kept in 64 bits so that comparisons with it also run in 64 bits and sums can be tested before
// they are narrowed.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kCacheLineBytes = 64;

// Only a hint: a prefetch does not fault, and a size of 0 does nothing. A line missed at the end
// of an unaligned range costs time, not correctness.
void prefetch_lines(const void* bytes, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t offset = 0; offset < size; offset += kCacheLineBytes) __builtin_prefetch(at + offset);
}

// The parameter blocks this executor reads, all of version 1.
struct BlockSchema {
  std::uint8_t schema;
  std::uint32_t bytes;
};
constexpr BlockSchema kFixedConstants{1, sizeof(vk::Constants)};
constexpr BlockSchema kLegacyVertexConstants{2, sizeof(vk::shader::VertexGlslUniforms)};
constexpr BlockSchema kPixelConstants{3, sizeof(vk::shader::PixelGlslUniforms)};
constexpr BlockSchema kShader23Constants{4, sizeof(vk::shader::ShaderUniforms23)};
constexpr BlockSchema kReceiverUniforms{kReceiverCameraSchema, sizeof(vk::receiver::ShaderReceiverUniforms)};
constexpr BlockSchema kReceiverNormalUniforms{7, sizeof(vk::receiver::ShaderReceiverNormalUniforms)};
// Payloads are read in place as these structs, so their layout is shared with whoever writes the
// packet. These checks stop the build when a struct changes size, because the writer and the
// schema would then have to change too.
static_assert(kFixedConstants.bytes == 2608 && kLegacyVertexConstants.bytes == 1584);
static_assert(kPixelConstants.bytes == 752 && kShader23Constants.bytes == 5104);
static_assert(kReceiverUniforms.bytes == 128 && kReceiverNormalUniforms.bytes == 64);

// Positions in the draw's parameter array. One position can hold different schemas: the vertex and
// pixel slots carry shader 2/3 constants for modern draws and legacy constants otherwise.
constexpr std::uint32_t kBlockFixed = 0;
constexpr std::uint32_t kBlockVertex = 1;
constexpr std::uint32_t kBlockPixel = 2;
constexpr std::uint32_t kBlockReceiver = 3;
constexpr std::uint32_t kBlockReceiverNormal = 4;

// The payload size decides whether a block is present, so a block with bytes but a wrong schema
// counts as present and fails later in check_block.
bool has_data(const ir::ParameterBlock& block) { return block.payload_bytes != 0; }

// The size must match exactly, not merely suffice, because the payload is then read or copied as
// one whole struct. This has to run before any cast or copy of the payload.
void check_block(const ir::ParameterBlock& block, BlockSchema expected, std::size_t size) {
  if (block.schema != expected.schema || block.schema_version != 1 || block.payload_bytes != expected.bytes ||
      block.payload == nullptr || size != expected.bytes) {
    throw std::runtime_error("Native draw parameter schema mismatch");
  }
}

// A block of exactly the expected schema as `Block`: read where the packet
// holds it, which outlives the draw, or copied into `copy` where the bytes
// are not aligned for it. No draw pays for a copy it does not need.
template <typename Block>
const Block& read_block(const ir::ParameterBlock& block, BlockSchema expected, vk::BlockCopy<Block>& copy) {
  check_block(block, expected, sizeof(Block));
  // With an alignment of 16, an address ending in 0 is used directly and one ending in 8 goes
  // through the copy. The reference returned may point into the caller's copy, so that object must
  // live as long as the result is used.
  if (reinterpret_cast<std::uintptr_t>(block.payload) % alignof(Block) == 0) {
    return *reinterpret_cast<const Block*>(block.payload);
  }
  return copy.make(block.payload);
}

// The block of `slot` when the draw carries one, or none.
template <typename Block>
const Block* optional_block(const NativeDraw& draw, std::uint32_t slot, BlockSchema expected,
                            vk::BlockCopy<Block>& copy) {
  // A missing block gives null, while a block that is present but malformed throws, so a producer
  // error is not mistaken for absence.
  if (!has_data(*draw.parameters[slot])) return nullptr;
  return &read_block(*draw.parameters[slot], expected, copy);
}

// The fixed-function block with the draw's viewport. The producer writes
// the same viewport into both, so the block is read in place unless they
// differ.
const vk::Constants& fixed_constants(const NativeDraw& draw, vk::BlockCopy<vk::Constants>& copy) {
  const vk::Constants& block = read_block(*draw.parameters[kBlockFixed], kFixedConstants, copy);
  // The comparison is by bytes, so 0.0 and -0.0 count as different; that merely causes a copy.
  if (std::memcmp(block.state.viewport, draw.viewport.data(), sizeof(block.state.viewport)) == 0) return block;
  // The packet itself is not written to. If an unaligned payload was already copied, that copy is
  // patched; otherwise one is made now from the block in place.
  vk::Constants& own = copy.made() ? copy.value() : copy.make(&block);
  std::memcpy(own.state.viewport, draw.viewport.data(), sizeof(own.state.viewport));
  return own;
}

// The pixel stage of every draw without a pixel program: an empty optional
// of the stage is zero-filled wherever one is declared.
const std::optional<vk::PrimitiveRenderer::PixelStage> kNoPixelStage;

// Format 0 and unknown formats both give 0, so callers must not divide by the result untested.
// Unknown formats are told apart in index_format_code, which throws.
std::uint64_t index_size(std::uint8_t format) { return format == 1 ? 2 : format == 2 ? 4 : 0; }

// An indexed draw whose indices lie in a resident buffer, not in its own bytes.
bool has_resident_index(const NativeDraw& draw) { return draw.index_format != 0 && draw.index.user_byte_count == 0; }

// Canonical vertices are read in place as records: 4-aligned, whole records.
template <typename Record>
std::span<const Record> canonical_records(std::span<const std::uint8_t> bytes) {
  // Checked before the cast to records. A remainder after the last whole record means that the
  // producer and this code disagree about the vertex layout.
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % 4 != 0 || bytes.size() % sizeof(Record) != 0) {
    throw std::runtime_error("Native canonical vertex alignment/extent mismatch");
  }
  return {reinterpret_cast<const Record*>(bytes.data()), bytes.size() / sizeof(Record)};
}

// Rounds up to a multiple of 4: 6 becomes 8, and 8 stays 8.
std::uint64_t round_up4(std::uint64_t bytes) { return (bytes + 3) & ~std::uint64_t{3}; }

// A draw the renderer refused is that draw's loss only: the renderer has
// said why, and the frame and every later draw go on. Failures of the
// stream's own records still end the session.
void note_refused_draw(const NativeDraw& draw) {
  log_message(LogLevel::Debug, "Vulkan draw refused; frame continues: family=%u count=%u",
              static_cast<unsigned>(draw.family), static_cast<unsigned>(draw.count));
}

// A fallback may stand in for a draw that does not qualify as a receiver
// only when it is the primary program's own base link, unchanged.
bool unchanged_base_program(const vk::PrimitiveRenderer::ShaderProgram23* primary,
                            const vk::PrimitiveRenderer::ShaderProgram23* fallback) {
  // A primary that needs the extra set is rejected outright, before the two programs are compared.
  // A missing program on either side also counts as no match.
  if (primary == nullptr || fallback == nullptr || primary->needs_extra_set()) return false;
  return vk::shader23_original_of(*primary, *fallback);
}

}  // namespace

// Translates the operation's index format for the renderer and is the place where an unknown value
// is refused.
std::uint32_t index_format_code(std::uint8_t format) {
  switch (format) {
    case 0:
      return 0;
    case 1:
      return vk::kShader23Index16;
    case 2:
      return vk::kShader23Index32;
    default:
      throw std::invalid_argument("Native draw has unknown index format");
  }
}

// Folds the byte offset into the index buffer into the first index, since the renderer gets one
// starting number. With 16-bit indices, offset 12 and first 3 give 12 / 2 + 3 = 9. An offset that
// is not a multiple of the index size has no such number and throws. Non-indexed draws keep their
// first vertex.
std::uint32_t geometry_first(const NativeDraw& draw) {
  const std::uint64_t size = index_size(draw.index_format);
  if (size == 0) return draw.first;
  if (draw.index.byte_offset % size != 0) throw std::runtime_error("Native resident index offset is unaligned");
  const std::uint64_t first = draw.index.byte_offset / size + draw.first;
  if (first > kMaxU32) throw std::runtime_error("Native geometry range exceeds uint32");
  return static_cast<std::uint32_t>(first);
}

// The operation carries 64 bits while the renderer takes 32, so values outside the signed range
// throw instead of being cut. Negative bases are legal here; direct legacy draws refuse them
// separately.
std::int32_t signed_base_vertex(std::int64_t base) {
  if (base < std::numeric_limits<std::int32_t>::min() || base > std::numeric_limits<std::int32_t>::max()) {
    throw std::runtime_error("Native geometry base exceeds int32");
  }
  return static_cast<std::int32_t>(base);
}

// Cuts the spans a draw really uses out of the bytes the operation owns, and enforces that
// geometry is either all owned or all resident. The index span already starts at the first index.
// The vertex span starts at the first vertex only if the caller asked for that and the draw has no
// indices.
UserBytes take_user_bytes(const NativeDraw& draw, bool skip_first_vertices) {
  UserBytes bytes;
  const NativeStream& stream = draw.streams[0];
  bytes.user_vertices = stream.user_byte_count != 0;
  if (bytes.user_vertices) {
    // An offset equal to the size is allowed and leaves an empty span; a larger one would make the
    // subtraction below wrap.
    if (stream.byte_offset > stream.user_byte_count) throw std::runtime_error("Native upload offset exceeds owned span");
    const auto offset = static_cast<std::size_t>(stream.byte_offset);
    bytes.vertices = {stream.user_bytes + offset, stream.user_byte_count - offset};
  }
  if (draw.index.user_byte_count != 0) {
    const std::uint64_t size = index_size(draw.index_format);
    // Each term is below 2^35 once the offset fits 32 bits: no wrap.
    if (draw.index.byte_offset > kMaxU32) throw std::runtime_error("Native upload offset exceeds owned span");
    const std::uint64_t start = draw.index.byte_offset + size * draw.first;
    if (start > draw.index.user_byte_count) throw std::runtime_error("Native upload offset exceeds owned span");
    // The length is compared with what remains after the start, as a sum could pass the end
    // unnoticed. For 16-bit indices, first 3 and count 6 take bytes 6 to 17. Owned index bytes
    // without a known index size are refused as well.
    const std::uint64_t length = size * draw.count;
    if (size == 0 || length > kMaxU32 || length > draw.index.user_byte_count - start) {
      throw std::runtime_error("Native index upload range mismatch");
    }
    bytes.indices = {draw.index.user_bytes + start, static_cast<std::size_t>(length)};
  }
  if (bytes.user_vertices) {
    // Masking off bit 0 leaves the streams other than stream 0; any of them next to owned vertices
    // is refused.
    if (has_resident_index(draw) || (draw.stream_mask & ~1u) != 0) {
      throw std::runtime_error("Native UP cannot mix resident indices or multiple streams");
    }
    // Indexed draws keep the full vertex span, because their indices count from its start. Without
    // indices, first 10 at a stride of 24 skips 240 bytes, and the caller must then draw from 0.
    if (skip_first_vertices && draw.index_format == 0) {
      const std::uint64_t skipped = std::uint64_t{draw.first} * stream.stride;
      if (skipped > kMaxU32 || skipped > bytes.vertices.size()) {
        throw std::runtime_error("Native upload offset exceeds owned span");
      }
      bytes.vertices = bytes.vertices.subspan(static_cast<std::size_t>(skipped));
    }
  } else if (!bytes.indices.empty()) {
    throw std::runtime_error("Native resident geometry cannot mix UP index bytes");
  }
  return bytes;
}

// Flattens the operation into the form the executor works with. Payloads, parameter blocks, user
// bytes and sampler slots are referred to, not copied, so the operation must outlive the result.
// Nothing is validated here; the range and schema checks belong to the functions that use each
// value.
NativeDraw read_native_draw(const ir::Draw& draw) {
  NativeDraw out;
  out.session_domain = draw.header.session;
  out.device_epoch = draw.header.device_epoch;

  const ir::RasterState& raster = draw.raster;
  vk::SemanticRenderState& render = out.render;
  render.alpha_blend_enable = raster.blend_enable;
  render.separate_alpha_blend_enable = raster.separate_alpha_blend;
  render.pre_transformed = raster.blend_flag;
  render.cull_mode = raster.cull_mode;
  render.color_write_mask = raster.color_write_mask;
  render.src_blend = raster.src_blend;
  render.dest_blend = raster.dest_blend;
  render.blend_op = raster.blend_op;
  render.alpha_src_blend = raster.src_blend_alpha;
  render.alpha_dest_blend = raster.dest_blend_alpha;
  render.alpha_blend_op = raster.blend_op_alpha;
  render.multisample_mask = raster.blend_factor;
  render.z_enable = raster.depth_mode;
  render.z_write_enable = raster.depth_write;
  render.z_func = raster.depth_func;
  render.stencil_enable = raster.stencil_enable;
  render.two_sided_stencil_enable = raster.two_sided_stencil;
  render.stencil_fail = raster.stencil_fail;
  render.stencil_z_fail = raster.stencil_depth_fail;
  render.stencil_pass = raster.stencil_pass;
  render.stencil_func = raster.stencil_func;
  render.ccw_stencil_fail = raster.back_stencil_fail;
  render.ccw_stencil_z_fail = raster.back_stencil_depth_fail;
  render.ccw_stencil_pass = raster.back_stencil_pass;
  render.ccw_stencil_func = raster.back_stencil_func;

  vk::SemanticFixedState& fixed = out.fixed;
  // Neither is carried by the operation; these are the device's defaults.
  fixed.multisample_antialias = 1;
  fixed.flag = 1;
  fixed.scissor_test_enable = raster.scissor_enable;
  fixed.stencil_ref = raster.stencil_reference;
  fixed.stencil_mask = raster.stencil_read_mask;
  fixed.stencil_write_mask = raster.stencil_write_mask;
  fixed.viewport_min_z = raster.viewport_min_depth;
  fixed.viewport_max_z = raster.viewport_max_depth;
  for (std::size_t i = 0; i < 4; ++i) fixed.scissor[i] = static_cast<std::uint32_t>(raster.scissor[i]);
  // Brought to 0 or 1, so that two nonzero spellings of enabled do not look like different states.
  fixed.alpha_test_enable = raster.alpha_test_enable != 0 ? 1 : 0;
  fixed.alpha_func = raster.alpha_func;
  // Only the low 8 bits are kept: 0x180 becomes 0x80.
  fixed.alpha_ref = static_cast<std::uint8_t>(raster.alpha_reference);
  fixed.fog_enable = raster.fog_active;
  fixed.fog_mode = raster.fog_mode;
  fixed.fog_color = raster.fog_color;
  fixed.fog_start = raster.fog_start;
  fixed.fog_end = raster.fog_end;
  fixed.fog_density = raster.fog_density;

  const ir::Geometry& geometry = draw.geometry;
  out.family = geometry.geometry_kind;
  out.topology = geometry.topology;
  const ir::FixedVertexLayout& layout = geometry.fixed_layout;
  out.fixed_layout.position_kind = layout.position_kind;
  out.fixed_layout.has_normal = layout.has_normal;
  out.fixed_layout.has_diffuse = layout.has_diffuse;
  out.fixed_layout.has_specular = layout.has_specular;
  out.fixed_layout.texcoord_count = layout.texcoord_count;
  std::memcpy(out.fixed_layout.texcoord_components, layout.texcoord_dimensions, sizeof(layout.texcoord_dimensions));
  // Stream 0 carries a user-pointer draw's vertices; the others are read
  // only where the mask names them.
  out.stream_mask = geometry.stream_mask;
  for (std::uint32_t i = 0; i < ir::kVertexStreamCount; ++i) {
    // Stream 0 is filled in even when its mask bit is clear, because take_user_bytes looks at it
    // for every draw.
    if (i != 0 && (out.stream_mask & (1u << i)) == 0) continue;
    const ir::VertexStream& stream = geometry.streams[i];
    out.streams[i] = {stream.buffer,       stream.captured_data, stream.captured_bytes,
                      stream.storage_bytes, stream.base_offset,   stream.stride};
  }
  // The index buffer uses the same stream structure as the vertices; its stride is 0 because the
  // element size comes from the index format.
  out.index = {geometry.index_buffer,        geometry.captured_index_data, geometry.captured_index_bytes,
               geometry.index_storage_bytes, geometry.index_offset,        0};
  out.index_format = geometry.index_format;
  out.first = geometry.first_index;
  out.count = geometry.element_count;
  out.base_vertex = geometry.base_vertex;
  out.input_layout = geometry.input_layout;
  out.vertex_program = draw.vertex_program.program;
  out.pixel_program = draw.pixel_program.program;
  out.linked_program = draw.linked_program.program;
  std::memcpy(out.viewport.data(), draw.viewport, sizeof(draw.viewport));
  out.slots = draw.samples;
  out.texture_mask = draw.sample_mask;
  // Pointers to the operation's own blocks, so payloads can be read later without a copy.
  for (std::uint32_t i = 0; i < ir::kParameterBlockCount; ++i) out.parameters[i] = &draw.parameters[i];
  out.has_fallback = draw.fallback_policy != 0;
  out.fallback_program = draw.fallback_program.program;
  out.fallback_layout = draw.fallback_layout;
  out.pixel_data = draw.pixel_parameters.payload;
  out.pixel_data_bytes = draw.pixel_parameters.payload_bytes;
  return out;
}

// Prepares what all families share, in a fixed order: recording is opened, caches from another
// device epoch are dropped, state is converted and resident buffers are looked up. Then the draw
// goes to the modern path or to the one for fixed and legacy draws.
void NativeExecutor::execute_native_draw(const ir::Draw& operation) {
  // The game thread has just written the parameter blocks and the sampler
  // slots on another core; the draw compares them whole only after reading
  // the rest of the record and resolving its resources, so their lines are
  // asked for now, to arrive meanwhile.
  for (const ir::ParameterBlock& block : operation.parameters) prefetch_lines(block.payload, block.payload_bytes);
  prefetch_lines(operation.samples, sizeof(ir::SampleBinding) * kStages);
  const NativeDraw draw = read_native_draw(operation);
  if (!begin_recording(renderer_)) throw std::runtime_error("Native draw begin recording failed");
  // Must come before any texture binding, since the caches hold images and texture sets built
  // under the earlier epoch.
  if (draw.device_epoch != device_epoch_) {
    device_epoch_ = draw.device_epoch;
    drop_binding_caches();
  }
  const vk::DrawStateA state = converted_state_.get(vk::convert_semantic_draw_state, draw.render, draw.fixed);
  ResidentGeometry resident;
  take_resident_geometry(draw, resident);
  // Only a draw the effects capture into the current receiver keeps its
  // receiver outputs: its receiver uniforms and, when modern, its receiver
  // program; any other modern draw goes through its fallback.
  const bool receiver = effects_ != nullptr && receiver_camera_parameter(operation) != nullptr &&
                        effects_->receiver_draw_capture_check(operation);
  if (draw.family == kModern) {
    draw_modern(draw, state, resident, receiver);
  } else {
    draw_fixed_or_legacy(draw, state, resident, receiver);
  }
}

// Resetting the modern cache also clears its texture set, so the next modern draw builds one with
// every slot marked dirty.
void NativeExecutor::drop_binding_caches() {
  fixed_.valid = false;
  fixed_.images = {};
  modern_ = Shader23BindingCache{};
}

const std::shared_ptr<vk::PrimitiveRenderer::Buffer>& NativeExecutor::ResidentGeometry::buffer(
    std::uint32_t slot) const {
  // The function returns a reference, so the empty case needs an object that outlives the call.
  // Callers get a null buffer for slots that hold no resident version.
  static const std::shared_ptr<vk::PrimitiveRenderer::Buffer> none;
  return versions[slot] != nullptr ? (*versions[slot])->buffer : none;
}

// Fills one entry per resident buffer and leaves slots with owned bytes null. Only pointers are
// kept, so the records they lead into must stay in place until retain_leases has run after the
// draw.
void NativeExecutor::take_resident_geometry(const NativeDraw& draw, ResidentGeometry& geometry) {
  // One look-up per buffer: the version found holds its buffer for the draw.
  const auto take = [&](const NativeStream& stream, std::uint32_t slot, const char* mismatch) {
    const NativeResourceRecord& record = resources_.resolve_native_resource(stream.identity, false);
    if (!record.storage || !record.storage->buffer) {
      throw std::invalid_argument("Resource is not a resident native buffer");
    }
    // The extent the operation was built against must equal the buffer's present one. A difference
    // means that the ranges in the operation describe another allocation.
    if (stream.logical_extent != record.storage->buffer->logical_bytes) throw std::runtime_error(mismatch);
    geometry.versions[slot] = &record.storage;
  };
  for (std::uint32_t i = 0; i < ir::kVertexStreamCount; ++i) {
    const NativeStream& stream = draw.streams[i];
    // Skips streams the draw does not use and those whose vertices travel with the operation.
    if ((draw.stream_mask & (1u << i)) == 0 || stream.user_byte_count != 0) continue;
    take(stream, i, "Native resident stream logical extent mismatch");
  }
  // The index buffer shares the array with the vertex streams, in a slot of its own.
  if (has_resident_index(draw)) take(draw.index, kIndexSlot, "Native resident index logical extent mismatch");
}

// One lease per buffer version and frame is enough: the frame keeps it until
// its fence retires. A draw whose storage its frame already holds takes no
// lease and allocates nothing. Leases are taken after the draw, against the
// frame it was recorded into (a draw may have started a new one).
void NativeExecutor::retain_leases(ResidentGeometry& geometry) {
  // Read after the draw, for the reason given above; a number read earlier could belong to a frame
  // already closed.
  const std::uint64_t frame = renderer_.frame_serial();
  std::shared_ptr<DrawLeases> leases;
  for (std::uint32_t slot = 0; slot < geometry.versions.size(); ++slot) {
    const std::shared_ptr<NativeBufferVersion>* version = geometry.versions[slot];
    // The mark also handles a buffer bound twice in one draw: the first slot takes the lease and
    // sets the frame, and the second finds it set and is skipped.
    if (version == nullptr || (*version)->retained_frame == frame) continue;
    if (!leases) leases = std::make_shared<DrawLeases>();
    (*leases)[slot] = NativeStorageLease(*version);
    (*version)->retained_frame = frame;
  }
  if (leases) renderer_.retain_storage(std::move(leases));
}

// Collects geometry, programs, constants and textures into one request. The receiver flag decides
// which program is primary: a captured draw keeps its receiver program and passes the fallback as
// the underlying one, while any other draw is switched to the fallback.
void NativeExecutor::draw_modern(const NativeDraw& draw, const vk::DrawStateA& state, ResidentGeometry& resident,
                                 bool receiver) {
  using Program = vk::PrimitiveRenderer::ShaderProgram23;
  using Input = vk::PrimitiveRenderer::ShaderInput23;
  // An empty layout identity is legal and gives a null input, so it must not reach the look-up.
  const auto input_of = [this](const NativeResourceIdentity& identity) -> std::shared_ptr<Input> {
    return ir::is_empty(identity) ? nullptr : resources_.input_layout(identity);
  };
  std::shared_ptr<Program> program = resources_.linked_program(draw.linked_program);
  std::shared_ptr<Input> input = input_of(draw.input_layout);

  vk::PrimitiveRenderer::ShaderGeometry23 geometry;
  geometry.index_buffer = resident.buffer(kIndexSlot);
  geometry.count = draw.count;
  geometry.index_format = index_format_code(draw.index_format);
  geometry.first = geometry_first(draw);
  // The signed base passes through an unsigned field with its bits unchanged, so -1 travels as
  // 0xFFFFFFFF.
  geometry.base_vertex = static_cast<std::uint32_t>(signed_base_vertex(draw.base_vertex));
  geometry.primitive_type = vk::convert_semantic_topology(draw.topology);
  for (std::uint32_t i = 0; i < ir::kVertexStreamCount; ++i) {
    if ((draw.stream_mask & (1u << i)) == 0) continue;
    const NativeStream& stream = draw.streams[i];
    // Checked before the narrowing cast in the next statement, which would otherwise keep only the
    // low 32 bits of the offset.
    if (stream.byte_offset > kMaxU32) throw std::runtime_error("Native geometry range exceeds uint32");
    geometry.streams[i] = {resident.buffer(i), stream.stride, static_cast<std::uint32_t>(stream.byte_offset)};
  }

  std::shared_ptr<Program> underlying_program;
  std::shared_ptr<Input> underlying_input;
  if (draw.has_fallback) {
    std::shared_ptr<Program> fallback = resources_.linked_program(draw.fallback_program);
    std::shared_ptr<Input> fallback_input = input_of(draw.fallback_layout);
    // Not captured, so the fallback replaces the program together with its input layout. The
    // pairing is verified first, because drawing with an unrelated program would change the
    // picture without an error.
    if (!receiver) {
      if (!unchanged_base_program(program.get(), fallback.get())) {
        throw std::runtime_error("Receiver fallback is not the unchanged original native program");
      }
      program = std::move(fallback);
      input = std::move(fallback_input);
    } else {
      underlying_program = std::move(fallback);
      underlying_input = std::move(fallback_input);
    }
  } else if (program->receiver_output != 0 && !receiver) {
    throw std::runtime_error("Native receiver draw has no qualified original fallback");
  }
  geometry.input = std::move(input);

  // Declared at function level because the request refers to the constants by pointer until the
  // draw call returns.
  vk::BlockCopy<vk::shader::ShaderUniforms23> vertex_copy;
  vk::BlockCopy<vk::shader::ShaderUniforms23> pixel_copy;
  const vk::shader::ShaderUniforms23& vertex_constants =
      read_block(*draw.parameters[kBlockVertex], kShader23Constants, vertex_copy);
  const vk::shader::ShaderUniforms23& pixel_constants =
      read_block(*draw.parameters[kBlockPixel], kShader23Constants, pixel_copy);
  vk::BlockCopy<vk::receiver::ShaderReceiverUniforms> receiver_uniforms;
  vk::BlockCopy<vk::receiver::ShaderReceiverNormalUniforms> receiver_normal_uniforms;
  const vk::receiver::ShaderReceiverUniforms* receiver_block = nullptr;
  const vk::receiver::ShaderReceiverNormalUniforms* receiver_normal_block = nullptr;
  // The normal block is looked at only when the camera block is present, so it cannot reach the
  // renderer alone.
  if (receiver) {
    receiver_block = optional_block(draw, kBlockReceiver, kReceiverUniforms, receiver_uniforms);
    if (receiver_block != nullptr)
      receiver_normal_block = optional_block(draw, kBlockReceiverNormal, kReceiverNormalUniforms,
                                             receiver_normal_uniforms);
  }

  const UserBytes bytes = take_user_bytes(draw, true);
  // The owned vertex span already begins at the byte offset and, without indices, at the first
  // vertex; owned indices begin at the first index. Keeping the old values here would apply both
  // offsets twice.
  if (bytes.user_vertices) {
    geometry.first = 0;
    geometry.streams[0].offset = 0;
  }
  // The parameter blocks carry no identities of their own, so every draw
  // uploads its constants (block key 0 has no version).
  const ConstantVersions versions = resources_.lookup_pair(draw.device_epoch, 0, 0);

  vk::Shader23DrawRequest request;
  request.vertex_bytes = bytes.vertices;
  request.geometry = &geometry;
  request.program = std::move(program);
  request.vertex_uniforms = &vertex_constants;
  request.pixel_uniforms = &pixel_constants;
  request.viewport = draw.viewport;
  request.state = &state;
  request.textures = bind_shader23_textures(renderer_, resources_, draw.slots, draw.texture_mask, modern_,
                                            "Native modern sampled binding failed");
  request.index_bytes = bytes.indices;
  request.pixel_data = {draw.pixel_data, draw.pixel_data_bytes};
  request.vertex_version = versions.first;
  request.pixel_version = versions.second;
  request.receiver_uniforms = receiver_block;
  request.receiver_normal_uniforms = receiver_normal_block;
  request.underlying_program = std::move(underlying_program);
  request.underlying_input = std::move(underlying_input);
  const bool drawn = renderer_.draw_shader23(request);
  // Done even when the renderer refused the draw, before the refusal is noted, so the buffers are
  // held whatever had been recorded by then.
  retain_leases(resident);
  if (!drawn) note_refused_draw(draw);
}

// Resolves the pixel stage and leaves the geometry to draw_fixed_family. The fixed-function
// constants are required for legacy draws too.
void NativeExecutor::draw_fixed_or_legacy(const NativeDraw& draw, const vk::DrawStateA& state,
                                          ResidentGeometry& resident, bool receiver) {
  vk::BlockCopy<vk::Constants> constants_copy;
  const vk::Constants& constants = fixed_constants(draw, constants_copy);
  if (ir::is_empty(draw.pixel_program)) {
    draw_fixed_family(draw, state, resident, receiver, constants, kNoPixelStage);
    return;
  }
  const NativeResourceRecord& record = resources_.resolve_native_resource(draw.pixel_program, false);
  if (!record.pixel_program) throw std::runtime_error("Native legacy/fixed pixel program unavailable");
  std::optional<vk::PrimitiveRenderer::PixelStage> pixel(std::in_place);
  pixel->program = record.pixel_program;
  // Gives defaults to a draw that has a pixel program but no pixel block. When there is a block,
  // it replaces them as a whole.
  vk::init_pixel_constants(pixel->constants);
  const ir::ParameterBlock& block = *draw.parameters[kBlockPixel];
  if (has_data(block)) {
    check_block(block, kPixelConstants, sizeof(pixel->constants));
    std::memcpy(&pixel->constants, block.payload, sizeof(pixel->constants));
  }
  draw_fixed_family(draw, state, resident, receiver, constants, pixel);
}

// Draws the four families that are not modern. Shared steps come first: vertex program, owned
// bytes, staging and textures. Each case then checks the geometry rules of its family and calls
// its own renderer entry, and the leases are taken once at the end.
void NativeExecutor::draw_fixed_family(const NativeDraw& draw, const vk::DrawStateA& state,
                                       ResidentGeometry& resident, bool receiver, const vk::Constants& constants,
                                       const std::optional<vk::PrimitiveRenderer::PixelStage>& pixel) {
  vk::BlockCopy<vk::receiver::ShaderReceiverUniforms> receiver_uniforms;
  const vk::receiver::ShaderReceiverUniforms* receiver_block =
      receiver ? optional_block(draw, kBlockReceiver, kReceiverUniforms, receiver_uniforms) : nullptr;

  const bool legacy = draw.family == kCanonicalLegacy || draw.family == kDirectLegacy;
  std::shared_ptr<vk::PrimitiveRenderer::VertexProgram> vertex_program;
  vk::BlockCopy<vk::shader::VertexGlslUniforms> vertex_copy;
  const vk::shader::VertexGlslUniforms* vertex_constants = nullptr;
  if (legacy) {
    if (!ir::is_empty(draw.vertex_program)) {
      vertex_program = resources_.resolve_native_resource(draw.vertex_program, false).vertex_program;
    }
    // Covers both an empty program identity and a resource that is not a vertex program.
    if (!vertex_program) throw std::runtime_error("Native legacy vertex program unavailable");
    vertex_constants = &read_block(*draw.parameters[kBlockVertex], kLegacyVertexConstants, vertex_copy);
  }

  // Only raw draws ask for the first vertices to be skipped. The canonical families apply the
  // first vertex themselves further down, so skipping here would shift them twice.
  const UserBytes bytes = take_user_bytes(draw, draw.family == kRawFixed);
  // Room is requested for both spans with each rounded up on its own: 36 vertex bytes and 6 index
  // bytes ask for 36 + 8 = 44.
  const bool staged = renderer_.stage_fixed_draw_bytes(round_up4(bytes.vertices.size()) + round_up4(bytes.indices.size()),
                                                       &constants.fixed, vertex_constants,
                                                       pixel ? &pixel->constants : nullptr);
  if (!staged && draw.family == kRawFixed && bytes.user_vertices) {
    throw std::runtime_error("Native raw fixed draw storage unavailable");
  }
  bind_fixed_textures(draw.slots, draw.texture_mask);

  bool drawn = false;
  switch (draw.family) {
    case kCanonicalFixed: {
      if (draw.topology != kTriangleList || draw.index_format != 0 || !bytes.user_vertices) {
        throw std::runtime_error("Canonical fixed draw requires owned triangle-list vertices");
      }
      const std::span<const vk::Vertex> vertices = canonical_records<vk::Vertex>(bytes.vertices);
      // Added in 64 bits, so a first and count near the 32-bit limit cannot wrap to a small sum
      // and pass.
      if (std::uint64_t{draw.first} + draw.count > vertices.size()) {
        throw std::runtime_error("Canonical fixed range mismatch");
      }
      drawn = renderer_.draw(vertices.subspan(draw.first, draw.count), constants, state, pixel, receiver_block);
      break;
    }
    case kRawFixed: {
      const std::uint32_t fvf = converted_layout_.get(vk::convert_semantic_fixed_layout, draw.fixed_layout);
      const std::uint32_t topology = vk::convert_semantic_topology(draw.topology);
      const std::uint32_t index_code = index_format_code(draw.index_format);
      const NativeStream& stream = draw.streams[0];
      // The owned path passes no first element, because the spans already start there. The
      // resident path passes it along with the stream's byte offset.
      if (bytes.user_vertices) {
        const std::int32_t base = signed_base_vertex(draw.base_vertex);
        drawn = renderer_.draw_fvf_user_pointer(bytes.vertices.data(), bytes.vertices.size(), bytes.indices.data(),
                                                bytes.indices.size(), stream.stride, fvf, topology, draw.count,
                                                index_code, base, constants, state, pixel, receiver_block);
      } else {
        const std::uint32_t first = geometry_first(draw);
        const std::int32_t base = signed_base_vertex(draw.base_vertex);
        drawn = renderer_.draw_buffer(resident.buffer(0), stream.stride, fvf, topology, draw.count, first,
                                      resident.buffer(kIndexSlot), index_code, base, constants, state, pixel, stream.byte_offset,
                                      receiver_block);
      }
      break;
    }
    case kCanonicalLegacy: {
      if (draw.topology != kTriangleList || !bytes.user_vertices) {
        throw std::runtime_error("Canonical legacy draw requires owned triangle-list geometry");
      }
      std::span<const vk::ProgramVertex> vertices = canonical_records<vk::ProgramVertex>(bytes.vertices);
      std::span<const std::uint32_t> indices;
      if (bytes.indices.empty()) {
        // Tested by subtraction because the addition runs in 32 bits. First 4294967290 with count
        // 10 would wrap to 4 and pass; here 10 exceeds the 5 that are left, and the draw is
        // refused.
        if (draw.count > kMaxU32 - draw.first || draw.first + draw.count > vertices.size()) {
          throw std::runtime_error("Canonical legacy vertex range mismatch");
        }
        vertices = vertices.subspan(draw.first, draw.count);
      } else if (draw.index_format == 2 && draw.base_vertex == 0) {
        if (reinterpret_cast<std::uintptr_t>(bytes.indices.data()) % 4 != 0 || bytes.indices.size() % 4 != 0) {
          throw std::runtime_error("Native canonical vertex alignment/extent mismatch");
        }
        indices = {reinterpret_cast<const std::uint32_t*>(bytes.indices.data()), bytes.indices.size() / 4};
      } else {
        const std::size_t size = static_cast<std::size_t>(index_size(draw.index_format));
        index_scratch_.resize(draw.count);
        for (std::uint32_t i = 0; i < draw.count; ++i) {
          const std::uint8_t* at = bytes.indices.data() + std::size_t{i} * size;
          // Assembled byte by byte, low byte first, so the index bytes need no alignment: 0x34
          // followed by 0x12 gives 0x1234.
          std::uint32_t value = at[0] | std::uint32_t{at[1]} << 8;
          if (size == 4) value |= std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
          // The sum is signed and 64 bits wide, so a negative base is caught rather than wrapped.
          // Index 5 with base -2 gives vertex 3, and index 1 with the same base gives -1 and
          // throws.
          const std::int64_t vertex = std::int64_t{value} + draw.base_vertex;
          if (vertex < 0 || static_cast<std::uint64_t>(vertex) >= vertices.size()) {
            throw std::runtime_error("Canonical legacy index range mismatch");
          }
          index_scratch_[i] = static_cast<std::uint32_t>(vertex);
        }
        // Refers to the member array, which is reused between draws, so the span is good only
        // until the next draw that rebuilds indices.
        indices = index_scratch_;
      }
      drawn = renderer_.draw_programmable(vertices, vertex_program, *vertex_constants, constants, state, pixel,
                                          indices);
      break;
    }
    case kDirectLegacy: {
      // This entry has no parameter for a stream offset and takes the base vertex as unsigned, so
      // a nonzero offset or a negative base cannot be expressed and is refused.
      if (bytes.user_vertices || !bytes.indices.empty() || draw.streams[0].byte_offset != 0 || draw.base_vertex < 0) {
        throw std::runtime_error("Native direct legacy geometry requires resident zero-offset input");
      }
      if (static_cast<std::uint64_t>(draw.base_vertex) > kMaxU32) {
        throw std::runtime_error("Native geometry range exceeds uint32");
      }
      const std::uint32_t index_code = index_format_code(draw.index_format);
      drawn = renderer_.draw_program_buffer(resident.buffer(0), draw.streams[0].stride,
                                            vk::convert_semantic_topology(draw.topology), draw.count,
                                            geometry_first(draw), resident.buffer(kIndexSlot), index_code,
                                            static_cast<std::uint32_t>(draw.base_vertex), vertex_program,
                                            *vertex_constants, constants, state, pixel);
      break;
    }
    default:
      throw std::invalid_argument("Native draw geometry family unsupported");
  }
  retain_leases(resident);
  if (!drawn) note_refused_draw(draw);
}

// Builds the texture set for all sampler slots, or returns the cached set when nothing differs.
// Sampler keys are computed for every slot, but images only for the slots in the mask. With a
// cached set present, the renderer receives it together with a mask of the slots that changed.
std::shared_ptr<vk::PrimitiveRenderer::ShaderTextures23> bind_shader23_textures(
    vk::PrimitiveRenderer& renderer, EffectsResources& resources, const ir::SampleBinding* slots, std::uint32_t mask,
    Shader23BindingCache& cache, const char* failure) {
  vk::Shader23TexturesRequest request;
  std::uint32_t changed = 0;
  for (std::uint32_t slot = 0; slot < ir::kSamplerSlotCount; ++slot) {
    const std::uint32_t bit = 1u << slot;
    const vk::SemanticSamplerState state = semantic_sampler_state(slots[slot]);
    request.keys[slot] = vk::convert_semantic_sampler_state(state);
    if ((mask & bit) != 0) {
      request.images[slot] = resources.resolve_image_owner(slots[slot].image);
      if (slots[slot].missing_image_fallback == 1) request.white_fallback_mask |= bit;
      if (slots[slot].missing_image_fallback == 2) request.black_fallback_mask |= bit;
      if (state.cube_image != 0) request.cube_mask |= bit;
    }
    // Images are compared by owner, not by content. A slot that left the mask has a null image
    // here, so it counts as changed if the cache still holds one. A change in slot 3 alone gives
    // the mask 8.
    if (request.images[slot] != cache.images[slot] || !(request.keys[slot] == cache.keys[slot])) changed |= bit;
  }
  // The fallback and cube masks are compared separately, since they can differ while every image
  // and key stays the same.
  if (cache.textures && changed == 0 && request.white_fallback_mask == cache.white_fallback_mask &&
      request.black_fallback_mask == cache.black_fallback_mask && request.cube_mask == cache.cube_mask) {
    return cache.textures;
  }
  request.previous = cache.textures;
  // Without an earlier set there is nothing to carry over, so every slot is marked.
  request.dirty_mask = cache.textures ? changed : vk::kShader23SlotMask;
  std::shared_ptr<vk::PrimitiveRenderer::ShaderTextures23> textures = renderer.create_shader_textures23(request);
  if (!textures) throw std::runtime_error(failure);
  // The cache is updated only after creation succeeded; when it throws, the old set and the keys
  // that describe it still belong together.
  cache.images = std::move(request.images);
  cache.keys = request.keys;
  cache.white_fallback_mask = request.white_fallback_mask;
  cache.black_fallback_mask = request.black_fallback_mask;
  cache.cube_mask = request.cube_mask;
  cache.textures = std::move(textures);
  return cache.textures;
}

}  // namespace vorla::execution
