// Draw preparation: the device's stored Direct3D 8 state becomes the records
// one draw hands to the bridge. Nothing here outlives the draw slot.

#include <algorithm>
#include <bit>
#include <utility>

#include "runtime/core/fvf_layout.h"
#include "runtime/core/log.h"
#include "runtime/d3d8vk/device/draw_preparation_math.h"
#include "runtime/d3d8vk/device/primitive_device_object.h"
#include "runtime/d3d8vk/resources/timed_call.h"

namespace vorla::vk {
namespace {

// The bit casts below turn Direct3D records into the renderer's own, byte for byte. Equal sizes
// are all this checks, not field order, so a field moved on either side must be moved on the
// other.
static_assert(sizeof(D3DLIGHT8) == sizeof(LightRecord) && sizeof(D3DMATERIAL8) == sizeof(MaterialRecord) &&
              sizeof(D3DMATRIX) == sizeof(Matrix4));

// A ninth enabled light is enough to refuse a lit draw.
constexpr size_t kLightsLooked = 9;

Matrix4 matrix_of(const D3DMATRIX& m) { return std::bit_cast<Matrix4>(m); }

// Direct3D 8 passes float states as raw DWORD bits, so the word is reinterpreted, not converted:
// 0x3F800000 gives 1.0.
float float_of(uint32_t bits) { return std::bit_cast<float>(bits); }

// An absent target counts as unlocked, so drawing without a depth surface passes this check.
bool target_locked(const HeldSurface& target) { return target && target.get()->is_locked(); }

}  // namespace

// Feeds both the texture walk in prepare_textures and the constants. Whether a texture is bound
// comes from the texture table and not from the stage states, so the words built from this depend
// on texture bindings too.
StageInputs PrimitiveDevice::stage_inputs(uint32_t stage) const {
  const auto& states = stage_states_[stage];
  StageInputs in;
  in.color_op = states[D3DTSS_COLOROP];
  in.color_arg1 = states[D3DTSS_COLORARG1];
  in.color_arg2 = states[D3DTSS_COLORARG2];
  in.color_arg0 = states[D3DTSS_COLORARG0];
  in.alpha_op = states[D3DTSS_ALPHAOP];
  in.alpha_arg1 = states[D3DTSS_ALPHAARG1];
  in.alpha_arg2 = states[D3DTSS_ALPHAARG2];
  in.alpha_arg0 = states[D3DTSS_ALPHAARG0];
  in.texcoord_index = states[D3DTSS_TEXCOORDINDEX];
  in.result_arg = states[D3DTSS_RESULTARG];
  in.transform_flags = states[D3DTSS_TEXTURETRANSFORMFLAGS];
  in.texture_bound = static_cast<bool>(textures_[stage]);
  in.texture_matrix = matrix_of(texture_matrices_[stage]);
  return in;
}

// Tries to keep the bindings of the last successful walk. kChanged asks the caller for a full
// walk, kRefused refuses the draw, and kRebound returns in `rebound` the stages whose image or
// level of detail differs; only those entries of `images` are filled.
PrimitiveDevice::SampledReuse PrimitiveDevice::reuse_sampled_stages(uint32_t shader_samplers,
                                                                    SampledImages& images, uint32_t& rebound) {
  if (sampling_dirty_ || sampled_.shader_samplers != shader_samplers) return SampledReuse::kChanged;
  // Residency, locks and uploads are the texture's own state: each draw
  // still asks every sampled texture. A stage's binding stands while its
  // texture answers with the image it had and its level of detail is
  // unchanged; the bridge holds those images, so none of them can be
  // replaced at the same address. The stages sampled stay the same: they
  // follow from the stage states and from which stages have a texture.
  rebound = 0;
  // `mask & (mask - 1)` clears the lowest set bit, so just the recorded stages are visited: a mask
  // of 0b101 visits stage 0, then stage 2.
  for (uint32_t mask = sampled_.stage_mask; mask != 0; mask &= mask - 1) {
    const uint32_t stage = static_cast<uint32_t>(std::countr_zero(mask));
    // No null check is made here: a stage enters the mask only with a texture bound. A change to
    // the bindings must therefore set sampling_dirty_ before the next draw gets this far.
    TextureResource* texture = textures_[stage].get();
    const std::shared_ptr<execution::Image>& image = texture->prepare_texture_for_draw(false);
    // sampled_ is still untouched at this point, so after a refusal the next draw compares against
    // the same record again.
    if (image == nullptr) return SampledReuse::kRefused;
    if (image.get() != sampled_.images[stage] || texture->lod() != sampled_.lods[stage]) {
      images[stage] = image;
      rebound |= 1u << stage;
    }
  }
  return rebound == 0 ? SampledReuse::kReused : SampledReuse::kRebound;
}

// The whole sampler description for one stage, from its stage states plus the texture's own level
// of detail.
SamplerKey PrimitiveDevice::stage_sampler(uint32_t stage, const TextureResource& texture) const {
  const auto& states = stage_states_[stage];
  SamplerKey key;
  key.address_u = states[D3DTSS_ADDRESSU];
  key.address_v = states[D3DTSS_ADDRESSV];
  // Direct3D 8 draws a NONE magnification or minification filter as POINT.
  key.mag_filter = std::max<uint32_t>(states[D3DTSS_MAGFILTER], D3DTEXF_POINT);
  key.min_filter = std::max<uint32_t>(states[D3DTSS_MINFILTER], D3DTEXF_POINT);
  // The mip filter is not raised to POINT like the two above, because NONE has a meaning of its
  // own here: no mipmapping.
  key.mip_filter = states[D3DTSS_MIPFILTER];
  key.border_color = states[D3DTSS_BORDERCOLOR];
  key.lod_bias = float_of(states[D3DTSS_MIPMAPLODBIAS]);
  key.max_mip_level = states[D3DTSS_MAXMIPLEVEL];
  // prepare_textures copies this value into sampled_.lods, which is what the reuse check compares
  // with the texture's current level of detail.
  key.min_level = texture.lod();
  key.max_anisotropy = states[D3DTSS_MAXANISOTROPY];
  return key;
}

// Makes the bridge hold the right image and sampler for every sampled stage, by the cheapest of
// three routes: nothing to bind, some stages to rebind, or a full walk. False refuses the draw.
bool PrimitiveDevice::prepare_textures() {
  TimedCall timed(*bridge_, kTimingTextures);
  // The lock checks come first, so a draw onto a locked target is refused before a command batch
  // is asked for.
  if (target_locked(color_target_) || target_locked(depth_target_) || !ensure_command_batch()) return false;

  const PixelShaderRecord* pixel_shader = find_current_pixel_shader(shaders_);
  // The sampler mask is part of the reuse record. Moving to a pixel shader that samples other
  // stages therefore forces a full walk even when no texture or stage state changed.
  const uint32_t shader_samplers =
      pixel_shader != nullptr ? pixel_shader->program->summary.samplers_used : kNoPixelShader;
  SampledImages images{};
  std::array<SamplerKey, kTextureStages> samplers{};
  uint32_t rebound = 0;
  switch (reuse_sampled_stages(shader_samplers, images, rebound)) {
    case SampledReuse::kReused: return true;
    case SampledReuse::kRefused: return false;
    case SampledReuse::kRebound: {
      // Only those stages are handed to the bridge again; the others keep
      // what it holds for them.
      for (uint32_t mask = rebound; mask != 0; mask &= mask - 1) {
        const uint32_t stage = static_cast<uint32_t>(std::countr_zero(mask));
        samplers[stage] = stage_sampler(stage, *textures_[stage].get());
        // The record is updated before the bind has succeeded; the failure path below makes up for
        // that by marking it dirty.
        sampled_.images[stage] = images[stage].get();
        sampled_.lods[stage] = samplers[stage].min_level;
      }
      if (bridge_->bind_sampled_textures(images, samplers, rebound)) return true;
      // sampled_ now describes bindings the bridge did not accept, so the next draw must not
      // compare against it and takes the full walk.
      sampling_dirty_ = true;
      return false;
    }
    case SampledReuse::kChanged: break;
  }
  // Set before the walk so that each early return below leaves the old record distrusted. It is
  // cleared only after the bridge has accepted the bindings.
  sampling_dirty_ = true;
  SampledStages sampled;
  sampled.shader_samplers = shader_samplers;
  for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
    TextureResource* texture = textures_[stage].get();
    const auto& states = stage_states_[stage];
    if (pixel_shader != nullptr) {
      // A pixel shader samples exactly its own stages, whatever the
      // fixed-function stage states say.
      if (((shader_samplers >> stage) & 1u) == 0) continue;
      if (texture == nullptr) {
        log_message(LogLevel::Error, "Vulkan pixel shader missing texture: stage=%u", stage);
        return false;
      }
    } else {
      // The first disabled stage ends the fixed-function chain, so later stages are not sampled
      // even if they have textures.
      if (states[D3DTSS_COLOROP] == D3DTOP_DISABLE) break;
      if (texture == nullptr) {
        // A stage without a texture ends the walk if its words read one. If they do not, for
        // example when it only combines colors, it is skipped and later stages are still looked
        // at.
        if (fixed_stage_reads_texture(stage_words(stage_inputs(stage), stage, false))) break;
        continue;
      }
    }
    images[stage] = texture->prepare_texture_for_draw(false);
    if (images[stage] == nullptr) return false;
    samplers[stage] = stage_sampler(stage, *texture);
    sampled.stage_mask |= 1u << stage;
    sampled.images[stage] = images[stage].get();
    sampled.lods[stage] = samplers[stage].min_level;
  }
  if (!bridge_->bind_sampled_textures(images, samplers)) return false;
  // The new record replaces the old one as a whole, and only once the bind has succeeded.
  sampled_ = sampled;
  sampling_dirty_ = false;
  return true;
}

