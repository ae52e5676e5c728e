// The sun producer, the model shadow and the diagnostics of the effect
// executor: the command's references are resolved and its budgets checked
// here; the passes themselves are the sun code's.

#include <cstring>
#include <limits>
#include <stdexcept>

#include "runtime/effects/executor/effect_draw_records.h"
#include "runtime/effects/executor/effect_executor.h"
#include "runtime/effects/sun/depth_diagnostic_batch.h"
#include "runtime/effects/sun/sun_capture.h"
#include "runtime/effects/sun/sun_map_pool.h"
#include "runtime/ir/checked_math.h"
#include "runtime/vk/execution/native_executor.h"
#include "runtime/vk/state_conversion.h"

namespace vorla::execution {
namespace {

constexpr std::uint32_t kR8Unorm = 9;  // VK_FORMAT_R8_UNORM

// A unit of 0 makes a region count for nothing, which is how callers leave out an optional one.
struct Region {
  std::uint64_t width;
  std::uint64_t height;
  std::uint64_t unit;
};

// Whether the regions' bytes, summed without overflow, stay within 128 MiB.
bool region_bytes_within(std::initializer_list<Region> regions) {
  std::uint64_t total = 0;
  for (const Region& region : regions) {
    std::uint64_t bytes = 0;
    // Each step stops at an overflow, so huge dimensions cannot wrap around to a small total that
    // would pass the limit.
    if (!ir::checked_mul(region.width, region.height, bytes) || !ir::checked_mul(bytes, region.unit, bytes) ||
        !ir::checked_add(total, bytes, total)) {
      return false;
    }
  }
  return total <= effectdetail::kReadbackByteLimit;
}

// The size comes from the target's array, so both matrix types must hold the same bytes in the
// same order.
Matrix8 matrix_of(const ir::EffectMatrix& matrix) {
  Matrix8 out;
  std::memcpy(out.m, matrix.data(), sizeof(out.m));
  return out;
}

}  // namespace

// Gives one resolved batch for each input batch, in the same order. A named buffer that is not
// resident throws, so a caller never goes on with a partial list.
std::vector<vk::PrimitiveRenderer::DepthDiagnosticBatch> EffectExecutor::resolve_depth_batches(
    const std::vector<ir::DepthBatch>& batches) {
  std::vector<Renderer::DepthDiagnosticBatch> resolved;
  resolved.reserve(batches.size());
  for (const ir::DepthBatch& batch : batches) {
    Renderer::DepthDiagnosticBatch out;
    out.vertex_buffer = resources_.resident_buffer(batch.vertex_buffer);
    out.index_buffer = resources_.resident_buffer(batch.index_buffer);
    if (!out.vertex_buffer || !out.index_buffer) throw std::runtime_error("Effect depth source version unavailable");
    // The values travel in the order the passes read them.
    out.source_flags = batch.index_size;
    // The offsets carry the b pair first, then the a pair, then the source.
    out.vertex_identity_b = batch.offsets[0];
    out.index_identity_b = batch.offsets[1];
    out.vertex_identity_a = batch.offsets[2];
    out.index_identity_a = batch.offsets[3];
    out.source = batch.offsets[4];
    out.stride = batch.vertex_stride;
    // The two sides name their fields differently: vertex_start comes from stride_value and
    // first_index from position_value. Follow this mapping and not the names when changing either
    // side.
    out.vertex_start = batch.stride_value;
    out.position_offset = batch.position_offset;
    out.first_index = batch.position_value;
    out.index_count = batch.index_count;
    for (const ir::EffectIndexRange& range : batch.index_ranges) out.windows.push_back({range.first, range.count});
    // The cast makes the word signed, so 0xFFFFFFFF becomes a base vertex of -1.
    out.base_vertex = static_cast<std::int32_t>(batch.second_value);
    out.topology = vk::convert_semantic_topology(batch.primitive_kind);
    // The command counts its modes from 0 and the pass from 1, so mode 0 arrives as 1. The alpha
    // comparison below is shifted in the same way.
    out.cull = batch.mode + 1u;
    for (const ir::EffectMatrix& instance : batch.instances) out.poses.push_back(matrix_of(instance));
    for (const ir::EffectMatrix& clip : batch.clips) out.native_clips.push_back(matrix_of(clip));
    for (const std::array<float, 4>& bend : batch.bends) out.bends.push_back({bend[0], bend[1], bend[2], bend[3]});
    // Without an alpha texture the image and the sampler keep their defaults, while the alpha
    // values below are still copied.
    if (!ir::is_empty(batch.alpha_texture)) {
      out.alpha_image = resources_.resolve_image_owner(batch.alpha_texture);
      out.alpha_sampler = vk::convert_semantic_sampler_state(semantic_sampler_state(batch.alpha_sampler));
    }
    out.uv_offset = batch.alpha_value;
    // The reference value comes from alpha_scalar; the command's own alpha_reference field goes to
    // correction_distance further down.
    out.alpha_reference = batch.alpha_scalar;
    out.alpha_function = batch.comparison + 1u;
    out.alpha_conversion = batch.flag;
    out.alpha_scales = batch.alpha_scales;
    // The second vertex buffer is optional, but once the command names one it must be resident
    // like the others.
    if (!ir::is_empty(batch.second_vertex_buffer)) {
      out.normal_source = resources_.resident_buffer(batch.second_vertex_buffer);
      if (!out.normal_source) throw std::runtime_error("Effect depth source version unavailable");
    }
    out.normal_identity = batch.value;
    out.normal_offset = batch.count_value;
    out.normal_stride = batch.second_stride;
    out.correction_distance = batch.alpha_reference;
    resolved.push_back(std::move(out));
  }
  return resolved;
}

// Resolves each cascade's batches, asks the sun code for the maps and keeps the resulting context
// under a new token. Later commands reach the maps through that token.
ir::EffectReply EffectExecutor::run(const ir::SunMapPlan& command) {
  if (!begin_recording(renderer_)) throw std::runtime_error("IR Sun producer begin");
  // Holds the resolved batches until acquire_sun_maps has returned. When the outer vector grows it
  // moves the inner ones, whose elements stay where they are.
  std::vector<std::vector<Renderer::DepthDiagnosticBatch>> batches;
  std::array<vk::SunMapCascade, 4> cascades{};
  for (std::size_t i = 0; i < command.cascades.size(); ++i) {
    const ir::SunCascade& cascade = command.cascades[i];
    batches.push_back(resolve_depth_batches(cascade.batches));
    vk::SunMapCascade& out = cascades[i];
    out.batches = batches.back();
    std::memcpy(out.light_matrix, cascade.matrix.data(), sizeof(out.light_matrix));
    out.resolution = cascade.resolution;
    out.near_depth = cascade.depth_range[0];
    out.far_depth = cascade.depth_range[1];
    out.blend_begin = cascade.second_range[0];
    out.blend_end = cascade.second_range[1];
  }
  Renderer::SunMapRequest request;
  request.cascades = cascades.data();
  request.count = static_cast<std::uint32_t>(command.cascades.size());
  request.layout_mode = command.mode;
  request.receiver_request_id = command.values[0];
  request.receiver_identity = command.frame;
  request.unbounded = command.shared_budget != 0;
  // A shared budget brings its own byte limit in values[1]; otherwise the producer's fixed one
  // applies.
  request.byte_budget = request.unbounded ? command.values[1] : vk::kSunProducerByteBudget;
  std::shared_ptr<Renderer::SunMapContext> context = sun_->acquire_sun_maps(request);
  ir::EffectReply reply;
  // No maps is an ordinary answer: the default reply goes back without a token, and nothing is
  // kept.
  if (!context) return reply;
  // Read while the context is still held here, because it is moved into sun_maps_ below.
  const vk::SunMapValues values = sun_->sun_map_values(*context);
  reply.context = allocate_effect_context_token(ir::kEffectContextSunMaps);
  sun_maps_[reply.context.identity] = std::move(context);
  reply.status = ir::kEffectDone;
  reply.context_values[1] = values.first;
  reply.context_values[2] = values.generation;
  reply.context_values[3] = values.frame;
  reply.context_values[4] = values.fourth;
  reply.value = values.value;
  return reply;
}

ir::EffectReply EffectExecutor::run(const ir::SunConsumer& command) {
  const std::shared_ptr<Renderer::SunMapContext>& sun_maps =
      lookup_effect_context(sun_maps_, command.sun_maps, ir::kEffectContextSunMaps);
  const vk::SunMapValues values = sun_->sun_map_values(*sun_maps);
  ir::EffectReply reply;
  // Maps made for another frame are not used: the reply goes back in its default state before any
  // pass runs.
  if (command.frame != values.frame) return reply;
  Renderer::SunLiveRequest request;
  request.sun_maps = sun_maps;
  request.values[0] = command.values[0];
  request.values[1] = command.values[1];
  // The water and camera pointers refer to the command itself, so the request is good only for the
  // length of this call.
  request.water = command.has_water != 0 ? &command.water : nullptr;
  vk::SunLiveReadback readback;
  // A null pointer tells the pass that no readback is wanted, and the payload check at the end
  // tests the same pointer.
  request.readback = command.readback != 0 ? &readback : nullptr;
  std::vector<Renderer::DepthDiagnosticBatch> batches;
  switch (command.mode) {
    case ir::kSunConsumerOnReceiver:
      // A receiver's surface is what the pass composites onto; the token
      // must name a retained receiver.
      request.receiver = lookup_effect_context(receivers_, command.receiver, ir::kEffectContextReceiver)->surface;
      break;
    case ir::kSunConsumerWithMaps:
      // The vector is declared outside the switch so that the resolved batches live until
      // run_sun_live has returned.
      batches = resolve_depth_batches(command.batches);
      request.batches = batches;
      request.view = command.view;
      request.second_matrix = command.second_matrix;
      break;
    // Every other mode gets the cameras, the view and the options. The second camera and the model
    // shadow are optional and are left unset when the command has none.
    default:
      request.camera = &command.camera;
      request.second_camera = command.has_second_camera != 0 ? &command.second_camera : nullptr;
      request.view = command.view;
      request.frame = command.frame;
      request.options[0] = command.options[0];
      request.options[1] = command.options[1];
      if (!ir::is_empty(command.model_shadow)) {
        request.model_shadow = lookup_effect_context(model_shadows_, command.model_shadow,
                                                     ir::kEffectContextModelShadow);
      }
      break;
  }
  // The pass's own success goes into `result`. The status is done either way, so a caller has to
  // look at both.
  reply.result = sun_->run_sun_live(command.mode, request) ? 1 : 0;
  reply.status = ir::kEffectDone;
  reply.context_values[1] = values.first;
  reply.context_values[2] = values.generation;
  reply.context_values[3] = values.frame;
  // The pass's bytes are the payload only when every row it names lies in
  // them, 16 bytes a pixel.
  const std::uint64_t width = readback.width;
  const std::uint64_t pitch = readback.row_pitch;
  // The width limit keeps 16 bytes a pixel within 32 bits: 16 * 268435455 = 4294967280. The height
  // is tested here too, because the next step subtracts one from it.
  if (request.readback != nullptr && width != 0 && readback.height != 0 && width <= 268435455 &&
      pitch >= 16 * width) {
    // The last row needs no padding. For 100 by 10 pixels with a pitch of 2048 the end is 9 * 2048
    // + 1600 = 20032 bytes, not 20480.
    const std::uint64_t end = (readback.height - 1) * pitch + 16 * width;
    // When the rows do not fit, the reply keeps its status and result and simply carries no
    // payload.
    if (end <= ir::kU32Max && end <= readback.bytes.size()) {
      reply.payload_kind = ir::kEffectPayloadSunReadback;
      reply.width = readback.width;
      reply.height = readback.height;
      reply.row_pitch = readback.row_pitch;
      reply.payload = std::move(readback.bytes);
    }
  }
  return reply;
}

ir::EffectReply EffectExecutor::run(const ir::ModelShadowPlan& command) {
  ir::EffectReply reply;
  // The plan must name the very cohort that is banked. With an invalid or empty bank or another
  // key, the default reply returns before any draw is taken.
  if (!model_cohort_valid_ || model_bank_.draws.empty() || !(command.key == model_bank_.key)) return reply;
  // Shared, because every description and the request refer into this one vector.
  auto draws = std::make_shared<std::vector<effectdetail::NativeForwardDraw>>(take_cohort_draws(model_bank_));
  std::vector<vk::ModelShadowDraw> descriptions;
  descriptions.reserve(draws->size());
  for (const effectdetail::NativeForwardDraw& draw : *draws) {
    vk::ModelShadowDraw description;
    // This pointer shows one draw's geometry but shares ownership of the whole vector, so the
    // geometry lives as long as any description does. The vector must not grow after this point,
    // or the addresses would move.
    description.geometry = std::shared_ptr<const Renderer::ShaderGeometry23>(draws, &draw.bindings.geometry);
    description.draw = effectdetail::shader23_request(draw.bindings, draw.vertex_bank->block, draw.pixel_bank->block,
                                                      draw.pixel_bank->extra);
    description.source = draw.source;
    descriptions.push_back(std::move(description));
  }
  Renderer::ModelShadowRequest request;
  request.draws = descriptions;
  request.owner = draws;
  request.camera = command.camera;
  request.first_matrix = command.first_matrix;
  request.second_matrix = command.second_matrix;
  // Three words of the cohort key travel along: words 2, 3 and 6 become 0, 1 and 2.
  request.cohort_words[0] = command.key.words[2];
  request.cohort_words[1] = command.key.words[3];
  request.cohort_words[2] = command.key.words[6];
  std::memcpy(request.origin, command.camera.origin, sizeof(request.origin));
  std::memcpy(request.triple, command.triple, sizeof(request.triple));
  request.resolution = command.resolution;
  request.values[0] = command.scale;
  request.values[1] = command.value;
  request.option = command.option;
  std::shared_ptr<Renderer::NativeModelShadowContext> context = sun_->record_native_model_shadow(request);
  if (!context) return reply;
  // A token is allocated only once a context exists. The values are copied from the context before
  // it is moved into the table below.
  reply.context = allocate_effect_context_token(ir::kEffectContextModelShadow);
  // As for sun maps: the generation, then the frame (the depth winner's
  // identity) and the executor's first identity.
  reply.context_values[1] = context->generation;
  reply.context_values[2] = context->request.identities[0];
  reply.context_values[3] = context->request.identities[1];
  model_shadows_[reply.context.identity] = std::move(context);
  reply.status = ir::kEffectDone;
  return reply;
}

ir::EffectReply EffectExecutor::run(const ir::DepthDiagnostic& command) {
  ir::EffectReply reply;
  const bool planes = command.plane_capture != 0;
  const bool corrections = command.corrections != 0;
  const std::uint64_t width = command.width;
  const std::uint64_t height = command.height;
  // Depth takes 4 bytes a texel, planes and corrections 16 each. With all three, 1920 by 1080
  // needs 74649600 bytes and passes, while 3840 by 2160 needs 298598400 and is turned down.
  if (!region_bytes_within({{width, height, 4}, {width, height, planes ? 16u : 0u},
                            {width, height, corrections ? 16u : 0u}})) {
    return reply;
  }
  // Comes after the budget check, so a command that is turned down leaves the retained draws and
  // the recording as they were.
  flush_retained_draws(nullptr);
  if (!begin_recording(renderer_)) throw std::runtime_error("IR depth diagnostic begin");
  const std::vector<Renderer::DepthDiagnosticBatch> batches = resolve_depth_batches(command.batches);
  std::vector<float> depth;
  Renderer::SunReceiverReadback receiver;
  receiver.want_correction = corrections;
  // want_correction reaches the pass only inside `receiver`, which is handed over only with
  // planes, so corrections need plane_capture as well.
  if (!sun_->read_sun_diagnostic_depth(batches, matrix_of(command.matrix), command.width, command.height, depth,
                                       planes ? &receiver : nullptr)) {
    return reply;
  }
  // The pass answers floats; the reply carries bytes of four floats a texel.
  const std::uint64_t texels = width * height;
  const auto entries = [](const std::vector<float>& floats) { return floats.size() / 4; };
  // Every size must match exactly before bytes are copied. The division by 4 would round a stray
  // float away, so the remainder is tested too, and an output that was not asked for must be
  // empty.
  if (texels > ir::kU32Max || depth.size() != texels ||
      (planes ? entries(receiver.planes) != texels || receiver.planes.size() % 4 != 0 : !receiver.planes.empty()) ||
      (corrections ? entries(receiver.corrections) != texels || receiver.corrections.size() % 4 != 0
                   : !receiver.corrections.empty())) {
    return reply;
  }
  reply.status = ir::kEffectDone;
  reply.payload_kind = ir::kEffectPayloadDepthFloats;
  reply.width = command.width;
  reply.height = command.height;
  reply.row_pitch = command.width * 4;
  reply.payload.resize(depth.size() * sizeof(float));
  std::memcpy(reply.payload.data(), depth.data(), reply.payload.size());
  // Four floats make one entry, so an EffectPlaneEntry has to be exactly 16 bytes for this copy to
  // fit.
  const auto copy_entries = [](const std::vector<float>& floats, std::vector<ir::EffectPlaneEntry>& out) {
    out.resize(floats.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), floats.data(), out.size() * sizeof(ir::EffectPlaneEntry));
  };
  copy_entries(receiver.planes, reply.planes);
  copy_entries(receiver.corrections, reply.corrections);
  // The origin is filled in only when the pass was given the receiver.
  if (planes) std::memcpy(reply.extra, receiver.origin, sizeof(receiver.origin));
  return reply;
}

