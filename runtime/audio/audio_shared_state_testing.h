#pragma once
// Test seam: stands in for the game changing its EAX toggle. Compiled into
// test builds only.

#include <cstdint>

namespace vorla::audio {

void set_game_eax_enabled_for_testing(uint8_t enabled);

}  // namespace vorla::audio
