#pragma once
// Helpers the presenter's source files share; not for other units.

#include <cstring>

#include "runtime/core/log.h"
#include "runtime/vk/vulkan_api.h"

namespace vorla::wsi {

// A log line at a numeric level, formatted only when the level is written.
void log_at(int level, const char* format, ...) VORLA_PRINTF(2, 3);

// Logs "Vulkan WSI: <operation> result=<n>" and throws vk::OperationError.
[[noreturn]] void throw_operation(const char* operation, VkResult result);
void check_wsi_result(VkResult result, const char* operation);

// An extension entry point kept untyped, cast to its own type where it is called.
template <class T>
T as(PFN_vkVoidFunction function) {
  T typed;
  static_assert(sizeof(typed) == sizeof(function));
  std::memcpy(&typed, &function, sizeof(typed));
  return typed;
}

}  // namespace vorla::wsi
