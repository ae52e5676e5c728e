// The bridge's object, its lifecycle operations (initialise, reset,
// present, close), the frame recording and the resource operations.

#include "runtime/d3d8vk/bridge/bridge.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/core/log.h"
#include "runtime/d3d8vk/bridge/bridge_state.h"
#include "runtime/d3d8vk/resources/texture_formats.h"
#include "runtime/ir/shared_checks.h"
#include "runtime/ir/stream/resource_lease.h"

namespace vorla::vk::irbridge {
namespace {

// Turns device calls into IR operations sent through one client, and keeps the state those
// operations share. Commands built here take the client's next header, then are submitted and
// awaited, recorded without waiting, or, for a present, deferred and settled by the next one.
// Image and buffer work goes through the client's own calls after its arguments are checked here.
// A successful initialise or reset reloads the attachments from the renderer's snapshot. The
// recording flag links the paths: begin_recording sets it, while present, retirement and read-back
// clear it. Once close has run, begin_recording refuses.
constexpr uint32_t kLockNoOverwrite = 0x1000;
constexpr uint32_t kLockDiscard = 0x2000;

constexpr uint32_t kLargestLevel = 32;
constexpr uint32_t kCubeFaces = 6;

// Gate for initialise and reset, checked before either submits anything. Both later reduce the
// format to one bit, which could not tell a third format from A8R8G8B8.
bool is_backbuffer_format(uint32_t format) {
  return format == kFormatA8R8G8B8 || format == kFormatX8R8G8B8;
}

ir::PresentationPolicy ir_presentation_of(const PresentationPolicy& policy) {
  ir::PresentationPolicy out;
  out.host_surface = policy.target;
  out.present_policy = policy.present_mode;
  out.exclusive = policy.exclusive;
  out.frame_limit = policy.fps_limit;
  return out;
}

bool fits_32_bits(uint64_t value) { return value <= std::numeric_limits<uint32_t>::max(); }

// A read-back into a level that is a view of its texture's chain: the rows go
// into the level's own place at its own pitch, since the chain cannot grow.
bool copy_rows_into_view(const ir::ReadbackOutput& reply, TextureLevel& out) {
  // A level that is a view has a fixed size, so the reply must match it exactly. Refusing zero
  // rows also keeps row_count - 1 below from wrapping.
  if (reply.bytes == nullptr || reply.width != out.width || reply.height != out.height ||
      reply.row_count == 0) {
    return false;
  }
  // The smaller pitch bounds each copied row, so padding on either side is never read or written
  // past its row.
  const uint64_t row_bytes = std::min<uint64_t>(reply.row_pitch, out.row_pitch);
  // The last row needs its bytes but not its padding. With 4 rows, a reply pitch of 256 and a
  // level pitch of 200, row_bytes is 200: the reply must hold 256 * 3 + 200 = 968 bytes and the
  // level 200 * 3 + 200 = 800.
  if (reply.row_pitch * (reply.row_count - 1) + row_bytes > reply.bytes->size() ||
      uint64_t{out.row_pitch} * (reply.row_count - 1) + row_bytes > out.bytes.size()) {
    return false;
  }
  for (uint64_t row = 0; row < reply.row_count; ++row) {
    std::memcpy(out.bytes.data() + row * out.row_pitch, reply.bytes->data() + row * reply.row_pitch,
                static_cast<size_t>(row_bytes));
  }
  return true;
}

}  // namespace

// True when the slice names an image, a mip level it has and a layer it has: 0 to 5 for a cube,
// otherwise 0. The fixed limit of 32 levels applies even if the description claims more, because
// width() and height() shift a 32-bit value by the level.
bool ImageSliceRef::valid() const {
  if (image == nullptr) return false;
  const ir::ImageDescription& d = image->description;
  const uint32_t layers = d.image_type == ir::kImageTypeCube ? kCubeFaces : 1;
  return level < kLargestLevel && level < d.mip_levels && layer < layers;
}

uint32_t ImageSliceRef::width() const {
  // Halves the base size per level and stops at one texel: a width of 256 gives 32 at level 3 and
  // 1 at level 9. An invalid slice answers 0, which a real level never does.
  return valid() ? std::max<uint32_t>(1, image->description.width >> level) : 0;
}

uint32_t ImageSliceRef::height() const {
  return valid() ? std::max<uint32_t>(1, image->description.height >> level) : 0;
}

// Unpacks the renderer's compact block. One extent serves as the limit for plain images, cubes and
// both framebuffer sides. The upper half of feature_bits is the vertex stride and the low four
// bits are switches: 0x08000005 means a stride of 2048 with user clip planes and line
// rasterization on.
RendererCapabilities decode_renderer_capabilities(const ir::Capabilities& block) {
  RendererCapabilities c;
  c.largest_image = block.max_image_extent;
  c.largest_cube_image = block.max_image_extent;
  c.largest_framebuffer_width = block.max_image_extent;
  c.largest_framebuffer_height = block.max_image_extent;
  c.largest_vertex_stride = block.feature_bits >> 16;
  c.texture_format_support = block.format_bits;
  c.sample_count_mask = block.sample_bits;
  c.user_clip_planes = (block.feature_bits >> 0) & 1;
  c.occlusion_queries = (block.feature_bits >> 1) & 1;
  c.line_rasterization = (block.feature_bits >> 2) & 1;
  c.color_blit = (block.feature_bits >> 3) & 1;
  return c;
}

// Builds the complete policy from the configuration, so whoever sends it replaces all of these
// settings at once. Initialise and configure_overlay both use it, which keeps the two messages
// consistent.
ir::ExecutionPolicy execution_policy_of(const RendererConfiguration& configuration) {
  const GtaoSettings& gtao = configuration.gtao;
  ir::ExecutionPolicy policy;
  policy.ao_enabled = gtao.enabled;
  policy.ao_forced_off = configuration.reserved;
  policy.ao_temporal = gtao.temporal;
  policy.ao_debug = configuration.overlay;
  policy.ao_setting_words[0] = gtao.authored_normals;
  // Two switches share this word, the second one byte up: with both at 1 the word is 0x101.
  policy.ao_setting_words[1] =
      uint32_t{gtao.allow_fogged_composition} | uint32_t{gtao.temporal_variance_clamp} << 8;
  // Clamped before narrowing, so a quality of 256 becomes 255 and does not wrap to 0.
  policy.ao_quality = static_cast<uint8_t>(std::min<uint32_t>(gtao.quality, 0xFF));
  policy.anisotropy_override = configuration.anisotropic_filtering;
  policy.native_max_anisotropy = configuration.profile_available;
  policy.ao_resolution_divisor = gtao.resolution_divisor;
  policy.ao_view = gtao.view;
  policy.ao_denoise_passes = gtao.denoise_passes;
  policy.ao_smooth_radius = gtao.smooth_radius;
  policy.ao_neighborhood_radius = gtao.neighborhood_radius;
  policy.ao_radius = gtao.radius;
  policy.ao_strength = gtao.strength;
  policy.attachment_budget_bytes = configuration.attachment_budget_bytes;
  policy.attachment_budget_count = configuration.attachment_budget_count;
  return policy;
}

void RetainedLeases::retain(const std::shared_ptr<execution::ResourceLease>& lease) {
  // Every path stays below the limit; one that did not would only lose the
  // extra lease, never write past the list.
  if (lease == nullptr || count_ == kLeaseLimit) return;
  // Keeps the address of the caller's shared pointer and adds no reference. The image that owns
  // the lease must therefore stay in place until copies() has run.
  leases_[count_++] = &lease;
}

// Takes the counted references that retain() does not, so the result keeps the leases alive even
// if the images are dropped afterwards.
LeaseCopies RetainedLeases::copies() const {
  LeaseCopies copies;
  for (uint32_t i = 0; i < count_; ++i) copies.leases[i] = *leases_[i];
  copies.count = count_;
  return copies;
}

// Gathers the leases of what is bound now: colour target, depth target and textures. An image
// bound in two places is listed twice, which costs a slot and an extra reference but nothing else.
RetainedLeases Bridge::State::collect_retained_leases() const {
  RetainedLeases leases;
  if (color_target.image != nullptr) leases.retain(color_target.image->lease);
  if (depth_target.image != nullptr) leases.retain(depth_target.image->lease);
  for (const auto& texture : textures) {
    if (texture != nullptr) leases.retain(texture->lease);
  }
  return leases;
}

ImageSliceRef make_image_handle(const ir::ResourceRef& identity,
                                const ir::ImageDescription& description, uint32_t level,
                                uint32_t layer) {
  // An attachment the renderer does not have comes as an empty identity and yields a slice without
  // an image, for which valid() is false and both sizes are 0.
  if (ir::is_empty(identity)) return {};
  // Builds a local handle for a resource that already exists in the renderer; nothing is created
  // there.
  auto image = std::make_shared<execution::Image>();
  image->resource = identity;
  image->lease = execution::make_resource_lease(identity);
  image->description = description;
  return {std::move(image), level, layer};
}

// Replaces the local view of the attachments with the renderer's own. Without a snapshot it
// returns false and leaves the old targets as they were.
bool Bridge::State::refresh_runtime_targets() {
  const std::optional<ir::RuntimeSnapshot> snapshot = client->ir_inspect();
  if (!snapshot) return false;
  const ir::AttachmentTargets& t = snapshot->targets;
  color_target = make_image_handle(t.color, snapshot->color_description, t.color_mip,
                                   t.color_layer);
  depth_target = make_image_handle(t.depth_stencil, snapshot->depth_description, t.depth_mip,
                                   t.depth_layer);
  // Whatever colour target the snapshot names becomes the back buffer that present() shows. This
  // may therefore run only while the back buffer is the bound colour target, as after an
  // initialise or a reset.
  backbuffer = color_target;
  recording_begun = snapshot->recording != 0;
  return true;
}

void Bridge::State::drop_bound_textures() {
  // The slots and the key mask are cleared together, so the mask cannot describe textures that are
  // gone.
  for (auto& texture : textures) texture.reset();
  sampled_key_mask = 0;
}

Bridge::Bridge(ir::Client& client) : state_(std::make_unique<State>(client)) {
  ProfilerOptions settings;
  read_profiling_settings(settings, nullptr, true);
  apply_timing_category_settings(state_->timing, settings);
}

Bridge::~Bridge() {
  // Closing still submits through the client, which is why the client has to outlive the bridge.
  // If close() was called earlier, this sends nothing.
  close();
  // The registry's newest entry is non-null while a resource is still registered, which means
  // something will outlive the bridge it belongs to.
  if (state_->registry.newest != nullptr) {
    log_message(LogLevel::Error, "Vulkan resource registry destroyed with live resources");
  }
}

bool Bridge::initialize(uint32_t width, uint32_t height, uint32_t backbuffer_format) {
  State& s = *state_;
  if (!is_backbuffer_format(backbuffer_format)) return false;
  ir::Initialize initialize;
  initialize.header = s.client->next_command_header();
  initialize.width = width;
  initialize.height = height;
  initialize.presentation = ir_presentation_of(s.presentation_policy);
  initialize.execution_policy = execution_policy_of(s.configuration);
  initialize.backbuffer_format = backbuffer_format == kFormatX8R8G8B8 ? 1 : 0;
  // Nothing is bound before the first initialise, so there are no leases to carry.
  const ir::Reply reply = s.submit_sync(initialize, RetainedLeases{});
  if (!ir::Client::is_reply_success(reply.status)) return false;
  // A successful reply is not enough: without the capabilities the device could not tell what the
  // renderer supports, so this too counts as a failed initialise.
  const std::optional<ir::Capabilities> capabilities = s.client->inspect_capabilities();
  if (!capabilities) {
    log_message(LogLevel::Error, "D3D8 renderer capability inspection unavailable");
    return false;
  }
  s.capabilities = decode_renderer_capabilities(*capabilities);
  return s.refresh_runtime_targets();
}

bool Bridge::reset(uint32_t width, uint32_t height, uint32_t depth_format, uint32_t present_mode,
                   uint8_t exclusive, uint32_t multisample_type, uint32_t backbuffer_format) {
  State& s = *state_;
  // Depth format 0 means no depth buffer and is accepted. The other two become codes below: D16 is
  // 1, D24S8 is 2, none is 0.
  if (depth_format != 0 && depth_format != kFormatD24S8 && depth_format != kFormatD16) {
    return false;
  }
  if (!is_backbuffer_format(backbuffer_format)) return false;
  ir::Reset reset;
  reset.header = s.client->next_command_header();
  // The IR refuses a Reset that does not advance the epoch.
  reset.next_device_epoch = reset.header.device_epoch + 1;
  // Modes 0 and 2 pass through and any other value becomes 1, so a mode of 5 is sent as 1. The
  // interval below tells only zero from non-zero: modes 1 and 2 both give 1.
  s.presentation_policy.present_mode = present_mode == 0 ? 0 : present_mode == 2 ? 2 : 1;
  s.presentation_policy.exclusive = exclusive;
  reset.width = width;
  reset.height = height;
  reset.depth_format = depth_format == kFormatD16 ? 1 : depth_format == kFormatD24S8 ? 2 : 0;
  // Type 0 means no multisampling, which is one sample; any other type is used as the sample
  // count, so 4 asks for 4 samples.
  reset.sample_count = multisample_type == 0 ? 1 : multisample_type;
  reset.presentation_interval = s.presentation_policy.present_mode != 0 ? 1 : 0;
  reset.presentation = ir_presentation_of(s.presentation_policy);
  reset.has_presentation = 1;
  reset.backbuffer_format = backbuffer_format == kFormatX8R8G8B8 ? 1 : 0;
  // The attachments and textures of the old epoch are still bound here, so their leases go with
  // the command and are dropped only after it succeeded.
  const ir::Reply reply = s.submit_sync(reset, s.collect_retained_leases());
  if (!ir::Client::is_reply_success(reply.status)) return false;
  ++s.counters.resets;
  // The bindings belong to the epoch that just ended. They are cleared on success alone; a refused
  // reset returns above with them intact.
  s.sample_slots.fill(ir::SampleBinding{});
  s.drop_bound_textures();
  s.effect_phase = 0;
  return s.refresh_runtime_targets();
}

uint8_t Bridge::present() {
  State& s = *state_;
  // Only one frame waits to be shown: the previous one answers before this
  // one is queued behind it, and one that failed ends the frame here.
  const uint8_t previous = settle_present();
  // A failure therefore surfaces one call late: if frame 7 fails, the present() for frame 8
  // reports it and queues nothing.
  if (!ir::Client::is_reply_success(previous)) return previous;
  RetainedLeases leases = s.collect_retained_leases();
  ir::Present present;
  present.header = s.client->next_command_header();
  if (s.backbuffer.image != nullptr) {
    // The back buffer is added separately because the game may have another colour target bound by
    // now. If it is the same image, its lease is merely listed twice.
    leases.retain(s.backbuffer.image->lease);
    present.image = s.backbuffer.image->resource;
  }
  present.width = s.backbuffer.width();
  present.height = s.backbuffer.height();
  present.present_flag = s.presentation_policy.present_mode != 0 ? 1 : 0;
  // The lease copies are a temporary that lives until this call returns. If the client does not
  // take the frame, the counter and the recording flag stay unchanged.
  if (!s.client->submit_deferred(
          ir::Operation{std::in_place_index<ir::kAlternativeIndex<ir::Present>>, present}, leases.copies().span())) {
    return ir::kReplyClientFailure;
  }
  ++s.counters.presents;
  // The present ends this frame's recording, so the next begin_recording() must send a new one.
  s.recording_begun = false;
  return previous;
}

uint8_t Bridge::settle_present() {
  const std::optional<ir::Reply> reply = state_->client->settle_deferred();
  // No reply means nothing was in flight, as before the first present, and that counts as success.
  return reply ? reply->status : ir::kReplySuccess;
}

bool Bridge::close() {
  State& s = *state_;
  if (s.closed) return s.close_result;
  // Set before the submission, so a second call, such as the destructor's, returns the stored
  // result and never sends a second Close.
  s.closed = true;
  ir::Close close;
  close.header = s.client->next_command_header();
  s.close_result = ir::Client::is_reply_success(s.submit_sync(close, s.collect_retained_leases()).status);
  // The references go only after the submission, which had to collect their leases first. They are
  // dropped whether or not it succeeded.
  s.drop_bound_textures();
  s.color_target = {};
  s.depth_target = {};
  s.backbuffer = {};
  return s.close_result;
}

void Bridge::set_presentation_policy(const PresentationPolicy& policy) {
  // Only stored here. Initialise and reset send it to the renderer, though present() reads the
  // mode for its flag from the next frame on.
  state_->presentation_policy = policy;
}

const ir::PresentationHostToken& Bridge::presentation_target() const { return state_->presentation_policy.target; }

void Bridge::set_presentation_target(const ir::PresentationHostToken& target) {
  // Replaces the host alone and keeps the mode, exclusivity and frame limit.
  state_->presentation_policy.target = target;
}

void Bridge::set_ambient_occlusion_settings(const GtaoSettings& settings) {
  // Takes effect with the next initialise or configure_overlay; a reset does not carry these
  // settings.
  state_->configuration.gtao = settings;
}

void Bridge::set_renderer_options(bool anisotropic_filtering, bool profile_available) {
  state_->configuration.anisotropic_filtering = anisotropic_filtering ? 1 : 0;
  // This value reaches the execution policy as native_max_anisotropy.
  state_->configuration.profile_available = profile_available ? 1 : 0;
}

void Bridge::configure_overlay(uint8_t enabled) {
  State& s = *state_;
  s.configuration.overlay = enabled;
  // Feeds ao_forced_off in the policy, so sending the overlay switch also lifts a forced-off
  // state.
  s.configuration.reserved = 0;
  ir::Configure configure;
  configure.header = s.client->next_command_header();
  // Carries the whole policy, so ambient-occlusion and renderer options stored since the last send
  // go out with it.
  configure.execution_policy = execution_policy_of(s.configuration);
  s.submit_async(configure, RetainedLeases{});
}

#if VORLA_TEST_SEAMS
const RendererConfiguration& Bridge::configuration_for_testing() const { return state_->configuration; }
#endif

ResourceRegistry& Bridge::registry() { return state_->registry; }

const RendererCapabilities& Bridge::capabilities() const { return state_->capabilities; }

uint32_t Bridge::texture_format_support_word() const {
  return state_->capabilities.texture_format_support;
}

bool Bridge::supports_user_clip_planes() const { return state_->capabilities.user_clip_planes != 0; }

uint32_t Bridge::available_texture_memory() {
  const std::optional<uint64_t> bytes = state_->client->inspect_memory();
  if (!bytes) return 0;
  // Clamped, not truncated: 6 GiB is reported as 4294967295, where a plain cast would leave 2 GiB.
  return static_cast<uint32_t>(std::min<uint64_t>(*bytes, std::numeric_limits<uint32_t>::max()));
}

bool Bridge::recording_begun() const { return state_->recording_begun; }

bool Bridge::begin_recording() {
  State& s = *state_;
  if (s.closed) return false;
  // Safe to call before each piece of work: an open recording is not begun twice. The flag is set
  // only once the stream took the command, so a failed attempt can be repeated.
  if (s.recording_begun) return true;
  ir::Recording recording;
  recording.header = s.client->next_command_header();
  recording.action = 0;
  if (!s.submit_async(recording, RetainedLeases{})) return false;
  s.recording_begun = true;
  return true;
}

bool Bridge::retire_resources() {
  State& s = *state_;
  ir::Recording recording;
  recording.header = s.client->next_command_header();
  recording.action = 3;
  const ir::Reply reply = s.submit_sync(recording, RetainedLeases{});
  // Cleared whatever the reply was, so the next begin_recording() opens a fresh recording and does
  // not rely on one that may have ended.
  s.recording_begun = false;
  return ir::Client::is_reply_success(reply.status);
}

std::shared_ptr<execution::Image> Bridge::create_image(const ir::ImageDescription& description) {
  return state_->client->ir_create_image(description);
}

std::shared_ptr<execution::Image> Bridge::create_texture_image(uint32_t format,
                                                               const TextureLevel* levels,
                                                               uint32_t count) {
  const TextureFormatInfo* row = find_texture_format(format);
  if (row == nullptr || count == 0) return nullptr;
  ir::ImageDescription description;
  description.width = levels[0].width;
  description.height = levels[0].height;
  description.mip_levels = count;
  description.image_type = ir::kImageTypePlain;
  // The table's capability bit number doubles as the IR image format, so the order of the two must
  // stay in step.
  description.format = static_cast<ir::ImageFormat>(row->capability_bit);
  description.usage = 0x19;  // sampled, transfer source and destination
  description.sample_count = 1;
  std::shared_ptr<execution::Image> image = create_image(description);
  if (image == nullptr) return nullptr;
  std::vector<LevelUpload> uploads(count);
  // The region's size is left at zero, which upload_image reads as the whole level. Level 0 also
  // set the image's size above.
  for (uint32_t i = 0; i < count; ++i) uploads[i] = {i, &levels[i], 0};
  if (!upload_image(image, uploads.data(), count)) {
    // The local reference is the last one here, so this really sends the release and the half-made
    // image does not linger in the renderer.
    release_image_or_buffer(image);
    return nullptr;
  }
  return image;
}

// Checks all regions before submitting any, so one bad entry refuses the whole batch and the image
// stays unchanged.
bool Bridge::upload_image(const std::shared_ptr<execution::Image>& image,
                          const LevelUpload* entries, uint32_t count) {
  if (image == nullptr) return false;
  std::vector<ir::ImageSubresourceUpload> regions;
  regions.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const LevelUpload& entry = entries[i];
    const TextureLevel* source = entry.source;
    if (source == nullptr || entry.level >= image->description.mip_levels) return false;
    const ir::ImageFormat format = image->description.format;
    const bool whole = entry.width == 0;
    const uint32_t width = whole ? source->width : entry.width;
    const uint32_t height = whole ? source->height : entry.height;
    // Added in 64 bits, since a large x plus the width could wrap to a small number. It also holds
    // a whole-level entry to offset 0: its width is already the full source width, so any other x
    // is refused.
    if (uint64_t{entry.x} + width > source->width || uint64_t{entry.y} + height > source->height) return false;
    ir::ImageLayout layout;
    if (!ir::validate_image_layout(format, width, height, layout).accepted()) return false;
    if (!fits_32_bits(layout.row_bytes) || !fits_32_bits(layout.total_bytes)) return false;
    // The source rows must be at least as long as the region's packed rows, or one row would run
    // into the next.
    if (source->row_pitch < layout.row_bytes) return false;
    // The region's first byte: whole blocks to its left and rows of blocks
    // above it (its edges lie on block edges).
    uint64_t first = 0;
    // Measures what lies before the region by asking for the layout of just that area. With 4x4
    // blocks of 8 bytes, x = 8 adds two blocks, 16 bytes, and y = 4 adds one source row pitch.
    ir::ImageLayout before;
    if (entry.x != 0) {
      if (!ir::validate_image_layout(format, entry.x, 1, before).accepted()) return false;
      first += before.row_bytes;
    }
    if (entry.y != 0) {
      if (!ir::validate_image_layout(format, 1, entry.y, before).accepted()) return false;
      first += before.block_rows * source->row_pitch;
    }
    // A block-compressed level has fewer rows of bytes than texel rows.
    const uint64_t span = (layout.block_rows - 1) * source->row_pitch + layout.row_bytes;
    // The last row counts without padding. A 64x64 level in 4x4 blocks of 8 bytes has 16 rows of
    // 128 bytes; at a pitch of 256 the span is 15 * 256 + 128 = 3968 bytes.
    if (first + span > source->bytes.size()) return false;
    ir::ImageSubresourceUpload region;
    region.mip = entry.level;
    region.layer = entry.layer;
    region.x = whole ? 0 : entry.x;
    region.y = whole ? 0 : entry.y;
    region.width = width;
    region.height = height;
    region.row_bytes = static_cast<uint32_t>(layout.row_bytes);
    region.row_pitch = source->row_pitch;
    region.row_count = static_cast<uint32_t>(layout.block_rows);
    // Points into the level's own bytes without a copy, so the level must not change or go away
    // before the upload call returns.
    region.data = source->bytes.data() + first;
    region.byte_count = static_cast<uint32_t>(span);
    regions.push_back(region);
  }
  return state_->client->ir_upload_image(image.get(), regions.data(), count);
}

