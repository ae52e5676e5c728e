// Until the audio emulation is part of the runtime nothing is hooked: the
// game keeps its own sound path.

#include "runtime/audio/audio_hooks.h"

namespace vorla::audio {

void install_audio_hooks() {}

}  // namespace vorla::audio
