#pragma once
// Test seam of the startup-movie option: runs the installer on a fixture
// executable image with fixture identity and layout tables, and forgets a
// previous installation. Compiled into test builds only.

#include <cstddef>
#include <cstdint>

#include "runtime/launcher/launcher_services.h"

namespace vorla {

struct StartupMoviePatchFixture {
  const uint8_t* image;  // stands in for the game executable's loaded image
  const launcher::ExecutableIdentity* identity;  // null: unknown executable
  const launcher::HostLayoutProfile* layouts;
  size_t layout_count;
};

// install_skip_startup_movies with the fixture in place of the process's
// executable, its identity and the known layouts.
void install_skip_startup_movies_for_testing(const StartupMoviePatchFixture& fixture);

// Forgets the installed getter and the game flag address (the patched bytes
// stay where they were written).
void reset_startup_movies_for_testing();

}  // namespace vorla
