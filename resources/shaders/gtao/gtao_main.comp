#version 450
#extension GL_GOOGLE_include_directive : require
// The ambient-occlusion term of each AO pixel: horizon search along
// GTAO_SLICES screen-space directions with GTAO_STEPS samples per side, the
// cosine-weighted visible arc integrated against the pixel's normal, and
// the depth edges the denoiser follows. Noise rotates the slices and
// shifts the steps per pixel and frame. Horizon samples come only from
// the visible area.

#include "gtao_common.glsl"
#include "gtao_edges.glsl"

layout(set = 0, binding = 2) uniform texture2D floatInput;
layout(set = 0, binding = 3) uniform utexture2D normalsInput;
layout(set = 0, binding = 4, r32ui) uniform writeonly uimage2D uintOutput;
layout(set = 0, binding = 5, r32f) uniform writeonly image2D mip1;

const float kDepthMipLevels = 5.0;

float fast_acos(float x) {
  float result = -0.156583 * abs(x) + kHalfPi;
  result *= sqrt(1.0 - abs(x));
  return x >= 0.0 ? result : kPi - result;
}

uint hilbert_index(uint x, uint y) {
  const uint width = 64u;
  uint index = 0u;
  for (uint level = width / 2u; level > 0u; level /= 2u) {
    uint region_x = (x & level) > 0u ? 1u : 0u;
    uint region_y = (y & level) > 0u ? 1u : 0u;
    index += level * level * ((3u * region_x) ^ region_y);
    if (region_y == 0u) {
      if (region_x == 1u) {
        x = width - 1u - x;
        y = width - 1u - y;
      }
      uint swap = x;
      x = y;
      y = swap;
    }
  }
  return index;
}

// Per-pixel slice and step offsets: a Hilbert curve over 64x64 pixels
// walked along the R2 sequence, advanced by 288 per noise index.
vec2 spatio_temporal_noise(uvec2 p, uint temporal_index) {
  uint index = hilbert_index(p.x % 64u, p.y % 64u) + 288u * (temporal_index % 64u);
  return fract(0.5 + float(index) * vec2(0.75487766624669276005, 0.5698402909980532659114));
}

float depth_at(ivec2 p) { return texelFetch(sampler2D(floatInput, pointClamp), clamp_visible(p), 0).r; }

