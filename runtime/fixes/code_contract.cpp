/*
 * Proves a function by copying its bytes, following each relocated field, zeroing the fields and
 * hashing the copy. verify_code_contract turns the pointer into an image offset, and verify_row
 * does the work and calls itself for each child row. Offsets are carried in 64 bits so that sums
 * of 32-bit values cannot wrap before they are checked.
 */
#include "runtime/fixes/code_contract.h"

#include <array>
#include <cstring>

#include "runtime/fixes/game_word.h"

namespace vorla::fixes {
namespace {

// The section's bytes lie inside the image.
bool section_fits(const ModuleImageView& view, const ImageSection& section) {
  // Subtracting after the first test avoids a wrapping sum: in an image of 0x5000 bytes, a section
  // at 0x1000 may have at most 0x4000.
  return section.rva <= view.image_size && section.size <= view.image_size - section.rva;
}

// `length` bytes at `rva` lie inside the section.
bool range_in_section(const ModuleImageView& view, const ImageSection& section, uint64_t rva,
                      uint64_t length) {
  if (!section_fits(view, section) || rva < section.rva || rva - section.rva > section.size) return false;
  return length <= uint64_t{section.rva} + section.size - rva;
}

// Where a field of the copy points, as an image offset; none when outside.
std::optional<uint64_t> relocation_target(const ModuleImageView& view, uint64_t rva,
                                          const ContractRelocation& relocation, const uint8_t* field) {
  const auto value = static_cast<int32_t>(read_game_word(field));
  if (relocation.kind == ContractRelocation::kRelative) {
    // The displacement counts from the field's end: a row at 0x1000 with offset 1 and value 0x20
    // leads to 0x1005 + 0x20 = 0x1025.
    const int64_t target = static_cast<int64_t>(rva + relocation.offset + 4) + value;
    if (target < 0 || target >= (int64_t{1} << 32)) return std::nullopt;
    return static_cast<uint64_t>(target);
  }
  const uint64_t address = static_cast<uint32_t>(value);
  const auto base = reinterpret_cast<uintptr_t>(view.base);
  if (address < base) return std::nullopt;
  return address - base;
}

bool verify_row(const ModuleImageView& view, std::span<const CodeContract> table, int32_t row,
                uint64_t rva, uint32_t depth, ContractDigestCheck digest_equals) {
  // The depth limit also ends the recursion when rows of the table name each other in a circle.
  if (row < 0 || static_cast<size_t>(row) >= table.size() || depth > kMaxContractDepth) return false;
  const CodeContract& contract = table[row];
  if (contract.length == 0 || contract.length > CodeContract::kMaxLength) return false;
  if (!range_in_section(view, view.section(contract.section), rva, contract.length)) return false;

  // Bounded by the row length; no allocation at any depth.
  std::array<uint8_t, CodeContract::kMaxLength> copy{};
  std::memcpy(copy.data(), view.base + rva, contract.length);

  for (const ContractRelocation& relocation : contract.relocations) {
    // The first test keeps the subtraction from wrapping; the second keeps the four-byte read and
    // write inside the row.
    if (relocation.offset > contract.length || contract.length - relocation.offset < 4) return false;
    uint8_t* field = copy.data() + relocation.offset;
    const std::optional<uint64_t> target = relocation_target(view, rva, relocation, field);
    if (!target || *target >= view.image_size) return false;
    // At least the target's own byte must remain in the section.
    if (!range_in_section(view, view.section(relocation.target_section), *target, 1)) return false;
    if (relocation.child >= 0 &&
        !verify_row(view, table, relocation.child, *target, depth + 1, digest_equals))
      return false;
    // Zeroed only after the target was read from it. The hash below needs every field masked, so
    // it comes after the loop.
    write_game_word(field, 0);
  }
  return digest_equals(copy.data(), contract.length, contract.digest);
}

}  // namespace

bool verify_code_contract(const ModuleImageView& view, const void* function,
                          std::span<const CodeContract> table, int32_t row,
                          ContractDigestCheck digest_equals) {
  const auto address = reinterpret_cast<uintptr_t>(function);
  const auto base = reinterpret_cast<uintptr_t>(view.base);
  if (!view.base || !digest_equals || address < base) return false;
  return verify_row(view, table, row, address - base, 0, digest_equals);
}

}  // namespace vorla::fixes
