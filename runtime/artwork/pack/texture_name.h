#pragma once
// The canonical form of a game texture name: how the game's sprite names and
// the manifest's source paths meet. Free of platform headers.

#include <cstddef>
#include <span>
#include <string_view>

namespace vorla::artwork {

// Longest name accepted, and the buffer size callers give.
inline constexpr size_t kMaxGameTextureName = 1024;

// The canonical full data DDS path of `name` written into `out`: lower case,
// '/' separators, "data/" first, ".dds" last, no empty, "." or ".."
// component. The game's "x_as: " prefix and " w/alpha" suffix are dropped and
// a name relative to the data folder gains "data/". An empty view when the
// name has no such form or does not fit `out`.
std::string_view normalize_game_texture_name(std::string_view name, std::span<char> out);

}  // namespace vorla::artwork
