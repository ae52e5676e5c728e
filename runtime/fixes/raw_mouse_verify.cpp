// The raw mouse's verification of the game's modules: the input module's
// mouse members, the executable's imports of them (with the two options
// sliders' storages and the comic mode's update found by their code), and
// the swap of every hook into its slot as one transaction.

#include <array>
#include <optional>

#include "runtime/core/hooks/import_slot.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/log.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/input_module.h"
#include "runtime/fixes/modes_modules.h"
#include "runtime/fixes/module_image.h"
#include "runtime/fixes/mouse_code.h"
#include "runtime/fixes/mouse_slots.h"
#include "runtime/fixes/raw_mouse_exports.h"
#include "runtime/fixes/raw_mouse_state.h"

namespace vorla::fixes {
namespace {

using namespace input_module;
using namespace raw_mouse_exports;

using modes_modules::kBasicModesDigest;
using modes_modules::kBasicModesModule;
using modes_modules::kModesModule;

// Optional: when it is not loaded, the relative time routine stays null and the comic slot is left
// alone, but verification can still succeed.
constexpr wchar_t kHelpersModule[] = L"X_HelpersMFC.dll";

// The nine members the fix reads or calls; all resolve before anything is swapped.
struct InputExports {
  // The first three are addresses of the module's variables, not their values, so the binding can
  // read the current value through them later.
  void* instance_slot;
  void* window_slot;
  void* application_active;
  void* class_table;
  void* update;
  void* relative;
  void* relative_no_invert;
  void* set_x;
  void* set_y;
};

// Stops at the first export that is missing or has no 4-byte word, leaving the later fields null.
// Success therefore means that each field has a word, which is why the code after it dereferences
// game_word_of on these fields without a test.
bool resolve_input(ModuleHandle input, InputExports& found) {
  GameProcess& process = game_process();
  const std::array<std::pair<const char*, void**>, 9> wanted{{
      {kInstanceExport, &found.instance_slot},
      {kWindowExport, &found.window_slot},
      {kApplicationActiveExport, &found.application_active},
      {kClassTableExport, &found.class_table},
      {kUpdateExport, &found.update},
      {kRelativeExport, &found.relative},
      {kNoInvertExport, &found.relative_no_invert},
      {kSetXExport, &found.set_x},
      {kSetYExport, &found.set_y},
  }};
  for (const auto& [name, out] : wanted) {
    *out = process.find_export(input, name);
    if (!*out || !game_word_of(*out)) return false;
  }
  return true;
}

// The module's import slot of `function` (imported under `name`), or null.
void* import_slot(const LoadedModuleImage& image, void* function, const char* name) {
  // A null function passes straight through as a null slot, so callers can hand over the result of
  // a failed export lookup and test only the slot.
  return function ? static_cast<void*>(find_module_import_slot(image, function, name)) : nullptr;
}

template <typename Function>
Function as_function(void* address) {
  // Nothing checks the signature here: the type chosen by the caller must match the game's
  // routine, calling convention included.
  return reinterpret_cast<Function>(address);
}

// A hook as the game's 4-byte word; none above 4 GiB (a 64-bit build only).
template <typename Hook>
std::optional<uint32_t> hook_word(Hook hook) {
  return game_word_of(reinterpret_cast<const void*>(hook));
}

// The game's slots the hooks go into; the comic slot only when found.
struct HookSlots {
  void* relative;
  void* no_invert;
  // The basic modes module imports the same getter through its own table, so hooking the
  // executable's slot alone would leave that module's calls unhooked.
  void* basic_no_invert;
  void* set_x;
  void* set_y;
  void* menu;
};

// Pins this module and swaps every hook into its slot, or none.
bool swap_hooks(const HookSlots& slots, const InputExports& exports, void* menu_update,
                const std::optional<CodeReference>& comic) {
  // All hook words are worked out before anything is changed, so a hook without a 4-byte address
  // ends the attempt with the game's slots untouched.
  const std::optional<uint32_t> relative = hook_word(&mouse_relative_hook);
  const std::optional<uint32_t> no_invert = hook_word(&mouse_relative_noinvert_hook);
  const std::optional<uint32_t> set_x = hook_word(&sensitivity_x_hook);
  const std::optional<uint32_t> set_y = hook_word(&sensitivity_y_hook);
  const std::optional<uint32_t> menu = hook_word(&menu_update_hook);
  const std::optional<uint32_t> comic_hook = hook_word(&comic_update_hook);
  // The replacement table's slots too.
  if (!relative || !no_invert || !set_x || !set_y || !menu || !comic_hook || !hook_word(&mouse_release_hook) ||
      !hook_word(&mouse_take_hook) || !hook_word(&raw_mouse_update))
    return false;
  // The slots are about to hold addresses inside this module. Unloading it afterwards would leave
  // the game calling freed code, so the pin has to come before the swap.
  if (!game_process().pin_module_at(reinterpret_cast<const void*>(&raw_mouse_update))) return false;
  // Each entry gives the slot, the word of the game's own routine and the word of the hook. The
  // two no-invert entries share both words because they are imports of one export. The last entry
  // stays empty for the comic hook.
  std::array<MouseSlotSwap, 7> swaps{{
      {slots.relative, *game_word_of(exports.relative), *relative},
      {slots.no_invert, *game_word_of(exports.relative_no_invert), *no_invert},
      {slots.basic_no_invert, *game_word_of(exports.relative_no_invert), *no_invert},
      {slots.set_x, *game_word_of(exports.set_x), *set_x},
      {slots.set_y, *game_word_of(exports.set_y), *set_y},
      {slots.menu, *game_word_of(menu_update), *menu},
      {},
  }};
  // Six counts only the mandatory entries, so the empty seventh is not passed on. With the comic
  // routine found, the entry goes in at index 6 and the count becomes 7, the full array. Another
  // hook needs both the array size and this number raised.
  uint32_t count = 6;
  // Unlike the others, this slot is the reference found by the code search, not an import slot.
  if (comic) swaps[count++] = {const_cast<uint8_t*>(comic->reference), *game_word_of(comic->function), *comic_hook};
  return swap_mouse_slots(swaps.data(), count);
}

// The comic mode's update slot and routine; logs why when they are missing.
std::optional<CodeReference> find_comic(const LoadedModuleImage& executable, void* no_invert_slot,
                                        void* mode_update, void* time_update, void* relative_time) {
  // A routine that was not exported arrives here as null and gives a null slot, so one test of the
  // four slots covers both a missing export and a missing import.
  const ComicUpdateSlots slots{import_slot(executable, mode_update, kModeUpdateExport),
                               import_slot(executable, time_update, kTimeUpdateExport),
                               import_slot(executable, relative_time, kRelativeTimeExport), no_invert_slot};
  std::optional<CodeReference> comic;
  if (slots.mode_update && slots.time_update && slots.relative_time && slots.relative_no_invert)
    comic = find_comic_update(executable, slots);
  // Not fatal to the caller, which goes on without the comic hook. The flags tell the cases apart:
  // [1 1 0 1] means the relative time import was not found, while [1 1 1 1] means the imports were
  // there but the search matched nothing.
  if (!comic)
    log_message(LogLevel::Error,
                "Desktop comic cursor unavailable: import_presence=[%u %u %u %u] update signature/vtable "
                "validation failed; menu and raw aiming retained",
                slots.relative_no_invert ? 1u : 0u, slots.time_update ? 1u : 0u, slots.relative_time ? 1u : 0u,
                slots.mode_update ? 1u : 0u);
  return comic;
}

}  // namespace

// Tests presence only; digests and exports are checked in verify_mouse_imports, which looks up the
// same two modules again.
bool mouse_modules_loaded() {
  GameProcess& process = game_process();
  return process.module(kName) && process.module(kBasicModesModule);
}

// Fills the binding step by step and swaps last, so each early return leaves the game's slots as
// they were. The binding itself may be partly filled by then, and is meaningful only when the
// result is true.
bool verify_mouse_imports(bool lock_axes, MouseBinding& binding) {
  GameProcess& process = game_process();
  const ModuleHandle input = process.module(kName);
  const ModuleHandle basic_modes = process.module(kBasicModesModule);
  InputExports exports{};
  // The digest is compared before the exports are resolved, and the fixed code offsets used
  // further down depend on that match.
  if (!input || !basic_modes || !process.module_file_digest_equals(input, kDigest) ||
      !resolve_input(input, exports))
    return false;
  // Clears results of an earlier attempt, so that optional members such as the comic routine are
  // null unless this run finds them.
  binding = {};
  // Copies the first four slots of the class table, 16 bytes. The focus hooks later forward
  // through entries 1 and 2 of this copy. Finding the exported update in its expected slot
  // confirms the table's layout.
  if (!read_memory(exports.class_table, binding.class_slots.data(), sizeof binding.class_slots) ||
      binding.class_slots[kUpdateSlot] != *game_word_of(exports.update))
    return false;
  binding.instance_slot = static_cast<const uint8_t*>(exports.instance_slot);
  binding.window_slot = static_cast<const uint8_t*>(exports.window_slot);
  binding.application_active = static_cast<const uint8_t*>(exports.application_active);
  binding.class_table = *game_word_of(exports.class_table);
  binding.update = as_function<GameMouseUpdate>(exports.update);
  binding.relative = as_function<GameMouseRelative>(exports.relative);
  binding.relative_no_invert = as_function<GameMouseRelative>(exports.relative_no_invert);
  binding.set_x = as_function<GameMouseSetter>(exports.set_x);
  binding.set_y = as_function<GameMouseSetter>(exports.set_y);
  auto* input_base = reinterpret_cast<uint8_t*>(input);
  // These two routines are reached by offset from the module's base instead of by name, so the
  // offsets are valid only for the file whose digest matched above.
  binding.record_update = reinterpret_cast<GameKeyRecordUpdate>(input_base + kRecordUpdate);
  binding.transition = reinterpret_cast<GameKeyTransition>(input_base + kRecordTransition);

  LoadedModuleImage executable;
  LoadedModuleImage basic_image;
  if (!open_loaded_module_image(executable, process.process_image()) ||
      !open_loaded_module_image(basic_image, basic_modes) ||
      !process.module_file_digest_equals(basic_modes, kBasicModesDigest))
    return false;
  const ModuleHandle modes = process.module(kModesModule);
  const ModuleHandle helpers = process.module(kHelpersModule);
  void* menu_update = process.find_export(basic_modes, kMenuUpdateExport);
  void* time_update = modes ? process.find_export(modes, kTimeUpdateExport) : nullptr;
  void* mode_update = modes ? process.find_export(modes, kModeUpdateExport) : nullptr;
  void* relative_time = helpers ? process.find_export(helpers, kRelativeTimeExport) : nullptr;
  // The relative time routine is deliberately absent from this test, since only the comic part of
  // verification requires it. A modes module that is not loaded fails here through its two null
  // exports.
  if (!menu_update || !time_update || !mode_update || !game_word_of(menu_update)) return false;
  binding.menu_update = as_function<GameModeUpdate>(menu_update);
  binding.time_update = as_function<GameTimeUpdate>(time_update);
  binding.relative_time = as_function<GameRelativeTime>(relative_time);

  // The sliders' storages, found through the setter bodies of the options.
  void* set_x_slot = import_slot(executable, exports.set_x, kSetXExport);
  // The setter slots serve twice: as landmarks for the storage search and as places for the hooks.
  void* set_y_slot = import_slot(executable, exports.set_y, kSetYExport);
  void* get_mouse_slot = import_slot(executable, process.find_export(input, kGetMouseExport), kGetMouseExport);
  void* get_x_slot = import_slot(executable, process.find_export(input, kGetXExport), kGetXExport);
  void* get_y_slot = import_slot(executable, process.find_export(input, kGetYExport), kGetYExport);
  binding.storage_x = const_cast<uint8_t*>(find_slider_storage(executable, {get_mouse_slot, set_x_slot, get_x_slot}));
  binding.storage_y = const_cast<uint8_t*>(find_slider_storage(executable, {get_mouse_slot, set_y_slot, get_y_slot}));
  // Two sliders cannot share one float, so equal addresses count as a failed search.
  const bool storages = binding.storage_x && binding.storage_y && binding.storage_x != binding.storage_y;
  // With locked axes the setter hooks write both storages without a null test, so hooks must not
  // go in unless both were found.
  if (lock_axes && !storages) return false;
  // Drops a lone or doubtful result, leaving the pair either both set or both null.
  if (!storages) binding.storage_x = binding.storage_y = nullptr;

  const HookSlots slots{import_slot(executable, exports.relative, kRelativeExport),
                        import_slot(executable, exports.relative_no_invert, kNoInvertExport),
                        import_slot(basic_image, exports.relative_no_invert, kNoInvertExport),
                        set_x_slot,
                        set_y_slot,
                        import_slot(executable, menu_update, kMenuUpdateExport)};
  // All six slots are required; one missing import refuses the whole set.
  if (!slots.relative || !slots.no_invert || !slots.basic_no_invert || !slots.set_x || !slots.set_y || !slots.menu)
    return false;
  const std::optional<CodeReference> comic =
      find_comic(executable, slots.no_invert, mode_update, time_update, relative_time);
  // Stored before the swap because the comic hook forwards to the game through this pointer.
  if (comic) binding.comic_update = reinterpret_cast<GameModeUpdate>(const_cast<uint8_t*>(comic->function));
  // The last step that can fail.
  if (!swap_hooks(slots, exports, menu_update, comic)) return false;
  // The three getters are the two in the executable and the one in the basic modes module.
  log_message(LogLevel::Info,
              "Mouse imports verified: native relative getters=3 setters=2 slider_storage=%u executable_rvas=0 "
              "menu_source=WindowsDesktop menu_update=1 comic_update=%u",
              storages ? 1u : 0u, comic ? 1u : 0u);
  return true;
}

}  // namespace vorla::fixes