// Decides whether the last draw's constants can serve this one. Only the facts that come with the
// draw are compared; changes made through the setters are tracked by constants_dirty_.
bool PrimitiveDevice::ConstantsSource::matches(const ConstantsSource& other) const {
  return vertex_shader == other.vertex_shader && vertex_format == other.vertex_format &&
         shader_writes_diffuse == other.shader_writes_diffuse &&
         shader_writes_specular == other.shader_writes_specular && authored_normals == other.authored_normals;
}

PrimitiveDevice::ConstantsSource PrimitiveDevice::constants_source(
    const FvfLayout* vertex_format, const irbridge::Bridge::VertexProgram* vertex_program) const {
  ConstantsSource source;
  // Which vertex program is bound is not recorded, only that there is one and which colors it
  // writes. Two programs with the same color outputs can thus share constants.
  source.vertex_shader = vertex_program != nullptr;
  if (vertex_format != nullptr) source.vertex_format = *vertex_format;
  if (vertex_program != nullptr) {
    source.shader_writes_diffuse = vertex_program->interface_description.diffuse_mask != 0;
    source.shader_writes_specular = vertex_program->interface_description.specular_mask != 0;
  }
  // Authored normals count only while ambient occlusion itself is on, so switching either setting
  // changes the source and forces a rebuild.
  source.authored_normals = gtao_settings_.enabled != 0 && gtao_settings_.authored_normals != 0;
  return source;
}

