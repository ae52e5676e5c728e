#version 450
// Writes each pixel's depth and authored normal from images of computed
// values, so that tests get attachments of known scenes at any sample count.

layout(set = 0, binding = 0) uniform sampler2D depth_values;
layout(set = 0, binding = 1) uniform sampler2D normal_values;

layout(location = 0) out vec4 normal;

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  gl_FragDepth = texelFetch(depth_values, p, 0).r;
  normal = texelFetch(normal_values, p, 0);
}
