/*
 * Turns one asset's text reference into a checked list of text runs. The reference yields an index
 * into the catalog's textures array, and the entry found there must match the asset's name and
 * normalized source path before its baked_text is read. Every run then fetches its string by key
 * from the catalog's strings, while small readers check its font role, alignment, rectangle and
 * color. The first broken rule throws, so a caller gets a complete entry or none at all.
 */
#include "runtime/artwork/pack/artwork_text_catalog.h"

#include <array>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/artwork/pack/catalog_json.h"
#include "runtime/artwork/pack/texture_name.h"

namespace vorla::artwork {
namespace {

constexpr std::string_view kTexturesAnchor = "#textures/";
constexpr size_t kMaxIndexDigits = 3;
constexpr size_t kMaxRuns = 64;
constexpr size_t kMaxSourcePathBytes = 1024;
constexpr size_t kMaxKeyBytes = 128;
constexpr size_t kMaxTextBytes = 4096;
constexpr size_t kMaxFontRoleBytes = 32;
constexpr size_t kMaxAlignmentBytes = 16;
constexpr size_t kMaxColorBytes = 7;

struct NamedValue {
  std::string_view name;
  int32_t value;
};

constexpr std::array<std::string_view, 4> kFontRoles = {"brand", "help", "caption", "engine_regular"};

constexpr std::array<NamedValue, 3> kAlignments = {{
    {"left", kAlignLeft},
    {"center", kAlignCenter},
    {"right", kAlignRight},
}};

constexpr std::array<NamedValue, 9> kDecoratedKeys = {{
    {"brand.max_payne", 2},
    {"brand.number", 2},
    {"brand.subtitle", 2},
    {"status.loading", 1},
    {"status.please_wait", 1},
    {"story.prologue", 1},
    {"story.part1", 1},
    {"story.part2", 1},
    {"story.part3", 1},
}};

uint32_t parse_entry_index(std::string_view reference, std::string_view language_file) {
  // The language file must be followed at once by the anchor. With a language file "en.json", the
  // reference "en.json#textures/12" leaves the digits "12".
  if (!reference.starts_with(language_file) ||
      !reference.substr(language_file.size()).starts_with(kTexturesAnchor))
    refuse_catalog("Text entry points outside declared catalog");
  const std::string_view digits = reference.substr(language_file.size() + kTexturesAnchor.size());
  // Three digits keep the index below 1000, so the sum below cannot overflow. Refusing a leading
  // zero gives every index a single spelling: "0" and "10" pass, "07" does not.
  if (digits.empty() || digits.size() > kMaxIndexDigits || (digits.size() > 1 && digits[0] == '0'))
    refuse_catalog("Invalid text entry index");
  uint32_t index = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') refuse_catalog("Invalid text entry index digit");
    index = index * 10 + static_cast<uint32_t>(digit - '0');
  }
  return index;
}

ArtworkRect read_text_rect(const nlohmann::json& value) {
  if (!value.is_array() || value.size() != 4) refuse_catalog("Invalid text rectangle");
  std::array<float, 4> edges{};
  for (size_t i = 0; i < edges.size(); ++i) {
    if (!value[i].is_number()) refuse_catalog("Text coordinate is not numeric");
    edges[i] = catalog_number_as_float(value[i]);
    // catalog_number_as_float answers infinity for a number too large for a float, and this test
    // is where such a coordinate is refused.
    if (!std::isfinite(edges[i])) refuse_catalog("Nonfinite text coordinate");
  }
  const ArtworkRect rect{edges[0], edges[1], edges[2], edges[3]};
  // Edges may lie exactly on the canvas border, but the rectangle must have an area: left equal to
  // right, or top equal to bottom, is refused.
  if (!(rect.left >= 0 && rect.top >= 0 && rect.left < rect.right && rect.top < rect.bottom &&
        rect.right <= kNominalCanvasWidth && rect.bottom <= kNominalCanvasHeight))
    refuse_catalog("Text rectangle outside canvas");
  return rect;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint32_t read_text_color(const nlohmann::json& value) {
  const std::string text = read_catalog_string(value, kMaxColorBytes);
  // read_catalog_string only caps the length, so a short form such as "#FFF" gets this far and
  // fails the exact size test.
  if (text.size() != kMaxColorBytes || text[0] != '#') refuse_catalog("Invalid artwork text color");
  uint32_t rgb = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const int digit = hex_digit_value(text[i]);
    if (digit < 0) refuse_catalog("Invalid artwork text color digit");
    // The digits so far move up four bits to make room for the next one. "#FF8000" ends as
    // 0xFF8000 and is returned as 0xFFFF8000, with full alpha in the top byte.
    rgb = (rgb << 4) | static_cast<uint32_t>(digit);
  }
  return 0xFF000000u | rgb;
}

// Reads one run; a missing field or an unknown string key throws from at(). The flag
// has_loading_status is set here but not cleared, so one variable passed through a whole entry
// records whether some run had the loading key.
ArtworkTextRun read_text_run(const nlohmann::json& run, const ArtworkTextCatalog& catalog,
                             int32_t code_page, bool& has_loading_status) {
  ArtworkTextRun result;
  result.code_page = code_page;
  const std::string key = read_catalog_string(run.at("key"), kMaxKeyBytes);
  result.text = read_catalog_string(catalog.strings.at(key), kMaxTextBytes);
  result.font_role = read_catalog_string(run.at("font_role"), kMaxFontRoleBytes);
  result.decoration = artwork_text_decoration(key);
  if (key == "status.loading") has_loading_status = true;
  bool known_role = false;
  for (const std::string_view role : kFontRoles) known_role = known_role || result.font_role == role;
  if (!known_role) refuse_catalog("Unknown embedded artwork font role");

  const std::string alignment = read_catalog_string(run.at("alignment"), kMaxAlignmentBytes);
  const NamedValue* found = nullptr;
  for (const NamedValue& candidate : kAlignments)
    if (alignment == candidate.name) found = &candidate;
  if (!found) refuse_catalog("Invalid artwork text alignment");
  result.alignment = found->value;

  result.rect = read_text_rect(run.at("prototype_rect_nominal"));
  result.color = read_text_color(run.at("color"));
  return result;
}

}  // namespace

