// A model shadow recording past admission: the position variants of the
// model's programs, the storage with its buffers and set, the focus compute,
// the map drawn from the model's own draws, and the use of a recorded
// context by a later pass of the same frame.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/effects/sun/model_focus_recorder.h"
#include "runtime/effects/sun/sun_effect_requests.h"
#include "runtime/effects/sun/sun_target_restore.h"
#include "runtime/shader/linkage/stage_results.h"
#include "runtime/vk/shader23_resources.h"

namespace vorla::vk {
namespace {

using Context = PrimitiveRenderer::NativeModelShadowContext;
using Program = std::shared_ptr<PrimitiveRenderer::ShaderProgram23>;

// Besides what keeps any program from a stage override, the position
// variant needs a vertex stage without authored normals (the reprojected
// position replaces only the native outputs) and without the receiver
// blocks, which the model shadow's set does not carry.
constexpr uint8_t kModelExclusionAuthoredNormal = 1u << 4;
// Both model bits are ORed into the byte that override_exclusions returns, so a new bit must not
// overlap the bits used there or 1u << 4.
constexpr uint8_t kModelExclusionReceiverUniforms = 1u << 5;

// Zero means that the program can take the position variant; the recording refuses the whole
// request on any other value. With an authored normal and receiver uniforms both present, bits 4
// and 5 are set and add 0x30.
uint8_t model_position_exclusions(const PrimitiveRenderer::ShaderProgram23& program) {
  uint8_t markers = program.override_exclusions();
  // -1 stands for no authored normal. Location 0 is a real location and excludes the program like
  // any other.
  if (program.link.plan.vertex.authored_normal_varying_location != -1) markers |= kModelExclusionAuthoredNormal;
  if (program.receiver_uniforms != 0 || program.receiver_normal_uniforms != 0)
    markers |= kModelExclusionReceiverUniforms;
  return markers;
}

// A retained model draw the map can take as it is: its uniforms and state,
// its two constant versions, its source word, no extra set or inline bytes
// of its own, and triangles from buffer streams.
bool model_draw_profile(const ModelShadowDraw& model) {
  const Shader23DrawRequest& draw = model.draw;
  // These null checks have to run before model_draw_raster and map_draw_state, which dereference
  // the vertex uniforms and the state without testing them.
  if (draw.vertex_uniforms == nullptr || draw.pixel_uniforms == nullptr || draw.state == nullptr ||
      !draw.textures || draw.vertex_version == 0 || draw.pixel_version == 0 || model.source == 0 ||
      draw.extra_set != 0 || !draw.vertex_bytes.empty() || !draw.index_bytes.empty()) {
    return false;
  }
  const PrimitiveRenderer::ShaderGeometry23* geometry = model.geometry.get();
  if (geometry == nullptr || geometry->count == 0 || geometry->primitive_type < 4 || geometry->primitive_type > 6)
    return false;
  // One stream backed by a buffer is enough; the other streams may have none.
  return std::any_of(geometry->streams.begin(), geometry->streams.end(),
                     [](const Shader23Stream& stream) { return stream.buffer != nullptr; });
}

// The draw rasterises as the request's camera does: the warp rows start
// from the camera's clip space.
bool model_draw_raster(const Shader23DrawRequest& draw, const ir::EffectCamera& camera) {
  // The clip vector holds the x and y scale first, then the x and y offset. The comparison is
  // exact on purpose of the shared warp rows: a draw with scale 0.5 under a camera with scale 1
  // would land elsewhere in the map, so one mismatch refuses the recording.
  const float* clip = draw.vertex_uniforms->clip_scale_bias;
  return camera.scales[0] == clip[0] && camera.scales[1] == clip[1] && camera.offsets[0] == clip[2] &&
         camera.offsets[1] == clip[3] && camera.depth_min == draw.state->min_depth &&
         camera.depth_max == draw.state->max_depth;
}

// The model's state for the map: depth tested and written over the whole
// depth range, no colour, blending, stencil, scissor or culling (the light
// may see either face). The alpha test stays so that cut-out parts cast no
// shadow.
DrawStateA map_draw_state(const DrawStateA& source) {
  // Fields that are not set below keep the scene draw's values, which is how the alpha test comes
  // through.
  DrawStateA state = source;
  state.depth_enable = 1;
  state.depth_write_enable = 1;
  // Together with the clear to 1.0 this keeps the depth closest to the sun, and a fragment at
  // exactly 1.0 still passes.
  state.depth_comparison = 4;  // less or equal
  state.color_write_mask = 0;
  state.blend_enable = 0;
  state.stencil_enable = 0;
  state.two_sided_stencil = 0;
  state.scissor_enable = 0;
  state.cull_mode = 1;
  state.pretransformed_depth_clamp = 0;
  // The scene draw's own range is replaced here, so the comparison with the camera's range has to
  // use the original state, as model_draw_raster does.
  state.min_depth = 0.0f;
  state.max_depth = 1.0f;
  state.fog_enable = 0;
  return state;
}

// Takes the first three elements and leaves out the fourth, the translation. For a light row this
// is the change in light space per unit moved along the row's direction: (0.3, 0, 0.4) gives 0.5.
float row_length(const float* row) { return std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]); }

