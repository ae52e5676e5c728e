/*
 * Holds the GLSL that decides what a fragment finally outputs, along with the uniform block that
 * part of it reads. The texts refer to each other by name, so a generator must append them in
 * order: the alpha test before fog, and the thin-surface record, then the uniform block, then the
 * thin-surface functions. Alpha test and fog are switched by specialisation constants whose
 * default of 0 turns them off.
 */
#include "runtime/shader/glsl/pixel_output_snippets.h"

#include "runtime/shader/glsl/glsl_text.h"

namespace vorla::shader {

// The alpha is quantised to 12 bits and then rounded to 8, as the fixed
// pipeline compares it against the 8-bit reference.
const std::string_view kAlphaTestGlsl = R"glsl(layout(constant_id=0) const uint alpha_comparison=0u;
layout(push_constant) uniform PixelOutput {uint alpha_reference; uint fog_color; float fog_start; float fog_end; float fog_density; float depth_min; float depth_max;} output_state;
void vorla_alpha_test(float value) {
if(alpha_comparison!=0u) {
uint comparison=alpha_comparison, reference=output_state.alpha_reference;
uint fixed_alpha=uint(clamp(value,0.0,1.0)*4096.0);
uint alpha=(fixed_alpha*255u+2047u)>>12;
bool pass=comparison==8u || (comparison==2u && alpha<reference) || (comparison==3u && alpha==reference) ||
    (comparison==4u && alpha<=reference) || (comparison==5u && alpha>reference) ||
    (comparison==6u && alpha!=reference) || (comparison==7u && alpha>=reference);
if(!pass)discard;
}
}
)glsl";

// The low byte of fog_mode picks the formula: 1 uses the incoming factor, 2 and 3 are exponential
// and squared exponential, and other nonzero values are linear. Bit 8 says the depth is used as
// given instead of being mapped into depth_min..depth_max. A factor of 1 means no fog: with start
// 10, end 50 and depth 20, it is 30 / 40 = 0.75, so a quarter of the fog colour is mixed in. The
// bgr swizzle is needed because fog_color keeps blue in its low byte.
const std::string_view kFogGlsl = R"glsl(layout(constant_id=1) const uint fog_mode=0u;
vec4 vorla_fog(vec4 value,vec2 factor_depth) {
if(fog_mode!=0u) {
float factor=factor_depth.x;
uint mode=fog_mode&255u;
if(mode>1u) {
float depth=(fog_mode&256u)!=0u?factor_depth.y:mix(output_state.depth_min,output_state.depth_max,factor_depth.y);
if(mode==2u)factor=exp(-output_state.fog_density*depth);
else if(mode==3u){float x=output_state.fog_density*depth;factor=exp(-x*x);}
else factor=(output_state.fog_end-depth)/(output_state.fog_end-output_state.fog_start);
}
value.rgb=mix(unpackUnorm4x8(output_state.fog_color).bgr,value.rgb,clamp(factor,0.0,1.0));
}
return value;
}
)glsl";

// Eight reads find the average depth of whatever lies in front of the receiver; if nothing does,
// the result is 1.0 at once. The gap to that average sets the filter radius in texels: a gap of
// 0.002 gives 0.5 + 2.048 = 2.548, and the cap of 6 is reached near 0.0054. Twelve more reads then
// give the lit share in steps of 1/12. Both loops read level 0 explicitly, so no implicit
// derivatives are needed and the call may sit inside a branch or switch.
const std::string_view kSoftShadowGlsl = R"glsl(
float vorla_soft_shadow(sampler2D depth_map, vec3 receiver) {
    vec2 texel = 1.0 / vec2(textureSize(depth_map, 0));
    const vec2 search[8] = vec2[8](
        vec2(0.0,0.0),vec2(-0.68,-0.34),vec2(0.52,-0.72),vec2(0.89,0.31),
        vec2(-0.24,0.91),vec2(-0.94,0.42),vec2(0.14,0.74),vec2(0.64,-0.11));
    float sum = 0.0;
    float blockers = 0.0;
    for(int i=0;i<8;++i) {
        float depth = textureLod(depth_map,receiver.xy+search[i]*texel*3.0,0.0).r;
        if(depth < receiver.z) {sum += depth;blockers += 1.0;}
    }
    if(blockers == 0.0)return 1.0;
    float blocker = sum / blockers;
    // A bounded heuristic: D3D9 exposes normalized depth here, not the
    // light-space range needed to recover a physical penumbra width.
    float radius = clamp(0.5+1024.0*max(receiver.z-blocker,0.0),0.5,6.0);
    const vec2 taps[12] = vec2[12](
        vec2(-0.88,-0.18),vec2(0.66,-0.67),vec2(0.21,0.95),vec2(-0.30,0.45),
        vec2(0.97,0.17),vec2(-0.68,0.72),vec2(0.37,-0.20),vec2(-0.10,-0.91),
        vec2(-0.45,-0.57),vec2(0.72,0.61),vec2(-0.99,0.21),vec2(0.05,0.12));
    float visibility = 0.0;
    for(int i=0;i<12;++i) {
        float depth = textureLod(depth_map,receiver.xy+taps[i]*texel*radius,0.0).r;
        visibility += receiver.z <= depth ? 1.0 : 0.0;
    }
    return visibility / 12.0;
}
)glsl";

