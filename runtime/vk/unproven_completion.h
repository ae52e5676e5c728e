#pragma once
// The last resort when the GPU may still use what shutdown would destroy:
// end the process before any graphics object is freed.

#include <cstdint>

namespace vorla::vk {

inline constexpr unsigned kUnprovenCompletionExitCode = 483;

// Logs the operation and its result, then ends the process with exit code
// 483 (or 1, should termination itself return). Never returns.
[[noreturn]] void terminate_unproven_completion(const char* operation, int32_t result);

}  // namespace vorla::vk
