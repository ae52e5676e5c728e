/*
 * Swaps small HUD textures for sharper ones during a draw, and corrects the scope overlay's
 * coordinates, addressing and surround. Icons go from the texture bound at stage 0 through a cache
 * and a CRC lookup to an uploaded replacement, which a scoped object binds and later unbinds. The
 * scope is recognised earlier, in the sprite path: identify_hud_scope records its texture in
 * g_scope, and HudScopeDrawState acts when that same texture is bound for a draw. The two halves
 * keep separate global state with separate resets. Icon work needs configure_remastered_hud to
 * have run first on the same device and thread.
 */
#include "runtime/artwork/hud/hud_artwork.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "runtime/artwork/hud/hud_hooks.h"
#include "runtime/artwork/hud/hud_objects.h"
#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/fixes/game_word.h"

namespace vorla::artwork {

namespace {

// Cache entries are not evicted one by one; the cache empties as a whole on a device change or
// reset. Once it holds this many, a candidate not yet seen keeps its own texture.
constexpr size_t kMaxIconRecords = 512;
constexpr size_t kMaxScopeTextures = 8;
// Fixed-function vertex codes in Direct3D 8 bits: position, diffuse colour and one set of texture
// coordinates, the second with a normal as well. Draws in another format are left alone.
constexpr DWORD kIconVertexFormats[] = {0x142, 0x152};
// Shares its index order with kIconFilters and with filters_ in HudIconDrawBinding, so the three
// must be changed together.
constexpr D3DTEXTURESTAGESTATETYPE kFilters[] = {D3DTSS_MAGFILTER, D3DTSS_MINFILTER, D3DTSS_MIPFILTER};
constexpr DWORD kIconFilters[] = {D3DTEXF_LINEAR, D3DTEXF_LINEAR, D3DTEXF_NONE};

// Byte offsets into the engine's own objects, the first four into the sprite, then one into its
// asset record and one into the holder found there. They must match the game's memory layout
// exactly.
constexpr uint32_t kSpriteWidth = 348;
constexpr uint32_t kSpriteHeight = 352;
constexpr uint32_t kSpriteFurther = 356;
constexpr uint32_t kSpriteTexcoords = 380;
constexpr uint32_t kRecordHolder = 4;
constexpr uint32_t kHolderTexture = 48;
constexpr char kScopeAsset[] = "HUD: Overlay";

// One game texture and the answer found for it. A null replacement is a remembered "no", which
// spares another lock and CRC on later draws. Both pointers are owned references; holding the
// game's texture keeps its address from being reused by another one while the cache compares by
// pointer.
struct IconRecord {
  IDirect3DTexture8* texture = nullptr;
  IDirect3DTexture8* replacement = nullptr;
};

struct IconState {
  IDirect3DDevice8* device = nullptr;
  DWORD thread = 0;
  bool enabled = false;
  size_t embedded = 0;  // rows with run data at the last configuration
  std::vector<IconRecord> cache;
  bool failure_logged = false;
  bool limit_logged = false;
};

// The scope textures found so far, each holding a reference, and the surround's vertices for one
// canvas size. shadow_failed stays set until reset_hud_scope, so a failing surround is not tried
// and logged on each draw.
struct ScopeState {
  std::array<IDirect3DBaseTexture8*, kMaxScopeTextures> textures{};
  size_t count = 0;
  uint32_t draws = 0;
  bool shadow_failed = false;
  bool shadow_logged = false;
  std::vector<ScopeFeatherVertex> feather;
  uint32_t feather_width = 0;
  uint32_t feather_height = 0;
};

using hud_objects::field;

IconState g_icons;
ScopeState g_scope;
// Indexed like the icon table. The resets leave these spans in place.
std::array<std::span<const uint32_t>, kHudIconAssetCount> g_test_runs{};

// The row with the run data it carries (supplied artwork, or a test's).
HudIconAsset with_runs(const HudIconAsset& asset) {
  HudIconAsset row = asset;
  // The index comes from the address, so the argument must be an element of the table itself; a
  // copy of a row would give a meaningless difference.
  const size_t index = static_cast<size_t>(&asset - hud_icon_assets().data());
  if (index < g_test_runs.size() && !g_test_runs[index].empty()) row.runs = g_test_runs[index];
  return row;
}

size_t rows_with_artwork() {
  size_t count = 0;
  for (const HudIconAsset& asset : hud_icon_assets()) count += with_runs(asset).runs.empty() ? 0 : 1;
  return count;
}

void drop_icon_cache() {
  for (IconRecord& record : g_icons.cache) {
    if (record.replacement) record.replacement->Release();
    if (record.texture) record.texture->Release();
  }
  g_icons.cache.clear();
}

// The flag is shared by the preparation and binding failures, so whichever comes first silences
// the other until the device changes or the icons are reset.
void log_icon_failure_once(const char* line) {
  if (g_icons.failure_logged) return;
  g_icons.failure_logged = true;
  log_message(LogLevel::Error, "%s", line);
}

// The texture's block CRC from a read-only lock of its top level.
std::optional<uint32_t> texel_crc(IDirect3DTexture8* texture, const D3DSURFACE_DESC& desc) {
  D3DLOCKED_RECT locked{};
  if (FAILED(texture->LockRect(0, &locked, nullptr, D3DLOCK_READONLY))) return std::nullopt;
  // The CRC is taken while the lock is held, since the pointer is not valid after UnlockRect. A
  // negative pitch is refused before the cast to unsigned could turn it into a huge stride.
  const std::optional<uint32_t> crc =
      locked.Pitch < 0 ? std::nullopt
                       : hud_icon_block_crc(static_cast<const uint8_t*>(locked.pBits),
                                            static_cast<uint32_t>(locked.Pitch), desc.Width, desc.Height);
  if (FAILED(texture->UnlockRect(0))) return std::nullopt;
  return crc;
}

// Searches just the first count slots; the rest are null.
bool is_scope_texture(IDirect3DBaseTexture8* texture) {
  return texture && std::find(g_scope.textures.begin(), g_scope.textures.begin() + g_scope.count, texture) !=
                        g_scope.textures.begin() + g_scope.count;
}

// Everything the surround sets, in order, while each call succeeds.
struct RenderSetting {
  D3DRENDERSTATETYPE state;
  DWORD value;
};
// Sets the states the surround relies on, so that the game's leftovers do not affect it: no depth,
// stencil, fog, lighting or culling, solid fill, and blending by source alpha over what is already
// drawn.
constexpr RenderSetting kShadowRenderStates[] = {
    {D3DRS_ZENABLE, 0},         {D3DRS_ZWRITEENABLE, 0},    {D3DRS_ALPHATESTENABLE, 0},
    {D3DRS_FILLMODE, 3},        {D3DRS_SHADEMODE, 2},       {D3DRS_CULLMODE, 1},
    {D3DRS_FOGENABLE, 0},       {D3DRS_STENCILENABLE, 0},   {D3DRS_LIGHTING, 0},
    {D3DRS_CLIPPLANEENABLE, 0}, {D3DRS_COLORWRITEENABLE, 0xF}, {D3DRS_ZBIAS, 0},
    {D3DRS_VERTEXBLEND, 0},     {D3DRS_INDEXEDVERTEXBLENDENABLE, 0}, {D3DRS_ALPHABLENDENABLE, 1},
    {D3DRS_SRCBLEND, 5},        {D3DRS_DESTBLEND, 6},       {D3DRS_BLENDOP, 1},
};
static_assert(std::size(kShadowRenderStates) == 18);
struct StageSetting {
  DWORD stage;
  D3DTEXTURESTAGESTATETYPE state;
  DWORD value;
};
// Stage 0 passes the diffuse colour and alpha of the vertices straight through and stage 1 is
// switched off, so the surround needs no texture.
constexpr StageSetting kShadowStageStates[] = {
    {0, D3DTSS_COLOROP, 2},   {0, D3DTSS_COLORARG1, 0},    {0, D3DTSS_ALPHAOP, 2},
    {0, D3DTSS_ALPHAARG1, 0}, {0, D3DTSS_TEXCOORDINDEX, 0}, {0, D3DTSS_TEXTURETRANSFORMFLAGS, 0},
    {1, D3DTSS_COLOROP, 1},
};
static_assert(std::size(kShadowStageStates) == 7);

// Stops at the first refused call and leaves the earlier changes in the device. The caller must
// hold a state block and apply it whatever this returns.
bool set_shadow_states(IDirect3DDevice8* device) {
  if (FAILED(device->SetVertexShader(kScopeFeatherFvf)) || FAILED(device->SetPixelShader(0)) ||
      FAILED(device->SetTexture(0, nullptr)))
    return false;
  for (const RenderSetting& setting : kShadowRenderStates)
    if (FAILED(device->SetRenderState(setting.state, setting.value))) return false;
  for (const StageSetting& setting : kShadowStageStates)
    if (FAILED(device->SetTextureStageState(setting.stage, setting.state, setting.value))) return false;
  return true;
}

}  // namespace

// Calling again with the same device keeps the cached replacements and the once-only log flags,
// but reads the settings and counts the rows with run data afresh. The calling thread becomes the
// one on which icon bindings work.
bool configure_remastered_hud(IDirect3DDevice8* device) {
  if (device != g_icons.device) {
    drop_icon_cache();
    g_icons.enabled = false;
    g_icons.failure_logged = false;
    g_icons.limit_logged = false;
  }
  g_icons.device = device;
  g_icons.thread = GetCurrentThreadId();
  const int fonts = read_setting_int(L"Fonts", L"Enabled", 1);
  g_icons.enabled = device && read_setting_int(L"Overhaul", L"RemasteredFontsAndUI", fonts) != 0;
  g_icons.embedded = rows_with_artwork();
  log_message(LogLevel::Info,
              "Remastered HUD artwork %s: %zu embedded vector-derived textures; exact native texture identity required",
              g_icons.enabled ? "enabled" : "disabled", g_icons.embedded);
  return g_icons.enabled;
}

void reset_hud_icons() {
  drop_icon_cache();
  g_icons.device = nullptr;
  g_icons.thread = 0;
  g_icons.enabled = false;
  g_icons.embedded = 0;
  g_icons.failure_logged = false;
  g_icons.limit_logged = false;
}

// The new texture is handed out before it is filled. If the lock or the copy then fails, the
// result is false with a texture still in *replacement, which the caller has to release as
// identify_hud_icon does.
bool upload_hud_icon(const HudIconAsset& asset, IDirect3DTexture8** replacement) {
  *replacement = nullptr;
  std::vector<uint32_t> pixels;
  if (!g_icons.device || !decode_hud_icon_runs(with_runs(asset), pixels)) return false;
  const uint32_t width = asset.replacement_width;
  const uint32_t height = asset.replacement_height;
  IDirect3DTexture8* texture = nullptr;
  if (FAILED(g_icons.device->CreateTexture(width, height, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture)))
    return false;
  *replacement = texture;
  D3DLOCKED_RECT locked{};
  if (FAILED(texture->LockRect(0, &locked, nullptr, 0))) return false;
  // The driver may pad its rows, so the pitch can exceed width * 4 and the copy goes row by row.
  // With a pitch too small nothing is copied, yet the texture is still unlocked below before false
  // is returned.
  const bool fits = locked.pBits && locked.Pitch >= 0 && static_cast<uint32_t>(locked.Pitch) >= width * 4;
  for (uint32_t row = 0; fits && row < height; ++row)
    std::memcpy(static_cast<uint8_t*>(locked.pBits) + static_cast<size_t>(row) * locked.Pitch,
                pixels.data() + static_cast<size_t>(row) * width, static_cast<size_t>(width) * 4);
  return SUCCEEDED(texture->UnlockRect(0)) && fits;
}

// Tries the cheapest test first: the cache, then format and size, then the CRC, which needs a
// lock. Textures of other sizes and those whose lock fails are not cached, so they are examined
// again on the next draw; a candidate with a CRC is cached even when no asset matches.
IDirect3DTexture8* identify_hud_icon(IDirect3DTexture8* texture) {
  for (const IconRecord& record : g_icons.cache)
    if (record.texture == texture) return record.replacement;
  D3DSURFACE_DESC desc{};
  if (FAILED(texture->GetLevelDesc(0, &desc)) ||
      !is_hud_icon_candidate(static_cast<uint32_t>(desc.Format), desc.Width, desc.Height))
    return nullptr;
  // Tested before the CRC, so a full cache does not cost a texture lock on each draw.
  if (g_icons.cache.size() >= kMaxIconRecords) {
    if (!g_icons.limit_logged) {
      g_icons.limit_logged = true;
      log_message(LogLevel::Error, "HUD icon identity cache limit reached; retaining original textures");
    }
    return nullptr;
  }
  const std::optional<uint32_t> crc = texel_crc(texture, desc);
  if (!crc) return nullptr;

  IconRecord record{texture, nullptr};
  const auto format = static_cast<uint32_t>(desc.Format);
  // A row whose replacement is not embedded keeps the game's icon without a
  // word: the configuration line has said how many are.
  const HudIconAsset* asset = find_hud_icon_asset(format, desc.Width, desc.Height, *crc);
  if (!asset) {
    log_message(LogLevel::Debug, "HUD icon candidate retained: unknown source_crc=%08lx format=%08lx size=%ux%u",
                static_cast<unsigned long>(*crc), static_cast<unsigned long>(format), desc.Width, desc.Height);
  } else if (!with_runs(*asset).runs.empty()) {
    if (upload_hud_icon(*asset, &record.replacement)) {
      log_message(LogLevel::Info,
                  "Remastered HUD icon active: asset=%.*s source_crc=%08lx native=%ux%u replacement=%ux%u embedded=1",
                  static_cast<int>(asset->name.size()), asset->name.data(), static_cast<unsigned long>(*crc),
                  asset->width, asset->height, asset->replacement_width, asset->replacement_height);
    } else {
      // A failed upload is cached as a null replacement, so it is not repeated each draw while the
      // record lives.
      if (record.replacement) record.replacement->Release();
      record.replacement = nullptr;
      log_message(LogLevel::Error, "Remastered HUD icon upload failed: asset=%.*s; original retained",
                  static_cast<int>(asset->name.size()), asset->name.data());
    }
  }
  // This reference belongs to the cache record and is given back by drop_icon_cache.
  texture->AddRef();
  g_icons.cache.push_back(record);
  return record.replacement;
}

// The early returns leave applied_ false, so the destructor then restores nothing and just
// releases whatever texture was fetched.
HudIconDrawBinding::HudIconDrawBinding(IDirect3DDevice8* device) : device_(device) {
  // Without any embedded replacement there is nothing to recognise: the
  // game's textures are not even looked at.
  if (!g_icons.enabled || g_icons.embedded == 0 || !device || device != g_icons.device ||
      GetCurrentThreadId() != g_icons.thread)
    return;
  DWORD format = 0;
  if (FAILED(device->GetVertexShader(&format)) ||
      std::find(std::begin(kIconVertexFormats), std::end(kIconVertexFormats), format) == std::end(kIconVertexFormats))
    return;
  // GetTexture adds a reference that is kept until the destructor. It keeps the game's texture
  // alive while the replacement sits in its place.
  if (FAILED(device->GetTexture(0, &texture_)) || !texture_) return;
  // Cube and volume textures can be bound here too; the cast below is valid for a plain
  // two-dimensional texture.
  if (texture_->GetType() != D3DRTYPE_TEXTURE) return;
  IDirect3DTexture8* replacement = nullptr;
  // Decoding and growing the cache allocate memory. An exception is stopped here so that it does
  // not escape into the game's draw call, which goes on with its own texture.
  try {
    replacement = identify_hud_icon(static_cast<IDirect3DTexture8*>(texture_));
  } catch (const std::exception&) {
    log_icon_failure_once("HUD icon preparation failed; native artwork retained");
    return;
  }
  if (replacement) bind(replacement);
}

// Reads the three old filters before changing anything, so a failed read leaves the device as it
// was. A later failure undoes the texture and all three filters and clears applied_, which keeps
// the destructor from restoring twice.
void HudIconDrawBinding::bind(IDirect3DTexture8* replacement) {
  for (size_t i = 0; i < filters_.size(); ++i)
    if (FAILED(device_->GetTextureStageState(0, kFilters[i], &filters_[i]))) return;
  applied_ = true;
  bool bound = SUCCEEDED(device_->SetTexture(0, replacement));
  // The call stands before "&& bound" so that each filter is set even after an earlier failure.
  // Mip filtering is off because the replacement has a single level.
  for (size_t i = 0; i < filters_.size(); ++i)
    bound = SUCCEEDED(device_->SetTextureStageState(0, kFilters[i], kIconFilters[i])) && bound;
  if (bound) return;
  device_->SetTexture(0, texture_);
  for (size_t i = 0; i < filters_.size(); ++i) device_->SetTextureStageState(0, kFilters[i], filters_[i]);
  applied_ = false;
  log_icon_failure_once("HUD icon draw binding rejected; native binding restored");
}

HudIconDrawBinding::~HudIconDrawBinding() {
  if (applied_) {
    device_->SetTexture(0, texture_);
    for (size_t i = 0; i < filters_.size(); ++i) device_->SetTextureStageState(0, kFilters[i], filters_[i]);
  }
  if (texture_) texture_->Release();
}

// Applies clamping on both axes or on neither: if V is refused, U is put back before returning.
// applied_ also tells draw_soft_shadow that this draw is the scope's.
HudScopeDrawState::HudScopeDrawState(IDirect3DDevice8* device) : device_(device) {
  if (!device || g_scope.count == 0 || !on_hud_owner_thread()) return;
  IDirect3DBaseTexture8* texture = nullptr;
  if (FAILED(device->GetTexture(0, &texture)) || !texture) return;
  // The reference can go at once: the pointer is merely compared with the recorded scope textures,
  // which hold references of their own.
  texture->Release();
  if (!is_scope_texture(texture)) return;
  if (FAILED(device->GetTextureStageState(0, D3DTSS_ADDRESSU, &address_u_)) ||
      FAILED(device->GetTextureStageState(0, D3DTSS_ADDRESSV, &address_v_)) ||
      FAILED(device->SetTextureStageState(0, D3DTSS_ADDRESSU, D3DTADDRESS_CLAMP)))
    return;
  if (FAILED(device->SetTextureStageState(0, D3DTSS_ADDRESSV, D3DTADDRESS_CLAMP))) {
    device->SetTextureStageState(0, D3DTSS_ADDRESSU, address_u_);
    return;
  }
  applied_ = true;
  if (g_scope.draws++ == 0)
    log_message(LogLevel::Info,
                "HUD scope draw active: exact scope texture uses clamp addressing; full output coverage retained");
}

HudScopeDrawState::~HudScopeDrawState() {
  if (!applied_) return;
  device_->SetTextureStageState(0, D3DTSS_ADDRESSU, address_u_);
  device_->SetTextureStageState(0, D3DTSS_ADDRESSV, address_v_);
}

// Draws only after a successful scope draw, and when the viewport starts at 0,0 and matches the
// canvas, because the vertices are built for that full size. A mismatch skips this draw alone,
// whereas a failure in building, capturing or drawing turns the surround off until the reset.
void HudScopeDrawState::draw_soft_shadow(HRESULT draw_result) {
  if (!applied_ || FAILED(draw_result) || g_scope.shadow_failed) return;
  const HudCanvas& canvas = current_hud_canvas();
  D3DVIEWPORT8 viewport{};
  if (FAILED(device_->GetViewport(&viewport)) || viewport.X != 0 || viewport.Y != 0 ||
      viewport.Width != canvas.width || viewport.Height != canvas.height || canvas.width == 0)
    return;
  // The geometry is rebuilt when the canvas size changes. The new size is stored after the build
  // succeeds, so it describes the vertices actually held.
  if (canvas.width != g_scope.feather_width || canvas.height != g_scope.feather_height) {
    try {
      g_scope.feather = build_scope_feather(canvas.width, canvas.height);
    } catch (const std::bad_alloc&) {
      g_scope.shadow_failed = true;
      log_message(LogLevel::Error, "Scope shadow geometry allocation failed");
      return;
    }
    g_scope.feather_width = canvas.width;
    g_scope.feather_height = canvas.height;
  }
  DWORD block = 0;
  // Captures the whole device state, so the long list of settings does not need saving one by one.
  if (FAILED(device_->CreateStateBlock(D3DSBT_ALL, &block))) {
    g_scope.shadow_failed = true;
    log_message(LogLevel::Error, "Scope shadow state capture failed");
    return;
  }
  const bool drawn = set_shadow_states(device_) &&
                     SUCCEEDED(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST,
                                                        static_cast<UINT>(g_scope.feather.size() / 3),
                                                        g_scope.feather.data(), sizeof(ScopeFeatherVertex)));
  // Runs even when the draw failed, because set_shadow_states may have changed part of the state
  // by then.
  const bool restored = SUCCEEDED(device_->ApplyStateBlock(block));
  device_->DeleteStateBlock(block);
  if (drawn && restored) {
    if (!g_scope.shadow_logged) {
      g_scope.shadow_logged = true;
      log_message(LogLevel::Info,
                  "Scope soft shadow active: circular feather into opaque black; drawn before remaining HUD");
    }
    return;
  }
  g_scope.shadow_failed = true;
  log_message(LogLevel::Error, "Scope shadow failed: draw=%d state_restored=%d", drawn ? 1 : 0, restored ? 1 : 0);
}

