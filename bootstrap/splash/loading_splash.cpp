/*
 * Runs a splash window from start to end on a thread of its own. begin_loading checks for the
 * cover, creates the end event and hands a SplashState to splash_thread, which builds the window,
 * paints through the window procedure and pumps messages until the event is set or a minute has
 * passed. end_loading_splash sets that event, waits for the thread and closes both handles. The
 * splash thread never takes g_lock, so the end can wait for it while holding the lock. Results
 * reach loading_splash_status through separate atomics, so one record may mix moments.
 */
#include "bootstrap/splash/loading_splash.h"

#include <windows.h>
#include <process.h>

#include <atomic>
#include <memory>
#include <new>
#include <iterator>
#include <string>
#include <type_traits>

#include "bootstrap/splash/splash_layout.h"
#include "bootstrap/splash/splash_testing.h"
#include "runtime/artwork/fonts/embedded_font.h"
#include "runtime/core/srw_lock.h"

namespace vorla::splash {
namespace {

constexpr wchar_t kClassName[] = L"VORLA.Loading";
constexpr wchar_t kTitle[] = L"Starting Max Payne 2";
constexpr wchar_t kHostName[] = L"maxpayne2.exe";
constexpr wchar_t kTitleFamily[] = L"ITCMachine-Medium";
constexpr WORD kCoverResource = 136;
// The cover's size serves twice: as the source rectangle in bitmap pixels and, scaled by the DPI,
// as the size drawn in the window.
constexpr int kCoverWidth = 183;
constexpr int kCoverHeight = 262;
constexpr UINT_PTR kRepaintTimer = 1;
constexpr UINT kRepaintMs = 40;
constexpr uint64_t kLifetimeMs = 60000;
constexpr DWORD kEndWaitMs = 1000;

constexpr COLORREF kBackground = RGB(16, 18, 22);
constexpr COLORREF kTrack = RGB(45, 50, 57);
constexpr COLORREF kSegment = RGB(205, 56, 46);

struct SplashText {
  const wchar_t* text;
  bool title_font;
  COLORREF colour;
  Rect design;
};
constexpr SplashText kTexts[] = {
    {L"MAX PAYNE 2", true, RGB(244, 239, 222), {225, 55, 495, 99}},
    {L"Fixed by VORLA", false, RGB(142, 149, 157), {227, 112, 490, 142}},
    {L"Starting the game...", false, RGB(214, 219, 222), {227, 189, 490, 218}},
};
static_assert(std::size(kTexts) == 3);

std::atomic<uint64_t (*)()> g_clock{nullptr};

// Drives the lifetime limit and the progress bar. The ticks in the status record come from
// GetTickCount instead, so a replaced clock does not change them.
uint64_t now_ms() {
  const auto clock = g_clock.load();
  return clock ? clock() : GetTickCount64();
}

// Process-wide module state: begin and end are serialised by the lock; the
// status words are read from any thread at any time.
SRWLOCK g_lock = SRWLOCK_INIT;
// Goes from 0 to 1 once and is never reset, so a begin that failed is not tried again.
std::atomic<uint32_t> g_started{0};
HANDLE g_thread = nullptr;     // guarded by g_lock
HANDLE g_end_event = nullptr;  // guarded by g_lock
std::atomic<uint32_t> g_begin_tick{0};
std::atomic<uint32_t> g_shown_tick{0};
std::atomic<uint32_t> g_ended_tick{0};
// Holds the latest failure; a later success does not clear it.
std::atomic<uint32_t> g_error{0};
std::atomic<uint32_t> g_bitmap_loaded{0};

struct GdiObjectDeleter {
  void operator()(void* object) const { DeleteObject(static_cast<HGDIOBJ>(object)); }
};
struct MemoryFontDeleter {
  void operator()(void* font) const { RemoveFontMemResourceEx(font); }
};
// unique_ptr wants the pointee type, so the pointer is stripped from the handle type. A null
// handle never reaches the deleter, which lets a failed creation be stored as it is.
template <typename Handle, typename Deleter>
using Owned = std::unique_ptr<std::remove_pointer_t<Handle>, Deleter>;

// Allocated by begin, owned by the splash thread from then on. Its members
// release the three GDI objects and the private font when it goes.
struct SplashState {
  HMODULE cover_module = nullptr;
  HANDLE end_event = nullptr;  // the module state's event; not owned
  Owned<HBITMAP, GdiObjectDeleter> cover;
  Owned<HFONT, GdiObjectDeleter> title_font;
  Owned<HFONT, GdiObjectDeleter> text_font;
  Owned<HANDLE, MemoryFontDeleter> private_font;
  float scale = 1.0f;
  uint64_t start_tick = 0;
};

HFONT create_font(int height, const wchar_t* face) {
  LOGFONTW font{};
  // A negative height asks GDI for the character height without internal leading; a positive one
  // would mean the whole cell and give smaller letters.
  font.lfHeight = -height;
  font.lfWeight = FW_NORMAL;
  font.lfCharSet = DEFAULT_CHARSET;
  font.lfQuality = CLEARTYPE_QUALITY;
  lstrcpynW(font.lfFaceName, face, LF_FACESIZE);
  return CreateFontIndirectW(&font);
}

void fill(HDC dc, const Rect& rect, COLORREF colour) {
  const RECT r{rect.left, rect.top, rect.right, rect.bottom};
  // The stock DC brush takes its colour from the device context, so no brush has to be created or
  // deleted for each rectangle.
  SetDCBrushColor(dc, colour);
  FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

// Draws the whole frame into an off-screen bitmap and copies it to the target in one step, so the
// background never shows through between layers. When the memory context or the bitmap cannot be
// made, this frame is skipped and the next timer tick tries again.
void paint_splash(HWND window, SplashState& state, HDC target) {
  RECT client{};
  GetClientRect(window, &client);
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  if (width <= 0 || height <= 0) return;
  HDC memory = CreateCompatibleDC(target);
  if (!memory) return;
  Owned<HBITMAP, GdiObjectDeleter> canvas(CreateCompatibleBitmap(target, width, height));
  if (!canvas) {
    DeleteDC(memory);
    return;
  }
  // The old bitmap must go back in before the canvas is freed, because GDI does not delete a
  // bitmap that is still selected into a device context.
  const HGDIOBJ previous_bitmap = SelectObject(memory, canvas.get());
  const float scale = state.scale;

  fill(memory, {0, 0, width, height}, kBackground);

  if (state.cover) {
    if (HDC cover_dc = CreateCompatibleDC(memory)) {
      const HGDIOBJ previous_cover = SelectObject(cover_dc, state.cover.get());
      SetStretchBltMode(memory, HALFTONE);
      // HALFTONE stretching requires the brush origin to be set again after the mode is chosen, or
      // the brush pattern may be misaligned.
      SetBrushOrgEx(memory, 0, 0, nullptr);
      StretchBlt(memory, scaled(20, scale), scaled(20, scale), scaled(kCoverWidth, scale),
                 scaled(kCoverHeight, scale), cover_dc, 0, 0, kCoverWidth, kCoverHeight, SRCCOPY);
      SelectObject(cover_dc, previous_cover);
      DeleteDC(cover_dc);
    }
  }

  SetBkMode(memory, TRANSPARENT);
  const HGDIOBJ previous_font = GetCurrentObject(memory, OBJ_FONT);
  for (const SplashText& text : kTexts) {
    HFONT font = text.title_font ? state.title_font.get() : state.text_font.get();
    // Without a font of its own, a line is drawn with whichever font is selected at that moment.
    if (font) SelectObject(memory, font);
    SetTextColor(memory, text.colour);
    const Rect box = scaled(text.design, scale);
    RECT r{box.left, box.top, box.right, box.bottom};
    DrawTextW(memory, text.text, -1, &r, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
  }
  SelectObject(memory, previous_font);

  // The phase comes from elapsed time and not from a count of repaints, so late or merged timer
  // messages make the bar jump ahead but never slow it down. At 40 ms a repaint it moves three or
  // four steps of 12 ms.
  const ProgressSegments bar = progress_segments(progress_phase(now_ms() - state.start_tick));
  fill(memory, scaled(bar.track, scale), kTrack);
  fill(memory, scaled(bar.segment, scale), kSegment);
  if (bar.wraps) fill(memory, scaled(bar.wrapped, scale), kSegment);

  BitBlt(target, 0, 0, width, height, memory, 0, 0, SRCCOPY);
  SelectObject(memory, previous_bitmap);
  DeleteDC(memory);
}

// Finds the state through the window's user data, which WM_NCCREATE fills from the creation
// parameter. Messages that arrive before that find null there and take the default handling.
LRESULT CALLBACK splash_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* state = reinterpret_cast<SplashState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!state) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      if (HDC dc = BeginPaint(window, &paint)) {
        paint_splash(window, *state, dc);
        EndPaint(window, &paint);
      }
      return 0;
    }
    case WM_PRINTCLIENT:
      paint_splash(window, *state, reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_TIMER:
      // FALSE asks for no background erase; the next paint covers the whole client area anyway.
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_ERASEBKGND:
      // Claims the erase as done, so that the system does not fill the window before the frame is
      // copied in, which would flicker.
      return 1;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_CLOSE:
      // Closing only signals the thread's loop, which then destroys the window itself. The event
      // outlives this, as its handle is closed only after the thread has ended.
      SetEvent(state->end_event);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// Picks the title face in steps: Impact unless the embedded font loads, installs for this process
// and reports a usable name. Needs state.scale to be final, since the heights are scaled here: at
// 144 DPI, 29 becomes 44 and 17 becomes 26.
void load_fonts(SplashState& state) {
  std::wstring title_face = L"Impact";
  const artwork::EmbeddedFontBytes bytes = artwork::load_embedded_font_resource(kTitleFamily);
  if (bytes.data && bytes.size) {
    DWORD installed = 0;
    state.private_font.reset(
        AddFontMemResourceEx(const_cast<void*>(bytes.data), bytes.size, nullptr, &installed));
    if (state.private_font) {
      // The substitute draws under the name its own file carries.
      std::wstring face = artwork::embedded_font_face_name(bytes.data, bytes.size);
      // The name must fit LOGFONTW's 32 characters with its terminator; a longer one would be cut
      // and match no installed face.
      if (!face.empty() && face.size() < LF_FACESIZE) title_face = face;
    }
  }
  state.title_font.reset(create_font(scaled(29, state.scale), title_face.c_str()));
  state.text_font.reset(create_font(scaled(17, state.scale), L"Segoe UI"));
}

void place_window(HWND window, float scale) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  // The point 0,0 lies on the primary monitor, whose work area leaves out the taskbar.
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& work = monitor.rcWork;
  const Rect placed = centred_window({work.left, work.top, work.right, work.bottom}, scale);
  SetWindowPos(window, HWND_TOP, placed.left, placed.top, placed.right - placed.left,
               placed.bottom - placed.top, SWP_SHOWWINDOW | SWP_NOACTIVATE);
}

// Takes ownership of the state at once, so each way out frees it. On the normal way out the window
// is destroyed first, and its procedure never sees a freed state.
unsigned __stdcall splash_thread(void* argument) {
  std::unique_ptr<SplashState> state(static_cast<SplashState*>(argument));
  // Must come before the window is created, because a window takes its DPI awareness from the
  // creating thread at that moment. Without it the DPI read below could be a virtualised 96.
  SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  const HINSTANCE executable = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = splash_window_procedure;
  window_class.hInstance = executable;
  window_class.lpszClassName = kClassName;
  RegisterClassExW(&window_class);  // already registered is fine: the class is never removed

  // Created hidden and at its unscaled size; place_window sets the real size and shows it once the
  // DPI, cover and fonts are known.
  HWND window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, kClassName, kTitle, WS_POPUP,
                                0, 0, kDesignWidth, kDesignHeight, nullptr, nullptr, executable,
                                state.get());
  if (!window) {
    g_error.store(GetLastError());
    return 1;
  }

