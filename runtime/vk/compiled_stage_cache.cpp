/*
 * Packs SPIR-V words together with the GLSL text they came from, and unpacks them only after
 * checking both. The key carries just a hash and the length of the text, so the full comparison in
 * unpack_compiled_stage is what tells colliding texts apart. Numbers are written and read byte by
 * byte, lowest first, so neither alignment nor host byte order matters.
 */
#include "runtime/vk/compiled_stage_cache.h"

#include <cstdio>
#include <cstring>

#include "runtime/vk/shader_compiler.h"

namespace vorla::vk {
namespace {

constexpr char kEntryMagic[4] = {'V', 'S', 'P', 'V'};
constexpr size_t kEntryHeaderBytes = 8;  // magic, source byte count
constexpr uint32_t kSpirvMagic = 0x07230203u;

uint64_t fnv1a(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  return hash;
}

uint32_t read_u32(const uint8_t* bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= uint32_t{bytes[i]} << (8 * i);
  return value;
}

void append_u32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::string compiled_stage_key(uint32_t stage, std::string_view source, const ShaderCompileLimits& limits) {
  // The longest possible key is 110 characters, so it is never cut.
  char key[160];
  std::snprintf(key, sizeof(key), "spirv stage=%u limits=%u/%u/%u bytes=%zu fnv=%016llx", stage,
                limits.max_source_bytes, limits.max_preprocessed_bytes, limits.max_spirv_words, source.size(),
                static_cast<unsigned long long>(fnv1a(source)));
  return key;
}

std::vector<uint8_t> pack_compiled_stage(std::string_view source, const std::vector<uint32_t>& words) {
  std::vector<uint8_t> entry(kEntryMagic, kEntryMagic + 4);
  entry.reserve(kEntryHeaderBytes + source.size() + words.size() * 4);
  append_u32(entry, static_cast<uint32_t>(source.size()));
  entry.insert(entry.end(), source.begin(), source.end());
  for (const uint32_t word : words) append_u32(entry, word);
  return entry;
}

bool unpack_compiled_stage(const std::vector<uint8_t>& entry, std::string_view source, uint32_t max_words,
                           std::vector<uint32_t>& words) {
  words.clear();
  if (entry.size() < kEntryHeaderBytes || std::memcmp(entry.data(), kEntryMagic, 4) != 0) return false;
  const uint64_t source_bytes = read_u32(entry.data() + 4);
  // The source length is checked before it is subtracted below, so the module size cannot wrap.
  if (source_bytes != source.size() || entry.size() - kEntryHeaderBytes < source_bytes) return false;
  const uint8_t* stored = entry.data() + kEntryHeaderBytes;
  if (source_bytes != 0 && std::memcmp(stored, source.data(), source.size()) != 0) return false;
  const size_t module_bytes = entry.size() - kEntryHeaderBytes - source.size();
  // With a 100-byte source, an entry of 128 bytes leaves 20 for the module, which is 5 words; 127
  // bytes would leave 19 and be refused.
  if (module_bytes == 0 || module_bytes % 4 != 0 || module_bytes / 4 > max_words) return false;
  const uint8_t* module = stored + source.size();
  if (read_u32(module) != kSpirvMagic) return false;
  // Filled only after the last check, so a refusal leaves `words` empty.
  words.resize(module_bytes / 4);
  for (size_t i = 0; i < words.size(); ++i) words[i] = read_u32(module + 4 * i);
  return true;
}

}  // namespace vorla::vk
