#pragma once
// The startup session: before the game creates Direct3D it decides which
// back end the game gets and with which graphics catalog. It enumerates the
// displays, shows the launcher when enabled, runs the graphics probes through
// the discovery supervisor, and once both results of the current selection
// are final it creates the startup factory (or imports the newer catalog into
// it). The startup export begins it once on the game's main thread and pumps
// it every 10 ms until it holds a factory or has ended.

#include <cstdint>

#include "runtime/startup/startup_description.h"

struct IDirect3D8;

namespace vorla::startup {

namespace launcher {
struct Session;
}  // namespace launcher

// Values of startup_session_state.
inline constexpr uint32_t kSessionNone = 0;
inline constexpr uint32_t kSessionRunning = 1;
inline constexpr uint32_t kSessionFactoryReady = 2;
inline constexpr uint32_t kSessionEndedWithoutFactory = 3;
inline constexpr uint32_t kSessionUserQuit = 4;
inline constexpr uint32_t kSessionFailedWithoutFactory = 5;

// The process-wide session holder. The session lives until the process
// ends: the holder never destroys it, because a DLL's static destructors
// run at process detach under the loader lock, where stopping the
// supervisor and releasing COM objects is not allowed.
class StartupSession {
 public:
  StartupSession() = default;
  StartupSession(const StartupSession&) = delete;
  StartupSession& operator=(const StartupSession&) = delete;

  launcher::Session* session() const { return session_; }

 private:
  friend bool begin_launcher_startup_session(StartupSession&, StartupDescription);
  friend void destroy_launcher_startup_session(StartupSession&);
  launcher::Session* session_ = nullptr;
};

// Starts the session; whether the discovery supervisor was created. Takes
// over the description.
bool begin_launcher_startup_session(StartupSession& session, StartupDescription description);
// One step of the session, exceptions caught; nothing when there is none.
void pump_launcher_startup_session(StartupSession& session);
// True while the launcher is active on the session's thread and, in
// game-adapter mode, has not confirmed a configuration yet.
bool launcher_owns_current_thread(const StartupSession& session);
uint32_t startup_session_state(const StartupSession& session);
// The factory with one new reference in state 2 when it may be handed out; else null.
IDirect3D8* take_startup_factory(StartupSession& session);
// After the user quit: stops the supervisor, retires the launcher, state 4.
void quit_launcher_startup_session(StartupSession& session);
// Stops the supervisor and releases everything; for holders that do not live
// until the process ends.
void destroy_launcher_startup_session(StartupSession& session);

}  // namespace vorla::startup
