/*
 * Supplies the GLSL for a fragment shader's auxiliary outputs and its forward Sun term. The
 * functions return blocks for global scope, and the string constants are mostly statements for
 * main that call into those blocks by name. The statements also depend on each other: the receiver
 * line declares receiver_result, which both authored-normal lines pass on, and the Sun apply line
 * reads the variable its prepare line declares. A normal that could not be computed is written as
 * a zero vector, so an alpha of 0 means "no normal" to whatever reads it.
 */
#include "runtime/shader/glsl/fragment_snippets.h"

#include "runtime/shader/glsl/glsl_text.h"

#include "sun_visibility.text.inc"

namespace vorla::shader {
namespace {

// Both prepare functions take derivatives, so main calls them before any
// discard or divergent code.
constexpr std::string_view kReceiverSurfaceBody = R"glsl(layout(location=1) out vec4 vorla_receiver_geometry;
layout(std140,set=VORLA_RECEIVER_SET,binding=24) uniform ReceiverSurface {vec4 inverse_clip_to_relative_rows[4];vec4 viewport;vec4 clip_scale_bias;vec4 depth_range;uvec4 control;} receiver_surface;
bool vorla_receiver_finite(vec4 value){return !any(isnan(value))&&!any(isinf(value));}
vec4 vorla_prepare_receiver(){
vec4 viewport=receiver_surface.viewport;
vec4 scale_bias=receiver_surface.clip_scale_bias;
vec4 range=receiver_surface.depth_range;
vec2 t=(gl_FragCoord.xy-viewport.xy)/viewport.zw;
vec4 clip=vec4(((2.0*t-1.0)-scale_bias.zw)/scale_bias.xy,(gl_FragCoord.z-range.x)/(range.y-range.x),1.0);
vec4 q=vec4(dot(receiver_surface.inverse_clip_to_relative_rows[0],clip),dot(receiver_surface.inverse_clip_to_relative_rows[1],clip),dot(receiver_surface.inverse_clip_to_relative_rows[2],clip),dot(receiver_surface.inverse_clip_to_relative_rows[3],clip));
bool homogeneous=abs(q.w)>range.z&&range.z>0.0;
vec3 position=homogeneous?q.xyz/q.w:vec3(0.0);
vec3 ng=cross(dFdx(position),dFdy(position));
float length2=dot(ng,ng);
bool valid=receiver_surface.control==uvec4(2u,1u,0u,0u)&&homogeneous&&
    vorla_receiver_finite(viewport)&&vorla_receiver_finite(scale_bias)&&vorla_receiver_finite(range)&&
    all(greaterThanEqual(viewport.xy,vec2(0.0)))&&all(greaterThan(viewport.zw,vec2(0.0)))&&
    scale_bias.x!=0.0&&scale_bias.y!=0.0&&range.x>=0.0&&range.y<=1.0&&range.y>range.x&&range.w>0.0&&
    vorla_receiver_finite(q)&&vorla_receiver_finite(vec4(ng,0.0))&&length2>range.w&&!isinf(length2);
return valid?vec4(ng*inversesqrt(length2),1.0):vec4(0.0);
}
)glsl";

// The encoding both authored-normal forms share: unit normal in 0..1, alpha 1.
constexpr std::string_view kAuthoredEncode = R"glsl(vec4 vorla_encode_authored(vec3 n,bool valid){
float length2=dot(n,n);
valid=valid&&!any(isnan(n))&&!any(isinf(n))&&length2>1e-20&&!isinf(length2);
return valid?vec4(n*inversesqrt(length2)*0.5+0.5,1.0):vec4(0.0);
}
)glsl";

// Needs both a valid geometric normal and a w above 0.5 in the interpolated input. The shared
// encoder maps a normal of (0,0,1) to (0.5,0.5,1.0) with alpha 1.
constexpr std::string_view kLinkedAuthoredFunction = R"glsl(vec4 vorla_prepare_linked_authored(vec4 geometry){
return vorla_encode_authored(vorla_relative_normal.xyz,geometry.a>0.0&&vorla_relative_normal.w>0.5);
}
)glsl";

