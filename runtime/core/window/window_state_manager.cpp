/*
 * Turns a window into a borderless one covering a monitor and later gives it back its earlier
 * styles and placement. The state from before the first change sits in a WindowRecord with a
 * reference count, shared by the manager and a comctl32 subclass on the window. A transition
 * starts with attach and ends either with reset, which keeps the change, or with
 * restore_normal_window, which rolls it back; detach rolls back and then leaves borderless mode
 * too. The subclass procedure does what must wait for messages: minimising on deactivation, and a
 * postponed move back once no manager holds the record. Window changes are refused off the
 * window's own thread.
 */
#include "runtime/core/window/window_state_manager.h"

#include <commctrl.h>

#include <atomic>
#include <memory>
#include <vector>

#include "runtime/core/log.h"

namespace vorla {

// Outlives its manager while a restoration is pending or the subclass could not be removed at
// once. The saved values describe the window to return to, not its present state.
struct WindowRecord {
  std::atomic<int32_t> references{2};  // the manager's and the subclass's
  // Becomes null when the window is destroyed or a newer record takes over its subclass; the
  // manager then has nothing left to restore.
  std::atomic<HWND> window{nullptr};
  DWORD owner_thread = 0;
  // Nonzero while a manager holds the record, either as its own or as a guard. The postponed move
  // runs only at zero.
  std::atomic<uint8_t> alive{1};
  // Swapped to zero by whoever ends the subclass, so its reference is released at most once.
  std::atomic<uint8_t> subclassed{0};
  // The window before the first change.
  uint32_t saved_style = 0;
  uint32_t saved_exstyle = 0;
  RECT saved_window_rect{};
  RECT saved_normal_rect{};
  uint8_t saved_valid = 0;
  // The normal placement at the time the move was postponed. A different one later means the
  // window was moved, and the restoration is dropped.
  RECT deferred_normal_rect{};
  uint8_t restore_pending = 0;
  // Held at zero during a transition, so deactivation messages caused by the change itself do not
  // minimise the window.
  uint32_t deactivation_mode = 0;
  uint32_t activation_messages = 0;
  uint8_t minimising = 0;
  uint8_t warning_logged = 0;
};

namespace {

// Style bits set through SetWindowLongW reach the frame only with SWP_FRAMECHANGED. The other
// flags keep activation and stacking order as they are.
constexpr UINT kPositionFlags =
    SWP_NOOWNERZORDER | SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOZORDER;

LRESULT CALLBACK window_state_subclass_proc(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam, UINT_PTR id, DWORD_PTR data);

// The procedure's own address serves as an id. Since procedure and id together name a subclass,
// setting it again on the same window replaces the data pointer instead of adding a second entry.
const UINT_PTR kSubclassId = reinterpret_cast<UINT_PTR>(&window_state_subclass_proc);

void add_ref(WindowRecord* record) { record->references.fetch_add(1); }

// The record may be let go by the manager and by the subclass in either order.
void release(WindowRecord* record) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference;
  // the temporary owner then deletes the record.
  if (record->references.fetch_sub(1) == 1) std::unique_ptr<WindowRecord> last(record);
}

bool same_rect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool is_child(HWND window) {
  return (static_cast<uint32_t>(GetWindowLongW(window, GWL_STYLE)) & WS_CHILD) != 0;
}

// Gives the restored placement even while the window is minimised or maximised. It can be in
// workspace coordinates, so these rectangles are only compared with each other and never passed to
// SetWindowPos. On failure `out` stays untouched.
bool normal_rect_of(HWND window, RECT& out) {
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  if (!GetWindowPlacement(window, &placement)) return false;
  out = placement.rcNormalPosition;
  return true;
}

// The import library lacks this one: comctl32 exports it by ordinal only.
using GetWindowSubclassFunction = BOOL(WINAPI*)(HWND, SUBCLASSPROC, UINT_PTR, DWORD_PTR*);
constexpr WORD kGetWindowSubclassOrdinal = 411;

// Looked up once and kept, a null result included; record_on_window then finds no record.
GetWindowSubclassFunction get_window_subclass() {
  static const GetWindowSubclassFunction function = [] {
    HMODULE comctl32 = GetModuleHandleW(L"comctl32.dll");
    return comctl32 == nullptr
               ? nullptr
               : reinterpret_cast<GetWindowSubclassFunction>(reinterpret_cast<void*>(
                     GetProcAddress(comctl32, MAKEINTRESOURCEA(kGetWindowSubclassOrdinal))));
  }();
  return function;
}

// The returned pointer is borrowed: a caller that keeps it must add its own reference, as attach
// does for its guard.
WindowRecord* record_on_window(HWND window) {
  DWORD_PTR data = 0;
  const GetWindowSubclassFunction lookup = get_window_subclass();
  if (lookup == nullptr || !lookup(window, window_state_subclass_proc, kSubclassId, &data))
    return nullptr;
  return reinterpret_cast<WindowRecord*>(data);
}

// Removes the record's subclass once; the subclass's reference goes with it.
void remove_subclass(WindowRecord* record, HWND window) {
  // The reference is released only after a successful removal, because until then the window can
  // still pass this pointer to the procedure.
  if (record->subclassed.exchange(0) &&
      RemoveWindowSubclass(window, window_state_subclass_proc, kSubclassId)) {
    release(record);
  }
}

// Returns true also when there is nothing to do or the window has been moved since. False means
// the placement could not be read or the move failed.
bool deferred_restoration(WindowRecord* record) {
  HWND window = record->window.load();
  if (record->alive.load() || !record->restore_pending || window == nullptr ||
      IsIconic(window) || IsZoomed(window)) {
    return true;
  }
  // The saved rectangles were taken in per-monitor coordinates, so the comparison and the move
  // must use the same ones.
  auto scope = enter_per_monitor_dpi_scope();
  RECT normal{};
  if (!normal_rect_of(window, normal)) return false;
  // Cleared before the move because SetWindowPos sends WM_WINDOWPOSCHANGED, which leads back here;
  // a flag still set would start the move again from inside itself.
  record->restore_pending = 0;
  if (!same_rect(normal, record->deferred_normal_rect)) return true;  // the user moved it
  const RECT& target = record->saved_window_rect;
  if (!SetWindowPos(window, nullptr, target.left, target.top, target.right - target.left,
                    target.bottom - target.top, kPositionFlags)) {
    // Set again so that a later position change retries the move.
    record->restore_pending = 1;
    log_message(LogLevel::Error, "VORLA window: deferred normal restoration failed error=%lu",
                GetLastError());
    return false;
  }
  return true;
}

// WM_ACTIVATE keeps the activation state in the low word only; the high word carries the minimised
// state and must not affect the test.
bool is_deactivation(UINT message, WPARAM wparam) {
  return (message == WM_ACTIVATEAPP && wparam == 0) ||
         (message == WM_ACTIVATE && LOWORD(wparam) == WA_INACTIVE);
}

void minimise_on_deactivation(WindowRecord* record, HWND window) {
  if (record->deactivation_mode != kMinimiseOnDeactivation || !record->alive.load() ||
      record->window.load() != window || record->minimising ||
      GetCurrentThreadId() != record->owner_thread || is_child(window) ||
      !IsWindowVisible(window) || IsIconic(window)) {
    return;
  }
  // ShowWindow can send activation messages back through the subclass procedure; the flag stops a
  // nested attempt.
  record->minimising = 1;
  ShowWindow(window, SW_SHOWMINNOACTIVE);
  record->minimising = 0;
  // ShowWindow returns the earlier visibility, not success, so the outcome is read from the
  // window. The failure is logged once per record.
  if (!IsIconic(window) && !record->warning_logged) {
    record->warning_logged = 1;
    log_message(LogLevel::Error, "VORLA window: deactivation did not minimize the owned window");
  }
}

LRESULT CALLBACK window_state_subclass_proc(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam, UINT_PTR, DWORD_PTR data) {
  WindowRecord* record = reinterpret_cast<WindowRecord*>(data);
  // Handling a message can destroy the window or drop the manager's reference, so the call holds
  // one of its own until its last use of the record.
  add_ref(record);
  LRESULT result = 0;
  if (message == WM_ACTIVATE || message == WM_ACTIVATEAPP) {
    // Numbered before the message is passed on. If this one is 5 and a nested activation becomes
    // 6, the comparison below finds 6 and the older message minimises nothing.
    const uint32_t seen = ++record->activation_messages;
    result = DefSubclassProc(window, message, wparam, lparam);
    // Another activation arriving while this one was handled makes it stale.
    if (is_deactivation(message, wparam) && record->activation_messages == seen)
      minimise_on_deactivation(record, window);
  } else if (message == WM_NCDESTROY) {
    // Cleared before the message goes on, so that code running during destruction already sees the
    // record as having no window.
    record->window.store(nullptr);
    // The subclass has to come off before the window is gone. Its reference is released further
    // down, after the message has been passed on.
    const bool removed = record->subclassed.exchange(0) &&
                         RemoveWindowSubclass(window, window_state_subclass_proc, kSubclassId);
    result = DefSubclassProc(window, message, wparam, lparam);
    if (removed) release(record);
  } else {
    result = DefSubclassProc(window, message, wparam, lparam);
    // Runs after the default handling. Being shown normally again also arrives as a position
    // change, which makes this the moment for a postponed move.
    if (message == WM_WINDOWPOSCHANGED) deferred_restoration(record);
  }
  // Lets a record without a manager take itself off the window. This covers a finished restoration
  // and a manager that let go on another thread, where the subclass could not be removed.
  if (!record->alive.load() && !record->restore_pending && record->window.load() == window)
    remove_subclass(record, window);
  release(record);
  return result;
}

using SetThreadDpiContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);