// Reads one whole mip level of one layer and waits for it. The level's pitch is 32 bits wide, so a
// wider reply is refused.
bool Bridge::read_back(const ImageSliceRef& slice, TextureLevel& out) {
  State& s = *state_;
  if (!slice.valid()) return false;
  ir::ImageRegion region;
  region.mip = slice.level;
  region.layer = slice.layer;
  region.width = slice.width();
  region.height = slice.height();
  const std::optional<ir::ReadbackOutput> reply = s.client->ir_readback(
      ir::kReadbackNamedImage, slice.image->resource, region, slice.image->lease);
  if (!reply || !fits_32_bits(reply->row_pitch)) return false;
  // The read-back submitted the open recording.
  s.recording_begun = false;
  // A view keeps its size and pitch and only receives rows; any other level takes the reply's
  // size, pitch and a copy of its bytes.
  if (out.is_view()) return copy_rows_into_view(*reply, out);
  out.width = reply->width;
  out.height = reply->height;
  out.row_pitch = static_cast<uint32_t>(reply->row_pitch);
  out.own(reply->bytes != nullptr ? *reply->bytes : std::vector<uint8_t>{});
  return true;
}

// Sends one transfer per region, in order. Both sides use the same width and height, so nothing is
// scaled. If one fails the rest are not sent, but the earlier ones stay submitted; with no regions
// the answer is true.
bool Bridge::copy_image_regions(const ImageSliceRef& source, const ImageSliceRef& destination,
                                const CopyRegion* regions, uint32_t count) {
  if (!source.valid() || !destination.valid()) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const CopyRegion& r = regions[i];
    ir::Transfer transfer;
    transfer.transfer_kind = ir::kTransferImageBlit;
    transfer.filter = 0;
    transfer.source = source.image->resource;
    transfer.source_region = {source.level, source.layer, r.source_x, r.source_y, r.width,
                              r.height, 0, 0, 0};
    transfer.destination_region = {destination.level, destination.layer, r.destination_x,
                                   r.destination_y, r.width, r.height, 0, 0, 0};
    if (!state_->client->ir_transfer(transfer, source.image->lease, destination.image.get())) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<execution::Buffer> Bridge::create_buffer(uint32_t byte_size) {
  return state_->client->ir_create_buffer(byte_size, nullptr, 0);
}

bool Bridge::upload_buffer(const std::shared_ptr<execution::Buffer>& buffer, uint32_t offset,
                           uint32_t byte_count, uint32_t lock_flags) {
  if (buffer == nullptr) return false;
  // The bytes come from the buffer's own host copy: a range outside it is
  // refused before anything is read.
  if (uint64_t{offset} + byte_count > buffer->contents.size()) return false;
  // Discard wins when both flags are set: 0x3000 gives policy 1, 0x1000 alone gives 2 and neither
  // gives 0.
  const uint8_t policy = (lock_flags & kLockDiscard) != 0       ? 1
                         : (lock_flags & kLockNoOverwrite) != 0 ? 2
                                                                : 0;
  return state_->client->ir_upload_buffer(buffer.get(), offset, buffer->contents.data() + offset,
                                          byte_count, policy);
}

void Bridge::release_image_or_buffer(std::shared_ptr<execution::Image>& image) {
  // The argument is a reference, so the call itself adds no count and 1 means the caller is the
  // last owner. An image still bound as a texture counts 2 or more, and no release is sent.
  if (image != nullptr && image.use_count() == 1) {
    state_->client->release_resource(image->resource, image->lease);
  }
  image.reset();
}

void Bridge::release_image_or_buffer(std::shared_ptr<execution::Buffer>& buffer) {
  if (buffer != nullptr && buffer.use_count() == 1) {
    state_->client->release_resource(buffer->resource, buffer->lease);
  }
  buffer.reset();
}

const OperationCounters& Bridge::counters() const { return state_->counters; }

// Called once per successful device copy. copy_image_regions does not count, so a copy of several
// regions is still one.
void Bridge::count_copy() { ++state_->counters.copies; }

}  // namespace vorla::vk::irbridge
