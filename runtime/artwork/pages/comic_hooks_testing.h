#pragma once
// Test seams of the comic page hooks; compiled into test builds only.

#include "runtime/artwork/pages/comic_hooks.h"

namespace vorla::artwork {

// Stands in for the menu pacing's comic render boundary; null members
// restore the fix's own.
struct ComicRenderBoundary {
  bool (*current_hook)(ComicRenderEntry& routine, void*& slot);
  bool (*set_callback)(uint32_t (*callback)(void* mode, ComicRenderEntry game_render));
};
void set_comic_render_boundary_for_testing(const ComicRenderBoundary& boundary);

// The game's hit test that map_comic_control_point calls (the installed
// trampoline holds 32-bit code); null restores the trampoline.
void set_comic_hit_test_for_testing(ComicHitTest hit_test);

// The trampoline the installation wrote, or null.
const uint8_t* comic_hit_trampoline_for_testing();

}  // namespace vorla::artwork
