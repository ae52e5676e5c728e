#include "runtime/artwork/fonts/weapon_row_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/artwork/fonts/font_adapter.h"
#include "runtime/artwork/fonts/font_texels.h"
#include "runtime/artwork/fonts/text_mesh_rewrite.h"
#include "runtime/artwork/pack/archive_index.h"
#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/log.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/restore_scope.h"

namespace vorla::artwork {
namespace {

constexpr uint32_t kMaxWeaponSources = 16;
constexpr uint32_t kCrcRows = 128;
constexpr uint32_t kCrcRowBytes = 1024;

// The borrowed part of the engine's text object and its fields.
constexpr uint32_t kBorrowed = 344;
constexpr uint32_t kBorrowedBytes = 92;
constexpr uint32_t kClearedFields[] = {356, 360, 364};
constexpr uint32_t kTextAlignment = 348;
constexpr uint32_t kTextString = 372;
constexpr uint32_t kTextLength = 388;
constexpr uint32_t kTextCapacity = 392;
constexpr uint32_t kTextPlace = 400;  // x, y, size factors x and y
constexpr uint32_t kTextRebuild = 432;
constexpr uint32_t kRightAligned = 5;
constexpr uint32_t kLeastCapacity = 16;  // the engine then reads through the pointer
static_assert(kTextRebuild < kBorrowed + kBorrowedBytes);

struct WeaponTextSource {
  WeaponTextSource() = default;
  ~WeaponTextSource() {
    if (texture) texture->Release();
  }
  WeaponTextSource(const WeaponTextSource&) = delete;
  WeaponTextSource& operator=(const WeaponTextSource&) = delete;

