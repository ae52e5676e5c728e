#pragma once
// Owners of the platform objects the audio engine holds: COM references,
// XAudio2 voices (destroyed, not released) and kernel handles.

#include <windows.h>
#include <xaudio2.h>

#include <memory>

namespace vorla::audio {

struct ComRelease {
  void operator()(IUnknown* object) const { object->Release(); }
};
template <class Interface>
using ComRef = std::unique_ptr<Interface, ComRelease>;

struct VoiceDestroy {
  void operator()(IXAudio2Voice* voice) const { voice->DestroyVoice(); }
};
template <class Voice>
using VoiceRef = std::unique_ptr<Voice, VoiceDestroy>;

struct HandleClose {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using EventHandle = std::unique_ptr<void, HandleClose>;

// Initialises COM on this thread as multithreaded and balances it on
// destruction when that succeeded.
class ComApartment {
 public:
  ComApartment() : initialized_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~ComApartment() {
    if (initialized_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialized_;
};

}  // namespace vorla::audio