// Resolved at run time because older systems lack the export. The result is then null, the scope
// is not entered, and the window changes that depend on it are refused.
SetThreadDpiContext dpi_context_setter() {
  static const SetThreadDpiContext setter = [] {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 == nullptr ? nullptr
                             : reinterpret_cast<SetThreadDpiContext>(reinterpret_cast<void*>(
                                   GetProcAddress(user32, "SetThreadDpiAwarenessContext")));
  }();
  return setter;
}

// Marks the manager busy for a window change, on every way out: a change
// the window's own messages start meanwhile is refused, not nested.
class BusyScope {
 public:
  explicit BusyScope(bool& busy) : busy_(busy) { busy_ = true; }
  ~BusyScope() { busy_ = false; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  bool& busy_;
};

}  // namespace

PerMonitorDpiScope::PerMonitorDpiScope() {
  if (SetThreadDpiContext setter = dpi_context_setter()) {
    previous_ = setter(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    // Systems that predate the second version refuse it as an invalid
    // parameter; the first version still gives per-monitor coordinates.
    if (previous_ == nullptr) previous_ = setter(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
    // The setter returns the previous context, or null on failure, so a non-null value both proves
    // success and is what restore puts back.
    entered_ = previous_ != nullptr;
  }
}

PerMonitorDpiScope::~PerMonitorDpiScope() { restore(); }

// May be called before the destructor: clearing entered_ makes the second call do nothing.
void PerMonitorDpiScope::restore() {
  if (entered_) dpi_context_setter()(previous_);
  entered_ = false;
}

// Keep the result in a named variable; a discarded one would put the old context back at the end
// of the statement.
PerMonitorDpiScope enter_per_monitor_dpi_scope() { return PerMonitorDpiScope(); }

// Accepts 1 to 1000 Hz. For 60000/1001 the tests are 60000 >= 1001 and 60000 <= 1001000. The
// product is 64-bit because a large denominator times 1000 would overflow 32 bits.
bool refresh_rate_valid(RefreshRate rate) {
  return rate.denominator != 0 && rate.numerator >= rate.denominator &&
         uint64_t{rate.numerator} <= uint64_t{rate.denominator} * 1000;
}

// Compares by cross-multiplying, without rounding. With current 60/1 and candidate 60000/1001,
// left is 60000 and right is 60060, so the candidate wins. A tie keeps the current rate, and an
// invalid current rate gives way to a valid candidate, which lets a search start from an empty
// one.
RefreshRate lower_refresh_rate(RefreshRate current, RefreshRate candidate) {
  if (!refresh_rate_valid(candidate)) return current;
  if (!refresh_rate_valid(current)) return candidate;
  const uint64_t left = uint64_t{candidate.numerator} * current.denominator;
  const uint64_t right = uint64_t{current.numerator} * candidate.denominator;
  return left < right ? candidate : current;
}

// Prefers the exact fraction from the display configuration and falls back to the whole number in
// the display settings. An empty rate, which refresh_rate_valid rejects, means neither gave an
// answer.
RefreshRate query_monitor_refresh_rate(HMONITOR monitor) {
  if (monitor == nullptr) return {};
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info) || info.szDevice[0] == L'\0') return {};

  RefreshRate best{};
  try {
    std::vector<DISPLAYCONFIG_PATH_INFO> paths;
    std::vector<DISPLAYCONFIG_MODE_INFO> modes;
    LONG status = ERROR_INSUFFICIENT_BUFFER;
    // The configuration can grow between asking for the sizes and querying, which makes the
    // buffers too small; sizes are then read afresh, for three attempts at most.
    for (int attempt = 0; attempt < 3 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
      UINT32 path_count = 0, mode_count = 0;
      if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) !=
          ERROR_SUCCESS) {
        break;
      }
      paths.resize(path_count);
      modes.resize(mode_count);
      status = QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(),
                                  &mode_count, modes.data(), nullptr);
      // The query may fill fewer entries than were reserved; the unused tail must not be read as
      // paths.
      if (status == ERROR_SUCCESS) paths.resize(path_count);
    }
    if (status != ERROR_SUCCESS) paths.clear();
    for (const DISPLAYCONFIG_PATH_INFO& path : paths) {
      const DISPLAYCONFIG_RATIONAL& rate = path.targetInfo.refreshRate;
      if (!(path.flags & DISPLAYCONFIG_PATH_ACTIVE) || rate.Denominator == 0) continue;
      DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
      source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
      source.header.size = sizeof source;
      source.header.adapterId = path.sourceInfo.adapterId;
      source.header.id = path.sourceInfo.id;
      if (DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS) continue;
      // Several active paths can share one source when displays are duplicated, so the search
      // continues after a match and keeps the lowest rate.
      if (lstrcmpiW(source.viewGdiDeviceName, info.szDevice) != 0) continue;
      best = lower_refresh_rate(best, {rate.Numerator, rate.Denominator});
    }
  } catch (...) {
    best = {};  // the display settings below still answer
  }
  if (refresh_rate_valid(best)) return best;

  DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  // Values of 0 and 1 stand for the hardware's default rate, not for a frequency, hence the lower
  // bound of 2.
  if (EnumDisplaySettingsExW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode, 0) &&
      (mode.dmFields & DM_DISPLAYFREQUENCY) && mode.dmDisplayFrequency >= 2 &&
      mode.dmDisplayFrequency <= 1000) {
    return {mode.dmDisplayFrequency, 1};
  }
  return {};
}

