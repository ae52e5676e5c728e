#include "tests/support/desktop.h"

#include <algorithm>
#include <bitset>

namespace vorla::testing {
namespace {

// Keys the test sent down and not yet up, on any thread.
std::bitset<256> g_keys_down;

void deliver_key(WORD virtual_key, bool down) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = virtual_key;
  input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC));
  input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  SendInput(1, &input, sizeof input);
  pump_messages();
}

// A window that takes the focus makes Wine read the key state from the
// display, where keys sent by the test are never down. The focus change
// reaches this thread as display events shortly after the window is in
// front; once they are handled, the keys the test holds are sent down again,
// as a keyboard repeats a key held through the switch.
void settle_focus_change() {
  const DWORD until = GetTickCount() + 100;
  while (static_cast<LONG>(until - GetTickCount()) > 0) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    pump_messages();
  }
  for (size_t key = 0; key < g_keys_down.size(); ++key) {
    if (g_keys_down.test(key)) deliver_key(static_cast<WORD>(key), true);
  }
}

}  // namespace

void pump_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

bool bring_to_front(HWND window) {
  ShowWindow(window, SW_SHOW);
  for (int attempt = 0; attempt < 50; ++attempt) {
    SetForegroundWindow(window);
    pump_messages();
    if (GetForegroundWindow() == window) {
      settle_focus_change();
      return true;
    }
    Sleep(10);
  }
  return false;
}

void send_key(WORD virtual_key, bool down) {
  g_keys_down.set(virtual_key & 0xFF, down);
  deliver_key(virtual_key, down);
}

HeldKeys::~HeldKeys() { release_all(); }

void HeldKeys::press(WORD virtual_key) {
  send_key(virtual_key, true);
  if (std::find(held_.begin(), held_.end(), virtual_key) == held_.end())
    held_.push_back(virtual_key);
}

void HeldKeys::release(WORD virtual_key) {
  send_key(virtual_key, false);
  held_.erase(std::remove(held_.begin(), held_.end(), virtual_key), held_.end());
}

void HeldKeys::release_all() {
  for (WORD key : held_) send_key(key, false);
  held_.clear();
}

}  // namespace vorla::testing
