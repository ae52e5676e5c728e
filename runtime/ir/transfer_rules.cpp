// The rules of the records that move bytes into resources or between them:
// transfers, image uploads, and the input layouts that describe vertex bytes.

#include "runtime/ir/record_rule_support.h"
#include "runtime/ir/record_rules.h"
#include "runtime/ir/shared_checks.h"

namespace vorla::ir {
namespace {

using namespace verdict_code;

constexpr std::uint8_t kTransferKindCount = 6;
constexpr std::string_view kNonUploadBytes = "Non-upload command contains upload bytes";

// Compares the offset with the room left above the size, because offset + size could itself wrap.
// An offset of kU64Max - 4 fits a size of 4 but not of 5.
constexpr bool range_fits(const ByteRange& range) { return range.offset <= kU64Max - range.size; }

constexpr bool source_is_buffer(std::uint8_t kind) {
  return kind == kTransferBufferUpload || kind == kTransferBufferCopy;
}
// Uploads take their bytes from the producer and a fill takes its constant color, so these kinds
// need no source resource; the other kinds read from one.
constexpr bool source_may_be_empty(std::uint8_t kind) {
  return kind == kTransferBufferUpload || kind == kTransferImageUpload || kind == kTransferImageFill;
}
constexpr bool destination_is_buffer(std::uint8_t kind) {
  return source_is_buffer(kind) || kind == kTransferImageToBuffer;
}

// Image kinds pass straight through here; check_image_payload judges their upload bytes. A buffer
// upload must match its destination range exactly, whereas an image upload may carry more than it
// needs.
CommandVerdict check_buffer_sizes(const Transfer& transfer) {
  const std::uint8_t kind = transfer.transfer_kind;
  if (!source_is_buffer(kind)) return accept();
  // Tested first, so that the equalities below also rule out an empty copy source and an empty
  // upload.
  if (transfer.destination_range.size == 0) return refuse(kEmptyOrUnfit, "Empty buffer transfer");
  if (kind == kTransferBufferCopy) {
    if (transfer.source_range.size != transfer.destination_range.size)
      return refuse(kEmptyOrUnfit, "Buffer copy sizes disagree");
    if (transfer.upload_bytes != 0) return refuse(kEmptyOrUnfit, kNonUploadBytes);
  } else if (transfer.destination_range.size != transfer.upload_bytes) {
    return refuse(kEmptyOrUnfit, "Buffer upload payload has the wrong size");
  }
  return accept();
}

// An image-to-buffer transfer has only its source region checked, uploads and fills only their
// destination region, and a blit both, source first. Buffer kinds use neither region.
CommandVerdict check_regions(const Transfer& transfer) {
  const std::uint8_t kind = transfer.transfer_kind;
  if (kind == kTransferImageBlit || kind == kTransferImageToBuffer) {
    const CommandVerdict source = validate_image_region(transfer.source_region, false);
    if (!source.accepted()) return source;
  }
  if (kind == kTransferImageUpload || kind == kTransferImageBlit || kind == kTransferImageFill)
    return validate_image_region(transfer.destination_region, kind == kTransferImageUpload);
  return accept();
}

// Runs after check_regions, so the destination region has already been accepted when the rows are
// counted from it.
CommandVerdict check_image_payload(const Transfer& transfer) {
  const std::uint8_t kind = transfer.transfer_kind;
  if (kind == kTransferImageUpload) {
    const ImageRegion& region = transfer.destination_region;
    const std::uint32_t rows = region.row_count != 0 ? region.row_count : region.height;
    std::uint64_t bytes = 0;
    if (!rules::row_window_bytes(rows, region.row_pitch, region.row_bytes, bytes))
      return refuse(kOverflow, "Image upload byte count overflows");
    if (bytes > kU32Max || bytes > transfer.upload_bytes)
      return refuse(kEmptyOrUnfit, "Image upload does not cover its row pitch");
  } else if (!source_is_buffer(kind) && transfer.upload_bytes != 0) {
    // Reached by blits, fills and image-to-buffer transfers. Buffer kinds are left out because a
    // buffer upload rightly has bytes and check_buffer_sizes has already refused them on a copy.
    return refuse(kEmptyOrUnfit, kNonUploadBytes);
  }
  return accept();
}

}  // namespace

// The first rule broken decides the verdict, so the order of checks fixes which refusal a producer
// sees. The kind comes first because the helpers above would treat an unknown kind as an image
// transfer.
CommandVerdict validate_transfer(const Transfer& transfer, const CommandValidationContext& context) {
  const std::uint8_t kind = transfer.transfer_kind;
  if (kind >= kTransferKindCount) return refuse(kUnsupportedOperation, "Unsupported transfer kind");
  if (!range_fits(transfer.source_range) || !range_fits(transfer.destination_range))
    return refuse(kOverflow, "Byte range overflows");
  if (kind == kTransferImageFill) {
    // The source must be shown empty here: the reference check below merely permits an empty
    // source for a fill and would also take a complete one.
    if (!is_empty(transfer.source) || transfer.source_range.size != 0 || transfer.destination_range.size != 0)
      return refuse(kIncompleteIdentity, "Image fill cannot name a source or buffer byte range");
  } else if (transfer.fill_color != 0) {
    return refuse(kOutOfRange, "Only image fill may declare a constant color");
  }
  CommandVerdict verdict = validate_resource_ref(
      transfer.source, context, source_is_buffer(kind) ? ResourceKind::Buffer : ResourceKind::Image,
      source_may_be_empty(kind));
  if (!verdict.accepted()) return verdict;
  verdict = validate_resource_ref(transfer.destination, context,
                                  destination_is_buffer(kind) ? ResourceKind::Buffer : ResourceKind::Image,
                                  false);
  if (!verdict.accepted()) return verdict;
  verdict = validate_write_succession(transfer.destination, transfer.destination_next, false);
  if (!verdict.accepted()) return verdict;
  verdict = check_buffer_sizes(transfer);
  if (!verdict.accepted()) return verdict;
  verdict = check_regions(transfer);
  if (!verdict.accepted()) return verdict;
  if (kind == kTransferImageBlit && transfer.filter > 1)
    return refuse(kOutOfRange, "Image blit requires point or linear filtering");
  return check_image_payload(transfer);
}

// The resource and its succession are judged once, then each subresource in turn. The first bad
// one ends the walk and its position goes into the verdict.
CommandVerdict validate_image_upload(const UploadImage& upload, const CommandValidationContext& context) {
  CommandVerdict verdict = validate_service_resource_ref(upload.resource, context, ResourceKind::Image, false);
  if (!verdict.accepted()) return verdict;
  if (upload.subresource_count == 0) return refuse(kEmptyOrUnfit, "Image upload has no subresources");
  verdict = validate_write_succession(upload.resource, upload.resource_next, false);
  if (!verdict.accepted()) return verdict;
  // Has to come before the loop, which reads through this pointer.
  if (rules::span_missing(upload.subresources, upload.subresource_count))
    return refuse(kEmptyOrUnfit, rules::kMissingSpan);
  for (std::uint32_t i = 0; i < upload.subresource_count; ++i) {
    const ImageSubresourceUpload& part = upload.subresources[i];
    const auto index = static_cast<std::int32_t>(i);
    // A row count below the height is allowed, as block-compressed images need: a Dxt1 image 16
    // texels high has 4 rows of blocks. A pitch below the row bytes would make rows overlap.
    if (part.width == 0 || part.height == 0 || part.row_bytes == 0 || part.row_pitch < part.row_bytes ||
        part.row_count > part.height)
      return refuse(kEmptyOrUnfit, "Invalid image upload region/pitch/rows", index);
    // Added in 64 bits because a 32-bit sum could wrap and look small: x 0xFFFFFFF0 with width
    // 0x20 would give 0x10, but here gives 0x100000010 and is refused.
    if (std::uint64_t{part.x} + part.width > kU32Max || std::uint64_t{part.y} + part.height > kU32Max)
      return refuse(kOverflow, "Image upload coordinates overflow", index);
    const std::uint32_t rows = part.row_count != 0 ? part.row_count : part.height;
    std::uint64_t bytes = 0;
    if (!rules::row_window_bytes(rows, part.row_pitch, part.row_bytes, bytes))
      return refuse(kOverflow, "Image upload byte window overflows", index);
    if (bytes > kU32Max || bytes > part.byte_count)
      return refuse(kEmptyOrUnfit, "Image upload payload misses required row bytes", index);
  }
  return accept();
}

// Elements may come in any order and leave gaps between locations. A first pass checks each
// element by itself and a second looks for repeated locations, so a malformed element is reported
// ahead of any duplicate.
CommandVerdict validate_input_layout(const CreateInputLayout& create, const CommandValidationContext& context) {
  const CommandVerdict created =
      validate_service_resource_ref(create.resource, context, ResourceKind::InputLayout, false);
  if (!created.accepted()) return created;
  // More than sixteen elements could not all have different locations, so the count is refused
  // before any element is read.
  if (create.element_count == 0 || create.element_count > kInputLocationCount)
    return refuse(kEmptyOrUnfit, "Input layout must declare one to sixteen locations");
  if (rules::span_missing(create.elements, create.element_count))
    return refuse(kEmptyOrUnfit, rules::kMissingSpan);
  for (std::uint32_t i = 0; i < create.element_count; ++i) {
    const InputElement& element = create.elements[i];
    const std::uint8_t type = static_cast<std::uint8_t>(element.value_type);
    // The type is compared as a number because the field can hold any byte. The end of the value
    // must also fit in 32 bits: at offset 0xFFFFFFF0 a Float3 ends at 0xFFFFFFFC and passes, while
    // a Float4 ends at 0x100000000 and is refused.
    if (element.stream >= kVertexStreamCount || element.location >= kInputLocationCount ||
        type > kLargestValueType ||
        std::uint64_t{element.offset} + ir_value_type_size(element.value_type) > kU32Max)
      return refuse(kInconsistentBinding, "Invalid semantic input element", element.location);
  }
  std::uint32_t declared = 0;
  for (std::uint32_t i = 0; i < create.element_count; ++i) {
    // The first pass has limited locations to 0 to 15, which keeps this shift within the 32-bit
    // mask. Locations 0 and 3 leave declared at 0x9, and a second 3 then meets bit 0x8 and is
    // refused, with the location in the verdict instead of the element's position.
    const std::uint32_t bit = 1u << create.elements[i].location;
    if ((declared & bit) != 0)
      return refuse(kInconsistentBinding, "Input location is declared twice", create.elements[i].location);
    declared |= bit;
  }
  return accept();
}

}  // namespace vorla::ir