// Restores without activating the window. A window of another thread is refused, and the final
// state is read back because ShowWindow does not report success.
bool leave_maximised(HWND window) {
  if (!IsZoomed(window)) return true;
  if (GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) return false;
  ShowWindow(window, SW_SHOWNOACTIVATE);
  return !IsZoomed(window);
}

// A destroyed window's handle yields thread 0, so the last comparison also rejects a window that
// vanished without the record noticing.
bool WindowStateManager::record_usable() const {
  if (record_ == nullptr) return false;
  HWND window = record_->window.load();
  return window != nullptr && GetCurrentThreadId() == record_->owner_thread &&
         GetWindowThreadProcessId(window, nullptr) == record_->owner_thread;
}

// Replaces only the bits under the mask: current 1100, mask 0110 and value 0010 give 1010.
// `changed` is set but never cleared, so one flag can gather several calls.
bool WindowStateManager::set_window_long_masked(HWND window, int index, uint32_t mask,
                                                uint32_t value, bool& changed) {
  const uint32_t current = static_cast<uint32_t>(GetWindowLongW(window, index));
  const uint32_t wanted = (value & mask) | (current & ~mask);
  if (wanted == current) return true;
  // SetWindowLongW returns the previous value, which may rightly be 0. Only a zero together with a
  // fresh error code means failure.
  SetLastError(0);
  if (SetWindowLongW(window, index, static_cast<LONG>(wanted)) == 0 && GetLastError() != 0) {
    log_message(LogLevel::Error, "VORLA window: style change failed index=%d error=%lu", index,
                GetLastError());
    return false;
  }
  changed = true;
  return true;
}

