#pragma once
// The startup session: display enumeration, saved choices, the launcher and
// the graphics discovery supervisor, run from the startup export until a
// Direct3D factory is ready, the session has ended without one, or the user
// has quit.
//
// A placeholder for now: no session begins (see startup_session.cpp), so the
// startup export ends without a factory.

#include <cstdint>

#include "runtime/entry/startup_description.h"

struct IDirect3D8;

namespace vorla::startup {

// Values of startup_session_state.
inline constexpr uint32_t kSessionNone = 0;
inline constexpr uint32_t kSessionFactoryReady = 2;
inline constexpr uint32_t kSessionEndedWithoutFactory = 3;
inline constexpr uint32_t kSessionUserQuit = 4;
inline constexpr uint32_t kSessionFailedWithoutFactory = 5;

// The process-wide session holder; constructed when the runtime loads.
class StartupSession {
 public:
  StartupSession() = default;
  StartupSession(const StartupSession&) = delete;
  StartupSession& operator=(const StartupSession&) = delete;
};

// Starts the session; whether it began. Takes over the description.
bool begin_launcher_startup_session(StartupSession& session, StartupDescription description);
// One step of the session; nothing when there is none.
void pump_launcher_startup_session(StartupSession& session);
// True while the launcher window runs on this thread and is not finished.
bool launcher_owns_current_thread(const StartupSession& session);
uint32_t startup_session_state(const StartupSession& session);
// The factory with one new reference in state 2 when it may be handed out; else null.
IDirect3D8* take_startup_factory(StartupSession& session);
// After the user quit: stops the supervisor, retires the launcher, state 4.
void quit_launcher_startup_session(StartupSession& session);

}  // namespace vorla::startup
