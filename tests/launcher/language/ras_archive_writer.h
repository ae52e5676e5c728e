#pragma once
// Test tool: RAS archives as the game writes them, the inverse of the
// runtime's descrambling, with checksums of the descrambled header and
// tables, and ways to break each part.

#include <cstdint>
#include <string>
#include <vector>

namespace vorla::launcher::testing {

struct RasMember {
  std::string name;
  uint32_t directory = 0;
  std::string data;
  int64_t unpacked = -1;  // -1: the data's size (stored unpacked)
};

struct RasArchive {
  uint32_t seed = 0x1234567;
  std::vector<std::string> directories{"data/"};
  std::vector<RasMember> members;
  uint32_t extra_file_table_bytes = 0;  // padding after the last entry
  bool wrong_header_checksum = false;
  bool wrong_file_table_checksum = false;

  std::string bytes() const;
};

// The bytes that descramble to `plain` with `seed`.
std::vector<uint8_t> scramble(const std::vector<uint8_t>& plain, uint32_t seed);

}  // namespace vorla::launcher::testing