// Writes `out` only once all the reads have succeeded. Setting `captured` marks a snapshot taken
// from an existing record, which restore_normal_window relies on.
bool WindowStateManager::capture_window_state(WindowStateSnapshot& out) {
  if (!record_usable()) return false;
  HWND window = record_->window.load();
  WindowStateSnapshot snapshot{};
  snapshot.style = static_cast<uint32_t>(GetWindowLongW(window, GWL_STYLE)) & kWindowStyleMask;
  snapshot.exstyle =
      static_cast<uint32_t>(GetWindowLongW(window, GWL_EXSTYLE)) & kWindowExStyleMask;
  snapshot.borderless_active = borderless_active_ ? 1 : 0;
  snapshot.captured = 1;
  snapshot.deactivation_mode = record_->deactivation_mode;
  if (!GetWindowRect(window, &snapshot.window_rect) ||
      !normal_rect_of(window, snapshot.normal_rect)) {
    return false;
  }
  out = snapshot;
  return true;
}

bool WindowStateManager::apply_window_state(const WindowStateSnapshot& snapshot,
                                            bool allow_move) {
  if (!record_usable()) return false;
  HWND window = record_->window.load();
  bool changed = false;
  // Styles go first so that the single SetWindowPos below applies frame and position together. A
  // failure may leave one of the two styles changed; enter_borderless_fullscreen and
  // leave_borderless answer it by applying their earlier snapshot.
  if (!set_window_long_masked(window, GWL_STYLE, kWindowStyleMask, snapshot.style, changed) ||
      !set_window_long_masked(window, GWL_EXSTYLE, kWindowExStyleMask, snapshot.exstyle,
                              changed)) {
    return false;
  }
  RECT current{};
  if (!GetWindowRect(window, &current)) return false;
  // A minimised or maximised window gets its styles but is not moved, and this still counts as
  // success; leave_borderless checks for that case and postpones the move.
  const bool move = allow_move && !IsIconic(window) && !IsZoomed(window) &&
                    !same_rect(current, snapshot.window_rect);
  if (!changed && !move) return true;
  const RECT& target = move ? snapshot.window_rect : current;
  const UINT flags = kPositionFlags | (move ? 0 : SWP_NOMOVE | SWP_NOSIZE);
  if (!SetWindowPos(window, nullptr, target.left, target.top, target.right - target.left,
                    target.bottom - target.top, flags)) {
    log_message(LogLevel::Error, "VORLA window: placement failed error=%lu", GetLastError());
    return false;
  }
  // The window may have been destroyed by what the move sent it.
  return record_ != nullptr && record_->window.load() == window;
}

