/*
 * Checks the verdicts on transfers, image uploads and input layouts from tables of cases. A case
 * starts from an operation the rules accept, most change a field or two, and the expected code and
 * message show which rule answers; code 0 with an empty message means accepted. The same operation
 * goes both to its own validator and, wrapped by operation_of, to the frame or service validator,
 * which must give the same verdict. Operations are built afresh for a case, so an edit does not
 * leak into the next one.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/ir/record_rules.h"
#include "tests/ir/ir_fixtures.h"
#include "tests/ir/rule_table.h"
#include "tests/ir/transfer_fixtures.h"

namespace vorla::ir {
namespace {

using namespace fixtures;

using TransferCase = RuleCase<Transfer>;

// Has the same signature as frame_verdict, so the table can be run through either route.
CommandVerdict transfer_verdict(const Transfer& transfer) { return validate_transfer(transfer, context()); }

// The same transfer as the frame operation that carries it.
CommandVerdict frame_verdict(const Transfer& transfer) {
  // Wrapping must not alter the outcome: a rule that fires in validate_transfer has to surface
  // here with the same code and message.
  return validate_frame_operation(operation_of(transfer), context());
}

TEST(TransferRules, Table) {
  // These four texts are named because several rows expect them; upload bytes, for instance, are
  // refused alike on a fill, a buffer copy and an image-to-buffer transfer.
  const char* const non_upload = "Non-upload command contains upload bytes";
  const char* const fill_source = "Image fill cannot name a source or buffer byte range";
  const char* const incomplete = "Incomplete resource identity/version";
  const char* const kind = "Resource kind does not match its use";
  // Some rows also fix the order of the checks. A fill with destination range {~0ull, 1} breaks
  // two rules, the overflow and the ban on a range size, and must report the overflow, code 12.
  // Range ends are exclusive sums: offset ~0ull - 15 plus size 16 is exactly 2^64, which no longer
  // fits. Accepted rows such as the blit with row_count 99 record which fields a kind ignores, so
  // tightening a rule there breaks them.
  const TransferCase cases[] = {
      {"buffer upload", buffer_upload, 0, ""},
      {"buffer copy", buffer_copy, 0, ""},
      {"image upload", image_upload, 0, ""},
      {"blit", blit, 0, ""},
      {"image to buffer", image_to_buffer, 0, ""},
      {"fill", fill, 0, ""},
      {"kind 6", [] { Transfer t = buffer_copy(); t.transfer_kind = 6; return t; }, 14, "Unsupported transfer kind"},
      {"source range past 64 bits", [] { Transfer t = buffer_copy(); t.source_range.offset = ~0ull - 15; return t; }, 12,
       "Byte range overflows"},
      {"destination range past 64 bits",
       [] { Transfer t = fill(); t.destination_range = {~0ull, 1}; return t; }, 12, "Byte range overflows"},
      {"fill naming a source", [] { Transfer t = fill(); t.source = ref(ResourceKind::Image, 82); return t; }, 5,
       fill_source},
      {"fill with a source range size", [] { Transfer t = fill(); t.source_range.size = 1; return t; }, 5, fill_source},
      {"fill with a destination range size", [] { Transfer t = fill(); t.destination_range.size = 4; return t; }, 5,
       fill_source},
      {"fill with upload bytes", [] { return with_upload(fill(), 4); }, 11, non_upload},
      {"copy with a fill colour", [] { Transfer t = buffer_copy(); t.fill_color = 1; return t; }, 9,
       "Only image fill may declare a constant color"},
      {"copy without a source", [] { Transfer t = buffer_copy(); t.source = ResourceRef{}; return t; }, 5, incomplete},
      {"blit without a source", [] { Transfer t = blit(); t.source = ResourceRef{}; return t; }, 5, incomplete},
      {"image to buffer without a source", [] { Transfer t = image_to_buffer(); t.source = ResourceRef{}; return t; }, 5,
       incomplete},
      {"image upload naming a buffer source",
       [] { Transfer t = image_upload(); t.source = ref(ResourceKind::Buffer, 83); return t; }, 8, kind},
      {"image upload from a named image",
       [] { Transfer t = image_upload(); t.source = ref(ResourceKind::Image, 83); return t; }, 0, ""},
      {"blit from another session",
       [] { Transfer t = blit(); t.source.session = kSession + 1; return t; }, 3, "Resource belongs to another session"},
      {"image to buffer into an image",
       [] { Transfer t = image_to_buffer(); t.destination.kind = ResourceKind::Image; return t; }, 8, kind},
      {"fill without a destination", [] { Transfer t = fill(); t.destination = ResourceRef{}; return t; }, 5, incomplete},
      {"successor with the same version",
       [] { Transfer t = buffer_upload(); t.destination_next = t.destination; return t; }, 7,
       "Write successor does not advance contents"},
      {"successor with a new generation",
       [] {
         Transfer t = buffer_upload();
         // The version advances to 2, as in the accepted successor row below, so the changed
         // generation is the only thing left to refuse.
         t.destination_next = ref(ResourceKind::Buffer, 81, 2, 2);
         return t;
       },
       6, "Write successor changes ownership generation without discard policy"},
      {"successor with the next version",
       [] { Transfer t = blit(); t.destination_next = ref(ResourceKind::Image, 81, 2); return t; }, 0, ""},
      {"empty buffer upload",
       [] {
         Transfer t = buffer_upload();
         t.destination_range.size = 0;
         // The payload shrinks along with the range; otherwise the sizes would disagree as well,
         // and the row would not single out emptiness.
         t.upload_bytes = 0;
         return t;
       },
       11, "Empty buffer transfer"},
      {"upload payload one byte short", [] { Transfer t = buffer_upload(); t.upload_bytes = 15; return t; }, 11,
       "Buffer upload payload has the wrong size"},
      {"copy sizes disagree", [] { Transfer t = buffer_copy(); t.source_range.size = 8; return t; }, 11,
       "Buffer copy sizes disagree"},
      {"copy with upload bytes", [] { return with_upload(buffer_copy(), 16); }, 11, non_upload},
      {"blit from an empty region", [] { Transfer t = blit(); t.source_region.width = 0; return t; }, 11,
       "Empty image transfer region"},
      {"image to buffer region past 32 bits",
       [] { Transfer t = image_to_buffer(); t.source_region.y = 0xFFFFFFFDu; return t; }, 12,
       "Image transfer coordinates overflow"},
      {"fill of an empty region", [] { Transfer t = fill(); t.destination_region.height = 0; return t; }, 11,
       "Empty image transfer region"},
      {"blit rows are not pitch-checked",
       [] { Transfer t = blit(); t.destination_region.row_count = 99; return t; }, 0, ""},
      {"image upload pitch below its row bytes",
       [] { Transfer t = image_upload(); t.destination_region.row_pitch = 15; return t; }, 11, "Invalid image row pitch"},
      {"image upload without row bytes",
       [] { Transfer t = image_upload(); t.destination_region.row_bytes = 0; return t; }, 11, "Invalid image row pitch"},
      {"blit filter 2", [] { Transfer t = blit(); t.filter = 2; return t; }, 9,
       "Image blit requires point or linear filtering"},
      {"upload filter is not read", [] { Transfer t = image_upload(); t.filter = 2; return t; }, 0, ""},
      {"image upload one byte short", [] { Transfer t = image_upload(); t.upload_bytes = 63; return t; }, 11,
       "Image upload does not cover its row pitch"},
      {"image upload of two rows",
       [] {
         Transfer t = image_upload();
         t.destination_region.row_count = 2;
         // An explicit row_count replaces the region's height in the payload size: two rows of 16
         // bytes need 32, although the region is still 4 high.
         t.upload_bytes = 32;
         return t;
       },
       0, ""},
      {"image upload window past 32 bits",
       [] {
         Transfer t = image_upload();
         // Three rows at this pitch, with one byte in the last, span 2 * 0xFFFFFFFF + 1 =
         // 0x1FFFFFFFF bytes. Held in 32 bits, that sum would wrap to 0xFFFFFFFF, exactly the
         // payload size declared below, and the upload would pass; the size has to be computed
         // wider.
         t.destination_region = region(1, 3, 1, 0xFFFFFFFFu);
         t.upload_bytes = 0xFFFFFFFFu;
         return t;
       },
       11, "Image upload does not cover its row pitch"},
      {"image to buffer with upload bytes", [] { return with_upload(image_to_buffer(), 1); }, 11, non_upload},
  };
  // Both routes share one set of expectations, so a new row covers the direct and the wrapped form
  // at once.
  expect_verdicts(cases, transfer_verdict, frame_verdict);
}

// The values are positional and must follow the member order of ImageSubresourceUpload. By default
// four rows of 16 bytes, 16 apart, use all 64 bytes of kUploadBytes.
ImageSubresourceUpload subresource(std::uint32_t width = 4, std::uint32_t height = 4) {
  return {0, 0, 0, 0, width, height, 16, 16, 0, kUploadBytes, 64};
}

TEST(ImageUploadRules, Table) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; whatever they edit
    // arrives through the two references.
    void (*change)(UploadImage&, ImageSubresourceUpload&);
    int code;
    const char* message;
    // The subresource at fault, or -1 when the verdict concerns the whole upload or accepts it.
    int index;
  };
  const char* const region = "Invalid image upload region/pitch/rows";
  const char* const misses = "Image upload payload misses required row bytes";
  // Edits to a subresource hit the second one, 8 wide and 2 high, while the first stays valid;
  // index 1 therefore shows that the check moved past index 0. At x = 0xFFFFFFFD the right edge is
  // 0x100000005 and overflows, while y = 0xFFFFFFFB ends at 0xFFFFFFFD and fits.
  const Case cases[] = {
      {"two subresources", [](UploadImage&, ImageSubresourceUpload&) {}, 0, "", -1},
      {"buffer resource", [](UploadImage& u, ImageSubresourceUpload&) { u.resource.kind = ResourceKind::Buffer; }, 8,
       "Service resource kind does not match operation", -1},
      {"empty resource", [](UploadImage& u, ImageSubresourceUpload&) { u.resource = ResourceRef{}; }, 5,
       "Incomplete service resource identity/version", -1},
      {"no subresources", [](UploadImage& u, ImageSubresourceUpload&) { u.subresource_count = 0; }, 11,
       "Image upload has no subresources", -1},
      {"successor of another identity",
       [](UploadImage& u, ImageSubresourceUpload&) { u.resource_next = ref(ResourceKind::Image, 99, 2); }, 5,
       "Write successor changes logical identity", -1},
      {"zero width", [](UploadImage&, ImageSubresourceUpload& s) { s.width = 0; }, 11, region, 1},
      {"zero row bytes", [](UploadImage&, ImageSubresourceUpload& s) { s.row_bytes = 0; }, 11, region, 1},
      {"pitch below row bytes", [](UploadImage&, ImageSubresourceUpload& s) { s.row_pitch = 15; }, 11, region, 1},
      {"more rows than the height", [](UploadImage&, ImageSubresourceUpload& s) { s.row_count = 5; }, 11, region, 1},
      {"x past 32 bits", [](UploadImage&, ImageSubresourceUpload& s) { s.x = 0xFFFFFFFDu; }, 12,
       "Image upload coordinates overflow", 1},
      {"y at the 32-bit edge", [](UploadImage&, ImageSubresourceUpload& s) { s.y = 0xFFFFFFFBu; }, 0, "", -1},
      {"payload one byte short", [](UploadImage&, ImageSubresourceUpload& s) { s.byte_count = 31; }, 11, misses, 1},
      {"one row of bytes",
       [](UploadImage&, ImageSubresourceUpload& s) {
         // Fewer rows than the height of 2 are allowed, and the payload then needs only that one
         // row's 16 bytes; a row_count above the height is refused.
         s.row_count = 1;
         s.byte_count = 16;
       },
       0, "", -1},
      {"window past 32 bits",
       [](UploadImage&, ImageSubresourceUpload& s) {
         s.height = 3;
         s.row_bytes = 1;
         s.row_pitch = 0xFFFFFFFFu;
         // Equals the required 0x1FFFFFFFF bytes cut down to 32 bits, so a size check done in
         // 32-bit arithmetic would wrongly accept this window.
         s.byte_count = 0xFFFFFFFFu;
       },
       11, misses, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageSubresourceUpload parts[2] = {subresource(), subresource(8, 2)};
    parts[1].row_bytes = 16;
    // Exactly two rows of 16 bytes with nothing to spare, which is why the case with 31 bytes must
    // fail.
    parts[1].byte_count = 32;
    UploadImage upload;
    upload.resource = ref(ResourceKind::Image, 90);
    // Same identity with the version advanced, a successor the rules accept until a case replaces
    // it.
    upload.resource_next = ref(ResourceKind::Image, 90, 2);
    upload.subresources = parts;
    upload.subresource_count = 2;
    // Runs after the setup, which would otherwise overwrite the edit. The upload refers to parts,
    // so a change to parts[1] is seen through it.
    c.change(upload, parts[1]);
    EXPECT_VERDICT(validate_image_upload(upload, context()), c.code, c.message, c.index);
    // The index has to survive the wrapping too, not just the code and message.
    EXPECT_VERDICT(validate_service_operation(operation_of(upload), context()), c.code, c.message, c.index);
  }
}

TEST(InputLayoutRules, Table) {
  struct Case {
    const char* name;
    // Receives the start of the element array, so a case can edit several elements together.
    void (*change)(CreateInputLayout&, InputElement*);
    int code;
    const char* message;
    // The location of the offending element, not its position in the array: a fault in the third
    // element reports 9, its declared location. It is -1 when no element is to blame.
    int index;
  };
  const char* const element = "Invalid semantic input element";
  const char* const count = "Input layout must declare one to sixteen locations";
  // Limits are tested from both sides. A Float3 takes 12 bytes, so offset 0xFFFFFFF3 ends at
  // 0xFFFFFFFF and passes, while 0xFFFFFFF4 ends at 2^32 and is refused.
  const Case cases[] = {
      {"three elements", [](CreateInputLayout&, InputElement*) {}, 0, "", -1},
      {"program resource", [](CreateInputLayout& c, InputElement*) { c.resource.kind = ResourceKind::Program; }, 8,
       "Service resource kind does not match operation", -1},
      {"resource of another session", [](CreateInputLayout& c, InputElement*) { c.resource.session = kSession + 1; },
       3, "Service resource belongs to another session", -1},
      {"no elements", [](CreateInputLayout& c, InputElement*) { c.element_count = 0; }, 11, count, -1},
      {"seventeen elements", [](CreateInputLayout& c, InputElement*) { c.element_count = 17; }, 11, count, -1},
      {"stream 16 at location 2", [](CreateInputLayout&, InputElement* e) { e[1].stream = 16; }, 10, element, 2},
      {"stream 15", [](CreateInputLayout&, InputElement* e) { e[1].stream = 15; }, 0, "", -1},
      {"location 16", [](CreateInputLayout&, InputElement* e) { e[1].location = 16; }, 10, element, 16},
      {"value type 15", [](CreateInputLayout&, InputElement* e) { e[2].value_type = ValueType{15}; }, 10, element, 9},
      {"value type 14", [](CreateInputLayout&, InputElement* e) { e[2].value_type = ValueType{14}; }, 0, "", -1},
      {"three floats ending at the 32-bit edge",
       [](CreateInputLayout&, InputElement* e) { e[0].offset = 0xFFFFFFF3u; }, 0, "", -1},
      {"three floats past the 32-bit edge", [](CreateInputLayout&, InputElement* e) { e[0].offset = 0xFFFFFFF4u; },
       10, element, 0},
      {"location declared twice", [](CreateInputLayout&, InputElement* e) { e[2].location = 2; }, 10,
       "Input location is declared twice", 2},
      {"a bad element wins over an earlier repeat",
       [](CreateInputLayout&, InputElement* e) {
         // Repeats location 0 of the first element, while the third gets a bad stream. The
         // expected index 9 means the elements' own fields are judged before repeated locations
         // are reported.
         e[1].location = 0;
         e[2].stream = 200;
       },
       10, element, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for seventeen, so that the case with one element too many still points at real storage.
    InputElement elements[17] = {
        {0, 0, ValueType::Float3, 0}, {1, 2, ValueType::Float4, 12}, {3, 9, ValueType::Float2, 4}};
    // The fillers count only when a case raises element_count. At seventeen they repeat location 9
    // and reach location 16, both faults in themselves, so the expected code 11 also requires the
    // count to be checked before the elements.
    for (std::uint32_t i = 3; i < 17; ++i) elements[i] = {0, static_cast<std::uint8_t>(i), ValueType::Float1, 0};
    CreateInputLayout create;
    create.resource = ref(ResourceKind::InputLayout, 95);
    create.elements = elements;
    create.element_count = 3;
    // Must follow the assignments above, since cases change element_count and the resource as well
    // as the elements.
    c.change(create, elements);
    EXPECT_VERDICT(validate_input_layout(create, context()), c.code, c.message, c.index);
    EXPECT_VERDICT(validate_service_operation(operation_of(create), context()), c.code, c.message, c.index);
  }
}

}  // namespace
}  // namespace vorla::ir
