/*
 * Scales the horizontal tangent of the game's world cameras by the output's aspect relative to 4:3
 * and leaves the vertical one alone. Installation verifies two game modules, writes stubs into a
 * code block and redirects six sites as one transaction. The redirected code then either
 * multiplies a camera's tangent or divides a value derived for a mirror view. All of it shares
 * g_world_ratio, and corrections are made only on the thread that installed the hooks; other
 * threads get the game's own behaviour. A new resolution changes the scale and flags the level
 * cameras, and the status update later logs what the hooks counted.
 */
#include "runtime/fixes/world_ratio.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/hooks/x86_encoding.h"
#include "runtime/core/log.h"
#include "runtime/fixes/engine_module.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/guarded_game.h"
#include "runtime/fixes/restore_scope.h"
#include "runtime/fixes/world_ratio_code.h"
#include "runtime/fixes/world_ratio_testing.h"
#include "runtime/fixes/world_camera_class.h"

namespace vorla::fixes {

#if defined(__i386__)
// Each hook takes the place of the game's routine at its site.
static_assert(std::is_same_v<decltype(&world_mirror_bounds_hook), GameMirrorBounds>);
static_assert(std::is_same_v<decltype(&world_texture_projection_hook), GameTextureProjection>);
static_assert(std::is_same_v<decltype(&world_sphere_hook), GameWorldSphereRender>);
// The stubs call the corrections as cdecl functions of three words.
static_assert(std::is_same_v<decltype(&world_validate_correction), void (*)(uint32_t, uint32_t, uint32_t)>);
static_assert(std::is_same_v<decltype(&world_cone_correction), void (*)(uint32_t, uint32_t, uint32_t)>);
static_assert(std::is_same_v<decltype(&world_rectangle_correction), void (*)(uint32_t, uint32_t, uint32_t)>);
#endif

namespace {

constexpr wchar_t kObjectModuleName[] = L"X_GameObjectsMFC.dll";
// The object module's offsets below are used only when the loaded file has this digest.
constexpr char kObjectModuleDigest[] = "98823044e9ba0e9dfd61c0008c1831a2372cfccd7a287314cc93e50b30ae2628";

// The engine module.
constexpr uint32_t kValidateRoutine = 0x15000;
constexpr std::array<uint8_t, 4> kValidateEntry{0x51, 0x56, 0x8B, 0xF1};
constexpr uint32_t kValidateSite = 0x1505F;
// The first six bytes are the ones patch_sites replaces; the three behind them are compared as
// well but stay in place.
constexpr std::array<uint8_t, 9> kValidateTail{0xD9, 0x9E, 0x10, 0x02, 0x00, 0x00, 0x5E, 0x59, 0xC3};
constexpr uint32_t kFirstCamera = 0x16740;
constexpr uint32_t kNextCamera = 0x187B0;
constexpr uint32_t kWalkWord = 0x61254;

// The object module.
constexpr uint32_t kLevelCameraTable = 0x11B794;
// This and the next offset agree with the calls expected at their sites: the call at 0x1020C5 ends
// at 0x1020CA, and its displacement 0xFFFFF776 leads back to 0x101840.
constexpr uint32_t kMirrorBoundsRoutine = 0x101840;
constexpr uint32_t kTextureProjectionRoutine = 0x101F10;
constexpr uint32_t kConeSite = 0xAD4F;
constexpr uint32_t kRectangleSite = 0x5FE0;
constexpr uint32_t kMirrorBoundsSite = 0x1020C5;
constexpr uint32_t kTextureProjectionSite = 0x104DC2;
constexpr uint32_t kWorldSphereSite = 0xA2560;

// The camera member (the object at 0x84 of a camera).
constexpr uint32_t kMemberInCamera = 0x84;
constexpr uint32_t kRectangleX0 = 0x1D0;  // x0, x1, y0, y1
constexpr uint32_t kFlags = 0xEC;
constexpr uint8_t kResolutionFlag = 0x40;
constexpr uint32_t kHorizontalTangent = 0x20C;
constexpr uint32_t kVerticalTangent = 0x210;

// Limits the log alone: a ninth camera is corrected like the others but not listed.
constexpr uint32_t kListedCameras = 8;
// Once the cache is full, further classes are examined anew at each question.
constexpr uint32_t kCachedClasses = 32;
// Ends the walk even if the engine's list should never return 0.
constexpr uint32_t kLongestWalk = 4096;
// The code block is four slots of this size, in the order validate, cone, rectangle, trampoline.
constexpr size_t kStubSize = 128;
constexpr size_t kCodeSize = 4 * kStubSize;

// What one level camera looked like when it was first corrected at the present resolution, kept
// until the status update logs it.
struct CameraEntry {
  uint32_t member;
  float horizontal_before;
  float vertical;
  float horizontal_after;
  float x0, x1, y0, y1;
};
static_assert(sizeof(CameraEntry) == 32);

struct ClassEntry {
  uint32_t table;
  bool valid;
  bool level;
  std::array<char, kLongestTypeName + 1> name;
};

// A counter and its baseline at the last resolution (-1 once its
// correction-active line is logged).
struct Counted {
  std::atomic<uint32_t> count{0};
  int64_t baseline = 0;
  // With 5 corrections at the resolution change the baseline is 5, and the sixth makes this true.
  // The sign is tested first because -1 converted to unsigned would be a huge number.
  bool above_baseline() const { return baseline >= 0 && count.load() > static_cast<uint64_t>(baseline); }
};

// Mirror bounds and texture projection are called at their own entries, since only calls to them
// are redirected. The world sphere routine is rewritten at its entry, so calling it there would
// lead back into the hook; it is reached through the trampoline.
struct Bound {
  GameCameraWalk first_camera = nullptr;
  GameCameraWalk next_camera = nullptr;
  GameMirrorBounds mirror_bounds = nullptr;
  GameTextureProjection texture_projection = nullptr;
  GameWorldSphereRender world_sphere = nullptr;  // the trampoline
  uint32_t level_camera_table = 0;
  uint8_t* engine = nullptr;
};

// How an installation attempt ended: a module not loaded yet is tried again
// at the next one; a refusal holds for the process (a module's file and
// code do not change while it is loaded).
enum class Installation { Installed, Skipped, Refused };

// The atomics may be read from any thread, as the status snapshot does. Of the plain fields, bound
// is filled before the sites are rewritten and is read by the hooks on any thread; the corrections
// touch the others after the owner check.
struct WorldRatioFix {
  std::atomic<bool> installed{false};
  std::atomic<bool> refused{false};
  std::atomic<DWORD> owner_thread{0};
  Bound bound;
  uint32_t width = 0;
  uint32_t height = 0;
  std::atomic<float> scale{1.0f};
  std::atomic<uint32_t> matched{0};
  std::atomic<uint32_t> other{0};
  std::atomic<uint32_t> invalid{0};
  Counted sky, cone, rectangle, bounds, projection;
  // The member whose sky is being drawn; 0 outside the world sphere hook.
  uint32_t world_sphere_camera = 0;
  std::array<CameraEntry, kListedCameras> cameras{};
  uint32_t camera_count = 0;
  uint32_t cameras_logged = 0;
  std::array<ClassEntry, kCachedClasses> classes{};
  uint32_t class_count = 0;
  uint32_t classes_logged = 0;
  bool waiting_logged = false;
  bool walk_fault_logged = false;
};

WorldRatioFix g_world_ratio;
// Stand in for the bound routines during tests; a null entry leaves the bound one in use.
WorldRatioRoutines g_test_ratio_routines{};

bool on_world_ratio_owner_thread() { return g_world_ratio.owner_thread.load() == GetCurrentThreadId(); }

template <typename T>
T routine(T test, T bound) {
  return test ? test : bound;
}

bool read_float(uint32_t address, float& value) { return read_value(game_pointer(address), value); }

// The engine is recognised by a profile, so the bytes at the routine's start and around its site
// are compared too before anything is written.
bool engine_bytes_hold(const uint8_t* engine) {
  std::array<uint8_t, kValidateTail.size()> tail{};
  std::array<uint8_t, kValidateEntry.size()> entry{};
  return read_memory(engine + kValidateRoutine, entry.data(), entry.size()) && entry == kValidateEntry &&
         read_memory(engine + kValidateSite, tail.data(), tail.size()) && tail == kValidateTail;
}

// Multiplies the horizontal tangent by the scale when the camera and its
// values allow it; counts what it refuses.
bool correct_tangent(uint32_t member, uint32_t horizontal_address, uint32_t vertical_address) {
  // The camera of the world sphere being drawn passes without a class test, because it need not be
  // a level camera. Anything else that is not one is left untouched and counted as other.
  if (member != g_world_ratio.world_sphere_camera && !is_level_camera(member)) {
    g_world_ratio.other.fetch_add(1);
    return false;
  }
  float horizontal = 0, vertical = 0;
  float rect[4] = {};
  const float scale = g_world_ratio.scale.load();
  // The reads stop at the first failure; whatever was not read then holds 0, and the test below
  // refuses it through readable.
  const bool readable = read_float(horizontal_address, horizontal) && read_float(vertical_address, vertical) &&
                        read_memory(game_pointer(member + kRectangleX0), rect, sizeof rect);
  const float width = rect[1] - rect[0];
  const float height = rect[3] - rect[2];
  // Both tangents must be positive and finite, and the rectangle must have a real extent on both
  // axes. The scaled result is tested as well, so an overflow to infinity never reaches the
  // camera.
  if (!readable || !std::isfinite(horizontal) || !std::isfinite(vertical) || horizontal <= 0 || vertical <= 0 ||
      !std::isfinite(width) || !std::isfinite(height) || !(rect[0] < rect[1]) || !(rect[2] < rect[3]) ||
      !std::isfinite(horizontal * scale)) {
    g_world_ratio.invalid.fetch_add(1);
    return false;
  }
  // At 4:3 the memory is not written, yet the result is true, so the camera still counts as
  // corrected.
  if (scale != 1.0f) {
    // At 1920x1080 the scale is 1.333333, so a tangent of 0.6 becomes 0.8.
    const float widened = horizontal * scale;
    std::memcpy(game_pointer(horizontal_address), &widened, sizeof widened);
  }
  return true;
}

void list_camera(uint32_t member, float before) {
  // A camera is validated again and again; only its first correction since the last resolution
  // change is kept.
  for (uint32_t i = 0; i < g_world_ratio.camera_count; ++i) {
    if (g_world_ratio.cameras[i].member == member) return;
  }
  if (g_world_ratio.camera_count >= kListedCameras) return;
  // The earlier tangent has to come from the caller, because by now the member holds the corrected
  // one.
  CameraEntry entry{member, before, 0, 0, 0, 0, 0, 0};
  float rect[4] = {};
  read_float(member + kVerticalTangent, entry.vertical);
  read_float(member + kHorizontalTangent, entry.horizontal_after);
  read_memory(game_pointer(member + kRectangleX0), rect, sizeof rect);
  entry.x0 = rect[0];
  entry.x1 = rect[1];
  entry.y0 = rect[2];
  entry.y1 = rect[3];
  g_world_ratio.cameras[g_world_ratio.camera_count++] = entry;
}

// A derived view's float after the game's routine: divided by the scale.
void narrow(float* value, Counted& counter) {
  const float scale = g_world_ratio.scale.load();
  float current = 0;
  // A null pointer, an unreadable or non-positive value and an unusable scale all leave the game's
  // result as it is and count as invalid.
  if (!value || !read_value(value, current) || !std::isfinite(current) || current <= 0 || !std::isfinite(scale) ||
      scale <= 0) {
    g_world_ratio.invalid.fetch_add(1);
    return;
  }
  // The inverse of the camera correction: at scale 1.333333 a value of 1.0 becomes 0.75.
  if (scale != 1.0f) *value = current / scale;
  counter.count.fetch_add(1);
}

// Makes the present counts the new starting points, so the next status lines need corrections made
// after the change. It also rearms counters whose baseline was -1.
void set_baselines() {
  for (Counted* counted : {&g_world_ratio.sky, &g_world_ratio.cone, &g_world_ratio.rectangle, &g_world_ratio.bounds, &g_world_ratio.projection})
    counted->baseline = counted->count.load();
}

// Flags the level cameras of the engine's camera list for the resolution
// change. The walk runs the engine's own list routines and writes into its
// cameras, so it runs under the fault guard; the engine's word it moves is
// put back however it ends, and a fault keeps the flags set so far (the
// hooks stay: they correct each camera as the game validates it).
void walk_cameras() {
  GameCameraWalk first = routine(g_test_ratio_routines.first_camera, g_world_ratio.bound.first_camera);
  GameCameraWalk next = routine(g_test_ratio_routines.next_camera, g_world_ratio.bound.next_camera);
  uint8_t* walk_word = g_world_ratio.bound.engine + kWalkWord;
  uint32_t saved = 0;
  uint32_t visited = 0;
  uint32_t fault = kGameMemoryFault;
  // Saved before first() can move it. If it cannot be read there is no walk, and the fault logged
  // below is the preset kGameMemoryFault.
  const bool word_read = read_value(walk_word, saved);
  const bool walked = word_read && call_guarded([&] {
    // Visited is captured by reference, so after a fault it still tells how far the walk came.
    for (uint32_t member = first(); member != 0 && visited < kLongestWalk; member = next()) {
      ++visited;
      if (!is_level_camera(member)) continue;
      // Sets one bit and keeps the camera's other flags.
      auto* flags = static_cast<uint8_t*>(game_pointer(member + kFlags));
      *flags = static_cast<uint8_t>(*flags | kResolutionFlag);
    }
  }, fault);
  // Guarded separately, because this write can fault as well. Without a successful read, saved
  // would be 0 and must not be written over the engine's word.
  if (word_read) call_guarded([&] { write_game_word(walk_word, saved); });
  if (!walked) {
    // The fault is logged once; a resolution change does not rearm the message.
    if (!g_world_ratio.walk_fault_logged)
      log_message(LogLevel::Error,
                  "World aspect camera walk faulted: exception=0x%08lx cameras=%u; flags set so far kept, hooks "
                  "installed",
                  static_cast<unsigned long>(fault), visited);
    g_world_ratio.walk_fault_logged = true;
    return;
  }
  // Cameras beyond the limit were not flagged by this walk.
  if (visited == kLongestWalk)
    log_message(LogLevel::Error, "Camera instance traversal limit reached during resolution update");
}

void update_resolution(uint32_t width, uint32_t height) {
  // Needs the installed mark and the owner thread, since everything below writes the plain shared
  // fields and the engine's cameras.
  if (!on_world_ratio_owner_thread() || !g_world_ratio.installed.load() || width == 0 || height == 0) return;
  // A repeated size must not reset the baselines, or the correction lines would be logged again.
  if (width == g_world_ratio.width && height == g_world_ratio.height) return;
  g_world_ratio.width = width;
  g_world_ratio.height = height;
  // Empties the list, so that cameras are listed and logged again with their tangents at the new
  // scale.
  g_world_ratio.camera_count = 0;
  g_world_ratio.cameras_logged = 0;
  set_baselines();
  // Output aspect divided by 4:3. 1920x1080 gives 5760 / 4320 = 1.333333, 1024x768 gives exactly
  // 1, and 1280x1024 gives 3840 / 4096 = 0.9375, which narrows the view.
  const float scale = (static_cast<float>(width) * 3.0f) / (static_cast<float>(height) * 4.0f);
  g_world_ratio.scale.store(scale);
  // Comes after the new scale is stored, so a camera validated because of its flag cannot pick up
  // the old one.
  walk_cameras();
  log_message(LogLevel::Info,
              "World aspect output: %ux%u horizontal tangent scale=%.6f; vertical framing and authored FOV "
              "preserved",
              width, height, static_cast<double>(scale));
}

// The six sites of the transaction, their hooks given.
struct Hooks {
  uint32_t validate, cone, rectangle, mirror_bounds, texture_projection, world_sphere;
};

// Opcode 0xE8 keeps a call a call, so the hook returns to the instruction after the site; 0xE9
// turns the site into a jump. The expected bytes also set the length: six bytes leave one over
// behind the five of the branch.
std::array<CodePatchSite, 6> patch_sites(const uint8_t* engine, const uint8_t* objects, const Hooks& hooks) {
  const auto site = [](const uint8_t* module, uint32_t offset, uint32_t hook, std::initializer_list<uint8_t> bytes,
                       uint8_t opcode) {
    CodePatchSite patch{};
    patch.site = game_word_of(module + offset).value_or(0);
    patch.hook = hook;
    std::copy(bytes.begin(), bytes.end(), patch.expected);
    patch.length = static_cast<uint32_t>(bytes.size());
    patch.opcode = opcode;
    return patch;
  };
  return {{
      site(engine, kValidateSite, hooks.validate, {0xD9, 0x9E, 0x10, 0x02, 0x00, 0x00}, 0xE9),
      site(objects, kConeSite, hooks.cone, {0x8B, 0x8D, 0x28, 0x05, 0x00, 0x00}, 0xE9),
      site(objects, kRectangleSite, hooks.rectangle, {0x8B, 0x87, 0x9C, 0x05, 0x00, 0x00}, 0xE9),
      site(objects, kMirrorBoundsSite, hooks.mirror_bounds, {0xE8, 0x76, 0xF7, 0xFF, 0xFF}, 0xE8),
      site(objects, kTextureProjectionSite, hooks.texture_projection, {0xE8, 0x49, 0xD1, 0xFF, 0xFF}, 0xE8),
      site(objects, kWorldSphereSite, hooks.world_sphere, {0x56, 0x8B, 0xF1, 0x83, 0x3E, 0x00}, 0xE9),
  }};
}

// The stubs and the trampoline in one block of code memory; none when a
// branch cannot reach.
struct StubCode {
  uint32_t validate, cone, rectangle, world_sphere;
};
std::optional<StubCode> write_stubs(uint8_t* code, const uint8_t* engine, const uint8_t* objects) {
  const auto word = [](const void* address) { return game_word_of(address).value_or(0); };
  const auto correction = [&](void (*function)(uint32_t, uint32_t, uint32_t)) {
    return word(reinterpret_cast<const void*>(function));
  };
  // Each stub's own address is needed before encoding, because its relative branches are measured
  // from where it will lie.
  StubCode stubs{word(code), word(code + kStubSize), word(code + 2 * kStubSize), word(code + 3 * kStubSize)};
  const auto validate = encode_ratio_stub(kValidateStub, stubs.validate, word(engine + kValidateSite),
                                           correction(world_validate_correction));
  const auto cone =
      encode_ratio_stub(kConeStub, stubs.cone, word(objects + kConeSite), correction(world_cone_correction));
  const auto rectangle = encode_ratio_stub(kRectangleStub, stubs.rectangle, word(objects + kRectangleSite),
                                            correction(world_rectangle_correction));
  const auto trampoline = encode_world_sphere_trampoline(stubs.world_sphere, word(objects + kWorldSphereSite));
  // Everything is encoded and checked before the first copy, so a refusal leaves the block
  // unwritten. A first address of 0 means the block has no address the 32-bit game code could use.
  if (!stubs.validate || !validate || !cone || !rectangle || !trampoline || validate->size() > kStubSize ||
      cone->size() > kStubSize || rectangle->size() > kStubSize)
    return std::nullopt;
  std::memcpy(code, validate->data(), validate->size());
  std::memcpy(code + kStubSize, cone->data(), cone->size());
  std::memcpy(code + 2 * kStubSize, rectangle->data(), rectangle->size());
  std::memcpy(code + 3 * kStubSize, trampoline->data(), trampoline->size());
  return stubs;
}

// Goes from checks to changes: modules present, layout known, bytes as expected, modules pinned,
// stubs ready, shared state filled, and last the sites rewritten. A step that fails returns before
// the game's code has been changed.
Installation install_world_ratio(uint32_t width, uint32_t height) {
  GameProcess& process = game_process();
  const EngineModule engine = loaded_engine_module();
  const ModuleHandle objects_module = process.module(kObjectModuleName);
  // Skipped, not Refused, so a later call can try again once both modules are loaded.
  if (!engine.handle || !objects_module) {
    log_message(LogLevel::Info, "World aspect skipped: original engine modules are not loaded");
    return Installation::Skipped;
  }
  // An engine without a profile, or an object module with another digest, would make the fixed
  // offsets point at unrelated code.
  if (!engine.profile || !process.module_file_digest_equals(objects_module, kObjectModuleDigest)) {
    log_message(LogLevel::Error, "World aspect refused: unsupported engine/object layout");
    return Installation::Refused;
  }
  log_message(LogLevel::Info, "Camera engine compatibility profile: %s", engine.profile);
  auto* engine_base = reinterpret_cast<uint8_t*>(engine.handle);
  auto* objects = reinterpret_cast<uint8_t*>(objects_module);
  if (!engine_bytes_hold(engine_base)) {
    log_message(LogLevel::Error, "World aspect refused: camera validate bytes do not match original code");
    return Installation::Refused;
  }
  // The rewritten sites branch into this module and the hooks call back into the game's, so none
  // of the three may be unloaded. The address of a correction stands for the module that holds
  // this code.
  if (!process.pin_module_at(reinterpret_cast<const void*>(&world_validate_correction)) ||
      !process.pin_module_at(engine_base) || !process.pin_module_at(objects))
    return Installation::Refused;

  CodeBlock code(kCodeSize);
  const std::optional<StubCode> stubs = code.data() ? write_stubs(code.data(), engine_base, objects) : std::nullopt;
  uint32_t ignored = 0;
  // The stubs are written while the block is writable; they must be executable and out of the
  // instruction cache's stale view before a site can branch to them.
  if (!stubs || !process.protect(code.data(), kCodeSize, PAGE_EXECUTE_READ, &ignored) ||
      !process.flush_instruction_cache(code.data(), kCodeSize))
    return Installation::Refused;
  const auto word = [](const void* address) { return game_word_of(address).value_or(0); };
  // Three sites go through written stubs, which pass three words to a correction. The other three
  // branch straight to hooks that share the signature of the game's routine.
  const Hooks hooks{stubs->validate,
                    stubs->cone,
                    stubs->rectangle,
                    word(reinterpret_cast<const void*>(&world_mirror_bounds_hook)),
                    word(reinterpret_cast<const void*>(&world_texture_projection_hook)),
                    word(reinterpret_cast<const void*>(&world_sphere_hook))};

  // Everything the hooks use is recorded before the first of them can run.
  g_world_ratio.bound = Bound{reinterpret_cast<GameCameraWalk>(engine_base + kFirstCamera),
                         reinterpret_cast<GameCameraWalk>(engine_base + kNextCamera),
                         reinterpret_cast<GameMirrorBounds>(objects + kMirrorBoundsRoutine),
                         reinterpret_cast<GameTextureProjection>(objects + kTextureProjectionRoutine),
                         reinterpret_cast<GameWorldSphereRender>(game_pointer(stubs->world_sphere)),
                         word(objects + kLevelCameraTable),
                         engine_base};
  // The hooks compare against this from their first call, so it is set before the transaction and
  // withdrawn if that fails.
  g_world_ratio.owner_thread.store(GetCurrentThreadId());
  const std::array<CodePatchSite, 6> sites = patch_sites(engine_base, objects, hooks);
  if (!apply_code_transaction(sites.data(), static_cast<uint32_t>(sites.size()))) {
    g_world_ratio.owner_thread.store(0);
    return Installation::Refused;
  }
  // The sites now branch into the block, so it has to outlive this function.
  code.keep();
  // Must precede the resolution update, which does nothing while this is false.
  g_world_ratio.installed.store(true);
  log_message(LogLevel::Info,
              "World aspect hooks installed: original modules verified; level-camera inheritance and member "
              "+0x84; validate +0x1505f visibility +0xad4f portal rectangle +0x5fe0; mirror bounds +0x1020c5 "
              "texture projection +0x104dc2; world-sphere render +0xa2560");
  update_resolution(width, height);
  return Installation::Installed;
}

// Works backwards: if two sites shared a page, the later one saved the writable protection set for
// the earlier, so the earlier one's original value has to be put back last.
void restore_ratio_protections(const CodePatchSite* sites, const uint32_t* protections, uint32_t count) {
  uint32_t ignored = 0;
  for (uint32_t i = count; i-- > 0;)
    game_process().protect(game_pointer(sites[i].site), sites[i].length, protections[i], &ignored);
}

}  // namespace

// Rewrites the sites as a group. Bytes, branches and page protections are settled for all of them
// before the first write, so false means no instruction was changed. After the writes the answer
// is true even if a protection could not be restored, because the hooks are live by then; the log
// line turns into an error instead.
bool apply_code_transaction(const CodePatchSite* sites, uint32_t count) {
  constexpr uint32_t kMostSites = 8;
  if (!sites || count == 0 || count > kMostSites) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t present[sizeof sites[i].expected];
    // A near branch takes five bytes, and the code below can fill one more, hence five or six.
    // Comparing the present bytes keeps a branch from being written over code that differs from
    // the expected.
    if (sites[i].length < 5 || sites[i].length > 6 ||
        !read_memory(game_pointer(sites[i].site), present, sites[i].length) ||
        std::memcmp(present, sites[i].expected, sites[i].length) != 0) {
      log_message(LogLevel::Error, "World aspect refused: camera/portal instruction mismatch at %p",
                  game_pointer(sites[i].site));
      return false;
    }
  }
  std::array<std::optional<NearBranch>, kMostSites> branches;
  for (uint32_t i = 0; i < count; ++i) {
    // The displacement counts from the end of the branch: from a site at 0x1000 to a hook at
    // 0x3000 it is 0x3000 - 0x1005 = 0x1FFB.
    branches[i] = sites[i].opcode == 0xE8 ? encode_call_rel32(sites[i].site, sites[i].hook)
                                          : encode_jump_rel32(sites[i].site, sites[i].hook);
    // A hook too far away for a relative branch stops the transaction here, with nothing changed
    // yet.
    if (!branches[i]) {
      log_message(LogLevel::Error, "World aspect refused: camera/portal instruction mismatch at %p",
                  game_pointer(sites[i].site));
      return false;
    }
  }
  GameProcess& process = game_process();
  std::array<uint32_t, kMostSites> protections{};
  for (uint32_t i = 0; i < count; ++i) {
    if (!process.protect(game_pointer(sites[i].site), sites[i].length, PAGE_EXECUTE_READWRITE, &protections[i])) {
      // Fetched first, since the protection calls of the restore may overwrite the thread's last
      // error.
      const DWORD error = GetLastError();
      // Passing i restores the sites before the failing one, the only ones changed so far.
      restore_ratio_protections(sites, protections.data(), i);
      log_message(LogLevel::Error, "World aspect refused: camera/portal code protection failed (%lu)",
                  static_cast<unsigned long>(error));
      return false;
    }
  }
  bool restored = true;
  bool flushed = true;
  for (uint32_t i = 0; i < count; ++i) {
    auto* at = static_cast<uint8_t*>(game_pointer(sites[i].site));
    std::memcpy(at, branches[i]->data(), branches[i]->size());
    // A no-op over the sixth byte, which would otherwise remain as a fragment of the replaced
    // instructions.
    if (sites[i].length == 6) at[5] = 0x90;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t ignored = 0;
    // The call stands left of the && so that it runs for every site, even after an earlier one
    // failed.
    restored = process.protect(game_pointer(sites[i].site), sites[i].length, protections[i], &ignored) && restored;
    flushed = process.flush_instruction_cache(game_pointer(sites[i].site), sites[i].length) && flushed;
  }
  log_message(restored && flushed ? LogLevel::Info : LogLevel::Error,
              "World aspect camera/portal hook transaction: sites=%u protection_restored=%d cache_flushed=%d", count,
              restored ? 1 : 0, flushed ? 1 : 0);
  return true;
}

