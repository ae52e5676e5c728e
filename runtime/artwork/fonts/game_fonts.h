#pragma once
// Outlined atlases for the game's bitmap fonts. Each replaced font texture
// (the Univers fonts and the two console fonts) gets, on first use, an atlas
// holding the game's own bitmap in its top-left corner and two TrueType
// glyph sets at the output resolution beside it, uploaded as a texture of
// the game's device; around every text draw a scoped draw state binds the
// atlas in place of the game's font texture and rescales its texture
// coordinates, so text still addressing the bitmap's cells draws as before.
//
// Configured once per process at the first device creation; everything
// answers for the device thread (the one that configured it) only.

#include <windows.h>

#include <d3d8.h>

#include <array>
#include <cstdint>
#include <string>

#include "runtime/artwork/fonts/game_font_rules.h"
#include "runtime/artwork/fonts/glyph_set.h"

namespace vorla::artwork {

inline constexpr uint32_t kMaxFontAtlases = 16;
inline constexpr size_t kAssetNameCapacity = 260;

// What is read from one game text object's font.
struct GameFontSource {
  const void* font = nullptr;
  IDirect3DTexture8* texture = nullptr;  // borrowed
  char asset_name[kAssetNameCapacity] = {};
  uint32_t nominal_height = 0;
  std::array<uint32_t, kGlyphSetSize> cell_widths{};
  std::array<CellCorners, kGlyphSetSize> cell_corners{};
};

// One replaced font texture; a failed one stays listed so that it is not
// tried again.
struct GameFontAtlas {
  GameFontAtlas() = default;
  ~GameFontAtlas();
  GameFontAtlas(const GameFontAtlas&) = delete;
  GameFontAtlas& operator=(const GameFontAtlas&) = delete;

  IDirect3DTexture8* native = nullptr;  // one reference held
  IDirect3DTexture8* atlas = nullptr;   // owned
  FontAtlas font;
  bool failed = false;
};

// At device creation and after every successful Reset, with back buffer
// 0's size: configures the adapter the first time, then follows the device
// and the scale (a new one drops every atlas). False while the adapter is off.
bool install_remastered_fonts(IDirect3DDevice8* device, uint32_t width, uint32_t height);
// At the device's final release and before Reset: every atlas goes and the
// device is forgotten; the configuration stays.
void reset_font_atlases();

// Reads the font of a game text object; false when it cannot be read, is
// not a usable replaced font, or reading faults.
bool inspect_game_font_source(const void* text_object, GameFontSource& source);
// The atlas of the source's texture, built on first use; null when it
// failed or the list is full.
GameFontAtlas* ensure_game_font_atlas(const GameFontSource& source);
// A key of the Fonts section as a font file path (empty when not set).
std::wstring read_font_override_path(const wchar_t* key);

float console_text_scale();
bool is_console_font_text(const void* text_object);

// Around one draw of the device proxy: binds the atlas of a replaced font
// texture on stage 0 for text draws and puts everything back afterwards.
class FontAtlasDrawState {
 public:
  explicit FontAtlasDrawState(IDirect3DDevice8* device);
  ~FontAtlasDrawState();
  FontAtlasDrawState(const FontAtlasDrawState&) = delete;
  FontAtlasDrawState& operator=(const FontAtlasDrawState&) = delete;

 private:
  IDirect3DDevice8* device_;
  IDirect3DBaseTexture8* texture_ = nullptr;  // stage 0's, one reference held
  D3DMATRIX transform_{};
  std::array<DWORD, 6> states_{};
  bool applied_ = false;
};

}  // namespace vorla::artwork
