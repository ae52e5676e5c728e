#pragma once
// The software DirectSound device that the game receives in place of its
// sound card's device: it wraps the native device the game's EAX library
// created, forwards what concerns the system, and makes emulated sound
// buffers on a shared XAudio2 engine.

#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

namespace vorla::audio {

// Builds an engine for the game's device GUID and a device around `native`
// (which keeps a reference of its own). The device answers IDirectSound8 too. A null native device or out pointer
// gives E_INVALIDARG; the engine's initialisation failure is returned;
// E_OUTOFMEMORY when the engine's thread or the objects cannot be made.
HRESULT create_software_audio_device(IDirectSound* native, const GUID* device, IDirectSound** out);

}  // namespace vorla::audio
