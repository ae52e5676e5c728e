#pragma once
// The desktop as test programs drive it: the calling thread's messages, the
// foreground window and keys delivered through the input queue.

#include <windows.h>

#include <vector>

namespace vorla::testing {

// Dispatches what is queued for the calling thread.
void pump_messages();

// Shows the window and asks for it in front. The desktop may still be
// settling the activation of a window just destroyed; it follows within a
// few attempts. False when it did not.
bool bring_to_front(HWND window);

// One key, down or up, as the desktop delivers it (GetAsyncKeyState sees it).
void send_key(WORD virtual_key, bool down);

// Releases every key sent while alive, so a failing test leaves none held.
class HeldKeys {
 public:
  HeldKeys() = default;
  ~HeldKeys();
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;

  void press(WORD virtual_key);
  void release(WORD virtual_key);
  void release_all();

 private:
  std::vector<WORD> held_;
};

}  // namespace vorla::testing