bool WindowStateManager::ensure_window_record(HWND window) {
  bool created = false;
  return ensure_window_record(window, created);
}

// Makes record_ belong to this window and thread. `created` tells the caller that the record is
// new, so it can be destroyed again if the next step fails.
bool WindowStateManager::ensure_window_record(HWND window, bool& created) {
  created = false;
  // The window is gone and the subclass has given up its reference, so only the manager's is left
  // to release.
  if (record_ != nullptr && record_->window.load() == nullptr) {
    release(record_);
    record_ = nullptr;
  }
  if (record_ != nullptr && record_->window.load() == window &&
      record_->owner_thread == GetCurrentThreadId()) {
    return true;
  }
  if (record_ != nullptr) destroy_window_record();
  if (window == nullptr || !IsWindow(window) ||
      GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) {
    return false;
  }
  WindowRecord* earlier = record_on_window(window);
  // A live record belongs to another manager, and two of them must not change one window.
  if (earlier != nullptr && earlier->alive.load()) return false;
  // A record can outlive its manager in the window's subclass chain.
  HMODULE pinned = nullptr;
  // Pinning keeps the module loaded until the process ends, so the window never calls a procedure
  // whose code was unloaded.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCWSTR>(&window_state_subclass_proc), &pinned)) {
    return false;
  }
  auto fresh = std::make_unique<WindowRecord>();
  fresh->window.store(window);
  fresh->owner_thread = GetCurrentThreadId();
  if (earlier != nullptr) {
    RECT normal{};
    const bool unmoved = normal_rect_of(window, normal) &&
                         same_rect(normal, earlier->deferred_normal_rect);
    // With a move still pending, the window sits at its borderless rectangle, and saving that
    // would make it the state to return to. The earlier values are therefore inherited, unless a
    // pending move is outdated because the window was placed elsewhere.
    if (earlier->saved_valid && (!earlier->restore_pending || unmoved)) {
      fresh->saved_style = earlier->saved_style;
      fresh->saved_exstyle = earlier->saved_exstyle;
      fresh->saved_window_rect = earlier->saved_window_rect;
      fresh->saved_normal_rect = earlier->saved_normal_rect;
      fresh->saved_valid = 1;
    }
  }
  WindowRecord* record = fresh.release();
  if (!SetWindowSubclass(window, window_state_subclass_proc, kSubclassId,
                         reinterpret_cast<DWORD_PTR>(record))) {
    // Neither the window nor the manager took its reference, so both initial ones are released
    // here.
    release(record);
    release(record);
    return false;
  }
  record->subclassed.store(1);
  if (earlier != nullptr) {
    // The new record took the earlier one's place in the subclass.
    earlier->window.store(nullptr);
    // Released without RemoveWindowSubclass, which would take off the entry that now carries the
    // new record.
    if (earlier->subclassed.exchange(0)) release(earlier);
  }
  record_ = record;
  created = true;
  return true;
}

