/*
 * Records selected messages of one window in a ring by subclassing it, with a snapshot of the
 * window's state in each record. Each traced message gives one record before the next handler runs
 * and one after, joined by a delivery number. The trace and the installed subclass each hold a
 * reference to a link, and the link shares the state that holds the ring. Attaching must happen on
 * the window's own thread; detaching may come from another thread, in which case the subclass
 * removes itself at its next message. Readers copy records under the state's lock.
 */
#include "runtime/core/qpc.h"
#include "runtime/core/window/window_lifecycle_trace.h"

#include <commctrl.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace vorla {

// Everything recorded for one attachment. The identity fields and the frequency are set before the
// subclass is installed and stay fixed, so they are read without the lock; the mutex guards the
// ring, its counters and the summary. Shared ownership lets a reader finish while the trace is
// being detached.
struct WindowLifecycleTrace::State {
  HWND window = nullptr;
  uint64_t epoch = 0;
  uint32_t process = 0;
  uint32_t thread = 0;
  int64_t frequency = 0;
  // Goes from 1 to 0 once and never back; attaching again makes a new state.
  std::atomic<uint8_t> alive{1};

  std::mutex mutex;
  std::array<WindowTraceRecord, kWindowTraceRingSize> ring{};
  uint32_t write_index = 0;
  uint32_t held = 0;
  // Total of records ever written, which is also the newest sequence number. Unlike held, it does
  // not stop at the ring size.
  uint64_t written = 0;
  uint64_t deliveries = 0;
  // Snapshot of the latest record, or the bare identity once retired. It lets other threads ask
  // about the window without calling into it.
  WindowSnapshot summary{};
};

// What the subclass callback receives as its data. It lives apart from the trace because the
// callback can still be called after the trace has let go.
struct WindowLifecycleTrace::Link {
  std::atomic<int32_t> references{2};  // the trace's and the subclass's
  // Null once WM_NCDESTROY has been seen, so that a later detach does not touch a dead handle.
  std::atomic<HWND> window{nullptr};
  // Taken with an exchange by whoever removes the subclass, so its reference is released at most
  // once.
  std::atomic<uint8_t> installed{0};
  // Cleared when the trace lets go; the callback then stops recording and removes itself.
  std::atomic<uint8_t> active{1};
  std::shared_ptr<State> state;
};

namespace {

using State = WindowLifecycleTrace::State;
using Link = WindowLifecycleTrace::Link;

// Gives every attachment its own number, which tells apart windows that reuse the same handle
// value.
std::atomic<uint64_t> g_epochs{0};

LRESULT CALLBACK window_lifecycle_subclass_proc(HWND window, UINT message, WPARAM wparam,
                                                LPARAM lparam, UINT_PTR id, DWORD_PTR data);

// Links are shared by the trace and the subclass, which may let go of them
// in either order on different occasions.
Link* new_link(std::shared_ptr<State> state, HWND window) {
  auto link = std::make_unique<Link>();
  link->state = std::move(state);
  link->window.store(window);
  return link.release();
}

void add_ref(Link* link) { link->references.fetch_add(1); }

void release(Link* link) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference; the
  // temporary owner then deletes the link.
  if (link->references.fetch_sub(1) == 1) std::unique_ptr<Link> last(link);
}

bool is_traced(UINT message) {
  switch (message) {
    case WM_DESTROY:
    case WM_MOVE:
    case WM_SIZE:
    case WM_ACTIVATE:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
    case WM_SHOWWINDOW:
    case WM_ACTIVATEAPP:
    case WM_MOUSEACTIVATE:
    case WM_WINDOWPOSCHANGING:
    case WM_WINDOWPOSCHANGED:
    case WM_NCDESTROY:
    case WM_SYSCOMMAND:
    case WM_CAPTURECHANGED:
      return true;
    default:
      return false;
  }
}

uint64_t handle_number(HWND window) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window));
}

TraceRect to_trace(const RECT& rect) {
  return {static_cast<int32_t>(rect.left), static_cast<int32_t>(rect.top),
          static_cast<int32_t>(rect.right), static_cast<int32_t>(rect.bottom)};
}

WindowSnapshot identity_of(const State& state) {
  WindowSnapshot snapshot{};
  snapshot.window = handle_number(state.window);
  snapshot.epoch = state.epoch;
  snapshot.process = state.process;
  snapshot.thread = state.thread;
  return snapshot;
}

