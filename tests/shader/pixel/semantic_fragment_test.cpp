// GLSL of sealed pixel shader modules: every option combination the emitter
// accepts compiles with the real glslang on the legacy and the linked ABI,
// every combination it refuses is refused with its text and code, and the
// text is byte for byte the same for equal input.

#include "runtime/shader/pixel/semantic_fragment.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/shader/module_description.h"
#include "tests/shader/glsl_compile.h"
#include "tests/shader/pixel/pixel_test_shaders.h"

#if !defined(_WIN32)
#include "runtime/core/log.h"
#include "runtime/core/log_host_sink.h"
#endif

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;
using ir::shader::Module;
using ir::shader::Operand;
using ir::shader::SampleSignature;
using ModulePtr = std::shared_ptr<const Module>;

// Feeds the fragment GLSL emitter modules built in two ways: token programs sealed by seal(), and
// small descriptions edited field by field and passed to build(). Emission tests start from
// legacy_options() or linked_options() and change a few fields, in the larger tests through tables
// of named lambdas. The resulting text is compiled, compared with a second emission or searched
// for exact pieces with contains(), while the masks and status beside it are checked directly.
// Options hold raw pointers to location tables and prefixes, so those live in static storage. The
// log test alone touches process-wide state, the log level and the captured lines.
bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Indexed by input register: 0 and 1 are the colours, 2 onward the texture coordinates. The
// identity mapping makes expected text easy to derive, since t2 is register 4 and must appear at
// location 4. It occupies locations 0 to 9, so a further varying has to go above 9.
constexpr uint32_t kLinkedLocations[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// Leaves native_input_locations at its default, which selects the legacy inputs. Samplers start at
// binding 4 and take eight slots, 4 to 11, so the constant block at 3 sits just below them.
// Refusal cases rely on these numbers when they move one binding onto another.
PixelGlslOptions legacy_options() {
  PixelGlslOptions options;
  options.descriptor_set = 0;
  options.sampler_binding = 4;
  options.constant_binding = 3;
  options.constant_abi = kConstantAbiPixel24;
  options.individual_samplers = 1;
  return options;
}

// Setting native_input_locations is what switches the emitter to linked inputs. The mixed sampler
// base of 26 lies past 24 and 25, the two bindings the refusal cases show as taken by the receiver
// buffers.
PixelGlslOptions linked_options() {
  PixelGlslOptions options;
  options.native_input_locations = kLinkedLocations;
  options.constant_abi = kConstantAbiUniforms256;
  options.mixed_sampler_binding = 26;
  options.signed_sources_unrestricted = 1;
  return options;
}

// Uses EXPECT because ASSERT expands to a plain return, which a function returning a value cannot
// contain. After a failure the caller still receives whatever module the result holds, so tests
// that go on to use it check for null first.
ModulePtr seal(const ShaderTokens& tokens, const PixelImportOptions& options = default_pixel_options()) {
  const PixelSealResult sealed = seal_ps(tokens, options);
  EXPECT_TRUE(sealed.status.ok) << sealed.status.reason;
  return sealed.module;
}

// Two samplers, colours, constants, modifiers, co-issue and kill.
ModulePtr blend_module() {
  ShaderTokens p(ps1(2));
  // Samples stages 0 and 1, while texkill reads coordinate 2 without sampling it. The masks
  // therefore differ: samplers 03, coordinates 07, and colours 3 because both vs_(0) and vs_(1)
  // are read. The mul writes rgb and its co-issued cnd writes alpha of the same register. Several
  // refusal cases and the expected log line depend on exactly these reads.
  p.ins(op::kTex, {t(0)})
      .ins(op::kTex, {t(1)})
      .ins(op::kTexkill, {t(2)})
      .ins(op::kMad, {r(0).saturate(), ts(0), ts(1).modifier(kSignedScale), vs_(0).modifier(kBias)})
      .ins(op::kDp3, {r(1), rs(0), vs_(1).modifier(kComplement)})
      .ins(op::kMul, {r(0, kXyz).shift(1), rs(0), cs(0)})
      .coissue(op::kCnd, {r(0, kW), alpha(rs(0)), rs(1), cs(1)})
      .ins(op::kCmp, {r(1), vs_(0).modifier(kNegate), rs(0), cs(2)})
      .ins(pop::kLrp, {r(0), rs(1), rs(0), vs_(1)})
      .end();
  return seal(p);
}

// Bump mapping and texture matrices: signed samplers, bump uniforms c8-c23.
ModulePtr bump_module() {
  ShaderTokens p(ps1(1));
  // texbeml offsets the stage 1 coordinates by the stage 0 texel, which is why a signed source is
  // involved. The texm3x2pad and texm3x2tex pair must stay adjacent and in this order: the first
  // supplies one row of the matrix product, the second adds the other row and samples stage 3.
  p.ins(op::kTex, {t(0)})
      .ins(pop::kTexbeml, {t(1), ts(0)})
      .ins(pop::kTexm3x2pad, {t(2), ts(1).modifier(kSignedScale)})
      .ins(pop::kTexm3x2tex, {t(3), ts(1).modifier(kSignedScale)})
      .ins(op::kAdd, {r(0), ts(1), ts(3)})
      .end();
  PixelImportOptions options = default_pixel_options();
  // Applies to sealing alone. The emitter has its own option of the same name, and the
  // signed_unavailable case shows that a module sealed this way is still refused when the
  // emitter's options grant no signed source.
  options.signed_sources_unrestricted = 1;
  return seal(p, options);
}

// PS 1.4: phase, dependent read, projected reads, texcrd and bem.
ModulePtr phase_module() {
  ShaderTokens p(ps1(4));
  // In PS 1.4 the destination register of texld selects the sampler, so r2 samples stage 2. r1 is
  // filled before the phase marker and used as a coordinate after it, which makes the reads into
  // r0 and r5 dependent. bem is legal only in the first phase and needs the xy mask. The shift of
  // -2 divides the product by four.
  p.ins(op::kDef, {dst(kConst, 7), float_bits(0.25f), float_bits(0.5f), float_bits(0.75f), float_bits(1.0f)})
      .ins(pop::kTexcrd, {r(1, kXyz), ts(1)})
      .ins(pop::kTexld, {r(2), xyw(ts(2)).modifier(kDivideByW)})
      .ins(pop::kTexcrd, {r(3, kXy), xyw(ts(3)).modifier(kDivideByW)})
      .ins(op::kBem, {r(4, kXy), rs(3), rs(2)})
      .ins(op::kPhase, {})
      .ins(pop::kTexld, {r(0), rs(1)})
      .ins(pop::kTexld, {r(5), rs(1).modifier(kDivideByZ)})
      .ins(op::kMul, {r(0).shift(-2), rs(0), cs(7).swizzle(0, 1, 2, 3)})
      .ins(op::kAdd, {r(0).saturate(), rs(0), rs(5).modifier(kTimesTwo)})
      .end();
  PixelImportOptions options = default_pixel_options();
  options.omit_constant_definitions = 0;
  return seal(p, options);
}

// PS 1.4 writing depth.
ModulePtr depth_module() {
  ShaderTokens p(ps1(4));
  // texdepth works on r5 in the second phase and yields r5.x / r5.y, so texcrd has to load r5 from
  // t0 before the phase marker. The later texld supplies the colour in r0.
  p.ins(pop::kTexcrd, {r(5, kXyz), ts(0)})
      .ins(op::kPhase, {})
      .ins(op::kTexdepth, {r(5)})
      .ins(pop::kTexld, {r(0), ts(1)})
      .end();
  return seal(p);
}

SampleSignature plain_signature() { return SampleSignature{}; }

// Component 3 is w, so stage 0 divides its coordinate by w. This also widens what is read from t0,
// from xy to xy and w.
SampleSignature projected_signature() {
  SampleSignature signature;
  signature.entries[0].projected = 1;
  signature.entries[0].projection_component = 3;
  return signature;
}

// Shape 2 turns s0 into a sampler2DShadow, even in a program that never samples stage 0.
SampleSignature depth_signature() {
  SampleSignature signature;
  signature.entries[0].shape = 2;
  return signature;
}

// Marks stage 1 rather than 0, so cases pairing it with a mask need bit 1, value 0x2.
SampleSignature cube_signature() {
  SampleSignature signature;
  signature.entries[1].shape = 1;
  return signature;
}

// configure edits options that already hold a complete legacy or linked set, so one entry can
// serve both ABIs and states only what differs.
struct Combination {
  const char* name;
  std::function<void(PixelGlslOptions&)> configure;
};

// Entries are tried one at a time, not crossed with each other. An entry added here is run on both
// ABIs, so it must be acceptable with legacy inputs as well as linked ones.
const std::vector<Combination>& accepted_combinations() {
  static const std::vector<Combination> combinations = {
      {"plain", [](PixelGlslOptions&) {}},
      {"receiver_geometry", [](PixelGlslOptions& o) { o.receiver_output = 1; }},
      {"receiver_authored", [](PixelGlslOptions& o) { o.receiver_output = 2; }},
      {"receiver_authored_at_location",
       [](PixelGlslOptions& o) {
         // Location 12 is clear of the ten native inputs at 0 to 9 and within the limit of 15, so
         // neither authored-normal refusal applies.
         o.receiver_output = 2;
         o.authored_normal_location = 12;
       }},
      {"depth_winner", [](PixelGlslOptions& o) { o.depth_winner = 1; }},
      {"forward_sun_atlas", [](PixelGlslOptions& o) { o.forward_sun = 1; }},
      {"forward_sun_separate_maps",
       [](PixelGlslOptions& o) {
         o.forward_sun = 1;
         o.sun_separate_maps = 1;
       }},
      {"thin_response", [](PixelGlslOptions& o) { o.thin_response = 1; }},
      {"soft_shadow", [](PixelGlslOptions& o) { o.soft_shadow = 1; }},
      {"resident", [](PixelGlslOptions& o) { o.resident_mask = 0x3; }},
      {"mixed_sign", [](PixelGlslOptions& o) { o.mixed_sign_mask = 0x2; }},
      {"other_constant_abi",
       [](PixelGlslOptions& o) {
         // Flips whatever the base chose: legacy goes from 24 rows to 256 and linked from 256 to
         // 24. The blend module fits both, as it reads no constant above c2.
         o.constant_abi = o.constant_abi == kConstantAbiPixel24 ? kConstantAbiUniforms256 : kConstantAbiPixel24;
       }},
      {"finish_prefix",
       [](PixelGlslOptions& o) {
         // Static because the options keep only a pointer and a length, and emission happens after
         // this lambda has returned. The prefix has to define vorla_finish_pixel, which the
         // emitted main calls with the colour output.
         static const std::string prefix = "void vorla_finish_pixel(vec4 value){output_color=vec4(value.rgb,1.0);}\n";
         o.finish_prefix = prefix.data();
         o.finish_prefix_length = static_cast<uint32_t>(prefix.size());
       }},
  };
  return combinations;
}

// Prints the compiler log and the whole source on failure, since the log's line references mean
// nothing without the generated text.
void expect_compiles(const std::string& source, const std::string& what) {
  const GlslCompile compiled = compile_glsl(source, GlslStage::Fragment);
  EXPECT_TRUE(compiled.ok) << what << "\n" << compiled.log << "\n" << source;
}

// Emits twice, checks the texts are equal and compiles one.
void expect_emits_and_compiles(const ModulePtr& module, const SampleSignature& signature,
                               const PixelGlslOptions& options, const std::string& what) {
  SCOPED_TRACE(what);
  // The last argument turns logging off. ASSERT leaves only this helper when emission is refused,
  // so a caller's loop carries on with its next combination.
  const SemanticFragmentResult first = emit_semantic_fragment_glsl(module, signature, options, false);
  ASSERT_TRUE(first.status.ok) << first.status.reason;
  const SemanticFragmentResult second = emit_semantic_fragment_glsl(module, signature, options, false);
  EXPECT_EQ(first.emission.source, second.emission.source);
  expect_compiles(first.emission.source, what);
}

// Guards the other tests: if compile_glsl reported success for everything, each compile
// expectation here would pass without checking anything. Looking for the identifier in the log
// also shows that the failure comes from the bad name and not from a broken setup.
TEST(SemanticFragmentCompile, TheCompileCheckCanFail) {
  const GlslCompile compiled = compile_glsl("#version 450\nvoid main(){undeclared=1.0;}\n", GlslStage::Fragment);
  EXPECT_FALSE(compiled.ok);
  EXPECT_TRUE(contains(compiled.log, "undeclared")) << compiled.log;
}

// Thirteen entries on two ABIs give 26 programs. The projected signature is used throughout so
// that the guarded division by w is compiled along with each feature.
TEST(SemanticFragmentCompile, EveryAcceptedCombinationCompilesOnBothAbis) {
  const ModulePtr module = blend_module();
  ASSERT_NE(module, nullptr);
  for (const bool is_linked : {false, true}) {
    for (const Combination& combination : accepted_combinations()) {
      // Rebuilt for each combination, otherwise the fields set by one lambda would carry over into
      // the next.
      PixelGlslOptions options = is_linked ? linked_options() : legacy_options();
      combination.configure(options);
      expect_emits_and_compiles(module, projected_signature(), options,
                                std::string(is_linked ? "linked " : "legacy ") + combination.name);
    }
  }
}

// The legacy inputs with flat colours beside them, chosen by the draw flags
// of the push block a finish prefix declares.
TEST(SemanticFragmentCompile, FlatShadingReadsTheFlatColoursWhenTheDrawFlagsSaySo) {
  const ModulePtr module = blend_module();
  ASSERT_NE(module, nullptr);
  // The emitted selection reads state.flags, a name the emitter does not declare itself. A prefix
  // without this block would leave the identifier undeclared and the program would not compile.
  static const std::string prefix =
      "layout(push_constant) uniform State { uvec4 flags; } state;\n"
      "void vorla_finish_pixel(vec4 value){output_color=value;}\n";
  PixelGlslOptions options = legacy_options();
  options.finish_prefix = prefix.data();
  options.finish_prefix_length = static_cast<uint32_t>(prefix.size());
  options.flat_shading = 1;
  expect_emits_and_compiles(module, projected_signature(), options, "flat shading");
  // Emits once more because the helper does not hand back its source.
  const std::string text = emit_semantic_fragment_glsl(module, projected_signature(), options, false).emission.source;
  EXPECT_TRUE(contains(text, "layout(location=13) flat in vec4 vorla_flat_color;")) << text;
  EXPECT_TRUE(contains(text, "layout(location=14) flat in vec4 vorla_flat_secondary;")) << text;
  // The mask 256u is bit 8 of the first flags word. With flags.x = 0x100 the flat colour replaces
  // the interpolated one; with 0x0FF it does not.
  EXPECT_TRUE(contains(text, "if((state.flags.x&256u)!=0u){color=vorla_flat_color;")) << text;
}

TEST(SemanticFragmentCompile, SamplerKindsBumpAndPhaseProgramsCompileOnBothAbis) {
  struct Subject {
    const char* name;
    ModulePtr module;
    SampleSignature signature;
    std::function<void(PixelGlslOptions&)> configure;
  };
  // Mask bits are sampler numbers and must match what each program samples: 0x2 is the cube at
  // stage 1, 0x4 is stage 2, read by the phase program's texld into r2, and 0x3 allows stages 0
  // and 1 as signed sources. The bump entry needs that grant on the legacy ABI, where signed
  // sources are not unrestricted.
  const Subject subjects[] = {
      {"depth", blend_module(), depth_signature(), [](PixelGlslOptions&) {}},
      {"depth_soft_shadow", blend_module(), depth_signature(), [](PixelGlslOptions& o) { o.soft_shadow = 1; }},
      {"cube", blend_module(), cube_signature(), [](PixelGlslOptions& o) { o.resident_mask = 0x2; }},
      {"bump", bump_module(), plain_signature(), [](PixelGlslOptions& o) { o.signed_sources_available = 0x3; }},
      {"phase", phase_module(), plain_signature(), [](PixelGlslOptions& o) { o.mixed_sign_mask = 0x4; }},
  };
  for (const Subject& subject : subjects) {
    // A failed seal ends the whole test here, because the module is about to be emitted several
    // times.
    ASSERT_NE(subject.module, nullptr) << subject.name;
    for (const bool is_linked : {false, true}) {
      PixelGlslOptions options = is_linked ? linked_options() : legacy_options();
      subject.configure(options);
      expect_emits_and_compiles(subject.module, subject.signature, options,
                                std::string(is_linked ? "linked " : "legacy ") + subject.name);
    }
  }
}

TEST(SemanticFragmentCompile, ShaderDepthCompilesPlainAndWithTheDepthWinner) {
  const ModulePtr module = depth_module();
  ASSERT_NE(module, nullptr);
  for (const bool is_linked : {false, true}) {
    for (const uint8_t winner : {uint8_t{0}, uint8_t{1}}) {
      PixelGlslOptions options = is_linked ? linked_options() : legacy_options();
      options.depth_winner = winner;
      const SemanticFragmentResult result = emit_semantic_fragment_glsl(module, plain_signature(), options, false);
      ASSERT_TRUE(result.status.ok) << result.status.reason;
      EXPECT_EQ(result.emission.writes_depth, 1);
      // Once a GLSL shader assigns gl_FragDepth anywhere, the value is undefined on paths that
      // skip the assignment. The raster depth is therefore expected as a default beside the
      // shader's own value. Colour is output 0 in this module, so depth comes from output 1.
      EXPECT_TRUE(contains(result.emission.source, "    gl_FragDepth=gl_FragCoord.z;\n"));
      EXPECT_TRUE(contains(result.emission.source, "gl_FragDepth=vorla_output[1].x;\n"));
      expect_compiles(result.emission.source, is_linked ? "linked depth" : "legacy depth");
    }
  }
}

// module and signature are function pointers, so a table row stays cheap and the shader is sealed
// when its case runs. Their defaults suit cases that fail on options alone; a row names others
// when the refusal depends on the program or the sampler shape.
struct RefusalCase {
  const char* name;
  std::function<void(PixelGlslOptions&)> configure;
  bool linked;
  DecodeReason code;
  const char* reason;
  ModulePtr (*module)() = blend_module;
  SampleSignature (*signature)() = plain_signature;
};

// Register 1 has all bits set, the mark for no location. It must be a register the program reads,
// and blend_module reads colour 1.
const uint32_t kLocationMissing[10] = {0, 0xFFFFFFFFu, 2, 3, 4, 5, 6, 7, 8, 9};
// 32 is the first value past the highest accepted location, 31.
const uint32_t kLocation32[10] = {32, 1, 2, 3, 4, 5, 6, 7, 8, 9};
// Registers 1 and 2, colour 1 and t0, both claim location 1. The blend module reads both of them,
// so the duplicate concerns live inputs.
const uint32_t kLocationShared[10] = {0, 1, 1, 3, 4, 5, 6, 7, 8, 9};

// Each row should break one rule and leave the rest of its base options valid. When a row breaks
// two, the reported text depends on the order of the emitter's checks, so reordering those checks
// can change results here.
TEST(SemanticFragmentRefusals, EachIsRefusedWithItsTextAndCode) {
  const std::vector<RefusalCase> cases = {
      {"set_above_3", [](PixelGlslOptions& o) { o.descriptor_set = 4; }, false, DecodeReason::InvalidOperand,
       "fragment descriptor limits invalid"},
      {"sampler_binding_above_248", [](PixelGlslOptions& o) { o.sampler_binding = 249; }, false,
       DecodeReason::InvalidOperand, "fragment descriptor limits invalid"},
      {"unknown_receiver", [](PixelGlslOptions& o) { o.receiver_output = 3; }, false, DecodeReason::InvalidOperand,
       "unknown receiver output ABI"},
      {"receiver_outside_set0",
       [](PixelGlslOptions& o) {
         // Set 1 is within the general limit of 3, so this gets past the descriptor check and
         // reaches the receiver's stricter demand for set 0.
         o.receiver_output = 1;
         o.descriptor_set = 1;
       },
       false, DecodeReason::InvalidOperand, "receiver output requires native descriptors in set0"},
      {"constant_on_receiver_surface",
       [](PixelGlslOptions& o) {
         o.receiver_output = 1;
         o.constant_binding = 24;
       },
       true, DecodeReason::InvalidOperand, "fragment constant buffer collides with receiver buffer"},
      {"constant_on_receiver_normal",
       [](PixelGlslOptions& o) {
         // Binding 25 is tested with receiver_output 2, the authored-normal mode, whereas binding
         // 24 is tested with mode 1.
         o.receiver_output = 2;
         o.constant_binding = 25;
       },
       true, DecodeReason::InvalidOperand, "fragment constant buffer collides with receiver buffer"},
      {"authored_on_native_input",
       [](PixelGlslOptions& o) {
         // Location 3 already belongs to register 3, the t1 coordinate, in kLinkedLocations.
         o.receiver_output = 2;
         o.authored_normal_location = 3;
       },
       true, DecodeReason::InvalidOperand, "authored normal varying collides with native input"},
      {"authored_beyond_15",
       [](PixelGlslOptions& o) {
         // 16 is one past the limit of 15. No native input is there, yet the refusal shares the
         // collision text.
         o.receiver_output = 2;
         o.authored_normal_location = 16;
       },
       true, DecodeReason::InvalidOperand, "authored normal varying collides with native input"},
      {"constant_on_sampler", [](PixelGlslOptions& o) { o.constant_binding = 4; }, false, DecodeReason::InvalidOperand,
       "constant and sampler descriptor bindings collide"},
      {"prefix_too_long",
       [](PixelGlslOptions& o) {
         // 0x100001 is 1,048,577, one byte over 1 MiB. The pointer refers to an empty literal, so
         // the length must be refused before a single byte of the prefix is read.
         o.finish_prefix = "";
         o.finish_prefix_length = 0x100001;
       },
       false, DecodeReason::SourceLimit, "backend output boundary exceeds safety limit"},
      {"flat_without_prefix", [](PixelGlslOptions& o) { o.flat_shading = 1; }, false, DecodeReason::InvalidOperand,
       "flat shading needs the legacy inputs and the renderer's finish prefix"},
      {"flat_linked",
       [](PixelGlslOptions& o) {
         // The prefix is present and its length of 38 counts the whole literal including the
         // newline, which leaves the linked inputs as the only ground for refusal.
         o.flat_shading = 1;
         o.finish_prefix = "void vorla_finish_pixel(vec4 value){}\n";
         o.finish_prefix_length = 38;
       },
       true, DecodeReason::InvalidOperand, "flat shading needs the legacy inputs and the renderer's finish prefix"},
      {"coordinate_unavailable", [](PixelGlslOptions& o) { o.available_coordinates = 0xFE; }, false,
       DecodeReason::InvalidOperand, "fragment input or sampler unavailable"},
      {"sampler_unavailable", [](PixelGlslOptions& o) { o.available_samplers = 0x1; }, false,
       DecodeReason::InvalidOperand, "fragment input or sampler unavailable"},
      {"signed_unavailable", [](PixelGlslOptions&) {}, false, DecodeReason::InvalidOperand,
       "signed sample source unavailable", bump_module},
      {"mixed_binding_above_248", [](PixelGlslOptions& o) { o.mixed_sampler_binding = 249; }, false,
       DecodeReason::InvalidOperand, "invalid mixed-sign sampler specialization"},
      {"mixed_without_individual",
       [](PixelGlslOptions& o) {
         // Mixed-sign sampling needs separately declared samplers, so clearing individual_samplers
         // makes an otherwise acceptable mask invalid.
         o.individual_samplers = 0;
         o.mixed_sign_mask = 1;
       },
       false, DecodeReason::InvalidOperand, "invalid mixed-sign sampler specialization"},
      {"mixed_depth", [](PixelGlslOptions& o) { o.mixed_sign_mask = 1; }, false, DecodeReason::InvalidOperand,
       "invalid mixed-sign sampler specialization", blend_module, depth_signature},
      {"resident_depth", [](PixelGlslOptions& o) { o.resident_mask = 1; }, false, DecodeReason::UnsupportedDeclaration,
       "resident depth sampling is not qualified", blend_module, depth_signature},
      {"cube_in_texture_array", [](PixelGlslOptions& o) { o.individual_samplers = 0; }, false,
       DecodeReason::UnsupportedDeclaration, "non-2D sampling requires individual bindings", blend_module,
       cube_signature},
      {"receiver_with_shader_depth", [](PixelGlslOptions& o) { o.receiver_output = 1; }, false,
       DecodeReason::UnsupportedDeclaration, "receiver output cannot accompany shader depth", depth_module},
      {"thin_with_shader_depth", [](PixelGlslOptions& o) { o.thin_response = 1; }, false,
       DecodeReason::UnsupportedDeclaration, "thin response requires raster depth", depth_module},
      {"location_missing", [](PixelGlslOptions& o) { o.native_input_locations = kLocationMissing; }, true,
       DecodeReason::InvalidDeclaration, "linked PS1 input location is missing, duplicated or exceeds 31"},
      {"location_32", [](PixelGlslOptions& o) { o.native_input_locations = kLocation32; }, true,
       DecodeReason::InvalidDeclaration, "linked PS1 input location is missing, duplicated or exceeds 31"},
      {"location_shared", [](PixelGlslOptions& o) { o.native_input_locations = kLocationShared; }, true,
       DecodeReason::InvalidDeclaration, "linked PS1 input location is missing, duplicated or exceeds 31"},
      {"linked_sampler_on_receiver",
       [](PixelGlslOptions& o) {
         // The base itself is free; the clash comes from the second sampler. The blend module
         // samples stages 0 and 1, which land on 23 and 24, and 24 is the receiver's binding.
         o.receiver_output = 1;
         o.sampler_binding = 23;
       },
       true, DecodeReason::InvalidOperand, "fragment sampler collides with receiver buffer"},
      {"linked_sampler_on_constant", [](PixelGlslOptions& o) { o.constant_binding = 5; }, true,
       DecodeReason::InvalidOperand, "linked PS1 sampler and constant bindings collide"},
      {"legacy_sampler_on_constant", [](PixelGlslOptions& o) { o.constant_binding = 11; }, false,
       DecodeReason::InvalidOperand, "sampler and constant bindings collide"},
      {"mixed_on_buffer",
       [](PixelGlslOptions& o) {
         // receiver_output keeps its default here, so binding 24 is refused for the mixed sampler
         // even without a receiver being asked for.
         o.mixed_sign_mask = 1;
         o.mixed_sampler_binding = 24;
       },
       false, DecodeReason::InvalidOperand, "mixed legacy sampler collides with buffer"},
      {"mixed_on_image",
       [](PixelGlslOptions& o) {
         // Binding 10 falls in the legacy image range 4 to 11, where it is s6. The blend module
         // never samples stage 6, but the legacy ABI declares all eight samplers, so the slot is
         // occupied anyway.
         o.mixed_sign_mask = 1;
         o.mixed_sampler_binding = 10;
       },
       false, DecodeReason::InvalidOperand, "mixed legacy sampler collides with image"},
      {"winner_with_receiver",
       [](PixelGlslOptions& o) {
         o.depth_winner = 1;
         o.receiver_output = 1;
       },
       false, DecodeReason::InvalidOperand, "scalar depth winner conflicts with normal receiver output"},
      {"sun_with_receiver",
       [](PixelGlslOptions& o) {
         // Run on the linked base, and the next case on the legacy one, so the forward Sun rule is
         // checked under both input ABIs.
         o.forward_sun = 1;
         o.receiver_output = 1;
       },
       true, DecodeReason::UnsupportedOpcode, "forward Sun requires plain native pixel without shader depth"},
      {"sun_with_winner",
       [](PixelGlslOptions& o) {
         o.forward_sun = 1;
         o.depth_winner = 1;
       },
       false, DecodeReason::UnsupportedOpcode, "forward Sun requires plain native pixel without shader depth"},
      {"sun_with_shader_depth", [](PixelGlslOptions& o) { o.forward_sun = 1; }, false, DecodeReason::UnsupportedOpcode,
       "forward Sun requires plain native pixel without shader depth", depth_module},
      {"abi_other", [](PixelGlslOptions& o) { o.constant_abi = 5; }, false, DecodeReason::UnsupportedDeclaration,
       "fragment module or explicit uniform binding extent invalid"},
  };
  // EXPECT is used throughout so one wrong field does not hide the others or stop later cases.
  // Offset 0 is required since these refusals concern options and modules, not a position in a
  // token stream, and the source must be empty so no partial text escapes.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    PixelGlslOptions options = c.linked ? linked_options() : legacy_options();
    c.configure(options);
    const SemanticFragmentResult result = emit_semantic_fragment_glsl(c.module(), c.signature(), options, false);
    EXPECT_FALSE(result.status.ok);
    EXPECT_EQ(result.status.code, c.code);
    EXPECT_STREQ(result.status.reason, c.reason);
    EXPECT_EQ(result.status.offset, 0u);
    EXPECT_TRUE(result.emission.source.empty());
  }
}

