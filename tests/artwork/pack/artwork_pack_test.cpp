// Opening the pack beside the runtime: finding it, the manifest's schema,
// the catalog of the game's language and its proof, and the asset index.

#include "runtime/artwork/pack/artwork_pack.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "runtime/artwork/pack/sha256_hex.h"
#include "runtime/core/log_setup.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "runtime/launcher/launcher_services.h"
#include "tests/artwork/pack/pack_documents.h"
#include "tests/support/scratch.h"
#include "tests/support/zip_writer.h"

namespace vorla::artwork {
namespace {

using nlohmann::json;
using vorla::testing::read_file;
using vorla::testing::ScratchFolder;
using vorla::testing::write_file;

// The length is passed explicitly, so a zero byte inside the text is hashed like the others. The
// hex comes back in lower case, the form the manifest must use.
std::string digest_of(const std::string& bytes) {
  return sha256_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Each test gets a fresh fixture, so `state_` starts unopened. The log and its settings live in a
// second folder, which leaves the pack folder empty until a test writes into it.
class ArtworkPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(logs_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n");
    // Logging has to run before a pack is opened, because several tests read the messages back. A
    // failed ASSERT here makes GoogleTest skip the test body.
    ASSERT_TRUE(configure_logging((logs_ / "VORLA.ini").wstring().c_str(),
                                  (logs_ / "VORLA.log").wstring().c_str(), logs_.path().wstring().c_str()));
    // The override is shared by the whole process: the open takes no folder argument, so this is
    // how it comes to look in `folder_`.
    set_artwork_pack_directory_for_testing(folder_.path());
  }
  // These settings outlive the fixture, so they are put back even for tests that never changed
  // them. This runs before the members are destroyed, so logging is reset while its scratch folder
  // still exists.
  void TearDown() override {
    set_artwork_pack_directory_for_testing({});
    launcher::set_game_text_language_for_testing(0);
    configure_logging(nullptr, nullptr, nullptr);
  }

  std::string log() const { return read_file(logs_ / "VORLA.log"); }

  // Writes the pack with `manifest` and the catalogs by member name; the
  // default catalog's digest is filled in unless `keep_digests`.
  void write_pack(json manifest, const std::map<std::string, std::string>& catalogs,
                  bool keep_digests = false) {
    // `manifest` is a copy, so the caller's document keeps its old digest. `at` throws if the
    // default catalog was left out of `catalogs`.
    if (!keep_digests) manifest["language_file_sha256"] = digest_of(catalogs.at(testing::kLanguageFile));
    std::vector<vorla::testing::ZipEntry> entries;
    const auto add = [&entries](const std::string& name, const std::string& data) {
      vorla::testing::ZipEntry entry;
      entry.name = name;
      entry.data = data;
      entries.push_back(entry);
    };
    add("manifest.json", manifest.dump());
    // A map iterates in name order, so text/en-EN.json is stored before text/ru-RU.json however
    // the caller listed them.
    for (const auto& [name, bytes] : catalogs) add(name, bytes);
    // The contents are placeholder text. The names matter: broken declarations below point at
    // these members, so the paths they name do exist in the pack.
    add("images/menu.png", "menu image");
    add("images/loading.png", "loading image");
    write_file(folder_ / "mp2_assets.vorlapack", vorla::testing::simple_zip(entries));
  }

  // The good manifest declares no catalogs by locale, so English is what this pack offers for any
  // requested language.
  void write_english_pack() {
    write_pack(testing::good_manifest(), {{testing::kLanguageFile, testing::good_catalog().dump()}});
  }

  // The message of a refused open; "(opened)" when it opened.
  std::string open_refusal() {
    // An exception that does not derive from std::exception escapes and fails the test. A missing
    // pack does not throw, so it also yields "(opened)"; tests that care must check
    // `pack_unavailable` too.
    try {
      open_artwork_pack(state_);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(opened)";
  }

  ScratchFolder folder_;
  ScratchFolder logs_;
  ArtworkPackState state_;
};

TEST_F(ArtworkPackTest, WithoutAPackTheStateBecomesUnavailableSilently) {
  EXPECT_FALSE(artwork_pack_available());
  EXPECT_EQ(open_refusal(), "(opened)");
  // The attempt is recorded even though there was nothing to open, and absence is told apart from
  // failure by the flag, without an exception.
  EXPECT_TRUE(state_.open_attempted);
  EXPECT_TRUE(state_.pack_unavailable);
  EXPECT_FALSE(state_.pack.has_value());
  // A player without the pack is a normal case, so not even an informational line is expected.
  EXPECT_EQ(log().find("Artwork pack"), std::string::npos) << log();
}

TEST_F(ArtworkPackTest, FolderNamedLikeThePackCountsAsAbsent) {
  // The name matches but it is a directory, so a plain existence check would wrongly report a pack
  // here.
  std::filesystem::create_directory(folder_ / "mp2_assets.vorlapack");
  EXPECT_FALSE(artwork_pack_available());
  EXPECT_TRUE(resolve_artwork_pack_path(folder_.path()).empty());
  open_artwork_pack(state_);
  EXPECT_TRUE(state_.pack_unavailable);
}

TEST_F(ArtworkPackTest, AvailabilityNeverOpensThePack) {
  // The text starts with the letters of a ZIP signature but has no valid structure. Availability
  // still says true, so a true answer does not promise that the open will succeed.
  write_file(folder_ / "mp2_assets.vorlapack", "PK not really an archive");
  EXPECT_TRUE(artwork_pack_available());
  // The resolved path is in canonical form, so the expected side must be made canonical too or
  // equal files could compare unequal.
  EXPECT_EQ(resolve_artwork_pack_path(folder_.path()),
            std::filesystem::canonical(folder_ / "mp2_assets.vorlapack"));
  // A relative folder would depend on the current directory, so it resolves to nothing, just like
  // an empty one.
  EXPECT_TRUE(resolve_artwork_pack_path(L"relative\\folder").empty());
  EXPECT_TRUE(resolve_artwork_pack_path({}).empty());
}

TEST_F(ArtworkPackTest, DirectoryIsTheFolderOfTheModuleHoldingTheCode) {
  // Clears the override from SetUp so that the real lookup runs. The code is linked into the test
  // program here, so that program's folder is the expected answer.
  set_artwork_pack_directory_for_testing({});
  EXPECT_EQ(artwork_pack_directory(), vorla::testing::test_program_folder());
}

TEST_F(ArtworkPackTest, GoodPackIsIndexedByCanonicalSourcePath) {
  // Value 1 leads to the requested locale ru-RU, as the log line checked below shows.
  launcher::set_game_text_language_for_testing(1);
  json manifest = testing::good_manifest();
  const std::string english = testing::good_catalog().dump();
  const std::string russian = testing::good_catalog("ru-RU").dump();
  // Nested braces of string-and-value pairs become JSON objects, here keyed by locale. Both
  // digests are taken from the very strings that are packed; any other formatting of the same JSON
  // would fail the proof.
  manifest["language_catalogs"] = {
      {"en-EN", {{"path", testing::kLanguageFile}, {"sha256", digest_of(english)}}},
      {"ru-RU", {{"path", "text/ru-RU.json"}, {"sha256", digest_of(russian)}}}};
  write_pack(manifest, {{testing::kLanguageFile, english}, {"text/ru-RU.json", russian}});

  EXPECT_EQ(open_refusal(), "(opened)");
  EXPECT_FALSE(state_.pack_unavailable);
  // An ASSERT, because the lines below index into `assets` and would read out of bounds if it were
  // shorter.
  ASSERT_EQ(state_.assets.size(), 2u);
  EXPECT_EQ(state_.rejected, std::vector<bool>(2, false));
  // The index maps a source path to a position in `assets`: main.dds is entry 0 and loading.dds
  // entry 1. `at` throws on a missing key instead of inserting one.
  EXPECT_EQ(state_.source_index.at("data/menu/main.dds"), 0u);
  EXPECT_EQ(state_.source_index.at("data/textures/loading.dds"), 1u);
  // The code page shows which catalog was read: 1251 comes from the Russian one, while the English
  // one gives 1252.
  EXPECT_EQ(state_.assets[0].text_runs[0].code_page, 1251);
  EXPECT_NE(log().find("Artwork pack catalog ready: assets=2 locale=ru-RU requested=ru-RU path_only=1 "
                       "original_pixel_hashing=0"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("absent; using declared"), std::string::npos);

  // Opened once: a second call changes nothing.
  state_.assets.clear();
  // The list was emptied by hand, so a second reading of the pack would fill it again. Staying
  // empty proves the call returned early.
  open_artwork_pack(state_);
  EXPECT_TRUE(state_.assets.empty());
}

TEST_F(ArtworkPackTest, RussianRequestedWithOnlyEnglishUsesEnglish) {
  launcher::set_game_text_language_for_testing(1);
  write_english_pack();
  EXPECT_EQ(open_refusal(), "(opened)");
  // The Russian request is still in force, yet the runs carry the English code page. The fallback
  // is logged but is not an error.
  EXPECT_EQ(state_.assets[0].text_runs[0].code_page, 1252);
  EXPECT_NE(log().find("Artwork requested locale=ru-RU absent; using declared en-EN catalog"), std::string::npos)
      << log();
  EXPECT_NE(log().find("Artwork pack catalog ready: assets=2 locale=en-EN requested=ru-RU"), std::string::npos);
}

TEST_F(ArtworkPackTest, BrokenPacksAreRefusedWithTheirMessages) {
  const std::string english = testing::good_catalog().dump();
  // `change` may edit the manifest, the catalogs or both before they are packed. `message` is
  // compared whole, so a row also pins which check fires first.
  struct Row {
    const char* what;
    std::function<void(json& manifest, std::map<std::string, std::string>& catalogs)> change;
    std::string message;
  };
  // Each row breaks one thing and keeps the rest valid, so that the intended check is reached. The
  // appended space, for instance, leaves the catalog well-formed JSON, so the digest is what
  // notices it.
  const std::vector<Row> table = {
      {"schema 2", [](json& m, auto&) { m["schema"] = 2; }, "Unsupported artwork pack schema"},
      {"three declarations",
       [&](json& m, auto&) {
         // All three paths exist and all digests have the right shape, which leaves the number of
         // declarations as the fault.
         m["language_catalogs"] = {{"en-EN", {{"path", testing::kLanguageFile}, {"sha256", digest_of(english)}}},
                                   {"ru-RU", {{"path", "images/menu.png"}, {"sha256", std::string(64, 'c')}}},
                                   {"de-DE", {{"path", "images/loading.png"}, {"sha256", std::string(64, 'd')}}}};
       },
       "Invalid artwork language declarations"},
      {"English declared at another path",
       [&](json& m, auto&) {
         m["language_catalogs"] = {{"en-EN", {{"path", "images/menu.png"}, {"sha256", digest_of(english)}}}};
       },
       "Default English catalog differs from declaration"},
      {"catalog changed after the manifest",
       [](json&, auto& catalogs) { catalogs[testing::kLanguageFile] += " "; },
       "Artwork language catalog SHA-256 differs"},
      {"catalog states another locale",
       [](json& m, auto& catalogs) {
         catalogs[testing::kLanguageFile] = testing::good_catalog("ru-RU").dump();
         // The digest is recomputed after the swap, so the Russian text passes the proof and the
         // locale check is reached.
         m["language_file_sha256"] = digest_of(catalogs[testing::kLanguageFile]);
       },
       "Artwork catalog locale differs from declaration"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    json manifest = testing::good_manifest();
    // Set before `change` runs, so a row can override it; `write_pack` is told to leave digests
    // alone.
    manifest["language_file_sha256"] = digest_of(english);
    std::map<std::string, std::string> catalogs = {{testing::kLanguageFile, english}};
    row.change(manifest, catalogs);
    // A refused pack stays open in its state until the state goes.
    state_ = ArtworkPackState{};
    write_pack(manifest, catalogs, /*keep_digests=*/true);
    EXPECT_EQ(open_refusal(), row.message);
    EXPECT_TRUE(state_.assets.empty());
  }

  json upper = testing::good_manifest();
  upper["language_file_sha256"] = digest_of(english);
  // `get_ref` gives the string inside the document, so it is edited in place. The digest keeps its
  // value and length; the letter case alone makes it unacceptable.
  for (char& c : upper["language_file_sha256"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
  // Drops the pack the last row left open, so that the file can be replaced.
  state_ = ArtworkPackState{};
  write_pack(upper, {{testing::kLanguageFile, english}}, /*keep_digests=*/true);
  EXPECT_EQ(open_refusal(), "Invalid default artwork language reference");
}

TEST_F(ArtworkPackTest, BrokenArchiveIsRefusedAtOpen) {
  // The end record of an empty ZIP places the directory at offset 0 with size 0. Four bytes in
  // front move the record to offset 4, so the two no longer meet.
  write_file(folder_ / "mp2_assets.vorlapack", "stub" + vorla::testing::simple_zip({}));
  EXPECT_TRUE(artwork_pack_available());
  EXPECT_EQ(open_refusal(), "Asset pack: directory range does not match ZIP end record");
}

TEST(Sha256Hex, PublishedVectorInLowerCase) {
  const std::string abc = "abc";
  EXPECT_EQ(sha256_hex(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A null pointer is accepted when the length is zero.
  EXPECT_EQ(sha256_hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace vorla::artwork
