#pragma once
// The pixel-output snippets of generated fragment shaders: the alpha test and
// fog with their push block and specialisation constants, the soft-shadow
// filter of depth samplers, the thin-surface lighting response, and the
// 256-register constant block of model 2/3 programs. Every fragment generator
// appends the same texts, so the pipeline layout and specialisation data the
// renderer supplies match every program.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorla::shader {

// "vorla_alpha_test(float)" behind specialisation constant 0 and the
// PixelOutput push block.
extern const std::string_view kAlphaTestGlsl;
// "vorla_fog(vec4, vec2)" behind specialisation constant 1; needs the alpha
// test snippet before it (the push block).
extern const std::string_view kFogGlsl;
// "vorla_soft_shadow(sampler2D, vec3)": a blocker search, then a
// percentage-closer filter.
extern const std::string_view kSoftShadowGlsl;
// "vorla_thin_position(vec4)" and "vorla_thin_prepare()"; read u.thin_surface.
extern const std::string_view kThinSurfaceGlsl;
// The ThinSurfaceLighting record both constant blocks embed.
extern const std::string_view kThinSurfaceStructGlsl;

// The ShaderUniforms block (instance u) at (set, binding), with its
// SamplingResidency record; ThinSurfaceLighting must be declared before it.
std::string shader_uniforms_block_glsl(uint32_t set, uint32_t binding);

}  // namespace vorla::shader
