// The current log level, shared by every log back end.

#include <atomic>

#include "runtime/core/log.h"

namespace vorla {
namespace {

// Read without a lock on every call: one comparison decides a disabled line.
std::atomic<int> g_level{2};

}  // namespace

bool log_level_enabled(LogLevel level) {
  const int value = static_cast<int>(level);
  return value >= 1 && value <= g_level.load(std::memory_order_relaxed);
}

int current_log_level() { return g_level.load(std::memory_order_relaxed); }

bool set_log_level_no_save(int level) {
  if (level < 0 || level > 4) return false;
  g_level.store(level, std::memory_order_relaxed);
  return true;
}

}  // namespace vorla
