#pragma once
// The process-wide renderer request: filled once by the once-only
// initialisation from the configuration file, read afterwards without locks.

#include <windows.h>

#include <string>

#include "runtime/entry/ir_host_options.h"

namespace vorla {

struct RendererRequest {
  HMODULE runtime_module = nullptr;
  IrHostOptions ir_host;
  std::wstring discovery_endpoint;  // the runtime's full path; empty when unresolved
  std::wstring gpu_preference = L"auto";
  bool launcher_enabled = true;
};

const RendererRequest& renderer_request();

// Reads [Renderer], [Execution], [Profiling] and [Launcher] into the request
// and sets the Vulkan-configured flag. Always true: every value that is
// rejected is logged and keeps its default.
bool read_renderer_backend(HMODULE runtime_module);

// The execution host options; `key_name` names the [Execution] key that may
// override [Execution] Mode for this API ("D3D8").
IrHostOptions read_ir_host_options(const wchar_t* key_name);

}  // namespace vorla
