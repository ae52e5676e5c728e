// The IR depth diagnostic: a capture with the diagnostic settings, copied
// into the renderer's host-readable readback buffer and converted on the
// CPU. Waits for the GPU, so it never runs in the normal frame path.

#include <cstring>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/effects/sun/sun_capture_internal.h"
#include "runtime/effects/sun/sun_math.h"
#include "runtime/vk/renderer_internal.h"

namespace vorla::vk {
namespace {

// Copies mip 0 of layer 0 in full. The row length and image height of the region stay zero, which
// Vulkan reads as tightly packed rows, so the CPU side can index texels without a pitch. The image
// must already be in the transfer source layout.
void copy_to_buffer(const VulkanDispatch& api, VkCommandBuffer command, const ImageResource& image,
                    VkImageAspectFlags aspect, VkBuffer buffer, uint64_t offset) {
  VkBufferImageCopy region{};
  region.bufferOffset = offset;
  region.imageSubresource = {aspect, 0, 0, 1};
  region.imageExtent = {image.description.width, image.description.height, 1};
  api.vkCmdCopyImageToBuffer(command, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
}

}  // namespace

// Records all the copies into the current frame's command buffer, submits it and blocks until it
// is done. The returned pointer refers to the renderer's own readback buffer, so the caller must
// take its data out before another readback overwrites or replaces that buffer.
const uint8_t* PrimitiveRenderer::SunCapture::read_back(PrimitiveRenderer& r, std::span<const SunReadbackCopy> copies,
                                                        uint64_t bytes) {
  // The buffer grows and is never shrunk here. The new one is created before the old one is
  // destroyed, so an exception from the creation leaves the old one in place.
  if (r.readback_.capacity_bytes < bytes) {
    Buffer grown;
    r.create_buffer(grown, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, BufferHostAccess::ReadWrite);
    r.destroy_buffer(r.readback_);
    r.readback_ = grown;
  }
  // Vulkan does not allow image to buffer copies inside a render pass.
  r.end_render_pass();
  const VkCommandBuffer command = r.active_frame().command;
  for (const SunReadbackCopy& copy : copies) {
    r.transition_image(copy.image, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_ACCESS_TRANSFER_READ_BIT);
    copy_to_buffer(r.api_, command, *copy.image, copy.aspect, r.readback_.handle, copy.offset);
  }
  // Waiting for the submission does not by itself make transfer writes visible to the CPU; this
  // barrier to the host stage does.
  auto barrier = make_struct<VkBufferMemoryBarrier>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = r.readback_.handle;
  barrier.size = VK_WHOLE_SIZE;
  r.api_.vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                              &barrier, 0, nullptr);
  r.submit_and_wait();
  return static_cast<const uint8_t*>(r.readback_.mapped);
}

// Captures the batches, reads the images back in one buffer and splits that into the output
// vectors. The depth vector is not touched until the readback has returned, while the receiver's
// vectors are emptied earlier, so a later refusal leaves them empty.
bool PrimitiveRenderer::read_sun_diagnostic_depth(std::span<const DepthDiagnosticBatch> batches, const Matrix8& matrix,
                                                  uint32_t width, uint32_t height, std::vector<float>& depth,
                                                  SunReceiverReadback* receiver) {
  if (!ready_ || !deferred_draws_.empty()) return false;
  if (receiver != nullptr) {
    receiver->planes.clear();
    receiver->corrections.clear();
  }
  SunCaptureRequest request;
  request.batches = batches;
  request.matrix = matrix;
  request.width = width;
  request.height = height;
  request.receiver_planes = receiver != nullptr;
  request.diagnostic = true;
  // One batch with a normal source and no bends is enough to ask for the correction image.
  if (receiver != nullptr && receiver->want_correction) {
    for (const DepthDiagnosticBatch& batch : batches) {
      if (batch.normal_source && batch.bends.empty()) request.receiver_correction = true;
    }
  }
  SunDepthImages images;
  if (!record_sun_geometry(request, images)) return false;
  try {
    const uint64_t texels = uint64_t{width} * height;
    // Counted in units of four bytes per texel: depth takes 1, the receiver plane 4 and the
    // correction 2, giving 1, 5 or 7. A 2 x 2 capture with everything has 4 texels, offsets 0, 16
    // and 80, and 112 bytes in total. The test looks at the image that came back, not at the
    // request.
    const uint64_t planes = receiver == nullptr ? 1 : images.receiver_correction ? 7 : 5;
    std::vector<SunReadbackCopy> copies{{images.depth, VK_IMAGE_ASPECT_DEPTH_BIT, 0}};
    if (receiver != nullptr) copies.push_back({images.receiver_plane, VK_IMAGE_ASPECT_COLOR_BIT, 4 * texels});
    if (receiver != nullptr && images.receiver_correction)
      copies.push_back({images.receiver_correction, VK_IMAGE_ASPECT_COLOR_BIT, 20 * texels});
    const uint8_t* bytes = SunCapture::read_back(*this, copies, planes * 4 * texels);
    depth.resize(texels);
    std::memcpy(depth.data(), bytes, texels * 4);
    if (receiver != nullptr) {
      std::memcpy(receiver->origin, images.origin, sizeof(receiver->origin));
      receiver->planes.resize(texels * 4);
      std::memcpy(receiver->planes.data(), bytes + 4 * texels, texels * 16);
      if (images.receiver_correction) {
        receiver->corrections.resize(texels * 4);
        const uint8_t* halves = bytes + 20 * texels;
        // Each texel holds four 16-bit halves, hence the step of two bytes. Copying through memcpy
        // avoids reading the byte buffer through a pointer of another type.
        for (uint64_t i = 0; i < texels * 4; ++i) {
          uint16_t half = 0;
          std::memcpy(&half, halves + 2 * i, 2);
          receiver->corrections[i] = sun::half_to_float(half);
        }
      }
    }
  } catch (const std::exception& error) {
    // The exception may have come before the submission, with the command buffer still recording,
    // so the commands recorded so far are submitted here.
    if (recording_) {
      try {
        submit_and_wait();
      } catch (const std::exception&) {
        // The refusal below is what the caller learns; a second failure adds nothing.
      }
    }
    log_message(LogLevel::Error, "Sun diagnostic readback refused: %s", error.what());
    return false;
  }
  log_message(LogLevel::Debug, "Sun diagnostic depth: size=%ux%u batches=%zu receiver_planes=%u", width, height,
              batches.size(), receiver != nullptr ? 1u : 0u);
  return true;
}

}  // namespace vorla::vk
