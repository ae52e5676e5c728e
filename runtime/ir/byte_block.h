#pragma once
// An immutable, shared block of bytes: the form in which captured command
// bytes and reply outputs outlive their producer.

#include <cstdint>
#include <memory>
#include <vector>

namespace vorla::ir {

using ByteBlock = std::shared_ptr<const std::vector<std::uint8_t>>;

// Takes the bytes over without copying them.
ByteBlock make_owned_byte_storage(std::vector<std::uint8_t>&& bytes);

}  // namespace vorla::ir