// Lets the record go without restoring the window. On another thread, or with a move pending, the
// subclass stays on and its procedure finishes the work during later messages.
void WindowStateManager::destroy_window_record() {
  if (record_ == nullptr) return;
  record_->alive.store(0);
  HWND window = record_->window.load();
  if (window != nullptr && GetCurrentThreadId() == record_->owner_thread &&
      !record_->restore_pending) {
    remove_subclass(record_, window);
  }
  release(record_);
  record_ = nullptr;
  borderless_active_ = false;
}

bool WindowStateManager::enter_borderless_fullscreen(HWND window, HMONITOR monitor,
                                                     bool borderless,
                                                     uint32_t deactivation_mode) {
  if (!borderless) return leave_borderless(false);
  if (busy_) return false;
  const BusyScope busy(busy_);
  auto scope = enter_per_monitor_dpi_scope();
  if (!scope.entered()) return false;

  MONITORINFO monitor_info{};
  monitor_info.cbSize = sizeof monitor_info;
  // Minimised and maximised windows are refused because apply_window_state would change their
  // styles but not move them to the monitor.
  if (!GetMonitorInfoW(monitor, &monitor_info) || window == nullptr || !IsWindow(window) ||
      IsIconic(window) || IsZoomed(window) || is_child(window)) {
    return false;
  }
  bool created = false;
  if (!ensure_window_record(window, created)) return false;
  WindowStateSnapshot current{};
  if (!capture_window_state(current)) {
    if (created) destroy_window_record();
    return false;
  }
  // Saved only for a new record with nothing inherited. On later calls the window may already be
  // borderless, and saving it then would lose the real original.
  if (created && !record_->saved_valid) {
    record_->saved_style = current.style;
    record_->saved_exstyle = current.exstyle;
    record_->saved_window_rect = current.window_rect;
    record_->saved_normal_rect = current.normal_rect;
    record_->saved_valid = 1;
  }

  // The extended style stays zero, which clears the bits under kWindowExStyleMask and leaves the
  // others alone.
  WindowStateSnapshot target{};
  target.style = kBorderlessStyle;
  target.window_rect = monitor_info.rcMonitor;
  target.borderless_active = 1;
  target.captured = 1;
  const uint8_t kept_pending = record_->restore_pending;
  const uint32_t kept_mode = record_->deactivation_mode;
  record_->restore_pending = 0;
  record_->deactivation_mode = 0;

  if (apply_window_state(target, true)) {
    WindowStateSnapshot entered{};
    if (capture_window_state(entered)) {
      // Read back from the window, which may have adjusted the requested size. leave_borderless
      // later compares the normal rectangle with this one to tell whether the window was moved.
      borderless_window_rect_ = entered.window_rect;
      borderless_normal_rect_ = entered.normal_rect;
      borderless_active_ = true;
      record_->deactivation_mode = deactivation_mode;
      return true;
    }
    apply_window_state(current, true);
    // Messages sent by the rollback may have changed the manager's state, so the record is checked
    // again before use.
    if (record_ != nullptr) {
      record_->restore_pending = kept_pending;
      record_->deactivation_mode = kept_mode;
    }
    return false;
  }

  const bool completed = apply_window_state(current, true);
  if (record_ != nullptr) {
    record_->restore_pending = kept_pending;
    record_->deactivation_mode = kept_mode;
  }
  log_message(completed ? LogLevel::Info : LogLevel::Error,
              "VORLA window: fullscreen rollback completed=%u", completed ? 1u : 0u);
  if (completed && created) {
    // A new record may have inherited a move that an earlier one still had pending. That record no
    // longer owns the subclass, so the saved placement is applied here before the new one goes as
    // well.
    if (record_->saved_valid) {
      WindowStateSnapshot saved{};
      saved.style = record_->saved_style;
      saved.exstyle = record_->saved_exstyle;
      saved.window_rect = record_->saved_window_rect;
      saved.normal_rect = record_->saved_normal_rect;
      apply_window_state(saved, true);
    }
    destroy_window_record();
  }
  return false;
}

