#pragma once
// The digest check of code contracts: SHA-256 of code bytes through the
// system's cryptography provider.

#include <cstddef>
#include <cstdint>

namespace vorla::fixes {

// True when the lower-case hexadecimal SHA-256 of the bytes equals the first
// 64 characters of `expected_hex` (compared as they are: upper case does not
// match). A shorter text, a null text or a failing provider is a mismatch.
bool sha256_hex_equals(const uint8_t* bytes, size_t length, const char* expected_hex);

}  // namespace vorla::fixes
