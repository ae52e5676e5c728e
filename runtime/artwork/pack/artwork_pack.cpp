/*
 * Finds the artwork pack beside the module that contains this code and loads its catalog into an
 * ArtworkPackState, at most one attempt per state. Opening goes from path to archive, then
 * manifest, language catalog, digest check and finally the asset table, each step relying on the
 * one before. An absent pack is recorded quietly in the state, while a pack that is present but
 * invalid makes open_artwork_pack throw. The availability query shares the path lookup but reads
 * no contents.
 */
#include "runtime/artwork/pack/artwork_pack.h"

#include <windows.h>

#include <d3d8.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/artwork/pack/catalog_json.h"
#include "runtime/artwork/pack/language_catalog.h"
#include "runtime/artwork/pack/sha256_hex.h"
#include "runtime/core/log.h"
#include "runtime/launcher/launcher_services.h"

namespace vorla::artwork {
namespace {

// Room for the longest extended Windows path with its terminator.
constexpr DWORD kModulePathChars = 32768;
constexpr uint32_t kRussianText = 1;

#if VORLA_TEST_SEAMS
// An empty path means that no override is set.
std::filesystem::path& directory_for_testing() {
  static std::filesystem::path folder;
  return folder;
}
#endif

// Passing this function's own address selects the module holding this code, which need not be the
// executable. The reference count is left unchanged, so there is no handle to free. On failure the
// empty result reads as no pack further on.
std::filesystem::path own_module_directory() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&own_module_directory), &module)) {
    log_message(LogLevel::Info,
                "MP2 artwork pack directory unavailable: containing patch module error=%lu; "
                "native artwork retained",
                GetLastError());
    return {};
  }
  std::wstring path(kModulePathChars, L'\0');
  const DWORD length = GetModuleFileNameW(module, path.data(), kModulePathChars);
  // Zero means failure; a result equal to the buffer size means the name was cut off.
  if (length == 0 || length >= kModulePathChars) {
    log_message(LogLevel::Info,
                "MP2 artwork pack directory unavailable: module filename missing or truncated "
                "error=%lu; native artwork retained",
                GetLastError());
    return {};
  }
  // Drops the unused null characters, which would otherwise become part of the path.
  path.resize(length);
  return std::filesystem::path(path).parent_path();
}

std::vector<uint8_t> read_document(const asset_pack::AssetArchive& archive, std::string_view name) {
  return asset_pack::read_archive_member(archive, name, kArtworkDocumentBudget);
}

}  // namespace

std::filesystem::path artwork_pack_directory() {
#if VORLA_TEST_SEAMS
  if (!directory_for_testing().empty()) return directory_for_testing();
#endif
  return own_module_directory();
}

// Returns an empty path for every refusal it detects, including a relative folder, which would
// depend on the current directory.
std::filesystem::path resolve_artwork_pack_path(const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return {};
  const std::filesystem::path candidate = folder / kArtworkPackFileName;
  std::error_code error;
  // status() follows links, so a link to a regular file passes here and is judged by its target's
  // folder below.
  if (!std::filesystem::is_regular_file(std::filesystem::status(candidate, error)) || error) return {};
  // Both sides are canonicalised so that a folder itself reached through a link still compares
  // equal.
  const std::filesystem::path canonical_folder = std::filesystem::canonical(folder, error);
  if (error) return {};
  const std::filesystem::path canonical_pack = std::filesystem::canonical(candidate, error);
  if (error) return {};
  // A link named like the pack that leads into another folder is not the pack.
  if (canonical_pack.parent_path() != canonical_folder) return {};
  return canonical_pack;
}

// True says only that the file is in place; opening it can still fail. Exceptions count as
// unavailable.
bool artwork_pack_available() {
  try {
    return !resolve_artwork_pack_path(artwork_pack_directory()).empty();
  } catch (...) {
    return false;
  }
}

void open_artwork_pack(ArtworkPackState& state) {
  if (state.open_attempted) return;
  // Set before any work, so a failed attempt is not repeated: later calls return at once, even
  // after a throw.
  state.open_attempted = true;
  const std::filesystem::path path = resolve_artwork_pack_path(artwork_pack_directory());
  if (path.empty()) {
    state.pack_unavailable = true;
    return;
  }
  // From here a throw leaves state.pack set, so its presence alone does not show that the catalog
  // loaded.
  state.pack = asset_pack::open_asset_archive(path.wstring(), kArtworkPackLimits);
  const asset_pack::AssetArchive& archive = *state.pack;

  const nlohmann::json manifest = artwork_pack_detail::parse_json(read_document(archive, "manifest.json"));
  if (read_catalog_integer(manifest.at("schema")) != 1)
    throw std::runtime_error("Unsupported artwork pack schema");

  ArchiveMemberNames member_names;
  member_names.reserve(archive.members().size());
  for (const asset_pack::ArchiveMember& member : archive.members()) member_names.insert(member.name);

  // Any setting other than 1 requests English.
  const std::string_view requested =
      launcher::game_text_language() == kRussianText ? kRussianLocale : kEnglishLocale;
  const ArtworkCatalogSelection selection =
      select_artwork_language_catalog(manifest, member_names, requested);
  const std::vector<uint8_t> catalog_bytes = read_document(archive, selection.path);
  // The digest covers the raw bytes and is compared before they are parsed, so the JSON parser
  // sees only a catalog that matches the manifest.
  if (sha256_hex(catalog_bytes.data(), catalog_bytes.size()) != selection.sha256)
    throw std::runtime_error("Artwork language catalog SHA-256 differs");
  const nlohmann::json catalog = artwork_pack_detail::parse_json(catalog_bytes);
  // The catalog must name the locale it was declared under, which catches two catalogs declared
  // the wrong way round.
  if (catalog.at("language") != nlohmann::json(selection.locale))
    throw std::runtime_error("Artwork catalog locale differs from declaration");
  if (selection.fallback)
    log_message(LogLevel::Info, "Artwork requested locale=%.*s absent; using declared %s catalog",
                static_cast<int>(requested.size()), requested.data(), selection.locale.c_str());

  state.assets = parse_artwork_manifest(manifest, catalog, member_names);
  // Parallel to assets: the same index addresses both.
  state.rejected.assign(state.assets.size(), false);
  state.source_index.clear();
  // Set before reserve(), which derives the bucket count from it.
  state.source_index.max_load_factor(1.0f);
  state.source_index.reserve(state.assets.size());
  // Source paths are already unique, so every asset gets its own entry; emplace would silently
  // keep the first of two equal keys.
  for (uint32_t i = 0; i < state.assets.size(); ++i)
    state.source_index.emplace(state.assets[i].source_texture_path, i);
  state.entries.reserve(kArtworkEntryCacheSize);
  log_message(LogLevel::Info,
              "Artwork pack catalog ready: assets=%zu locale=%s requested=%.*s path_only=1 "
              "original_pixel_hashing=0",
              state.assets.size(), selection.locale.c_str(), static_cast<int>(requested.size()),
              requested.data());
}

#if VORLA_TEST_SEAMS
void set_artwork_pack_directory_for_testing(const std::filesystem::path& folder) {
  directory_for_testing() = folder;
}
#endif

}  // namespace vorla::artwork
