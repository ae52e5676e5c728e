// What every ambient-occlusion kernel shares: the parameter block, the
// sampler, the smoothing push constants, depth linearisation, view-space
// positions and the packed normal. Kernels declare their own images.

#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

struct GtaoConstants {
  ivec2 ViewportSize;
  vec2 ViewportPixelSize;
  vec2 DepthUnpackConsts;
  vec2 CameraTanHalfFOV;
  vec2 NDCToViewMul;
  vec2 NDCToViewAdd;
  vec2 NDCToViewMul_x_PixelSize;
  float EffectRadius;
  float EffectFalloffRange;
  float RadiusMultiplier;
  float Padding0;
  float FinalValuePower;
  float DenoiseBlurBeta;
  float SampleDistributionPower;
  float ThinOccluderCompensation;
  float DepthMIPSamplingOffset;
  int NoiseIndex;
};

layout(std140, set = 0, binding = 0) uniform Params {
  GtaoConstants gtao;
  uvec2 sourceSize;
  uint sampleCount;
  uint suppliedNormals;
  uvec2 fullSize;
  uvec2 padding;
};

layout(set = 0, binding = 1) uniform sampler pointClamp;

layout(push_constant) uniform SmoothSettings {
  uint smoothStep;
  uint smoothAxis;
};

const float kPi = 3.1415926535897932384626433832795;
const float kHalfPi = 1.5707963267948966192313216916398;
const float kLargestFloat = 3.402823466e+38;
// The main pass stores visibility scaled down so that the denoiser's
// sharpening headroom survives the 8-bit store.
const float kOcclusionTermScale = 1.5;

// Device depth to view depth over the viewport's depth range.
float view_depth(float device_depth) {
  return gtao.DepthUnpackConsts.x / (gtao.DepthUnpackConsts.y - device_depth);
}

bool depth_usable(float z) { return !isnan(z) && !isinf(z) && z > 0.0; }

ivec2 clamp_visible(ivec2 p) { return clamp(p, ivec2(0), ivec2(sourceSize) - 1); }

bool inside_visible(ivec2 p) { return all(greaterThanEqual(p, ivec2(0))) && all(lessThan(p, ivec2(sourceSize))); }

// The view-space position seen at `uv` (0 to 1 over the padded viewport).
vec3 view_position(vec2 uv, float z) { return vec3((gtao.NDCToViewMul * uv + gtao.NDCToViewAdd) * z, z); }

vec3 view_position_at(ivec2 p, float z) { return view_position((vec2(p) + 0.5) * gtao.ViewportPixelSize, z); }

uint pack_normal(vec3 n) {
  uvec3 v = uvec3(clamp(0.5 * n + 0.5, 0.0, 1.0) * vec3(2047.0, 2047.0, 1023.0) + 0.5);
  return v.x | (v.y << 11) | (v.z << 22);
}

vec3 unpack_normal(uint packed) {
  vec3 v = vec3(float(packed & 2047u) / 2047.0, float((packed >> 11) & 2047u) / 2047.0, float(packed >> 22) / 1023.0);
  vec3 n = 2.0 * v - 1.0;
  float length_squared = dot(n, n);
  return length_squared > 0.0 ? n * inversesqrt(length_squared) : vec3(0.0);
}

uint store_term(float value) { return uint(clamp(value, 0.0, 1.0) * 255.0 + 0.5); }
