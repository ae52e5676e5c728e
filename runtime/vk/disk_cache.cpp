#include "runtime/vk/disk_cache.h"

namespace vorla::vk {

const std::vector<uint8_t>* DiskCache::find(const std::string& key) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) {
    ++totals_.misses;
    return nullptr;
  }
  ++totals_.hits;
  return &found->second;
}

void DiskCache::store(const std::string& key, std::vector<uint8_t> bytes) {
  std::vector<uint8_t>& entry = entries_[key];
  if (entry == bytes && !bytes.empty()) {
    ++totals_.skipped;
    return;
  }
  entry = std::move(bytes);
  ++totals_.writes;
}

std::shared_ptr<DiskCache> make_disk_cache(const wchar_t* root) {
  if (root == nullptr || *root == L'\0') return nullptr;
  return std::make_shared<DiskCache>(root);
}

}  // namespace vorla::vk
