/*
 * Redirects two user32 imports of mfc71.dll, RegisterClassA and CreateWindowExA, to hooks in this
 * process. install_game_window_hooks saves the original addresses in the shared HookState and
 * swaps the slots. The registration hook first runs the startup callback for the game's class and
 * records the resulting atom; the creation hook uses the name or that atom to recognise the game
 * window and creates it per-monitor DPI aware. Both hooks pass other calls on and keep the
 * thread's last error as the caller expects it. What they observe goes into HookState for the
 * status record.
 */
#include "bootstrap/window_hooks/game_window_hooks.h"

#include <windows.h>

#include <atomic>
#include <vector>

#include "bootstrap/bootstrap_module.h"
#include "bootstrap/window_hooks/hook_state.h"
#include "bootstrap/window_hooks/import_slot.h"
#include "runtime/core/log.h"
#include "runtime/core/host_icon.h"

namespace vorla::bootstrap {
namespace {

constexpr DWORD kErrorProcNotFound = 127;
constexpr DWORD kErrorInvalidState = 5023;
constexpr DWORD kErrorInvalidWindowHandle = 1400;
constexpr int32_t kPerMonitorAware = 2;  // DPI_AWARENESS_PER_MONITOR_AWARE

// May be null, in which case the class is registered with no startup step. The entry point sets it
// before installing the hooks, so the first registration already finds it.
std::atomic<StartupCallback> g_startup_callback{nullptr};

// Class names may be atoms (values up to 0xFFFF) instead of string pointers.
bool is_string_pointer(LPCSTR name) { return reinterpret_cast<uintptr_t>(name) > 0xFFFF; }

// ASCII case folding only: the class name is plain ASCII, and a locale-aware
// comparison could call into code that is not safe at this point.
bool equals_ignoring_case(const char* text, const char* expected) {
  for (;; ++text, ++expected) {
    char a = *text;
    char b = *expected;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
    if (a == '\0') return true;
  }
}

bool is_game_class_name(LPCSTR name) {
  return is_string_pointer(name) && equals_ignoring_case(name, "MaxPayne2");
}

bool host_is_game() {
  // The buffer takes 64 KB and so lives on the heap; running out of memory throws, which the
  // installer catches.
  std::vector<wchar_t> path(kLongPath);
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), kLongPath);
  if (length == 0 || length >= kLongPath) return false;
  const wchar_t* name = path.data();
  for (DWORD i = 0; i < length; ++i) {
    if (path[i] == L'\\') name = path.data() + i + 1;
  }
  return CompareStringOrdinal(name, -1, L"maxpayne2.exe", -1, TRUE) == CSTR_EQUAL;
}

// The DPI functions come from user32 at run time, so that the bootstrap
// still loads (and forwards the game's multimedia calls) on a system that
// lacks them; there the game window is simply created as before.
struct DpiFunctions {
  decltype(&SetThreadDpiAwarenessContext) set_thread_context = nullptr;
  decltype(&GetWindowDpiAwarenessContext) window_context = nullptr;
  decltype(&GetAwarenessFromDpiAwarenessContext) awareness_of = nullptr;
  decltype(&GetDpiForWindow) dpi_for_window = nullptr;
};

