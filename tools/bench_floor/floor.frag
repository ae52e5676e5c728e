#version 450
layout(set = 0, binding = 0) uniform sampler2D checker;
layout(location = 0) in vec4 colour;
layout(location = 1) in vec2 texture_uv;
layout(location = 0) out vec4 target;
void main() { target = texture(checker, texture_uv) * colour; }