// A module written directly: colour = t0 * c[constant] (+ a second output
// first when `depth_first`), for the cases a sealed module never shows.
Module small_module(uint16_t temporaries, uint16_t constant, bool depth_first = false) {
  Module d;
  d.stage = ir::shader::kStageFragment;
  d.temporary_count = temporaries;
  d.uniform_rows = 24;
  // Register 2 is texture coordinate 0 and register 5 is colour 1. The multiply reads register 2
  // only, which leaves the second input declared but unread for the interface test.
  d.inputs = {InputRecord{2, 0xF, kInputTexcoord, 0, 0, 0, 1}, InputRecord{5, 0xF, kInputColor, 1, 1, 1, 1}};
  // Pushing depth first moves colour to output index 1, and dest_index below has to follow. No
  // operation writes the depth output.
  if (depth_first) d.outputs.push_back(OutputRecord{kOutputDepth, 0, 1, kInitZero, kSaturateNone});
  d.outputs.push_back(OutputRecord{kOutputColor, 0, 0xF, kInitNone, kSaturateClampQuantize});
  ShaderOperation op;
  // Has to come before the assignments below, so that they override the initial values and not the
  // reverse.
  init_shader_operation(op);
  op.opcode = static_cast<uint8_t>(OperationKind::Multiply);
  op.dest_storage = kDestinationOutput;
  op.dest_index = depth_first ? 1 : 0;
  op.operands[0].storage = kOperandInput;
  op.operands[0].index = 2;
  op.operands[1].storage = kOperandUniform;
  op.operands[1].index = constant;
  op.arity = 2;
  d.operations.push_back(op);
  return d;
}

