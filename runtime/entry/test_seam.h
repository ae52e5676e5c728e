#pragma once
// Test builds only: a table of plain functions with which a test program
// stands in for the startup session (and, optionally, the factory proxy and
// the initialisation's outcome) inside the runtime DLL, and a snapshot of the
// start-up state. Exported by the test build of the runtime; the shipped DLL
// exports neither.

#include <cstdint>

struct IDirect3D8;

extern "C" {

struct VorlaTestStartupServices {
  int (*begin_session)();
  void (*pump_session)();
  int (*launcher_owns_current_thread)();
  uint32_t (*session_state)();
  IDirect3D8* (*take_factory)();
  void (*quit_session)();
  IDirect3D8* (*make_proxy)(IDirect3D8* factory);  // null: the runtime's own
  int (*initialization_gate)();                     // null or nonzero: proceed
};

struct VorlaTestStartupSnapshot {
  uint32_t state;
  uint32_t refused_requests;
  uint32_t once_flag;
  uint32_t prepared_sdk_version;
};

using VorlaTestSetStartupServicesFn = void(__stdcall*)(const VorlaTestStartupServices*);
using VorlaTestGetStartupSnapshotFn = void(__stdcall*)(VorlaTestStartupSnapshot*);

}  // extern "C"

namespace vorla {

// The table must outlive every export call; null restores the real services.
void install_test_startup_services(const VorlaTestStartupServices* services);

}  // namespace vorla
