#pragma once
// Turning a failed API call into an exception that names the step.

#include <stdexcept>

namespace vorla {

// Throws a runtime error carrying `message` when `result` is non-zero.
template <typename Result>
void throw_runtime_error_if(Result result, const char* message) {
  if (result != Result{}) throw std::runtime_error(message);
}

}  // namespace vorla
