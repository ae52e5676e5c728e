// A stand-in for the game's EAX library: its EAXDirectSoundCreate (export
// ordinal 5, eax_fixture.def) hands out the system's DirectSound device. It
// ignores aggregation, so that the hook's own rule is what keeps an
// aggregated device native.

#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

extern "C" HRESULT WINAPI EAXDirectSoundCreate(GUID* device, IDirectSound** out, IUnknown*) {
  return DirectSoundCreate(device, out, nullptr);
}