// Hands out the bytes of the scene depth image. A check that fails before recording begins gives
// the default reply; a failure after that throws.
ir::EffectReply EffectExecutor::run_scene_depth_inspection(const ir::SceneDepthBoundary& command) {
  ir::EffectReply reply;
  const std::shared_ptr<vk::ImageResource>& image = renderer_.scene_depth_winner_image();
  if (!image || image->description.format != kR8Unorm) return reply;
  // A request for no pixels only asks whether a suitable image exists, so it is done without a
  // download or a payload.
  if (command.diagnostic_pixels == 0) return effectdetail::done();
  const std::uint64_t width = image->description.width;
  const std::uint64_t height = image->description.height;
  const std::uint64_t pixels = width * height;
  // The command's pixel budget and the general byte limit both apply. At one byte a pixel, 1920 by
  // 1080 counts 2073600 for each.
  if (pixels == 0 || pixels > ir::kU32Max || pixels > command.pixel_budget || !region_bytes_within({{width, height, 1}})) {
    return reply;
  }
  flush_retained_draws(nullptr);
  if (!begin_recording(renderer_)) throw std::runtime_error("IR scene-depth diagnostic recording failed");
  vk::ImagePixels downloaded;
  if (!renderer_.download_image(vk::ImageSlice{image, 0, 0}, downloaded)) {
    throw std::runtime_error("IR scene-depth diagnostic readback failed");
  }
  // The rows must be packed without padding, so the pitch equals the width and the byte count
  // equals the pixel count that was checked above.
  if (downloaded.width != width || downloaded.height != height || downloaded.row_pitch != width ||
      downloaded.bytes.size() != pixels) {
    throw std::runtime_error("IR scene-depth diagnostic changed preflight byte layout");
  }
  reply = effectdetail::done();
  reply.payload_kind = ir::kEffectPayloadSceneDepth;
  reply.width = downloaded.width;
  reply.height = downloaded.height;
  reply.row_pitch = downloaded.row_pitch;
  reply.payload = std::move(downloaded.bytes);
  return reply;
}

}  // namespace vorla::execution
