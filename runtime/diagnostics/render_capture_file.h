#pragma once
// Writing a finished render capture: the JSON-lines file in the diagnostics
// folder, with caller and stack addresses resolved to modules, and the line
// that says whether it was saved.

#include <windows.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "runtime/diagnostics/render_capture.h"
#include "runtime/diagnostics/render_capture_format.h"

namespace vorla {

struct CapturedShader;

struct RenderCaptureFinish {
  DWORD owner_thread = 0;
  uint32_t device = 0;
  uint32_t capture = 0;
  uint32_t frames = 0;
  uint32_t dropped = 0;
  const char* reason = "";
  bool shader_capture = false;
  const std::vector<RenderCaptureEvent>* events = nullptr;
  const std::vector<CapturedShader>* shaders = nullptr;
  uint32_t shader_refusals = 0;
};

// "<folder>MP2RenderTrace-<pid>-<ticks>-<device>-<capture>.jsonl"; `folder`
// ends with a separator.
std::wstring render_capture_file_path(const std::wstring& folder, uint32_t process,
                                      uint64_t ticks, uint32_t device, uint32_t capture);

// Writes the file into `folder` and logs the outcome; an empty folder
// discards the capture silently.
void save_render_capture(const std::wstring& folder, const RenderCaptureFinish& finish);

// Resolves addresses to a module's file name and offset, remembering names
// so that the views it hands out stay valid while it lives.
class CaptureModuleNames {
 public:
  CaptureAddress resolve(uintptr_t address);

 private:
  struct Module {
    uintptr_t base;
    std::string name;
  };
  // A deque: growing it never moves the names that views point into.
  std::deque<Module> modules_;
};

// The record of `event` as the file writes it.
CaptureLine capture_line_of(const RenderCaptureEvent& event, CaptureModuleNames& modules);

}  // namespace vorla
