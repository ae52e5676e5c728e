#include "runtime/shader/glsl/fragment_snippets.h"

#include <array>

#include "runtime/shader/glsl/glsl_text.h"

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

constexpr std::string_view kLinkedAuthoredFunction = R"glsl(vec4 vorla_prepare_linked_authored(vec4 geometry){
return vorla_encode_authored(vorla_relative_normal.xyz,geometry.a>0.0&&vorla_relative_normal.w>0.5);
}
)glsl";

constexpr std::string_view kSunDefinitions =
    "#define VORLA_SUN_SET 1\n#define VORLA_SUN_CONSTANT_BINDING 0\n#define VORLA_SUN_MAP_BINDING 1\n";

// Vogel disks: entry i of n is sqrt((i + 0.5) / n) * (cos(2.39996323 i), sin(2.39996323 i)), in
// single precision, written with nine significant digits.
constexpr std::array<std::string_view, 16> kBlockerDisk = {
    "vec2(0.176776692,0)",
    "vec2(-0.225772172,0.206825852)",
    "vec2(0.0345579796,-0.393771201)",
    "vec2(0.284571409,0.371172637)",
    "vec2(-0.522223175,-0.0923737362)",
    "vec2(0.494695336,-0.314684808)",
    "vec2(-0.165465295,0.615525186)",
    "vec2(-0.31556201,-0.607594132)",
    "vec2(0.684642315,0.250029713)",
    "vec2(-0.712255895,0.294009358)",
    "vec2(0.343354195,-0.733728707)",
    "vec2(0.253730476,0.808931947)",
    "vec2(-0.764746785,-0.443184346)",
    "vec2(0.897133648,-0.197234079)",
    "vec2(-0.547505558,0.778773189)",
    "vec2(-0.126488298,-0.976089478)",
};
constexpr std::array<std::string_view, 32> kFilterDisk = {
    "vec2(0.125,0)",
    "vec2(-0.159645036,0.146247953)",
    "vec2(0.0244361833,-0.27843827)",
    "vec2(0.201222375,0.262458682)",
    "vec2(-0.369267583,-0.0653181002)",
    "vec2(0.349802434,-0.222515762)",
    "vec2(-0.117001638,0.435242027)",
    "vec2(-0.223136023,-0.429633945)",
    "vec2(0.484115213,0.176797718)",
    "vec2(-0.503641009,0.207896024)",
    "vec2(0.242788091,-0.518824577)",
    "vec2(0.179414541,0.572001278)",
    "vec2(-0.540757656,-0.313378632)",
    "vec2(0.634369254,-0.139465541)",
    "vec2(-0.387144893,0.550675809)",
    "vec2(-0.0894407406,-0.690199494)",
    "vec2(0.549072444,0.462757468)",
    "vec2(-0.738878429,0.030555889)",
    "vec2(0.538954556,-0.536332965)",
    "vec2(-0.0360574201,0.779791534)",
    "vec2(-0.512818038,-0.614526391)",
    "vec2(0.812359631,0.109301284)",
    "vec2(-0.688310385,0.478908986)",
    "vec2(0.188085735,-0.836061478)",
    "vec2(0.435036361,0.759189308)",
    "vec2(-0.850449443,-0.271312922)",
    "vec2(0.826101005,-0.38168335)",
    "vec2(-0.357885122,0.855156839)",
    "vec2(-0.319410384,-0.888032675)",
    "vec2(0.84991008,0.446685344)",
    "vec2(-0.944033861,0.248847485)",
    "vec2(0.536593318,-0.834531426)",
};

template <size_t N>
void write_disk(GlslText& text, const char* name, const std::array<std::string_view, N>& entries) {
  text << "const vec2 " << name << "[" << uint32_t{N} << "]=vec2[" << uint32_t{N} << "](";
  for (size_t i = 0; i < N; ++i) text << (i == 0 ? "" : ",") << entries[i];
  text << ");\n";
}

