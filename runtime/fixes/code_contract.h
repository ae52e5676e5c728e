#pragma once
// Code contracts: proof that a host function is byte for byte the one a fix
// was written for. A contract row is the SHA-256 of the function's bytes
// with every relocated 32-bit field masked to zero; each such field must
// point into the section the row names, and where the row names a child,
// the code the field points to is proved by that child row in turn.

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/fixes/module_image.h"

namespace vorla::fixes {

struct ContractRelocation {
  enum Kind : uint8_t { kRelative = 0, kAbsolute = 1 };

  uint32_t offset;        // of the 32-bit field inside the row's bytes
  uint8_t kind;           // kRelative: a displacement from the field's end; else an address
  uint8_t target_section;  // kCodeSection, or any other for the read-only data
  int32_t child;          // row that proves the target; negative for none
};

struct CodeContract {
  static constexpr uint32_t kMaxLength = 2048;

  uint32_t length;      // 1 to kMaxLength bytes
  uint8_t section;      // where the bytes must lie
  const char* digest;   // 64 lower-case hexadecimal characters
  std::span<const ContractRelocation> relocations;
};

// The root and four levels of children.
inline constexpr uint32_t kMaxContractDepth = 4;

// Whether `length` bytes hash to the expected digest text (sha256_hex_equals
// in the game; tests hand their own check to see the masked bytes).
using ContractDigestCheck = bool (*)(const uint8_t* bytes, size_t length, const char* expected_hex);

// Proves the function at `function` by row `row` of `table` and the rows its
// fields name. Reads only the image; false at the first refused step.
bool verify_code_contract(const ModuleImageView& view, const void* function,
                          std::span<const CodeContract> table, int32_t row,
                          ContractDigestCheck digest_equals);

}  // namespace vorla::fixes
