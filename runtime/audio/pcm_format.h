#pragma once
// The PCM formats the emulated DirectSound accepts, normalised to one
// 40-byte extensible record so that the rest of the audio code handles one
// format shape.

#include <windows.h>
#include <mmreg.h>

namespace vorla::audio {

// 1 to 8 channels of 8 or 16 bits at 8000 to 192000 Hz with consistent block
// and byte rates; plain PCM up to 2 channels, extensible PCM with a speaker
// mask naming each channel. Plain PCM keeps its first 16 bytes, with a zero
// size field and extension; extensible PCM is copied whole.
bool normalize_pcm_format(const WAVEFORMATEX* format, WAVEFORMATEXTENSIBLE& out);

// PCM, 2 channels, 48000 Hz, 16 bits: a primary buffer's format.
WAVEFORMATEXTENSIBLE default_primary_format();

}  // namespace vorla::audio
