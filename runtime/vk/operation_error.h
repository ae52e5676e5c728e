#pragma once
// The presenter's failure: the Vulkan result of the operation that failed,
// with the operation's text as the message.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vorla::vk {

class OperationError : public std::runtime_error {
 public:
  OperationError(int32_t result, const std::string& operation)
      : std::runtime_error(operation), result_(result) {}
  int32_t result() const { return result_; }

 private:
  int32_t result_;
};

}  // namespace vorla::vk
