// Frame slots: recording, submission, completion and presentation.
//
// A slot goes idle -> recording (begin_frame) -> submitted (submit_frame) ->
// idle (complete_frame). Only the active slot records; submit_frame leaves the
// active index alone and its callers move on. With two slots the CPU records
// one frame while the GPU runs the other; begin_frame first completes the slot
// it is about to reuse.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <windows.h>

#include "runtime/diagnostics/overlay_platform.h"
#include "runtime/vk/gpu_completion.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/renderer_internal.h"
#include "runtime/vk/wsi_presenter.h"

namespace vorla::vk {
namespace {

// Queries 0 and 1 bracket the frame; scope i uses 2i + 2 for its start and 2i + 3 for its end, so
// the last of the 16 scopes ends at query 33.
constexpr uint32_t kRollingQueries = 2 + 2 * PrimitiveRenderer::kMaxTimingScopes;  // 34
constexpr uint32_t kOcclusionQueries = 1024;

// Direct3D depth formats the backbuffer accepts.
constexpr uint32_t kD3dDepthNone = 0;
constexpr uint32_t kD3dD24S8 = 75;
constexpr uint32_t kD3dD16 = 80;

// Names the setting for the log; every value other than 0 and 1 reads as Fast.
const char* vsync_name(uint32_t vsync) { return vsync == 0 ? "Off" : (vsync == 1 ? "On" : "Fast"); }

}  // namespace

// Member initialisers give the slot's defaults: empty buffers and caches,
// the last uploaded constant blocks at their defaults with no offset, and
// the eight residency records at geometry (1, 1, 0, 0).
PrimitiveRenderer::FrameContext::FrameContext() = default;

// Returns a null handle on failure instead of throwing, so the caller can give up timing and keep
// the frame. The queries have to be reset in a command buffer before their first use.
VkQueryPool PrimitiveRenderer::create_timestamp_pool(uint32_t queries) {
  auto info = make_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
  info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  info.queryCount = queries;
  VkQueryPool pool = VK_NULL_HANDLE;
  return api_.vkCreateQueryPool(device_, &info, nullptr, &pool) == VK_SUCCESS ? pool : VK_NULL_HANDLE;
}

// Opens the active slot for recording: waits for its previous frame, reopens the command buffer
// and sets the per-frame state back to empty. Returns false if a frame is already recording. An
// exception turns ready_ off, after which the renderer takes no more work.
bool PrimitiveRenderer::begin_frame() {
  if (!ready_ || recording_) return false;
  try {
    FrameContext& frame = active_frame();
    // Has to come before the command pool reset, since Vulkan forbids resetting a pool while one
    // of its command buffers is still executing.
    complete_frame(frame);
    for (DescriptorPoolRecord& record : frame.additional_descriptor_pools) {
      record.sets_used = 0;
      record.samplers_used = 0;
    }
    check_vulkan(api_.vkResetCommandPool(device_, frame.command_pool, 0),
                 "api_.vkResetCommandPool(device_, active_frame().command_pool, 0)");
    auto begin = make_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check_vulkan(api_.vkBeginCommandBuffer(frame.command, &begin),
                 "api_.vkBeginCommandBuffer(active_frame().command, &begin)");

    begin_profiler_timestamps(frame);

    // Everything earlier frames wrote is visible to everything this one does.
    auto barrier = make_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    api_.vkCmdPipelineBarrier(frame.command, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                              1, &barrier, 0, nullptr, 0, nullptr);

    // The counter and the slot's serial stay equal while the frame records. retain_in_frame
    // compares against the one and the completion markers against the other.
    frame.frame_serial = ++frame_serial_;
    frame.up_bytes = 0;
    frame.draws = 0;
    frame.resident_draws = 0;
    frame.new_pipelines = 0;
    // Set only once the command buffer is open, so a failure above leaves no frame that appears to
    // be recording.
    recording_ = true;

    // Id 0 marks a frame that is not timed, and the timing code tests for it throughout.
    frame.timing_frame_id = frame_timing_enabled_ ? ledger_.frame_id : 0;
    frame.rolling_active = false;
    frame.scope_count = 0;
    frame.scope_ended_mask = 0;
    frame.refused_scopes = 0;
    frame.frame_start_tick = GetTickCount64();
    // The query pool is made at the slot's first timed frame and kept for later ones. If creation
    // fails, rolling timing is switched off for all slots, so the attempt and its message are not
    // repeated every frame.
    if (frame.timing_frame_id != 0 && timestamps_usable() && !rolling_gpu_timing_disabled_) {
      if (frame.rolling_pool == VK_NULL_HANDLE) frame.rolling_pool = create_timestamp_pool(kRollingQueries);
      if (frame.rolling_pool == VK_NULL_HANDLE) {
        rolling_gpu_timing_disabled_ = true;
        log_message(LogLevel::Info,
                    "Rolling frame GPU timing unavailable: query allocation failed; CPU counters retained");
      } else {
        // A timestamp query must be reset before it is written, and the reset is allowed only
        // outside a render pass. None is open yet at this point.
        api_.vkCmdResetQueryPool(frame.command, frame.rolling_pool, 0, kRollingQueries);
        api_.vkCmdWriteTimestamp(frame.command, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, frame.rolling_pool, 0);
        frame.rolling_active = true;
      }
    }

    // A freshly begun command buffer inherits no bound state. A cache left over from the last
    // frame would make the binding helpers skip calls that this one still needs.
    frame.dynamic_state = DynamicStateCache{};
    frame.sun_passes_used = 0;
    frame.sun_live = false;
    frame.occlusion_queries_used = 0;
    if (frame.occlusion_pool != VK_NULL_HANDLE)
      api_.vkCmdResetQueryPool(frame.command, frame.occlusion_pool, 0, kOcclusionQueries);
    begin_occlusion_segment();

    // Writing starts again at offset 0, so the last block's offset has to be forgotten too;
    // constants_unchanged could otherwise reuse a block that is about to be overwritten.
    frame.last_constants_offset = kNone32;
    frame.constant_write_offset = 0;
    for (ReceiverStaging& staging : frame.receiver_staging) {
      staging.write_offset = 0;
      staging.last_offset = kNone32;
      staging.last_kind = 0;
      staging.rows_valid = false;
    }
    frame.programmable_upload_bytes = 0;
    frame.programmable_upload_cursor = 0;
    frame.programmable_upload_pages = 0;
    frame.texture_uploads = 0;
    frame.texture_bytes = 0;
    frame.clears = 0;
    frame.depth_draws = 0;
    frame.stencil_draws = 0;
    frame.alpha_draws = 0;
    frame.overlay_draws = 0;
    frame.authored_normal_draws = 0;
    frame.fallback_normal_draws = 0;
    std::fill(std::begin(frame.gtao_ordering), std::end(frame.gtao_ordering), 0u);
    frame.gtao_record_count = 0;
    composed_scene_ = false;
    // The slot's staging pages stay for its next frames, emptied.
    std::fill(frame.upload_staging_used.begin(), frame.upload_staging_used.end(), uint64_t{0});
    frame.fills = 0;
    frame.uploads = 0;
    frame.upload_bytes = 0;
    frame.staging_reuses = 0;
    frame.staging_allocations_pooled = 0;
    frame.staging_allocations_unpooled = 0;
    log_message(LogLevel::Trace, "Vulkan session=%llu frame=%llu begin", static_cast<unsigned long long>(session_id_),
                static_cast<unsigned long long>(frame_serial_));
    return true;
  } catch (const std::exception& error) {
    ready_ = false;
    log_message(LogLevel::Error, "Vulkan begin: %s", error.what());
    return false;
  }
}

// Closes the active frame and hands it to the queue without waiting for the GPU. With drain,
// deferred effects are first replayed into this frame; without it they stay queued. Failures are
// thrown, not returned.
void PrimitiveRenderer::submit_frame(bool drain) {
  FrameContext& frame = active_frame();
  // Thrown outside the try block: a call at the wrong time is reported but leaves ready_ as it
  // was.
  if (!recording_ || frame.submitted) throw std::runtime_error("Invalid frame submission lifetime");
  try {
    // The replay records into this command buffer, so it must run before the render pass and the
    // buffer are closed.
    if (drain && !replay_deferred_effects(0, "submission")) throw std::runtime_error("Deferred effect drain failed");
    end_render_pass();
    end_occlusion_segment();
    const bool completions = !frame.completion_markers.empty() || !frame.occlusion_records.empty();
    // Done ahead of the submission, so an exception here stops the frame before the GPU has any of
    // it.
    if (completions) ensure_completion_worker();
    end_profiler_timestamps(frame);
    if (frame.rolling_active)
      api_.vkCmdWriteTimestamp(frame.command, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, frame.rolling_pool, 1);
    check_vulkan(api_.vkEndCommandBuffer(frame.command), "api_.vkEndCommandBuffer(active_frame().command)");
    // Cleared as soon as the command buffer has ended, because nothing may be recorded into it
    // from here on, even if the submission fails.
    recording_ = false;
    // vkQueueSubmit needs an unsignaled fence. If the submission then fails, submitted stays false
    // and complete_frame does not wait for a fence that nothing will signal.
    check_vulkan(api_.vkResetFences(device_, 1, &frame.fence), "api_.vkResetFences(device_,1,&active_frame().fence)");
    auto submit = make_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &frame.command;
    {
      // Declared before the queue lock, so the measured time includes waiting for the presenter to
      // let go of the queue.
      TimedScope timed(submit_timer_);
      // The presenter may be presenting the previous frame on its own thread.
      std::unique_lock<std::mutex> queue;
      if (presenter_) queue = presenter_->lock_queue();
      check_vulkan(api_.vkQueueSubmit(queue_, 1, &submit, frame.fence),
                   "api_.vkQueueSubmit(queue_,1,&submit,active_frame().fence)");
    }
    frame.submitted = true;

    if (frame.timing_frame_id != 0) {
      timing::LedgerRow& row = frame_timing_row(frame.timing_frame_id);
      // One timed frame can span several submissions, for example after a rollover. The first
      // serial is stored once, with 0 meaning not yet set, and the last is overwritten each time.
      if (row.first_submitted_serial == 0) row.first_submitted_serial = frame.frame_serial;
      row.submits += 1;
      row.last_submitted_serial = frame.frame_serial;
      row.refused_scopes += frame.refused_scopes;
      // A submission without queries is settled here, because collect_frame_gpu_timing returns
      // early for it. With three submissions, one of them without queries, gpu_timed_submits still
      // reaches 3, and the missing count shows the gap.
      if (!frame.rolling_active) {
        row.gpu_timed_submits += 1;
        row.gpu_frame_time_missing += 1;
      }
    }
    // Handed over only after the submit has succeeded, when the fence is certain to belong to this
    // frame's work.
    if (completions) hand_over_completion_slot(frame);

    uint32_t pending = 0;
    for (uint32_t i = 0; i < slot_count_; ++i) pending += frames_[i].submitted ? 1 : 0;
    log_message(LogLevel::Debug, "Vulkan frame submit: epoch=%llu slot=%zu pending_slots=%u",
                static_cast<unsigned long long>(frame.frame_serial), static_cast<size_t>(active_slot_), pending);
  } catch (...) {
    // The command buffer may be half closed or refused by the queue, so the renderer stops taking
    // work and the caller gets the exception.
    ready_ = false;
    throw;
  }
}

// Waits for the slot's fence, collects what the GPU measured, then releases what the frame kept
// alive. A slot that was not submitted is left alone, so callers may run this over all slots.
// Results have to be read before begin_frame resets the queries, and references dropped only after
// the wait.
void PrimitiveRenderer::complete_frame(FrameContext& slot) {
  if (!slot.submitted) return;
  {
    TimedScope timed(fence_wait_timer_);
    // The wait is bounded. If it fails and throws, submitted stays true and the slot's resources
    // remain held, as the GPU may still be using them.
    check_vulkan(api_.vkWaitForFences(device_, 1, &slot.fence, VK_TRUE, fence_timeout_ns_),
                 "api_.vkWaitForFences(device_,1,&slot.fence,VK_TRUE,fence_timeout)");
  }
  record_profiler_gpu_span(slot);
  collect_frame_gpu_timing(slot);
  retire_completion_results(slot);
  slot.submitted = false;
  complete_effect_slot(slot);
  retire_gtao_scene_resources(slot);

  const auto session = static_cast<unsigned long long>(session_id_);
  const auto serial = static_cast<unsigned long long>(slot.frame_serial);
  // Logged ahead of the clearing below, because it reports how many resources the frame was
  // holding.
  log_message(LogLevel::Debug,
              "Vulkan session=%llu frame=%llu complete: draws=%u resident_draws=%u UP_bytes=%llu retained_buffers=%zu "
              "new_pipelines=%u readback_bytes=%llu texture_uploads=%u texture_bytes=%llu retained_textures=%zu "
              "descriptor_sets=%zu clears=%u depth_draws=%u stencil_draws=%u alpha_draws=%u overlay_draws=%u",
              session, serial, slot.draws, slot.resident_draws, static_cast<unsigned long long>(slot.up_bytes),
              slot.retained_buffers.size(), slot.new_pipelines,
              static_cast<unsigned long long>(readback_.capacity_bytes), slot.texture_uploads,
              static_cast<unsigned long long>(slot.texture_bytes), slot.retained_images.size(),
              slot.texture_sets.size(), slot.clears, slot.depth_draws, slot.stencil_draws, slot.alpha_draws,
              slot.overlay_draws);
  if (log_level_enabled(LogLevel::Debug)) {
    const uint64_t frequency = qpc_frequency();
    log_message(LogLevel::Debug,
                "Vulkan CPU timing cumulative: session=%llu batches=%llu submit_ms=%.6f fence_wait_ms=%.6f "
                "pipeline_builds=%llu pipeline_ms=%.6f",
                session, static_cast<unsigned long long>(submit_timer_.calls), submit_timer_.milliseconds(frequency),
                fence_wait_timer_.milliseconds(frequency),
                static_cast<unsigned long long>(pipeline_build_timer_.calls),
                pipeline_build_timer_.milliseconds(frequency));
    if (slot.programmable_upload_pages != 0) {
      log_message(LogLevel::Debug,
                  "Vulkan programmable upload: session=%llu frame=%llu pages=%u bytes=%llu fence_retired=1", session,
                  serial, slot.programmable_upload_pages,
                  static_cast<unsigned long long>(slot.programmable_upload_bytes));
    }
  }

  // Resetting the pool frees all sets allocated from it at once. The cached handles below must be
  // dropped with it, or a later draw would bind a set that no longer exists.
  check_vulkan(api_.vkResetDescriptorPool(device_, slot.descriptor_pool, 0),
               "api_.vkResetDescriptorPool(device_,slot.descriptor_pool,0)");
  slot.texture_sets.clear();
  slot.recent_texture_sets = {};
  slot.current_set = VK_NULL_HANDLE;
  slot.bound_images = {};
  slot.residency = {};

  // These may be the last references, so GPU objects can be destroyed here. That is allowed only
  // because the fence has signaled.
  slot.retained_images.clear();
  slot.retained_bindings.clear();
  slot.sun_maps.clear();
  slot.model_shadows.clear();
  slot.retained_samplers.clear();
  slot.retained_pipelines.clear();
  log_message(LogLevel::Debug,
              "Vulkan staging cumulative: session=%llu allocations=%llu reuse_hits=%llu overflow_allocations=%llu "
              "reserved_bytes=%llu",
              session, static_cast<unsigned long long>(staging_allocations_),
              static_cast<unsigned long long>(staging_reuse_hits_),
              static_cast<unsigned long long>(staging_overflow_allocations_),
              static_cast<unsigned long long>(staging_reserved_bytes_));
  slot.retained_buffers.clear();
  slot.program_effect_retentions.clear();
  slot.retained_storages.clear();
  slot.effect_draw_retentions.clear();

  slot.shader23_draws = 0;
  slot.shader23_uniform_fill = 0;
  slot.shader23_last_uniforms = {};
  // Empties each list but keeps the outer container. The sets in them die with the pool resets
  // below.
  for (auto& sets : slot.shader23_sets) sets.clear();
  slot.shader23_sets_allocated = 0;
  slot.retained_pipelines23.clear();
  if (slot.shader23_pool != VK_NULL_HANDLE)
    check_vulkan(api_.vkResetDescriptorPool(device_, slot.shader23_pool, 0),
                 "api_.vkResetDescriptorPool(device_,slot.shader23_pool,0)");
  if (slot.shader23_mixed_pool != VK_NULL_HANDLE)
    check_vulkan(api_.vkResetDescriptorPool(device_, slot.shader23_mixed_pool, 0),
                 "api_.vkResetDescriptorPool(device_,slot.shader23_mixed_pool,0)");
}

// Turns the slot's timestamps into milliseconds and adds them to the ledger row of the timed
// frame. It runs after the fence wait and never blocks; a value that is absent or ambiguous is
// counted as missing rather than as zero time.
void PrimitiveRenderer::collect_frame_gpu_timing(FrameContext& slot) {
  if (slot.timing_frame_id == 0) return;
  const uint64_t id = slot.timing_frame_id;
  // Cleared before anything can return, so one frame is not added to its row twice.
  slot.timing_frame_id = 0;
  if (!slot.rolling_active) return;

  // {value, availability} per query.
  uint64_t results[kRollingQueries][2] = {};
  // Reads only the queries this frame could have written: with 3 scopes that is 8, numbers 0 to 7.
  const uint32_t count = 2 * slot.scope_count + 2;
  // VK_NOT_READY is an accepted result. It is returned when some query was not written, such as
  // the end of a scope left open, and the availability word then tells which values can be used.
  const VkResult read =
      api_.vkGetQueryPoolResults(device_, slot.rolling_pool, 0, count, sizeof(results), results, 16,
                                 VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
  const uint64_t mask = timestamp_mask(timestamp_valid_bits_);
  // The time in which the counter runs through its whole range: 32 valid bits at 1 ns per tick
  // give about 4295 ms. If the CPU saw at least that much time pass, the counter may have wrapped
  // more than once and the spans mean nothing, so they are not used.
  const double period_ms = static_cast<double>(timestamp_period_) * static_cast<double>(mask) / 1000000.0;
  const double cpu_ms = static_cast<double>(GetTickCount64() - slot.frame_start_tick);
  const bool usable = (read == VK_SUCCESS || read == VK_NOT_READY) && (timestamp_valid_bits_ >= 64 || cpu_ms < period_ms);
  // Masking the difference corrects a single wrap. With 32 bits, start 0xFFFFFFF0 and end 0x10
  // give 0x20, or 32 ticks.
  auto span_ms = [&](uint32_t start, uint32_t end) {
    return static_cast<double>((results[end][0] - results[start][0]) & mask) * timestamp_period_ / 1000000.0;
  };
  const bool frame_valid = usable && results[0][1] != 0 && results[1][1] != 0;
  const double frame_ms = frame_valid ? span_ms(0, 1) : 0.0;

  double kind_ms[timing::kTimingScopeKinds] = {};
  uint32_t kind_count[timing::kTimingScopeKinds] = {};
  uint32_t kind_missing[timing::kTimingScopeKinds] = {};
  for (uint32_t i = 0; i < slot.scope_count; ++i) {
    const uint32_t kind = slot.scope_kinds[i];
    const uint32_t start = 2 * i + 2;
    // A scope counts only if it was ended in this frame and both of its timestamps arrived;
    // otherwise it adds to the missing count of its kind. The mask has one bit per scope, so the
    // scope limit must not exceed 32.
    if (usable && (slot.scope_ended_mask & (1u << i)) != 0 && results[start][1] != 0 && results[start + 1][1] != 0) {
      kind_ms[kind] += span_ms(start, start + 1);
      kind_count[kind] += 1;
    } else {
      kind_missing[kind] += 1;
    }
  }

  timing::LedgerRow& row = frame_timing_row(id);
  // A row that carries another id belongs to a different frame and must not receive these times.
  if (row.key != id) return;
  // Keeps the number of timed submissions from passing the number of submissions. A span that is
  // not usable still counts as timed, with its time recorded as missing.
  if (row.gpu_timed_submits < row.submits) {
    row.gpu_timed_submits += 1;
    if (frame_valid && std::isfinite(frame_ms) && frame_ms >= 0.0) {
      row.gpu_frame_ms += frame_ms;
    } else {
      row.gpu_frame_time_missing += 1;
    }
  }
  for (size_t kind = 0; kind < timing::kTimingScopeKinds; ++kind) {
    row.scope_ms[kind] += kind_ms[kind];
    row.scope_count[kind] += kind_count[kind];
    row.scope_missing[kind] += kind_missing[kind];
  }
}

// Submits and then blocks until the GPU is done. The active slot does not change and no frame is
// recording afterwards, so the caller has to begin one before drawing again.
void PrimitiveRenderer::submit_and_wait() {
  submit_frame(true);
  complete_frame(active_frame());
}

// Sends recorded work off without waiting and without beginning a new frame. With nothing
// recording there is nothing to send, which counts as success.
bool PrimitiveRenderer::submit_resources() {
  if (!ready_) return false;
  if (!recording_) return true;
  try {
    submit_frame(true);
    advance_slot();
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan resource submission failed: %s", error.what());
    return false;
  }
}

// Reports whether completions can still arrive and, with flush, submits the frame that holds
// pending ones. A flush leaves no frame recording; the next user has to begin it.
bool PrimitiveRenderer::poll_completions(bool flush) {
  if (!ready_ || completion_failed_.load()) return false;
  try {
    ++completion_polls_;
    const FrameContext& frame = active_frame();
    // A marker in a frame that is never submitted could not complete, however often the caller
    // polls. Frames without markers or occlusion records are left open, so polling does not cut
    // them up.
    if (flush && recording_ && (!frame.completion_markers.empty() || !frame.occlusion_records.empty())) {
      submit_frame(true);
      ++completion_flush_submissions_;
      advance_slot();
    }
    return true;
  } catch (const std::exception& error) {
    ready_ = false;
    log_message(LogLevel::Error, "Vulkan completion poll failed: %s", error.what());
    return false;
  }
}

// Ties a serial to the frame being recorded, beginning one if needed, so that it completes when
// the GPU has finished that frame. Serial 0 and a null completion are refused.
bool PrimitiveRenderer::record_completion_marker(const std::shared_ptr<GpuCompletion>& completion, uint64_t serial) {
  if (!ready_ || !completion || serial == 0) return false;
  if (!recording_ && !begin_frame()) return false;
  try {
    FrameContext* frame = &active_frame();
    // A second serial for the same completion in one frame replaces the first: 5 followed by 6
    // leaves a single marker with 6. The stored index is valid only while the frame serial
    // matches, as each frame has its own list.
    if (completion->last_marker_frame == frame->frame_serial) {
      frame->completion_markers.at(completion->last_marker_index).serial = serial;
      ++completions_recorded_;
      ++completions_coalesced_;
      return true;
    }
    // A full list sends the frame off early, and the marker goes into the next one.
    if (frame->completion_markers.size() >= kMaxCompletionMarkers) {
      submit_frame(true);
      advance_slot();
      if (!begin_frame()) return false;
      // The active slot has changed, so the frame has to be looked up again; the old pointer
      // refers to the submitted one.
      frame = &active_frame();
    }
    frame->completion_markers.push_back({completion, serial});
    completion->last_marker_frame = frame->frame_serial;
    completion->last_marker_index = static_cast<uint32_t>(frame->completion_markers.size() - 1);
    ++completions_recorded_;
    completion_peak_batch_markers_ =
        std::max<uint64_t>(completion_peak_batch_markers_, frame->completion_markers.size());
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan completion marker failed: %s", error.what());
    return false;
  }
}

// Keeps a buffer alive until the GPU has finished the current frame. The serial on the buffer
// makes repeated draws from it add one reference per frame instead of one per draw. A null buffer
// is ignored.
void PrimitiveRenderer::retain_in_frame(const std::shared_ptr<Buffer>& buffer) {
  if (!buffer || buffer->retained_frame == frame_serial_) return;
  active_frame().retained_buffers.push_back(buffer);
  buffer->retained_frame = frame_serial_;
}

// Writes a start timestamp and returns a token for end_gpu_timing_scope. An untimed frame, an
// unknown kind or a full scope table yields an empty token, which the end call ignores, so callers
// need no check of their own.
PrimitiveRenderer::TimingScope PrimitiveRenderer::begin_gpu_timing_scope(uint32_t kind) {
  FrameContext& frame = active_frame();
  if (!recording_ || frame.timing_frame_id == 0 || !frame.rolling_active || kind >= timing::kTimingScopeKinds)
    return {};
  // With all 16 scopes taken, further ones are only counted; submit_frame adds that number to the
  // ledger row.
  if (frame.scope_count == kMaxTimingScopes) {
    ++frame.refused_scopes;
    return {};
  }
  const uint32_t index = frame.scope_count++;
  frame.scope_kinds[index] = kind;
  // Written at the bottom of the pipe, after earlier commands have finished, so their time is not
  // charged to the scope. Scope 3 starts at query 8 and ends at query 9.
  api_.vkCmdWriteTimestamp(frame.command, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, frame.rolling_pool, 2 * index + 2);
  return {frame.frame_serial, index};
}

// Ignores a token from another frame. If the frame was submitted while the scope was open, no end
// is written and collect_frame_gpu_timing counts the scope as missing. The mask stops a second end
// from writing the same query twice.
void PrimitiveRenderer::end_gpu_timing_scope(const TimingScope& token) {
  FrameContext& frame = active_frame();
  if (token.frame_serial == 0 || !recording_ || token.frame_serial != frame.frame_serial ||
      token.index >= frame.scope_count || (frame.scope_ended_mask & (1u << token.index)) != 0) {
    return;
  }
  api_.vkCmdWriteTimestamp(frame.command, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, frame.rolling_pool,
                           2 * token.index + 3);
  frame.scope_ended_mask |= 1u << token.index;
}

// Occlusion queries come with the IR's query operation; until then a frame's
// segment is only opened and closed, and no query pool is made.
void PrimitiveRenderer::begin_occlusion_segment() { ++occlusion_segments_; }

void PrimitiveRenderer::end_occlusion_segment() {}

// The submitted frame's image goes to the presenter; the next frame records
// into the other slot.
PresentStatus PrimitiveRenderer::hand_to_presenter(const std::shared_ptr<ImageResource>& image, uint32_t width,
                                                   uint32_t height, std::shared_ptr<void> keep_alive) {
  ++presents_;
  const bool due = sample_render_rate();
  const PresentStatus status = presenter_->present(image, width, height, nullptr, std::move(keep_alive));
  // The slot advances whatever status the presenter returned, since its frame has already been
  // submitted.
  advance_slot();
  log_presentation_statistics(due);
  return status;
}

// Finishes the frame and shows the backbuffer: replays queued effects, draws the overlay, resolves
// if multisampled, submits and hands the image over. If no frame is recording an empty one is
// begun, which shows the existing contents again.
PresentStatus PrimitiveRenderer::present(uint32_t options) {
  (void)options;  // the presenter takes no presentation options yet
  if (!presenter_ || !ready_ || (!recording_ && !begin_frame())) return PresentStatus::Failed;
  try {
    checkpoint_pipeline_cache(false);
    if (!replay_deferred_effects(0, "present")) return PresentStatus::Failed;
    const FrameContext& frame = active_frame();
    // Sampled after the replay but before the overlay, so the counts include the deferred draws
    // and leave out the overlay's own. The values are copied because the slot moves on before they
    // are logged.
    const PresentationSample sample{frame.draws, frame.clears,
                                    current_binding_ && current_binding_->color.image == backbuffer_color_};
    draw_overlay_on_backbuffer();
    // The copy and the layout change below are not allowed inside a render pass.
    end_render_pass();
    // The presenter copies from a single-sample image: a multisampled
    // backbuffer is resolved into the presentation source first.
    std::shared_ptr<ImageResource> source = backbuffer_color_;
    if (presentation_source_) {
      const CopyRegion whole{0, 0, 0, 0, source->description.width, source->description.height};
      if (!copy_image({source, 0, 0}, {presentation_source_, 0, 0}, &whole, 1)) return PresentStatus::Failed;
      source = presentation_source_;
    }
    transition_image(source, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_ACCESS_TRANSFER_READ_BIT);
    // The frame keeps its own reference, so replacing the backbuffer later cannot destroy the
    // image while the GPU still uses it.
    retain_image_for_frame(source);
    submit_frame(true);
    const PresentStatus status =
        hand_to_presenter(source, source->description.width, source->description.height, nullptr);
    log_presentation_sample(status, sample);
    return status;
  } catch (const std::exception& error) {
    // Only an exception turns the renderer off; the earlier returns of Failed leave it usable.
    ready_ = false;
    log_message(LogLevel::Error, "Vulkan frame presentation: %s", error.what());
    return PresentStatus::Failed;
  }
}

bool PrimitiveRenderer::recover_presentation_surface() { return presenter_ && presenter_->recreate_surface(); }

bool PrimitiveRenderer::move_presentation(HWND__* window, std::shared_ptr<WindowLifecycleTrace> owner) {
  return presenter_ && presenter_->move_surface(window, std::move(owner));
}

// Shows an image supplied by the caller in place of the backbuffer, without overlay or resolve. It
// must therefore be the first level and layer of a single-sample BGRA8 image from this session
// that can be copied from. keep_alive goes on to the presenter.
PresentStatus PrimitiveRenderer::present_owned_source(const ImageSlice& slice, uint32_t options,
                                                     std::shared_ptr<void> keep_alive) {
  (void)options;  // the presenter takes no presentation options yet
  const std::shared_ptr<ImageResource>& image = slice.image;
  // slice.valid() is tested before the image is dereferenced, and that order has to stay.
  if (!presenter_ || !ready_ || !slice.valid() || slice.level != 0 || slice.layer != 0 ||
      image->session != session_id_ || image->description.format != VK_FORMAT_B8G8R8A8_UNORM ||
      image->description.samples != 1 || (image->description.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) == 0) {
    return PresentStatus::Failed;
  }
  try {
    if (!recording_ && !begin_frame()) return PresentStatus::Failed;
    checkpoint_pipeline_cache(false);
    end_render_pass();
    if (!flush_deferred_effects_for_image(image, "present")) throw std::runtime_error("Owned source flush failed");
    transition_image(image, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_ACCESS_TRANSFER_READ_BIT);
    retain_image_for_frame(image);
    // No drain here: only effects touching this image were flushed above, and the others stay
    // queued.
    submit_frame(false);
    return hand_to_presenter(image, slice.width(), slice.height(), std::move(keep_alive));
  } catch (const std::exception& error) {
    ready_ = false;
    log_message(LogLevel::Error, "Vulkan owned source presentation: %s", error.what());
    return PresentStatus::Failed;
  }
}

// Feeds the render rate meter while someone looks at it (the diagnostics or
// a DEBUG log); true when it published a new rate.
bool PrimitiveRenderer::sample_render_rate() {
  const int64_t frequency = static_cast<int64_t>(qpc_frequency());
  if ((framebuffer_diagnostics_ || log_level_enabled(LogLevel::Debug)) && frequency != 0) {
    if (overlay_.sampler.bound) sample_thread_cpu(overlay_.sampler, qpc_now(), static_cast<uint64_t>(frequency));
    return update_rate_meter(render_rate_, static_cast<int64_t>(qpc_now()), frequency, 1);
  }
  // With nobody watching, the meters are emptied, so a later rate is not averaged over the
  // unwatched gap. Marking the admissions as logged does the same for the next report.
  render_rate_ = RateMeter{};
  presenter_admission_rate_ = RateMeter{};
  last_logged_admissions_ = last_seen_admissions_;
  return false;
}

void PrimitiveRenderer::log_presentation_statistics(bool due) {
  const bool watched = framebuffer_diagnostics_ || log_level_enabled(LogLevel::Debug);
  const uint64_t admitted = presenter_ ? presenter_->frame() : 0;
  // The presenter works at its own pace, so several frames or none may have been admitted since
  // the last call. Going from 10 to 13 adds 3 to the meter.
  if (admitted > last_seen_admissions_) {
    if (watched) {
      update_rate_meter(presenter_admission_rate_, static_cast<int64_t>(qpc_now()),
                        static_cast<int64_t>(qpc_frequency()), admitted - last_seen_admissions_);
    }
    last_seen_admissions_ = admitted;
  }
  if (!due) return;
  // No admission since the last report means the meter holds an old rate, so it is cleared rather
  // than shown as current.
  if (last_seen_admissions_ == last_logged_admissions_) presenter_admission_rate_ = RateMeter{};
  last_logged_admissions_ = last_seen_admissions_;
  if (!log_level_enabled(LogLevel::Debug)) return;
  const auto session = static_cast<unsigned long long>(session_id_);
  const auto wsi = static_cast<unsigned long long>(admitted);
  const uint64_t frequency = qpc_frequency();
  log_message(LogLevel::Debug, "Vulkan frame overlap: wsi_admitted=%llu render_submitted=%llu slots=%zu", wsi,
              static_cast<unsigned long long>(presents_), static_cast<size_t>(slot_count_));
  log_message(LogLevel::Debug, "Vulkan index bounds: session=%llu wsi_admitted=%llu hits=%llu misses=%llu scanned_indices=%llu",
              session, wsi, static_cast<unsigned long long>(index_bounds_hits_),
              static_cast<unsigned long long>(index_bounds_misses_),
              static_cast<unsigned long long>(index_bounds_scanned_));
  log_message(LogLevel::Debug,
              "Vulkan draw stages cumulative: session=%llu wsi_admitted=%llu conversion_ms=%.3f texture_prepare_ms=%.3f "
              "index_validation_ms=%.3f recording_ms=%.3f program_vertices=%llu program_indices=%llu "
              "program_upload_bytes=%llu",
              session, wsi, conversion_timer_.milliseconds(frequency), texture_prepare_timer_.milliseconds(frequency),
              index_validation_timer_.milliseconds(frequency), recording_timer_.milliseconds(frequency),
              static_cast<unsigned long long>(program_vertices_), static_cast<unsigned long long>(program_indices_),
              static_cast<unsigned long long>(program_upload_bytes_));
  log_message(LogLevel::Debug, "Vulkan direct program input: session=%llu wsi_admitted=%llu draws=%llu indices=%llu",
              session, wsi, static_cast<unsigned long long>(direct_program_draws_),
              static_cast<unsigned long long>(direct_program_indices_));
  log_message(LogLevel::Debug,
              "Vulkan buffer recycle: session=%llu wsi_admitted=%llu hits=%llu misses=%llu returns=%llu evictions=%llu "
              "cached_count=%llu cached_allocation_bytes=%llu",
              session, wsi, static_cast<unsigned long long>(recycle_hits_),
              static_cast<unsigned long long>(recycle_misses_), static_cast<unsigned long long>(recycle_returns_),
              static_cast<unsigned long long>(recycle_evictions_),
              static_cast<unsigned long long>(recycle_cached_count_),
              static_cast<unsigned long long>(recycle_cached_bytes_));
}

// Replaces the backbuffer, its depth and the resolve image, and resets the presenter. An extent or
// depth format that is not allowed is refused before anything is touched. On success no frame is
// recording, so the caller has to begin one.
bool PrimitiveRenderer::reset_backbuffer(uint32_t width, uint32_t height, uint32_t depth_format, uint32_t vsync,
                                         bool fullscreen, uint32_t samples, bool opaque_alpha) {
  if (!ready_ || !target_extent_allowed(width, height)) return false;
  if (depth_format != kD3dDepthNone && depth_format != kD3dD24S8 && depth_format != kD3dD16) return false;
  try {
    end_scene_depth_winner();
    // All slots have to be idle, as either one may still hold work that uses the old images.
    if (recording_) submit_and_wait();
    for (uint32_t i = 0; i < slot_count_; ++i) complete_frame(frames_[i]);

    ImageDescription color;
    color.width = width;
    color.height = height;
    color.format = VK_FORMAT_B8G8R8A8_UNORM;
    color.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    color.alpha_one = opaque_alpha ? 1 : 0;
    std::shared_ptr<ImageResource> source;
    // Made before color.samples is set, so it keeps the default sample count. With samples 4 the
    // backbuffer has 4 samples and this image receives the resolve; with samples 0 there is no
    // such image and the backbuffer is shown directly.
    if (samples != 0) source = create_image(color, false, nullptr);
    color.samples = samples != 0 ? samples : 1;
    std::shared_ptr<ImageResource> backbuffer = create_image(color, false, nullptr);

    std::shared_ptr<ImageResource> depth;
    if (depth_format != kD3dDepthNone) {
      // Copied from the color description so that size and sample count match, as attachments of
      // one pass need. alpha_one comes along and has to be cleared again.
      ImageDescription d = color;
      d.alpha_one = 0;
      d.format = depth_format == kD3dD24S8 ? VK_FORMAT_D24_UNORM_S8_UINT : VK_FORMAT_D16_UNORM;
      d.aspect = depth_format == kD3dD24S8 ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                                           : VK_IMAGE_ASPECT_DEPTH_BIT;
      d.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
      // Image usage is fixed at creation, so copying from depth has to be allowed now if either
      // effect is set.
      if (worker_effect_ || program_effect_) d.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
      enable_gtao_sampled_depth(d);
      allow_sampled_depth(d);
      depth = create_image(d, false, nullptr);
    }
    std::shared_ptr<AttachmentBinding> binding =
        attachment_binding({backbuffer, 0, 0}, {depth, 0, 0}, false, false, false, false);
    if (presenter_) presenter_->reset(vsync, fullscreen);

    // The members change only after the images, the binding and the presenter reset have gone
    // through. An exception before this point leaves the old targets in place.
    current_binding_ = std::move(binding);
    presentation_source_ = std::move(source);
    backbuffer_color_ = std::move(backbuffer);
    backbuffer_depth_ = std::move(depth);
    target_width_ = width;
    target_height_ = height;
    render_rate_ = RateMeter{};
    presenter_admission_rate_ = RateMeter{};
    reset_thread_cpu_sampler(overlay_.sampler);
    overlay_.forget_history();
    log_message(LogLevel::Info,
                "Vulkan session=%llu backbuffer reset: size=%ux%u depth_format=%lu vsync=%s samples=%lu "
                "opaque_alpha=%u",
                static_cast<unsigned long long>(session_id_), width, height, static_cast<unsigned long>(depth_format),
                vsync_name(vsync), static_cast<unsigned long>(samples), opaque_alpha ? 1u : 0u);
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan backbuffer reset failed: %s", error.what());
    return false;
  }
}

// Reads the current color target, including queued draws and the performance overlay, into out. It
// needs a recording frame, and out is changed only on success.
bool PrimitiveRenderer::read_back_target(std::vector<uint8_t>& out) {
  if (!ready_ || !recording_) return false;
  try {
    // Held by value, so the image stays alive even if the replay below switches the binding.
    const ImageSlice source = current_binding_ ? current_binding_->color : ImageSlice{};
    if (!source.image || source.image->description.format != VK_FORMAT_B8G8R8A8_UNORM ||
        (source.image->description.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) == 0) {
      log_message(LogLevel::Error, "Vulkan readback rejected: requires BGRA8 transfer-source target");
      return false;
    }
    if (!replay_deferred_effects(0, "readback")) return false;
    draw_performance_overlay();
    ImageSlice readable = source;
    // Vulkan cannot copy a multisampled image to a buffer, so it is first resolved into a
    // temporary image with one sample.
    if (source.image->description.samples != 1) {
      ImageDescription single;
      single.width = source.width();
      single.height = source.height();
      single.format = VK_FORMAT_B8G8R8A8_UNORM;
      single.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
      readable = {create_image(single, false, nullptr), 0, 0};
      const CopyRegion whole{0, 0, 0, 0, single.width, single.height};
      if (!copy_image(source, readable, &whole, 1)) return false;
    }
    ImagePixels pixels;
    if (!download_image(readable, pixels)) return false;
    out = std::move(pixels.bytes);
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan readback resolve failed: %s", error.what());
    return false;
  }
}

// Waits until neither the GPU nor the presenter has work left. A recording frame is submitted, not
// thrown away, and none is open afterwards. Slots that are already idle cost nothing in the loop.
bool PrimitiveRenderer::synchronize_resources() {
  try {
    if (recording_) submit_and_wait();
    for (uint32_t i = 0; i < slot_count_; ++i) complete_frame(frames_[i]);
    if (presenter_) presenter_->wait_idle();
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan resource synchronization failed: %s", error.what());
    return false;
  }
  return ready_;
}

// Shuts rendering down for good. Each step runs even if an earlier one failed, so the worker is
// stopped and the device idle is attempted in any case; the result is true only if all of them
// succeeded.
bool PrimitiveRenderer::quiesce_for_close() {
  const bool synchronized = synchronize_resources();
  stop_completion_worker();
  VkResult idle = VK_SUCCESS;
  // A device is made idle only while no other thread uses its queue.
  if (presenter_) presenter_->finish_relayed_present();
  if (device_ != VK_NULL_HANDLE) idle = api_.vkDeviceWaitIdle(device_);
  // Cleared on success as well, so calls that come after closing are refused.
  ready_ = false;
  return synchronized && idle == VK_SUCCESS && !completion_failed_.load();
}

}  // namespace vorla::vk
