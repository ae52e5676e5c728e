// Arbitrary bytes as a manifest and its text catalog: the JSON reader, the
// choice of catalog for either locale and the schema either refuse with an
// exception or give a selection and assets that keep their promises. Input:
// the manifest, a NUL byte (which no JSON text holds), then the catalog;
// without a NUL, all of it is the manifest.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/artwork/pack/artwork_manifest.h"
#include "runtime/artwork/pack/catalog_json.h"
#include "runtime/artwork/pack/language_catalog.h"

using namespace vorla::artwork;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t split = nul ? static_cast<size_t>(nul - data) : size;
  const std::span<const uint8_t> manifest_bytes(data, split);
  const std::span<const uint8_t> catalog_bytes = nul ? std::span(data + split + 1, size - split - 1)
                                                     : std::span<const uint8_t>();
  static const ArchiveMemberNames kMembers = {"manifest.json", "text/en-EN.json", "text/ru-RU.json",
                                              "images/menu.png", "images/loading.png"};
  try {
    const nlohmann::json manifest = vorla::artwork_pack_detail::parse_json(manifest_bytes);
    // The opener reads the selected member and proves it by the digest and
    // the declared locale: a selection names a member, a digest it can
    // compare, and falls back to English exactly when the requested locale
    // has no catalog of its own.
    for (const std::string_view requested : {kEnglishLocale, kRussianLocale}) {
      try {
        const ArtworkCatalogSelection selection = select_artwork_language_catalog(manifest, kMembers, requested);
        if (!kMembers.contains(selection.path) || !is_lower_hex_digest(selection.sha256) ||
            selection.fallback != (selection.locale != requested) ||
            (selection.fallback && selection.locale != kEnglishLocale))
          std::abort();
      } catch (const std::exception&) {
      }
    }
    const nlohmann::json catalog = vorla::artwork_pack_detail::parse_json(catalog_bytes);
    for (const ArtworkAsset& asset : parse_artwork_manifest(manifest, catalog, kMembers)) {
      if (asset.text_runs.size() > 64 || asset.replacement_width < 32 || asset.replacement_width > 4096 ||
          !asset.source_texture_path.starts_with("data/"))
        std::abort();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
