/*
 * Rewrites a game texture name into the caller's buffer and then checks that the result is a
 * canonical data path. Characters are folded first, so the later prefix, suffix and component
 * tests need only one spelling. The returned view points into that buffer, or is empty on refusal.
 */
#include "runtime/artwork/pack/texture_name.h"

#include <cstdint>
#include <cstring>

#include "runtime/artwork/pack/path_components.h"

namespace vorla::artwork {
namespace {

constexpr std::string_view kSpritePrefix = "x_as: ";
constexpr std::string_view kAlphaSuffix = " w/alpha";
constexpr std::string_view kDataPrefix = "data/";
constexpr std::string_view kDdsSuffix = ".dds";

bool canonical_components(std::string_view path) {
  return all_path_components(path, [](std::string_view component) {
    return !component.empty() && component != "." && component != "..";
  });
}

}  // namespace

std::string_view normalize_game_texture_name(std::string_view name, std::span<char> out) {
  if (name.empty() || name.size() > kMaxGameTextureName || name.size() > out.size()) return {};
  size_t length = 0;
  for (const char c : name) {
    const uint8_t byte = static_cast<uint8_t>(c);
    if (c == '\\') {
      out[length++] = '/';
    } else if (c >= 'A' && c <= 'Z') {
      out[length++] = static_cast<char>(c - 'A' + 'a');
    } else if (byte < 0x20) {
      return {};
    } else {
      // Only ASCII letters are folded; bytes from 0x80 up pass unchanged.
      out[length++] = c;
    }
  }
  std::string_view path(out.data(), length);
  if (path.starts_with(kSpritePrefix)) {
    std::string_view rest = path.substr(kSpritePrefix.size());
    const bool dropped_slash = rest.starts_with('/');
    if (dropped_slash) rest.remove_prefix(1);
    if (rest.size() >= kAlphaSuffix.size() && rest.ends_with(kAlphaSuffix))
      rest.remove_suffix(kAlphaSuffix.size());
    if (rest.starts_with(kDataPrefix)) {
      path = rest;
    } else {
      // A rooted name outside the data folder is not the game's own.
      if (dropped_slash || rest.size() + kDataPrefix.size() > out.size()) return {};
      // The rest starts at byte 6 and moves to byte 5, so the ranges overlap and need memmove.
      // "X_AS: Ui\Logo.dds w/alpha" leaves "ui/logo.dds" here and ends as "data/ui/logo.dds".
      std::memmove(out.data() + kDataPrefix.size(), rest.data(), rest.size());
      std::memcpy(out.data(), kDataPrefix.data(), kDataPrefix.size());
      path = std::string_view(out.data(), kDataPrefix.size() + rest.size());
    }
  }
  // Tested only after the prefix is dropped, because "x_as: " holds a colon itself.
  if (path.find(':') != std::string_view::npos) return {};
  if (!path.starts_with(kDataPrefix) || path.size() < kDdsSuffix.size() || !path.ends_with(kDdsSuffix))
    return {};
  if (!canonical_components(path)) return {};
  return path;
}

}  // namespace vorla::artwork
