// Which text catalog of the pack serves the requested locale.

#include "runtime/artwork/pack/language_catalog.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "tests/artwork/pack/pack_documents.h"

namespace vorla::artwork {
namespace {

using nlohmann::json;
using testing::bilingual_manifest;

// Selection needs the names alone, so no archive is built. text/other.json serves as a spare: rows
// can point at a member that exists but is neither language's catalog. The static set is built
// once, and the returned reference stays valid.
const ArchiveMemberNames& catalog_members() {
  static const ArchiveMemberNames names = {"manifest.json", "text/en-EN.json", "text/ru-RU.json",
                                           "text/other.json"};
  return names;
}

// No file is hashed here. A digit repeated 64 times has the shape of a digest, and the choice of
// digit decides its validity: 'c' is accepted, 'C' is refused for its case.
json declared(const char* path, char digit) {
  return json{{"path", path}, {"sha256", std::string(64, digit)}};
}


// Library errors are reported by number, because the full wording belongs to the library. The
// reader's own refusals are returned word for word.
std::string selection_refusal(const json& manifest, const char* requested = "ru-RU") {
  try {
    select_artwork_language_catalog(manifest, catalog_members(), requested);
  } catch (const json::exception& error) {
    return "library " + std::to_string(error.id);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(selected)";
}

TEST(LanguageCatalog, WithoutDeclarationsTheEnglishCatalogServesEveryLocale) {
  const json manifest = testing::good_manifest();
  const ArtworkCatalogSelection english = select_artwork_language_catalog(manifest, catalog_members(), "en-EN");
  EXPECT_EQ(english.path, "text/en-EN.json");
  // The digest is handed on from the manifest's default reference; selection does not compare it
  // with any file contents.
  EXPECT_EQ(english.sha256, std::string(64, 'b'));
  EXPECT_EQ(english.locale, "en-EN");
  EXPECT_FALSE(english.fallback);
  const ArtworkCatalogSelection russian = select_artwork_language_catalog(manifest, catalog_members(), "ru-RU");
  EXPECT_EQ(russian.path, "text/en-EN.json");
  EXPECT_EQ(russian.locale, "en-EN");
  // The path is the same as for the English request. `fallback` is what records that the caller
  // asked for something else.
  EXPECT_TRUE(russian.fallback);
}

TEST(LanguageCatalog, DeclaredCatalogOfTheRequestedLocaleIsChosen) {
  const ArtworkCatalogSelection russian =
      select_artwork_language_catalog(bilingual_manifest(), catalog_members(), "ru-RU");
  EXPECT_EQ(russian.path, "text/ru-RU.json");
  // The Russian declaration brings its own digest, of c, so path and digest are shown to come from
  // the same entry.
  EXPECT_EQ(russian.sha256, std::string(64, 'c'));
  EXPECT_EQ(russian.locale, "ru-RU");
  EXPECT_FALSE(russian.fallback);
  json english_only = testing::good_manifest();
  // Declarations are present this time but lack Russian. The result must be the same fallback as
  // with no declarations.
  english_only["language_catalogs"] = {{"en-EN", declared("text/en-EN.json", 'b')}};
  const ArtworkCatalogSelection fallback = select_artwork_language_catalog(english_only, catalog_members(), "ru-RU");
  EXPECT_EQ(fallback.locale, "en-EN");
  EXPECT_TRUE(fallback.fallback);
}

TEST(LanguageCatalog, BrokenDeclarationsAreRefusedWithTheirMessages) {
  // `requested` has a default, so rows that list three values ask for ru-RU. Only the first row
  // names another locale, and it leaves the manifest alone.
  struct Row {
    const char* what;
    std::function<void(json&)> change;
    std::string message;
    const char* requested = "ru-RU";
  };
  // Each row spoils one property and keeps its neighbours valid. With both at one path, the member
  // exists and the digest is well-formed, so the repeated path is what remains to refuse. English
  // at another path keeps digest b and names an existing member, so the disagreement with
  // `language_file` is what is found. A missing path is not checked specially: the library's
  // lookup fails with error 403.
  const std::vector<Row> table = {
      {"requested locale", [](json&) {}, "Unsupported requested artwork locale", "de-DE"},
      {"default digest upper case", [](json& m) { m["language_file_sha256"] = std::string(64, 'B'); },
       "Invalid default artwork language reference"},
      {"default digest of 63", [](json& m) { m["language_file_sha256"] = std::string(63, 'b'); },
       "Invalid default artwork language reference"},
      {"default catalog absent", [](json& m) { m["language_file"] = "text/fr-FR.json"; },
       "Invalid default artwork language reference"},
      {"declarations empty", [](json& m) { m["language_catalogs"] = json::object(); },
       "Invalid artwork language declarations"},
      {"declarations as an array", [](json& m) { m["language_catalogs"] = json::array(); },
       "Invalid artwork language declarations"},
      {"three declarations",
       [](json& m) { m["language_catalogs"]["de-DE"] = declared("text/other.json", 'd'); },
       "Invalid artwork language declarations"},
      {"unknown locale",
       [](json& m) { m["language_catalogs"] = {{"de-DE", declared("text/other.json", 'd')}}; },
       "Unsupported declared artwork locale"},
      {"catalog not in the pack",
       [](json& m) { m["language_catalogs"]["ru-RU"] = declared("text/missing.json", 'c'); },
       "Invalid/duplicate artwork language payload"},
      {"catalog digest upper case",
       [](json& m) { m["language_catalogs"]["ru-RU"] = declared("text/ru-RU.json", 'C'); },
       "Invalid/duplicate artwork language payload"},
      {"both at one path",
       [](json& m) { m["language_catalogs"]["ru-RU"] = declared("text/en-EN.json", 'c'); },
       "Invalid/duplicate artwork language payload"},
      {"English at another path",
       [](json& m) { m["language_catalogs"]["en-EN"] = declared("text/other.json", 'b'); },
       "Default English catalog differs from declaration"},
      {"English with another digest",
       [](json& m) { m["language_catalogs"]["en-EN"] = declared("text/en-EN.json", 'e'); },
       "Default English catalog differs from declaration"},
      {"no English", [](json& m) { m["language_catalogs"].erase("en-EN"); },
       "Artwork language declarations need the default English catalog"},
      {"path missing", [](json& m) { m["language_catalogs"]["ru-RU"].erase("path"); }, "library 403"},
  };
  for (const Row& row : table) {
    // Adds the row's name to any failure, since all rows share one EXPECT line.
    SCOPED_TRACE(row.what);
    // A fresh document for each row, so that one row's damage does not reach the next.
    json manifest = bilingual_manifest();
    row.change(manifest);
    // The whole message is compared, so a change in the order of the checks shows up here when
    // another refusal comes first.
    EXPECT_EQ(selection_refusal(manifest, row.requested), row.message);
  }
}

}  // namespace
}  // namespace vorla::artwork
