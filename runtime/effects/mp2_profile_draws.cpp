// The render profile around each draw: before it, the effect camera phase
// and the crosshair test that the effect scope carries; after it, the
// scene's classification of the draw and the camera it was seen through.

#include <bit>
#include <cmath>
#include <cstring>

#include "runtime/core/fvf_layout.h"
#include "runtime/core/log.h"
#include "runtime/effects/mp2_profile.h"

namespace vorla::games::mp2 {
namespace {

// Sorts draws into those seen through the scene's world camera and the rest. After a draw,
// count_draw takes the first opaque projected one since the clear as the reference, and rejects
// the scene when a later one breaks the rules. Before a draw, before_draw compares it with that
// reference and submits the answer to the bridge, so the draw that sets the reference is itself
// submitted outside the world camera. Both sides use draw_camera, which restates a projection over
// the whole target so that draws with different viewports can be compared.
constexpr uint32_t kCrosshairFvf = 0x112;  // position, normal, one coordinate set
constexpr uint32_t kDxt5 = 0x35545844;     // 'DXT5'
constexpr uint32_t kCrosshairExtent = 16;
constexpr uint32_t kCrosshairRowBytes = 64;
// How far the depth term of a draw without depth writes may stray from the
// world camera's: such draws (decals, glass) often bias their depth.
constexpr double kDepthTermTolerance = 0.05;
constexpr uint32_t kComposedView = 5;

// Copies the bytes as they lie, so component 14 is the matrix's _43, the depth term that
// before_draw compares.
Matrix matrix_of(const D3DMATRIX& m) {
  static_assert(sizeof(D3DMATRIX) == sizeof(Matrix));
  Matrix out;
  std::memcpy(out.data(), &m, sizeof out);
  return out;
}

Viewport viewport_of(const D3DVIEWPORT8& v) {
  return Viewport{static_cast<uint32_t>(v.X), static_cast<uint32_t>(v.Y), static_cast<uint32_t>(v.Width),
                  static_cast<uint32_t>(v.Height), v.MinZ, v.MaxZ};
}

// Depth ranges compare by their bits: -0.0 is not the world camera's 0.0.
bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

bool opaque_draw(const vk::DrawSnapshot& s) {
  return s.z_enable != 0 && s.z_write_enable != 0 && s.color_write_enable != 0 && s.alpha_blend_enable == 0;
}

bool differs(float a, float b) { return a != b || std::isnan(a) || std::isnan(b); }

}  // namespace

Profile::DrawCamera Profile::draw_camera(const vk::DrawSnapshot& s) const {
  DrawCamera camera;
  camera.projection = matrix_of(*s.projection);
  // Fixed-function draws use the device's projection, so it is known at once. A shader with
  // vertex_flags 1 has its projection derived from its constants, which may fail. For other
  // programs `known` stays false, while `projection` keeps the device's matrix.
  if (s.vertex_program == 0) {
    const FvfLayout layout = decode_fvf_layout(s.vertex_shader);
    camera.pretransformed = layout.valid != 0 && layout.pre_transformed != 0;
    camera.known = true;
  } else if (s.vertex_flags == 1 && s.vertex_constants != nullptr) {
    std::array<Float4, kShaderCameraRegisters> constants;
    std::memcpy(constants.data(), s.vertex_constants, sizeof constants);
    camera.known = derive_shader_projection(constants, camera.projection);
  }
  // `projected` does not depend on `known`: an opaque draw whose shader camera is unknown may
  // still be counted, and count_draw then marks the scene as programmable.
  camera.projected = !camera.pretransformed &&
                     project_viewport_to_target(camera.projection, viewport_of(*s.viewport), s.target_width,
                                                s.target_height, camera.full_target);
  return camera;
}

void Profile::track_camera(const vk::DrawSnapshot& s) {
  const Matrix view = matrix_of(*s.view);
  // The first draw sets the camera and later ones are compared with it, not with their
  // predecessor, so small steps cannot add up unnoticed. One component that disagrees clears the
  // flag, and it stays cleared until forget_camera starts the count again.
  if (camera_draws_ == 0) {
    camera_ = view;
    camera_valid_ = true;
  }
  for (size_t i = 0; i < view.size(); ++i) {
    if (!camera_component_agrees(camera_[i], view[i])) camera_valid_ = false;
  }
  ++camera_draws_;
}

void Profile::count_draw(const vk::DrawSnapshot& s, const DrawCamera& camera, bool opaque) {
  if (scene_.attempted != 0 || scene_.cleared == 0) return;
  if (!camera.projected || !opaque) {
    ++scene_.nonopaque_draws;
    // Once set, this flag makes each later opaque draw count as interleaved: opaque, blended,
    // opaque, opaque gives 2. Non-opaque draws before the first opaque one do not set it.
    if (scene_.opaque_draws != 0) scene_.nonopaque_seen = 1;
    return;
  }
  const D3DVIEWPORT8& viewport = *s.viewport;
  const uint32_t width = s.target_width;
  const uint32_t height = s.target_height;
  const std::array<uint32_t, 4> whole_target{0, 0, width, height};
  const bool full_viewport = viewport.X == 0 && viewport.Y == 0 && viewport.Width == width && viewport.Height == height;
  if (scene_.nonopaque_seen != 0) ++scene_.interleaved_draws;
  // The first counted draw cannot mismatch, as it becomes the reference. Its target size is stored
  // too, so a later change of size is a mismatch.
  if (scene_.opaque_draws == 0) {
    scene_.full_viewport_seen = full_viewport ? 1 : 0;
    scene_.reference_projection = camera.full_target;
    scene_.reference_viewport = whole_target;
    scene_.reference_min_z = viewport.MinZ;
    scene_.reference_max_z = viewport.MaxZ;
  } else {
    if (!projections_match(camera.full_target, scene_.reference_projection, width, height) ||
        scene_.reference_viewport != whole_target || !same_bits(viewport.MinZ, scene_.reference_min_z) ||
        !same_bits(viewport.MaxZ, scene_.reference_max_z)) {
      scene_.reasons |= kReasonProjection;
    }
    // A scene may open with a partial viewport (a mirror, a scope); its
    // first whole-target draw states the camera once and for all.
    if (full_viewport && scene_.full_viewport_seen == 0) {
      // The draw has already been checked against the old reference above, so taking its
      // projection does not undo a mismatch. The depth range stays that of the first draw.
      scene_.full_viewport_seen = 1;
      scene_.reference_projection = camera.full_target;
    }
  }
  const bool programmable = (s.vertex_program != 0 && !camera.known) ||
                            (s.pixel_program != 0 && s.pixel_writes_depth != 0);
  // The mask drops alpha, so black fog given as 0xFF000000 is not coloured, while 0xFF000010 is.
  const bool colored_fog = s.fog_enable != 0 && (s.fog_color & 0xFFFFFFu) != 0 &&
                           (settings_.view == 0 || settings_.view == kComposedView) &&
                           settings_.allow_fogged_composition == 0;
  if (programmable) scene_.reasons |= kReasonProgrammable;
  if (colored_fog) scene_.reasons |= kReasonColoredFog;
  // Reasons accumulate and `rejected` stays set until the record is reset. The draw is still
  // counted, because the logs and the skip bookkeeping in on_end_scene use the number.
  if (scene_.reasons != 0) scene_.rejected = 1;
  ++scene_.opaque_draws;
}

void Profile::after_draw(const vk::DrawSnapshot& s, vk::EffectBridge& bridge) {
  if (settings_.enabled == 0 || !targets_valid(s, bridge)) return;
  const DrawCamera camera = draw_camera(s);
  const bool opaque = opaque_draw(s);
  if (s.vertex_program == 0 && camera.projected && opaque) track_camera(s);
  const uint32_t reasons_before = scene_.reasons;
  // Copied beforehand, because count_draw may replace the reference and the mismatch log must show
  // the one the draw was compared with.
  const Matrix reference_before = scene_.reference_projection;
  count_draw(s, camera, opaque);
  if (scene_.reasons == reasons_before || !logged_frame()) return;
  log_message(LogLevel::Info,
              "MP2 GTAO rejected draw: reasons=%u projection=1 programmable=2 colored_fog=4 opaque=%u fog=%lu "
              "color=%08lx table=%lu vertex=%lu",
              scene_.reasons, scene_.opaque_draws, static_cast<unsigned long>(s.fog_enable),
              static_cast<unsigned long>(s.fog_color), static_cast<unsigned long>(s.fog_table_mode),
              static_cast<unsigned long>(s.fog_vertex_mode));
  // The exclusive or leaves the newly set bits. Reasons going from 2 to 3 give 1, so the
  // components are listed; going from 1 to 3 gives 2 and ends here.
  if (((scene_.reasons ^ reasons_before) & kReasonProjection) == 0) return;
  const D3DVIEWPORT8& viewport = *s.viewport;
  for (uint32_t i = 0; i < 16; ++i) {
    if (!differs(camera.full_target[i], reference_before[i])) continue;
    log_message(LogLevel::Info,
                "MP2 GTAO projection mismatch: component=%u reference=%.9g draw=%.9g viewport=%lu,%lu %lux%lu", i,
                static_cast<double>(reference_before[i]), static_cast<double>(camera.full_target[i]),
                static_cast<unsigned long>(viewport.X), static_cast<unsigned long>(viewport.Y),
                static_cast<unsigned long>(viewport.Width), static_cast<unsigned long>(viewport.Height));
  }
}

bool Profile::before_draw(const vk::DrawSnapshot& s, vk::EffectBridge& bridge) {
  window_ = s.presentation != nullptr ? s.presentation->hDeviceWindow : nullptr;
  ir::AmbientOcclusionFrame params;
  uint8_t phase = 0;
  uint32_t reason = 1;  // the gate
  bool known = false;
  bool transformed = false;
  // Without an opaque draw there is no reference to compare with. After a composition or a
  // rejection the gate stays shut until the record is reset, so the remaining draws go out with
  // phase 0.
  const bool gate = settings_.enabled != 0 && settings_.view == kComposedView && targets_valid(s, bridge) &&
                    scene_.cleared != 0 && scene_.opaque_draws != 0 && scene_.attempted == 0 &&
                    scene_.rejected == 0;
  if (gate) {
    const DrawCamera camera = draw_camera(s);
    known = camera.known;
    transformed = camera.pretransformed;
    reason = 2;  // the camera
    if (known && !transformed && camera.projected) {
      const Matrix& draw = camera.full_target;
      const Matrix& reference = scene_.reference_projection;
      bool match = false;
      if (s.z_write_enable != 0) {
        match = projections_match(draw, reference, s.target_width, s.target_height);
      } else {
        // A draw that writes no depth may bias its depth term a little and
        // still lie in the world camera.
        const double term = draw[14];
        const double world = reference[14];
        // Both terms must be finite and negative. With a world term of -1.0, a draw's -1.04 is off
        // by 0.04 and within the 0.05 allowed, while -1.06 is refused.
        if (std::isfinite(term) && std::isfinite(world) && term < 0.0 && world < 0.0 &&
            std::fabs(term - world) <= kDepthTermTolerance * std::fabs(world)) {
          Matrix unbiased = draw;
          unbiased[14] = reference[14];
          match = projections_match(unbiased, reference, s.target_width, s.target_height);
        }
      }
      if (match && same_bits(s.viewport->MinZ, scene_.reference_min_z) &&
          same_bits(s.viewport->MaxZ, scene_.reference_max_z)) {
        phase = 1;
      }
      // Filled in even without a match, so that log_boundary can show the draw's values. The
      // projection is the draw's own, with its bias, not the reference.
      params.width = s.target_width;
      params.height = s.target_height;
      std::copy(draw.begin(), draw.end(), params.projection);
      params.depth_near = s.viewport->MinZ;
      params.depth_far = s.viewport->MaxZ;
    }
  }
  if (phase == 0) {
    log_boundary(s, params, reason, known, transformed);
    // Composing has to come before submit_boundary, which overwrites world_scope_ and would hide
    // that the previous draw lay in the world camera.
    if (world_scope_) end_world_scope(s, bridge);
  }
  const bool sprite = phase == 1 && crosshair(s);
  return submit_boundary(s, bridge, phase, params, sprite);
}

// The effect's bookkeeping never fails a game draw: when the renderer cannot
// take the world camera (a depth range past 1, say), the scene goes on
// without the effect and the draw outside any world scope.
bool Profile::submit_boundary(const vk::DrawSnapshot& s, vk::EffectBridge& bridge, uint8_t phase,
                              const ir::AmbientOcclusionFrame& params, bool sprite) {
  const bool submitted = bridge.submit_effect_boundary(phase, phase == 1 ? &params : nullptr, sprite ? 1 : 0);
  world_scope_ = submitted && phase == 1;
  if (submitted || phase == 0) return submitted;
  // Rejecting shuts the gate in before_draw and makes scene_qualifies fail until the next reset,
  // so the refusal is not repeated for each draw.
  scene_.rejected = 1;
  if (logged_frame()) {
    log_message(LogLevel::Info,
                "MP2 GTAO world camera refused: frame=%llu projection=%g,%g,%g,%g viewport_depth=%g,%g; scene "
                "continues without the effect",
                static_cast<unsigned long long>(frame_), static_cast<double>(params.projection[0]),
                static_cast<double>(params.projection[5]), static_cast<double>(params.projection[10]),
                static_cast<double>(params.projection[14]), static_cast<double>(s.viewport->MinZ),
                static_cast<double>(s.viewport->MaxZ));
  }
  return bridge.submit_effect_boundary(0, nullptr, 0);
}

void Profile::log_boundary(const vk::DrawSnapshot& s, const ir::AmbientOcclusionFrame& params, uint32_t reason,
                           bool known, bool transformed) const {
  const uint32_t observed = scene_.opaque_draws + scene_.nonopaque_draws;
  if (observed == 0 || (frame_ % 120 != 0 && !log_level_enabled(LogLevel::Trace))) return;
  const D3DVIEWPORT8& v = *s.viewport;
  log_message(LogLevel::Info,
              "MP2 effect camera boundary: frame=%llu reason=%u gate=1 camera=2 observed_source_draws=%u vs=0x%lx "
              "ps=0x%lx known=%d transformed=%d viewport=%lu,%lu,%lu,%lu depth=%g,%g write=%lu profile=%u,%u,%u,%u",
              static_cast<unsigned long long>(frame_), reason, observed, static_cast<unsigned long>(s.vertex_shader),
              static_cast<unsigned long>(s.pixel_shader), known ? 1 : 0, transformed ? 1 : 0,
              static_cast<unsigned long>(v.X), static_cast<unsigned long>(v.Y), static_cast<unsigned long>(v.Width),
              static_cast<unsigned long>(v.Height), static_cast<double>(v.MinZ), static_cast<double>(v.MaxZ),
              static_cast<unsigned long>(s.z_write_enable), static_cast<unsigned>(scene_.cleared), scene_.opaque_draws,
              static_cast<unsigned>(scene_.rejected), static_cast<unsigned>(scene_.attempted));
  for (uint32_t i = 0; i < 16; ++i) {
    // With reason 1 params was never filled from the draw, so these lines describe the draw only
    // with reason 2 and a projected camera.
    if (!differs(params.projection[i], scene_.reference_projection[i])) continue;
    log_message(LogLevel::Info, "MP2 effect camera component: component=%u draw=%.9g reference=%.9g", i,
                static_cast<double>(params.projection[i]), static_cast<double>(scene_.reference_projection[i]));
  }
}

bool Profile::crosshair(const vk::DrawSnapshot& s) {
  if (s.vertex_program != 0 || s.vertex_shader != kCrosshairFvf || s.pixel_shader != 0 || s.alpha_test_enable == 0 ||
      s.fog_enable != 0 || s.alpha_blend_enable != 0 || s.z_write_enable == 0) {
    return false;
  }
  const vk::StageTextureLevel& level = s.stage0_level;
  // A 16 by 16 DXT5 level is four rows of four 16-byte blocks, so 64 bytes a row. The last row
  // needs no padding: a pitch of 128 asks for 3 * 128 + 64 = 448 bytes. The 3ull widens the
  // product to 64 bits so that a large pitch cannot wrap.
  if (level.level_count == 0 || level.bytes == nullptr || level.locked != 0 || level.width != kCrosshairExtent ||
      level.height != kCrosshairExtent || level.format != kDxt5 || level.row_pitch < kCrosshairRowBytes ||
      level.byte_count < 3ull * level.row_pitch + kCrosshairRowBytes) {
    return false;
  }
  const uint64_t digest = crosshair_digest(level.bytes, level.row_pitch);
  const std::span<const CrosshairDigest> rows = crosshair_digests();
  for (size_t row = 0; row < rows.size(); ++row) {
    if (rows[row].digest != digest) continue;
    // The table is capped at 32 rows, so the shift fits the mask. Each row is logged once in the
    // profile's life, though every match returns true.
    const uint32_t bit = 1u << row;
    if ((crosshair_logged_ & bit) == 0) {
      crosshair_logged_ |= bit;
      log_message(LogLevel::Info,
                  "MP2 crosshair composition: asset=%s texture=%llu replay=after_effects depth_test=preserved",
                  rows[row].asset, static_cast<unsigned long long>(level.identity));
    }
    return true;
  }
  return false;
}

}  // namespace vorla::games::mp2