// Reads the live window only on its own thread and only while the handle still belongs to the
// recorded thread and process. Otherwise just the identity is returned, with no valid bits set.
// Each group of fields has its own bit, so one failed query does not spoil the rest.
WindowSnapshot take_snapshot(const State& state) {
  WindowSnapshot snapshot = identity_of(state);
  if (!state.alive.load()) {
    snapshot.retired = 1;
    return snapshot;
  }
  HWND window = state.window;
  DWORD process = 0;
  // A destroyed window's handle can be given to another window, so being a valid window is not
  // enough; its owner is compared as well.
  if (GetCurrentThreadId() != state.thread || !IsWindow(window) ||
      GetWindowThreadProcessId(window, &process) != state.thread ||
      process != state.process) {
    return snapshot;
  }
  // A style of zero is only a value when reading it left the error clear.
  SetLastError(0);
  const LONG style = GetWindowLongW(window, GWL_STYLE);
  const bool style_ok = style != 0 || GetLastError() == 0;
  SetLastError(0);
  const LONG exstyle = GetWindowLongW(window, GWL_EXSTYLE);
  const bool exstyle_ok = exstyle != 0 || GetLastError() == 0;
  if (style_ok && exstyle_ok) {
    snapshot.style = static_cast<uint32_t>(style);
    snapshot.exstyle = static_cast<uint32_t>(exstyle);
    snapshot.visible = IsWindowVisible(window) ? 1 : 0;
    snapshot.enabled = IsWindowEnabled(window) ? 1 : 0;
    snapshot.iconic = IsIconic(window) ? 1 : 0;
    snapshot.zoomed = IsZoomed(window) ? 1 : 0;
    snapshot.valid_fields |= kSnapshotStyles;
  }
  RECT rect{};
  if (GetWindowRect(window, &rect)) {
    snapshot.rectangle = to_trace(rect);
    snapshot.valid_fields |= kSnapshotWindowRect;
  }
  if (GetClientRect(window, &rect)) {
    snapshot.client = to_trace(rect);
    snapshot.valid_fields |= kSnapshotClientRect;
  }
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  if (GetWindowPlacement(window, &placement)) {
    snapshot.normal = to_trace(placement.rcNormalPosition);
    snapshot.show = placement.showCmd;
    snapshot.placement_flags = placement.flags;
    snapshot.valid_fields |= kSnapshotPlacement;
  }
  // Null is an ordinary answer for a window without an owner, so this field has no valid bit of
  // its own.
  snapshot.owner = handle_number(GetWindow(window, GW_OWNER));
  HWND root = GetAncestor(window, GA_ROOT);
  snapshot.root = handle_number(root);
  if (root != nullptr) snapshot.valid_fields |= kSnapshotRoot;
  snapshot.foreground = handle_number(GetForegroundWindow());
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  if (GetGUIThreadInfo(state.thread, &gui)) {
    snapshot.capture = handle_number(gui.hwndCapture);
    snapshot.gui_flags = gui.flags;
    snapshot.valid_fields |= kSnapshotGuiThread;
  }
  return snapshot;
}

// What one record says about its message; the snapshot and clock are added
// when it is written.
struct MessageData {
  WindowTracePhase phase;
  uint64_t delivery = 0;
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  LRESULT result = 0;
  bool result_valid = false;
  bool terminal = false;
};

// Clock and snapshot are taken before the lock, so no window calls are made while holding it. The
// sequence number is given under the lock and therefore matches the ring order, even if clock
// values of two threads do not.
void write_record(State& state, const MessageData& data) {
  WindowTraceRecord record{};
  const bool clock_ok = state.frequency != 0;
  record.qpc = clock_ok ? static_cast<int64_t>(qpc_now()) : 0;
  record.clock_valid = clock_ok ? 1 : 0;
  record.frequency = state.frequency;
  record.delivery = data.delivery;
  record.phase = static_cast<uint8_t>(data.phase);
  record.message = data.message;
  // Records hold 32-bit values, so in a 64-bit process the upper halves of the parameters and the
  // result are dropped.
  record.wparam = static_cast<uint32_t>(data.wparam);
  record.lparam = static_cast<int32_t>(data.lparam);
  record.result = static_cast<int32_t>(data.result);
  record.result_valid = data.result_valid ? 1 : 0;
  record.terminal = data.terminal ? 1 : 0;
  record.snapshot = take_snapshot(state);
  // The final record is marked retired whatever the snapshot found.
  if (data.terminal) record.snapshot.retired = 1;
  const bool position_message =
      data.message == WM_WINDOWPOSCHANGING || data.message == WM_WINDOWPOSCHANGED;
  if (position_message) {
    // For these messages the parameter is a pointer, which means nothing to a later reader, so the
    // structure's contents are stored instead. They are read only if the styles were, which shows
    // that this ran on the window's thread with the window alive.
    record.lparam = 0;
    const auto* position = reinterpret_cast<const WINDOWPOS*>(data.lparam);
    if (position != nullptr && (record.snapshot.valid_fields & kSnapshotStyles) &&
        !record.snapshot.retired) {
      record.insert_after = handle_number(position->hwndInsertAfter);
      record.x = position->x;
      record.y = position->y;
      record.cx = position->cx;
      record.cy = position->cy;
      record.position_flags = position->flags;
      record.position_valid = 1;
    }
  }
  std::lock_guard lock(state.mutex);
  record.sequence = ++state.written;
  state.ring[state.write_index] = record;
  state.write_index = (state.write_index + 1) % kWindowTraceRingSize;
  // Grows until the ring is full; from then on each new record replaces the oldest.
  if (state.held < kWindowTraceRingSize) ++state.held;
  state.summary = record.snapshot;
}

