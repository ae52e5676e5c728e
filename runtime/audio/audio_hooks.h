#pragma once
// The hooks that hand the game the software DirectSound device: the game's
// sound module imports EAXDirectSoundCreate from the game's EAX library, and
// the game tells its listener code whether the player enabled EAX through
// S_Listener::setProperties. Only import slots of loaded modules change.

namespace vorla::audio {

// Installs the creation hook and then the listener-setter hooks, once;
// until the game's sound modules are loaded each call only waits. Refusals
// are final for the process and logged once.
void install_audio_hooks();

}  // namespace vorla::audio
