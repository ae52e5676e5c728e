/*
 * Opens a pack file, builds its member index and serves member reads over the one handle. Opening
 * checks the file size and gives index_archive a callback that reads ranges; a later read finds
 * its member in that index and passes a similar callback, which takes the lock first. Everything
 * sits behind a unique pointer, so moving an archive leaves the source without an implementation,
 * and reading from it throws.
 */
#include "runtime/artwork/pack/asset_archive.h"

#include <windows.h>

#include <mutex>

#include "runtime/core/file_handle.h"

namespace vorla::asset_pack {
namespace {

[[noreturn]] void throw_win32_error(const char* what) {
  throw_asset_pack_error(std::string(what) + "; Win32 error " + std::to_string(GetLastError()));
}

}  // namespace

struct AssetArchive::Impl {
  explicit Impl(HANDLE file, uint32_t name_limit) : file(file), name_limit(name_limit) {}

  // Exactly `size` bytes at `offset`; the caller holds the read lock once
  // the archive is shared.
  std::vector<uint8_t> read_range(uint64_t offset, uint32_t size) const {
    // Ranges are checked against file_size, so that field must be set before the first read.
    check_read_range(offset, size, file_size);
    std::vector<uint8_t> bytes(size);
    if (size == 0) return bytes;
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    // Seeking and reading are two steps on one shared file position. Without the lock, another
    // thread's seek could fall between them and yield bytes from the wrong place.
    if (!SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN))
      throw_win32_error("cannot seek opened archive");
    DWORD read = 0;
    // ReadFile can succeed with fewer bytes than asked at the end of a file, hence the comparison
    // with size.
    if (!ReadFile(file.get(), bytes.data(), size, &read, nullptr) || read != size)
      throw_win32_error("cannot read opened archive");
    return bytes;
  }

  FileHandle file;
  // Mutable because members are read through a constant archive.
  mutable std::mutex read_lock;
  uint64_t file_size = 0;
  uint32_t name_limit;
  ArchiveIndex index;
};

// Defaulted here rather than in the header, because destroying the unique pointer needs the
// complete Impl.
AssetArchive::AssetArchive() = default;
AssetArchive::~AssetArchive() = default;
AssetArchive::AssetArchive(AssetArchive&&) noexcept = default;
AssetArchive& AssetArchive::operator=(AssetArchive&&) noexcept = default;
AssetArchive::AssetArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

const std::vector<ArchiveMember>& AssetArchive::members() const {
  static const std::vector<ArchiveMember> kNone;
  return impl_ ? impl_->index.members : kNone;
}

AssetArchive open_asset_archive(const std::wstring& path, ArchiveLimits limits) {
  auto impl = std::make_unique<AssetArchive::Impl>(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr),
      limits.name_bytes);
  if (!impl->file.valid()) throw_win32_error("cannot open archive");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(impl->file.get(), &size) || size.QuadPart < 0)
    throw_asset_pack_error("cannot determine archive length");
  impl->file_size = static_cast<uint64_t>(size.QuadPart);
  check_archive_size(impl->file_size, limits);
  // Nobody else holds the handle yet: the open reads without the lock.
  const AssetArchive::Impl& reader = *impl;
  impl->index = index_archive(impl->file_size, limits, [&reader](uint64_t offset, uint32_t count) {
    return reader.read_range(offset, count);
  });
  return AssetArchive(std::move(impl));
}

std::vector<uint8_t> read_archive_member(const AssetArchive& archive, std::string_view name,
                                         uint32_t budget) {
  const AssetArchive::Impl* impl = archive.impl_.get();
  if (!impl) throw_asset_pack_error("read on moved-from archive");
  const uint32_t member = find_member_for_read(impl->index, impl->name_limit, name, budget);
  // The lock is taken per range, not for the whole member, so reads from several threads may
  // interleave between ranges.
  return read_indexed_member(impl->index, member, [impl](uint64_t offset, uint32_t count) {
    const std::lock_guard<std::mutex> hold(impl->read_lock);
    return impl->read_range(offset, count);
  });
}

}  // namespace vorla::asset_pack
