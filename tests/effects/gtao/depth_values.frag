#version 450
// Writes each pixel's depth from a float image of computed scene depths, so
// that tests get depth attachments of known scenes at any sample count.

layout(set = 0, binding = 0) uniform sampler2D depth_values;

void main() { gl_FragDepth = texelFetch(depth_values, ivec2(gl_FragCoord.xy), 0).r; }
