// The specialisation constants of the fixed-function shaders.

#include "runtime/vk/fixed_stage_constants.h"

#include <algorithm>

namespace vorla::vk {
namespace {

constexpr uint32_t kResultInTemporary = 5;

// The operation and its arguments as the combiner reads them.
uint32_t operation_constant(const uint32_t (&words)[4]) {
  constexpr uint32_t kArgumentBits = 0x3F;
  return std::min(words[0], 255u) | (words[1] & kArgumentBits) << 8 | (words[2] & kArgumentBits) << 16 |
         (words[3] & kArgumentBits) << 24;
}

// What the vertex stage reads of each word: the draw flags it tests with the
// coordinate set count, the lighting z word's viewer and normalisation bits,
// the vertex fog mode with its range and unclamped bits, a transform word's
// count, projection and projected component.
constexpr uint32_t kVertexDrawFlags = kDrawPreTransformed | kDrawHasDiffuse | kDrawHasSpecular | kDrawAddSpecular |
                                      kDrawUsesNormal | 0xFu << kDrawTexcoordCountShift;
constexpr uint32_t kLightingOptions = 3;
constexpr uint32_t kMostLights = 8;
constexpr uint32_t kVertexFogBits = 0x303;
constexpr uint32_t kTransformBits = 0x301FF;

// What the colour finishing reads: the specular, authored normal and flat
// shading draw flags, the alpha test's enable bit and comparison, the pixel
// fog mode and its range bit.
constexpr uint32_t kFinishDrawFlags = kDrawAddSpecular | kDrawAuthoredNormalInvalid | kDrawFlatShading;
constexpr uint32_t kAlphaTestBits = 0x10F00;
constexpr uint32_t kPixelFogBits = 0x103;

// A material source counts only as the vertex diffuse (1) or specular (2).
uint32_t material_source(uint32_t source) { return source == 1 || source == 2 ? source : 0; }

}  // namespace

FixedStageConstants fixed_stage_constants(const TextureStageWords (&stages)[8],
                                          const SamplingResidency (&residency)[8], uint32_t count) {
  FixedStageConstants constants{};
  for (uint32_t i = 0; i < count && i < 8; ++i) {
    const TextureStageWords& stage = stages[i];
    constants[i] = operation_constant(stage.color);
    constants[8 + i] = operation_constant(stage.alpha);
    constants[16 + i] = (stage.parameters[1] == kResultInTemporary ? 1u : 0u) | (stage.parameters[2] != 0 ? 2u : 0u) |
                        ((stage.parameters[3] & kTextureTransformProjected) != 0 ? 4u : 0u) |
                        (!(residency[i].control[1] < 0.5f) ? 8u : 0u);
  }
  return constants;
}

FixedVertexConstants fixed_vertex_constants(uint32_t push_flags, const FixedFunctionConstants& fixed,
                                            uint32_t count) {
  FixedVertexConstants constants{};
  constants[0] = push_flags & kVertexDrawFlags;
  constants[1] = fixed.lighting_flags[0] != 0 ? 1 : 0;
  constants[2] = fixed.lighting_flags[1] != 0 ? 1 : 0;
  constants[3] = fixed.lighting_flags[2] & kLightingOptions;
  constants[4] = std::min(fixed.lighting_flags[3], kMostLights);
  for (uint32_t i = 0; i < 4; ++i) constants[5 + i] = material_source(fixed.material_sources[i]);
  constants[9] = fixed.fog[1] & kVertexFogBits;
  for (uint32_t i = 0; i < count && i < 8; ++i) {
    constants[10 + i] = fixed.stages[i].parameters[0];
    constants[18 + i] = fixed.stages[i].parameters[3] & kTransformBits;
  }
  return constants;
}

FinishConstants finish_constants(const DrawPushState& push, const FixedFunctionConstants& fixed) {
  return {push.flags[0] & kFinishDrawFlags, push.flags[3] & kAlphaTestBits, fixed.fog[0] != 0 ? 1u : 0u,
          fixed.fog[2] & kPixelFogBits};
}

}  // namespace vorla::vk
