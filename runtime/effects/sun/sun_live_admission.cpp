// The live pass's admission: every check before anything is recorded, and
// the Sun block they fill. A refusal is silent but for the thinned line of
// expanded work.

#include <bit>
#include <cmath>
#include <cstring>

#include "runtime/core/log.h"
#include "runtime/effects/sun/native_model_shadow.h"
#include "runtime/effects/sun/native_receiver_surface.h"
#include "runtime/effects/sun/sun_capture.h"
#include "runtime/effects/sun/sun_forward.h"
#include "runtime/effects/sun/sun_live_pass.h"
#include "runtime/effects/sun/sun_map_pool.h"
#include "runtime/effects/sun/sun_math.h"
#include "runtime/ir/effect_camera.h"
#include "runtime/vk/renderer_internal.h"

namespace vorla::vk {
namespace {

using Live = PrimitiveRenderer::SunLivePass;

bool finite_matrix(const sun::Matrix4f& m) {
  for (float value : m) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

bool unit_interval(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }

bool sampled_capable(const ImageResource& image) {
  return (image.description.usage & VK_IMAGE_USAGE_SAMPLED_BIT) != 0 && image.sampled_view != VK_NULL_HANDLE;
}

bool depth_format(int32_t format) {
  return format == VK_FORMAT_D16_UNORM || format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D24_UNORM_S8_UINT;
}

// The smallest step of the depth code: a 16-bit depth quantises far more
// coarsely than a float or 24-bit one.
float depth_code_quantum(int32_t format) {
  // As floats the two patterns lie just above 2^-16 and 2^-24. D32_SFLOAT shares the smaller one
  // with the 24-bit format.
  return std::bit_cast<float>(format == VK_FORMAT_D16_UNORM ? 0x37800080u : 0x33800001u);
}

bool cascade_admitted(const SunMapCascade& cascade) {
  if (cascade.resolution < 1 || cascade.resolution > sun::kMaxSunMapSize) return false;
  for (float value : cascade.light_matrix) {
    if (!std::isfinite(value)) return false;
  }
  const float* m = cascade.light_matrix;
  // These four elements produce w, so the matrix must be affine: w stays 1 and light-space
  // positions need no perspective division.
  return m[3] == 0.0f && m[7] == 0.0f && m[11] == 0.0f && m[15] == 1.0f;
}

// The distances of consecutive cascades must chain: each begins where the
// previous ends, and blends end within the next cascade.
bool cascade_chain_admitted(const SunMapCascade* cascades, uint32_t count) {
  // A lone cascade has no neighbour to chain with, so its distances are not looked at, not even
  // for being finite.
  if (count < 2) return true;
  for (uint32_t i = 0; i < count; ++i) {
    const SunMapCascade& c = cascades[i];
    if (!std::isfinite(c.near_depth) || !std::isfinite(c.far_depth) || !std::isfinite(c.blend_begin) || !std::isfinite(c.blend_end))
      return false;
    if (!(0.0f < c.near_depth && c.near_depth < c.far_depth)) return false;
    if (!(c.near_depth <= c.blend_begin && c.blend_begin <= c.far_depth && c.far_depth <= c.blend_end))
      return false;
    if (i == 0) continue;
    const SunMapCascade& previous = cascades[i - 1];
    // The slack grows with distance but never falls below 1e-4: a cascade that begins at 50 may
    // miss the previous end by 5e-4, one that begins at 5 by 1e-4. With cascades 1 to 10 and 10 to
    // 50, the first may blend until 50 at the latest.
    const double slack = std::max(1e-5 * c.near_depth, 1e-4);
    if (std::fabs(double{c.near_depth} - previous.far_depth) > slack) return false;
    if (previous.blend_end > c.far_depth) return false;
  }
  return true;
}

}  // namespace

// The order of the steps matters: layout_ is planned before the cascade constants use it, and
// admit_receiver_camera sets origin_, which admit_water and the constants both subtract from or
// build on. A refusal can leave the block partly filled, so it must be used only after a true
// result.
bool PrimitiveRenderer::SunLivePass::admit() {
  PrimitiveRenderer& r = r_;
  const std::shared_ptr<AttachmentBinding>& binding = r.current_binding_;
  if (!r.sun_enabled() || !r.ready_ || !binding || !binding->color.valid() || !binding->depth.valid() ||
      !r.deferred_draws_.empty()) {
    return false;
  }
  if (!unit_interval(in_.bias_world) || !unit_interval(in_.strength)) return false;

  const std::shared_ptr<SunMapContext>& maps = in_.maps;
  if (!maps || maps->generation == 0 || !maps->storage || maps->session != r.session_id_) return false;
  const uint32_t count = maps->layout.count;
  // Something must receive the shadow: replayed batches, a receiver surface or a pass-local
  // capture. A surface excludes batches, because its depth and normals already describe the
  // receivers.
  if (in_.receiver_batches.empty() && !in_.surface && in_.capture == nullptr) return false;
  if (in_.receiver_batches.size() > kMaxReceiverBatches || count < 1 || count > sun::kMaxSunCascades) return false;
  if (in_.surface && (!in_.receiver_batches.empty() || !r.receiver_surface_matches(in_.surface))) return false;

  // The plan repeats the context's own layout.
  uint32_t sizes[sun::kMaxSunCascades] = {};
  // The count was bounded by kMaxSunCascades above, which keeps this loop inside the array.
  for (uint32_t i = 0; i < count; ++i) sizes[i] = maps->cascades[i].resolution;
  const uint8_t mode = maps->layout.atlas ? sun::kSunAtlasRequired : sun::kSunSeparateMaps;
  if (!sun::plan_sun_map_layout(sizes, count, mode, maps->layout.bytes, layout_)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!cascade_admitted(maps->cascades[i])) return false;
  }
  if (!cascade_chain_admitted(maps->cascades.data(), count)) return false;
  if (!admit_expanded_work() || !admit_depth()) return false;
  // The view must be rigid because admit_water recovers the eye with the transposed rotation,
  // which equals the inverse only then.
  if (!finite_matrix(in_.replay_camera) || !sun::sun_view_rigid(in_.view)) return false;
  if (!admit_receiver_camera() || !admit_water()) return false;
  if (!sun::fill_sun_cascade_constants(block_, maps->cascades.data(), count, layout_, in_.view, origin_,
                                       in_.bias_world)) {
    return false;
  }
  const int32_t format = binding->depth.image->description.format;
  block_.parameters[0] = in_.strength;
  block_.parameters[1] = depth_code_quantum(format);
  block_.parameters[2] = 0.02f;  // metres two reconstructions of one surface may disagree by
  block_.parameters[3] = static_cast<float>(count);
  return true;
}

// Adds up the work of the receivers and casters and collects every reason to refuse as a bit, so
// one log line can name several. The member totals are added to, not reset, so a second call on
// the same pass would count the work twice.
bool PrimitiveRenderer::SunLivePass::admit_expanded_work() {
  const SunMapContext& maps = *in_.maps;
  uint32_t reasons = 0;
  uint64_t source_indices = 0;
  uint64_t pass_instances[5] = {};
  uint32_t passes = 0;
  // The replayed receivers, drawn by this pass.
  if (!native_mode()) {
    uint64_t pass_indices = 0;
    for (const DepthDiagnosticBatch& batch : in_.receiver_batches) {
      const uint64_t instances = batch.poses.size();
      // An oversized batch is flagged and left out of the sums, so the logged totals do not
      // include it. The loop goes on to measure the others.
      if (instances > kMaxPoses || batch.index_count > kMaxPassIndices) {
        reasons |= 1;
        continue;
      }
      // Expanded work counts each index once per pose, source work once per batch: 3000 indices
      // with 10 poses add 30000 here and 3000 to pass_indices.
      expanded_indices_ += uint64_t{batch.index_count} * instances;
      pass_indices += batch.index_count;
      pass_instances[passes] += instances;
    }
    // Batches that each fit can still exceed the limit together.
    if (pass_indices > kMaxPassIndices) reasons |= 2;
    source_indices += pass_indices;
    instance_passes_ += pass_instances[passes];
    ++passes;
  }
  // The casters the published maps were drawn from.
  if (maps.index_total > kMaxPassIndices) reasons |= 2;
  expanded_indices_ += maps.expanded_index_total;
  source_indices += maps.index_total;
  // The casters take slot 1 after replayed receivers, but slot 0 in native mode, where the block
  // above was skipped.
  pass_instances[passes] = maps.instance_total;
  instance_passes_ += maps.instance_total;
  light_batches_ = maps.batch_total;
  // An unbounded map context lifts only the limits on the two totals; the batch and source index
  // limits still hold.
  if (maps.unbounded == 0) {
    if (instance_passes_ > kMaxInstances) reasons |= 4;
    if (expanded_indices_ > kMaxExpandedIndices) reasons |= 8;
  }
  if (reasons == 0) return true;

  uint64_t& refusals = r_.sun_state_->expanded_work_refusals;
  ++refusals;
  // The counter lives in the renderer's sun state, so it spans passes. A line is written only at
  // refusals 1, 2, 4, 8 and so on.
  if (std::has_single_bit(refusals)) {
    log_message(LogLevel::Info,
                "Sun expanded work refused: count=%llu cascades=%zu receiver_batches=%zu light_batches=%zu "
                "instance_passes=%llu expanded_indices=%llu source_indices=%llu reasons=%u "
                "pass_instances=%llu/%llu/%llu/%llu/%llu; reasons=1 batch,2 source,4 operation_instances,8 "
                "operation_indices; native color retained",
                ull(refusals), static_cast<size_t>(maps.layout.count), in_.receiver_batches.size(),
                static_cast<size_t>(light_batches_), ull(instance_passes_), ull(expanded_indices_),
                ull(source_indices), reasons, ull(pass_instances[0]), ull(pass_instances[1]),
                ull(pass_instances[2]), ull(pass_instances[3]), ull(pass_instances[4]));
  }
  return false;
}

bool PrimitiveRenderer::SunLivePass::admit_depth() const {
  const AttachmentBinding& binding = *r_.current_binding_;
  const ImageSlice& depth = binding.depth;
  const ImageResource& image = *depth.image;
  const ImageDescription& d = image.description;
  // The depth must be a single-layer, single-sample image of the target's size, so that a target
  // pixel and a depth texel share coordinates.
  if (depth.level != 0 || depth.layer != 0 || image.session != r_.session_id_ || image.layer_count() != 1 ||
      d.samples != 1 || d.cube != 0 || d.width != r_.target_width_ || d.height != r_.target_height_) {
    return false;
  }
  // Either usage is enough here, since the depth can be copied or sampled. The surface path below
  // insists on sampling.
  if ((d.usage & (VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT)) == 0 || !depth_format(d.format))
    return false;
  return binding.color.image->description.samples == 1;
}

// Chooses how the receiver's positions are found: from a surface, from a pass-local capture or by
// legacy replay, tried in that order. The first two set receiver_mode[0] to 1 and 2, while replay
// leaves it alone. Each path that succeeds has set origin_, the point later positions are relative
// to.
bool PrimitiveRenderer::SunLivePass::admit_receiver_camera() {
  const ImageSlice& depth = r_.current_binding_->depth;
  if (in_.surface) {
    const NativeReceiverSurface& surface = *in_.surface;
    const ir::EffectCamera& camera = surface.camera.camera;
    if (camera.kind != 2 || camera.reserved[0] != 0 || !ir::check_effect_camera(camera)) return false;
    if (surface.depth.image != depth.image || surface.depth.level != depth.level ||
        surface.depth.layer != depth.layer || !sampled_capable(*depth.image)) {
      return false;
    }
    const std::shared_ptr<ImageResource>& normal = surface.normal_target;
    if (!normal || normal->session != r_.session_id_ || !sampled_capable(*normal)) return false;
    const ImageDescription& n = normal->description;
    if (n.format != VK_FORMAT_R16G16B16A16_SFLOAT || n.samples != 1 || normal->layer_count() != 1 ||
        n.width != r_.target_width_ || n.height != r_.target_height_) {
      return false;
    }
    if (!sun::sun_origin_as_float(surface.camera.origin, origin_)) return false;
    // The camera is copied as raw bytes into the block, so the two types must at least agree in
    // size.
    static_assert(sizeof(block_.receiver) == sizeof(camera));
    std::memcpy(&block_.receiver, &camera, sizeof(camera));
    block_.receiver_mode[0] = 1;
    block_.viewmodel = sun::default_sun_camera();
    return true;
  }
  if (in_.capture != nullptr) {
    const SunPassLocalCapture& capture = *in_.capture;
    std::memcpy(origin_.data(), capture.origin, sizeof(capture.origin));
    block_.receiver = capture.camera;
    block_.receiver_mode[0] = 2;
    block_.receiver_mode[1] = capture.domain_image ? 1 : 0;
    block_.receiver_mode[2] = capture.has_viewmodel;
    block_.receiver_mode[3] = capture.exclude_far_domain;
    block_.viewmodel = capture.has_viewmodel ? capture.viewmodel_camera : sun::default_sun_camera();
    // The contact march is set up only when no model shadow context is present. Its failure merely
    // leaves the march off, whereas a failed model shadow refuses the whole pass.
    if (capture.has_viewmodel != 0 && capture.contact != 0 && !capture.model_context) admit_contact();
    return !capture.model_context || admit_model(*capture.model_context);
  }
  // Legacy replay: the receivers are drawn again through the replay camera,
  // their planes relative to the point its clip-space origin projects back
  // to (on the near plane, in front of the eye). Positions are
  // reconstructed relative to that same point, or every plane's offset
  // would be off by its normal's share of the distance to the eye.
  sun::Matrix4f rows{};
  if (!sun::camera_position_from_view(in_.replay_camera, origin_) ||
      !sun::camera_relative_inverse(in_.replay_camera, origin_, rows)) {
    return false;
  }
  std::memcpy(block_.inverse_camera_relative, rows.data(), sizeof(rows));
  block_.receiver = sun::default_sun_camera();
  block_.viewmodel = sun::default_sun_camera();
  return true;
}

// The viewmodel's contact shadow marches from the viewmodel's positions
// towards the Sun in its own clip space; a failed inversion or a light
// without a direction leaves the march off (zero range).
void PrimitiveRenderer::SunLivePass::admit_contact() {
  sun::Matrix4f rows{};
  std::memcpy(rows.data(), block_.viewmodel.inverse_rows, sizeof(rows));
  sun::Matrix4f clip{};
  if (!sun::invert_float_matrix(rows, clip)) return;
  const float* light = in_.maps->cascades[0].light_matrix;
  // These elements weight x, y and z in the light depth, so together they point the way depth
  // grows, away from the Sun. Normalising and negating turns (0, 0, -0.02) into a direction along
  // +z.
  const double x = light[2], y = light[6], z = light[10];
  const double length = std::sqrt(x * x + y * y + z * z);
  if (!std::isfinite(length) || !(length > 0.0)) return;
  std::memcpy(block_.viewmodel_clip_rows, clip.data(), sizeof(clip));
  const float contact[4] = {0.12f, 0.008f, 0.002f, 0.75f};  // range, thickness, normal bias (metres), strength
  std::memcpy(block_.viewmodel_contact, contact, sizeof(contact));
  block_.contact_to_sun[0] = static_cast<float>(-x / length);
  block_.contact_to_sun[1] = static_cast<float>(-y / length);
  block_.contact_to_sun[2] = static_cast<float>(-z / length);
}

// The model shadow's light matrix for positions relative to the eye, and
// its depth bias in light depth units.
bool PrimitiveRenderer::SunLivePass::admit_model(const NativeModelShadowContext& model) {
  const float* m = model.light_matrix;
  std::memcpy(block_.model_light_relative, m, sizeof(block_.model_light_relative));
  // Only the translation changes: the matrix times the origin is folded into it, so relative
  // positions give the same result. With m[0] = 0.5, m[12] = 1 and an origin x of 10 it becomes 6;
  // relative x = 2 then gives 7, as absolute x = 12 did.
  for (int j = 0; j < 4; ++j) {
    const double moved = double{m[j]} * origin_[0] + double{m[4 + j]} * origin_[1] + double{m[8 + j]} * origin_[2] +
                         double{m[12 + j]};
    block_.model_light_relative[12 + j] = static_cast<float>(moved);
  }
  // The length of the depth weights is the change in light depth per metre. At 0.01 per metre, a
  // bias of 0.05 becomes 0.0005.
  const double depth_per_metre = std::sqrt(double{m[2]} * m[2] + double{m[6]} * m[6] + double{m[10]} * m[10]);
  block_.model_shadow[0] = 1.0f;
  block_.model_shadow[1] = static_cast<float>(depth_per_metre * model.depth_bias);
  // Tested after narrowing, because a finite double can become infinite as a float.
  for (float value : block_.model_light_relative) {
    if (!std::isfinite(value)) return false;
  }
  return std::isfinite(block_.model_shadow[1]);
}

// No water is a success and leaves the water fields untouched. Otherwise the direction must be of
// unit length to within 0.001 in its square, and extinction must lie between 0 and 10.
bool PrimitiveRenderer::SunLivePass::admit_water() {
  if (in_.water == nullptr) return true;
  const ir::WaterOptics& water = *in_.water;
  const float height = water.first[0];
  const float extinction = water.first[1];
  const double x = water.second[0], y = water.second[1], z = water.second[2];
  if (!std::isfinite(height) || !std::isfinite(extinction) || extinction < 0.0f || extinction > 10.0f) return false;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || std::fabs(x * x + y * y + z * z - 1.0) > 0.001)
    return false;
  // The eye is the point the view maps to zero.
  const sun::Matrix4f& v = in_.view;
  float eye[3] = {};
  for (int i = 0; i < 3; ++i) {
    // Multiplies the negated translation by the transposed rotation, then makes it relative to
    // origin_. An unrotated view with translation (-3, 0, 0) has its eye at x = 3, which an origin
    // x of 3 turns into 0.
    const double t = -(double{v[4 * i]} * v[12] + double{v[4 * i + 1]} * v[13] + double{v[4 * i + 2]} * v[14]);
    eye[i] = static_cast<float>(t - origin_[static_cast<size_t>(i)]);
    if (!std::isfinite(eye[i])) return false;
  }
  // The cosine between the direction and straight down; a level or rising direction clamps to 0.
  // It feeds the refracted cosine below: 1 stays 1, 0.5 becomes about 0.760 and 0 about 0.661, so
  // the root never sees a negative number.
  const double c = std::clamp(-z, 0.0, 1.0);
  block_.water[0] = height - origin_[2];
  block_.water[1] = extinction;
  // Snell's law with water's refractive index of 1.333: 1 / 1.333^2.
  block_.water[2] = static_cast<float>(std::sqrt(1.0 - (1.0 - c * c) * 0.5627814));
  block_.water[3] = z < 0.0 ? 1.0f : 0.0f;
  std::memcpy(block_.water_eye, eye, sizeof(eye));
  // The height and the origin are each finite, but their difference may still overflow.
  return std::isfinite(block_.water[0]);
}

}  // namespace vorla::vk
