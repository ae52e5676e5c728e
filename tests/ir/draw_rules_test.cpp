/*
 * Feeds draws to validate_draw and compares the whole verdict: code, message and index. The draws
 * come from accepted fixtures, with a few fields changed so that a refusal points at one rule.
 * Tables of RuleCase rows go through expect_verdicts with draw_verdict as the function under test,
 * while the raster enumerations and resource accesses have loops of their own. An index of -1
 * means that no slot is named; otherwise it is the position of the refused sampler, parameter
 * block or access. The last test sends a refused draw through the command and frame-operation
 * entry points, which must give the same verdict.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "runtime/ir/command_validation.h"
#include "runtime/ir/record_rules.h"
#include "tests/ir/ir_fixtures.h"
#include "tests/ir/rule_table.h"

namespace vorla::ir {
namespace {

using namespace fixtures;

// Tests both sides of each upper bound: the largest value must pass and the next one must be
// refused. The message is the same for all fields, so only SCOPED_TRACE tells which field failed.
TEST(DrawRules, RasterEnumerationsStopAtTheirLargestValue) {
  struct Field {
    const char* name;
    // A pointer to member lets one loop write all the listed fields. It fits only members of type
    // std::uint8_t, so a field of another width would need its own check.
    std::uint8_t RasterState::*member;
    // Inclusive bound. It has to stay below 255, because the loop also tries largest + 1, and 256
    // cast back to a byte would become 0.
    std::uint8_t largest;
  };
  const Field fields[] = {
      {"cull_mode", &RasterState::cull_mode, 2},
      {"color_write_mask", &RasterState::color_write_mask, 15},
      {"src_blend", &RasterState::src_blend, 16},
      {"dest_blend", &RasterState::dest_blend, 16},
      {"blend_op", &RasterState::blend_op, 4},
      {"src_blend_alpha", &RasterState::src_blend_alpha, 16},
      {"dest_blend_alpha", &RasterState::dest_blend_alpha, 16},
      {"blend_op_alpha", &RasterState::blend_op_alpha, 4},
      {"depth_mode", &RasterState::depth_mode, 2},
      {"depth_func", &RasterState::depth_func, 7},
      {"stencil_fail", &RasterState::stencil_fail, 7},
      {"stencil_depth_fail", &RasterState::stencil_depth_fail, 7},
      {"stencil_pass", &RasterState::stencil_pass, 7},
      {"stencil_func", &RasterState::stencil_func, 7},
      {"back_stencil_fail", &RasterState::back_stencil_fail, 7},
      {"back_stencil_depth_fail", &RasterState::back_stencil_depth_fail, 7},
      {"back_stencil_pass", &RasterState::back_stencil_pass, 7},
      {"back_stencil_func", &RasterState::back_stencil_func, 7},
      {"alpha_func", &RasterState::alpha_func, 7},
      {"fog_mode", &RasterState::fog_mode, 3},
  };
  for (const Field& field : fields) {
    SCOPED_TRACE(field.name);
    // A fresh draw per field keeps the out-of-range value written at the end of one pass from
    // causing the verdict of the next.
    Draw draw = valid_draw();
    draw.raster.*field.member = field.largest;
    EXPECT_VERDICT(validate_draw(draw, context()), 0, "", -1);
    // The addition is done in int, hence the cast back to a byte. For cull_mode this writes 3
    // after 2 was accepted; for color_write_mask it writes 16 after 15.
    draw.raster.*field.member = static_cast<std::uint8_t>(field.largest + 1);
    EXPECT_VERDICT(validate_draw(draw, context()), 9, "Invalid typed raster state", -1);
  }
}

using DrawCase = RuleCase<Draw>;

// Fixes the context so that the rules can be run as a function of the draw alone, which is the
// form the tables pass to expect_verdicts.
CommandVerdict draw_verdict(const Draw& draw) { return validate_draw(draw, context()); }

// Covers raster values that are limited by each other or by a switch rather than by a single
// maximum. Scissor and fog values count only while scissor_enable or fog_active is set, so the
// same bad values appear both with and without the switch. The last two rows fix the order of the
// checks.
TEST(DrawRules, RasterRangesTable) {
  const char* const depth = "Invalid viewport depth range";
  const char* const scissor = "Invalid scissor rectangle";
  const char* const fog = "Nonfinite active fog parameters";
  // The columns are case name, builder, code, message and index. Each builder makes its own draw,
  // so a change in one row cannot reach another. An accepted draw is code 0 with an empty message
  // and index -1.
  const DrawCase cases[] = {
      {"defaults", [] { return valid_draw(); }, 0, "", -1},
      {"equal depth bounds",
       [] {
         // Equal bounds are accepted, so the comparison must refuse only a minimum strictly above
         // the maximum: 0.5 and 0.5 pass, 0.6 and 0.5 do not.
         Draw d = valid_draw();
         d.raster.viewport_min_depth = 0.5f;
         d.raster.viewport_max_depth = 0.5f;
         return d;
       },
       0, "", -1},
      {"min depth above max depth",
       [] { Draw d = valid_draw(); d.raster.viewport_min_depth = 0.6f; d.raster.viewport_max_depth = 0.5f; return d; },
       9, depth, -1},
      {"max depth above 1", [] { Draw d = valid_draw(); d.raster.viewport_max_depth = 1.01f; return d; }, 9, depth, -1},
      {"negative min depth", [] { Draw d = valid_draw(); d.raster.viewport_min_depth = -0.01f; return d; }, 9, depth, -1},
      {"NaN max depth", [] { Draw d = valid_draw(); d.raster.viewport_max_depth = kNan; return d; }, 9, depth, -1},
      {"inverted scissor while disabled",
       [] { Draw d = valid_draw(); d.raster.scissor[0] = 10; d.raster.scissor[2] = 5; return d; }, 0, "", -1},
      {"inverted scissor",
       [] {
         Draw d = valid_draw();
         // The edges are the same as in the disabled row above, 10 in element 0 against 5 in
         // element 2, so the switch alone turns acceptance into refusal.
         d.raster.scissor_enable = 1;
         d.raster.scissor[0] = 10;
         d.raster.scissor[2] = 5;
         return d;
       },
       9, scissor, -1},
      {"scissor bottom above top",
       [] {
         Draw d = valid_draw();
         d.raster.scissor_enable = 1;
         // Elements 1 and 3 form the other pair of edges. Here 0 against -1 is inverted by a
         // single unit, the smallest amount that must be refused.
         d.raster.scissor[1] = 0;
         d.raster.scissor[3] = -1;
         return d;
       },
       9, scissor, -1},
      {"empty scissor",
       [] {
         Draw d = valid_draw();
         d.raster.scissor_enable = 1;
         // Four equal edges give a rectangle of zero area with negative coordinates. Both are
         // allowed; only an inverted pair is refused.
         for (std::int32_t& edge : d.raster.scissor) edge = -7;
         return d;
       },
       0, "", -1},
      {"NaN fog while inactive", [] { Draw d = valid_draw(); d.raster.fog_density = kNan; return d; }, 0, "", -1},
      {"infinite active fog end",
       [] { Draw d = valid_draw(); d.raster.fog_active = 1; d.raster.fog_end = kInfinity; return d; }, 9, fog, -1},
      {"NaN active fog start",
       [] { Draw d = valid_draw(); d.raster.fog_active = 1; d.raster.fog_start = kNan; return d; }, 9, fog, -1},
      {"raster before geometry",
       [] {
         Draw d = valid_draw();
         // Two faults in one draw. The expected code 9 with the raster message shows that raster
         // state is judged before the element count is looked at.
         d.raster.cull_mode = 3;
         d.geometry.element_count = 0;
         return d;
       },
       9, "Invalid typed raster state", -1},
      {"geometry before programs",
       [] {
         Draw d = valid_draw();
         // The empty stream mask must win over program kind 9. Code 10 is therefore expected, not
         // the code 9 that an invalid program kind gives on its own.
         d.geometry.stream_mask = 0;
         d.pixel_program.program_kind = 9;
         return d;
       },
       10, "Invalid geometry kind, topology, count or stream mask", -1},
  };
  expect_verdicts(cases, draw_verdict);
}

// Covers how program kinds, geometry kinds and the fallback fields depend on each other. A kind
// and its program reference must agree: kind 1 without a reference is incomplete (5), and kind 0
// still has the kind of its reference checked (8).
TEST(DrawRules, ProgramsAndFallbackTable) {
  // One message serves three different refusals in this table: the wrong family, a policy on
  // geometry that does not allow it, and a fallback program of the wrong kind.
  const char* const fallback = "Invalid original-program fallback policy/family";
  const DrawCase cases[] = {
      {"modern draw", [] { return modern_draw(); }, 0, "", -1},
      {"pixel program kind 5", [] { Draw d = valid_draw(); d.pixel_program.program_kind = 5; return d; }, 9,
       "Invalid program kind", -1},
      {"kind 1 without its program", [] { Draw d = valid_draw(); d.vertex_program.program_kind = 1; return d; }, 5,
       "Incomplete resource identity/version", -1},
      {"kind 0 naming an image",
       [] { Draw d = valid_draw(); d.pixel_program.program = ref(ResourceKind::Image); return d; }, 8,
       "Resource kind does not match its use", -1},
      {"linked program of another session",
       [] { Draw d = modern_draw(); d.linked_program.program.session = kSession + 1; return d; }, 3,
       "Resource belongs to another session", -1},
      {"legacy geometry without a vertex program",
       [] {
         Draw d = modern_draw();
         // Only the geometry kind changes. The linked program that modern_draw() brings along does
         // not stand in for a vertex program here, so the draw is refused.
         d.geometry.geometry_kind = 3;
         return d;
       },
       10, "Legacy programmable geometry has no vertex program", -1},
      {"legacy geometry with a kind-1 vertex program",
       [] {
         Draw d = modern_draw();
         d.geometry.geometry_kind = 3;
         // Kind and reference are set together because kind 1 with an empty reference would be
         // refused earlier with code 5. With both in place the previous row's draw is accepted.
         d.vertex_program.program_kind = 1;
         d.vertex_program.program = ref(ResourceKind::Program, 53);
         return d;
       },
       0, "", -1},
      {"canonical legacy geometry needs one too",
       [] {
         Draw d = valid_draw();
         d.geometry.geometry_kind = 2;
         // Stride and storage are both raised to 256 so that the stream holds one whole stride,
         // leaving the absent vertex program as the fault to report.
         d.geometry.streams[0].stride = 256;
         d.geometry.streams[0].storage_bytes = 256;
         return d;
       },
       10, "Legacy programmable geometry has no vertex program", -1},
      {"modern geometry with a fragment-only link",
       [] { Draw d = modern_draw(); d.linked_program.program_kind = 2; return d; }, 10,
       "Modern geometry has no linked shader pair", -1},
      {"modern geometry with a kind-4 link",
       [] { Draw d = modern_draw(); d.linked_program.program_kind = 4; return d; }, 0, "", -1},
      {"fallback", [] { return fallback_draw(); }, 0, "", -1},
      {"fallback without an input layout",
       [] { Draw d = fallback_draw(); d.fallback_layout = ResourceRef{}; return d; }, 0, "", -1},
      {"fallback family 1", [] { Draw d = fallback_draw(); d.fallback_family = 1; return d; }, 9, fallback, -1},
      {"fallback on canonical geometry",
       [] {
         Draw d = valid_draw();
         d.fallback_policy = 1;
         // The program is borrowed from fallback_draw() so that an empty reference, which gives
         // code 5, cannot be the reason. What remains is a policy on geometry that does not take
         // one.
         d.fallback_program = fallback_draw().fallback_program;
         return d;
       },
       9, fallback, -1},
      {"fallback program of kind 1",
       [] { Draw d = fallback_draw(); d.fallback_program.program_kind = 1; return d; }, 9, fallback, -1},
      {"fallback program missing",
       [] { Draw d = fallback_draw(); d.fallback_program.program = ResourceRef{}; return d; }, 5,
       "Incomplete resource identity/version", -1},
      {"fallback layout of the wrong kind",
       [] { Draw d = fallback_draw(); d.fallback_layout.kind = ResourceKind::Buffer; return d; }, 8,
       "Resource kind does not match its use", -1},
      {"fallback fields ignored without a policy",
       [] {
         Draw d = valid_draw();
         // Family 9 and kind 200 would both be out of place in a fallback, yet the draw passes:
         // without a policy these fields are not judged.
         d.fallback_family = 9;
         d.fallback_program.program_kind = 200;
         return d;
       },
       0, "", -1},
  };
  expect_verdicts(cases, draw_verdict);
}

TEST(DrawRules, SamplersViewportAndTargetsTable) {
  const char* const sampler = "Invalid typed sampler state";
  // Bit n of the mask selects slot n. 0xFFFFF sets bits 0 to 19, all twenty slots; 0x100000 is bit
  // 20 alone, past the last slot; 0x7FFFF leaves out slot 19; 0x80000 selects only slot 19. A bad
  // slot counts only when its bit is set, and its number is the expected index.
  const DrawCase cases[] = {
      {"all twenty default slots", [] { return sampling(0xFFFFF); }, 0, "", -1},
      {"bit 20 with every slot valid", [] { return sampling(0x100000); }, 9, "Sample mask exceeds twenty slots", -1},
      {"bad slot 7 in the mask", [] { Draw d = sampling(0xFFFFF); d.samples[7].address_u = 4; return d; }, 9,
       sampler, 7},
      {"first of two bad slots is named",
       [] {
         Draw d = sampling(0xFFFFF);
         // Slot 12 is damaged before slot 3, but index 3 is expected: the lowest bad slot is
         // reported, whatever the order of the writes.
         d.samples[12].max_anisotropy = 0;
         d.samples[3].mip_lod_bias = kNan;
         return d;
       },
       9, sampler, 3},
      {"bad slot outside the mask", [] { Draw d = sampling(0x7FFFF); d.samples[19].mag_filter = 3; return d; }, 0,
       "", -1},
      {"last slot naming another session's image",
       [] {
         // Bit 19 alone reaches the last slot, so a loop that stopped one slot early would accept
         // this draw.
         Draw d = sampling(0x80000);
         d.samples[19].image = ref(ResourceKind::Image, 60, 1, 1, kSession + 1);
         return d;
       },
       3, "Resource belongs to another session", 19},
      {"missing-image fallback 3",
       [] { Draw d = sampling(1); d.samples[0].missing_image_fallback = 3; return d; }, 9,
       "Invalid missing-image fallback intent", 0},
      {"infinite viewport width", [] { Draw d = valid_draw(); d.viewport[2] = kInfinity; return d; }, 9,
       "Nonfinite viewport value", -1},
      {"NaN viewport y", [] { Draw d = valid_draw(); d.viewport[1] = kNan; return d; }, 9, "Nonfinite viewport value",
       -1},
      {"colour mip without a target", [] { Draw d = valid_draw(); d.targets.color_mip = 1; return d; }, 5,
       "Color attachment subresource has no target identity", -1},
      {"depth target of the wrong kind",
       [] { Draw d = valid_draw(); d.targets.depth_stencil = ref(ResourceKind::Buffer, 61); return d; }, 8,
       "Resource kind does not match its use", -1},
  };
  expect_verdicts(cases, draw_verdict);
}

// Kept at namespace scope so that the bytes outlive the lambdas that build the draws. The table
// declares sizes of 4 and 16, and neither may exceed this array.
const std::uint8_t kPayload[16] = {};

// Blocks 0 to 4 are reported by their own position and the pixel block as 5, right after them. The
// rule on which schemas suit modern pixel state names no block and gives -1. It runs after the
// general checks, as the last row shows: schema 4 without a payload is a disagreement at 5.
TEST(DrawRules, ParameterBlocksTable) {
  const char* const disagree = "Parameter schema and payload disagree";
  // Used both for a schema above 7 and for a version other than 1. The version is checked even
  // when the block is empty, so 0 and 2 are refused there as well.
  const char* const unsupported = "Unsupported parameter schema/version";
  const char* const pixel = "Modern pixel state needs a fixed-pixel or legacy-pixel schema";
  const DrawCase cases[] = {
      {"schema 7 with a payload",
       [] {
         Draw d = valid_draw();
         d.parameters[4] = {7, 1, kPayload, 16};
         return d;
       },
       0, "", -1},
      {"schema 2 without payload", [] { Draw d = valid_draw(); d.parameters[2].schema = 2; return d; }, 13, disagree, 2},
      {"schema 0 with a payload",
       [] {
         Draw d = valid_draw();
         // Schema 0 stands for an empty block, so four bytes of payload contradict it. This
         // mirrors the row above, where schema 2 has no bytes.
         d.parameters[0] = {0, 1, kPayload, 4};
         return d;
       },
       13, disagree, 0},
      {"schema 8", [] { Draw d = valid_draw(); d.parameters[1] = {8, 1, kPayload, 4}; return d; }, 13, unsupported, 1},
      {"version 2 of an empty block",
       [] { Draw d = valid_draw(); d.parameters[3].schema_version = 2; return d; }, 13, unsupported, 3},
      {"pixel block version 0",
       [] { Draw d = valid_draw(); d.pixel_parameters.schema_version = 0; return d; }, 13, unsupported, 5},
      {"pixel schema 3", [] { Draw d = valid_draw(); d.pixel_parameters = {3, 1, kPayload, 16}; return d; }, 0, "", -1},
      {"pixel schema 5", [] { Draw d = valid_draw(); d.pixel_parameters = {5, 1, kPayload, 16}; return d; }, 0, "", -1},
      {"pixel schema 4", [] { Draw d = valid_draw(); d.pixel_parameters = {4, 1, kPayload, 16}; return d; }, 13, pixel,
       -1},
      {"pixel schema 1", [] { Draw d = valid_draw(); d.pixel_parameters = {1, 1, kPayload, 16}; return d; }, 13, pixel,
       -1},
      {"pixel schema without payload disagrees first",
       [] { Draw d = valid_draw(); d.pixel_parameters.schema = 4; return d; }, 13, disagree, 5},
  };
  expect_verdicts(cases, draw_verdict);
}

TEST(DrawRules, ResourceAccessesTable) {
  // There is no index column because the access under test sits at position 1 in all the cases,
  // which lets the loop derive the index.
  struct AccessCase {
    const char* name;
    ResourceAccess second;
    int code;
    const char* message;
  };
  const ResourceRef buffer = ref(ResourceKind::Buffer, 70);
  const ResourceRef image = ref(ResourceKind::Image, 71);
  const ResourceRef program = ref(ResourceKind::Program, 72);
  // Types 0, 1 and 3 want a buffer, 2, 4 and 5 an image, and 6 and 7 take either. The 64-bit rows
  // probe the end of the range: starting at 2^64 - 5, a size of 4 ends at 2^64 - 1 and fits, while
  // a size of 5 wraps to 0.
  const AccessCase cases[] = {
      {"buffer read", access(0, buffer), 0, ""},
      {"buffer type 3", access(3, buffer), 0, ""},
      {"image type 2", access(2, image), 0, ""},
      {"image type 5", access(5, image), 0, ""},
      {"transfer of a buffer", access(6, buffer), 0, ""},
      {"transfer of an image", access(7, image), 0, ""},
      {"type 8", access(8, buffer), 9, "Invalid resource access"},
      {"image type naming a buffer", access(4, buffer), 8, "Resource kind does not match its use"},
      {"buffer type naming an image", access(1, image), 8, "Resource kind does not match its use"},
      {"transfer of a program", access(6, program), 8, "Transfer access is not a buffer/image"},
      {"empty resource", access(0, ResourceRef{}), 5, "Incomplete resource identity/version"},
      {"empty transfer resource", access(7, ResourceRef{}), 5, "Incomplete resource identity/version"},
      {"resource of another session", access(0, ref(ResourceKind::Buffer, 73, 1, 1, kSession + 1)), 3,
       "Resource belongs to another session"},
      {"range at the top of 64 bits", access(0, buffer, {~0ull - 4, 4}), 0, ""},
      {"range past 64 bits", access(0, buffer, {~0ull - 4, 5}), 12, "Byte range overflows"},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted buffer read comes first, so a refusal must carry index 1. A validator that
    // looked only at the first access, or always reported 0, would fail here.
    const ResourceAccess accesses[2] = {access(0, buffer), c.second};
    Draw draw = valid_draw();
    // The draw refers to the local array, which therefore has to stay in scope until the verdict
    // has been taken.
    draw.accesses = accesses;
    draw.access_count = 2;
    EXPECT_VERDICT(validate_draw(draw, context()), c.code, c.message, c.code != 0 ? 1 : -1);
  }
}

TEST(DrawRules, CommandValidationAppliesTheDrawRules) {
  Draw draw = valid_draw();
  // Bit 20 was picked because the refusal depends on the mask alone, whatever the slots hold.
  draw.sample_mask = 0x100000;
  EXPECT_VERDICT(validate_command(operation_of(draw), context()), 9, "Sample mask exceeds twenty slots", -1);
  EXPECT_VERDICT(validate_frame_operation(operation_of(draw), context()), 9, "Sample mask exceeds twenty slots", -1);
  // Accepting the unchanged draw shows that the two refusals above come from the mask and not from
  // wrapping the draw in an operation.
  EXPECT_VERDICT(validate_command(operation_of(valid_draw()), context()), 0, "", -1);
}

}  // namespace
}  // namespace vorla::ir
