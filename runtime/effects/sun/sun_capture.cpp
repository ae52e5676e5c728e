/*
 * Records the sun's depth rendering, with optional receiver planes and a correction image, into
 * the current frame's command buffer. A capture passes through admit, which checks the request
 * without touching the GPU, and then record, which takes a pass slot, binds attachments, prepares
 * alpha images, clears, and draws each view's batches into its own rectangle. Admission failures
 * return false quietly, while failures during recording are thrown and caught in run, which puts
 * the renderer's targets back and empties the result. Pass slots belong to the frame context and
 * keep their attachments, shader modules and per-batch records for later captures.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/effects/sun/caster_geometry.h"
#include "runtime/effects/sun/sun_caster_modules.h"
#include "runtime/effects/sun/sun_capture_internal.h"
#include "runtime/effects/sun/sun_math.h"
#include "runtime/effects/sun/sun_target_restore.h"
#include "runtime/vk/renderer_internal.h"
#include "runtime/effects/sun/sun_limits.h"

namespace vorla::vk {
namespace {

using namespace sun_limits;

constexpr uint32_t kMaxCaptureSize = 4096;
constexpr uint32_t kMaxViews = 4;
constexpr size_t kMaxViewBatches = 1024;
constexpr uint32_t kMaxPassesPerFrame = 8;
constexpr int32_t kDepthFormat = VK_FORMAT_D32_SFLOAT;
constexpr int32_t kPlaneFormat = VK_FORMAT_R32G32B32A32_SFLOAT;
constexpr int32_t kCorrectionFormat = VK_FORMAT_R16G16B16A16_SFLOAT;

// Index count of one pose. When windows are present they replace index_count altogether; the
// 64-bit result lets admit sum batches without wrapping.
uint64_t index_total(const PrimitiveRenderer::DepthDiagnosticBatch& batch) {
  return batch.windows.empty() ? batch.index_count : sun::count_window_indices(batch.windows, batch.topology);
}

bool finite_matrix(const Matrix8& matrix) {
  return std::all_of(std::begin(matrix.m), std::end(matrix.m), [](float v) { return std::isfinite(v); });
}

// Test builds can force the optional correction image to be missing, which exercises the fallback
// in prepare_attachments. Other builds ignore the state, hence maybe_unused.
bool correction_image_refused([[maybe_unused]] const PrimitiveRenderer::SunState& state) {
#if VORLA_TEST_SEAMS
  return state.refuse_correction_image_for_testing;
#else
  return false;
#endif
}

double clock_ms(void*) { return timing::sun_source_clock_ms(nullptr); }

}  // namespace

bool PrimitiveRenderer::record_sun_geometry(const SunCaptureRequest& request, SunDepthImages& images) {
  return SunCapture(*this, request, images).run();
}

PrimitiveRenderer::SunCapture::SunCapture(PrimitiveRenderer& renderer, const SunCaptureRequest& request,
                                          SunDepthImages& images)
    : r_(renderer), request_(request), images_(images) {}

bool PrimitiveRenderer::SunCapture::run() {
  // Cleared before any check, so that every refusal hands back empty images instead of those of an
  // earlier capture.
  images_ = SunDepthImages{};
  if (r_.frame_timing_enabled_ && r_.recording_) {
    timing::LedgerRow& row = r_.frame_timing_row(r_.frame_serial_);
    recorder_ = timing::SunSourceRecorder(request_.diagnostic ? &row.sun_diagnostic : &row.sun_capture, &clock_ms,
                                          nullptr, timing::kSunPhaseAdmission);
  }
  // Admission comes before begin_frame, so a refused request does not open a frame.
  if (!admit()) {
    recorder_.finish();
    return false;
  }
  recorder_.advance();
  recorder_.set_phase(timing::kSunPhaseOutside);
  // begin_frame is reached only when nothing is being recorded yet; a capture in the middle of a
  // frame joins that frame's command buffer.
  if (!r_.sun_enabled() || (!r_.recording_ && !r_.begin_frame())) {
    recorder_.finish();
    return false;
  }
  // Must be constructed before record, which replaces the current binding and the target size.
  SunTargetRestore restore(r_);
  try {
    record();
  } catch (const std::exception& error) {
    // A throw can come after some batches were recorded, so the pass's records are dropped before
    // the targets return. The images are emptied too, because the receiver origin may already have
    // been written.
    forget_pass_records();
    restore.restore();
    images_ = SunDepthImages{};
    log_message(LogLevel::Error, "Sun geometry refused: %s; normal targets restored", error.what());
    recorder_.finish();
    return false;
  }
  restore.restore();
  recorder_.set_succeeded(true);
  recorder_.finish();
  return true;
}

// Refusals here are silent: they can repeat every frame and change nothing.
bool PrimitiveRenderer::SunCapture::admit() {
  const SunCaptureRequest& q = request_;
  if (!r_.ready_ || !r_.sun_enabled()) return false;
  if (q.width < 1 || q.width > kMaxCaptureSize || q.height < 1 || q.height > kMaxCaptureSize) return false;
  // A request without views becomes one view covering the whole target, so the rest of the code
  // handles only the view list.
  if (q.views.empty()) {
    views_.push_back(SunGeometryView{q.batches, q.matrix, 0, 0, q.width, q.height});
  } else {
    if (q.views.size() > kMaxViews) return false;
    // The receiver origin comes from view 0's matrix alone, and the half-texel offset from the
    // full request size, so neither would fit several views.
    if (q.views.size() > 1 && (q.receiver_planes || q.half_texel_offset)) return false;
    views_.assign(q.views.begin(), q.views.end());
  }
  if (q.receiver_correction && !q.receiver_planes) return false;
  // A supplied target replaces the private depth image, so it must belong to this session and
  // match the size, format, mip count and sample count that image would have. It excludes receiver
  // planes, which are drawn with the pass's own depth.
  if (q.target) {
    const ImageResource& t = *q.target;
    if (q.receiver_planes || t.session != r_.session_id_ || t.description.width != q.width ||
        t.description.height != q.height || t.description.format != kDepthFormat || t.mip_levels != 1 ||
        t.description.samples != 1)
      return false;
  }
  uint64_t instances = 0;
  uint64_t expanded = 0;
  for (size_t v = 0; v < views_.size(); ++v) {
    const SunGeometryView& view = views_[v];
    if (view.width < 1 || view.height < 1 || view.width > q.width || view.height > q.height) return false;
    // Written as a subtraction so that a huge x cannot wrap a sum; the line above guarantees it
    // does not underflow. In a 4096 target, a view 1024 wide may start at 3072 at most.
    if (view.x > q.width - view.width || view.y > q.height - view.height) return false;
    // An empty view is accepted only for a plain depth capture into a supplied target, where the
    // clear alone is still a useful result.
    if (view.batches.empty() && (!q.target || q.receiver_planes || q.half_texel_offset)) return false;
    if (!q.unbounded && view.batches.size() > kMaxViewBatches) return false;
    if (!finite_matrix(view.matrix)) return false;
    // Views may touch but not overlap: one at x 0 with width 1024 and one at x 1024 are apart.
    // Both were bounded above, so these sums cannot wrap.
    for (size_t e = 0; e < v; ++e) {
      const SunGeometryView& other = views_[e];
      const bool apart = view.x + view.width <= other.x || other.x + other.width <= view.x ||
                         view.y + view.height <= other.y || other.y + other.height <= view.y;
      if (!apart) return false;
    }
    // Two costs are tracked: indices counted once per batch, and indices multiplied by poses. A
    // batch of 600 indices with 3 poses adds 600 to view_indices and 1800 to expanded.
    uint64_t view_indices = 0;
    for (const DepthDiagnosticBatch& batch : view.batches) {
      if (batch.poses.size() > kMaxPoses || batch.index_count > kMaxIndices) return false;
      const uint64_t total = index_total(batch);
      view_indices += total;
      instances += batch.poses.size();
      expanded += batch.poses.size() * total;
    }
    if (!q.unbounded && view_indices > kMaxIndices) return false;
    batch_total_ += view.batches.size();
  }
  // Unbounded requests skip the limits on batches and indices per view and on expanded indices.
  // The per-batch pose and index limits above and this instance limit still apply.
  if (q.unbounded) return instances <= kMaxUnboundedInstances;
  return instances <= kMaxInstances && expanded <= kMaxExpandedIndices;
}

// The order matters: the open render pass ends first, since attachments change and alpha images
// need layout transitions, and the new one begins only after both are done. The result images are
// filled in last, once every batch has been recorded.
void PrimitiveRenderer::SunCapture::record() {
  r_.end_render_pass();
  if (!r_.sun_state_) r_.sun_state_ = std::make_shared<SunState>();
  state_ = r_.sun_state_.get();
  take_pass();
  receiver_planes_ = request_.receiver_planes;
  prepare_attachments(correction_);
  preflight_alpha_images();

  ClearRequest clear;
  // The clear covers the full request size and not each view, and it applies to a supplied target
  // as well, whose earlier depth is therefore lost.
  clear.flags = (receiver_planes_ ? 1u : 0u) | 2u;
  clear.depth = 1.0f;
  clear.rectangles.push_back({0, 0, static_cast<int32_t>(request_.width), static_cast<int32_t>(request_.height)});
  r_.begin_render_pass();
  if (!r_.clear(clear)) throw std::runtime_error("Sun private clear");

  // Modules stay with the pass slot, so they are created only on its first use.
  if (pass_->vertex_module == VK_NULL_HANDLE)
    pass_->vertex_module = sun::create_sun_shader_module(r_.api_, r_.device_, sun::sun_caster_vertex_words());
  if (pass_->fragment_module == VK_NULL_HANDLE)
    pass_->fragment_module = sun::create_sun_shader_module(r_.api_, r_.device_, sun::sun_caster_fragment_words());
  if (request_.half_texel_offset) {
    camera_.alpha[1] = 1.0f / static_cast<float>(request_.width);
    camera_.alpha[2] = 1.0f / static_cast<float>(request_.height);
  }
  if (receiver_planes_) {
    // The clip-space origin projected back into the world: positions are
    // drawn relative to it so that planes keep their precision far from
    // the world's origin.
    sun::Matrix4f m{};
    std::copy(std::begin(views_[0].matrix.m), std::end(views_[0].matrix.m), m.begin());
    sun::Matrix4d inverse{};
    sun::Double3 origin{};
    if (!sun::invert_matrix(m, inverse) || !sun::transform_point(inverse, 0.0, 0.0, 0.0, origin))
      throw std::runtime_error("Sun receiver local origin");
    for (size_t i = 0; i < 3; ++i) {
      images_.origin[i] = static_cast<float>(origin[i]);
      if (!std::isfinite(images_.origin[i])) throw std::runtime_error("Sun receiver local origin");
      camera_.origin[i] = images_.origin[i];
    }
  }
  create_layouts();
  reset_pools();
  // Per-batch slots are indexed by a number that runs on across views, so the arrays hold the
  // total over all views. Resizing keeps the existing elements from the slot's previous capture.
  pass_->memos.resize(batch_total_);
  pass_->instance_buffers.resize(batch_total_);
  pass_->clip_buffers.resize(batch_total_);
  pass_->joined.resize(batch_total_);
  pass_->corrections.resize(batch_total_);

  uint32_t number = 0;
  const VkCommandBuffer command = r_.active_frame().command;
  for (size_t v = 0; v < views_.size(); ++v) {
    const SunGeometryView& view = views_[v];
    // A view that uses the very same batch array as an earlier view needs no second source proof.
    // With four cascades over one list, view 0 goes through with proven false and views 1 to 3
    // with true. The comparison is by address and size, so equal copies do not count.
    bool proven = request_.sources_proven;
    for (size_t e = 0; e < v && !proven; ++e) {
      proven = views_[e].batches.data() == view.batches.data() && views_[e].batches.size() == view.batches.size();
    }
    std::copy(std::begin(view.matrix.m), std::end(view.matrix.m), camera_.vp);
    r_.begin_render_pass();
    const VkViewport viewport{static_cast<float>(view.x), static_cast<float>(view.y), static_cast<float>(view.width),
                              static_cast<float>(view.height), 0.0f, 1.0f};
    const VkRect2D scissor{{static_cast<int32_t>(view.x), static_cast<int32_t>(view.y)}, {view.width, view.height}};
    r_.api_.vkCmdSetViewport(command, 0, 1, &viewport);
    r_.api_.vkCmdSetScissor(command, 0, 1, &scissor);
    for (const DepthDiagnosticBatch& batch : view.batches) {
      const SunPreparedBatch prepared = prepare_batch(batch, number, proven);
      {
        TimedScope timed(state_->draw_timer);
        record_batch(batch, prepared);
      }
      ++number;
    }
  }
  r_.end_render_pass();
  // Replaced only after all drawing succeeded. Batches are stored view after view, in the order of
  // the running batch number, so a saved batch and its per-batch slot share an index; unbounded
  // captures save none.
  pass_->saved_batches.clear();
  if (!request_.unbounded) {
    for (const SunGeometryView& view : views_) {
      pass_->saved_batches.insert(pass_->saved_batches.end(), view.batches.begin(), view.batches.end());
    }
  }
  images_.receiver_plane = receiver_planes_ ? pass_->receiver_plane : nullptr;
  images_.depth = request_.target ? request_.target : pass_->depth;
  images_.receiver_correction = correction_ ? pass_->correction : nullptr;
  if (state_->source_cache) {
    state_->counters.cache_budget_records = state_->source_cache->budget()->records.load();
    state_->counters.cache_budget_bytes = state_->source_cache->budget()->bytes.load();
  }
}

// Takes the frame's next pass slot, creating one only when all existing slots are in use. The slot
// counts as used from here on, even if the capture later fails, so failed captures also draw on
// the budget of 8.
void PrimitiveRenderer::SunCapture::take_pass() {
  FrameContext& frame = r_.active_frame();
  if (frame.sun_passes_used == kMaxPassesPerFrame) throw std::runtime_error("Sun geometry pass budget");
  if (frame.sun_passes_used == frame.sun_passes.size())
    frame.sun_passes.push_back(std::make_shared<SunGpuPass>(r_.api_, r_.device_));
  pass_ = frame.sun_passes[frame.sun_passes_used++];
}

void PrimitiveRenderer::SunCapture::prepare_attachments(bool& correction) {
  correction = false;
  const uint32_t width = request_.width;
  const uint32_t height = request_.height;
  if (!request_.target) {
    // Compares what was requested, not what was obtained: a correction image that could not be
    // created is recorded as wanted, so a matching capture reuses the slot without trying and
    // logging again.
    const bool reusable = pass_->depth && pass_->depth->description.width == width &&
                          pass_->depth->description.height == height &&
                          pass_->planes == (request_.receiver_planes ? 1 : 0) &&
                          pass_->correction_wanted == (request_.receiver_correction ? 1 : 0);
    if (!reusable) {
      // The framebuffer goes together with the images, because it was built from their views and
      // ids.
      pass_->receiver_plane.reset();
      pass_->depth.reset();
      pass_->correction.reset();
      pass_->receiver_framebuffer.reset();
      ImageDescription d;
      d.width = width;
      d.height = height;
      if (request_.receiver_planes) {
        d.format = kPlaneFormat;
        d.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        pass_->receiver_plane = r_.create_attachment_image(d, nullptr);
      }
      d.format = kDepthFormat;
      d.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
      d.usage =
          VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
      pass_->depth = r_.create_attachment_image(d, nullptr);
      // Depth and the requested plane are mandatory and end the capture when missing. The
      // correction image is optional, and its absence only selects the two-attachment binding
      // below.
      if (!pass_->depth || (request_.receiver_planes && !pass_->receiver_plane))
        throw std::runtime_error("Sun private attachments");
      if (request_.receiver_correction) {
        d.format = kCorrectionFormat;
        d.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                  VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        if (!correction_image_refused(*state_)) pass_->correction = r_.create_attachment_image(d, nullptr);
        if (!pass_->correction) {
          log_message(LogLevel::Info,
                      "Sun optional receiver correction attachment unavailable; geometric shadows retained");
        }
      }
      pass_->planes = request_.receiver_planes ? 1 : 0;
      pass_->correction_wanted = request_.receiver_correction ? 1 : 0;
      uint64_t pass_bytes = 0;
      for (const auto& image : {pass_->receiver_plane, pass_->depth}) pass_bytes += image ? image->allocation_bytes : 0;
      uint64_t cached = 0;
      for (const FrameContext& frame : r_.frames_) {
        for (const std::shared_ptr<SunGpuPass>& pass : frame.sun_passes) {
          for (const auto& image : {pass->receiver_plane, pass->depth, pass->correction})
            cached += image ? image->allocation_bytes : 0;
        }
      }
      log_message(LogLevel::Debug,
                  "Sun cached attachment allocation: planes=%u size=%ux%u pass_bytes=%llu cached_slots_bytes=%llu "
                  "frame_slots=%zu",
                  pass_->planes, width, height, static_cast<unsigned long long>(pass_bytes),
                  static_cast<unsigned long long>(cached), static_cast<size_t>(r_.slot_count_));
    }
  }
  // Three attachments need the framebuffer built here; other combinations use the renderer's own
  // binding lookup. A supplied target leaves the slot's cached images untouched for a later
  // private capture.
  if (!request_.target && pass_->correction) {
    if (!pass_->receiver_framebuffer) pass_->receiver_framebuffer = receiver_framebuffer();
    r_.current_binding_ = pass_->receiver_framebuffer;
    correction = true;
  } else {
    const std::shared_ptr<ImageResource> depth = request_.target ? request_.target : pass_->depth;
    const ImageSlice plane =
        request_.target || !receiver_planes_ ? ImageSlice{} : ImageSlice{pass_->receiver_plane, 0, 0};
    r_.current_binding_ = r_.attachment_binding(plane, ImageSlice{depth, 0, 0}, false, false, false, false);
  }
  r_.target_width_ = width;
  r_.target_height_ = height;
}

// Plane, depth and correction in one render pass. The correction image takes
// the slot of the receiver geometry role, whose format it shares, so the
// renderer's render pass, clear and begin paths serve it unchanged: a depth
// clear also zeroes it.
std::shared_ptr<AttachmentBinding> PrimitiveRenderer::SunCapture::receiver_framebuffer() {
  // Owned with its deleter before the framebuffer exists, so a throw further down still releases
  // the binding through BindingDeleter.
  std::shared_ptr<AttachmentBinding> binding(new AttachmentBinding{}, BindingDeleter{&r_});
  AttachmentBindingKey& key = binding->key;
  key.pass.color_format = kPlaneFormat;
  key.pass.depth_format = kDepthFormat;
  key.pass.geometry_format = kCorrectionFormat;
  key.color_id = pass_->receiver_plane->id;
  key.depth_id = pass_->depth->id;
  key.width = request_.width;
  key.height = request_.height;
  binding->color = ImageSlice{pass_->receiver_plane, 0, 0};
  binding->depth = ImageSlice{pass_->depth, 0, 0};
  binding->geometry = pass_->correction;
  binding->render_pass = r_.get_render_pass(key.pass);
  binding->id = ++r_.framebuffer_ids_;
  // Vulkan matches framebuffer views to render pass attachments by index, so the order plane,
  // depth, correction must agree with the pass built from the key.
  const VkImageView views[3] = {pass_->receiver_plane->attachment_views.at(0), pass_->depth->attachment_views.at(0),
                                pass_->correction->attachment_views.at(0)};
  auto info = make_struct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
  info.renderPass = binding->render_pass;
  info.attachmentCount = 3;
  info.pAttachments = views;
  info.width = request_.width;
  info.height = request_.height;
  info.layers = 1;
  throw_if_failed(r_.api_.vkCreateFramebuffer(r_.device_, &info, nullptr, &binding->framebuffer),
                  "Sun receiver MRT framebuffer");
  return binding;
}

// Checks each alpha image and at once moves it to the shader-read layout, while no render pass is
// open. An image refused later in the list does not undo the transitions of those before it.
void PrimitiveRenderer::SunCapture::preflight_alpha_images() {
  for (const SunGeometryView& view : views_) {
    for (const DepthDiagnosticBatch& batch : view.batches) {
      const std::shared_ptr<ImageResource>& image = batch.alpha_image;
      if (!image) continue;
      const ImageDescription& d = image->description;
      if (image->session != r_.session_id_ || image->image == VK_NULL_HANDLE ||
          image->sampled_view == VK_NULL_HANDLE || image->id == 0 || d.width == 0 || d.height == 0 ||
          image->mip_levels < 1 || image->mip_levels > 32 ||
          image->subresource_states.size() < image->mip_levels || d.aspect != VK_IMAGE_ASPECT_COLOR_BIT ||
          d.cube != 0 || d.samples != 1 || d.format == VK_FORMAT_UNDEFINED ||
          (d.usage & VK_IMAGE_USAGE_SAMPLED_BIT) == 0)
        throw std::runtime_error("Sun alpha image preflight");
      for (uint32_t level = 0; level < image->mip_levels; ++level) {
        // Only layouts that imply written contents are accepted. An undefined or preinitialized
        // level is refused for any mip, since sampling could reach it.
        const uint32_t layout = image->subresource_states[level].layout;
        if (layout != VK_IMAGE_LAYOUT_GENERAL && layout != VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL &&
            layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL && layout != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL &&
            layout != VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL)
          throw std::runtime_error("Sun alpha contents uninitialized");
      }
      r_.retain_image_for_frame(image);
      r_.transition_image(image, 0, image->mip_levels, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                          VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
    }
  }
}

// Drops the CPU-side records, so the slot's next capture resizes them from empty and starts with
// fresh elements. Attachments, modules and the instance and clip buffers stay. The pass is null
// when take_pass itself threw.
void PrimitiveRenderer::SunCapture::forget_pass_records() {
  if (!pass_) return;
  pass_->saved_batches.clear();
  pass_->memos.clear();
  pass_->joined.clear();
  pass_->corrections.clear();
}

}  // namespace vorla::vk
