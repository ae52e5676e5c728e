/*
 * Redirects one call in the loaded game module to on_palette_publication and connects that hook to
 * a single ShoulderPalette. Installation verifies modules, exports and code bytes first, then
 * fills g_seam, and only then patches the call. At run time the hook runs the game's palette
 * function, passes the gate and corrects the result under a fault guard. The palette state has no
 * lock; the hook, the actor note and the frame advance reach it only on the owner thread recorded
 * at installation.
 */
#include "runtime/fixes/shoulder_seam.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/hooks/x86_encoding.h"
#include "runtime/core/last_error.h"
#include "runtime/core/log.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/module_image.h"
#include "runtime/fixes/shoulder_palette.h"
#include "runtime/fixes/shoulder_seam_testing.h"

namespace vorla::fixes {

#if defined(__i386__)
// The hook replaces a call of the palette function and is called the same way.
static_assert(std::is_same_v<decltype(&on_palette_publication), PaletteFunction>);
#endif

namespace {

constexpr wchar_t kEngineModule[] = L"e2mfc.dll";
constexpr char kSkeletonExport[] = "?getSkeleton@KF_VertexAnimation@KF2@@QBEPAVKF_ObjectAnimation@2@XZ";
constexpr char kTotalMeshesExport[] = "?getTotalMeshes@KF_ObjectAnimation@KF2@@UBEIXZ";
constexpr char kMeshExport[] = "?getMesh@KF_ObjectAnimation@KF2@@UBEPAVP_VirtualObject@@I@Z";
constexpr char kSkinDataExport[] = "?getSkinData@KF_VertexAnimation@KF2@@QBEPAVSkin@12@XZ";
constexpr char kBoneWeightedExport[] = "?boneHasVerticesWeighted@Skin@KF_VertexAnimation@KF2@@QBE_NPBD@Z";

// The palette call in KF2MFC.dll, with the move of ESI into ECX before it,
// and the game's palette function it reaches.
constexpr uint32_t kCallSite = 0x1D4BD;
constexpr uint32_t kPaletteFunction = 0x1D340;
constexpr std::array<uint8_t, 7> kCallBytes = {0x8B, 0xCE, 0xE8, 0x7E, 0xFE, 0xFF, 0xFF};
// The check starts two bytes ahead of the call, at 0x1D4BD - 2 = 0x1D4BB, so its seven bytes end
// with the five that get replaced.
constexpr uint32_t kCallBytesBefore = 2;
constexpr std::array<uint8_t, 16> kPaletteEntry = {0x51, 0x53, 0x55, 0x56, 0x57, 0x33, 0xFF, 0x8B,
                                                   0xF1, 0x89, 0x7C, 0x24, 0x10, 0x33, 0xED, 0x90};
constexpr size_t kCallLength = 5;

struct Seam {
  std::atomic<bool> installed{false};
  std::atomic<DWORD> owner{0};
  ShoulderSeamFunctions functions{};
  uint32_t total_meshes_export = 0;
  uint32_t mesh_export = 0;
};

Seam g_seam;
ShoulderPalette g_palette;
std::atomic<const ShoulderSeamFunctions*> g_test_seam_functions{nullptr};

// A test table replaces the bound functions as a whole, so it must supply each function the tested
// path calls. The export addresses in g_seam are not affected by it.
const ShoulderSeamFunctions& seam_functions() {
  const ShoulderSeamFunctions* test = g_test_seam_functions.load(std::memory_order_acquire);
  return test ? *test : g_seam.functions;
}

// The acquire load pairs with the release store at the end of installation, so a thread that sees
// `installed` also sees the owner and the functions stored before it.
bool on_seam_owner_thread() {
  return g_seam.installed.load(std::memory_order_acquire) && GetCurrentThreadId() == g_seam.owner.load();
}

// The game as the correction reaches it: guarded reads and writes, and
// calls of the bound functions (under the caller's guard).
class BoundShoulderGame final : public ShoulderGame {
 public:
  bool read(uint32_t address, void* out, size_t length) override {
    return read_memory(game_pointer(address), out, length);
  }
  bool write(uint32_t address, const void* in, size_t length) override {
    // A fault partway through the copy returns false but may leave the first bytes written, which
    // is why the publication loop also restores the entry that failed. Page protection is not
    // changed, so the target must already be writable.
    return call_guarded([&] { std::memcpy(game_pointer(address), in, length); });
  }
  uint32_t mesh(uint32_t skeleton, uint32_t index) override {
    return game_word_or_zero(seam_functions().mesh(game_pointer(skeleton), index));
  }
  uint32_t skeleton_of(uint32_t vertex) override {
    return game_word_or_zero(seam_functions().skeleton(game_pointer(vertex)));
  }
  uint32_t total_meshes(uint32_t skeleton) override { return seam_functions().total_meshes(game_pointer(skeleton)); }
  uint32_t total_meshes_function() override { return g_seam.total_meshes_export; }
  uint32_t mesh_function() override { return g_seam.mesh_export; }
  bool is_shoot_dodging(uint32_t properties) override {
    return seam_functions().actor.is_shoot_dodging(game_pointer(properties)) != 0;
  }
  uint32_t aim_setup(uint32_t actor) override {
    return game_word_or_zero(seam_functions().actor.aim_setup(game_pointer(actor)));
  }
  bool has_skin_queries() override { return seam_functions().skin_data && seam_functions().bone_weighted; }
  uint32_t skin_data(uint32_t vertex) override {
    return game_word_or_zero(seam_functions().skin_data(game_pointer(vertex)));
  }
  bool bone_weighted(uint32_t skin, const char* bone) override {
    return seam_functions().bone_weighted(game_pointer(skin), bone) != 0;
  }
  uint32_t run_guarded(void (*call)(void*), void* context) override {
    // Starts at zero so that a call that finishes without a fault reports zero;
    // query_skin_bindings stores this value as the sample's binding_exception.
    uint32_t fault_code = 0;
    call_guarded(call, context, fault_code);
    return fault_code;
  }
};

// `length` may be at most 16, the size of the local buffer; the two callers pass 7 and 16. The
// range test keeps the read inside the module, and the guarded read turns an unreadable page into
// a plain mismatch.
bool bytes_at(const LoadedModuleImage& image, uint32_t rva, const uint8_t* expected, size_t length) {
  const uint8_t* at = image.base + rva;
  if (!span_contains_range({image.base, image.size}, at, length)) return false;
  std::array<uint8_t, 16> found{};
  return read_memory(at, found.data(), length) && std::memcmp(found.data(), expected, length) == 0;
}

}  // namespace

// The order matters: until protect succeeds, each failure returns with neither g_seam nor the
// game's code touched. After that the seam is filled, the call is written and the instruction
// cache is flushed, and the flush alone decides the result.
bool install_palette_seam(ModuleHandle kf2_module, const ShoulderActorFunctions& actor, uint32_t owner_thread) {
  GameProcess& process = game_process();
  const ModuleHandle engine = process.module(kEngineModule);
  if (!engine || !process.module_matches_digest(engine, GameModuleKind::EngineCore) ||
      !process.pin_module_at(engine))
    return false;
  LoadedModuleImage image;
  if (!kf2_module || !open_loaded_module_image(image, kf2_module)) return false;
  void* const skeleton = process.find_export(kf2_module, kSkeletonExport);
  void* const total_meshes = process.find_export(kf2_module, kTotalMeshesExport);
  void* const mesh = process.find_export(kf2_module, kMeshExport);
  void* const skin_data = process.find_export(kf2_module, kSkinDataExport);
  void* const bone_weighted = process.find_export(kf2_module, kBoneWeightedExport);
  if (!skeleton || !total_meshes || !mesh || !skin_data || !bone_weighted) return false;
  if (!bytes_at(image, kCallSite - kCallBytesBefore, kCallBytes.data(), kCallBytes.size()) ||
      !bytes_at(image, kPaletteFunction, kPaletteEntry.data(), kPaletteEntry.size()))
    return false;

  uint8_t* site = const_cast<uint8_t*>(image.base) + kCallSite;
  // A relative call stores the distance from the end of the instruction to its target, so it must
  // be encoded for the address where it will run.
  const auto call = encode_call_rel32(reinterpret_cast<uintptr_t>(site),
                                      reinterpret_cast<uintptr_t>(&on_palette_publication));
  if (!call) return false;
  uint32_t previous = 0;
  if (!process.protect(site, kCallLength, PAGE_EXECUTE_READWRITE, &previous)) return false;
  // From the memcpy below on, the game can enter the hook, so the owner and the functions have to
  // be in place first.
  g_seam.owner.store(owner_thread);
  // Only the call site is rewritten, not the function's own entry, so calling it through this
  // pointer does not lead back into the hook.
  g_seam.functions = {reinterpret_cast<PaletteFunction>(const_cast<uint8_t*>(image.base) + kPaletteFunction),
                      reinterpret_cast<SkeletonFunction>(skeleton), reinterpret_cast<TotalMeshesFunction>(total_meshes),
                      reinterpret_cast<MeshFunction>(mesh), actor, reinterpret_cast<SkinDataFunction>(skin_data),
                      reinterpret_cast<BoneWeightedFunction>(bone_weighted)};
  g_seam.total_meshes_export = game_word_or_zero(total_meshes);
  g_seam.mesh_export = game_word_or_zero(mesh);
  std::memcpy(site, call->data(), call->size());
  const bool flushed = process.flush_instruction_cache(site, kCallLength);
  if (!flushed) {
    // The offset skips the two bytes before the call, which were checked but never overwritten,
    // and puts back just the five of the call itself.
    std::memcpy(site, kCallBytes.data() + kCallBytesBefore, kCallLength);
    process.flush_instruction_cache(site, kCallLength);
  }
  uint32_t ignored = 0;
  // A failure here is logged but does not undo the installation, since the patched call works
  // whichever protection the page is left with.
  if (!process.protect(site, kCallLength, previous, &ignored))
    log_message(LogLevel::Error, "Shootdodge palette call protection restore failed: %lu",
                static_cast<unsigned long>(GetLastError()));
  // Stored last, and false after a failed flush, so the correction stays off when the original
  // call has been put back.
  g_seam.installed.store(flushed, std::memory_order_release);
  return flushed;
}

void VORLA_GAME_THISCALL on_palette_publication(void* vertex_animation) {
  // Runs first and without conditions: the game needs its palette on any thread, before
  // installation is complete and after a halt, and the correction needs the finished matrices to
  // work on.
  seam_functions().palette(vertex_animation);
  // Every skinned draw of the game passes here: the cheap gate comes before
  // the guard, which only an admitted call sets up.
  if (!on_seam_owner_thread() || !g_palette.admit_palette_call()) return;
  const LastErrorKeeper keeper;
  BoundShoulderGame game;
  const uint32_t vertex = game_word_or_zero(vertex_animation);
  uint32_t fault_code = 0;
  // The outer layer of two: correct_palette_call handles unreadable game memory itself, while this
  // guard catches faults raised inside the game functions it calls. Both end in halt_after_fault,
  // so the draw goes on and corrections stop.
  if (!call_guarded([&] { g_palette.correct_palette_call(game, vertex); }, fault_code))
    g_palette.halt_after_fault(vertex, fault_code);
}

// A call from another thread, or before installation, is dropped without being counted, and the
// gate then closes by itself once the last noted frame is too old.
void note_player_actor(void* character) {
  if (!on_seam_owner_thread()) return;
  BoundShoulderGame game;
  uint32_t fault_code = 0;
  if (!call_guarded([&] { g_palette.note_player_actor(game, game_word_or_zero(character)); }, fault_code))
    g_palette.halt_after_actor_fault(fault_code);
}

void advance_shoulder_frame(uint32_t frame_number, uint64_t now_ms) {
  if (on_seam_owner_thread()) g_palette.advance_frame(frame_number, now_ms);
}

// There is no thread check here and the palette state has no lock, so this has to be called on the
// owner thread. The callback later runs inside the palette hook, in the middle of a draw.
void arm_skin_sampling(SkinSampleCallback callback, uint64_t deadline_ms) {
  g_palette.arm_skin_sampling(callback, deadline_ms);
}

ShoulderCounters snapshot_shoulder_counters() { return g_palette.counters(); }

#if defined(VORLA_TEST_SEAMS)
// Replacing the palette object also clears its halt, counters and mapper. The patched call site
// and the test table stay as they are, and since functions.palette is now null, a test table must
// be set before the hook is entered again.
void forget_palette_seam_for_testing() {
  g_seam.installed.store(false);
  g_seam.owner.store(0);
  g_seam.functions = {};
  g_seam.total_meshes_export = 0;
  g_seam.mesh_export = 0;
  g_palette = ShoulderPalette();
}

// Only the pointer is kept, so the table must outlive its use; null returns to the functions bound
// at installation.
void set_palette_seam_functions_for_testing(const ShoulderSeamFunctions* table) { g_test_seam_functions.store(table); }
#endif

}  // namespace vorla::fixes