  // 96 DPI is a scale of 1, so 144 DPI gives 1.5.
  state->scale = static_cast<float>(GetDpiForWindow(window)) / 96.0f;
  if (state->scale <= 0.0f) state->scale = 1.0f;
  state->start_tick = now_ms();
  state->cover.reset(static_cast<HBITMAP>(LoadImageW(state->cover_module,
                                                     MAKEINTRESOURCEW(kCoverResource),
                                                     IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION)));
  load_fonts(*state);
  place_window(window, state->scale);

  SetTimer(window, kRepaintTimer, kRepaintMs, nullptr);
  // Forces the first paint now, so the shown tick is taken after the splash has been drawn and not
  // merely queued.
  UpdateWindow(window);
  g_bitmap_loaded.store(state->cover ? 1 : 0);
  g_shown_tick.store(GetTickCount());

  // The limit takes the splash down after a minute even if nobody calls the end function.
  while (now_ms() - state->start_tick < kLifetimeMs) {
    // Wakes for the end event, for new messages or after 100 ms, so the time limit is tested even
    // when nothing arrives.
    const DWORD woke = MsgWaitForMultipleObjects(1, &state->end_event, FALSE, 100, QS_ALLINPUT);
    // A failed wait would otherwise spin here for the rest of the minute.
    if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
    MSG message;
    // Empties the queue before waiting again: the wait wakes for newly arrived input, not for
    // messages already seen and left behind.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  KillTimer(window, kRepaintTimer);
  DestroyWindow(window);
  g_ended_tick.store(GetTickCount());
  return 0;
}

bool host_is_game() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A length of MAX_PATH means the path was cut, so its file name cannot be relied on and the host
  // counts as not the game.
  if (length == 0 || length >= MAX_PATH) return false;
  const wchar_t* name = path;
  for (const wchar_t* c = path; *c; ++c)
    if (*c == L'\\') name = c + 1;
  return lstrcmpiW(name, kHostName) == 0;
}

}  // namespace

