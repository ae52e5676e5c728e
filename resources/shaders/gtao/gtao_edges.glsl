// Depth discontinuities around a pixel, 1 for a continuous neighbour and 0
// for an edge, and their 8-bit packing (two bits per side).

vec4 calculate_edges(float center_z, float left_z, float right_z, float top_z, float bottom_z) {
  vec4 edges = vec4(left_z, right_z, top_z, bottom_z) - center_z;
  float slope_lr = (edges.y - edges.x) * 0.5;
  float slope_tb = (edges.w - edges.z) * 0.5;
  vec4 slope_adjusted = edges + vec4(slope_lr, -slope_lr, slope_tb, -slope_tb);
  edges = min(abs(edges), abs(slope_adjusted));
  return clamp(1.25 - edges / (center_z * 0.011), 0.0, 1.0);
}

float pack_edges(vec4 edges) {
  edges = round(clamp(edges, 0.0, 1.0) * 2.9);
  return dot(edges, vec4(64.0 / 255.0, 16.0 / 255.0, 4.0 / 255.0, 1.0 / 255.0));
}

vec4 unpack_edges(float packed_value) {
  uint packed = uint(packed_value * 255.5);
  return clamp(vec4(float((packed >> 6) & 3u), float((packed >> 4) & 3u), float((packed >> 2) & 3u),
                    float(packed & 3u)) / 3.0, 0.0, 1.0);
}
