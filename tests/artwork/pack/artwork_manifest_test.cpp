// The manifest and text catalog schema: one table of broken documents with
// every message, and the records a good pack gives.

#include "runtime/artwork/pack/artwork_manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "runtime/artwork/pack/artwork_text_catalog.h"
#include "tests/artwork/pack/pack_documents.h"

namespace vorla::artwork {
namespace {

using nlohmann::json;
using testing::good_catalog;
using testing::good_manifest;

// The names the archive is taken to hold. A replacement path must match one of them letter for
// letter: Images/menu.png is refused where images/menu.png is listed.
const ArchiveMemberNames& manifest_members() {
  static const ArchiveMemberNames names = {"manifest.json", "text/en-EN.json", "text/ru-RU.json",
                                           "images/menu.png", "images/loading.png"};
  return names;
}

using Change = std::function<void(json& manifest, json& catalog)>;

// Applies one change to fresh good documents and gives the outcome as text. The JSON library's
// exceptions do not derive from std::runtime_error, so they need their own handler. They are
// reduced to their number, such as 403 for a missing key or 304 for at() on the wrong type, which
// keeps the library's wording out of the table.
std::string manifest_refusal(const Change& change) {
  json manifest = good_manifest();
  json catalog = good_catalog();
  change(manifest, catalog);
  try {
    parse_artwork_manifest(manifest, catalog, manifest_members());
  } catch (const json::exception& error) {
    return "library " + std::to_string(error.id);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(accepted)";
}

// These accessors return references into the document, so an assignment through them changes what
// the parser is given. They rely on the order in the good documents: entry 0 of the assets and of
// the textures belongs to the menu, entry 1 to the loading artwork.
json& menu(json& manifest) { return manifest["assets"][0]; }
json& loading(json& manifest) { return manifest["assets"][1]; }
json& menu_entry(json& catalog) { return catalog["textures"][0]; }
json& brand_run(json& catalog) { return catalog["textures"][0]["baked_text"][0]; }

// Takes the index as text so that malformed ones can be written. The rows also show the order of
// the checks: 00, 007, 1000 and 0x are refused for their form before the digits are looked at,
// while x and 1x get as far as the digit check.
Change reference(const std::string& index) {
  // The index is captured by value, because the table row keeps the function after the argument is
  // gone.
  return [index](json& m, json&) { menu(m)["text_entry_reference"] = std::string(testing::kLanguageFile) + "#textures/" + index; };
}

// The rows with this helper surround the 32:9 rule. A width of 1000 calls for a height of 1000 * 9
// / 32 = 281.25, so 281 is accepted and 282 is not, while 4096 x 1152 and 3840 x 1080 fit exactly.
// 4097 x 1152 and 31 x 9 are close to the ratio too, but fall outside the size bounds.
Change replacement(int width, int height) {
  return [=](json& m, json&) {
    menu(m)["replacement_width"] = width;
    menu(m)["replacement_height"] = height;
  };
}

// The message is the whole text expected from manifest_refusal: the parser's own message,
// "library" with a number, or "(accepted)" for a change that must still pass.
struct Row {
  const char* what;
  Change change;
  std::string message;
};

// Each row starts from a good pack, so the message shows which check answers its change. Some
// numbers sit just past a type's range: 4294967296 is one more than 32 bits can hold, and 1e39 is
// finite in a double but beyond a float, whose largest value is about 3.4e38.
TEST(ArtworkManifest, EveryBrokenDocumentIsRefusedWithItsMessage) {
  const std::vector<Row> table = {
      // The manifest's header.
      {"schema 2", [](json& m, json&) { m["schema"] = 2; }, "Unsupported artwork manifest schema"},
      {"schema missing", [](json& m, json&) { m.erase("schema"); }, "library 403"},
      {"kind", [](json& m, json&) { m["kind"] = "artwork"; }, "Unsupported artwork pack kind"},
      {"canvas turned", [](json& m, json&) { m["canvas"] = {576, 2048}; }, "Unsupported artwork canvas"},
      {"canvas of three", [](json& m, json&) { m["canvas"] = {2048, 576, 0}; }, "Unsupported artwork canvas"},
      {"display policy", [](json& m, json&) { m["artwork_display_policy"] = "stretch"; },
       "Unsupported artwork layout policy"},
      // The catalog's header.
      {"catalog language empty", [](json&, json& c) { c["language"] = ""; }, "Catalog string exceeds bounds"},
      {"catalog language", [](json&, json& c) { c["language"] = "de-DE"; }, "Unsupported artwork text catalog"},
      {"catalog schema", [](json&, json& c) { c["schema"] = 2; }, "Unsupported artwork text catalog"},
      {"catalog canvas", [](json&, json& c) { c["target_canvas"] = {1024, 512}; }, "Text catalog canvas differs"},
      {"language file empty", [](json& m, json&) { m["language_file"] = ""; }, "Catalog string exceeds bounds"},
      // Counts and limits.
      {"asset count 2.0", [](json& m, json&) { m["asset_count"] = 2.0; }, "Expected catalog integer"},
      {"asset count -1", [](json& m, json&) { m["asset_count"] = -1; }, "Catalog integer exceeds range"},
      {"asset count 2^32", [](json& m, json&) { m["asset_count"] = 4294967296ll; }, "Catalog integer exceeds range"},
      {"asset count differs", [](json& m, json&) { m["asset_count"] = 3; },
       "Artwork asset count exceeds bounds or differs"},
      {"no assets", [](json& m, json&) { m["assets"] = json::array(), m["asset_count"] = 0; },
       "Artwork asset count exceeds bounds or differs"},
      {"129 assets",
       [](json& m, json&) {
         m["assets"] = json::array();
         // Copies of one asset would also be refused as duplicates, so the expected message shows
         // that the count is checked before that.
         for (int i = 0; i < 129; ++i) m["assets"].push_back(good_manifest()["assets"][0]);
         // Kept equal to the array's size, since a count that differs gets the same message and
         // would hide whether the bound works.
         m["asset_count"] = 129;
       },
       "Artwork asset count exceeds bounds or differs"},
      {"129 catalog entries",
       [](json&, json& c) { for (int i = 0; i < 127; ++i) c["textures"].push_back(json::object()); },
       "Text catalog exceeds entry limits"},
      {"strings as an array", [](json&, json& c) { c["strings"] = json::array(); },
       "Text catalog exceeds entry limits"},
      // One asset.
      {"source not a DDS", [](json& m, json&) { menu(m)["source_texture_path"] = "data/menu/main.png"; },
       "Source texture name is not a canonical full data DDS path"},
      {"same source in other case and slashes",
       [](json& m, json&) { loading(m)["source_texture_path"] = "DATA\\Menu\\MAIN.dds"; },
       "Duplicate artwork name/source path"},
      {"same name", [](json& m, json&) { loading(m)["name"] = "menu"; }, "Duplicate artwork name/source path"},
      {"native format", [](json& m, json&) { menu(m)["original_format"] = "DXT5"; },
       "Unsupported native artwork format"},
      {"native width", [](json& m, json&) { menu(m)["original_width"] = 2048; },
       "Unsupported native artwork format"},
      {"4097 x 1152", replacement(4097, 1152), "Artwork replacement dimensions exceed bounds"},
      {"31 x 9", replacement(31, 9), "Artwork replacement dimensions exceed bounds"},
      {"1000 x 282", replacement(1000, 282), "Artwork replacement is not 32:9"},
      {"4096 x 1152", replacement(4096, 1152), "(accepted)"},
      {"3840 x 1080", replacement(3840, 1080), "(accepted)"},
      {"1000 x 281", replacement(1000, 281), "(accepted)"},
      {"asset policy", [](json& m, json&) { menu(m)["ui_canvas_policy"] = "stretch"; }, "Asset layout policy differs"},
      {"replacement in other case", [](json& m, json&) { menu(m)["replacement_path"] = "Images/menu.png"; },
       "Replacement PNG absent from archive"},
      {"digest upper case", [](json& m, json&) { menu(m)["replacement_sha256"] = std::string(64, 'A'); },
       "Invalid replacement SHA-256"},
      {"digest of 63", [](json& m, json&) { menu(m)["replacement_sha256"] = std::string(63, 'a'); },
       "Invalid replacement SHA-256"},
      {"digest of 65", [](json& m, json&) { menu(m)["replacement_sha256"] = std::string(65, 'a'); },
       "Catalog string exceeds bounds"},
      {"loading flag as text", [](json& m, json&) { loading(m)["loading_progress_layout"] = "true"; },
       "Invalid loading progress layout flag"},
      {"loading crop of three", [](json& m, json&) { loading(m)["source_useful_crop"] = {0, 0, 1024}; },
       "Loading artwork needs its source crop"},
      {"loading crop as text", [](json& m, json&) { loading(m)["source_useful_crop"][2] = "1024"; },
       "Invalid loading source crop"},
      {"loading scale as text", [](json& m, json&) { loading(m)["source_pixel_y_restore_scale"] = "1"; },
       "Invalid loading pixel aspect"},
      {"loading crop past the image", [](json& m, json&) { loading(m)["source_useful_crop"][3] = 513; },
       "Loading source crop/pixel aspect exceeds source canvas"},
      {"loading scale 0", [](json& m, json&) { loading(m)["source_pixel_y_restore_scale"] = 0; },
       "Loading source crop/pixel aspect exceeds source canvas"},
      {"loading crop beyond single precision", [](json& m, json&) { loading(m)["source_useful_crop"][0] = 1e39; },
       "Loading source crop/pixel aspect exceeds source canvas"},
      {"status.loading needs the crop whatever the flag",
       [](json& m, json&) {
         // The flag alone does not decide. The asset's run still has the key status.loading, which
         // calls for the loading layout, so the erased crop is reported as a missing key.
         loading(m)["loading_progress_layout"] = false;
         loading(m).erase("source_useful_crop");
       },
       "library 403"},
      {"no loading run and a false flag need no crop",
       [](json& m, json& c) {
         loading(m)["loading_progress_layout"] = false;
         loading(m).erase("source_useful_crop");
         // With the flag false and no status.loading run left, nothing asks for the crop. The new
         // key is one that the catalog's strings hold, so the lookup of the text still succeeds.
         c["textures"][1]["baked_text"][0]["key"] = "brand.number";
       },
       "(accepted)"},
      {"an asset that is no object", [](json& m, json&) { m["assets"][1] = 5; }, "library 304"},
      // The text entry reference.
      {"reference to another catalog",
       [](json& m, json&) { menu(m)["text_entry_reference"] = "text/ru-RU.json#textures/0"; },
       "Text entry points outside declared catalog"},
      {"index 00", reference("00"), "Invalid text entry index"},
      {"index 007", reference("007"), "Invalid text entry index"},
      {"index 1000", reference("1000"), "Invalid text entry index"},
      {"empty index", reference(""), "Invalid text entry index"},
      {"index 1x", reference("1x"), "Invalid text entry index digit"},
      {"index x", reference("x"), "Invalid text entry index digit"},
      {"index 0x", reference("0x"), "Invalid text entry index"},
      {"index past the entries", reference("2"), "Text entry index outside catalog"},
      // The text entry.
      {"entry of another name", [](json&, json& c) { menu_entry(c)["name"] = "other"; }, "Text entry identity differs"},
      {"entry name of another type", [](json&, json& c) { menu_entry(c)["name"] = 1; }, "Text entry identity differs"},
      {"entry of another texture", [](json&, json& c) { menu_entry(c)["source_path"] = "data/menu/other.dds"; },
       "Text entry identity differs"},
      {"entry source not canonical", [](json&, json& c) { menu_entry(c)["source_path"] = "data/../menu.dds"; },
       "Source texture name is not a canonical full data DDS path"},
      {"entry source in other case", [](json&, json& c) { menu_entry(c)["source_path"] = "Data\\MENU\\Main.DDS"; },
       "(accepted)"},
      {"runs as an object", [](json&, json& c) { menu_entry(c)["baked_text"] = json::object(); },
       "Too many baked text runs"},
      {"65 runs",
       [](json&, json& c) {
         // The entry already has one run, so 64 more make 65, one over the limit that the entry
         // limit test below reaches exactly.
         for (int i = 0; i < 64; ++i) menu_entry(c)["baked_text"].push_back(brand_run(c));
       },
       "Too many baked text runs"},
      {"no runs", [](json&, json& c) { menu_entry(c)["baked_text"] = json::array(); }, "(accepted)"},
      // The runs.
      {"key not in strings", [](json&, json& c) { brand_run(c)["key"] = "missing"; }, "library 403"},
      {"empty text", [](json&, json& c) { c["strings"]["brand.number"] = ""; }, "Catalog string exceeds bounds"},
      {"text of 4096 bytes", [](json&, json& c) { c["strings"]["brand.number"] = std::string(4096, 't'); },
       "(accepted)"},
      {"text of 4097 bytes", [](json&, json& c) { c["strings"]["brand.number"] = std::string(4097, 't'); },
       "Catalog string exceeds bounds"},
      {"role Brand", [](json&, json& c) { brand_run(c)["font_role"] = "Brand"; }, "Unknown embedded artwork font role"},
      {"alignment Center", [](json&, json& c) { brand_run(c)["alignment"] = "Center"; },
       "Invalid artwork text alignment"},
      {"whole canvas", [](json&, json& c) { brand_run(c)["prototype_rect_nominal"] = {0, 0, 2048, 576}; },
       "(accepted)"},
      {"rect past the canvas", [](json&, json& c) { brand_run(c)["prototype_rect_nominal"] = {0, 0, 2049, 576}; },
       "Text rectangle outside canvas"},
      {"empty rect", [](json&, json& c) { brand_run(c)["prototype_rect_nominal"] = {100, 0, 100, 50}; },
       "Text rectangle outside canvas"},
      {"rect of three", [](json&, json& c) { brand_run(c)["prototype_rect_nominal"] = {0, 0, 10}; },
       "Invalid text rectangle"},
      {"rect as text", [](json&, json& c) { brand_run(c)["prototype_rect_nominal"][1] = "0"; },
       "Text coordinate is not numeric"},
      {"rect 1e39", [](json&, json& c) { brand_run(c)["prototype_rect_nominal"][2] = 1e39; },
       "Nonfinite text coordinate"},
      {"color #FFF", [](json&, json& c) { brand_run(c)["color"] = "#FFF"; }, "Invalid artwork text color"},
      {"color without #", [](json&, json& c) { brand_run(c)["color"] = "0ff00AA"; }, "Invalid artwork text color"},
      {"color #GG0000", [](json&, json& c) { brand_run(c)["color"] = "#GG0000"; }, "Invalid artwork text color digit"},
      {"color of 8", [](json&, json& c) { brand_run(c)["color"] = "#ff00AA0"; }, "Catalog string exceeds bounds"},
      {"unnamed keys", [](json& m, json& c) { m["extra"] = {1, 2}; brand_run(c)["note"] = "x"; }, "(accepted)"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(manifest_refusal(row.change), row.message);
  }
}

// Follows both assets from the documents to the records. The runs show what the parser adds to
// them: the text found by its key, the decoration that goes with the key, and the code page of the
// catalog's language.
TEST(ArtworkManifest, GoodPackGivesItsAssetsRunsAndMappings) {
  const std::vector<ArtworkAsset> assets = parse_artwork_manifest(good_manifest(), good_catalog(), manifest_members());
  ASSERT_EQ(assets.size(), 2u);
  const ArtworkAsset& menu_asset = assets[0];
  EXPECT_EQ(menu_asset.name, "menu");
  EXPECT_EQ(menu_asset.source_texture_path, "data/menu/main.dds");
  EXPECT_EQ(menu_asset.replacement_path, "images/menu.png");
  EXPECT_EQ(menu_asset.replacement_width, 2048u);
  EXPECT_EQ(menu_asset.replacement_height, 576u);
  EXPECT_FALSE(menu_asset.ui_mapping.loading_layout);
  // 0.75 is exact in a float, so plain equality works. The loading values below come out of
  // divisions and are compared with a tolerance.
  EXPECT_EQ(menu_asset.ui_mapping.scale_x, 0.75f);
  ASSERT_EQ(menu_asset.text_runs.size(), 1u);
  const ArtworkTextRun& brand = menu_asset.text_runs[0];
  EXPECT_EQ(brand.text, "Two");
  EXPECT_EQ(brand.font_role, "brand");
  // The catalog's color is # and six hex digits, so the top byte FF is added by the parser and
  // only the lower three bytes come from the digits.
  EXPECT_EQ(brand.color, 0xFFFF00AAu);
  EXPECT_EQ(brand.decoration, 2);
  EXPECT_EQ(brand.alignment, kAlignLeft);
  EXPECT_EQ(brand.code_page, 1252);
  EXPECT_EQ(brand.rect.left, 100.0f);
  EXPECT_EQ(brand.rect.bottom, 150.0f);

  const ArtworkAsset& loading_asset = assets[1];
  EXPECT_EQ(loading_asset.source_texture_path, "data/textures/loading.dds");
  EXPECT_TRUE(loading_asset.ui_mapping.loading_layout);
  // With a crop 512 high and a pixel scale of 1 this is 576 / 512 = 1.125, and the vertical scale
  // is 512 / 512 = 1. The useful crop test below does the same sums with other numbers.
  EXPECT_FLOAT_EQ(loading_asset.ui_mapping.scale_x, 1.125f);
  EXPECT_FLOAT_EQ(loading_asset.ui_mapping.scale_y, 1.0f);
  EXPECT_FLOAT_EQ(loading_asset.ui_mapping.offset_x, 0.0f);
  EXPECT_FLOAT_EQ(loading_asset.ui_mapping.offset_y, 0.0f);
  ASSERT_EQ(loading_asset.text_runs.size(), 1u);
  EXPECT_EQ(loading_asset.text_runs[0].decoration, 1);
  EXPECT_EQ(loading_asset.text_runs[0].alignment, kAlignCenter);
}

// Tries the limits from both sides: a catalog filled up to them must parse, and one more string or
// one more entry must not. A limit that is off by one in either direction fails here.
TEST(ArtworkManifest, CatalogAtEveryEntryLimitIsReadAndOneMoreIsRefused) {
  const json full = testing::catalog_at_entry_limits();
  const std::vector<ArtworkAsset> assets = parse_artwork_manifest(good_manifest(), full, manifest_members());
  ASSERT_EQ(assets.size(), 2u);
  ASSERT_EQ(assets[0].text_runs.size(), 64u);
  // The last run is looked at to show that a full entry loses nothing at its end.
  EXPECT_EQ(assets[0].text_runs[63].text, "Two");

  // Each copy goes past one limit and stays at the other, so neither refusal can stand in for the
  // other.
  json one_string_more = full;
  one_string_more["strings"]["one.more"] = "x";
  json one_entry_more = full;
  one_entry_more["textures"].push_back(json::object());
  for (const json& over : {one_string_more, one_entry_more}) {
    try {
      parse_artwork_manifest(good_manifest(), over, manifest_members());
      // ADD_FAILURE records the failure and goes on, so the second document is still tried; FAIL
      // would leave the test.
      ADD_FAILURE() << "accepted past a limit";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Text catalog exceeds entry limits");
    }
  }
}

// The JSON library compares 2048.0 and 2048 as equal, so a canvas written with fractions is
// accepted. The asset count is stricter: 2.0 is refused there as no integer.
TEST(ArtworkManifest, CanvasNumbersCompareByValue) {
  json manifest = good_manifest();
  manifest["canvas"] = {2048.0, 576.0};
  EXPECT_EQ(parse_artwork_manifest(manifest, good_catalog(), manifest_members()).size(), 2u);
}

TEST(ArtworkManifest, LoadingMappingFollowsTheUsefulCrop) {
  json manifest = good_manifest();
  // The crop is left, top, right and bottom in source pixels. It is 448 - 64 = 384 high, and its
  // centre is at (128 + 896) / 2 = 512 and (64 + 448) / 2 = 256, the middle of a 1024 x 512 image.
  loading(manifest)["source_useful_crop"] = {128, 64, 896, 448};
  // The pixel scale divides the horizontal factor only: 576 / 384 = 1.5, and 1.5 / 0.5 = 3. The
  // vertical factor is about 1.333 with or without it.
  loading(manifest)["source_pixel_y_restore_scale"] = 0.5;
  const ArtworkUiMapping mapping = parse_artwork_manifest(manifest, good_catalog(), manifest_members())[1].ui_mapping;
  // h = 384: scale_x = 576 / 384 / 0.5, scale_y = 512 / 384; the crop is
  // centred horizontally, and its top sits 192 pixels above the middle.
  EXPECT_FLOAT_EQ(mapping.scale_x, 3.0f);
  EXPECT_FLOAT_EQ(mapping.scale_y, 512.0f / 384.0f);
  // Both offsets stay zero even though the crop is smaller than the image, because the two share
  // one centre.
  EXPECT_FLOAT_EQ(mapping.offset_x, 0.0f);
  EXPECT_FLOAT_EQ(mapping.offset_y, 0.0f);
}

// Only the catalog is Russian here and the manifest is the default one, so the code page must
// follow the catalog's own language.
TEST(ArtworkManifest, RussianCatalogGivesCodePage1251) {
  const std::vector<ArtworkAsset> assets =
      parse_artwork_manifest(good_manifest(), good_catalog("ru-RU"), manifest_members());
  EXPECT_EQ(assets[0].text_runs[0].code_page, 1251);
  // The text stays in UTF-8, here three Cyrillic letters of two bytes each. The code page is
  // recorded beside the text and not applied to it.
  EXPECT_EQ(assets[0].text_runs[0].text, "\xD0\x94\xD0\xB2\xD0\xB0");
  EXPECT_EQ(assets[1].text_runs[0].code_page, 1251);
}

// The pairs rule out simpler readings of the rule. A shared first part is not enough, since
// story.epilogue and brand.other give 0, and neither is the word chapter, since help.chapter gives
// 0 while story.chapter and story.epilogue.chapter1 give 1.
TEST(ArtworkManifest, DecorationFollowsTheKey) {
  const std::vector<std::pair<const char*, int>> table = {
      {"brand.max_payne", 2},   {"brand.number", 2},       {"brand.subtitle", 2},
      {"status.loading", 1},    {"status.please_wait", 1}, {"story.prologue", 1},
      {"story.part3", 1},       {"story.chapter", 1},      {"story.epilogue.chapter1", 1},
      {"story.epilogue", 0},    {"brand.other", 0},        {"help.chapter", 0},
  };
  for (const auto& [key, decoration] : table) EXPECT_EQ(artwork_text_decoration(key), decoration) << key;
}

}  // namespace
}  // namespace vorla::artwork