#if defined(VORLA_TEST_SEAMS)
void set_splash_clock_for_testing(uint64_t (*clock)()) { g_clock.store(clock); }
#endif

void begin_loading(void* cover_module) {
  ExclusiveLock hold(g_lock);
  uint32_t expected = 0;
  // Claimed before any check, so the begin tick is set even when no splash follows, for instance
  // in a host with another name, which is not recorded as an error.
  if (!g_started.compare_exchange_strong(expected, 1)) return;
  g_begin_tick.store(GetTickCount());

  HMODULE module = static_cast<HMODULE>(cover_module);
  if (!module) {
    if (!host_is_game()) return;
    module = GetModuleHandleW(nullptr);
  }
  if (!FindResourceW(module, MAKEINTRESOURCEW(kCoverResource), MAKEINTRESOURCEW(2) /* RT_BITMAP */)) {
    g_error.store(ERROR_RESOURCE_NAME_NOT_FOUND);
    return;
  }
  // A manual-reset event stays set once signalled, so a signal sent before the thread starts
  // waiting is not lost, and signalling again does no harm.
  g_end_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!g_end_event) {
    g_error.store(GetLastError());
    return;
  }
  std::unique_ptr<SplashState> state(new (std::nothrow) SplashState);
  uintptr_t thread = 0;
  if (state) {
    state->cover_module = module;
    state->end_event = g_end_event;
    // _beginthreadex answers 0 on failure and leaves its handle for the caller to close, which
    // end_loading_splash does.
    thread = _beginthreadex(nullptr, 0, splash_thread, state.get(), 0, nullptr);
  }
  if (!thread) {
    CloseHandle(g_end_event);
    g_end_event = nullptr;
    g_error.store(ERROR_NOT_ENOUGH_MEMORY);
    return;  // the state, if any, goes with `state`
  }
  // The thread may already have finished and freed the state; release only forgets the pointer and
  // never touches the object.
  state.release();  // the thread owns it now
  g_thread = reinterpret_cast<HANDLE>(thread);
}

void begin_loading_splash() { begin_loading(nullptr); }

void end_loading_splash() {
  ExclusiveLock hold(g_lock);
  if (!g_thread) return;
  SetEvent(g_end_event);
  // After a timeout both handles stay open, since the thread still waits on the event and a later
  // call needs them. A concurrent begin blocks on the lock during this wait.
  if (WaitForSingleObject(g_thread, kEndWaitMs) != WAIT_OBJECT_0) return;
  CloseHandle(g_thread);
  CloseHandle(g_end_event);
  g_thread = nullptr;
  g_end_event = nullptr;
}

bool loading_splash_status(LoadingStatus* status) {
  if (!status || status->size != kLoadingStatusSize) return false;
  status->size = kLoadingStatusSize;
  status->version = kLoadingStatusVersion;
  status->begin_tick = g_begin_tick.load();
  status->shown_tick = g_shown_tick.load();
  status->ended_tick = g_ended_tick.load();
  status->error = g_error.load();
  status->bitmap_loaded = g_bitmap_loaded.load();
  return true;
}

}  // namespace vorla::splash
