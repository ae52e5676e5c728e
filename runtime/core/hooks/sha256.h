#pragma once
// SHA-256 through the system's cryptography provider ("SHA256"), for the
// identity checks of the game's files and code. One object hashes one
// message; the provider and the hash are closed with it.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorla {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the provider or the hash could not be created; add() and
  // finish() then fail too.
  bool valid() const { return hash_ != nullptr; }
  bool add(const uint8_t* bytes, size_t count);
  bool finish(Sha256Digest& digest);

 private:
  void* algorithm_ = nullptr;
  void* hash_ = nullptr;
};

// The digest as 64 lower-case hexadecimal digits and a NUL.
void sha256_hex(const Sha256Digest& digest, char (&hex)[65]);

}  // namespace vorla
