// Shader model 2/3 draws: the checks that a batch can be drawn on this path,
// uniform blocks reused when unchanged, the per-frame descriptor set and the
// renderer-wide pipeline caches, and the recording of the draw.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "runtime/shader/linkage/semantic_fragment256.h"
#include "runtime/vk/renderer_internal.h"
#include "runtime/vk/shader23_resources.h"

namespace vorla::vk {
namespace {

using Attempt = PrimitiveRenderer::ShaderDrawAttempt23;

// Draws one frame slot takes before the capacity test in attempt_shader23_geometry submits it and
// moves on to the next.
constexpr uint32_t kMaxShader23Draws = 4096;
// Limits on the pipelines and images one frame slot holds on to until it retires. Reaching either
// one causes a rollover to the next slot, not a refused draw.
constexpr uint32_t kMaxRetainedPipelines = 256;
constexpr uint32_t kMaxRetainedImages = 512;
// Sizes of the two special pixel block forms: the first for programs with fixed_pixel set, the
// second for those with pixel_from_module set. Callers may pass shorter prefixes, listed in
// shader23_preconditions, and the remainder stays zero.
constexpr uint32_t kFixedPixelBlockBytes = 688;
constexpr uint32_t kPixel1BlockBytes = 752;
constexpr uint32_t kRegisterStride = 256;  // 16 registers of four floats
constexpr VkPipelineStageFlags kShaderStages =
    VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;

// Rounds up to a multiple of four, so 5 becomes 8 and 8 stays 8. Working in 64 bits keeps the sum
// of two padded sizes from wrapping before it is compared with a limit.
constexpr uint64_t align4(uint64_t bytes) { return (bytes + 3) & ~uint64_t{3}; }

// The uniform blocks of one draw, in descriptor binding order: vertex,
// pixel, receiver and receiver normal uniforms.
constexpr size_t kUniformStages = 4;

// The shared layout of a program's receiver output: plain, receiver
// uniforms, receiver and receiver normal uniforms.
size_t layout_kind(const PrimitiveRenderer::ShaderProgram23& program) {
  // The result indexes the shared set layouts, pipeline layouts and descriptor caches, and two
  // plus it is the number of dynamic offsets bound. A receiver_output of 0, 1 or 2 maps to itself,
  // and larger values share kind 2.
  return program.receiver_output < 2 ? program.receiver_output : 2;
}

// The 28-byte push block of the pixel output.
struct PixelOutputBlock {
  // Field order and size are part of the contract with the pixel shader: seven 4-byte members with
  // no padding make the 28 bytes, and the assertion below catches a change in the total but not a
  // swap of two fields.
  uint32_t alpha_reference;
  uint32_t fog_color;
  float fog_start;
  float fog_end;
  float fog_density;
  float depth_min;
  float depth_max;
};
static_assert(sizeof(PixelOutputBlock) == kShader23PixelOutputBytes);

// A stage override draws with its own layout (it may add set 1); a
// mixed-sign program with its own pair; every other program with the
// shared plain layout.
VkPipelineLayout program_layout(const PrimitiveRenderer::ShaderProgram23& program, VkPipelineLayout shared) {
  // The override is tested first, so it wins even for a mixed-sign program. Pipeline creation and
  // the recording of the draw both resolve the layout here, which keeps the bound sets and push
  // constants compatible with the pipeline.
  if (program.override_layout != VK_NULL_HANDLE) return program.override_layout;
  return program.mixed_sign_mask != 0 ? program.mixed_pipeline_layout : shared;
}

// Without an input description the geometry has a single stream, so only bit 0 is set.
uint32_t binding_mask_of(const PrimitiveRenderer::ShaderGeometry23& geometry) {
  return geometry.input ? geometry.input->binding_mask : 1u;
}

// Doubles as the number of bytes the last vertex needs from its start, which is how the range
// checks use it. Without an input description a vertex is the whole register block of 16 times 16
// bytes, 256 in all.
uint32_t minimum_stride(const PrimitiveRenderer::ShaderGeometry23& geometry, uint32_t binding) {
  return geometry.input ? geometry.input->minimum_strides[binding] : kRegisterStride;
}

// A pixel block of the program's form, with the residency transforms of the
// named slots written in when one of them samples a restricted mip range.
struct UniformBlocks {
  // Both arrays start zeroed, so a shorter pixel form leaves defined bytes behind it. That matters
  // because blocks are compared for reuse and uploaded by pixel_bytes, not by the length the
  // caller supplied.
  std::array<uint8_t, kShader23UniformBlockBytes> vertex{};
  std::array<uint8_t, kShader23UniformBlockBytes> pixel{};
  uint32_t pixel_bytes = 0;
};

// A nonzero second control value in one named slot is enough. When none has it, the caller's block
// goes through untouched and the residency copy is skipped.
bool restricted(const PrimitiveRenderer::ShaderTextures23& textures, uint32_t slots) {
  for (uint32_t slot = 0; slot < kShader23Slots; ++slot)
    if ((slots & (1u << slot)) != 0 && textures.transforms[slot].control[1] != 0.0f) return true;
  return false;
}

// Entry i belongs to slot first_slot + i, so for the vertex block slot 16 lands in entry 0 and
// slot 19 in entry 3. Slots outside the named mask keep the bytes the caller supplied.
void write_residency(uint8_t* block, size_t first_entry, const PrimitiveRenderer::ShaderTextures23& textures,
                     uint32_t first_slot, uint32_t count, uint32_t named) {
  for (uint32_t i = 0; i < count; ++i)
    if ((named & (1u << (first_slot + i))) != 0)
      std::memcpy(block + first_entry + i * sizeof(SamplingResidency), &textures.transforms[first_slot + i],
                  sizeof(SamplingResidency));
}

// Copies the caller's data and patches the copies, so the request stays unmodified and can be
// drawn again with another program by draw_shader23. The sizes copied here rely on
// shader23_preconditions having accepted the pixel data first.
UniformBlocks build_uniform_blocks(const Shader23DrawRequest& draw, const PrimitiveRenderer::ShaderProgram23& program) {
  UniformBlocks blocks;
  const PrimitiveRenderer::ShaderTextures23& textures = *draw.textures;
  std::memcpy(blocks.vertex.data(), draw.vertex_uniforms, kShader23UniformBlockBytes);
  // Bits 16 to 19 of the resident mask are the four vertex sampler slots, and bits 0 to 15 are the
  // pixel slots.
  const uint32_t vertex_named = program.resident_mask & 0xF0000u;
  if (restricted(textures, vertex_named))
    write_residency(blocks.vertex.data(), offsetof(shader::ShaderUniforms23, residency), textures, 16, 4, vertex_named);
  const uint32_t pixel_named = program.resident_mask & 0xFFFFu;
  if (program.fixed_pixel != 0) {
    blocks.pixel_bytes = kFixedPixelBlockBytes;
    std::memcpy(blocks.pixel.data(), draw.pixel_data.data(), draw.pixel_data.size());
    // This form has eight residency entries starting at byte 432, right after the shorter accepted
    // length. A caller that passes just 432 bytes therefore gets zeroed entries unless they are
    // written here.
    if (restricted(textures, pixel_named & 0xFF)) write_residency(blocks.pixel.data(), 432, textures, 0, 8, pixel_named);
  } else if (program.pixel_from_module != 0) {
    blocks.pixel_bytes = kPixel1BlockBytes;
    // With no explicit pixel data, the first 128 bytes of the general pixel uniforms serve as the
    // constants, which is eight registers of four floats.
    if (draw.pixel_data.empty())
      std::memcpy(blocks.pixel.data(), draw.pixel_uniforms, 128);
    else
      std::memcpy(blocks.pixel.data(), draw.pixel_data.data(), draw.pixel_data.size());
    if (restricted(textures, pixel_named & 0xFF)) write_residency(blocks.pixel.data(), 384, textures, 0, 8, pixel_named);
  } else {
    blocks.pixel_bytes = kShader23UniformBlockBytes;
    std::memcpy(blocks.pixel.data(), draw.pixel_uniforms, kShader23UniformBlockBytes);
    if (restricted(textures, pixel_named))
      write_residency(blocks.pixel.data(), offsetof(shader::ShaderUniforms23, residency), textures, 0, 16,
                      pixel_named);
  }
  return blocks;
}

}  // namespace

// Decides whether the batch can be drawn without recording or changing anything. The later steps
// index streams, images and blocks with no checks of their own, so a new input form has to be
// admitted here before they can handle it.
bool PrimitiveRenderer::shader23_preconditions(const Shader23DrawRequest& draw, const ShaderProgram23& program) const {
  const ShaderGeometry23& geometry = *draw.geometry;
  const DrawStateA& state = *draw.state;
  // Objects carry the session they were made in, and one from another session is refused. The
  // count must be nonzero here because the last vertex is computed below as first + count - 1.
  if (program.generation != session_id_ || geometry.count == 0 || geometry.primitive_type < 2 ||
      geometry.primitive_type > 6)
    return false;
  // Both directions count: a program that needs the extra set must get one, and a program that
  // does not must not be handed one, since its layout would have no place for it.
  if (program.needs_extra_set() != (draw.extra_set != 0)) return false;

  const size_t pixel_data = draw.pixel_data.size();
  if (program.fixed_pixel != 0) {
    // Either the full block or the part before the residency entries; build_uniform_blocks leaves
    // the rest zero in the short form.
    if (pixel_data != kFixedPixelBlockBytes && pixel_data != 432) return false;
  } else if (program.pixel_from_module != 0) {
    if (pixel_data != 0 && pixel_data != kPixel1BlockBytes && pixel_data != 384 && pixel_data != 128) return false;
    const bool extended = program.link.fragment.summary.flags[vorla::shader::kFragmentFlagConstantsAboveC7] != 0;
    // A 128-byte block ends after eight registers, c0 to c7, so a module flagged as using higher
    // constants refuses it, while 384 bytes or more pass.
    if (extended && pixel_data != 0 && pixel_data < 384) return false;
  } else if (pixel_data != 0) {
    return false;
  }

  if (geometry.input) {
    if (geometry.input->generation != session_id_) return false;
    // Every attribute the vertex shader reads must be supplied. With inputs 0b101 and locations
    // 0b001 the remainder is 0b100, so the draw is refused; extra supplied locations do no harm.
    if ((program.link.vertex.input_mask & ~geometry.input->location_mask) != 0) return false;
  } else if (geometry.streams[0].stride != kRegisterStride) {
    return false;
  }
  const uint32_t bindings = binding_mask_of(geometry);
  const bool indexed = geometry.index_buffer != nullptr || !draw.index_bytes.empty();
  // The last vertex of a non-indexed draw, widened before adding so that a large first cannot
  // wrap. First 10 with count 3 gives 12.
  const uint64_t last = uint64_t{geometry.first} + geometry.count - 1;
  if (!draw.vertex_bytes.empty()) {
    const Shader23Stream& stream = geometry.streams[0];
    // Inline vertices are one tightly owned array: binding 0 alone, no stream buffer or offset, no
    // index buffer and first equal to zero. The recording code depends on this when it draws
    // inline indices from first index 0.
    if (bindings != 1 || draw.vertex_bytes.size() > kFrameBufferBytes || geometry.index_buffer || geometry.first != 0 ||
        stream.buffer || stream.offset != 0)
      return false;
    const uint64_t stride = stream.stride;
    const uint64_t vertex_end = minimum_stride(geometry, 0);
    if (!draw.index_bytes.empty()) {
      const uint32_t width = geometry.index_format == kShader23Index16 ? 2 : 4;
      if (geometry.index_format != kShader23Index16 && geometry.index_format != kShader23Index32) return false;
      // Inline indices must match the count exactly, so six 16-bit indices need 12 bytes and
      // neither fewer nor more.
      if (draw.index_bytes.size() != uint64_t{geometry.count} * width) return false;
      for (uint32_t i = 0; i < geometry.count; ++i) {
        uint32_t index = 0;
        // Copying through memcpy avoids an unaligned read. For 16-bit indices only the first two
        // bytes of the zeroed value are filled, which yields the index itself on a little-endian
        // host.
        std::memcpy(&index, draw.index_bytes.data() + i * width, width);
        // The vertex starting at this offset must lie wholly inside the array. With stride 16, a
        // minimum of 12 and 44 bytes of data, index 2 ends at 2 * 16 + 12 = 44 and passes, while
        // index 3 fails.
        if ((uint64_t{index} + geometry.base_vertex) * stride + vertex_end > draw.vertex_bytes.size()) return false;
      }
    } else if (last * stride + vertex_end > draw.vertex_bytes.size()) {
      return false;
    }
  } else if (!draw.index_bytes.empty()) {
    return false;
  }

  for (uint32_t binding = 0; binding < 16; ++binding) {
    if ((bindings & (1u << binding)) == 0) continue;
    const Shader23Stream& stream = geometry.streams[binding];
    const uint32_t minimum = minimum_stride(geometry, binding);
    // A stride of zero is accepted and means every vertex reads the same element. Any other stride
    // must cover the attributes of its binding and stay within the device limit.
    if (stream.stride > max_vertex_input_binding_stride_ || (stream.stride != 0 && stream.stride < minimum))
      return false;
    if (!draw.vertex_bytes.empty()) continue;
    // The offset is compared with the size before the subtraction, so the unsigned difference
    // cannot wrap. After this, the stream holds at least one whole vertex.
    if (!stream.buffer || stream.offset > stream.buffer->logical_bytes ||
        stream.buffer->logical_bytes - stream.offset < minimum)
      return false;
    // The last vertex needs only its minimum bytes, not a full stride, so a buffer may end without
    // trailing padding. With stride zero this reduces to the single-vertex test above.
    if (!indexed && last * stream.stride + minimum > stream.buffer->logical_bytes - stream.offset) return false;
  }
  if (geometry.index_buffer) {
    const uint32_t width = geometry.index_format == kShader23Index16 ? 2 : 4;
    if (geometry.index_format != kShader23Index16 && geometry.index_format != kShader23Index32) return false;
    // For a bound index buffer, first counts indices, not bytes: first 6 and count 3 with 16-bit
    // indices need (6 + 3) * 2 = 18 bytes.
    if ((uint64_t{geometry.first} + geometry.count) * width > geometry.index_buffer->logical_bytes) return false;
  }
  // Tests the padded sizes, because the upload advances by them. A batch that exceeds a whole
  // frame buffer would not fit in a fresh slot either, so it is refused instead of causing a
  // rollover.
  if (align4(draw.vertex_bytes.size()) + align4(draw.index_bytes.size()) > kFrameBufferBytes) return false;
  if (gtao_deferral_active()) return false;

  const ShaderTextures23& textures = *draw.textures;
  // Each slot the program samples must have a texture bound, which lets the later loops
  // dereference the images and samplers of those slots directly.
  if (textures.generation != session_id_ || (program.sampler_mask & ~textures.bound_mask) != 0) return false;
  // The sampled slots that hold mixed-sign textures must be exactly those the program was built
  // for, since its layout and the second, unsigned view of each such slot depend on that mask.
  if ((textures.mixed_mask & program.sampler_mask) != program.mixed_sign_mask) return false;

  const std::array<float, 4>& v = draw.viewport;
  // Finiteness comes first because comparisons with NaN are false, and a NaN would slip through
  // the range tests that follow.
  if (!std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); })) return false;
  if (v[0] < 0 || v[1] < 0 || v[2] <= 0 || v[3] <= 0) return false;
  const AttachmentBinding* binding = current_binding_.get();
  if (binding == nullptr) return false;
  // Without a color image the depth target gives the size. The sums below are made in double so
  // that rounding in float cannot hide a small overshoot of the edge.
  const double target_width = binding->color.image ? binding->color.width() : binding->depth.width();
  const double target_height = binding->color.image ? binding->color.height() : binding->depth.height();
  if (double{v[0]} + v[2] > target_width || double{v[1]} + v[3] > target_height) return false;

  // Only a prepared vertex program carries sampler types; for other sources the kinds stay zero.
  const auto vertex_kinds = [&]() -> std::array<uint8_t, 16> {
    if (const auto* prepared = std::get_if<vorla::shader::PreparedProgram23>(&program.link.vertex.source))
      return prepared->interface.sampler_types;
    return {};
  }();
  for (uint32_t slot = 0; slot < kShader23Slots; ++slot) {
    if ((program.sampler_mask & (1u << slot)) == 0) continue;
    const std::shared_ptr<ImageResource>& image = textures.images[slot];
    // An image cannot be sampled while it is also an attachment of the current pass, so such a
    // feedback draw is refused.
    if (image == binding->color.image || image == binding->depth.image) return false;
    const uint8_t kind = slot < 16 ? program.link.fragment.summary.sampler_kinds[slot] : vertex_kinds[slot - 16];
    // The view type has to agree with the sampler type declared in the shader: a cube image needs
    // a cube sampler, and a flat image must not meet one.
    if ((image->description.cube != 0) != (kind == vorla::shader::kSamplerTypeCube)) return false;
    if (slot < 8 && (program.signed_mask & (1u << slot)) != 0 && image->description.format != VK_FORMAT_R8G8_SNORM &&
        image->description.signed_as_unsigned == 0)
      return false;
  }
  (void)state;
  return true;
}

