// The compiled disk cache's readers on arbitrary entry files: the entry
// file itself, then its payload as a compiled shader stage and as pipeline
// cache data, as the renderer reads them at start-up. Each reader either
// refuses or gives back exactly what its writer would have written. The key
// and the source text compared against are the ones the bytes carry, so
// that the fuzzer gets past the comparisons into the checks behind them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/vk/compiled_stage_cache.h"
#include "runtime/vk/disk_cache.h"
#include "runtime/vk/pipeline_cache_header.h"

namespace {

using namespace vorla::vk;

constexpr size_t kEntryKeyLength = 8;   // the entry file's key length field
constexpr size_t kEntryKey = 28;        // where its key begins
constexpr size_t kStageSourceLength = 4;
constexpr size_t kStageSource = 8;
constexpr uint32_t kMostWords = 4096;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t at) {
  if (bytes.size() < at + 4) return 0;
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

// The text of `length` bytes at `at`, cut at the end of the bytes.
std::string text_at(const std::vector<uint8_t>& bytes, size_t at, size_t length) {
  if (at >= bytes.size()) return {};
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + std::min(length, bytes.size() - at)));
}

void read_stage(const std::vector<uint8_t>& entry) {
  const std::string source = text_at(entry, kStageSource, u32_at(entry, kStageSourceLength));
  std::vector<uint32_t> words;
  if (!unpack_compiled_stage(entry, source, kMostWords, words)) {
    check(words.empty());
    return;
  }
  check(!words.empty() && words.size() <= kMostWords && words[0] == 0x07230203u);
  check(pack_compiled_stage(source, words) == entry);
}

void read_pipeline_cache(const std::vector<uint8_t>& data) {
  // The device the data names, and another.
  PipelineCacheDevice named{u32_at(data, 8), u32_at(data, 12), {}};
  if (data.size() >= 32) std::copy_n(data.begin() + 16, named.cache_uuid.size(), named.cache_uuid.begin());
  const bool matches = pipeline_cache_data_matches(data, named);
  check(matches == (data.size() >= 32 && u32_at(data, 0) >= 32 && u32_at(data, 4) == 1));
  PipelineCacheDevice other = named;
  other.device_id ^= 1;
  check(!pipeline_cache_data_matches(data, other));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  const std::string key = text_at(file, kEntryKey, u32_at(file, kEntryKeyLength));
  std::vector<uint8_t> payload;
  if (!decode_disk_cache_entry(file, key, payload)) {
    check(payload.empty());
    read_stage(file);
    read_pipeline_cache(file);
    return 0;
  }
  check(encode_disk_cache_entry(key, payload) == file);
  // An entry is never handed out under another key.
  std::vector<uint8_t> other;
  check(!decode_disk_cache_entry(file, key + "x", other) && other.empty());
  read_stage(payload);
  read_pipeline_cache(payload);
  return 0;
}
