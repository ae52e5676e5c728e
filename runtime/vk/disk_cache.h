#pragma once
// The compiled (disk) cache of a session's pipelines, kept in memory only: nothing
// is ever written to disk, so the cache lives as long as its owner and a new
// process starts empty. Entries are whole byte blobs under a text key.
// Plain C++: no Windows or Vulkan header.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorla::vk {

struct DiskCacheTotals {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t rejected = 0;  // entries found but unusable for the reader
  uint64_t writes = 0;
  uint64_t skipped = 0;   // writes of bytes the entry already held
  uint64_t io_failures = 0;
};

class DiskCache {
 public:
  explicit DiskCache(std::wstring root) : root_(std::move(root)) {}

  const std::wstring& root() const { return root_; }
  // The entry's bytes, or null; counts a hit or a miss.
  const std::vector<uint8_t>* find(const std::string& key);
  // Counts an entry that find gave but the reader could not use.
  void reject() { ++totals_.rejected; }
  void store(const std::string& key, std::vector<uint8_t> bytes);
  const DiskCacheTotals& totals() const { return totals_; }

 private:
  std::wstring root_;
  std::map<std::string, std::vector<uint8_t>> entries_;
  DiskCacheTotals totals_;
};

// A cache for `root`; none for a null or empty root.
std::shared_ptr<DiskCache> make_disk_cache(const wchar_t* root);

}  // namespace vorla::vk
