// A stand-in for the game's sound module: it creates its device through its
// import of EAXDirectSoundCreate from eax.dll, and exports the listener
// setter under the game's decorated name (sndmfc_fixture.def), recording the
// EAX flag it was last given.

#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

extern "C" {

__declspec(dllimport) HRESULT WINAPI EAXDirectSoundCreate(GUID* device, IDirectSound** out, IUnknown* outer);

int sndmfc_last_eax = -1;

HRESULT sndmfc_create_device(GUID* device, IDirectSound** out, IUnknown* outer) {
  return EAXDirectSoundCreate(device, out, outer);
}

void sndmfc_set_properties(unsigned, unsigned, int, void*, HWND, bool eax) { sndmfc_last_eax = eax ? 1 : 0; }
}
