// Arbitrary bytes as a manifest and its text catalog: the JSON reader and
// the schema either refuse with an exception or give assets that keep the
// schema's promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "runtime/artwork/pack/artwork_manifest.h"
#include "runtime/artwork/pack/catalog_json.h"
#include "runtime/artwork/pack/language_catalog.h"

using namespace vorla::artwork;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte splits the input into the manifest and the catalog.
  if (size < 1) return 0;
  const size_t split = size > 1 ? 1 + data[0] % (size - 1) : 1;
  const std::span<const uint8_t> manifest_bytes(data + 1, split - 1);
  const std::span<const uint8_t> catalog_bytes(data + split, size - split);
  static const ArchiveMemberNames kMembers = {"manifest.json", "text/en-EN.json", "text/ru-RU.json",
                                              "images/menu.png", "images/loading.png"};
  try {
    const nlohmann::json manifest = vorla::artwork_pack_detail::parse_json(manifest_bytes);
    const nlohmann::json catalog = vorla::artwork_pack_detail::parse_json(catalog_bytes);
    try {
      select_artwork_language_catalog(manifest, kMembers, kRussianLocale);
    } catch (const std::exception&) {
    }
    for (const ArtworkAsset& asset : parse_artwork_manifest(manifest, catalog, kMembers)) {
      if (asset.text_runs.size() > 64 || asset.replacement_width < 32 || asset.replacement_width > 4096 ||
          !asset.source_texture_path.starts_with("data/"))
        std::abort();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
