#pragma once
// Which text catalog of the pack serves the game's text language: the
// manifest's default English catalog, or a declared catalog of the requested
// locale. Free of platform headers; failures throw std::runtime_error.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/artwork/pack/artwork_manifest.h"

namespace vorla::artwork {

inline constexpr std::string_view kEnglishLocale = "en-EN";
inline constexpr std::string_view kRussianLocale = "ru-RU";

struct ArtworkCatalogSelection {
  std::string path;     // archive member of the catalog
  std::string sha256;   // 64 lower-case hexadecimal digits
  std::string locale;   // the declared locale the catalog must state
  bool fallback = false;  // the requested locale has no catalog of its own
};

ArtworkCatalogSelection select_artwork_language_catalog(const nlohmann::json& manifest,
                                                        const ArchiveMemberNames& member_names,
                                                        std::string_view requested_locale);

}  // namespace vorla::artwork
