/*
 * Replaces the game's bitmap font textures with larger atlases while text is drawn.
 * install_remastered_fonts configures once, then tracks the device and scale. A source filled in
 * by inspect_game_font_source goes to ensure_game_font_atlas, which measures the native 'H',
 * rasterizes two glyph sets, packs them and uploads the result. FontAtlasDrawState later finds
 * that atlas through the texture bound on stage 0 and undoes its changes when its scope ends. The
 * shared state in g_adapter has no lock, so use must stay on the thread that configured it.
 */
#include "runtime/artwork/fonts/game_fonts.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/artwork/fonts/embedded_font.h"
#include "runtime/artwork/fonts/font_adapter.h"
#include "runtime/artwork/fonts/font_faces.h"
#include "runtime/artwork/fonts/font_texels.h"
#include "runtime/artwork/fonts/game_fonts_testing.h"
#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/settings.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"
#include "runtime/launcher/language/interface_language.h"

namespace vorla::artwork {
namespace {

constexpr wchar_t kEngineModule[] = L"e2mfc.dll";
constexpr wchar_t kDriverModule[] = L"e2_d3d8_driver_mfc.dll";
// MSVC-decorated export names. Their order is the index font_mesh_export derives from MeshExport,
// so the two must change together.
constexpr const char* kMeshExports[] = {"?getTriangleMesh@P_VirtualObject@@QBEPAVP_TriangleMesh@@H@Z",
                                        "?lock@P_TriangleMeshBase@@QAEXXZ", "?unlock@P_TriangleMeshBase@@QAEXXZ"};
// Indexed by style, in the same order as FontAdapter::overrides: the Regular key replaces the
// first face, WeaponNames the second.
constexpr wchar_t kUniversFaces[2][28] = {L"UniversLTCYR-59UltCond", L"UniversLTCYR-49LightUltCond"};
constexpr wchar_t kConsoleFallback[] = L"Courier New";

// Fields of the engine's text, font and texture-holder objects.
constexpr uint32_t kTextFont = 396;
constexpr uint32_t kFontTextureHolder = 72;
constexpr uint32_t kFontNominalHeight = 80;
constexpr uint32_t kFontCellWidths = 84;
// The corner table starts where 256 four-byte widths end: 84 + 256 * 4 = 1108.
constexpr uint32_t kFontCellCorners = 1108;
constexpr uint32_t kHolderWrapper = 4;
constexpr uint32_t kWrapperTexture = 48;
// Holds either the characters themselves or a pointer to them, chosen by the capacity. The inline
// buffer is the 16 bytes up to the length field at 196.
constexpr uint32_t kHolderName = 180;
constexpr uint32_t kHolderNameLength = 196;
constexpr uint32_t kHolderNameCapacity = 200;
constexpr uint32_t kInlineNameCapacity = 16;  // the string's own buffer below this capacity
// Plausibility bounds for values read from raw engine memory; anything outside them makes the font
// unusable instead of being processed.
constexpr uint32_t kLeastNominalHeight = 8;
constexpr uint32_t kLargestNominalHeight = 80;
constexpr uint32_t kLargestCellWidth = 128;
constexpr uint32_t kLargestNativeSide = 1024;
// build_glyph_atlas doubles the side from 512, so the sides tried are 512, 1024, 2048 and 4096.
constexpr uint32_t kLargestAtlasSide = 4096;
constexpr uint8_t kReferenceGlyph = 'H';

// Outline widths in native font units. They are multiplied by the pixel scale, so at scale 2 a
// Univers outline is 1.8 atlas pixels wide.
constexpr float kUniversOutline = 0.9f;
constexpr float kConsoleOutline = 0.25f;
constexpr size_t kLargestFamily = 127;
constexpr size_t kLargestScaleText = 31;
constexpr size_t kLargestPath = 1023;

// Fixed-function text formats: XYZ|DIFFUSE|TEX1 and XYZ|NORMAL|DIFFUSE|TEX1.
constexpr DWORD kTextFormats[] = {D3DFVF_XYZ | D3DFVF_DIFFUSE | D3DFVF_TEX1,
                                  D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_TEX1};
// XYZ 2 + DIFFUSE 64 + TEX1 256 = 322, and NORMAL adds 16 to give 338.
static_assert(kTextFormats[0] == 322 && kTextFormats[1] == 338);

struct StageState {
  D3DTEXTURESTAGESTATETYPE type;
  DWORD atlas_value;
};
// FontAtlasDrawState::states_ saves the old values by the same index, so its size must match this
// table. D3DTTFF_COUNT2 makes stage 0 apply the texture matrix to the coordinates; mip filtering
// is off because the atlas has a single level.
constexpr std::array<StageState, 6> kAtlasStates{{
    {D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_COUNT2},
    {D3DTSS_ADDRESSU, D3DTADDRESS_CLAMP},
    {D3DTSS_ADDRESSV, D3DTADDRESS_CLAMP},
    {D3DTSS_MAGFILTER, D3DTEXF_LINEAR},
    {D3DTSS_MINFILTER, D3DTEXF_LINEAR},
    {D3DTSS_MIPFILTER, D3DTEXF_NONE},
}};

struct FontAdapter {
  // Set before configure() runs, so a refused or failed configuration is not tried again at the
  // next device creation.
  bool configured = false;
  bool enabled = false;
  DWORD thread = 0;
  IDirect3DDevice8* device = nullptr;
  float pixel_scale = 0.0f;
  std::array<void*, 3> mesh_exports{};
  std::array<std::wstring, 2> overrides;
  std::wstring console_family = L"Consolas";
  float console_scale = kDefaultConsoleScale;
  // Held by unique_ptr so that pointers handed out by ensure_game_font_atlas stay valid when the
  // vector grows; they die in drop_atlases.
  std::vector<std::unique_ptr<GameFontAtlas>> atlases;
  uint32_t failures = 0;
  bool text_rewritten = false;
};

FontAdapter g_adapter;

bool on_device_thread() { return g_adapter.enabled && GetCurrentThreadId() == g_adapter.thread; }


// Copies the bytes, so the address needs no alignment. Nothing checks that it is readable, so
// reads of engine objects belong inside call_guarded.
template <typename T>
T field(const void* object, uint32_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(object) + offset, sizeof value);
  return value;
}
const void* pointer(const void* object, uint32_t offset) { return fixes::game_pointer(field<uint32_t>(object, offset)); }

// An overlong value is cut to its first `largest` characters, not refused.
std::wstring setting_text(const wchar_t* key, const wchar_t* default_value, size_t largest) {
  std::wstring value = read_setting_string(L"Fonts", key, default_value);
  if (value.size() > largest) value.resize(largest);
  return value;
}

// Each early return leaves `enabled` false. The flag is set only after the modules, exports and
// settings have all been dealt with, and the calling thread becomes the device thread.
void configure() {
  const int enabled = read_setting_int(L"Fonts", L"Enabled", 1);
  // Fonts.Enabled serves only as the default here: an explicit Overhaul.RemasteredFontsAndUI of 1
  // wins over Fonts.Enabled=0.
  if (read_setting_int(L"Overhaul", L"RemasteredFontsAndUI", enabled) == 0) {
    log_message(LogLevel::Info, "Remastered fonts disabled by Overhaul setting; native bitmap text retained");
    return;
  }
  fixes::GameProcess& process = fixes::game_process();
  const ModuleHandle engine = process.module(kEngineModule);
  const ModuleHandle driver = process.module(kDriverModule);
  // The object offsets above are fixed numbers that depend on the engine's exact build, so an
  // engine or driver without a matching digest turns the adapter off.
  const char* core = engine ? process.module_matches_digest(engine, GameModuleKind::EngineCore) : nullptr;
  const char* driver_build = driver ? process.module_matches_digest(driver, GameModuleKind::Direct3DDriver) : nullptr;
  if (!core || !driver_build) {
    log_message(LogLevel::Error, "Font adapter refused: engine/driver identity mismatch");
    return;
  }
  log_message(LogLevel::Info, "Font engine compatibility: core=%s driver=%s", core, driver_build);
  // Collected locally, so g_adapter receives either the full set of addresses or none.
  std::array<void*, 3> exports{};
  for (size_t i = 0; i < exports.size(); ++i) {
    exports[i] = process.find_export(engine, kMeshExports[i]);
    if (!exports[i]) {
      log_message(LogLevel::Error, "Font adapter refused: required mesh exports missing");
      return;
    }
  }
  g_adapter.mesh_exports = exports;
  g_adapter.overrides = {read_font_override_path(L"Regular"), read_font_override_path(L"WeaponNames")};
  g_adapter.console_family = setting_text(L"ConsoleFamily", L"Consolas", kLargestFamily);
  const std::optional<float> scale = parse_console_scale(setting_text(L"ConsoleScale", L"0.5", kLargestScaleText));
  g_adapter.console_scale = scale.value_or(kDefaultConsoleScale);
  if (!scale)
    log_message(LogLevel::Info, "Invalid Fonts.ConsoleScale; using 0.5 (supported range 0.25..1.5)");
  g_adapter.enabled = true;
  g_adapter.thread = GetCurrentThreadId();
  log_message(LogLevel::Info, "Console remaster configured: system_family=%ls scale=%.3f native_caret_metrics=1",
              g_adapter.console_family.c_str(), g_adapter.console_scale);
  log_message(LogLevel::Info, "TTF adapter enabled: embedded faces with optional file overrides; codepage=%u",
              launcher::game_text_codepage());
}

// Level 0 of the game's font texture as 0xAARRGGBB pixels.
bool read_native_pixels(IDirect3DTexture8* texture, const D3DSURFACE_DESC& desc, std::vector<uint32_t>& pixels) {
  D3DLOCKED_RECT locked{};
  if (FAILED(texture->LockRect(0, &locked, nullptr, D3DLOCK_READONLY))) return false;
  bool decoded = false;
  // Decoding may throw, for instance when the pixel vector cannot grow, and the texture must not
  // stay locked on that path either.
  try {
    decoded = decode_texture_texels(desc.Format, desc.Width, desc.Height, static_cast<size_t>(locked.Pitch),
                                    locked.pBits, pixels);
  } catch (...) {
    texture->UnlockRect(0);
    throw;
  }
  // The unlock comes first in the condition so that it also runs when decoding failed.
  return SUCCEEDED(texture->UnlockRect(0)) && decoded;
}

// Whether the path names an existing regular file; an answer other than
// "not found" is an error.
bool override_file_exists(const std::wstring& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Read at once, before another API call can replace the error code.
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    // Ends up in the handler of ensure_game_font_atlas, which marks the atlas failed; the embedded
    // face is not substituted when the file's state is unknown.
    throw std::runtime_error("font override status query failed");
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Fills both styles or fails as a whole. An override file that exists but cannot be loaded is an
// error, with no retry of the embedded face; only an absent file, an empty path or a directory
// selects that.
bool rasterize_univers(const GameFontSource& source, const FontRasterRequest& request, GlyphSet (&sets)[2]) {
  for (uint32_t style = 0; style < 2; ++style) {
    std::string error;
    const bool from_file = override_file_exists(g_adapter.overrides[style]);
    bool made = false;
    if (from_file) {
      made = create_font_face_from_file(g_adapter.overrides[style], request, sets[style], error);
    } else {
      const EmbeddedFontBytes bytes = load_embedded_font_resource(kUniversFaces[style]);
      made = bytes.data ? create_embedded_font_face(bytes.data, bytes.size, request, sets[style], error) : false;
      if (!bytes.data) error = "embedded face missing";
    }
    if (!made) {
      log_message(LogLevel::Error,
                  "Font rasterization failed: asset=%s style=%u source=%s reason=%s; original bitmap retained",
                  source.asset_name, style, from_file ? "file override" : "embedded", error.c_str());
      return false;
    }
  }
  return true;
}

// Tries the configured family, then Courier New, and fails only when neither can be made.
bool rasterize_console(const GameFontSource& source, const FontRasterRequest& request, GlyphSet (&sets)[2]) {
  std::string error;
  std::wstring family = g_adapter.console_family;
  if (!create_system_font_face(family, request, sets[0], error)) {
    log_message(LogLevel::Info, "Console font fallback: requested=%ls reason=%s; trying installed Courier New",
                family.c_str(), error.c_str());
    family = kConsoleFallback;
    if (!create_system_font_face(family, request, sets[0], error)) {
      log_message(LogLevel::Error, "Console font unavailable: %s; native bitmap retained", error.c_str());
      return false;
    }
  }
  // The atlas takes two glyph sets, so the one console face fills both styles.
  sets[1] = sets[0];
  log_message(LogLevel::Info,
              "Console font selected: family=%ls source=Windows-system-collection asset=%s native_cells=1",
              family.c_str(), source.asset_name);
  return true;
}

// On failure a texture already created stays in the record, whose destructor releases it.
bool upload_atlas(GameFontAtlas& record) {
  const FontAtlas& font = record.font;
  if (FAILED(g_adapter.device->CreateTexture(font.width, font.height, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED,
                                             &record.atlas)) ||
      !record.atlas)
    return false;
  D3DLOCKED_RECT locked{};
  if (FAILED(record.atlas->LockRect(0, &locked, nullptr, 0))) return false;
  // The pitch may exceed the row's own bytes (a 512-pixel row has 2048), hence the copy row by
  // row. A smaller pitch would make rows overlap, so nothing is copied then.
  const bool usable = locked.pBits && static_cast<size_t>(locked.Pitch) >= size_t{font.width} * 4;
  for (uint32_t y = 0; usable && y < font.height; ++y)
    std::memcpy(static_cast<uint8_t*>(locked.pBits) + size_t{y} * locked.Pitch, &font.pixels[size_t{y} * font.width],
                size_t{font.width} * 4);
  return SUCCEEDED(record.atlas->UnlockRect(0)) && usable;
}

// Runs from the native texture to the uploaded atlas and stops at the first step that fails. The
// caller then keeps the record and marks it failed.
bool build_game_font_atlas(GameFontAtlas& record, const GameFontSource& source) {
  D3DSURFACE_DESC desc{};
  if (record.native->GetType() != D3DRTYPE_TEXTURE || FAILED(record.native->GetLevelDesc(0, &desc)) ||
      (desc.Format != D3DFMT_A8R8G8B8 && desc.Format != D3DFMT_X8R8G8B8 && desc.Format != D3DFMT_DXT3) ||
      desc.Width < 1 || desc.Width > kLargestNativeSide || desc.Height < 1 || desc.Height > kLargestNativeSide)
    return false;
  std::vector<uint32_t> pixels;
  if (!read_native_pixels(record.native, desc, pixels)) return false;
  const std::optional<ReferenceGlyph> reference = measure_reference_glyph(
      pixels, desc.Width, desc.Height, source.cell_corners[kReferenceGlyph], source.nominal_height);
  if (!reference) return false;

  const bool console = is_console_font_asset(source.asset_name);
  FontRasterRequest request;
  // Converts native units to atlas pixels: a cap height of 12 at scale 2 asks for capitals 24
  // pixels high.
  request.cap_height = reference->cap * g_adapter.pixel_scale;
  request.outline_width = g_adapter.pixel_scale * (console ? kConsoleOutline : kUniversOutline);
  request.fill_rgb = reference->colour;
  request.code_page = launcher::game_text_codepage();
  request.kerning = true;
  GlyphSet sets[2];
  if (!(console ? rasterize_console(source, request, sets) : rasterize_univers(source, request, sets))) return false;
  if (!build_glyph_atlas(pixels, desc.Width, desc.Height, sets[0], sets[1], g_adapter.pixel_scale,
                         reference->baseline, kLargestAtlasSide, record.font))
    return false;
  // Must follow build_glyph_atlas, because it replaces the TrueType advances and kerning written
  // there with the native cell widths.
  if (console) apply_console_cells(record.font, source.cell_widths);
  if (!upload_atlas(record)) return false;
  log_message(LogLevel::Info,
              "Font atlas ready: asset=%s native=%ux%u atlas=%ux%u pixel_scale=%.3f cap=%.2f baseline=%.2f "
              "outside_outline_width=%.2f native_console_metrics=%u",
              source.asset_name, desc.Width, desc.Height, record.font.width, record.font.height,
              g_adapter.pixel_scale, reference->cap, reference->baseline, request.outline_width, console ? 1u : 0u);
  // Swapping with an empty vector gives the memory back, which clear() need not do; a 4096-pixel
  // atlas holds 64 MiB. The metrics in record.font remain, and the draw state still reads its
  // sizes.
  std::vector<uint32_t>().swap(record.font.pixels);
  return true;
}

// Clears the weapon text sources and text meshes along with the atlases, so neither outlives a
// change of device or scale. Destroying the records releases their texture references.
void drop_atlases() {
  clear_weapon_text_sources();
  g_adapter.atlases.clear();
  clear_text_meshes();
}

// Comparing addresses is enough because each record holds a reference to its native texture, so
// the address cannot pass to another one. Failed records are returned too, and the caller must
// check for them.
const GameFontAtlas* atlas_of(IDirect3DBaseTexture8* texture) {
  for (const auto& record : g_adapter.atlases)
    if (static_cast<IDirect3DBaseTexture8*>(record->native) == texture) return record.get();
  return nullptr;
}

}  // namespace

// Also false between reset_font_atlases and the next install, while the device is forgotten.
bool font_adapter_ready() { return on_device_thread() && g_adapter.device; }

// The index is not checked; the entries are null until configure() has found the exports.
void* font_mesh_export(MeshExport which) { return g_adapter.mesh_exports[static_cast<uint32_t>(which)]; }

// Each call adds to the count, so call it only once something has failed, as the draw state does
// by testing `set` first.
bool first_font_failure() { return g_adapter.failures++ == 0; }

bool first_text_rewrite() { return !std::exchange(g_adapter.text_rewritten, true); }

// `atlas` is null when the build failed before the texture was created.
GameFontAtlas::~GameFontAtlas() {
  if (atlas) atlas->Release();
  if (native) native->Release();
}

bool install_remastered_fonts(IDirect3DDevice8* device, uint32_t width, uint32_t height) {
  if (!device || width == 0 || height == 0) return false;
  if (!g_adapter.configured) {
    g_adapter.configured = true;
    try {
      configure();
    } catch (const std::exception&) {
      // Covers an exception thrown after configure() had already set the flag.
      g_adapter.enabled = false;
      log_message(LogLevel::Error, "Font configuration allocation failed");
    }
  }
  if (!on_device_thread()) return false;
  const float scale = font_pixel_scale(width, height);
  // An exact comparison suffices, since the same size gives the same scale. A resize that leaves
  // the scale alone keeps the atlases, unless reset_font_atlases has cleared the device, in which
  // case the code below takes it up again.
  if (device == g_adapter.device && scale == g_adapter.pixel_scale) return true;
  drop_atlases();
  g_adapter.device = device;
  g_adapter.pixel_scale = scale;
  return true;
}

// Until the next install, ensure_game_font_atlas returns null because the device is null.
void reset_font_atlases() {
  drop_atlases();
  g_adapter.device = nullptr;
}

std::wstring read_font_override_path(const wchar_t* key) {
  return resolve_font_override_path(setting_text(key, L"", kLargestPath), settings_file_path());
}

float console_text_scale() { return g_adapter.console_scale; }

bool inspect_game_font_source(const void* text_object, GameFontSource& source) {
  // Everything is read into a local, so a fault halfway leaves no half-filled fields in `source`;
  // apart from the name, it is written only on success.
  GameFontSource read;
  bool usable = false;
  const bool survived = text_object && call_guarded([&] {
    const void* font = pointer(text_object, kTextFont);
    if (!font) return;
    read.font = font;
    read.nominal_height = field<uint32_t>(font, kFontNominalHeight);
    if (read.nominal_height < kLeastNominalHeight || read.nominal_height > kLargestNominalHeight) return;
    const void* holder = pointer(font, kFontTextureHolder);
    if (!holder) return;
    const uint32_t length = field<uint32_t>(holder, kHolderNameLength);
    const uint32_t capacity = field<uint32_t>(holder, kHolderNameCapacity);
    // The length must stay below the buffer's 260 characters to leave room for the terminator, so
    // at most 259 are copied.
    if (length < 1 || length >= kAssetNameCapacity || length > capacity) return;
    const void* characters =
        capacity < kInlineNameCapacity ? static_cast<const uint8_t*>(holder) + kHolderName : pointer(holder, kHolderName);
    std::memcpy(read.asset_name, characters, length);
    read.asset_name[length] = '\0';
    if (!is_replaced_font_asset(read.asset_name)) return;
    const void* wrapper = pointer(holder, kHolderWrapper);
    // No reference is taken here; ensure_game_font_atlas adds one when it makes a record.
    read.texture = wrapper ? static_cast<IDirect3DTexture8*>(const_cast<void*>(pointer(wrapper, kWrapperTexture)))
                           : nullptr;
    if (!read.texture) return;
    std::memcpy(read.cell_widths.data(), static_cast<const uint8_t*>(font) + kFontCellWidths,
                sizeof read.cell_widths);
    std::memcpy(read.cell_corners.data(), static_cast<const uint8_t*>(font) + kFontCellCorners,
                sizeof read.cell_corners);
    usable = std::all_of(read.cell_widths.begin(), read.cell_widths.end(),
                         [](uint32_t width) { return width <= kLargestCellWidth; });
  });
  // The name is kept for the console test even when the rest failed.
  std::memcpy(source.asset_name, read.asset_name, sizeof read.asset_name);
  if (!survived || !usable) return false;
  source = read;
  return true;
}

bool is_console_font_text(const void* text_object) {
  if (!on_device_thread()) return false;
  GameFontSource source;
  // The result is ignored because only the name matters: a console font counts as one even if its
  // texture or cell widths proved unusable.
  inspect_game_font_source(text_object, source);
  return is_console_font_asset(source.asset_name);
}

GameFontAtlas* ensure_game_font_atlas(const GameFontSource& source) {
  for (const auto& record : g_adapter.atlases)
    if (record->native == source.texture) return record->failed ? nullptr : record.get();
  // Failed records count towards the limit of 16 too.
  if (g_adapter.atlases.size() >= kMaxFontAtlases || !g_adapter.device || !source.texture) return nullptr;
  auto record = std::make_unique<GameFontAtlas>();
  // Taken before the build so that the record's destructor always has a matching reference to
  // release.
  source.texture->AddRef();
  record->native = source.texture;
  bool built = false;
  try {
    built = build_game_font_atlas(*record, source);
  } catch (const std::exception&) {
    built = false;
  }
  // A failed record is listed as well, so later calls return null at once instead of repeating the
  // build and the log line.
  if (!built) {
    record->failed = true;
    log_message(LogLevel::Error, "Font atlas unavailable: asset=%s; bitmap fallback retained for this resource",
                source.asset_name);
  }
  g_adapter.atlases.push_back(std::move(record));
  return built ? g_adapter.atlases.back().get() : nullptr;
}

// Changes the device only if a text format is set and stage 0 holds a font texture with a usable
// atlas; otherwise the draw goes through untouched.
FontAtlasDrawState::FontAtlasDrawState(IDirect3DDevice8* device) : device_(device) {
  if (!device_ || g_adapter.atlases.empty() || !on_device_thread()) return;
  DWORD format = 0;
  // For fixed-function drawing Direct3D 8 returns the vertex format code here instead of a shader
  // handle.
  if (FAILED(device_->GetVertexShader(&format)) ||
      std::find(std::begin(kTextFormats), std::end(kTextFormats), format) == std::end(kTextFormats))
    return;
  // GetTexture adds a reference, which the destructor releases even when the constructor returns
  // early.
  if (FAILED(device_->GetTexture(0, &texture_)) || !texture_) return;
  const GameFontAtlas* record = atlas_of(texture_);
  if (!record || record->failed) return;
  // All old values are read before the first change, so a failed query can return with nothing to
  // undo.
  if (FAILED(device_->GetTransform(D3DTS_TEXTURE0, &transform_))) return;
  for (size_t i = 0; i < kAtlasStates.size(); ++i)
    if (FAILED(device_->GetTextureStageState(0, kAtlasStates[i].type, &states_[i]))) return;

  // Set before the first setter, so that a partly applied state is still restored.
  applied_ = true;
  D3DMATRIX scale{};
  // Coordinates count in native bitmap sizes. With a 256-pixel bitmap in a 1024-pixel atlas the
  // factor is 0.25: u = 1 lands on pixel 256, the bitmap's right edge, and u = 2 on pixel 512.
  scale._11 = static_cast<float>(record->font.native_width) / static_cast<float>(record->font.width);
  scale._22 = static_cast<float>(record->font.native_height) / static_cast<float>(record->font.height);
  scale._33 = 1.0f;
  scale._44 = 1.0f;
  bool set = SUCCEEDED(device_->SetTexture(0, record->atlas)) &&
             SUCCEEDED(device_->SetTransform(D3DTS_TEXTURE0, &scale));
  // The call stands left of the &&, so each state is set even after an earlier one failed.
  for (const StageState& state : kAtlasStates)
    set = SUCCEEDED(device_->SetTextureStageState(0, state.type, state.atlas_value)) && set;
  if (!set && first_font_failure()) log_message(LogLevel::Error, "Font atlas draw state rejected");
}

FontAtlasDrawState::~FontAtlasDrawState() {
  if (applied_) {
    // Must come before the release below, which gives up this object's hold on the texture.
    device_->SetTexture(0, texture_);
    device_->SetTransform(D3DTS_TEXTURE0, &transform_);
    for (size_t i = 0; i < kAtlasStates.size(); ++i) device_->SetTextureStageState(0, kAtlasStates[i].type, states_[i]);
  }
  if (texture_) texture_->Release();
}

#if defined(VORLA_TEST_SEAMS)
void reset_font_adapter_for_testing() {
  // Run first because assigning a fresh FontAdapter would free the atlases but not clear the
  // weapon text sources and text meshes. The assignment also clears `configured`, so the next
  // install configures again.
  drop_atlases();
  g_adapter = FontAdapter{};
}
#endif

}  // namespace vorla::artwork