// Preprocessor definitions reach only the text after them, so sun_block_glsl writes these ahead of
// the visibility core.
constexpr std::string_view kSunDefinitions =
    "#define VORLA_SUN_SET 1\n#define VORLA_SUN_CONSTANT_BINDING 0\n#define VORLA_SUN_MAP_BINDING 1\n";

// What forward Sun adds to the shared visibility core: the receiver
// position and plane of the fragment itself, and the colour factor.
constexpr std::string_view kSunForwardBody = R"glsl(vec3 vorla_sun_position(){
vec2 t=(gl_FragCoord.xy-sun.receiver_viewport.xy)/sun.receiver_viewport.zw;
vec4 range=sun.receiver_depth_range;
vec4 c=vec4(((2.0*t-1.0)-sun.receiver_clip_scale_bias.zw)/sun.receiver_clip_scale_bias.xy,(gl_FragCoord.z-range.x)/(range.y-range.x),1.0);
vec4 q=vec4(dot(sun.receiver_inverse_rows[0],c),dot(sun.receiver_inverse_rows[1],c),dot(sun.receiver_inverse_rows[2],c),dot(sun.receiver_inverse_rows[3],c));
if(!(abs(q.w)>range.z)||!finite3(q.xyz)||isnan(q.w)||isinf(q.w))return vec3(uintBitsToFloat(0x7fc00000u));
return q.xyz/q.w;
}
struct VorlaSunFragment {vec3 position;vec4 plane;bool valid;};
VorlaSunFragment vorla_sun_prepare(){
VorlaSunFragment fragment;
vec3 p=vorla_sun_position();
vec3 n=cross(dFdx(p),dFdy(p));
fragment.valid=finite3(p)&&finite3(n)&&dot(n,n)>sun.receiver_depth_range.w;
n=fragment.valid?normalize(n):vec3(0.0);
fragment.position=p;
fragment.plane=vec4(n,-dot(n,p));
return fragment;
}
// Runs after discard and the alpha test, so the search and the filter cost
// only surviving fragments.
float vorla_sun_apply(VorlaSunFragment fragment){
if(!fragment.valid)return 1.0;
float visibility;
if(sampled_sun_visibility(fragment.position,fragment.position,fragment.plane,1u,visibility)!=0u)return 1.0;
return 1.0-sun.parameters.x*(1.0-visibility);
}
)glsl";

// Under std140 the three rows fill bytes 0 to 47 and control starts at 48; the buffer the renderer
// binds must match.
constexpr std::string_view kLegacyAuthoredDeclarations = R"glsl(layout(location=12) in vec3 receiver_object_normal;
layout(location=2) out vec4 vorla_receiver_authored;
layout(std140,set=1,binding=25) uniform ReceiverNormal {vec4 object_to_relative_normal_rows[3];uvec4 control;} receiver_normal;
)glsl";

// Rotates the object normal by the xyz part of each row. The control vector must equal (1,1,0,0)
// exactly, or the output stays zero.
constexpr std::string_view kLegacyAuthoredFunction = R"glsl(vec4 vorla_prepare_authored(vec4 geometry){
vec3 n=vec3(dot(receiver_normal.object_to_relative_normal_rows[0].xyz,receiver_object_normal),dot(receiver_normal.object_to_relative_normal_rows[1].xyz,receiver_object_normal),dot(receiver_normal.object_to_relative_normal_rows[2].xyz,receiver_object_normal));
return vorla_encode_authored(n,geometry.a>0.0&&receiver_normal.control==uvec4(1u,1u,0u,0u));
}
)glsl";

}  // namespace

// Location 1 is also where the receiver geometry output lives, so one program can declare only one
// of the two.
const std::string_view kDepthWinnerDeclarationsGlsl =
    "layout(location=1) out float vorla_depth_winner;\nlayout(constant_id=2) const uint vorla_depth_domain=0u;\n";
