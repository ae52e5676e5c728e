#pragma once
// The game's render profile. It watches each scene from its whole-target
// depth clear on, accepts the opaque fixed-function world draws that share
// one full-target projection and depth range (the world camera), tells the
// renderer before every draw whether that draw lies in the world camera and
// whether it is the crosshair sprite, and asks for ambient occlusion with the
// world camera when the scene qualified: as the world camera's scope ends
// (before an overlay such as the HUD is drawn over the world), or at
// EndScene when the scene ends inside that scope. It recognises
// the game's two world vertex shaders, whose constants carry the camera, and
// arms a three-frame temporal capture on F8.
//
// The device's draw slots carry their own names here: `begin_draw`,
// `end_draw`, `draw_result`, `draw_completed`, `present_begin`,
// `before_present` and `device_destroyed` are the draw-call start, end and
// result, the recorded draw, the start and end of Present, and the device's
// destruction.
//
// Game thread only. Nothing here throws or allocates after construction;
// every refusal is a decision, logged at a thinned cadence.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/effects/profile_rules.h"
#include "runtime/effects/render_profile_interface.h"

namespace vorla::games::mp2 {

// What one scene has shown the profile since its depth clear.
struct SceneRecord {
  Matrix reference_projection{};
  std::array<uint32_t, 4> reference_viewport{};  // X, Y, Width, Height
  float reference_min_z = 0.0f;
  float reference_max_z = 0.0f;
  uint32_t opaque_draws = 0;
  uint32_t nonopaque_draws = 0;
  uint32_t interleaved_draws = 0;
  uint32_t reasons = 0;  // kReasonProjection | kReasonProgrammable | kReasonColoredFog
  uint8_t cleared = 0;
  uint8_t rejected = 0;
  uint8_t attempted = 0;
  uint8_t nonopaque_seen = 0;
  uint8_t full_viewport_seen = 0;
  // Composed as its world scope ended; EndScene has nothing more to do.
  uint8_t composed_at_scope_end = 0;
  float clear_depth = 1.0f;
};

// A recognised world vertex shader: the number of tokens its digest covers
// and the digest.
struct VertexShaderDigest {
  uint32_t tokens;
  uint64_t digest;
};

// One of the game's crosshair textures and the digest of its level 0.
struct CrosshairDigest {
  const char* asset;
  uint64_t digest;
};

// The crosshair table in force; at most kCrosshairRowLimit rows.
inline constexpr size_t kCrosshairRowLimit = 32;
std::span<const CrosshairDigest> crosshair_digests();

inline constexpr uint32_t kReasonProjection = 1;
inline constexpr uint32_t kReasonProgrammable = 2;
inline constexpr uint32_t kReasonColoredFog = 4;

class Profile final : public vk::RenderProfile {
 public:
  bool available() override { return true; }
  void attach(vk::PrimitiveDevice&, const D3DPRESENT_PARAMETERS&) override {}
  void detach(vk::PrimitiveDevice&) override {}
  void configure(launcher::GtaoSettings& settings) override;
  void begin_draw(vk::PrimitiveDevice&, uint32_t, uint32_t) override {}
  void end_draw(vk::PrimitiveDevice&) override {}
  void draw_result(vk::PrimitiveDevice&, HRESULT) override {}
  void device_destroyed(vk::PrimitiveDevice&) override {}
  void on_reset(vk::PrimitiveDevice&) override {}
  void on_begin_scene(vk::PrimitiveDevice&) override {}
  void on_scene_ended(vk::PrimitiveDevice&) override {}
  vk::ShaderClassification classify_vertex_shader(const shader::DecodedShaderProgram& function) override;
  bool targets_valid(const vk::DrawSnapshot& snapshot, vk::EffectBridge& bridge) override;
  bool before_draw(const vk::DrawSnapshot& snapshot, vk::EffectBridge& bridge) override;
  void after_draw(const vk::DrawSnapshot& snapshot, vk::EffectBridge& bridge) override;
  void draw_completed(const vk::DrawSnapshot&) override {}
  void present_begin() override {}
  void before_present(vk::PrimitiveDevice&) override {}
  void on_clear(float depth, uint8_t full_target) override;
  void on_end_scene(const vk::DrawSnapshot& snapshot, vk::EffectBridge& bridge) override;
  void on_present() override;
  void on_set_render_target() override;

  bool hotkeys_enabled() const { return hotkeys_enabled_; }

 private:
  // The draw's projection over the whole target when it has one, with the
  // classification of its shaders.
  struct DrawCamera {
    Matrix projection{};   // the draw's own projection, a shader's when known
    bool known = false;    // the projection is the one the draw uses
    bool pretransformed = false;
    bool projected = false;  // `full_target` holds the draw's full-target projection
    Matrix full_target{};
  };
  DrawCamera draw_camera(const vk::DrawSnapshot& snapshot) const;

  void reset_scene_record();
  void forget_camera();
  void track_camera(const vk::DrawSnapshot& snapshot);
  void count_draw(const vk::DrawSnapshot& snapshot, const DrawCamera& camera, bool opaque);
  uint8_t effect_phase(const vk::DrawSnapshot& snapshot, ir::AmbientOcclusionFrame& params, uint32_t& reason) const;
  void log_boundary(const vk::DrawSnapshot& snapshot, const ir::AmbientOcclusionFrame& params, uint32_t reason,
                    bool known, bool transformed) const;
  bool crosshair(const vk::DrawSnapshot& snapshot);
  bool scene_qualifies() const;
  void end_world_scope(const vk::DrawSnapshot& snapshot, vk::EffectBridge& bridge);
  bool submit_boundary(const vk::DrawSnapshot& snapshot, vk::EffectBridge& bridge, uint8_t phase,
                       const ir::AmbientOcclusionFrame& params, bool sprite);
  void apply_gtao(const vk::DrawSnapshot& snapshot, vk::EffectBridge& bridge, const char* point);
  bool f8_counted() const;
  bool logged_frame() const { return frame_ < 3 || frame_ % 120 == 0; }

  launcher::GtaoSettings settings_{};
  SceneRecord scene_{};
  Matrix camera_{};
  bool camera_valid_ = false;
  uint32_t camera_draws_ = 0;
  // The last boundary this profile submitted opened the world camera's scope.
  bool world_scope_ = false;
  uint64_t skipped_scenes_ = 0;
  uint64_t frame_ = 0;
  uint32_t crosshair_logged_ = 0;  // one bit per crosshair table row
  bool hotkeys_enabled_ = false;
  bool f8_down_ = false;
  uint32_t capture_frames_left_ = 0;
  uint32_t captures_ = 0;
  HWND window_ = nullptr;
};

}  // namespace vorla::games::mp2
