/*
 * Hashes a buffer through Windows CNG and returns the digest as hexadecimal text. A call opens the
 * provider, asks how large a working buffer the hash needs, feeds the input in chunks and formats
 * the result. Two small wrappers release the handles on every way out, including a throw.
 */
#include "runtime/artwork/pack/sha256_hex.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace vorla::artwork {
namespace {

constexpr ULONG kDigestBytes = 32;
constexpr ULONG kMaxHashObjectBytes = 0x100000;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// A failed open throws from the constructor, so the destructor runs only for an opened handle.
// Copying is deleted because two copies would close the same handle.
class Provider {
 public:
  Provider() {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      fail("SHA-256 provider unavailable");
  }
  ~Provider() { BCryptCloseAlgorithmProvider(handle_, 0); }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class HashState {
 public:
  // The hash works inside the caller's buffer, so that vector must outlive this object and must
  // not be resized meanwhile.
  HashState(BCRYPT_ALG_HANDLE provider, std::vector<UCHAR>& object) {
    if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &handle_, object.data(),
                                         static_cast<ULONG>(object.size()), nullptr, 0, 0)))
      fail("SHA-256 context unavailable");
  }
  ~HashState() { BCryptDestroyHash(handle_); }
  HashState(const HashState&) = delete;
  HashState& operator=(const HashState&) = delete;
  BCRYPT_HASH_HANDLE get() const { return handle_; }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

std::string sha256_hex(const uint8_t* bytes, size_t length) {
  Provider provider;
  ULONG object_length = 0;
  ULONG answered = 0;
  if (!BCRYPT_SUCCESS(BCryptGetProperty(provider.get(), BCRYPT_OBJECT_LENGTH,
                                        reinterpret_cast<PUCHAR>(&object_length),
                                        sizeof(object_length), &answered, 0)) ||
      answered != sizeof(object_length) || object_length > kMaxHashObjectBytes)
    fail("Invalid SHA-256 provider object size");
  std::vector<UCHAR> object(object_length);
  // Declared last so that it is destroyed first, before the buffer it works in and the provider it
  // came from.
  HashState hash(provider.get(), object);
  // CNG takes at most a ULONG per call.
  for (size_t done = 0; done < length;) {
    // An input of 0x60000000 bytes goes in as 0x40000000 and then 0x20000000. A length of zero
    // skips the loop and gives the digest of empty input.
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(length - done, 0x40000000));
    if (!BCRYPT_SUCCESS(BCryptHashData(hash.get(), const_cast<PUCHAR>(bytes + done), chunk, 0)))
      fail("SHA-256 input rejected");
    done += chunk;
  }
  UCHAR digest[kDigestBytes];
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest, kDigestBytes, 0))) fail("SHA-256 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 * kDigestBytes, '0');
  for (ULONG i = 0; i < kDigestBytes; ++i) {
    // The high half of the byte comes first: 0xA3 becomes "a3".
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return text;
}

}  // namespace vorla::artwork