// The called function takes the fragment back through viewport and clip space to a position, then
// crosses the position's screen derivatives to get the face normal. With a viewport 800 wide
// starting at 0, x = 400 gives t = 0.5 and 2t - 1 = 0 before the clip bias and scale are undone.
// The variable name is fixed, since later lines of main refer to it.
const std::string_view kReceiverPrepareLine = "vec4 receiver_result=vorla_prepare_receiver();\n";
const std::string_view kLinkedAuthoredWriteLine =
    "vorla_receiver_authored=vorla_prepare_linked_authored(receiver_result);\n";
const std::string_view kLegacyAuthoredWriteLine =
    "    vorla_receiver_authored=vorla_prepare_authored(receiver_result);\n";
// Domain 3 writes 128/255, which an 8-bit normalized target stores as exactly 128; domain 1 gives
// full scale and the others 0.
const std::string_view kDepthWinnerAssignment =
    "vorla_depth_winner=vorla_depth_domain==1u?1.0:(vorla_depth_domain==3u?128.0/255.0:0.0);\n";
// Keeps the position together with its plane (n, -dot(n,p)), so a point x on the surface satisfies
// dot(n,x) + w = 0. A position that cannot be rebuilt becomes NaN and leaves the fragment marked
// invalid.
const std::string_view kSunPrepareLine = "VorlaSunFragment vorla_sun_fragment=vorla_sun_prepare();\n";
// Multiplies the colour already in output_color and leaves alpha alone. With a strength of 0.6 and
// a visibility of 0.25 the factor is 1 - 0.6 * 0.75 = 0.55. An invalid fragment or a failed
// visibility lookup gives 1.0, so the colour is unchanged.
const std::string_view kSunApplyLine = "output_color.rgb*=vorla_sun_apply(vorla_sun_fragment);\n";

// Defines the same output and the same encoder as linked_authored_normal_glsl, so a shader may
// contain only one of the two blocks.
std::string legacy_authored_normal_glsl() {
  GlslText text;
  text << kLegacyAuthoredDeclarations << kAuthoredEncode << kLegacyAuthoredFunction;
  return text.release();
}

std::string sun_block_glsl(bool separate_maps) {
  GlslText text;
  if (separate_maps) text << "#define VORLA_SUN_SEPARATE\n";
  text << kSunDefinitions;
  text << std::string_view(k_sun_visibility) << kSunForwardBody;
  return text.release();
}

// The generated function returns a normal only if the block's control vector is (2,1,0,0), the
// viewport and depth range are usable, and the cross product is finite and longer than the
// threshold in range.w. One failed condition makes the whole result zero, which the
// authored-normal functions then take as invalid too.
std::string receiver_surface_glsl(uint32_t set_selector) {
  GlslText text;
  text << "#ifndef VORLA_RECEIVER_SET\n"
       << (set_selector == 1 ? "#define VORLA_RECEIVER_SET 1\n" : "#define VORLA_RECEIVER_SET 0\n") << "#endif\n"
       << kReceiverSurfaceBody;
  return text.release();
}

std::string linked_authored_normal_glsl(int32_t location) {
  GlslText text;
  text << "layout(location=2) out vec4 vorla_receiver_authored;\n";
  // The function exists even without an input, so the write line in main compiles unchanged and
  // fills the output with zero. A location other than -1 goes into the layout qualifier as it
  // stands and must be a valid input location.
  if (location == -1) {
    text << "vec4 vorla_prepare_linked_authored(vec4 geometry){return vec4(0.0);}\n";
  } else {
    text << "layout(location=" << glsl_int_literal(location) << ") in vec4 vorla_relative_normal;\n"
         << kAuthoredEncode << kLinkedAuthoredFunction;
  }
  return text.release();
}

}  // namespace vorla::shader
