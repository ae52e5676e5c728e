#pragma once
// The '/'-separated components of a path, empty ones included, as both the
// archive's member names and the game's texture names are checked.

#include <string_view>

namespace vorla::artwork {

// Calls `accept` on each component in order; false at the first it refuses.
template <typename Accept>
bool all_path_components(std::string_view path, Accept&& accept) {
  for (;;) {
    const size_t slash = path.find('/');
    if (!accept(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace vorla::artwork
