/*
 * Builds the bytes of a RAS archive in memory from the fields of a RasArchive. The plain file and
 * directory tables come first, because the header stores their sizes and checksums. The header
 * from offset 8 on and the two tables are then scrambled separately with the same seed, and the
 * members' data follows unscrambled. Checksums are taken over plain bytes, so they have to be
 * computed before scrambling.
 */
#include "tests/launcher/language/ras_archive_writer.h"

#include <cstring>

#include "runtime/launcher/language/dialog_texts.h"

namespace vorla::launcher::testing {
namespace {

// Little-endian and in place: 0x01234567 is stored as 67 45 23 01. The four bytes at `at` must
// already exist.
void put_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void append_u32(std::vector<uint8_t>& bytes, uint32_t value) {
  bytes.resize(bytes.size() + 4);
  put_u32(bytes, bytes.size() - 4, value);
}
void append_name(std::vector<uint8_t>& bytes, const std::string& name) {
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.push_back(0);
}

}  // namespace

std::vector<uint8_t> scramble(const std::vector<uint8_t>& plain, uint32_t seed) {
  std::vector<uint8_t> out(plain.size());
  // A state of 0 would stay 0 for the whole run, so seed 0 is replaced by 1.
  int32_t s = seed == 0 ? 1 : static_cast<int32_t>(seed);
  for (size_t i = 0; i < plain.size(); ++i) {
    // The state has to be signed. With the default seed 0x1234567 (19088743), q is 107846 and the
    // remainder 1, so the next state is 171 - 215692 = -215521.
    const int32_t q = s / 177;
    s = 171 * (s - 177 * q) - 2 * q;
    const auto mask = static_cast<uint8_t>((6 * i + 18) % 256);
    const auto b = static_cast<uint8_t>(static_cast<uint8_t>(plain[i] - static_cast<uint8_t>(s)) ^ mask);
    const unsigned k = static_cast<unsigned>(i % 5);
    // Rotates right by k bits: 0x01 at k = 1 becomes 0x80. A reader undoes the steps backwards:
    // rotate left, XOR the mask, add the state's low byte.
    out[i] = k == 0 ? b : static_cast<uint8_t>((b >> k) | (b << (8 - k)));
  }
  return out;
}

std::string RasArchive::bytes() const {
  std::vector<uint8_t> files;
  for (const RasMember& member : members) {
    append_name(files, member.name);
    append_u32(files, static_cast<uint32_t>(member.unpacked < 0 ? member.data.size() : member.unpacked));
    append_u32(files, static_cast<uint32_t>(member.data.size()));
    append_u32(files, 0);
    append_u32(files, member.directory);
    files.resize(files.size() + 24);
  }
  // The padding is added before the size and checksum are taken, so both cover it.
  files.resize(files.size() + extra_file_table_bytes);
  std::vector<uint8_t> directory_table;
  for (const std::string& name : directories) {
    append_name(directory_table, name);
    directory_table.resize(directory_table.size() + 16);
  }

  std::vector<uint8_t> header(44);
  std::memcpy(header.data(), "RAS\0", 4);
  put_u32(header, 4, seed);
  put_u32(header, 8, static_cast<uint32_t>(members.size()));
  put_u32(header, 12, static_cast<uint32_t>(directories.size()));
  put_u32(header, 16, static_cast<uint32_t>(files.size()));
  put_u32(header, 20, static_cast<uint32_t>(directory_table.size()));
  put_u32(header, 24, 0x3F99999A);
  put_u32(header, 32, crc32(files.data(), files.size()) ^ (wrong_file_table_checksum ? 1u : 0u));
  put_u32(header, 36, crc32(directory_table.data(), directory_table.size()));
  // Computed last, over a header that already holds the table checksums and still has zero in this
  // field. An archive with a wrong file table checksum therefore keeps a matching header checksum.
  put_u32(header, 28, crc32(header.data(), header.size()) ^ (wrong_header_checksum ? 1u : 0u));

  const std::vector<uint8_t> scrambled_header =
      scramble(std::vector<uint8_t>(header.begin() + 8, header.end()), seed);
  // The tag and the seed stay plain, since the seed is needed to descramble the rest.
  std::string out(header.begin(), header.begin() + 8);
  out.append(scrambled_header.begin(), scrambled_header.end());
  for (const auto& table : {files, directory_table}) {
    const std::vector<uint8_t> scrambled = scramble(table, seed);
    out.append(scrambled.begin(), scrambled.end());
  }
  for (const RasMember& member : members) out += member.data;
  return out;
}

}  // namespace vorla::launcher::testing
