#pragma once
// The host build's captured log lines, counted by a text they hold.

#include <cstddef>
#include <string>

#include "runtime/core/log_host_sink.h"

namespace vorla::fixes {

inline size_t lines_with(const std::string& text) {
  size_t count = 0;
  for (const std::string& line : host_log_lines()) count += line.find(text) != std::string::npos;
  return count;
}

}  // namespace vorla::fixes