void retire_state(State& state) {
  // Cleared before the summary is replaced, so snapshots started from here on carry only the
  // identity.
  state.alive.store(0);
  WindowSnapshot identity = identity_of(state);
  identity.retired = 1;
  std::lock_guard lock(state.mutex);
  state.summary = identity;
}

void remove_subclass(Link* link, HWND window) {
  // The exchange comes first: if another path has already claimed the removal, nothing is removed
  // or released here.
  if (link->installed.exchange(0) &&
      RemoveWindowSubclass(window, window_lifecycle_subclass_proc,
                           reinterpret_cast<UINT_PTR>(link))) {
    release(link);
  }
}

// Ends a link for good: the state gets its detached record and the trace
// lets go of its reference. The caller's last error survives.
void retire_link(Link* link) {
  const DWORD saved_error = GetLastError();
  link->active.store(0);
  State& state = *link->state;
  // Retiring precedes the Detached record, so that record carries just the identity instead of
  // querying the window again.
  retire_state(state);
  MessageData data{WindowTracePhase::Detached};
  data.terminal = true;
  write_record(state, data);
  HWND window = link->window.load();
  // A subclass can be removed only from the window's own thread. On another thread it stays
  // installed with its reference, and the cleared active flag makes the callback remove it at the
  // next message.
  if (window != nullptr && GetCurrentThreadId() == state.thread) remove_subclass(link, window);
  // Must be the last use of the link and its state, as this may delete the link.
  release(link);
  SetLastError(saved_error);
}

LRESULT CALLBACK window_lifecycle_subclass_proc(HWND window, UINT message, WPARAM wparam,
                                                LPARAM lparam, UINT_PTR, DWORD_PTR data) {
  Link* link = reinterpret_cast<Link*>(data);
  // Holds the link for the length of this call. Handlers further down may detach the trace or
  // destroy the window, and the record after them still needs the state.
  add_ref(link);
  DWORD saved_error = GetLastError();
  State& state = *link->state;
  // Decided once, so a message recorded before the handler is also recorded after it, even if the
  // trace is detached in between.
  const bool traced = is_traced(message) && link->active.load() && state.alive.load();
  MessageData record{WindowTracePhase::Before};
  if (traced) {
    {
      std::lock_guard lock(state.mutex);
      // Both records of the message carry this number. Messages sent from inside the handler take
      // later ones, so nested pairs can be told apart.
      record.delivery = ++state.deliveries;
    }
    record.message = message;
    record.wparam = wparam;
    record.lparam = lparam;
    write_record(state, record);
  }
  bool removed = false;
  if (message == WM_NCDESTROY) {
    // The handle is about to become invalid, so the link forgets it and the state is retired
    // before the message is passed on. The record written afterwards therefore has a retired
    // snapshot.
    link->window.store(nullptr);
    retire_state(state);
    removed = link->installed.exchange(0) &&
              RemoveWindowSubclass(window, window_lifecycle_subclass_proc,
                                   reinterpret_cast<UINT_PTR>(link));
  } else if (!link->active.load()) {
    // Finishes a detach that was made on another thread, where the subclass could not be removed.
    removed = link->installed.exchange(0) &&
              RemoveWindowSubclass(window, window_lifecycle_subclass_proc,
                                   reinterpret_cast<UINT_PTR>(link));
  }
  // Recording made system calls of its own; the next handler should see the error value the
  // message arrived with.
  SetLastError(saved_error);
  const LRESULT result = DefSubclassProc(window, message, wparam, lparam);
  saved_error = GetLastError();
  if (traced) {
    record.phase = WindowTracePhase::After;
    record.result = result;
    record.result_valid = true;
    write_record(state, record);
  }
  // Gives back the subclass's reference if this call removed it; the release after it is for the
  // reference taken on entry.
  if (removed) release(link);
  release(link);
  SetLastError(saved_error);
  return result;
}

}  // namespace

