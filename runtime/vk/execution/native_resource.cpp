/*
 * Counts the users of a buffer version: building a lease from a version adds one, moving a lease
 * hands that count over, and destroying or reassigning it takes the count back.
 */
#include "runtime/vk/execution/native_resource.h"

#include <utility>

namespace vorla::execution {

NativeStorageLease::NativeStorageLease(std::shared_ptr<NativeBufferVersion> version) : version_(std::move(version)) {
  if (version_) version_->in_use.fetch_add(1, std::memory_order_acq_rel);
}

NativeStorageLease::~NativeStorageLease() { release(); }

NativeStorageLease::NativeStorageLease(NativeStorageLease&& other) noexcept : version_(std::move(other.version_)) {}

NativeStorageLease& NativeStorageLease::operator=(NativeStorageLease&& other) noexcept {
  if (this != &other) {
    release();
    version_ = std::move(other.version_);
  }
  return *this;
}

void NativeStorageLease::release() noexcept {
  // The count drops before the reset, because the reset may destroy the version that holds the
  // counter.
  if (version_) version_->in_use.fetch_sub(1, std::memory_order_acq_rel);
  version_.reset();
}

}  // namespace vorla::execution
