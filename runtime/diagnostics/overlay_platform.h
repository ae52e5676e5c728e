#pragma once
// The overlay samplers over Windows: thread times, process memory, the
// virtual-memory walk and the executable's large-address-aware flag.

#include <cstdint>

#include "runtime/diagnostics/overlay_frame_sampler.h"
#include "runtime/diagnostics/overlay_memory_sampler.h"

namespace vorla {

// Closes the old thread handle and gives back the log history it held;
// with a non-zero identifier, holds the log's recent lines (the overlay
// shows them) and opens the thread for limited queries. Always ends with a
// reset of the sampler. Unbinding (0) is what releases both.
void bind_thread_cpu_sampler(FrameSampler& sampler, uint32_t thread_id);

void sample_thread_cpu(FrameSampler& sampler, uint64_t qpc, uint64_t frequency);
void sample_process_memory(MemorySampler& sampler, uint64_t now_ms);
void sample_address_space(MemorySampler& sampler, uint64_t now_ms);

// The readers above, for callers that pass them on.
ThreadTimeReader& system_thread_time_reader();
MemoryProbe& system_memory_probe();

}  // namespace vorla
