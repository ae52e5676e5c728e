#pragma once
// The JSON lines of a presentation lifecycle export. Each formatter writes
// one line with its newline into the caller's buffer and returns its length,
// or 0 when the line does not fit.

#include <cstddef>
#include <cstdint>

#include "runtime/core/window/presentation_lifecycle.h"
#include "runtime/core/window/window_trace_record.h"

namespace vorla {

inline constexpr size_t kExportLineCapacity = 4096;
inline constexpr uint64_t kExportFileCap = 262144;

struct ExportHeader {
  uint32_t domain;
  uint32_t process;
  uint64_t process_created;
  uint8_t process_created_valid;
  uint64_t module_base;
  uint8_t module_valid;
};

size_t format_export_header(char* buffer, size_t capacity, const ExportHeader& header,
                            const LifecycleEventsCopy& events, const WindowTraceCounters& window);
size_t format_present_line(char* buffer, size_t capacity, const LifecycleEvent& event,
                           uint32_t domain);
size_t format_window_line(char* buffer, size_t capacity, const WindowTraceRecord& record);

// 0 without a status; 4 for the limiter's success flag; 3 for the Vulkan
// presenter's whole-present and queue phases; otherwise the domain.
uint32_t lifecycle_status_kind(const LifecycleEvent& event, uint32_t domain);

}  // namespace vorla
