#pragma once
// The audio emulation's installer, called at start-up.
//
// A placeholder for now: nothing is hooked (see audio_hooks.cpp).

namespace vorla::audio {

// Installs the hook of the game's EAX device creation and the listener
// property hook, once; refuses with log lines.
void install_audio_hooks();

}  // namespace vorla::audio
