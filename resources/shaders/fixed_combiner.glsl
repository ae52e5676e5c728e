// The Direct3D 8 texture stage combiner shared by every fixed-function
// fragment shader. The including shader provides the `fixed_state` block
// (`stages[8]`, `stage_colors[2]`), `combiner_flags` (a uvec4 whose z word is
// the texture factor as an A8R8G8B8 word), the values `color`, `secondary` and `texcoords[8]`,
// `vec4 sample_stage(uint stage, vec3 uv)`.

vec4 argument(uint selection,vec4 sampled,vec4 current,vec4 temporary,vec4 stage_color) {
  vec4 value;
  switch (selection & 15u) {
    case 1u: value = current; break;
    case 2u: value = sampled; break;
    case 3u: value = unpackUnorm4x8(combiner_flags.z).zyxw; break;
    case 4u: value = secondary; break;
    case 5u: value = temporary; break;
    case 6u: value = stage_color; break;
    default: value = color; break;
  }
  if ((selection & 32u) != 0u) value = vec4(value.a);
  if ((selection & 16u) != 0u) value = vec4(1.0) - value;
  return value;
}

// a, b and zero are arguments 1, 2 and 0 of the stage.
vec4 operation(uint op,vec4 a,vec4 b,vec4 zero,float texture_alpha,float current_alpha) {
  switch (op) {
    case 2u: return a;
    case 3u: return b;
    case 4u: return a * b;
    case 5u: return 2.0 * a * b;
    case 6u: return 4.0 * a * b;
    case 7u: return a + b;
    case 8u: return a + b - 0.5;
    case 9u: return 2.0 * (a + b - 0.5);
    case 10u: return a - b;
    case 11u: return a + b - a * b;
    case 12u: return a * color.a + b * (1.0 - color.a);
    case 13u: return a * texture_alpha + b * (1.0 - texture_alpha);
    case 14u: {
      float factor = unpackUnorm4x8(combiner_flags.z).w;  // the factor's alpha
      return a * factor + b * (1.0 - factor);
    }
    case 15u: return a + b * (1.0 - texture_alpha);
    case 16u: return a * current_alpha + b * (1.0 - current_alpha);
    case 18u: return a + a.a * b;
    case 19u: return a * b + a.a;
    case 20u: return a + (1.0 - a.a) * b;
    case 21u: return (1.0 - a) * b + a.a;
    case 24u: return vec4(4.0 * dot(a.rgb - 0.5, b.rgb - 0.5));
    case 25u: return zero + a * b;
    case 26u: return zero * a + (1.0 - zero) * b;
    default: return color;
  }
}

// How many stages can run: a shader specialised to the draw's stages sets
// it to their count, so that the stages past them cost nothing per pixel.
#ifndef VORLA_FIXED_STAGE_LIMIT
#define VORLA_FIXED_STAGE_LIMIT 8u
#endif

// One texture stage over `current` and `temporary`; false when the stage
// ends the cascade instead.
bool fixed_stage(uint i, inout vec4 current, inout vec4 temporary) {
  uvec4 c = fixed_state.stages[i].color;
  uvec4 a = fixed_state.stages[i].alpha;
  uvec4 parameters = fixed_state.stages[i].parameters;
  bool needs_texture = c.x == 13u || c.x == 15u || a.x == 13u || a.x == 15u ||
                       ((c.y & 15u) == 2u && c.x != 3u) || ((c.z & 15u) == 2u && c.x != 2u) ||
                       (c.x >= 25u && (c.w & 15u) == 2u);
  bool bound = parameters.z != 0u;
  // A stage that needs an absent texture ends the cascade, as on Direct3D 8.
  if (c.x == 1u || (!bound && needs_texture)) return false;
  vec3 uv = texcoords[i].xyz;
  if ((parameters.w & 256u) != 0u) uv = texcoords[i].w == 0.0 ? vec3(1.0) : uv / texcoords[i].w;
  vec4 stage_color = unpackUnorm4x8(fixed_state.stage_colors[i / 4u][i % 4u]).zyxw;
  vec4 sampled = bound ? sample_stage(i, uv) : vec4(1.0);
  vec4 combined = operation(c.x, argument(c.y, sampled, current, temporary, stage_color),
                            argument(c.z, sampled, current, temporary, stage_color),
                            argument(c.w, sampled, current, temporary, stage_color), sampled.a, current.a);
  // Dot product 3 writes all four channels; every other colour operation
  // leaves alpha to the stage's alpha operation.
  if (c.x != 24u) {
    combined.a = operation(a.x, argument(a.y, sampled, current, temporary, stage_color),
                           argument(a.z, sampled, current, temporary, stage_color),
                           argument(a.w, sampled, current, temporary, stage_color), sampled.a, current.a).a;
  }
  combined = clamp(combined, 0.0, 1.0);
  if (parameters.y == 5u) {
    temporary = combined;
  } else {
    current = combined;
  }
  return true;
}

// Each stage is called with its literal number, so that a compiler sees
// which one image every call samples instead of evaluating all eight.
vec4 fixed_texture_color() {
  vec4 current = color;
  vec4 temporary = vec4(0.0);
  if (VORLA_FIXED_STAGE_LIMIT > 0u && fixed_stage(0u, current, temporary) && VORLA_FIXED_STAGE_LIMIT > 1u &&
      fixed_stage(1u, current, temporary) && VORLA_FIXED_STAGE_LIMIT > 2u && fixed_stage(2u, current, temporary) &&
      VORLA_FIXED_STAGE_LIMIT > 3u && fixed_stage(3u, current, temporary) && VORLA_FIXED_STAGE_LIMIT > 4u &&
      fixed_stage(4u, current, temporary) && VORLA_FIXED_STAGE_LIMIT > 5u && fixed_stage(5u, current, temporary) &&
      VORLA_FIXED_STAGE_LIMIT > 6u && fixed_stage(6u, current, temporary) && VORLA_FIXED_STAGE_LIMIT > 7u) {
    fixed_stage(7u, current, temporary);
  }
  return current;
}
