// Image transfers of the renderer: blit, copy and resolve, staged upload,
// download of one mip and rectangular colour fill. Each records into the
// active frame and leaves the images in the layout of its transfer.

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/renderer_internal.h"

namespace vorla::vk {

namespace {

// The transfer functions share one path: they check that the renderer is recording, validate the
// whole request, have queued deferred work recorded first, end the open render pass, retain the
// images, move the touched subresources to the layout they need and then record the command. A
// refusal is thrown inside the function's own try block and comes back as a log line and false, so
// a request that fails validation records nothing. upload_texture_levels checks a list of whole
// mip levels and hands it to upload_image, which takes its memory from allocate_upload_staging.
// download_image also submits the frame and waits, because its result is needed on the CPU.
constexpr uint32_t kUsageTransferSource = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
constexpr uint32_t kUsageTransferDestination = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
constexpr uint32_t kTransferReadAccess = VK_ACCESS_TRANSFER_READ_BIT;
// Smallest size of a pooled staging page; a larger request gets a page of exactly its own size.
constexpr uint64_t kStagingPageBytes = 4u << 20;
// Budget of pooled pages per frame, measured in page sizes and not in used bytes: sixteen pages of
// 4 MiB fill it.
constexpr uint64_t kStagingPoolBytes = 64u << 20;
constexpr size_t kMaxUploadRegions = 1024;


// Rectangles are half open, so right may equal the slice width: 0..64 fits a 64 texel slice. Empty
// and mirrored rectangles fail. The sign tests come before the casts, since a negative coordinate
// would turn into a huge unsigned one.
bool rect_fits(const ImageRect& rect, const ImageSlice& slice) {
  return rect.left >= 0 && rect.top >= 0 && rect.left < rect.right && rect.top < rect.bottom &&
         static_cast<uint32_t>(rect.right) <= slice.width() && static_cast<uint32_t>(rect.bottom) <= slice.height();
}

// A texel region inside an extent, on block boundaries except where it
// reaches the right or bottom edge.
bool region_fits(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t extent_width,
                 uint32_t extent_height, const TransferFormatInfo& format) {
  // Testing the origin first keeps the subtractions below from wrapping, and the size test after
  // it keeps x + width from overflowing.
  if (width == 0 || height == 0 || x >= extent_width || y >= extent_height) return false;
  if (width > extent_width - x || height > extent_height - y) return false;
  if (x % format.block_width != 0 || y % format.block_height != 0) return false;
  // With 4x4 blocks and an extent 10 texels wide, x=8 with width 2 passes because it ends at the
  // edge; x=4 with width 2 fails, since it would cut a block in the middle.
  return (width % format.block_width == 0 || x + width == extent_width) &&
         (height % format.block_height == 0 || y + height == extent_height);
}

// Two mips or two layers of one image count as different, so a transfer between them is allowed.
bool same_subresource(const ImageSlice& a, const ImageSlice& b) {
  return a.image == b.image && a.level == b.level && a.layer == b.layer;
}

VkImageSubresourceLayers color_layers(const ImageSlice& slice) {
  return {VK_IMAGE_ASPECT_COLOR_BIT, slice.level, slice.layer, 1};
}

}  // namespace

bool PrimitiveRenderer::local_slice(const ImageSlice& slice, uint32_t usage) const {
  // The slice is tested first because the later terms dereference its image. Every bit of usage
  // has to be present, so a caller may ask for several usages at once, as fill_image does.
  return slice.valid() && slice.image->session == session_id_ &&
         slice.image->description.aspect == VK_IMAGE_ASPECT_COLOR_BIT &&
         (slice.image->description.usage & usage) == usage;
}

// Scales one rectangle onto another: a source 64 texels wide and a target 32 wide halve the
// picture. Both slices have to be single-sample B8G8R8A8, and filter is 0 for nearest or 1 for
// linear.
bool PrimitiveRenderer::blit_image(const ImageSlice& source, const ImageRect& source_rect, const ImageSlice& target,
                                   const ImageRect& target_rect, uint32_t filter) {
  if (!ready_ || !recording_) return false;
  try {
    const auto bgra_single = [](const ImageSlice& slice) {
      return slice.image->description.format == VK_FORMAT_B8G8R8A8_UNORM && slice.image->description.samples == 1;
    };
    // One subresource cannot be in the transfer source and transfer destination layouts together,
    // which is why a blit within it is refused. The local_slice calls stand before bgra_single,
    // which dereferences the image without a check.
    if (!bgra_blit_ || !local_slice(source, kUsageTransferSource) || !local_slice(target, kUsageTransferDestination) ||
        !bgra_single(source) || !bgra_single(target) || same_subresource(source, target) || filter > 1) {
      refuse("Unsupported color blit source, destination or filter");
    }
    if (!rect_fits(source_rect, source) || !rect_fits(target_rect, target)) refuse("Color blit rectangle exceeds bounds");
    // Deferred work was requested before this blit, so it has to reach the command buffer first.
    // It runs only after validation, so a refused blit does not force a replay.
    if (!replay_deferred_effects(0, "image blit")) return false;
    // Vulkan does not allow blit commands inside a render pass.
    end_render_pass();
    // The command buffer holds only raw handles, and Vulkan needs the images to exist until it has
    // finished executing.
    retain_image_for_frame(source.image);
    retain_image_for_frame(target.image);
    // Only the one mip and layer changes layout. This lets source and target be different mips of
    // the same image, each in its own layout for the command below.
    transition_image(source.image, source.level, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kTransferStage,
                     kTransferReadAccess, source.layer, 1);
    transition_image(target.image, target.level, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransferStage,
                     kTransferWriteAccess, target.layer, 1);
    VkImageBlit region{};
    region.srcSubresource = color_layers(source);
    region.srcOffsets[0] = {source_rect.left, source_rect.top, 0};
    // The second offset is the exclusive corner, so right and bottom go in unchanged; depth runs
    // from 0 to 1 for a 2D image.
    region.srcOffsets[1] = {source_rect.right, source_rect.bottom, 1};
    region.dstSubresource = color_layers(target);
    region.dstOffsets[0] = {target_rect.left, target_rect.top, 0};
    region.dstOffsets[1] = {target_rect.right, target_rect.bottom, 1};
    api_.vkCmdBlitImage(active_frame().command, source.image->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        target.image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region,
                        filter == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan session=%llu image blit rejected: %s", ull(session_id_), error.what());
    return false;
  }
}

// Copies texels between slices of the same format, or resolves when the sample counts differ. The
// regions are recorded in list order, and an empty list succeeds without recording anything.
bool PrimitiveRenderer::copy_image(const ImageSlice& source, const ImageSlice& target, const CopyRegion* regions,
                                   size_t count) {
  if (!ready_ || !recording_) return false;
  try {
    if (!local_slice(source, kUsageTransferSource) || !local_slice(target, kUsageTransferDestination))
      refuse("Copy requires local color transfer source and destination");
    const TransferFormatInfo* format = find_transfer_format(source.image->description.format);
    if (format == nullptr || source.image->description.format != target.image->description.format)
      refuse("Image copy format mismatch or unsupported format");
    if (same_subresource(source, target)) refuse("Same-subresource image copy is unsupported");
    const uint32_t source_samples = source.image->description.samples;
    const uint32_t target_samples = target.image->description.samples;
    const bool resolve = source_samples != target_samples;
    // Four samples to one is a resolve and four to four a plain copy, while one to four and four
    // to two are refused. The block width test keeps block formats out of the resolve.
    if (resolve && !(source_samples > 1 && target_samples == 1 && format->block_width == 1))
      refuse("Unsupported image copy sample conversion");
    if (count != 0 && regions == nullptr) refuse("Image copy region exceeds bounds or block alignment");
    // The whole list is checked before the first command, so a bad last region cannot leave the
    // earlier ones recorded. Both sides use the same block size because the formats are equal; a
    // partial block at the source edge is therefore accepted only where it also ends at the target
    // edge.
    for (size_t i = 0; i < count; ++i) {
      const CopyRegion& r = regions[i];
      if (!region_fits(r.source_x, r.source_y, r.width, r.height, source.width(), source.height(), *format) ||
          !region_fits(r.target_x, r.target_y, r.width, r.height, target.width(), target.height(), *format)) {
        refuse("Image copy region exceeds bounds or block alignment");
      }
    }
    if (count == 0) return true;
    if (!replay_deferred_effects(0, "image copy")) return false;
    end_render_pass();
    retain_image_for_frame(source.image);
    retain_image_for_frame(target.image);
    // The source is only read, so one transition before the loop serves every region.
    transition_image(source.image, source.level, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kTransferStage,
                     kTransferReadAccess, source.layer, 1);
    const VkCommandBuffer command = active_frame().command;
    for (size_t i = 0; i < count; ++i) {
      const CopyRegion& r = regions[i];
      // A write access barriers every time, so overlapping regions land in order.
      transition_image(target.image, target.level, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransferStage,
                       kTransferWriteAccess, target.layer, 1);
      const VkOffset3D source_offset{static_cast<int32_t>(r.source_x), static_cast<int32_t>(r.source_y), 0};
      const VkOffset3D target_offset{static_cast<int32_t>(r.target_x), static_cast<int32_t>(r.target_y), 0};
      const VkExtent3D extent{r.width, r.height, 1};
      if (resolve) {
        const VkImageResolve region{color_layers(source), source_offset, color_layers(target), target_offset, extent};
        api_.vkCmdResolveImage(command, source.image->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               target.image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      } else {
        const VkImageCopy region{color_layers(source), source_offset, color_layers(target), target_offset, extent};
        api_.vkCmdCopyImage(command, source.image->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target.image->image,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      }
    }
    log_message(LogLevel::Debug,
                "Vulkan session=%llu image copy: source=%llu mip=%u target=%llu mip=%u regions=%zu resolve=%d",
                ull(session_id_), ull(source.image->id), source.level, ull(target.image->id), target.level, count,
                resolve ? 1 : 0);
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan session=%llu image copy rejected: %s", ull(session_id_), error.what());
    return false;
  }
}

// Reads a whole mip of one layer into out and blocks until the GPU has written it. A refusal
// leaves out untouched, but a failure after the size check may leave it resized and filled with
// zeros.
bool PrimitiveRenderer::download_image(const ImageSlice& slice, ImagePixels& out) {
  if (!ready_ || !recording_) return false;
  try {
    if (!local_slice(slice, kUsageTransferSource) || slice.image->description.samples != 1)
      refuse("Download requires a local single-sample color transfer source");
    const TransferFormatInfo* format = find_transfer_format(slice.image->description.format);
    if (format == nullptr) refuse("Unsupported image download format");
    const uint32_t width = slice.width();
    const uint32_t height = slice.height();
    const uint64_t bytes = format->region_bytes(width, height);
    if (bytes > kMaxTransferStagingBytes) refuse("Image download staging limit exceeded");
    out.width = width;
    out.height = height;
    // The pitch has no padding, which matches how the copy below packs the buffer.
    out.row_pitch = format->row_bytes(width);
    out.bytes.assign(static_cast<size_t>(bytes), 0);

    // The readback buffer is kept between calls and replaced only when the new image needs more
    // bytes than it holds. A successful download has already waited for the GPU, so its buffer is
    // idle by the next call.
    if (download_buffer_.capacity_bytes < bytes) {
      destroy_buffer(download_buffer_);
      // Clearing the member before creating the replacement means that a failed creation does not
      // leave the destroyed handle behind.
      download_buffer_ = Buffer{};
      Buffer grown;
      try {
        create_buffer(grown, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, BufferHostAccess::ReadWrite);
      } catch (...) {
        // create_buffer may throw with part of the buffer made. That part is released here, and
        // the exception goes on to the outer handler, which logs it.
        destroy_buffer(grown);
        throw;
      }
      grown.session = session_id_;
      download_buffer_ = grown;
    }

    if (!replay_deferred_effects(0, "image download")) return false;
    retain_image_for_frame(slice.image);
    end_render_pass();
    transition_image(slice.image, slice.level, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kTransferStage,
                     kTransferReadAccess, slice.layer, 1);
    const VkCommandBuffer command = active_frame().command;
    // The row length and image height stay zero, which in Vulkan means tightly packed rows. The
    // zero offsets start the copy at the first texel and the first byte.
    VkBufferImageCopy region{};
    region.imageSubresource = color_layers(slice);
    region.imageExtent = {width, height, 1};
    api_.vkCmdCopyImageToBuffer(command, slice.image->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                download_buffer_.handle, 1, &region);
    // Waiting for the queue alone does not make the transfer's writes visible to the CPU; this
    // barrier does, for the range that memcpy reads.
    auto barrier = make_struct<VkBufferMemoryBarrier>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = download_buffer_.handle;
    barrier.size = bytes;
    api_.vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                              &barrier, 0, nullptr);
    // The copy has only been recorded up to here. The mapped memory holds the pixels once this
    // returns, so the memcpy must stay below it; the submission carries the work recorded earlier
    // in the same command buffer too.
    submit_and_wait();
    std::memcpy(out.bytes.data(), download_buffer_.mapped, static_cast<size_t>(bytes));
    log_message(LogLevel::Debug, "Vulkan session=%llu image download: id=%llu mip=%u bytes=%zu", ull(session_id_),
                ull(slice.image->id), slice.level, out.bytes.size());
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan session=%llu image download failed: %s", ull(session_id_), error.what());
    return false;
  }
}

// Clears the full slice with an image clear and a smaller rectangle inside a render pass, because
// vkCmdClearColorImage cannot be limited to part of a subresource.
bool PrimitiveRenderer::fill_image(const ImageSlice& slice, const ImageRect& rect, uint32_t argb) {
  if (!ready_ || !recording_) return false;
  try {
    // Both usages are demanded whatever the rectangle, so whether a target is accepted does not
    // depend on which of the two paths the fill takes.
    if (!local_slice(slice, kUsageTransferDestination | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) ||
        slice.image->description.format != VK_FORMAT_B8G8R8A8_UNORM || slice.image->description.samples != 1 ||
        !rect_fits(rect, slice)) {
      refuse("Invalid color fill target or rectangle");
    }
    if (!replay_deferred_effects(0, "image fill")) return false;
    end_render_pass();
    retain_image_for_frame(slice.image);
    VkClearColorValue color{};
    // Clear values are in red, green, blue, alpha order whatever the memory order of the format.
    // An argb of 0xFF336699 gives 0.2, 0.4, 0.6 and 1.0.
    color.float32[0] = static_cast<float>((argb >> 16) & 0xFF) / 255.0f;
    color.float32[1] = static_cast<float>((argb >> 8) & 0xFF) / 255.0f;
    color.float32[2] = static_cast<float>(argb & 0xFF) / 255.0f;
    color.float32[3] = static_cast<float>(argb >> 24) / 255.0f;
    const VkCommandBuffer command = active_frame().command;
    const uint32_t width = slice.width();
    const uint32_t height = slice.height();
    if (rect.left == 0 && rect.top == 0 && static_cast<uint32_t>(rect.right) == width &&
        static_cast<uint32_t>(rect.bottom) == height) {
      transition_image(slice.image, slice.level, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransferStage,
                       kTransferWriteAccess, slice.layer, 1);
      const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, slice.level, 1, slice.layer, 1};
      api_.vkCmdClearColorImage(command, slice.image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
    } else {
      // The binding supplies the render pass and framebuffer for this slice; it is retained
      // because the recorded commands refer to both.
      const std::shared_ptr<AttachmentBinding> binding = attachment_binding(slice, {}, false, false, false, false);
      retain_binding_for_frame(binding);
      // The layout change has to be recorded before the render pass begins. After a partial fill
      // the slice is in the colour attachment layout, not in the transfer layout of a full fill.
      transition_image(slice.image, slice.level, 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kColorAttachmentStage,
                       kColorAttachmentAccess, slice.layer, 1);
      auto begin = make_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
      begin.renderPass = binding->render_pass;
      begin.framebuffer = binding->framebuffer;
      begin.renderArea = {{0, 0}, {width, height}};
      api_.vkCmdBeginRenderPass(command, &begin, VK_SUBPASS_CONTENTS_INLINE);
      VkClearAttachment attachment{};
      attachment.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
      attachment.colorAttachment = 0;
      attachment.clearValue.color = color;
      VkClearRect clear{};
      // Vulkan takes an offset and a size: left 10 and right 30 become x 10 and width 20.
      // rect_fits has ruled out negative sizes.
      clear.rect = {{rect.left, rect.top},
                    {static_cast<uint32_t>(rect.right - rect.left), static_cast<uint32_t>(rect.bottom - rect.top)}};
      clear.layerCount = 1;
      api_.vkCmdClearAttachments(command, 1, &attachment, 1, &clear);
      api_.vkCmdEndRenderPass(command);
    }
    ++active_frame().fills;
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan session=%llu image fill rejected: %s", ull(session_id_), error.what());
    return false;
  }
}

// Hands out a range of mapped upload memory: from the first page with room, else from a new pooled
// page, else from a buffer made for this request alone. An empty result means failure. The caller
// has to retain the buffer, since an unpooled one is not stored in the frame.
PrimitiveRenderer::StagingAllocation PrimitiveRenderer::allocate_upload_staging(uint64_t bytes) {
  if (!ready_ || !recording_ || bytes == 0 || bytes > kMaxBufferBytes) return {};
  FrameContext& frame = active_frame();
  for (size_t i = 0; i < frame.upload_staging_pages.size(); ++i) {
    // Ranges start on multiples of 16, so 100 used bytes put the next one at 112. Rounding can
    // pass the end of a page whose size is no multiple of 16, and the offset test below keeps the
    // subtraction from wrapping then.
    const uint64_t offset = (frame.upload_staging_used[i] + 15) & ~uint64_t{15};
    const uint64_t size = frame.upload_staging_pages[i]->logical_bytes;
    if (offset <= size && size - offset >= bytes) {
      // The range is claimed at once, and an upload that fails later does not give it back.
      frame.upload_staging_used[i] = offset + bytes;
      ++frame.staging_reuses;
      ++staging_reuse_hits_;
      return {frame.upload_staging_pages[i], offset};
    }
  }
  // A request of 1 MiB opens a 4 MiB page and leaves 3 MiB for others, while one of 6 MiB gets a 6
  // MiB page and counts 6 MiB against the pool. Beyond the budget the size falls back to the exact
  // request.
  uint64_t size = std::max(bytes, kStagingPageBytes);
  const bool pooled = frame.staging_pooled_bytes + size <= kStagingPoolBytes;
  if (!pooled) size = bytes;
  std::shared_ptr<Buffer> buffer = allocate_buffer(static_cast<uint32_t>(size), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                                   BufferHostAccess::Upload, false);
  if (!buffer) return {};
  ++staging_allocations_;
  if (pooled) {
    // The page list and the used list are parallel, so both must grow together.
    frame.upload_staging_pages.push_back(buffer);
    frame.upload_staging_used.push_back(bytes);
    frame.staging_pooled_bytes += size;
    staging_reserved_bytes_ += size;
    ++frame.staging_allocations_pooled;
  } else {
    ++frame.staging_allocations_unpooled;
    ++staging_overflow_allocations_;
  }
  return {buffer, 0};
}

// Validates and lays out all regions, copies their texels into one staging range, then records as
// few copy commands as the order of repeated targets allows. A count of zero succeeds once the
// image itself has passed.
bool PrimitiveRenderer::upload_image(const std::shared_ptr<ImageResource>& image, const UploadRegion* regions,
                                     size_t count) {
  if (!ready_ || !recording_) return false;
  try {
    if (!image || image->session != session_id_ || image->mip_levels == 0 ||
        image->description.aspect != VK_IMAGE_ASPECT_COLOR_BIT ||
        (image->description.usage & kUsageTransferDestination) == 0 || image->description.samples != 1) {
      refuse("Upload requires a local single-sample color transfer destination");
    }
    const TransferFormatInfo* format = find_transfer_format(image->description.format);
    if (format == nullptr || count > kMaxUploadRegions) refuse("Unsupported upload format or region count");
    if (count == 0) return true;
    if (regions == nullptr) refuse("Upload region or source layout is invalid");

    std::vector<VkBufferImageCopy> copies(count);
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      const UploadRegion& r = regions[i];
      const ImagePixels* source = r.source;
      const ImageSlice slice{image, r.mip, r.layer};
      // The source has to be tightly packed and exactly as long as its size implies. The row
      // arithmetic below relies on this to stay inside the vector.
      if (source == nullptr || source->width == 0 || source->height == 0 ||
          source->row_pitch != format->row_bytes(source->width) ||
          source->bytes.size() != format->region_bytes(source->width, source->height) || !slice.valid() ||
          !region_fits(r.target_x, r.target_y, r.width, r.height, slice.width(), slice.height(), *format) ||
          !region_fits(r.source_x, r.source_y, r.width, r.height, source->width, source->height, *format)) {
        refuse("Upload region or source layout is invalid");
      }
      // Vulkan wants buffer offsets on a multiple of the block size, and 16 covers blocks of 1, 2,
      // 4, 8 and 16 bytes. A first region of 100 bytes puts the second at 112, so total includes
      // the padding.
      const uint64_t offset = (total + 15) & ~uint64_t{15};
      const uint64_t bytes = format->region_bytes(r.width, r.height);
      if (offset + bytes > kMaxTransferStagingBytes) refuse("Image upload staging limit exceeded");
      total = offset + bytes;
      VkBufferImageCopy& copy = copies[i];
      copy.bufferOffset = offset;
      copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, r.mip, r.layer, 1};
      copy.imageOffset = {static_cast<int32_t>(r.target_x), static_cast<int32_t>(r.target_y), 0};
      copy.imageExtent = {r.width, r.height, 1};
    }

    // Unlike the other transfers, this one names its image, so the flush is asked for on behalf of
    // that image.
    if (!flush_deferred_effects_for_image(image, "sampled texture upload")) return false;
    const StagingAllocation staging = allocate_upload_staging(total);
    if (!staging.buffer) refuse("Image upload staging allocation failed");
    auto* mapped = static_cast<uint8_t*>(staging.buffer->mapped) + staging.offset;
    for (size_t i = 0; i < count; ++i) {
      const UploadRegion& r = regions[i];
      // Offsets so far count from the start of this upload, while the GPU needs them from the
      // start of the page. With a staging offset of 112, a region at 16 gets buffer offset 128 and
      // is still written at mapped + 16, because mapped already includes the 112.
      copies[i].bufferOffset += staging.offset;
      uint8_t* target = mapped + (copies[i].bufferOffset - staging.offset);
      const uint32_t pitch = r.source->row_pitch;
      // Positions are counted in blocks. With 4x4 blocks of 8 bytes and a pitch of 32, source x 8
      // and y 4 start at 1 * 32 + 2 * 8 = 48.
      const uint8_t* from = r.source->bytes.data() + size_t{r.source_y / format->block_height} * pitch +
                            size_t{r.source_x / format->block_width} * format->block_bytes;
      const uint32_t row_bytes = format->row_bytes(r.width);
      // A partial last row of blocks counts as a whole one: height 10 with block height 4 gives 3
      // rows.
      const uint32_t rows = (r.height + format->block_height - 1) / format->block_height;
      // Equal sizes mean that the region spans full source rows, so they are contiguous and one
      // copy moves them all. Otherwise rows are packed together without the rest of each source
      // row.
      if (row_bytes == pitch) {
        std::memcpy(target, from, size_t{rows} * pitch);
      } else {
        for (uint32_t row = 0; row < rows; ++row)
          std::memcpy(target + size_t{row} * row_bytes, from + size_t{row} * pitch, row_bytes);
      }
    }
    // For a buffer outside the pool this is the reference that keeps it alive after the function
    // returns.
    retain_in_frame(staging.buffer);
    retain_image_for_frame(image);
    end_render_pass();

    // Groups of regions without a repeated (mip, layer), one copy command
    // each; a repeat starts the next group so that its write lands after.
    const VkCommandBuffer command = active_frame().command;
    const uint32_t layers = image->layer_count();
    size_t first = 0;
    while (first < count) {
      // One word per layer, with bit n set once mip n is in the group. For targets (0,0), (1,0),
      // (0,0) the first group holds two regions and the third opens a new one. The masks start
      // empty, so a group takes at least one region and the loop advances.
      std::vector<uint32_t> masks(layers, 0);
      size_t end = first;
      while (end < count) {
        const uint32_t bit = 1u << regions[end].mip;
        if ((masks[regions[end].layer] & bit) != 0) break;
        masks[regions[end].layer] |= bit;
        ++end;
      }
      for (uint32_t layer = 0; layer < layers;) {
        // Neighbouring layers with the same mips share their transitions: six layers that all use
        // mips 0 to 2 need a single call.
        uint32_t run_end = layer + 1;
        while (run_end < layers && masks[run_end] == masks[layer]) ++run_end;
        const uint32_t mask = masks[layer];
        for (uint32_t mip = 0; mip < 32;) {
          if ((mask & (1u << mip)) == 0) {
            ++mip;
            continue;
          }
          // Consecutive mips form one range, so mask 0b1011 gives mips 0-1 and then mip 3. The
          // bound is tested before the shift, because shifting a 32-bit value by 32 is undefined.
          uint32_t mip_end = mip + 1;
          while (mip_end < 32 && (mask & (1u << mip_end)) != 0) ++mip_end;
          transition_image(image, mip, mip_end - mip, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransferStage,
                           kTransferWriteAccess, layer, run_end - layer);
          mip = mip_end;
        }
        layer = run_end;
      }
      // The regions of a group are consecutive in the list, so a pointer into copies and a length
      // describe them. Regions within one command have no defined order among themselves, which is
      // why a group never repeats a target.
      api_.vkCmdCopyBufferToImage(command, staging.buffer->handle, image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                  static_cast<uint32_t>(end - first), copies.data() + first);
      first = end;
    }
    FrameContext& frame = active_frame();
    ++frame.uploads;
    frame.upload_bytes += total;
    log_message(LogLevel::Debug, "Vulkan session=%llu image upload: id=%llu regions=%zu bytes=%zu", ull(session_id_),
                ull(image->id), count, static_cast<size_t>(total));
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan session=%llu image upload rejected: %s", ull(session_id_), error.what());
    return false;
  }
}

// Uploads complete mip levels, in whatever order they are listed. It returns false without logging
// for a bad list, and nothing is recorded unless the entire list is valid.
bool PrimitiveRenderer::upload_texture_levels(const std::shared_ptr<ImageResource>& image, const TextureLevel* levels,
                                              size_t count) {
  constexpr size_t kMaxLevels = 192;
  if (!image || count > kMaxLevels || count > size_t{image->mip_levels} * image->layer_count()) return false;
  if (count != 0 && levels == nullptr) return false;
  std::vector<UploadRegion> regions;
  regions.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const TextureLevel& level = levels[i];
    // upload_image keeps the mips of a layer in a 32-bit mask, so mip 31 is the last one it can
    // represent.
    if (level.mip >= image->mip_levels || level.mip >= 32 || level.layer >= image->layer_count() ||
        level.pixels == nullptr) {
      return false;
    }
    // A level may appear once. Each entry is compared with those before it, which the limit of 192
    // keeps to 18336 comparisons at most.
    for (size_t earlier = 0; earlier < i; ++earlier)
      if (levels[earlier].mip == level.mip && levels[earlier].layer == level.layer) return false;
    const ImageSlice slice{image, level.mip, level.layer};
    if (level.pixels->width != slice.width() || level.pixels->height != slice.height()) return false;
    // The four zeros are the source and target origins; the sizes were just found equal, so the
    // region covers the level completely.
    regions.push_back({level.mip, level.pixels, 0, 0, 0, 0, slice.width(), slice.height(), level.layer});
  }
  return upload_image(image, regions.data(), regions.size());
}

}  // namespace vorla::vk
