#pragma once
// The artwork pack beside the runtime: finding mp2_assets.vorlapack, opening
// it once per device, proving its manifest and the text catalog of the
// game's language, and indexing its assets by game texture path.

#include <windows.h>

#include <d3d8.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/artwork/pack/artwork_manifest.h"
#include "runtime/artwork/pack/asset_archive.h"
#include "runtime/artwork/pack/source_identity.h"

namespace vorla::artwork {

inline constexpr wchar_t kArtworkPackFileName[] = L"mp2_assets.vorlapack";

// The largest manifest or text catalog read from the pack.
inline constexpr uint32_t kArtworkDocumentBudget = 0x400000;

// The archive limits the pack is opened with.
inline constexpr asset_pack::ArchiveLimits kArtworkPackLimits{
    0x40000000, 0x20000000, 0x4000000, 0x400000, 1024, 1024};

struct ComReleaser {
  template <typename Interface>
  void operator()(Interface* object) const {
    if (object) object->Release();
  }
};
template <typename Interface>
using ComOwned = std::unique_ptr<Interface, ComReleaser>;
using OwnedTexture = ComOwned<IDirect3DTexture8>;
using OwnedSurface = ComOwned<IDirect3DSurface8>;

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
// How many unnamed identities and absent sources are logged per reset.
inline constexpr size_t kArtworkLoggedSources = 8;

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
  std::vector<ArtworkEntry> entries;   // at most kArtworkEntryCacheSize, in insertion order

  // A state block whose deletion failed in a replacement draw; deleted at
  // the next reset.
  uint32_t pending_state_block = 0;
  bool disabled_until_reset = false;
  uint64_t use_counter = 0;
  ArtworkUiMapping ui_mapping;  // of the last drawn asset
  ArtworkResourceIdentity logged_identities[kArtworkLoggedSources] = {};
  size_t logged_identity_count = 0;
  std::string logged_absent[kArtworkLoggedSources];
  size_t logged_absent_count = 0;

  // The back-buffer backup of the replacement draw.
  OwnedTexture backup_texture;
  OwnedSurface backup_surface;
  uint32_t backup_width = 0;
  uint32_t backup_height = 0;
  uint32_t backup_format = 0;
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
