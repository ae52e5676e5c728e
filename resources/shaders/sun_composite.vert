#version 450
// The Sun composite's full-screen triangle: three vertices from the vertex
// index alone cover the whole target.
void main() {
  vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
