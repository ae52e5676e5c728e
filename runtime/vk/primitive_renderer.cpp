// The renderer object: construction, destruction, profiling switches and the
// frame timing ledger.

#include "runtime/vk/primitive_renderer.h"

#include <stdexcept>

#include "runtime/core/profiler/profiler.h"
#include "runtime/core/qpc.h"
#include "runtime/vk/shader_compiler.h"
#include "runtime/vk/wsi_presenter.h"

namespace vorla::vk {

// Ties the renderer's end of life to its session and keeps two independent sets of timing
// switches. The profiler's options decide who receives GPU spans and whether the presenter's
// timers run; the frame timing flag gates both GPU capture and the ledger, so it must be on before
// either is asked for.
PrimitiveRenderer::PrimitiveRenderer() = default;

PrimitiveRenderer::~PrimitiveRenderer() { destroy_session(); }

uint64_t PrimitiveRenderer::next_shader_constant_version() {
  // Tested before the increment, so the counter never wraps: the first call returns 1, and a spent
  // counter stays put and throws again.
  if (shader_constant_version_ == ~uint64_t{0}) throw std::overflow_error("Shader constant version exhausted");
  return ++shader_constant_version_;
}

bool PrimitiveRenderer::apply_profiling_settings(Profiler* profiler) {
  profiling_settings_ = profiler != nullptr ? profiler->options() : ProfilerOptions{};
  profiling_settings_installed_ = 1;
  const bool gpu_timing = profiling_settings_.enabled(ProfilerModule::Vulkan);
  // Not owned, and null while the Vulkan module is off even if a profiler was passed in.
  profiler_ = gpu_timing ? profiler : nullptr;
  if (presenter_) presenter_->set_timers_enabled(profiling_settings_.enabled(ProfilerModule::Presentation));
  return gpu_timing;
}

void PrimitiveRenderer::set_gpu_timing_capture(bool enable, bool clear) {
  gpu_timing_capture_requested_ = frame_timing_enabled_ && enable;
  if (!gpu_timing_capture_requested_) return;
  timing::LedgerRow& row = current_timing_row();
  if (clear) timing::clear_gpu_timing(row);
  // Set after the clear, so the mark stands whatever the clear does to the row.
  row.gpu_blocks_present = 1;
}

timing::LedgerRow& PrimitiveRenderer::frame_timing_row(uint64_t id) { return timing::ledger_row(ledger_, id); }

void PrimitiveRenderer::record_frame_timing(uint64_t event_frame_serial, double first, double second) {
  if (!frame_timing_enabled_) return;
  const uint64_t frequency = qpc_frequency();
  // Converted to double before scaling, so large tick counts cannot overflow: 25,000,000 ticks at
  // 10,000,000 per second give 2500 ms.
  const double now_ms =
      frequency != 0 ? static_cast<double>(qpc_now()) * 1000.0 / static_cast<double>(frequency) : 0.0;
  const std::array<double, 6> presenter = presenter_ ? presenter_->frame_timer_totals_ms() : std::array<double, 6>{};
  // Positions carry the meaning: `first` is entry 6, `second` entry 11, the presenter's totals 12
  // to 17. Too few initialisers would compile and leave trailing zeros.
  const double values[timing::kCpuDeltaCount] = {
      recording_timer_.milliseconds(frequency),      conversion_timer_.milliseconds(frequency),
      texture_prepare_timer_.milliseconds(frequency), pipeline_build_timer_.milliseconds(frequency),
      submit_timer_.milliseconds(frequency),          fence_wait_timer_.milliseconds(frequency),
      first,
      head_timers_[0].milliseconds(frequency),        head_timers_[1].milliseconds(frequency),
      head_timers_[2].milliseconds(frequency),        head_timers_[3].milliseconds(frequency),
      second,
      presenter[0], presenter[1], presenter[2], presenter[3], presenter[4], presenter[5],
  };
  // The last argument tells a missing presenter from one whose totals are zero.
  timing::record_ledger_frame(ledger_, event_frame_serial, values, now_ms, presenter_ != nullptr);
}

}  // namespace vorla::vk
