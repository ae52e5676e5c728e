/*
 * Builds JSON values for a small valid pack, which callers get by value and may alter freely. The
 * manifest and the catalog must agree: an asset's text_entry_reference ends in an index into the
 * catalog's textures array, where the entry of the same name stands. The bilingual manifest and
 * the catalog at its limits start from the two basic documents, so a change to those reaches them
 * too.
 */
#include "tests/artwork/pack/pack_documents.h"

namespace vorla::artwork::testing {

nlohmann::json good_manifest() {
  const auto asset = [](const char* name, const char* source, const char* png, int index) {
    return nlohmann::json{
        {"name", name},
        {"source_texture_path", source},
        {"original_width", 1024},
        {"original_height", 512},
        {"original_format", "DXT1"},
        {"replacement_width", 2048},
        {"replacement_height", 576},
        {"artwork_display_policy", "center_fit_height"},
        {"ui_canvas_policy", "unchanged_16_9"},
        {"replacement_path", png},
        {"replacement_sha256", std::string(64, 'a')},
        {"text_entry_reference", std::string(kLanguageFile) + "#textures/" + std::to_string(index)},
    };
  };
  // Index 1 points at the catalog's second texture. The two documents spell its source
  // differently, but both spellings stand for data/textures/loading.dds, so matching them depends
  // on canonical names.
  nlohmann::json loading = asset("loading", "x_as: Textures\\Loading.dds", "images/loading.png", 1);
  loading["loading_progress_layout"] = true;
  // The crop covers the whole 1024 x 512 original.
  loading["source_useful_crop"] = {0, 0, 1024, 512};
  loading["source_pixel_y_restore_scale"] = 1;
  return nlohmann::json{
      {"schema", 1},
      {"kind", "artwork_prototype"},
      {"canvas", {2048, 576}},
      {"artwork_display_policy", "center_fit_height"},
      {"ui_canvas_policy", "unchanged_16_9"},
      {"language_file", kLanguageFile},
      {"language_file_sha256", std::string(64, 'b')},
      {"asset_count", 2},
      {"assets", nlohmann::json::array({asset("menu", "data/menu/main.dds", "images/menu.png", 0), loading})},
  };
}

nlohmann::json good_catalog(const std::string& language) {
  // Any language but "ru-RU" gets the English strings, while the language field still carries what
  // was passed.
  const bool russian = language == "ru-RU";
  const auto run = [](const char* key, const char* role, const char* alignment) {
    return nlohmann::json{{"key", key},
                          {"font_role", role},
                          {"alignment", alignment},
                          {"prototype_rect_nominal", {100, 50, 900, 150}},
                          {"color", "#ff00AA"}};
  };
  return nlohmann::json{
      {"schema", 1},
      {"language", language},
      {"target_canvas", {2048, 576}},
      {"textures",
       nlohmann::json::array({{{"name", "menu"},
         {"source_path", "data/menu/main.dds"},
         {"baked_text", nlohmann::json::array({run("brand.number", "brand", "left")})}},
        {{"name", "loading"},
         {"source_path", "Data\\Textures\\loading.dds"},
         {"baked_text", nlohmann::json::array({run("status.loading", "help", "center")})}}})},
      {"strings",
       {{"brand.number", russian ? "\xD0\x94\xD0\xB2\xD0\xB0" : "Two"},
        {"status.loading", russian ? "\xD0\x97\xD0\xB0\xD0\xB3\xD1\x80\xD1\x83\xD0\xB7\xD0\xBA\xD0\xB0"
                                   : "Loading"},
        {"unused", "never read"}}},
  };
}

nlohmann::json bilingual_manifest() {
  nlohmann::json manifest = good_manifest();
  manifest["language_catalogs"] = {
      {"en-EN", {{"path", kLanguageFile}, {"sha256", manifest["language_file_sha256"]}}},
      {"ru-RU", {{"path", "text/ru-RU.json"}, {"sha256", std::string(64, 'c')}}}};
  return manifest;
}

nlohmann::json catalog_at_entry_limits(const std::string& language) {
  constexpr size_t kEntries = 128, kStrings = 1024, kRuns = 64;
  nlohmann::json catalog = good_catalog(language);
  // Fill the runs before the textures array grows: growing it may move its elements and leave this
  // reference dangling.
  nlohmann::json& runs = catalog["textures"][0]["baked_text"];
  const nlohmann::json run = runs[0];
  while (runs.size() < kRuns) runs.push_back(run);
  // Entries and strings no asset refers to are only counted; kept short,
  // the document stays small enough for a fuzzer to mutate quickly.
  for (size_t i = catalog["textures"].size(); i < kEntries; ++i)
    catalog["textures"].push_back(nlohmann::json::object());
  // Three strings exist already, so the keys run from "3" to "1023". None equals an existing key,
  // so each adds one entry and the total reaches 1024.
  for (size_t i = catalog["strings"].size(); i < kStrings; ++i) catalog["strings"][std::to_string(i)] = "";
  return catalog;
}

// Depth 2 around "1" gives [[1]]. The depth must not be negative: cast to size_t it becomes a huge
// length, and std::string throws.
std::string nested_arrays(int depth, const std::string& inner) {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

}  // namespace vorla::artwork::testing
