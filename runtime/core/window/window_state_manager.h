#pragma once
// Turning the game window into a borderless popup over one monitor and back,
// with every step rolled back when one fails; the per-window record the
// manager shares with its subclass (minimise on deactivation, restorations
// that must wait until the window leaves the minimised or maximised state);
// and two window services the Vulkan path shares.

#include <windows.h>

#include <cstdint>

namespace vorla {

inline constexpr uint32_t kWindowStyleMask = 0x80CF0000;    // WS_POPUP | WS_OVERLAPPEDWINDOW
inline constexpr uint32_t kWindowExStyleMask = 0x00020301;  // the edge and frame styles
inline constexpr uint32_t kBorderlessStyle = 0x80080000;    // WS_POPUP | WS_SYSMENU
inline constexpr uint32_t kMinimiseOnDeactivation = 1;

struct WindowStateSnapshot {
  uint32_t style = 0;
  uint32_t exstyle = 0;
  RECT window_rect{};
  RECT normal_rect{};
  uint8_t borderless_active = 0;
  uint8_t captured = 0;
  uint32_t deactivation_mode = 0;
};

struct WindowRecord;

// Switches the calling thread to per-monitor (v2, else v1 where v2 is not
// known) DPI awareness for the scope's life and puts the previous context
// back at its end.
class PerMonitorDpiScope {
 public:
  PerMonitorDpiScope();
  ~PerMonitorDpiScope();
  PerMonitorDpiScope(const PerMonitorDpiScope&) = delete;
  PerMonitorDpiScope& operator=(const PerMonitorDpiScope&) = delete;
  bool entered() const { return entered_; }
  // Puts the previous context back now; the scope's end then does nothing.
  void restore();

 private:
  DPI_AWARENESS_CONTEXT previous_ = nullptr;
  bool entered_ = false;
};

PerMonitorDpiScope enter_per_monitor_dpi_scope();

struct RefreshRate {
  uint32_t numerator = 0;
  uint32_t denominator = 0;
};

// The monitor's current refresh rate; both 0 when unknown.
RefreshRate query_monitor_refresh_rate(HMONITOR monitor);

// A usable rate: a non-zero denominator, at least 1 Hz and at most 1000 Hz.
bool refresh_rate_valid(RefreshRate rate);
// The lower of two valid rates, compared exactly (a candidate that is not valid loses).
RefreshRate lower_refresh_rate(RefreshRate current, RefreshRate candidate);

// A maximised window cannot become a borderless popup over its monitor; a
// window of the calling thread is shown at its normal placement first,
// without activation. True when the window is not maximised afterwards.
bool leave_maximised(HWND window);

class WindowStateManager {
 public:
  WindowStateManager() = default;
  ~WindowStateManager() { detach(); }
  WindowStateManager(const WindowStateManager&) = delete;
  WindowStateManager& operator=(const WindowStateManager&) = delete;

  // Opens a transition before a device is created or reset.
  bool attach(HWND window, HMONITOR monitor, bool borderless, bool windowed,
              uint32_t deactivation_mode);
  // With borderless false, leaves borderless instead (keeping the record).
  bool enter_borderless_fullscreen(HWND window, HMONITOR monitor, bool borderless,
                                   uint32_t deactivation_mode);
  // Ends a successful transition.
  void reset();
  // Rolls an open transition back.
  bool restore_normal_window();
  // Restores the window and lets the record go; the manager's end.
  void detach();
  bool leave_borderless(bool destroy_record);

  bool capture_window_state(WindowStateSnapshot& out);
  bool apply_window_state(const WindowStateSnapshot& snapshot, bool allow_move);
  static bool set_window_long_masked(HWND window, int index, uint32_t mask, uint32_t value,
                                     bool& changed);
  bool ensure_window_record(HWND window);
  void destroy_window_record();

  bool borderless_active() const { return borderless_active_; }
  bool transition_open() const { return prepared_; }

 private:
  bool record_usable() const;
  bool ensure_window_record(HWND window, bool& created);

  WindowRecord* record_ = nullptr;  // one counted reference
  WindowRecord* guard_ = nullptr;   // one counted reference
  RECT borderless_window_rect_{};
  RECT borderless_normal_rect_{};
  bool borderless_active_ = false;
  bool busy_ = false;
  WindowStateSnapshot pre_transition_{};
  bool prepared_ = false;
  uint32_t pending_mode_ = 0;
};

}  // namespace vorla