// Returns a pointer into the device's own cache, so the result holds only until the next call.
// Null refuses the draw.
const Constants* PrimitiveDevice::build_constants(const FvfLayout* vertex_format,
                                                  const irbridge::Bridge::VertexProgram* vertex_program) {
  const ConstantsSource source = constants_source(vertex_format, vertex_program);
  // The world matrix is not part of this test, so a draw that differs only in its world transform
  // takes the short path. If completing fails the cache stays valid, because the next call writes
  // all the world-dependent words again.
  if (!constants_dirty_ && constants_.valid && source.matches(constants_.source)) {
    // Every word that reads the world matrix is written again; the rest is
    // the last draw's, built from what has not changed since.
    return complete_fixed_constants(matrix_of(world_), constants_.terms, constants_.constants)
               ? &constants_.constants
               : nullptr;
  }
  // The build writes into the cached block in place, so the cache must be invalid before it
  // starts; a failed build leaves the block half written.
  constants_.valid = false;
  // A refused draw keeps nothing: the next one builds again, and refuses
  // with its own log line.
  if (!build_fresh_constants(source, constants_.constants, &constants_.terms)) return nullptr;
  constants_.source = source;
  constants_.valid = true;
  constants_dirty_ = false;
  return &constants_.constants;
}

// Collects the device state into one plain input record and hands it to build_fixed_constants.
// `terms` receives what later draws need to redo the world-dependent words, and is written only on
// success.
bool PrimitiveDevice::build_fresh_constants(const ConstantsSource& source, Constants& out, WorldTerms* terms) const {
  FixedDrawInputs in;
  in.world = matrix_of(world_);
  in.view = matrix_of(view_);
  in.projection = matrix_of(projection_);
  in.viewport[0] = static_cast<float>(viewport_.X);
  in.viewport[1] = static_cast<float>(viewport_.Y);
  in.viewport[2] = static_cast<float>(viewport_.Width);
  in.viewport[3] = static_cast<float>(viewport_.Height);
  in.min_z = draw_state_.min_depth;
  in.max_z = draw_state_.max_depth;
  in.vertex_shader = source.vertex_shader;
  in.vertex_format = source.vertex_format;
  in.shader_writes_diffuse = source.shader_writes_diffuse;
  in.shader_writes_specular = source.shader_writes_specular;
  in.specular_enable = fixed_states_.specular_enable;
  in.shade_mode = fixed_states_.shade_mode;
  in.texture_factor = fixed_states_.texture_factor;
  in.alpha_ref = fixed_states_.alpha_ref;
  in.alpha_func = fixed_states_.alpha_func;
  in.alpha_test_enable = fixed_states_.alpha_test_enable;
  in.fog_start = float_of(fog_.start);
  in.fog_end = float_of(fog_.end);
  in.fog_density = float_of(fog_.density);
  in.fog_enable = fog_.enable;
  in.fog_vertex_mode = fog_.vertex_mode;
  in.range_fog_enable = fog_.range_enable;
  in.fog_table_mode = fog_.table_mode;
  in.fog_color = fog_.color;
  // Bits above the supported planes are dropped: with six planes the mask is 0x3F, so 0x41 becomes
  // 0x01. draw_state_snapshot logs the dropped ones.
  in.clip_plane_enable = fixed_states_.clip_plane_enable & ((1u << kClipPlaneCount) - 1);
  for (uint32_t i = 0; i < kClipPlaneCount; ++i) in.clip_planes[i] = clip_planes_[i];
  for (uint32_t stage = 0; stage < kTextureStages; ++stage) in.stages[stage] = stage_inputs(stage);

  std::array<IndexedLight, kLightsLooked> lights;
  size_t light_count = 0;
  // Disabled lights take no slot. With ten enabled, nine are gathered and the loop stops before
  // overrunning the array; store_lights then refuses at the ninth, but only if lighting is on.
  for (const auto& [index, entry] : lighting_.lights) {
    if (!entry.enabled) continue;
    lights[light_count].index = index;
    lights[light_count].light = std::bit_cast<LightRecord>(entry.light);
    if (++light_count == kLightsLooked) break;
  }
  LightingInputs& lighting = in.lighting;
  lighting.material = std::bit_cast<MaterialRecord>(lighting_.material);
  lighting.lighting = lighting_.lighting;
  lighting.color_vertex = lighting_.color_vertex;
  lighting.local_viewer = lighting_.local_viewer;
  lighting.normalize_normals = lighting_.normalize_normals;
  lighting.material_sources[0] = lighting_.diffuse_material_source;
  lighting.material_sources[1] = lighting_.ambient_material_source;
  lighting.material_sources[2] = lighting_.specular_material_source;
  lighting.material_sources[3] = lighting_.emissive_material_source;
  lighting.ambient = lighting_.ambient;
  // The span points at the local array above, so it must be consumed before this function returns,
  // as the call at the end does.
  lighting.enabled_lights = std::span<const IndexedLight>(lights.data(), light_count);

  in.authored_normals = source.authored_normals;
  return build_fixed_constants(in, out, terms);
}

