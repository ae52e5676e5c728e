#pragma once
// The profiler's fixed-size event record (also the record of events.bin) and
// the table that assigns each event type to the module that switches it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "runtime/core/profiling_settings.h"

namespace vorla {

// Little-endian, no padding: written to events.bin unchanged.
struct ProfilerEvent {
  uint64_t qpc;         // start, performance-counter ticks
  uint64_t duration;    // ticks; 0 for an instant
  uint64_t value;       // producer's first payload
  uint64_t value2;      // producer's second payload
  uint32_t kind;        // kProfilerKind*
  uint32_t type;        // 0..39, decides the module
  uint32_t thread;      // producing thread's identifier
  uint32_t extra;       // producer-defined
  uint32_t generation;  // capture generation, set when pushed
  uint32_t reserved;    // 0
};
static_assert(sizeof(ProfilerEvent) == 56);
static_assert(offsetof(ProfilerEvent, kind) == 32);
static_assert(offsetof(ProfilerEvent, generation) == 48);
static_assert(offsetof(ProfilerEvent, reserved) == 52);

inline constexpr uint32_t kProfilerKindCpuSpan = 1;
inline constexpr uint32_t kProfilerKindInstant = 3;
inline constexpr uint32_t kProfilerKindGpuSpan = 4;

// Event types with a fixed meaning in the profiler itself.
inline constexpr uint32_t kProfilerTypeGpuSpan = 24;
inline constexpr uint32_t kProfilerTypeSchedulerScope = 25;
inline constexpr uint32_t kProfilerTypeSchedulerScopeSelected = 26;

// Types from 0 up to this bound may belong to a module.
inline constexpr uint32_t kProfilerEventTypeCount = 40;

// The module that switches events of `type`; nothing for a type that no
// module records (such events are never recorded).
std::optional<ProfilerModule> profiler_module_of(uint32_t type);

// Bit i set when module i is enabled.
uint32_t profiler_module_mask(const ProfilerOptions& options);

}  // namespace vorla
