#pragma once
// An asset's text entry in the selected text catalog, resolved into its
// baked text runs. Part of the manifest parse: failures throw
// std::runtime_error with the rule's message and end the whole parse.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/artwork/pack/artwork_manifest.h"

namespace vorla::artwork {

struct ArtworkTextEntry {
  std::vector<ArtworkTextRun> runs;  // in baked_text order
  bool has_loading_status = false;   // a run's key is "status.loading"
};

struct ArtworkTextCatalog {
  std::string_view language_file;  // the manifest's, prefix of every reference
  std::string_view language;       // the catalog's, "en-EN" or "ru-RU"
  const nlohmann::json& textures;
  const nlohmann::json& strings;
};

// `reference` is the asset's text_entry_reference: the language file,
// "#textures/" and a decimal index without leading zero, below 1000.
ArtworkTextEntry resolve_artwork_text_entry(std::string_view asset_name,
                                            std::string_view canonical_source_path,
                                            std::string_view reference,
                                            const ArtworkTextCatalog& catalog);

// 2 for the brand lines (drop shadow), 1 for status and story headings
// (outline), 0 for the rest.
int32_t artwork_text_decoration(std::string_view key);

}  // namespace vorla::artwork
