#pragma once
// The HUD's artwork at draw time: the game's small HUD bitmaps swapped for
// their sharper replacements while they are drawn (recognised once per
// texture by format, size and texel CRC, and cached), and the sniper scope
// drawn with clamped addressing and a soft black surround around its
// aperture. Both draw states are built by the device proxy around each draw
// and put back everything they changed. Game thread only.

#include <windows.h>

#include <d3d8.h>

#include <array>
#include <cstdint>
#include <span>

#include "runtime/artwork/hud/hud_icons.h"

namespace vorla::artwork {

// At device creation and every successful Reset: binds the device and the
// calling thread; another device drops the cache. True when enabled.
bool configure_remastered_hud(IDirect3DDevice8* device);
// At the final Release and at Reset: drops the cache and unbinds.
void reset_hud_icons();

// The replacement for a game texture, or null (cached either way once the
// texture's size is one of the table's).
IDirect3DTexture8* identify_hud_icon(IDirect3DTexture8* texture);
// The replacement texture of a row, made on the bound device; false (and
// null) when the decode, the creation or the copy fails.
bool upload_hud_icon(const HudIconAsset& asset, IDirect3DTexture8** replacement);

class HudIconDrawBinding {
 public:
  explicit HudIconDrawBinding(IDirect3DDevice8* device);
  ~HudIconDrawBinding();
  HudIconDrawBinding(const HudIconDrawBinding&) = delete;
  HudIconDrawBinding& operator=(const HudIconDrawBinding&) = delete;

 private:
  void bind(IDirect3DTexture8* replacement);

  IDirect3DDevice8* device_;
  IDirect3DBaseTexture8* texture_ = nullptr;  // stage 0's as found, held
  std::array<DWORD, 3> filters_{};            // stage 0's magnification, minification, mip
  bool applied_ = false;
};

class HudScopeDrawState {
 public:
  explicit HudScopeDrawState(IDirect3DDevice8* device);
  ~HudScopeDrawState();
  HudScopeDrawState(const HudScopeDrawState&) = delete;
  HudScopeDrawState& operator=(const HudScopeDrawState&) = delete;

  // After the game's draw, with its result: the surround over the HUD output.
  void draw_soft_shadow(HRESULT draw_result);

 private:
  IDirect3DDevice8* device_;
  DWORD address_u_ = 0;
  DWORD address_v_ = 0;
  bool applied_ = false;
};

// In the sprite hook: the scope overlay's texture coordinates spread for the
// canvas (the game's in `saved`, written back after the engine call).
bool identify_hud_scope(void* sprite, std::array<float, kScopeTexcoords>& saved);
void restore_hud_scope_texcoords(void* sprite, const std::array<float, kScopeTexcoords>& saved);
// Part of the HUD reset: the scope textures, counts, surround and its failure.
void reset_hud_scope();

#if defined(VORLA_TEST_SEAMS)
// Run data for the table's row `row` (empty: none), as supplied artwork would
// give it.
void set_hud_icon_runs_for_testing(size_t row, std::span<const uint32_t> runs);
#endif

}  // namespace vorla::artwork
