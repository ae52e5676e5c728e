// The performance overlay and the framebuffer diagnostics: the switches,
// the composition of the overlay's text and graphs, its draw over the
// backbuffer, and the presentation sample line.

#include "runtime/vk/renderer_overlay.h"

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <windows.h>

#include "runtime/core/log_records.h"
#include "runtime/core/log_setup.h"
#include "runtime/diagnostics/overlay_compose.h"
#include "runtime/diagnostics/overlay_platform.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/renderer_internal.h"
#include "runtime/vk/wsi_presenter.h"

namespace vorla::vk {
namespace {

// A diagnostic overlay is composed on the CPU as coloured triangles and drawn over the backbuffer,
// and a throttled log line describes presentation. draw_overlay_on_backbuffer swaps in a
// backbuffer binding, lets draw_performance_overlay record the draw, and puts the frame's binding
// back. Composition is reused between refreshes, and a generation number tells each frame slot
// when its vertex copy is stale. Both public switches set the one framebuffer_diagnostics_ flag
// that gates drawing and logging, and the bound CPU sampler selects the detailed layout.
// Exceptions raised while drawing are logged and cost only the overlay.
constexpr uint64_t kRecomposeMs = 250;
constexpr uint64_t kPresentationSampleMs = 5000;
constexpr char kOverlayLabel[] = "VULKAN";

// The overlay's vertices: pre-transformed position and diffuse colour.
constexpr uint32_t kOverlayStride = sizeof(OverlayVertex);
constexpr uint32_t kOverlayFvf = 0x44;
// The stride has to agree with the vertex format word: four floats of position take 16 bytes and
// the packed colour 4, which makes 20.
static_assert(kOverlayStride == 20);

// Direct3D combiner and blend codes the overlay's state uses.
constexpr uint32_t kOpDisable = 1;
constexpr uint32_t kOpSelectArg1 = 2;
constexpr uint32_t kArgDiffuse = 0;
constexpr uint32_t kBlendZero = 1;
constexpr uint32_t kBlendOne = 2;
constexpr uint32_t kBlendSourceAlpha = 5;
constexpr uint32_t kBlendInverseSourceAlpha = 6;
constexpr uint32_t kBlendAdd = 1;

// The vertex colour as is, on stage 0 only, over the whole target.
Constants overlay_constants(uint32_t width, uint32_t height) {
  Constants constants;
  init_fixed_function_constants(constants);
  // Pre-transformed positions are in pixels, so the viewport must carry the size of the target
  // being drawn to. The composition uses the same width and height.
  constants.state.viewport[2] = static_cast<float>(width);
  constants.state.viewport[3] = static_cast<float>(height);
  constants.state.flags[0] = kDrawPreTransformed | kDrawHasDiffuse;
  constants.state.flags[1] = 0;
  constants.state.flags[2] = 0xFFFFFFFFu;
  constants.state.flags[3] = 0;
  // All stages are switched off first and stage 0 is then set to pass the diffuse colour through.
  // No stage reads a texture, which is why the draw can bind empty images.
  for (TextureStageWords& stage : constants.fixed.stages) {
    stage.color[0] = kOpDisable;
    stage.alpha[0] = kOpDisable;
  }
  TextureStageWords& first = constants.fixed.stages[0];
  first.color[0] = kOpSelectArg1;
  first.color[1] = kArgDiffuse;
  first.alpha[0] = kOpSelectArg1;
  first.alpha[1] = kArgDiffuse;
  return constants;
}

// Blended by the vertex alpha, the alpha written as the vertex gives it.
// The defaults keep the rest: no culling, all colour channels, no depth
// test, stencil or scissor, depth range 0 to 1; nothing hides or clips it.
DrawStateA overlay_draw_state() {
  DrawStateA state;
  state.blend_enable = 1;
  state.source_blend = kBlendSourceAlpha;
  state.destination_blend = kBlendInverseSourceAlpha;
  state.blend_operation = kBlendAdd;
  // Alpha needs its own factors because the colour factors would blend it as well: a vertex alpha
  // of 0.5 over a stored 1.0 would leave 0.5 * 0.5 + 0.5 * 1.0 = 0.75. With one and zero the
  // stored value is 0.5.
  state.separate_alpha_blend = 1;
  state.source_blend_alpha = kBlendOne;
  state.destination_blend_alpha = kBlendZero;
  state.blend_operation_alpha = kBlendAdd;
  state.depth_write_enable = 0;
  return state;
}

}  // namespace

PerformanceOverlayState::~PerformanceOverlayState() {
  // Binding thread 0 is how the sampler is detached. Both fields are tested, so a thread handle
  // still held without a bound id is dealt with too.
  if (sampler.bound || sampler.thread != nullptr) bind_thread_cpu_sampler(sampler, 0);
}

// Clearing the vertices is enough to make the next draw compose afresh, whatever the time. The
// generation is left running on purpose of the comparison in the draw: restarting it could make an
// old copy in a frame slot look current.
void PerformanceOverlayState::forget_history() {
  vertices.clear();
  composed_ms = 0;
  composed_width = 0;
  composed_height = 0;
  reset_memory_sampler(memory);
  memory_shown = MemoryReadout{};
}

void PrimitiveRenderer::reset_overlay_statistics() {
  overlay_.forget_history();
  presenter_admission_rate_ = RateMeter{};
  // Bringing the logged count up to the seen count leaves no difference between them, so
  // admissions from before the reset do not enter the next measurement.
  last_logged_admissions_ = last_seen_admissions_;
}

// Detaching the sampler selects the compact layout. The flag is shared with
// set_performance_overlay, so the later call decides: enabling here after a thread was set there
// drops the detailed layout.
void PrimitiveRenderer::set_framebuffer_diagnostics(bool enabled) {
  reset_overlay_statistics();
  bind_thread_cpu_sampler(overlay_.sampler, 0);
  framebuffer_diagnostics_ = enabled;
  if (presenter_) presenter_->set_telemetry_sampling(enabled);
  log_message(LogLevel::Info, "Vulkan session=%llu framebuffer diagnostics: enabled=%d", ull(session_id_),
              enabled ? 1 : 0);
}

// Thread 0 turns the overlay off altogether, along with the presenter's telemetry and the
// presentation samples. Any other id turns them on, and the detailed layout follows once the
// sampler is bound to that thread.
void PrimitiveRenderer::set_performance_overlay(uint32_t thread) {
  reset_overlay_statistics();
  bind_thread_cpu_sampler(overlay_.sampler, thread);
  framebuffer_diagnostics_ = thread != 0;
  if (presenter_) presenter_->set_telemetry_sampling(framebuffer_diagnostics_);
  log_message(LogLevel::Info,
              "Vulkan performance overlay: enabled=%d main_thread_id=%lu CPU=thread_time/one_core refresh_ms=250 "
              "memory_ms=1000 VA_scan=128_queries_or_0.5ms_per_refresh drop=1.5x_baseline_and_2ms",
              thread != 0 ? 1 : 0, static_cast<unsigned long>(thread));
}

// GPU memory as the overlay shows it: the driver's usage and budget of the
// device-local heaps when the budget extension is on, else what this
// renderer allocated from them.
void PrimitiveRenderer::collect_overlay_memory(MemoryReadout& out) const {
  // The renderer's own totals are filled in first as a fallback. They count only what this
  // renderer allocated, whereas the driver's figures further down replace them when a budget is
  // reported.
  out.gpu_usage = 0;
  out.gpu_budget = 0;
  out.gpu_heap = 0;
  for (uint32_t heap = 0; heap < memory_properties_.memoryHeapCount && heap < VK_MAX_MEMORY_HEAPS; ++heap) {
    if ((memory_properties_.memoryHeaps[heap].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) == 0) continue;
    out.gpu_heap += memory_properties_.memoryHeaps[heap].size;
    out.gpu_usage += heap_usage_[heap];
  }
  out.gpu_valid = out.gpu_heap != 0 ? 1 : 0;
  out.gpu_is_vram = discrete_gpu_ ? 1 : 0;
  out.gpu_budget_valid = 0;
  if (!memory_budget_enabled_ || out.gpu_valid == 0) return;
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
  query_memory_budget(budget);
  // Summed apart from the output so that a budget of zero, as query_memory_budget leaves it
  // without its entry point, keeps the fallback usage in place and the budget marked invalid.
  uint64_t usage = 0;
  uint64_t limit = 0;
  for (uint32_t heap = 0; heap < memory_properties_.memoryHeapCount && heap < VK_MAX_MEMORY_HEAPS; ++heap) {
    if ((memory_properties_.memoryHeaps[heap].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) == 0) continue;
    usage += budget.heapUsage[heap];
    limit += budget.heapBudget[heap];
  }
  if (limit == 0) return;
  out.gpu_usage = usage;
  out.gpu_budget = limit;
  out.gpu_budget_valid = 1;
}

void PrimitiveRenderer::compose_performance_overlay(uint64_t now_ms) {
  PerformanceOverlayState& overlay = overlay_;
  // The detailed layout measures a thread; without one the compact layout
  // shows the frame's counters only.
  const bool detailed = overlay.sampler.bound != 0;
  if (detailed) {
    // Decided before the sampler runs, because the sampler works on the same state this test
    // reads. The address space sampler is called at each composition, while the GPU figures are
    // collected only when the interval has passed.
    const bool memory_due =
        overlay.memory.initialised == 0 || now_ms - overlay.memory.last_sample_ms >= kMemorySampleIntervalMs;
    sample_address_space(overlay.memory, now_ms);
    if (memory_due) collect_overlay_memory(overlay.memory_shown);
    const MemoryReadout sampled = memory_readout(overlay.memory);
    // Assigning through the base type replaces only the measured part, so the GPU figures survive
    // the compositions in which they are not collected again. The sampling field is copied
    // separately.
    static_cast<MemoryMeasurement&>(overlay.memory_shown) = sampled;
    overlay.memory_shown.sampling = sampled.sampling;
  }

  const FrameContext& frame = active_frame();
  OverlayCounters counters;
  // The frame being recorded has not been counted yet: after 99 presents the overlay shows 100.
  counters.frame = presents_ + 1;
  counters.upload_bytes = frame.up_bytes + frame.upload_bytes;
  counters.draws = frame.draws;
  counters.render_fps = render_rate_.rate;
  counters.render_frame_ms = render_rate_.period_ms;
  counters.render_valid = render_rate_.valid;
  counters.submits_per_second = presenter_admission_rate_.rate;
  counters.submit_valid = presenter_admission_rate_.valid;
  counters.has_render_lines = 1;
  // Without a presenter the display fields keep their defaults. With one, each rate carries its
  // own validity flag, since the display rate and the mode's refresh rate can be known
  // independently.
  if (presenter_) {
    const DisplayTelemetry display = presenter_->sample_display_telemetry(now_ms);
    counters.display_fps = display.display_hz;
    counters.mode_hz = display.refresh_hz;
    counters.display_timing = display.driver_timing ? 1 : 0;
    counters.display_fps_valid = display.display_valid ? 1 : 0;
    counters.mode_valid = display.refresh_valid ? 1 : 0;
  }

  // The counters record is large (its pattern table); kept off the stack.
  const auto errors = std::make_unique<ErrorLogCounters>();
  error_log_counters_snapshot(*errors);
  const auto recent = std::make_unique<RecentLogLines>();
  if (detailed) recent_log_lines_snapshot(*recent);
  // The null arguments are what select the compact layout: thread readout, recent log lines and
  // memory are passed only when a thread is sampled.
  compose_overlay_text(overlay.vertices, target_width_, target_height_, counters, *errors,
                       detailed ? &overlay.sampler.stats.readout : nullptr, detailed ? recent.get() : nullptr,
                       detailed ? &overlay.memory_shown : nullptr, kOverlayLabel);
  // Advanced only after the composition succeeded. Each frame slot compares this number with the
  // one on its buffer and copies the vertices again when they differ.
  ++overlay.generation;
  overlay.composed_ms = now_ms;
  overlay.composed_width = target_width_;
  overlay.composed_height = target_height_;
  overlay.error_events = errors->error_events;
}

// Does nothing unless a command buffer is being recorded. Target size and binding must already be
// those of the surface to draw on, since composition, viewport and pass all follow them.
void PrimitiveRenderer::draw_performance_overlay() {
  if (!framebuffer_diagnostics_ || !ready_ || !recording_) return;
  try {
    PerformanceOverlayState& overlay = overlay_;
    const uint64_t now = GetTickCount64();
    // A text composed at 1000 ms is reused at 1200 and replaced at 1250. A changed target size
    // forces a new one at once, because the layout depends on it.
    if (overlay.vertices.empty() || overlay.composed_width != target_width_ ||
        overlay.composed_height != target_height_ || now - overlay.composed_ms >= kRecomposeMs) {
      compose_performance_overlay(now);
    }
    if (overlay.vertices.empty()) return;

    FrameContext& frame = active_frame();
    const auto bytes = static_cast<uint32_t>(overlay.vertices.size() * sizeof(OverlayVertex));
    // Each frame slot has its own buffer, so writing one does not touch vertices that another
    // slot's commands still read. It is replaced only when too small; a shorter composition reuses
    // the larger buffer.
    if (!frame.overlay_vertices || frame.overlay_vertices->logical_bytes < bytes) {
      log_message(LogLevel::Debug, "Vulkan session=%llu overlay allocation: bytes=%u", ull(session_id_), bytes);
      frame.overlay_vertices =
          allocate_buffer(bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, BufferHostAccess::Upload, false);
      if (!frame.overlay_vertices) throw std::runtime_error("Diagnostic overlay vertex allocation failed");
    }
    // The slot's copy is written only when the composition changed since.
    if (frame.overlay_vertices->generation != overlay.generation) {
      // A composition is copied once per slot: with two slots, two draws copy it and later ones
      // skip this until the next refresh. No flush follows, as create_buffer insists on coherent
      // memory.
      std::memcpy(frame.overlay_vertices->mapped, overlay.vertices.data(), bytes);
      frame.overlay_vertices->generation = overlay.generation;
    }
    retain_in_frame(frame.overlay_vertices);

    const Constants constants = overlay_constants(target_width_, target_height_);
    const DrawStateA state = overlay_draw_state();
    std::array<std::shared_ptr<ImageResource>, kTextureStages> images{};
    std::array<SamplerKey, kTextureStages> keys{};
    init_sampler_keys(keys.data(), keys.size());
    if (!bind_textures(images, keys, nullptr, 0)) throw std::runtime_error("Diagnostic overlay descriptor binding failed");

    PipelineKey key;
    key.stride = kOverlayStride;
    key.fvf = kOverlayFvf;
    key.topology = kTriangleList;
    // The key takes its bytes from the very state passed to bind_draw_state below, so the pipeline
    // and the state set at draw time cannot disagree.
    std::memcpy(key.render_state, &state, sizeof(key.render_state));
    bind_draw_state(key, constants, state, VK_NULL_HANDLE, nullptr, nullptr, nullptr, nullptr);
    bind_vertex_buffer_cached(frame.overlay_vertices->handle, 0);
    // The count comes from the composed vertices, not from the buffer, which may be larger and
    // still hold the tail of an earlier composition.
    api_.vkCmdDraw(frame.command, static_cast<uint32_t>(overlay.vertices.size()), 1, 0, 0);
    // Kept apart from the frame's draw count, so the overlay does not add itself to the number it
    // displays.
    ++frame.overlay_draws;
    log_message(LogLevel::Trace, "Vulkan session=%llu overlay draw: vertices=%zu error_sequence=%llu",
                ull(session_id_), overlay.vertices.size(), ull(overlay.error_events));
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan session=%llu overlay skipped: %s", ull(session_id_), error.what());
  }
}

// The overlay goes onto the backbuffer alone, whatever the frame left
// bound; the frame's own binding and extent come back afterwards.
void PrimitiveRenderer::draw_overlay_on_backbuffer() {
  if (!framebuffer_diagnostics_ || !backbuffer_color_) return;
  // This copy holds a reference to the frame's binding while current_binding_ points elsewhere.
  const std::shared_ptr<AttachmentBinding> kept = current_binding_;
  const uint32_t kept_width = target_width_;
  const uint32_t kept_height = target_height_;
  std::shared_ptr<AttachmentBinding> overlay_binding;
  // The binding is made before any renderer state changes, so a failure here can return without
  // restoring anything.
  try {
    overlay_binding = attachment_binding({backbuffer_color_, 0, 0}, {}, false, false, false, false);
  } catch (const std::exception& error) {
    // A diagnostic never costs the frame.
    log_message(LogLevel::Error, "Vulkan session=%llu overlay skipped: %s", ull(session_id_), error.what());
    return;
  }
  // The open pass belongs to the frame's attachments and has to end before the binding changes.
  // The second end below closes the overlay's pass in the same way, before the frame's binding
  // returns.
  end_render_pass();
  current_binding_ = std::move(overlay_binding);
  target_width_ = backbuffer_color_->description.width;
  target_height_ = backbuffer_color_->description.height;
  // Cleared so that no state set for the frame's target is taken as already in place for the
  // overlay. It is cleared again after the draw, since the overlay has by then recorded values of
  // its own.
  active_frame().dynamic_state = DynamicStateCache{};
  draw_performance_overlay();
  end_render_pass();
  current_binding_ = kept;
  target_width_ = kept_width;
  target_height_ = kept_height;
  active_frame().dynamic_state = DynamicStateCache{};
}

// The level is tested before the clock, so a call made while the line would be filtered out does
// not use up the interval.
void PrimitiveRenderer::log_presentation_sample(PresentStatus status, const PresentationSample& sample) {
  if (!framebuffer_diagnostics_ || !log_level_enabled(LogLevel::Info)) return;
  const uint64_t now = GetTickCount64();
  // The first call passes whatever the clock says. After a line at 10000 ms, one at 14999 is
  // dropped and one at 15000 is written.
  if (presentation_sampled_ && now - presentation_sample_tick_ < kPresentationSampleMs) return;
  presentation_sampled_ = true;
  presentation_sample_tick_ = now;
  const auto errors = std::make_unique<ErrorLogCounters>();
  error_log_counters_snapshot(*errors);
  // A plus sign after the pattern count means that the table overflowed, so the number is a lower
  // bound.
  log_message(LogLevel::Info,
              "Vulkan presentation sample: status=%u (0=presented) batch_scene_draws=%u batch_clears=%u "
              "bound_target=%s error_events=%llu patterns=%u%s",
              static_cast<unsigned>(status), sample.draws, sample.clears,
              sample.backbuffer_bound ? "backbuffer" : "offscreen", ull(errors->error_events),
              errors->tracked_patterns, errors->overflow ? "+" : "");
}

}  // namespace vorla::vk
