// The back end's handlers that move pixels and bytes: clears, transfers,
// buffer and image uploads and readbacks. Every range and region is checked
// against the exact allocation before the renderer records anything, and
// every write advances the destination to its next revision first.

#include <cstring>
#include <stdexcept>
#include <vector>

#include "runtime/ir/shared_checks.h"
#include "runtime/vk/execution/vulkan_backend.h"

namespace vorla::execution {
namespace {

// Compared with the source of a readback. A source equal to neither constant reads the image the
// operation names.
constexpr std::uint8_t kReadbackBackbuffer = 1;
constexpr std::uint8_t kReadbackDisplay = 2;
// Codes that refuse_readback puts into the reply: the first for a display request of the wrong
// shape, the second for a result larger than the caller's byte budget.
constexpr std::uint8_t kCodeMalformedReadback = 11;
constexpr std::uint8_t kCodeReadbackBudget = 18;
// The write policy that keeps the present buffer even while it is in use. Policy 0 instead moves
// to a fresh buffer in that case and carries the old contents over.
constexpr std::uint8_t kWriteInPlace = 2;
// The operand is widened before the shift, because shifting a 32-bit value by 32 is undefined.
constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
constexpr std::uint32_t kMostClearRectangles = 0x0FFFFFFF;

// Refuses through the reply instead of an exception, for requests that are answered rather than
// treated as failures. It returns void so that callers can refuse and leave in one return
// statement.
void refuse_readback(ir::Reply& reply, std::uint8_t code) {
  reply.status = ir::kReplyRefusedCommand;
  reply.error_code = code;
  reply.error_index = -1;
}

}  // namespace

// Compares the count with the room after the offset instead of adding the two, since the sum could
// wrap. With size 100 and offset 90, a count of 20 exceeds the remaining 10 and throws. Offset 100
// with count 0 passes and returns 0. The result is the room from the offset to the end, without
// the count taken off.
std::uint64_t check_byte_range(std::uint64_t offset, std::uint64_t count, std::uint64_t size) {
  if (offset > size || count > size - offset) {
    throw std::invalid_argument("Native resource byte range exceeds its exact allocation");
  }
  return size - offset;
}

// The position is tested before it is subtracted, so the unsigned differences cannot wrap, and
// validity is tested before the extents are asked for. In a slice 64 wide, x 60 with width 8 fails
// because only 4 columns remain. Callers rely on this check when they later add x and width in 32
// bits.
void check_image_region(const vk::ImageSlice& slice, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height) {
  const bool inside = slice.valid() && x <= slice.width() && y <= slice.height() && width <= slice.width() - x &&
                      height <= slice.height() - y;
  if (!inside) throw std::invalid_argument("Native image region exceeds its exact subresource");
}

// A revision chosen by the requester is taken as it is; an empty request means the current version
// plus one, so version 7 becomes 8. The largest version throws, because wrapping to 0 would reuse
// an old number.
NativeResourceIdentity next_resource_revision(const NativeResourceIdentity& current,
                                              const NativeResourceIdentity& requested) {
  if (!ir::is_empty(requested)) return requested;
  if (current.version == ~std::uint64_t{0}) throw std::overflow_error("Resource revision exhausted");
  NativeResourceIdentity next = current;
  ++next.version;
  return next;
}

// Resolves the owner but does not compare level or layer with the image; callers follow with
// check_image_region, or with valid() as execute_readback does.
vk::ImageSlice VulkanBackend::resolve_image_slice(const NativeResourceIdentity& identity, std::uint32_t level,
                                                  std::uint32_t layer) {
  return {resources_.resolve_image_owner(identity), level, layer};
}

// Moves the target to its next revision and stores the record under it. The record is taken by
// value so that a caller can hand over one with replaced storage. Callers must use the returned
// identity afterwards, which is how they look up the description for the reply.
NativeResourceIdentity VulkanBackend::advance_written(const NativeResourceIdentity& target,
                                                      const NativeResourceIdentity& requested,
                                                      NativeResourceRecord record, SourceLifetimes lifetimes,
                                                      bool discard_allowed) {
  const NativeResourceIdentity next = next_resource_revision(target, requested);
  execution::advance_resource_version(resources_, std::move(record), next, lifetimes, discard_allowed);
  return next;
}

// Buffer copies and both upload kinds are rewritten as plain upload operations and handed on, so
// their checks and revision steps live in one place. Fills are done in their case, and a kind
// without a case falls through to the image copy or blit at the end.
void VulkanBackend::execute_transfer(const ir::Transfer& operation, SourceLifetimes lifetimes, ir::Reply& reply) {
  switch (operation.transfer_kind) {
    case ir::kTransferBufferUpload: {
      ir::UploadBuffer upload;
      upload.header = operation.header;
      upload.resource = operation.destination;
      upload.offset = operation.destination_range.offset;
      upload.data = operation.upload_data;
      upload.byte_count = operation.upload_bytes;
      upload.resource_next = operation.destination_next;
      return execute_upload_buffer(upload, lifetimes, reply);
    }
    case ir::kTransferBufferCopy: {
      const std::shared_ptr<vk::PrimitiveRenderer::Buffer> source = resources_.resident_buffer(operation.source);
      const std::uint64_t count = operation.source_range.size;
      check_byte_range(operation.source_range.offset, count, source->logical_bytes);
      if (source->mapped == nullptr) throw std::runtime_error("IR native buffer copy failed");
      const auto* begin = static_cast<const std::uint8_t*>(source->mapped) + operation.source_range.offset;
      // The source bytes are taken into a temporary first, so overlapping ranges of one buffer
      // cannot disturb each other. The vector must live until the upload below returns, because
      // the upload reads through its pointer.
      const std::vector<std::uint8_t> bytes(begin, begin + count);
      ir::UploadBuffer upload;
      upload.header = operation.header;
      upload.resource = operation.destination;
      upload.offset = operation.destination_range.offset;
      upload.data = bytes.data();
      upload.byte_count = static_cast<std::uint32_t>(bytes.size());
      upload.resource_next = operation.destination_next;
      return execute_upload_buffer(upload, lifetimes, reply);
    }
    case ir::kTransferImageUpload: {
      const ir::ImageRegion& region = operation.destination_region;
      // The upload refers to this local by pointer. That works because execute_upload_image packs
      // the texels into its own memory before it returns.
      ir::ImageSubresourceUpload entry;
      entry.mip = region.mip;
      entry.layer = region.layer;
      entry.x = region.x;
      entry.y = region.y;
      entry.width = region.width;
      entry.height = region.height;
      entry.row_bytes = region.row_bytes;
      entry.row_pitch = region.row_pitch;
      entry.row_count = region.row_count;
      entry.data = operation.upload_data;
      entry.byte_count = operation.upload_bytes;
      ir::UploadImage upload;
      upload.header = operation.header;
      upload.resource = operation.destination;
      upload.subresources = &entry;
      upload.subresource_count = 1;
      upload.resource_next = operation.destination_next;
      return execute_upload_image(upload, lifetimes, reply);
    }
    case ir::kTransferImageToBuffer:
      // Answered by status, before any revision is advanced or any work recorded.
      reply.status = ir::kReplyBackendRefusal;
      return;
    case ir::kTransferImageFill: {
      const ir::ImageRegion& region = operation.destination_region;
      const vk::ImageSlice slice = resolve_image_slice(operation.destination, region.mip, region.layer);
      check_image_region(slice, region.x, region.y, region.width, region.height);
      const NativeResourceRecord record = resources_.resolve_native_resource(operation.destination, false);
      // The order matters: a region that fails its check throws before this point, so the
      // destination keeps its revision, and the effects hear of the transfer before it is
      // recorded.
      notify_effects(effect_phase::kTransfer);
      const NativeResourceIdentity next =
          advance_written(operation.destination, operation.destination_next, record, lifetimes, false);
      // The renderer takes edges, not extents: x 8 with width 16 becomes left 8 and right 24. The
      // sums cannot wrap, as the region was found to lie inside the slice.
      const vk::ImageRect rect{static_cast<std::int32_t>(region.x), static_cast<std::int32_t>(region.y),
                               static_cast<std::int32_t>(region.x + region.width),
                               static_cast<std::int32_t>(region.y + region.height)};
      if (!ensure_recording() || !renderer_.fill_image(slice, rect, operation.fill_color)) {
        throw std::runtime_error("IR native image fill failed");
      }
      reply.result = resources_.resolve_native_resource(next, false).description;
      return;
    }
    default:
      break;
  }
  const ir::ImageRegion& from = operation.source_region;
  const ir::ImageRegion& to = operation.destination_region;
  const vk::ImageSlice source = resolve_image_slice(operation.source, from.mip, from.layer);
  const vk::ImageSlice target = resolve_image_slice(operation.destination, to.mip, to.layer);
  // Both regions are checked before the revision moves, so a bad source cannot leave the
  // destination advanced with nothing written.
  check_image_region(source, from.x, from.y, from.width, from.height);
  check_image_region(target, to.x, to.y, to.width, to.height);
  const NativeResourceRecord record = resources_.resolve_native_resource(operation.destination, false);
  notify_effects(effect_phase::kTransfer);
  const NativeResourceIdentity next =
      advance_written(operation.destination, operation.destination_next, record, lifetimes, false);
  // Equal extents are copied texel for texel. Differing ones, such as 64 x 64 into 32 x 32, need
  // the scaling blit, and the requested filter matters only there.
  if (from.width == to.width && from.height == to.height) {
    const vk::CopyRegion copy{from.x, from.y, to.x, to.y, from.width, from.height};
    if (!ensure_recording() || !renderer_.copy_image(source, target, &copy, 1)) {
      throw std::runtime_error("IR native image copy failed");
    }
  } else {
    const auto rect = [](const ir::ImageRegion& r) {
      return vk::ImageRect{static_cast<std::int32_t>(r.x), static_cast<std::int32_t>(r.y),
                           static_cast<std::int32_t>(r.x + r.width), static_cast<std::int32_t>(r.y + r.height)};
    };
    // Filter value 1 selects linear; every other value falls back to nearest.
    const std::uint32_t filter = operation.filter == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    if (!ensure_recording() || !renderer_.blit_image(source, rect(from), target, rect(to), filter)) {
      throw std::runtime_error("IR native image blit failed");
    }
  }
  reply.result = resources_.resolve_native_resource(next, false).description;
}

// Writes through the mapped memory of the buffer, either the present one or a fresh one when
// submitted work may still read it. The range check comes first, then the choice of buffer, then
// the new revision, and the bytes last.
void VulkanBackend::execute_upload_buffer(const ir::UploadBuffer& operation, SourceLifetimes lifetimes,
                                          ir::Reply& reply) {
  // This is a copy of the record, so giving it other storage below does not touch the resource
  // table until advance_written stores it.
  NativeResourceRecord record = resources_.resolve_native_resource(operation.resource, false);
  if (!record.storage || !record.storage->buffer) throw std::invalid_argument("IR upload target has no native buffer");
  const std::uint64_t size = record.description.byte_extent;
  check_byte_range(operation.offset, operation.byte_count, size);
  notify_effects(effect_phase::kBufferUpload);
  // Submitted work may still read a version that is in use: unless the
  // caller asked to write in place, the write goes to a fresh buffer.
  const bool replace =
      record.storage->in_use.load(std::memory_order_acquire) != 0 && operation.write_policy != kWriteInPlace;
  if (replace) {
    std::shared_ptr<vk::PrimitiveRenderer::Buffer> fresh =
        renderer_.create_resident_buffer(static_cast<std::uint32_t>(size), size);
    // The revision has not moved yet, so after a failed creation the resource still has its old
    // buffer and version.
    if (!fresh) {
      reply.status = kReplyNotCreated;
      return;
    }
    // Policy 0 promises that bytes outside the written range survive. Writing 16 bytes into a
    // buffer of 256 leaves 240 that must come from the old one. Other policies skip this copy.
    if (operation.write_policy == 0 && fresh->mapped != nullptr && record.storage->buffer->mapped != nullptr) {
      std::memcpy(fresh->mapped, record.storage->buffer->mapped, size);
    }
    // A new version object is made instead of swapping the buffer in the old one, which is shared:
    // whoever holds the old version must keep seeing the old buffer.
    record.storage = std::make_shared<NativeBufferVersion>();
    record.storage->buffer = std::move(fresh);
  }
  // The last argument is the number of bytes carried over: the whole size when policy 0 moved to a
  // fresh buffer, otherwise 0.
  renderer_.count_buffer_upload(replace, operation.write_policy, replace && operation.write_policy == 0 ? size : 0);
  // Held separately because the record is moved away in the next statement, while the copy below
  // still needs the buffer.
  const std::shared_ptr<vk::PrimitiveRenderer::Buffer> buffer = record.storage->buffer;
  const NativeResourceIdentity next =
      advance_written(operation.resource, operation.resource_next, std::move(record), lifetimes,
                      operation.write_policy == ir::kWritePolicyDiscard);
  // An empty upload still advances the revision but touches neither the mapping nor the data
  // pointer.
  if (operation.byte_count != 0) {
    if (buffer->mapped == nullptr) throw std::runtime_error("IR native buffer upload failed");
    std::memcpy(static_cast<std::uint8_t*>(buffer->mapped) + operation.offset, operation.data, operation.byte_count);
  }
  reply.result = resources_.resolve_native_resource(next, false).description;
}

// Works in two passes: every subresource is first checked and packed into tight rows, and only
// then is the revision advanced and the upload recorded. One bad entry therefore refuses the whole
// operation with the image unchanged.
void VulkanBackend::execute_upload_image(const ir::UploadImage& operation, SourceLifetimes lifetimes,
                                         ir::Reply& reply) {
  const NativeResourceRecord record = resources_.resolve_native_resource(operation.resource, false);
  const std::shared_ptr<vk::ImageResource> image = resources_.resolve_image_owner(operation.resource);
  const ir::ImageFormat format = record.description.image.format;
  // Sized once here and not grown later, because each region keeps a pointer to its element.
  std::vector<vk::ImagePixels> packed(operation.subresource_count);
  std::vector<vk::UploadRegion> regions(operation.subresource_count);
  for (std::uint32_t i = 0; i < operation.subresource_count; ++i) {
    const ir::ImageSubresourceUpload& entry = operation.subresources[i];
    check_image_region({image, entry.mip, entry.layer}, entry.x, entry.y, entry.width, entry.height);
    ir::ImageLayout layout;
    // A row count of 0 stands for the height, which fits formats with one texel row per block row.
    // For blocks 4 rows high, a height of 16 gives 4 block rows, so the entry has to state 4
    // itself or it is refused.
    const std::uint32_t rows = entry.row_count != 0 ? entry.row_count : entry.height;
    if (!ir::validate_image_layout(format, entry.width, entry.height, layout).accepted() ||
        entry.row_bytes != layout.row_bytes || rows != layout.block_rows) {
      throw std::invalid_argument("IR image upload format/row layout mismatch");
    }
    vk::ImagePixels& pixels = packed[i];
    pixels.width = entry.width;
    pixels.height = entry.height;
    pixels.row_pitch = static_cast<std::uint32_t>(layout.row_bytes);
    pixels.bytes.resize(layout.total_bytes);
    for (std::uint64_t row = 0; row < layout.block_rows; ++row) {
      // Drops the padding between source rows. With a pitch of 256 and 200 bytes per row, row 2 is
      // read from byte 512 and written at byte 400.
      std::memcpy(pixels.bytes.data() + row * layout.row_bytes, entry.data + row * entry.row_pitch, layout.row_bytes);
    }
    regions[i] = {entry.mip, &pixels, 0, 0, entry.x, entry.y, entry.width, entry.height, entry.layer};
  }
  // The effects are told which image is about to change, and before the upload is recorded, so
  // draws they hold back can be dealt with first.
  if (effects_) effects_->effects_note_image_upload(image);
  const NativeResourceIdentity next = advance_written(operation.resource, operation.resource_next, record, lifetimes,
                                                      false);
  if (!initialized_ || !ensure_recording() || !renderer_.upload_image(image, regions.data(), regions.size())) {
    throw std::runtime_error("IR native image upload failed");
  }
  reply.result = resources_.resolve_native_resource(next, false).description;
}

// The clear request names no target and acts on the selected attachments, so the selection has to
// come before it.
void VulkanBackend::execute_clear(const ir::Clear& operation) {
  notify_effects(effect_phase::kClear);
  select_backend_attachments(operation.targets, false);
  vk::PrimitiveRenderer::ClearRequest request;
  // The parts combine as bits, 1 for colour, 2 for depth and 4 for stencil; clearing colour and
  // stencil gives 5.
  request.flags = (operation.clear_color != 0 ? 1u : 0u) | (operation.clear_depth != 0 ? 2u : 0u) |
                  (operation.clear_stencil != 0 ? 4u : 0u);
  request.color = operation.color;
  request.depth = operation.depth;
  request.stencil = operation.stencil;
  // Checked before the reserve, so an excessive count fails without a huge allocation.
  if (operation.rect_count > kMostClearRectangles) throw std::length_error("IR clear rectangle count");
  request.rectangles.reserve(operation.rect_count);
  for (std::uint32_t i = 0; i < operation.rect_count; ++i) {
    const ir::ClearRect& rect = operation.rects[i];
    request.rectangles.push_back({rect.left, rect.top, rect.right, rect.bottom});
  }
  if (!ensure_recording() || !renderer_.clear(request)) throw std::runtime_error("IR native clear failed");
}

// Image and backbuffer readbacks download the whole slice and then cut out the region. Format,
// bounds, budget and block alignment are settled before the download, so a refused request costs
// no GPU work. Display readbacks take their own path.
void VulkanBackend::execute_readback(const ir::Readback& operation, ir::Reply& reply) {
  notify_effects(effect_phase::kReadback);
  if (operation.source == kReadbackDisplay) return execute_display_readback(operation, reply);
  const vk::ImageSlice slice = operation.source == kReadbackBackbuffer
                                   ? vk::ImageSlice{backbuffer_color_, 0, 0}
                                   : resolve_image_slice(operation.image, operation.region.mip, operation.region.layer);
  if (!slice.valid()) throw std::invalid_argument("Readback source has retired");
  const ir::ImageFormat format = image_semantic_format(slice.image.get()).format;
  const ir::ImageRegion& region = operation.region;
  // A zero extent means the full extent of the slice, not the rest from x. In a slice 64 wide, x
  // 16 with width 0 asks for 64 columns and fails the region check.
  const std::uint32_t width = region.width != 0 ? region.width : slice.width();
  const std::uint32_t height = region.height != 0 ? region.height : slice.height();
  check_image_region(slice, region.x, region.y, width, height);
  ir::ImageLayout layout;
  if (!ir::validate_image_layout(format, width, height, layout).accepted()) {
    throw std::invalid_argument("Readback format unavailable");
  }
  // Too large a result is a refusal in the reply, whereas a bad region or format throws.
  if (layout.total_bytes > operation.response_byte_budget) return refuse_readback(reply, kCodeReadbackBudget);
  const ir::FormatBlock block = ir::describe_format_block(format);
  // Compressed formats can be cut only at block borders: with blocks 4 texels wide, x 8 is
  // accepted and x 6 is not.
  if (region.x % block.block_width != 0 || region.y % block.block_height != 0) {
    throw std::invalid_argument("Readback block alignment invalid");
  }
  vk::ImagePixels pixels;
  if (operation.source == kReadbackBackbuffer && slice.image->description.samples > 1) {
    pixels = read_back_resolved_backbuffer(slice);
  } else if (!ensure_recording() || !renderer_.download_image(slice, pixels)) {
    throw std::runtime_error("IR native readback failed");
  }
  std::vector<std::uint8_t> bytes(layout.total_bytes);
  // Positions count in blocks, not texels. For 4 x 4 blocks of 8 bytes and a pitch of 512, x 8 and
  // y 4 give first row 1 and first byte 16, so copying starts at byte 528.
  const std::uint64_t first_row = region.y / block.block_height;
  const std::uint64_t first_byte = std::uint64_t{region.x / block.block_width} * block.bytes_per_block;
  for (std::uint64_t row = 0; row < layout.block_rows; ++row) {
    const std::uint64_t at = (first_row + row) * pixels.row_pitch + first_byte;
    // The downloaded size is checked for each row, so a short download throws instead of being
    // read past its end.
    if (at + layout.row_bytes > pixels.bytes.size()) throw std::runtime_error("IR native readback failed");
    std::memcpy(bytes.data() + row * layout.row_bytes, pixels.bytes.data() + at, layout.row_bytes);
  }
  ir::ReadbackOutput output;
  output.format = format;
  output.width = width;
  output.height = height;
  output.row_pitch = layout.row_bytes;
  output.row_count = layout.block_rows;
  output.bytes = ir::make_owned_byte_storage(std::move(bytes));
  reply.result = std::move(output);
}

// A multisampled backbuffer cannot be copied to a buffer; the renderer
// resolves its current colour target instead, so the backbuffer becomes that
// target for the readback and the previous selection comes back afterwards.
vk::ImagePixels VulkanBackend::read_back_resolved_backbuffer(const vk::ImageSlice& backbuffer) {
  // The shared pointer keeps the earlier binding alive while the backbuffer is selected in its
  // place.
  const std::shared_ptr<vk::AttachmentBinding> previous = renderer_.current_binding();
  if (!renderer_.select_attachments(backbuffer, {})) throw std::runtime_error("Readback resolve source failed");
  vk::ImagePixels pixels;
  // The outcome is kept and judged only after the earlier attachments are back, so that a failed
  // read does not leave later draws aimed at the backbuffer.
  const bool read = ensure_recording() && renderer_.read_back_target(pixels.bytes);
  if (previous && !renderer_.select_attachments(previous->color, previous->depth)) {
    throw std::runtime_error("Readback target restoration failed");
  }
  if (!read) throw std::runtime_error("IR resolved readback failed");
  pixels.width = backbuffer.width();
  pixels.height = backbuffer.height();
  // The rows are described as tightly packed at 4 bytes per pixel; execute_readback steps through
  // them by this pitch.
  pixels.row_pitch = pixels.width * 4;
  return pixels;
}

void VulkanBackend::execute_display_readback(const ir::Readback& operation, ir::Reply& reply) {
  reply.request = operation.header;
  const ir::ImageRegion& region = operation.region;
  // The display has no image, mip, layer or origin to choose, so these fields must be empty or
  // zero. The extent must be given, since there is no slice to take a default from.
  if (!ir::is_empty(operation.image) || region.mip != 0 || region.layer != 0 || region.x != 0 || region.y != 0 ||
      region.width == 0 || region.height == 0) {
    return refuse_readback(reply, kCodeMalformedReadback);
  }
  ir::ImageLayout layout;
  // The size is bounded before memory is requested. At 4 bytes per pixel, 32768 x 32768 is exactly
  // 4 GiB and is refused whatever the budget.
  if (!ir::validate_image_layout(ir::ImageFormat::A8R8G8B8, region.width, region.height, layout).accepted() ||
      layout.total_bytes > operation.response_byte_budget || layout.total_bytes >= kFourGiB) {
    return refuse_readback(reply, kCodeReadbackBudget);
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes.assign(layout.total_bytes, 0);
    if (!display_readback(region.width, region.height, bytes.data(), bytes.size())) {
      reply.status = ir::kReplyBackendRefusal;
      return;
    }
  } catch (const std::bad_alloc&) {
    // Reached both when this buffer cannot be allocated and when display_readback passes on a
    // failed allocation of its own.
    reply.status = kReplyNotCreated;
    return;
  }
  ir::ReadbackOutput output;
  output.format = ir::ImageFormat::A8R8G8B8;
  output.width = region.width;
  output.height = region.height;
  output.row_pitch = layout.row_bytes;
  output.row_count = layout.block_rows;
  output.bytes = ir::make_owned_byte_storage(std::move(bytes));
  reply.result = std::move(output);
}

}  // namespace vorla::execution
