#version 450
// The many-draws scene's quad: the world transform arrives as the draw's
// push constant; view and projection are identity.
layout(push_constant) uniform Draw { mat4 world; } draw;
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 diffuse;
layout(location = 2) in vec2 uv;
layout(location = 0) out vec4 colour;
layout(location = 1) out vec2 texture_uv;
void main() {
  // Row vectors, as Direct3D multiplies them.
  gl_Position = vec4(position, 1.0) * transpose(draw.world);
  gl_Position.y = -gl_Position.y;
  colour = diffuse;
  texture_uv = uv;
}