// The entry for both the first installation and later size changes. Once installed it passes the
// size on and answers true; a refusal is remembered and ends further attempts, while a skipped one
// stays open for the next call.
bool install_world_ratio(uint32_t width, uint32_t height, uint32_t enabled) {
  if (enabled == 0 || width == 0 || height == 0) return false;
  if (g_world_ratio.installed.load()) {
    update_resolution(width, height);
    return true;
  }
  if (g_world_ratio.refused.load()) return false;
  const Installation outcome = install_world_ratio(width, height);
  if (outcome == Installation::Refused) g_world_ratio.refused.store(true);
  return outcome == Installation::Installed;
}

// Goes back from the member to its camera, whose first word is the virtual table: member 0x1084
// belongs to the camera at 0x1000. The known level camera table answers at once, then the cache,
// and only then are the type records read.
bool is_level_camera(uint32_t member) {
  uint32_t table = 0;
  // A smaller member would wrap around in the subtraction.
  if (member < kMemberInCamera || !read_value(game_pointer(member - kMemberInCamera), table)) return false;
  // Before installation the bound table is 0, which must not match a camera whose first word is 0.
  if (table == g_world_ratio.bound.level_camera_table && table != 0) return true;
  for (uint32_t i = 0; i < g_world_ratio.class_count; ++i) {
    // Negative answers are cached too, so unrelated cameras do not cost an examination each time.
    if (g_world_ratio.classes[i].table == table) return g_world_ratio.classes[i].level;
  }
  const CameraClass examined = examine_camera_class(table);
  // An invalid answer is not cached; the same table is examined again next time.
  if (!examined.valid) return false;
  // A table is remembered by address, so its module is pinned first; after an unload the same
  // address could belong to another class. If pinning fails the answer is still given, just not
  // kept.
  if (g_world_ratio.class_count < kCachedClasses && game_process().pin_module_at(game_pointer(table)))
    g_world_ratio.classes[g_world_ratio.class_count++] = ClassEntry{table, true, examined.level, examined.name};
  return examined.level;
}

