#pragma once
// The probe process's side: the runtime loaded by rundll32.exe (or a test
// host) reads its request from the inherited mapping, runs discovery and
// answers with a reply header and the encoded result. Single-threaded.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/startup/probe/probe_protocol.h"

namespace vorla::startup::probe {

struct ProbeChannel {
  HANDLE mapping = nullptr;
  uint8_t* view = nullptr;
  ProbeRequestBlock request{};  // as read at open
  bool reply_written = false;

  ProbeChannel() = default;
  ProbeChannel(const ProbeChannel&) = delete;
  ProbeChannel& operator=(const ProbeChannel&) = delete;
  ~ProbeChannel();
};

// Three arguments: a program name, the switch and the mapping handle in
// decimal. Takes the handle (no longer inheritable), maps it and checks the
// request; on failure everything is released and the answer is false.
bool open_probe_channel(ProbeChannel& channel, int argc, const char* const* argv);
void close_probe_channel(ProbeChannel& channel);

// Writes the payload, then the header, once; refused when the header would
// not pass the parent's own check against the request in the mapping.
bool write_probe_response(ProbeChannel& channel, uint32_t status, uint32_t stage, uint32_t error,
                          const uint8_t* payload, size_t length);
// A failure reply (status 3), logged as an error; 0, or 65 when it could not
// be written.
uint32_t write_probe_failure(ProbeChannel& channel, uint32_t stage, uint32_t error);

// The settings file and log of the game beside the runtime, at level 1.
bool prepare_probe_settings(HMODULE runtime_module);

// The probe's main; its exit code.
uint32_t run_graphics_probe(int argc, const char* const* argv, HMODULE runtime_module);

// Whether this process is rundll32.exe from this process's own system folder,
// started exactly on this library's probe export with a plausible handle.
// Leaves the thread's last error as it found it.
bool probe_entry_command_line_ok();

// At `cursor`: a double quote, `path` (any letter case), a double quote.
// Advances past them when they match.
bool quoted_path_matches(const wchar_t*& cursor, std::wstring_view path);

// The body of the export: returns to the host after a written reply (exit
// code 0), or ends the process with the probe's exit code.
void graphics_probe_entry(const char* command_tail) noexcept;

}  // namespace vorla::startup::probe
