#pragma once
// The window hooks' process-wide state. Every word is read and written
// atomically on its own, so the status may be read from any thread while the
// game thread registers its class and creates its window.

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace vorla::bootstrap {

using RegisterClassAFunction = ATOM(WINAPI*)(const WNDCLASSA*);
using CreateWindowExAFunction = HWND(WINAPI*)(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int,
                                              HWND, HMENU, HINSTANCE, LPVOID);

struct HookState {
  std::atomic<bool> hooks_installed{false};
  std::atomic<uint32_t> hook_error{0};
  std::atomic<RegisterClassAFunction> saved_register_class{nullptr};
  std::atomic<CreateWindowExAFunction> saved_create_window{nullptr};
  std::atomic<uint16_t> class_atom{0};
  std::atomic<HINSTANCE> class_instance{nullptr};
  // The game window record: the outcome of the game window's creation.
  std::atomic<HWND> window{nullptr};
  std::atomic<int32_t> awareness{-1};
  std::atomic<uint32_t> dpi{0};
  std::atomic<bool> context_applied{false};
  std::atomic<uint32_t> window_error{0};
};

HookState& hook_state();

}  // namespace vorla::bootstrap
