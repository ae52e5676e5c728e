#pragma once
// Bytes of owned-command payload charged against a session's budget; the
// charge is returned when its holder, a packet destroyed on the consumer,
// goes away.

#include <atomic>
#include <cstdint>
#include <utility>

namespace vorla::ir {

class PayloadCharge {
 public:
  PayloadCharge() = default;
  PayloadCharge(std::atomic<std::uint64_t>* in_use, std::uint64_t bytes) : in_use_(in_use), bytes_(bytes) {}
  PayloadCharge(PayloadCharge&& other) noexcept
      : in_use_(std::exchange(other.in_use_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  PayloadCharge& operator=(PayloadCharge&& other) noexcept {
    if (this != &other) {
      release();
      in_use_ = std::exchange(other.in_use_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~PayloadCharge() { release(); }

  std::uint64_t bytes() const { return bytes_; }

 private:
  void release() noexcept {
    if (in_use_ != nullptr) in_use_->fetch_sub(bytes_, std::memory_order_release);
    in_use_ = nullptr;
    bytes_ = 0;
  }

  std::atomic<std::uint64_t>* in_use_ = nullptr;
  std::uint64_t bytes_ = 0;
};

}  // namespace vorla::ir
