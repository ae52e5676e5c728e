#pragma once
// The launcher's settings window drawn with GDI on a thread of its own, so
// that the game's startup thread (which owns the settings) never waits for
// the user interface and the window stays responsive while the owner is
// busy. The owner talks to it only through the bridge (snapshots in,
// actions out), posted texts, and the status record.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/launcher/startup/host_configuration.h"
#include "runtime/launcher/startup/settings_bridge.h"

namespace vorla::launcher::startup::host {

// Owns a copy of an icon; the copy is destroyed with it.
class Icon {
 public:
  explicit Icon(HICON handle) : handle_(handle) {}
  ~Icon();
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;
  HICON get() const { return handle_; }

 private:
  HICON handle_;
};

// A copy of `icon`; empty for no icon or a failed copy.
std::shared_ptr<Icon> make_host_icon(HICON icon);

// What the owner reads of the host; read field by field, so not one
// consistent snapshot. All zeros without a host.
struct HostStatus {
  uint32_t thread_state = 0;  // 0 starting, 1 running, 2 stopped, 3 failed
  uint32_t failure_stage = 0;
  uint32_t failure_code = 0;
  uint32_t thread_id = 0;
  uint8_t close_requested = 0;
  uint32_t page = 0;
  uint32_t dpi = 0;
  uint64_t ticks = 0;
  uint64_t messages = 0;
  uint64_t paints = 0;
  uint64_t actions_accepted = 0;
  uint64_t feedback = 0;
};

// The owner's handle on a running host. Destroying it asks the window to
// close; the thread keeps the shared state alive until it has ended.
class Window {
 public:
  struct State;

  Window() = default;
  explicit Window(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Window();
  Window(Window&&) = default;
  // Asks the host this handle held to close, as destroying it would.
  Window& operator=(Window&& other) noexcept;

  HostStatus status() const;
  // The window closes on the host's next tick.
  void request_close();
  // Posts new texts; false without a host, once it is closing, for texts
  // that fail validate_presentation, or while the host holds the mailbox
  // (the owner retries later).
  bool update_presentation(std::shared_ptr<const Presentation> presentation);

#if defined(VORLA_TEST_SEAMS)
  // Holds the presentation mailbox as the host thread would.
  std::unique_lock<std::mutex> hold_presentation_lock_for_testing();
  // Another reference to the shared state, to read its status after this
  // handle is gone.
  std::shared_ptr<State> share_state_for_testing() const { return state_; }
#endif

 private:
  std::shared_ptr<State> state_;
};

struct StartedHost {
  Window window;
  HostStatus status;
};

// Starts the host thread; returns at once. A missing bridge or an invalid
// configuration gives stage 1 (code 87) and no thread.
StartedHost start_cpu_host_thread(HostConfiguration configuration, std::shared_ptr<Bridge> bridge);

}  // namespace vorla::launcher::startup::host
