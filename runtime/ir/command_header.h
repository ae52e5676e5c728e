#pragma once
// The header every IR operation begins with, and the reference that names one
// version of one IR resource. Both are plain data, copied bit for bit between
// the producing and the consuming thread.

#include <cstdint>
#include <type_traits>

namespace vorla::ir {

inline constexpr std::uint32_t kIrAbiVersion = 1;

struct alignas(8) CommandHeader {
  std::uint32_t abi_version = 0;
  std::uint64_t session = 0;
  std::uint64_t device_epoch = 0;
  // 0 while the operation is being built; the consumer numbers it on execution.
  std::uint64_t command_sequence = 0;
};
static_assert(sizeof(CommandHeader) == 32);

// Stored as a byte; values other than the named ones may arrive from outside
// and are refused by the validation, so the type must hold any byte.
enum class ResourceKind : std::uint8_t {
  Buffer = 0,
  Image = 1,
  Program = 2,
  InputLayout = 3,
  Query = 5,
};
inline constexpr std::uint8_t kLargestResourceKind = 5;

struct alignas(8) ResourceRef {
  std::uint64_t session = 0;
  std::uint64_t identity = 0;
  std::uint64_t generation = 0;
  // Every write produces a successor with version + 1; all ones can never be
  // written again.
  std::uint64_t version = 0;
  ResourceKind kind = ResourceKind::Buffer;
  // Spelled out so that a reference made anywhere holds no indeterminate
  // byte: the back end compares records holding references byte for byte.
  std::uint8_t reserved[7] = {};
};
static_assert(sizeof(ResourceRef) == 40 && std::has_unique_object_representations_v<ResourceRef>);

// Empty: all four words zero (the kind is not looked at).
constexpr bool is_empty(const ResourceRef& ref) {
  return (ref.session | ref.identity | ref.generation | ref.version) == 0;
}

// Complete: all four words nonzero and a kind the IR knows the range of.
constexpr bool is_complete(const ResourceRef& ref) {
  return ref.session != 0 && ref.identity != 0 && ref.generation != 0 && ref.version != 0 &&
         static_cast<std::uint8_t>(ref.kind) <= kLargestResourceKind;
}

}  // namespace vorla::ir