// A non-zero diagnostic code fails the calling test with the builder's message, which separates a
// bad description from an emitter failure.
ModulePtr build(const Module& description) {
  const ir::shader::ShaderModuleBuild built = ir::shader::build_shader_module(description, ModuleLimits{8256, 1048576});
  EXPECT_EQ(built.diagnostic.code, 0) << built.diagnostic.message;
  return built.module;
}

TEST(SemanticFragmentText, ModuleWithoutTemporariesAndAnUnreadInput) {
  const ModulePtr module = build(small_module(0, 9));
  const SemanticFragmentResult result = emit_semantic_fragment_glsl(module, plain_signature(), legacy_options(), false);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  const std::string& text = result.emission.source;
  // GLSL has no zero-length arrays, so the register file is declared with one element while the
  // loop that clears it still runs zero times.
  EXPECT_TRUE(contains(text, "vec4 r[1];for(int n=0;n<0;++n)r[n]=vec4(0.0);\n")) << text;
  // Input register 5 (colour 1) is never read: no load and no interface bit.
  EXPECT_FALSE(contains(text, "v[5]"));
  EXPECT_EQ(result.emission.colors_read, 0);
  EXPECT_EQ(result.emission.coordinates_read, 1);
  EXPECT_EQ(result.emission.coordinate_components[0], 0xF);
  EXPECT_TRUE(contains(text, "v[2].x=texcoords[0].x;\n"));
  EXPECT_EQ(result.emission.extended_constants, 1);
  // The 24 rows are split over three arrays: 0 to 7 plain constants, 8 to 15 bump matrices, 16 to
  // 23 luminance. Constant 9 thus resolves to bump_matrix[1], and reading past row 7 is what sets
  // extended_constants.
  EXPECT_TRUE(contains(text,
                       "if(index<8)return u.c[index];if(index<16)return u.bump_matrix[index-8];"
                       "return u.bump_luminance[index-16];}"));
  // Reproduces an 8-bit render target: 0.5 becomes 127.5, rounds to the even 128 and returns as
  // 128/255, about 0.502.
  EXPECT_TRUE(contains(text, "vorla_output[0]=roundEven(clamp(vorla_output[0],0.0,1.0)*255.0)/255.0;\n"));
  expect_compiles(text, "no temporaries");
}

