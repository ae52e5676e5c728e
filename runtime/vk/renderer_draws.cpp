// The draw paths of fixed-function and legacy geometry, the clears of the
// current attachments, draw-constant reuse and the scissor of a draw.

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "runtime/core/fvf_layout.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/program_records.h"
#include "runtime/vk/renderer_internal.h"
#include "runtime/vk/same_bytes.h"

namespace vorla::vk {
namespace {


// stage_fixed_draw_bytes moves on to a new frame once the current one retains this many pipelines.
// The list is emptied in complete_frame, when the GPU has finished with the slot.
constexpr size_t kFramePipelineLimit = 256;
// 16,777,215, the largest index value a Vulkan device has to accept without the
// fullDrawIndexUint32 feature. draw_fvf_user_pointer refuses a draw that holds a larger one.
constexpr uint32_t kMaxRawIndex = 0xFFFFFF;

// Rounds up to the next multiple of 4: 5 becomes 8, and 8 stays 8. The mask is 64-bit so the upper
// half of a large size is kept.
constexpr uint64_t align4(uint64_t bytes) { return (bytes + 3) & ~uint64_t{3}; }

// The pipeline key of a fixed draw: the draw state's pipeline words and the
// stream's layout; everything else is filled by bind_draw_state.
PrimitiveRenderer::PipelineKey fixed_draw_key(uint32_t stride, uint32_t fvf, uint32_t topology, const DrawStateA& state,
                                              const std::optional<PrimitiveRenderer::PixelStage>& pixel,
                                              bool canonical) {
  PrimitiveRenderer::PipelineKey key;
  key.stride = stride;
  key.fvf = fvf;
  key.topology = topology;
  // Takes the leading bytes of the state, as many as the key has room for. The words that select a
  // pipeline therefore have to stay at the front of DrawStateA, in the order the key expects;
  // moving a field there changes which draws share a pipeline.
  std::memcpy(key.render_state, &state, sizeof(key.render_state));
  // Set for draw, whose vertices are the renderer's own Vertex type, and clear for the two paths
  // that take the caller's stride and FVF.
  key.canonical_vertex = canonical ? 1 : 0;
  // Id 0 stands for no pixel program, whether the stage is absent or is present without a program.
  key.pixel_program = pixel && pixel->program ? pixel->program->id : 0;
  return key;
}

// The pointer refers into the caller's optional, so it is good only while that optional lives,
// which here is the length of one draw call.
const PrimitiveRenderer::PixelStage* stage_pointer(const std::optional<PrimitiveRenderer::PixelStage>& pixel) {
  return pixel ? &*pixel : nullptr;
}

}  // namespace

// Compares against the space left instead of adding, so a huge size cannot wrap the sum and pass.
// Nothing is reserved: the draw that asked has to advance up_bytes itself once it is recorded.
bool PrimitiveRenderer::upload_room(uint64_t bytes) const {
  const uint64_t used = active_frame().up_bytes;
  return used <= kFrameBufferBytes && bytes <= kFrameBufferBytes - used;
}

// Copies the vertices into the frame's upload buffer and records a non-indexed triangle list from
// them, or queues the draw for later replay. False means nothing was drawn, which includes an
// empty vertex span and a full upload buffer.
bool PrimitiveRenderer::draw(std::span<const Vertex> vertices, const Constants& constants, const DrawStateA& state,
                             const std::optional<PixelStage>& pixel,
                             const receiver::ShaderReceiverUniforms* receiver_uniforms) {
  const uint64_t bytes = uint64_t{sizeof(Vertex)} * vertices.size();
  if (!validate_pixel_stage(pixel) || !ready_ || !recording_ || vertices.empty() || !upload_room(bytes)) return false;
  try {
    if (!check_gtao_draw_ordering(constants, state, pixel)) return false;
    // While deferral is active, a draw that could be recorded at once is queued as well; otherwise
    // it would enter the command buffer ahead of draws that were issued before it.
    if (gtao_draw_deferrable(constants, state, pixel) || gtao_deferral_active()) {
      // The replay comes back through this path with its own copies.
      std::vector<Vertex> owned(vertices.begin(), vertices.end());
      return queue_deferred_draw(deferred_draw(
          [this, owned = std::move(owned), constants, state, pixel] {
            // The receiver uniforms are a bare pointer owned by the caller, so the replay passes
            // null instead of holding on to it.
            return draw(owned, constants, state, pixel, nullptr);
          },
          bytes, state));
    }
    FrameContext& frame = active_frame();
    const uint64_t offset = frame.up_bytes;
    std::memcpy(static_cast<uint8_t*>(frame.upload.mapped) + offset, vertices.data(), bytes);
    const PipelineKey key = fixed_draw_key(kVertexStride, kVertexFvf, kTriangleList, state, pixel, true);
    bind_draw_state(key, constants, state, VK_NULL_HANDLE, nullptr, stage_pointer(pixel), nullptr, receiver_uniforms);
    // The position goes into the binding offset, with first vertex 0 in the draw. Draws of other
    // strides share this buffer, so the offset need not be a whole number of vertices.
    bind_vertex_buffer_cached(frame.upload.handle, offset);
    api_.vkCmdDraw(frame.command, static_cast<uint32_t>(vertices.size()), 1, 0, 0);
    count_receiver_draw(state);
    // Advanced only after the draw is recorded. If binding throws, the next draw overwrites the
    // same bytes and no room is lost.
    frame.up_bytes += bytes;
    ++frame.draws;
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan user-pointer draw: %s", error.what());
    return false;
  }
}

// Draws from buffers that already live on the GPU. With indices, count and first are in indices
// and base_vertex is added to each; without them, count and first are in vertices and base_vertex
// is ignored. The ranges go to Vulkan as given, so the caller must keep them inside the buffers.
bool PrimitiveRenderer::draw_buffer(const std::shared_ptr<Buffer>& vertices, uint32_t stride, uint32_t fvf,
                                    uint32_t topology, uint32_t count, uint32_t first,
                                    const std::shared_ptr<Buffer>& indices, uint32_t index_format,
                                    int32_t base_vertex, const Constants& constants, const DrawStateA& state,
                                    const std::optional<PixelStage>& pixel, uint64_t vertex_offset,
                                    const receiver::ShaderReceiverUniforms* receiver_uniforms) {
  if (!validate_pixel_stage(pixel) || !ready_ || !recording_ || !vertices || count == 0) return false;
  try {
    if (!check_gtao_draw_ordering(constants, state, pixel)) return false;
    if (gtao_draw_deferrable(constants, state, pixel) || gtao_deferral_active()) {
      // Capturing by value copies the shared pointers, which keeps both buffers alive until the
      // replay. The byte count is 0 because this path takes no upload space, while draw passes its
      // vertex size.
      return queue_deferred_draw(deferred_draw(
          [=, this] {
            return draw_buffer(vertices, stride, fvf, topology, count, first, indices, index_format, base_vertex,
                               constants, state, pixel, vertex_offset, nullptr);
          },
          0, state));
    }
    // The GPU reads the buffers after this call returns, so the frame holds references that
    // complete_frame drops once the fence has signaled.
    retain_in_frame(vertices);
    if (indices) retain_in_frame(indices);
    const PipelineKey key = fixed_draw_key(stride, fvf, topology, state, pixel, false);
    bind_draw_state(key, constants, state, VK_NULL_HANDLE, nullptr, stage_pointer(pixel), nullptr, receiver_uniforms);
    FrameContext& frame = active_frame();
    bind_vertex_buffer_cached(vertices->handle, vertex_offset);
    if (indices) {
      // Any format other than kIndex16 is bound as 32-bit here, so callers pass kIndex16 or
      // kIndex32 and nothing else.
      bind_index_buffer_cached(indices->handle, 0,
                               index_format == kIndex16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
      api_.vkCmdDrawIndexed(frame.command, count, 1, first, base_vertex, 0);
    } else {
      api_.vkCmdDraw(frame.command, count, 1, first, 0);
    }
    count_receiver_draw(state);
    ++frame.draws;
    ++frame.resident_draws;
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan resident draw: %s", error.what());
    return false;
  }
}

// Copies raw vertex and optional index bytes from the caller into the upload buffer, after proving
// that each vertex the draw reads lies inside the given bytes. This path cannot defer, so it
// returns false while GTAO, a world camera or queued draws are present.
bool PrimitiveRenderer::draw_fvf_user_pointer(const void* vertex_bytes, uint64_t vertex_byte_count,
                                              const void* index_bytes, uint64_t index_byte_count, uint32_t stride,
                                              uint32_t fvf, uint32_t topology, uint32_t count, uint32_t index_format,
                                              int32_t base_vertex, const Constants& constants,
                                              const DrawStateA& state, const std::optional<PixelStage>& pixel,
                                              const receiver::ShaderReceiverUniforms* receiver_uniforms) {
  const FvfLayout layout = decode_fvf_layout(fvf);
  // A null index pointer selects the non-indexed draw; the index block then takes no space.
  const bool indexed = index_bytes != nullptr;
  const uint64_t index_block = indexed ? align4(index_byte_count) : 0;
  // The order of the tests matters. Both sizes are capped at the buffer size before align4 and the
  // sum in upload_room, so neither can wrap. The stride may exceed the layout's own size, leaving
  // unused bytes between vertices, but may not be smaller.
  if (!validate_pixel_stage(pixel) || !ready_ || !recording_ || count == 0 || topology < 2 || topology > 6 ||
      vertex_bytes == nullptr || layout.valid == 0 || layout.stride == 0 || stride < layout.stride ||
      stride > max_vertex_input_binding_stride_ || vertex_byte_count > kFrameBufferBytes ||
      index_byte_count > kFrameBufferBytes || !upload_room(align4(vertex_byte_count) + index_block) ||
      gtao_.enabled != 0 || world_camera_ || !deferred_draws_.empty()) {
    return false;
  }
  // Every range check is 64-bit: counts, strides and base vertices come from
  // the game and their products overflow 32 bits.
  if (indexed) {
    if (index_format != kIndex16 && index_format != kIndex32) return false;
    const uint64_t index_size = index_format == kIndex16 ? 2 : 4;
    // The byte count has to match exactly: six 16-bit indices need 12 bytes, and 11 or 13 refuses
    // the draw.
    if (uint64_t{count} * index_size != index_byte_count) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t index = 0;
      if (index_size == 2) {
        uint16_t narrow;
        // The index bytes may start at any address, so each value is copied out rather than read
        // through a typed pointer.
        std::memcpy(&narrow, static_cast<const uint8_t*>(index_bytes) + 2 * uint64_t{i}, sizeof(narrow));
        index = narrow;
      } else {
        std::memcpy(&index, static_cast<const uint8_t*>(index_bytes) + 4 * uint64_t{i}, sizeof(index));
      }
      if (index > kMaxRawIndex) return false;
      const int64_t vertex = int64_t{index} + base_vertex;
      // The sign is tested before the cast, since index 0 with base vertex -1 would otherwise
      // become a huge unsigned number. The end of the vertex, not just its start, has to fit.
      if (vertex < 0 || static_cast<uint64_t>(vertex) * stride + layout.stride > vertex_byte_count) return false;
    }
  } else if ((uint64_t{count} - 1) * stride + layout.stride > vertex_byte_count) {
    // The last vertex needs only the layout's bytes, not a whole stride. With stride 32, layout 24
    // and 4 vertices, 3 * 32 + 24 = 120 bytes are enough.
    return false;
  }
  try {
    FrameContext& frame = active_frame();
    const uint64_t offset = frame.up_bytes;
    uint8_t* upload = static_cast<uint8_t*>(frame.upload.mapped);
    std::memcpy(upload + offset, vertex_bytes, vertex_byte_count);
    // Vulkan wants an index offset that is a multiple of the index size. From offset 0, 30 vertex
    // bytes put the indices at 32.
    const uint64_t index_offset = offset + align4(vertex_byte_count);
    if (indexed) std::memcpy(upload + index_offset, index_bytes, index_byte_count);
    const PipelineKey key = fixed_draw_key(stride, fvf, topology, state, pixel, false);
    bind_draw_state(key, constants, state, VK_NULL_HANDLE, nullptr, stage_pointer(pixel), nullptr, receiver_uniforms);
    bind_vertex_buffer_cached(frame.upload.handle, offset);
    if (indexed) {
      bind_index_buffer_cached(frame.upload.handle, index_offset,
                               index_format == kIndex16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
      // The first index is 0 because the binding offset already points at this draw's indices. The
      // GPU adds base_vertex just as the range check did.
      api_.vkCmdDrawIndexed(frame.command, count, 1, 0, base_vertex, 0);
    } else {
      api_.vkCmdDraw(frame.command, count, 1, 0, 0);
    }
    count_receiver_draw(state);
    // Takes the same rounded amount that upload_room was asked for, so the check and the use
    // agree.
    frame.up_bytes += align4(vertex_byte_count) + index_block;
    ++frame.draws;
    ++raw_fvf_draws_;
    raw_fvf_vertex_bytes_ += vertex_byte_count;
    raw_fvf_index_bytes_ += indexed ? index_byte_count : 0;
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan raw FVF upload: %s", error.what());
    return false;
  }
}

// Makes sure the next fixed draw finds room for its bytes, constants and pipeline, rolling over to
// a new frame when the current one is full. On true a frame is recording, perhaps in another slot,
// so references to the earlier frame must not be kept. Call it directly before the draw, as it
// reserves nothing.
bool PrimitiveRenderer::stage_fixed_draw_bytes(uint64_t bytes, const FixedFunctionConstants* draw,
                                               const shader::VertexGlslUniforms* vertex,
                                               const shader::PixelGlslUniforms* pixel) {
  // A size above the whole buffer is refused at once: not even an empty frame could hold it, and
  // rolling over would not help.
  if (!ready_ || !recording_ || bytes > kFrameBufferBytes || gtao_.enabled != 0 || world_camera_ ||
      !deferred_draws_.empty()) {
    return false;
  }
  try {
    const FrameContext& frame = active_frame();
    // Asks for a full stride past the write offset, even if the draw would write less.
    bool constants_fit = uint64_t{frame.constant_write_offset} + draw_constant_stride_ <= kFrameBufferBytes;
    if (!constants_fit && draw != nullptr) {
      // The draw fits a full buffer only by reusing the last block, compared
      // after the same residency substitution the draw will make.
      const bool residency_active = std::any_of(frame.residency.begin(), frame.residency.end(),
                                                [](const SamplingResidency& r) { return r.control[1] != 0.0f; });
      if (residency_active) {
        // The substitution is made on copies; the caller's blocks stay as they were for the draw
        // itself.
        FixedFunctionConstants draw_copy = *draw;
        std::copy(frame.residency.begin(), frame.residency.end(), draw_copy.residency);
        shader::PixelGlslUniforms pixel_copy;
        if (pixel != nullptr) {
          pixel_copy = *pixel;
          std::copy(frame.residency.begin(), frame.residency.end(), pixel_copy.residency);
        }
        // A null pixel block has to stay null, because constants_unchanged takes null to mean
        // there is nothing to compare.
        constants_fit = constants_unchanged(draw_copy, vertex, pixel != nullptr ? &pixel_copy : nullptr);
      } else {
        constants_fit = constants_unchanged(*draw, vertex, pixel);
      }
    }
    if (frame.draws < kSubmitDrawInterval && frame.retained_pipelines.size() < kFramePipelineLimit && upload_room(bytes) &&
        constants_fit) {
      return true;
    }
    // Submitting leaves the full slot active, so the slot must advance before begin_frame. The new
    // frame starts with up_bytes and the constant offset at 0, where the size checked above fits.
    submit_frame(true);
    advance_slot();
    if (!begin_frame()) return false;
    ++draw_rollovers_;
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan fixed draw storage: %s", error.what());
    return false;
  }
}

// Clears the requested aspects of the current binding inside its render pass, in the order of the
// draws around it. Flag bits 1, 2 and 4 ask for color, depth and stencil. An empty rectangle list
// succeeds and does nothing; a single bad rectangle refuses the whole request.
bool PrimitiveRenderer::clear(const ClearRequest& request) {
  if (!ready_ || !recording_) return false;
  if (request.rectangles.empty()) return true;
  try {
    // Queued draws were issued before the clear, so they have to be recorded first or they would
    // paint over it.
    if (!replay_deferred_effects(0, "clear")) return false;
    world_camera_ = false;
    world_camera_companion_ = false;
    const std::shared_ptr<AttachmentBinding> binding = current_binding_;
    if (!binding) throw std::runtime_error("No current attachment binding");
    const bool color = (request.flags & 1u) != 0;
    const bool depth = (request.flags & 2u) != 0;
    const bool stencil = (request.flags & 4u) != 0;
    const ImageResource* depth_image = binding->depth.image.get();
    // The null test comes first, so the aspect is read only from an existing image. Nothing is
    // cleared in part: a color clear that also asks for a missing stencil fails as a whole.
    if (((depth || stencil) && depth_image == nullptr) ||
        (stencil && (depth_image->description.aspect & VK_IMAGE_ASPECT_STENCIL_BIT) == 0)) {
      log_message(LogLevel::Error, "Vulkan clear rejected: missing requested depth/stencil attachment flags=0x%lx",
                  static_cast<unsigned long>(request.flags));
      return false;
    }
    const uint32_t width = target_width_;
    const uint32_t height = target_height_;
    std::vector<VkClearRect> rects;
    rects.reserve(request.rectangles.size());
    for (const ClearRequest::Rect& r : request.rectangles) {
      // Right and bottom are exclusive, so 640 is allowed on a target 640 wide. Refusing left >
      // right and top > bottom also keeps the unsigned extents below from wrapping.
      if (r.left < 0 || r.left > r.right || static_cast<int64_t>(r.right) > int64_t{width} || r.top < 0 ||
          r.top > r.bottom || static_cast<int64_t>(r.bottom) > int64_t{height}) {
        log_message(LogLevel::Error, "Vulkan clear rejected: rectangle outside current attachment %ux%u", width,
                    height);
        return false;
      }
      rects.push_back({{{r.left, r.top}, {static_cast<uint32_t>(r.right - r.left), static_cast<uint32_t>(r.bottom - r.top)}},
                       0, 1});
    }
    const ClearRequest::Rect& only = request.rectangles.front();
    // Only one rectangle with the target's exact size counts. Two halves that together cover the
    // target do not.
    const bool whole_target = request.rectangles.size() == 1 && only.left == 0 && only.top == 0 &&
                              static_cast<uint32_t>(only.right) == width && static_cast<uint32_t>(only.bottom) == height;
    // A whole-target clear starts a new scene for the effects.
    if ((color || depth) && whole_target) {
      deferral_suspended_ = false;
      composed_scene_ = false;
    }

    // The role targets are cleared together with depth and to zero, not to the requested color; a
    // clear of color alone leaves them untouched.
    std::vector<VkClearAttachment> attachments;
    if (depth) {
      // Role targets follow the depth they were drawn with.
      if (binding->normals) attachments.push_back({VK_IMAGE_ASPECT_COLOR_BIT, 1, {}});
      if (binding->geometry) attachments.push_back({VK_IMAGE_ASPECT_COLOR_BIT, 1, {}});
      if (binding->authored) attachments.push_back({VK_IMAGE_ASPECT_COLOR_BIT, 2, {}});
      if (binding->winner) {
        attachments.push_back({VK_IMAGE_ASPECT_COLOR_BIT, 1, {}});
        ++depth_winner_clears_;
      }
    }
    if (color) {
      VkClearAttachment attachment{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
      // The color is packed as alpha, red, green, blue from the top byte down. 0x80FF4000 gives
      // red 1.0, green 64 / 255 = 0.251, blue 0 and alpha 128 / 255 = 0.502.
      attachment.clearValue.color.float32[0] = static_cast<float>((request.color >> 16) & 0xFFu) / 255.0f;
      attachment.clearValue.color.float32[1] = static_cast<float>((request.color >> 8) & 0xFFu) / 255.0f;
      attachment.clearValue.color.float32[2] = static_cast<float>(request.color & 0xFFu) / 255.0f;
      attachment.clearValue.color.float32[3] = static_cast<float>(request.color >> 24) / 255.0f;
      attachments.push_back(attachment);
    }
    if (depth || stencil) {
      VkClearAttachment attachment{};
      // One entry serves both aspects. Both values are filled in below, but Vulkan writes only the
      // aspects in the mask, so a depth clear keeps the stencil.
      attachment.aspectMask = (depth ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT} : 0u) |
                              (stencil ? VkImageAspectFlags{VK_IMAGE_ASPECT_STENCIL_BIT} : 0u);
      attachment.clearValue.depthStencil = {request.depth, request.stencil};
      attachments.push_back(attachment);
    }
    // vkCmdClearAttachments is valid only inside a render pass, so the pass has to be open first.
    begin_render_pass();
    FrameContext& frame = active_frame();
    api_.vkCmdClearAttachments(frame.command, static_cast<uint32_t>(attachments.size()), attachments.data(),
                               static_cast<uint32_t>(rects.size()), rects.data());
    if (depth) note_receiver_depth_clear(whole_target);
    if (depth && whole_target && (binding->geometry || receiver_surface_current()))
      receiver_clear_binding_has_geometry_ = binding->geometry != nullptr;
    ++frame.clears;
    log_message(LogLevel::Trace,
                "Vulkan session=%llu frame=%llu clear: flags=0x%lx color=0x%08lx depth=%g stencil=%lu rectangles=%zu",
                ull(session_id_), ull(frame_serial_), static_cast<unsigned long>(request.flags),
                static_cast<unsigned long>(request.color), static_cast<double>(request.depth),
                static_cast<unsigned long>(request.stencil), request.rectangles.size());
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan clear failed: %s", error.what());
    return false;
  }
}

// Tells whether a draw can bind the last uploaded constants again instead of writing new ones. A
// null vertex or pixel block means the draw has none, and whatever was uploaded for that stage is
// then ignored. No offset, as after begin_frame, means there is nothing to reuse.
bool PrimitiveRenderer::constants_unchanged(const FixedFunctionConstants& draw,
                                            const shader::VertexGlslUniforms* vertex,
                                            const shader::PixelGlslUniforms* pixel) const {
  const FrameContext& frame = active_frame();
  if (frame.last_constants_offset == kNone32) return false;
  // The blocks hold no padding, so byte equality is value equality (and
  // keeps a NaN constant from forcing an upload on every draw).
  if (!same_bytes(draw, frame.last_draw_constants)) return false;
  // The flag is tested before the bytes: without it the stored copy does not belong to the last
  // upload, and a chance match would bind constants that were never written.
  if (vertex != nullptr && (!frame.last_had_vertex_constants || !same_bytes(*vertex, frame.last_vertex_constants))) {
    return false;
  }
  if (pixel != nullptr && (!frame.last_had_pixel_constants || !same_bytes(*pixel, frame.last_pixel_constants))) {
    return false;
  }
  return true;
}

// Intersects the viewport, the state's scissor if enabled, and the target. Viewport (100, 50, 400,
// 300) with scissor 0, 0, 300, 200 on a 640x480 target spans 100 to 300 and 50 to 200, giving
// offset (100, 50) and extent 200x150.
VkRect2D PrimitiveRenderer::scissor_rectangle(const float (&viewport)[4], const DrawStateA& state) const {
  // Fractions are cut off toward zero, separately for position and size: x 0.5 with width 100.5
  // covers 0 to 100. The 64-bit sums leave room for edges beyond the 32-bit range.
  int64_t left = static_cast<int64_t>(viewport[0]);
  int64_t top = static_cast<int64_t>(viewport[1]);
  int64_t right = left + static_cast<int64_t>(viewport[2]);
  int64_t bottom = top + static_cast<int64_t>(viewport[3]);
  if (state.scissor_enable != 0) {
    left = std::max<int64_t>(left, state.scissor_left);
    top = std::max<int64_t>(top, state.scissor_top);
    right = std::min<int64_t>(right, state.scissor_right);
    bottom = std::min<int64_t>(bottom, state.scissor_bottom);
  }
  const int64_t width = target_width_;
  const int64_t height = target_height_;
  // Vulkan refuses a negative scissor offset, so a viewport that starts left of or above the
  // target is pulled back to 0.
  left = std::clamp<int64_t>(left, 0, width);
  right = std::clamp<int64_t>(right, 0, width);
  top = std::clamp<int64_t>(top, 0, height);
  bottom = std::clamp<int64_t>(bottom, 0, height);
  VkRect2D rect{};
  rect.offset = {static_cast<int32_t>(left), static_cast<int32_t>(top)};
  // Rectangles that do not meet leave right below left, for example 200 and 300. The extent
  // becomes 0 and nothing is drawn, where a plain cast would give a huge width.
  rect.extent = {static_cast<uint32_t>(std::max<int64_t>(right - left, 0)),
                 static_cast<uint32_t>(std::max<int64_t>(bottom - top, 0))};
  return rect;
}

}  // namespace vorla::vk
