#pragma once
// SHA-256 of bytes in memory through the system's cryptography provider, as
// the pack's manifest writes digests.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorla::artwork {

// 64 lower-case hexadecimal digits; throws std::runtime_error when the
// provider fails.
std::string sha256_hex(const uint8_t* bytes, size_t length);

}  // namespace vorla::artwork