TEST(SemanticFragmentText, DefinedConstantsWinOverTheBlock) {
  Module d = small_module(1, 9);
  // The four words are raw float bits, not values; 0x3F800000 is 1.0 and prints as 1065353216.
  d.literals.push_back(ir::shader::Literal{1, 2, 3, 0x3F800000});
  // Maps constant register 9 to literal 0. Its case must come before the range tests, or index 9
  // would be answered from bump_matrix.
  d.uniform_overrides.push_back(ir::shader::UniformOverride{9, 0});
  const ModulePtr module = build(d);
  const SemanticFragmentResult result = emit_semantic_fragment_glsl(module, plain_signature(), legacy_options(), false);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  EXPECT_TRUE(contains(result.emission.source,
                       "vec4 vorla_constant(int index){switch(index){\n"
                       "case 9:return uintBitsToFloat(uvec4(1u,2u,3u,1065353216u));\n}if(index<8)"));
}

TEST(SemanticFragmentText, ExtentBeyondTheAbiIsRefused) {
  Module d = small_module(1, 3);
  // The operation still reads only c3, so the refusal comes from the declared extent of 25 against
  // 24 rows, not from the index used. The 256-row ABI accepts the same module.
  d.uniform_rows = 25;
  const ModulePtr module = build(d);
  const SemanticFragmentResult result = emit_semantic_fragment_glsl(module, plain_signature(), legacy_options(), false);
  EXPECT_EQ(result.status.code, DecodeReason::UnsupportedDeclaration);
  EXPECT_STREQ(result.status.reason, "fragment module or explicit uniform binding extent invalid");
  PixelGlslOptions wide = legacy_options();
  wide.constant_abi = kConstantAbiUniforms256;
  EXPECT_TRUE(emit_semantic_fragment_glsl(module, plain_signature(), wide, false).status.ok);
}