constexpr std::string_view kSunBody = R"glsl(#ifdef VORLA_SUN_SEPARATE
layout(set=VORLA_SUN_SET,binding=VORLA_SUN_MAP_BINDING) uniform sampler2D sun_depth[4];
#else
layout(set=VORLA_SUN_SET,binding=VORLA_SUN_MAP_BINDING) uniform sampler2D sun_depth;
#endif
struct Cascade {mat4 light_relative;mat4 inverse_light;vec4 parameters;vec4 softness;vec4 transition;vec4 tile;};
layout(std140,set=VORLA_SUN_SET,binding=VORLA_SUN_CONSTANT_BINDING) uniform Sun {mat4 inverse_camera_relative;Cascade cascades[4];vec4 parameters;vec4 camera_distance;vec4 water;vec4 water_eye;vec4 receiver_inverse_rows[4];vec4 receiver_viewport;vec4 receiver_clip_scale_bias;vec4 receiver_depth_range;uvec4 receiver_control;uvec4 receiver_mode;vec4 viewmodel_inverse_rows[4];vec4 viewmodel_viewport;vec4 viewmodel_clip_scale_bias;vec4 viewmodel_depth_range;uvec4 viewmodel_control;vec4 viewmodel_clip_rows[4];vec4 viewmodel_contact;vec4 contact_to_sun;mat4 model_light_relative;vec4 model_shadow;} sun;
bool finite3(vec3 p){return !any(isnan(p))&&!any(isinf(p));}
ivec2 map_size(int c){return ivec2(sun.cascades[c].tile.zw);}
// Every tap is clamped to the cascade's own tile first, so neighbouring
// tiles of the atlas never leak in.
float map_depth(int c,ivec2 pixel){
ivec2 tap=clamp(pixel,ivec2(0),max(map_size(c)-1,ivec2(0)));
#ifdef VORLA_SUN_SEPARATE
if(c==0)return texelFetch(sun_depth[0],tap,0).r;
if(c==1)return texelFetch(sun_depth[1],tap,0).r;
if(c==2)return texelFetch(sun_depth[2],tap,0).r;
return texelFetch(sun_depth[3],tap,0).r;
#else
return texelFetch(sun_depth,tap+ivec2(sun.cascades[c].tile.xy),0).r;
#endif
}
// Coverage is interpolated between the four bilinear taps, never depth.
float compare_coverage(int c,vec2 sample_texel,vec2 receiver_texel,float receiver_z,vec2 gradient,float bias,ivec2 size){
vec2 centre=sample_texel-0.5;
vec2 weight=fract(centre);
float coverage[4];
for(int k=0;k<4;++k){
vec2 tap=clamp(floor(centre)+vec2(float(k&1),float(k>>1)),vec2(0.0),vec2(size-1));
float expected=receiver_z+dot(gradient,tap+0.5-receiver_texel);
coverage[k]=expected<=map_depth(c,ivec2(tap))+bias?1.0:0.0;
}
return mix(mix(coverage[0],coverage[1],weight.x),mix(coverage[2],coverage[3],weight.x),weight.y);
}
void sun_blocker_tap(int c,ivec2 tap,vec2 texel,float receiver_z,vec2 gradient,inout float sum,inout float count){
float expected=receiver_z+dot(gradient,vec2(tap)+0.5-texel);
float depth=map_depth(c,tap);
if(depth+sun.cascades[c].parameters.x<expected){sum+=expected-depth;count+=1.0;}
}
bool visibility_for(int c,vec3 world,vec4 plane,out float visibility){
visibility=1.0;
vec4 projected=sun.cascades[c].light_relative*vec4(world,1.0);
vec3 p=projected.xyz/projected.w;
if(!finite3(p)||abs(p.x)>1.0||abs(p.y)>1.0||p.z<0.0||p.z>1.0)return false;
ivec2 size=map_size(c);
vec2 texel=vec2(p.x*0.5+0.5,0.5-p.y*0.5)*vec2(size);
vec3 light_plane=(transpose(sun.cascades[c].inverse_light)*vec4(plane.xyz,0.0)).xyz;
if(!(abs(light_plane.z)>1e-8*length(light_plane)))return false;
// The receiver plane's depth slope per texel.
vec2 gradient=vec2(-2.0*light_plane.x/float(size.x),2.0*light_plane.y/float(size.y))/light_plane.z;
vec4 softness=sun.cascades[c].softness;
vec2 search_radius=clamp(p.z/softness.x*softness.w*softness.yz,vec2(1.0),vec2(24.0));
float sum=0.0;
float count=0.0;
ivec2 last=max(size-1,ivec2(0));
for(int i=0;i<16;++i)sun_blocker_tap(c,clamp(ivec2(texel+sun_blocker_disk[i]*search_radius),ivec2(0),last),texel,p.z,gradient,sum,count);
sun_blocker_tap(c,clamp(ivec2(texel),ivec2(0),last),texel,p.z,gradient,sum,count);
float separation=count>0.0?sum/count/softness.x:0.0;
// Never below 1.5 texels, even when the sparse search missed a blocker.
vec2 radius=clamp(separation*softness.w*softness.yz,vec2(1.5),vec2(24.0));
float total=0.0;
for(int i=0;i<32;++i)total+=compare_coverage(c,texel+sun_filter_disk[i]*radius,texel,p.z,gradient,sun.cascades[c].parameters.x,size);
visibility=total/32.0;
return true;
}
bool select_sun_cascades(vec3 world,uint domain,out int first,out int second,out float blend){
first=0;
second=0;
blend=0.0;
int count=min(int(sun.parameters.w),4);
if(count<=1)return true;
float distance=dot(sun.camera_distance,vec4(world,1.0));
if(isnan(distance)||isinf(distance))return false;
bool close_view_model=domain==3u&&distance>0.0&&distance<sun.cascades[0].parameters.y;
if(distance<sun.cascades[0].parameters.y&&!close_view_model)return false;
if(distance>sun.cascades[count-1].parameters.z)return false;
if(close_view_model)return true;
for(int c=0;c<count;++c){
vec4 transition=sun.cascades[c].transition;
if(c+1<count&&transition.y>transition.x&&distance>=transition.x&&distance<=transition.y){
first=c;
second=c+1;
blend=smoothstep(transition.x,transition.y,distance);
return true;
}
if(distance<=sun.cascades[c].parameters.z){
first=c;
second=c;
return true;
}
}
return false;
}
bool sampled_sun_visibility(vec3 camera_world,vec3 world,vec4 plane,uint domain,out float visibility){
visibility=1.0;
int first;
int second;
float blend;
if(!select_sun_cascades(camera_world,domain,first,second,blend))return false;
float near_visibility;
if(!visibility_for(first,world,plane,near_visibility))return false;
if(second!=first){
float far_visibility;
if(!visibility_for(second,world,plane,far_visibility))return false;
near_visibility=mix(near_visibility,far_visibility,blend);
}
visibility=near_visibility;
return true;
}
vec3 vorla_sun_position(){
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
if(!sampled_sun_visibility(fragment.position,fragment.position,fragment.plane,1u,visibility))return 1.0;
return 1.0-sun.parameters.x*(1.0-visibility);
}
)glsl";

