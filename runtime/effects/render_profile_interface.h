#pragma once
// What a game-specific render profile sees of the Vulkan device: the points
// around creation, scenes, clears, target changes, draws and presents where
// the device calls it, and the answers the device acts on. The device knows
// no game; the profile drives screen-space effects through the bridge.
//
// Every call comes from the game thread, inside the device slot that makes
// it. A profile must not call back into the device.

#include <d3d8.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/effects/gtao_settings.h"
#include "runtime/ir/effect_scope.h"

namespace vorla::shader {
struct DecodedShaderProgram;
}  // namespace vorla::shader

namespace vorla::vk {

class PrimitiveDevice;

// What a profile asks of the device's bridge: the effect scope each draw
// opens, the ambient occlusion of a scene, and what the current targets are.
// `camera` is the scene's camera frame (the bridge copies it), null for none.
class EffectBridge {
 public:
  virtual ~EffectBridge() = default;
  // Submits the scope for the next draw without waiting for it.
  virtual bool submit_effect_boundary(uint8_t phase, const ir::AmbientOcclusionFrame* camera, uint8_t crosshair) = 0;
  // Composes the scene's ambient occlusion and waits for the answer;
  // `view_rows` is the 4x4 world camera, or null when it is not known.
  virtual bool apply_ambient_occlusion(const ir::AmbientOcclusionFrame& camera, float clear_depth,
                                       const float* view_rows, uint32_t frame_low, uint32_t frame_high) = 0;
  // The identifiers of the current colour and depth target images; 0 for none.
  virtual uint64_t color_target_identity() const = 0;
  virtual uint64_t depth_target_identity() const = 0;
  // Whether the depth target is a plain one-level 2D image of the colour
  // target's extent.
  virtual bool depth_target_matches_color() const = 0;
};

// What the device keeps of the texture bound at stage 0: its level 0 as the
// CPU sees it; a level count of 0 when stage 0 holds no texture.
struct StageTextureLevel {
  uint64_t identity = 0;
  uint32_t level_count = 0;
  uint32_t format = 0;  // D3DFORMAT of level 0
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t row_pitch = 0;
  const uint8_t* bytes = nullptr;  // the CPU copy of level 0; null without one
  size_t byte_count = 0;
  uint8_t locked = 0;  // level 0 is locked
};

// The register count of the vertex constants a snapshot shows: the camera
// of a recognised world shader lies in c0 to c10.
inline constexpr uint32_t kSnapshotVertexConstants = 11;

// A view of the device state for one profile call, built on the stack and
// valid only during that call.
struct DrawSnapshot {
  uint32_t target_width = 0;
  uint32_t target_height = 0;
  const D3DPRESENT_PARAMETERS* presentation = nullptr;
  // The current shaders. `vertex_shader` is 0, an FVF code or a handle;
  // `vertex_program` is set when it names a live vertex shader, whose
  // classification flags (words 0 and 1) follow. `pixel_shader` is 0 or a
  // handle, `pixel_program` set when it names a live pixel shader, whose
  // program writes depth when `pixel_writes_depth` is set.
  uint32_t vertex_shader = 0;
  uint32_t pixel_shader = 0;
  uint8_t vertex_program = 0;
  uint8_t pixel_program = 0;
  uint8_t pixel_writes_depth = 0;
  uint64_t vertex_flags = 0;
  const float* vertex_constants = nullptr;  // c0 onwards, four floats each
  const D3DMATRIX* projection = nullptr;  // row-major, as Direct3D 8 stores it
  const D3DMATRIX* view = nullptr;
  const D3DVIEWPORT8* viewport = nullptr;
  uint8_t z_enable = 0;
  uint8_t z_write_enable = 0;
  uint8_t alpha_blend_enable = 0;
  uint8_t color_write_enable = 0;
  uint32_t alpha_test_enable = 0;
  uint32_t fog_enable = 0;
  uint32_t fog_color = 0;
  uint32_t fog_table_mode = 0;
  uint32_t fog_vertex_mode = 0;
  IDirect3DBaseTexture8* const* stage_textures = nullptr;  // the 8 stage bindings
  uint32_t stage0_mag_filter = 0;
  uint32_t stage0_min_filter = 0;
  uint32_t stage0_mip_filter = 0;
  StageTextureLevel stage0_level;
};

// What the profile says of a created vertex shader; words 2 and 3 go on to
// the vertex program import.
using ShaderClassification = std::array<uint32_t, 4>;
inline constexpr ShaderClassification kUnclassifiedVertexShader{0, 0, 16, 96};

static_assert(sizeof(launcher::GtaoSettings) == 40, "the ambient occlusion record is 40 bytes");

class RenderProfile {
 public:
  virtual bool available() = 0;
  virtual ~RenderProfile() = default;
  virtual void attach(PrimitiveDevice& device, const D3DPRESENT_PARAMETERS& parameters) = 0;
  virtual void detach(PrimitiveDevice& device) = 0;
  // May change the settings; ambient occlusion is on when the first byte is
  // non-zero afterwards.
  virtual void configure(launcher::GtaoSettings& settings) = 0;
  virtual void begin_draw(PrimitiveDevice& device, uint32_t target_width, uint32_t target_height) = 0;
  virtual void end_draw(PrimitiveDevice& device) = 0;
  virtual void draw_result(PrimitiveDevice& device, HRESULT result) = 0;
  virtual void device_destroyed(PrimitiveDevice& device) = 0;
  virtual void on_reset(PrimitiveDevice& device) = 0;
  virtual void on_begin_scene(PrimitiveDevice& device) = 0;
  virtual void on_scene_ended(PrimitiveDevice& device) = 0;
  virtual ShaderClassification classify_vertex_shader(const ::vorla::shader::DecodedShaderProgram& function) = 0;
  virtual bool targets_valid(const DrawSnapshot& snapshot, EffectBridge& bridge) = 0;
  virtual bool before_draw(const DrawSnapshot& snapshot, EffectBridge& bridge) = 0;
  virtual void after_draw(const DrawSnapshot& snapshot, EffectBridge& bridge) = 0;
  virtual void draw_completed(const DrawSnapshot& snapshot) = 0;
  virtual void present_begin() = 0;
  virtual void before_present(PrimitiveDevice& device) = 0;
  virtual void on_clear(float depth, uint8_t full_target) = 0;
  virtual void on_end_scene(const DrawSnapshot& snapshot, EffectBridge& bridge) = 0;
  virtual void on_present() = 0;
  virtual void on_set_render_target() = 0;
};

}  // namespace vorla::vk
