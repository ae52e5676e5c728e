// The device's fixed-function state: render and texture-stage states,
// transforms, viewport, material, clip planes, ValidateDevice, and the
// defaults Reset restores. The setters validate and store; nothing reaches
// the renderer before a draw.

#include <windows.h>

#include <algorithm>
#include <cmath>

#include "runtime/core/log.h"
#include "runtime/d3d8vk/device/device_values.h"
#include "runtime/d3d8vk/device/device_state_recording.h"
#include "runtime/d3d8vk/device/primitive_device_object.h"

namespace vorla::vk {
namespace {

using namespace device_values;

// Direct3D 8's own numbers for these transforms, named here because the code below works with the
// state as a plain integer.
constexpr uint32_t kViewTransform = 2;
constexpr uint32_t kProjectionTransform = 3;
// Texture transforms are numbered consecutively from here, one for a stage, so a stage's matrix
// index is the state minus 16: state 19 is stage 3.
constexpr uint32_t kFirstTextureTransform = 16;

// Negative colour components pass, since colours need only be finite, while the power must also be
// zero or more: 0 is accepted, -0.5 and NaN are not. SetMaterial relies on this to keep nonfinite
// numbers out of the lighting constants.
bool material_valid(const D3DMATERIAL8& m) {
  return finite(m.Diffuse) && finite(m.Ambient) && finite(m.Specular) && finite(m.Emissive) && finite(m.Power) &&
         m.Power >= 0.0f;
}

// One NaN or infinity among the sixteen entries is enough to refuse the matrix. Nothing is asked
// about its shape, so a singular matrix passes.
bool matrix_finite(const D3DMATRIX& matrix) {
  for (const auto& row : matrix.m) {
    for (float value : row) {
      if (!finite(value)) return false;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Render states

uint32_t* PrimitiveDevice::stored_render_state(uint32_t state) {
  // The one map from a Direct3D render-state number to the field that holds it. SetRenderState and
  // ApplyStateBlock write through the returned pointer and render_state_value reads through it, so
  // a state moved to another field needs a change only here. Null means that the device keeps no
  // value for the state.
  switch (state) {
    case 7: return &draw_state_.depth_enable;
    case 9: return &fixed_states_.shade_mode;
    case 14: return &draw_state_.depth_write_enable;
    case 15: return &fixed_states_.alpha_test_enable;
    case 19: return &draw_state_.source_blend;
    case 20: return &draw_state_.destination_blend;
    case 22: return &draw_state_.cull_mode;
    case 23: return &draw_state_.depth_comparison;
    case 24: return &fixed_states_.alpha_ref;
    case 25: return &fixed_states_.alpha_func;
    case 27: return &draw_state_.blend_enable;
    case 28: return &fog_.enable;
    case 29: return &fixed_states_.specular_enable;
    case 34: return &fog_.color;
    case 35: return &fog_.table_mode;
    // Fog start, end and density are floats that Direct3D 8 passes as their bit pattern in a
    // DWORD. The fields keep those 32 bits unconverted, so a start of 1.0f is held as 0x3F800000
    // and reads back exactly as it was set.
    case 36: return &fog_.start;
    case 37: return &fog_.end;
    case 38: return &fog_.density;
    case 48: return &fog_.range_enable;
    case 52: return &draw_state_.stencil_enable;
    case 53: return &draw_state_.stencil_fail;
    case 54: return &draw_state_.stencil_depth_fail;
    case 55: return &draw_state_.stencil_pass;
    case 56: return &draw_state_.stencil_comparison;
    case 57: return &draw_state_.stencil_reference;
    case 58: return &draw_state_.stencil_compare_mask;
    case 59: return &draw_state_.stencil_write_mask;
    case 60: return &fixed_states_.texture_factor;
    case 136: return &fixed_states_.clipping;
    case 137: return &lighting_.lighting;
    case 139: return &lighting_.ambient;
    case 140: return &fog_.vertex_mode;
    case 141: return &lighting_.color_vertex;
    case 142: return &lighting_.local_viewer;
    case 143: return &lighting_.normalize_normals;
    case 145: return &lighting_.diffuse_material_source;
    case 146: return &lighting_.specular_material_source;
    case 147: return &lighting_.ambient_material_source;
    case 148: return &lighting_.emissive_material_source;
    case 152: return &fixed_states_.clip_plane_enable;
    case 153: return &fixed_states_.software_vertex_processing;
    case 161: return &draw_state_.multisample_antialias;
    case 162: return &draw_state_.multisample_mask;
    case 164: return &fixed_states_.patch_segments;
    case 168: return &draw_state_.color_write_mask;
    case 171: return &draw_state_.blend_operation;
    default: {
      // The stored states without a field of their own share one array, and this look-up turns the
      // state number into a slot of it. A number it does not know yields null, which sends
      // render_state_value on to the fixed values.
      const std::optional<uint32_t> undrawn = undrawn_render_state_index(state);
      return undrawn ? &fixed_states_.undrawn[*undrawn] : nullptr;
    }
  }
}

// Storage is asked first and the fixed value second, so a state with one accepted value still
// reads back. An empty result means that neither knows the state; GetRenderState turns that into
// an error.
std::optional<uint32_t> PrimitiveDevice::render_state_value(uint32_t state) {
  if (const uint32_t* stored = stored_render_state(state)) return *stored;
  return fixed_render_state_value(state);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetRenderState(D3DRENDERSTATETYPE state, DWORD value) {
  const uint32_t key = static_cast<uint32_t>(state);
  // A null result selects the second kind of state, one that has no stored value and can only be
  // set to what it already is.
  const RenderStateInfo* info = find_stored_render_state(key);
  if (info == nullptr) {
    // A state with one behaviour is accepted at that value and stores nothing.
    const std::optional<uint32_t> fixed = fixed_render_state_value(key);
    // Setting such a state to its fixed value succeeds as a no-op. Another value, or a state with
    // no fixed value at all, is refused.
    if (!fixed || *fixed != value) {
      log_message(LogLevel::Error, "Vulkan primitive experiment: unsupported render state %lu=%lu", ul(key), value);
      return D3DERR_INVALIDCALL;
    }
  } else if (!render_state_value_valid(*info, value, bridge_->supports_user_clip_planes())) {
    log_message(LogLevel::Error, "Vulkan render state rejected: state=%lu value=0x%lx", ul(key), value);
    return D3DERR_INVALIDCALL;
  }
  // Recording branches off after validation, so an invalid value fails at once and does not enter
  // the block, and the live device state stays as it was. A fixed state is recorded too; applying
  // the block passes over it where stored_render_state gives null.
  if (recording_active_) {
    return record_state("render", key, [&](StateBlockRecord& r) { r.render_states[key] = value; });
  }
  // The pointer is dereferenced without a test. A state known to find_stored_render_state must
  // therefore also have a slot in stored_render_state; add new states to both.
  if (info != nullptr) {
    *stored_render_state(key) = value;
    constants_dirty_ = true;
    log_message(LogLevel::Trace, "Vulkan render state: state=%lu value=0x%lx", ul(key), value);
  }
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) {
  if (value == nullptr) return D3DERR_INVALIDCALL;
  // This reads the device and not the record, so during a recording the answer is the value from
  // before BeginStateBlock.
  const std::optional<uint32_t> current = render_state_value(static_cast<uint32_t>(state));
  if (!current) {
    log_message(LogLevel::Error, "Vulkan GetRenderState unsupported: state=%lu", ul(state));
    return D3DERR_INVALIDCALL;
  }
  *value = *current;
  return D3D_OK;
}

// ---------------------------------------------------------------------------
// Texture stage states

uint32_t PrimitiveDevice::admitted_maximum_anisotropy() const { return admitted_anisotropy(caps_.MaxAnisotropy); }

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type,
                                                                DWORD value) {
  const uint32_t state = static_cast<uint32_t>(type);
  // The stage is tested first, and the value is judged against the anisotropy limit admitted for
  // this device's caps. ValidateDevice repeats the same test with the same limit.
  if (stage >= kTextureStages || !texture_stage_state_valid(state, value, admitted_maximum_anisotropy())) {
    log_message(LogLevel::Error, "Vulkan texture state rejected: stage=%lu state=%lu value=0x%lx", stage, ul(state),
                value);
    return D3DERR_INVALIDCALL;
  }
  if (recording_active_) {
    // Stage and state are folded into one number for record_state: stage 2, state 11 gives 11 + 2
    // * 32 = 75. The numbers stay distinct as long as states are below 32. The record itself is
    // keyed by the pair, and a second set of the same pair overwrites the first.
    return record_state("texture-stage", state + stage * 32,
                        [&](StateBlockRecord& r) { r.stage_states[{stage, state}] = value; });
  }
  stage_states_[stage][state] = value;
  // Both flags are raised for whichever state was set; the code does not sort out which states
  // bear on sampling and which on the constants.
  sampling_dirty_ = true;
  constants_dirty_ = true;
  log_message(LogLevel::Trace, "Vulkan texture state: stage=%lu state=%lu value=0x%lx", stage, ul(state), value);
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type,
                                                                DWORD* value) {
  const uint32_t state = static_cast<uint32_t>(type);
  // State numbers begin at 1, so 0 is refused although the array is indexed by the state itself.
  // On failure the caller's value is left untouched.
  if (value == nullptr || stage >= kTextureStages || state < 1 || state >= kStageStateCount) {
    return D3DERR_INVALIDCALL;
  }
  *value = stage_states_[stage][state];
  return D3D_OK;
}

// ---------------------------------------------------------------------------
// Transforms

D3DMATRIX* PrimitiveDevice::transform_slot(uint32_t state) {
  // The pointer leads straight into the device's matrices, so a write through it changes live
  // state. With 16 as the first texture transform, state 18 gives index 2, and the first number
  // past the last stage gives null. There is a single world slot: other world matrix numbers are
  // refused.
  if (state == kWorldTransform) return &world_;
  if (state == kViewTransform) return &view_;
  if (state == kProjectionTransform) return &projection_;
  if (state >= kFirstTextureTransform && state < kFirstTextureTransform + kTextureStages) {
    return &texture_matrices_[state - kFirstTextureTransform];
  }
  return nullptr;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetTransform(D3DTRANSFORMSTATETYPE type, const D3DMATRIX* matrix) {
  const uint32_t state = static_cast<uint32_t>(type);
  D3DMATRIX* slot = transform_slot(state);
  if (slot == nullptr || matrix == nullptr) {
    log_message(LogLevel::Error, "Vulkan transform rejected: state=%lu matrix=%p", ul(state),
                static_cast<const void*>(matrix));
    return D3DERR_INVALIDCALL;
  }
  // This has to follow the null test above, because it reads through the pointer. It also comes
  // before the recording branch, so a block holds finite matrices only.
  if (!matrix_finite(*matrix)) return D3DERR_INVALIDCALL;
  if (recording_active_) {
    // The matrix is copied into the record by value, so the caller may reuse its memory as soon as
    // the call returns.
    return record_state("transform", state, [&](StateBlockRecord& r) { r.transforms[state] = *matrix; });
  }
  *slot = *matrix;
  // Every draw's constants read the world matrix afresh.
  if (state != kWorldTransform) constants_dirty_ = true;
  if (state >= kFirstTextureTransform && log_level_enabled(LogLevel::Trace)) {
    const auto& m = matrix->m;
    log_message(LogLevel::Trace,
                "Vulkan texture matrix: stage=%lu rows=[%g,%g,%g,%g;%g,%g,%g,%g;%g,%g,%g,%g;%g,%g,%g,%g]",
                ul(state - kFirstTextureTransform), m[0][0], m[0][1], m[0][2], m[0][3], m[1][0], m[1][1], m[1][2],
                m[1][3], m[2][0], m[2][1], m[2][2], m[2][3], m[3][0], m[3][1], m[3][2], m[3][3]);
  }
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetTransform(D3DTRANSFORMSTATETYPE type, D3DMATRIX* matrix) {
  const D3DMATRIX* slot = transform_slot(static_cast<uint32_t>(type));
  if (slot == nullptr || matrix == nullptr) return D3DERR_INVALIDCALL;
  *matrix = *slot;
  return D3D_OK;
}

// ---------------------------------------------------------------------------
// Viewport and material

bool PrimitiveDevice::viewport_valid(const D3DVIEWPORT8& v) const {
  // The order of the tests matters. X and Y are compared with the target first, so the unsigned
  // subtractions cannot wrap; testing X + Width instead could overflow and let a huge width
  // through. On a target 640 wide, X=600 allows a width of 40 but not 41, and X=640 leaves room
  // for none. MinZ may equal MaxZ, and both may lie outside [0, 1].
  return v.Width != 0 && v.Height != 0 && v.X <= target_width_ && v.Y <= target_height_ &&
         v.Width <= target_width_ - v.X && v.Height <= target_height_ - v.Y && finite(v.MinZ) && finite(v.MaxZ) &&
         v.MinZ <= v.MaxZ;
}

// SetViewport, ApplyStateBlock and reset_fixed_state all store through here, so that the viewport
// and the depth range derived from it stay in step. It does not validate; that is left to the
// callers.
void PrimitiveDevice::store_viewport(const D3DVIEWPORT8& viewport) {
  viewport_ = viewport;
  constants_dirty_ = true;
  // A depth range reaching out of [0, 1] is drawn clamped to it, as
  // Direct3D 8 draws it; GetViewport still answers the range as set.
  draw_state_.min_depth = std::clamp(viewport.MinZ, 0.0f, 1.0f);
  // A range of -0.5 to 2 is drawn as 0 to 1, and one of 1.5 to 2 collapses to 1 to 1. Clamping
  // both ends the same way keeps the minimum from passing the maximum.
  draw_state_.max_depth = std::clamp(viewport.MaxZ, 0.0f, 1.0f);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetViewport(const D3DVIEWPORT8* viewport) {
  if (viewport == nullptr || !viewport_valid(*viewport)) return D3DERR_INVALIDCALL;
  if (recording_active_) {
    // There is one viewport, so the key is 0. The flag set with it tells ApplyStateBlock that the
    // block has a viewport at all; without it the recorded value would be ignored.
    return record_state("viewport", 0, [&](StateBlockRecord& r) {
      r.viewport = *viewport;
      r.viewport_set = true;
    });
  }
  store_viewport(*viewport);
  log_message(LogLevel::Trace, "Vulkan viewport: x=%lu y=%lu width=%lu height=%lu depth=%g,%g", viewport->X,
              viewport->Y, viewport->Width, viewport->Height, viewport->MinZ, viewport->MaxZ);
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetViewport(D3DVIEWPORT8* viewport) {
  if (viewport == nullptr) return D3DERR_INVALIDCALL;
  *viewport = viewport_;
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetMaterial(const D3DMATERIAL8* material) {
  if (material == nullptr || !material_valid(*material)) {
    log_message(LogLevel::Error, "Vulkan material rejected: null, nonfinite color or invalid power");
    return D3DERR_INVALIDCALL;
  }
  if (recording_active_) {
    // As with the viewport, a flag marks the material as part of the block, since the record's
    // material member exists either way.
    return record_state("material", 0, [&](StateBlockRecord& r) {
      r.material = *material;
      r.material_set = true;
    });
  }
  lighting_.material = *material;
  constants_dirty_ = true;
  const D3DCOLORVALUE& d = material->Diffuse;
  log_message(LogLevel::Trace, "Vulkan material set: diffuse=%g,%g,%g,%g power=%g", d.r, d.g, d.b, d.a,
              material->Power);
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetMaterial(D3DMATERIAL8* material) {
  if (material == nullptr) return D3DERR_INVALIDCALL;
  *material = lighting_.material;
  return D3D_OK;
}

// ---------------------------------------------------------------------------
// User clip planes

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetClipPlane(DWORD index, const float* plane) {
  // Asked once, because both the test and the log line need the answer.
  const bool supported = bridge_->supports_user_clip_planes();
  if (index >= kClipPlaneCount || plane == nullptr || !supported) {
    log_message(LogLevel::Error, "Vulkan SetClipPlane rejected: index=%lu supported=%u", index,
                supported ? 1u : 0u);
    return D3DERR_INVALIDCALL;
  }
  // The four floats are copied before they are checked, so the values tested are the very ones
  // stored or recorded.
  const ClipPlane coefficients{plane[0], plane[1], plane[2], plane[3]};
  for (float c : coefficients) {
    if (!finite(c)) {
      log_message(LogLevel::Error, "Vulkan SetClipPlane rejected: nonfinite coefficient index=%lu", index);
      return D3DERR_INVALIDCALL;
    }
  }
  if (recording_active_) {
    return record_state("clip-plane", index, [&](StateBlockRecord& r) { r.clip_planes[index] = coefficients; });
  }
  clip_planes_[index] = coefficients;
  constants_dirty_ = true;
  log_message(LogLevel::Trace, "Vulkan user clip plane: index=%lu coefficients=%g,%g,%g,%g", index,
              coefficients[0], coefficients[1], coefficients[2], coefficients[3]);
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetClipPlane(DWORD index, float* plane) {
  if (plane == nullptr || index >= kClipPlaneCount || !bridge_->supports_user_clip_planes()) {
    return D3DERR_INVALIDCALL;
  }
  // The caller's array must have room for four floats; its size cannot be checked here.
  for (uint32_t i = 0; i < 4; ++i) plane[i] = clip_planes_[index][i];
  return D3D_OK;
}

// ---------------------------------------------------------------------------
// ValidateDevice

HRESULT STDMETHODCALLTYPE PrimitiveDevice::ValidateDevice(DWORD* passes) {
  if (passes == nullptr) {
    log_message(LogLevel::Error, "Vulkan material validation rejected: null pass output");
    return D3DERR_INVALIDCALL;
  }
  // The loss is written into status_ and so outlasts this call: a later ValidateDevice fails as
  // well, even if the client is available again by then, until other code sets the status back.
  if (client_->client_unavailable()) status_ = D3DERR_DEVICELOST;
  // Without a factory the window test is skipped. A destroyed window fails this call but, unlike
  // an unavailable client, leaves status_ alone.
  const bool window_gone = factory_ != nullptr && IsWindow(present_params_.hDeviceWindow) == FALSE;
  if (window_gone || status_ != S_OK) {
    log_message(LogLevel::Error, "Vulkan material validation rejected: device lost");
    return D3DERR_DEVICELOST;
  }
  const uint32_t anisotropy = admitted_maximum_anisotropy();
  // The stored values are tested again whichever way they arrived, because ApplyStateBlock writes
  // them without the setter. Stages behind a disabled one are tested too.
  for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
    for (uint32_t state = 1; state < kStageStateCount; ++state) {
      // Direct3D 8 defines no texture-stage state 12; the numbers go from 11 to 13.
      // typed_state_block_keys leaves out the same gap.
      if (state == 12) continue;
      const uint32_t value = stage_states_[stage][state];
      if (!texture_stage_state_valid(state, value, anisotropy)) {
        log_message(LogLevel::Error,
                    "Vulkan material validation rejected: stage=%u state=%lu value=0x%lx reason=unsupported "
                    "texture state",
                    stage, ul(state), ul(value));
        return D3DERR_INVALIDCALL;
      }
    }
  }
  // These two figures serve the log line alone. The answer is one pass, whatever they come to.
  uint32_t enabled_stages = 0;
  uint32_t texture_mask = 0;
  for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
    const auto& s = stage_states_[stage];
    log_message(LogLevel::Debug,
                "Vulkan material stage: stage=%u color=%lu args=%lx,%lx alpha=%lu args=%lx,%lx texture=%llu "
                "filters=%lu,%lu,%lu",
                stage, ul(s[D3DTSS_COLOROP]), ul(s[D3DTSS_COLORARG1]), ul(s[D3DTSS_COLORARG2]),
                ul(s[D3DTSS_ALPHAOP]), ul(s[D3DTSS_ALPHAARG1]), ul(s[D3DTSS_ALPHAARG2]),
                static_cast<unsigned long long>(textures_[stage].id()), ul(s[D3DTSS_MAGFILTER]),
                ul(s[D3DTSS_MINFILTER]), ul(s[D3DTSS_MIPFILTER]));
    if (s[D3DTSS_COLOROP] != D3DTOP_DISABLE) ++enabled_stages;
    // One bit for a stage, the lowest for stage 0: textures on stages 0 and 2 give 0x5. A texture
    // counts even if its stage is disabled.
    if (textures_[stage]) texture_mask |= 1u << stage;
  }
  *passes = 1;
  log_message(LogLevel::Trace,
              "Vulkan material validated: passes=1 enabled_stages=%u textures=0x%lx pixel_shader=0x%lx",
              enabled_stages, ul(texture_mask), ul(current_pixel_shader_handle()));
  return D3D_OK;
}

// ---------------------------------------------------------------------------
// Defaults

void PrimitiveDevice::release_fixed_bindings() {
  // Assigning an empty binding drops the internal reference on the buffer and also clears the
  // stride, whereas SetStreamSource with a null buffer keeps it.
  for (StreamBinding& stream : streams_) stream = StreamBinding{};
  indices_ = IndexBinding{};
  textures_.clear();
  // The flags are raised here and not left to the caller, because bindings may be released without
  // the rest of the reset.
  sampling_dirty_ = true;
  constants_dirty_ = true;
}

void PrimitiveDevice::reset_fixed_state() {
  constants_dirty_ = true;
  // Blocks and an unfinished recording go first. They hold references on buffers and textures of
  // their own, which releasing the device's bindings would not drop.
  end_state_blocks("reset");
  release_fixed_bindings();
  // Direct3D 8 starts with the depth test on only when the device has an automatic depth buffer,
  // so the default depends on the present parameters, which must already be the new ones.
  draw_state_ = default_draw_state(present_params_.EnableAutoDepthStencil != FALSE);
  // This clears the whole structure, including the shared array and the vertex-processing state,
  // so the lines that fill those two must come after it.
  fixed_states_ = FixedRenderStates{};
  undrawn_defaults_ = undrawn_defaults(caps_.MaxPointSize);
  fixed_states_.undrawn = undrawn_defaults_;
  // State 153 starts at 1 only for a device created with the software flag; without it, mixed
  // creation included, it starts at 0.
  fixed_states_.software_vertex_processing =
      (creation_params_.BehaviorFlags & D3DCREATE_SOFTWARE_VERTEXPROCESSING) != 0 ? 1 : 0;
  lighting_ = LightingState{};
  fog_ = FogStates{};
  clip_planes_ = {};
  // This must follow the replacement of draw_state_, since store_viewport writes the depth range
  // into it and the assignment would wipe that out. The target size must be up to date as well,
  // for the default viewport covers the whole target.
  store_viewport(D3DVIEWPORT8{0, 0, target_width_, target_height_, 0.0f, 1.0f});
  world_ = view_ = projection_ = identity_matrix();
  texture_matrices_.fill(identity_matrix());
  // No flag needs raising after this: release_fixed_bindings has already marked both sampling and
  // constants.
  stage_states_ = default_stage_states();
}

}  // namespace vorla::vk