constexpr std::string_view kLegacyAuthoredDeclarations = R"glsl(layout(location=12) in vec3 receiver_object_normal;
layout(location=2) out vec4 vorla_receiver_authored;
layout(std140,set=1,binding=25) uniform ReceiverNormal {vec4 object_to_relative_normal_rows[3];uvec4 control;} receiver_normal;
)glsl";

constexpr std::string_view kLegacyAuthoredFunction = R"glsl(vec4 vorla_prepare_authored(vec4 geometry){
vec3 n=vec3(dot(receiver_normal.object_to_relative_normal_rows[0].xyz,receiver_object_normal),dot(receiver_normal.object_to_relative_normal_rows[1].xyz,receiver_object_normal),dot(receiver_normal.object_to_relative_normal_rows[2].xyz,receiver_object_normal));
return vorla_encode_authored(n,geometry.a>0.0&&receiver_normal.control==uvec4(1u,1u,0u,0u));
}
)glsl";

}  // namespace

const std::string_view kDepthWinnerDeclarationsGlsl =
    "layout(location=1) out float vorla_depth_winner;\nlayout(constant_id=2) const uint vorla_depth_domain=0u;\n";
const std::string_view kReceiverPrepareLine = "vec4 receiver_result=vorla_prepare_receiver();\n";
const std::string_view kLinkedAuthoredWriteLine =
    "vorla_receiver_authored=vorla_prepare_linked_authored(receiver_result);\n";
const std::string_view kLegacyAuthoredWriteLine =
    "    vorla_receiver_authored=vorla_prepare_authored(receiver_result);\n";
const std::string_view kDepthWinnerAssignment =
    "vorla_depth_winner=vorla_depth_domain==1u?1.0:(vorla_depth_domain==3u?128.0/255.0:0.0);\n";
const std::string_view kSunPrepareLine = "VorlaSunFragment vorla_sun_fragment=vorla_sun_prepare();\n";
const std::string_view kSunApplyLine = "output_color.rgb*=vorla_sun_apply(vorla_sun_fragment);\n";

std::string legacy_authored_normal_glsl() {
  GlslText text;
  text << kLegacyAuthoredDeclarations << kAuthoredEncode << kLegacyAuthoredFunction;
  return text.release();
}

std::string sun_block_glsl(bool separate_maps) {
  GlslText text;
  if (separate_maps) text << "#define VORLA_SUN_SEPARATE\n";
  text << kSunDefinitions;
  write_disk(text, "sun_blocker_disk", kBlockerDisk);
  write_disk(text, "sun_filter_disk", kFilterDisk);
  text << kSunBody;
  return text.release();
}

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
  if (location == -1) {
    text << "vec4 vorla_prepare_linked_authored(vec4 geometry){return vec4(0.0);}\n";
  } else {
    text << "layout(location=" << glsl_int_literal(location) << ") in vec4 vorla_relative_normal;\n"
         << kAuthoredEncode << kLinkedAuthoredFunction;
  }
  return text.release();
}

}  // namespace vorla::shader