// An empty result means fixed-function pixel processing, not a failure.
std::optional<irbridge::PixelBinding> PrimitiveDevice::build_pixel_stage() {
  if (find_current_pixel_shader(shaders_) == nullptr) return std::nullopt;
  uint8_t projected = 0;
  std::array<BumpEnvironment, kTextureStages> bump;
  for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
    const auto& states = stage_states_[stage];
    if ((states[D3DTSS_TEXTURETRANSFORMFLAGS] & D3DTTFF_PROJECTED) != 0) {
      // One bit per stage with projected coordinates: stages 0 and 2 give 0x05. The mask picks the
      // program variant below, so changing the flag on a stage can change the program.
      projected = static_cast<uint8_t>(projected | 1u << stage);
    }
    bump[stage].matrix[0] = float_of(states[D3DTSS_BUMPENVMAT00]);
    bump[stage].matrix[1] = float_of(states[D3DTSS_BUMPENVMAT01]);
    bump[stage].matrix[2] = float_of(states[D3DTSS_BUMPENVMAT10]);
    bump[stage].matrix[3] = float_of(states[D3DTSS_BUMPENVMAT11]);
    bump[stage].luminance_scale = float_of(states[D3DTSS_BUMPENVLSCALE]);
    bump[stage].luminance_offset = float_of(states[D3DTSS_BUMPENVLOFFSET]);
  }
  // An empty program (a variant that could not be made) refuses the draw
  // at the bridge.
  std::optional<irbridge::PixelBinding> stage(std::in_place);
  stage->program = pixel_projection_variant(shaders_, projected);
  stage->constants = build_pixel_constants(shaders_.pixel_constants, bump);
  return stage;
}

