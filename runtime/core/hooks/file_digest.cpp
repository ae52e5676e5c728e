// SHA-256 of a file, with the optional normalisation of the executable's
// large-address-aware flag and header checksum.

#include <windows.h>

#include <cstring>
#include <optional>
#include <vector>

#include "runtime/core/file_handle.h"
#include "runtime/core/hooks/file_sha256.h"
#include "runtime/core/hooks/module_digest.h"
#include "runtime/core/hooks/pe_headers.h"
#include "runtime/core/hooks/sha256.h"

namespace vorla {
namespace {

// Streams a file through SHA-256 in fixed-size chunks and gives the digest as hexadecimal text or
// as a yes-or-no comparison. When a normalisation is passed, the PE headers are read first to find
// two field offsets, and the affected bytes are replaced in the chunk buffer before hashing, so
// the file itself is not written. file_digest_equals and file_digest_matches both rest on
// file_sha256_hex and return plain false for a failed read as well as for a different digest.
constexpr DWORD kReadChunk = 32768;
constexpr size_t kDigestHexChars = 64;

// A short read counts as failure, so a header cut off by the end of the file is refused and its
// missing bytes are not parsed.
bool read_at(HANDLE file, uint64_t offset, void* out, DWORD count) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  return ReadFile(file, out, count, &read, &at) && read == count;
}

// File offsets of the two fields that large-address-aware tools rewrite.
struct NormalizedFields {
  uint64_t characteristics_low;  // low byte of the file header's characteristics
  uint64_t checksum;             // the optional header's four checksum bytes
};

std::optional<NormalizedFields> locate_normalized_fields(HANDLE file) {
  const std::optional<PeHeaders> headers =
      read_pe_headers([file](uint32_t offset, void* out, uint32_t size) {
        return read_at(file, offset, out, size);
      });
  if (!headers) return std::nullopt;
  return NormalizedFields{headers->characteristics_offset, headers->checksum_offset};
}

// Replaces the normalised bytes that fall inside the chunk at `chunk_offset`.
void normalize_chunk(uint8_t* chunk, uint64_t chunk_offset, DWORD length,
                     const NormalizedFields& fields, const FileIdentityNormalization& values) {
  // Tests one byte at a time because the checksum may straddle two chunks. With the field at
  // offset 32766, two bytes land at the end of the first chunk and the other two at indexes 0 and
  // 1 of the next.
  const auto patch = [&](uint64_t offset, uint8_t value) {
    if (offset >= chunk_offset && offset < chunk_offset + length) chunk[offset - chunk_offset] = value;
  };
  const uint64_t characteristics = fields.characteristics_low;
  if (characteristics >= chunk_offset && characteristics < chunk_offset + length) {
    uint8_t& byte = chunk[characteristics - chunk_offset];
    // Only bit 0x20 is forced; the other seven bits are hashed as they lie on disk, so any other
    // change to this byte still alters the digest.
    byte = values.large_address_aware ? (byte | 0x20) : (byte & ~0x20);
  }
  // Lowest byte first, as PE stores it: a checksum of 0x00123456 is hashed as 56 34 12 00.
  for (int i = 0; i < 4; ++i)
    patch(fields.checksum + i, static_cast<uint8_t>(values.checksum >> (8 * i)));
}

bool hash_file(HANDLE file, const std::optional<NormalizedFields>& fields,
               const FileIdentityNormalization* normalization,
               Sha256Digest& digest) {
  Sha256 hash;
  if (!hash.valid()) return false;
  std::vector<uint8_t> chunk(kReadChunk);
  uint64_t offset = 0;
  for (;;) {
    // Explicit offsets: locating the normalised fields moved the file pointer.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (!ReadFile(file, chunk.data(), kReadChunk, &read, &at)) {
      // A read with an explicit offset at or past the end fails with this error, so it is the
      // normal end of the loop; any other error abandons the digest.
      if (GetLastError() != ERROR_HANDLE_EOF) return false;
      read = 0;
    }
    if (read == 0) break;
    if (fields && normalization) normalize_chunk(chunk.data(), offset, read, *fields, *normalization);
    if (!hash.add(chunk.data(), read)) return false;
    // Advances by what was read, not by the buffer size: a 70000-byte file gives offsets 0, 32768
    // and 65536, the last read returning 4464 bytes.
    offset += read;
  }
  return hash.finish(digest);
}

bool equals_ignoring_case(const char* expected, const char (&actual)[kDigestHexChars + 1]) {
  // The bound includes the terminator at index 64. A shorter expected text differs at its own NUL
  // and is read no further, and a longer one differs at index 64.
  for (size_t i = 0; i <= kDigestHexChars; ++i) {
    const char a = actual[i];
    char e = expected[i];
    if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
    if (a != e) return false;
    if (a == '\0') return true;
  }
  return true;
}

}  // namespace

bool file_sha256_hex(const wchar_t* path, const FileIdentityNormalization* normalization,
                     char (&hex)[65]) {
  if (!path) return false;
  // A normalised check is of the executable as it lies on disk; refuse to
  // read it while somebody else may be rewriting it.
  const DWORD share = normalization ? FILE_SHARE_READ
                                    : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  FileHandle file(CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) return false;

  std::optional<NormalizedFields> fields;
  if (normalization) {
    fields = locate_normalized_fields(file.get());
    // A file whose fields cannot be found is refused, not hashed as it stands.
    if (!fields) return false;
  }
  Sha256Digest digest{};
  if (!hash_file(file.get(), fields, normalization, digest)) return false;
  sha256_hex(digest, hex);
  return true;
}

bool digest_text_equals(const char* expected_hex, const char (&actual)[65]) {
  return expected_hex && equals_ignoring_case(expected_hex, actual);
}

bool file_digest_equals(const wchar_t* path, const char* expected_hex,
                        const FileIdentityNormalization* normalization) {
  if (!path || !expected_hex) return false;
  char hex[kDigestHexChars + 1];
  return file_sha256_hex(path, normalization, hex) && digest_text_equals(expected_hex, hex);
}

bool file_digest_matches(const wchar_t* path, const char* expected_hex,
                         const FileIdentityNormalization* normalization) {
  return file_digest_equals(path, expected_hex, normalization);
}

}  // namespace vorla