// What the focus compute starts from: the host fit and the camera.
FocusInput focus_input(const ModelShadowRecord& record, const float light[16],
                       const float warp[sun::kModelWarpValues], uint32_t resolution) {
  FocusInput input{};
  // The 20 warp values split into 16 for the matrix rows and, from index 16 on, four for the
  // raster row.
  std::memcpy(input.initial.warp_rows, warp, sizeof(input.initial.warp_rows));
  std::memcpy(input.initial.raster, warp + 16, sizeof(input.initial.raster));
  for (int row = 0; row < 4; ++row) {
    // Transposes the light matrix, so that each group of four is a column whose dot product with a
    // position gives one light coordinate. The x translation, light[12], lands in light_rows[3].
    for (int k = 0; k < 4; ++k) input.initial.light_rows[4 * row + k] = light[4 * k + row];
  }
  input.initial.focus[0] = static_cast<float>(resolution);
  input.initial.focus[3] = 1.0f;
  input.camera = record.camera;
  // The rows must be filled before this. Their lengths turn distances in position units into light
  // units: with sx = 0.1 the x margin of 0.005 becomes 0.0005 and the smallest half size of 0.02
  // becomes 0.002.
  const float sx = row_length(input.initial.light_rows);
  const float sy = row_length(input.initial.light_rows + 4);
  input.padding[0] = 0.005f * sx;
  input.padding[1] = 0.005f * sy;
  input.padding[2] = 0.02f * sx;
  input.padding[3] = 0.02f * sy;
  return input;
}

// Images are compared by identity, not by description: two images of equal size and format are
// different slices.
bool same_slice(const ImageSlice& a, const ImageSlice& b) {
  return a.image == b.image && a.level == b.level && a.layer == b.layer;
}

}  // namespace

// Looks the variant up by program id and builds it on a miss. A failure gives an empty pointer and
// is not cached, so the next recording tries again.
Program PrimitiveRenderer::ModelFocusRecorder::position_variant(const Program& program) {
  std::map<uint64_t, Program>& variants = state_->variants;
  if (auto found = variants.find(program->id); found != variants.end()) return found->second;
  // Starting from the options the program was linked with leaves the reprojection flag as the one
  // option that differs.
  vorla::shader::Glsl23Options options = program->link.plan.vertex;
  options.position_reprojection = 1;
  const vorla::shader::VertexStageResult23 vertex =
      vorla::shader::specialize_vertex_variant(program->link.vertex, options, false);
  if (vertex.text.empty()) return {};
  const std::shared_ptr<NativeModelShadowLayout>& owner = layout();
  Program variant = r_.create_vertex_stage_override23(program, vertex.text, program->id, owner,
                                                      {owner->set_layout, owner});
  if (!variant) return {};
  // The map is ordered by id, so a full cache drops the lowest id, not the least recently used
  // one. Variants already collected for the current recording survive this, because the caller
  // holds its own references.
  if (variants.size() >= ModelShadowState::kMaxVariants) variants.erase(variants.begin());
  variants.emplace(program->id, variant);
  return variant;
}

