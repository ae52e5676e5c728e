/*
 * Keeps a fixed ring of presentation phase begins and ends, and asks for an export when a paired
 * phase lasted a quarter of a second or longer. A begin is pushed on its phase's stack; the
 * matching end pops it, checks that the context is unchanged and measures the time between them. A
 * consumer sees the request, claims it with claim_export() and takes the events with
 * copy_events(). mutex_ guards the recorded state, but source_ is called outside it, so init()
 * must not overlap phase calls.
 */
#include "runtime/core/window/presentation_lifecycle.h"

namespace vorla {
namespace {

// Shared by all instances, so each enabling init() gets its own number, starting at 1; 0 marks a
// disabled recorder.
std::atomic<uint64_t> g_cohorts{0};

// Frequencies from 2^62 up would overflow the quarter-second threshold's
// arithmetic elsewhere; such a clock is treated as unusable.
constexpr int64_t kFrequencyLimit = int64_t{1} << 62;

}  // namespace

bool interval_elapsed(uint64_t earlier, uint64_t later, uint64_t interval) {
  // Without this test the unsigned subtraction would wrap: from 100 back to 90 would look like an
  // enormous interval.
  if (later < earlier) return false;
  return later - earlier >= interval;
}

PresentationLifecycle::PresentationLifecycle() = default;

void PresentationLifecycle::init(LifecycleTimeSource source, bool enabled_condition,
                                 int64_t frequency) {
  std::lock_guard lock(mutex_);
  // The state is cleared even when recording ends up disabled, so events of an earlier cohort do
  // not survive.
  ring_ = {};
  begins_ = {};
  open_ = {};
  const bool enable =
      enabled_condition && source != nullptr && frequency > 0 && frequency < kFrequencyLimit;
  source_ = enable ? source : nullptr;
  frequency_ = enable ? frequency : 0;
  cohort_ = enable ? g_cohorts.fetch_add(1) + 1 : 0;
  last_export_time_ = 0;
  exports_made_ = 0;
  export_requested_ = false;
  exported_before_ = false;
  stall_time_ = 0;
  sequence_ = current_frame_ = frame_counter_ = delivery_counter_ = overwritten_ = 0;
  held_ = 0;
  context_ = {};
  enabled_.store(enable, std::memory_order_relaxed);
}

uint64_t PresentationLifecycle::cohort() const {
  std::lock_guard lock(mutex_);
  return cohort_;
}

void PresentationLifecycle::begin_presentation_phase(uint32_t phase) {
  if (!enabled() || phase >= kLifecyclePhaseCount) return;
  int64_t now = 0;
  // Read before the lock is taken, so the source never runs under mutex_ and a wait for the lock
  // does not shift the timestamp. With several threads, ring order may therefore differ from clock
  // order.
  const bool clock_valid = source_(&now);
  std::lock_guard lock(mutex_);
  // Phase 0 alone opens a frame. The other phases take the current frame, which is 0 outside any
  // phase 0.
  if (phase == 0) current_frame_ = ++frame_counter_;
  ++delivery_counter_;
  PhaseBegin begin{};
  begin.qpc = clock_valid ? now : 0;
  begin.clock_valid = clock_valid ? 1 : 0;
  begin.delivery = delivery_counter_;
  begin.frame = current_frame_;
  begin.context = context_;
  // A begin nested too deeply is not stored but is still counted, so later ends keep matching the
  // right begins. Its own end finds a depth above the limit and is recorded unpaired.
  if (open_[phase] < kLifecycleNestingDepth) begins_[phase][open_[phase]] = begin;
  ++open_[phase];
  append_event(phase, 0, begin.qpc, clock_valid, 0, false, false, &begin);
}

void PresentationLifecycle::end_presentation_phase(uint32_t phase, int64_t qpc,
                                                   bool clock_valid, int64_t status,
                                                   bool status_valid) {
  if (!enabled() || phase >= kLifecyclePhaseCount) return;
  std::lock_guard lock(mutex_);
  const PhaseBegin* begin = nullptr;
  if (open_[phase] > 0) {
    // The count before the pop, so the newest begin sits at depth - 1: with two open, depth is 2
    // and slot 1 is used. The slot is not cleared, and the pointer stays good while the lock is
    // held.
    const uint32_t depth = open_[phase]--;
    if (depth <= kLifecycleNestingDepth) begin = &begins_[phase][depth - 1];
  }
  // A change of context between begin and end makes the duration meaningless, so such a pair
  // cannot raise a stall. present_window is left out of the comparison and may change within a
  // phase.
  const bool paired = begin != nullptr && begin->clock_valid &&
                      begin->context.generation == context_.generation &&
                      begin->context.window == context_.window &&
                      begin->context.epoch == context_.epoch &&
                      begin->context.process == context_.process &&
                      begin->context.thread == context_.thread;
  // Has to run before the reset below, because the event takes its target window from the context
  // and, without a begin, its frame from current_frame_.
  append_event(phase, 1, qpc, clock_valid, status, status_valid, paired, begin);

  if (phase == 0) {
    // Ending a nested phase 0 returns to the frame around it. If frame 2 ran inside frame 1, the
    // current frame is 1 again, yet the next begin gets 3 because the counter does not go back.
    const uint32_t still_open = open_[0];
    if (still_open > 0 && still_open <= kLifecycleNestingDepth) {
      const PhaseBegin& enclosing = begins_[0][still_open - 1];
      current_frame_ = enclosing.frame;
      context_.present_window = enclosing.context.present_window;
    } else {
      current_frame_ = 0;
      context_.present_window = 0;
    }
  }

  if (paired && clock_valid && qpc >= begin->qpc) {
    // ceiling(frequency / 4): a quarter of a second of counter time.
    const uint64_t threshold = (static_cast<uint64_t>(frequency_) + 3) / 4;
    // With a frequency of 10,000,000 the threshold is 10,000,003 / 4 = 2,500,000 ticks; a
    // frequency of 5 gives 8 / 4 = 2. Reaching it exactly counts as a stall.
    if (static_cast<uint64_t>(qpc) - static_cast<uint64_t>(begin->qpc) >= threshold) {
      // Further stalls before a claim merge into this one request and only move stall_time_ on.
      export_requested_ = true;
      stall_time_ = static_cast<uint64_t>(qpc);
    }
  }
}

void PresentationLifecycle::record_presentation_phase_now(uint32_t phase, int64_t status,
                                                          bool status_valid) {
  if (!enabled() || phase >= kLifecyclePhaseCount) return;
  int64_t now = 0;
  const bool clock_valid = source_(&now);
  // An end with a failed clock is still recorded and still pops its begin, but cannot raise a
  // stall.
  end_presentation_phase(phase, clock_valid ? now : 0, clock_valid, status, status_valid);
}

void PresentationLifecycle::set_presentation_context(uint64_t window, uint64_t epoch,
                                                     uint32_t process, uint32_t thread,
                                                     uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Taken even while recording is disabled, but init() clears the context, so it must be set after
  // that. present_window has its own setter and stays as it is.
  context_.window = window;
  context_.epoch = epoch;
  context_.process = process;
  context_.thread = thread;
  context_.generation = generation;
}

void PresentationLifecycle::set_present_window(uint64_t window) {
  std::lock_guard lock(mutex_);
  context_.present_window = window;
}

PresentationContext PresentationLifecycle::context() const {
  std::lock_guard lock(mutex_);
  return context_;
}

bool PresentationLifecycle::export_requested() const {
  std::lock_guard lock(mutex_);
  return export_requested_;
}

uint64_t PresentationLifecycle::stall_time() const {
  std::lock_guard lock(mutex_);
  return stall_time_;
}

bool PresentationLifecycle::claim_export(uint64_t now, uint64_t min_spacing) {
  std::lock_guard lock(mutex_);
  if (!export_requested_) return false;
  // The request is used up even if the limit or the spacing refuses it below; another stall must
  // be recorded before a new claim can succeed.
  export_requested_ = false;
  if (exports_made_ >= kLifecycleMaxExports) return false;
  // The flag lets the first export through whatever the time is, since a last_export_time_ of 0
  // alone could not show that none was made.
  if (exported_before_ && !interval_elapsed(last_export_time_, now, min_spacing)) return false;
  ++exports_made_;
  exported_before_ = true;
  last_export_time_ = now;
  return true;
}

uint32_t PresentationLifecycle::exports_made() const {
  std::lock_guard lock(mutex_);
  return exports_made_;
}

void PresentationLifecycle::copy_events(LifecycleEventsCopy& out) const {
  std::lock_guard lock(mutex_);
  out.held = held_;
  out.copied = held_;
  out.cohort = cohort_;
  out.frequency = frequency_;
  out.overwritten = overwritten_;
  out.last_sequence = sequence_;
  // With sequence_ at 10 and 4 events held, the oldest is 10 - 4 + 1 = 7, and the loop copies 7 to
  // 10, oldest first. Entries of `out` past the copied count are left untouched.
  out.first_sequence = held_ > 0 ? sequence_ - held_ + 1 : 0;
  for (uint32_t i = 0; i < held_; ++i) {
    const uint64_t sequence = out.first_sequence + i;
    out.events[i] = ring_[(sequence - 1) % kLifecycleRingSize];
  }
}

// Called under the lock; fills one slot, allocates nothing.
void PresentationLifecycle::append_event(uint32_t phase, uint8_t boundary, int64_t qpc,
                                         bool clock_valid, int64_t status, bool status_valid,
                                         bool paired, const PhaseBegin* begin) {
  const uint64_t sequence = ++sequence_;
  // Sequences start at 1, so number 1 lands in slot 0. Once the ring is full, this slot holds the
  // oldest event, which is replaced.
  LifecycleEvent& event = ring_[(sequence - 1) % kLifecycleRingSize];
  event = {};
  event.sequence = sequence;
  event.cohort = cohort_;
  // Frame, generation and delivery come from the begin, so both events of a phase share them even
  // if the context changed meanwhile. Window, epoch, process and thread are those of the moment of
  // recording.
  event.frame = begin != nullptr ? begin->frame : current_frame_;
  event.generation = begin != nullptr ? begin->context.generation : context_.generation;
  event.delivery = begin != nullptr ? begin->delivery : delivery_counter_;
  // The event keeps the low 32 bits only, while the pairing test compares the full value.
  event.window = static_cast<uint32_t>(context_.window);
  event.epoch = context_.epoch;
  event.process = context_.process;
  event.thread = context_.thread;
  event.target_window = static_cast<uint32_t>(context_.present_window);
  event.phase = static_cast<uint8_t>(phase);
  event.boundary = boundary;
  event.qpc = qpc;
  event.status = status;
  event.clock_valid = clock_valid ? 1 : 0;
  event.status_valid = status_valid ? 1 : 0;
  event.paired = paired ? 1 : 0;
  if (held_ < kLifecycleRingSize) {
    ++held_;
  } else {
    ++overwritten_;
  }
}

}  // namespace vorla
