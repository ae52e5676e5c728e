#pragma once
// The runtime's one log: every subsystem writes through log_message.
// Free of platform types so that portable code can log too; the Windows
// builds write VORLA.log and the debugger output, the host build a sink that
// tests can read.

#if defined(__MINGW32__)
#define VORLA_PRINTF(format_index, first_arg) \
  __attribute__((format(gnu_printf, format_index, first_arg)))
#else
#define VORLA_PRINTF(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#endif

namespace vorla {

enum class LogLevel : int { Error = 1, Info = 2, Debug = 3, Trace = 4 };

// A 64-bit count or id in a "%llu" field (uint64_t is not unsigned long long
// on every platform).
inline unsigned long long ull(unsigned long long value) { return value; }

// Writes one line when 1 <= level <= the current level. Never fails outward.
void log_message(LogLevel level, const char* format, ...) VORLA_PRINTF(2, 3);

// An ERROR line counted under `pattern` and written only at the 1st, 2nd,
// 4th, 8th ... occurrence of that pattern.
void log_error_thinned(const char* pattern, const char* format, ...) VORLA_PRINTF(2, 3);

// Whether a line of this level would be written; callers build costly lines
// only when it answers true.
bool log_level_enabled(LogLevel level);

// 0 (nothing) to 4 (TRACE); 2 until the configuration is read.
int current_log_level();

// 0 to 4 becomes the current level; anything else is refused.
bool set_log_level_no_save(int level);

// "ERROR", "INFO", "DEBUG", "TRACE"; "?" for anything else.
const char* log_level_name(LogLevel level);

}  // namespace vorla
