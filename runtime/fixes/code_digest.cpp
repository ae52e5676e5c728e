#include "runtime/fixes/code_digest.h"

#include "runtime/core/hooks/sha256.h"

namespace vorla::fixes {

bool sha256_hex_equals(const uint8_t* bytes, size_t length, const char* expected_hex) {
  if (!expected_hex || (!bytes && length > 0)) return false;
  Sha256 hash;
  Sha256Digest digest{};
  if (!hash.add(bytes, length) || !hash.finish(digest)) return false;
  char hex[65];
  sha256_hex(digest, hex);
  // Stops at the text's terminator, which never equals a digit: a short
  // text is a mismatch and nothing past it is read.
  for (size_t i = 0; i < 64; ++i) {
    if (expected_hex[i] != hex[i]) return false;
  }
  return true;
}

}  // namespace vorla::fixes
