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
#include <cstdint>

#include "runtime/effects/gtao_settings.h"

namespace vorla::shader {
struct DecodedShaderProgram;
}  // namespace vorla::shader

namespace vorla::vk {

class PrimitiveDevice;
struct ShaderApi;

namespace irbridge {
class Bridge;
}  // namespace irbridge

// A view of the device state for one profile call, built on the stack and
// valid only during that call.
struct DrawSnapshot {
  uint32_t target_width = 0;
  uint32_t target_height = 0;
  const D3DPRESENT_PARAMETERS* presentation = nullptr;
  const ShaderApi* shaders = nullptr;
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
  virtual bool targets_valid(const DrawSnapshot& snapshot, irbridge::Bridge& bridge) = 0;
  virtual bool before_draw(const DrawSnapshot& snapshot, irbridge::Bridge& bridge) = 0;
  virtual void after_draw(const DrawSnapshot& snapshot, irbridge::Bridge& bridge) = 0;
  virtual void draw_completed(const DrawSnapshot& snapshot) = 0;
  virtual void present_begin() = 0;
  virtual void before_present(PrimitiveDevice& device) = 0;
  virtual void on_clear(float depth, uint8_t full_target) = 0;
  virtual void on_end_scene(const DrawSnapshot& snapshot, irbridge::Bridge& bridge) = 0;
  virtual void on_present() = 0;
  virtual void on_set_render_target() = 0;
};

}  // namespace vorla::vk
