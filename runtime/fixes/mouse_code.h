#pragma once
// The game executable's code the raw mouse relies on, found by its shape:
// the two options-slider setters (each stores the slider value in a float
// of the executable's data) and the comic mode's update routine, which
// moves the comic cursor by the mouse's relative motion. Both are matched
// with the addresses of the executable's own import slots in their call
// operands, so a match is the game's routine and not a look-alike.
// Portable: works on any opened image.

#include <cstdint>
#include <optional>

#include "runtime/fixes/module_image.h"

namespace vorla::fixes {

// Import slots a slider setter calls through: the static mouse getter and
// one axis's sensitivity setter and getter.
struct SliderSetterSlots {
  const void* get_mouse;
  const void* set_sensitivity;
  const void* get_sensitivity;
};

// The float the one setter body of this axis writes: none when the body is
// found not once, or its storage is not 4 bytes inside a writable section
// of the image.
const uint8_t* find_slider_storage(const LoadedModuleImage& executable, const SliderSetterSlots& slots);

// Import slots the comic update calls through.
struct ComicUpdateSlots {
  const void* mode_update;  // the base mode's update
  const void* time_update;
  const void* relative_time;
  const void* relative_no_invert;
};

// The comic update routine (found once) and the one function table slot
// (a 4-byte step in the readable, not executable sections) that holds it.
std::optional<CodeReference> find_comic_update(const LoadedModuleImage& executable, const ComicUpdateSlots& slots);

}  // namespace vorla::fixes
