// Arbitrary bytes as an artwork pack archive: the open either refuses with
// the reader's own error or gives an index whose members all lie inside the
// file and read back through the CRC check.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/artwork/pack/archive_index.h"

using namespace vorla::asset_pack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr ArchiveLimits kLimits{0x40000000, 0x20000000, 0x4000000, 0x400000, 1024, 1024};
  const ArchiveReader read = [data, size](uint64_t offset, uint32_t count) {
    check_read_range(offset, count, size);
    return std::vector<uint8_t>(data + offset, data + offset + count);
  };
  try {
    check_archive_size(size, kLimits);
    const ArchiveIndex index = index_archive(size, kLimits, read);
    for (uint32_t i = 0; i < index.members.size(); ++i) {
      if (index.spans[i].data_end > size) std::abort();
      try {
        const uint32_t found = find_member_for_read(index, kLimits.name_bytes, index.members[i].name,
                                                    index.members[i].size);
        if (found != i || read_indexed_member(index, found, read).size() != index.members[i].size)
          std::abort();
      } catch (const Error&) {
        // A CRC mismatch is the reader's answer to damaged data.
      }
    }
  } catch (const Error&) {
  }
  return 0;
}
