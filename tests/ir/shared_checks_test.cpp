/*
 * Checks the shared validators for resource references, write successors, policies, attachment
 * targets, sampler slots and buffer bindings, and the derivation of per-slot program flags. Nearly
 * all tests are tables: a row builds one input, the loop passes it to the validator, and the
 * verdict must match the row's code and exact text. Code 0 with an empty text is acceptance. Codes
 * are shared between validators, with 3 for a foreign session and 8 for a wrong kind, so
 * renumbering one touches several tables. Rows that break two rules at once fix the order in which
 * the rules are tested.
 */
#include "runtime/ir/shared_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/ir/shader/module.h"
#include "tests/ir/ir_fixtures.h"

namespace vorla::ir {
namespace {

using namespace fixtures;

// One row drives two validators that must agree on the code but word their refusals differently,
// hence two expected messages.
struct RefCase {
  const char* name;
  ResourceRef ref;
  ResourceKind expected_kind;
  bool empty_allowed;
  int code;
  const char* message;
  const char* service_message;
};

TEST(ResourceRefCheck, IncompleteForeignAndMismatchedReferencesAreRefused) {
  // Starts from a complete reference and clears a single word. Its row allows an empty reference,
  // so the refusal shows that partly filled does not count as empty.
  ResourceRef one_zero_word = ref(ResourceKind::Buffer);
  one_zero_word.generation = 0;
  // The mirror case: just the version is set. A reference is empty only if its version is zero
  // too.
  ResourceRef only_version = {};
  only_version.version = 4;
  // The kind is out of range and also differs from the expected Buffer. The row wants code 5, not
  // 8, so the range test belongs to completeness and comes before the kind comparison.
  ResourceRef kind_six = ref(ResourceKind::Buffer);
  kind_six.kind = static_cast<ResourceKind>(6);
  // The first two rows pass the same empty reference and differ in the flag alone: true gives 0,
  // false gives 5. The accepted empty one is expected to be an Image, so an allowed empty
  // reference ends the check before kinds are compared.
  const RefCase cases[] = {
      {"empty where allowed", ResourceRef{}, ResourceKind::Image, true, 0, "", ""},
      {"empty where required", ResourceRef{}, ResourceKind::Image, false, 5,
       "Incomplete resource identity/version", "Incomplete service resource identity/version"},
      {"one zero word", one_zero_word, ResourceKind::Buffer, true, 5,
       "Incomplete resource identity/version", "Incomplete service resource identity/version"},
      {"only a version", only_version, ResourceKind::Buffer, true, 5,
       "Incomplete resource identity/version", "Incomplete service resource identity/version"},
      {"kind above five", kind_six, ResourceKind::Buffer, true, 5,
       "Incomplete resource identity/version", "Incomplete service resource identity/version"},
      {"another session", ref(ResourceKind::Buffer, 11, 1, 1, kSession + 1), ResourceKind::Buffer,
       false, 3, "Resource belongs to another session", "Service resource belongs to another session"},
      {"another kind", ref(ResourceKind::Buffer), ResourceKind::Image, false, 8,
       "Resource kind does not match its use", "Service resource kind does not match operation"},
      {"query kind", ref(ResourceKind::Query), ResourceKind::Query, false, 0, "", ""},
      {"complete image", ref(ResourceKind::Image), ResourceKind::Image, false, 0, "", ""},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_VERDICT(validate_resource_ref(c.ref, context(), c.expected_kind, c.empty_allowed), c.code,
                   c.message, -1);
    EXPECT_VERDICT(validate_service_resource_ref(c.ref, context(), c.expected_kind, c.empty_allowed),
                   c.code, c.service_message, -1);
  }
}

// Code 0 here means the pair is acceptable, not that a write takes place: an empty successor is
// accepted as well.
struct SuccessionCase {
  const char* name;
  ResourceRef successor;
  bool discard_allowed;
  int code;
  const char* message;
};

TEST(WriteSuccession, SuccessorMustKeepIdentityAndAdvance) {
  // The numbers are identity 11, version 5, generation 2. Rows list their successor in the same
  // order, so (11, 6, 2) is the plain next version and (12, 6, 2) another resource.
  const ResourceRef current = ref(ResourceKind::Buffer, 11, 5, 2);
  // Would be the valid next version but for its session of 0. That also differs from the
  // predecessor's session, yet the row expects 5 instead of 3, so completeness is tested before
  // the sessions are compared.
  ResourceRef incomplete = ref(ResourceKind::Buffer, 11, 6, 2);
  incomplete.session = 0;
  // Within generation 2 the version must grow but may skip, so 5 to 40 passes while 5 and 4 fail,
  // the latter even with discard allowed. A later generation may restart its version, so version 1
  // of generation 3 passes, but only with discard. Discard never permits going back: generation 1
  // is refused despite its higher version 6.
  const SuccessionCase cases[] = {
      {"empty successor produces nothing", ResourceRef{}, false, 0, ""},
      {"next version", ref(ResourceKind::Buffer, 11, 6, 2), false, 0, ""},
      {"version jumps ahead", ref(ResourceKind::Buffer, 11, 40, 2), false, 0, ""},
      {"incomplete successor", incomplete, false, 5,
       "Write predecessor/successor identity is incomplete"},
      {"another session", ref(ResourceKind::Buffer, 11, 6, 2, kSession + 1), false, 3,
       "Write successor belongs to another session"},
      {"another identity", ref(ResourceKind::Buffer, 12, 6, 2), false, 5,
       "Write successor changes logical identity"},
      {"another kind", ref(ResourceKind::Image, 11, 6, 2), false, 8,
       "Write successor changes resource kind"},
      {"same version", ref(ResourceKind::Buffer, 11, 5, 2), false, 7,
       "Write successor does not advance contents"},
      {"older version", ref(ResourceKind::Buffer, 11, 4, 2), true, 7,
       "Write successor does not advance contents"},
      {"new generation without discard", ref(ResourceKind::Buffer, 11, 1, 3), false, 6,
       "Write successor changes ownership generation without discard policy"},
      {"new generation with discard", ref(ResourceKind::Buffer, 11, 1, 3), true, 0, ""},
      {"older generation with discard", ref(ResourceKind::Buffer, 11, 6, 1), true, 6,
       "Write successor changes ownership generation without discard policy"},
  };
  for (const SuccessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_VERDICT(validate_write_succession(current, c.successor, c.discard_allowed), c.code,
                   c.message, -1);
  }
}

// The successor is complete, so the refusal comes from the predecessor. Emptiness is excused on
// the successor side alone, where it means that nothing is written.
TEST(WriteSuccession, IncompletePredecessorIsRefused) {
  EXPECT_VERDICT(validate_write_succession(ResourceRef{}, ref(ResourceKind::Buffer), false), 5,
                 "Write predecessor/successor identity is incomplete", -1);
}

struct PolicyCase {
  const char* name;
  PresentationPolicy policy;
  int code;
  const char* message;
};

// Sets the surface token and leaves the other fields at their defaults, which pass by themselves.
// A zero argument makes a partial token, which is how the rows build the incomplete ones.
PresentationPolicy surface_policy(std::uint64_t session, std::uint64_t identity,
                                  std::uint64_t generation) {
  PresentationPolicy policy;
  policy.host_surface = {session, identity, generation};
  return policy;
}

TEST(PresentationPolicyCheck, SurfaceTokenAndRanges) {
  // The two exclusive policies differ in the surface token alone, so the pair ties the refusal to
  // the missing surface and not to the flag.
  PresentationPolicy exclusive_without_surface;
  exclusive_without_surface.exclusive = 1;
  PresentationPolicy exclusive_with_surface = surface_policy(kSession, 2, 1);
  exclusive_with_surface.exclusive = 1;
  // The out-of-range values are one step above those in top_of_range: 3 against 2 for both
  // policies, 1001 against 1000 for the frame limit.
  PresentationPolicy present_out_of_range;
  present_out_of_range.present_policy = 3;
  PresentationPolicy fullscreen_out_of_range;
  fullscreen_out_of_range.fullscreen_policy = 3;
  PresentationPolicy top_of_range;
  top_of_range.present_policy = 2;
  top_of_range.fullscreen_policy = 2;
  top_of_range.frame_limit = 1000;
  PresentationPolicy limit_out_of_range;
  limit_out_of_range.frame_limit = 1001;
  // A token is either wholly absent or wholly filled; any mix is code 5. The token (0, 2, 1) has a
  // session unlike the context's but still gets 5, so a token must be complete before its session
  // is compared.
  const PolicyCase cases[] = {
      {"no surface", PresentationPolicy{}, 0, ""},
      {"top of both ranges", top_of_range, 0, ""},
      {"registered surface", surface_policy(kSession, 2, 1), 0, ""},
      {"exclusive with surface", exclusive_with_surface, 0, ""},
      {"present policy 3", present_out_of_range, 9, "Invalid presentation policy"},
      {"fullscreen policy 3", fullscreen_out_of_range, 9, "Invalid presentation policy"},
      {"frame limit 1001", limit_out_of_range, 9, "Invalid presentation policy"},
      {"session without identity", surface_policy(kSession, 0, 1), 5,
       "Incomplete presentation surface token"},
      {"session without generation", surface_policy(kSession, 2, 0), 5,
       "Incomplete presentation surface token"},
      {"identity without session", surface_policy(0, 2, 1), 5, "Incomplete presentation surface token"},
      {"generation without session", surface_policy(0, 0, 1), 5,
       "Incomplete presentation surface token"},
      {"surface of another session", surface_policy(kSession + 1, 2, 1), 3,
       "Presentation surface belongs to another session"},
      {"exclusive without surface", exclusive_without_surface, 9,
       "Exclusive presentation requires a registered host surface"},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_VERDICT(validate_presentation_policy(c.policy, context()), c.code, c.message, -1);
  }
}

// Baseline that the rows alter one field at a time. Several fields sit on their upper edge, so one
// step more is refused: quality 4, view 6, smooth radius 4, neighbourhood radius 3.
ExecutionPolicy valid_execution_policy() {
  ExecutionPolicy policy;
  policy.ao_quality = 3;
  policy.ao_resolution_divisor = 4;
  policy.ao_view = 5;
  policy.ao_denoise_passes = 3;
  policy.ao_smooth_radius = 3;
  policy.ao_neighborhood_radius = 2;
  policy.ao_radius = 50.0f;
  policy.ao_strength = 1.0f;
  // 0x20000000 is 536870912 bytes, exactly 512 MiB and still accepted; the row with 0x20000001
  // goes one byte past it.
  policy.attachment_budget_bytes = 0x20000000;
  policy.attachment_budget_count = 128;
  return policy;
}

TEST(ExecutionPolicyCheck, BudgetIsCheckedBeforeAmbientOcclusion) {
  // A row stores its change as a plain function pointer, so its lambda must not capture anything;
  // values have to be written inside the body.
  struct Case {
    const char* name;
    void (*change)(ExecutionPolicy&);
    int code;
    const char* message;
  };
  const char* const budget = "Invalid attachment allocation budget";
  const char* const ao = "Invalid ambient occlusion policy";
  // The divisor is a set of values and not a range: 1 and 4 pass while 3 between them fails. The
  // NaN row matters because comparisons with NaN are false, so a test written as "below 0 or above
  // 1" would let it through.
  const Case cases[] = {
      {"all at their limits", [](ExecutionPolicy&) {}, 0, ""},
      {"lowest accepted values",
       [](ExecutionPolicy& p) {
         // The view, smooth radius and radius keep their baseline values here. Strength may drop
         // to 0, but the radius may not, as the zero radius row shows.
         p.ao_quality = 0;
         p.ao_resolution_divisor = 1;
         p.ao_denoise_passes = 1;
         p.ao_neighborhood_radius = 1;
         p.ao_strength = 0.0f;
         p.attachment_budget_bytes = 1;
         p.attachment_budget_count = 1;
       },
       0, ""},
      {"zero budget bytes", [](ExecutionPolicy& p) { p.attachment_budget_bytes = 0; }, 9, budget},
      {"budget bytes over 512 MiB",
       [](ExecutionPolicy& p) { p.attachment_budget_bytes = 0x20000001; }, 9, budget},
      {"zero budget count", [](ExecutionPolicy& p) { p.attachment_budget_count = 0; }, 9, budget},
      {"budget count 129", [](ExecutionPolicy& p) { p.attachment_budget_count = 129; }, 9, budget},
      {"budget wins over AO",
       [](ExecutionPolicy& p) {
         // Both groups are wrong at once. They share code 9, so only the message tells that the
         // budget was tested first.
         p.attachment_budget_count = 0;
         p.ao_quality = 9;
       },
       9, budget},
      {"quality 4", [](ExecutionPolicy& p) { p.ao_quality = 4; }, 9, ao},
      {"divisor 3", [](ExecutionPolicy& p) { p.ao_resolution_divisor = 3; }, 9, ao},
      {"view 6", [](ExecutionPolicy& p) { p.ao_view = 6; }, 9, ao},
      {"no denoise pass", [](ExecutionPolicy& p) { p.ao_denoise_passes = 0; }, 9, ao},
      {"smooth radius 4", [](ExecutionPolicy& p) { p.ao_smooth_radius = 4; }, 9, ao},
      {"neighbourhood 3", [](ExecutionPolicy& p) { p.ao_neighborhood_radius = 3; }, 9, ao},
      {"zero radius", [](ExecutionPolicy& p) { p.ao_radius = 0.0f; }, 9, ao},
      {"infinite radius",
       [](ExecutionPolicy& p) { p.ao_radius = std::numeric_limits<float>::infinity(); }, 9, ao},
      {"strength above one", [](ExecutionPolicy& p) { p.ao_strength = 1.5f; }, 9, ao},
      {"NaN strength", [](ExecutionPolicy& p) { p.ao_strength = std::nanf(""); }, 9, ao},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row; otherwise one row's bad field would carry over and decide the
    // next row's verdict.
    ExecutionPolicy policy = valid_execution_policy();
    c.change(policy);
    EXPECT_VERDICT(validate_execution_policy(policy), c.code, c.message, -1);
  }
}

TEST(AttachmentTargetsCheck, SubresourcesNeedTargetsAndTargetsAreImages) {
  struct Case {
    const char* name;
    AttachmentTargets targets;
    int code;
    const char* message;
  };
  // A non-zero mip or layer makes sense only for a bound image. Both policies of this kind leave
  // the target empty, and the message names the colour or the depth side.
  AttachmentTargets color_mip_alone;
  color_mip_alone.color_mip = 1;
  AttachmentTargets depth_layer_alone;
  depth_layer_alone.depth_layer = 2;
  // Carries non-zero subresources on both sides, so it shows that these are accepted once their
  // targets exist.
  AttachmentTargets bound;
  bound.color = ref(ResourceKind::Image, 1);
  bound.depth_stencil = ref(ResourceKind::Image, 2);
  bound.color_mip = 1;
  bound.depth_layer = 3;
  // Wrong kinds and foreign sessions are expected with the same codes and texts as in the plain
  // reference check, so rewording those changes these rows too.
  AttachmentTargets buffer_as_depth;
  buffer_as_depth.depth_stencil = ref(ResourceKind::Buffer);
  AttachmentTargets foreign_color;
  foreign_color.color = ref(ResourceKind::Image, 1, 1, 1, kSession + 5);
  const Case cases[] = {
      {"nothing bound", AttachmentTargets{}, 0, ""},
      {"both bound with subresources", bound, 0, ""},
      {"colour mip without colour", color_mip_alone, 5,
       "Color attachment subresource has no target identity"},
      {"depth layer without depth", depth_layer_alone, 5,
       "Depth/stencil attachment subresource has no target identity"},
      {"buffer as depth target", buffer_as_depth, 8, "Resource kind does not match its use"},
      {"colour of another session", foreign_color, 3, "Resource belongs to another session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_VERDICT(validate_attachment_targets(c.targets, context()), c.code, c.message, -1);
  }
}

TEST(SampleBindingCheck, FallbackThenImageThenSamplerState) {
  struct Case {
    const char* name;
    void (*change)(SampleBinding&);
    int code;
    const char* message;
  };
  const char* const state = "Invalid typed sampler state";
  const Case cases[] = {
      {"default slot", [](SampleBinding&) {}, 0, ""},
      {"border addressing, anisotropic filters",
       [](SampleBinding& b) {
         // These are the highest accepted values: 3 for addressing, 2 for the filters and the
         // fallback. The rows below go one step higher, to 4 and 3.
         b.image = ref(ResourceKind::Image);
         b.address_u = b.address_v = 3;
         b.mag_filter = b.min_filter = b.mip_filter = 2;
         b.missing_image_fallback = 2;
       },
       0, ""},
      {"fallback 3 before a bad image",
       [](SampleBinding& b) {
         // The image is wrong as well and alone would give 8. Expecting 9 with the fallback text
         // pins the fallback test ahead of the image test.
         b.missing_image_fallback = 3;
         b.image = ref(ResourceKind::Buffer);
       },
       9, "Invalid missing-image fallback intent"},
      {"image of the wrong kind", [](SampleBinding& b) { b.image = ref(ResourceKind::Buffer); }, 8,
       "Resource kind does not match its use"},
      {"address u 4", [](SampleBinding& b) { b.address_u = 4; }, 9, state},
      {"address v 4", [](SampleBinding& b) { b.address_v = 4; }, 9, state},
      {"mag filter 3", [](SampleBinding& b) { b.mag_filter = 3; }, 9, state},
      {"min filter 3", [](SampleBinding& b) { b.min_filter = 3; }, 9, state},
      {"mip filter 3", [](SampleBinding& b) { b.mip_filter = 3; }, 9, state},
      {"infinite bias",
       [](SampleBinding& b) { b.mip_lod_bias = -std::numeric_limits<float>::infinity(); }, 9, state},
      {"zero anisotropy", [](SampleBinding& b) { b.max_anisotropy = 0; }, 9, state},
      {"zero third state word", [](SampleBinding& b) { b.state_word3 = 0; }, 9, state},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unchanged default passes, with no image bound, as the first row shows. A refusal in a
    // later row is therefore due to that row's change.
    SampleBinding binding;
    c.change(binding);
    EXPECT_VERDICT(validate_sample_binding(binding, context()), c.code, c.message, -1);
  }
}

TEST(BufferBindingCheck, CapturedBytesStandInForResidentStorage) {
  struct Case {
    const char* name;
    ResourceRef buffer;
    std::uint32_t captured;
    std::uint64_t storage;
    int code;
    const char* message;
  };
  // With 64 captured bytes the storage size may be 0 and the buffer may be absent, though a
  // reference that is given must still be a buffer. With 0 captured bytes both are needed: a
  // missing extent gives 11, and a missing buffer gives 5 even beside 256 bytes of storage.
  const Case cases[] = {
      {"captured without a buffer", ResourceRef{}, 64, 0, 0, ""},
      {"captured with a buffer", ref(ResourceKind::Buffer), 64, 0, 0, ""},
      {"captured with an image", ref(ResourceKind::Image), 64, 0, 8,
       "Resource kind does not match its use"},
      {"resident with storage", ref(ResourceKind::Buffer), 0, 256, 0, ""},
      {"resident without storage", ref(ResourceKind::Buffer), 0, 0, 11,
       "Resident buffer has no byte extent"},
      {"neither captured nor resident", ResourceRef{}, 0, 256, 5,
       "Incomplete resource identity/version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_VERDICT(validate_buffer_binding(c.buffer, c.captured, c.storage, context()), c.code,
                   c.message, -1);
  }
}

TEST(ProgramFlags, ComparisonWinsOverCubeAndProjectionIsCopied) {
  ProgramDescription description;
  // Bit n stands for slot n. Comparison covers slots 0 and 2, cube covers 1 and 2, so slot 2 is
  // claimed by both.
  description.comparison_sampler_mask = 0b0101;
  description.cube_sampler_mask = 0b0110;
  description.projected_mask = 0b1000'0010;
  description.projected_components[1] = 2;
  description.projected_components[7] = 3;
  const shader::SampleSignature signature = derive_program_flags(description);
  // Slot 2 expects 2, the comparison shape, not 1 for cube. Slots in neither mask expect 0.
  const std::uint8_t shapes[8] = {2, 1, 2, 0, 0, 0, 0, 0};
  for (int slot = 0; slot < 8; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(signature.entries[slot].shape, shapes[slot]);
    // Projection is independent of shape: slot 1 is a cube and projected, slot 7 is projected with
    // shape 0.
    EXPECT_EQ(signature.entries[slot].projected, slot == 1 || slot == 7 ? 1 : 0);
    // Compared for all eight slots, including those whose projected bit is clear, so the component
    // is copied without regard to the mask.
    EXPECT_EQ(signature.entries[slot].projection_component, description.projected_components[slot]);
  }
}

}  // namespace
}  // namespace vorla::ir
