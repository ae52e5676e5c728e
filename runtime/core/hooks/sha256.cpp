/*
 * Hashes a message in pieces through a CNG hash object that the constructor opens: add() for each
 * piece, then one finish(), after which the object takes no more data.
 */
#include "runtime/core/hooks/sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

namespace vorla {

Sha256::Sha256() {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return;
  algorithm_ = algorithm;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // On failure algorithm_ stays set, so the destructor still closes the provider.
  if (BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) hash_ = hash;
}

Sha256::~Sha256() {
  // The hash goes before the provider it was created from.
  if (hash_) BCryptDestroyHash(hash_);
  if (algorithm_) BCryptCloseAlgorithmProvider(algorithm_, 0);
}

bool Sha256::add(const uint8_t* bytes, size_t count) {
  if (!hash_) return false;
  // The provider takes 32-bit lengths.
  while (count > 0) {
    // The minimum is taken in size_t, before narrowing; 2.5 GiB goes in as parts of 1, 1 and 0.5
    // GiB.
    const auto part = static_cast<ULONG>(std::min<size_t>(count, 0x40000000));
    if (!BCRYPT_SUCCESS(BCryptHashData(hash_, const_cast<PUCHAR>(bytes), part, 0))) return false;
    bytes += part;
    count -= part;
  }
  return true;
}

bool Sha256::finish(Sha256Digest& digest) {
  return hash_ && BCRYPT_SUCCESS(BCryptFinishHash(hash_, digest.data(), digest.size(), 0));
}

void sha256_hex(const Sha256Digest& digest, char (&hex)[65]) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < digest.size(); ++i) {
    // High nibble first: 0xA3 gives "a3".
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  hex[64] = '\0';
}

}  // namespace vorla
