/*
 * Chooses the text catalog for a requested locale from the manifest. The default English reference
 * is read and checked first, and it is the answer when the manifest declares no catalogs.
 * Otherwise all declarations are checked, even those not requested, and the one for the requested
 * locale replaces the default.
 */
#include "runtime/artwork/pack/language_catalog.h"

#include <nlohmann/json.hpp>

#include "runtime/artwork/pack/catalog_json.h"

namespace vorla::artwork {
namespace {

constexpr size_t kMaxDeclarations = 2;

bool supported_locale(std::string_view locale) {
  return locale == kEnglishLocale || locale == kRussianLocale;
}

}  // namespace

ArtworkCatalogSelection select_artwork_language_catalog(const nlohmann::json& manifest,
                                                        const ArchiveMemberNames& member_names,
                                                        std::string_view requested_locale) {
  if (!supported_locale(requested_locale)) refuse_catalog("Unsupported requested artwork locale");
  const auto is_member = [&member_names](const std::string& path) {
    return member_names.find(path) != member_names.end();
  };
  // Fallback starts as true for a locale other than English and is false in a declared match.
  // Asking for "ru-RU" when just "en-EN" is declared therefore returns the English catalog with
  // fallback true.
  ArtworkCatalogSelection english{read_catalog_string(manifest.at("language_file"), kMaxCatalogPathBytes),
                                  read_catalog_string(manifest.at("language_file_sha256"), kCatalogDigestChars),
                                  std::string(kEnglishLocale), requested_locale != kEnglishLocale};
  // This proves the digest's form and the member's presence; the catalog's bytes are not hashed
  // here.
  if (!is_lower_hex_digest(english.sha256) || !is_member(english.path))
    refuse_catalog("Invalid default artwork language reference");

  const auto declarations = manifest.find("language_catalogs");
  if (declarations == manifest.end()) return english;
  if (!declarations->is_object() || declarations->empty() || declarations->size() > kMaxDeclarations)
    refuse_catalog("Invalid artwork language declarations");

  bool english_declared = false;
  std::string previous_path;
  ArtworkCatalogSelection selection = english;
  // The library keeps object members in key order: "en-EN" before "ru-RU".
  for (const auto& [locale, declaration] : declarations->items()) {
    if (!supported_locale(locale)) refuse_catalog("Unsupported declared artwork locale");
    ArtworkCatalogSelection declared{read_catalog_string(declaration.at("path"), kMaxCatalogPathBytes),
                                     read_catalog_string(declaration.at("sha256"), kCatalogDigestChars),
                                     locale, false};
    // Comparing with the previous path is enough to find duplicates, since at most two
    // declarations get here. The first comparison is against an empty string, which
    // read_catalog_string would have refused as a path.
    if (!is_member(declared.path) || !is_lower_hex_digest(declared.sha256) ||
        declared.path == previous_path)
      refuse_catalog("Invalid/duplicate artwork language payload");
    previous_path = declared.path;
    if (locale == kEnglishLocale) {
      if (declared.path != english.path || declared.sha256 != english.sha256)
        refuse_catalog("Default English catalog differs from declaration");
      english_declared = true;
    }
    // The move comes last in the loop body because it empties declared, which the checks above
    // still need.
    if (locale == requested_locale) selection = std::move(declared);
  }
  if (!english_declared) refuse_catalog("Artwork language declarations need the default English catalog");
  return selection;
}

}  // namespace vorla::artwork