// Horizontal and vertical are the addresses of the two tangents, not their values.
void world_validate_correction(uint32_t member, uint32_t horizontal, uint32_t vertical) {
  if (!on_world_ratio_owner_thread()) return;
  float before = 0;
  // Read before the correction overwrites it, for the camera list.
  read_float(horizontal, before);
  if (!correct_tangent(member, horizontal, vertical)) return;
  // Sky cameras have their own counter and stay out of matched and the list, so they do not hide
  // the waiting message of the status update.
  if (member == g_world_ratio.world_sphere_camera) {
    g_world_ratio.sky.count.fetch_add(1);
    return;
  }
  g_world_ratio.matched.fetch_add(1);
  list_camera(member, before);
}

// Counts successful corrections only; refused ones were already counted as other or invalid by
// correct_tangent. The rectangle correction works the same way.
void world_cone_correction(uint32_t member, uint32_t horizontal, uint32_t vertical) {
  if (on_world_ratio_owner_thread() && correct_tangent(member, horizontal, vertical)) g_world_ratio.cone.count.fetch_add(1);
}

void world_rectangle_correction(uint32_t member, uint32_t horizontal, uint32_t vertical) {
  if (on_world_ratio_owner_thread() && correct_tangent(member, horizontal, vertical)) g_world_ratio.rectangle.count.fetch_add(1);
}