int32_t artwork_text_decoration(std::string_view key) {
  // Exact keys are tried before the pattern below. "story.part1" is found in the table, while
  // "story.part1.chapter2" gets its 1 from the prefix and the ".chapter" inside it.
  for (const NamedValue& decorated : kDecoratedKeys)
    if (key == decorated.name) return decorated.value;
  if (key.starts_with("story.") && key.find(".chapter") != std::string_view::npos) return 1;
  return 0;
}

ArtworkTextEntry resolve_artwork_text_entry(std::string_view asset_name,
                                            std::string_view canonical_source_path,
                                            std::string_view reference,
                                            const ArtworkTextCatalog& catalog) {
  const uint32_t index = parse_entry_index(reference, catalog.language_file);
  // This test has to come before the access: operator[] on a constant JSON array does not check
  // its bounds.
  if (index >= catalog.textures.size()) refuse_catalog("Text entry index outside catalog");

  const nlohmann::json& entry = catalog.textures[index];
  // Comparing two JSON values lets a name that is not a string count as different, instead of
  // raising the library's type error.
  if (entry.at("name") != nlohmann::json(asset_name)) refuse_catalog("Text entry identity differs");
  const std::string source = read_catalog_string(entry.at("source_path"), kMaxSourcePathBytes);
  std::array<char, kMaxGameTextureName> canonical{};
  // The catalog's path is normalized before it is compared, so canonical_source_path must already
  // be in the normalized form or it cannot match.
  const std::string_view normalized = normalize_game_texture_name(source, canonical);
  if (normalized.empty()) refuse_catalog("Source texture name is not a canonical full data DDS path");
  if (normalized != canonical_source_path) refuse_catalog("Text entry identity differs");

  const nlohmann::json& runs = entry.at("baked_text");
  // An empty array is accepted and gives an entry without runs.
  if (!runs.is_array() || runs.size() > kMaxRuns) refuse_catalog("Too many baked text runs");

  // Windows code page 1251 is Cyrillic and 1252 is Western European. Any language other than
  // "ru-RU" takes 1252.
  const int32_t code_page = catalog.language == "ru-RU" ? 1251 : 1252;
  ArtworkTextEntry result;
  result.runs.reserve(runs.size());
  for (const nlohmann::json& run : runs)
    result.runs.push_back(read_text_run(run, catalog, code_page, result.has_loading_status));
  return result;
}

}  // namespace vorla::artwork