  IDirect3DTexture8* texture = nullptr;  // one reference held
  bool recognized = false;
  std::array<uint32_t, kWeaponRowCount> colours{};
};

std::vector<std::unique_ptr<WeaponTextSource>> g_sources;

// Level 0 of a new source's texture as read through a read-only lock: the
// 128 rows of 1024 bytes the CRC covers (all of a 256 x 512 DXT level),
// empty when the lock gave no such rows.
static_assert(kCrcRows * 4 == kWeaponTextureHeight && kCrcRowBytes == kWeaponTextureWidth / 4 * 16);
struct WeaponLevel {
  D3DSURFACE_DESC desc{};
  bool locked = false;  // a candidate whose level could be locked
  bool unlocked = false;
  std::vector<uint8_t> rows;
};

// The texture comes from the game's objects: every call on it and the read
// of its locked bits run under the fault guard (the rows are allocated
// first, outside it). False on a fault; a lock taken is let go.
bool read_weapon_level(IDirect3DTexture8* texture, WeaponLevel& level) {
  D3DSURFACE_DESC& desc = level.desc;
  bool candidate = false;
  if (!call_guarded([&] {
        candidate = texture->GetType() == D3DRTYPE_TEXTURE && SUCCEEDED(texture->GetLevelDesc(0, &desc)) &&
                    desc.Width == kWeaponTextureWidth && desc.Height == kWeaponTextureHeight &&
                    (desc.Format == D3DFMT_DXT3 || desc.Format == D3DFMT_DXT5);
      }))
    return false;
  if (!candidate) return true;
  std::vector<uint8_t> rows(size_t{kCrcRows} * kCrcRowBytes);
  D3DLOCKED_RECT bits{};
  bool copied = false;
  const bool read = call_guarded([&] {
    level.locked = SUCCEEDED(texture->LockRect(0, &bits, nullptr, D3DLOCK_READONLY));
    if (!level.locked || !bits.pBits || bits.Pitch < static_cast<INT>(kCrcRowBytes)) return;
    for (uint32_t r = 0; r < kCrcRows; ++r)
      std::memcpy(&rows[size_t{r} * kCrcRowBytes],
                  static_cast<const uint8_t*>(bits.pBits) + size_t{r} * static_cast<size_t>(bits.Pitch), kCrcRowBytes);
    copied = true;
  });
  if (level.locked && !call_guarded([&] { level.unlocked = SUCCEEDED(texture->UnlockRect(0)); })) return false;
  if (!read) return false;
  if (copied) level.rows = std::move(rows);
  return true;
}

// The CRC of a read level and, for the game's texture, the tints of its rows.
void inspect_weapon_level(WeaponTextSource& source, const WeaponLevel& level, uint32_t& crc) {
  if (!level.locked) return;
  if (level.rows.empty()) {
    crc = 0;
    return;
  }
  crc = asset_pack::zip_crc32(level.rows.data(), level.rows.size());
  if (std::find(std::begin(kWeaponTextureCrcs), std::end(kWeaponTextureCrcs), crc) == std::end(kWeaponTextureCrcs))
    return;
  std::vector<uint32_t> pixels;
  if (decode_texture_texels(level.desc.Format, level.desc.Width, level.desc.Height, kCrcRowBytes, level.rows.data(),
                            pixels))
    source.recognized = weapon_row_tints(pixels, source.colours);
  if (!level.unlocked) source.recognized = false;
}

// Whether every character but the space has a glyph in its run's face.
bool row_has_glyphs(const WeaponRowText& row, const FontAtlas& atlas) {
  for (uint32_t r = 0; r < row.run_count; ++r) {
    const TextRun& run = row.runs[r];
    for (uint32_t i = run.start; i < run.start + run.length; ++i) {
      const auto c = static_cast<uint8_t>(row.text[i]);
      if (c != ' ' && !atlas.glyphs[run.style][c].present) return false;
    }
  }
  return true;
}

void put_word(void* object, uint32_t offset, uint32_t value) {
  fixes::write_game_word(static_cast<uint8_t*>(object) + offset, value);
}

}  // namespace

void clear_weapon_text_sources() { g_sources.clear(); }

bool inspect_weapon_text_source(IDirect3DTexture8* texture, uint32_t row, uint32_t& colour) {
  if (!font_adapter_ready() || !texture || row >= kWeaponRowCount) return false;
  for (const auto& source : g_sources) {
    if (source->texture != texture) continue;
    colour = source->colours[row];
    return source->recognized;
  }
  if (g_sources.size() >= kMaxWeaponSources) return false;
  const auto failed = [] {
    if (first_font_failure()) log_message(LogLevel::Error, "Weapon source inspection failed; native row retained");
    return false;
  };
  try {
    auto source = std::make_unique<WeaponTextSource>();
    WeaponLevel level;
    // A stale pointer of the game's faults at its first call.
    if (!call_guarded([&] { texture->AddRef(); })) return failed();
    if (!read_weapon_level(texture, level)) {
      call_guarded([&] { texture->Release(); });
      return failed();
    }
    source->texture = texture;
    uint32_t crc = 0xFFFFFFFF;
    inspect_weapon_level(*source, level, crc);
    log_message(LogLevel::Info, "Weapon text source: crc=%08lx recognized=%d; atlas supplies identity/tint only",
                static_cast<unsigned long>(crc), source->recognized ? 1 : 0);
    colour = source->colours[row];
    const bool recognized = source->recognized;
    g_sources.push_back(std::move(source));
    return recognized;
  } catch (const std::exception&) {
    return failed();
  }
}

bool apply_weapon_row_text(void* text_object, const WeaponRowText& row, float x, float y, float scale_x,
                           float scale_y, const GameFontSource& source, const FontAtlas& atlas, TextUpdate update) {
  const std::optional<uint32_t> text_word = fixes::game_word_of(row.text.data());
  if (!text_object || !update || !text_word) return false;
  std::array<uint8_t, kBorrowedBytes> saved{};
  auto* object = static_cast<uint8_t*>(text_object);
  if (!call_guarded([&] { std::memcpy(saved.data(), object + kBorrowed, saved.size()); })) return false;
  const auto length = static_cast<uint32_t>(row.text.size());
  const bool borrowed = call_guarded([&] {
    for (uint32_t offset : kClearedFields) put_word(object, offset, 0);
    put_word(object, kTextString, *text_word);
    put_word(object, kTextLength, length);
    put_word(object, kTextCapacity, std::max(length, kLeastCapacity));
    put_word(object, kTextAlignment, kRightAligned);
    const float place[4] = {x, y, scale_x, scale_y};
    std::memcpy(object + kTextPlace, place, sizeof place);
    object[kTextRebuild] = 1;
  });
  // The object's own fields come back however the rest ends: the rewrite
  // can run out of memory, and the borrowed string dies with the row.
  auto restore = [&] {
    call_guarded([&] {
      std::memcpy(object + kBorrowed, saved.data(), saved.size());
      object[kTextRebuild] = 1;
    });
  };
  const fixes::RestoreScope scope(restore);
  uint8_t updated = 0;
  const bool ran = borrowed && call_guarded([&] { updated = update(text_object); });
  return ran && updated && rewrite_text_mesh_glyphs(text_object, source, atlas, 1, &row);
}

bool build_weapon_row_mesh(void* text_object, const WeaponRowItem* items, uint32_t count,
                           std::string_view count_text, float x, float y, float scale_x, float scale_y,
                           TextUpdate update) {
  if (!font_adapter_ready() || !text_object || !update) return false;
  try {
    GameFontSource source;
    if (!inspect_game_font_source(text_object, source)) return false;
    const GameFontAtlas* atlas = ensure_game_font_atlas(source);
    WeaponRowText row;
    if (!atlas || !atlas->font.ttf_metrics || !build_weapon_row_runs(items, count, count_text, row) ||
        !row_has_glyphs(row, atlas->font))
      return false;
    if (apply_weapon_row_text(text_object, row, x, y, scale_x, scale_y, source, atlas->font, update)) return true;
    if (first_font_failure()) log_message(LogLevel::Error, "Weapon row mesh failed; original HUD elements retained");
    return false;
  } catch (const std::exception&) {
    if (first_font_failure()) log_message(LogLevel::Error, "Weapon row preparation failed; original HUD retained");
    return false;
  }
}

}  // namespace vorla::artwork