TEST(SemanticFragmentText, FinishTakesTheColourOutputAfterADepthOutput) {
  // With depth at output 0 the colour is output 1, so a finish call fixed to index 0 would pass
  // the wrong value.
  const ModulePtr module = build(small_module(1, 3, true));
  const SemanticFragmentResult result = emit_semantic_fragment_glsl(module, plain_signature(), legacy_options(), false);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  EXPECT_TRUE(contains(result.emission.source, "    vorla_finish_pixel(vorla_output[1]);\n"));
}

TEST(SemanticFragmentText, SourceFormatting) {
  Module m;
  // Negative zero, the smallest denormal and infinity are patterns that decimal float text could
  // lose or not express. Printing them as unsigned integers keeps every bit.
  m.literals.push_back(ir::shader::Literal{0, 0x80000000u, 1, 0x7F800000u});
  Operand operand = canonical_operand();
  // affine_b counts halves: -1 adds -0.5, and -2 further down adds -1.0.
  operand.affine_b = -1;
  EXPECT_EQ(format_fragment_source(operand, m), "(r[0].xyzw+-0.500000)");
  operand = canonical_operand();
  // affine_a is a power-of-two exponent: 1 multiplies by 2.0, whose bits are 1073741824, and -1 by
  // 0.5, whose bits are 1056964608.
  operand.affine_a = 1;
  EXPECT_EQ(format_fragment_source(operand, m), "(r[0].xyzw*uintBitsToFloat(1073741824u))");
  operand.affine_a = -1;
  EXPECT_EQ(format_fragment_source(operand, m), "(r[0].xyzw*uintBitsToFloat(1056964608u))");
  // Scale, then bias, then negation: 1 - x.
  operand = canonical_operand();
  operand.storage = kOperandInput;
  operand.index = 3;
  operand.swizzle = {3, 3, 0, 1};
  // With the sign flag the expression is -(x - 1). Negating before adding the bias would give -x -
  // 1 instead.
  operand.affine_b = -2;
  operand.flag = 1;
  EXPECT_EQ(format_fragment_source(operand, m), "(-(v[3].wwxy+-1.000000))");
  operand = canonical_operand();
  operand.storage = kOperandLiteral;
  EXPECT_EQ(format_fragment_source(operand, m), "uintBitsToFloat(uvec4(0u,2147483648u,1u,2139095040u)).xyzw");
  operand.storage = kOperandUniform;
  operand.index = 17;
  EXPECT_EQ(format_fragment_source(operand, m), "vorla_constant(17).xyzw");
  // The exponent goes straight into the float's bits: 127 - 3 = 124, and 124 shifted left by 23 is
  // 1040187392, or 0.125. For 3 the field is 130, giving 1090519040, or 8.0.
  EXPECT_EQ(format_power_of_two(-3), "uintBitsToFloat(1040187392u)");
  EXPECT_EQ(format_power_of_two(3), "uintBitsToFloat(1090519040u)");
}

