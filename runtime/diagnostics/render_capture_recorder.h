#pragma once
// The render capture's machinery behind RenderCapture: the event and shader
// buffers, the device queries that explain each call, frame counting, the F8
// trigger and the finish that writes the file. Owner-thread checks are the
// caller's; nothing here locks.

#include <windows.h>

#include <d3d8.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/diagnostics/render_capture.h"

namespace vorla {

struct CapturedShaderBlob {
  HRESULT result = S_OK;
  uint32_t bytes = 0;
  std::vector<uint32_t> words;
};

struct CapturedShader {
  DWORD handle = 0;
  bool pixel = false;
  bool live = true;
  CapturedShaderBlob function;
  CapturedShaderBlob declaration;  // vertex shaders only
};

struct RenderCaptureOptions {
  bool enabled = false;
  bool shader_capture = false;
};

class RenderCaptureRecorder {
 public:
  static constexpr size_t kEventCapacity = 8192;
  static constexpr uint32_t kMaxCaptures = 16;
  static constexpr size_t kShaderCapacity = 64;
  static constexpr uint32_t kFramesPerCapture = 3;

  RenderCaptureRecorder(IDirect3DDevice8* device, DWORD owner_thread, uint32_t device_number,
                        RenderCaptureOptions options);
  RenderCaptureRecorder(const RenderCaptureRecorder&) = delete;
  RenderCaptureRecorder& operator=(const RenderCaptureRecorder&) = delete;

  // True when a capture started now.
  bool start();
  // Whether the next call is recorded: a capture runs and its buffer has
  // room; a full buffer counts the call as dropped.
  bool admit_event();
  // Fills an admitted call's record: the call, its stack (return addresses,
  // innermost first) and the device state now.
  void record_event(RenderCaptureEvent& event, RenderCallKind kind, const void* caller,
                    const RenderCallValues& values, void* const* stack, uint32_t stack_count);
  void end_event(RenderCaptureEvent& event, HRESULT result);
  // Frame counting and the finish after three presents or a failed one.
  void on_present(HRESULT result);
  // One present's look at the F8 key, with the desktop facts already read.
  void on_trigger(bool game_in_foreground, bool key_down);
  void on_reset();
  void on_release();
  void forget_shader(DWORD handle, bool pixel);

  bool enabled() const { return options_.enabled; }
  bool running() const { return running_; }
  uint32_t device_number() const { return device_number_; }
  uint32_t captures() const { return capture_number_; }
  uint32_t frames() const { return frames_; }
  uint32_t dropped() const { return dropped_; }
  const std::vector<RenderCaptureEvent>& events() const { return events_; }
  const std::vector<CapturedShader>& shaders() const { return shaders_; }
  uint32_t shader_refusals() const { return shader_refusals_; }

 private:
  void query_device_state(RenderCaptureEvent& event);
  uint32_t capture_shader(DWORD handle, bool pixel);
  void finish(const char* reason);
  void release_buffers();

  IDirect3DDevice8* device_;
  DWORD owner_thread_;
  uint32_t device_number_;
  RenderCaptureOptions options_;
  uint32_t capture_number_ = 0;
  uint32_t frames_ = 0;
  uint32_t dropped_ = 0;
  bool running_ = false;
  bool key_held_ = false;
  std::vector<RenderCaptureEvent> events_;
  std::vector<CapturedShader> shaders_;
  uint32_t shader_refusals_ = 0;
};

// One of a shader's reads: the size alone when `data` is null, else the
// bytes into `data`, which holds `*size` bytes.
using ShaderBlobRead = std::function<HRESULT(void* data, DWORD* size)>;
// Asks the size, refuses one above the blob limit or not whole words
// (E_INVALIDARG), reads, and refuses a size that changed in between; a failed
// read keeps its result and no data.
CapturedShaderBlob read_captured_shader_blob(const ShaderBlobRead& read);

// The next number of the process-wide device count, from 1.
uint32_t next_render_capture_device_number();

// Whether the diagnostics mode in the settings allows captures; an unknown
// mode is logged and disables them.
bool render_capture_allowed_by_settings();

// Read from the desktop at the moment of the call.
bool render_capture_game_in_foreground(HWND game_window);
bool render_capture_key_down();

}  // namespace vorla
