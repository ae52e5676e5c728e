#include "runtime/vk/unproven_completion.h"

#include <windows.h>

#include <cstdlib>

#include "runtime/core/log.h"

namespace vorla::vk {

void terminate_unproven_completion(const char* operation, int32_t result) {
  log_message(LogLevel::Error,
              "Vulkan terminal shutdown: %s result=%d; completion unproven, closing process before graphics "
              "destruction",
              operation != nullptr ? operation : "", static_cast<int>(result));
  TerminateProcess(GetCurrentProcess(), kUnprovenCompletionExitCode);
  // Skip atexit handlers and static destructors: they could free what the GPU still reads.
  std::_Exit(1);
}

}  // namespace vorla::vk