// A floor of 1 or more returns 1.0 before any other work; the test reads a uniform, so
// neighbouring fragments branch alike and the derivatives after it stay defined. The face normal
// is turned toward the viewer, using the direction from depth 1 to depth 0 through the same pixel,
// so both sides of a thin surface are lit. A floor of 0.4 and a sun cosine of 0.5 give 0.7. A
// degenerate normal returns 1.0.
const std::string_view kThinSurfaceGlsl = R"glsl(
vec3 vorla_thin_position(vec4 clip) {
    vec4 p=vec4(dot(u.thin_surface.inverse_rows[0],clip),dot(u.thin_surface.inverse_rows[1],clip),dot(u.thin_surface.inverse_rows[2],clip),dot(u.thin_surface.inverse_rows[3],clip));
    return p.xyz/p.w;
}
float vorla_thin_prepare() {
    if(u.thin_surface.toward_sun_floor.w>=1.0)return 1.0;
    vec2 uv=(gl_FragCoord.xy-u.thin_surface.viewport.xy)/u.thin_surface.viewport.zw;
    vec2 xy=((2.0*uv-1.0)-u.thin_surface.clip_scale_bias.zw)/u.thin_surface.clip_scale_bias.xy;
    vec3 p=vorla_thin_position(vec4(xy,gl_FragCoord.z,1));
    vec3 n=cross(dFdx(p),dFdy(p));float length2=dot(n,n);
    vec3 toward_view=vorla_thin_position(vec4(xy,0,1))-vorla_thin_position(vec4(xy,1,1));
    if(any(isnan(n))||any(isinf(n))||!(length2>1e-20)||any(isnan(toward_view))||any(isinf(toward_view)))return 1.0;
    n*=inversesqrt(length2);
    if(dot(n,toward_view)<0.0)n=-n;
    float direct=max(dot(n,u.thin_surface.toward_sun_floor.xyz),0.0);
    return mix(u.thin_surface.toward_sun_floor.w,1.0,direct);
}
)glsl";

// Seven vec4s, 112 bytes under std140.
const std::string_view kThinSurfaceStructGlsl =
    "\nstruct ThinSurfaceLighting {vec4 inverse_rows[4];vec4 viewport;vec4 clip_scale_bias;vec4 toward_sun_floor;};\n";

// Every member is built from 16-byte vectors, so std140 adds no padding: c starts at 0, i at 4096,
// b at 4352, clip_scale_bias at 4416, residency at 4480 and thin_surface at 4992, for 5104 bytes
// in all. Reordering or resizing a member moves all that follow, and the buffer filled on the CPU
// must move with them.
std::string shader_uniforms_block_glsl(uint32_t set, uint32_t binding) {
  GlslText text;
  text << "struct SamplingResidency {vec4 geometry;vec4 control;};\nlayout(std140,set=" << set << ",binding=" << binding
       << ") uniform ShaderUniforms {vec4 c[256];ivec4 i[16];uvec4 b[4];vec4 clip_scale_bias;vec4 point_size;"
          "vec4 pixel_position;vec4 raster;SamplingResidency residency[16];ThinSurfaceLighting thin_surface;} u;\n";
  return text.release();
}

}  // namespace vorla::shader
