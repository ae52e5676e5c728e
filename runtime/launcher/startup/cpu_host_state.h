#pragma once
// The settings window's shared state and the host thread's own operations on
// it (thread, tick, painting, input). The owner's thread touches only the
// atomics, the close flag and the presentation mailbox; everything else is
// the host thread's.

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/launcher/canvas/fitted_fonts.h"
#include "runtime/launcher/canvas/launcher_canvas.h"
#include "runtime/launcher/startup/cpu_host.h"
#include "runtime/launcher/startup/host_animation.h"
#include "runtime/launcher/startup/host_layout.h"
#include "runtime/launcher/startup/host_texts.h"

namespace vorla::launcher::startup::host {

inline constexpr size_t kHostFonts = 5;
inline constexpr size_t kControlWeights = 19;
inline constexpr UINT_PTR kTickTimer = 1;
inline constexpr UINT_PTR kAnimationTimer = 2;
inline constexpr UINT kTickMilliseconds = 33;
inline constexpr UINT kAnimationMilliseconds = 16;

// Control weight indices.
inline constexpr int32_t kExitControl = 6;
inline constexpr int32_t kPlayControl = 7;
inline constexpr int32_t kMinimiseControl = 8;
inline constexpr int32_t kCloseControl = 9;
inline constexpr int32_t kFirstDropdownControl = 10;
inline constexpr int32_t kCreditControl = 18;

// Fixed design rectangles the painting and the hit tests share.
inline constexpr Rect kExitRect{565, 632, 740, 674};
inline constexpr Rect kPlayRect{758, 632, 946, 674};
inline constexpr Rect kMinimiseRect{905, 12, 941, 48};
inline constexpr Rect kCloseRect{947, 12, 987, 48};
inline constexpr Rect kCreditRect{28, 614, 192, 642};

struct RowKey {
  uint8_t group = 0;
  uint32_t id = 0;
};

struct Window::State {
  State(HostConfiguration configuration, std::shared_ptr<Bridge> bridge)
      : configuration_(std::move(configuration)), bridge_(std::move(bridge)) {}

  HostConfiguration configuration_;
  std::mutex presentation_mutex_;
  std::shared_ptr<const Presentation> pending_presentation_;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<const Snapshot> snapshot_;

  std::atomic<uint32_t> thread_state_{0};
  std::atomic<uint32_t> failure_stage_{0};
  std::atomic<uint32_t> failure_code_{0};
  std::atomic<uint32_t> thread_id_{0};
  std::atomic<uint8_t> close_requested_{0};
  std::atomic<uint32_t> page_{0};
  std::atomic<uint32_t> published_dpi_{0};
  std::atomic<uint64_t> ticks_{0};
  std::atomic<uint64_t> messages_{0};
  std::atomic<uint64_t> paints_{0};
  std::atomic<uint64_t> actions_accepted_{0};
  std::atomic<uint64_t> feedback_{0};

  HMODULE module_ = nullptr;
  HWND window_ = nullptr;
  ATOM class_atom_ = 0;
  std::wstring class_name_;

  std::array<HFONT, kHostFonts> fonts_{};
  std::array<bool, kHostFonts> font_created_{};
  FittedFonts fitted_fonts_;  // smaller sizes of `fonts_` for lines that do not fit
  bool fonts_made_ = false;
  bool font_failure_logged_ = false;
  std::vector<HANDLE> private_fonts_;
  bool private_font_failure_logged_ = false;

  CanvasAllocators gdi_ = system_canvas_allocators();
  uint32_t dpi_ = 96;
  float scale_ = 1.0f;

  uint64_t next_serial_ = 1;
  uint64_t pending_serial_ = 0;

  int32_t scroll_ = 0;
  int32_t hovered_row_ = -1;
  int32_t hovered_control_ = -1;
  int32_t open_dropdown_ = -1;
  size_t dropdown_first_ = 0;
  bool editing_ = false;
  RowKey edited_;
  bool focused_ = false;
  RowKey focus_;
  std::wstring edit_text_;
  std::wstring info_text_;
  std::wstring status_text_;
  HoverWeights weights_{{}, std::vector<float>(kControlWeights, 0.0f), 0.0f};
  uint64_t last_animation_tick_ = 0;
  bool animation_failure_logged_ = false;
  bool gdi_batch_failure_logged_ = false;
  Rect pressed_rect_;
  bool play_requested_ = false;
};

using State = Window::State;

// Thread and tick.
void fail_host(State& state, uint32_t stage, uint32_t code);
void host_tick(State& state);
uint8_t submit_host_action(State& state, uint8_t kind, const SnapshotRow* row, uint8_t value_kind, int64_t value,
                           uint64_t choice_key);
// The host's own texts in the interface language of the moment.
const wchar_t* host_text(HostText text);
// The status line for a bridge code; empty for 0.
const wchar_t* host_result_text(uint8_t code);
void create_host_fonts(State& state);
void delete_host_fonts(State& state);
// Logs a failed GDI batch once per host, naming where it happened.
void flush_gdi(State& state, const char* boundary);
void update_scale(State& state);
void place_on_work_area(State& state, const RECT& work_area, int32_t x, int32_t y);

// Painting and geometry in pixels.
std::vector<size_t> current_rows(const State& state);
int32_t current_viewport_height(const State& state, const std::vector<size_t>& visible);
void paint_cpu_host(State& state, HDC target);

// Input.
LRESULT CALLBACK cpu_host_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void clamp_scroll(State& state);
// Drops the keyboard focus and any typing.
void drop_focus(State& state);

}  // namespace vorla::launcher::startup::host
