#pragma once
// Test seams of the startup session: a stand-in for the supervisor's two
// session-facing operations, so that a test can hand the session snapshots
// that real probes cannot produce here (a busy lock, hand-made catalogs).

#if defined(VORLA_TEST_SEAMS)

#include <functional>

#include "runtime/startup/session/discovery_supervisor.h"
#include "runtime/startup/startup_session.h"

namespace vorla::startup {

struct DiscoveryChannelForTesting {
  std::function<uint32_t(launcher::discovery_owner::Request)> submit;
  std::function<launcher::discovery_owner::OwnerStatus()> read;
};

// Null restores the supervisor.
void use_discovery_channel_for_testing(const DiscoveryChannelForTesting* channel);

// The session's epoch, for catalogs made to match it.
uint64_t session_epoch_for_testing(const StartupSession& session);

}  // namespace vorla::startup

#endif