uint32_t VORLA_GAME_THISCALL world_mirror_bounds_hook(void* self, float* value, uint32_t a2, uint32_t a3,
                                                       uint32_t a4, uint32_t a5) {
  // The game's routine runs first because it fills in value; the result is adjusted afterwards,
  // and the routine's own answer is passed on unchanged.
  const uint32_t answer =
      routine(g_test_ratio_routines.mirror_bounds, g_world_ratio.bound.mirror_bounds)(self, value, a2, a3, a4, a5);
  if (on_world_ratio_owner_thread()) narrow(value, g_world_ratio.bounds);
  return answer;
}

uint32_t VORLA_GAME_THISCALL world_texture_projection_hook(void* self, float* value, uint32_t a2, uint32_t a3) {
  const uint32_t answer =
      routine(g_test_ratio_routines.texture_projection, g_world_ratio.bound.texture_projection)(self, value, a2, a3);
  if (on_world_ratio_owner_thread()) narrow(value, g_world_ratio.projection);
  return answer;
}

// Marks the renderer's camera as the sky camera while the game draws, so that validations made
// during the call accept it.
uint32_t VORLA_GAME_THISCALL world_sphere_hook(void* renderer, uint32_t a1, uint32_t a2, uint32_t a3) {
  const GameWorldSphereRender game = routine(g_test_ratio_routines.world_sphere, g_world_ratio.bound.world_sphere);
  if (!on_world_ratio_owner_thread()) return game(renderer, a1, a2, a3);
  uint32_t attached[2] = {};
  read_memory(renderer, attached, sizeof attached);
  const uint32_t previous = g_world_ratio.world_sphere_camera;
  // The renderer's second word counts as the camera only when its first is not 0.
  g_world_ratio.world_sphere_camera = attached[0] != 0 ? attached[1] : 0;
  // Puts back the earlier camera and not 0, so a nested render leaves the outer one's mark intact.
  auto put_back = [previous] { g_world_ratio.world_sphere_camera = previous; };
  const RestoreScope scope(put_back);
  return game(renderer, a1, a2, a3);
}

