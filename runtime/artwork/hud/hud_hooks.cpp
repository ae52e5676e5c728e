/*
 * Puts two dispatch hooks into three function slots of the game's engine and helpers modules, so
 * that an object's logical geometry is changed for one engine call and put back after it.
 * install_hud_aspect has to succeed first, on the thread that then owns the layout, since it
 * checks the modules, swaps the slots and builds the canvas. After that the sprite hook tries
 * weapon rows, the scope overlay, the native geometry layer and the canvas layout in that order,
 * and the text hook does much the same with console text before the canvas. What they share lives
 * in g_hud: the engine's identities, the canvas, the owner thread and the log counters. Layout
 * code touches engine objects inside call_guarded, so a fault there ends as "not applied" instead
 * of reaching the game.
 */
#include "runtime/artwork/hud/hud_hooks.h"

#include <windows.h>

#include <d3d8.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/artwork/fonts/game_fonts.h"
#include "runtime/artwork/fonts/text_mesh_rewrite.h"
#include "runtime/artwork/hud/hud_artwork.h"
#include "runtime/artwork/hud/hud_objects.h"
#include "runtime/artwork/hud/hud_weapon_rows.h"
#include "runtime/artwork/pack/source_identity.h"
#include "runtime/artwork/pages/comic_hooks.h"
#include "runtime/artwork/pages/engine_objects.h"
#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_slots.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/restore_scope.h"

