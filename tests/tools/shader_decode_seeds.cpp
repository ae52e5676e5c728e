// Seeds of the shader decode fuzz target: pixel shaders 1.1 to 1.4 that
// every stage of the target accepts (decoding, source import, sealing and
// the fragment emitter), so that the fuzzer starts inside each texture
// instruction's import and lowering and inside the emitted sample calls.

#include <string>
#include <vector>

#include "runtime/shader/pixel/pixel_import.h"
#include "runtime/shader/pixel/pixel_sealing.h"
#include "runtime/shader/pixel/semantic_fragment.h"
#include "runtime/shader/token_decoder.h"
#include "tests/shader/pixel/pixel_test_shaders.h"
#include "tests/shader/shader_decode_fuzz_input.h"
#include "tests/tools/fuzz_seed.h"

namespace vorla::testing::fuzz_seeds {
namespace {

using namespace vorla::shader;
using namespace vorla::shader::testing;
using fuzz::ShaderDecodeFuzzCase;

// Sample signature entries.
constexpr uint8_t kPlanar = 0, kCube = 1, kComparison = 2, kProjected = 4;

// One seed before encoding. The two-member initialisers in shaders() leave configure at its empty
// default, so shader_decode_seeds() can call it without a null test. It is a plain function
// pointer, so a lambda assigned to it can't capture anything.
struct ShaderSeed {
  std::string name;
  ShaderTokens tokens;
  // Import options, signature and emitter choices beyond the defaults.
  void (*configure)(ShaderDecodeFuzzCase&) = [](ShaderDecodeFuzzCase&) {};
};

// What the target does with the case, each stage's refusal named.
void require_every_stage(const std::string& name, const ShaderDecodeFuzzCase& input) {
  // Each stage works on the result of the one before it, so each status is checked before the next
  // call. The words come from the case itself, not from the ShaderSeed, so the check covers what
  // configure changed as well.
  const std::vector<uint32_t> words = input.stream();
  const DecodedShaderProgram program = decode_shader_program(words.data(), words.size(), false, DecodeMode::Device);
  require_gate(program.status.ok, name, std::string("decoding: ") + program.status.reason);
  const PixelSealResult sealed = seal_pixel_semantics(program, input.import, false);
  require_gate(sealed.status.ok, name, std::string("the import and sealing: ") + sealed.status.reason);
  // The signature and the emitter options also come from the case, so a seed's sample entries and
  // flags have to suit its shader here too.
  const SemanticFragmentResult emitted =
      emit_semantic_fragment_glsl(sealed.module, input.signature(), input.emitter_options(), false);
  require_gate(emitted.status.ok, name, std::string("the fragment emitter: ") + emitted.status.reason);
}

std::vector<ShaderSeed> shaders() {
  // A def instruction carries its four values as raw 32-bit tokens, so the floats are passed as
  // bit patterns.
  const uint32_t half = float_bits(0.5f);
  const uint32_t one = float_bits(1.0f);
  std::vector<ShaderSeed> seeds;

  // Stage 0 is sampled, while stage 1 only hands its coordinates on as a colour and stage 2 only
  // feeds the kill test. The result is t0 * t1 + c0.
  ShaderSeed kill{"ps11_sample_coordinate_kill", ShaderTokens(ps1(1))};
  kill.tokens.ins(op::kDef, {dst(kConst, 0), half, half, half, one})
      .ins(op::kTex, {t(0)})
      .ins(op::kTexcoord, {t(1)})
      .ins(op::kTexkill, {t(2)})
      .ins(op::kMad, {r(0), ts(0), ts(1), cs(0)})
      .end();
  seeds.push_back(kill);

  // The coordinates of stage 0 divided by their w; a co-issued alpha.
  ShaderSeed projected{"ps11_projected_coissue", ShaderTokens(ps1(1))};
  projected.tokens.ins(op::kTex, {t(0)})
      .ins(op::kMov, {r(0, kXyz), ts(0)})
      .coissue(op::kMov, {r(0, kW), vs_(0)})
      .end();
  projected.configure = [](ShaderDecodeFuzzCase& c) {
    c.import.projected_mask = 1;
    // The shift binds before the ors: 0 | 4 | 24 gives 28.
    c.samples[0] = kPlanar | kProjected | 3 << 3;
  };
  seeds.push_back(projected);

  // What stage 0 sampled offsets the coordinates stage 1 samples at, so t0 has to be loaded first.
  ShaderSeed bump{"ps11_bump", ShaderTokens(ps1(1))};
  bump.tokens.ins(op::kTex, {t(0)}).ins(op::kTexbem, {t(1), ts(0)}).ins(op::kMov, {r(0), ts(1)}).end();
  bump.configure = [](ShaderDecodeFuzzCase& c) { c.import.signed_sources_available = 1; };
  seeds.push_back(bump);

  // A chain of dependent reads: t0 perturbs t1, then t1's alpha and red address stage 2 and its
  // green and blue address stage 3. The final multiply uses both ends of the chain.
  ShaderSeed luminance{"ps12_bump_luminance_registers", ShaderTokens(ps1(2))};
  luminance.tokens.ins(op::kTex, {t(0)})
      .ins(pop::kTexbeml, {t(1), ts(0)})
      .ins(pop::kTexreg2ar, {t(2), ts(1)})
      .ins(pop::kTexreg2gb, {t(3), ts(1)})
      .ins(op::kMul, {r(0), ts(2), ts(3)})
      .end();
  luminance.configure = [](ShaderDecodeFuzzCase& c) { c.import.signed_sources_unrestricted = 1; };
  seeds.push_back(luminance);

  // The pad computes the first row's dot product without sampling; the next instruction computes
  // the second and samples stage 2 at the pair. The two must stay together and in stage order.
  ShaderSeed matrix32{"ps11_matrix_3x2", ShaderTokens(ps1(1))};
  matrix32.tokens.ins(op::kTex, {t(0)})
      .ins(pop::kTexm3x2pad, {t(1), ts(0).modifier(kSignedScale)})
      .ins(pop::kTexm3x2tex, {t(2), ts(0).modifier(kSignedScale)})
      .ins(op::kMov, {r(0), ts(2)})
      .end();
  seeds.push_back(matrix32);

  // Three rows this time, and the last instruction returns the three dot products as a colour
  // instead of sampling with them. That form needs version 1.2, hence ps1(2).
  ShaderSeed matrix33{"ps12_matrix_3x3", ShaderTokens(ps1(2))};
  matrix33.tokens.ins(op::kTex, {t(0)})
      .ins(pop::kTexm3x3pad, {t(1), ts(0).modifier(kSignedScale)})
      .ins(pop::kTexm3x3pad, {t(2), ts(0).modifier(kSignedScale)})
      .ins(pop::kTexm3x3, {t(3), ts(0).modifier(kSignedScale)})
      .ins(op::kMov, {r(0), ts(3)})
      .end();
  seeds.push_back(matrix33);

  // A cube on stage 1 and a depth comparison on stage 2, sampled through
  // the soft shadow filter and, for stages 0 and 1, the residency switch.
  ShaderSeed shapes{"ps13_cube_depth_dot", ShaderTokens(ps1(3))};
  // The mul leaves t1 * t2 in r0 and the mad adds t3 * t0 to it, so the result depends on all four
  // texture registers.
  shapes.tokens.ins(op::kTex, {t(0)})
      .ins(op::kTex, {t(1)})
      .ins(op::kTex, {t(2)})
      .ins(pop::kTexdp3, {t(3), ts(0)})
      .ins(op::kMul, {r(0), ts(1), ts(2)})
      .ins(op::kMad, {r(0), ts(3), ts(0), rs(0)})
      .end();
  shapes.configure = [](ShaderDecodeFuzzCase& c) {
    // Bit n of a mask stands for stage n: 0x02 is stage 1, 0x04 is stage 2. The sample entries
    // below describe the same two stages and must change together with these masks.
    c.import.cube_mask = 0x02;
    c.import.depth_mask = 0x04;
    c.samples[1] = kCube;
    c.samples[2] = kComparison;
    c.flags = fuzz::kSoftShadow;
    c.resident_mask = 0x03;
  };
  seeds.push_back(shapes);

  // Phase 1 reads coordinates; phase 2 samples through them and the colour.
  ShaderSeed phase{"ps14_phase_dependent_read", ShaderTokens(ps1(4))};
  // In version 1.4 the destination register picks the stage and the source picks the coordinates,
  // so r3 samples stage 3 with coordinate set 2. Reading through r1 is allowed only after the
  // phase marker.
  phase.tokens.ins(pop::kTexld, {r(0), ts(0)})
      .ins(pop::kTexcrd, {r(1, kXyz), ts(1)})
      .ins(op::kMul, {r(1, kXyz), rs(1), rs(0)})
      .ins(op::kPhase, {})
      .ins(pop::kTexld, {r(2), rs(1)})
      .ins(pop::kTexld, {r(3), ts(2)})
      .ins(op::kMul, {r(0), rs(2), rs(3)})
      .end();
  phase.configure = [](ShaderDecodeFuzzCase& c) {
    c.flags = fuzz::kLinkedInputs;
    c.mixed_sign_mask = 0x08;
    // Stage 2, the one sampled through r1.
    c.resident_mask = 0x04;
  };
  seeds.push_back(phase);

  ShaderSeed depth{"ps14_texdepth", ShaderTokens(ps1(4))};
  // texdepth accepts only r5 and only in the second phase, so the coordinates are loaded before
  // the marker. r0 still needs a write, as it is the output colour.
  depth.tokens.ins(pop::kTexcrd, {r(5, kXyz), ts(0)})
      .ins(op::kPhase, {})
      .ins(op::kTexdepth, {r(5)})
      .ins(op::kMov, {r(0), vs_(0)})
      .end();
  seeds.push_back(depth);

  ShaderSeed divide{"ps14_projective_kill", ShaderTokens(ps1(4))};
  // With no phase marker the whole shader counts as the second phase, where texkill is allowed. It
  // is used on a coordinate register and on a temporary. The texcrd fills only x and y of r2, so
  // the add's swizzle repeats those two and never reads z or w.
  divide.tokens.ins(pop::kTexld, {r(1), xyw(ts(2)).modifier(kDivideByW)})
      .ins(pop::kTexcrd, {r(2, kXy), xyw(ts(3)).modifier(kDivideByW)})
      .ins(op::kTexkill, {t(4)})
      .ins(pop::kTexcrd, {r(3, kXyz), ts(5)})
      .ins(op::kTexkill, {r(3)})
      .ins(op::kAdd, {r(0), rs(1), rs(2).swizzle(0, 1, 0, 1)})
      .end();
  seeds.push_back(divide);

  // The bump environment of ps.1.4 and a dependent read divided by z.
  ShaderSeed bem{"ps14_bem_divide_by_z", ShaderTokens(ps1(4))};
  // bem belongs to the first phase and writes only x and y, so r2 keeps the z that texcrd gave it
  // for the read in phase 2.
  bem.tokens.ins(pop::kTexld, {r(1), ts(1)})
      .ins(pop::kTexcrd, {r(2, kXyz), ts(2)})
      .ins(op::kBem, {r(2, kXy), rs(2), rs(1)})
      .ins(op::kPhase, {})
      .ins(pop::kTexld, {r(2), rs(2)})
      .ins(pop::kTexld, {r(4), rs(1).modifier(kDivideByZ)})
      .ins(op::kMul, {r(0), rs(2), rs(4)})
      .end();
  seeds.push_back(bem);

  // Constants the sealed module keeps.
  ShaderSeed constants{"ps14_constants", ShaderTokens(ps1(4))};
  // The result is r0 * c0 + c7, so both definitions are used: a sampled red of 0.4 gives 0.4 * 0.5
  // + 1 = 1.2.
  constants.tokens.ins(op::kDef, {dst(kConst, 0), half, half, half, one})
      .ins(op::kDef, {dst(kConst, 7), one, half, one, half})
      .ins(pop::kTexld, {r(0), ts(0)})
      .ins(op::kMad, {r(0), rs(0), cs(0), cs(7)})
      .end();
  constants.configure = [](ShaderDecodeFuzzCase& c) { c.import.omit_constant_definitions = 0; };
  seeds.push_back(constants);

  return seeds;
}

}  // namespace

// Turns each shader into a case, applies its settings, checks it and only then encodes it.
// configure has to run before the check, or the bytes written would differ from the case that
// passed.
std::vector<Seed> shader_decode_seeds() {
  std::vector<Seed> out;
  for (const ShaderSeed& shader : shaders()) {
    ShaderDecodeFuzzCase input = ShaderDecodeFuzzCase::program(shader.tokens.tokens());
    shader.configure(input);
    require_every_stage(shader.name, input);
    out.push_back({shader.name, input.encode()});
  }
  return out;
}

}  // namespace vorla::testing::fuzz_seeds
