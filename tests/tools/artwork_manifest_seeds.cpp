// Seeds of the artwork manifest fuzz target: a manifest, a NUL and a text
// catalog, each pair one that the catalog selection and the manifest schema
// both accept, so that the fuzzer starts inside the declared catalogs, the
// asset records and the catalog's entry limits.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/artwork/pack/artwork_manifest.h"
#include "runtime/artwork/pack/language_catalog.h"
#include "tests/artwork/pack/pack_documents.h"
#include "tests/tools/fuzz_seed.h"

namespace vorla::testing::fuzz_seeds {
namespace {

using nlohmann::json;
using namespace vorla::artwork;

// The members the target's archive holds.
const ArchiveMemberNames& pack_members() {
  static const ArchiveMemberNames names = {"manifest.json", "text/en-EN.json", "text/ru-RU.json",
                                           "images/menu.png", "images/loading.png"};
  return names;
}

Seed pair(const std::string& name, const json& manifest, const json& catalog, const char* russian_selects) {
  require_gate(select_artwork_language_catalog(manifest, pack_members(), kRussianLocale).locale == russian_selects,
               name, std::string("the catalog selection of ") + russian_selects);
  require_gate(!parse_artwork_manifest(manifest, catalog, pack_members()).empty(), name, "the manifest schema");
  return {name, bytes_of(manifest.dump() + std::string(1, '\0') + catalog.dump())};
}

}  // namespace

std::vector<Seed> artwork_manifest_seeds() {
  using namespace vorla::artwork::testing;
  json english_declared = good_manifest();
  english_declared["language_catalogs"] = {{"en-EN", bilingual_manifest()["language_catalogs"]["en-EN"]}};
  return {
      pair("english", good_manifest(), good_catalog("en-EN"), "en-EN"),
      pair("russian", good_manifest(), good_catalog("ru-RU"), "en-EN"),
      {"manifest_alone", bytes_of(good_manifest().dump())},
      pair("declared_russian", bilingual_manifest(), good_catalog("ru-RU"), "ru-RU"),
      pair("declared_english_only", english_declared, good_catalog("en-EN"), "en-EN"),
      pair("catalog_at_entry_limits", bilingual_manifest(), catalog_at_entry_limits("ru-RU"), "ru-RU"),
  };
}

}  // namespace vorla::testing::fuzz_seeds
