#pragma once
// Test seam of the game font adapter; compiled into test builds only.

namespace vorla::artwork {

// Forgets the once-per-process configuration and every atlas.
void reset_font_adapter_for_testing();

}  // namespace vorla::artwork
