#pragma once
// The startup-movie option: the game's executable asks a small getter whether
// to skip its startup movies; install_skip_startup_movies redirects that
// getter to ours so that it also honours [Overhaul] SkipStartupMovies.

namespace vorla {

// Reads [Overhaul] SkipStartupMovies and, once per process, patches the
// game's getter. Every refusal leaves the game's getter untouched and writes
// one ERROR line. Safe to call again: later calls only refresh the option.
void install_skip_startup_movies();

// The code the game's getter jumps to: true when the game's own flag byte is
// nonzero or the option is set.
bool skip_startup_movies_getter();

}  // namespace vorla