template <typename Function>
void bind(HMODULE module, const char* name, Function& function) {
  // A missing export leaves the pointer null, and the creation hook tests each pointer before
  // calling it.
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

DpiFunctions dpi_functions() {
  DpiFunctions functions;
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return functions;
  bind(user32, "SetThreadDpiAwarenessContext", functions.set_thread_context);
  bind(user32, "GetWindowDpiAwarenessContext", functions.window_context);
  bind(user32, "GetAwarenessFromDpiAwarenessContext", functions.awareness_of);
  bind(user32, "GetDpiForWindow", functions.dpi_for_window);
  return functions;
}

ATOM WINAPI hooked_register_class(const WNDCLASSA* wc) {
  // The callback and the icon loading can change the last error, so it is put back before the real
  // call, and the real call's own result is put back before returning.
  const DWORD saved_error = GetLastError();
  const bool game_class = wc != nullptr && is_game_class_name(wc->lpszClassName);
  if (game_class) {
    // Blocks for the whole startup session, and does not return when the
    // user quits from the launcher. The runtime acts on its first call only.
    if (StartupCallback callback = g_startup_callback.load()) callback();
  }
  const WNDCLASSA* registered = wc;
  // Must outlive the call below, because `registered` may point to it. The caller's structure is
  // const and stays unchanged.
  WNDCLASSA with_icon;
  // The icon is replaced only for a class that belongs to the executable itself.
  if (game_class && wc->hInstance == GetModuleHandleW(nullptr)) {
    if (HICON icon = load_host_icon()) {
      with_icon = *wc;
      with_icon.hIcon = icon;
      registered = &with_icon;
    }
  }
  HookState& state = hook_state();
  SetLastError(saved_error);
  const ATOM atom = state.saved_register_class.load()(registered);
  const DWORD noted_error = GetLastError();
  // Kept for callers that later create the window by atom instead of by name. A failed
  // registration leaves the earlier values alone.
  if (game_class && atom != 0) {
    state.class_atom.store(atom);
    state.class_instance.store(wc->hInstance);
  }
  SetLastError(noted_error);
  return atom;
}

// Accepts a top-level window of the executable whose class is the game's, given either as a string
// or as the atom recorded at registration. Before that registration the stored atom is 0 and no
// atom can match.
bool is_game_window(LPCSTR class_name, DWORD style, HINSTANCE instance) {
  if ((style & WS_CHILD) != 0) return false;
  if (instance != GetModuleHandleW(nullptr) || class_name == nullptr) return false;
  if (is_string_pointer(class_name)) return equals_ignoring_case(class_name, "MaxPayne2");
  const HookState& state = hook_state();
  const ATOM atom = state.class_atom.load();
  return atom != 0 && reinterpret_cast<uintptr_t>(class_name) == atom &&
         instance == state.class_instance.load();
}

HWND WINAPI hooked_create_window_ex(DWORD ex_style, LPCSTR class_name, LPCSTR window_name,
                                    DWORD style, int x, int y, int width, int height,
                                    HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  const DWORD saved_error = GetLastError();
  HookState& state = hook_state();
  CreateWindowExAFunction create = state.saved_create_window.load();
  // Other windows go through with their arguments and last error untouched.
  if (!is_game_window(class_name, style, instance)) {
    SetLastError(saved_error);
    return create(ex_style, class_name, window_name, style, x, y, width, height, parent, menu,
                  instance, param);
  }

  const DpiFunctions dpi = dpi_functions();
  DWORD error = 0;
  DPI_AWARENESS_CONTEXT previous = nullptr;
  if (dpi.set_thread_context != nullptr) {
    // Answers the thread's earlier context, or null when the system refuses this one; that null is
    // what marks the context as not applied.
    previous = dpi.set_thread_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
  const bool context_applied = previous != nullptr;
  if (!context_applied) error = kErrorInvalidState;

  // Adds the system menu style to whatever the game asked for; the log shows both styles.
  const DWORD creation_style = style | WS_SYSMENU;
  SetLastError(saved_error);
  HWND window = create(ex_style, class_name, window_name, creation_style, x, y, width, height,
                       parent, menu, instance, param);
  const DWORD noted_error = GetLastError();

  // The thread gets its earlier context back even when creation failed, or windows it creates
  // later would inherit the per-monitor one.
  if (context_applied && dpi.set_thread_context(previous) == nullptr) error = kErrorInvalidState;

  int32_t awareness = -1;
  uint32_t window_dpi = 0;
  if (window != nullptr) {
    if (dpi.window_context != nullptr && dpi.awareness_of != nullptr) {
      awareness = static_cast<int32_t>(dpi.awareness_of(dpi.window_context(window)));
    }
    if (dpi.dpi_for_window != nullptr) window_dpi = dpi.dpi_for_window(window);
  } else {
    // A failed creation replaces any DPI error noted before it. If the system left no code, a
    // fixed one stands in, so a missing window never reports success.
    error = noted_error != 0 ? noted_error : kErrorInvalidWindowHandle;
  }
  // Success needs each part: a window, the context applied and restored, awareness 2 and a known
  // DPI. If the DPI query alone fails, error is still 0 here and becomes the invalid-state code
  // below.
  const bool good = window != nullptr && context_applied && error == 0 &&
                    awareness == kPerMonitorAware && window_dpi != 0;
  if (!good && error == 0) error = kErrorInvalidState;

  // Written on failure too, so the report describes the latest attempt: a failed one leaves a null
  // window, awareness -1 and DPI 0.
  state.window.store(window);
  state.awareness.store(awareness);
  state.dpi.store(window_dpi);
  state.context_applied.store(context_applied);
  state.window_error.store(error);

  log_message(good ? LogLevel::Info : LogLevel::Error,
              "MP2 game window creation: window=%p requested_style=%08lx creation_style=%08lx "
              "awareness=%d dpi=%u context_applied=%lu error=%lu",
              static_cast<void*>(window), static_cast<unsigned long>(style),
              static_cast<unsigned long>(creation_style), static_cast<int>(awareness),
              static_cast<unsigned>(window_dpi), context_applied ? 1ul : 0ul,
              static_cast<unsigned long>(error));
  if (window != nullptr) assign_window_icons(window);
  // Logging and setting icons may have changed the last error; the game sees the value the
  // creation call left.
  SetLastError(noted_error);
  return window;
}

// Points `slot` at `hook` after saving what it held in `saved`. The saved
// value is published before the slot changes, so a thread that enters the
// hook at once finds the original; the compare-exchange retries if another
// writer changed the slot in between.
template <typename Function>
void redirect_slot(void* slot, Function hook, std::atomic<Function>& saved) {
  auto* target = static_cast<void* volatile*>(slot);
  void* current = *target;
  for (;;) {
    saved.store(reinterpret_cast<Function>(current));
    void* seen = InterlockedCompareExchangePointer(target, reinterpret_cast<void*>(hook), current);
    // Equality means the exchange took place. Otherwise the slot held a newer address, which
    // becomes the next value to save and compare.
    if (seen == current) return;
    current = seen;
  }
}

}  // namespace

void set_startup_callback(StartupCallback callback) { g_startup_callback.store(callback); }

// Changes nothing unless the host is the game, mfc71.dll is already loaded and both slots are
// found and writable, so one hook is never installed without the other.
void install_game_window_hooks() {
  HookState& state = hook_state();
  // A second pass would save the hook's own address as the original, and the hook would then call
  // itself without end.
  if (state.hooks_installed.load()) return;
  try {
    if (!host_is_game()) return;
  } catch (...) {
    return;  // no memory for the path: leave the game as it is
  }
  HMODULE mfc = GetModuleHandleW(L"mfc71.dll");
  if (mfc == nullptr) return;
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  const auto create_window =
      reinterpret_cast<uintptr_t>(user32 ? GetProcAddress(user32, "CreateWindowExA") : nullptr);
  const auto register_class =
      reinterpret_cast<uintptr_t>(user32 ? GetProcAddress(user32, "RegisterClassA") : nullptr);
  void* create_slot = find_import_slot(mfc, create_window);
  void* register_slot = find_import_slot(mfc, register_class);
  if (create_slot == nullptr || register_slot == nullptr) {
    state.hook_error.store(kErrorProcNotFound);
    return;
  }

  DWORD create_protection = 0;
  // Both slots are made writable before either is changed, so a failure here or at the second one
  // can still back out.
  if (!VirtualProtect(create_slot, sizeof(void*), PAGE_READWRITE, &create_protection)) {
    state.hook_error.store(GetLastError());
    return;
  }
  // If both slots share a page, this records the read-write protection set just above, not the
  // page's original one.
  DWORD register_protection = 0;
  if (!VirtualProtect(register_slot, sizeof(void*), PAGE_READWRITE, &register_protection)) {
    state.hook_error.store(GetLastError());
    DWORD ignored = 0;
    VirtualProtect(create_slot, sizeof(void*), create_protection, &ignored);
    return;
  }

  redirect_slot(register_slot, &hooked_register_class, state.saved_register_class);
  redirect_slot(create_slot, &hooked_create_window_ex, state.saved_create_window);

  DWORD ignored = 0;
  // Restored in the reverse order of unlocking: on a shared page the create slot's saved
  // protection is the original one, so it has to be applied last.
  if (!VirtualProtect(register_slot, sizeof(void*), register_protection, &ignored)) {
    state.hook_error.store(GetLastError());
  }
  if (!VirtualProtect(create_slot, sizeof(void*), create_protection, &ignored)) {
    state.hook_error.store(GetLastError());
  }
  // Set even if restoring the protection failed, because the slots are already redirected; the
  // status can then show installed hooks together with an error.
  state.hooks_installed.store(true);
}

}  // namespace vorla::bootstrap
