// The Sun visibility core: the Sun block, the cascade maps, cascade
// selection, the blocker search, the soft filter and the slope-corrected
// comparisons. The forward Sun variants get this text at run time and the
// Sun composite includes it at build time, so both shade with the same code.
//
// The includer defines VORLA_SUN_SET, VORLA_SUN_CONSTANT_BINDING and
// VORLA_SUN_MAP_BINDING, and VORLA_SUN_SEPARATE when each cascade has a map
// of its own instead of a tile in one atlas.
//
// Vogel disks: entry i of n is sqrt((i + 0.5) / n) * (cos(2.39996323 i),
// sin(2.39996323 i)), in single precision with nine significant digits, so
// no pixel pays for trigonometry.
const vec2 sun_blocker_disk[16]=vec2[16](
vec2(0.176776692,0),
vec2(-0.225772172,0.206825852),
vec2(0.0345579796,-0.393771201),
vec2(0.284571409,0.371172637),
vec2(-0.522223175,-0.0923737362),
vec2(0.494695336,-0.314684808),
vec2(-0.165465295,0.615525186),
vec2(-0.31556201,-0.607594132),
vec2(0.684642315,0.250029713),
vec2(-0.712255895,0.294009358),
vec2(0.343354195,-0.733728707),
vec2(0.253730476,0.808931947),
vec2(-0.764746785,-0.443184346),
vec2(0.897133648,-0.197234079),
vec2(-0.547505558,0.778773189),
vec2(-0.126488298,-0.976089478));
const vec2 sun_filter_disk[32]=vec2[32](
vec2(0.125,0),
vec2(-0.159645036,0.146247953),
vec2(0.0244361833,-0.27843827),
vec2(0.201222375,0.262458682),
vec2(-0.369267583,-0.0653181002),
vec2(0.349802434,-0.222515762),
vec2(-0.117001638,0.435242027),
vec2(-0.223136023,-0.429633945),
vec2(0.484115213,0.176797718),
vec2(-0.503641009,0.207896024),
vec2(0.242788091,-0.518824577),
vec2(0.179414541,0.572001278),
vec2(-0.540757656,-0.313378632),
vec2(0.634369254,-0.139465541),
vec2(-0.387144893,0.550675809),
vec2(-0.0894407406,-0.690199494),
vec2(0.549072444,0.462757468),
vec2(-0.738878429,0.030555889),
vec2(0.538954556,-0.536332965),
vec2(-0.0360574201,0.779791534),
vec2(-0.512818038,-0.614526391),
vec2(0.812359631,0.109301284),
vec2(-0.688310385,0.478908986),
vec2(0.188085735,-0.836061478),
vec2(0.435036361,0.759189308),
vec2(-0.850449443,-0.271312922),
vec2(0.826101005,-0.38168335),
vec2(-0.357885122,0.855156839),
vec2(-0.319410384,-0.888032675),
vec2(0.84991008,0.446685344),
vec2(-0.944033861,0.248847485),
vec2(0.536593318,-0.834531426));
#ifdef VORLA_SUN_SEPARATE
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
// 0 when the cascade shades the position, else the reason it cannot:
// 6 outside the map, 7 a plane grazing the light.
uint visibility_for(int c,vec3 world,vec4 plane,out float visibility){
visibility=1.0;
vec4 projected=sun.cascades[c].light_relative*vec4(world,1.0);
vec3 p=projected.xyz/projected.w;
if(!finite3(p)||abs(p.x)>1.0||abs(p.y)>1.0||p.z<0.0||p.z>1.0)return 6u;
ivec2 size=map_size(c);
vec2 texel=vec2(p.x*0.5+0.5,0.5-p.y*0.5)*vec2(size);
vec3 light_plane=(transpose(sun.cascades[c].inverse_light)*vec4(plane.xyz,0.0)).xyz;
if(!(abs(light_plane.z)>1e-8*length(light_plane)))return 7u;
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
return 0u;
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
// Cascades are chosen by `camera_world` and looked up at `world` (the two
// differ by a receiver correction). 0, or the refusal reason: 8 no
// cascade, else that of visibility_for.
uint sampled_sun_visibility(vec3 camera_world,vec3 world,vec4 plane,uint domain,out float visibility){
visibility=1.0;
int first;
int second;
float blend;
if(!select_sun_cascades(camera_world,domain,first,second,blend))return 8u;
float near_visibility;
uint reason=visibility_for(first,world,plane,near_visibility);
if(reason!=0u)return reason;
if(second!=first){
float far_visibility;
reason=visibility_for(second,world,plane,far_visibility);
if(reason!=0u)return reason;
near_visibility=mix(near_visibility,far_visibility,blend);
}
visibility=near_visibility;
return 0u;
}
