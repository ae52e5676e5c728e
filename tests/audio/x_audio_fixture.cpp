// A stand-in for the game's audio module: it tells the listener code the
// player's EAX choice through its import of S_Listener::setProperties by
// the decorated name (x_audio_imports.def).

#include <windows.h>

extern "C" {

__declspec(dllimport) void x_audio_set_properties(unsigned voices, unsigned rate, int speakers, void* device,
                                                  HWND window, bool eax);

__declspec(dllexport) void x_audio_apply_settings(bool eax) { x_audio_set_properties(32, 44100, 2, nullptr, nullptr, eax); }
}
