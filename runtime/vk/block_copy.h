#pragma once
// Room for a copy of a plain block that only some draws make. A declared
// block runs its default member initializers, and this compiler fills the
// whole payload of an empty std::optional with zeros; for the constant
// blocks of a draw (up to 2.5 KiB) either is a memset on every draw, while
// most draws read the caller's block in place and never make the copy.

#include <cstring>
#include <new>
#include <type_traits>

namespace vorla::vk {

template <typename Block>
class BlockCopy {
  static_assert(std::is_trivially_copyable_v<Block> && std::is_trivially_destructible_v<Block>);

 public:
  BlockCopy() {}  // the bytes stay uninitialised until a copy is made
  BlockCopy(const BlockCopy&) = delete;
  BlockCopy& operator=(const BlockCopy&) = delete;

  // Copies the block at `source`, which need not be aligned for it and
  // must not be this copy, and returns the copy.
  Block& make(const void* source) {
    std::memcpy(bytes_, source, sizeof(Block));
    made_ = true;
    return value();
  }
  bool made() const { return made_; }
  // Only once a copy is made.
  Block& value() { return *std::launder(reinterpret_cast<Block*>(bytes_)); }

 private:
  alignas(Block) unsigned char bytes_[sizeof(Block)];
  bool made_ = false;
};

}  // namespace vorla::vk