TEST(SemanticFragmentText, ProjectedSamplesAvoidDivisionByZero) {
  ShaderTokens p(ps1(1));
  p.ins(op::kTex, {t(0)}).ins(op::kMov, {r(0), ts(0)}).end();
  const ModulePtr module = seal(p);
  const SemanticFragmentResult result =
      emit_semantic_fragment_glsl(module, projected_signature(), legacy_options(), false);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  // A zero w yields the fixed coordinate (1, 1) instead of an infinite or NaN one.
  EXPECT_TRUE(contains(result.emission.source, "vec2 uv=(a.w==0.0?vec2(1.0):a.xy/a.w);\n"));
  EXPECT_TRUE(contains(result.emission.source, "texture(s0,uv)"));
  // 0xB is 1 + 2 + 8, the bits of x, y and w. The z component is not needed for a projected 2D
  // sample and must not be reported as read.
  EXPECT_EQ(result.emission.coordinate_components[0], 0xB);
}

TEST(SemanticFragmentText, SamplerDeclarationsFollowTheAbi) {
  ShaderTokens p(ps1(1));
  p.ins(op::kTex, {t(2)}).ins(op::kMov, {r(0), ts(2)}).end();
  const ModulePtr module = seal(p);
  const SemanticFragmentResult legacy = emit_semantic_fragment_glsl(module, depth_signature(), legacy_options(), false);
  ASSERT_TRUE(legacy.status.ok) << legacy.status.reason;
  // Starts at 1 because s0 is the shadow sampler checked below. The program samples stage 2 alone,
  // so this loop shows the legacy ABI declaring the unused stages too.
  for (int i = 1; i < 8; ++i)
    EXPECT_TRUE(contains(legacy.emission.source,
                         "binding=" + std::to_string(4 + i) + ") uniform sampler2D s" + std::to_string(i) + ";\n"));
  EXPECT_TRUE(contains(legacy.emission.source, "layout(set=0,binding=4) uniform sampler2DShadow s0;\n"));
  PixelGlslOptions array = legacy_options();
  // One array at binding 4 replaces the eight named samplers. The plain signature is needed, since
  // one array has one sampler type and the depth entry would not fit.
  array.individual_samplers = 0;
  const SemanticFragmentResult arrayed = emit_semantic_fragment_glsl(module, plain_signature(), array, false);
  ASSERT_TRUE(arrayed.status.ok) << arrayed.status.reason;
  EXPECT_TRUE(contains(arrayed.emission.source, "layout(set=0,binding=4) uniform sampler2D textures[8];\n"));
  EXPECT_TRUE(contains(arrayed.emission.source, "texture(textures[2],uv)"));
  const SemanticFragmentResult linked = emit_semantic_fragment_glsl(module, plain_signature(), linked_options(), false);
  ASSERT_TRUE(linked.status.ok) << linked.status.reason;
  // Binding 6 is base 4 plus stage 2. Unlike the legacy ABI, the linked one declares only sampled
  // stages, hence the check that s0 is absent; the space before the name keeps longer identifiers
  // from matching.
  EXPECT_TRUE(contains(linked.emission.source, "layout(set=0,binding=6) uniform sampler2D s2;\n"));
  EXPECT_FALSE(contains(linked.emission.source, " s0;"));
  EXPECT_TRUE(contains(linked.emission.source, "layout(location=4,component=0) in float input_4_x;\n"));
  // t2 is register 4. A 2D sample needs x and y only, so no z input may be declared for it.
  EXPECT_TRUE(contains(linked.emission.source, "v[4].y=input_4_y;\n"));
  EXPECT_FALSE(contains(linked.emission.source, "input_4_z"));
}

