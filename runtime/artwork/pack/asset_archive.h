#pragma once
// The artwork pack's archive as an open file: the validated index of
// archive_index.h over one read-only file handle. Opening refuses the whole
// pack on the first fault and leaves nothing open; every member read checks
// the caller's budget and the member's CRC-32. Reads may come from several
// threads: they share the one handle under a lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/artwork/pack/archive_index.h"

namespace vorla::asset_pack {

class AssetArchive {
 public:
  AssetArchive();
  ~AssetArchive();
  AssetArchive(AssetArchive&&) noexcept;
  AssetArchive& operator=(AssetArchive&&) noexcept;

  // In central directory order; empty for a moved-from handle.
  const std::vector<ArchiveMember>& members() const;

 private:
  struct Impl;
  explicit AssetArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;

  friend AssetArchive open_asset_archive(const std::wstring& path, ArchiveLimits limits);
  friend std::vector<uint8_t> read_archive_member(const AssetArchive& archive, std::string_view name,
                                                  uint32_t budget);
};

// Throws Error on any refusal, with the file closed again.
AssetArchive open_asset_archive(const std::wstring& path, ArchiveLimits limits);

// The member's bytes; `budget` is the largest size the caller accepts.
// Throws Error; a refused read leaves the archive usable.
std::vector<uint8_t> read_archive_member(const AssetArchive& archive, std::string_view name,
                                         uint32_t budget);

}  // namespace vorla::asset_pack
