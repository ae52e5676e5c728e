/*
 * Turns the parsed manifest and the chosen text catalog into a vector of assets, refusing the
 * whole input at the first broken rule. Both headers and the array sizes are checked before any
 * asset is read. Each asset then passes through read_asset, which shares one ManifestContext
 * across the loop so that duplicates are caught between assets. Text runs are resolved before the
 * UI mapping, because a run can make the mapping compulsory. Keys read with at() are required: a
 * missing one leaves as the JSON library's exception.
 */
#include "runtime/artwork/pack/artwork_manifest.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "runtime/artwork/pack/artwork_text_catalog.h"
#include "runtime/artwork/pack/catalog_json.h"
#include "runtime/artwork/pack/texture_name.h"

namespace vorla::artwork {
namespace {

using nlohmann::json;

// The count limits are inclusive: 128 assets pass and 129 are refused.
constexpr size_t kMaxAssets = 128;
constexpr size_t kMaxCatalogEntries = 128;
constexpr size_t kMaxCatalogStrings = 1024;
constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxReferenceBytes = 1200;
constexpr size_t kMaxLanguageBytes = 16;
constexpr uint32_t kNativeWidth = 1024;
constexpr uint32_t kNativeHeight = 512;
// The smallest and largest sizes, 32 x 9 and 4096 x 1152, are both exactly 32:9.
constexpr uint32_t kMinReplacementWidth = 32;
constexpr uint32_t kMaxReplacementWidth = 4096;
constexpr uint32_t kMinReplacementHeight = 9;
constexpr uint32_t kMaxReplacementHeight = 1152;
// Measured in units of 9 * width - 32 * height, where one pixel of width weighs 9 and one row
// weighs 32. At height 288 the widths 1023 to 1025 pass.
constexpr int64_t kAspectTolerance = 9;

const json& nominal_canvas() {
  static const json canvas = json::array({2048, 576});
  return canvas;
}

// Comparing JSON values rather than extracted strings means that a number or null under either key
// is simply unequal and does not raise a type error.
bool fixed_policies(const json& object) {
  return object.at("artwork_display_policy") == json("center_fit_height") &&
         object.at("ui_canvas_policy") == json("unchanged_16_9");
}

void check_manifest_header(const json& manifest) {
  if (read_catalog_integer(manifest.at("schema")) != 1) refuse_catalog("Unsupported artwork manifest schema");
  if (manifest.at("kind") != json("artwork_prototype")) refuse_catalog("Unsupported artwork pack kind");
  if (manifest.at("canvas") != nominal_canvas()) refuse_catalog("Unsupported artwork canvas");
  if (!fixed_policies(manifest)) refuse_catalog("Unsupported artwork layout policy");
}

// Returns the language for the later text resolution, so only the two accepted locales can reach
// it.
std::string check_catalog_header(const json& catalog) {
  std::string language = read_catalog_string(catalog.at("language"), kMaxLanguageBytes);
  if (read_catalog_integer(catalog.at("schema")) != 1 || (language != "en-EN" && language != "ru-RU"))
    refuse_catalog("Unsupported artwork text catalog");
  if (catalog.at("target_canvas") != nominal_canvas()) refuse_catalog("Text catalog canvas differs");
  return language;
}

void check_native_and_replacement(const json& asset, ArtworkAsset& result) {
  if (read_catalog_integer(asset.at("original_width")) != kNativeWidth ||
      read_catalog_integer(asset.at("original_height")) != kNativeHeight ||
      asset.at("original_format") != json("DXT1"))
    refuse_catalog("Unsupported native artwork format");
  result.replacement_width = read_catalog_integer(asset.at("replacement_width"));
  result.replacement_height = read_catalog_integer(asset.at("replacement_height"));
  if (result.replacement_width < kMinReplacementWidth || result.replacement_width > kMaxReplacementWidth ||
      result.replacement_height < kMinReplacementHeight ||
      result.replacement_height > kMaxReplacementHeight)
    refuse_catalog("Artwork replacement dimensions exceed bounds");
  // Signed 64-bit arithmetic lets the difference go negative; unsigned subtraction would wrap. For
  // example, 1000 x 281 gives 9000 - 8992 = 8 and passes, while 1000 x 282 gives -24 and is
  // refused.
  const int64_t aspect_error = 9 * static_cast<int64_t>(result.replacement_width) -
                               32 * static_cast<int64_t>(result.replacement_height);
  if (std::llabs(aspect_error) > kAspectTolerance) refuse_catalog("Artwork replacement is not 32:9");
}

// The mapping that makes the game's loading progress follow the useful crop
// of the native 1024 x 512 image on the 32:9 canvas.
ArtworkUiMapping read_loading_mapping(const json& asset) {
  const json& crop = asset.at("source_useful_crop");
  if (!crop.is_array() || crop.size() != 4) refuse_catalog("Loading artwork needs its source crop");
  // Order is left, top, right, bottom in native pixels.
  std::array<float, 4> c{};
  for (size_t i = 0; i < c.size(); ++i) {
    if (!crop[i].is_number()) refuse_catalog("Invalid loading source crop");
    c[i] = catalog_number_as_float(crop[i]);
  }
  const json& restore = asset.at("source_pixel_y_restore_scale");
  if (!restore.is_number()) refuse_catalog("Invalid loading pixel aspect");
  const float s = catalog_number_as_float(restore);

  constexpr const char* kOutOfCanvas = "Loading source crop/pixel aspect exceeds source canvas";
  // One infinity or NaN among the five values makes the sum non-finite, so a single test covers
  // them all.
  if (!std::isfinite(c[0] + c[1] + c[2] + c[3] + s)) refuse_catalog(kOutOfCanvas);
  if (!(c[0] >= 0 && c[1] >= 0 && c[2] <= 1024.0f && c[3] <= 512.0f && c[0] < c[2] && c[1] < c[3] &&
        s > 0))
    refuse_catalog(kOutOfCanvas);
  // Positive, since the bounds above require top < bottom; the divisions below depend on that.
  const float h = c[3] - c[1];
  ArtworkUiMapping mapping;
  // For the full crop 0, 0, 1024, 512 with s = 1.5, h is 512, scale_x is 1.125 / 1.5 = 0.75,
  // scale_y is 1 and both offsets are 0, which equals the default mapping.
  mapping.scale_x = (576.0f / h) / s;
  mapping.scale_y = 512.0f / h;
  // The factor is 1/512, so the offset is the distance of the crop's centre from x = 512 in
  // half-widths, times scale_x. A crop spanning 0 to 512 has its centre at 256 and gives 0.5 *
  // scale_x.
  mapping.offset_x = (512.0f - (c[2] + c[0]) * 0.5f) * mapping.scale_x * 0.001953125f;
  // Equals twice the distance of the crop's centre below y = 256, divided by h. Rows 0 to 384 give
  // 1 - 512 / 384, about -0.33.
  mapping.offset_y = 1.0f - (256.0f - c[1]) * 2.0f / h;
  // Inputs within bounds can still overflow here, for instance when s is positive but minute.
  if (!std::isfinite(mapping.scale_x + mapping.scale_y + mapping.offset_x + mapping.offset_y) ||
      !(mapping.scale_x > 0))
    refuse_catalog(kOutOfCanvas);
  mapping.loading_layout = true;
  return mapping;
}

// Lives for one parse. The references must outlive it, and the two sets grow with each asset read.
struct ManifestContext {
  const ArchiveMemberNames& member_names;
  const ArtworkTextCatalog& catalog;
  asset_pack::FnvStringSet names_seen;
  asset_pack::FnvStringSet paths_seen;
};

ArtworkAsset read_asset(const json& asset, ManifestContext& context) {
  ArtworkAsset result;
  result.name = read_catalog_string(asset.at("name"), kMaxNameBytes);
  const std::string source = read_catalog_string(asset.at("source_texture_path"), kMaxCatalogPathBytes);
  std::array<char, kMaxGameTextureName> canonical{};
  const std::string_view normalized = normalize_game_texture_name(source, canonical);
  if (normalized.empty()) refuse_catalog("Source texture name is not a canonical full data DDS path");
  // Copied into the asset because the view may point into a buffer local to this call.
  result.source_texture_path = std::string(normalized);
  const bool new_name = context.names_seen.insert(result.name).second;
  // Uniqueness is tested on the normalized path, so two spellings that normalize alike count as
  // duplicates.
  const bool new_path = context.paths_seen.insert(result.source_texture_path).second;
  if (!new_name || !new_path) refuse_catalog("Duplicate artwork name/source path");

  check_native_and_replacement(asset, result);
  if (!fixed_policies(asset)) refuse_catalog("Asset layout policy differs");

  result.replacement_path = read_catalog_string(asset.at("replacement_path"), kMaxCatalogPathBytes);
  if (context.member_names.find(result.replacement_path) == context.member_names.end())
    refuse_catalog("Replacement PNG absent from archive");
  result.replacement_sha256 = read_catalog_string(asset.at("replacement_sha256"), kCatalogDigestChars);
  if (!is_lower_hex_digest(result.replacement_sha256)) refuse_catalog("Invalid replacement SHA-256");

  const std::string reference = read_catalog_string(asset.at("text_entry_reference"), kMaxReferenceBytes);
  ArtworkTextEntry text = resolve_artwork_text_entry(result.name, result.source_texture_path,
                                                     reference, context.catalog);
  result.text_runs = std::move(text.runs);

  // The flag is optional and absence means false. The crop keys are therefore demanded only from
  // assets that need the mapping.
  bool loading_flag = false;
  if (const auto flag = asset.find("loading_progress_layout"); flag != asset.end()) {
    if (!flag->is_boolean()) refuse_catalog("Invalid loading progress layout flag");
    loading_flag = flag->get<bool>();
  }
  // A "status.loading" run needs the mapping whatever the flag says.
  if (loading_flag || text.has_loading_status) result.ui_mapping = read_loading_mapping(asset);
  return result;
}

}  // namespace

// Upper-case digits are refused, so a digest has a single accepted spelling.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != kCatalogDigestChars) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::vector<ArtworkAsset> parse_artwork_manifest(const json& manifest, const json& catalog,
                                                 const ArchiveMemberNames& archive_member_names) {
  check_manifest_header(manifest);
  const std::string language = check_catalog_header(catalog);
  const std::string language_file = read_catalog_string(manifest.at("language_file"), kMaxCatalogPathBytes);
  const json& assets = manifest.at("assets");
  const json& textures = catalog.at("textures");
  const json& strings = catalog.at("strings");
  // The array test comes first, since size() of an object would count its keys. The declared
  // asset_count must equal the real length, so a shortened or extended list is refused.
  if (!assets.is_array() || assets.empty() || assets.size() > kMaxAssets ||
      read_catalog_integer(manifest.at("asset_count")) != assets.size())
    refuse_catalog("Artwork asset count exceeds bounds or differs");
  if (!textures.is_array() || textures.size() > kMaxCatalogEntries || !strings.is_object() ||
      strings.size() > kMaxCatalogStrings)
    refuse_catalog("Text catalog exceeds entry limits");

  const ArtworkTextCatalog text_catalog{language_file, language, textures, strings};
  ManifestContext context{archive_member_names, text_catalog, {}, {}};
  std::vector<ArtworkAsset> result;
  result.reserve(assets.size());
  // Manifest order is kept, so an index into the result is also the asset's position in the
  // manifest. A throw discards everything read so far.
  for (const json& asset : assets) result.push_back(read_asset(asset, context));
  return result;
}

}  // namespace vorla::artwork
