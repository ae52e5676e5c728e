// The settings window's thread: its start and end, the window's creation,
// the 33 ms exchange with the owner, the fonts, and the failures the owner
// reads in the status.

#include <climits>
#include <cmath>
#include <new>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/window/window_state_manager.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/startup/cpu_host_state.h"
#if defined(VORLA_TEST_SEAMS)
#include "runtime/launcher/startup/cpu_host_testing.h"
#endif

namespace vorla::launcher::startup::host {
namespace {

// Runs the window on a thread of its own and lets the owner steer it without waiting for it.
// start_cpu_host_thread builds the shared State and hands it to host_thread_entry, which creates
// the window, pumps messages and cleans up; host_tick takes in new texts and snapshots and sends a
// waiting Play. The Window handle and the thread each hold State through a shared_ptr, so either
// may go first. thread_state_ starts at 0, becomes 1 when the window is up, 2 when the thread ends
// normally and 3 on failure, and cleanup keeps a 3.
constexpr uint32_t kInvalidParameter = 87;
// Reported for C++ exceptions, which leave no Win32 error code to read.
constexpr uint32_t kOutOfMemory = 8;

// Carries a shared_ptr through CreateThread's single raw pointer, so the new thread gets its own
// share of State.
struct StartRecord {
  std::shared_ptr<State> state;
};

// The revision alone is not enough, because a new epoch may reuse a revision number.
bool same_snapshot(const Snapshot& a, const Snapshot& b) { return a.epoch == b.epoch && a.revision == b.revision; }

// Fills only the status returned by the start call; failures on the host thread go through
// fail_host into State.
void failed_start(HostStatus& status, uint32_t stage, uint32_t code) {
  status.thread_state = 3;
  status.failure_stage = stage;
  status.failure_code = code;
}

void install_private_fonts(State& state) {
  for (const std::vector<uint8_t>& payload : state.configuration_.font_payloads) {
    DWORD installed = 0;
    HANDLE font = AddFontMemResourceEx(const_cast<uint8_t*>(payload.data()), static_cast<DWORD>(payload.size()),
                                       nullptr, &installed);
    if (font) {
      // Kept so that cleanup can remove the font. A payload that fails is skipped and the rest are
      // still tried, with only the first failure logged.
      state.private_fonts_.push_back(font);
    } else if (!state.private_font_failure_logged_) {
      state.private_font_failure_logged_ = true;
      log_message(LogLevel::Error, "Launcher CPU host private font unavailable: win32=%lu system_font_fallback=1",
                  GetLastError());
    }
  }
}

// The member pointer lets the table be constant while the face name is read from the configuration
// at run time. size is in design units, so 26 at scale 1.5 asks for 39 pixels.
struct FontSlot {
  const std::wstring HostConfiguration::*face;
  int size;
};
// Slots: 0 text, 1 title, 2 small text, 3 heading, 4 secondary.
constexpr std::array<FontSlot, kHostFonts> kFontSlots = {{
    {&HostConfiguration::ui_face, 26},
    {&HostConfiguration::title_face, 27},
    {&HostConfiguration::ui_face, 20},
    {&HostConfiguration::heading_face, 54},
    {&HostConfiguration::secondary_face, 20},
}};

// An empty result is allowed: create_host_fonts then keeps the stock font's face. Slots 3 and 4
// borrow the interface face, which can itself be empty.
std::wstring slot_face(const HostConfiguration& configuration, size_t slot) {
  const std::wstring& face = configuration.*kFontSlots[slot].face;
  if (!face.empty()) return face;
  if (slot == 1) return L"Impact";
  return slot == 0 || slot == 2 ? face : configuration.ui_face;
}

void run_cpu_host_window(State& state) {
  if (state.close_requested_.load()) {
    state.thread_state_.store(2);
    return;
  }
  MSG message;
  // Makes Windows create this thread's message queue before the id is stored below, since posting
  // to a thread without a queue fails. PM_NOREMOVE leaves any message in place.
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  state.thread_id_.store(GetCurrentThreadId());
  // Checked again to catch a close that arrived during the steps above, before fonts and a window
  // class are set up.
  if (state.close_requested_.load()) {
    state.thread_state_.store(2);
    return;
  }
  install_private_fonts(state);

  // Process and thread id keep the class names of several live hosts apart, as in
  // VORLA.Launcher.CpuHost.1200.5678.
  state.class_name_ = L"VORLA.Launcher.CpuHost." + std::to_wstring(GetCurrentProcessId()) + L"." +
                      std::to_wstring(GetCurrentThreadId());
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = cpu_host_window_proc;
  window_class.hInstance = state.module_;
  // The configuration keeps ownership of this icon; the window only borrows it.
  HICON icon = state.configuration_.icon ? state.configuration_.icon->get() : nullptr;
  window_class.hIcon = icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = state.class_name_.c_str();
  state.class_atom_ = RegisterClassExW(&window_class);
  if (!state.class_atom_) {
    fail_host(state, 6, GetLastError());
    return;
  }

  RECT work{};
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  } else {
    work = monitor.rcWork;
  }
  // The state pointer reaches the window procedure as the creation parameter. state.window_ must
  // be set during this call, because the placement, scaling and first tick below read it.
  HWND window = CreateWindowExW(WS_EX_APPWINDOW, state.class_name_.c_str(),
                                state.configuration_.presentation.title.c_str(), WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX,
                                work.left, work.top, kDesignWidth, kDesignHeight, nullptr, nullptr, state.module_,
                                &state);
  if (!window) {
    // A failure already recorded while the window was being created is kept instead of being
    // overwritten by this general one.
    if (state.thread_state_.load() != 3) fail_host(state, 7, GetLastError());
    return;
  }
  const UINT dpi = GetDpiForWindow(window);
  if (dpi == 0) {
    fail_host(state, 5, GetLastError());
    return;
  }
  // The order matters: placement uses dpi_, and update_scale then measures the client area that
  // placement produced and makes the fonts for it.
  state.dpi_ = dpi;
  state.published_dpi_.store(dpi);
  place_on_work_area(state, work, INT32_MIN, INT32_MIN);
  update_scale(state);
  if (icon) {
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  // The first exchange happens before the window is shown, so a snapshot that is ready appears in
  // the first paint. The tick may also destroy the window, hence the IsWindow test before
  // reporting 1.
  host_tick(state);
  if (IsWindow(window)) {
    state.thread_state_.store(1);
    if (state.configuration_.show) {
      ShowWindow(window, SW_SHOWNORMAL);
      UpdateWindow(window);
    }
  }
  for (;;) {
    // GetMessageW returns 0 for WM_QUIT and -1 for an error, so a plain truth test would treat the
    // error as a message.
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) break;
    if (got == -1) {
      fail_host(state, 9, GetLastError());
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Also runs after a failed or partial start, so each step copes with things that were never made.
// The window goes first, since its class cannot be unregistered while it exists and its painting
// uses the fonts.
void host_thread_cleanup(State& state) {
  if (state.window_ && IsWindow(state.window_)) DestroyWindow(state.window_);
  if (state.snapshot_) {
    // The bridge is told the epoch before the host lets go of its last snapshot.
    state.bridge_->retire_snapshot(state.snapshot_->epoch);
    state.snapshot_.reset();
  }
  flush_gdi(state, "owned drawing retirement");
  delete_host_fonts(state);
  for (HANDLE font : state.private_fonts_) RemoveFontMemResourceEx(font);
  state.private_fonts_.clear();
  flush_gdi(state, "owned GDI retirement");
  if (state.class_atom_) UnregisterClassW(state.class_name_.c_str(), state.module_);
  if (state.thread_state_.load() != 3) state.thread_state_.store(2);
}

DWORD WINAPI host_thread_entry(LPVOID parameter) {
  std::shared_ptr<State> state;
  {
    // Takes over the record the starter released, so it is freed even if a later step throws.
    std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(parameter));
    state = std::move(record->state);
  }
  // Read now because State may be gone by the time the module is released.
  HMODULE module = state->module_;
  {
    PerMonitorDpiScope scope;
    try {
      if (!scope.entered()) {
        fail_host(*state, 5, GetLastError());
      } else {
        run_cpu_host_window(*state);
      }
    } catch (...) {
      fail_host(*state, 10, kOutOfMemory);
    }
    host_thread_cleanup(*state);
    scope.restore();
  }
  // FreeLibraryAndExitThread does not return, so no destructor runs after it; the share of State
  // must be dropped by hand. It also gives back the module reference taken at the start.
  state.reset();
  FreeLibraryAndExitThread(module, 0);
}

}  // namespace

Icon::~Icon() {
  if (handle_) DestroyIcon(handle_);
}

// Copies the icon so the caller's handle stays its own. Null input, a failed copy or failed
// allocation give null, and the window then uses the stock application icon.
std::shared_ptr<Icon> make_host_icon(HICON icon) {
  if (!icon) return nullptr;
  HICON copy = CopyIcon(icon);
  if (!copy) return nullptr;
  try {
    return std::make_shared<Icon>(copy);
  } catch (const std::bad_alloc&) {
    DestroyIcon(copy);
    return nullptr;
  }
}

// Only raises the flag and does not wait. The thread's own share keeps State alive until the next
// host_tick sees the flag and destroys the window.
Window::~Window() {
  if (state_) state_->close_requested_.exchange(1);
}

namespace {

HostStatus status_of(const State& s) {
  HostStatus out;
  // Read first: fail_host stores stage and code before the 3, so a reader that sees 3 also gets
  // their values. The fields are loaded one by one, so the counters may belong to slightly
  // different moments.
  out.thread_state = s.thread_state_.load();
  out.failure_stage = s.failure_stage_.load();
  out.failure_code = s.failure_code_.load();
  out.thread_id = s.thread_id_.load();
  out.close_requested = s.close_requested_.load();
  out.page = s.page_.load();
  out.dpi = s.published_dpi_.load();
  out.ticks = s.ticks_.load();
  out.messages = s.messages_.load();
  out.paints = s.paints_.load();
  out.actions_accepted = s.actions_accepted_.load();
  out.feedback = s.feedback_.load();
  return out;
}

}  // namespace

HostStatus Window::status() const { return state_ ? status_of(*state_) : HostStatus{}; }

#if defined(VORLA_TEST_SEAMS)
// While the returned lock is held, update_presentation returns false and host_tick skips the
// mailbox.
std::unique_lock<std::mutex> Window::hold_presentation_lock_for_testing() {
  return std::unique_lock<std::mutex>(state_->presentation_mutex_);
}

HostStatus status_of_state_for_testing(const State& state) { return status_of(state); }
#endif

Window& Window::operator=(Window&& other) noexcept {
  if (this != &other) {
    // The host being replaced is asked to close; otherwise its window would stay open with no
    // handle to reach it.
    request_close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Window::request_close() {
  if (state_) state_->close_requested_.exchange(1);
}

bool Window::update_presentation(std::shared_ptr<const Presentation> presentation) {
  if (!state_ || state_->close_requested_.load() || !presentation || !validate_presentation(*presentation))
    return false;
  // Neither side waits for this lock. False can therefore just mean the mailbox was busy, and a
  // successful post replaces one not yet picked up.
  std::unique_lock<std::mutex> lock(state_->presentation_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // The replaced texts are released after the lock.
  state_->pending_presentation_.swap(presentation);
  lock.unlock();
  return true;
}

StartedHost start_cpu_host_thread(HostConfiguration configuration, std::shared_ptr<Bridge> bridge) {
  StartedHost started;
  if (!bridge || !validate_host_configuration(configuration)) {
    failed_start(started.status, 1, kInvalidParameter);
    return started;
  }
  try {
    auto state = std::make_shared<State>(std::move(configuration), std::move(bridge));
    auto record = std::make_unique<StartRecord>(StartRecord{state});
    started.window = Window(state);
    // Looking the module up by address adds a reference, so this code cannot be unloaded while the
    // thread runs.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&host_thread_entry),
                            &state->module_)) {
      failed_start(started.status, 3, GetLastError());
      return started;
    }
    DWORD thread_id = 0;
    HANDLE thread = CreateThread(nullptr, 0, host_thread_entry, record.get(), 0, &thread_id);
    if (!thread) {
      // Saved before FreeLibrary, which may change the last error.
      const DWORD error = GetLastError();
      FreeLibrary(state->module_);
      failed_start(started.status, 4, error);
      return started;
    }
    record.release();  // the thread owns it now
    state->thread_id_.store(thread_id);
    CloseHandle(thread);
    // The thread is already running, so this may show any state it has reached by now.
    started.status = started.window.status();
  } catch (const std::bad_alloc&) {
    failed_start(started.status, 2, kOutOfMemory);
  }
  return started;
}

// The state is stored last, so whoever reads 3 finds stage and code already filled in.
void fail_host(State& state, uint32_t stage, uint32_t code) {
  state.failure_stage_.store(stage);
  state.failure_code_.store(code);
  state.thread_state_.store(3);
  log_message(LogLevel::Error, "Launcher CPU host failed: stage=%u win32=%lu", stage, static_cast<unsigned long>(code));
}

const wchar_t* host_text(HostText text) { return host_text(text, current_ui_language()); }

const wchar_t* host_result_text(uint8_t code) { return host_result_text(code, current_ui_language()); }

// Stamps the action with the snapshot the user was looking at and sends it to the bridge. A serial
// is used up only on acceptance: with next_serial_ 5, an accepted action makes 5 pending and 6
// next, while a refused one leaves 5 for the next try.
uint8_t submit_host_action(State& state, uint8_t kind, const SnapshotRow* row, uint8_t value_kind, int64_t value,
                           uint64_t choice_key) {
  if (!state.snapshot_) {
    state.feedback_.fetch_add(1);
    state.status_text_ = state.configuration_.presentation.waiting_text;
    if (state.window_) InvalidateRect(state.window_, nullptr, FALSE);
    return kNotReady;
  }
  HostAction action;
  action.epoch = state.snapshot_->epoch;
  action.revision = state.snapshot_->revision;
  action.graphics_generation = state.snapshot_->graphics_generation;
  action.serial = state.next_serial_;
  action.kind = kind;
  if (row) {
    action.row_group = row->group;
    action.row_id = row->id;
  }
  action.value_kind = value_kind;
  action.value = value;
  action.choice_key = choice_key;
  const uint8_t code = state.bridge_->submit_action(action);
  if (code == kAccepted) {
    state.pending_serial_ = action.serial;
    ++state.next_serial_;
    state.actions_accepted_.fetch_add(1);
  } else {
    state.feedback_.fetch_add(1);
  }
  state.status_text_ = host_result_text(code);
  if (state.window_) InvalidateRect(state.window_, nullptr, FALSE);
  return code;
}

void host_tick(State& state) {
  state.ticks_.fetch_add(1);
  HWND window = state.window_;
  if (state.close_requested_.load()) {
    if (window) DestroyWindow(window);
    return;
  }
  std::shared_ptr<const Presentation> posted;
  {
    // If the owner holds the lock, the texts stay in the mailbox until the next tick.
    std::unique_lock<std::mutex> lock(state.presentation_mutex_, std::try_to_lock);
    if (lock.owns_lock()) posted.swap(state.pending_presentation_);
  }
  if (posted) {
    state.configuration_.presentation = *posted;
    SetWindowTextW(window, posted->title.c_str());
    InvalidateRect(window, nullptr, FALSE);
  }

  std::shared_ptr<const Snapshot> current;
  const bool fresh = state.bridge_->current_snapshot(current) == kAccepted && current &&
                     !(state.snapshot_ && same_snapshot(*state.snapshot_, *current));
  if (fresh) {
    const bool new_session = !state.snapshot_ || state.snapshot_->epoch != current->epoch;
    state.snapshot_ = current;
    // Both are positions in the old visible list and could point at other rows in the new one.
    // Focus is kept by group and id instead, and survives while its row is still an enabled number
    // on view.
    state.open_dropdown_ = -1;
    state.hovered_row_ = -1;
    const std::vector<size_t> visible = current_rows(state);
    state.weights_.rows.resize(visible.size(), 0.0f);
    if (state.focused_) {
      const SnapshotRow* row = find_row(*current, state.focus_.group, state.focus_.id);
      const bool shown = row && (row->pinned || row->page == state.page_.load());
      if (!row || !row->enabled || row->control != kNumber || !shown) drop_focus(state);
    }
    if (new_session) {
      // A new epoch carries on from the bridge's answered serial and drops everything tied to the
      // old session.
      state.next_serial_ = current->answered_serial + 1;
      state.play_requested_ = false;
      state.scroll_ = 0;
      state.pending_serial_ = 0;
      state.status_text_.clear();
      drop_focus(state);
      state.info_text_.clear();
    } else {
      // Never steps back over serials already sent: after sending 7, an answer up to 5 leaves 8 as
      // next. Once the answer reaches 7, the pending mark clears and the result is shown.
      state.next_serial_ = std::max(state.next_serial_, current->answered_serial + 1);
      if (state.pending_serial_ != 0 && current->answered_serial >= state.pending_serial_) {
        state.pending_serial_ = 0;
        state.status_text_ = host_result_text(current->last_result);
      }
    }
    if (current->last_result != kAccepted) state.play_requested_ = false;
    if (current->state == 3) {
      // Raising the flag here also makes later update_presentation calls return false.
      state.close_requested_.exchange(1);
      if (window) DestroyWindow(window);
      return;
    }
    clamp_scroll(state);
    if (window) InvalidateRect(window, nullptr, FALSE);
  }
  // Tried on every tick, not just on fresh snapshots. Play waits until no action is pending, and
  // the request survives only the three codes that mean try again.
  if (state.play_requested_ && state.pending_serial_ == 0 && state.snapshot_ && play_allowed(*state.snapshot_)) {
    const uint8_t code = submit_host_action(state, kPlay, nullptr, 0, 0, 0);
    if (code != kBusy && code != kEarlierActionsPending && code != kActionInFlight) state.play_requested_ = false;
  }
}

void delete_host_fonts(State& state) {
  for (size_t slot = 0; slot < kHostFonts; ++slot) {
    // Only fonts made here are deleted; a slot may hold the shared stock font instead.
    if (state.font_created_[slot]) DeleteObject(state.fonts_[slot]);
    state.fonts_[slot] = nullptr;
    state.font_created_[slot] = false;
  }
  state.fitted_fonts_.clear();
}

void create_host_fonts(State& state) {
  delete_host_fonts(state);
  HFONT fallback = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  LOGFONTW base{};
  GetObjectW(fallback, sizeof base, &base);
  for (size_t slot = 0; slot < kHostFonts; ++slot) {
    LOGFONTW font = base;
    // A negative height asks for character height without internal leading.
    font.lfHeight = -static_cast<LONG>(std::lround(kFontSlots[slot].size * state.scale_));
    font.lfWeight = FW_NORMAL;
    font.lfQuality = CLEARTYPE_QUALITY;
    const std::wstring face = slot_face(state.configuration_, slot);
    // Copies at most LF_FACESIZE - 1 characters plus the terminator, so a long name is cut to fit.
    if (!face.empty()) lstrcpynW(font.lfFaceName, face.c_str(), LF_FACESIZE);
    HFONT created = CreateFontIndirectW(&font);
    if (created) {
      state.fonts_[slot] = created;
      state.font_created_[slot] = true;
    } else {
      state.fonts_[slot] = fallback;
      if (!state.font_failure_logged_) {
        state.font_failure_logged_ = true;
        log_message(LogLevel::Error, "Launcher CPU font creation unavailable: win32=%lu stock_font_fallback=1",
                    GetLastError());
      }
    }
  }
  state.fonts_made_ = true;
  state.published_dpi_.store(state.dpi_);
}

void flush_gdi(State& state, const char* boundary) {
  // The flush comes first, so the batch is emptied even after a failure has been logged.
  if (GdiFlush() || state.gdi_batch_failure_logged_) return;
  state.gdi_batch_failure_logged_ = true;
  log_message(LogLevel::Error, "Launcher CPU GDI batch failed: boundary=%s", boundary);
}

void update_scale(State& state) {
  RECT client{};
  if (!GetClientRect(state.window_, &client)) return;
  const std::optional<float> scale = host_scale(client.right - client.left, client.bottom - client.top);
  if (!scale) return;
  // scale_ starts at 1.0, so without the fonts_made_ test a window at exactly that scale would
  // never get fonts. Changes up to 0.001 keep the current ones.
  if (std::fabs(*scale - state.scale_) > 0.001f || !state.fonts_made_) {
    state.scale_ = *scale;
    create_host_fonts(state);
  }
}

void place_on_work_area(State& state, const RECT& work_area, int32_t x, int32_t y) {
  const Rect placed = place_host_window(Rect{work_area.left, work_area.top, work_area.right, work_area.bottom}, x, y,
                                        state.dpi_, state.configuration_.width, state.configuration_.height);
  SetWindowPos(state.window_, nullptr, placed.left, placed.top, placed.right - placed.left, placed.bottom - placed.top,
               SWP_NOACTIVATE | SWP_NOZORDER);
}

}  // namespace vorla::launcher::startup::host
