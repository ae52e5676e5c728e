// Until the launcher and graphics discovery are part of the runtime, no
// session can begin: the startup export then ends without a factory and the
// game falls back to the path it takes when no session is available.

#include "runtime/startup/startup_session.h"

namespace vorla::startup {

bool begin_launcher_startup_session(StartupSession&, StartupDescription) { return false; }

void pump_launcher_startup_session(StartupSession&) {}

bool launcher_owns_current_thread(const StartupSession&) { return false; }

uint32_t startup_session_state(const StartupSession&) { return kSessionNone; }

IDirect3D8* take_startup_factory(StartupSession&) { return nullptr; }

void quit_launcher_startup_session(StartupSession&) {}

}  // namespace vorla::startup