// Last step of preparation. With ambient occlusion on, the profile sees the draw first and its
// answer decides whether the draw goes on; otherwise an empty effect boundary is submitted. The
// snapshot is a temporary holding pointers into the device and lives just for that call.
bool PrimitiveDevice::gate_draw() {
  if (ambient_occlusion_enabled()) return profile_->before_draw(make_draw_snapshot(), *bridge_);
  return bridge_->submit_effect_boundary(0, nullptr, 0);
}

// Each bit stands for one state, so a state is reported once and not on every draw. A later,
// different value of the same state stays silent while its bit is set.
void PrimitiveDevice::log_undrawn_once(uint32_t bit, uint32_t state, uint32_t value, const char* drawn_as) {
  if ((undrawn_logged_ >> bit & 1u) != 0) return;
  undrawn_logged_ |= 1u << bit;
  log_message(LogLevel::Info, "Vulkan render state not drawn: state=%lu value=0x%lx drawn=%s",
              static_cast<unsigned long>(state), static_cast<unsigned long>(value), drawn_as);
}

DrawStateA PrimitiveDevice::draw_state_snapshot(bool pre_transformed) {
  // Each table entry uses the log bit of its index, and two more bits follow for w-buffering and
  // extra clip planes. Together they have to fit the 32 bits of the log mask, so at most 30
  // entries are possible.
  static_assert(kUndrawnRenderStates.size() + 2 <= 32);
  constexpr uint32_t kUndrawnDepthBit = kUndrawnRenderStates.size();
  constexpr uint32_t kUndrawnClipPlanesBit = kUndrawnDepthBit + 1;
  // Most draws find every such state at its default, which logs nothing.
  if (fixed_states_.undrawn != undrawn_defaults_) {
    for (uint32_t i = 0; i < kUndrawnRenderStates.size(); ++i) {
      const UndrawnRenderState& undrawn = kUndrawnRenderStates[i];
      const uint32_t value = fixed_states_.undrawn[i];
      if (value != undrawn_defaults_[i]) log_undrawn_once(i, undrawn.state, value, undrawn.drawn_as);
    }
  }
  // The changes below go into a copy, so the stored state keeps what the application set.
  DrawStateA state = draw_state_;
  if (state.depth_enable == D3DZB_USEW) {
    log_undrawn_once(kUndrawnDepthBit, D3DRS_ZENABLE, D3DZB_USEW, "z-buffer");
    state.depth_enable = D3DZB_TRUE;
  }
  // Any bit left after the shift names an unsupported plane: 0x41 >> 6 is 1 and is logged, while
  // 0x3F >> 6 is 0.
  if ((fixed_states_.clip_plane_enable >> kClipPlaneCount) != 0) {
    log_undrawn_once(kUndrawnClipPlanesBit, D3DRS_CLIPPLANEENABLE, fixed_states_.clip_plane_enable,
                     "the first six planes only");
  }
  // Depth outside [0, 1] is clipped as Direct3D 8 clips it, except where
  // nothing reads it: pre-transformed vertices without a depth test draw
  // whatever their z, and software processing without clipping keeps it;
  // both are clamped to the depth range instead.
  const bool depth_tested = state.depth_enable != D3DZB_FALSE && depth_target_.get() != nullptr;
  const bool unclipped_software = fixed_states_.software_vertex_processing != 0 && fixed_states_.clipping == 0;
  // Pre-transformed vertices clamp when the depth test is off, and also when it is on but no depth
  // target is bound. Software processing without clipping clamps in either case.
  state.pretransformed_depth_clamp = (pre_transformed && !depth_tested) || unclipped_software ? 1 : 0;
  return state;
}

