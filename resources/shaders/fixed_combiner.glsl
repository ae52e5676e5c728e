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

// A pipeline made for its draw's stage words carries them as specialisation
// constants, so that every switch below folds to the one case each stage
// takes: a software rasteriser otherwise runs every case for every pixel.
// Per stage: the colour and the alpha operation, each in one word (the
// operation in the low byte, then arguments 1, 2 and 0 a byte each), and
// the parameters the stage reads (bit 0 result in temporary, bit 1 texture
// bound, bit 2 projected coordinates; bit 3 is the includer's: in the
// fixed template, gradient sampling of a partly resident image). Without them
// the stage words come from the block.
layout(constant_id = 9) const bool vorla_stages_specialised = false;
layout(constant_id = 16) const uint vorla_stage_color_0 = 0u;
layout(constant_id = 17) const uint vorla_stage_color_1 = 0u;
layout(constant_id = 18) const uint vorla_stage_color_2 = 0u;
layout(constant_id = 19) const uint vorla_stage_color_3 = 0u;
layout(constant_id = 20) const uint vorla_stage_color_4 = 0u;
layout(constant_id = 21) const uint vorla_stage_color_5 = 0u;
layout(constant_id = 22) const uint vorla_stage_color_6 = 0u;
layout(constant_id = 23) const uint vorla_stage_color_7 = 0u;
layout(constant_id = 24) const uint vorla_stage_alpha_0 = 0u;
layout(constant_id = 25) const uint vorla_stage_alpha_1 = 0u;
layout(constant_id = 26) const uint vorla_stage_alpha_2 = 0u;
layout(constant_id = 27) const uint vorla_stage_alpha_3 = 0u;
layout(constant_id = 28) const uint vorla_stage_alpha_4 = 0u;
layout(constant_id = 29) const uint vorla_stage_alpha_5 = 0u;
layout(constant_id = 30) const uint vorla_stage_alpha_6 = 0u;
layout(constant_id = 31) const uint vorla_stage_alpha_7 = 0u;
layout(constant_id = 32) const uint vorla_stage_parameters_0 = 0u;
layout(constant_id = 33) const uint vorla_stage_parameters_1 = 0u;
layout(constant_id = 34) const uint vorla_stage_parameters_2 = 0u;
layout(constant_id = 35) const uint vorla_stage_parameters_3 = 0u;
layout(constant_id = 36) const uint vorla_stage_parameters_4 = 0u;
layout(constant_id = 37) const uint vorla_stage_parameters_5 = 0u;
layout(constant_id = 38) const uint vorla_stage_parameters_6 = 0u;
layout(constant_id = 39) const uint vorla_stage_parameters_7 = 0u;
const uvec4 vorla_stage_colors_low =
    uvec4(vorla_stage_color_0, vorla_stage_color_1, vorla_stage_color_2, vorla_stage_color_3);
const uvec4 vorla_stage_colors_high =
    uvec4(vorla_stage_color_4, vorla_stage_color_5, vorla_stage_color_6, vorla_stage_color_7);
const uvec4 vorla_stage_alphas_low =
    uvec4(vorla_stage_alpha_0, vorla_stage_alpha_1, vorla_stage_alpha_2, vorla_stage_alpha_3);
const uvec4 vorla_stage_alphas_high =
    uvec4(vorla_stage_alpha_4, vorla_stage_alpha_5, vorla_stage_alpha_6, vorla_stage_alpha_7);
const uvec4 vorla_stage_parameters_low =
    uvec4(vorla_stage_parameters_0, vorla_stage_parameters_1, vorla_stage_parameters_2, vorla_stage_parameters_3);
const uvec4 vorla_stage_parameters_high =
    uvec4(vorla_stage_parameters_4, vorla_stage_parameters_5, vorla_stage_parameters_6, vorla_stage_parameters_7);

// Stage i's constant of the kind given in two halves; the stage functions
// are called with literal stage numbers, so these fold too.
uint vorla_stage_constant(uvec4 low, uvec4 high, uint i) {
  return i < 4u ? low[i] : high[i - 4u];
}

uvec4 vorla_operation_words(uint word) {
  return uvec4(word & 255u, (word >> 8u) & 255u, (word >> 16u) & 255u, word >> 24u);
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
  uint color_word = vorla_stage_constant(vorla_stage_colors_low, vorla_stage_colors_high, i);
  uint alpha_word = vorla_stage_constant(vorla_stage_alphas_low, vorla_stage_alphas_high, i);
  uvec4 c = vorla_stages_specialised ? vorla_operation_words(color_word) : fixed_state.stages[i].color;
  uvec4 a = vorla_stages_specialised ? vorla_operation_words(alpha_word) : fixed_state.stages[i].alpha;
  uvec4 parameters = fixed_state.stages[i].parameters;
  uint p = vorla_stage_constant(vorla_stage_parameters_low, vorla_stage_parameters_high, i);
  bool to_temporary = vorla_stages_specialised ? (p & 1u) != 0u : parameters.y == 5u;
  bool bound = vorla_stages_specialised ? (p & 2u) != 0u : parameters.z != 0u;
  bool projected = vorla_stages_specialised ? (p & 4u) != 0u : (parameters.w & 256u) != 0u;
  bool needs_texture = c.x == 13u || c.x == 15u || a.x == 13u || a.x == 15u ||
                       ((c.y & 15u) == 2u && c.x != 3u) || ((c.z & 15u) == 2u && c.x != 2u) ||
                       (c.x >= 25u && (c.w & 15u) == 2u);
  // A stage that needs an absent texture ends the cascade, as on Direct3D 8.
  if (c.x == 1u || (!bound && needs_texture)) return false;
  vec3 uv = texcoords[i].xyz;
  if (projected) uv = texcoords[i].w == 0.0 ? vec3(1.0) : uv / texcoords[i].w;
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
  if (to_temporary) {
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
