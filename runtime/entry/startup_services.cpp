/*
 * Keeps the one startup session of the process and hands out a table of functions that drive it.
 * The production entries bind that session to the free functions of the startup module, so callers
 * never see the session object. Test builds add a second table that forwards to plain functions
 * installed by a test program, and startup_services picks between the two on each call.
 */
#include "runtime/entry/startup_services.h"

#include <atomic>
#include <utility>

#include "runtime/entry/direct3d_proxy.h"
#include "runtime/entry/test_seam.h"
#include "runtime/startup/startup_session.h"

namespace vorla {
namespace {

// Constructed when the runtime loads, never destroyed before the process ends.
startup::StartupSession g_session;

bool begin_session(StartupDescription description) {
  return startup::begin_launcher_startup_session(g_session, std::move(description));
}
void pump_session() { startup::pump_launcher_startup_session(g_session); }
bool launcher_owns_thread() { return startup::launcher_owns_current_thread(g_session); }
uint32_t session_state() { return startup::startup_session_state(g_session); }
IDirect3D8* take_factory() { return startup::take_startup_factory(g_session); }
void quit_session() { startup::quit_launcher_startup_session(g_session); }

// Entries are matched to fields by position. pump_session and quit_session have the same type, so
// swapping them would still compile.
constexpr StartupServices kProductionServices{
    begin_session, pump_session,  launcher_owns_thread, session_state,
    take_factory,  quit_session,  make_direct3d_proxy,
};

#if defined(VORLA_TEST_SEAMS)
std::atomic<const VorlaTestStartupServices*> g_test_services{nullptr};

// Needs an installed table: the pointer is dereferenced unchecked, so kTestServices may be used
// only while one is set.
const VorlaTestStartupServices& test_table() { return *g_test_services.load(); }

// The description is dropped because the test function takes no arguments.
bool test_begin(StartupDescription) { return test_table().begin_session() != 0; }
void test_pump() { test_table().pump_session(); }
bool test_owns_thread() { return test_table().launcher_owns_current_thread() != 0; }
uint32_t test_state() { return test_table().session_state(); }
IDirect3D8* test_take_factory() { return test_table().take_factory(); }
void test_quit() { test_table().quit_session(); }
IDirect3D8* test_make_proxy(IDirect3D8* factory) {
  return test_table().make_proxy != nullptr ? test_table().make_proxy(factory)
                                            : make_direct3d_proxy(factory);
}

constexpr StartupServices kTestServices{
    test_begin,        test_pump,  test_owns_thread, test_state,
    test_take_factory, test_quit,  test_make_proxy,
};
#endif

}  // namespace

const StartupServices& startup_services() {
#if defined(VORLA_TEST_SEAMS)
  if (g_test_services.load() != nullptr) return kTestServices;
#endif
  return kProductionServices;
}

#if defined(VORLA_TEST_SEAMS)
// Refuses only when a gate exists and returns 0; the pointer is loaded once so that every check
// sees the same table.
bool initialization_refused_for_testing() {
  const VorlaTestStartupServices* table = g_test_services.load();
  return table != nullptr && table->initialization_gate != nullptr &&
         table->initialization_gate() == 0;
}

void install_test_startup_services(const VorlaTestStartupServices* services) {
  g_test_services.store(services);
}
#endif

}  // namespace vorla
