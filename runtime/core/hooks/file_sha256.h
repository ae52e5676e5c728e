#pragma once
// Inside the hooks unit: the digest of a file as text, so that one module
// file is hashed once however many known builds it is compared with.

#include "runtime/core/hooks/module_digest.h"

namespace vorla {

// 64 lower-case hexadecimal digits and a NUL; false when the file cannot be
// read (or, normalised, is not a well-formed image).
bool file_sha256_hex(const wchar_t* path, const FileIdentityNormalization* normalization,
                     char (&hex)[65]);

// `expected_hex` (any case) equals the digest text; false for null.
bool digest_text_equals(const char* expected_hex, const char (&actual)[65]);

}  // namespace vorla