// Returns true when there is nothing to restore. With destroy_record false the record and its
// saved state remain for a later change.
bool WindowStateManager::leave_borderless(bool destroy_record) {
  if (record_ == nullptr) return true;
  if (record_->window.load() == nullptr) {
    release(record_);
    record_ = nullptr;
    borderless_active_ = false;
    return true;
  }
  if (busy_ || !record_usable()) return false;
  const BusyScope busy(busy_);
  auto scope = enter_per_monitor_dpi_scope();
  if (!scope.entered()) return false;

  HWND window = record_->window.load();
  WindowStateSnapshot current{};
  if (!capture_window_state(current)) return false;
  const uint32_t kept_mode = record_->deactivation_mode;
  record_->deactivation_mode = 0;
  bool applied = true;
  if (record_->saved_valid) {
    WindowStateSnapshot saved{};
    saved.style = record_->saved_style;
    saved.exstyle = record_->saved_exstyle;
    saved.window_rect = record_->saved_window_rect;
    saved.normal_rect = record_->saved_normal_rect;
    applied = apply_window_state(saved, true);
  }
  if (!applied) {
    // A failure can leave the styles restored but the position not, so the window is put back to
    // how it was on entry.
    if (!apply_window_state(current, true))
      log_message(LogLevel::Error, "VORLA window: restoration rollback failed");
    if (record_ != nullptr) record_->deactivation_mode = kept_mode;
    return false;
  }
  if (IsIconic(window) || IsZoomed(window)) {
    // The move has to wait until the window is shown normally again, and
    // only applies while the user has not placed it elsewhere meanwhile.
    RECT confirmed{};
    // The normal rectangle must match the borderless one both before and after the style change.
    // Otherwise the window has been placed elsewhere and no move is postponed.
    if (same_rect(current.normal_rect, borderless_normal_rect_) &&
        normal_rect_of(window, confirmed) && same_rect(confirmed, borderless_normal_rect_)) {
      record_->restore_pending = 1;
      record_->deferred_normal_rect = confirmed;
    }
  }
  borderless_active_ = false;
  if (destroy_record) destroy_window_record();
  return true;
}

