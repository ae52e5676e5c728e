/*
 * Holds the single start-up record and changes its state by compare-exchange, so that of several
 * racing threads only one makes a given move.
 */
#include "runtime/entry/startup_state.h"

#include "runtime/entry/run_once.h"

namespace vorla {
namespace {

RuntimeStartup g_startup;

}  // namespace

RuntimeStartup& runtime_startup() { return g_startup; }

bool move_startup_state(StartupState& from, StartupState to) {
  uint32_t expected = static_cast<uint32_t>(from);
  // A failed exchange writes the state it met into `expected`, which then reaches the caller
  // through `from`.
  const bool moved = g_startup.state.compare_exchange_strong(
      expected, static_cast<uint32_t>(to), std::memory_order_acq_rel);
  from = static_cast<StartupState>(expected);
  return moved;
}

StartupState startup_state() { return static_cast<StartupState>(g_startup.state.load()); }

bool ensure_runtime_initialized() { return run_once(g_startup.once_flag, initialize_runtime); }

}  // namespace vorla
