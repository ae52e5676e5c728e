#pragma once
// One seed of a fuzz target's smoke run, as write_fuzz_seeds writes it. A
// set of seeds that needs more than a few lines is written in a file of its
// own and registered in write_fuzz_seeds' table.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::testing::fuzz_seeds {

using Bytes = std::vector<uint8_t>;

struct Seed {
  std::string name;
  Bytes bytes;
};

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A seed that no longer passes the gate it was written for reaches nothing
// behind it: its writer refuses to write it, and the seeds check fails.
inline void require_gate(bool passed, const std::string& seed, const std::string& gate) {
  if (!passed) throw std::runtime_error(seed + " no longer passes " + gate);
}

// The sets written in files of their own.
std::vector<Seed> artwork_manifest_seeds();
std::vector<Seed> probe_reply_seeds();
std::vector<Seed> shader_decode_seeds();

}  // namespace vorla::testing::fuzz_seeds