TEST(SemanticFragmentText, LinkedColoursAreCentroidAndClamped) {
  ShaderTokens p(ps1(1));
  p.ins(op::kMov, {r(0), vs_(1)}).end();
  const SemanticFragmentResult result =
      emit_semantic_fragment_glsl(seal(p), plain_signature(), linked_options(), false);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  // Centroid keeps interpolation inside the primitive under multisampling, where a pixel centre
  // can lie outside it and extrapolate the colour. The clamp then bounds the value to 0 to 1.
  EXPECT_TRUE(contains(result.emission.source, "layout(location=1,component=3) centroid in float input_1_w;\n"));
  EXPECT_TRUE(contains(result.emission.source, "v[1].w=clamp(input_1_w,0.0,1.0);\n"));
  // A mask, not a count: bit 1 stands for colour 1.
  EXPECT_EQ(result.emission.colors_read, 2);
  EXPECT_EQ(result.emission.color_components[1], 0xF);
}

TEST(SemanticFragmentText, InterfaceRefusalsOfTheModule) {
  // A null module must be refused without being dereferenced, with the same text as an extent that
  // is too large.
  const SemanticFragmentResult none = map_fragment_interface(nullptr, plain_signature(), false, kConstantAbiPixel24);
  EXPECT_EQ(none.status.code, DecodeReason::UnsupportedDeclaration);
  EXPECT_STREQ(none.status.reason, "fragment module or explicit uniform binding extent invalid");
  Module d = small_module(1, 3);
  // Changes the input the multiply actually reads, so the unsupported role cannot be skipped as
  // unread.
  d.inputs[0].semantic = kInputFourComponent;
  d.inputs[0].semantic_index = 0;
  const SemanticFragmentResult role = map_fragment_interface(build(d), plain_signature(), false, kConstantAbiPixel24);
  EXPECT_STREQ(role.status.reason, "fragment input role has no selected compact ABI mapping");
}

