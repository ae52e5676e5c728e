// The bridge's effect operations (scope boundaries, the end-of-scene finish,
// the ambient-occlusion frame) and its diagnostics bookkeeping: timing
// categories, call timers, buffer statistics and operation counters.

#include <cstring>
#include <iterator>

#include "runtime/core/profiler/profiler.h"
#include "runtime/core/qpc.h"
#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/d3d8vk/bridge/bridge_state.h"

namespace vorla::vk::irbridge {
namespace {

// The module switch that governs each timing slot; slots 4-7 hold none.
struct CategorySwitch {
  uint32_t category;
  ProfilerModule module;
};
constexpr CategorySwitch kCategorySwitches[] = {
    {0, ProfilerModule::Frontend},   {1, ProfilerModule::Resources},
    {2, ProfilerModule::Rules},      {3, ProfilerModule::Vulkan},
    {8, ProfilerModule::Vulkan},     {9, ProfilerModule::Vulkan},
    {10, ProfilerModule::Scheduler}, {11, ProfilerModule::Frontend},
    {12, ProfilerModule::Resources}, {13, ProfilerModule::Resources},
    {14, ProfilerModule::Resources}, {15, ProfilerModule::Resources},
};
static_assert(std::size(kCategorySwitches) == 12);

// The categories the device, its textures, surfaces and buffers time.
constexpr bool is_timed_category(uint32_t category) {
  return category <= 2 || (category >= 11 && category <= 14);
}

ir::EffectScope new_effect_scope(ir::Client& client, uint8_t action) {
  ir::EffectScope scope;
  scope.header = client.next_command_header();
  scope.scope_action = action;
  return scope;
}

}  // namespace

void apply_timing_category_settings(TimingTable& table, const ProfilerOptions& settings) {
  for (const CategorySwitch& entry : kCategorySwitches) {
    table[entry.category].enabled = settings.enabled(entry.module) ? 1 : 0;
  }
}

void stop_call_timer(CallTimer& timer, int64_t now) {
  if (timer.category == nullptr) return;
  ++timer.category->calls;
  // A clock that stepped back adds no time, but the call still counts.
  if (now >= timer.start) timer.category->ticks += static_cast<uint64_t>(now - timer.start);
  timer.category = nullptr;
}

void stop_call_timer(CallTimer& timer) {
  // A detached timer reads no clock.
  if (timer.category == nullptr) return;
  stop_call_timer(timer, static_cast<int64_t>(qpc_now()));
}

bool Bridge::submit_effect_boundary(uint8_t phase, const EffectCamera* camera, uint8_t value) {
  State& s = *state_;
  // The common case of every draw: nothing open and nothing to open.
  if (!s.ambient_occlusion_on() && s.effect_phase == 0) return true;
  ir::EffectScope scope = new_effect_scope(*s.client, ir::kScopeActionBoundary);
  scope.scope_phase = phase;
  scope.scope_value = value;
  if (camera != nullptr) {
    scope.ao_frame = *camera;
    scope.has_ao_frame = 1;
  }
  if (!s.submit_async(scope, s.collect_retained_leases())) return false;
  s.effect_phase = phase;
  return true;
}

bool Bridge::finish_effects(uint8_t flag, const char* /*label*/) {
  State& s = *state_;
  if (!s.ambient_occlusion_on()) return true;
  ir::EffectScope scope = new_effect_scope(*s.client, ir::kScopeActionFinish);
  scope.boundary_phase = flag;  // the finish flag
  scope.effect_kind = 1;        // the finish marker
  return s.submit_async(scope, s.collect_retained_leases());
}

bool Bridge::apply_ambient_occlusion(const EffectCamera& camera, float scalar,
                                     const float* matrix, uint32_t frame_low,
                                     uint32_t frame_high) {
  State& s = *state_;
  ir::EffectScope scope = new_effect_scope(*s.client, ir::kScopeActionAmbientOcclusion);
  scope.ao_frame = camera;
  scope.has_ao_frame = 1;
  scope.clear_depth = scalar;
  if (matrix != nullptr) {
    std::memcpy(scope.camera_rows, matrix, sizeof(scope.camera_rows));
    scope.has_camera = 1;
  }
  // The frame number, low word then high word.
  scope.ao_word = frame_low;
  scope.ao_word2 = frame_high;
  // Only a plain success composes the frame.
  return s.submit_sync(scope, s.collect_retained_leases()).status == ir::kReplySuccess;
}

void Bridge::attach_profiler(const Profiler* profiler) {
  State& s = *state_;
  s.profiler = profiler;
  // Without a profiler: master off, every module inherits, so no category
  // reads the clock.
  apply_timing_category_settings(s.timing,
                                 profiler != nullptr ? profiler->options() : ProfilerOptions{});
}

CallTimer Bridge::start_timer(uint32_t category) {
  if (!is_timed_category(category)) return {};
  TimingCategory& timed = state_->timing[category];
  if (timed.enabled == 0) return {};
  return {&timed, static_cast<int64_t>(qpc_now())};
}

void Bridge::record_buffer_lock(uint8_t rename, uint8_t no_overwrite, uint8_t discard,
                                uint64_t bytes) {
  BufferStatistics& statistics = state_->buffer_statistics;
  statistics.rename_locks += rename;
  statistics.no_overwrite_locks += no_overwrite;
  statistics.discard_locks += discard;
  statistics.bytes_locked += bytes;
}

void Bridge::record_index_range_lookup(bool hit, uint32_t scanned) {
  BufferStatistics& statistics = state_->buffer_statistics;
  if (hit) {
    ++statistics.index_range_hits;
  } else {
    ++statistics.index_range_misses;
    statistics.indices_scanned += scanned;
  }
}

const TimingCategory& Bridge::timing(uint32_t category) const {
  return state_->timing[category % kTimingSlots];
}

const BufferStatistics& Bridge::buffer_statistics() const { return state_->buffer_statistics; }

}  // namespace vorla::vk::irbridge
