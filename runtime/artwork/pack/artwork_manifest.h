#pragma once
// The artwork pack's manifest and text catalog, validated against one fixed
// schema into the table of assets the rest of the artwork works from. All or
// nothing: the first failed rule throws std::runtime_error with its message
// (or lets the JSON library's exception pass) and no asset survives. Free of
// platform headers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/artwork/pack/fnv1a.h"

namespace vorla::artwork {

// The nominal canvas that text rectangles are given on.
inline constexpr float kNominalCanvasWidth = 2048.0f;
inline constexpr float kNominalCanvasHeight = 576.0f;

// How the compositor scales the game's own loading-progress drawing so that
// it follows the useful crop of the native loading image.
struct ArtworkUiMapping {
  float scale_x = 0.75f;
  float scale_y = 1.0f;
  float offset_x = 0.0f;
  float offset_y = 0.0f;
  bool loading_layout = false;
};

// Left, top, right, bottom on the nominal 2048 x 576 canvas.
struct ArtworkRect {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
};

enum ArtworkTextAlignment : int32_t { kAlignLeft = 0, kAlignCenter = 1, kAlignRight = 2 };

// One baked text run of an asset, in catalog order.
struct ArtworkTextRun {
  std::string text;       // 1..4096 bytes, UTF-8 by the catalog's contract
  std::string font_role;  // "brand", "help", "caption" or "engine_regular"
  ArtworkRect rect;
  int32_t alignment = kAlignLeft;
  uint32_t color = 0xFFFFFFFF;  // 0xAARRGGBB, alpha always 0xFF
  int32_t decoration = 0;       // 0 plain, 1 outline, 2 drop shadow
  int32_t code_page = 1252;     // 1251 for a Russian catalog
};

// One validated asset.
struct ArtworkAsset {
  std::string name;                 // unique
  std::string source_texture_path;  // canonical game texture path, unique
  std::string replacement_path;     // archive member of the replacement PNG
  std::string replacement_sha256;   // 64 lower-case hexadecimal digits
  uint32_t replacement_width = 0;   // 32..4096
  uint32_t replacement_height = 0;  // 9..1152, aspect 32:9
  std::vector<ArtworkTextRun> text_runs;
  ArtworkUiMapping ui_mapping;      // the default unless loading artwork
};

// The exact member names of the opened archive.
using ArchiveMemberNames = asset_pack::FnvStringSet;

// The assets of `manifest`, with their text runs from `catalog` (the
// selected, already proved text catalog), in manifest order.
std::vector<ArtworkAsset> parse_artwork_manifest(const nlohmann::json& manifest,
                                                 const nlohmann::json& catalog,
                                                 const ArchiveMemberNames& archive_member_names);

// 64 characters, each 0-9 or a-f.
bool is_lower_hex_digest(std::string_view text);

}  // namespace vorla::artwork