// Does all fallible preparation first (checks, capacity, layouts, descriptor set, pipeline) and
// then records. A failure during preparation is thermore reported by result value: NotDrawable for
// unsuitable input, OptionalRefused when the caller may retry with a plainer program, and Failed
// otherwise.
PrimitiveRenderer::ShaderDrawAttempt23 PrimitiveRenderer::attempt_shader23_geometry(const Shader23DrawRequest& draw) {
  if (!ready_ || !recording_ || !draw.program || draw.geometry == nullptr || draw.state == nullptr ||
      !draw.textures || draw.vertex_uniforms == nullptr || draw.pixel_uniforms == nullptr)
    return Attempt::NotDrawable;
  std::shared_ptr<ShaderProgram23> program = draw.program;
  // A program that reads receiver normals needs geometry that supplies them at that location. If
  // it does not, the program's fallback takes over, and every check and key from here on uses the
  // replacement.
  if (program->receiver_normal_location >= 0) {
    const auto& input = draw.geometry->input;
    if (!input || (input->location_mask & (1u << program->receiver_normal_location)) == 0) {
      program = program->fallback;
      if (!program) return Attempt::NotDrawable;
    }
  }
  if (!shader23_preconditions(draw, *program)) return Attempt::NotDrawable;

  const ShaderGeometry23& geometry = *draw.geometry;
  const DrawStateA& state = *draw.state;
  const ShaderTextures23& textures = *draw.textures;
  // A depth-writing draw that cannot write the receiver outputs beside its
  // depth would leave the receiver targets behind the depth, so it ends the
  // surface and goes into the plain targets.
  const bool receiver_program = program->receiver_output != 0;
  // A receiver program can still draw when its outputs are not kept. The receiver record is then
  // built with that fact passed in.
  const bool keeps_outputs = receiver_program && shader23_keeps_receiver_outputs(*program);
  if (state.depth_enable != 0 && state.depth_write_enable != 0 && !keeps_outputs &&
      (current_binding_->geometry || receiver_surface_current()) &&
      !note_depth_mutation("unsupported linked depth winner"))
    return Attempt::Failed;
  // Worked out ahead of the try block because the handler reads it. It follows the program
  // actually chosen above, so a plain fallback program is no longer optional and its errors count
  // as failures.
  const bool optional = draw.optional_preparation && (receiver_program || program->needs_extra_set());
  try {
    UniformBlocks blocks = build_uniform_blocks(draw, *program);
    receiver::ShaderReceiverUniforms receiver_record;
    receiver::ShaderReceiverNormalUniforms normal_record;
    if (receiver_program) {
      receiver_record = shader23_receiver_record(draw, keeps_outputs);
      if (draw.receiver_normal_uniforms != nullptr) normal_record = *draw.receiver_normal_uniforms;
    }
    const auto bytes_of = [](const auto& record) {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&record), sizeof(record));
    };
    // The entries are views of the local blocks and records, which must outlive the upload loop.
    // Each of the first two carries a texture revision, a resident mask and a version beside its
    // bytes for the reuse test; the receiver entries have just their bytes.
    const Shader23UniformBlock stage_blocks[kUniformStages] = {
        {std::span<const uint8_t>(blocks.vertex.data(), kShader23UniformBlockBytes), textures.revision,
         program->resident_mask & 0xF0000u, draw.vertex_version},
        {std::span<const uint8_t>(blocks.pixel.data(), blocks.pixel_bytes), textures.revision,
         program->resident_mask & 0xFFFFu, draw.pixel_version},
        {bytes_of(receiver_record)},
        {bytes_of(normal_record)},
    };
    // The fill moves by these strides and not by the block sizes, as dynamic uniform offsets must
    // respect the device's alignment.
    const uint32_t strides[kUniformStages] = {shader23_uniform_stride_, shader23_uniform_stride_, stride_128_,
                                              stride_64_};
    const size_t kind = layout_kind(*program);
    const size_t stages = 2 + kind;  // the receiver blocks the layout declares

    const bool mixed = program->mixed_sign_mask != 0;
    Shader23DescriptorKey set_key;
    // Only sampled slots enter the key, so two draws that differ in a texture the program ignores
    // share a descriptor set. The final entry holds the mixed-sign mask, which separates sets of
    // different layouts.
    for (uint32_t slot = 0; slot < kShader23Slots; ++slot)
      if ((program->sampler_mask & (1u << slot)) != 0) set_key.entries[slot] = textures.identities[slot];
    set_key.entries[kShader23Slots] = {program->mixed_sign_mask, 0};

    const AttachmentBinding& binding = *current_binding_;
    Pipeline23Inputs inputs;
    for (uint32_t b = 0; b < 16; ++b) inputs.strides[b] = geometry.streams[b].stride;
    inputs.binding_mask = binding_mask_of(geometry);
    inputs.primitive_type = geometry.primitive_type;
    inputs.state = &state;
    inputs.program_id = program->id;
    inputs.vertex_input_mask = program->link.vertex.input_mask;
    inputs.input_id = geometry.input ? geometry.input->id : 0;
    inputs.pixel_takes_fog = program->link.plan.pixel.fog_location >= 0;
    inputs.attachments = binding.key.pass;
    inputs.color_flag = binding.color.image && binding.color.image->description.alpha_one != 0 ? 1 : 0;
    const Pipeline23Key pipeline_key = make_pipeline23_key(inputs);

    // Capacity of the active slot; a full slot is submitted and the draw
    // goes into the next one, where every block is written afresh.
    const auto fits = [&] {
      const FrameContext& frame = active_frame();
      if (frame.shader23_draws >= kMaxShader23Draws) return false;
      const uint64_t inline_bytes = align4(draw.vertex_bytes.size()) + align4(draw.index_bytes.size());
      if (!upload_room(inline_bytes)) return false;
      // Only blocks that cannot be reused take space, so a run of draws with unchanged uniforms
      // fits even when the buffer is nearly full. The upload loop below repeats the same test and
      // must reach the same answer.
      uint64_t uniform_bytes = 0;
      for (size_t stage = 0; stage < stages; ++stage)
        if (!shader23_uniform_reusable(frame.shader23_last_uniforms[stage], stage_blocks[stage]))
          uniform_bytes += strides[stage];
      if (frame.shader23_uniform_fill + uniform_bytes > kShader23UniformBufferBytes) return false;
      // A pipeline already stamped with this frame adds nothing to the retained list, so a full
      // list still admits draws that use it. A pipeline not yet in the cache counts as a new
      // entry.
      const Pipeline23* cached = pipelines23_.peek(pipeline_key);
      const bool retained = cached != nullptr && cached->retained_frame == frame_serial_;
      if (!retained && frame.retained_pipelines23.size() >= kMaxRetainedPipelines) return false;
      // A set already cached for this slot needs no allocation, so an exhausted pool still serves
      // repeated texture combinations.
      if (frame.shader23_sets[kind].count(set_key) == 0 && frame.shader23_sets_allocated >= kShader23PoolSets)
        return false;
      size_t adding = 0;
      // An image bound in two sampled slots is counted twice, since neither is stamped yet. This
      // errs toward an earlier submit.
      for (uint32_t slot = 0; slot < kShader23Slots; ++slot)
        if ((program->sampler_mask & (1u << slot)) != 0 && textures.images[slot]->retained_frame != frame_serial_)
          ++adding;
      return frame.retained_images.size() + adding <= kMaxRetainedImages;
    };
    if (!fits()) {
      submit_frame(true);
      advance_slot();
      if (!begin_frame()) return Attempt::Failed;
      ++shader23_statistics_.rollovers;
    }

    // Must come before the descriptor set and the pipeline, both of which read the shared layouts.
    // The frame reference is likewise taken only now, because a rollover changes the active slot.
    ensure_shader23_layouts(program->receiver_output, mixed);
    FrameContext& frame = active_frame();
    const VkDescriptorSet set = shader23_descriptor_set(*program, textures, set_key, kind);
    const std::shared_ptr<Pipeline23> pipeline = shader23_pipeline(draw, *program, pipeline_key);
    // The stamp keeps the retained list free of repeats: the first use in a frame adds the
    // pipeline, and later uses find the current serial and skip. The list's reference keeps the
    // handle alive even if the cache evicts it.
    if (pipeline->retained_frame != frame_serial_) {
      frame.retained_pipelines23.push_back(pipeline);
      pipeline->retained_frame = frame_serial_;
    }

    // Runs before the render pass begins, as layout transitions are not generally allowed inside
    // one. Images and samplers are retained because the recorded commands refer to them until the
    // frame retires.
    for (uint32_t slot = 0; slot < kShader23Slots; ++slot) {
      if ((program->sampler_mask & (1u << slot)) == 0) continue;
      const std::shared_ptr<ImageResource>& image = textures.images[slot];
      retain_image_for_frame(image);
      transition_image(image, 0, image->mip_levels, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kShaderStages,
                       VK_ACCESS_SHADER_READ_BIT);
      Sampler& sampler = *textures.samplers[slot];
      if (sampler.retained_frame != frame_serial_) {
        frame.retained_samplers.push_back(textures.samplers[slot]);
        sampler.retained_frame = frame_serial_;
      }
    }

    uint32_t offsets[kUniformStages] = {};
    for (size_t stage = 0; stage < stages; ++stage) {
      Shader23UniformRecord& last = frame.shader23_last_uniforms[stage];
      // An unchanged block reuses the offset of its last upload in this slot. Otherwise it is
      // copied to the current fill, remembered, and the fill advances, so earlier draws in the
      // slot keep the data they were recorded with.
      if (shader23_uniform_reusable(last, stage_blocks[stage])) {
        ++shader23_statistics_.uniform_reuses;
      } else {
        shader23_statistics_.bytes_uploaded += stage_blocks[stage].bytes.size();
        const uint32_t offset = static_cast<uint32_t>(frame.shader23_uniform_fill);
        std::memcpy(static_cast<uint8_t*>(frame.shader23_uniforms.mapped) + offset, stage_blocks[stage].bytes.data(),
                    stage_blocks[stage].bytes.size());
        remember_shader23_uniform(last, stage_blocks[stage], offset);
        frame.shader23_uniform_fill += strides[stage];
      }
      offsets[stage] = last.offset;
    }
    VkDeviceSize inline_vertex_offset = 0;
    VkDeviceSize inline_index_offset = 0;
    if (!draw.vertex_bytes.empty()) {
      uint8_t* upload = static_cast<uint8_t*>(frame.upload.mapped);
      inline_vertex_offset = frame.up_bytes;
      std::memcpy(upload + inline_vertex_offset, draw.vertex_bytes.data(), draw.vertex_bytes.size());
      // Padding the vertex data keeps the index data on a 4-byte boundary, which both index widths
      // need. With 30 bytes of vertices at fill 0, the fill becomes 32 and the indices start
      // there.
      frame.up_bytes += align4(draw.vertex_bytes.size());
      shader23_statistics_.bytes_uploaded += draw.vertex_bytes.size() + draw.index_bytes.size();
      ++shader23_statistics_.inline_draws;
      if (!draw.index_bytes.empty()) {
        inline_index_offset = frame.up_bytes;
        std::memcpy(upload + inline_index_offset, draw.index_bytes.data(), draw.index_bytes.size());
        frame.up_bytes += align4(draw.index_bytes.size());
      }
    }

    begin_render_pass();
    bind_pipeline_cached(pipeline->handle);
    // Only a write into the winner's depth goes unpaired; private depth
    // targets (a model shadow's map) leave the winner intact.
    if (depth_winner_active_ != 0 && state.depth_enable != 0 && state.depth_write_enable != 0 &&
        is_current_depth_slice(current_binding_->depth))
      note_unpaired_depth_writer();
    // Values that vary per draw travel as push constants. Only the low byte of alpha_test is the
    // reference; the comparison itself is a specialization constant chosen in shader23_pipeline.
    const PixelOutputBlock output{state.alpha_test & 0xFFu, state.fog_color, state.fog_start, state.fog_end,
                                  state.fog_density,        state.min_depth, state.max_depth};
    const VkPipelineLayout layout = program_layout(*program, shader23_pipeline_layouts_[kind]);
    // The layout and the module it replaces live with the override, which
    // the cache that made it may drop before the frame retires.
    if (program->override_layout != VK_NULL_HANDLE &&
        (frame.retained_storages.empty() || frame.retained_storages.back() != program))
      retain_storage(program);
    api_.vkCmdPushConstants(frame.command, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(output), &output);
    // One dynamic offset is passed for each uniform block the layout declares, in binding order.
    // The set itself always points at the start of the uniform buffer, so these offsets select the
    // draw's data.
    api_.vkCmdBindDescriptorSets(frame.command, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set,
                                 static_cast<uint32_t>(stages), offsets);
    // This path binds its own set and push constants, so the cached state is marked stale; a later
    // draw that trusted it would skip a bind it needs.
    frame.dynamic_state.push_valid = false;
    frame.dynamic_state.set_valid = false;
    if (draw.extra_set != 0) {
      const VkDescriptorSet extra = reinterpret_cast<VkDescriptorSet>(draw.extra_set);
      api_.vkCmdBindDescriptorSets(frame.command, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 1, 1, &extra, 0, nullptr);
    }
    const float viewport[6] = {draw.viewport[0], draw.viewport[1], draw.viewport[2],
                               draw.viewport[3], state.min_depth,  state.max_depth};
    const float rectangle[4] = {draw.viewport[0], draw.viewport[1], draw.viewport[2], draw.viewport[3]};
    set_dynamic_draw_state(viewport, scissor_rectangle(rectangle, state), state);

    // Consecutive bindings go in one call.
    const uint32_t bindings = binding_mask_of(geometry);
    // Groups neighbouring bindings into runs. Mask 0b1011 gives two calls, one for bindings 0 and
    // 1 and one for binding 3.
    for (uint32_t first = 0; first < 16;) {
      if ((bindings & (1u << first)) == 0) {
        ++first;
        continue;
      }
      VkBuffer buffers[16];
      VkDeviceSize offsets_of[16];
      uint32_t count = 0;
      while (first + count < 16 && (bindings & (1u << (first + count))) != 0) {
        const Shader23Stream& stream = geometry.streams[first + count];
        // A stream without a buffer can only be the inline one at binding 0, as the preconditions
        // demand a buffer for the others, so the upload buffer stands in for it.
        buffers[count] = stream.buffer ? stream.buffer->handle : frame.upload.handle;
        offsets_of[count] = stream.buffer ? stream.offset : inline_vertex_offset;
        ++count;
      }
      api_.vkCmdBindVertexBuffers(frame.command, first, count, buffers, offsets_of);
      first += count;
    }
    // The vertex and index bindings made here bypass the cached state as well, so both are marked
    // stale.
    frame.dynamic_state.vertex_valid = false;
    frame.dynamic_state.index_valid = false;
    const VkIndexType index_type =
        geometry.index_format == kShader23Index16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32;
    if (geometry.index_buffer) {
      api_.vkCmdBindIndexBuffer(frame.command, geometry.index_buffer->handle, 0, index_type);
      // The buffer is bound at offset 0 and first selects the starting index. The inline case
      // below does the reverse: the byte offset locates the data and the first index is 0.
      api_.vkCmdDrawIndexed(frame.command, geometry.count, 1, geometry.first,
                            static_cast<int32_t>(geometry.base_vertex), 0);
    } else if (!draw.index_bytes.empty()) {
      api_.vkCmdBindIndexBuffer(frame.command, frame.upload.handle, inline_index_offset, index_type);
      api_.vkCmdDrawIndexed(frame.command, geometry.count, 1, 0, static_cast<int32_t>(geometry.base_vertex), 0);
    } else {
      api_.vkCmdDraw(frame.command, geometry.count, 1, geometry.first, 0);
    }
    if (geometry.index_buffer) retain_in_frame(geometry.index_buffer);
    for (uint32_t b = 0; b < 16; ++b)
      if ((bindings & (1u << b)) != 0 && geometry.streams[b].buffer) retain_in_frame(geometry.streams[b].buffer);
    if (keeps_outputs) count_receiver_draw(state, receiver_record.kind);
    ++frame.shader23_draws;
    ++frame.draws;
    ++shader23_statistics_.draws;
    return Attempt::Drawn;
  } catch (const std::exception& error) {
    // An optional program that could not be prepared is logged quietly and handed back, so
    // draw_shader23 can try the underlying program. For other draws the exception is an error and
    // the draw is lost.
    if (optional) {
      log_message(LogLevel::Debug, "Vulkan shader23 optional preparation refused before draw: %s; native pair retained",
                  error.what());
      return Attempt::OptionalRefused;
    }
    log_message(LogLevel::Error, "Vulkan shader23 draw: %s", error.what());
    return Attempt::Failed;
  }
}