// Logs from the owner thread what the hooks only count and list. A correction line appears once
// per resolution, after the first new correction of its kind.
void update_world_ratio_status() {
  if (!on_world_ratio_owner_thread() || !g_world_ratio.installed.load()) return;
  const double scale = g_world_ratio.scale.load();
  if (g_world_ratio.sky.above_baseline()) {
    log_message(LogLevel::Info,
                "World sky correction active: validations=%u horizontal_scale=%.6f; authored FOV, transform and "
                "vertical framing preserved",
                g_world_ratio.sky.count.load(), scale);
    g_world_ratio.sky.baseline = -1;
  }
  // The line reports both parts of the portal correction, so it waits until both have run since
  // the resolution change; a cone correction alone logs nothing.
  if (g_world_ratio.cone.above_baseline() && g_world_ratio.rectangle.above_baseline()) {
    log_message(LogLevel::Info,
                "World portal correction active: cone=%u rectangle=%u horizontal_scale=%.6f; vertical framing "
                "preserved",
                g_world_ratio.cone.count.load(), g_world_ratio.rectangle.count.load(), scale);
    g_world_ratio.cone.baseline = g_world_ratio.rectangle.baseline = -1;
  }
  // Mirrors are handled likewise: bounds and texture projection must both have been adjusted.
  if (g_world_ratio.bounds.above_baseline() && g_world_ratio.projection.above_baseline()) {
    log_message(LogLevel::Info,
                "World mirror correction active: bounds=%u texture_projection=%u horizontal_scale=%.6f; original "
                "FOV and vertical mapping preserved",
                g_world_ratio.bounds.count.load(), g_world_ratio.projection.count.load(), scale);
    g_world_ratio.bounds.baseline = g_world_ratio.projection.baseline = -1;
  }
  // Continues where the last call stopped. The cache survives a resolution change, so a class is
  // logged once.
  for (; g_world_ratio.classes_logged < g_world_ratio.class_count; ++g_world_ratio.classes_logged) {
    const ClassEntry& entry = g_world_ratio.classes[g_world_ratio.classes_logged];
    log_message(LogLevel::Info, "World camera owner type: vtable=%p type=%s level=%d", game_pointer(entry.table),
                entry.name.data(), entry.level ? 1 : 0);
  }
  // Cameras were seen but none was a level camera yet. The message is given once and is not
  // rearmed by a new resolution.
  if (!g_world_ratio.waiting_logged && g_world_ratio.other.load() != 0 && g_world_ratio.matched.load() == 0) {
    g_world_ratio.waiting_logged = true;
    log_message(LogLevel::Info,
                "World aspect waiting for a level camera: unmatched validations=%u; 2D and unrelated cameras are "
                "excluded",
                g_world_ratio.other.load());
  }
  // The index returns to 0 with each new resolution, so the cameras are logged again with their
  // new tangents.
  for (; g_world_ratio.cameras_logged < g_world_ratio.camera_count; ++g_world_ratio.cameras_logged) {
    const CameraEntry& entry = g_world_ratio.cameras[g_world_ratio.cameras_logged];
    log_message(LogLevel::Info,
                "World camera correction active: camera=%p logical=[%.3f %.3f %.3f %.3f] tanH=%.6f -> %.6f "
                "tanV=%.6f; validations matched=%u other=%u invalid=%u",
                game_pointer(entry.member), entry.x0, entry.x1, entry.y0, entry.y1, entry.horizontal_before,
                entry.horizontal_after, entry.vertical, g_world_ratio.matched.load(), g_world_ratio.other.load(),
                g_world_ratio.invalid.load());
  }
}

