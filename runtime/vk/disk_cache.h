#pragma once
// The compiled (disk) cache of a session's pipeline data and shader stages: whole byte blobs
// under a text key, kept in memory and, under a root folder, in one file per
// key so that a later process starts warm. A file is written whole or not at
// all (written under a temporary name, then renamed over the entry); a file
// that is truncated, corrupt or made for another key is rejected, counted,
// and rebuilt by the next store, never handed out.
// Plain C++: no Windows or Vulkan header.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorla::vk {

struct DiskCacheTotals {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t rejected = 0;  // entries found but unusable (bad file or refused by the reader)
  uint64_t writes = 0;
  uint64_t skipped = 0;   // writes of bytes the entry already held
  uint64_t io_failures = 0;
};

class DiskCache {
 public:
  // `folder` empty: memory only.
  explicit DiskCache(std::wstring root, std::filesystem::path folder = {})
      : root_(std::move(root)), folder_(std::move(folder)) {}

  const std::wstring& root() const { return root_; }
  // The entry's bytes, or null; counts a hit or a miss (and a rejection for
  // a file that failed its checks).
  const std::vector<uint8_t>* find(const std::string& key);
  // Counts an entry that find gave but the reader could not use; the entry
  // is forgotten so that the next store writes it again.
  void reject(const std::string& key);
  void store(const std::string& key, std::vector<uint8_t> bytes);
  const DiskCacheTotals& totals() const { return totals_; }

  // The file that holds `key` under the folder.
  std::filesystem::path entry_path(const std::string& key) const;

 private:
  bool read_entry(const std::string& key, std::vector<uint8_t>& bytes);
  bool write_entry(const std::string& key, const std::vector<uint8_t>& bytes);

  std::wstring root_;
  std::filesystem::path folder_;
  std::map<std::string, std::vector<uint8_t>> entries_;
  DiskCacheTotals totals_;
};

// An entry file's bytes: the key and payload behind a header that names
// the format and the payload's checksum.
std::vector<uint8_t> encode_disk_cache_entry(const std::string& key, const std::vector<uint8_t>& payload);
// The payload of an entry file made for exactly `key`; false (and `payload`
// untouched) for a truncated, corrupt or foreign file.
bool decode_disk_cache_entry(const std::vector<uint8_t>& data, const std::string& key,
                             std::vector<uint8_t>& payload);

// A cache for `root`; none for a null or empty root, and none when the root
// is not an absolute path or its folder cannot be made (the caller logs it).
std::shared_ptr<DiskCache> make_disk_cache(const wchar_t* root);

}  // namespace vorla::vk
