#pragma once
// Compiled shader stages kept in the disk cache, so that a later process
// finds the SPIR-V of a GLSL text it has compiled before. An entry holds the
// exact text it was compiled from beside the words: two texts whose key
// hashes agree never share a module, and an entry is used only when it still
// reads as a whole module.
// Plain C++: no Windows or Vulkan header.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::vk {

struct ShaderCompileLimits;

// The cache key of `source` compiled for `stage` under `limits` (the limits
// decide whether a text compiles at all, so they are part of the key).
std::string compiled_stage_key(uint32_t stage, std::string_view source, const ShaderCompileLimits& limits);

// The entry bytes of `words` compiled from `source`.
std::vector<uint8_t> pack_compiled_stage(std::string_view source, const std::vector<uint32_t>& words);

// The words of an entry made from exactly `source`: false (and `words`
// empty) for an entry of another text, a damaged entry, or one that is not
// a SPIR-V module of at most `max_words` words.
bool unpack_compiled_stage(const std::vector<uint8_t>& entry, std::string_view source, uint32_t max_words,
                           std::vector<uint32_t>& words);

}  // namespace vorla::vk