// Reads atomics alone and so needs no owner check. They are loaded one by one, so counts taken
// while the hooks run may stem from slightly different moments.
void snapshot_world_ratio_status(WorldRatioStatus& status) {
  status.matched = g_world_ratio.matched.load();
  status.other = g_world_ratio.other.load();
  status.invalid = g_world_ratio.invalid.load();
  status.horizontal_scale = g_world_ratio.scale.load();
  status.installed = g_world_ratio.installed.load() ? 1 : 0;
  status.cone = g_world_ratio.cone.count.load();
  status.rectangle = g_world_ratio.rectangle.count.load();
}

#if defined(VORLA_TEST_SEAMS)
// Resets the bookkeeping and leaves rewritten sites as they are.
void forget_world_ratio_for_testing() {
  g_world_ratio.installed.store(false);
  g_world_ratio.refused.store(false);
  g_world_ratio.owner_thread.store(0);
  g_world_ratio.bound = {};
  // With the old size kept, the next installation at that size would return early and never
  // compute its scale.
  g_world_ratio.width = g_world_ratio.height = 0;
  g_world_ratio.scale.store(1.0f);
  g_world_ratio.matched.store(0);
  g_world_ratio.other.store(0);
  g_world_ratio.invalid.store(0);
  for (Counted* counted :
       {&g_world_ratio.sky, &g_world_ratio.cone, &g_world_ratio.rectangle, &g_world_ratio.bounds, &g_world_ratio.projection}) {
    counted->count.store(0);
    counted->baseline = 0;
  }
  g_world_ratio.world_sphere_camera = 0;
  g_world_ratio.camera_count = g_world_ratio.cameras_logged = 0;
  // The entries stay in their arrays; a count of 0 is what makes them unused.
  g_world_ratio.class_count = g_world_ratio.classes_logged = 0;
  g_world_ratio.waiting_logged = false;
  g_world_ratio.walk_fault_logged = false;
  g_test_ratio_routines = {};
}

// Replaces the whole set, so a default one brings back the bound routines.
void set_world_ratio_routines_for_testing(const WorldRatioRoutines& routines) { g_test_ratio_routines = routines; }
uint32_t world_sphere_camera_for_testing() { return g_world_ratio.world_sphere_camera; }
WorldRatioCounters world_ratio_counters_for_testing() {
  return {g_world_ratio.sky.count.load(), g_world_ratio.bounds.count.load(), g_world_ratio.projection.count.load()};
}
#endif

}  // namespace vorla::fixes
