#pragma once
// The artwork pack beside the runtime: finding mp2_assets.vorlapack, opening
// it once per device, proving its manifest and the text catalog of the
// game's language, and indexing its assets by game texture path.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/artwork/pack/artwork_manifest.h"
#include "runtime/artwork/pack/asset_archive.h"

struct IDirect3DDevice8;
struct IDirect3DTexture8;

namespace vorla::artwork {

inline constexpr wchar_t kArtworkPackFileName[] = L"mp2_assets.vorlapack";

// The largest manifest or text catalog read from the pack.
inline constexpr uint32_t kArtworkDocumentBudget = 0x400000;

// The archive limits the pack is opened with.
inline constexpr asset_pack::ArchiveLimits kArtworkPackLimits{
    0x40000000, 0x20000000, 0x4000000, 0x400000, 1024, 1024};

struct ComReleaser {
  void operator()(IDirect3DTexture8* texture) const;
};
using OwnedTexture = std::unique_ptr<IDirect3DTexture8, ComReleaser>;

// One prepared replacement: the image at its own size and the baked text
// layer for one output size, placed in back-buffer pixels.
struct ArtworkEntry {
  uint32_t asset_index = 0;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  uint32_t text_origin_x = 0;
  uint32_t text_origin_y = 0;
  uint32_t text_layer_width = 0;
  uint32_t text_layer_height = 0;
  uint64_t last_use = 0;
  OwnedTexture image;
  OwnedTexture text_layer;
};

inline constexpr size_t kArtworkEntryCacheSize = 4;

// The artwork of one device: the opened pack and its assets. A pack that is
// absent or refused stays off until the state is made again.
struct ArtworkPackState {
  IDirect3DDevice8* device = nullptr;  // the inner device; not owned
  uint32_t owner_thread = 0;
  bool open_attempted = false;
  bool pack_unavailable = false;
  std::optional<asset_pack::AssetArchive> pack;
  std::vector<ArtworkAsset> assets;    // in manifest order
  std::vector<bool> rejected;          // one per asset: preparing it failed
  asset_pack::FnvStringMap<uint32_t> source_index;  // game texture path -> asset
  std::vector<ArtworkEntry> entries;   // at most kArtworkEntryCacheSize
};

// The folder of the module that holds this code; empty (and logged) when it
// cannot be found.
std::filesystem::path artwork_pack_directory();

// The canonical path of the pack in `folder`: a regular file (links
// followed) whose canonical parent is the folder itself; empty otherwise.
std::filesystem::path resolve_artwork_pack_path(const std::filesystem::path& folder);

// Whether a pack lies beside the runtime; never opens it, never throws.
bool artwork_pack_available();

// Opens the pack of `state` once: no pack marks it unavailable without a
// log line; a refused pack throws (the caller logs it and marks it
// unavailable).
void open_artwork_pack(ArtworkPackState& state);

#if VORLA_TEST_SEAMS
// The folder artwork_pack_directory answers from now on; empty restores the
// module's own folder.
void set_artwork_pack_directory_for_testing(const std::filesystem::path& folder);
#endif

}  // namespace vorla::artwork
