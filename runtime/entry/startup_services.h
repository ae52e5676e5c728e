#pragma once
// The services the startup export drives: the process-wide startup session
// and the factory proxy. Reached through one table so that test builds can
// stand in for a session outcome that the real services cannot produce here.

#include <cstdint>

#include "runtime/startup/startup_description.h"

struct IDirect3D8;

namespace vorla {

struct StartupServices {
  bool (*begin_session)(StartupDescription description);
  void (*pump_session)();
  bool (*launcher_owns_current_thread)();
  uint32_t (*session_state)();
  IDirect3D8* (*take_factory)();
  void (*quit_session)();
  IDirect3D8* (*make_proxy)(IDirect3D8* factory);
};

const StartupServices& startup_services();

// Fills every field from the renderer request; the session pump and the
// settings authority stay null (the startup export sets them).
void fill_startup_description(StartupDescription& description, uint32_t sdk_version);

// Test builds only: whether a test asked the initialisation to fail.
bool initialization_refused_for_testing();

}  // namespace vorla
