/*
 * Keeps byte payloads by key in memory and, when a folder is set, in one checked file per key. A
 * lookup tries memory first and then the file, whose contents stay in memory once they decode. A
 * store writes the file before it updates memory. Damaged or foreign files count as rejected and
 * read as misses, so callers only ever see whole payloads.
 */
#include "runtime/vk/disk_cache.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vorla::vk {
namespace {

// Entry file: magic, format version, key length, payload length, payload
// checksum, then the key and the payload. Little-endian fixed-width fields.
constexpr char kMagic[4] = {'V', 'R', 'L', 'C'};
constexpr uint32_t kFormatVersion = 1;
// Fields start at offsets 0, 4, 8, 12 and 20, and the key follows at 28. The decoder uses these
// offsets as literals, so a change of layout must touch both sides and the format version.
constexpr size_t kHeaderBytes = 4 + 4 + 4 + 8 + 8;
constexpr uint32_t kLargestKey = 4096;
constexpr uint64_t kLargestPayload = uint64_t{1} << 30;

uint64_t fnv1a(const uint8_t* data, size_t size) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
  return hash;
}

void put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t get(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t{in[i]} << (8 * i);
  return value;
}

}  // namespace

std::vector<uint8_t> encode_disk_cache_entry(const std::string& key, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> data(kMagic, kMagic + 4);
  put(data, kFormatVersion, 4);
  put(data, key.size(), 4);
  put(data, payload.size(), 8);
  put(data, fnv1a(payload.data(), payload.size()), 8);
  data.insert(data.end(), key.begin(), key.end());
  data.insert(data.end(), payload.begin(), payload.end());
  return data;
}

bool decode_disk_cache_entry(const std::vector<uint8_t>& data, const std::string& key,
                             std::vector<uint8_t>& payload) {
  if (data.size() < kHeaderBytes || std::memcmp(data.data(), kMagic, 4) != 0) return false;
  if (get(data.data() + 4, 4) != kFormatVersion) return false;
  const uint64_t key_bytes = get(data.data() + 8, 4);
  const uint64_t payload_bytes = get(data.data() + 12, 8);
  // Bounding both lengths first keeps the sum below from overflowing.
  if (key_bytes > kLargestKey || payload_bytes > kLargestPayload) return false;
  // The size must match exactly: a file cut short or with bytes after the payload is refused.
  if (data.size() != kHeaderBytes + key_bytes + payload_bytes) return false;
  const uint8_t* stored_key = data.data() + kHeaderBytes;
  // Two keys with the same hash share a file name, so the stored key decides whose entry this is.
  if (key_bytes != key.size() || std::memcmp(stored_key, key.data(), key.size()) != 0) return false;
  const uint8_t* stored_payload = stored_key + key_bytes;
  // `payload` is assigned only after this last check, so a refused entry leaves it untouched.
  if (fnv1a(stored_payload, payload_bytes) != get(data.data() + 20, 8)) return false;
  payload.assign(stored_payload, stored_payload + payload_bytes);
  return true;
}

std::filesystem::path DiskCache::entry_path(const std::string& key) const {
  // A hash names the file: keys may hold characters a file name cannot.
  char name[32];
  const uint64_t hash = fnv1a(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  std::snprintf(name, sizeof(name), "%016llx.bin", static_cast<unsigned long long>(hash));
  return folder_ / name;
}

bool DiskCache::read_entry(const std::string& key, std::vector<uint8_t>& bytes) {
  std::ifstream file(entry_path(key), std::ios::binary);
  // A file that cannot be opened is a plain miss and is not counted as rejected.
  if (!file) return false;
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!decode_disk_cache_entry(data, key, bytes)) {
    ++totals_.rejected;
    return false;
  }
  return true;
}

bool DiskCache::write_entry(const std::string& key, const std::vector<uint8_t>& bytes) {
  const std::vector<uint8_t> data = encode_disk_cache_entry(key, bytes);
  const std::filesystem::path target = entry_path(key);
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffered bytes, so a full disk shows up in the test below; the file must
    // also be closed before the rename.
    file.close();
    if (!file) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code error;
  // The entry appears under its real name only once it is complete, so an interrupted write leaves
  // at most a .tmp file.
  std::filesystem::rename(temporary, target, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

// The pointer leads into `entries_`: rejecting the same key ends its life, and storing it again
// changes the bytes behind it.
const std::vector<uint8_t>* DiskCache::find(const std::string& key) {
  auto found = entries_.find(key);
  if (found == entries_.end() && !folder_.empty()) {
    std::vector<uint8_t> bytes;
    if (read_entry(key, bytes)) found = entries_.emplace(key, std::move(bytes)).first;
  }
  if (found == entries_.end()) {
    ++totals_.misses;
    return nullptr;
  }
  ++totals_.hits;
  return &found->second;
}

// For a caller that found the payload unusable. Only the copy in memory goes; the file stays until
// a store replaces it.
void DiskCache::reject(const std::string& key) {
  ++totals_.rejected;
  entries_.erase(key);
}

void DiskCache::store(const std::string& key, std::vector<uint8_t> bytes) {
  const auto found = entries_.find(key);
  // Bytes equal to those in memory are not written again, though an empty payload always takes the
  // full path.
  if (found != entries_.end() && found->second == bytes && !bytes.empty()) {
    ++totals_.skipped;
    return;
  }
  if (!folder_.empty() && !write_entry(key, bytes)) {
    ++totals_.io_failures;
    // After a failed write, neither the new bytes nor an older copy stay in memory.
    entries_.erase(key);
    return;
  }
  // Without a folder this is the only copy, and it still counts as a write.
  entries_[key] = std::move(bytes);
  ++totals_.writes;
}

std::shared_ptr<DiskCache> make_disk_cache(const wchar_t* root) {
  if (root == nullptr || *root == L'\0') return nullptr;
  // Only an absolute root is trusted: a relative one would land wherever
  // the process's current folder happens to be.
  const std::filesystem::path folder(root);
  if (!folder.is_absolute()) return nullptr;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // Confirms that the path really is a folder before a cache is built on it; otherwise the caller
  // gets null and no cache.
  if (error || !std::filesystem::is_directory(folder, error)) return nullptr;
  return std::make_shared<DiskCache>(root, folder);
}

}  // namespace vorla::vk