namespace vorla::artwork {

namespace {

using fixes::game_pointer;
using fixes::game_word_of;
using fixes::read_game_word;
using namespace engine_objects;
using namespace hud_objects;

constexpr wchar_t kEngineModule[] = L"e2mfc.dll";
constexpr wchar_t kHelpersModule[] = L"X_HelpersMFC.dll";
constexpr wchar_t kModesModule[] = L"X_ModesMFC.dll";
constexpr wchar_t kDriverModule[] = L"e2_d3d8_driver_mfc.dll";
// The helpers and modes offsets below hold only for files with these digests; install_hooks
// compares them before it uses such an offset.
constexpr char kHelpersDigest[] = "770410FE92095C1E0F768F4E10168C8FC551BC0CF6AEC03F83C21B12C426689E";
constexpr char kModesDigest[] = "5491F25AA2D6986511C3AF32754108DDE2A0220C0AEB69C8DB16F0F541C26556";

constexpr char kModulesRefused[] = "HUD aspect refused: unsupported engine/helper/modes module; native UI preserved";
constexpr char kDispatchRefused[] =
    "HUD aspect refused: sprite/text dispatch verification failed; native UI preserved";

// Places in the engine (e2mfc.dll), the helpers and the modes modules.
constexpr uint32_t kSpriteClass = 0x42DAC;
constexpr uint32_t kTextClass = 0x42AE4;
constexpr uint32_t kAdvancedSpriteClass = 0x6404;   // helpers
constexpr uint32_t kPrimaryCameraClass = 0x1ABEC;   // modes
constexpr uint32_t kSecondaryCameraClass = 0x435DC;
constexpr uint32_t kSpriteFunction = 0xEF20;
constexpr uint32_t kTextUpdate = 0xA840;
constexpr uint32_t kTextSlot20 = 0x35520;
constexpr uint32_t kTextSlot21 = 0x63F0;
// FF 25 is the x86 indirect jump through the address in the next four bytes, so a new word in the
// import slot redirects whoever calls the thunk without any code being changed.
constexpr uint32_t kHelpersThunk = 0x4CCC;          // helpers: FF 25 and the import slot's address
constexpr uint32_t kHelpersImportSlot = 0x61A0;     // helpers
// Both entries of the helpers' tables must hold the thunk's own address, otherwise verify_dispatch
// refuses.
constexpr std::array<uint32_t, 2> kHelpersThunkSlots{0x6450, 0x6510};
// A slot is four bytes wide, so entry 19 lies 76 (0x4C) bytes into its table: 0x42DAC + 0x4C =
// 0x42DF8. The static_assert below catches a changed table offset or index.
constexpr uint32_t kSpriteSlot19 = kSpriteClass + 19 * 4;
constexpr uint32_t kTextSlot19 = kTextClass + 19 * 4;
static_assert(kSpriteSlot19 == 0x42DF8 && kTextSlot19 == 0x42B30);

// Fields of the engine's objects (byte offsets).
constexpr uint32_t kSpriteKind = 376;
constexpr uint32_t kSpriteMaterial = 412;
constexpr uint32_t kMaterialRecord = 12;
constexpr uint32_t kRecordHolder = 4;
constexpr uint32_t kHolderTexture = 48;
constexpr uint32_t kRecordName = 180;  // the bytes inline below 16 of capacity, else their address
constexpr uint32_t kRecordNameLength = 196;
constexpr uint32_t kRecordNameCapacity = 200;
constexpr uint32_t kInlineNameCapacity = 16;
constexpr uint32_t kTextAlignment = 348;
constexpr uint32_t kTextFont = 396;
// Upper limit for the safe area setting's text before it is parsed and logged.
constexpr size_t kSafeAreaChars = 32;

// Messages already written, one bit each. The first two values must stay equal to the health
// figure kinds 1 and 2, because layout_object tests and sets log_bits with the kind itself.
enum LogBit : uint32_t {
  kCompanionKind1 = 1,
  kCompanionKind2 = 2,
  kSubtitles = 4,
  kCutscenePair = 8,
};

// One instance serves the whole process. The layout functions rely on the owner thread check
// rather than on a lock.
struct HudState {
  // Zero until install_hooks has recorded its thread; on_hud_owner_thread answers false until
  // then.
  DWORD owner = 0;
  bool installed = false;
  // Set before the first check that can refuse and cleared only by a complete installation, so one
  // refusal stops later attempts.
  bool attempt_failed = false;
  bool driver_verified = false;
  HudEngineIdentities engine;
  HudCanvas canvas;
  // The four counters count calls, not distinct objects, and run on through a Reset or a new
  // canvas. Console text is in none of them.
  uint32_t adjusted_sprites = 0;
  uint32_t adjusted_texts = 0;
  uint32_t preserved_fills = 0;
  uint32_t unsupported_geometry = 0;
  bool summary_logged = false;
  uint32_t log_bits = 0;
};

HudState g_hud;

uint32_t word_at(const uint8_t* base, uint32_t offset) { return read_game_word(base + offset); }
// Yields the address of the place itself as a game word and reads no memory, unlike word_at. The
// answer is 0 when game_word_of has none, which callers must treat as invalid.
uint32_t address_word(const uint8_t* base, uint32_t offset) {
  return game_word_of(base + offset).value_or(0);
}

// Follows object, owner group and camera, then compares the camera's class and projection. It
// reads raw engine memory and does not check `object` for null, so call it through
// hud_camera_kind, which does both the check and the guarding.
bool camera_is_hud(const void* object, bool secondary_allowed, bool menu_allowed) {
  const void* group = pointer(object, kNodeOwner);
  const void* camera = group ? pointer(group, kGroupCamera) : nullptr;
  if (!camera) return false;
  const uint32_t camera_class = word(camera, 0);
  if (camera_class != g_hud.engine.primary_camera_class &&
      !(secondary_allowed && camera_class == g_hud.engine.secondary_camera_class))
    return false;
  // The viewport must be exactly 0..640 by 0..480 with a near plane of 1. Exact comparison also
  // turns away a camera holding a NaN here.
  if (field<float>(camera, kCameraViewport) != 0.0f || field<float>(camera, kCameraViewport + 4) != 640.0f ||
      field<float>(camera, kCameraViewport + 8) != 0.0f || field<float>(camera, kCameraViewport + 12) != 480.0f ||
      field<float>(camera, kCameraNear) != 1.0f)
    return false;
  const float far_plane = field<float>(camera, kCameraFar);
  const float field_of_view = field<float>(camera, kCameraFieldOfView);
  // The field of view is compared with a tolerance since it is a rounded angle in radians:
  // 1.308997 is 75 degrees, and the menu camera's 1.2217306 is 70 degrees.
  if (far_plane == 10000.0f && std::fabs(field_of_view - 1.308997f) <= 0.00001f) return true;
  return menu_allowed && far_plane == 5.0f && std::fabs(field_of_view - 1.2217306f) <= 0.00001f;
}

// Must run inside a fault guard. `name` is written only on the way to success, so after a plain
// null it still holds what the caller put there.
const void* read_asset_name(const void* sprite, char (&name)[kHudAssetNameChars]) {
  const void* material = pointer(sprite, kSpriteMaterial);
  const void* record = material ? pointer(material, kMaterialRecord) : nullptr;
  if (!record) return nullptr;
  const uint32_t length = word(record, kRecordNameLength);
  const uint32_t capacity = word(record, kRecordNameCapacity);
  // Leaves room for the terminating zero, so lengths 1 to 259 pass. A capacity below the length
  // means the record does not hold a consistent string.
  if (length == 0 || length >= kHudAssetNameChars || capacity < length) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(record) + kRecordName;
  // With a capacity of 15 the characters lie in the record itself; with 16 or more the same bytes
  // hold their address.
  const void* text = capacity < kInlineNameCapacity ? bytes : game_pointer(read_game_word(bytes));
  if (!text) return nullptr;
  std::memcpy(name, text, length);
  name[length] = '\0';
  return record;
}

bool is_text_class(const void* node) { return word(node, 0) == g_hud.engine.text_class; }

// Looks through the text's group for a partner line; run it inside a fault guard. In the visitor,
// true means go on to the next node and false ends the walk. Partners are compared by their stored
// fields, which works because each hook restores its object after the call, leaving the game's
// values in the neighbours.
bool pair_in_group(const void* text, float y) {
  const uint32_t font = word(text, kTextFont);
  if (font == 0) return false;
  bool found = false;
  walk_group(word(text, kNodeOwner), [&](const void* node) {
    if (node == text || !is_text_class(node) || word(node, kTextFont) != font ||
        word(node, kTextAlignment) != 0 || field<float>(node, kTextFields.further) != 0.0f ||
        !is_subtitle_line_shape(field<float>(node, kTextFields.x), field<float>(node, kTextFields.width),
                                field<float>(node, kTextFields.height), 0))
      return true;
    // For example, lines at 470 and 452.25 are 17.75 apart and make a pair. The walk stops at the
    // first partner found.
    found = is_subtitle_line_pair(y, field<float>(node, kTextFields.y));
    return !found;
  });
  return found;
}

// Collects the kinds of the figures that can be seen in the object's group: kinds 1 and 2 together
// give 3. An incomplete walk gives 0 rather than a partial set, which could place a figure for the
// wrong group.
uint32_t group_health_kinds(const void* object) {
  uint32_t bits = 0;
  const bool walked = walk_group(word(object, kNodeOwner), [&](const void* node) {
    const uint32_t node_class = word(node, 0);
    const float alpha = field<float>(node, kNodeAlpha);
    // The comparison with zero already fails for a NaN alpha; isfinite is there for infinity.
    if (!visible(node) ||
        (node_class != g_hud.engine.sprite_class && node_class != g_hud.engine.advanced_sprite_class) ||
        !(alpha > 0.0f) || !std::isfinite(alpha))
      return true;
    char name[kHudAssetNameChars];
    if (!read_asset_name(node, name)) return true;
    bits |= classify_health_icon(name, field<float>(node, kSpriteFields.x), field<float>(node, kSpriteFields.y),
                                 field<float>(node, kSpriteFields.width), field<float>(node, kSpriteFields.height),
                                 word(node, kSpriteKind));
    return true;
  });
  return walked ? bits : 0;
}

// The layout proper, inside the fault guard.
bool layout_object(void* object, bool text, HudLayoutSave& save) {
  const GeometryFields& fields = text ? kTextFields : kSpriteFields;
  // Taken before any test, and with alignment_saved at 0, so the caller can tell whether the
  // alignment was touched even when a fault cuts the layout short.
  save = {field<float>(object, fields.x), field<float>(object, fields.y), field<float>(object, fields.width),
          field<float>(object, fields.height), 0, 0};
  // Geometry that is not finite, or whose `further` field is in use, cannot be mapped; it is
  // counted and left as the game set it.
  if (!std::isfinite(save.x) || !std::isfinite(save.y) || !std::isfinite(save.width) ||
      !std::isfinite(save.height) || field<float>(object, fields.further) != 0.0f) {
    ++g_hud.unsupported_geometry;
    return false;
  }
  // Only sprites can be fills. For a text, width and height are size factors, so this test would
  // have no meaning.
  if (!text && is_full_screen_fill(save.width, save.height)) {
    ++g_hud.preserved_fills;
    return false;
  }
  const HudCanvas& canvas = g_hud.canvas;
  char name[kHudAssetNameChars] = {};
  const bool named = !text && read_asset_name(object, name);
  const uint32_t alignment = text ? word(object, kTextAlignment) : 0;
  // A sprite without a readable name never joins the offset group, since the rule needs the name
  // as well as the position.
  const bool grouped = text ? is_offset_group_text(save.x, save.y, alignment)
                            : named && is_offset_group_sprite(name, save.x, save.y);
  HudRect moved = layout_hud_rect(canvas, {save.x, save.y, save.width, save.height}, grouped ? kHudGroupOffset : 0);

  if (text) {
    // is_subtitle_line has a guard of its own inside this one: a fault while searching for the
    // partner line makes the text an ordinary one, and its layout goes on.
    if (is_subtitle_line(object, save.x, save.y, save.width, save.height, alignment)) {
      save.alignment = alignment;
      // Marked before the alignment is overwritten, so that a fault from here on lets
      // layout_hud_sprite put the old one back.
      save.alignment_saved = 1;
      std::memcpy(static_cast<uint8_t*>(object) + kTextAlignment, &kCentredAlignment, sizeof kCentredAlignment);
      // Only the position is replaced; width and height stay as layout_hud_rect scaled them.
      moved.x = kSubtitleCentre;
      moved.y = subtitle_y(canvas, save.y);
      if (!(g_hud.log_bits & kSubtitles)) {
        g_hud.log_bits |= kSubtitles;
        log_message(LogLevel::Info,
                    "Subtitles: independent centered lines; lower safe-canvas band; native timing/wrapping retained");
      }
      if (is_cutscene_subtitle_y(save.y) && !(g_hud.log_bits & kCutscenePair)) {
        g_hud.log_bits |= kCutscenePair;
        log_message(LogLevel::Info,
                    "Cutscene subtitle pair centered: native_y=%.3f target_y=%.3f; animated letterbox offset retained",
                    save.y, moved.y);
      }
    }
    ++g_hud.adjusted_texts;
  } else {
    const uint32_t kind =
        named ? classify_health_icon(name, save.x, save.y, save.width, save.height, word(object, kSpriteKind)) : 0;
    if (kind > 0) {
      // The figure's own kind is ORed in because the walk may give 0, or may skip this sprite for
      // its visibility or alpha. With kind 2 and a walk result of 0 the bits are 2; with a visible
      // figure of kind 1 beside it they are 3.
      const float anchor = health_group_anchor(group_health_kinds(object) | kind, kind);
      // The anchor counts from the safe area's left bound, so it is scaled and added here instead
      // of passing through map_hud_x, which would choose a bound by the value.
      moved.x = canvas.left + anchor * canvas.scale_x;
      if (!(g_hud.log_bits & kind)) {
        g_hud.log_bits |= kind;
        log_message(LogLevel::Info, "Companion HUD layout active: kind=%u center=%.3f current_scene_visibility=1",
                    kind, anchor);
      }
    }
    ++g_hud.adjusted_sprites;
  }
  // The geometry is written last, so each refusal above leaves the object as it was.
  put_float(object, fields.x, moved.x);
  put_float(object, fields.y, moved.y);
  put_float(object, fields.width, moved.width);
  put_float(object, fields.height, moved.height);
  return true;
}

// Console text keeps its bottom-left corner and shrinks by the console
// scale; false when it is not console text of a HUD camera.
bool layout_console_text(void* text, HudLayoutSave& save) {
  // Secondary and menu cameras are accepted here, whereas layout_hud_sprite takes the primary HUD
  // camera only.
  if (!hud_camera_kind(text, true, true) || !is_console_font_text(text)) return false;
  bool applied = false;
  call_guarded([&] {
    save = {field<float>(text, kTextFields.x), field<float>(text, kTextFields.y),
            field<float>(text, kTextFields.width), field<float>(text, kTextFields.height), 0, 0};
    if (!std::isfinite(save.x) || !std::isfinite(save.y) || !std::isfinite(save.width) ||
        !std::isfinite(save.height))
      return;
    const HudRect moved =
        layout_console_rect(g_hud.canvas, {save.x, save.y, save.width, save.height}, console_text_scale());
    put_float(text, kTextFields.x, moved.x);
    put_float(text, kTextFields.y, moved.y);
    put_float(text, kTextFields.width, moved.width);
    put_float(text, kTextFields.height, moved.height);
    applied = true;
  });
  return applied;
}

void restore_layout(void* object, bool text, const HudLayoutSave& save) {
  const GeometryFields& fields = text ? kTextFields : kSpriteFields;
  call_guarded([&] {
    // Without the mark, save.alignment is just 0 and not the game's value, so it must not be
    // written.
    if (save.alignment_saved)
      std::memcpy(static_cast<uint8_t*>(object) + kTextAlignment, &save.alignment, sizeof save.alignment);
    put_float(object, fields.x, save.x);
    put_float(object, fields.y, save.y);
    put_float(object, fields.width, save.width);
    put_float(object, fields.height, save.height);
  });
}

// Full-page sprites tell the artwork pack which game texture they show.
void register_full_page_name(void* sprite) {
  // The texture pointer is followed only when the driver module matched its digest.
  if (!g_hud.driver_verified || !hud_camera_kind(sprite, true, true)) return;
  call_guarded([&] {
    if (!is_full_screen_fill(field<float>(sprite, kSpriteFields.width), field<float>(sprite, kSpriteFields.height)))
      return;
    char name[kHudAssetNameChars];
    const void* record = read_asset_name(sprite, name);
    const void* holder = record ? pointer(record, kRecordHolder) : nullptr;
    // The pointer is borrowed from the engine's holder; no reference is taken here.
    auto* texture = holder ? static_cast<IDirect3DResource8*>(pointer(holder, kHolderTexture)) : nullptr;
    if (texture) register_artwork_source_name(texture, name);
  });
}

// The tables and the thunk the hooks rely on; the three slots themselves
// are checked by their exchange.
bool verify_dispatch(const uint8_t* engine, const uint8_t* helpers) {
  bool verified = false;
  call_guarded([&] {
    const uint32_t thunk = address_word(helpers, kHelpersThunk);
    // Entries 20 and 21 of the text table must hold the expected functions. This also backs
    // label_function, which install_hooks takes from the module offset and not from the table.
    verified = word_at(engine, kTextSlot19 + 4) == address_word(engine, kTextSlot20) &&
               word_at(engine, kTextSlot19 + 8) == address_word(engine, kTextSlot21) &&
               helpers[kHelpersThunk] == 0xFF && helpers[kHelpersThunk + 1] == 0x25 &&
               word_at(helpers, kHelpersThunk + 2) == address_word(helpers, kHelpersImportSlot) && thunk != 0;
    for (uint32_t slot : kHelpersThunkSlots) verified = verified && word_at(helpers, slot) == thunk;
  });
  return verified;
}

// Returning false with attempt_failed still clear means "try again at the next call"; that covers
// the switched-off setting and modules that are not loaded yet.
bool install_hooks() {
  if (read_setting_int(L"Visuals", L"HUDAspect", 1) == 0) return false;
  fixes::GameProcess& process = fixes::game_process();
  const ModuleHandle engine_module = process.module(kEngineModule);
  const ModuleHandle helpers_module = process.module(kHelpersModule);
  const ModuleHandle modes_module = process.module(kModesModule);
  if (!engine_module || !helpers_module || !modes_module) return false;
  // From here on every early return counts as a final refusal, until the last step clears the
  // flag.
  g_hud.attempt_failed = true;
  if (!process.module_matches_digest(engine_module, GameModuleKind::EngineCore) ||
      !process.module_file_digest_equals(helpers_module, kHelpersDigest) ||
      !process.module_file_digest_equals(modes_module, kModesDigest)) {
    log_message(LogLevel::Error, "%s", kModulesRefused);
    return false;
  }
  const auto* engine = reinterpret_cast<const uint8_t*>(engine_module);
  const auto* helpers = reinterpret_cast<const uint8_t*>(helpers_module);
  const auto* modes = reinterpret_cast<const uint8_t*>(modes_module);
  // The identities and slots below keep addresses inside these modules for as long as the hooks
  // stand, so pinning comes before any of them is stored.
  if (!process.pin_module_at(engine) || !process.pin_module_at(helpers) || !process.pin_module_at(modes))
    return false;

  HudEngineIdentities& ids = g_hud.engine;
  // An object's first word is the address of its class's table, so these addresses can be compared
  // directly with word(object, 0).
  ids.sprite_class = address_word(engine, kSpriteClass);
  ids.text_class = address_word(engine, kTextClass);
  ids.advanced_sprite_class = address_word(helpers, kAdvancedSpriteClass);
  ids.primary_camera_class = address_word(modes, kPrimaryCameraClass);
  ids.secondary_camera_class = address_word(engine, kSecondaryCameraClass);
  ids.sprite_function = reinterpret_cast<HudEngineDispatch>(const_cast<uint8_t*>(engine + kSpriteFunction));
  ids.text_update = reinterpret_cast<HudEngineDispatch>(const_cast<uint8_t*>(engine + kTextUpdate));
  ids.label_function = reinterpret_cast<HudEngineDispatch>(const_cast<uint8_t*>(engine + kTextSlot21));
  // Set before the slots are swapped, so a hook reached straight afterwards finds an owner. It
  // still moves nothing until the canvas is ready.
  g_hud.owner = GetCurrentThreadId();

  const ModuleHandle driver = process.module(kDriverModule);
  // The driver is optional: without a match the hooks are installed all the same, but full-page
  // textures are not registered by name.
  g_hud.driver_verified = driver && process.module_matches_digest(driver, GameModuleKind::Direct3DDriver);
  if (!g_hud.driver_verified)
    log_message(LogLevel::Info, "HUD scope unavailable: unsupported or missing driver module");

  // The hooks are 4-byte game words in the game's slots.
  const uint32_t sprite_hook = game_word_of(reinterpret_cast<const void*>(&hook_mode_sprite_dispatch)).value_or(0);
  const uint32_t text_hook = game_word_of(reinterpret_cast<const void*>(&hook_mode_text_dispatch)).value_or(0);
  auto* writable_engine = const_cast<uint8_t*>(engine);
  auto* writable_helpers = const_cast<uint8_t*>(helpers);
  // Each entry gives the slot, the word expected in it and the hook to store. The sprite hook
  // stands in two of them, the engine's sprite table and the helpers' import slot, because both
  // lead to the same engine function.
  const std::array<fixes::GameSlotSwap, 3> slots{{
      {writable_engine + kSpriteSlot19, address_word(engine, kSpriteFunction), sprite_hook},
      {writable_engine + kTextSlot19, address_word(engine, kTextUpdate), text_hook},
      {writable_helpers + kHelpersImportSlot, address_word(engine, kSpriteFunction), sprite_hook},
  }};
  // A hook address of 0 means it has no game word; storing it would make the game call address
  // zero. This is tested before the swap, so no slot has changed by then.
  if (!verify_dispatch(engine, helpers) || sprite_hook == 0 || text_hook == 0 ||
      !fixes::swap_game_slots(slots.data(), static_cast<uint32_t>(slots.size()), "HUD hook page")) {
    log_message(LogLevel::Error, "%s", kDispatchRefused);
    return false;
  }
  g_hud.attempt_failed = false;
  log_message(LogLevel::Info,
              "HUD aspect installed: native text, sprite and advanced-sprite geometry; original logical metrics "
              "restored after execution; bullet-time/painkiller group offset=12 logical pixels");
  return true;
}

void configure_canvas(uint32_t width, uint32_t height) {
  std::wstring text = read_setting_string(L"Visuals", L"HUDSafeArea", L"32:9");
  if (text.size() > kSafeAreaChars) text.resize(kSafeAreaChars);
  std::optional<float> aspect = hud_safe_area_aspect(text);
  // The fallback has to be a text that hud_safe_area_aspect knows, because its result is
  // dereferenced below without another test.
  if (!aspect) {
    log_message(LogLevel::Error, "Invalid Visuals.HUDSafeArea; using 32:9");
    aspect = hud_safe_area_aspect(L"32:9");
  }
  g_hud.canvas = make_hud_canvas(width, height, *aspect);
  // A new output size lets end_hud_frame log its summary once more; the counters in it are not
  // reset.
  g_hud.summary_logged = false;
  const HudCanvas& canvas = g_hud.canvas;
  log_message(LogLevel::Info,
              "HUD canvas: output=%ux%u scale=[%.6f %.6f] horizontal_bounds=[%.3f %.3f]/640 safe_area=%ls "
              "centered_selectors=1",
              width, height, canvas.scale_x, canvas.scale_y, canvas.left, canvas.right, text.c_str());
}

}  // namespace

bool install_hud_aspect(uint32_t backbuffer_width, uint32_t backbuffer_height) {
  // A zero size is turned away without marking a failure, so a later call with a real size can
  // still install.
  if (g_hud.attempt_failed || backbuffer_width == 0 || backbuffer_height == 0) return false;
  if (!g_hud.installed) g_hud.installed = install_hooks();
  // Called whether or not the HUD hooks went in; the last argument tells it which.
  install_comic_hooks(backbuffer_width, backbuffer_height, g_hud.installed);
  // A Reset that keeps the size, say 1920x1080 again, keeps the canvas. A call from another thread
  // must not replace it while the owner may be reading it.
  if (g_hud.installed && on_hud_owner_thread() &&
      (backbuffer_width != g_hud.canvas.width || backbuffer_height != g_hud.canvas.height))
    configure_canvas(backbuffer_width, backbuffer_height);
  return g_hud.installed;
}

const HudEngineIdentities& hud_engine_identities() { return g_hud.engine; }

bool on_hud_owner_thread() { return g_hud.owner != 0 && GetCurrentThreadId() == g_hud.owner; }
// A reference to the live canvas: its values change when configure_canvas runs, so copy it if they
// must outlast a Reset.
const HudCanvas& current_hud_canvas() { return g_hud.canvas; }
bool hud_driver_verified() { return g_hud.driver_verified; }

bool hud_camera_kind(const void* object, bool secondary_allowed, bool menu_allowed) {
  if (!object || !on_hud_owner_thread() || !g_hud.canvas.ready) return false;
  bool hud = false;
  if (!call_guarded([&] { hud = camera_is_hud(object, secondary_allowed, menu_allowed); })) return false;
  return hud;
}

const void* hud_asset_name(const void* sprite, char (&name)[kHudAssetNameChars]) {
  name[0] = '\0';
  if (!sprite) return nullptr;
  const void* record = nullptr;
  // A fault can come in the middle of the copy, so the name is emptied again and no half-copied
  // text gets out.
  if (!call_guarded([&] { record = read_asset_name(sprite, name); })) {
    name[0] = '\0';
    return nullptr;
  }
  return record;
}

bool is_subtitle_line(const void* text, float x, float y, float size_x, float size_y, uint32_t alignment) {
  // The fixed line is decided from the numbers alone, so it also works with a null `text`; only
  // the search for a partner needs the object.
  if (is_fixed_subtitle_line(x, y, size_x, size_y, alignment)) return true;
  if (!text || !is_subtitle_line_shape(x, size_x, size_y, alignment) || !std::isfinite(y)) return false;
  bool paired = false;
  if (!call_guarded([&] { paired = pair_in_group(text, y); })) return false;
  return paired;
}

uint32_t hud_group_health_kinds(const void* object) {
  uint32_t bits = 0;
  if (!object || !call_guarded([&] { bits = group_health_kinds(object); })) return 0;
  return bits;
}

bool layout_hud_sprite(void* object, bool text, HudLayoutSave& save) {
  // Cleared first, so that after a fault before the values are read alignment_saved is 0 and
  // nothing is restored from leftovers.
  save = {};
  if (!hud_camera_kind(object, false, false)) return false;
  bool applied = false;
  if (!call_guarded([&] { applied = layout_object(object, text, save); })) {
    // The centred alignment may be in place when the fault came.
    if (save.alignment_saved) restore_layout(object, text, save);
    return false;
  }
  return applied;
}

uint8_t VORLA_GAME_THISCALL hook_mode_sprite_dispatch(void* sprite) {
  // Runs before any layout, because it recognises a full page by the size the game gave the
  // sprite.
  register_full_page_name(sprite);
  layout_weapon_rows(sprite);
  if (WeaponRowRecord* row = active_weapon_row_of_sprite(sprite)) {
    // The row's text stands in for its icons; a hidden counter still runs
    // the game's label function once a frame.
    if (row->counter_hidden && !row->marked) {
      // Marked before the call, so the row's other icons in the same frame find it done and do not
      // run the label function again.
      row->marked = 1;
      g_hud.engine.label_function(row->label);
    }
    return 0;
  }
  std::array<float, kScopeTexcoords> texcoords{};
  NativeGeometrySave layer;
  HudLayoutSave save;
  // The three treatments exclude one another: a scope overlay gets no layer, and a layered sprite
  // is not mapped to the canvas a second time.
  const bool scope_overlay = identify_hud_scope(sprite, texcoords);
  const bool layered = !scope_overlay && apply_native_geometry_layer(sprite, false, layer);
  const bool laid_out = !scope_overlay && !layered && layout_hud_sprite(sprite, false, save);
  auto restore = [&] {
    if (laid_out) restore_layout(sprite, false, save);
    // Called even when no layer was applied, in which case it receives the default-constructed
    // save.
    restore_native_geometry_layer(sprite, false, layer);
    if (scope_overlay) restore_hud_scope_texcoords(sprite, texcoords);
  };
  // Declared after the saves it uses, so it is destroyed before them. The engine's result is
  // computed first and the restore follows, also when the call is left by an exception.
  const fixes::RestoreScope scope(restore);
  return g_hud.engine.sprite_function(sprite);
}

uint8_t VORLA_GAME_THISCALL hook_mode_text_dispatch(void* text) {
  // Rows are worked out before the loop, which then answers for an active row's two texts without
  // calling the engine.
  layout_weapon_rows(text);
  // An active row's label already holds the row; its second count is not drawn.
  for (const WeaponRowRecord& row : current_weapon_rows().rows) {
    if (!row.active) continue;
    if (text == row.label) return 1;
    if (text == row.second) return 0;
  }
  NativeGeometrySave layer;
  HudLayoutSave save;
  const bool layered = apply_native_geometry_layer(text, true, layer);
  bool laid_out = false;
  // Console text is tried first: if it is taken, || skips the canvas layout, so the saved values
  // are not overwritten by moved ones.
  if (!layered) laid_out = layout_console_text(text, save) || layout_hud_sprite(text, true, save);
  auto restore = [&] {
    if (laid_out) restore_layout(text, true, save);
    restore_native_geometry_layer(text, true, layer);
  };
  const fixes::RestoreScope scope(restore);
  // Text under a secondary or menu HUD camera is included even if nothing moved it, since its mesh
  // may still need the remastered font.
  const bool rewrite_due = layered || laid_out || hud_camera_kind(text, true, true);
  // Asked after the layout is in place but before the update, because the update itself may do the
  // rebuild and change the answer.
  const bool rebuilt = rewrite_due && text_needs_native_rebuild(text);
  uint8_t result = g_hud.engine.text_update(text);
  // A failed rewrite is answered by running the game's update again and returning that result. The
  // restore scope is still open, so the second run sees the same moved geometry.
  if (result != 0 && rewrite_due && !rewrite_font_mesh(text, rebuilt)) result = g_hud.engine.text_update(text);
  return result;
}

void end_hud_frame() {
  // Comes before the early return, so the rows are dropped at every call, whether or not a summary
  // is due.
  clear_weapon_rows();
  // The summary waits until at least one sprite and one text have been laid out, so it shows that
  // both paths work.
  if (!g_hud.installed || !on_hud_owner_thread() || g_hud.summary_logged || g_hud.adjusted_sprites == 0 ||
      g_hud.adjusted_texts == 0)
    return;
  g_hud.summary_logged = true;
  log_message(LogLevel::Info,
              "HUD correction active: sprites=%u texts=%u fullscreen_fills_preserved=%u unsupported_geometry=%u",
              g_hud.adjusted_sprites, g_hud.adjusted_texts, g_hud.preserved_fills, g_hud.unsupported_geometry);
}

// Clears only what belongs to the current device or scene. The hooks, the canvas and the counters
// stay, and the cleared log bits let the one-time messages appear again.
void reset_hud_state() {
  reset_artwork_identity_ring();
  g_hud.log_bits = 0;
  clear_weapon_rows();
  reset_weapon_row_logs();
  reset_hud_scope();
}

}  // namespace vorla::artwork
