#pragma once
// The input probe's life: the once-only decision, the game input module's
// identity and exports, the sampling cadence, its log lines and its end.

namespace vorla {

// The game input module the probe reads, by name, digest and the decorated
// names of the four exports it uses.
struct InputProbeModuleDescription {
  const wchar_t* module_name;
  const char* digest;  // SHA-256 of the file, 64 hexadecimal characters
  const char* keyboard_export;
  const char* active_export;
  const char* window_export;
  const char* keyboard_table_export;
};

// The per-frame step, on the game thread.
void input_probe_step();

}  // namespace vorla