// Checks the sprite's kind and asset name first, then its size, coordinates and texture. On
// success the sprite holds corrected coordinates and saved holds the game's, so the caller must
// pass saved to restore_hud_scope_texcoords after the engine call, or the next call would find
// altered values.
bool identify_hud_scope(void* sprite, std::array<float, kScopeTexcoords>& saved) {
  if (!sprite || !hud_driver_verified() || !hud_camera_kind(sprite, true, false)) return false;
  char name[kHudAssetNameChars];
  const void* record = hud_asset_name(sprite, name);
  if (!record || std::strcmp(name, kScopeAsset) != 0 || !hud_camera_kind(sprite, false, false)) return false;
  std::array<float, kScopeTexcoords> uv{};
  IDirect3DBaseTexture8* texture = nullptr;
  // The game's memory is read inside the guard into locals. A failed test returns from the lambda
  // with texture still null, and that null is what rejects the sprite below.
  const bool read = call_guarded([&] {
    if (field<float>(sprite, kSpriteWidth) != 640.0f || field<float>(sprite, kSpriteHeight) != 480.0f ||
        field<float>(sprite, kSpriteFurther) != 0.0f)
      return;
    std::memcpy(uv.data(), static_cast<const uint8_t*>(sprite) + kSpriteTexcoords, sizeof uv);
    if (!is_scope_texcoords(uv)) return;
    const void* holder = fixes::game_pointer(field<uint32_t>(record, kRecordHolder));
    if (holder) texture = static_cast<IDirect3DBaseTexture8*>(fixes::game_pointer(field<uint32_t>(holder, kHolderTexture)));
  });
  if (!read || !texture) return false;
  // A texture is recorded and referenced once, on first sight. When the eight slots are full a new
  // one is refused and its sprite left unchanged.
  if (!is_scope_texture(texture)) {
    if (g_scope.count == kMaxScopeTextures) return false;
    texture->AddRef();
    g_scope.textures[g_scope.count++] = texture;
    log_message(LogLevel::Info, "HUD scope identified: asset=%s texture=%p; corrected aperture and soft black surround",
                name, static_cast<void*>(texture));
  }
  saved = uv;
  const HudCanvas& canvas = current_hud_canvas();
  const std::array<float, kScopeTexcoords> corrected = corrected_scope_texcoords(uv, canvas.scale_x, canvas.scale_y);
  return call_guarded([&] {
    std::memcpy(static_cast<uint8_t*>(sprite) + kSpriteTexcoords, corrected.data(), sizeof corrected);
  });
}

void restore_hud_scope_texcoords(void* sprite, const std::array<float, kScopeTexcoords>& saved) {
  call_guarded([&] { std::memcpy(static_cast<uint8_t*>(sprite) + kSpriteTexcoords, saved.data(), sizeof saved); });
}

// The references are released before the assignment wipes the pointers. Wiping also clears
// shadow_failed, so the surround is tried again afterwards.
void reset_hud_scope() {
  for (size_t i = 0; i < g_scope.count; ++i) g_scope.textures[i]->Release();
  g_scope = {};
}

#if defined(VORLA_TEST_SEAMS)
// The span is stored without copying, so the caller's data must outlive its use. Set it before
// configure_remastered_hud, which counts the rows with data; with a count of 0 the draw binding
// does nothing.
void set_hud_icon_runs_for_testing(size_t row, std::span<const uint32_t> runs) {
  if (row < g_test_runs.size()) g_test_runs[row] = runs;
}
#endif

}  // namespace vorla::artwork
