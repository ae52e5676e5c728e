// The receiver camera record of a shader model 2/3 receiver draw. A draw
// keeps its own camera only when the camera describes exactly the raster the
// draw is made with; any other draw gets the default record, with which the
// program writes no normal, so a surface never holds a normal of the wrong
// camera.

#include <algorithm>
#include <cstring>
#include <iterator>

#include "runtime/effects/sun/native_receiver_surface.h"
#include "runtime/ir/effect_camera.h"
#include "runtime/vk/receiver_uniforms.h"
#include "runtime/vk/shader23_resources.h"

namespace vorla::vk {
namespace {

constexpr size_t kReceiverStage = 2;  // of the slot's last uniform blocks
constexpr uint32_t kDefaultKind = 1;
constexpr uint32_t kFirstTrianglePrimitive = 4;

// No camera: the draw's viewport, the identity projection and its depth range.
receiver::ShaderReceiverUniforms default_record(const std::array<float, 4>& viewport, const DrawStateA& state) {
  receiver::ShaderReceiverUniforms record;
  std::copy(viewport.begin(), viewport.end(), record.viewport);
  record.scales[0] = record.scales[1] = 1.0f;
  record.offsets[0] = record.offsets[1] = 0.0f;
  record.depth_min = state.min_depth;
  record.depth_max = state.max_depth;
  record.kind = kDefaultKind;
  record.view_count = 1;
  return record;
}

bool same_bytes(const Shader23UniformRecord& last, const receiver::ShaderReceiverUniforms& record) {
  return last.valid && last.size == sizeof(record) && std::memcmp(last.shadow.data(), &record, sizeof(record)) == 0;
}

}  // namespace

receiver::ShaderReceiverUniforms PrimitiveRenderer::shader23_receiver_record(const Shader23DrawRequest& draw,
                                                                              bool keeps_outputs) {
  const DrawStateA& state = *draw.state;
  receiver::ShaderReceiverUniforms given;
  if (draw.receiver_uniforms != nullptr)
    given = *draw.receiver_uniforms;
  else
    std::memset(static_cast<void*>(&given), 0, sizeof(given));  // no camera: every word 0
  if (!keeps_outputs) return default_record(draw.viewport, state);

  const float* projection = draw.vertex_uniforms->clip_scale_bias;
  const bool raster = std::equal(draw.viewport.begin(), draw.viewport.end(), std::begin(given.viewport)) &&
                      given.scales[0] == projection[0] && given.scales[1] == projection[1] &&
                      given.offsets[0] == projection[2] && given.offsets[1] == projection[3] &&
                      given.depth_min == state.min_depth && given.depth_max == state.max_depth;
  // A triangle draw that owns the depth it writes.
  const bool surface_draw = draw.geometry->primitive_type >= kFirstTrianglePrimitive && state.blend_enable == 0 &&
                            state.depth_enable != 0 && state.depth_write_enable != 0;
  const bool known = same_bytes(active_frame().shader23_last_uniforms[kReceiverStage], given) ||
                     ir::check_effect_camera(given);
  // While the surface is current its normals are of the scope's camera only.
  const NativeReceiverScope* scope = native_receiver_scope_.get();
  const bool scope_camera = given.kind != 2 || !receiver_surface_current() ||
                            receiver::same_camera(given, scope->saved_camera);
  if (raster && surface_draw && known && scope_camera) return given;
  return default_record(draw.viewport, state);
}

}  // namespace vorla::vk