// Expects bind to have filled the storage, and variants[i] to belong to draws[i]. Any failed clear
// or draw gives false, and the caller then discards the context.
bool PrimitiveRenderer::ModelFocusRecorder::draw_map(const std::shared_ptr<NativeModelShadowContext>& context,
                                                     std::span<const ModelShadowDraw> draws,
                                                     std::span<const Program> variants) {
  Context::Storage& storage = *context->storage;
  const uint32_t size = storage.map->description.width;
  // Has to be constructed before the binding and the target size are overwritten below.
  SunTargetRestore restore(r_);
  r_.end_render_pass();
  // The empty colour slice makes this a depth-only target.
  r_.current_binding_ = r_.attachment_binding(ImageSlice{}, ImageSlice{storage.map, 0, 0}, false, false, false, false);
  r_.target_width_ = size;
  r_.target_height_ = size;
  ClearRequest clear;
  clear.flags = 2;
  clear.depth = 1.0f;
  clear.rectangles.push_back({0, 0, static_cast<int32_t>(size), static_cast<int32_t>(size)});
  r_.begin_render_pass();
  if (!r_.clear(clear)) return false;
  const float extent = static_cast<float>(size);
  for (size_t i = 0; i < draws.size(); ++i) {
    // The draw request points at this local state, so it must outlive the
    // attempt_shader23_geometry call of the same iteration.
    const DrawStateA state = map_draw_state(*draws[i].draw.state);
    Shader23DrawRequest draw = draws[i].draw;
    draw.geometry = draws[i].geometry.get();
    draw.program = variants[i];
    draw.state = &state;
    draw.viewport = {0.0f, 0.0f, extent, extent};
    // Nothing is lost by overwriting the extra set, since model_draw_profile accepted only draws
    // whose own was zero.
    draw.extra_set = reinterpret_cast<uint64_t>(storage.set);
    draw.keep_alive = context;
    // One draw that fails spoils the map, as the parts not drawn would cast no shadow.
    if (r_.attempt_shader23_geometry(draw) != ShaderDrawAttempt23::Drawn) return false;
    r_.retain_image_for_frame(storage.map);
    r_.retain_in_frame(storage.uniforms);
  }
  // The pass must end before the map changes from an attachment to an image that fragment shaders
  // read.
  r_.end_render_pass();
  r_.transition_image(storage.map, 0, 1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
                      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
  restore.restore();
  return true;
}

// Checks everything first, then takes a storage, fills it, optionally refines the fit on the GPU
// and draws the map. An empty result means that there is no map to use.
std::shared_ptr<PrimitiveRenderer::NativeModelShadowContext> PrimitiveRenderer::record_native_model_shadow(
    const ModelShadowRequest& request) {
  ModelFocusRecorder recorder(*this);
  auto context = std::make_shared<NativeModelShadowContext>();
  float warp[sun::kModelWarpValues];
  // Admission fills the context's request and light matrix in place; on refusal the context is
  // simply dropped. It also runs before begin_frame, so a refused request starts no frame.
  if (!recorder.admit(request, context->request, context->light_matrix, warp)) return {};
  const uint64_t frame = context->request.identities[0];
  if (!recording_ && !begin_frame()) return {};
  try {
    recorder.layout();
    const ir::EffectCamera& camera = request.camera.camera;
    std::vector<std::shared_ptr<ShaderProgram23>> variants;
    variants.reserve(request.draws.size());
    for (const ModelShadowDraw& draw : request.draws) {
      const std::shared_ptr<ShaderProgram23>& program = draw.draw.program;
      // The order matters: the program is tested before it is dereferenced, and the profile check
      // clears the way for model_draw_raster.
      if (!program || program->generation != session_id_ || model_position_exclusions(*program) != 0 ||
          !model_draw_profile(draw)) {
        recorder.refuse("native draw profile", frame);
        return {};
      }
      if (!model_draw_raster(draw.draw, camera)) {
        recorder.refuse("native draw raster", frame);
        return {};
      }
      std::shared_ptr<ShaderProgram23> variant = recorder.position_variant(program);
      if (!variant) {
        recorder.refuse("native POSITION variant", frame);
        return {};
      }
      variants.push_back(std::move(variant));
      if (std::find(context->sources.begin(), context->sources.end(), draw.source) == context->sources.end())
        context->sources.push_back(draw.source);
    }

    const sun::ModelFocusSettings settings = sun::model_focus_settings(request);
    // Taken after the loop, so that a request with one unsuitable draw occupies no storage. The
    // result is empty when the pool is full of storages in use or a resource could not be made.
    context->storage = recorder.storage(settings.resolution);
    if (!context->storage) return {};
    // The scene's slices have to be noted before draw_map swaps the binding;
    // use_model_shadow_context compares them later.
    context->colour = current_binding_->color;
    context->depth = current_binding_->depth;
    context->session = session_id_;
    // Admission refuses a counter at its maximum, so the increment cannot wrap to 0, the value
    // that marks an unrecorded context.
    context->generation = ++model_shadow_->generation;
    context->depth_bias = settings.depth_bias;

    Context::Storage& storage = *context->storage;
    const FocusInput input = focus_input(context->request, context->light_matrix, warp, settings.resolution);
    recorder.bind(storage, input, context->depth, depth_winner_target_);
    end_render_pass();
    // The frame's reference keeps the storage from counting as free while its commands are
    // pending. It is added before any command uses the storage, so it also covers a map draw that
    // fails halfway.
    active_frame().model_shadows.push_back(context);
    retain_image_for_frame(storage.map);
    retain_in_frame(storage.uniforms);
    // Without this step the map is drawn with the host fit that bind copied into the uniforms.
    if (settings.focus_gpu) recorder.focus(storage, camera, context->depth, depth_winner_target_);
    if (!recorder.draw_map(context, request.draws, variants)) {
      recorder.refuse("native map draw", frame);
      return {};
    }
    // Logs at generations 1, 2, 4, 8 and so on, so 1000 recordings leave ten lines.
    if (std::has_single_bit(context->generation)) {
      log_message(LogLevel::Info,
                  "Native model Sun map recorded: size=%u focus_gpu=%u draws=%zu generation=%llu frame=%llu; "
                  "completion/fit remain GPU-owned",
                  settings.resolution, settings.focus_gpu ? 1u : 0u, request.draws.size(),
                  static_cast<unsigned long long>(context->generation), static_cast<unsigned long long>(frame));
    }
    return context;
  } catch (const std::exception& error) {
    log_message(LogLevel::Info, "Native model shadow preparation refused: %s; original model draw retained",
                error.what());
    return {};
  }
}

// Lets a later pass sample the map if it has the same three identities, the same colour and depth
// slices and a completed depth winner of that frame. False leaves the frame's lists untouched.
bool PrimitiveRenderer::use_model_shadow_context(const std::shared_ptr<NativeModelShadowContext>& context,
                                                 const std::array<uint64_t, 3>& identities) {
  if (!context || !context->storage || context->session != session_id_ || context->generation == 0) return false;
  if (!std::equal(identities.begin(), identities.end(), std::begin(context->request.identities))) return false;
  const std::shared_ptr<AttachmentBinding>& binding = current_binding_;
  if (!binding || !same_slice(binding->color, context->colour) || !same_slice(binding->depth, context->depth))
    return false;
  if (!depth_winner_active_ || !depth_winner_complete_ || depth_winner_frame_ != identities[0] ||
      !is_current_depth_slice(binding->depth) || !recording_) {
    return false;
  }
  std::vector<std::shared_ptr<NativeModelShadowContext>>& kept = active_frame().model_shadows;
  // Several passes may use one context, so it is added to the frame's list just once.
  if (std::find(kept.begin(), kept.end(), context) == kept.end()) kept.push_back(context);
  retain_image_for_frame(context->storage->map);
  retain_in_frame(context->storage->uniforms);
  transition_image(context->storage->map, 0, 1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
  return true;
}

}  // namespace vorla::vk
