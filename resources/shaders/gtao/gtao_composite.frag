#version 450
// Composes the AO term into the scene (view 0: the blend multiplies the
// attachment by the output) or shows a debug picture: 1 the AO term, 2 the
// view depth, 3 the normals, 4 where normals were authored. Pixels still at
// the clear depth are left as they are.

layout(set = 0, binding = 0) uniform usampler2D visibility;
layout(set = 0, binding = 1) uniform sampler2D linear_depth;
layout(set = 0, binding = 2) uniform usampler2D normals;
layout(set = 0, binding = 3) uniform usampler2D normal_validity;

layout(push_constant) uniform Settings {
  float strength;
  float clear_depth;
  uint view;
  uint reserved;
};

layout(location = 0) out vec4 color;

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  float z = texelFetch(linear_depth, p, 0).r;
  bool valid = z > 0.0 && !isinf(z) && !isnan(z) &&
               abs(z - clear_depth) > max(0.0001, 0.0001 * abs(clear_depth));
  float ao = valid ? float(texelFetch(visibility, p, 0).r) / 255.0 : 1.0;
  vec3 rgb;
  if (view == 0u) {
    rgb = vec3(mix(1.0, ao, strength));
  } else if (view == 1u) {
    rgb = vec3(ao);
  } else if (view == 2u) {
    rgb = vec3(valid ? clamp(log2(1.0 + z) / log2(1.0 + clear_depth), 0.0, 1.0) : 1.0);
  } else if (view == 3u) {
    uint packed = texelFetch(normals, p, 0).r;
    rgb = valid ? vec3(float(packed & 2047u) / 2047.0, float((packed >> 11) & 2047u) / 2047.0,
                       float(packed >> 22) / 1023.0)
                : vec3(0.0);
  } else {
    rgb = !valid ? vec3(0.0) : (texelFetch(normal_validity, p, 0).r != 0u ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 1.0));
  }
  color = vec4(rgb, 1.0);
}