// Mostly pointers into the device's members instead of copies, so a snapshot must be used before
// the state changes or the device goes away.
DrawSnapshot PrimitiveDevice::make_draw_snapshot() const {
  DrawSnapshot snapshot;
  snapshot.target_width = target_width_;
  snapshot.target_height = target_height_;
  snapshot.presentation = &present_params_;
  snapshot.vertex_shader = shaders_.current_vertex_shader;
  snapshot.pixel_shader = shaders_.current_pixel_shader;
  if (const VertexShaderRecord* vertex = find_current_vertex_shader(shaders_)) {
    snapshot.vertex_program = 1;
    // The first classification word is the low half: words 2 and 1 give 0x100000002. The second is
    // widened before the shift, since shifting a 32-bit value by 32 is undefined.
    snapshot.vertex_flags = uint64_t{vertex->classification[0]} | (uint64_t{vertex->classification[1]} << 32);
  }
  if (const PixelShaderRecord* pixel = find_current_pixel_shader(shaders_)) {
    snapshot.pixel_program = 1;
    const auto& program = pixel->program;
    // A missing program or module is reported as not writing depth.
    snapshot.pixel_writes_depth =
        program != nullptr && program->module != nullptr && program->module->summary.writes_depth != 0 ? 1 : 0;
  }
  snapshot.vertex_constants = shaders_.vertex_constants[0].data();
  snapshot.projection = &projection_;
  snapshot.view = &view_;
  snapshot.viewport = &viewport_;
  snapshot.z_enable = draw_state_.depth_enable != D3DZB_FALSE ? 1 : 0;
  snapshot.z_write_enable = static_cast<uint8_t>(draw_state_.depth_write_enable);
  snapshot.alpha_blend_enable = static_cast<uint8_t>(draw_state_.blend_enable);
  snapshot.color_write_enable = static_cast<uint8_t>(draw_state_.color_write_mask);
  snapshot.alpha_test_enable = fixed_states_.alpha_test_enable;
  snapshot.fog_enable = fog_.enable;
  snapshot.fog_color = fog_.color;
  snapshot.fog_table_mode = fog_.table_mode;
  snapshot.fog_vertex_mode = fog_.vertex_mode;
  snapshot.stage_textures = textures_.interfaces();
  // These are the states as set, without the raise from NONE to POINT that stage_sampler applies
  // for drawing.
  snapshot.stage0_mag_filter = stage_states_[0][D3DTSS_MAGFILTER];
  snapshot.stage0_min_filter = stage_states_[0][D3DTSS_MINFILTER];
  snapshot.stage0_mip_filter = stage_states_[0][D3DTSS_MIPFILTER];
  if (const TextureResource* texture = textures_[0].get()) {
    StageTextureLevel& level = snapshot.stage0_level;
    level.identity = texture->id();
    level.level_count = texture->level_count();
    level.format = texture->format();
    const irbridge::TextureLevel& cpu = texture->level(0);
    level.width = cpu.width;
    level.height = cpu.height;
    level.row_pitch = cpu.row_pitch;
    // A render target's level is only read back on demand: no CPU copy here.
    if (texture->state_of(0).cpu_valid != 0 && !texture->is_render_target()) {
      level.bytes = cpu.bytes.data();
      level.byte_count = cpu.bytes.size();
    }
    // A locked level is only reported here; its bytes may still be handed out above.
    level.locked = texture->lock_of(0).locked ? 1 : 0;
  }
  return snapshot;
}

// Textures come first, since that step refuses a draw on a locked target or a missing image. The
// gate comes last, so a draw refused earlier never reaches the profile or submits a boundary. On
// false, `out` may be partly filled and must not be drawn. A pixel program that could not be made
// is not caught here.
bool PrimitiveDevice::prepare_fixed_draw(const FvfLayout& vertex_format, PreparedDraw& out) {
  if (!prepare_textures()) return false;
  out.constants = build_constants(&vertex_format, nullptr);
  if (out.constants == nullptr) return false;
  out.state = draw_state_snapshot(vertex_format.pre_transformed != 0);
  out.pixel = build_pixel_stage();
  return gate_draw();
}

}  // namespace vorla::vk
