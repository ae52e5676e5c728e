/*
 * Fits comic pages and menu objects to a wide back buffer by changing object rectangles around a
 * draw and mapping points back for the comic controls. Installation checks the loaded modules,
 * registers a render callback and patches the hit test. In a comic render the callback first
 * commits a layout measured from the page's geometry and texture; the geometry layer applies it to
 * objects under that mode's camera, and its caller restores the saved fields afterwards. Hit
 * mapping reads the same committed layout. g_state has no lock: comic_layout_active admits only
 * the thread that made the installation attempt.
 */
#include "runtime/artwork/pages/comic_hooks.h"

#include <windows.h>

#include <d3d8.h>

#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "runtime/artwork/pages/comic_hit_test.h"
#include "runtime/artwork/pages/comic_hooks_testing.h"
#include "runtime/artwork/pages/engine_objects.h"
#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/hooks/x86_encoding.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/fixes/game_fixes.h"
#include "runtime/fixes/menu_pacing.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/restore_scope.h"

namespace vorla::artwork {

// The pacing's boundary calls back with the routine it found.
static_assert(std::is_same_v<ComicRenderEntry, fixes::GameModeRender>);
#if defined(__i386__)
// The hook stands where the game's hit test begins and is called as it is.
static_assert(std::is_same_v<decltype(&map_comic_control_point), ComicHitTest>);
#endif

namespace {

using namespace engine_objects;
using fixes::game_pointer;
using fixes::game_word_of;
using fixes::GameProcess;

constexpr wchar_t kEngineModule[] = L"e2mfc.dll";
constexpr wchar_t kDriverModule[] = L"e2_d3d8_driver_mfc.dll";
constexpr wchar_t kModesModule[] = L"X_ModesMFC.dll";
constexpr char kVideoInterfaceExport[] = "?getVideoInterface@X_ModeBase@@QBEPAVX_VideoInterface@@XZ";
constexpr uint32_t kRenderOperand = 5;  // the render entry's operand naming the import slot

constexpr char kRefused[] =
    "Comic native hooks refused: unsupported loaded-code contract; 4:3 comic fallback retained";

// Back buffers at or above this ratio count as wide. 1920x1080 gives 1.7778 and passes; 1360x768
// gives 1.7708 and does not.
constexpr float kWideAspect = 1.7767777f;  // 16:9 - 0.001

// Fields of the game's objects (byte offsets).
constexpr uint32_t kModeControlsBegin = 166;
constexpr uint32_t kModeControlsEnd = 170;
constexpr uint32_t kModeScene = 198;
constexpr uint32_t kModeCamera = 202;
constexpr uint32_t kModeControlsBackground = 206;
constexpr uint32_t kModeWideSprite = 263;
constexpr uint32_t kModePageIndex = 276;
constexpr uint32_t kModePagesBegin = 292;
constexpr uint32_t kModePagesEnd = 296;
constexpr uint32_t kMaxPages = 4096;
constexpr uint32_t kPageNode = 123;
constexpr uint32_t kWorldFrame = 104;
constexpr uint32_t kFrameFlags = 236;
constexpr uint8_t kFrameCurrent = 0x20;
constexpr uint32_t kSpriteKind = 376;
constexpr uint32_t kPageControlKind = 2;
constexpr uint32_t kHolderSource = 28;
constexpr uint32_t kSourceVertexCount = 4;
constexpr uint32_t kLeastVertices = 3;
constexpr uint32_t kMostVertices = 4098;
constexpr uint32_t kMaterialTextureHolder = 4;
constexpr uint32_t kHolderTexture = 48;
// These two are indexes into a virtual table, not byte offsets. vertex_getters multiplies them by
// 4, so they name the words at bytes 112 and 148.
constexpr uint32_t kPositionSlot = 28;
constexpr uint32_t kTexcoordSlot = 37;


// The engine and driver entry points of the page measurement (all thiscall).
enum Entry : uint8_t {
  kGeometryHolder,
  kMaterialStep1,
  kMaterialStep2,
  kMaterialStep3,
  kUpdateWorld,
  kLockHolder,
  kUnlockHolder,
  kPositionA,
  kTexcoordA,
  kPositionB,
  kTexcoordB,
  kEntryCount
};
struct EntryPlace {
  uint8_t driver;  // 0: the engine module
  uint32_t offset;
};
// Indexed by Entry, so the rows must keep the order of the enum: kLockHolder, for example, is the
// engine's base + 0x34800. The offsets are usable only because install_comic_hooks compares the
// digests of both modules first.
constexpr std::array<EntryPlace, kEntryCount> kEntries{{
    {0, 0x6C40},
    {0, 0x69F0},
    {0, 0x1070},
    {0, 0x1D380},
    {0, 0x3A40},
    {0, 0x34800},
    {0, 0x34820},
    {1, 0x5EB0},
    {1, 0x5F90},
    {1, 0x17510},
    {1, 0x17660},
}};
static_assert(sizeof(EntryPlace) == 8);

using NodeCall = void*(VORLA_GAME_THISCALL*)(void* node, uint32_t zero);
using ObjectCall = void*(VORLA_GAME_THISCALL*)(void* object);
using PositionGetter = void(VORLA_GAME_THISCALL*)(void* source, float* out, uint32_t index);
using TexcoordGetter = void(VORLA_GAME_THISCALL*)(void* source, float* out, uint32_t index, uint32_t channel);

// Names what the committed layout belongs to; pages is the address of the mode's page list. When
// one of the three differs, commit_comic_page_layout drops the layout, so one measured for an
// earlier mode or scene is not reused.
struct PageKey {
  void* mode = nullptr;
  uint32_t scene = 0;
  uint32_t pages = 0;
  bool operator==(const PageKey&) const = default;
};

enum LogBit : uint32_t {
  kMenuText = 1,
  kMenuSprite = 2,
  kComicText = 4,
  kComicSprite = 8,
  kBackgroundHidden = 0x10,
};

// The groups differ in how long they live. A layout reset must leave the first group alone,
// because the patched code stays in place and still calls through hit_test.
struct HookState {
  // Once per process.
  DWORD owner = 0;
  bool attempted = false;
  bool installed = false;
  std::array<void*, kEntryCount> entries{};
  ComicHitTest hit_test = nullptr;
  // The latest installation call.
  bool enabled = false;
  bool wide = false;
  // Until reset.
  bool suspended = false;
  // Set by commit_comic_page_layout and cleared when the page render ends. apply_layer and
  // current_comic_layout take a non-null value as the sign that a comic page is being drawn.
  void* current_mode = nullptr;
  uint32_t current_camera = 0;
  PageKey key;
  // Page and node of the last successful measurement. While both still match, the stable layout is
  // reused without locking the geometry again.
  uint32_t last_page = 0;
  uint32_t last_node = 0;
  // stable and controls are replaced together, so that drawing and hit mapping work from the same
  // page.
  ComicPageLayout stable;
  ComicControls controls;
  uint32_t log_bits = 0;
  bool unavailable_logged = false;
};

HookState g_state;
ComicRenderBoundary g_test_boundary{};
ComicHitTest g_test_hit_test = nullptr;

// A boundary set by a test takes precedence over the one found by the menu pacing. False means
// that no render routine is known, and the installation is then refused.
bool current_render_hook(ComicRenderEntry& routine, void*& slot) {
  if (g_test_boundary.current_hook) return g_test_boundary.current_hook(routine, slot);
  void* found = nullptr;
  if (!fixes::current_menu_render_hook(&found, &slot)) return false;
  routine = reinterpret_cast<ComicRenderEntry>(found);
  return true;
}

bool register_render_callback() {
  return g_test_boundary.set_callback ? g_test_boundary.set_callback(&render_comic_page)
                                      : fixes::set_comic_render_callback(&render_comic_page);
}

// An owner of 0 means that no installation has been attempted yet, and the answer is then false on
// whichever thread asks.
bool on_owner_thread() { return g_state.owner != 0 && GetCurrentThreadId() == g_state.owner; }

// Fields of the game's objects. Only read inside a fault guard: a page or
// sprite may be torn down while the game changes modes.
template <typename T>
T field(const void* object, uint32_t offset) {
  T value;
  // Copied byte by byte because offsets such as 166 and 263 are not multiples of 4, so a typed
  // pointer to the field could be misaligned.
  std::memcpy(&value, static_cast<const uint8_t*>(object) + offset, sizeof value);
  return value;
}
uint32_t word(const void* object, uint32_t offset) { return field<uint32_t>(object, offset); }
void* pointer(const void* object, uint32_t offset) { return game_pointer(word(object, offset)); }
void put_float(void* object, uint32_t offset, float value) {
  std::memcpy(static_cast<uint8_t*>(object) + offset, &value, sizeof value);
}

template <typename Call>
Call entry(Entry which) {
  return reinterpret_cast<Call>(g_state.entries[which]);
}

// Leaves the key to the callers, which both set it themselves. Clearing the last page and node
// makes the next commit measure again, and clearing the log flag allows one more message about an
// unavailable page.
void reset_layouts() {
  g_state.stable = {};
  g_state.controls = {};
  g_state.last_page = 0;
  g_state.last_node = 0;
  g_state.unavailable_logged = false;
}

// The world matrix of a node or camera, brought up to date first.
WorldFrame current_frame(void* object) {
  // A clear 0x20 bit marks the stored matrix as stale; the engine's own update must then run
  // before the matrix is read.
  if ((field<uint8_t>(object, kFrameFlags) & kFrameCurrent) == 0) entry<ObjectCall>(kUpdateWorld)(object);
  return field<WorldFrame>(object, kWorldFrame);
}

// The vertex getters of the source's class, when it is one of the two.
bool vertex_getters(void* source, PositionGetter& position, TexcoordGetter& texcoord) {
  // The first word of the source is its virtual table. Both slots must belong to the same pair; a
  // source of another class is refused, because its getters might take other arguments than the
  // two types used here.
  const void* table = pointer(source, 0);
  const uint32_t position_slot = word(table, 4 * kPositionSlot);
  const uint32_t texcoord_slot = word(table, 4 * kTexcoordSlot);
  constexpr std::pair<Entry, Entry> kClasses[] = {{kPositionA, kTexcoordA}, {kPositionB, kTexcoordB}};
  for (const auto& [position_entry, texcoord_entry] : kClasses) {
    if (position_slot == game_word_of(g_state.entries[position_entry]) &&
        texcoord_slot == game_word_of(g_state.entries[texcoord_entry])) {
      position = entry<PositionGetter>(position_entry);
      texcoord = entry<TexcoordGetter>(texcoord_entry);
      return true;
    }
  }
  return false;
}

// What the measurement needs before it locks the page's geometry.
struct Measurement {
  void* holder = nullptr;
  void* source = nullptr;
  uint32_t vertex_count = 0;
  D3DSURFACE_DESC texture{};
  PositionGetter position = nullptr;
  TexcoordGetter texcoord = nullptr;
  WorldFrame node;
  WorldFrame camera;
  float field_of_view = 0.0f;
};

// Collects the inputs step by step and returns false at the first missing piece. It must run
// inside a fault guard and after current_camera is set, since the camera comes from g_state and
// not from the page.
bool prepare_measurement(void* page, Measurement& m) {
  void* camera = game_pointer(g_state.current_camera);
  void* node = page ? pointer(page, kPageNode) : nullptr;
  if (!camera || !node) return false;
  m.holder = entry<NodeCall>(kGeometryHolder)(node, 0);
  if (!m.holder) return false;
  m.source = pointer(m.holder, kHolderSource);
  if (!m.source) return false;
  m.vertex_count = word(m.source, kSourceVertexCount);
  // The count drives the getter calls in measure_vertices, so a value read from a page being torn
  // down must not start a very long loop.
  if (m.vertex_count < kLeastVertices || m.vertex_count > kMostVertices) return false;

  void* material = entry<NodeCall>(kMaterialStep1)(node, 0);
  material = material ? entry<ObjectCall>(kMaterialStep2)(material) : nullptr;
  material = material ? entry<NodeCall>(kMaterialStep3)(material, 0) : nullptr;
  void* texture_holder = material ? pointer(material, kMaterialTextureHolder) : nullptr;
  // The texture is borrowed: no reference is taken, and only the description of level 0 is kept in
  // the measurement.
  auto* texture = texture_holder ? static_cast<IDirect3DTexture8*>(pointer(texture_holder, kHolderTexture)) : nullptr;
  if (!texture || FAILED(texture->GetLevelDesc(0, &m.texture)) ||
      !page_texture_usable(m.texture.Width, m.texture.Height))
    return false;
  if (!vertex_getters(m.source, m.position, m.texcoord)) return false;
  m.node = current_frame(node);
  m.camera = current_frame(camera);
  m.field_of_view = field<float>(camera, kCameraFieldOfView);
  return true;
}

bool measure_vertices(const Measurement& m, PageExtent& extent) {
  for (uint32_t i = 0; i < m.vertex_count; ++i) {
    float position[3] = {};
    float texcoord[2] = {};
    m.position(m.source, position, i);
    m.texcoord(m.source, texcoord, i, 0);
    // One refused vertex voids the whole measurement, so a layout is not built from part of a
    // page.
    if (!extent.add_vertex({position[0], position[1], position[2]}, texcoord[0], texcoord[1])) return false;
  }
  return true;
}

void log_layer_once(uint32_t bit, const char* layer, const char* object) {
  if (g_state.log_bits & bit) return;
  g_state.log_bits |= bit;
  log_message(LogLevel::Info,
              "Artwork native geometry active: layer=%s object=%s; logical fields restored after execution", layer,
              object);
}

// The layer for one object, inside the fault guard.
bool apply_layer(void* object, bool text, NativeGeometrySave& save) {
  void* owner = pointer(object, kNodeOwner);
  const uint32_t camera_word = owner ? word(owner, kGroupCamera) : 0;
  if (!camera_word) return false;
  const void* camera = game_pointer(camera_word);
  // A comic object is known by having the same camera as the mode being rendered. The page layout
  // and the controls layout must both be valid, because comic_layer_rect takes both.
  const bool comic = g_state.current_mode && camera_word == g_state.current_camera && g_state.stable.valid &&
                     g_state.controls.layout.valid;
  const bool menu = is_menu_camera(field<float>(camera, kCameraNear), field<float>(camera, kCameraFar),
                                   field<float>(camera, kCameraViewport + 4),
                                   field<float>(camera, kCameraViewport + 12),
                                   field<float>(camera, kCameraFieldOfView));
  if (!menu && !comic) return false;

  const GeometryFields& fields = text ? kTextFields : kSpriteFields;
  // The old values are saved before the first write with applied still 0, so the returns further
  // down leave nothing to restore.
  save = {field<float>(object, fields.x), field<float>(object, fields.y), field<float>(object, fields.width),
          field<float>(object, fields.height), 0};
  const LogicalRect rect{save.x, save.y, save.width, save.height};
  // One NaN or infinity among the four makes their sum non-finite, so a single test covers all of
  // them.
  if (!std::isfinite(rect.x + rect.y + rect.width + rect.height) || field<float>(object, fields.further) != 0.0f)
    return false;

  LogicalRect moved;
  bool background = false;
  // The menu rule wins when both tests hold. menu_layer_rect may still decline the rectangle, and
  // the object then keeps its own fields.
  if (menu) {
    const std::optional<LogicalRect> layered = menu_layer_rect(rect, text);
    if (!layered) return false;
    moved = *layered;
  } else {
    ComicObject kind = ComicObject::Text;
    if (!text) {
      const uint32_t word_of_object = game_word_of(object).value_or(0);
      background = word_of_object == word(g_state.current_mode, kModeControlsBackground);
      // Sprites are told apart by comparing their address with the two the mode stores; one that
      // is neither counts as a control. Text skips the comparison.
      kind = background                                                        ? ComicObject::ControlsBackground
             : word_of_object == word(g_state.current_mode, kModeWideSprite) ? ComicObject::WideSprite
                                                                               : ComicObject::Control;
    }
    moved = comic_layer_rect(rect, kind, g_state.controls.layout, g_state.stable);
  }
  put_float(object, fields.x, moved.x);
  put_float(object, fields.y, moved.y);
  put_float(object, fields.width, moved.width);
  put_float(object, fields.height, moved.height);
  // Set after the four writes, since restore_native_geometry_layer acts only on a save marked as
  // applied.
  save.applied = 1;

  if (menu) {
    log_layer_once(text ? kMenuText : kMenuSprite, "menu", text ? "text" : "sprite");
  } else {
    log_layer_once(text ? kComicText : kComicSprite, "comic", text ? "text" : "sprite");
  }
  if (background && !(g_state.log_bits & kBackgroundHidden)) {
    g_state.log_bits |= kBackgroundHidden;
    log_message(LogLevel::Info, "Comic controls background hidden: native backdrop executes with zero area");
  }
  return true;
}

bool controls_collected(void* control) {
  const std::optional<uint32_t> word_of_control = game_word_of(control);
  for (uint32_t i = 0; word_of_control && i < g_state.controls.count; ++i)
    if (g_state.controls.controls[i] == *word_of_control) return true;
  return false;
}

// A failure leaves the jump in place: the site is written and the game
// only loses the page's original protection.
void restore_site_protection(void* site, size_t length, uint32_t protection) {
  uint32_t ignored = 0;
  if (fixes::game_process().protect(site, length, protection, &ignored)) return;
  log_message(LogLevel::Error, "Comic hook protection restoration failed: error=%lu",
              static_cast<unsigned long>(GetLastError()));
}

}  // namespace

void install_comic_hooks(uint32_t backbuffer_width, uint32_t backbuffer_height, bool hud_aspect_installed) {
  // enabled and wide are worked out anew on each call, so a changed setting or back buffer size
  // takes effect although the patch below is attempted once.
  g_state.enabled = hud_aspect_installed && read_setting_int(L"Visuals", L"ArtworkAspect", 1) != 0;
  g_state.wide = backbuffer_width != 0 && backbuffer_height != 0 &&
                 static_cast<float>(backbuffer_width) / static_cast<float>(backbuffer_height) >= kWideAspect;
  if (!g_state.enabled || g_state.attempted || g_state.installed) return;
  GameProcess& process = fixes::game_process();
  const ModuleHandle engine = process.module(kEngineModule);
  const ModuleHandle driver = process.module(kDriverModule);
  if (!engine || !driver) return;
  g_state.owner = GetCurrentThreadId();
  // Set before the digests are compared, so a refusal is final for the process. The return for a
  // missing module comes earlier, which lets a later call try again once both are loaded.
  g_state.attempted = true;
  if (!process.module_matches_digest(engine, GameModuleKind::EngineCore) ||
      !process.module_matches_digest(driver, GameModuleKind::Direct3DDriver))
    return;
  bool installed = false;
  // A fault and an ordinary refusal end the same way: installed stays false, and render_comic_page
  // then hands the mode straight to the game's routine.
  if (!call_guarded([&] { installed = patch_comic_page_code(engine, driver); }) || !installed) {
    log_message(LogLevel::Error, "%s", kRefused);
    return;
  }
  g_state.installed = true;
}

bool patch_comic_page_code(ModuleHandle engine, ModuleHandle driver) {
  GameProcess& process = fixes::game_process();
  LoadedModuleImage image;
  if (!fixes::open_loaded_module_image(image, process.process_image())) return false;
  ComicRenderEntry render = nullptr;
  void* render_slot = nullptr;
  if (!current_render_hook(render, render_slot) || !render) return false;
  const uint8_t* site = find_comic_hit_test(image);
  if (!site) return false;

  const ModuleHandle modes = process.module(kModesModule);
  void* video_interface = modes ? process.find_export(modes, kVideoInterfaceExport) : nullptr;
  void** import_slot = video_interface ? find_module_import_slot(image, video_interface, kVideoInterfaceExport)
                                       : nullptr;
  const std::optional<uint32_t> slot_word = game_word_of(import_slot);
  uint32_t operand = 0;
  // Confirms that the routine found is the expected one: the word at render + 5 must be the
  // address of the import slot through which the image reaches the video interface export.
  if (!import_slot || !slot_word ||
      !read_value(reinterpret_cast<const uint8_t*>(render) + kRenderOperand, operand) || operand != *slot_word)
    return false;

  // The entries filled in below are raw addresses inside the engine and driver, so those modules
  // must stay loaded for as long as the hooks may call them.
  if (!process.pin_module_at(engine) || !process.pin_module_at(driver) || !process.pin_module_at(video_interface))
    return false;
  for (size_t i = 0; i < kEntries.size(); ++i) {
    const auto* base = reinterpret_cast<const uint8_t*>(kEntries[i].driver ? driver : engine);
    g_state.entries[i] = const_cast<uint8_t*>(base + kEntries[i].offset);
  }

  // Everything that can be refused is settled before the callback goes in.
  fixes::CodeBlock trampoline(16);
  const auto site_address = reinterpret_cast<uintptr_t>(site);
  // Uses 11 of the block's 16 bytes: the 6-byte first instruction, then a 5-byte jump to site + 6.
  // The jump is relative, so the bytes fit only the address they were encoded for.
  const auto trampoline_bytes =
      encode_comic_hit_trampoline(reinterpret_cast<uintptr_t>(trampoline.data()),
                                  site_address + kComicHitTestEntry.size());
  const auto jump = encode_jump_rel32_padded(site_address, reinterpret_cast<uintptr_t>(&map_comic_control_point));
  uint32_t ignored = 0;
  if (!trampoline.data() || !trampoline_bytes || !jump) return false;
  std::memcpy(trampoline.data(), trampoline_bytes->data(), trampoline_bytes->size());
  // The bytes are copied in before this call, because the block is no longer writable once it is
  // execute-read.
  if (!process.protect(trampoline.data(), trampoline.size(), PAGE_EXECUTE_READ, &ignored) ||
      !process.flush_instruction_cache(trampoline.data(), trampoline.size()))
    return false;
  // If making the site writable fails after this, the callback stays registered. That changes
  // nothing for the game, because installed is still false and the callback passes the call on.
  if (!register_render_callback()) return false;

  auto* writable_site = const_cast<uint8_t*>(site);
  uint32_t protection = 0;
  if (!process.protect(writable_site, jump->size(), PAGE_EXECUTE_READWRITE, &protection)) return false;
  // The game calls its hit test through the jump from now on.
  g_state.hit_test = reinterpret_cast<ComicHitTest>(trampoline.keep());
  // hit_test is stored before the jump is written, because map_comic_control_point calls through
  // it from the first hit test on. keep() waits until nothing more can be refused, so an earlier
  // return leaves the block to its CodeBlock.
  std::memcpy(writable_site, jump->data(), jump->size());
  process.flush_instruction_cache(writable_site, jump->size());
  restore_site_protection(writable_site, jump->size(), protection);
  log_message(LogLevel::Info,
              "Comic hooks installed: unique render/button contracts; page texture measurement and inverse control "
              "hit mapping");
  return true;
}

uint32_t render_comic_page(void* mode, ComicRenderEntry game_render) {
  if (!g_state.installed || !comic_layout_active()) return game_render(mode);
  // Must come before the game's routine, so that objects drawn inside it already find the current
  // mode, camera and layout.
  commit_comic_page_layout(mode);
  // The page render ends here however the game's routine ends.
  auto end_render = [] {
    g_state.current_mode = nullptr;
    g_state.current_camera = 0;
  };
  const fixes::RestoreScope scope(end_render);
  return game_render(mode);
}

void* current_comic_page(void* mode) {
  void* page = nullptr;
  call_guarded([&] {
    const uint32_t begin = word(mode, kModePagesBegin);
    const uint32_t end = word(mode, kModePagesEnd);
    const uint32_t index = word(mode, kModePageIndex);
    // The list is a begin and end address with 4 bytes a page. With begin 0x1000 and end 0x100C
    // there are 3 pages, and index 2 reads the word at 0x1008; index 3, an empty list or an uneven
    // length gives null.
    if (begin == 0 || end <= begin || (end - begin) % 4 != 0 || (end - begin) / 4 > kMaxPages ||
        index >= (end - begin) / 4)
      return;
    page = pointer(game_pointer(begin), 4 * index);
  });
  return page;
}

ComicPageLayout compute_comic_page_layout(void* page) {
  Measurement m;
  bool prepared = false;
  if (!call_guarded([&] { prepared = prepare_measurement(page, m); }) || !prepared) return {};
  PageExtent extent(m.node, m.camera, m.field_of_view);
  bool measured = false;
  // The holder is locked only for the loop, and unlocked however it ends.
  if (!call_guarded([&] { entry<ObjectCall>(kLockHolder)(m.holder); })) return {};
  const bool completed = call_guarded([&] { measured = measure_vertices(m, extent); });
  const bool unlocked = call_guarded([&] { entry<ObjectCall>(kUnlockHolder)(m.holder); });
  // A fault in the loop, a refused vertex and a failed unlock all discard the measurement, even
  // when the extent had already taken some vertices.
  if (!completed || !measured || !unlocked) return {};
  return extent.layout(m.texture.Width, m.texture.Height);
}

// All or nothing: one missing control, one of another kind or one rectangle refused by the bounds
// clears `working` and returns false. The list is gathered in a local copy, so a fault halfway
// leaves no partial result.
bool collect_comic_controls(void* mode, float page_bottom, ComicControls& working) {
  ComicControls collected;
  bool done = false;
  const bool survived = call_guarded([&] {
    const uint32_t begin = word(mode, kModeControlsBegin);
    const uint32_t end = word(mode, kModeControlsEnd);
    // The count is checked before the loop because each control takes the next place in an array
    // of limited size.
    if (begin == 0 || end <= begin || (end - begin) % 4 != 0 || (end - begin) / 4 > kMaxComicControls) return;
    ControlBounds bounds;
    for (uint32_t i = 0; i < (end - begin) / 4; ++i) {
      const uint32_t control_word = word(game_pointer(begin), 4 * i);
      const void* control = game_pointer(control_word);
      if (!control || word(control, kSpriteKind) != kPageControlKind) return;
      const LogicalRect rect{field<float>(control, kSpriteFields.x), field<float>(control, kSpriteFields.y),
                             field<float>(control, kSpriteFields.width),
                             field<float>(control, kSpriteFields.height)};
      if (!bounds.add(rect)) return;
      collected.controls[collected.count++] = control_word;
    }
    const std::optional<ComicControlsLayout> layout = bounds.layout(page_bottom);
    if (!layout) return;
    collected.layout = *layout;
    done = true;
  });
  if (!survived || !done) {
    working = {};
    return false;
  }
  working = collected;
  return true;
}

// `settled` means that the outcome needs no message: a layout is in place, or this render is not
// to have one. On other paths the previous layout, if there is one, stays in use.
void commit_comic_page_layout(void* mode) {
  bool settled = false;
  const bool survived = call_guarded([&] {
    g_state.current_mode = mode;
    g_state.current_camera = 0;
    const PageKey key{mode, word(mode, kModeScene), word(mode, kModePagesBegin)};
    if (key != g_state.key) {
      reset_layouts();
      g_state.key = key;
    }
    const uint32_t camera = word(mode, kModeCamera);
    // With no camera, current_camera stays 0. apply_layer turns away objects whose camera word is
    // 0, so none of them can match this mode by accident.
    if (camera == 0) {
      settled = true;
      return;
    }
    g_state.current_camera = camera;
    const void* camera_object = game_pointer(camera);
    // Only a camera whose four viewport values are 0, 640, 0 and 480 gets the comic layout.
    // Otherwise clearing current_mode turns the comic branch off for this render, while the
    // committed layout is kept.
    if (field<float>(camera_object, kCameraViewport) != 0.0f ||
        field<float>(camera_object, kCameraViewport + 4) != 640.0f ||
        field<float>(camera_object, kCameraViewport + 8) != 0.0f ||
        field<float>(camera_object, kCameraViewport + 12) != 480.0f) {
      g_state.current_mode = nullptr;
      settled = true;
      return;
    }
    void* page = current_comic_page(mode);
    const uint32_t page_word = game_word_of(page).value_or(0);
    const uint32_t node = page ? word(page, kPageNode) : 0;
    if (page && page_word == g_state.last_page && node == g_state.last_node && g_state.stable.valid) {
      settled = true;
      return;
    }
    const ComicPageLayout layout = compute_comic_page_layout(page);
    ComicControls working;
    // Returning here leaves last_page and last_node as they were, so a page not yet measured is
    // tried again on the next render.
    if (!layout.valid || !collect_comic_controls(mode, layout.bottom, working)) return;
    const bool replaced = g_state.stable.valid != 0;
    // Both results are complete before either is stored, so a fault while reading the game's
    // objects cannot pair a new page layout with old controls.
    g_state.stable = layout;
    g_state.controls = working;
    g_state.last_page = page_word;
    g_state.last_node = node;
    log_message(replaced ? LogLevel::Debug : LogLevel::Info,
                "Comic stable layout committed: page=%p scale=[%.4f %.4f] offset=[%.4f %.4f] bottom=%.2f; cached "
                "until page changes",
                page, layout.scale_x, layout.scale_y, layout.offset_x, layout.offset_y, layout.bottom);
    settled = true;
  });
  if (survived && settled) return;
  // Logged once until reset_layouts clears the flag, because a page in transition can fail on many
  // renders in a row.
  if (g_state.unavailable_logged) return;
  g_state.unavailable_logged = true;
  log_message(LogLevel::Info, "Comic page unavailable or transition mask: retaining %s layout",
              g_state.stable.valid ? "last verified" : "native initial");
}

// The save is cleared first and its applied field agrees with the return value, so the caller can
// pass it to restore_native_geometry_layer after a refusal as well.
bool apply_native_geometry_layer(void* object, bool text, NativeGeometrySave& save) {
  save = {};
  if (!object || !comic_layout_active()) return false;
  bool applied = false;
  if (!call_guarded([&] { applied = apply_layer(object, text, save); })) {
    save.applied = 0;
    return false;
  }
  return applied;
}

// `text` must be the value given when the layer was applied, since it picks the field offsets.
// comic_layout_active is deliberately not asked: fields already moved must be put back even if the
// layout was suspended in between.
void restore_native_geometry_layer(void* object, bool text, const NativeGeometrySave& save) {
  if (!object || !save.applied) return;
  const GeometryFields& fields = text ? kTextFields : kSpriteFields;
  call_guarded([&] {
    put_float(object, fields.x, save.x);
    put_float(object, fields.y, save.y);
    put_float(object, fields.width, save.width);
    put_float(object, fields.height, save.height);
  });
}

// Stands in for the game's hit test and has to answer for controls outside the comic page too.
// Those not collected for the committed page go to the game's test with their point unchanged.
uint8_t VORLA_GAME_THISCALL map_comic_control_point(void* control, const float* point) {
  const ComicHitTest game_hit_test = g_test_hit_test ? g_test_hit_test : g_state.hit_test;
  if (!comic_layout_active() || !g_state.stable.valid || !g_state.controls.layout.valid ||
      !controls_collected(control))
    return game_hit_test(control, point);
  // The mapping works on a copy, so the caller's point keeps its value for further controls tested
  // with it.
  float mapped[2] = {point[0], point[1]};
  map_control_point(g_state.controls.layout, mapped[0], mapped[1]);
  return game_hit_test(control, mapped);
}

// Does not ask whether the hooks are installed, so menu objects can still be moved after the comic
// patch was refused.
bool comic_layout_active() { return g_state.enabled && g_state.wide && !g_state.suspended && on_owner_thread(); }

// Gives the layout only during a page render; between renders the result is empty although the
// stable layout is kept.
ComicPageLayout current_comic_layout() {
  if (!comic_layout_active() || !g_state.current_mode || !g_state.installed) return {};
  return g_state.stable;
}

// Stops layers, commits and hit mapping without removing the hooks; reset_comic_page_layout lifts
// it.
void suspend_comic_layout() { g_state.suspended = true; }

// Installation results, entry addresses, and the enabled and wide flags survive, so the next page
// render can measure again at once. Clearing the log bits lets each layer message appear once
// more.
void reset_comic_page_layout() {
  g_state.suspended = false;
  reset_layouts();
  g_state.key = {};
  g_state.current_mode = nullptr;
  g_state.current_camera = 0;
  g_state.log_bits = 0;
}

#if defined(VORLA_TEST_SEAMS)
void set_comic_render_boundary_for_testing(const ComicRenderBoundary& boundary) { g_test_boundary = boundary; }
void set_comic_hit_test_for_testing(ComicHitTest hit_test) { g_test_hit_test = hit_test; }
const uint8_t* comic_hit_trampoline_for_testing() { return reinterpret_cast<const uint8_t*>(g_state.hit_test); }
#endif

}  // namespace vorla::artwork
