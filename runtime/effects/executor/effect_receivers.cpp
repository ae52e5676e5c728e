// Shadow receivers: beginning one on the game's targets, the actions on a
// begun receiver, the check that decides whether a draw is captured into
// it, and the diagnostics that read its surface back.
//
// A receiver is optional work: anything it cannot have answers status 1
// and leaves the game's own targets current. Only a broken promise to the
// game (its targets could not be selected again, no frame records) throws.

#include <cstring>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/effects/executor/effect_draw_records.h"
#include "runtime/effects/executor/effect_executor.h"
#include "runtime/effects/sun/native_receiver_surface.h"
#include "runtime/ir/checked_math.h"
#include "runtime/vk/execution/native_executor.h"

namespace vorla::execution {
namespace {

constexpr std::int32_t kD16Unorm = 124;           // VK_FORMAT_D16_UNORM
constexpr std::int32_t kD24UnormS8 = 129;         // VK_FORMAT_D24_UNORM_S8_UINT
constexpr std::int32_t kNormalFormat = 97;        // VK_FORMAT_R16G16B16A16_SFLOAT
constexpr std::int32_t kAuxiliaryFormat = 64;     // VK_FORMAT_A2B10G10R10_UNORM_PACK32
constexpr std::uint32_t kSampledUsage = 0x4;      // VK_IMAGE_USAGE_SAMPLED_BIT
constexpr std::uint8_t kNormalReadback = 3;
constexpr std::uint8_t kAuxiliaryReadback = 4;
constexpr std::uint32_t kCameraParameterVersion = 1;

// Images are compared by owner pointer, so two distinct images with equal descriptions differ, and
// so do two levels or layers of one image.
bool same_slice(const vk::ImageSlice& a, const vk::ImageSlice& b) {
  return a.image == b.image && a.level == b.level && a.layer == b.layer;
}

// A depth target a receiver surface can sample: one level, one sample,
// sampled, 16-bit or 24-bit with stencil.
bool receiver_depth(const vk::ImageSlice& depth) {
  // The image is dereferenced unchecked, so the slice must be known valid first; begin_receiver
  // tests that earlier in the same condition.
  const vk::ImageDescription& description = depth.image->description;
  return depth.level == 0 && depth.layer == 0 && depth.image->mip_levels == 1 && description.samples == 1 &&
         (description.usage & kSampledUsage) != 0 &&
         (description.format == kD16Unorm || description.format == kD24UnormS8);
}

ir::ReceiverCamera receiver_camera(const ir::ReceiverCommand& command) {
  ir::ReceiverCamera camera;
  camera.camera = command.camera.camera;
  std::memcpy(camera.origin, command.camera.origin, sizeof(camera.origin));
  camera.identity = command.camera.identity;
  // The mode comes from the command itself, not from its camera block.
  camera.mode = command.mode;
  return camera;
}

// The renderer keys its receiver scopes by its own session, not by the IR
// session the executor's tokens carry.
vk::PrimitiveRenderer::ReceiverRequest receiver_request(const vk::PrimitiveRenderer& renderer, std::uint64_t key,
                                                        const vk::ImageSlice& color, const vk::ImageSlice& depth) {
  vk::PrimitiveRenderer::ReceiverRequest request;
  request.session = renderer.session_id();
  request.receiver_request_id = key;
  // Both identity slots carry the same depth image. The size below is read from the color slice,
  // which begin_receiver has required to equal the depth size.
  request.depth_identity[0] = request.depth_identity[1] = depth.image->id;
  request.level = depth.level;
  request.layer = depth.layer;
  request.width = color.width();
  request.height = color.height();
  request.samples = depth.image->description.samples;
  request.format = static_cast<std::uint32_t>(depth.image->description.format);
  return request;
}

// An image of the expected format whose pixels fit 32 bits and the budget:
// its bytes at `unit` a pixel, else 0.
std::uint64_t readable_bytes(const std::shared_ptr<vk::ImageResource>& image, std::int32_t format,
                             std::uint32_t budget, std::uint64_t unit) {
  if (!image || image->description.format != format) return 0;
  // The budget counts pixels, not bytes, and the width is widened first so the product cannot
  // overflow 32 bits. A 1920x1080 image has 2073600 pixels: 16588800 bytes at unit 8, 8294400 at
  // unit 4, and 0 if the budget is 2073599.
  const std::uint64_t pixels = std::uint64_t{image->description.width} * image->description.height;
  if (pixels == 0 || pixels > ir::kU32Max || pixels > budget) return 0;
  return pixels * unit;
}

// The readback record of a receiver output, its bytes filled when read.
ir::EffectReadback output_readback(std::uint8_t kind, const vk::ImageResource& image, std::uint32_t unit) {
  ir::EffectReadback readback;
  readback.kind = kind;
  readback.width = image.description.width;
  readback.height = image.description.height;
  // Rows are described as tightly packed: 1920 pixels at unit 8 give a pitch of 15360.
  // download_output holds the renderer's result to exactly this.
  readback.row_pitch = image.description.width * unit;
  readback.present = 1;
  readback.format_words[0] = static_cast<std::uint32_t>(image.description.format);
  readback.format_words[1] = image.description.aspect;
  readback.format_words[2] = image.description.samples;
  readback.format_words[3] = image.description.usage;
  return readback;
}

// Downloads level 0 of `image` into `readback` when its rows are as the
// record says; false when the renderer could not read it.
bool download_output(vk::PrimitiveRenderer& renderer, const std::shared_ptr<vk::ImageResource>& image,
                     ir::EffectReadback& readback) {
  // Failing to open a recording throws, unlike a failed download, which only returns false.
  if (!begin_recording(renderer)) throw std::runtime_error("IR receiver diagnostic recording");
  vk::ImagePixels pixels;
  if (!renderer.download_image(vk::ImageSlice{image, 0, 0}, pixels)) return false;
  // A padded pitch or a short buffer is refused, since a reader would walk the bytes by the
  // record's pitch. The bytes are moved only after this check, so on false the record still has
  // none from this call.
  if (pixels.width != readback.width || pixels.height != readback.height || pixels.row_pitch != readback.row_pitch ||
      pixels.bytes.size() != std::uint64_t{readback.row_pitch} * readback.height) {
    return false;
  }
  readback.bytes = std::move(pixels.bytes);
  return true;
}

}  // namespace

ir::EffectReply EffectExecutor::run(const ir::ReceiverCommand& command) {
  // An empty context in the command stands for the current receiver.
  const ir::EffectContextToken token = ir::is_empty(command.context) ? current_receiver_ : command.context;
  // Release is handled before any check that could throw or refuse, so releasing a receiver twice,
  // or with no current one, still answers done.
  if (command.action == ir::kReceiverRelease) {
    if (ir::is_complete(token)) {
      receivers_.erase(token.identity);
      if (token == current_receiver_) current_receiver_ = {};
    }
    ir::EffectReply reply;
    reply.status = ir::kEffectDone;
    return reply;
  }
  // Begin ignores the token chosen above and allocates its own.
  if (command.action == ir::kReceiverBegin) return begin_receiver(command);
  return run_receiver_action(command, token);
}

ir::EffectReply EffectExecutor::begin_receiver(const ir::ReceiverCommand& command) {
  // A default reply reads as not done, so returning it unchanged is how a receiver is refused.
  const ir::EffectReply refused;
  // Draws held back so far must run before the attachments are changed below.
  flush_retained_draws(nullptr);
  const vk::ImageSlice color{resources_.resolve_image_owner(command.color_target), command.color_level,
                             command.color_layer};
  const vk::ImageSlice depth{resources_.resolve_image_owner(command.depth_target), command.depth_level,
                             command.depth_layer};
  const ir::ReceiverCamera camera = receiver_camera(command);
  // The order matters: validity is tested before the sizes and receiver_depth read the images.
  // Sizes must match exactly, the camera needs a nonzero identity, and only modes 0 and 1 are
  // accepted. Nothing has been selected yet, so a refusal here needs no restore.
  if (!color.valid() || !depth.valid() || color.width() != depth.width() || color.height() != depth.height() ||
      !receiver_depth(depth) || camera.identity == 0 || camera.mode > 1 ||
      !ir::check_receiver_camera(camera, color.width(), color.height())) {
    return refused;
  }

  if (!begin_recording(renderer_)) throw std::runtime_error("Receiver IR begin recording");
  // The game's own targets are selected before any receiver work, so a failure here is an error of
  // the frame rather than a refused receiver.
  if (!renderer_.select_attachments(color, depth)) throw std::runtime_error("Receiver IR original attachment selection");
  // From here on the game's targets must be current again whenever the
  // receiver is refused.
  const auto restore = [&](const char* failure) {
    // Every refusal after this point must return through here; a plain return would leave the
    // receiver's attachments current for the game's next draws.
    if (!renderer_.select_attachments(color, depth)) throw std::runtime_error(failure);
    return refused;
  };
  const Renderer::ReceiverRequest request = receiver_request(renderer_, command.provenance_key, color, depth);
  bool prepared = false;
  try {
    // The steps run left to right and stop at the first false: the receiver attachments must be in
    // place before the scope opens, and the scope before its auxiliary output is invalidated.
    prepared = renderer_.change_native_receiver_attachments(color, depth, false) &&
               sun_->open_native_receiver_scope(request, camera, command.matrix, command.provenance_serial) &&
               sun_->invalidate_receiver_auxiliary();
  } catch (const std::exception& error) {
    // A refused receiver is an ordinary outcome, not an error of the frame.
    log_message(LogLevel::Debug, "IR receiver optional preparation refused: %s", error.what());
    return restore("Receiver IR native restoration failed");
  }
  if (!prepared) return restore("Receiver IR native restoration failed");
  // Read only after the scope has opened. Zero means there is no live surface, so it can serve
  // elsewhere as "no expectation".
  const std::uint64_t surface_identity = sun_->receiver_surface_identity();
  if (surface_identity == 0) return restore("Receiver IR missing lifetime restoration failed");

  // The identity is spent even if the surface below cannot be created; it is not given out again,
  // which merely leaves a gap in the numbering.
  const ir::EffectContextToken token = allocate_effect_context_token(ir::kEffectContextReceiver);
  auto record = std::make_shared<ReceiverRecord>();
  record->surface = sun_->create_native_receiver_surface();
  if (!record->surface) return restore("Receiver IR capture restoration failed");
  record->color = color;
  record->depth = depth;
  // The outputs are stored apart from the surface because a refresh replaces only record->surface.
  // Later acceptance checks therefore still compare against the outputs the receiver began with.
  record->normal = record->surface->normal_target;
  record->auxiliary = record->surface->auxiliary_target;
  record->camera = camera;
  record->matrix = command.matrix;
  record->provenance_serial = command.provenance_serial;
  record->provenance_key = command.provenance_key;
  record->surface_identity = surface_identity;
  receivers_[token.identity] = std::move(record);
  // Set only once the table holds the record, so the current token resolves. An earlier receiver
  // stays in the table until it is released or the tables are cleared.
  current_receiver_ = token;
  // Begin has no case of its own in the switch there, so this call serves to fill the reply from
  // the new record.
  return run_receiver_action(command, token);
}

ir::EffectReply EffectExecutor::run_receiver_action(const ir::ReceiverCommand& command,
                                                    const ir::EffectContextToken& token) {
  ir::EffectReply reply;
  // A token from another session or epoch is a caller's error and throws, whereas a current token
  // whose receiver was released just answers not done.
  if (!token_current(token, ir::kEffectContextReceiver)) {
    throw std::invalid_argument("Foreign/stale effect context");
  }
  const auto found = receivers_.find(token.identity);
  if (found == receivers_.end() || !found->second) return reply;
  ReceiverRecord& record = *found->second;
  // Zero means the caller expects no particular surface. Otherwise the value must equal the
  // identity stored at begin: expecting 7 of a receiver that recorded 9 changes nothing and
  // answers not done.
  if (command.expected_surface != 0 && command.expected_surface != record.surface_identity) return reply;
  switch (command.action) {
    case ir::kReceiverClearAuxiliary:
      if (!sun_->invalidate_receiver_auxiliary()) return reply;
      break;
    case ir::kReceiverReadopt: {
      const std::shared_ptr<vk::AttachmentBinding>& current = renderer_.current_binding();
      // The surface's binding may replace the current one only while the game is still on the same
      // color and depth slices. After a switch to another level or layer, adopting it would send
      // draws to the wrong targets.
      if (!current || !same_slice(current->color, record.color) || !same_slice(current->depth, record.depth) ||
          !renderer_.adopt_compatible_attachments(record.surface->binding, record.surface)) {
        return reply;
      }
      break;
    }
    case ir::kReceiverRefresh: {
      // The record is replaced last, after the old state was accepted and the new surface matched,
      // so a failed refresh leaves the earlier surface in place.
      if (!receiver_record_valid(record)) return reply;
      std::shared_ptr<Renderer::NativeReceiverSurface> surface = sun_->create_native_receiver_surface();
      if (!surface || !sun_->receiver_surface_matches(surface)) return reply;
      record.surface = std::move(surface);
      break;
    }
    default:
      break;
  }
  reply.status = ir::kEffectDone;
  reply.context = token;
  // Slot 1 is left at its default; run for a receiver diagnostic fills the same slots, so the two
  // layouts must change together.
  reply.context_values[0] = record.surface_identity;
  reply.context_values[2] = record.provenance_key;
  reply.context_values[3] = record.provenance_serial;
  // The match is reported apart from the status: an action can be done and still find that the
  // surface no longer matches.
  reply.receiver_match = sun_->receiver_surface_matches(record.surface) ? 1 : 0;
  return reply;
}

vk::PrimitiveRenderer::ReceiverAcceptance EffectExecutor::receiver_acceptance(const ReceiverRecord& record) const {
  Renderer::ReceiverAcceptance acceptance;
  // receiver_request dereferences the depth image, so without one the request keeps its defaults.
  if (record.depth.image) {
    acceptance.request = receiver_request(renderer_, record.provenance_key, record.color, record.depth);
  }
  acceptance.camera = record.camera;
  acceptance.view = record.matrix;
  // The field names differ across this boundary: the provenance serial goes in as the receiver
  // identity, and the surface identity as the scope serial.
  acceptance.receiver_identity = record.provenance_serial;
  acceptance.scope_serial = record.surface_identity;
  acceptance.color = record.color;
  acceptance.depth = record.depth;
  acceptance.normal_target = record.normal;
  acceptance.auxiliary_target = record.auxiliary;
  return acceptance;
}

bool EffectExecutor::receiver_record_valid(const ReceiverRecord& record) {
  // The color check comes first because receiver_acceptance reads the color size whenever a depth
  // image is present.
  return record.color.valid() && sun_->receiver_surface_accepts(receiver_acceptance(record));
}

bool EffectExecutor::receiver_draw_capture_check(const ir::Draw& draw) {
  try {
    // No throw for a missing receiver: false just means the draw takes the ordinary path. The
    // epoch is not compared here, because a reset clears current_receiver_ along with the tables.
    if (!ir::is_complete(current_receiver_)) return false;
    const auto found = receivers_.find(current_receiver_.identity);
    if (found == receivers_.end() || !found->second) return false;
    const ReceiverRecord& record = *found->second;
    if (!record.depth.image || !record.normal) return false;
    const ir::ParameterBlock* parameter = receiver_camera_parameter(draw);
    // The payload size must equal the struct exactly, because the memcpy below reads that many
    // bytes from it.
    if (parameter == nullptr || parameter->schema_version != kCameraParameterVersion ||
        parameter->payload_bytes != sizeof(ir::EffectCamera) || parameter->payload == nullptr) {
      return false;
    }
    const ir::AttachmentTargets& targets = draw.targets;
    // The draw must aim at the very images, level and layer the receiver began with; a draw to
    // another layer of the same depth image is not captured.
    if (resources_.resolve_image_owner(targets.color) != record.color.image ||
        resources_.resolve_image_owner(targets.depth_stencil) != record.depth.image ||
        targets.color_mip != record.color.level || targets.color_layer != record.color.layer ||
        targets.depth_mip != record.depth.level || targets.depth_layer != record.depth.layer) {
      return false;
    }
    ir::EffectCamera camera;
    // Copied out because the payload is raw bytes, with no promise of alignment for the struct.
    std::memcpy(&camera, parameter->payload, sizeof(camera));
    switch (camera.kind) {
      case 2:
        // A projected camera must be the receiver's own, bit for bit.
        if (std::memcmp(&camera, &record.camera.camera, sizeof(camera)) != 0) return false;
        break;
      case 1:
        // This kind only has to be valid in itself and is not compared with the receiver's camera.
        if (!ir::check_effect_camera(camera)) return false;
        break;
      default:
        return false;
    }
    // Asked last, once the draw is known to fit the record: the sun side decides whether the live
    // scope still accepts that record.
    return sun_->receiver_surface_accepts(receiver_acceptance(record));
  } catch (const std::exception&) {
    // A draw that cannot be checked is drawn as an ordinary draw.
    return false;
  }
}

bool EffectExecutor::collect_receiver_snapshot(const ir::ReceiverDiagnostic& command,
                                               ReceiverDiagnosticSnapshot& snapshot) {
  switch (command.action) {
    case ir::kReceiverDiagnosticCurrent: {
      // Unlike run_receiver_action, a stale token is refused without throwing, and a retained but
      // no longer current receiver is refused as well.
      if (!token_current(command.source, ir::kEffectContextReceiver) || command.source != current_receiver_) {
        return false;
      }
      const auto found = receivers_.find(command.source.identity);
      if (found == receivers_.end() || !found->second || !receiver_record_valid(*found->second)) return false;
      ReceiverRecord& record = *found->second;
      std::shared_ptr<Renderer::NativeReceiverSurface> surface = sun_->create_native_receiver_surface();
      if (!surface || !sun_->receiver_surface_matches(surface)) return false;
      // This read has a side effect: like a refresh, it leaves the receiver holding the newly
      // created surface.
      record.surface = std::move(surface);
      snapshot = {record.surface,        record.color,          record.depth,          record.normal,
                  record.auxiliary,      record.surface_identity, record.provenance_serial, record.provenance_key};
      return true;
    }
    case ir::kReceiverDiagnosticRetained: {
      if (!token_current(command.source, ir::kEffectContextReceiverDiagnostic)) return false;
      const auto found = receiver_diagnostics_.find(command.source.identity);
      if (found == receiver_diagnostics_.end() || !found->second) return false;
      // The copy shares ownership of the surface and images, so a retained snapshot can be read
      // again after its receiver is gone.
      snapshot = *found->second;
      return true;
    }
    default: {
      // The live state is taken as found: the surface may be null and the slices empty, and
      // provenance stays zero. Only retaining demands a surface, a normal output and a nonzero
      // identity.
      snapshot.surface = sun_->create_native_receiver_surface();
      if (const std::shared_ptr<vk::AttachmentBinding>& binding = renderer_.current_binding()) {
        snapshot.color = binding->color;
        snapshot.depth = binding->depth;
      }
      if (snapshot.surface) {
        snapshot.normal = snapshot.surface->normal_target;
        snapshot.auxiliary = snapshot.surface->auxiliary_target;
      }
      snapshot.surface_identity = sun_->receiver_surface_identity();
      if (command.action != ir::kReceiverDiagnosticRetain) return true;
      // With 63 snapshots held the 64th is still accepted; with 64 held the command is refused
      // until one is released.
      return receiver_diagnostics_.size() < kReceiverDiagnosticLimit && snapshot.surface && snapshot.normal &&
             snapshot.surface_identity != 0;
    }
  }
}

ir::EffectReply EffectExecutor::run(const ir::ReceiverDiagnostic& command) {
  ir::EffectReply reply;
  ReceiverDiagnosticSnapshot snapshot;
  if (!collect_receiver_snapshot(command, snapshot)) return reply;
  const bool readback = command.readback != 0;
  // Units are bytes per pixel: four 16-bit channels make 8, the packed 32-bit format makes 4. A
  // zero result means the output is absent, of another format or over budget, and its pixels are
  // skipped without refusing the command.
  const std::uint64_t normal_bytes = readable_bytes(snapshot.normal, kNormalFormat, command.pixel_budget, 8);
  const std::uint64_t auxiliary_bytes =
      readable_bytes(snapshot.auxiliary, kAuxiliaryFormat, command.pixel_budget, 4);
  // Both outputs count against one limit: at 1920x1080 that is 16588800 + 8294400 = 24883200
  // bytes. The test comes before the token is allocated, so a refused command retains nothing.
  if (readback && normal_bytes + auxiliary_bytes > effectdetail::kReadbackByteLimit) return reply;

  if (command.action == ir::kReceiverDiagnosticRetain) {
    reply.context = allocate_effect_context_token(ir::kEffectContextReceiverDiagnostic);
    receiver_diagnostics_[reply.context.identity] = std::make_shared<ReceiverDiagnosticSnapshot>(snapshot);
  }
  reply.status = ir::kEffectDone;
  reply.context_values[0] = snapshot.surface_identity;
  reply.context_values[2] = snapshot.provenance_key;
  reply.context_values[3] = snapshot.provenance_serial;
  if (readback && normal_bytes != 0) {
    ir::EffectReadback normal = output_readback(kNormalReadback, *snapshot.normal, 8);
    // A failed download leaves the reply's normal record at its default, and the status remains
    // done.
    if (download_output(renderer_, snapshot.normal, normal)) reply.normal = std::move(normal);
  }
  // The auxiliary differs from the normal output: its size and format are reported even when no
  // pixels were asked for or the download failed, so a reader must check the bytes as well as the
  // present flag.
  if (snapshot.auxiliary && snapshot.auxiliary->description.format == kAuxiliaryFormat) {
    reply.auxiliary = output_readback(kAuxiliaryReadback, *snapshot.auxiliary, 4);
    if (readback && auxiliary_bytes != 0 && !download_output(renderer_, snapshot.auxiliary, reply.auxiliary)) {
      reply.auxiliary.bytes.clear();
    }
  }
  // Without a surface the match is 0 and the sun operations are not asked.
  reply.receiver_match = snapshot.surface && sun_->receiver_surface_matches(snapshot.surface) ? 1 : 0;
  return reply;
}

}  // namespace vorla::execution