#if !defined(_WIN32)
TEST(SemanticFragmentText, LogLines) {
  const ModulePtr module = blend_module();
  // Level 4 lets the debug line of a successful emission through; the captured lines are cleared
  // next so that output from earlier tests is not counted.
  ASSERT_TRUE(set_log_level_no_save(4));
  clear_host_log_lines();
  const SemanticFragmentResult ok = emit_semantic_fragment_glsl(module, plain_signature(), linked_options(), true);
  ASSERT_TRUE(ok.status.ok);
  PixelGlslOptions bad = legacy_options();
  bad.descriptor_set = 9;
  emit_semantic_fragment_glsl(module, plain_signature(), bad, true);
  // The false argument must suppress logging, so this third emission adds nothing and two lines
  // are expected in total.
  emit_semantic_fragment_glsl(module, plain_signature(), legacy_options(), false);
  const std::vector<std::string> lines = host_log_lines();
  // Lowered before the line count is asserted, since a failed ASSERT returns at once and would
  // leave debug logging on for later tests.
  set_log_level_no_save(2);
  ASSERT_EQ(lines.size(), 2u);
  // The masks follow from blend_module: 03 for stages 0 and 1, 3 for both colours, and 07 because
  // texkill reads coordinate 2 beside the two sampled ones.
  EXPECT_EQ(lines[0], "[DEBUG] semantic fragment: operations=" + std::to_string(ok.emission.operation_count) +
                          " bytes=" + std::to_string(ok.emission.source.size()) +
                          " samplers=03 colors=3 coordinates=07 abi=linked");
  EXPECT_EQ(lines[1], "[ERROR] semantic fragment lowering: fragment descriptor limits invalid");
}
#endif

}  // namespace
}  // namespace vorla::shader