// Finds or builds the set for one combination of textures. The cache belongs to the frame slot and
// a set is not rewritten after it is cached, so draws already recorded with it stay valid.
// Failures throw and are turned into a result by attempt_shader23_geometry.
VkDescriptorSet PrimitiveRenderer::shader23_descriptor_set(const ShaderProgram23& program,
                                                           const ShaderTextures23& textures,
                                                           const Shader23DescriptorKey& key, size_t kind) {
  FrameContext& frame = active_frame();
  auto& cache = frame.shader23_sets[kind];
  if (const auto found = cache.find(key); found != cache.end()) {
    ++shader23_statistics_.descriptor_hits;
    return found->second;
  }
  ++shader23_statistics_.descriptor_misses;
  const bool mixed = program.mixed_sign_mask != 0;
  auto allocate = make_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  // Mixed-sign programs bring their own set layout and draw from a separate pool; the rest share
  // one layout per receiver kind.
  allocate.descriptorPool = mixed ? frame.shader23_mixed_pool : frame.shader23_pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = mixed ? &program.mixed_set_layout : &shader23_set_layouts_[kind];
  VkDescriptorSet set = VK_NULL_HANDLE;
  const VkResult result = api_.vkAllocateDescriptorSets(device_, &allocate, &set);
  if (result != VK_SUCCESS) {
    log_message(LogLevel::Error, "Vulkan shader23 %s: result=%d", "sampled descriptor", static_cast<int>(result));
    throw std::runtime_error("sampled descriptor");
  }
  ++frame.shader23_sets_allocated;

  // The offset is zero and the range is one block, because dynamic offsets given at bind time move
  // the window. This is what lets one set serve many draws with different uniforms.
  const VkDescriptorBufferInfo uniforms{frame.shader23_uniforms.handle, 0, kShader23UniformBlockBytes};
  std::vector<VkDescriptorImageInfo> images;
  images.reserve(2 * kShader23Slots);  // no reallocation: the writes point into it
  std::vector<VkWriteDescriptorSet> writes;
  // Appends a write for one descriptor and returns it so the caller can attach its buffer or image
  // pointer. That reference is good only until the next call, since the vector may reallocate.
  const auto write = [&](uint32_t binding, VkDescriptorType type) -> VkWriteDescriptorSet& {
    auto entry = make_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    entry.dstSet = set;
    entry.dstBinding = binding;
    entry.descriptorCount = 1;
    entry.descriptorType = type;
    return writes.emplace_back(entry);
  };
  write(kShader23VertexUniformBinding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC).pBufferInfo = &uniforms;
  write(kShader23PixelUniformBinding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC).pBufferInfo = &uniforms;
  const VkDescriptorBufferInfo receiver{frame.shader23_uniforms.handle, 0, sizeof(receiver::ShaderReceiverUniforms)};
  const VkDescriptorBufferInfo receiver_normal{frame.shader23_uniforms.handle, 0,
                                               sizeof(receiver::ShaderReceiverNormalUniforms)};
  // The receiver bindings exist only in the layouts of programs that have them: output 1 adds the
  // first, and output 2 adds both.
  if (program.receiver_output != 0)
    write(kShader23ReceiverBinding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC).pBufferInfo = &receiver;
  if (program.receiver_output == 2)
    write(kShader23ReceiverNormalBinding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC).pBufferInfo = &receiver_normal;
  // A shared layout declares every slot. Slots the program does not sample
  // get the white fallback: some drivers read every descriptor of a bound
  // set, written or not.
  std::shared_ptr<ImageResource> filler;
  std::shared_ptr<Sampler> filler_sampler;
  if (!mixed && program.sampler_mask != kShader23SlotMask) {
    filler = fallback_image(false, false, false);
    filler_sampler = get_sampler(SamplerKey{});
    if (!filler || !filler_sampler) throw std::runtime_error("Fallback texture unavailable");
    retain_image_for_frame(filler);
    transition_image(filler, 0, filler->mip_levels, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kShaderStages,
                     VK_ACCESS_SHADER_READ_BIT);
    if (filler_sampler->retained_frame != frame_serial_) {
      frame.retained_samplers.push_back(filler_sampler);
      filler_sampler->retained_frame = frame_serial_;
    }
  }
  for (uint32_t slot = 0; slot < kShader23Slots; ++slot) {
    if ((program.sampler_mask & (1u << slot)) == 0) {
      // No filler is made for a mixed-sign program, which has its own layout, so its unsampled
      // slots are left out.
      if (!filler) continue;
      images.push_back({filler_sampler->handle, filler->sampled_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
      write(kShader23SamplerBindingBase + slot, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER).pImageInfo = &images.back();
      continue;
    }
    const ImageResource& image = *textures.images[slot];
    const VkSampler sampler = textures.samplers[slot]->handle;
    images.push_back({sampler, image.sampled_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
    write(kShader23SamplerBindingBase + slot, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER).pImageInfo = &images.back();
    // A mixed-sign slot is exposed twice with the same sampler, once through the normal view and
    // once through the unsigned one. This is why room for two image entries per slot is reserved
    // above.
    if ((program.mixed_sign_mask & (1u << slot)) != 0) {
      images.push_back({sampler, image.unsigned_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
      write(kShader23UnsignedViewBindingBase + slot, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER).pImageInfo =
          &images.back();
    }
  }
  api_.vkUpdateDescriptorSets(device_, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
  cache.emplace(key, set);
  shader23_statistics_.largest_descriptor_cache = std::max(shader23_statistics_.largest_descriptor_cache, cache.size());
  return set;
}

// Returns a cached pipeline or creates one from the key. The serial increases with each call and
// is stored as the time of use, which lets the cache tell recent entries from old ones.
std::shared_ptr<Pipeline23> PrimitiveRenderer::shader23_pipeline(const Shader23DrawRequest& draw,
                                                                 const ShaderProgram23& program,
                                                                 const Pipeline23Key& key) {
  const uint64_t use = ++shader23_draw_serial_;
  if (std::shared_ptr<Pipeline23> cached = pipelines23_.find(key, use)) return cached;

  const ShaderGeometry23& geometry = *draw.geometry;
  PipelineKey build;
  build.stride = key.stream0_stride;
  build.topology = key.primitive_type;
  std::memcpy(build.render_state, key.draw_state.data(), sizeof(build.render_state));
  build.input_mask = static_cast<uint16_t>(program.link.vertex.input_mask);
  build.render_pass = key.attachments;
  build.color_without_alpha = static_cast<uint8_t>(key.color_flag);
  build.input_layout = key.input_id;
  // Stream 0 has its own stride field, so the others shift down by one: binding 1 goes to element
  // 0 and binding 15 to element 14.
  for (uint32_t b = 1; b < 16; ++b) build.stream_strides[b - 1] = key.binding_strides[b];
  std::vector<VkVertexInputAttributeDescription> attributes;
  if (geometry.input) {
    for (uint32_t i = 0; i < geometry.input->attribute_count; ++i) {
      const Shader23Attribute& a = geometry.input->attributes[i];
      attributes.push_back({a.location, a.binding, static_cast<VkFormat>(a.format), a.offset});
    }
  }
  const uint32_t constants[2] = {key.alpha_comparison, key.fog};
  // Constant 0 takes the alpha comparison from the first word and constant 1 the fog mode from the
  // second, four bytes in. Both come from the key, so each combination has its own pipeline.
  const VkSpecializationMapEntry entries[2] = {{0, 0, sizeof(uint32_t)}, {1, sizeof(uint32_t), sizeof(uint32_t)}};
  const VkSpecializationInfo specialization{2, entries, sizeof(constants), constants};
  const VkPipelineLayout layout = program_layout(program, shader23_pipeline_layouts_[layout_kind(program)]);

  const VkDevice device = device_;
  const PFN_vkDestroyPipeline destroy = api_.vkDestroyPipeline;
  // The deleter holds copies of the device and the destroy function, so it does not reach back
  // into the renderer. The owner is made before the handle; if creation throws, the deleter finds
  // no handle and frees just the object.
  std::shared_ptr<Pipeline23> pipeline(new Pipeline23{}, [device, destroy](Pipeline23* p) {
    if (p->handle != VK_NULL_HANDLE) destroy(device, p->handle, nullptr);
    delete p;
  });
  pipeline->handle = create_graphics_pipeline(build, program.vertex_module, program.pixel_module, nullptr, layout,
                                              attributes.data(), static_cast<uint32_t>(attributes.size()),
                                              &specialization);
  // Such a pipeline depends on objects owned outside the shared layouts, so it holds the caller's
  // reference for as long as it is cached or retained.
  if (program.mixed_sign_mask != 0 || program.needs_extra_set()) pipeline->keep_alive = draw.keep_alive;
  pipelines23_.insert(key, pipeline, use);
  return pipeline;
}

// Tries the requested program and, only after an optional refusal of a receiver program, draws
// once more with the underlying plain one. Other outcomes are final: NotDrawable and Failed both
// return false without a second attempt.
bool PrimitiveRenderer::draw_shader23(const Shader23DrawRequest& draw) {
  const ShaderDrawAttempt23 attempt = attempt_shader23_geometry(draw);
  if (attempt == ShaderDrawAttempt23::Drawn) return true;
  if (attempt != ShaderDrawAttempt23::OptionalRefused || !draw.underlying_program ||
      draw.program->receiver_output == 0)
    return false;
  if (!shader23_underlying_pair_valid(draw)) {
    log_message(LogLevel::Error, "Vulkan shader23 optional preparation: invalid original native fallback");
    return false;
  }
  // A local copy, because the request points at its geometry and the caller's must not change. It
  // lives until the second attempt returns, which is as long as the pointer is used.
  ShaderGeometry23 geometry = *draw.geometry;
  geometry.input = draw.underlying_input;
  Shader23DrawRequest underlying = draw;
  underlying.geometry = &geometry;
  underlying.program = draw.underlying_program;
  underlying.receiver_uniforms = nullptr;
  underlying.receiver_normal_uniforms = nullptr;
  // Clearing this makes an error in the second attempt a plain failure. The extra set is cleared
  // as well, since the validated underlying program does not take one and the preconditions would
  // refuse it.
  underlying.optional_preparation = false;
  underlying.extra_set = 0;
  underlying.underlying_program = nullptr;
  underlying.underlying_input = nullptr;
  return attempt_shader23_geometry(underlying) == ShaderDrawAttempt23::Drawn;
}

bool PrimitiveRenderer::shader23_keeps_receiver_outputs(const ShaderProgram23& program) const {
  const AttachmentBinding* binding = current_binding_.get();
  // An auxiliary target is written only by a program with receiver normals;
  // any other would leave it undefined where it draws.
  return binding != nullptr && binding->geometry && !binding->normals && gtao_.enabled == 0 &&
         (binding->authored == nullptr || program.receiver_output == 2);
}

// Both the program and its input, when there is one, must belong to the current session before the
// two programs are compared. The caller has already checked that the underlying program exists.
bool PrimitiveRenderer::shader23_underlying_pair_valid(const Shader23DrawRequest& draw) const {
  if (draw.underlying_program->generation != session_id_) return false;
  if (draw.underlying_input && draw.underlying_input->generation != session_id_) return false;
  return shader23_original_of(*draw.program, *draw.underlying_program);
}

bool shader23_original_of(const PrimitiveRenderer::ShaderProgram23& program,
                          const PrimitiveRenderer::ShaderProgram23& original) {
  // The substitute must be plain: no receiver outputs, no receiver normal uniforms and no extra
  // set, as the second attempt supplies none of them.
  if (original.receiver_output != 0 || original.receiver_normal_uniforms != 0 || original.needs_extra_set())
    return false;
  // Everything that shapes the uniform blocks, the texture checks and the linkage must match,
  // because the second attempt reuses the same request data. A difference in fixed_pixel, for
  // example, would make the pixel data be read in another form.
  return original.third_override == program.third_override && original.fixed_pixel == program.fixed_pixel &&
         original.mixed_sign_mask == program.mixed_sign_mask && original.resident_mask == program.resident_mask &&
         vorla::shader::program23_links_equal(original.link, program.link);
}

}  // namespace vorla::vk