// Prepares a transition and remembers how to undo it. It is refused while an earlier one still
// awaits reset or restore_normal_window.
bool WindowStateManager::attach(HWND window, HMONITOR monitor, bool borderless, bool windowed,
                                uint32_t deactivation_mode) {
  if (prepared_ || guard_ != nullptr || busy_) return false;
  auto scope = enter_per_monitor_dpi_scope();
  if (!scope.entered()) return false;

  // A record of an earlier device window is let go first: the snapshot, and
  // so any rollback, must be of the window this transition changes.
  if (record_ != nullptr && record_->window.load() != nullptr &&
      record_->window.load() != window && !leave_borderless(true))
    return false;

  WindowStateSnapshot snapshot{};
  bool from_record = false;
  if (record_ != nullptr && record_->window.load() != nullptr) {
    if (!capture_window_state(snapshot)) return false;
    from_record = true;
  } else {
    if (window == nullptr || !IsWindow(window) ||
        GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) {
      return false;
    }
    // Without a record `captured` stays 0, which later tells restore_normal_window to destroy the
    // record this transition creates.
    snapshot.style = static_cast<uint32_t>(GetWindowLongW(window, GWL_STYLE)) & kWindowStyleMask;
    snapshot.exstyle =
        static_cast<uint32_t>(GetWindowLongW(window, GWL_EXSTYLE)) & kWindowExStyleMask;
    if (!GetWindowRect(window, &snapshot.window_rect) ||
        !normal_rect_of(window, snapshot.normal_rect)) {
      return false;
    }
  }

  if (!borderless && !windowed && record_ == nullptr) {
    if (WindowRecord* earlier = record_on_window(window)) {
      if (earlier->alive.load()) return false;
      // Marking the leftover record alive holds back its postponed move during the transition.
      // Afterwards reset cancels that move, while restore_normal_window lets it run.
      add_ref(earlier);
      earlier->deactivation_mode = 0;
      earlier->alive.store(1);
      guard_ = earlier;
      return true;
    }
  }

  // Passes mode 0 so that the transition cannot minimise the window; the requested mode waits in
  // pending_mode_ until reset.
  if (!enter_borderless_fullscreen(window, monitor, borderless, 0)) return false;

  if (record_ != nullptr) {
    if (!windowed) record_->restore_pending = 0;
    // The saved values are preferred to the snapshot, since a new record may have inherited a
    // placement that the window had not yet returned to.
    if (!from_record && record_->saved_valid) {
      pre_transition_ = {};
      pre_transition_.style = record_->saved_style;
      pre_transition_.exstyle = record_->saved_exstyle;
      pre_transition_.window_rect = record_->saved_window_rect;
      pre_transition_.normal_rect = record_->saved_normal_rect;
    } else {
      pre_transition_ = snapshot;
    }
    prepared_ = true;
    pending_mode_ = borderless ? deactivation_mode : 0;
  }
  return true;
}

// Ends the transition by keeping its result: a guarded move is cancelled, the pending mode takes
// effect, and the record stays only while the window is borderless.
void WindowStateManager::reset() {
  if (guard_ != nullptr) {
    guard_->restore_pending = 0;
    guard_->alive.store(0);
    HWND window = guard_->window.load();
    if (window != nullptr && GetCurrentThreadId() == guard_->owner_thread)
      remove_subclass(guard_, window);
    release(guard_);
    guard_ = nullptr;
  }
  if (prepared_ && record_usable()) record_->deactivation_mode = pending_mode_;
  prepared_ = false;
  if (!borderless_active_) destroy_window_record();
}

bool WindowStateManager::restore_normal_window() {
  if (guard_ != nullptr) {
    WindowRecord* guard = guard_;
    guard_ = nullptr;
    // deferred_restoration ignores a live record, so this must come first. On another thread the
    // move is left to the subclass procedure.
    guard->alive.store(0);
    bool restored = true;
    if (GetCurrentThreadId() == guard->owner_thread) restored = deferred_restoration(guard);
    release(guard);
    return restored;
  }
  if (!prepared_) return true;
  if (record_ == nullptr) {
    prepared_ = false;
    return true;
  }
  if (busy_ || !record_usable()) return false;
  auto scope = enter_per_monitor_dpi_scope();
  // prepared_ stays set on failure, so the call can be repeated.
  if (!scope.entered() || !apply_window_state(pre_transition_, true)) return false;
  record_->restore_pending = 0;
  record_->deactivation_mode = pre_transition_.deactivation_mode;
  borderless_active_ = pre_transition_.borderless_active != 0;
  borderless_window_rect_ = pre_transition_.window_rect;
  borderless_normal_rect_ = pre_transition_.normal_rect;
  prepared_ = false;
  // No record existed before the transition, so none is kept after it.
  if (!pre_transition_.captured) destroy_window_record();
  return true;
}

void WindowStateManager::detach() {
  // The order matters: an open transition is rolled back first, and only then is the state from
  // before borderless mode restored.
  restore_normal_window();
  leave_borderless(true);
  // Reached with a record only if leave_borderless failed; the manager's reference is given up all
  // the same.
  if (record_ != nullptr) destroy_window_record();
}

}  // namespace vorla
