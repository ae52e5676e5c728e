#include "tests/support/desktop.h"

#include <algorithm>

namespace vorla::testing {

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
    if (GetForegroundWindow() == window) return true;
    Sleep(10);
  }
  return false;
}

void send_key(WORD virtual_key, bool down) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = virtual_key;
  input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC));
  input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  SendInput(1, &input, sizeof input);
  pump_messages();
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
