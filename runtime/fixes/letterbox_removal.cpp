/*
 * Stops the executable from painting its two black bars. Installation searches the executable's
 * image for the single code sequence that paints them, then points the import slot this code loads
 * the engine's clear from at a hook. The hook receives each clear made through that slot, drops
 * those recognised as bars while the setting asks for it, and forwards the rest to the engine.
 * What the hook needs is stored in g_letterbox before the slot changes, because a call may arrive
 * right after the exchange.
 */
#include "runtime/fixes/letterbox_removal.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <type_traits>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/fixes/engine_module.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/letterbox_removal_testing.h"

namespace vorla::fixes {

#if defined(__i386__)
// The import slot holds the engine's clear; the hook must be called the same way.
static_assert(std::is_same_v<decltype(&letterbox_clear_hook), GameClearScreen>);
#endif

namespace {

constexpr char kClearScreenExport[] = "?clearScreen@P_Driver@@QAEXABUtagRECT@@W4ClearingMode@1@ABVG_Color@@@Z";

// The executable's code that paints the two bars: the clear loaded from its
// import slot (8B 35 slot), then two identical black clears, then the
// routine's epilogue. The calls return to +34 and +110.
constexpr uint32_t kSignatureLength = 117;
// The slot's address follows the two opcode bytes, so it differs between builds and is checked by
// clear_slot_of instead of being compared as fixed bytes.
constexpr uint32_t kSlotOperand = 2;
constexpr std::array<uint8_t, 28> kBarClear{0x6A, 0x02, 0x8D, 0x54, 0x24, 0x20, 0x88, 0x5C, 0x24, 0x16,
                                            0x88, 0x5C, 0x24, 0x15, 0x88, 0x5C, 0x24, 0x14, 0xC6, 0x44,
                                            0x24, 0x17, 0xFF, 0x8B, 0x08, 0x52, 0xFF, 0xD6};
constexpr std::array<uint32_t, 2> kBarClearOffsets{6, 82};
constexpr std::array<uint8_t, 7> kEpilogue{0x5F, 0x5B, 0x5E, 0x83, 0xC4, 0x1C, 0xC3};
constexpr uint32_t kEpilogueOffset = 110;
// Each return address is the byte just after a clear block: 6 + 28 = 34 and 82 + 28 = 110.
constexpr std::array<uint32_t, 2> kReturnOffsets{34, 110};
static_assert(kBarClearOffsets[1] + kBarClear.size() == kEpilogueOffset);
static_assert(kEpilogueOffset + kEpilogue.size() == kSignatureLength);
static_assert(kBarClearOffsets[0] + kBarClear.size() == kReturnOffsets[0]);

constexpr uint32_t kBarMode = 2;
constexpr uint32_t kOpaqueBlack = 0xFF000000u;

struct GameRect {
  int32_t left, top, right, bottom;
};
static_assert(sizeof(GameRect) == 16);

// State shared by the installer and the hook. The plain fields are written once, before
// `installed` is stored with release order, and the hook reads them for its bar test after loading
// that flag with acquire order.
struct LetterboxFix {
  // Set by the first try with the setting on and kept when that try fails, so a refused search is
  // not repeated.
  std::atomic<bool> attempted{false};
  std::atomic<bool> installed{false};
  // Written before the slot swap, read by the hook after it.
  GameClearScreen game_clear = nullptr;
  std::array<const void*, 2> bar_returns{};
  // The thread that ran the installation; clears from other threads are always forwarded.
  DWORD owner_thread = 0;
  std::atomic<uint32_t> suppressed{0};
  std::atomic<bool> logged{false};
};

LetterboxFix g_letterbox;
std::atomic<int> g_test_flag{-1};  // -1: the configuration's

bool letterbox_disabled() {
  const int flag = g_test_flag.load(std::memory_order_relaxed);
  return flag < 0 ? cutscene_letterbox_disabled() : flag != 0;
}

bool refuse_removal(const char* line) {
  log_message(LogLevel::Error, "%s", line);
  return false;
}

// The fixed bytes of the signature at `at` (already known readable).
bool bar_code_at(const uint8_t* at) {
  if (at[0] != 0x8B || at[1] != 0x35) return false;
  for (const uint32_t offset : kBarClearOffsets) {
    if (std::memcmp(at + offset, kBarClear.data(), kBarClear.size()) != 0) return false;
  }
  // The 48 bytes between the two blocks (offsets 34 to 81) are not compared, and the slot operand
  // is left to clear_slot_of.
  return std::memcmp(at + kEpilogueOffset, kEpilogue.data(), kEpilogue.size()) == 0;
}

struct Image {
  const uint8_t* base;
  uint32_t size;
};

// The import slot the code at `at` loads the clear from, when it lies
// inside the image and holds the engine's clear.
uint8_t* clear_slot_of(const uint8_t* at, const Image& image, uint32_t clear_word) {
  const uint32_t slot_word = read_game_word(at + kSlotOperand);
  const uintptr_t slot = slot_word;
  const auto base = reinterpret_cast<uintptr_t>(image.base);
  // Testing `slot < base` first keeps the subtraction from wrapping. The whole word must fit: in
  // an image of 0x1000 bytes offset 0xFFC passes and 0xFFD does not. The caller ensures a size of
  // at least kSignatureLength, so `size - 4` cannot wrap either.
  if (slot < base || slot - base > image.size - 4) return nullptr;
  uint32_t held = 0;
  // Matching bytes alone are not enough: a slot that holds anything but the engine's clear, such
  // as another hook, does not count as a match.
  if (!read_value(game_pointer(slot_word), held) || held != clear_word) return nullptr;
  return static_cast<uint8_t*>(game_pointer(slot_word));
}

// `signature` and `slot` describe the first match; a count of 2 means ambiguous, and the search
// goes no further.
struct SearchResult {
  const uint8_t* signature = nullptr;
  uint8_t* slot = nullptr;
  uint32_t matches = 0;
};

// Tests every start in the region's readable part of the image.
void search_region(const uint8_t* begin, const uint8_t* end, const Image& image, uint32_t clear_word,
                   SearchResult& result) {
  // The full signature must fit before `end`: a range of 120 bytes has four possible starts, 0 to
  // 3.
  for (const uint8_t* at = begin; at + kSignatureLength <= end && result.matches < 2; ++at) {
    if (!bar_code_at(at)) continue;
    uint8_t* slot = clear_slot_of(at, image, clear_word);
    if (!slot) continue;
    if (++result.matches == 1) {
      result.signature = at;
      result.slot = slot;
    }
  }
}

bool readable_region(const MemoryRegion& region) {
  // The low byte holds the access kind and the higher bits hold modifiers such as PAGE_GUARD.
  // Guard pages are skipped because reading one raises an exception and uses up its guard.
  const uint32_t access = region.protection & 0xFF;
  return region.state == MEM_COMMIT && access != PAGE_NOACCESS && (region.protection & PAGE_GUARD) == 0 &&
         access != 0 && region.size >= kSignatureLength;
}

// The one spot of the executable that paints the bars, region by region;
// a second match or a fault ends the search without one.
SearchResult find_bar_code(const Image& image, uint32_t clear_word) {
  SearchResult result;
  const GameProcess& process = game_process();
  const uint8_t* at = image.base;
  const uint8_t* const end = image.base + image.size;
  // The image is read directly here, so a page that changes during the walk could fault; the guard
  // turns that into an empty result.
  const bool completed = call_guarded([&] {
    while (at < end && result.matches < 2) {
      MemoryRegion region;
      // A failed query ends the walk early, but matches found up to there still count.
      if (!process.query_region(at, region) || region.size == 0) return;
      const auto* region_begin = static_cast<const uint8_t*>(region.base);
      const uint8_t* region_end = region_begin + region.size;
      if (region_end > end) region_end = end;
      if (region_end <= at) return;
      // Regions are searched separately, so a signature must lie wholly inside one.
      if (readable_region(region) && region_end - at >= static_cast<ptrdiff_t>(kSignatureLength))
        search_region(at, region_end, image, clear_word, result);
      at = region_end;
    }
  });
  if (!completed || result.matches != 1) return {};
  return result;
}

bool install_removal() {
  const EngineModule engine = loaded_engine_module();
  GameProcess& process = game_process();
  void* clear = engine.profile ? process.find_export(engine.handle, kClearScreenExport) : nullptr;
  const std::optional<uint32_t> clear_word = game_word_of(clear);
  const std::optional<uint32_t> hook_word = game_word_of(reinterpret_cast<const void*>(&letterbox_clear_hook));
  // game_word_of turns a null address into the word 0, not into none, so `clear` needs its own
  // test.
  if (!clear || !clear_word || !hook_word)
    return refuse_removal("Letterbox removal refused: unsupported engine layout or module absent");

  const auto* base = reinterpret_cast<const uint8_t*>(process.process_image());
  const std::optional<PeHeaders> headers = base ? read_module_headers(base) : std::nullopt;
  SearchResult found;
  if (headers && headers->size_of_image >= kSignatureLength)
    found = find_bar_code({base, headers->size_of_image}, *clear_word);
  if (!found.slot) return refuse_removal("Letterbox removal refused: unique original bar-call pair not found");

  // The slot will point at the hook and the hook calls the engine's clear, so both modules must
  // stay loaded. Pinning comes before the slot changes, so a refusal here leaves the game as it
  // was.
  if (!process.pin_module_at(reinterpret_cast<const void*>(&letterbox_clear_hook)) ||
      !process.pin_module_at(engine.handle))
    return false;

  uint32_t previous = 0;
  if (!process.protect(found.slot, 4, PAGE_READWRITE, &previous)) {
    log_message(LogLevel::Error, "Letterbox removal refused: IAT protection failed (%lu)",
                static_cast<unsigned long>(GetLastError()));
    return false;
  }
  g_letterbox.game_clear = reinterpret_cast<GameClearScreen>(clear);
  g_letterbox.bar_returns = {found.signature + kReturnOffsets[0], found.signature + kReturnOffsets[1]};
  g_letterbox.owner_thread = GetCurrentThreadId();
  // Published before the exchange, so the first call through the slot already finds the fix
  // complete.
  g_letterbox.installed.store(true, std::memory_order_release);
  // Atomic, because a game thread may load the slot at this moment and must get either the old or
  // the new address whole.
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(found.slot)).exchange(*hook_word);
  uint32_t ignored = 0;
  // A failed restore is only reported in the log line; the hook is in place and the installation
  // counts as done.
  const bool restored = process.protect(found.slot, 4, previous, &ignored);
  log_message(LogLevel::Info,
              "Letterbox removal installed: two verified bar callers=%p,%p; original engine clear forwarded "
              "elsewhere; protection_restored=%d",
              g_letterbox.bar_returns[0], g_letterbox.bar_returns[1], restored ? 1 : 0);
  return true;
}

// One of the two bar clears: on the owner thread, from a proven call site,
// opaque black in the bars' mode over a rectangle at the left edge.
bool is_bar_clear(const void* return_address, const void* rect, uint32_t mode, const void* colour) {
  if (!g_letterbox.installed.load(std::memory_order_acquire) || GetCurrentThreadId() != g_letterbox.owner_thread)
    return false;
  // The slot serves other clears of the executable too, so the caller's address is what ties a
  // call to the bar code.
  if (return_address != g_letterbox.bar_returns[0] && return_address != g_letterbox.bar_returns[1]) return false;
  if (mode != kBarMode || !rect || !colour || read_game_word(colour) != kOpaqueBlack) return false;
  GameRect bar;
  std::memcpy(&bar, rect, sizeof bar);
  // A rectangle of 0, 0, 1280, 90 passes; one with left 10, or with bottom equal to top, goes on
  // to the engine.
  return bar.left == 0 && bar.top >= 0 && bar.right > 0 && bar.bottom > bar.top;
}

void clear_from(const void* return_address, void* driver, const void* rect, uint32_t mode, const void* colour) {
  // The setting is asked last and only for a proven bar, so turning it off brings the bars back
  // without removing the hook.
  if (is_bar_clear(return_address, rect, mode, colour) && letterbox_disabled()) {
    g_letterbox.suppressed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  g_letterbox.game_clear(driver, rect, mode, colour);
}

}  // namespace

// Can be called repeatedly: true once installed. While the setting is off it returns false without
// using up the single attempt, because the exchange of `attempted` is not reached; after a failed
// attempt it keeps returning false.
bool install_letterbox_removal() {
  if (g_letterbox.installed.load(std::memory_order_acquire)) return true;
  if (!letterbox_disabled() || g_letterbox.attempted.exchange(true)) return false;
  return install_removal();
}

void log_letterbox_removal() {
  const uint32_t suppressed = g_letterbox.suppressed.load(std::memory_order_relaxed);
  // The zero test comes first so that an early call does not use up the one log line; the count
  // shown is the total at that moment.
  if (suppressed == 0 || g_letterbox.logged.exchange(true)) return;
  log_message(LogLevel::Info,
              "Cutscene letterbox removal active: suppressed bar clears=%u; camera and subtitles unchanged",
              suppressed);
}

void VORLA_GAME_THISCALL letterbox_clear_hook(void* driver, const void* rect, uint32_t mode, const void* colour) {
  // The return address must be taken in this function, whose direct caller is the game; one level
  // deeper it could be an address inside the hook.
  clear_from(__builtin_return_address(0), driver, rect, mode, colour);
}

#if defined(VORLA_TEST_SEAMS)
// Resets the fix's own state only; a slot already exchanged keeps pointing at the hook.
void forget_letterbox_removal_for_testing() {
  g_letterbox.installed.store(false);
  g_letterbox.attempted.store(false);
  g_letterbox.game_clear = nullptr;
  g_letterbox.bar_returns = {};
  g_letterbox.owner_thread = 0;
  g_letterbox.suppressed.store(0);
  g_letterbox.logged.store(false);
}

void set_letterbox_flag_for_testing(std::optional<bool> disabled) {
  g_test_flag.store(disabled ? (*disabled ? 1 : 0) : -1);
}

// Lets a test name the return address that the real hook takes from the stack.
void letterbox_clear_from_for_testing(const void* return_address, void* driver, const void* rect, uint32_t mode,
                                      const void* colour) {
  clear_from(return_address, driver, rect, mode, colour);
}

uint32_t suppressed_bar_clears_for_testing() { return g_letterbox.suppressed.load(); }
#endif

}  // namespace vorla::fixes