void main() {
  ivec2 pix = ivec2(gl_GlobalInvocationID.xy);
  ivec2 p = clamp_visible(pix);
  vec2 screen_pos = (vec2(p) + 0.5) * gtao.ViewportPixelSize;

  float center_z = depth_at(p);
  vec4 edges = calculate_edges(center_z, depth_at(p + ivec2(-1, 0)), depth_at(p + ivec2(1, 0)),
                               depth_at(p + ivec2(0, -1)), depth_at(p + ivec2(0, 1)));
  imageStore(mip1, pix, vec4(pack_edges(edges)));

  vec3 normal = unpack_normal(texelFetch(usampler2D(normalsInput, pointClamp), p, 0).r);
  vec2 noise = spatio_temporal_noise(uvec2(p), uint(gtao.NoiseIndex));

  // Nudged toward the camera against the depth buffer's own imprecision.
  float viewspace_z = center_z * 0.99999;
  vec3 center = view_position(screen_pos, viewspace_z);
  vec3 view_vec = normalize(-center);

  float effect_radius = gtao.EffectRadius * gtao.RadiusMultiplier;
  float falloff_range = gtao.EffectFalloffRange * effect_radius;
  float falloff_from = effect_radius * (1.0 - gtao.EffectFalloffRange);
  float falloff_mul = -1.0 / falloff_range;
  float falloff_add = falloff_from / falloff_range + 1.0;

  float visibility = 0.0;
  vec2 pixel_view_size = viewspace_z * gtao.NDCToViewMul_x_PixelSize;
  float screenspace_radius = effect_radius / pixel_view_size.x;
  // Fade out when the radius covers only a few pixels.
  visibility += clamp((10.0 - screenspace_radius) / 100.0, 0.0, 1.0) * 0.5;
  const float pixel_too_close = 1.3;
  float min_s = pixel_too_close / screenspace_radius;

  const float slice_count = float(GTAO_SLICES);
  const float steps_per_slice = float(GTAO_STEPS);
  for (float slice = 0.0; slice < slice_count; slice += 1.0) {
    float slice_k = (slice + noise.x) / slice_count;
    float phi = slice_k * kPi;
    float cos_phi = cos(phi);
    float sin_phi = sin(phi);
    vec2 omega = vec2(cos_phi, -sin_phi) * screenspace_radius;

    vec3 direction = vec3(cos_phi, sin_phi, 0.0);
    vec3 ortho_direction = direction - dot(direction, view_vec) * view_vec;
    vec3 axis = normalize(cross(ortho_direction, view_vec));
    vec3 projected_normal = normal - axis * dot(normal, axis);
    float sign_norm = sign(dot(ortho_direction, projected_normal));
    float projected_length = length(projected_normal);
    float cos_norm = clamp(dot(projected_normal, view_vec) / projected_length, 0.0, 1.0);
    float n = sign_norm * fast_acos(cos_norm);

    float low_horizon_cos0 = cos(n + kHalfPi);
    float low_horizon_cos1 = cos(n - kHalfPi);
    float horizon_cos0 = low_horizon_cos0;
    float horizon_cos1 = low_horizon_cos1;

    for (float step_index = 0.0; step_index < steps_per_slice; step_index += 1.0) {
      float step_base_noise = (slice + step_index * steps_per_slice) * 0.6180339887498948482;
      float step_noise = fract(noise.y + step_base_noise);
      float s = (step_index + step_noise) / steps_per_slice;
      s = pow(s, gtao.SampleDistributionPower);
      s += min_s;
      vec2 sample_offset = s * omega;
      float sample_offset_length = length(sample_offset);
      float mip_level = clamp(log2(sample_offset_length) - gtao.DepthMIPSamplingOffset, 0.0, kDepthMipLevels);
      // Snapped to texel centres so the direction matches the depth read.
      sample_offset = round(sample_offset);

      vec2 pixel0 = vec2(p) + 0.5 + sample_offset;
      vec2 pixel1 = vec2(p) + 0.5 - sample_offset;
      vec2 uv0 = pixel0 * gtao.ViewportPixelSize;
      vec2 uv1 = pixel1 * gtao.ViewportPixelSize;
      float z0 = textureLod(sampler2D(floatInput, pointClamp), uv0, mip_level).r;
      float z1 = textureLod(sampler2D(floatInput, pointClamp), uv1, mip_level).r;
      vec3 delta0 = view_position(uv0, z0) - center;
      vec3 delta1 = view_position(uv1, z1) - center;
      float dist0 = length(delta0);
      float dist1 = length(delta1);
      float weight0 = clamp(dist0 * falloff_mul + falloff_add, 0.0, 1.0);
      float weight1 = clamp(dist1 * falloff_mul + falloff_add, 0.0, 1.0);
      if (!inside_visible(ivec2(floor(pixel0)))) weight0 = 0.0;
      if (!inside_visible(ivec2(floor(pixel1)))) weight1 = 0.0;
      float shc0 = dot(delta0 / dist0, view_vec);
      float shc1 = dot(delta1 / dist1, view_vec);
      shc0 = weight0 > 0.0 ? mix(low_horizon_cos0, shc0, weight0) : low_horizon_cos0;
      shc1 = weight1 > 0.0 ? mix(low_horizon_cos1, shc1, weight1) : low_horizon_cos1;
      horizon_cos0 = max(horizon_cos0, shc0);
      horizon_cos1 = max(horizon_cos1, shc1);
    }

    // A small pull toward 1 against the darkening on steep slopes.
    projected_length = mix(projected_length, 1.0, 0.05);
    float h0 = -fast_acos(horizon_cos1);
    float h1 = fast_acos(horizon_cos0);
    h0 = n + clamp(h0 - n, -kHalfPi, kHalfPi);
    h1 = n + clamp(h1 - n, -kHalfPi, kHalfPi);
    float arc0 = (cos_norm + 2.0 * h0 * sin(n) - cos(2.0 * h0 - n)) / 4.0;
    float arc1 = (cos_norm + 2.0 * h1 * sin(n) - cos(2.0 * h1 - n)) / 4.0;
    visibility += projected_length * (arc0 + arc1);
  }
  visibility /= slice_count;
  visibility = pow(visibility, gtao.FinalValuePower);
  visibility = max(0.03, visibility);
  imageStore(uintOutput, pix, uvec4(store_term(visibility / kOcclusionTermScale)));
}
