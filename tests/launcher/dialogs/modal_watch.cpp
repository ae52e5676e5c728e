/*
 * Answers dialogs from a thread timer: the constructor records the dialogs already visible, each
 * tick compares the present ones with that list and handles at most one newcomer, and the
 * destructor stops the timer. A timer callback carries no user pointer, so the tick reaches its
 * watch through a static member, which allows one live watch at a time.
 */
#include "tests/launcher/dialogs/modal_watch.h"

#include <algorithm>

namespace vorla::testing {
namespace {

std::vector<HWND> thread_dialogs() {
  std::vector<HWND> found;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM out) -> BOOL {
        wchar_t name[16];
        if (GetClassNameW(window, name, 16) && lstrcmpW(name, L"#32770") == 0 && IsWindowVisible(window))
          reinterpret_cast<std::vector<HWND>*>(out)->push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

}  // namespace

ModalWatch* ModalWatch::current_ = nullptr;

ModalWatch::ModalWatch(std::function<void(HWND)> look, int command)
    : look_(std::move(look)), command_(command), before_(thread_dialogs()) {
  current_ = this;
  timer_ = SetTimer(nullptr, 0, 20, &ModalWatch::tick);
}

ModalWatch::~ModalWatch() {
  if (timer_) KillTimer(nullptr, timer_);
  current_ = nullptr;
}

void CALLBACK ModalWatch::tick(HWND, UINT, UINT_PTR, DWORD) {
  ModalWatch* watch = current_;
  if (!watch) return;
  for (HWND window : thread_dialogs()) {
    if (std::find(watch->before_.begin(), watch->before_.end(), window) != watch->before_.end()) continue;
    // Recorded before the look runs, because the look may pump messages and re-enter this tick,
    // which would otherwise handle the same window twice.
    watch->before_.push_back(window);
    ++watch->seen_;
    if (watch->look_) watch->look_(window);
    // Posted instead of sent, so the tick returns to the modal loop before the command can end the
    // dialog.
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(watch->command_, BN_CLICKED), 0);
    return;
  }
}

std::wstring window_text(HWND window) {
  wchar_t text[512] = L"";
  GetWindowTextW(window, text, 512);
  return text;
}

std::wstring static_texts(HWND window) {
  std::wstring all;
  EnumChildWindows(
      window,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t name[16];
        if (GetClassNameW(child, name, 16) && lstrcmpiW(name, L"Static") == 0) {
          auto& text = *reinterpret_cast<std::wstring*>(out);
          const std::wstring line = window_text(child);
          if (!line.empty()) text += line + L"\n";
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

}  // namespace vorla::testing