void WindowLifecycleTrace::detach() {
  Link* link = nullptr;
  {
    // The link is taken out under the lock but retired outside it, so the trace's lock is not held
    // during window calls. A second detach finds null and does nothing.
    std::lock_guard lock(mutex_);
    link = link_;
    link_ = nullptr;
    state_.reset();
  }
  if (link != nullptr) retire_link(link);
}

// Copying the shared pointer keeps the state alive if another thread detaches meanwhile, and the
// two locks are never held together.
WindowSnapshot WindowLifecycleTrace::snapshot() const {
  std::shared_ptr<State> state;
  {
    std::lock_guard lock(mutex_);
    state = state_;
  }
  if (!state) return WindowSnapshot{};
  std::lock_guard lock(state->mutex);
  return state->summary;
}

bool attach_window_lifecycle_trace(WindowLifecycleTrace& trace, HWND window, bool enable) {
  if (!enable) {
    trace.detach();
    return true;
  }
  DWORD process = 0;
  if (window == nullptr || !IsWindow(window)) return false;
  const DWORD thread = GetWindowThreadProcessId(window, &process);
  // Subclassing works only from the thread that owns the window.
  if (thread != GetCurrentThreadId() || process != GetCurrentProcessId()) return false;
  {
    std::lock_guard lock(trace.mutex_);
    // Attaching again to the same live window succeeds and keeps its records. A retired state does
    // not match, so a new window with a reused handle gets a new trace.
    if (trace.state_ && trace.state_->window == window && trace.state_->alive.load())
      return true;
  }
  // A link may outlive the trace inside the window's subclass chain, so the
  // code it points at must stay loaded.
  HMODULE pinned = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
          reinterpret_cast<LPCWSTR>(&window_lifecycle_subclass_proc), &pinned)) {
    return false;
  }
  const uint64_t epoch = g_epochs.fetch_add(1) + 1;
  // Zero is the epoch of an empty snapshot, so an attachment must not carry it.
  if (epoch == 0) return false;
  auto state = std::make_shared<State>();
  state->window = window;
  state->epoch = epoch;
  state->process = process;
  state->thread = thread;
  state->frequency = static_cast<int64_t>(qpc_frequency());
  Link* link = new_link(state, window);
  if (!SetWindowSubclass(window, window_lifecycle_subclass_proc,
                         reinterpret_cast<UINT_PTR>(link), reinterpret_cast<DWORD_PTR>(link))) {
    // No subclass was installed, so both initial references are given back here; the second
    // release deletes the link.
    release(link);
    release(link);
    return false;
  }
  link->installed.store(1);
  // If the window was destroyed before the flag above was set, the callback has already cleared
  // the handle or retired the state, and the attachment is undone.
  if (link->window.load() != window || !state->alive.load()) {
    retire_link(link);
    return false;
  }
  Link* previous = nullptr;
  {
    // The new link is published before the old one is retired, so a reader never finds the trace
    // empty during a change of window.
    std::lock_guard lock(trace.mutex_);
    previous = trace.link_;
    trace.link_ = link;
    trace.state_ = state;
  }
  // Goes to the new state, while the old state gets its own Detached record through retire_link.
  write_record(*state, MessageData{WindowTracePhase::Attached});
  if (previous != nullptr) retire_link(previous);
  return true;
}

WindowTraceCounters copy_window_trace_records(const WindowLifecycleTrace& trace,
                                              WindowTraceRecord* destination,
                                              uint32_t capacity) {
  std::shared_ptr<State> state;
  {
    std::lock_guard lock(trace.mutex_);
    state = trace.state_;
  }
  WindowTraceCounters counters{};
  if (!state) return counters;
  std::lock_guard lock(state->mutex);
  // When the destination is smaller than the ring's content, the newest records are copied. A null
  // destination copies none but still fills the counters.
  const uint32_t copied = destination == nullptr ? 0 : std::min(capacity, state->held);
  // The write index points one past the newest record, so stepping back by the copied count gives
  // the oldest one wanted. Adding the ring size first avoids going below zero: index 3 with 5
  // copied starts two slots before the ring's end.
  const uint32_t oldest =
      (state->write_index + kWindowTraceRingSize - copied) % kWindowTraceRingSize;
  for (uint32_t i = 0; i < copied; ++i)
    destination[i] = state->ring[(oldest + i) % kWindowTraceRingSize];
  counters.copied = copied;
  counters.available = state->held;
  counters.last_sequence = state->written;
  // With 10 written and 4 copied, the first is 7 and the last is 10.
  counters.first_sequence = copied > 0 ? state->written - copied + 1 : 0;
  // Counts records lost from the ring, not those left out because the destination was small.
  counters.overwritten = state->written - state->held;
  return counters;
}

}  // namespace vorla
