// The bridge's draws: the device's state records and geometry become one
// IR Draw each, recorded without waiting; and the sampled textures that
// later draws carry.

#include <algorithm>
#include <cstring>

#include "runtime/core/fvf_layout.h"
#include "runtime/d3d8vk/bridge/bridge_programs.h"
#include "runtime/d3d8vk/bridge/bridge_state.h"
#include "runtime/vk/state_conversion.h"
#include "runtime/ir/draw.h"
#include "runtime/ir/shared_checks.h"
#include "runtime/ir/stream/resource_lease.h"

namespace vorla::vk::irbridge {
namespace {

// Draw families (IR geometry kinds).
constexpr uint8_t kCanonicalFixed = 0;
// The odd kinds, kResidentFixed and kDirectLegacy, read their vertices from resident buffers
// through resident_geometry; the even ones carry bytes captured with the draw through
// capture_stream.
constexpr uint8_t kResidentFixed = 1;
constexpr uint8_t kCanonicalLegacy = 2;
constexpr uint8_t kDirectLegacy = 3;

// Written to program_kind of the vertex and pixel program respectively; a draw with fixed vertex
// processing leaves the vertex one at its default.
constexpr uint8_t kProgramLegacyVertex = 1;
constexpr uint8_t kProgramPixel = 2;

// Parameter blocks: slot, schema and size.
constexpr uint32_t kFixedConstantsSlot = 0;
constexpr uint8_t kFixedConstantsSchema = 1;
// Filled only by bind_legacy_program, so the two fixed families leave this slot at its default,
// while the fixed constants go with every draw.
constexpr uint32_t kVertexConstantsSlot = 1;
constexpr uint8_t kVertexConstantsSchema = 2;
constexpr uint32_t kPixelConstantsSlot = 2;
constexpr uint8_t kPixelConstantsSchema = 3;

constexpr uint8_t kTriangleList = 3;  // semantic topology
// Goes with the uint32_t indices that draw_canonical_legacy captures; resident draws derive their
// code from the D3DFORMAT instead.
constexpr uint8_t kIndex32 = 2;

// The block points at `record` and copies nothing, so the record has to outlive the submission,
// and a temporary must not be passed. The payload is the record's whole memory image, so changing
// the record's layout changes what the reader of that schema receives.
template <typename Record>
ir::ParameterBlock parameter_block(uint8_t schema, const Record& record) {
  ir::ParameterBlock block;
  block.schema = schema;
  block.schema_version = 1;
  block.payload = reinterpret_cast<const uint8_t*>(&record);
  block.payload_bytes = sizeof(Record);
  return block;
}

ir::FixedVertexLayout ir_fixed_layout(uint32_t fvf) {
  const SemanticFixedLayout semantic = convert_native_fixed_layout(fvf);
  ir::FixedVertexLayout layout;
  layout.position_kind = semantic.position_kind;
  layout.has_normal = semantic.has_normal;
  layout.has_diffuse = semantic.has_diffuse;
  layout.has_specular = semantic.has_specular;
  layout.texcoord_count = semantic.texcoord_count;
  // The length comes from the destination, so the semantic array has to be at least as large and
  // use the same element type.
  std::memcpy(layout.texcoord_dimensions, semantic.texcoord_components, sizeof(layout.texcoord_dimensions));
  return layout;
}

// The canonical vertex's layout is the same for every draw: decoded once.
const ir::FixedVertexLayout& canonical_fixed_layout() {
  // A function-local static is initialized on the first call, and the language makes that
  // initialization thread-safe.
  static const ir::FixedVertexLayout layout = ir_fixed_layout(kVertexFvf);
  return layout;
}

// A resident draw's vertex format, decoded again only when it changes; an
// invalid one is never kept, so it is refused every time.
const Bridge::State::ResidentLayout& resident_layout_of(Bridge::State& s, uint32_t fvf) {
  // A cache of one entry inside the state: the returned reference shows different contents after
  // the next call with another format, so callers read it before then.
  Bridge::State::ResidentLayout& last = s.resident_layout;
  if (!last.known || last.fvf != fvf) {
    // Cleared before decoding and set again only once layout, stride and format are all written.
    // If a decoder leaves by an exception, the half-written entry stays unknown and the next call
    // decodes again, even for the format held before.
    last.known = false;
    last.layout = ir_fixed_layout(fvf);
    last.stride = decode_fvf_layout(fvf).stride;
    last.fvf = fvf;
    last.known = true;
  }
  return last;
}

// The conversion that build_draw_common hands to last_raster.get; it depends on `state` alone, so
// values that come from the constants are added after it.
ir::RasterState raster_of(const DrawStateA& state) {
  return raster_state_of(convert_native_render_state(state), convert_native_fixed_state(state));
}

// Stream 0 over bytes the IR client copies into the stream.
void capture_stream(ir::Geometry& geometry, const void* bytes, uint32_t byte_count, uint32_t stride) {
  // Only the pointer is stored here, so the caller's bytes must stay valid until the submission
  // returns. Captured and storage size are equal because the stream is exactly these bytes: three
  // vertices of 32 bytes give 96 for both. The attributes may span the whole stride.
  ir::VertexStream& stream = geometry.streams[0];
  stream.captured_data = static_cast<const uint8_t*>(bytes);
  stream.captured_bytes = byte_count;
  stream.storage_bytes = byte_count;
  stream.stride = stride;
  stream.attribute_extent = stride;
}

// Stream 0 and the indices of a draw from resident buffers, without the
// attribute extent, which differs by family.
void resident_geometry(ir::Geometry& geometry, const ResidentGeometry& source) {
  // Dereferences the vertex buffer without a test; both resident draws refuse a null one before
  // calling this.
  geometry.topology = convert_native_topology(source.primitive_type);
  ir::VertexStream& stream = geometry.streams[0];
  stream.buffer = source.vertex_buffer->resource;
  stream.storage_bytes = source.vertex_buffer->byte_size;
  stream.stride = source.stride;
  geometry.element_count = source.count;
  // Also carries the first vertex of a draw without indices, since `first` has both meanings.
  geometry.first_index = source.first;
  // Without indices the index fields and has_index_bounds keep their defaults. The base vertex is
  // left to the callers too, because the two families widen it differently.
  if (source.index_buffer == nullptr) return;
  geometry.index_buffer = source.index_buffer->resource;
  geometry.index_storage_bytes = source.index_buffer->byte_size;
  geometry.index_format = index_format_code(source.index_format);
  geometry.min_index = source.lowest_index;
  geometry.max_index = source.highest_index;
  geometry.has_index_bounds = 1;
}

// Keeps a resident draw's vertex and index buffers alive until it is drawn.
void retain_resident(RetainedLeases& leases, const ResidentGeometry& geometry) {
  // ResidentGeometry holds plain pointers that count nothing, so these leases have to be in the
  // list before the draw is submitted.
  leases.retain(geometry.vertex_buffer->lease);
  if (geometry.index_buffer != nullptr) leases.retain(geometry.index_buffer->lease);
}

// Whether a pixel binding names an execution program to draw with.
bool bound_pixel_program(const PixelBinding* pixel) {
  // Expects a non-null binding; each caller tests that first, because a null binding is valid and
  // means a draw without a pixel program.
  return pixel->program != nullptr && pixel->program->program != nullptr;
}

}  // namespace

// Copies field by field from the two semantic records. texture_factor is not set here:
// build_draw_common takes it from the draw's constants.
ir::RasterState raster_state_of(const SemanticRenderState& render, const SemanticFixedState& fixed) {
  ir::RasterState raster;
  raster.blend_enable = render.alpha_blend_enable;
  raster.separate_alpha_blend = render.separate_alpha_blend_enable;
  // The typed raster state has no fields of their own for these two; the
  // back end reads them from the blend flag and the blend factor.
  raster.blend_flag = render.pre_transformed;
  raster.blend_factor = render.multisample_mask;
  raster.cull_mode = render.cull_mode;
  raster.color_write_mask = render.color_write_mask;
  raster.src_blend = render.src_blend;
  raster.dest_blend = render.dest_blend;
  raster.blend_op = render.blend_op;
  raster.src_blend_alpha = render.alpha_src_blend;
  raster.dest_blend_alpha = render.alpha_dest_blend;
  raster.blend_op_alpha = render.alpha_blend_op;
  raster.depth_mode = render.z_enable;
  raster.depth_write = render.z_write_enable;
  raster.depth_func = render.z_func;
  raster.stencil_enable = render.stencil_enable;
  raster.two_sided_stencil = render.two_sided_stencil_enable;
  raster.stencil_fail = render.stencil_fail;
  raster.stencil_depth_fail = render.stencil_z_fail;
  raster.stencil_pass = render.stencil_pass;
  raster.stencil_func = render.stencil_func;
  // The ccw stencil operations become those of back faces; the reference and the two masks further
  // down exist once and are not split by face.
  raster.back_stencil_fail = render.ccw_stencil_fail;
  raster.back_stencil_depth_fail = render.ccw_stencil_z_fail;
  raster.back_stencil_pass = render.ccw_stencil_pass;
  raster.back_stencil_func = render.ccw_stencil_func;
  raster.scissor_enable = fixed.scissor_test_enable;
  raster.viewport_min_depth = fixed.viewport_min_z;
  raster.viewport_max_depth = fixed.viewport_max_z;
  for (int i = 0; i < 4; ++i) raster.scissor[i] = static_cast<int32_t>(fixed.scissor[i]);
  raster.alpha_func = fixed.alpha_func;
  raster.fog_active = fixed.fog_enable;
  raster.fog_mode = fixed.fog_mode;
  raster.fog_start = fixed.fog_start;
  raster.fog_end = fixed.fog_end;
  raster.fog_density = fixed.fog_density;
  raster.stencil_reference = fixed.stencil_ref;
  raster.stencil_read_mask = fixed.stencil_mask;
  raster.stencil_write_mask = fixed.stencil_write_mask;
  raster.alpha_reference = fixed.alpha_ref;
  raster.alpha_test_enable = fixed.alpha_test_enable;
  raster.fog_color = fixed.fog_color;
  return raster;
}

namespace {

// Writes the stages' sample slots into `slots`, each naming its texture's
// current image version, and returns the mask of the stages that have a
// texture. Only the stages' slots are ever bound: the rest keep the default
// slot a record starts with.
uint32_t write_stage_slots(const Bridge::State& s, ir::SampleBinding* slots) {
  // Bit n stands for stage n: textures at stages 0 and 2 alone give 1 | 4 = 5.
  uint32_t mask = 0;
  for (uint32_t stage = 0; stage < kBoundTextureCount; ++stage) {
    const std::shared_ptr<execution::Image>& texture = s.textures[stage];
    // The kept slot supplies the sampler settings, and the next line replaces its image with the
    // texture's reference as it is now. A stage without a texture still gets its settings, but an
    // empty reference and no mask bit.
    slots[stage] = s.sample_slots[stage];
    slots[stage].image = texture != nullptr ? texture->resource : ir::ResourceRef{};
    if (texture != nullptr) mask |= 1u << stage;
  }
  return mask;
}

// The parts every draw path shares. The draw points into `constants` and
// `pixel`, which outlive its submission.
ir::Draw build_draw_common(Bridge::State& s, const Constants& constants, const DrawStateA& state,
                           const PixelBinding* pixel) {
  ir::Draw draw;
  draw.header = s.client->next_command_header();
  draw.raster = s.last_raster.get(raster_of, state);
  // Has to follow the assignment of the whole raster state, which would otherwise overwrite it.
  // The factor travels in the constants, not in DrawStateA, so the converted state cannot contain
  // it.
  draw.raster.texture_factor = constants.state.flags[2];
  std::memcpy(draw.viewport, constants.state.viewport, sizeof(draw.viewport));
  // Bit 0 alone: every family puts its vertices in stream 0.
  draw.geometry.stream_mask = 1;

  // An absent colour or depth target leaves its reference, mip and layer at their defaults, so a
  // depth-only draw needs no special case.
  if (s.color_target.image != nullptr) {
    draw.targets.color = s.color_target.image->resource;
    draw.targets.color_mip = s.color_target.level;
    draw.targets.color_layer = s.color_target.layer;
  }
  if (s.depth_target.image != nullptr) {
    draw.targets.depth_stencil = s.depth_target.image->resource;
    draw.targets.depth_mip = s.depth_target.level;
    draw.targets.depth_layer = s.depth_target.layer;
  }

  draw.sample_mask = write_stage_slots(s, draw.samples);

  draw.parameters[kFixedConstantsSlot] = parameter_block(kFixedConstantsSchema, constants);
  if (pixel != nullptr) {
    // The kind and constants are set even when the binding names no program. Such a draw never
    // reaches the client, because submit_draw refuses it.
    draw.pixel_program.program_kind = kProgramPixel;
    if (bound_pixel_program(pixel)) draw.pixel_program.program = pixel->program->program->resource;
    draw.parameters[kPixelConstantsSlot] = parameter_block(kPixelConstantsSchema, pixel->constants);
  }
  return draw;
}

// Dereferences program.program, so the caller must have passed programmable_draw_admissible first.
// The draw keeps a pointer to `uniforms`, which has to live until the submission returns.
void bind_legacy_program(ir::Draw& draw, const Bridge::VertexProgram& program,
                         const shader::VertexGlslUniforms& uniforms) {
  draw.vertex_program.program_kind = kProgramLegacyVertex;
  draw.vertex_program.program = program.program->resource;
  draw.parameters[kVertexConstantsSlot] = parameter_block(kVertexConstantsSchema, uniforms);
}

// The last step of all four draw paths. The two early refusals count in neither counter;
// draws_refused counts only draws the client itself turned down.
bool submit_draw(Bridge::State& s, const ir::Draw& draw, RetainedLeases& leases, const PixelBinding* pixel) {
  // The programmable paths have already tested this, but the fixed ones have not, and the retain
  // below dereferences both pointers.
  if (pixel != nullptr && !bound_pixel_program(pixel)) return false;
  if (s.closed) return false;
  // Added here so that no draw path has to remember the pixel program's lease; it must come before
  // leases.refs() is taken for the client.
  if (pixel != nullptr) leases.retain(pixel->program->program->lease);
  if (s.client->submit_draw(draw, leases.refs())) {
    ++s.counters.draws_submitted;
    return true;
  }
  ++s.counters.draws_refused;
  return false;
}

}  // namespace

bool Bridge::draw_canonical_fixed(std::span<const Vertex> vertices, const Constants& constants,
                                  const DrawStateA& state, const PixelBinding* pixel) {
  State& s = *state_;
  ir::Draw draw = build_draw_common(s, constants, state, pixel);
  draw.geometry.geometry_kind = kCanonicalFixed;
  draw.geometry.topology = kTriangleList;
  draw.geometry.fixed_layout = canonical_fixed_layout();
  // The byte count comes from the span and the step from kVertexStride, so that constant must
  // equal the size of Vertex.
  capture_stream(draw.geometry, vertices.data(), static_cast<uint32_t>(vertices.size_bytes()), kVertexStride);
  draw.geometry.element_count = static_cast<uint32_t>(vertices.size());
  RetainedLeases leases = s.collect_retained_leases();
  return submit_draw(s, draw, leases, pixel);
}

bool Bridge::draw_resident_fixed(const ResidentGeometry& geometry, uint32_t fvf, const Constants& constants,
                                 const DrawStateA& state, const PixelBinding* pixel) {
  State& s = *state_;
  // Tested before the draw is built, so a refused call takes no command header from the client.
  if (geometry.vertex_buffer == nullptr) return false;
  ir::Draw draw = build_draw_common(s, constants, state, pixel);
  draw.geometry.geometry_kind = kResidentFixed;
  const Bridge::State::ResidentLayout& layout = resident_layout_of(s, fvf);
  draw.geometry.fixed_layout = layout.layout;
  resident_geometry(draw.geometry, geometry);
  // The extent is the size the vertex format decodes to, which can be less than the stream's
  // stride: position and diffuse colour take 12 + 4 = 16 bytes even when vertices lie 32 bytes
  // apart.
  draw.geometry.streams[0].attribute_extent = layout.stride;
  if (geometry.index_buffer != nullptr) draw.geometry.base_vertex = geometry.base_vertex;

  RetainedLeases leases = s.collect_retained_leases();
  retain_resident(leases, geometry);
  return submit_draw(s, draw, leases, pixel);
}

bool Bridge::draw_direct_legacy(const ResidentGeometry& geometry, const VertexProgram& program,
                                const shader::VertexGlslUniforms& uniforms, const Constants& constants,
                                const DrawStateA& state, const PixelBinding* pixel) {
  State& s = *state_;
  // Must come first: it rules out a null program.program, which bind_legacy_program and the lease
  // below dereference.
  if (!programmable_draw_admissible(&program, constants, pixel)) return false;
  if (geometry.vertex_buffer == nullptr) return false;
  ir::Draw draw = build_draw_common(s, constants, state, pixel);
  draw.geometry.geometry_kind = kDirectLegacy;
  resident_geometry(draw.geometry, geometry);
  // How far the attributes reach is the program's property here, not that of a vertex format; the
  // step between vertices still comes from the geometry.
  draw.geometry.streams[0].attribute_extent = program.direct_input_stride;
  // Only indexed draws have a base vertex. The cast through uint32_t widens it without its sign,
  // so -1 is passed on as 4294967295.
  if (geometry.index_buffer != nullptr)
    draw.geometry.base_vertex = static_cast<int64_t>(static_cast<uint32_t>(geometry.base_vertex));
  if (program.input_layout != nullptr) draw.geometry.input_layout = program.input_layout->resource;
  bind_legacy_program(draw, program, uniforms);

  RetainedLeases leases = s.collect_retained_leases();
  retain_resident(leases, geometry);
  // The program and, if there is one, its input layout are retained beside the buffers;
  // submit_draw adds the pixel program.
  leases.retain(program.program->lease);
  if (program.input_layout != nullptr) leases.retain(program.input_layout->lease);
  return submit_draw(s, draw, leases, pixel);
}

bool Bridge::draw_canonical_legacy(std::span<const ProgramVertex> vertices, const VertexProgram& program,
                                   const shader::VertexGlslUniforms& uniforms, const Constants& constants,
                                   const DrawStateA& state, const PixelBinding* pixel,
                                   std::span<const uint32_t> indices) {
  State& s = *state_;
  if (!programmable_draw_admissible(&program, constants, pixel)) return false;
  ir::Draw draw = build_draw_common(s, constants, state, pixel);
  draw.geometry.geometry_kind = kCanonicalLegacy;
  draw.geometry.topology = kTriangleList;
  capture_stream(draw.geometry, vertices.data(), static_cast<uint32_t>(vertices.size_bytes()),
                 sizeof(ProgramVertex));
  draw.geometry.element_count = static_cast<uint32_t>(vertices.size());
  // Indices replace the vertex count set above as the element count. A quad of 4 vertices and 6
  // indices gives 24 index bytes, an element count of 6 and bounds 0 to 3. Without indices the
  // vertices are drawn in order as a triangle list.
  if (!indices.empty()) {
    draw.geometry.captured_index_data = reinterpret_cast<const uint8_t*>(indices.data());
    draw.geometry.captured_index_bytes = static_cast<uint32_t>(indices.size_bytes());
    draw.geometry.index_storage_bytes = indices.size_bytes();
    draw.geometry.index_format = kIndex32;
    draw.geometry.element_count = static_cast<uint32_t>(indices.size());
    draw.geometry.min_index = 0;
    // The bound comes from the vertex count, not from a scan, so the indices must stay below
    // vertices.size(). The test for empty keeps size() - 1 from wrapping around.
    draw.geometry.max_index = vertices.empty() ? 0 : static_cast<uint32_t>(vertices.size() - 1);
    draw.geometry.has_index_bounds = 1;
  }
  bind_legacy_program(draw, program, uniforms);

  RetainedLeases leases = s.collect_retained_leases();
  leases.retain(program.program->lease);
  return submit_draw(s, draw, leases, pixel);
}

// A stride equal to the limit is accepted. draw_direct_legacy does not repeat this test, so it has
// to be asked before choosing that path.
bool Bridge::accepts_direct_streams(const VertexProgram* program, uint32_t stride) const {
  return program != nullptr && program->direct_input != 0 && stride <= state_->capabilities.largest_vertex_stride;
}

bool Bridge::programmable_draw_admissible(const VertexProgram* program, const Constants& constants,
                                          const PixelBinding* pixel) const {
  if (program == nullptr || program->program == nullptr) return false;
  // A null binding passes, since a vertex program may be drawn without a pixel program; a binding
  // that names no program does not.
  if (pixel != nullptr && !bound_pixel_program(pixel)) return false;
  if ((constants.state.flags[0] & kDrawPreTransformed) != 0) return false;
  // Outputs the program does not write reach the pixel side as zero, so
  // what the pixel side reads never refuses the draw.
  for (uint32_t i = 0; i < 8; ++i) {
    // Checked for all eight stages, whether or not they have a texture: 7 passes, 8 refuses the
    // draw.
    if (constants.fixed.stages[i].parameters[0] >= 8) return false;
  }
  return true;
}

namespace {

// Sends the sample slots for the ambient occlusion pass, which reads them
// apart from the draws.
bool send_sampled_binding(Bridge::State& s) {
  // Uses the same slots and mask as a draw would at this moment, so the stage slots must be up to
  // date before the call.
  ir::BindSamples binding;
  binding.header = s.client->next_command_header();
  binding.slot_mask = write_stage_slots(s, binding.samples);
  return s.submit_async(binding, s.collect_retained_leases());
}

}  // namespace

bool Bridge::bind_sampled_textures(const std::array<std::shared_ptr<execution::Image>, 8>& textures,
                                   const std::array<SamplerKey, 8>& samplers, uint32_t stages) {
  State& s = *state_;
  if (s.closed) return false;
  // Indexes arrays of eight entries, so kBoundTextureCount must not exceed 8.
  for (uint32_t stage = 0; stage < kBoundTextureCount; ++stage) {
    // The shift binds tighter than the mask: with `stages` 5, stages 0 and 2 are updated and the
    // others keep their texture and sampler.
    if ((stages >> stage & 1u) == 0) continue;
    // A copy, because the three fields below are taken from the texture when there is one. The
    // comparison then also notices a texture with another level count, cube type or depth format
    // under unchanged sampler settings.
    SamplerKey key = samplers[stage];
    const std::shared_ptr<execution::Image>& texture = textures[stage];
    const ir::ResourceRef image = texture != nullptr ? texture->resource : ir::ResourceRef{};
    if (texture != nullptr) {
      key.level_count = texture->description.mip_levels;
      key.cube = texture->description.image_type == ir::kImageTypeCube ? 1 : 0;
      key.depth_compare = ir::describe_format_block(texture->description.format).depth ? 1 : 0;
    }
    // The mask bit tells whether sampled_keys[stage] was ever written; without it, a key equal to
    // the array's initial value would match a slot that was never converted.
    if ((s.sampled_key_mask >> stage & 1u) != 0 && s.sampled_keys[stage] == key) {
      // With equal settings only the image changes, which spares the sampler conversion when
      // textures alternate under one sampler.
      s.sample_slots[stage].image = image;
    } else {
      s.sample_slots[stage] = sample_binding_of(image, convert_native_sampler_state(key));
      s.sampled_keys[stage] = key;
      s.sampled_key_mask |= 1u << stage;
    }
    // Only a changed stage touches the image's shared count, which the
    // consumer thread also updates.
    if (s.textures[stage] != texture) s.textures[stage] = texture;
  }
  // Without ambient occlusion nothing is sent here: later draws pick the slots up through
  // write_stage_slots. If sending fails, the stages keep their new textures and settings, but the
  // binding is not counted.
  if (s.ambient_occlusion_on() && !send_sampled_binding(s)) return false;
  ++s.counters.sampled_bindings;
  return true;
}

ir::SampleBinding sample_binding_of(const ir::ResourceRef& image, const SemanticSamplerState& state) {
  ir::SampleBinding slot;
  slot.image = image;
  slot.address_u = state.address_u;
  slot.address_v = state.address_v;
  slot.mag_filter = state.mag_filter;
  slot.min_filter = state.min_filter;
  slot.mip_filter = state.mip_filter;
  slot.border_color = state.border_color;
  slot.max_mip_level = state.max_mip_level;
  slot.state_word = state.texture_lod;
  slot.state_word2 = state.reserved;
  slot.state_word3 = state.level_count;
  slot.max_anisotropy = state.max_anisotropy;
  slot.mip_lod_bias = state.mip_lod_bias;
  // Two flags share the word, the cube flag from bit 0 and depth comparison from bit 8: a cube
  // texture with a depth format gives 1 | 256 = 257.
  slot.state_flags = static_cast<uint16_t>(state.cube_image | (state.depth_compare << 8));
  slot.state_flag_byte = state.reserved_byte;
  slot.missing_image_fallback = 0;
  return slot;
}

}  // namespace vorla::vk::irbridge
